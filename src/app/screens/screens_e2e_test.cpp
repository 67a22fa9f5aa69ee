// The screens in a real window under a private Xvfb, driven with xdotool as
// a person would: first steps, activation against the test panel, home,
// favourites with presence from the test signalling server, settings saved
// in every tab and found in config.json again, "Cancelar" leaving the file
// alone. Each screen is also saved as a picture in both themes (build folder,
// screens_e2e/*.png) for a reviewer.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <fstream>
#include <sstream>

#include "app/screens/screens.h"
#include "base/log.h"
#include "client/client.h"
#include "config/config.h"
#include "panelserver/panel_server.h"
#include "signalserver/signal_server.h"
#include "tests/support/scratch.h"
#include "tests/support/scope_end.h"
#include "tests/support/xvfb.h"
#include "ui/game.h"
#include "ui/test_game.h"

namespace talvo::app::screens {
namespace {

using namespace std::chrono_literals;
using core::App;
using testsupport::readFile;
using testsupport::xdo;

// Plays a person using the real application in a window on a virtual display. Each test builds a
// Device, starts a second thread that acts through a Driver, and runs the game loop on its own
// thread until the driver sets quit_. After each draw, Device's hooks copy the widget rectangles
// and sidebar places under its mutex, and the Driver looks them up to learn where to click, so it
// acts on what was really drawn. Results are then read from the scene number, config.json, the
// test servers and the pixels of captured frames.
constexpr const char* kSelf = "100000011";
constexpr const char* kFriend = "100000022";

// Saves a picture as PNG (through ImageMagick) beside the test binary.
void savePicture(const base::RGBAImage& img, const std::string& name) {
  ::mkdir("screens_e2e", 0755);
  const std::string ppm = "screens_e2e/" + name + ".ppm";
  {
    // The inner scope closes the stream, so the whole file is on disk before convert reads it.
    std::ofstream f(ppm, std::ios::binary);
    f << "P6\n" << img.Width() << " " << img.Height() << "\n255\n";
    // P6 wants three bytes a pixel, so only the first three of each RGBA pixel are written and
    // alpha is dropped.
    for (int y = 0; y < img.Height(); ++y)
      for (int x = 0; x < img.Width(); ++x) f.write(reinterpret_cast<const char*>(img.At(x, y)), 3);
  }
  // The PPM goes away only if convert succeeds. Without ImageMagick the picture stays as PPM and
  // the test does not fail for it.
  if (testsupport::runProgram({"convert", ppm, "screens_e2e/" + name + ".png"}) == 0) ::unlink(ppm.c_str());
}

// The installation under test: its client, application object and screens,
// wired as the program wires them.
struct Device {
  // The application gets a pointer to this list, so it is declared first and destroyed after the
  // application.
  ui::toastManager toasts;
  std::unique_ptr<client::Client> cli;
  std::unique_ptr<App> app;
  std::unique_ptr<Screens> scr;
  std::jthread run, presence;
  // The hooks write from the game loop while the driver thread reads; hold this for every access
  // to the fields marked [mu].
  std::mutex mu;
  std::vector<std::string> reconnects;  // [mu]
  std::vector<ui::WidgetRect> rects;    // [mu] of the last drawn screen
  // Stays -1 until a scene with a widget tree has been drawn.
  int drawnScene = -1;                  // [mu]
  std::vector<std::pair<std::string, base::Rect>> barItems;  // [mu] as last drawn

  Device(config::Config cfg, bool dark, const std::string& panelCA) {
    client::Config cc;
    cc.URL = cfg.server_url;
    cc.ID = cfg.self_id;
    cc.Token = cfg.token;
    // These callbacks use app, which does not exist yet. That works because the client's Run
    // starts at the end of the constructor.
    cc.OnRegistered = [this](const std::vector<protocol::ICEServer>&) {
      app->registered_ = true;
      // Registration changes which items the sidebar shows, and the flag makes the game loop
      // rebuild it; this thread must not touch the widgets itself.
      app->sidebarDirty_ = true;
    };
    cc.OnPresence = [this](const std::vector<std::string>& ids) { app->setOnline(ids); };
    cli = client::Client::New(cc);
    // A blank name or token means a device not yet activated. The activation test leaves both
    // empty and so starts at first steps; the other tests fill both and start at home.
    const bool first = trimmedEmpty(cfg.name) || trimmedEmpty(cfg.token);
    core::Deps d;
    d.toastList = &toasts;
    d.queryPresence = [this](const std::vector<std::string>& ids) { cli->QueryPresence(ids); };
    // Static because the application is handed a pointer to the theme, which must stay valid for
    // as long as any Device lives.
    static ui::theme th = ui::newTheme(false);
    static ui::theme thDark = ui::newTheme(true);
    d.th = dark ? &thDark : &th;
    app = std::make_unique<App>(std::move(d), cfg);
    {
      std::lock_guard lock(app->mu_);
      // A fixed password lets the test look for its text on the home screen.
      app->password_ = "246810";
      if (first) app->scene_ = core::kFirstSteps;
    }
    Services s;
    // Accepts any codec as it is, so the settings do not depend on what the machine can encode.
    s.resolveCodec = [](const std::string& c) { return std::pair{c, true}; };
    s.reconnect = [this](const std::string& url, const std::string& token, bool insecure) {
      {
        // Held just for the push, so that Reconnect does not run with the mutex taken and block
        // the hooks or the driver.
        std::lock_guard lock(mu);
        reconnects.push_back(url);
      }
      cli->Reconnect(url, token, insecure);
    };
    s.hostname = [] { return std::string("pc-prueba"); };
    s.panelCA = panelCA;
    scr = std::make_unique<Screens>(*app, dark ? thDark : th, std::move(s));
    scr->install();
    // Gives each input its placeholder as a name, so Find still reaches it once typed text has
    // changed what it shows. Has to follow install, which makes the inputs.
    for (auto& in : scr->inputs) in->SetName(in->Options().placeholder);
    // Wraps the hook that install set: prev takes the old function before the assignment replaces
    // it. The rectangles are read after prev has drawn, so they belong to the frame just made.
    app->hooks.drawScreen = [this, prev = app->hooks.drawScreen](int scene, ui::Surface& sf) {
      prev(scene, sf);
      // A scene without a widget tree leaves the last rectangles and scene number in place.
      if (ui::UI* u = scr->screenUI(scene)) {
        std::lock_guard lock(mu);
        rects = ui::CollectRects(*u->Root());
        drawnScene = scene;
      }
    };
    app->hooks.drawSidebar = [this, prev = app->hooks.drawSidebar](ui::Surface& sf) {
      prev(sf);
      std::lock_guard lock(mu);
      barItems.clear();
      for (auto& it : scr->bar->items) barItems.emplace_back(it.tag, it.rect);
    };
    // The threads start last, when the application, screens and hooks they can reach are all in
    // place.
    run = std::jthread([this](std::stop_token st) { cli->Run(st); });
    presence = std::jthread([this](std::stop_token st) { app->presenceLoop(st, 300ms); });
  }
  ~Device() {
    // Assigning an empty jthread asks the old one to stop and joins it. Both threads use app, so
    // they must end before it is reset; the screens hold a reference to the application and go
    // before it too.
    presence = {};
    run = {};
    scr.reset();
    app.reset();
  }
  static bool trimmedEmpty(const std::string& s) { return s.find_first_not_of(" \t\r\n") == std::string::npos; }
  int scene() {
    std::lock_guard lock(app->mu_);
    return app->scene_;
  }
};

class ScreensWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X characters in place.
    char tmpl[] = "/tmp/talvo-screens-XXXXXX";
    ASSERT_NE(::mkdtemp(tmpl), nullptr);
    appdata_ = tmpl;
    ::setenv("APPDATA", appdata_.c_str(), 1);
    // The panel speaks TLS with its own certificate, which the activation test passes to Device as
    // the one to trust.
    auto p = testserver::PanelServer::Start({.tls = true});
    ASSERT_TRUE(p) << p.error().text();
    panel_ = std::move(*p);
    auto s = testserver::SignalServer::Start();
    ASSERT_TRUE(s) << s.error().text();
    signal_ = std::move(*s);
  }
  void TearDown() override {
    ::unsetenv("APPDATA");
    testsupport::runProgram({"rm", "-rf", appdata_});
  }

  // The window's picture at the next drawn frame.
  static base::RGBAImage Screen() {
    const auto before = ui::Stats().frames;
    ui::CaptureNextFrame();
    ui::RequestRedraw();
    // Waits for two more frames, since the first one counted may have been under way before the
    // capture was asked for: with 40 frames before, it waits for 42. After 300 turns of 10 ms,
    // about 3 s, it reads the screen anyway.
    for (int i = 0; i < 300 && ui::Stats().frames < before + 2; ++i) std::this_thread::sleep_for(10ms);
    return ui::ReadScreen();
  }
  static bool Until(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (pred()) return true;
      // An idle loop draws almost nothing, so each turn asks for a frame; otherwise a condition
      // fed by the drawing hooks could wait in vain.
      ui::RequestRedraw();
      std::this_thread::sleep_for(30ms);
    }
    // One last look, for a condition that came true during the final sleep.
    return pred();
  }

  std::string appdata_;
  std::unique_ptr<testserver::PanelServer> panel_;
  std::unique_ptr<testserver::SignalServer> signal_;
};

// Drives one device's window from a task beside the game loop.
struct Driver {
  Device& dev;
  // The X window id; empty until Open succeeds. Mouse moves are given relative to this window.
  std::string wid;

  bool Open() {
    // Matches part of the title, which is "Talvo v1.0.14" in these tests.
    wid = testsupport::waitForWindow("Talvo");
    return !wid.empty();
  }
  // The rectangle of the first widget with that name or label on `scene`.
  std::optional<base::Rect> Find(int scene, const std::string& what) {
    // Tries for about 4 s (200 turns of 20 ms), so callers need no wait of their own for a widget
    // that is about to appear.
    for (int i = 0; i < 200; ++i) {
      {
        std::lock_guard lock(dev.mu);
        // Ignores rectangles left from another scene, which would send the click to the wrong
        // place just after a change of screen.
        if (dev.drawnScene == scene) {
          // Names go before labels, so a named input wins over another widget that shows the same
          // text. Empty rectangles are skipped, as they have no point to click.
          for (const auto& r : dev.rects)
            if (r.name == what && !r.rect.Empty()) return r.rect;
          for (const auto& r : dev.rects)
            if (r.label == what && !r.rect.Empty()) return r.rect;
        }
      }
      ui::RequestRedraw();
      std::this_thread::sleep_for(20ms);
    }
    return std::nullopt;
  }
  void ClickAt(int x, int y) {
    xdo({"mousemove", "--window", wid, std::to_string(x), std::to_string(y)});
    // The pause lets the window take in the new pointer position before the press.
    std::this_thread::sleep_for(60ms);
    xdo({"click", "1"});
    std::this_thread::sleep_for(80ms);
  }
  bool Click(int scene, const std::string& what) {
    auto r = Find(scene, what);
    if (!r) return false;
    // The middle of the widget: from x 100 to 180 it clicks at 140.
    ClickAt((r->min.x + r->max.x) / 2, (r->min.y + r->max.y) / 2);
    return true;
  }
  // Clicks an input, empties it and types the text.
  bool Type(int scene, const std::string& what, const std::string& text) {
    if (!Click(scene, what)) return false;
    // With the caret at the end, BackSpace removes everything before it, up to 40 characters; a
    // longer text would keep its beginning.
    xdo({"key", "End"});
    xdo({"key", "--repeat", "40", "--delay", "5", "BackSpace"});
    if (!text.empty()) xdo({"type", "--delay", "15", text});
    std::this_thread::sleep_for(100ms);
    return true;
  }
  void Key(const std::string& k) {
    xdo({"key", k});
    std::this_thread::sleep_for(100ms);
  }
  // The sidebar item with that tag, at its last drawn place.
  bool Sidebar(const std::string& tag) {
    for (int i = 0; i < 200; ++i) {
      std::optional<base::Rect> r;
      {
        // Released before the click, whose sleeps would otherwise hold up the drawing hook on the
        // same mutex.
        std::lock_guard lock(dev.mu);
        for (auto& [t, rect] : dev.barItems)
          if (t == tag && !rect.Empty()) r = rect;
      }
      if (r) {
        ClickAt((r->min.x + r->max.x) / 2, (r->min.y + r->max.y) / 2);
        return true;
      }
      ui::RequestRedraw();
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }
};

TEST_F(ScreensWindowTest, FirstStepsActivationFavoritesAndSettings) {
  // The display must exist before the window opens, and being declared first it is also the last
  // to go.
  testsupport::Xvfb x("1280x800x24");
  ASSERT_TRUE(x.Ok());
  // The answer to this code carries a new token and the live signalling server's address, which is
  // what moves the device off the dead address below.
  panel_->SetEnrollFor("ALTA-1", testserver::EnrollReply("tok-alta", testserver::EnrollServer{.url = signal_->URL()}));
  config::Config cfg;
  cfg.self_id = kSelf;
  cfg.server_url = "ws://127.0.0.1:1/ws";  // nothing listens there before the activation
  cfg.panel_url = panel_->URL();
  ASSERT_TRUE(config::Save(cfg));
  Device dev(cfg, false, panel_->cert().cert_pem);
  App& app = *dev.app;
  const ui::theme th = ui::newTheme(false);
  // The friend that comes online later.
  client::Config fc;
  fc.URL = signal_->URL();
  fc.ID = kFriend;
  fc.Token = "tok-friend";
  auto friendCli = client::Client::New(fc);
  // Empty until the driver starts it. Declared after friendCli, so it is stopped and joined before
  // that client is destroyed.
  std::jthread friendRun;

  std::jthread driver([&] {
    // A failed ASSERT returns from the lambda early; this still sets quit_, without which RunGame
    // would go on and the test would hang.
    testsupport::AtScopeEnd quitAtEnd([&] { app.quit_ = true; });
    Driver d{dev};
    ASSERT_TRUE(d.Open());
    ASSERT_EQ(dev.scene(), core::kFirstSteps);
    // The name input shows the host name at first; a new device shows the first-steps and settings items.
    ASSERT_TRUE(d.Find(core::kFirstSteps, "pc-prueba"));
    ASSERT_TRUE(Until([&] {
      std::lock_guard lock(dev.mu);
      return dev.barItems.size() == 2u;
    }));

    ASSERT_TRUE(d.Type(core::kFirstSteps, "Nombre de este equipo", "Oficina"));
    ASSERT_TRUE(d.Type(core::kFirstSteps, "Código de activación", "ALTA-1"));
    ASSERT_TRUE(d.Click(core::kFirstSteps, "Activar"));
    ASSERT_TRUE(Until([&] { return dev.scene() == core::kHome; })) << dev.scr->enrollMsg->GetText();
    // The token is in the file and the client registers at the new address.
    ASSERT_TRUE(signal_->WaitOnline(kSelf));
    {
      std::lock_guard lock(dev.mu);
      // Exactly one reconnect, to the address the panel gave.
      ASSERT_EQ(dev.reconnects, std::vector<std::string>{signal_->URL()});
    }
    auto loaded = config::Load();
    ASSERT_TRUE(loaded.status);
    EXPECT_EQ(loaded.config.token, "tok-alta");
    EXPECT_EQ(loaded.config.name, "Oficina");
    EXPECT_EQ(loaded.config.server_url, signal_->URL());
    // One click must send one request.
    EXPECT_EQ(panel_->RequestsTo("/api/enroll/ALTA-1").size(), 1u);

    // Home shows the ID and the password; the first registration leaves three sidebar items.
    ASSERT_TRUE(d.Find(core::kHome, kSelf));
    ASSERT_TRUE(d.Find(core::kHome, "246810"));
    ASSERT_TRUE(Until([&] {
      std::lock_guard lock(dev.mu);
      return dev.barItems.size() == 3u;
    }));
    auto shot = Screen();
    EXPECT_TRUE(ui::testing::near(ui::testing::pixel(shot, 1, 100), th.accent, 8));  // the active home item's bar
    EXPECT_TRUE(ui::testing::near(ui::testing::pixel(shot, 30, 300), th.sideBg, 4));
    {
      auto id = d.Find(core::kHome, kSelf);
      ASSERT_TRUE(id);
      bool accent = false;  // the ID is drawn in the accent colour
      // Stops at the first pixel within 30 of the accent; the wide tolerance allows for glyph
      // edges blended with the background.
      for (int y = id->min.y; y < id->max.y && !accent; ++y)
        for (int xx = id->min.x; xx < id->max.x && !accent; ++xx)
          accent = ui::testing::near(ui::testing::pixel(shot, xx, y), th.accent, 30);
      EXPECT_TRUE(accent);
    }

    // Favourites: add, search, online, delete.
    ASSERT_TRUE(d.Sidebar("fav"));
    ASSERT_TRUE(Until([&] { return dev.scene() == core::kFavorites; }));
    ASSERT_TRUE(d.Type(core::kFavorites, "ID del equipo", kFriend));
    ASSERT_TRUE(d.Type(core::kFavorites, "Apodo (opcional)", "Casa"));
    ASSERT_TRUE(d.Click(core::kFavorites, "Guardar"));
    ASSERT_TRUE(d.Find(core::kFavorites, std::string("Casa  ·  ") + kFriend));
    // Upper case and only part of the alias, so the match must ignore case and accept fragments.
    ASSERT_TRUE(d.Type(core::kFavorites, "Buscar favorito...", "CAS"));
    d.Key("Return");
    ASSERT_TRUE(d.Find(core::kFavorites, std::string("Casa  ·  ") + kFriend));
    ASSERT_TRUE(d.Type(core::kFavorites, "Buscar favorito...", "zz"));
    d.Key("Return");
    ASSERT_TRUE(Until([&] { return dev.scr->favBox->Children().empty(); }));
    // Clears the filter, or the row and its dot would stay hidden for the checks below.
    ASSERT_TRUE(d.Type(core::kFavorites, "Buscar favorito...", ""));
    d.Key("Return");
    auto dotAt = [&]() -> ui::Color {
      auto r = d.Find(core::kFavorites, std::string("dot:") + kFriend);
      if (!r) return {};
      auto img = Screen();
      // The brightest-saturated pixel of the dot's box.
      ui::Color best{};
      int bestSat = -1;
      for (int y = r->min.y; y < r->max.y; ++y)
        for (int xx = r->min.x; xx < r->max.x; ++xx) {
          auto c = ui::testing::pixel(img, xx, y);
          // The spread between the strongest and weakest channel: (40, 200, 80) gives 160, a grey
          // gives 0. The most colourful pixel is taken as the dot, without needing to know its
          // exact place in the box. Starting from -1 makes the first pixel count even when it is
          // grey.
          int sat = std::max({c.r, c.g, c.b}) - std::min({c.r, c.g, c.b});
          if (sat > bestSat) bestSat = sat, best = c;
        }
      return best;
    };
    EXPECT_TRUE(ui::testing::near(dotAt(), th.offline, 30)) << int(dotAt().g);
    // Started only after the offline colour was checked, so the friend cannot come online too
    // early.
    friendRun = std::jthread([&](std::stop_token st) { friendCli->Run(st); });
    ASSERT_TRUE(signal_->WaitOnline(kFriend));
    // Each try takes a fresh picture, as the colour changes only after a later presence answer has
    // been drawn.
    EXPECT_TRUE(Until([&] { return ui::testing::near(dotAt(), th.online, 30); }));
    // Presence answers keep coming every 300 ms while the row is clicked.
    ASSERT_TRUE(d.Click(core::kFavorites, std::string("delete:") + kFriend));
    ASSERT_TRUE(d.Find(core::kFavorites, "Sin favoritos. Escribe un ID y pulsa «Guardar»."));
    // Deleting writes the file at once, with no save button in between.
    EXPECT_TRUE(config::Load().config.favorites.empty());

    // Settings: one change in each tab, saved.
    ASSERT_TRUE(d.Sidebar("settings"));
    ASSERT_TRUE(Until([&] { return dev.scene() == core::kSettings; }));
    // The label includes the current value, so finding it also proves that the toggle starts off.
    ASSERT_TRUE(d.Click(core::kSettings, "Forzar relay: OFF"));
    ASSERT_TRUE(d.Click(core::kSettings, "Red"));
    ASSERT_TRUE(d.Type(core::kSettings, "STUN", "stun:stun.example.org:3478"));
    ASSERT_TRUE(d.Click(core::kSettings, "Vídeo"));
    ASSERT_TRUE(d.Type(core::kSettings, "FPS", "24"));
    ASSERT_TRUE(d.Click(core::kSettings, "Seguridad"));
    ASSERT_TRUE(d.Type(core::kSettings, "Timeout inactividad (min, 0=off)", "15"));
    ASSERT_TRUE(d.Click(core::kSettings, "Apariencia"));
    ASSERT_TRUE(d.Click(core::kSettings, "Modo oscuro: OFF"));
    ASSERT_TRUE(d.Click(core::kSettings, "Avanzado"));
    ASSERT_TRUE(d.Click(core::kSettings, "Consola de log al arrancar: OFF"));
    ASSERT_TRUE(d.Click(core::kSettings, "Guardar"));
    // The return to home marks the end of the save; the file is read after that.
    ASSERT_TRUE(Until([&] { return dev.scene() == core::kHome; }));
    auto after = config::Load();
    ASSERT_TRUE(after.status);
    EXPECT_TRUE(after.config.relay);
    EXPECT_EQ(after.config.stun, "stun:stun.example.org:3478");
    EXPECT_EQ(after.config.fps, 24);
    EXPECT_EQ(after.config.inactivity_timeout, 15);
    EXPECT_TRUE(after.config.dark_mode);
    EXPECT_TRUE(after.config.console);
    // The token from the activation must survive a save that never touched it.
    EXPECT_EQ(after.config.token, "tok-alta");

    // "Cancelar" leaves the file as it was.
    const std::string before = readFile(*config::Path());
    ASSERT_TRUE(d.Sidebar("settings"));
    ASSERT_TRUE(Until([&] { return dev.scene() == core::kSettings; }));
    ASSERT_TRUE(d.Click(core::kSettings, "Servidor"));
    ASSERT_TRUE(d.Type(core::kSettings, "Tu nombre", "Otro"));
    ASSERT_TRUE(d.Click(core::kSettings, "Cancelar"));
    ASSERT_TRUE(Until([&] { return dev.scene() == core::kHome; }));
    EXPECT_EQ(readFile(*config::Path()), before);
  });

  auto r = ui::RunGame(app, ui::WindowOptions{.title = "Talvo v1.0.14", .width = 960, .height = 640});
  // Joined before the result is judged, so the driver's own checks are all done by then.
  driver.join();
  // Quitting through quit_ may come back as a termination error, which counts as a normal end.
  EXPECT_TRUE(r || ui::IsTermination(r.error())) << r.error().text();
}

// The home screen of a registered device, with nobody touching the window and
// nothing changing: the loop keeps ticking, but draws next to nothing.
TEST_F(ScreensWindowTest, IdleHomeScreenDrawsAlmostNoFrames) {
  testsupport::Xvfb x("1280x800x24");
  ASSERT_TRUE(x.Ok());
  config::Config cfg;
  cfg.self_id = kSelf;
  cfg.name = "Oficina";
  cfg.token = "tok";
  // A live server, so the registration really happens and its redraws are over before the counting
  // starts.
  cfg.server_url = signal_->URL();
  Device dev(cfg, false, "");
  App& app = *dev.app;
  std::jthread driver([&] {
    testsupport::AtScopeEnd quitAtEnd([&] { app.quit_ = true; });
    Driver d{dev};
    ASSERT_TRUE(d.Open());
    ASSERT_TRUE(Until([&] { return app.registered_.load(); }));
    // Find and Until ask for redraws themselves, so all such calls come before the first reading
    // of the counters.
    ASSERT_TRUE(d.Find(core::kHome, "Conectar"));
    std::this_thread::sleep_for(1s);  // the last changes of the start (registration, glyphs) drawn
    const ui::LoopStats s0 = ui::Stats();
    std::this_thread::sleep_for(3s);
    const ui::LoopStats s1 = ui::Stats();
    // Idle: the loop still ticks, at its idle rate (10 a second), not 120.
    EXPECT_GE(s1.ticks - s0.ticks, 15);
    EXPECT_LE(s1.ticks - s0.ticks, 90);
    EXPECT_LE(s1.frames - s0.frames, 5);
  });
  auto r = ui::RunGame(app, ui::WindowOptions{.title = "Talvo v1.0.14", .width = 960, .height = 640});
  driver.join();
  EXPECT_TRUE(r || ui::IsTermination(r.error())) << r.error().text();
}

// Every screen in both themes, saved as pictures.
TEST_F(ScreensWindowTest, PicturesOfEveryScreen) {
  testsupport::Xvfb x("1280x800x24");
  ASSERT_TRUE(x.Ok());
  for (bool dark : {false, true}) {
    config::Config cfg;
    cfg.self_id = kSelf;
    cfg.name = "Oficina";
    cfg.token = "tok";
    // Nothing listens here, so the pictures show a device that is not registered.
    cfg.server_url = "ws://127.0.0.1:1/ws";
    // One favourite with an alias and one without, to picture both kinds of row.
    cfg.favorites = {{.id = kFriend, .alias = "Casa"}, {.id = "100000033"}};
    Device dev(cfg, dark, "");
    App& app = *dev.app;
    const ui::theme th = ui::newTheme(dark);
    std::jthread driver([&] {
      testsupport::AtScopeEnd quitAtEnd([&] { app.quit_ = true; });
      Driver d{dev};
      ASSERT_TRUE(d.Open());
      const std::string theme = dark ? "dark" : "light";
      const std::pair<int, const char*> kScenes[] = {
          {core::kHome, "home"}, {core::kFavorites, "favorites"}, {core::kSettings, "settings"}, {core::kFirstSteps, "first_steps"}};
      for (auto [scene, name] : kScenes) {
        {
          std::lock_guard lock(app.mu_);
          // Sets the scene directly instead of clicking, since a device with name and token would
          // not start at first steps.
          app.scene_ = scene;
        }
        // Waits for the drawing hook to report the scene; a picture taken sooner could still show
        // the previous one.
        ASSERT_TRUE(Until([&] {
          std::lock_guard lock(dev.mu);
          return dev.drawnScene == scene;
        }));
        // Glyphs first drawn in a frame reach the atlas by the next one.
        std::this_thread::sleep_for(200ms);
        auto shot = Screen();
        savePicture(shot, theme + "_" + name);
        EXPECT_TRUE(ui::testing::near(ui::testing::pixel(shot, 30, 300), th.sideBg, 4)) << name;
        // A point near the bottom right of the 960 by 640 window, where the background tells the
        // screens apart: the bar colour at home, the panel colour in settings, the plain
        // background elsewhere.
        EXPECT_TRUE(ui::testing::near(ui::testing::pixel(shot, 900, 630), scene == core::kHome ? th.barBg
                                                                              : scene == core::kSettings ? th.panelBg
                                                                                                         : th.bg, 4))
            << theme << " " << name;
      }
    });
    auto r = ui::RunGame(app, ui::WindowOptions{.title = "Talvo v1.0.14", .width = 960, .height = 640});
    // The driver refers to this round's device and must end before the next theme builds a new
    // one.
    driver.join();
    EXPECT_TRUE(r || ui::IsTermination(r.error())) << r.error().text();
  }
}

}  // namespace
}  // namespace talvo::app::screens
