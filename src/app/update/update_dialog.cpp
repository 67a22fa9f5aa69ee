/*
 * Looks for new releases in the background, offers them in a dialog and runs the installation. A
 * timer task starts checks; a found release goes into `st_`, from which the window's update hook
 * fills the dialog, and a press of its button starts the download task. `st_` and the scene are
 * shared between these tasks and the window and are touched under `app_.mu_`, while `tasksMu_`
 * guards only the task list. Methods ending in Locked expect the caller to hold `app_.mu_`.
 */
#include "app/update/update_dialog.h"

#include <cstdlib>

#include "app/core/text.h"
#include "app/update/update_task.h"
#include "app/update/update_text.h"
#include "ui/game.h"

namespace talvo::app {

using core::ToastKind;

Updater::Updater(core::App& app, ui::theme th, UpdateOptions o)
    : app_(app), th_(std::move(th)), o_(std::move(o)), checking_(app.updateChecking_) {
  // The default ends the process at once, without running destructors or exit handlers.
  if (!o_.exitProcess) o_.exitProcess = [](int code) { std::_Exit(code); };
}

// The stop request comes first, or the join would wait out the timer task's sleep. The join
// happens without the lock because a task still running may call spawn, which takes it.
Updater::~Updater() {
  ctx_.request_stop();
  std::vector<task> tasks;
  {
    std::lock_guard lock(tasksMu_);
    tasks = std::move(tasks_);
  }
  tasks.clear();  // joins
}

// Only asks the tasks to end; the destructor waits for them.
void Updater::stop() { ctx_.request_stop(); }

void Updater::spawn(std::function<void(std::stop_token)> f) {
  // Finished tasks are taken out under the lock and joined after it, so that
  // checks over days keep no threads and no join waits under the lock.
  std::vector<task> finished;
  {
    std::lock_guard lock(tasksMu_);
    std::vector<task> running;
    // A task that calls spawn itself, as the timer task does through checkForUpdate, still has its
    // flag false. It lands in `running`, so it never tries to join its own thread.
    for (task& t : tasks_) (t.done->load() ? finished : running).push_back(std::move(t));
    tasks_ = std::move(running);
    // Shared, because the list entry moves between vectors while the thread still needs the flag.
    auto done = std::make_shared<std::atomic<bool>>(false);
    auto tok = ctx_.get_token();
    tasks_.push_back({done, std::jthread([f = std::move(f), tok, done] {
                        f(tok);
                        *done = true;
                      })});
  }
  finished.clear();  // joins
}

void Updater::toast(ToastKind k, const std::string& text) {
  if (app_.toasts_) app_.toasts_->Push(k, text);
}

// Each new hook wraps the one before it and passes on the scenes that are not the update dialog.
// The hooks keep a pointer to this object, so it must outlive their last call.
void Updater::install() {
  ui_ = std::make_unique<ui::UI>(buildUpdate());
  auto& h = app_.hooks;
  h.updateScreen = [this, prev = h.updateScreen](int scene, const viewer::TickInput& in) {
    if (scene == core::kUpdateDialog) {
      if (app_.uiInput_) updateScreen(*app_.uiInput_);
    } else if (prev) {
      prev(scene, in);
    }
  };
  h.drawScreen = [this, prev = h.drawScreen](int scene, ui::Surface& s) {
    if (scene == core::kUpdateDialog) drawScreen(s);
    else if (prev) prev(scene, s);
  };
}

void Updater::start() {
  spawn([this](std::stop_token ctx) { updateLoop(ctx); });
}

std::shared_ptr<ui::Container> Updater::buildUpdate() {
  auto root = std::make_shared<ui::Container>(ui::AnchorLayout{}, th_.bg);
  auto panel = std::make_shared<ui::Container>(
      ui::RowLayout{.vertical = true, .spacing = ui::sc(16), .insets = ui::Insets::All(ui::sc(28))}, th_.panelBg);
  panel->SetLayoutData({.h = ui::Align::Center, .v = ui::Align::Center});
  updateTitle = th_.text("ACTUALIZACIÓN DISPONIBLE", th_.bold, th_.accent);
  // A placeholder until updateScreen finds a known release and puts in the real text.
  updateBody = th_.text("…", th_.face, th_.white);
  updateNow = th_.buttonImg("Actualizar ahora", th_.btnImg, th_.btnTextCol, [this] { startUpdate(); });
  updateLater = th_.buttonImg("Más tarde", th_.btnGrayImg, th_.btnGrayText, [this] { closeUpdateDialog(); });
  panel->AddChild(updateTitle);
  panel->AddChild(updateBody);
  panel->AddChild(th_.row(12, {updateNow, updateLater}));
  root->AddChild(panel);
  return root;
}

void Updater::updateScreen(const ui::Input& in) {
  std::string body, phase;
  bool known;
  {
    // Copies what the frame needs and lets go of the lock before `ui_->Update`, since a press
    // handled there runs startUpdate or closeUpdateDialog, which take the same lock.
    std::lock_guard lock(app_.mu_);
    known = st_.rel.has_value();
    if (known) body = updateBodyTextLocked();
    phase = st_.phase;
  }
  if (known && updateBody && updateBody->GetText() != body) updateBody->SetText(body);
  // What a press would ignore is not offered: "Actualizar ahora" while the
  // download runs, both buttons once the installation has begun.
  if (updateNow) {
    updateNow->SetHidden(phase == kPhaseDescargando || phase == kPhaseInstalando);
    // The parent is the row built in buildUpdate, so hiding it hides "Más tarde" as well.
    if (auto* buttons = updateNow->Parent()) buttons->SetHidden(phase == kPhaseInstalando);
  }
  if (ui_) ui_->Update(in);
}

void Updater::drawScreen(ui::Surface& s) {
  if (ui_) ui_->Draw(s);
}

UpdateState Updater::state() const {
  std::lock_guard lock(app_.mu_);
  return st_;
}

std::string Updater::updateBodyTextLocked() const { return st_.bodyTextLocked(o_.version); }

void Updater::updateLoop(std::stop_token ctx) {
  auto& clock = app_.clock();
  // SleepFor returns true when the stop request cut it short. With a first wait of 1 minute and a
  // period of 60, checks begin at about 1, 61 and 121 minutes; a slow query doesn't shift them, as
  // it runs in its own task.
  if (clock.SleepFor(ctx, o_.firstCheck)) return;
  do {
    checkForUpdate(false);
  } while (!clock.SleepFor(ctx, o_.period));
}

void Updater::checkForUpdate(bool manual) {
  std::string token, panel, id;
  bool insecure;
  {
    std::unique_lock lock(app_.mu_);
    // A release already found is not looked up again: the dialog opens instead, for periodic
    // checks too. The lock is released first because openUpdateDialog takes it.
    if (st_.rel) {
      lock.unlock();
      openUpdateDialog();
      return;
    }
    token = core::trimSpace(app_.cfg_.token);
    panel = app_.cfg_.panel_url;
    id = app_.selfID_;
    insecure = app_.cfg_.insecure;
  }
  // The token was trimmed above, so one made of spaces counts as missing. A periodic check gives
  // up here without a word.
  if (token.empty() || o_.version == "dev") {
    if (manual) toast(ToastKind::Warning, "Activa el equipo antes de buscar actualizaciones");
    return;
  }
  bool expected = false;
  // One query at a time: a request made while another runs is dropped, a manual one included.
  if (!checking_.compare_exchange_strong(expected, true)) return;
  spawn([this, panel, id, token, insecure, manual](std::stop_token ctx) {
    checkTask(ctx, panel, id, token, insecure, manual);
  });
}

void Updater::checkTask(std::stop_token ctx, std::string panel, std::string id, std::string token, bool insecure,
                        bool manual) {
  // Clears the flag on every way out. Declared first, it is destroyed last, so a new check can't
  // begin until the other locals here are gone.
  struct Done {
    std::atomic<bool>& f;
    ~Done() { f = false; }
  } done{checking_};
  auto checker = update::NewChecker(std::move(panel), std::move(id), std::move(token), o_.version, insecure);
  checker.HTTP.ca_pem = o_.panelCA;

  // The query's context: the updater's, ended at the deadline at the latest.
  std::stop_source query;
  // Runs at once if the updater was already stopped. It refers to `query` and so must be declared
  // after it.
  std::stop_callback forward(ctx, [&query] { query.request_stop(); });
  auto& clock = app_.clock();
  std::jthread deadline([&query, &clock](std::stop_token t) {
    if (!clock.SleepFor(t, kUpdateCheckDeadline)) query.request_stop();
  });
  auto rel = checker.Check(query.get_token());
  // Assigning an empty jthread requests a stop and joins, so a quick answer doesn't wait for the
  // rest of the deadline.
  deadline = {};

  if (!rel) {
    // A periodic check fails silently; the next one comes a period later.
    if (manual) toast(ToastKind::Error, "No se pudo comprobar actualizaciones: " + rel.error().text());
    return;
  }
  // Success with an empty value means there is no newer release.
  if (!*rel) {
    if (manual) toast(ToastKind::Info, "Ya tienes la última versión");
    return;
  }
  // Copied now, because the release is moved into `st_` before the messages need its version.
  const std::string version = (*rel)->version;
  bool busy;
  {
    std::lock_guard lock(app_.mu_);
    st_.foundLocked(std::move(**rel), std::move(checker));
    busy = updateBusy(app_.scene_, app_.incoming_.size());
  }
  toast(ToastKind::Info, "Nueva versión disponible: " + version);
  app_.notifyTray("Talvo — actualización disponible", "Versión " + version + " lista para instalar");
  if (!busy) openUpdateDialog();
}

// Screen changes and new texts come from other tasks too: each asks the
// window for a frame.
void Updater::openUpdateDialog() {
  {
    std::lock_guard lock(app_.mu_);
    st_.openLocked(app_.scene_);
  }
  ui::RequestRedraw();
}

void Updater::closeUpdateDialog() {
  {
    std::lock_guard lock(app_.mu_);
    st_.closeLocked(app_.scene_);
  }
  ui::RequestRedraw();
}

void Updater::startUpdate() {
  {
    std::lock_guard lock(app_.mu_);
    // A press that can't begin an update is ignored, so no second download task starts.
    if (!st_.startLocked()) return;
  }
  spawn([this](std::stop_token ctx) { updateTask(ctx); });
}

void Updater::updateTask(std::stop_token ctx) {
  update::Checker checker;
  update::Release rel;
  {
    std::lock_guard lock(app_.mu_);
    // Works on copies, so the lock is not held through the download. Both values must be present
    // by the time startLocked has agreed.
    checker = *st_.checker;
    rel = *st_.rel;
  }
  auto st = runUpdateTask(
      ctx, checker, rel,
      [this](int64_t done, int64_t total) {
        {
          std::lock_guard lock(app_.mu_);
          st_.progressLocked(done, total);
        }
        ui::RequestRedraw();
      },
      [this] {
        {
          std::lock_guard lock(app_.mu_);
          st_.installingLocked();
        }
        ui::RequestRedraw();
      });
  if (!st) {
    // A failure during shutdown comes with the stop request and is not shown as an error.
    if (!ctx.stop_requested()) updateFail(st.error().text());
    return;
  }
  // The pause that follows gets an empty stop token, so stop() can't shorten it and the message
  // stays up for its full length.
  toast(ToastKind::Success, "Instalando la actualización, la aplicación se cerrará…");
  // The installer replaces the program: no shutdown, whatever else runs.
  app_.clock().SleepFor({}, kUpdateExitPause);
  o_.exitProcess(0);
}

void Updater::updateFail(const std::string& msg) {
  {
    std::lock_guard lock(app_.mu_);
    st_.failLocked(msg);
  }
  ui::RequestRedraw();
  toast(ToastKind::Error, "Actualización fallida: " + msg);
}

// The hooks are in place before the first task starts. Call install once per updater, and keep
// `app` alive longer than the returned object, which holds a reference to it.
std::unique_ptr<Updater> StartUpdater(core::App& app, const ui::theme& th, UpdateOptions o) {
  auto u = std::make_unique<Updater>(app, th, std::move(o));
  u->install();
  u->start();
  return u;
}

}  // namespace talvo::app
