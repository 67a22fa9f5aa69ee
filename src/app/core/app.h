// The application object: the one object the game loop runs. It holds what
// the screens show, a copy of the settings, the long-lived components and
// the viewer's decode pipeline. Other tasks change its state only through
// its methods, under `mu_`; the game loop reads that state once per tick.
//
// Lock rules:
// - `mu_` guards every field marked "mu" below, `cfg_` included, and is held
//   only for short reads and writes: nothing calls the peer-link manager, the
//   sharing engine, the viewer scene, the audit log, a decoder or the
//   settings file under it. A toast may be pushed under it (the toast lock is
//   innermost). Settings are saved from a copy taken under `mu_`.
// - The decode pipeline's lock and `inMu_` are never held together with `mu_`.
// - The viewer scene has its own lock; `mu_` is never held while taking it.
// - Flags read across tasks are atomic.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/core/seams.h"
#include "app/video/pipeline.h"
#include "app/video/watchdog.h"
#include "app/viewer/draw.h"
#include "app/viewer/scene.h"
#include "base/clock.h"
#include "base/format.h"
#include "base/tasks.h"
#include "base/thread_rules.h"
#include "config/config.h"
#include "control/msg.h"
#include "input/event.h"
#include "ui/game.h"
#include "ui/theme.h"
#include "ui/toast.h"

namespace talvo::app::core {

// The screens.
enum sceneID : int {
  kHome = 0,
  kViewer = 1,
  kSettings = 2,
  kConfirm = 3,
  kFavorites = 4,
  kFirstSteps = 5,
  kUpdateDialog = 6,
};

// The program's version, as the window title shows it.
extern const char* const kVersion;

// The smallest window, in pixels at UI scale 1, at which every screen has
// each of its controls inside the window (home with up to two sessions and
// the button that ends them all); at another scale, these through sc.
inline constexpr base::Point kMinWindow{720, 600};

// The components the application object works with; every pointer must
// outlive it. Empty ones are skipped (a missing tray shows no balloons).
struct Deps {
  PeerLink* lnk = nullptr;
  // The toast list that is drawn; pushes go to `toasts` when set, else here.
  ui::toastManager* toastList = nullptr;
  Toaster* toasts = nullptr;
  AuditLog* auditLog = nullptr;
  base::Clock* clock = nullptr;  // the system clock when null
  video::DecoderFactory decoders;  // the codec factory when empty
  std::string dumpDir;             // TALVO_DUMP
  // Saves a copy of the settings; config::Save when empty.
  std::function<base::Status(config::Config)> save;
  // The signalling client's presence query.
  std::function<void(const std::vector<std::string>&)> queryPresence;
  // Sets the window title.
  std::function<void(const std::string&)> setTitle;
  // Shows a tray balloon.
  std::function<void(const std::string& title, const std::string& body)> trayBalloon;
  // Perf counters of shown and skipped pictures.
  video::PerfSink perf;
  // The theme (its regular face draws the toasts); a face of its own when null.
  const ui::theme* th = nullptr;
  // The factor from the window's outside size to its surface; ui::geomScale when empty.
  std::function<double()> geometryScale;
};

class App : public ui::Game {
 public:
  App(Deps deps, config::Config cfg);
  ~App() override;
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Starts the video watchdog (every second until `st` is stopped).
  void startVideoWatchdog(std::stop_token st);

  // ---- Game loop --------------------------------------------------------
  // The label texts of one tick, copied under `mu_`.
  struct Labels {
    std::string id, activeMsg, name, pass, status;
    std::string pendingPeer, pendingName;  // the request text is built from these
    base::Clock::TimePoint confirmDeadline{};
  };
  // The screens' parts of the tick, filled by the assembly; empty ones are
  // skipped. All run on the game loop without `mu_`.
  struct Hooks {
    std::function<void()> pollTray;
    std::function<void()> pruneToasts;
    std::function<void(const Labels&)> refreshLabels;
    std::function<void()> rebuildFavorites;
    std::function<void()> rebuildSessions;
    std::function<void()> rebuildSidebar;
    std::function<void(const std::vector<std::string>& paths)> dropFiles;
    std::function<void()> pasteShortcut;
    std::function<void(int scene, const viewer::TickInput&)> updateScreen;
    std::function<void()> settingsSync;  // reloads the settings form from cfg_
    std::function<void(int scene, ui::Surface&)> drawScreen;
    std::function<void(ui::Surface&)> drawSidebar;
    // A peer's session ended (closed, failed, kicked, or left by backHome);
    // called from any task with no lock held.
    std::function<void(const std::string& peer)> sessionEnded;
  };
  Hooks hooks;
  // Tells hooks.sessionEnded that `peer`'s session ended.
  void sessionEnded(const std::string& peer) {
    if (hooks.sessionEnded) hooks.sessionEnded(peer);
  }

  // The outcome of a tick: keep running, or end the loop.
  enum class TickResult { Run, Quit };
  // One tick with this tick's input (the viewer-screen part, Update of the
  // scene and the batch flush, and the shared steps that need no widgets).
  TickResult Tick(const viewer::TickInput& in);
  // The game loop's tick: the above with the window's input; the loop's
  // termination value once `quit_` is set.
  base::Status Update(const ui::Input& in) override;
  // One frame: the current screen, the sidebar where it belongs, the toasts.
  void Draw(ui::Surface& s) override;
  // Tells the viewer scene the size and returns it unchanged.
  std::pair<int, int> Layout(int w, int h) override;
  // Both sizes times the geometry scale; the scene gets them truncated.
  std::optional<std::pair<double, double>> LayoutF(double w, double h) override;
  void setGeometryScale(double s) {
    deps_.geometryScale = [s] { return s; };
  }

  // ---- Shared operations ------------------------------------------------
  bool activated();
  bool setupPending();
  template <class... A>
  void setStatus(std::string_view fmt, const A&... args) {
    setStatusText(base::Sprintf(fmt, args...));
  }
  void setStatusText(std::string text);
  // A line about the signalling server's state: the one home shows again
  // once a session or an attempt is over and nothing newer replaced it.
  void setServerStatus(std::string text);
  std::string peerLabel(const std::string& peer);
  static std::string who(const std::string& peer, const std::string& name);
  void notifyTray(const std::string& title, const std::string& body);
  void windowTitle(const std::string& suffix);
  // With `mu_` held: the viewed peer and every controller, once each.
  std::vector<std::string> activePeersLocked() const;
  // Asks the signalling server every `period` which favourites are online.
  void presenceLoop(std::stop_token st, std::chrono::nanoseconds period);
  void setOnline(const std::vector<std::string>& ids);
  // Saves a copy of the settings with the configured saver (call without `mu_`).
  base::Status saveConfig(config::Config c) { return save(std::move(c)); }

  // ---- Viewer commands --------------------------------------------------
  void startControl(const std::string& remoteID, const std::string& password);
  void backHome();
  void showSettings();
  void closeSettings();
  void setDisplays(const std::string& peer, std::vector<control::DisplayInfo> list);
  void selectDisplay(int index);
  void setQualityCap(int cap);
  int resolveQualityCap(int cap);
  void toggleViewOnly();
  void requestScreenshot();
  void toggleFavorite();
  void addFavorite(const std::string& id, const std::string& alias);
  void removeFavorite(const std::string& id);
  void disconnectAllPeers();

  // ---- Viewer input -----------------------------------------------------
  void sendInput(const input::Event& e);
  void flushInput();

  // ---- Viewer video -----------------------------------------------------
  bool ensureDecoder(const std::string& codec) { return dec_->ensureDecoder(codec); }
  bool restartDecoder(const std::string& reason, bool sw) { return dec_->restartDecoder(reason, sw); }
  void stopDecoder() { dec_->stopDecoder(); }
  // A received frame; only frames of the viewed peer go to the decoder.
  void submitFrame(const std::string& peer, std::vector<uint8_t> frame);
  void requestKeyframe(const std::string& peer, const std::string& reason) { dec_->requestKeyframe(peer, reason); }
  void videoGiveUp(const std::string& peer);

  viewer::ViewerScene& vw() { return *vw_; }
  viewer::SceneDrawer& drawer() { return *drawer_; }
  video::Pipeline& pipeline() { return *dec_; }
  video::Watchdog& watchdog() { return *dog_; }
  base::Clock& clock() { return clock_; }

  // ---- Fields (guard in brackets) --------------------------------------
  // [fixed] the viewer scene and the components of Deps.
  std::unique_ptr<viewer::ViewerScene> vw_;
  std::unique_ptr<viewer::SceneDrawer> drawer_;
  PeerLink* lnk_;
  Toaster* toasts_;
  AuditLog* auditLog_;

  std::atomic<bool> quit_{false};          // [atomic] the next tick ends the loop
  std::atomic<bool> registered_{false};    // [atomic] the server answered "registered"
  std::atomic<bool> sidebarDirty_{false};  // [atomic] rebuild the sidebar at the next tick
  std::atomic<bool> updateChecking_{false};

  mutable base::Mutex mu_;  // the application lock
  config::Config cfg_;                              // [mu]
  // [mu] the server address this run dials in place of the settings' one
  // (given on the command line), until a reconnect dials the settings' again
  std::optional<std::string> dialURL_;
  int scene_ = kHome;                               // [mu] sceneID
  std::string selfID_;                              // [mu]
  std::string password_;                            // [mu]
  std::string status_;                              // [mu]
  std::string serverStatus_;                        // [mu] the last line about the server's state
  std::string connectingStatus_;                    // [mu] that attempt's own line
  std::set<std::string> controlling_;               // [mu] peers this machine views
  std::string viewPeer_;                            // [mu] the viewed peer, "" when none
  std::set<std::string> incoming_;                  // [mu] the controllers
  std::string pendingPeer_, pendingName_;           // [mu] request awaiting an answer
  int prevScene_ = kHome;                           // [mu]
  base::Clock::TimePoint confirmDeadline_{};        // [mu] zero when none
  bool favDirty_ = false;                           // [mu]
  std::string favFilter_;                           // [mu]
  std::set<std::string> online_;                    // [mu]
  bool sessDirty_ = false;                          // [mu]
  std::map<std::string, std::vector<control::DisplayInfo>> displays_;  // [mu]
  std::map<std::string, int> curDisplays_;          // [mu]
  std::string lastClip_;                            // [mu]
  int64_t clipSeq_ = 0;                             // [mu]
  std::map<std::string, std::string> clipAsm_;      // [mu]
  uint32_t xferID_ = 0;                             // [mu]
  std::string xfer_;                                // [mu]
  bool viewOnly_ = false;                           // [mu]
  base::Clock::TimePoint lastInput_{};              // [mu]
  int lastMouseX_ = 0, lastMouseY_ = 0;             // [loop]
  int drawnScene_ = -1;                             // [loop] screen of the last tick, the one drawn
  std::vector<std::string> dropped_;                // [loop] files dropped on the window in this tick
  const ui::Input* uiInput_ = nullptr;              // [loop] the window's input during Update, else null

  base::Mutex inMu_;       // the outgoing input batch
  input::Batch inBatch_;  // [inMu]

 private:
  class videoHost;
  class toastPusher;
  std::unique_ptr<toastPusher> toastPusher_;
  base::Status save(config::Config c);

  base::Clock& clock_;
  Deps deps_;
  std::unique_ptr<videoHost> host_;
  std::unique_ptr<video::Pipeline> dec_;
  std::unique_ptr<video::Watchdog> dog_;
  base::TaskSet tasks_;  // connect tasks, each joined once it has ended
};

}  // namespace talvo::app::core
