// The update dialog on the application object: the periodic and the manual
// check, the dialog screen with its offer, download progress and failure,
// and the installer's start, after which the process ends.
//
// For the assembly: one call, StartUpdater(app, theme), builds the dialog,
// plugs it into the application's screen hooks (scene kUpdateDialog; hooks
// set before are called for every other scene, so it may come before or
// after the other screens plug in) and starts the periodic check. Keep the returned object alive while the window runs and destroy it
// before the application object; the settings screen's "Buscar
// actualizaciones" calls its checkForUpdate(true).
//
// Locks: every update field is guarded by the application's `mu_`; no lock
// is held while the release client runs. Toasts and tray balloons are pushed
// without `mu_`.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/core/app.h"
#include "app/update/update_state.h"
#include "app/update/update_text.h"
#include "ui/theme.h"
#include "ui/widget.h"

namespace talvo::app {

struct UpdateOptions {
  // The running version; "dev" never checks.
  std::string version = core::kVersion;
  // The periodic check's first wait and its period (shorter in tests).
  std::chrono::nanoseconds firstCheck = kUpdateFirstCheck;
  std::chrono::nanoseconds period = kUpdatePeriod;
  // Certificates trusted for the panel instead of the system's (PEM); tests only.
  std::string panelCA;
  // Ends the process once the installer runs; default std::_Exit.
  std::function<void(int code)> exitProcess;
};

class Updater {
 public:
  Updater(core::App& app, ui::theme th, UpdateOptions o = {});
  // Stops the loop and the tasks and waits for them.
  ~Updater();
  Updater(const Updater&) = delete;
  Updater& operator=(const Updater&) = delete;

  // Builds the dialog and chains it into the application's hooks.
  void install();
  // Starts updateLoop on a task of its own, until destruction.
  void start();
  // Asks the loop, the checks and a download to end (the window closed): no
  // installer is verified or started after it. The destructor waits.
  void stop();

  void updateLoop(std::stop_token ctx);
  void checkForUpdate(bool manual);
  void openUpdateDialog();
  void closeUpdateDialog();
  void startUpdate();
  void updateFail(const std::string& msg);
  // With the application's `mu_` held.
  std::string updateBodyTextLocked() const;

  std::shared_ptr<ui::Container> buildUpdate();
  // Refreshes the body label and runs the dialog's widgets for one tick.
  void updateScreen(const ui::Input& in);
  void drawScreen(ui::Surface& s);

  // Whether a check task runs.
  bool checking() const { return checking_.load(); }
  // A copy of the state, taken under `mu_` (tests).
  UpdateState state() const;

  std::shared_ptr<ui::Text> updateTitle, updateBody;
  std::shared_ptr<ui::Button> updateNow, updateLater;

 private:
  void checkTask(std::stop_token ctx, std::string panel, std::string id, std::string token, bool insecure,
                 bool manual);
  void updateTask(std::stop_token ctx);
  void spawn(std::function<void(std::stop_token)> f);
  void toast(core::ToastKind k, const std::string& text);

  core::App& app_;
  ui::theme th_;
  UpdateOptions o_;
  UpdateState st_;  // [app.mu_]
  std::atomic<bool>& checking_;
  std::unique_ptr<ui::UI> ui_;

  std::stop_source ctx_;
  std::mutex tasksMu_;
  struct task {
    std::shared_ptr<std::atomic<bool>> done;
    std::jthread thread;
  };
  std::vector<task> tasks_;  // [tasksMu] the loop, checks and downloads
};

// Builds the dialog, plugs it in and starts the periodic check.
std::unique_ptr<Updater> StartUpdater(core::App& app, const ui::theme& th, UpdateOptions o = {});

}  // namespace talvo::app
