/*
 * Runs the application's per-tick loop and ties together the window, the remote viewer, the video
 * pipeline and the peer link. A tick copies shared state under mu_, then passes it to the UI hooks
 * with the mutex released, and either updates the viewer or hands the tick to the current screen.
 * Input travels from the viewer into a batch that is sent once per viewer tick, while received
 * frames go to the decode pipeline, which returns pictures through the nested host class. Other
 * tasks change state under mu_ and leave dirty flags that the next tick consumes.
 */
#include "app/core/app.h"
#include "app/core/text.h"

#include <algorithm>
#include <string_view>

#include "base/log.h"
#include "ui/theme.h"
#include "ui/widget.h"

namespace talvo::app::core {

using namespace std::chrono_literals;

#ifndef TALVO_VERSION
#define TALVO_VERSION "0.0.0"
#endif
const char* const kVersion = TALVO_VERSION;

namespace {


std::vector<uint8_t> bytes(const std::string& s) { return {s.begin(), s.end()}; }

}  // namespace

// The application as the decode pipeline and the watchdog see it.
class App::videoHost final : public video::Host, public video::WatchdogHost {
 public:
  explicit videoHost(App& a) : a_(a) {}
  std::string ViewPeer() override {
    std::lock_guard lock(a_.mu_);
    return a_.viewPeer_;
  }
  void SetFrame(base::RGBAImage img) override { a_.vw_->setFrame(std::move(img)); }
  base::RGBAImage SpareFrame(int w, int h) override { return a_.vw_->spareFrame(w, h); }
  // Without a link the request counts as not made; the other link calls here likewise fall back to
  // false, zeros or doing nothing.
  bool RequestKeyframe(const std::string& peer) override { return a_.lnk_ && a_.lnk_->RequestKeyframe(peer); }
  // The three values are read under one lock, so the watchdog never pairs one session's peer with
  // another's scene.
  Viewing State() override {
    std::lock_guard lock(a_.mu_);
    return {a_.viewPeer_, a_.lastInput_, a_.scene_};
  }
  int64_t FramesCount() override { return a_.vw_->framesCount(); }
  std::pair<int64_t, int64_t> VideoRxStats(const std::string& peer) override {
    return a_.lnk_ ? a_.lnk_->VideoRxStats(peer) : std::pair<int64_t, int64_t>{0, 0};
  }
  bool VideoAlive(const std::string& peer) override { return a_.lnk_ && a_.lnk_->VideoAlive(peer); }
  void RestartICE(const std::string& peer) override {
    if (a_.lnk_) a_.lnk_->RestartICE(peer);
  }
  void GiveUp(const std::string& peer) override { a_.videoGiveUp(peer); }

 private:
  App& a_;
};

// Pushes onto the window's toast list.
class App::toastPusher final : public Toaster {
 public:
  explicit toastPusher(ui::toastManager& m) : m_(m) {}
  void Push(ToastKind kind, const std::string& text) override {
    switch (kind) {
      case ToastKind::Info: m_.Info(text); break;
      case ToastKind::Success: m_.Success(text); break;
      case ToastKind::Warning: m_.Warn(text); break;
      case ToastKind::Error: m_.Error(text); break;
    }
  }

 private:
  ui::toastManager& m_;
};

// Members initialise in declaration order, so deps_, which takes deps by move, has to be declared
// after the members that read from deps.
App::App(Deps deps, config::Config cfg)
    : lnk_(deps.lnk),
      toasts_(deps.toasts),
      auditLog_(deps.auditLog),
      cfg_(std::move(cfg)),
      clock_(deps.clock ? *deps.clock : base::SystemClock()),
      deps_(std::move(deps)) {
  vw_ = std::make_unique<viewer::ViewerScene>(&clock_);
  drawer_ = std::make_unique<viewer::SceneDrawer>(*vw_);
  // A toaster supplied by the caller wins; the window's list is wrapped only when there is none.
  // With neither, toasts_ stays null, hence the checks before each Push.
  if (!toasts_ && deps_.toastList) {
    toastPusher_ = std::make_unique<toastPusher>(*deps_.toastList);
    toasts_ = toastPusher_.get();
  }
  if (!deps_.setTitle) deps_.setTitle = [](const std::string& t) { ui::SetWindowTitle(t); };
  vw_->toggleFullscreen = [] { ui::SetFullscreen(!ui::IsFullscreen()); };
  selfID_ = cfg_.self_id;
  // Built before the pipeline and the watchdog, since both are given a reference to it.
  host_ = std::make_unique<videoHost>(*this);
  video::Options vo;
  vo.clock = &clock_;
  vo.decoders = deps_.decoders;
  vo.dumpDir = deps_.dumpDir;
  vo.perf = deps_.perf;
  dec_ = std::make_unique<video::Pipeline>(*host_, std::move(vo));
  dog_ = std::make_unique<video::Watchdog>(*host_, *dec_, clock_);

  vw_->onInput = [this](const input::Event& e) { sendInput(e); };
  vw_->onBack = [this] { backHome(); };
  vw_->onSelectDisplay = [this](int i) { selectDisplay(i); };
  vw_->onQuality = [this](int cap) { setQualityCap(cap); };
  vw_->onViewOnly = [this] { toggleViewOnly(); };
  vw_->onScreenshot = [this] { requestScreenshot(); };
  vw_->onToggleFavorite = [this] { toggleFavorite(); };
}

App::~App() {
  // Tasks are joined while the members still exist. The watchdog goes next because it was given a
  // reference to the pipeline, which is destroyed after it.
  tasks_.JoinAll();  // the connect tasks
  dog_.reset();
  dec_.reset();
}

void App::startVideoWatchdog(std::stop_token st) { dog_->Run(st); }

base::Status App::save(config::Config c) {
  // A save function in deps_ replaces the normal write to the configuration.
  if (deps_.save) return deps_.save(std::move(c));
  return config::Save(std::move(c));
}

// ---- Game loop ------------------------------------------------------------

App::TickResult App::Tick(const viewer::TickInput& in) {
  if (quit_.load()) return TickResult::Quit;
  if (hooks.pollTray) hooks.pollTray();
  if (hooks.pruneToasts) hooks.pruneToasts();
  else if (deps_.toastList) deps_.toastList->update();

  int scene;
  Labels labels;
  std::string timedOut;
  bool favDirty, sessDirty;
  std::string xfer;
  {
    std::lock_guard lock(mu_);
    scene = scene_;
    labels.id = selfID_;
    // The notice shows only when the token is blank and registration has not happened; either one
    // is enough to clear it.
    labels.activeMsg = trimSpace(cfg_.token).empty() && !registered_.load()
                           ? "⚠ Este equipo aún no está activado."
                           : "";
    labels.name = cfg_.name.empty() ? "(sin nombre)" : cfg_.name;
    labels.pass = password_;
    // An address in dialURL_ takes precedence over the configured one, even if it is empty.
    const std::string& url = dialURL_ ? *dialURL_ : cfg_.server_url;
    labels.status = "Servidor: " + (url.empty() ? std::string("(sin servidor configurado)") : url) + "      ·      " + status_;
    if (!xfer_.empty()) labels.status += "      ·      " + xfer_;
    labels.pendingPeer = pendingPeer_;
    labels.pendingName = pendingName_;
    labels.confirmDeadline = confirmDeadline_;

    // A default-constructed deadline means no limit. Scene and labels were copied above, so this
    // tick still shows the request; the next one picks up prevScene_ and asks for a redraw. The
    // peer is told below, once mu_ is released.
    if (!pendingPeer_.empty() && confirmDeadline_ != base::Clock::TimePoint{} && clock_.Now() > confirmDeadline_) {
      timedOut = pendingPeer_;
      pendingPeer_.clear();
      pendingName_.clear();
      confirmDeadline_ = {};
      scene_ = prevScene_;
      if (toasts_) toasts_->Push(ToastKind::Warning, "Solicitud de conexión rechazada por timeout");
    }
    // Flags are read and cleared under the same lock, so a change made after this point is kept
    // for the next tick.
    favDirty = std::exchange(favDirty_, false);
    sessDirty = std::exchange(sessDirty_, false);
    xfer = xfer_;
  }
  // The window draws only when something changed; another screen is a change
  // that other tasks make without telling it.
  if (std::exchange(drawnScene_, scene) != scene) ui::RequestRedraw();
  if (hooks.refreshLabels) hooks.refreshLabels(labels);
  if (!timedOut.empty() && lnk_) lnk_->Reject(timedOut, "sin respuesta del usuario");
  vw_->setXfer(xfer);
  if (favDirty && hooks.rebuildFavorites) hooks.rebuildFavorites();
  if (sessDirty && hooks.rebuildSessions) hooks.rebuildSessions();
  if (sidebarDirty_.exchange(false) && hooks.rebuildSidebar) hooks.rebuildSidebar();
  // dropped_ is filled only while Update runs Tick, so the files of one drop are offered for a
  // single tick.
  if (!dropped_.empty() && hooks.dropFiles) hooks.dropFiles(dropped_);

  const bool moved = in.mouseX != lastMouseX_ || in.mouseY != lastMouseY_;
  lastMouseX_ = in.mouseX;
  lastMouseY_ = in.mouseY;
  // Records the person's last activity, which the watchdog receives through State().
  if (moved || in.down[viewer::kLeft] || in.AnyKeyPressed()) {
    std::lock_guard lock(mu_);
    lastInput_ = clock_.Now();
  }
  if (scene != kViewer && hooks.pasteShortcut) hooks.pasteShortcut();

  if (scene == kViewer) {
    auto r = vw_->Update(in);
    // Runs after the viewer's update so that events it queued through onInput leave in this same
    // tick, as one message.
    flushInput();
    (void)r;  // the scene's tick never fails
    return TickResult::Run;
  }
  if (hooks.updateScreen) hooks.updateScreen(scene, in);
  return TickResult::Run;
}

base::Status App::Update(const ui::Input& in) {
  dropped_ = in.dropped;
  // Points at the caller's object, so it is valid only during the Tick call and is cleared
  // straight after.
  uiInput_ = &in;
  const auto r = Tick(viewer::FromUI(in));
  uiInput_ = nullptr;
  dropped_.clear();
  if (r == TickResult::Quit) return base::Fail(ui::Termination());
  return {};
}

void App::Draw(ui::Surface& s) {
  // The screen the last tick brought up to date. A screen another task
  // brought up since is drawn from the next tick on, once it has its texts
  // and its layout: its first frame never shows what it held before.
  int scene = drawnScene_;
  // A negative value means no tick has recorded a scene, so the current one is read directly.
  if (scene < 0) {
    std::lock_guard lock(mu_);
    scene = scene_;
  }
  if (scene == kViewer) {
    drawer_->Draw(s);
    ui::ReportNoRects();
  } else {
    if (hooks.drawScreen) hooks.drawScreen(scene, s);
    // Scene numbers outside the known range get the sidebar too.
    const bool sidebar = scene == kHome || scene == kSettings || scene == kFavorites || scene == kFirstSteps ||
                         scene < 0 || scene > kUpdateDialog;
    if (sidebar && hooks.drawSidebar) hooks.drawSidebar(s);
  }
  // Drawn last so that the toasts lie over whatever screen is below.
  if (deps_.toastList) {
    static const ui::Face own(ui::FontStyle::Regular, ui::scf(14));
    deps_.toastList->draw(s, deps_.th ? deps_.th->face : own);
  }
}

std::pair<int, int> App::Layout(int w, int h) {
  vw_->setView(w, h);
  return {w, h};
}

std::optional<std::pair<double, double>> App::LayoutF(double w, double h) {
  const double g = deps_.geometryScale ? deps_.geometryScale() : ui::geomScale();
  double lw = w * g, lh = h * g;
  int scene;
  {
    std::lock_guard lock(mu_);
    scene = scene_;
  }
  // A window smaller than the smallest layout (a display that cannot hold
  // it): the screens keep that layout on a larger surface drawn reduced onto
  // the window, at most down to their base size. The remote screen fills
  // the window as it is.
  if (scene != kViewer && lw > 0 && lh > 0) {
    // Kept at 1 or more because std::clamp needs its upper bound not to be below the lower one.
    const double u = std::max(ui::uiScale(), 1.0);
    const double need = std::max(ui::sc(kMinWindow.x) / lw, ui::sc(kMinWindow.y) / lh);
    // One factor for both sides keeps the proportions. If the width is 800 and needs 1200 while
    // the height fits, need is 1.5: with u at 2 the width becomes 1200, with u at 1.25 it stops at
    // 1000.
    const double k = std::clamp(need, 1.0, u);
    lw *= k;
    lh *= k;
  }
  vw_->setView(static_cast<int>(lw), static_cast<int>(lh));
  return std::pair{lw, lh};
}

// ---- Shared operations ----------------------------------------------------

bool App::activated() {
  std::lock_guard lock(mu_);
  return !trimSpace(cfg_.name).empty() && (!trimSpace(cfg_.token).empty() || registered_.load());
}

// A token alone does not end setup: with a name and a token but no registration, activated() is
// true and this still returns true.
bool App::setupPending() { return !activated() || !registered_.load(); }

void App::setStatusText(std::string text) {
  std::lock_guard lock(mu_);
  status_ = std::move(text);
}

void App::setServerStatus(std::string text) {
  std::lock_guard lock(mu_);
  // Kept apart from status_, which setStatusText can overwrite without losing the server's last
  // text.
  serverStatus_ = text;
  status_ = std::move(text);
}

std::string App::peerLabel(const std::string& peer) {
  return who(peer, lnk_ ? lnk_->Name(peer) : std::string());
}

// For example, peer "123" named "Ana" gives "Ana (123)"; without a name it gives "123".
std::string App::who(const std::string& peer, const std::string& name) {
  if (name.empty()) return peer;
  return name + " (" + peer + ")";
}

void App::notifyTray(const std::string& title, const std::string& body) {
  if (deps_.trayBalloon) deps_.trayBalloon(title, body);
}

void App::windowTitle(const std::string& suffix) {
  std::string t = std::string("Talvo v") + kVersion;
  if (!suffix.empty()) t += " — " + suffix;
  if (deps_.setTitle) deps_.setTitle(t);
}

// Takes no lock, so the caller must hold mu_. The set removes duplicates and sorts: incoming "7"
// and "3" while viewing "3" gives "3", "7".
std::vector<std::string> App::activePeersLocked() const {
  std::set<std::string> s(incoming_.begin(), incoming_.end());
  if (!viewPeer_.empty()) s.insert(viewPeer_);
  return {s.begin(), s.end()};
}

// The first query comes after one full period. Wake-ups keep to a fixed grid and missed ones are
// skipped: with a period of 30 s from 0, waking at 95 s sets the next to 120 s. The period must be
// positive, or the catch-up loop would not end.
void App::presenceLoop(std::stop_token st, std::chrono::nanoseconds period) {
  auto next = clock_.Now() + period;
  while (!clock_.SleepFor(st, next - clock_.Now())) {
    next += period;
    while (next <= clock_.Now()) next += period;
    std::vector<std::string> ids;
    {
      std::lock_guard lock(mu_);
      for (const auto& f : cfg_.favorites) ids.push_back(f.id);
    }
    if (deps_.queryPresence) deps_.queryPresence(ids);
  }
}

void App::setOnline(const std::vector<std::string>& ids) {
  std::lock_guard lock(mu_);
  // Replaces the whole set, so an id missing from the list stops counting as online.
  online_ = std::set<std::string>(ids.begin(), ids.end());
  favDirty_ = true;
}

// ---- Viewer input ---------------------------------------------------------

void App::sendInput(const input::Event& e) {
  {
    std::lock_guard lock(mu_);
    if (viewPeer_.empty() || viewOnly_) return;
  }
  // mu_ is already released here, so the two mutexes are never held together in this path.
  std::lock_guard lock(inMu_);
  inBatch_.Add(e);
}

void App::flushInput() {
  std::vector<input::Event> events;
  {
    std::lock_guard lock(inMu_);
    // The batch is emptied before the peer is checked, so events left when viewing has ended are
    // discarded rather than kept for a later session.
    events = inBatch_.Flush();
  }
  if (events.empty()) return;
  std::string peer;
  {
    std::lock_guard lock(mu_);
    peer = viewPeer_;
  }
  if (peer.empty() || !lnk_) return;
  const std::string msg = input::EncodeBatch(events);
  (void)lnk_->Send(peer, "control", std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
}

// ---- Viewer video ---------------------------------------------------------

void App::submitFrame(const std::string& peer, std::vector<uint8_t> frame) {
  int sharpen;
  {
    std::lock_guard lock(mu_);
    // Drops frames that arrive from a peer no longer being viewed.
    if (peer != viewPeer_) return;
    sharpen = cfg_.sharpen;
  }
  // Called with mu_ released, since host methods given to the pipeline take that mutex themselves.
  dec_->submitFrame({peer, std::move(frame), sharpen});
}

// Reached from the watchdog's host interface. The loss is reported in the status, a toast and the
// audit log before backHome() leaves the session.
void App::videoGiveUp(const std::string& peer) {
  setStatus("se perdió el vídeo con %s y no se pudo recuperar", peer);
  if (toasts_) toasts_->Push(ToastKind::Error, "Se perdió la imagen de " + peerLabel(peer) + ": vuelve a conectar");
  if (auditLog_) auditLog_->Write(base::Sprintf("sesión cerrada con %s: vídeo irrecuperable", peer));
  backHome();
}

}  // namespace talvo::app::core
