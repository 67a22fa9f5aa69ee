#include "app/update/update_dialog.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "base/json.h"
#include "panelserver/panel_server.h"
#include "panelserver/release_key.h"
#include "tests/support/scratch.h"
#include "tests/support/scope_end.h"
#include "tests/support/xvfb.h"
#include "ui/game.h"
#include "ui/test_game.h"
#include "update/release_key_for_test.h"

namespace talvo::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using core::ToastKind;
using testserver::Reply;
using testsupport::readFile;
using testsupport::xdo;

bool waitFor(const std::function<bool()>& pred, std::chrono::milliseconds timeout = 10s) {
  const auto end = std::chrono::steady_clock::now() + timeout;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// Toasts and balloons as they are pushed; toasts also go to the drawn list.
class Recorder : public core::Toaster {
 public:
  ui::toastManager* list = nullptr;
  void Push(ToastKind kind, const std::string& text) override {
    static const char* names[] = {"info", "success", "warning", "error"};
    {
      std::lock_guard lock(mu_);
      items_.push_back(std::string(names[static_cast<int>(kind)]) + ": " + text);
    }
    if (list) list->Info(text);
  }
  void Balloon(const std::string& title, const std::string& body) {
    std::lock_guard lock(mu_);
    items_.push_back("balloon: " + title + " | " + body);
  }
  void Clear() {
    std::lock_guard lock(mu_);
    items_.clear();
  }
  std::vector<std::string> Items() {
    std::lock_guard lock(mu_);
    return items_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> items_;
};

base::json::Value releaseJSON(const update::Release& r) {
  return base::json::Value{{"version", r.version},     {"platform", r.platform}, {"mandatory", r.mandatory},
                           {"changelog", r.changelog}, {"sha256", r.sha256},     {"signature", r.signature},
                           {"size", r.size}};
}

class UpdaterTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto p = testserver::PanelServer::Start({.tls = true});
    ASSERT_TRUE(p) << p.error().text();
    panel_ = std::move(*p);
    auto k = testserver::ReleaseKey::Generate();
    ASSERT_TRUE(k);
    key_ = std::move(*k);
    update::testing::SetReleaseKeyText(key_->PublicBase64());
    installer_ = readFile(TALVO_FAKE_INSTALLER);
    ASSERT_FALSE(installer_.empty());
  }
  void TearDown() override {
    upd_.reset();
    app_.reset();
  }

  update::Release release(const std::string& bytes) const {
    return update::Release{.version = "1.0.15",
                           .platform = "windows",
                           .changelog = "Arreglos",
                           .sha256 = testserver::Sha256Hex(bytes),
                           .signature = key_->SignRelease("1.0.15", bytes),
                           .size = static_cast<int64_t>(bytes.size())};
  }

  void makeApp(std::string token = "tok-1", UpdateOptions o = {}) {
    upd_.reset();
    app_.reset();
    core::Deps d;
    d.toasts = &rec_;
    d.toastList = &list_;
    d.save = [](config::Config) -> base::Status { return {}; };
    d.trayBalloon = [this](const std::string& t, const std::string& b) { rec_.Balloon(t, b); };
    config::Config cfg;
    cfg.self_id = "100000001";
    cfg.name = "Portátil";
    cfg.token = std::move(token);
    cfg.panel_url = panel_->URL();
    app_ = std::make_unique<core::App>(std::move(d), cfg);
    if (o.version == core::kVersion) o.version = "1.0.14";
    o.panelCA = panel_->cert().cert_pem;
    if (!o.exitProcess) o.exitProcess = [this](int code) { exitCode_ = code; };
    upd_ = std::make_unique<Updater>(*app_, ui::newTheme(false), std::move(o));
    upd_->install();
  }
  int scene() {
    std::lock_guard lock(app_->mu_);
    return app_->scene_;
  }
  void setScene(int s) {
    std::lock_guard lock(app_->mu_);
    app_->scene_ = s;
  }
  void check(bool manual) {
    upd_->checkForUpdate(manual);
    ASSERT_TRUE(waitFor([&] { return !upd_->checking(); }));
  }

  std::unique_ptr<testserver::PanelServer> panel_;
  std::optional<testserver::ReleaseKey> key_;
  std::string installer_;
  Recorder rec_;
  ui::toastManager list_;
  std::unique_ptr<core::App> app_;
  std::unique_ptr<Updater> upd_;
  std::atomic<int> exitCode_{-1};
};

TEST_F(UpdaterTest, CheckOutcomes) {
  struct Case {
    const char* name;
    std::string token, version;
    bool manual;
    std::optional<Reply> answer;  // none: the release
    int scene;
    bool incoming;
    std::vector<std::string> want;
    int wantScene;
    size_t queries;
  };
  const std::string found = "info: Nueva versión disponible: 1.0.15";
  const std::string balloon = "balloon: Talvo — actualización disponible | Versión 1.0.15 lista para instalar";
  const std::string activate = "warning: Activa el equipo antes de buscar actualizaciones";
  const Case kCases[] = {
      {"no token", "  ", "1.0.14", true, Reply{.status = 404}, core::kHome, false, {activate}, core::kHome, 0},
      {"no token, periodic", "", "1.0.14", false, Reply{.status = 404}, core::kHome, false, {}, core::kHome, 0},
      {"development build", "tok-1", "dev", true, Reply{.status = 404}, core::kHome, false, {activate}, core::kHome,
       0},
      {"none newer", "tok-1", "1.0.14", true, Reply{.status = 404}, core::kHome, false,
       {"info: Ya tienes la última versión"}, core::kHome, 1},
      {"none newer, periodic", "tok-1", "1.0.14", false, Reply{.status = 404}, core::kHome, false, {}, core::kHome,
       1},
      {"panel fails", "tok-1", "1.0.14", true, Reply{.status = 500}, core::kHome, false,
       {"error: No se pudo comprobar actualizaciones: "}, core::kHome, 1},
      {"panel fails, periodic", "tok-1", "1.0.14", false, Reply{.status = 500}, core::kHome, false, {},
       core::kHome, 1},
      {"found", "tok-1", "1.0.14", false, std::nullopt, core::kSettings, false, {found, balloon},
       core::kUpdateDialog, 1},
      {"found while viewing", "tok-1", "1.0.14", false, std::nullopt, core::kViewer, false, {found, balloon},
       core::kViewer, 1},
      {"found while shared", "tok-1", "1.0.14", true, std::nullopt, core::kHome, true, {found, balloon},
       core::kHome, 1},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    rec_.Clear();
    panel_->SetVersion(c.answer ? *c.answer : Reply::JSON(200, releaseJSON(release(installer_))));
    const size_t before = panel_->RequestsTo("/api/version").size();
    makeApp(c.token, UpdateOptions{.version = c.version});
    setScene(c.scene);
    if (c.incoming) {
      std::lock_guard lock(app_->mu_);
      app_->incoming_.insert("100000002");
    }
    check(c.manual);
    auto items = rec_.Items();
    if (c.want.size() == 1 && c.want[0].starts_with("error: ")) {
      ASSERT_EQ(items.size(), 1u);
      EXPECT_TRUE(items[0].starts_with(c.want[0])) << items[0];
    } else {
      EXPECT_EQ(items, c.want);
    }
    EXPECT_EQ(scene(), c.wantScene);
    EXPECT_EQ(panel_->RequestsTo("/api/version").size() - before, c.queries);
    // Once a release is known, any later check shows the dialog without asking again.
    if (upd_->state().rel) {
      check(false);
      EXPECT_EQ(scene(), core::kUpdateDialog);
      upd_->closeUpdateDialog();
      EXPECT_EQ(scene(), c.scene);
      EXPECT_EQ(panel_->RequestsTo("/api/version").size() - before, c.queries);
    }
  }
}

TEST_F(UpdaterTest, ManualCheckWhileOneRunsShowsNothing) {
  auto r = Reply::JSON(200, releaseJSON(release(installer_)));
  r.delay = 400ms;
  panel_->SetVersion(r);
  makeApp();
  upd_->checkForUpdate(true);
  upd_->checkForUpdate(true);
  ASSERT_TRUE(waitFor([&] { return !upd_->checking(); }));
  EXPECT_EQ(panel_->RequestsTo("/api/version").size(), 1u);
  EXPECT_EQ(rec_.Items().size(), 2u);  // one toast and one balloon
}

// The window's picture at the next drawn frame.
base::RGBAImage screen() {
  const auto before = ui::Stats().frames;
  ui::CaptureNextFrame();
  ui::RequestRedraw();
  for (int i = 0; i < 300 && ui::Stats().frames < before + 2; ++i) {
    std::this_thread::sleep_for(10ms);
    ui::RequestRedraw();
  }
  return ui::ReadScreen();
}

// The periodic check in a real window: the dialog opens over the screen that
// was shown, its progress text moves during a slow download, a download that
// fails verification shows the failure, and "Más tarde" returns.
TEST_F(UpdaterTest, DialogInTheWindow) {
  testsupport::Xvfb x("1280x800x24");
  ASSERT_TRUE(x.Ok());
  testsupport::TempDir tmp;
  testsupport::ScopedEnv appdata("APPDATA", tmp.str());
  testsupport::ScopedEnv log("TALVO_FAKE_INSTALLER_LOG", (tmp.path() / "installer.log").string());

  auto rel = release(installer_);
  rel.sha256 = std::string(64, 'a');  // the download will not verify
  panel_->SetVersion(Reply::JSON(200, releaseJSON(rel)));
  const size_t chunk = installer_.size() / 8 + 1;
  panel_->SetDownload(Reply{.body = installer_,
                            .content_type = "application/octet-stream",
                            .chunk_size = chunk,
                            .chunk_pause = 150ms});
  makeApp("tok-1", UpdateOptions{.firstCheck = 100ms, .period = 1h});
  rec_.list = &list_;
  setScene(core::kFavorites);

  // What the dialog showed, recorded on the game loop as it draws.
  std::mutex shownMu;
  std::vector<std::string> shown;
  base::Rect panelRect, nowRect, laterRect;
  app_->hooks.drawScreen = [&, prev = app_->hooks.drawScreen](int scene, ui::Surface& s) {
    prev(scene, s);
    if (scene != core::kUpdateDialog) return;
    std::lock_guard lock(shownMu);
    if (shown.empty() || shown.back() != upd_->updateBody->GetText()) shown.push_back(upd_->updateBody->GetText());
    panelRect = upd_->updateTitle->Parent()->Bounds();
    nowRect = upd_->updateNow->Bounds();
    laterRect = upd_->updateLater->Bounds();
  };
  auto shownTexts = [&] {
    std::lock_guard lock(shownMu);
    return shown;
  };
  auto shownHas = [&](const std::string& part) {
    for (const auto& s : shownTexts())
      if (s.find(part) != std::string::npos) return true;
    return false;
  };

  upd_->start();
  std::jthread driver([&] {
    testsupport::AtScopeEnd quitAtEnd([&] { app_->quit_ = true; });
    const std::string wid = testsupport::waitForWindow("Talvo");
    ASSERT_FALSE(wid.empty());
    auto click = [&](const base::Rect& r) {
      const int cx = (r.min.x + r.max.x) / 2, cy = (r.min.y + r.max.y) / 2;
      xdo({"mousemove", "--window", wid, std::to_string(cx), std::to_string(cy)});
      std::this_thread::sleep_for(150ms);
      xdo({"click", "1"});
    };

    // The periodic check finds the release, pushes the toast and opens the dialog.
    ASSERT_TRUE(waitFor([&] { return shownHas("Versión nueva: v1.0.15"); })) << scene();
    EXPECT_EQ(rec_.Items().front(), "info: Nueva versión disponible: 1.0.15");
    EXPECT_TRUE(shownHas("Versión actual: v1.0.14\nVersión nueva: v1.0.15\n\nArreglos"));
    base::Rect pr;
    {
      std::lock_guard lock(shownMu);
      pr = panelRect;
    }
    const auto th = ui::newTheme(false);
    // The window's background around the panel in the centre.
    bool seen = false;
    for (int i = 0; i < 30 && !seen; ++i) {
      auto shot = screen();
      seen = ui::testing::near(ui::testing::pixel(shot, 5, 5), th.bg, 3) &&
             ui::testing::near(ui::testing::pixel(shot, pr.min.x + 4, pr.min.y + 4), th.panelBg, 3) &&
             ui::testing::near(ui::testing::pixel(shot, pr.min.x - 4, pr.min.y + 4), th.bg, 3);
      if (!seen) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(seen);
    EXPECT_GT(pr.min.x, 5);  // centred, not at the corner

    // "Actualizar ahora": the progress text moves while the bytes arrive.
    base::Rect now;
    {
      std::lock_guard lock(shownMu);
      now = nowRect;
    }
    click(now);
    ASSERT_TRUE(waitFor([&] { return shownHas("No se pudo actualizar:"); }, 20s));
    std::set<std::string> progress;
    for (const auto& s : shownTexts())
      if (s.starts_with("Descargando versión 1.0.15…\n")) progress.insert(s);
    EXPECT_GE(progress.size(), 3u);
    EXPECT_TRUE(shownHas("No se pudo actualizar:\nupdate: sha256 no coincide para la versión 1.0.15"));
    EXPECT_FALSE(fs::exists(tmp.path() / "installer.log"));

    // A later check leaves the dialog open and asks nothing; "Más tarde" returns.
    const size_t queries = panel_->RequestsTo("/api/version").size();
    upd_->checkForUpdate(false);
    EXPECT_EQ(scene(), core::kUpdateDialog);
    EXPECT_EQ(panel_->RequestsTo("/api/version").size(), queries);
    // The error's lines made the panel taller: the buttons are where it drew them last.
    base::Rect later;
    {
      std::lock_guard lock(shownMu);
      later = laterRect;
    }
    click(later);
    EXPECT_TRUE(waitFor([&] { return scene() == core::kFavorites; }));
  });

  auto r = ui::RunGame(*app_, ui::WindowOptions{.title = "Talvo v1.0.14", .width = 960, .height = 640});
  driver.join();
  EXPECT_TRUE(r || ui::IsTermination(r.error())) << r.error().text();
  EXPECT_EQ(exitCode_.load(), -1);
}

// The dialog offers no button a press would ignore, frame by frame: while
// the download runs "Actualizar ahora" is gone and "Más tarde" stays; once a
// verified download is being installed neither is there.
TEST_F(UpdaterTest, DialogShowsOnlyTheButtonsAPressActsOn) {
  testsupport::Xvfb x("1280x800x24");
  ASSERT_TRUE(x.Ok());
  testsupport::TempDir tmp;
  testsupport::ScopedEnv appdata("APPDATA", tmp.str());
  testsupport::ScopedEnv log("TALVO_FAKE_INSTALLER_LOG", (tmp.path() / "installer.log").string());

  panel_->SetVersion(Reply::JSON(200, releaseJSON(release(installer_))));
  panel_->SetDownload(Reply{.body = installer_,
                            .content_type = "application/octet-stream",
                            .chunk_size = installer_.size() / 4 + 1,
                            .chunk_pause = 150ms});
  makeApp("tok-1", UpdateOptions{.firstCheck = 100ms, .period = 1h});
  setScene(core::kFavorites);

  // The buttons of each frame the dialog drew, by the phase its text tells.
  std::mutex mu;
  base::Rect now;
  int downloading = 0, installing = 0;
  std::string offered;  // what a frame showed that it should not have
  app_->hooks.drawScreen = [&, prev = app_->hooks.drawScreen](int scene, ui::Surface& s) {
    prev(scene, s);
    if (scene != core::kUpdateDialog) return;
    const ui::Widget* root = upd_->updateTitle.get();
    while (root->Parent()) root = root->Parent();
    std::set<std::string> buttons;
    for (const auto& r : ui::CollectRects(*root))
      if (r.kind == "button") buttons.insert(r.label);
    const std::string body = upd_->updateBody->GetText();
    std::lock_guard lock(mu);
    now = upd_->updateNow->Bounds();
    if (body.starts_with("Descargando versión")) {
      ++downloading;
      if (buttons.count("Actualizar ahora") || !buttons.count("Más tarde"))
        offered += "\n" + body + ": " + std::to_string(buttons.size()) + " buttons";
    } else if (body.starts_with("Verificando e instalando")) {
      ++installing;
      if (!buttons.empty()) offered += "\n" + body + ": " + *buttons.begin();
    }
  };

  upd_->start();
  std::jthread driver([&] {
    testsupport::AtScopeEnd quitAtEnd([&] { app_->quit_ = true; });
    const std::string wid = testsupport::waitForWindow("Talvo");
    ASSERT_FALSE(wid.empty());
    ASSERT_TRUE(waitFor([&] { return scene() == core::kUpdateDialog; })) << scene();
    base::Rect r;
    ASSERT_TRUE(waitFor([&] {
      std::lock_guard lock(mu);
      r = now;
      return !r.Empty();
    }));
    xdo({"mousemove", "--window", wid, std::to_string((r.min.x + r.max.x) / 2), std::to_string((r.min.y + r.max.y) / 2),
         "click", "1"});
    // The installer started, the exit asked for; the dialog stays as it is.
    ASSERT_TRUE(waitFor([&] { return exitCode_.load() == 0; }, 20s));
    EXPECT_TRUE(waitFor([&] {
      std::lock_guard lock(mu);
      return installing > 0;
    }));
  });

  auto r = ui::RunGame(*app_, ui::WindowOptions{.title = "Talvo v1.0.14", .width = 960, .height = 640});
  driver.join();
  EXPECT_TRUE(r || ui::IsTermination(r.error())) << r.error().text();
  std::lock_guard lock(mu);
  EXPECT_GT(downloading, 0);
  EXPECT_GT(installing, 0);
  EXPECT_EQ(offered, "");
}

// Written by the destructors of a normal exit; the exit after the installer
// started skips them.
struct ShutdownMarker {
  fs::path path;
  ~ShutdownMarker() {
    if (!path.empty()) std::ofstream(path) << "shut down\n";
  }
};

// The child's part: finds the release, starts the update and waits; only the
// exit after the installer's start ends it with 0.
[[noreturn]] void runInstallerChild(const testserver::ReleaseKey& key, const fs::path& dir, const fs::path& log,
                                    const fs::path& marker) {
  static ShutdownMarker m;
  m.path = marker;
  testsupport::ScopedEnv appdata("APPDATA", dir.string());
  testsupport::ScopedEnv env("TALVO_FAKE_INSTALLER_LOG", log.string());
  update::testing::SetReleaseKeyText(key.PublicBase64());
  auto panel = testserver::PanelServer::Start({.tls = true});
  if (!panel) std::exit(10);
  const std::string bytes = readFile(TALVO_FAKE_INSTALLER);
  update::Release rel{.version = "1.0.15",
                      .platform = "windows",
                      .sha256 = testserver::Sha256Hex(bytes),
                      .signature = key.SignRelease("1.0.15", bytes),
                      .size = static_cast<int64_t>(bytes.size())};
  (*panel)->SetVersion(Reply::JSON(200, releaseJSON(rel)));
  (*panel)->SetDownload(Reply{.body = bytes, .content_type = "application/octet-stream"});
  Recorder rec;
  core::Deps d;
  d.toasts = &rec;
  d.save = [](config::Config) -> base::Status { return {}; };
  config::Config cfg;
  cfg.self_id = "100000001";
  cfg.token = "tok-1";
  cfg.panel_url = (*panel)->URL();
  core::App app(std::move(d), cfg);
  Updater upd(app, ui::newTheme(false),
              UpdateOptions{.version = "1.0.14", .panelCA = (*panel)->cert().cert_pem});
  upd.checkForUpdate(true);
  if (!waitFor([&] { return upd.state().rel.has_value(); })) std::exit(11);
  upd.startUpdate();
  std::this_thread::sleep_for(20s);
  std::exit(12);
}

TEST(UpdaterExit, VerifiedInstallerStartsAndTheProcessEnds) {
  GTEST_FLAG_SET(death_test_style, "fast");
  auto key = testserver::ReleaseKey::Generate();
  ASSERT_TRUE(key);
  testsupport::TempDir tmp;
  const fs::path log = tmp.path() / "installer.log", marker = tmp.path() / "shutdown";
  const auto started = std::chrono::steady_clock::now();
  EXPECT_EXIT(runInstallerChild(*key, tmp.path(), log, marker), ::testing::ExitedWithCode(0), "");
  const auto took = std::chrono::steady_clock::now() - started;
  EXPECT_GE(took, 1500ms);
  EXPECT_TRUE(waitFor([&] { return !readFile(log).empty(); }, 5s));
  EXPECT_EQ(readFile(log), "/VERYSILENT /SUPPRESSMSGBOXES /NORESTART\n");
  EXPECT_TRUE(fs::exists(tmp.path() / "Talvo" / "updates" / "Talvo-Setup-1.0.15.exe"));
  EXPECT_FALSE(fs::exists(marker));
}

}  // namespace
}  // namespace talvo::app
