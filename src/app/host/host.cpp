/*
 * Ties connection requests, session ends, clipboard texts, dropped files and idle checks to the
 * shared application object. Link callbacks, screen buttons and two timed loops enter here; a
 * method reads or changes the state it needs under app_.mu_, leaves the lock, and then talks to
 * the peer link, the clipboard or the settings. Install has to run before drops, label refreshes
 * and session ends can reach this class. A dropped file gets its own thread, tracked in tasks_
 * under tasksMu_ and cancelled through stop_ when the Host is destroyed.
 */
#include "app/host/host.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <span>

#include "base/base64.h"
#include "filexfer/file.h"
#include "filexfer/sender.h"

namespace talvo::app::host {

using namespace std::chrono_literals;
using core::ToastKind;

namespace {
// The span borrows the string's bytes and is valid only while the string lives; the temporary
// encoded in clipPoll lasts until Send has returned.
std::span<const uint8_t> bytesOf(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
}  // namespace

Host::Host(core::App& app, Deps deps) : app_(app), deps_(std::move(deps)) {}

Host::~Host() {
  // Transfers watch the token of stop_, not the one inside their own jthread, so joining without
  // this request would wait for them to run to their end.
  stop_.request_stop();
  std::lock_guard lock(tasksMu_);
  tasks_.clear();  // joins
}

void Host::Install() {
  // This hook is replaced, while the two below call the previous one first. All three capture
  // this, so the Host must still exist when they fire.
  app_.hooks.dropFiles = [this](const std::vector<std::string>& paths) { handleDrop(paths); };
  auto prev = std::move(app_.hooks.refreshLabels);
  app_.hooks.refreshLabels = [this, prev = std::move(prev)](const core::App::Labels& l) {
    if (prev) prev(l);
    refreshConfirm(l);
  };
  auto prevEnded = std::move(app_.hooks.sessionEnded);
  app_.hooks.sessionEnded = [this, prev = std::move(prevEnded)](const std::string& peer) {
    if (prev) prev(peer);
    forgetPeer(peer);
  };
}

// A later session of the same peer must not start with half-filled chunks or an owed text from
// this one. It takes mu_ itself, so call it with the lock free.
void Host::forgetPeer(const std::string& peer) {
  std::lock_guard lock(app_.mu_);
  clipAsm_.erase(peer);
  clipUnsent_.erase(peer);
}

void Host::toast(ToastKind k, const std::string& text) {
  if (app_.toasts_) app_.toasts_->Push(k, text);
}

void Host::audit(const std::string& line) {
  if (app_.auditLog_) app_.auditLog_->Write(line);
}

base::Status Host::save(config::Config c) {
  if (deps_.save) return deps_.save(std::move(c));
  return config::Save(std::move(c));
}

// ---- Connection requests --------------------------------------------------

void Host::askAuth(const std::string& peer, const std::string& name) {
  bool allowed;
  {
    std::lock_guard lock(app_.mu_);
    const auto& l = app_.cfg_.allow_list;
    allowed = std::find(l.begin(), l.end(), peer) != l.end();
    if (!allowed) {
      // A second request takes over the pending fields but must not save the scene again, because
      // the scene is then kConfirm itself. If A and then B ask during kViewer, prevScene_ stays
      // kViewer and answering B returns there.
      if (app_.pendingPeer_.empty()) app_.prevScene_ = app_.scene_;
      app_.pendingPeer_ = peer;
      app_.pendingName_ = name;
      app_.scene_ = core::kConfirm;
      app_.confirmDeadline_ = app_.clock().Now() + kConfirmTimeout;
    }
  }
  if (allowed) {
    if (app_.lnk_) app_.lnk_->Accept(peer);
    toast(ToastKind::Success, peer + " conectado automáticamente (lista permitida)");
    app_.notifyTray("Talvo — conexión entrante",
                    core::App::who(peer, name) + " se ha conectado a tu equipo (lista permitida)");
    return;
  }
  app_.notifyTray("Talvo — intento de conexión", core::App::who(peer, name) + " quiere conectarse a tu equipo");
}

// Call with mu_ held. Emptying pendingPeer_ claims the request: accept and reject both go through
// here, so the first one gets the id and a later one gets "" and returns without touching the
// link.
std::string Host::takePendingLocked() {
  std::string peer = std::exchange(app_.pendingPeer_, "");
  app_.pendingName_.clear();
  app_.confirmDeadline_ = {};
  app_.scene_ = app_.prevScene_;
  return peer;
}

void Host::acceptAuth() {
  std::string peer;
  {
    std::lock_guard lock(app_.mu_);
    peer = takePendingLocked();
  }
  if (peer.empty()) return;
  if (app_.lnk_) app_.lnk_->Accept(peer);
  toast(ToastKind::Success, app_.peerLabel(peer) + " conectado");
}

void Host::acceptAuthAlways() {
  std::string peer;
  config::Config copy;
  {
    std::lock_guard lock(app_.mu_);
    peer = takePendingLocked();
    // Without this check, a click that finds nothing pending would put an empty id on the allow
    // list. The copy is taken under the lock so that saving can run outside it.
    if (!peer.empty()) {
      app_.cfg_.allow_list.push_back(peer);
      copy = app_.cfg_;
    }
  }
  if (peer.empty()) return;
  if (app_.lnk_) app_.lnk_->Accept(peer);
  (void)save(std::move(copy));  // a failed save reaches the file with the next one
  toast(ToastKind::Success, app_.peerLabel(peer) + " añadido a lista permitida");
}

void Host::rejectAuth() {
  std::string peer;
  {
    std::lock_guard lock(app_.mu_);
    peer = takePendingLocked();
  }
  if (peer.empty()) return;
  if (app_.lnk_) app_.lnk_->Reject(peer, "rechazado por el usuario");
  toast(ToastKind::Warning, app_.peerLabel(peer) + " rechazado");
}

// The caller passes the current time, so the result depends on the arguments alone. A deadline 18
// s ahead of now adds "(Auto-rechazo en 18s)"; one that is reached, past or cleared adds no
// countdown line.
std::string Host::requestText(const std::string& peer, const std::string& name, base::Clock::TimePoint deadline,
                              base::Clock::TimePoint now) {
  std::string t = core::App::who(peer, name) + "\nquiere conectarse a tu equipo.";
  if (deadline > now) {
    const double left = std::chrono::duration<double>(deadline - now).count();
    t += "\n(Auto-rechazo en " + base::Sprintf("%.0fs", left) + ")";
  }
  return t;
}

std::string Host::pendingRequestTextLocked() {
  return requestText(app_.pendingPeer_, app_.pendingName_, app_.confirmDeadline_, app_.clock().Now());
}

std::shared_ptr<ui::Container> Host::buildConfirm(const ui::theme& th) {
  auto root = std::make_shared<ui::Container>(ui::AnchorLayout{}, th.bg);
  auto panel = std::make_shared<ui::Container>(
      ui::RowLayout{.vertical = true, .spacing = ui::sc(16), .insets = ui::Insets::All(ui::sc(28))}, th.panelBg);
  panel->SetLayoutData({.h = ui::Align::Center, .v = ui::Align::Center});
  panel->SetName("confirm");
  panel->AddChild(th.text("SOLICITUD DE CONEXIÓN", th.bold, th.accent));
  // The dots stand until refreshConfirm writes the request. Building the screen again replaces
  // reqLabel_, so the refresh follows the newest screen.
  reqLabel_ = th.text("…", th.big, th.white);
  reqLabel_->SetName("request");
  // The request's own last line counts down to the automatic rejection.
  panel->AddChild(reqLabel_);
  panel->AddChild(th.col(10, {th.row(12, {th.button("Aceptar", [this] { acceptAuth(); }),
                                          th.buttonDanger("Rechazar", [this] { rejectAuth(); })}),
                              th.button("Aceptar y permitir siempre", [this] { acceptAuthAlways(); })}));
  root->AddChild(panel);
  return root;
}

// Works from the values in l instead of the application's fields, so it needs no lock. With
// nothing pending the label keeps its last text.
void Host::refreshConfirm(const core::App::Labels& l) {
  if (!reqLabel_ || l.pendingPeer.empty()) return;
  reqLabel_->SetText(requestText(l.pendingPeer, l.pendingName, l.confirmDeadline, app_.clock().Now()));
}

// ---- Sessions -------------------------------------------------------------

void Host::onPeerClosed(const std::string& peer) {
  bool controller, viewed;
  {
    std::lock_guard lock(app_.mu_);
    // The erase count tells whether this peer was a controller. When kickController has already
    // removed it, the count is 0 and a close arriving afterwards is not announced a second time.
    controller = app_.incoming_.erase(peer) > 0;
    app_.controlling_.erase(peer);
    // viewPeer_ is empty while nothing is viewed, so an empty id would otherwise count as the
    // viewed peer and send the user home.
    viewed = !peer.empty() && app_.viewPeer_ == peer;
    app_.sessDirty_ = true;
  }
  // The controller's leaving is told first. Stopping the engine does not wait
  // for its display's pipeline, which ends on its own after the frame it is on.
  if (controller) {
    toast(ToastKind::Info, "Controlador desconectado: " + peer);
    audit(base::Sprintf("controlador desconectado: %s", peer));
  }
  if (deps_.share) deps_.share->Stop(peer);
  app_.sessionEnded(peer);
  if (viewed) {
    toast(ToastKind::Warning, "Sesión finalizada: " + peer);
    app_.backHome();
  }
}

// Unlike onPeerClosed, this ends the link itself, leaves controlling_ alone and records an
// expulsion rather than a disconnection in the audit log.
void Host::kickController(const std::string& peer) {
  if (app_.lnk_) app_.lnk_->Disconnect(peer);
  {
    std::lock_guard lock(app_.mu_);
    app_.incoming_.erase(peer);
    app_.sessDirty_ = true;
  }
  if (deps_.share) deps_.share->Stop(peer);
  app_.sessionEnded(peer);
  toast(ToastKind::Info, "Controlador desconectado: " + peer);
  audit(base::Sprintf("controlador expulsado: %s", peer));
}

void Host::kickAllControllers() {
  std::vector<std::string> peers;
  {
    std::lock_guard lock(app_.mu_);
    // The ids are copied because kickController takes mu_ and erases from incoming_, which must
    // not happen while this lock is held or the set is being walked.
    peers.assign(app_.incoming_.begin(), app_.incoming_.end());
  }
  for (const auto& p : peers) kickController(p);
}

// ---- Clipboard ------------------------------------------------------------

void Host::clipLoop(std::stop_token st, std::chrono::nanoseconds period) {
  auto& clock = app_.clock();
  auto next = clock.Now() + period;
  while (!clock.SleepFor(st, next - clock.Now())) {
    // Polls missed during a slow one are skipped, not run in a burst. With a 700 ms period, a poll
    // due at 700 that wakes at 2200 moves next to 1400, 2100 and then 2800. The period must be
    // above zero or this would not end.
    next += period;
    while (next <= clock.Now()) next += period;
    clipPoll();
  }
}

void Host::clipPoll() {
  if (!deps_.clip) return;
  auto text = deps_.clip->Get();
  if (!text || text->empty()) return;
  std::vector<std::string> to;
  int64_t id;
  {
    std::lock_guard lock(app_.mu_);
    const auto active = app_.activePeersLocked();
    // onClipboard stores a received text in lastClip_, so the poll that finds it on the clipboard
    // sees no change and does not send it back.
    if (*text != app_.lastClip_) {
      // A text copied with nobody connected is only remembered.
      app_.lastClip_ = *text;
      app_.clipSeq_++;
      // Only peers active at the moment of the copy are owed the text; one that connects later
      // waits for the next copy. The branch below drops owed peers that have left.
      clipUnsent_ = {active.begin(), active.end()};
    } else {
      std::erase_if(clipUnsent_, [&](const std::string& p) { return std::find(active.begin(), active.end(), p) == active.end(); });
    }
    to.assign(clipUnsent_.begin(), clipUnsent_.end());
    id = app_.clipSeq_;
  }
  if (to.empty() || !app_.lnk_) return;
  const auto chunks = control::ClipboardChunks(*text, id);
  std::vector<std::string> sent;
  for (const auto& p : to) {
    // One failed chunk leaves the peer owed, and the next poll sends the whole text again under
    // the same id. The receiver skips the slots it has already filled.
    bool ok = true;
    for (const auto& m : chunks)
      if (!app_.lnk_->Send(p, "meta", bytesOf(control::Encode(m)))) {
        ok = false;  // tried again on the next poll
        break;
      }
    if (ok) sent.push_back(p);
  }
  std::lock_guard lock(app_.mu_);
  // The sends ran without the lock. If clipSeq_ has moved on, clipUnsent_ describes the newer
  // text, and erasing these peers would cancel what they are still owed.
  if (app_.clipSeq_ != id) return;  // a newer text took its place
  for (const auto& p : sent) clipUnsent_.erase(p);
}

void Host::onClipboard(const std::string& peer, const control::Msg& m) {
  const int total = m.clip_total == 0 ? 1 : m.clip_total;
  // A negative total has to go here, since the cast to size_t below would turn it into a huge slot
  // count.
  if (total < 0 || total > kMaxClipChunks) return;  // beyond any real clipboard
  std::string joined;
  {
    std::lock_guard lock(app_.mu_);
    auto it = clipAsm_.find(peer);
    // A peer has one assembly at a time: a chunk with another id discards the unfinished text and
    // sizes the slots from its own total.
    if (it == clipAsm_.end() || it->second.id != m.clip_id) {
      clipBuf b;
      b.id = m.clip_id;
      b.parts.resize(static_cast<size_t>(total));
      it = clipAsm_.insert_or_assign(peer, std::move(b)).first;
    }
    clipBuf& b = it->second;
    // The sign is tested before the cast. A repeated chunk is ignored, so have counts filled slots
    // and a resent text cannot complete early.
    if (m.clip_seq >= 0 && static_cast<size_t>(m.clip_seq) < b.parts.size() && !b.parts[m.clip_seq]) {
      b.parts[m.clip_seq] = m.clipboard;
      b.have++;
      b.chars += m.clipboard.size();
      // The limit works out at 22,369,624 characters, which is 16 MiB in Base64. Erasing ends the
      // life of b, so the method must return at once.
      if (b.chars > kMaxClipChars) {
        clipAsm_.erase(it);  // beyond the largest text taken
        return;
      }
    }
    // Complete only with every slot filled: a later chunk announcing fewer
    // chunks than the first must not join a text with holes.
    if (b.have < total || static_cast<size_t>(b.have) < b.parts.size()) return;
    // Each slot holds a value here. If the first chunk announced 3 and two are filled, one
    // announcing 1 passes the first test (2 < 1 is false) but is stopped by the second (2 < 3).
    for (auto& p : b.parts) joined += *p;
    clipAsm_.erase(it);
  }
  auto raw = base::Base64Decode(joined);
  if (!raw) return;
  std::string text(raw->begin(), raw->end());
  {
    std::lock_guard lock(app_.mu_);
    // Must come before the clipboard is written: a poll in between would take the received text
    // for a local copy and send it out again.
    app_.lastClip_ = text;
    clipUnsent_.clear();  // the local text we owed is replaced
  }
  if (deps_.clip) (void)deps_.clip->Set(text);
  toast(ToastKind::Info, "Portapapeles sincronizado");
}

// ---- File drop ------------------------------------------------------------

std::string Host::dropTargetLocked() {
  // The viewed peer wins, then a sole active peer. With none or several active, the first entry of
  // incoming_ is taken.
  if (app_.scene_ == core::kViewer && !app_.viewPeer_.empty()) return app_.viewPeer_;
  const auto active = app_.activePeersLocked();
  if (active.size() == 1) return active.front();
  if (!app_.incoming_.empty()) return *app_.incoming_.begin();
  return "";
}

void Host::handleDrop(const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  std::string to;
  {
    std::lock_guard lock(app_.mu_);
    to = dropTargetLocked();
  }
  if (to.empty()) {
    app_.setStatusText("conéctate a un equipo para enviar ficheros");
    return;
  }
  std::lock_guard tasksLock(tasksMu_);
  // A finished task has only its return left, so destroying it here joins almost at once.
  std::erase_if(tasks_, [](const std::unique_ptr<task>& t) { return t->done.load(); });
  for (const auto& p : paths) {
    const std::filesystem::path path = filexfer::PathFromUTF8(p);
    std::error_code ec;
    if (std::filesystem::is_directory(path, ec)) continue;
    // Size and time are read before the file is opened, so a change in between is also noticed by
    // the check below.
    const auto size = std::filesystem::file_size(path, ec);
    if (ec) continue;
    const auto mtime = std::filesystem::last_write_time(path, ec);
    if (ec) continue;
    auto in = std::make_unique<std::ifstream>(path, std::ios::binary);
    if (!*in) continue;
    uint32_t id;
    {
      std::lock_guard lock(app_.mu_);
      id = ++app_.xferID_;
    }
    const std::string name = filexfer::PathToUTF8(path.filename());
    auto t = std::make_unique<task>();
    // The thread needs an address that stays put: t is moved into tasks_, and the vector may shift
    // its pointers, but the task itself does not move.
    task* raw = t.get();
    // Sent as it was when dropped: its size and modification time must hold
    // until the last byte is read.
    auto unchanged = [path, size, mtime]() -> base::Status {
      std::error_code e;
      const auto now_size = std::filesystem::file_size(path, e);
      if (e) return base::Fail(e.message());
      const auto now_mtime = std::filesystem::last_write_time(path, e);
      if (e) return base::Fail(e.message());
      if (now_size != size) return base::Fail(base::Sprintf("ahora tiene %d bytes", now_size));
      if (now_mtime != mtime) return base::Fail("su fecha de modificación es otra");
      return {};
    };
    t->th = std::jthread([this, raw, to, id, name, size, in = std::move(in), unchanged = std::move(unchanged)] {
      sendFile(to, id, name, *in, static_cast<int64_t>(size), unchanged);
      // Has to be the last step. Set earlier, it would let the next drop join a thread still
      // sending, with tasksMu_ held.
      raw->done.store(true);
    });
    tasks_.push_back(std::move(t));
  }
}

void Host::sendFile(const std::string& peer, uint32_t id, const std::string& name, std::istream& in, int64_t size,
                    std::function<base::Status()> unchanged) {
  core::PeerLink* lnk = app_.lnk_;
  filexfer::Sender s{
      .send = [lnk, peer](std::span<const uint8_t> f) -> base::Status {
        if (!lnk) return base::Fail("sin conexión");
        return lnk->Send(peer, "file", f);
      },
      .buffered = [lnk, peer]() -> uint64_t { return lnk ? lnk->BufferedAmount(peer, "file") : 0; },
      .progress = [this](uint32_t, const std::string& n, int64_t sent,
                         int64_t total) { setXfer("Enviando %s %s", n, pct(sent, total)); },
      .unchanged = std::move(unchanged),
      .clock = &app_.clock(),
  };
  auto st = s.SendStream(stop_.get_token(), id, name, size, [&in](std::span<uint8_t> out) -> base::Result<size_t> {
    in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(out.size()));
    const auto n = in.gcount();
    // A short read at the end of the file sets failbit but not badbit, so 0 bytes without bad()
    // means the end, and bytes read before an error are still handed on.
    if (n == 0 && in.bad()) return base::Fail("error de lectura");
    return static_cast<size_t>(n);
  });
  if (!st) {
    setXfer("error enviando %s: %v", name, st.error());
    toast(ToastKind::Error, "Error enviando " + name);
    return;
  }
  setXfer("Enviado %s", name);
  toast(ToastKind::Success, "Archivo " + name + " enviado");
}

void Host::setXferText(std::string text) {
  std::lock_guard lock(app_.mu_);
  app_.xfer_ = std::move(text);
}

std::string Host::pct(int64_t done, int64_t total) {
  // Avoids dividing by zero for an empty file. Otherwise the division truncates: 16,000 of 300,000
  // gives 5, not 5.33.
  if (total <= 0) return "…";
  return std::to_string(done * 100 / total) + "%";
}

// Joins without requesting a stop, so transfers run to their own end, unlike in the destructor. A
// drop made meanwhile waits for tasksMu_.
void Host::waitTransfers() {
  std::lock_guard lock(tasksMu_);
  for (auto& t : tasks_)
    if (t->th.joinable()) t->th.join();
  tasks_.clear();
}

// ---- Inactivity -----------------------------------------------------------

void Host::inactivityLoop(std::stop_token st) {
  auto& clock = app_.clock();
  auto next = clock.Now() + kInactivityPeriod;
  while (!clock.SleepFor(st, next - clock.Now())) {
    next += kInactivityPeriod;
    int timeout, scene;
    base::Clock::TimePoint last;
    std::string peer;
    {
      std::lock_guard lock(app_.mu_);
      timeout = app_.cfg_.inactivity_timeout;
      last = app_.lastInput_;
      peer = app_.viewPeer_;
      scene = app_.scene_;
    }
    if (timeout <= 0 || scene != core::kViewer || peer.empty()) continue;
    // With a timeout of 5, exactly 5 minutes idle still passes; the next check, 10 s later, ends
    // the viewing.
    if (clock.Now() - last <= std::chrono::minutes(timeout)) continue;
    toast(ToastKind::Warning, "Desconectado por inactividad");
    app_.backHome();
  }
}

}  // namespace talvo::app::host
