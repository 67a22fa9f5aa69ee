// The Linux tray docked into a real tray host (trayer) under Xvfb, driven
// with xdotool.
#include <gtest/gtest.h>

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

template <class F>
bool waitFor(F f, std::chrono::milliseconds limit = 5000ms) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!f()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::string id(void* w) { return std::to_string(reinterpret_cast<uintptr_t>(w)); }

void clickIn(void* win, int x, int y, int button) {
  runProgram({"xdotool", "mousemove", "--window", id(win), std::to_string(x), std::to_string(y)});
  std::this_thread::sleep_for(50ms);
  runProgram({"xdotool", "click", std::to_string(button)});
}

// Width and height of a window.
std::pair<int, int> sizeOf(void* win) {
  std::string out;
  runProgram({"xdotool", "getwindowgeometry", id(win)}, &out);
  std::smatch m;
  if (std::regex_search(out, m, std::regex("Geometry: (\\d+)x(\\d+)"))) return {std::stoi(m[1]), std::stoi(m[2])};
  return {0, 0};
}

TEST(TrayLinux, DocksAndServesItsMenu) {
  Xvfb x;
  ASSERT_TRUE(x.Ok());
  ChildProcess trayer({"trayer", "--edge", "top", "--align", "right", "--widthtype", "pixel", "--width", "120",
                       "--height", "32", "--SetDockType", "true"});
  ASSERT_TRUE(trayer.Ok());
  std::atomic<int> quits{0}, restores{0};
  setRestoreHookForTest([&] { restores++; });
  sysTray t("Talvo — escritorio remoto", [&] { quits++; });
  t.start();
  ASSERT_TRUE(waitFor([&] { return t.ready(); }, 8000ms)) << "not docked";
  void* icon = trayWindowForTest(t);
  ASSERT_NE(icon, nullptr);
  std::this_thread::sleep_for(200ms);
  clickIn(icon, 6, 6, 1);
  EXPECT_TRUE(waitFor([&] { return restores == 1; })) << "a left click restores the window";

  struct Case {
    const char* name;
    int item;  // -1: dismissed with Escape
    int quits, restores;
  };
  const Case cases[] = {{"dismissed", -1, 0, 0}, {"Abrir Talvo", 0, 0, 1}, {"Salir", 1, 1, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    quits = 0;
    restores = 0;
    clickIn(icon, 6, 6, 3);
    ASSERT_TRUE(waitFor([&] { return mainWindowForTest(t) != nullptr; })) << "no menu";
    void* menu = mainWindowForTest(t);
    auto [w, h] = sizeOf(menu);
    ASSERT_GT(h, 0);
    if (c.item < 0) {
      runProgram({"xdotool", "key", "Escape"});
    } else {
      clickIn(menu, w / 2, h / 4 + c.item * h / 2, 1);
    }
    EXPECT_TRUE(waitFor([&] { return mainWindowForTest(t) == nullptr; })) << "menu still open";
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(quits.load(), c.quits);
    EXPECT_EQ(restores.load(), c.restores);
  }
  t.notify("Talvo — sesión iniciada", "equipo (123456789) está controlando tu equipo");
  t.stop();
  EXPECT_FALSE(t.ready());
  setRestoreHookForTest(nullptr);
}

TEST(TrayLinux, WithoutATrayHostEverythingIsANoOp) {
  Xvfb x;
  ASSERT_TRUE(x.Ok());
  sysTray t("Talvo — escritorio remoto", nullptr);
  t.notify("antes", "de empezar");
  t.start();
  std::this_thread::sleep_for(300ms);
  EXPECT_FALSE(t.ready());
  t.pollWindow();
  t.notify("Talvo — intento de conexión", "x quiere conectarse a tu equipo");
  t.stop();
}

}  // namespace
}  // namespace talvo::ui
