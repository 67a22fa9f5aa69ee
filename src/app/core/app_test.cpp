// The application object's operations over a fake peer-link manager.
#include "app/core/app.h"

#include <SDL2/SDL_scancode.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <thread>

#include "tests/support/proc_status.h"
#include "tests/support/wait.h"
#include "ui/game.h"
#include "ui/recording_surface.h"
#ifndef _WIN32
#include "tests/support/xvfb.h"
#endif

namespace talvo::app::core {
namespace {

using namespace std::chrono_literals;

// Drives App's public operations and ticks against a fake peer link, a toast and audit recorder, a
// fake clock and callbacks that note saves, titles and presence queries. FakeLink writes most
// calls as one line of text, so a test runs an operation and compares the drained log with exact
// strings. startControl connects on another task, so tests wait for the "connect" line before
// draining the log. The application's guarded fields are set and read directly under its own lock.
// The last test instead runs the real window loop, with a second thread issuing the commands.
constexpr const char* kHost = "100000002";

// Calls arrive from connect tasks as well as from the test's thread, so the log is kept under
// `mu`, and each new line wakes a waiting WaitFor. The statistics, liveness and name queries give
// fixed answers and leave no line, which keeps them out of the exact comparisons.
class FakeLink : public PeerLink {
 public:
  base::Status Connect(const std::string& peer, const std::string& password, std::vector<std::string> labels) override {
    std::lock_guard lock(mu);
    std::string l;
    // The comma goes in front of each label but the first: control, meta and file become
    // "control,meta,file". The brackets around the password on the next line make leading and
    // trailing blanks visible in the log.
    for (auto& s : labels) l += (l.empty() ? "" : ",") + s;
    calls.push_back("connect " + peer + " [" + password + "] " + l);
    cv.notify_all();
    // The call is logged before it fails, so a test can wait for "connect" whatever the outcome.
    // Tests write `connectErr` without the lock, so it has to be set before startControl launches
    // the task.
    if (!connectErr.empty()) return base::Fail(connectErr);
    return {};
  }
  void Accept(const std::string& peer) override { add("accept " + peer); }
  void Reject(const std::string& peer, const std::string& reason) override { add("reject " + peer + " " + reason); }
  void Disconnect(const std::string& peer) override { add("disconnect " + peer); }
  base::Status Send(const std::string& peer, const std::string& label, std::span<const uint8_t> data) override {
    // The payload bytes are taken as text, which lets the tests compare the JSON messages
    // literally.
    add("send " + peer + " " + label + " " + std::string(data.begin(), data.end()));
    return {};
  }
  bool RequestKeyframe(const std::string& peer) override {
    add("keyframe " + peer);
    return true;
  }
  void RestartICE(const std::string& peer) override { add("ice " + peer); }
  std::pair<int64_t, int64_t> VideoRxStats(const std::string&) override { return {0, 0}; }
  bool VideoAlive(const std::string&) override { return true; }
  // One peer has a name and the others have none, which gives label tests both forms: "Oficina
  // (100000002)" and the bare ID.
  std::string Name(const std::string& peer) override { return peer == kHost ? "Oficina" : ""; }

  void add(std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
    cv.notify_all();
  }
  // Empties the log as it returns it, so the next comparison sees just the calls made since.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }
  // Searches the whole log rather than new lines alone, so a call made before the wait is found at
  // once. For the same reason an old line satisfies a later wait: tests drain the log between two
  // connects. The match is on the start of the line, so "connect" is not taken for "disconnect".
  // Gives false after five seconds.
  bool WaitFor(const std::string& prefix) {
    std::unique_lock lock(mu);
    return cv.wait_for(lock, 5s, [&] {
      for (auto& c : calls)
        if (c.starts_with(prefix)) return true;
      return false;
    });
  }

  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> calls;
  std::string connectErr;
};

// One object plays both roles, with separate lists, so a test can check what the user was told and
// what was logged for the same event.
class Recorder : public Toaster, public AuditLog {
 public:
  void Push(ToastKind kind, const std::string& text) override {
    // Indexed by the numeric value of the kind, so the order here must follow that of ToastKind.
    static const char* names[] = {"info", "success", "warning", "error"};
    std::lock_guard lock(mu);
    toasts.push_back(std::string(names[static_cast<int>(kind)]) + ": " + text);
  }
  void Write(const std::string& line) override {
    std::lock_guard lock(mu);
    audit.push_back(line);
  }
  std::mutex mu;
  std::vector<std::string> toasts, audit;
};

class AppTest : public ::testing::Test {
 protected:
  // Each test starts with an application built from default settings; one that needs other
  // settings calls Make again.
  AppTest() { Make({}); }

  void Make(config::Config cfg) {
    // The old application goes first. Assigning the new one directly would construct it while the
    // old one still lives, and both would then use the same fakes.
    app_.reset();
    Deps d;
    d.lnk = &lnk_;
    d.toasts = &rec_;
    d.auditLog = &rec_;
    d.clock = &clock_;
    d.save = [this](config::Config c) -> base::Status {
      // The copy is noted before the configured failure is returned, so `saved_` counts attempts
      // to save, failed ones included.
      saved_.push_back(c);
      if (!saveErr_.empty()) return base::Fail(saveErr_);
      return {};
    };
    d.setTitle = [this](const std::string& t) { title_ = t; };
    d.queryPresence = [this](const std::vector<std::string>& ids) {
      // presenceLoop runs on a thread of its own in its test, so the list of queries needs a lock.
      std::lock_guard lock(presMu_);
      presence_.push_back(ids);
    };
    app_ = std::make_unique<App>(std::move(d), std::move(cfg));
  }
  // Brings the application to a viewed session with an empty log, so the comparisons that follow
  // start after the connect line. A failed ASSERT here returns from this helper only; the calling
  // test goes on.
  void View(const std::string& id = kHost) {
    app_->startControl(id, "");
    ASSERT_TRUE(lnk_.WaitFor("connect"));
    lnk_.Take();
  }
  int Scene() {
    std::lock_guard lock(app_->mu_);
    return app_->scene_;
  }
  std::string Status() {
    std::lock_guard lock(app_->mu_);
    return app_->status_;
  }

  base::FakeClock clock_;
  FakeLink lnk_;
  Recorder rec_;
  std::vector<config::Config> saved_;
  std::string saveErr_;
  std::string title_;
  std::mutex presMu_;
  std::vector<std::vector<std::string>> presence_;
  // Declared last and therefore destroyed first: the application holds pointers to the link, the
  // recorder and the clock above, and its callbacks use the other fields.
  std::unique_ptr<App> app_;
};

// Each connection's task is joined once it has ended, not kept until exit:
// after 500 connects and returns home the threads and the address space are
// back near where they started.
TEST_F(AppTest, ConnectsAndReturnsHomeLeaveNoThreadsBehind) {
  if (testsupport::threadCount() < 0) GTEST_SKIP() << "no /proc/self/status";
  // Called before the baseline is read: per-thread malloc arenas reserve address space too and
  // would blur the comparison of VmSize at the end.
  testsupport::fewMallocArenas();
  const long threads = testsupport::threadCount(), vm = testsupport::virtualMemoryKB();
  for (int i = 0; i < 500; ++i) {
    View();
    app_->backHome();
  }
  // The last tasks may still be ending, so the count is polled for up to five seconds. One extra
  // thread is tolerated. The memory limit below is 128 MB, the size of sixteen stacks of 8 MB, far
  // less than 500 leaked threads would hold.
  EXPECT_TRUE(testsupport::eventually([&] { return testsupport::threadCount() <= threads + 1; }, 5s, 5ms))
      << testsupport::threadCount() << " threads, " << threads << " at the start";
  // Each thread left behind keeps a stack of 8 MB (500 of them: 4 GB).
  EXPECT_LT(testsupport::virtualMemoryKB() - vm, 128 * 1024) << "VmSize " << vm << " kB at the start";
}

TEST_F(AppTest, StartControlTrimsTheIDAndConnectsWithTheLabels) {
  app_->startControl("  100000002 \t", "");
  ASSERT_TRUE(lnk_.WaitFor("connect"));
  EXPECT_EQ(lnk_.Take(), std::vector<std::string>{"connect 100000002 [] control,meta,file"});
  EXPECT_EQ(Scene(), kViewer);
  EXPECT_EQ(Status(), "Conectando con 100000002…");
  EXPECT_EQ(title_, "Talvo v1.0.14 — 100000002");
  {
    std::lock_guard lock(app_->mu_);
    EXPECT_EQ(app_->viewPeer_, kHost);
    EXPECT_TRUE(app_->controlling_.contains(kHost));
  }
  // The password travels as typed.
  app_->startControl("100000003", " 1234 ");
  ASSERT_TRUE(lnk_.WaitFor("connect"));
  EXPECT_EQ(lnk_.Take(), std::vector<std::string>{"connect 100000003 [ 1234 ] control,meta,file"});
}

TEST_F(AppTest, HomeAgainTheConnectingLineGivesWayUnlessSomethingReplacedIt) {
  struct Case {
    const char* name;
    const char* before;    // a line set after the server's, before the attempt, or nullptr
    const char* setSince;  // a line set during the attempt, or nullptr
    const char* want;
  };
  // In the second case the server's line is "Conectado.", an older rejection replaces it, and then
  // the attempt writes its own line. Going home brings back "Conectado.", not the stale rejection.
  // In the last two cases the status no longer holds the attempt's line when home returns, so it
  // stays.
  const Case kCases[] = {
      {"session ended", nullptr, nullptr, "Conectado."},
      {"session ended after an older attempt's error", "conexión rechazada por 100000002: sin respuesta del usuario",
       nullptr, "Conectado."},
      {"attempt failed", nullptr, "no se pudo conectar con 100000002: x", "no se pudo conectar con 100000002: x"},
      {"server's state changed", nullptr, "Desconectado del servidor", "Desconectado del servidor"},
  };
  for (const auto& c : kCases) {
    app_->setServerStatus("Conectado.");
    if (c.before) app_->setStatusText(c.before);
    app_->startControl(kHost, "");
    ASSERT_TRUE(lnk_.WaitFor("connect"));
    lnk_.Take();
    // A second attempt from the viewer keeps the line from before the first.
    app_->startControl(kHost, "");
    ASSERT_TRUE(lnk_.WaitFor("connect"));
    lnk_.Take();
    if (c.setSince) app_->setStatusText(c.setSince);
    // The loop keeps one application for all cases, so this also ends the session and leaves the
    // next case starting from home.
    app_->backHome();
    EXPECT_EQ(Status(), c.want) << c.name;
    lnk_.Take();
  }
}

TEST_F(AppTest, EmptyIDOnlySetsTheStatus) {
  // Three blanks trim to an empty ID, which is refused before the password matters.
  app_->startControl("   ", "x");
  EXPECT_EQ(Status(), "introduce el ID remoto");
  EXPECT_EQ(Scene(), kHome);
}

// This machine's own ID, with or without a password: refused with a word, no
// session, the home screen stays.
TEST_F(AppTest, OwnIDIsRefusedWithoutASession) {
  config::Config cfg;
  cfg.self_id = "100000007";
  Make(cfg);
  for (const char* password : {"", "1234"}) {
    SCOPED_TRACE(password);
    rec_.toasts.clear();
    // The blanks around the ID show that it is trimmed before it is compared with this machine's
    // own.
    app_->startControl(" 100000007 ", password);
    EXPECT_EQ(Status(), "ese ID es el de este equipo; introduce el ID del equipo remoto");
    EXPECT_EQ(rec_.toasts, std::vector<std::string>{"error: No puedes conectarte a tu propio equipo"});
    EXPECT_EQ(Scene(), kHome);
    // Taken after Status() and Scene(), which lock the same mutex themselves. It is released at
    // the end of each pass, before the next startControl needs it.
    std::lock_guard lock(app_->mu_);
    EXPECT_EQ(app_->viewPeer_, "");
    EXPECT_TRUE(app_->controlling_.empty());
  }
  std::this_thread::sleep_for(50ms);  // a connect task would have run by now
  EXPECT_TRUE(lnk_.Take().empty());
  View();  // another ID still connects
}

TEST_F(AppTest, ConnectErrorReturnsHome) {
  lnk_.connectErr = "no conectado al servidor";
  app_->startControl(kHost, "");
  // The failure is handled on the connect task, and the disconnect line is the signal waited for.
  // The checks below run right after it, so they need the scene, status, toast and title to be set
  // before Disconnect is called.
  ASSERT_TRUE(lnk_.WaitFor("disconnect"));
  EXPECT_EQ(Scene(), kHome);
  EXPECT_EQ(Status(), "error llamando a 100000002: no conectado al servidor");
  EXPECT_EQ(rec_.toasts, std::vector<std::string>{"error: Error conectando a 100000002"});
  EXPECT_EQ(title_, "Talvo v1.0.14");
}

TEST_F(AppTest, SavedQualityPicksTheViewerChoice) {
  struct Case {
    int saved, idx;
  };
  // The value 1000 ends at index 0, the same as -2: a saved width without a choice of its own
  // falls back to the first one.
  for (auto c : {Case{-2, 0}, Case{0, 1}, Case{1280, 4}, Case{1000, 0}}) {
    config::Config cfg;
    cfg.quality = c.saved;
    // The settings are handed over at construction, so each case needs a new application.
    Make(cfg);
    View();
    EXPECT_EQ(app_->vw().qualityIdx(), c.idx) << c.saved;
  }
}

TEST_F(AppTest, ControlMessagesOnMeta) {
  View();
  app_->setQualityCap(-2);  // fit to window before the window size is known
  app_->vw().setView(1003, 700);
  app_->setQualityCap(-2);  // the window width, rounded
  app_->setQualityCap(-1);
  app_->selectDisplay(0);
  app_->selectDisplay(2);
  app_->requestScreenshot();
  app_->toggleViewOnly();
  app_->toggleViewOnly();
  // The value -2 itself never goes out: without a known window size the message carries no cap,
  // and with a width of 1003 it carries 1000, while -1 is sent as it is. Display 0 and a view-only
  // flag of false are left out of the JSON, so the receiver has to read a missing field as zero or
  // false.
  EXPECT_EQ(lnk_.Take(), (std::vector<std::string>{
                             R"(send 100000002 meta {"type":"quality"})",
                             R"(send 100000002 meta {"type":"quality","quality_cap":1000})",
                             R"(send 100000002 meta {"type":"quality","quality_cap":-1})",
                             R"(send 100000002 meta {"type":"select"})",
                             R"(send 100000002 meta {"type":"select","display":2})",
                             R"(send 100000002 meta {"type":"screenshot"})",
                             R"(send 100000002 meta {"type":"view_only","view_only":true})",
                             R"(send 100000002 meta {"type":"view_only"})",
                         }));
  EXPECT_EQ(rec_.toasts, (std::vector<std::string>{"info: Captura de pantalla solicitada",
                                                   "info: Modo solo visualización activado",
                                                   "info: Control remoto activado"}));
}

TEST_F(AppTest, WithoutAViewedPeerCommandsSendNothing) {
  app_->setQualityCap(0);
  app_->selectDisplay(1);
  app_->requestScreenshot();
  // With no peer there is no message and no toast, yet the choice is kept in the flag.
  app_->toggleViewOnly();  // the flag still changes
  EXPECT_TRUE(lnk_.Take().empty());
  EXPECT_TRUE(rec_.toasts.empty());
  std::lock_guard lock(app_->mu_);
  EXPECT_TRUE(app_->viewOnly_);
}

TEST_F(AppTest, ANewDisplayListKeepsTheChosenIndex) {
  View();
  std::vector<control::DisplayInfo> two = {{.index = 0, .w = 1920, .h = 1080, .primary = true},
                                           {.index = 1, .x = 1920, .w = 1280, .h = 1024}};
  app_->setDisplays(kHost, two);
  app_->selectDisplay(1);
  two.push_back({.index = 2, .x = -800, .w = 800, .h = 600});
  // The list grows from two displays to three while index 1 is selected; the snapshot must count
  // three and still point at 1.
  app_->setDisplays(kHost, two);
  auto snap = app_->vw().takeSnapshot();
  EXPECT_EQ(snap.nDisplays, 3);
  EXPECT_EQ(snap.curDisplay, 1);
  // Lists of other peers are kept but not shown.
  app_->setDisplays("100000009", {{.index = 0}});
  EXPECT_EQ(app_->vw().takeSnapshot().nDisplays, 3);
}

TEST_F(AppTest, FavouritesAddRenameRemove) {
  config::Config cfg;
  cfg.favorites = {{.id = "1", .alias = "uno"}, {.id = "2", .alias = "dos"}, {.id = "1", .alias = "otra"}};
  Make(cfg);
  // The ID is trimmed to "1" and matches two entries; the first loses its alias "uno", the second
  // keeps "otra".
  app_->addFavorite(" 1 ", "");  // replaces the first entry's alias, also with an empty one
  app_->addFavorite("3", " tres ");
  app_->addFavorite("  ", "x");
  EXPECT_EQ(Status(), "introduce el ID a guardar en favoritos");
  // Three calls but two saves: the blank ID is refused before anything is written.
  ASSERT_EQ(saved_.size(), 2u);
  EXPECT_EQ(saved_[1].favorites, (std::vector<config::Favorite>{
                                     {.id = "1", .alias = ""}, {.id = "2", .alias = "dos"},
                                     {.id = "1", .alias = "otra"}, {.id = "3", .alias = "tres"}}));
  app_->removeFavorite("1");  // every entry with the ID
  EXPECT_EQ(saved_.back().favorites,
            (std::vector<config::Favorite>{{.id = "2", .alias = "dos"}, {.id = "3", .alias = "tres"}}));
  saveErr_ = "disco lleno";
  app_->removeFavorite("2");
  EXPECT_EQ(Status(), "error guardando favoritos: disco lleno");
  app_->addFavorite("4", "");
  EXPECT_EQ(Status(), "error guardando favorito: disco lleno");
  std::lock_guard lock(app_->mu_);
  // A failed save does not undo the change. After removing both "1" entries the list holds 2 and
  // 3; removing 2 and adding 4 leaves 3 and 4.
  EXPECT_EQ(app_->cfg_.favorites.size(), 2u);  // kept in the running program
  EXPECT_TRUE(app_->favDirty_);
}

TEST_F(AppTest, ToggleFavoriteFromTheViewer) {
  View();
  app_->toggleFavorite();
  EXPECT_TRUE(app_->vw().flag(&viewer::ViewerScene::isFavorite));
  app_->toggleFavorite();
  EXPECT_FALSE(app_->vw().flag(&viewer::ViewerScene::isFavorite));
  EXPECT_EQ(rec_.toasts, (std::vector<std::string>{"success: 100000002 añadido a favoritos",
                                                   "info: 100000002 eliminado de favoritos"}));
  EXPECT_TRUE(saved_.back().favorites.empty());
}

// One viewer tick through the application, with a frame on screen.
viewer::TickInput Keys(std::vector<keymap::Key> down, int x = 300, int y = 300) {
  viewer::TickInput in;
  in.mouseX = x;
  in.mouseY = y;
  for (auto k : down) in.keys.push_back({k, true});
  return in;
}

TEST_F(AppTest, InputGoesOutOncePerTickAndIsDroppedWhenLeaving) {
  View();
  // Window, frame and texture are all 1920 by 1080, so the picture is shown one to one and the
  // window point 300,300 is the same point on the remote screen.
  app_->Layout(1920, 1080);
  app_->vw().setFrame(base::RGBAImage(1920, 1080));
  app_->vw().setTexSize(1920, 1080);
  auto in = Keys({SDL_SCANCODE_F10}, 300, 300);
  in.pressed[viewer::kLeft] = true;
  app_->Tick(in);
  // One tick's events leave as a single message, with the move before the button press so that the
  // press lands at the right place. nx and ny give the position as a share of the picture on a
  // 16-bit scale: 300 of 1920 is 10240, 300 of 1080 is 18204.
  EXPECT_EQ(lnk_.Take(), std::vector<std::string>{
                             // The F10 sequence comes first, then the pointer.
                             R"(send 100000002 control [{"t":"kd","k":17},{"t":"kd","k":27},{"t":"ku","k":27},)"
                             R"({"t":"ku","k":17},{"t":"mm","x":300,"y":300,"nx":10240,"ny":18204},)"
                             R"({"t":"md","x":300,"y":300,"nx":10240,"ny":18204}])"});
  app_->Tick(Keys({}, 300, 300));
  EXPECT_TRUE(lnk_.Take().empty());  // nothing new: nothing sent
  // Events batched but not yet sent are discarded when the viewer is left.
  app_->sendInput({.t = input::kKeyDown, .k = 65});
  app_->backHome();
  // A batch that survived backHome would go out here; the log must show the disconnect and nothing
  // else.
  app_->flushInput();
  EXPECT_EQ(lnk_.Take(), std::vector<std::string>{"disconnect 100000002"});
  EXPECT_EQ(Scene(), kHome);
}

TEST_F(AppTest, ViewOnlyDropsInputBeforeTheBatch) {
  View();
  app_->toggleViewOnly();
  // Removes the view_only message itself, so the empty log below speaks for the key event alone.
  lnk_.Take();
  app_->sendInput({.t = input::kKeyDown, .k = 17});
  app_->flushInput();
  EXPECT_TRUE(lnk_.Take().empty());
  // startControl switches it off again.
  View();
  app_->sendInput({.t = input::kKeyDown, .k = 17});
  app_->flushInput();
  // A batch of one event goes out as a bare object, while several are sent as an array.
  EXPECT_EQ(lnk_.Take(), std::vector<std::string>{R"(send 100000002 control {"t":"kd","k":17})"});
}

TEST_F(AppTest, VideoGiveUp) {
  View();
  app_->videoGiveUp(kHost);
  EXPECT_EQ(Status(), "se perdió el vídeo con 100000002 y no se pudo recuperar");
  // The toast carries the peer's name and ID, whereas the status and the audit line use the ID
  // alone.
  EXPECT_EQ(rec_.toasts, std::vector<std::string>{"error: Se perdió la imagen de Oficina (100000002): vuelve a conectar"});
  EXPECT_EQ(rec_.audit, std::vector<std::string>{"sesión cerrada con 100000002: vídeo irrecuperable"});
  EXPECT_EQ(lnk_.Take(), std::vector<std::string>{"disconnect 100000002"});
  EXPECT_EQ(Scene(), kHome);
}

TEST_F(AppTest, PeerLabels) {
  EXPECT_EQ(app_->peerLabel(kHost), "Oficina (100000002)");
  EXPECT_EQ(app_->peerLabel("100000003"), "100000003");
  EXPECT_EQ(App::who("5", "Casa"), "Casa (5)");
  EXPECT_EQ(App::who("5", ""), "5");
}

TEST_F(AppTest, ActivePeersAndGoodbyeToAll) {
  View();
  {
    std::lock_guard lock(app_->mu_);
    // The viewed peer is also among the controllers, so it is in both sources of the list; it must
    // still get a single disconnect.
    app_->incoming_ = {"7", kHost, "8"};
  }
  app_->disconnectAllPeers();
  auto calls = lnk_.Take();
  // Sorted because the test checks who is disconnected, not in which order.
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"disconnect 100000002", "disconnect 7", "disconnect 8"}));
}

TEST_F(AppTest, TickLabelsAndQuit) {
  std::vector<App::Labels> seen;
  int pruned = 0;
  app_->hooks.refreshLabels = [&](const App::Labels& l) { seen.push_back(l); };
  app_->hooks.pruneToasts = [&] { ++pruned; };
  {
    std::lock_guard lock(app_->mu_);
    app_->cfg_.server_url = "";
    app_->status_ = "Conectando al servidor…";
  }
  app_->Tick({});
  {
    std::lock_guard lock(app_->mu_);
    app_->cfg_.server_url = "wss://s.example/ws";
    app_->cfg_.token = "t";
    app_->cfg_.name = "Casa";
    app_->xfer_ = "recibiendo a.txt 10%";
  }
  app_->Tick({});
  ASSERT_EQ(seen.size(), 2u);
  // The parts of the bar are joined by a dot between blanks, and the transfer text is added just
  // when there is one: two parts here, three in the second tick. An empty server address or name
  // is replaced by a phrase in parentheses.
  EXPECT_EQ(seen[0].status, "Servidor: (sin servidor configurado)      ·      Conectando al servidor…");
  EXPECT_EQ(seen[0].name, "(sin nombre)");
  EXPECT_EQ(seen[0].activeMsg, "⚠ Este equipo aún no está activado.");
  EXPECT_EQ(seen[1].status,
            "Servidor: wss://s.example/ws      ·      Conectando al servidor…      ·      recibiendo a.txt 10%");
  EXPECT_EQ(seen[1].activeMsg, "");
  EXPECT_EQ(app_->vw().takeSnapshot().xfer, "recibiendo a.txt 10%");
  app_->quit_ = true;
  EXPECT_EQ(app_->Tick({}), App::TickResult::Quit);
  EXPECT_EQ(pruned, 2);  // the quitting tick touches nothing
}

// The status bar names the server this run dials: the settings' one unless
// the command line put another in its place.
TEST_F(AppTest, StatusBarNamesTheServerThisRunDials) {
  struct Case {
    const char* name;
    const char* settings;
    std::optional<std::string> dial;
    const char* want;
  };
  const Case kCases[] = {
      {"settings'", "wss://a.example/ws", std::nullopt, "Servidor: wss://a.example/ws      ·      x"},
      {"command line's", "wss://a.example/ws", "wss://b.example/ws", "Servidor: wss://b.example/ws      ·      x"},
      {"command line's empty", "wss://a.example/ws", "", "Servidor: (sin servidor configurado)      ·      x"},
      {"none", "", std::nullopt, "Servidor: (sin servidor configurado)      ·      x"},
  };
  std::string got;
  app_->hooks.refreshLabels = [&](const App::Labels& l) { got = l.status; };
  for (const auto& c : kCases) {
    {
      std::lock_guard lock(app_->mu_);
      app_->cfg_.server_url = c.settings;
      // An unset value and an empty one differ: unset falls back to the settings' address, while
      // an empty one still replaces it and the bar then names no server.
      app_->dialURL_ = c.dial;
      app_->status_ = "x";
    }
    app_->Tick({});
    EXPECT_EQ(got, c.want) << c.name;
  }
}

TEST_F(AppTest, AnUnansweredRequestIsRejectedAfterItsDeadline) {
  {
    std::lock_guard lock(app_->mu_);
    app_->pendingPeer_ = "100000005";
    app_->pendingName_ = "Portátil";
    app_->prevScene_ = kFavorites;
    app_->scene_ = kUpdateDialog;  // another screen over the request
    // The deadline is 30 s ahead. At 29 s the tick leaves the request alone; the further 1001 ms
    // bring the clock to 30.001 s, just past it.
    app_->confirmDeadline_ = clock_.Now() + 30s;
  }
  clock_.Advance(29s);
  app_->Tick({});
  EXPECT_TRUE(lnk_.Take().empty());
  clock_.Advance(1001ms);
  app_->Tick({});
  EXPECT_EQ(lnk_.Take(), std::vector<std::string>{"reject 100000005 sin respuesta del usuario"});
  // The scene goes back to the one noted before the request, although a different screen was on
  // top when the time ran out.
  EXPECT_EQ(Scene(), kFavorites);
  EXPECT_EQ(rec_.toasts, std::vector<std::string>{"warning: Solicitud de conexión rechazada por timeout"});
  std::lock_guard lock(app_->mu_);
  EXPECT_TRUE(app_->pendingPeer_.empty());
}

// A screen that another task brings up (the update dialog from its check,
// a request from the link) between a tick and the frame after it is drawn
// from the next tick on, once that tick has given it its texts and layout.
TEST_F(AppTest, AScreenBroughtUpBetweenATickAndItsFrameIsDrawnAfterItsTick) {
  std::vector<std::string> seen;
  app_->hooks.updateScreen = [&](int scene, const viewer::TickInput&) { seen.push_back("update " + std::to_string(scene)); };
  app_->hooks.drawScreen = [&](int scene, ui::Surface&) { seen.push_back("draw " + std::to_string(scene)); };
  ui::testing::RecordingSurface s(960, 640);
  app_->Tick({});
  app_->Draw(s);
  {
    std::lock_guard lock(app_->mu_);
    app_->scene_ = kUpdateDialog;
  }
  // The scene has changed but no tick has run, so the frame still shows 0, the screen of the last
  // tick. The next tick updates 6, and only then is 6 drawn.
  app_->Draw(s);
  app_->Tick({});
  app_->Draw(s);
  const std::vector<std::string> want = {"update 0", "draw 0", "draw 0", "update 6", "draw 6"};
  EXPECT_EQ(seen, want);
}

TEST_F(AppTest, LocalActivity) {
  auto last = [&] {
    std::lock_guard lock(app_->mu_);
    return app_->lastInput_;
  };
  viewer::TickInput in;
  in.mouseX = 10;
  // The pointer's last known position starts at 0,0, so x = 10 counts as a movement.
  app_->Tick(in);
  EXPECT_EQ(last(), clock_.Now());
  clock_.Advance(5s);
  app_->Tick(in);  // still
  EXPECT_NE(last(), clock_.Now());
  in.down[viewer::kLeft] = true;  // a held button without moving
  app_->Tick(in);
  EXPECT_EQ(last(), clock_.Now());
  clock_.Advance(5s);
  // The button is let go and the pointer stays still, which leaves the key as the sole sign of
  // activity in this tick.
  in.down[viewer::kLeft] = false;
  in.keys = {{SDL_SCANCODE_A, true}};
  app_->Tick(in);
  EXPECT_EQ(last(), clock_.Now());
}

TEST_F(AppTest, LayoutTellsTheScene) {
  app_->setGeometryScale(1.5);
  auto [w, h] = *app_->LayoutF(960, 640);
  EXPECT_DOUBLE_EQ(w, 1440);
  EXPECT_DOUBLE_EQ(h, 960);
  // Without a picture size, the fitting width is the window's width as the scene was last told it,
  // which makes the effect of both layout calls visible.
  app_->vw().setTexSize(0, 0);
  EXPECT_EQ(app_->vw().fitWidth(), 1440);
  EXPECT_EQ(app_->Layout(800, 600), std::make_pair(800, 600));
  EXPECT_EQ(app_->vw().fitWidth(), 800);
}

// A window smaller than the smallest layout (a display that cannot hold
// it): the screens keep that layout on a larger surface, drawn reduced, down
// to their base size at most; the remote screen fills the window as it is.
TEST_F(AppTest, AWindowBelowTheSmallestLayoutKeepsItDrawnReduced) {
  struct Case {
    double scale;
    int scene;
    double w, h;  // the window, in units of the monitor
    double sw, sh;
  };
  // At scale 1.5 the smallest layout is 720 x 600 times 1.5, or 1080 x 900. A 600 x 400 window has
  // 900 x 600 pixels; the height needs a factor of 1.5, the width 1.2, and the larger is applied
  // to both, giving 1350 x 900. A 300 x 200 window has 450 x 300 pixels and would need 3, but the
  // factor stops at the scale itself, so it gets 675 x 450. At scale 1 that limit leaves no room
  // to enlarge.
  const Case cases[] = {
      {1.5, kHome, 960, 640, 1440, 960},
      {1.5, kHome, 600, 400, 1350, 900},     // 900 x 600 pixels; the layout needs 1080 x 900
      {1.5, kSettings, 300, 200, 675, 450},  // reduced as far as the base size, no further
      {1.5, kViewer, 600, 400, 900, 600},
      {1, kHome, 300, 200, 300, 200},
  };
  for (const auto& c : cases) {
    ui::setMonitorScaleSource([&] { return c.scale; });
    ui::initUIScale(true);
    app_->setGeometryScale(c.scale);
    {
      std::lock_guard lock(app_->mu_);
      app_->scene_ = c.scene;
    }
    auto [w, h] = *app_->LayoutF(c.w, c.h);
    EXPECT_DOUBLE_EQ(w, c.sw) << c.scale << " " << c.w;
    EXPECT_DOUBLE_EQ(h, c.sh) << c.scale << " " << c.w;
  }
  // The scale source refers to a loop variable that no longer exists, and the UI scale is shared
  // by the whole process, so both are put back before other tests run.
  ui::setMonitorScaleSource(nullptr);
  ui::initUIScale(false);
}

TEST_F(AppTest, SettingsScreen) {
  int synced = 0;
  app_->hooks.settingsSync = [&] { ++synced; };
  app_->showSettings();
  EXPECT_EQ(Scene(), kSettings);
  EXPECT_EQ(synced, 1);
  app_->closeSettings();
  // Closing the settings leads to the first steps while setup is pending; once there is a name and
  // the server has registered this machine, the same call leads home.
  EXPECT_EQ(Scene(), kFirstSteps);  // no name yet
  {
    std::lock_guard lock(app_->mu_);
    app_->cfg_.name = " Casa ";
  }
  app_->registered_ = true;
  app_->closeSettings();
  EXPECT_EQ(Scene(), kHome);
  EXPECT_FALSE(app_->setupPending());
}

TEST_F(AppTest, PresenceAsksForTheFavouritesEveryPeriod) {
  {
    std::lock_guard lock(app_->mu_);
    app_->cfg_.favorites = {{.id = "2"}, {.id = ""}, {.id = "2"}, {.id = "1"}};
  }
  std::stop_source stop;
  std::jthread t([&] { app_->presenceLoop(stop.get_token(), 8s); });
  // The loop must be asleep before the clock moves, or its period would be counted from a later
  // time and the 8 s below would not wake it.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  clock_.Advance(7s);
  {
    std::lock_guard lock(presMu_);
    EXPECT_TRUE(presence_.empty());
  }
  clock_.Advance(1s);
  // The loop is back in its sleep, so the query of the first period has finished and the count
  // checked below is settled.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  stop.request_stop();
  t.join();
  std::lock_guard lock(presMu_);
  ASSERT_EQ(presence_.size(), 1u);
  // The IDs are passed on as stored, in order, with the duplicate and the blank one included.
  EXPECT_EQ(presence_[0], (std::vector<std::string>{"2", "", "2", "1"}));
  app_->setOnline({"1"});
  std::lock_guard l2(app_->mu_);
  EXPECT_EQ(app_->online_, std::set<std::string>{"1"});
  EXPECT_TRUE(app_->favDirty_);
}

// A decoder that gives a small flat picture for every frame.
class FlatDecoder : public codec::Decoder {
 public:
  void Close() override {}
  base::Result<codec::DecodedFrame> Decode(std::span<const uint8_t> data) override {
    codec::DecodedFrame f;
    f.w = 64;
    f.h = 48;
    // The whole picture is filled from the first byte of the data, so frames with different first
    // bytes give different pictures; empty data gives 128.
    f.frame.assign(codec::PlanarSize(f.w, f.h, codec::Chroma420), data.empty() ? 128 : data[0]);
    return f;
  }
};

// The application in its window, noting when a frame uploaded a new picture.
class UploadWatch : public ui::Game {
 public:
  explicit UploadWatch(App& a) : a_(a) {}
  base::Status Update(const ui::Input& in) override { return a_.Update(in); }
  void Draw(ui::Surface& s) override {
    // An unchanged count after the draw means that the frame reused the picture it already had, so
    // the time is left alone.
    const int64_t before = a_.drawer().uploads();
    a_.Draw(s);
    if (a_.drawer().uploads() != before) lastUpload = std::chrono::steady_clock::now();
  }
  std::pair<int, int> Layout(int w, int h) override { return a_.Layout(w, h); }
  std::optional<std::pair<double, double>> LayoutF(double w, double h) override { return a_.LayoutF(w, h); }

  // Written by the window loop and read by the driver thread, hence atomic. It starts at the
  // clock's epoch, before any time the test compares it with.
  std::atomic<std::chrono::steady_clock::time_point> lastUpload{};

 private:
  App& a_;
};

// While nobody touches the window it draws only when asked to; every new
// remote picture must ask, or the viewer would show the remote screen about
// once a second.
TEST(AppWindowTest, ANewPictureIsOnScreenWithoutWaitingForInput) {
#ifndef _WIN32
  testsupport::Xvfb x("640x480x24");
  ASSERT_TRUE(x.Ok());
#endif  // Windows: the desktop of the test's own Wine session
  FakeLink lnk;
  Deps d;
  d.lnk = &lnk;
  d.save = [](config::Config) -> base::Status { return {}; };
  d.decoders = [](const std::string&, bool) -> base::Result<std::unique_ptr<codec::Decoder>> {
    return std::unique_ptr<codec::Decoder>(std::make_unique<FlatDecoder>());
  };
  App app(std::move(d), {});
  UploadWatch game(app);
  std::vector<std::chrono::milliseconds> waits;
  // RunGame occupies the test's own thread until the loop ends, so the commands come from a second
  // thread.
  std::jthread driver([&] {
    // A failed ASSERT leaves this lambda early. The destructor sets `quit_` on that path too;
    // without it the loop would keep running and the test would never reach the join.
    struct QuitAtEnd {
      App& a;
      ~QuitAtEnd() { a.quit_ = true; }
    } quitAtEnd{app};
    // Waits up to 200 times 20 ms, four seconds in all, for the window to have a size.
    for (int i = 0; i < 200 && ui::WindowSize().first == 0; ++i) std::this_thread::sleep_for(20ms);
    app.startControl(kHost, "");
    ASSERT_TRUE(lnk.WaitFor("connect"));
    ASSERT_TRUE(app.ensureDecoder("vp9"));
    std::this_thread::sleep_for(700ms);  // past the frames that follow the window's own events
    for (int i = 0; i < 5; ++i) {
      std::this_thread::sleep_for(300ms);
      const auto sent = std::chrono::steady_clock::now();
      // The five frames begin with 40, 80, 120, 160 and 200, so each one decodes to a new picture.
      // They are sent as the viewed peer, since frames of other peers do not reach the decoder.
      app.submitFrame(kHost, {static_cast<uint8_t>(40 + 40 * i)});
      while (game.lastUpload.load() < sent && std::chrono::steady_clock::now() - sent < 2s)
        std::this_thread::sleep_for(1ms);
      waits.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(game.lastUpload.load() - sent));
    }
  });
  auto r = ui::RunGame(game, ui::WindowOptions{.title = "Talvo", .width = 640, .height = 480});
  // `waits` has no lock; joining first makes it complete and readable here.
  driver.join();
  // Setting `quit_` ends the loop with its termination value, which counts as a normal end.
  ASSERT_TRUE(r || ui::IsTermination(r.error())) << r.error().text();
  // An ASSERT that fails in the driver ends only the driver, so the count shows whether it got
  // through all five frames.
  ASSERT_EQ(waits.size(), 5u);
  // A picture that waits for the idle window's next draw shows about a
  // second late; one that asks is drawn at the next frame (a few ms, some
  // hundreds on a loaded machine).
  for (auto w : waits) EXPECT_LT(w, 600ms);
}

}  // namespace
}  // namespace talvo::app::core
