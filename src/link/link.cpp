#include "link/link.h"

#include <string_view>

#include "base/format.h"
#include "client/client.h"
#include "base/log.h"

namespace talvo::link {

namespace {

namespace kind = protocol::kind;

constexpr const char* kReasonNoAnswer = "el equipo remoto no respondió";
constexpr const char* kReasonNoAnswerToRequest = "el equipo remoto no respondió a la solicitud de conexión";
constexpr const char* kReasonICE = "no se pudo establecer la conexión de media (ICE)";
constexpr const char* kReasonLost = "se perdió la conexión y no se pudo restablecer";

std::vector<uint8_t> Bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

void wipe(std::string& s) { Wipe(s); }
void wipe(std::optional<PakeKey>& k) {
  if (k) Wipe(*k);
}
void wipe(base::Result<PakeKey>& k) {
  if (k) Wipe(*k);
}

// Wipes a copy of a password or a key when its scope ends.
template <class T>
class WipeAtExit {
 public:
  explicit WipeAtExit(T& secret) : secret_(secret) {}
  WipeAtExit(const WipeAtExit&) = delete;
  WipeAtExit& operator=(const WipeAtExit&) = delete;
  ~WipeAtExit() { wipe(secret_); }

 private:
  T& secret_;
};

void eraseKey(std::map<std::string, PakeKey>& keys, const std::string& peer) {
  if (auto it = keys.find(peer); it != keys.end()) {
    Wipe(it->second);
    keys.erase(it);
  }
}

}  // namespace

std::shared_ptr<Link> Link::New(EnvelopeSink cli, rtc::Config cfg, Options opts) {
  return std::shared_ptr<Link>(new Link(std::move(cli), std::move(cfg), std::move(opts)));
}

std::shared_ptr<Link> Link::New(client::Client& cli, rtc::Config cfg, Options opts) {
  return New([&cli](protocol::Envelope e) { cli.Send(std::move(e)); }, std::move(cfg), std::move(opts));
}

Link::Link(EnvelopeSink cli, rtc::Config cfg, Options opts)
    : cli_(std::move(cli)),
      clock_(opts.clock ? *opts.clock : base::SystemClock()),
      factory_(opts.sessions ? std::move(opts.sessions) : RealSessions()),
      cfg_(std::move(cfg)) {
  baseICE_ = cfg_.ICEServers;
  closer_ = std::jthread([this](std::stop_token st) { closeLoop(st); });
}

Link::~Link() {
  // The closer closes what it was handed before it ends.
  closer_.request_stop();
  closer_ = {};
  std::map<std::string, SessionPtr> sessions;
  std::map<std::string, Watchdog> watchdogs;
  {
    std::lock_guard lock(mu_);
    sessions.swap(sessions_);
    watchdogs.swap(watchdogs_);
    for (auto& [peer, key] : pakeKeys_) Wipe(key);
  }
  watchdogs.clear();
  for (auto& [peer, s] : sessions) s->Close();
}

void Link::SetHandlers(Handlers h) {
  auto p = std::make_shared<const Handlers>(std::move(h));
  {
    std::lock_guard lock(mu_);
    handlers_.swap(p);
  }
  // The old handlers (and what they hold) go without the lock.
}

std::shared_ptr<const Handlers> Link::handlers() {
  std::lock_guard lock(mu_);
  return handlers_;
}

// --- Signals -------------------------------------------------------------------

void Link::signal(const std::string& peer, protocol::Signal sig) {
  protocol::Envelope env;
  env.type = "connect";
  env.to = peer;
  env.payload = protocol::Encode(sig);
  cli_(std::move(env));
}

void Link::sendFromSession(const std::string& peer, protocol::Signal sig) {
  if (sig.kind == kind::kOffer || sig.kind == kind::kAnswer) {
    std::optional<PakeKey> key;
    WipeAtExit wipeKey(key);
    {
      std::lock_guard lock(mu_);
      if (auto it = pakeKeys_.find(peer); it != pakeKeys_.end()) key = it->second;
      if (auto it = asked_.find(peer); key && it != asked_.end() && sig.kind == kind::kOffer) it->second.macSent = true;
    }
    if (key) {
      auto fp = rtc::FingerprintFromSDP(sig.sdp);
      if (!fp) {
        base::Logf("link: no se pudo extraer fingerprint para %s: %v", peer, fp.error());
      } else {
        auto mac = fpMAC(*key, *fp);
        sig.fp_mac.assign(mac.begin(), mac.end());
      }
    }
  }
  signal(peer, std::move(sig));
}

void Link::HandleEnvelope(const protocol::Envelope& env) {
  auto sig = env.AsSignal();
  if (!sig) {
    base::Logf("link: payload no es señal de %s: %v", env.from, sig.error());
    return;
  }
  const std::string& from = env.from;
  const std::string& k = sig->kind;
  if (k == kind::kRequest) {
    handleRequest(from, sig->name);
  } else if (k == kind::kAccept) {
    handleAccept(from, sig->name);
  } else if (k == kind::kReject) {
    // A host that refused the MAC of a key kept from an earlier exchange
    // holds another key, or none: it is asked again without the key.
    bool again = false;
    if (sig->reason == "contraseña incorrecta") {
      std::lock_guard lock(mu_);
      auto it = asked_.find(from);
      again = it != asked_.end() && it->second.macSent;
    }
    if (again) {
      askAgainWithoutKey(from);
      return;
    }
    clearPake(from);
    dropSession(from);
    if (auto h = handlers(); h->OnRejected) h->OnRejected(from, sig->reason);
  } else if (k == kind::kPakeA) {
    handlePakeA(from, sig->pake_msg, sig->name);
  } else if (k == kind::kPakeB) {
    handlePakeB(from, sig->pake_msg, sig->name);
  } else if (k == kind::kBye) {
    dropSession(from);
    if (auto h = handlers(); h->OnClosed) h->OnClosed(from);
  } else {
    handleNegotiation(from, *sig);
  }
}

// --- Viewer --------------------------------------------------------------------

base::Status Link::Connect(const std::string& peerID, const std::string& password,
                           std::vector<std::string> labels) {
  std::string name;
  {
    std::lock_guard lock(mu_);
    name = selfName_;
  }
  if (!password.empty()) {
    auto pake = Pake::Start(password, PakeRole::kInitiator);
    if (!pake) return std::unexpected(pake.error());
    std::string msg = pake->Message();
    {
      std::lock_guard lock(mu_);
      pakeCtl_[peerID] = std::make_shared<Pake>(std::move(*pake));
      pending_[peerID] = std::move(labels);
      asked_.erase(peerID);
    }
    // Armed before the message leaves: a quick "pake_b" arms the session's
    // own watchdog, which must not be replaced by this one.
    armWatchdog(peerID, nullptr, kReasonNoAnswer);
    protocol::Signal sig;
    sig.kind = kind::kPakeA;
    sig.pake_msg = Bytes(msg);
    sig.name = name;
    signal(peerID, std::move(sig));
    return {};
  }

  auto sess = newSession(peerID, true);
  if (!sess) return std::unexpected(sess.error());
  {
    std::lock_guard lock(mu_);
    asked_[peerID] = Asked{labels};
    pending_[peerID] = std::move(labels);
  }
  armWatchdog(peerID, *sess, kReasonNoAnswerToRequest);
  protocol::Signal sig;
  sig.kind = kind::kRequest;
  sig.name = name;
  signal(peerID, std::move(sig));
  return {};
}

void Link::handleAccept(const std::string& peer, const std::string& name) {
  std::vector<std::string> labels;
  SessionPtr sess;
  {
    std::lock_guard lock(mu_);
    if (!name.empty()) peerNames_[peer] = name;
    if (auto it = pending_.find(peer); it != pending_.end()) {
      labels = std::move(it->second);
      pending_.erase(it);
    }
    if (auto it = sessions_.find(peer); it != sessions_.end()) sess = it->second;
  }
  if (!sess) {
    base::Logf("link: accept de %s sin sesión local; se descarta", peer);
    if (auto h = handlers(); h->OnFailed) h->OnFailed(peer, "la solicitud caducó antes de que la aceptaran");
    return;
  }
  if (auto st = sess->Offer(std::move(labels)); !st) {
    base::Logf("link: error ofertando a %s: %v", peer, st.error());
    teardown(peer, sess);
    if (auto h = handlers(); h->OnFailed) h->OnFailed(peer, "no se pudo crear la oferta: " + st.error().text());
    return;
  }
  armWatchdog(peer, sess, kReasonICE);
}

void Link::handlePakeB(const std::string& peer, const std::vector<uint8_t>& msg, const std::string& name) {
  std::shared_ptr<Pake> pake;
  {
    std::lock_guard lock(mu_);
    if (auto it = pakeCtl_.find(peer); it != pakeCtl_.end()) pake = it->second;
    if (!name.empty()) peerNames_[peer] = name;
  }
  if (!pake) return;

  base::Result<PakeKey> key = base::Fail("session key not generated");
  WipeAtExit wipeKey(key);
  if (auto st = pake->Update(std::string_view(reinterpret_cast<const char*>(msg.data()), msg.size())); !st)
    key = std::unexpected(st.error());
  else
    key = pake->Key();
  if (!key) {
    base::Logf("link: PAKE con %s falló: %v", peer, key.error());
    clearPake(peer);
    dropSession(peer);
    if (auto h = handlers(); h->OnRejected) h->OnRejected(peer, "handshake inválido");
    return;
  }

  std::vector<std::string> labels;
  {
    std::lock_guard lock(mu_);
    pakeKeys_[peer] = *key;
    pakeCtl_.erase(peer);
    if (auto it = pending_.find(peer); it != pending_.end()) {
      labels = std::move(it->second);
      pending_.erase(it);
    }
  }
  auto sess = newSession(peer, true);
  if (!sess) {
    base::Logf("link: no se pudo crear sesión para %s: %v", peer, sess.error());
    std::lock_guard lock(mu_);
    eraseKey(pakeKeys_, peer);
    return;
  }
  if (auto st = (*sess)->Offer(std::move(labels)); !st) base::Logf("link: error ofertando a %s: %v", peer, st.error());
}

// --- Host ----------------------------------------------------------------------

void Link::handleRequest(const std::string& peer, const std::string& name) {
  dropSession(peer);
  {
    std::lock_guard lock(mu_);
    peerNames_[peer] = name;
  }
  auto h = handlers();
  if (h->OnAuthRequest) {
    base::Logf("link: %s solicita acceso (sin contraseña); esperando decisión del usuario", peer);
    h->OnAuthRequest(peer, name);
    return;
  }
  base::Logf("link: conexión de %s DENEGADA (se requiere contraseña)", peer);
  protocol::Signal sig;
  sig.kind = kind::kReject;
  sig.reason = "se requiere contraseña";
  signal(peer, std::move(sig));
}

void Link::Accept(const std::string& peer) {
  std::string name;
  {
    std::lock_guard lock(mu_);
    authorized_[peer] = true;
    accepted_[peer] = true;
    name = selfName_;
  }
  base::Logf("link: conexión de %s autorizada", peer);
  protocol::Signal sig;
  sig.kind = kind::kAccept;
  sig.name = name;
  signal(peer, std::move(sig));
}

void Link::Reject(const std::string& peer, const std::string& reason) {
  base::Logf("link: conexión de %s rechazada (%s)", peer, reason);
  protocol::Signal sig;
  sig.kind = kind::kReject;
  sig.reason = reason;
  signal(peer, std::move(sig));
}

void Link::handlePakeA(const std::string& peer, const std::vector<uint8_t>& msg, const std::string& name) {
  dropSession(peer);
  clearPake(peer);
  if (authLocked()) {
    base::Logf("link: PAKE de %s DENEGADO (demasiados intentos)", peer);
    protocol::Signal sig;
    sig.kind = kind::kReject;
    sig.reason = "demasiados intentos; espera un momento";
    signal(peer, std::move(sig));
    return;
  }
  std::function<std::string()> otp;
  std::string self;
  {
    std::lock_guard lock(mu_);
    peerNames_[peer] = name;
    otp = otp_;
    self = selfName_;
  }
  std::string password = otp ? otp() : std::string();
  WipeAtExit wipePassword(password);
  if (password.empty()) {
    // Without a password here nobody can prove one: an exchange with the
    // empty one must not authorise the viewer.
    noteAuthFailure();
    base::Logf("link: PAKE de %s RECHAZADO (este equipo no tiene contraseña)", peer);
    protocol::Signal sig;
    sig.kind = kind::kReject;
    sig.reason = "contraseña incorrecta";
    signal(peer, std::move(sig));
    return;
  }

  base::Result<PakeKey> key = base::Fail("session key not generated");
  WipeAtExit wipeKey(key);
  std::string reply;
  auto pake = Pake::Start(password, PakeRole::kResponder);
  if (!pake) {
    key = std::unexpected(pake.error());
  } else if (auto st = pake->Update(std::string_view(reinterpret_cast<const char*>(msg.data()), msg.size())); !st) {
    key = std::unexpected(st.error());
  } else {
    key = pake->Key();
    reply = pake->Message();
  }
  if (!key) {
    noteAuthFailure();
    base::Logf("link: PAKE de %s inválido: %v", peer, key.error());
    protocol::Signal sig;
    sig.kind = kind::kReject;
    sig.reason = "handshake inválido";
    signal(peer, std::move(sig));
    return;
  }
  {
    std::lock_guard lock(mu_);
    pakeKeys_[peer] = *key;
  }
  protocol::Signal sig;
  sig.kind = kind::kPakeB;
  sig.pake_msg = Bytes(reply);
  sig.name = self;
  signal(peer, std::move(sig));
}

// --- Negotiation ---------------------------------------------------------------

// The fingerprint check of an incoming offer or answer, when a key exists for
// the peer. False when the signal was refused and its handling must end.
bool Link::checkFingerprint(const std::string& peer, const protocol::Signal& sig) {
  std::optional<PakeKey> key;
  WipeAtExit wipeKey(key);
  bool accepted = false, asked = false;
  {
    std::lock_guard lock(mu_);
    if (auto it = pakeKeys_.find(peer); it != pakeKeys_.end()) key = it->second;
    // An acceptance authorises the one offer that follows it.
    if (sig.kind == kind::kOffer) accepted = accepted_.erase(peer) > 0;
    asked = asked_.contains(peer);
  }
  if (!key) return true;
  auto fp = rtc::FingerprintFromSDP(sig.sdp);
  if (!fp || !verifyFpMAC(*key, *fp, sig.fp_mac)) {
    if (accepted) {
      // The viewer no longer has the key (it restarted, or holds another):
      // the acceptance stands for it, and the key, which can prove nothing
      // more, goes. The answer then carries no MAC.
      clearPake(peer);
      base::Logf("link: oferta de %s sin la clave guardada; autorizada por la aceptación", peer);
      return true;
    }
    if (sig.kind == kind::kAnswer && asked) {
      // The host no longer has the key this viewer kept (it restarted).
      askAgainWithoutKey(peer);
      return false;
    }
    clearPake(peer);
    dropSession(peer);
    noteAuthFailure();
    base::Logf("link: oferta de %s RECHAZADA (verificación FpMac fallida)", peer);
    protocol::Signal reject;
    reject.kind = kind::kReject;
    reject.reason = "contraseña incorrecta";
    signal(peer, std::move(reject));
    return false;
  }
  if (sig.kind == kind::kOffer) {
    noteAuthSuccess();
    std::lock_guard lock(mu_);
    authorized_[peer] = true;
  }
  return true;
}

void Link::askAgainWithoutKey(const std::string& peer) {
  std::vector<std::string> labels;
  {
    std::lock_guard lock(mu_);
    auto it = asked_.find(peer);
    if (it == asked_.end()) return;
    labels = it->second.labels;
  }
  base::Logf("link: la clave guardada para %s ya no vale; se pide acceso de nuevo sin ella", peer);
  clearPake(peer);
  dropSession(peer);
  if (auto st = Connect(peer, "", std::move(labels)); !st) {
    base::Logf("link: no se pudo crear sesión para %s: %v", peer, st.error());
    if (auto h = handlers(); h->OnFailed) h->OnFailed(peer, st.error().text());
  }
}

void Link::handleNegotiation(const std::string& peer, const protocol::Signal& sig) {
  if ((sig.kind == kind::kOffer || sig.kind == kind::kAnswer) && !checkFingerprint(peer, sig)) return;
  SessionPtr sess;
  bool authorized = false, restartWhileDown = false;
  {
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(peer); it != sessions_.end()) sess = it->second;
    if (auto it = authorized_.find(peer); it != authorized_.end()) authorized = it->second;
    auto up = up_.find(peer);
    restartWhileDown = sess && sig.kind == kind::kOffer && up != up_.end() && !up->second;
  }
  if (!sess) {
    if (sig.kind != kind::kOffer || !authorized) {
      base::Logf("link: señal %s de %s sin sesión/autorización; ignorada", sig.kind, peer);
      return;
    }
    auto created = newSession(peer, false);
    if (!created) {
      base::Logf("link: no se pudo crear sesión para %s: %v", peer, created.error());
      return;
    }
    sess = *created;
  }
  if (auto st = sess->HandleSignal(sig); !st) {
    base::Logf("link: error procesando %s de %s: %v", sig.kind, peer, st.error());
    return;
  }
  if (restartWhileDown) armWatchdog(peer, sess, kReasonLost, kRestartGrace);
}

// --- Sessions ------------------------------------------------------------------

base::Result<Link::SessionPtr> Link::newSession(const std::string& peer, bool offering) {
  rtc::Config cfg;
  {
    std::lock_guard lock(mu_);
    cfg = cfg_;
  }
  cfg.SendVideo = !offering;
  cfg.RecvVideo = offering;
  std::weak_ptr<Link> self = weak_from_this();
  auto made = factory_(std::move(cfg), peer, [self, peer](const protocol::Signal& s) {
    if (auto l = self.lock()) l->sendFromSession(peer, s);
  });
  if (!made) return std::unexpected(made.error());
  SessionPtr sess = *made;
  std::weak_ptr<PeerSession> weak = sess;

  rtc::Callbacks cb;
  cb.OnData = [self, peer](const std::string& label, std::vector<uint8_t> data) {
    if (auto l = self.lock())
      if (auto h = l->handlers(); h->OnData) h->OnData(peer, label, std::move(data));
  };
  cb.OnOpen = [self, peer](const std::string& label) {
    if (auto l = self.lock())
      if (auto h = l->handlers(); h->OnOpen) h->OnOpen(peer, label);
  };
  cb.OnClose = [self, peer, weak](const std::string& label) {
    auto l = self.lock();
    SessionPtr sess = weak.lock();
    if (!l || !sess || l->current(peer) != sess) return;
    if (auto h = l->handlers(); h->OnChannelClosed) h->OnChannelClosed(peer, label);
  };
  cb.OnVideoSendReady = [self, peer](std::shared_ptr<rtc::VideoOut> out) {
    if (auto l = self.lock())
      if (auto h = l->handlers(); h->OnVideoSend) h->OnVideoSend(peer, std::move(out));
  };
  cb.OnVideoFrame = [self, peer](std::vector<uint8_t> frame) {
    if (auto l = self.lock())
      if (auto h = l->handlers(); h->OnVideoFrame) h->OnVideoFrame(peer, std::move(frame));
  };
  cb.OnVideoCodec = [self, peer](const std::string& mime) {
    if (auto l = self.lock())
      if (auto h = l->handlers(); h->OnVideoCodec) h->OnVideoCodec(peer, mime);
  };
  cb.OnPath = [self, peer](bool relayed, const std::string& detail) {
    if (auto l = self.lock())
      if (auto h = l->handlers(); h->OnPath) h->OnPath(peer, relayed, detail);
  };
  cb.OnState = [self, peer, offering, weak](const std::string& state) {
    if (auto l = self.lock()) l->onState(peer, offering, weak, state);
  };
  sess->SetCallbacks(std::move(cb));

  // The replaced session, if any, is not closed here; it may be its last
  // reference, and its destructor waits for the stack's thread, so it goes
  // after the lock is released.
  SessionPtr replaced;
  {
    std::lock_guard lock(mu_);
    SessionPtr& slot = sessions_[peer];
    replaced = std::exchange(slot, sess);
    up_.erase(peer);
  }
  replaced.reset();
  armWatchdog(peer, sess, kReasonICE);
  return sess;
}

Link::SessionPtr Link::current(const std::string& peer) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(peer);
  return it == sessions_.end() ? nullptr : it->second;
}

void Link::onState(const std::string& peer, bool offering, const std::weak_ptr<PeerSession>& weak,
                   const std::string& state) {
  SessionPtr sess = weak.lock();
  if (!sess) return;
  if (state == "connected" || state == "disconnected" || state == "failed") {
    if (noteUp(peer, sess, state == "connected"))
      if (auto h = handlers(); h->OnConnectionLost) h->OnConnectionLost(peer);
  }
  if (state == "connected") {
    disarmWatchdog(peer);
  } else if (state == "failed") {
    if (!offering) {
      // The session is not kept; the viewer, whose ICE restart can no
      // longer succeed, is told at once while signalling still works.
      teardown(peer, sess, true);
      return;
    }
    // A replaced session's failure must not take over the current one's timer.
    if (current(peer) != sess) return;
    armWatchdog(peer, sess, kReasonLost);
    maybeRestart(peer, sess, true);
  } else if (state == "closed") {
    teardown(peer, sess);
  }
}

bool Link::noteUp(const std::string& peer, const SessionPtr& sess, bool up) {
  std::lock_guard lock(mu_);
  auto it = sessions_.find(peer);
  if (it == sessions_.end() || it->second != sess) return false;
  auto [was, added] = up_.try_emplace(peer, up);
  const bool lost = !added && was->second && !up;
  was->second = up;
  return lost;
}

void Link::armWatchdog(const std::string& peer, const SessionPtr& sess, const std::string& reason,
                       base::Clock::Duration after) {
  std::weak_ptr<Link> self = weak_from_this();
  std::weak_ptr<PeerSession> armed = sess;
  const bool withSession = sess != nullptr;
  base::Timer old;
  {
    std::lock_guard lock(mu_);
    const uint64_t id = ++nextWatchdog_;
    Watchdog& w = watchdogs_[peer];
    old = std::move(w.timer);
    w.id = id;
    w.timer = clock_.AfterFunc(after, [self, peer, id, withSession, armed, reason, after] {
      if (auto l = self.lock()) l->watchdogExpired(peer, id, withSession, armed, reason, after);
    });
  }
  old.Stop();
}

void Link::disarmWatchdog(const std::string& peer) {
  base::Timer old;
  {
    std::lock_guard lock(mu_);
    auto it = watchdogs_.find(peer);
    if (it == watchdogs_.end()) return;
    old = std::move(it->second.timer);
    watchdogs_.erase(it);
  }
  old.Stop();
}

void Link::watchdogExpired(const std::string& peer, uint64_t id, bool withSession,
                           const std::weak_ptr<PeerSession>& armed, const std::string& reason,
                           base::Clock::Duration after) {
  base::Timer self_timer;
  // Copies of sessions live outside the lock: `was` may be the last reference.
  SessionPtr cur, was;
  {
    std::lock_guard lock(mu_);
    auto it = watchdogs_.find(peer);
    // A timer that was replaced or stopped after it fell due stays silent.
    if (it == watchdogs_.end() || it->second.id != id) return;
    self_timer = std::move(it->second.timer);
    watchdogs_.erase(it);
    auto s = sessions_.find(peer);
    cur = s == sessions_.end() ? nullptr : s->second;
    was = armed.lock();
    if (withSession ? (was == nullptr || cur != was) : cur != nullptr) return;
  }
  cur.reset();
  was.reset();
  const auto waited = std::chrono::duration_cast<std::chrono::seconds>(after);
  base::Logf("link: %s no conectó en %s (%s); se abandona", peer, waited, reason);
  clearPake(peer);
  dropSession(peer);
  protocol::Signal bye;
  bye.kind = kind::kBye;
  signal(peer, std::move(bye));
  if (auto h = handlers(); h->OnFailed) h->OnFailed(peer, reason);
}

void Link::maybeRestart(const std::string& peer, const SessionPtr& sess, bool onStackThread) {
  {
    std::lock_guard lock(mu_);
    const auto now = clock_.Now();
    auto it = lastReset_.find(peer);
    if (it != lastReset_.end() && now - it->second < kRestartThrottle) return;
    lastReset_[peer] = now;
  }
  // The session's signalling thread cannot wait for the restart's outcome:
  // the closer task makes it there, so that a failure is reported.
  if (onStackThread)
    restartLater(peer, sess);
  else
    restartNow(peer, sess);
}

void Link::restartNow(const std::string& peer, const SessionPtr& sess) {
  if (auto st = sess->Restart(); !st) base::Logf("link: %s sin reinicio (%v)", peer, st.error());
}

void Link::RestartICE(const std::string& peer) {
  if (SessionPtr sess = current(peer)) maybeRestart(peer, sess, false);
}

Link::SessionPtr Link::takeSession(const std::string& peer) {
  SessionPtr sess;
  base::Timer timer;
  {
    std::lock_guard lock(mu_);
    if (auto it = sessions_.find(peer); it != sessions_.end()) {
      sess = std::move(it->second);
      sessions_.erase(it);
    }
    authorized_.erase(peer);
    accepted_.erase(peer);
    asked_.erase(peer);
    up_.erase(peer);
    pending_.erase(peer);
    peerNames_.erase(peer);
    if (auto it = watchdogs_.find(peer); it != watchdogs_.end()) {
      timer = std::move(it->second.timer);
      watchdogs_.erase(it);
    }
  }
  timer.Stop();
  return sess;
}

void Link::dropSession(const std::string& peer) {
  if (SessionPtr sess = takeSession(peer)) sess->Close();
}

void Link::teardown(const std::string& peer, const SessionPtr& sess, bool bye) {
  base::Timer timer;
  {
    std::lock_guard lock(mu_);
    auto it = sessions_.find(peer);
    if (it == sessions_.end() || it->second != sess) return;
    sessions_.erase(it);
    authorized_.erase(peer);
    accepted_.erase(peer);
    asked_.erase(peer);
    up_.erase(peer);
    pending_.erase(peer);
    peerNames_.erase(peer);
    lastReset_.erase(peer);
    pakeCtl_.erase(peer);
    eraseKey(pakeKeys_, peer);
    if (auto w = watchdogs_.find(peer); w != watchdogs_.end()) {
      timer = std::move(w->second.timer);
      watchdogs_.erase(w);
    }
  }
  timer.Stop();
  if (bye) {
    protocol::Signal sig;
    sig.kind = kind::kBye;
    signal(peer, std::move(sig));
  }
  sess->Close();
  if (auto h = handlers(); h->OnClosed) h->OnClosed(peer);
}

void Link::clearPake(const std::string& peer) {
  std::lock_guard lock(mu_);
  pakeCtl_.erase(peer);
  eraseKey(pakeKeys_, peer);
}

void Link::Disconnect(const std::string& peer) {
  protocol::Signal bye;
  bye.kind = kind::kBye;
  signal(peer, std::move(bye));
  // Called from the game loop too: the close, which waits for the stack's
  // thread, and the last release go to the closer task.
  if (SessionPtr sess = takeSession(peer)) closeLater(std::move(sess));
}

void Link::closeLater(SessionPtr sess) {
  {
    std::lock_guard lock(closeMu_);
    closing_.push_back({std::move(sess), false});
  }
  closeCv_.notify_all();
}

void Link::restartLater(const std::string& peer, const SessionPtr& sess) {
  {
    std::lock_guard lock(closeMu_);
    closing_.push_back({sess, true, peer});
  }
  closeCv_.notify_all();
}

void Link::closeLoop(std::stop_token st) {
  for (;;) {
    closeJob job;
    {
      std::unique_lock lock(closeMu_);
      closingBusy_ = false;
      closeCv_.notify_all();
      closeCv_.wait(lock, st, [&] { return !closing_.empty(); });
      if (closing_.empty()) return;  // stopped with nothing left
      job = std::move(closing_.front());
      closing_.pop_front();
      closingBusy_ = true;
    }
    if (job.restart) {
      restartNow(job.peer, job.sess);
    } else {
      // Its "closed" finds it no longer current: no handler fires.
      job.sess->Close();
    }
    job.sess.reset();
  }
}

void Link::Settle() {
  std::unique_lock lock(closeMu_);
  closeCv_.wait(lock, [&] { return closing_.empty() && !closingBusy_; });
}

// --- Data and queries ----------------------------------------------------------

base::Status Link::Send(const std::string& peer, const std::string& label, std::span<const uint8_t> data) {
  SessionPtr sess = current(peer);
  if (!sess) return base::Fail("no hay sesión activa con ese peer");
  return sess->SendData(label, data);
}

uint64_t Link::BufferedAmount(const std::string& peer, const std::string& label) {
  SessionPtr sess = current(peer);
  return sess ? sess->BufferedAmount(label) : 0;
}

bool Link::RequestKeyframe(const std::string& peer) {
  SessionPtr sess = current(peer);
  return sess ? sess->RequestKeyframe() : false;
}

std::pair<int64_t, int64_t> Link::VideoRxStats(const std::string& peer) {
  SessionPtr sess = current(peer);
  return sess ? sess->VideoRxStats() : std::pair<int64_t, int64_t>{0, 0};
}

bool Link::VideoAlive(const std::string& peer) {
  SessionPtr sess = current(peer);
  return sess ? sess->VideoAlive() : true;
}

double Link::RTTms(const std::string& peer) {
  SessionPtr sess = current(peer);
  return sess ? sess->RTTms() : 0;
}

std::string Link::Name(const std::string& peer) {
  std::lock_guard lock(mu_);
  auto it = peerNames_.find(peer);
  return it == peerNames_.end() ? std::string() : it->second;
}

// --- Settings ------------------------------------------------------------------

void Link::SetName(const std::string& name) {
  std::lock_guard lock(mu_);
  selfName_ = name;
}

void Link::SetOTP(std::function<std::string()> otp) {
  std::lock_guard lock(mu_);
  otp_ = std::move(otp);
}

void Link::SetForceRelay(bool on) {
  std::lock_guard lock(mu_);
  cfg_.ForceRelay = on;
}

void Link::SetVideoCodec(const std::string& mime) {
  std::lock_guard lock(mu_);
  cfg_.VideoCodec = mime;
}

rtc::Config Link::Template() {
  std::lock_guard lock(mu_);
  return cfg_;
}

void Link::SetICEServers(const std::vector<protocol::ICEServer>& list) {
  auto converted = rtc::ICEServersFromProtocol(list);
  std::string line;
  {
    std::lock_guard lock(mu_);
    srvICE_ = std::move(converted);
    line = applyICELocked();
  }
  base::LogLine(line);
}

void Link::SetLocalICEServers(const std::string& stunURL, const std::string& turnURL, const std::string& turnUser,
                              const std::string& turnCred) {
  auto built = rtc::ICEServers(stunURL, turnURL, turnUser, turnCred);
  std::string line;
  {
    std::lock_guard lock(mu_);
    baseICE_ = std::move(built);
    line = applyICELocked();
  }
  base::LogLine(line);
}

// Makes the template's list the local servers followed by the announced ones,
// and returns the line that tells what the list can reach.
std::string Link::applyICELocked() {
  cfg_.ICEServers = baseICE_;
  cfg_.ICEServers.insert(cfg_.ICEServers.end(), srvICE_.begin(), srvICE_.end());
  const size_t n = cfg_.ICEServers.size();
  if (n == 0)
    return "⚠️  link: sin servidores ICE (ni STUN ni TURN): solo se generarán candidatos host, así que solo "
           "podrás conectar dentro de la misma red local. Configura STUN/TURN en Ajustes o arranca la "
           "señalización con -turn-secret/-turn-url/-stun-url.";
  bool turn = false;
  for (const auto& s : cfg_.ICEServers)
    for (const auto& u : s.urls)
      if (u.starts_with("turn:") || u.starts_with("turns:")) turn = true;
  if (turn)
    return base::Sprintf("link: %d servidores ICE (%d locales, %d del servidor), TURN disponible", n,
                         baseICE_.size(), srvICE_.size());
  return base::Sprintf(
      "⚠️  link: hay STUN pero ningún TURN (%d servidores ICE). Sin relay, las redes con NAT simétrico o CGNAT "
      "(típico en conexiones móviles) no podrán conectar.",
      n);
}

// --- Lock-out ------------------------------------------------------------------

bool Link::authLocked() {
  std::lock_guard lock(mu_);
  return lockout_.Locked(clock_.Now());
}

void Link::noteAuthFailure() {
  std::lock_guard lock(mu_);
  lockout_.NoteFailure(clock_.Now());
}

void Link::noteAuthSuccess() {
  std::lock_guard lock(mu_);
  lockout_.NoteSuccess();
}

int Link::AuthFailures() {
  std::lock_guard lock(mu_);
  return lockout_.failures();
}

}  // namespace talvo::link
