// The Linux tray docked into a real tray host (trayer) under Xvfb, driven
// with xdotool.
#include <dbus/dbus.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <mutex>

#include <atomic>
#include <chrono>
#include <regex>
#include <thread>

#include "tests/support/xvfb.h"
#include "ui/tray.h"
#include "ui/tray_internal.h"

namespace talvo::ui {
namespace {

using namespace std::chrono_literals;
using testsupport::ChildProcess;
using testsupport::runProgram;
using testsupport::Xvfb;

// Evaluates the condition before it looks at the clock, so even a limit of zero tests it once.
// Returns false only when the condition still fails after the limit.
template <class F>
bool waitFor(F f, std::chrono::milliseconds limit = 5000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// The tray's test accessors hand out a window as a pointer; xdotool takes the same value as a
// decimal number.
std::string id(void* w) { return std::to_string(reinterpret_cast<uintptr_t>(w)); }

// Coordinates are relative to the window. The click itself goes wherever the pointer is, so the
// pause lets the move take effect first.
void clickIn(void* win, int x, int y, int button) {
  runProgram({"xdotool", "mousemove", "--window", id(win), std::to_string(x), std::to_string(y)});
  std::this_thread::sleep_for(50ms);
  runProgram({"xdotool", "click", std::to_string(button)});
}

// Width and height of a window.
std::pair<int, int> sizeOf(void* win) {
  // xdotool's text output is parsed for a part such as "Geometry: 120x60". Without a match the
  // result is {0, 0}, which the caller catches by asserting a height above zero.
  std::string out;
  runProgram({"xdotool", "getwindowgeometry", id(win)}, &out);
  std::smatch m;
  if (std::regex_search(out, m, std::regex("Geometry: (\\d+)x(\\d+)"))) return {std::stoi(m[1]), std::stoi(m[2])};
  return {0, 0};
}

// Runs the whole path: dock into the host, restore with a left click, open the menu with a right
// click and pick each outcome in turn, then stop. The steps share one tray, so a menu left open by
// one case would spoil the next.
TEST(TrayLinux, DocksAndServesItsMenu) {
  Xvfb x;
  ASSERT_TRUE(x.Ok());
  ChildProcess trayer({"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120",
                       "--height", "32", "--SetDockType", "true"});
  ASSERT_TRUE(trayer.Ok());
  // Atomic because the callbacks arrive while this thread is polling in waitFor, so they run on
  // another one.
  std::atomic<int> quits{0}, restores{0};
  // The hook holds a reference to a local counter, so the end of the test takes it out again.
  setRestoreHookForTest([&] { restores++; });
  sysTray t("Talvo — escritorio remoto", [&] { quits++; });
  t.start();
  ASSERT_TRUE(waitFor([&] { return t.ready(); }, 8000ms)) << "not docked";
  void* icon = trayWindowForTest(t);
  ASSERT_NE(icon, nullptr);
  std::this_thread::sleep_for(200ms);
  clickIn(icon, 6, 6, 1);
  EXPECT_TRUE(waitFor([&] { return restores == 1; })) << "a left click restores the window";

  // One way to end the menu, with the counts expected from that case alone. "Salir" expects a
  // restore as well as a quit.
  struct Case {
    const char* name;
    int item;  // -1: dismissed with Escape
    int quits, restores;
  };
  const Case cases[] = {{"dismissed", -1, 0, 0}, {"Abrir Talvo", 0, 0, 1}, {"Salir", 1, 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both counters start again from zero, since the left click above and the earlier cases have
    // already raised them.
    quits = 0;
    restores = 0;
    clickIn(icon, 6, 6, 3);
    // Here the accessor gives the open menu's window and null while no menu is shown, so it serves
    // to wait for both the opening and the closing.
    ASSERT_TRUE(waitFor([&] { return mainWindowForTest(t) != nullptr; })) << "no menu";
    void* menu = mainWindowForTest(t);
    auto [w, h] = sizeOf(menu);
    ASSERT_GT(h, 0);
    if (c.item < 0) {
      runProgram({"xdotool", "key", "Escape"});
    } else {
      // Two items share the height, so their middles lie at one and three quarters of it: with h =
      // 60, item 0 is clicked at 15 and item 1 at 15 + 30 = 45.
      clickIn(menu, w / 2, h / 4 + c.item * h / 2, 1);
    }
    EXPECT_TRUE(waitFor([&] { return mainWindowForTest(t) == nullptr; })) << "menu still open";
    // The menu's window can go before the callbacks have run. The pause also gives an unwanted
    // callback time to show up where zero is expected.
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(quits.load(), c.quits);
    EXPECT_EQ(restores.load(), c.restores);
  }
  t.notify("Talvo — sesión iniciada", "equipo (123456789) está controlando tu equipo");
  t.stop();
  EXPECT_FALSE(t.ready());
  setRestoreHookForTest(nullptr);
}

// No tray host is started on this display, so the tray can't become ready. Calls before start,
// after it and up to stop must all simply return.
TEST(TrayLinux, WithoutATrayHostEverythingIsANoOp) {
  Xvfb x;
  ASSERT_TRUE(x.Ok());
  sysTray t("Talvo — escritorio remoto", nullptr);
  t.notify("antes", "de empezar");
  t.start();
  // Time for the tray's start to run its course; checking at once would pass even if it docked a
  // moment later.
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(t.ready());
  t.pollWindow();
  t.notify("Talvo — intento de conexión", "x quiere conectarse a tu equipo");
  t.stop();
}

}  // namespace
}  // namespace talvo::ui

namespace talvo::ui {
namespace {

// A desktop-notification service of our own on a private bus.
class FakeNotifications {
 public:
  // The connection is opened, used and closed on the one thread, so only ready_ and got_ are
  // shared with the test. The address is captured by value because the thread outlives the
  // constructor's argument.
  explicit FakeNotifications(const std::string& addr) {
    thread_ = std::jthread([this, addr](std::stop_token st) {
      DBusError err;
      dbus_error_init(&err);
      // A private connection is not shared with others that this process opens to the same
      // address, such as the tray's own.
      DBusConnection* c = dbus_connection_open_private(addr.c_str(), &err);
      if (!c) return;
      // A connection opened by address must register with the bus before it can ask for a name.
      // With DO_NOT_QUEUE the request is settled at once, and ready_ is set only when the name is
      // ours.
      if (dbus_bus_register(c, &err) &&
          dbus_bus_request_name(c, "org.freedesktop.Notifications", DBUS_NAME_FLAG_DO_NOT_QUEUE, &err) ==
              DBUS_REQUEST_NAME_REPLY_PRIMARY_OWNER) {
        ready_ = true;
        // Blocks for at most 50 ms, so a stop request is noticed soon after it is made. A false
        // result means the bus has gone away, which ends the loop too.
        while (!st.stop_requested() && dbus_connection_read_write(c, 50)) {
          while (DBusMessage* m = dbus_connection_pop_message(c)) {
            if (dbus_message_is_method_call(m, "org.freedesktop.Notifications", "Notify")) {
              const char *app = nullptr, *icon = nullptr, *summary = nullptr, *body = nullptr;
              dbus_uint32_t rep = 0;
              DBusMessageIter it;
              dbus_message_iter_init(m, &it);
              // The arguments are read in the order of the Notify signature: application name, id
              // to replace, icon, summary, body. The id and the icon are read only to step past
              // them.
              dbus_message_iter_get_basic(&it, &app);
              dbus_message_iter_next(&it);
              dbus_message_iter_get_basic(&it, &rep);
              dbus_message_iter_next(&it);
              dbus_message_iter_get_basic(&it, &icon);
              dbus_message_iter_next(&it);
              dbus_message_iter_get_basic(&it, &summary);
              dbus_message_iter_next(&it);
              dbus_message_iter_get_basic(&it, &body);
              {
                // The strings belong to the message, so they are copied into got_ before the
                // message is released below. The lock covers just this push.
                std::lock_guard l(mu_);
                got_.push_back({app ? app : "", summary ? summary : "", body ? body : ""});
              }
              // Notify returns the notification's id as a uint32. A caller that waits for the
              // reply would otherwise sit until its timeout.
              DBusMessage* r = dbus_message_new_method_return(m);
              dbus_uint32_t id = 1;
              dbus_message_append_args(r, DBUS_TYPE_UINT32, &id, DBUS_TYPE_INVALID);
              // This only queues the reply; the next dbus_connection_read_write sends it. The
              // queue keeps its own reference, so ours can be dropped.
              dbus_connection_send(c, r, nullptr);
              dbus_message_unref(r);
            }
            dbus_message_unref(m);
          }
        }
      }
      if (dbus_error_is_set(&err)) dbus_error_free(&err);
      // libdbus requires a private connection to be closed before its last reference is released.
      dbus_connection_close(c);
      dbus_connection_unref(c);
    });
  }
  bool Ready() const { return ready_; }
  // Returns a copy made under the lock, so the test can look at it while the thread goes on
  // receiving.
  std::vector<std::array<std::string, 3>> Got() {
    std::lock_guard l(mu_);
    return got_;
  }

 private:
  std::atomic<bool> ready_{false};
  std::mutex mu_;
  std::vector<std::array<std::string, 3>> got_;
  // Declared last, so it is destroyed first: its destructor requests the stop and joins while the
  // mutex and the list still exist.
  std::jthread thread_;
};

// Starts a bus, then the service on it, then the tray, waiting for each of the first two to be
// usable. No tray host runs here, so the notifications must arrive without a docked icon.
TEST(TrayLinux, BalloonsBecomeDesktopNotifications) {
  Xvfb x;
  ASSERT_TRUE(x.Ok());
  // A writable array, because mkdtemp replaces the X characters in place with the name it has
  // chosen.
  char dir[] = "/tmp/talvo-bus-XXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  std::string sock = std::string(dir) + "/bus";
  std::string addr = "unix:path=" + sock;
  {
    ChildProcess bus({"dbus-daemon", "--session", "--nofork", "--nopidfile", "--address=" + addr});
    ASSERT_TRUE(bus.Ok());
    ASSERT_TRUE(waitFor([&] { return access(sock.c_str(), F_OK) == 0; }));
    // Set before the tray is made, so that the tray finds this bus and not the session bus of the
    // machine running the test.
    setenv("DBUS_SESSION_BUS_ADDRESS", addr.c_str(), 1);
    FakeNotifications service(addr);
    ASSERT_TRUE(waitFor([&] { return service.Ready(); }));
    sysTray t("Talvo — escritorio remoto", nullptr);
    t.start();
    t.notify("Talvo — intento de conexión", "oficina (123456789) quiere conectarse a tu equipo");
    // A name announced by a peer is outside input: bytes that are not UTF-8 must not end the program.
    t.notify("Talvo — conexión entrante", std::string("ofi\xFF\xFE") + " se ha conectado a tu equipo (lista permitida)");
    ASSERT_TRUE(waitFor([&] { return service.Got().size() == 2; }));
    auto got = service.Got();
    EXPECT_EQ(got[0][0], "Talvo");
    EXPECT_EQ(got[0][1], "Talvo — intento de conexión");
    EXPECT_EQ(got[0][2], "oficina (123456789) quiere conectarse a tu equipo");
    // Each of the two bad bytes FF and FE turns into one U+FFFD, which is EF BF BD in UTF-8, and
    // the text around them stays whole.
    EXPECT_EQ(got[1][2], "ofi\xEF\xBF\xBD\xEF\xBF\xBD se ha conectado a tu equipo (lista permitida)");
    t.stop();
    unsetenv("DBUS_SESSION_BUS_ADDRESS");
  }
  // By now the block above has destroyed the tray, the service and the bus object, in that order,
  // so the socket's directory goes last.
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace talvo::ui
