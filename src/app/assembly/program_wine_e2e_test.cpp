// The Windows program under Wine and the Linux program, each the host of the
// other, meeting through the test signalling server on loopback. talvo.exe
// runs in a Wine prefix of this test run's own, on a Wine desktop on an X
// display of its own; the Linux talvo has its settings folder and display.
// The host's screen shows a test window of four coloured quarters that
// records the clicks and keys it gets; the viewer is driven with xdotool and
// checked on screenshots of its window.
//
// The Windows build is the folder named by TALVO_WIN_BUILD; it names its
// programs in program_wine_e2e.txt only while talvo.exe has the peer link.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <sstream>

#include "app/assembly/program_test_util.h"
#include "base/format.h"
#include "signalserver/signal_server.h"
#include "tests/support/scratch.h"
#include "tests/support/xvfb.h"

namespace talvo::app::assembly {
namespace {

using namespace std::chrono_literals;
using namespace e2e;
using testsupport::runProgram;

constexpr const char* kLinuxID = "200000011";
constexpr const char* kWindowsID = "300000013";
constexpr const char* kPassword = "482913";
// The Wine desktop: the size of the host test pattern on X too.
constexpr const char* kDesktop = "1024x768";

// The programs of the Windows build, or why there are none.
struct windowsBuild {
  std::filesystem::path program, pattern;
  std::string missing;
  bool asked = false;  // TALVO_WIN_BUILD names a folder
};

windowsBuild findWindowsBuild() {
  windowsBuild b;
  const char* dir = std::getenv("TALVO_WIN_BUILD");
  if (!dir || !*dir) {
    b.missing = "TALVO_WIN_BUILD names no Windows build (.ci/test sets it after building one with the peer link)";
    return b;
  }
  b.asked = true;
  const auto list = std::filesystem::path(dir) / "program_wine_e2e.txt";
  if (!std::filesystem::exists(list)) {
    b.missing = "talvo.exe in " + std::string(dir) + " was built without the peer link";
    return b;
  }
  std::istringstream in(readAll(list));
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("program=")) b.program = line.substr(8);
    if (line.starts_with("pattern=")) b.pattern = line.substr(8);
  }
  for (const auto& p : {b.program, b.pattern})
    if (p.empty() || !std::filesystem::exists(p))
      b.missing = "not built: " + p.string() + " (named in " + list.string() + ")";
  return b;
}

// A path of this machine as a Windows program under Wine sees it.
std::string winPath(const std::filesystem::path& p) {
  std::string s = "Z:" + std::filesystem::absolute(p).string();
  for (char& c : s)
    if (c == '/') c = '\\';
  return s;
}

// The Wine prefix of this test run, made once for every test: a virtual
// desktop of the pattern's size (GDI reads the screen from it, and windows
// unmap without the wait that no window manager costs).
class winePrefix {
 public:
  winePrefix(const std::filesystem::path& dir, const std::string& display) : dir_(dir) {
    const auto t0 = std::chrono::steady_clock::now();
    const auto log = dir.parent_path() / "wineboot.log";
    const std::string key = "HKCU\\Software\\Wine\\Explorer";
    for (const auto& argv : std::vector<std::vector<std::string>>{
             {"wineboot", "-i"},
             {"wine", "reg", "add", key, "/v", "Desktop", "/d", "Default", "/f"},
             {"wine", "reg", "add", key + "\\Desktops", "/v", "Default", "/d", kDesktop, "/f"}}) {
      child c(argv, env(display), log);
      if (!c.ok() || c.waitExit(120s) != 0) {
        failure_ = "could not make the Wine prefix: " + argv[0] + " " + argv[1] + "\n" + readAll(log);
        return;
      }
    }
    stop();
    // Wine names the user's folder after the user of this machine.
    for (const auto& e : std::filesystem::directory_iterator(dir / "drive_c" / "users"))
      if (e.path().filename() != "Public" && std::filesystem::exists(e.path() / "AppData" / "Roaming"))
        roaming_ = e.path() / "AppData" / "Roaming";
    if (roaming_.empty()) failure_ = "no user folder in the Wine prefix";
    made_ = std::chrono::steady_clock::now() - t0;
  }
  ~winePrefix() { stop(); }

  const std::string& failure() const { return failure_; }
  std::chrono::steady_clock::duration made() const { return made_; }
  // The Windows user's settings folder, AppData\Roaming.
  const std::filesystem::path& roaming() const { return roaming_; }

  std::map<std::string, std::string> env(const std::string& display) const {
    return {{"WINEPREFIX", dir_.string()},
            {"WINEDEBUG", "-all"},
            {"WINEDLLOVERRIDES", "mscoree=;mshtml="},
            {"WINEARCH", "win64"},
            {"DISPLAY", display}};
  }

  // Ends the Wine server and every program it runs.
  void stop() const {
    child k({"wineserver", "-k"}, env(""));
    k.waitExit(30s);
    child w({"wineserver", "-w"}, env(""));
    w.waitExit(30s);
  }

 private:
  std::filesystem::path dir_, roaming_;
  std::string failure_;
  std::chrono::steady_clock::duration made_{};
};

// One installation: the Linux program with its own settings folder, or
// talvo.exe with the Wine user's.
struct installation {
  std::filesystem::path dir;  // its files beside the test's
  std::filesystem::path settings;
  std::string display;
  std::unique_ptr<child> proc;
  std::filesystem::path rectsFile() const { return dir / "rects"; }
  std::filesystem::path audit() const { return settings / "Talvo" / "audit.log"; }
  std::filesystem::path log() const { return dir / "talvo.log"; }
};

// What the tests of a run share: the Windows build and the Wine prefix.
struct wineRun {
  windowsBuild build = findWindowsBuild();
  std::optional<testsupport::TempDir> dir;
  std::optional<winePrefix> prefix;
};

class WineProgramEndToEnd : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    run_ = std::make_unique<wineRun>();
    if (!run_->build.missing.empty()) return;
    run_->dir.emplace();
    testsupport::Xvfb x(std::string(kDesktop) + "x24");
    std::filesystem::create_directories(run_->dir->path() / "prefix");
    prefix_ = &run_->prefix.emplace(run_->dir->path() / "prefix", x.Display());
    build_ = &run_->build;
    std::cerr << "Wine prefix made in "
              << std::chrono::duration_cast<std::chrono::milliseconds>(prefix_->made()).count() << " ms\n";
  }
  static void TearDownTestSuite() {
    prefix_ = nullptr;
    build_ = nullptr;
    run_.reset();
  }

  void SetUp() override {
    // Without TALVO_WIN_BUILD this is a native run that was not asked for the
    // Windows side: a skip. Asked for one that is not whole, it fails.
    if (!run_->build.missing.empty()) {
      if (run_->build.asked) FAIL() << run_->build.missing;
      GTEST_SKIP() << run_->build.missing;
    }
    ASSERT_NE(prefix_, nullptr);
    ASSERT_EQ(prefix_->failure(), "");
    // Wine's desktop gets an X server of each test's own: one whose Wine
    // server has gone keeps its keyboard focus on a window that is no more.
    wineX = std::make_unique<testsupport::Xvfb>(std::string(kDesktop) + "x24");
    ASSERT_TRUE(wineX->Ok());
    auto started = testserver::SignalServer::Start();
    ASSERT_TRUE(started) << started.error().text();
    srv = std::move(*started);
    win.dir = tmp.path() / "windows";
    win.settings = prefix_->roaming();
    win.display = wineX->Display();
    lin.dir = tmp.path() / "linux";
    lin.settings = lin.dir;
    std::filesystem::create_directories(win.dir);
    std::filesystem::remove_all(win.settings / "Talvo");
  }

  void TearDown() override {
    if (::testing::Test::HasFailure()) {
      for (const auto* in : {&win, &lin})
        if (!in->dir.empty()) std::cerr << "---- " << in->dir.filename() << " ----\n" << readAll(in->log());
    }
    pattern.reset();
    win.proc.reset();
    lin.proc.reset();
    if (prefix_) prefix_->stop();
  }

  // talvo.exe's settings, as plain values: it protects the secrets itself
  // when it first saves them.
  void writeWindowsSettings(const std::string& password) {
    std::filesystem::create_directories(win.settings / "Talvo");
    std::ofstream(win.settings / "Talvo" / "config.json")
        << base::Sprintf(R"({"self_id": "%s", "name": "Oficina", "token": "token-%s", "server_url": "%s", )"
                         R"("unattended_password": "%s", "fps": 15})",
                         kWindowsID, kWindowsID, srv->URL(), password);
  }

  void startWindows() {
    auto env = prefix_->env(win.display);
    env["TALVO_UI_RECTS"] = winPath(win.rectsFile());
    for (const auto& [k, v] : winEnv) env[k] = v;
    win.proc = std::make_unique<child>(std::vector<std::string>{"wine", build_->program.string()}, env, win.log());
  }

  // The Linux program's X server, of the screen size.
  void startLinuxDisplay(const std::string& screen) {
    linuxX = std::make_unique<testsupport::Xvfb>(screen);
    ASSERT_TRUE(linuxX->Ok());
    lin.display = linuxX->Display();
  }

  void startLinux() {
    lin.proc = std::make_unique<child>(std::vector<std::string>{TALVO_PROGRAM},
                                       std::map<std::string, std::string>{{"DISPLAY", lin.display},
                                                                          {"APPDATA", lin.dir.string()},
                                                                          {"HOME", lin.dir.string()},
                                                                          {"TALVO_UI_RECTS", lin.rectsFile().string()}},
                                       lin.log());
  }

  // Both registered, the viewer's window on its home screen; the part of it
  // the program draws in `view`.
  void waitBoth(const installation& viewer) {
    // Wine's first window and OpenGL context take their time.
    ASSERT_TRUE(srv->WaitOnline(kWindowsID, 90s)) << readAll(win.log());
    ASSERT_TRUE(srv->WaitOnline(kLinuxID, 20s)) << readAll(lin.log());
    const std::string top = findWindow(viewer.display, "^Talvo v", 60s);
    ASSERT_FALSE(top.empty()) << "no window of the viewer's";
    ASSERT_TRUE(eventually([&] { return (view = clientArea(viewer.display, top)).w > 0; }));
    vwin = view.wid;
    ASSERT_TRUE(eventually([&] { return rects(viewer.rectsFile()).count("Conectar") == 1; }, 60s))
        << readAll(viewer.rectsFile());
  }

  // talvo.exe as the host with the password and the Linux program as the
  // viewer, both at home, the host's window on Wine's desktop.
  void startWindowsHostAndLinuxViewer() {
    ASSERT_NO_FATAL_FAILURE(startLinuxDisplay("1280x800x24"));
    writeWindowsSettings(kPassword);
    ASSERT_EQ(writeSettings(lin.dir, kLinuxID, "Portátil", srv->URL(), ""), "");
    startWindows();
    startLinux();
    ASSERT_NO_FATAL_FAILURE(waitBoth(lin));
    ASSERT_FALSE(findWindow(win.display, "^Talvo v", 60s).empty()) << readAll(win.log());
  }

  // Asks for a session from the viewer's home screen with the password.
  void connect(const installation& viewer, const std::string& hostID) {
    std::string failure;
    clickAndType(viewer.display, viewer.rectsFile(), vwin, "ID del equipo remoto", hostID, &failure);
    ASSERT_EQ(failure, "");
    clickAndType(viewer.display, viewer.rectsFile(), vwin, "Contraseña (opcional)", kPassword, &failure);
    ASSERT_EQ(failure, "");
    clickAndType(viewer.display, viewer.rectsFile(), vwin, "Conectar", "", &failure);
    ASSERT_EQ(failure, "");
  }

  // The viewer shows the host's quarters in the middle of its window (the
  // probes kept in `probes`); text copied on either side reaches the other; a
  // click just right of and below the middle and typed text reach the host's
  // test window.
  void seeAndControl(const installation& viewer, const installation& host, const std::string& viewerID,
                     const std::function<void()>& focusPattern) {
    const auto picture = tmp.path() / "viewer.ppm";
    ASSERT_TRUE(eventually([&] { return hasLine(host.audit(), "sesión entrante: " + viewerID); }, 30s))
        << readAll(host.audit()) << "the viewer shows:\n"
        << readAll(viewer.rectsFile()) << "(picture: " << keep(screenshot(viewer.display, picture), picture) << ")";
    const int cx = view.x + view.w / 2, cy = view.y + view.h / 2;
    probes = quarterProbes(cx, cy);
    shot s;
    EXPECT_TRUE(eventually([&] { return showsQuarters(s = screenshot(viewer.display, picture), probes); }, 30s))
        << "the viewer's window does not show the host's four quarters: " << probed(s, probes)
        << " (picture: " << keep(s, picture) << ")";

    // Wine's clipboard follows the X selection of its display.
    auto copy = [](const std::string& display, const std::string& text) {
      return runProgram({"sh", "-c", "printf %s \"$1\" | xclip -display \"$2\" -selection clipboard >/dev/null 2>&1",
                         "sh", text, display});
    };
    auto pasted = [](const std::string& display) {
      std::string out;
      runProgram({"sh", "-c", "xclip -display \"$1\" -selection clipboard -o 2>/dev/null", "sh", display}, &out);
      return out;
    };
    const struct {
      const installation* from;
      const installation* to;
      std::string text;
    } copies[] = {{&viewer, &host, "del visor: ñandú"}, {&host, &viewer, "del anfitrión: 42"}};
    for (const auto& c : copies) {
      ASSERT_EQ(copy(c.from->display, c.text), 0);
      EXPECT_TRUE(eventually([&] { return pasted(c.to->display) == c.text; }, 10s))
          << c.text << " never arrived: " << pasted(c.to->display);
    }

    xdo(viewer.display, {"mousemove", std::to_string(cx + 40), std::to_string(cy + 30)});
    std::this_thread::sleep_for(300ms);
    xdo(viewer.display, {"click", "1"});
    std::this_thread::sleep_for(300ms);
    focusPattern();
    xdo(viewer.display, {"type", "--delay", "60", "hola"});
    const auto got = [&] { return recorded(events, 512, 384, 680, 540); };
    EXPECT_TRUE(eventually([&] { return got().typed == "hola"; }, 15s)) << readAll(events);
    EXPECT_TRUE(got().clicked) << readAll(events);
  }

  bool viewing(const installation& viewer) {
    return showsQuarters(screenshot(viewer.display, tmp.path() / "viewer.ppm"), probes);
  }

  // Asks talvo.exe to end as taskkill does, with a WM_CLOSE to each of its
  // windows; it ends with code 0 within a few seconds.
  void closeWindowsProgram() {
    const auto t0 = std::chrono::steady_clock::now();
    child ask({"wine", "taskkill", "/im", "talvo.exe"}, prefix_->env(win.display), tmp.path() / "taskkill.log");
    const int code = win.proc->waitExit(10s);
    const auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(code, 0) << readAll(tmp.path() / "taskkill.log") << readAll(win.log());
    EXPECT_LT(took, 5s) << "slow to exit";
  }

  // A failed test's picture outlives the scratch folder.
  std::string keep(const shot&, const std::filesystem::path& picture) {
    const auto kept = std::filesystem::temp_directory_path() /
                      (std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ".ppm");
    std::error_code ec;
    std::filesystem::copy_file(picture, kept, std::filesystem::copy_options::overwrite_existing, ec);
    return ec ? "no" : kept.string();
  }

  static inline std::unique_ptr<wineRun> run_;
  static inline const windowsBuild* build_ = nullptr;
  static inline winePrefix* prefix_ = nullptr;

  testsupport::TempDir tmp;
  std::unique_ptr<testsupport::Xvfb> wineX, linuxX;
  std::unique_ptr<testserver::SignalServer> srv;
  installation win, lin;
  std::map<std::string, std::string> winEnv;  // more of talvo.exe's environment
  const std::filesystem::path events = tmp.path() / "events.txt";
  std::unique_ptr<child> pattern;
  area view;  // the viewer's window
  std::string vwin;
  std::array<std::pair<int, int>, 4> probes;
};

// talvo.exe shares Wine's desktop, which GDI captures, with the Linux viewer;
// the viewer's click and keys arrive through the injection of Windows input.
// Closed during the session, talvo.exe ends cleanly and the viewer goes home.
TEST_F(WineProgramEndToEnd, LinuxViewerSeesAndControlsTheWindowsHostUntilItCloses) {
  // Wine's desktop puts a new window above the others, however topmost they
  // are: the test window comes after the program's.
  ASSERT_NO_FATAL_FAILURE(startWindowsHostAndLinuxViewer());
  pattern = std::make_unique<child>(std::vector<std::string>{"wine", build_->pattern.string(), winPath(events)},
                                    prefix_->env(win.display), tmp.path() / "pattern.log");
  ASSERT_FALSE(findWindow(win.display, "^pattern$", 60s).empty()) << readAll(tmp.path() / "pattern.log");
  ASSERT_NO_FATAL_FAILURE(connect(lin, kWindowsID));
  // A click of the viewer's has brought the test window forward.
  ASSERT_NO_FATAL_FAILURE(seeAndControl(lin, win, kLinuxID, [] {}));

  closeWindowsProgram();
  const std::string ended = std::string("Sesión finalizada: ") + kWindowsID;
  EXPECT_TRUE(eventually([&] { return rects(lin.rectsFile()).count(ended) == 1; }, 10s))
      << "no toast " << ended << " in:\n" << readAll(lin.rectsFile());
  EXPECT_TRUE(eventually([&] { return !viewing(lin); }, 10s)) << "still viewing the closed host";
}

// The Linux talvo shares its X screen with talvo.exe as viewer, which decodes
// and draws it through OpenGL under Wine and sends its input; F8 there ends
// the session, and then talvo.exe closes cleanly.
TEST_F(WineProgramEndToEnd, WindowsViewerSeesAndControlsTheLinuxHostThenGoesHome) {
  ASSERT_NO_FATAL_FAILURE(startLinuxDisplay(std::string(kDesktop) + "x24"));
  writeWindowsSettings("");
  ASSERT_EQ(writeSettings(lin.dir, kLinuxID, "Oficina", srv->URL(), kPassword), "");
  const auto script = tmp.path() / "pattern.tcl";
  std::ofstream(script) << kPattern;
  pattern = std::make_unique<child>(std::vector<std::string>{"wish", script.string(), events.string()},
                                    std::map<std::string, std::string>{{"DISPLAY", lin.display}});
  startLinux();
  startWindows();
  ASSERT_NO_FATAL_FAILURE(waitBoth(win));
  // The host's window would hide the pattern; it goes to a corner, and the
  // keyboard focus to the test window.
  const std::string hwin = findWindow(lin.display, "^Talvo v");
  ASSERT_FALSE(hwin.empty());
  xdo(lin.display, {"windowmove", hwin, "2000", "2000"});
  const std::string pwin = findWindow(lin.display, "pattern");
  ASSERT_FALSE(pwin.empty());
  ASSERT_TRUE(eventually([&] { return hasLine(lin.audit(), "conectado al servidor " + srv->URL()); }))
      << readAll(lin.audit());
  ASSERT_NO_FATAL_FAILURE(connect(win, kLinuxID));
  ASSERT_NO_FATAL_FAILURE(seeAndControl(win, lin, kWindowsID, [&] { xdo(lin.display, {"windowfocus", pwin}); }));

  xdo(win.display, {"key", "F8"});
  EXPECT_TRUE(eventually([&] { return hasLine(lin.audit(), std::string("controlador desconectado: ") + kWindowsID); },
                         15s))
      << readAll(lin.audit());
  EXPECT_TRUE(eventually([&] { return !viewing(win); }, 10s)) << "still viewing after F8";
  closeWindowsProgram();
}

// The pixels of two pictures of one display that differ, inside a rectangle.
int changed(const shot& a, const shot& b, int x0, int y0, int x1, int y1) {
  int n = 0;
  for (int y = y0; y < y1; ++y)
    for (int x = x0; x < x1; ++x) {
      const rgb p = a.at(x, y), q = b.at(x, y);
      n += p.r != q.r || p.g != q.g || p.b != q.b;
    }
  return n;
}

// Alt held in the viewer when F8 ends the session: talvo.exe lets it go with
// a key that does nothing between, so Notepad in front of it on the host
// opens no menu, and what is typed next there goes into its text.
TEST_F(WineProgramEndToEnd, AnAltHeldInTheViewerAtF8OpensNoMenuOnTheWindowsHost) {
  winEnv["TALVO_DEBUG_INPUT"] = "1";
  ASSERT_NO_FATAL_FAILURE(startWindowsHostAndLinuxViewer());
  child notepad({"wine", "notepad"}, prefix_->env(win.display), tmp.path() / "notepad.log");
  const std::string nwin = findWindow(win.display, "Notepad$", 60s);
  ASSERT_FALSE(nwin.empty()) << readAll(tmp.path() / "notepad.log");
  auto g = geometry(win.display, nwin);
  ASSERT_GT(g["WIDTH"], 200);
  ASSERT_GT(g["HEIGHT"], 150);
  // A click in its text gives it the keyboard, as a person's at the host.
  const int tx = g["X"] + 60, ty = g["Y"] + g["HEIGHT"] / 2;
  xdo(win.display, {"mousemove", std::to_string(tx), std::to_string(ty)});
  xdo(win.display, {"click", "1"});

  ASSERT_NO_FATAL_FAILURE(connect(lin, kWindowsID));
  ASSERT_TRUE(eventually([&] { return hasLine(win.audit(), std::string("sesión entrante: ") + kLinuxID); }, 30s))
      << readAll(win.audit());
  // Input is forwarded once the viewer shows the host's picture.
  ASSERT_TRUE(eventually([&] { return hasLine(lin.log(), "recibiendo vídeo"); }, 30s)) << readAll(lin.log());
  std::this_thread::sleep_for(1s);
  const auto picture = tmp.path() / "wine.ppm";
  const shot before = screenshot(win.display, picture);

  xdo(lin.display, {"mousemove", std::to_string(view.x + view.w / 2), std::to_string(view.y + view.h / 2)});
  xdo(lin.display, {"keydown", "Alt_L"});
  ASSERT_TRUE(eventually([&] { return hasLine(win.log(), "tecla=164"); }, 10s)) << readAll(win.log());
  xdo(lin.display, {"key", "F8"});
  ASSERT_TRUE(eventually([&] { return hasLine(win.log(), "soltados (fin de sesión)"); }, 10s)) << readAll(win.log());
  xdo(lin.display, {"keyup", "Alt_L"});
  std::this_thread::sleep_for(1s);
  // Its title and menu bar as they were (an opened menu lights its first
  // item), but for the caret's blink.
  const shot released = screenshot(win.display, picture);
  const int x0 = g["X"], x1 = g["X"] + g["WIDTH"], top = g["Y"];
  EXPECT_LT(changed(before, released, x0, top, x1, top + 50), 20)
      << "Notepad's menu opened (picture: " << keep(released, picture) << ")";

  // Eight letters typed at the host change its text and its status line
  // far more than its caret's blink does.
  xdo(win.display, {"key", "--delay", "80", "x", "x", "x", "x", "x", "x", "x", "x"});
  shot typed;
  auto textChanged = [&] { return changed(released, typed, x0, top + 50, x1, g["Y"] + g["HEIGHT"]); };
  EXPECT_TRUE(eventually([&] { return (typed = screenshot(win.display, picture), textChanged() > 60); }, 5s))
      << "what was typed did not reach Notepad's text (picture: " << keep(typed, picture) << ")";
  closeWindowsProgram();
}

// talvo.exe's tray menu, opened on Wine's taskbar, stays whole while a
// session starts: the balloon that tells of the session shows only once the
// menu has closed, over the place where the menu was.
TEST_F(WineProgramEndToEnd, TheBalloonOfASessionWaitsForTheOpenTrayMenu) {
  ASSERT_NO_FATAL_FAILURE(startWindowsHostAndLinuxViewer());

  // The icon is the last of the taskbar's corner at the desktop's lower right;
  // the menu opens to its upper left, the balloon above the icon, wider and
  // reaching further left than the menu. (kMenu: a point of the menu's first
  // item, left of its text; kBalloon: one the balloon covers and neither the
  // menu nor the program's window, which ends above it on the work area: the
  // window's frame changes colour as the menu takes the focus.)
  const std::pair<int, int> kIcon{1012, 758}, kMenu{935, 735}, kBalloon{800, 732};
  const auto picture = tmp.path() / "wine.ppm";
  shot s = screenshot(win.display, picture);
  const rgb desk = s.at(kBalloon.first, kBalloon.second), bare = s.at(kMenu.first, kMenu.second);
  const auto menuShown = [&](const shot& s) { return !near(s.at(kMenu.first, kMenu.second), bare); };
  const auto balloonShown = [&](const shot& s) { return !near(s.at(kBalloon.first, kBalloon.second), desk); };
  ASSERT_FALSE(balloonShown(s));
  xdo(win.display, {"mousemove", std::to_string(kIcon.first), std::to_string(kIcon.second)});
  std::this_thread::sleep_for(300ms);
  xdo(win.display, {"click", "3"});
  ASSERT_TRUE(eventually([&] { return menuShown(s = screenshot(win.display, picture)); }, 10s))
      << "no menu (picture: " << keep(s, picture) << ")";

  ASSERT_NO_FATAL_FAILURE(connect(lin, kWindowsID));
  ASSERT_TRUE(eventually([&] { return hasLine(win.audit(), std::string("sesión entrante: ") + kLinuxID); }, 30s))
      << readAll(win.audit());
  // Wine shows a balloon within about two seconds of the request.
  const auto until = std::chrono::steady_clock::now() + 5s;
  while (std::chrono::steady_clock::now() < until) {
    s = screenshot(win.display, picture);
    ASSERT_FALSE(balloonShown(s)) << "a balloon over the open menu (picture: " << keep(s, picture) << ")";
    ASSERT_TRUE(menuShown(s)) << "the menu closed by itself (picture: " << keep(s, picture) << ")";
    std::this_thread::sleep_for(250ms);
  }

  // A click beside the menu closes it.
  xdo(win.display, {"mousemove", "600", "740"});
  xdo(win.display, {"click", "1"});
  EXPECT_TRUE(eventually([&] { return balloonShown(s = screenshot(win.display, picture)); }, 10s))
      << "no balloon after the menu closed (picture: " << keep(s, picture) << ")";
  closeWindowsProgram();
}

}  // namespace
}  // namespace talvo::app::assembly
