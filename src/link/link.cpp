/*
 * Manages peer connections for both roles: the viewer asks and makes offers, the host authorises
 * and answers. Connect sends a request or starts a password exchange; incoming envelopes go
 * through HandleEnvelope, and newSession ties a session's callbacks to the handlers. A peer's
 * connection state and its kept key live in separate maps, so dropping a session doesn't forget
 * the key. State is guarded by mu_, which is released before handlers, the envelope sink or a
 * session are called. Work that must not run on the calling thread goes to one closer thread.
 */
#include "link/link.h"

#include <string_view>

#include "base/format.h"
#include "client/client.h"
#include "base/log.h"

namespace talvo::link {

namespace {

namespace kind = protocol::kind;

// These texts reach the user: the watchdog passes its reason to OnFailed unchanged.
constexpr const char* kReasonNoAnswer = "el equipo remoto no respondió";
constexpr const char* kReasonNoAnswerToRequest = "el equipo remoto no respondió a la solicitud de conexión";
constexpr const char* kReasonICE = "no se pudo establecer la conexión de media (ICE)";
constexpr const char* kReasonLost = "se perdió la conexión y no se pudo restablecer";

std::vector<uint8_t> Bytes(std::string_view s) { return std::vector<uint8_t>(s.begin(), s.end()); }

// One overload per kind of secret, so that WipeAtExit can wipe any of them; an empty optional or a
// failed result holds no key and is left as it is.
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
  // Keeps a reference, so declare it after the secret: locals are destroyed in reverse order, and
  // the wipe must run while the secret still exists.
  explicit WipeAtExit(T& secret) : secret_(secret) {}
  WipeAtExit(const WipeAtExit&) = delete;
  WipeAtExit& operator=(const WipeAtExit&) = delete;
  ~WipeAtExit() { wipe(secret_); }

 private:
  T& secret_;
};

constexpr const char* kNoSession = "no hay sesión activa con ese peer";

}  // namespace

// Cuts a UTF-8 name to kMaxPeerNameChars characters without splitting one. Continuation bytes have
// the form 10xxxxxx and aren't counted, so "ñ" (C3 B1) counts once, at C3. The cut falls on the
// first byte of the first character too many.
std::string BoundName(std::string name) {
  size_t chars = 0;
  for (size_t i = 0; i < name.size(); ++i) {
    if ((static_cast<unsigned char>(name[i]) & 0xC0) == 0x80) continue;  // inside a character
    if (++chars > kMaxPeerNameChars) {
      name.resize(i);
      break;
    }
  }
  return name;
}

// Wraps one session so that it can be ended while other threads use it. Calls are counted rather
// than serialised: take() stops new ones from entering, and waitIdle() or idle() tells when the
// last one has left. Whoever takes the session out must keep it alive until then.
class Link::Handle {
 public:
  Handle(std::shared_ptr<PeerSession> s, bool offering) : offering_(offering), s_(std::move(s)) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;

  // The viewer's side of the connection, which makes the offers.
  bool offering() const { return offering_; }

  void SetCallbacks(rtc::Callbacks cb) {
    // The comma expression only supplies a value for call() to return; nobody reads it.
    call([&](PeerSession& s) { return (s.SetCallbacks(std::move(cb)), true); }, false);
  }
  base::Status Offer(std::vector<std::string> labels) {
    return call([&](PeerSession& s) { return s.Offer(std::move(labels)); }, gone());
  }
  base::Status Restart() {
    return call([](PeerSession& s) { return s.Restart(); }, gone());
  }
  base::Status HandleSignal(const protocol::Signal& sig) {
    return call([&](PeerSession& s) { return s.HandleSignal(sig); }, gone());
  }
  base::Status SendData(const std::string& label, std::span<const uint8_t> data) {
    return call([&](PeerSession& s) { return s.SendData(label, data); }, gone());
  }
  uint64_t BufferedAmount(const std::string& label) {
    return call([&](PeerSession& s) { return s.BufferedAmount(label); }, uint64_t{0});
  }
  bool RequestKeyframe() {
    return call([](PeerSession& s) { return s.RequestKeyframe(); }, false);
  }
  std::pair<int64_t, int64_t> VideoRxStats() {
    return call([](PeerSession& s) { return s.VideoRxStats(); }, std::pair<int64_t, int64_t>{0, 0});
  }
  bool VideoAlive() {
    // True when the session is gone, so that a missing session isn't mistaken for stalled video.
    return call([](PeerSession& s) { return s.VideoAlive(); }, true);
  }
  double RTTms() {
    return call([](PeerSession& s) { return s.RTTms(); }, 0.0);
  }

  // Takes the session out; null when it was taken before.
  std::shared_ptr<PeerSession> take() {
    std::lock_guard lock(mu_);
    return std::move(s_);
  }
  // Whether no call is inside the session now. Once it has been taken out,
  // no call enters it again.
  bool idle() {
    std::lock_guard lock(mu_);
    return calls_ == 0;
  }
  // Waits until no call is inside the session.
  void waitIdle() {
    std::unique_lock lock(mu_);
    idleCv_.wait(lock, [&] { return calls_ == 0; });
  }

 private:
  static base::Status gone() { return base::Fail(kNoSession); }

  // Runs fn on the session with no lock held, or returns `ended` once the
  // session has been taken out.
  template <class F, class R>
  R call(F&& fn, R ended) {
    // A raw pointer is enough: the count raised below obliges whoever takes the session out to
    // hold it until this call has left.
    PeerSession* s;
    {
      std::lock_guard lock(mu_);
      if (!s_) return ended;
      s = s_.get();
      ++calls_;
    }
    // A destructor does the countdown, so it also happens when fn throws, and only after the
    // result has been computed.
    struct leave {
      Handle& h;
      ~leave() {
        std::lock_guard lock(h.mu_);
        if (--h.calls_ == 0) h.idleCv_.notify_all();
      }
    } left{*this};
    return fn(*s);
  }

  const bool offering_;
  // A leaf: held only to count calls and to take the session out.
  base::Mutex mu_;
  std::condition_variable_any idleCv_;
  std::shared_ptr<PeerSession> s_;
  int calls_ = 0;
};

// A Link must be owned by a shared_ptr, because its timers and session callbacks reach it through
// weak_from_this().
std::shared_ptr<Link> Link::New(EnvelopeSink cli, rtc::Config cfg, Options opts) {
  return std::shared_ptr<Link>(new Link(std::move(cli), std::move(cfg), std::move(opts)));
}

std::shared_ptr<Link> Link::New(client::Client& cli, rtc::Config cfg, Options opts) {
  // The client is captured by reference and has to outlive the Link.
  return New([&cli](protocol::Envelope e) { cli.Send(std::move(e)); }, std::move(cfg), std::move(opts));
}

Link::Link(EnvelopeSink cli, rtc::Config cfg, Options opts)
    : cli_(std::move(cli)),
      clock_(opts.clock ? *opts.clock : base::SystemClock()),
      factory_(opts.sessions ? std::move(opts.sessions) : RealSessions()),
      cfg_(std::move(cfg)) {
  // The servers given at construction count as the local ones until SetLocalICEServers replaces
  // them.
  baseICE_ = cfg_.ICEServers;
  // Started last, when the members the loop uses are ready. It captures plain this, which holds
  // because the destructor joins the thread.
  closer_ = std::jthread([this](std::stop_token st) { closeLoop(st); });
}

Link::~Link() {
  // The closer closes what it was handed before it ends.
  closer_.request_stop();
  // Assigning an empty jthread joins the old one, so from here on no closer job runs.
  closer_ = {};
  std::map<std::string, Peer> peers;
  {
    std::lock_guard lock(mu_);
    // Moved out first, so that the closes below run without mu_. Callbacks that arrive meanwhile
    // do nothing: their weak pointer to this Link has already expired.
    peers.swap(peers_);
  }
  for (auto& [peer, p] : peers) p.watchdog.reset();
  // The closer has ended: a call still inside a session is waited for here.
  for (auto& [peer, p] : peers) {
    if (!p.session) continue;
    if (auto s = p.session->take()) {
      s->Close();
      p.session->waitIdle();
    }
  }
}

// Wiped before the reset, since resetting an optional doesn't clear its bytes.
void Link::Kept::forgetKey() {
  if (key) Wipe(*key);
  key.reset();
}

// Leaves lastReset alone, so forgetting a key doesn't lift the restart throttle.
void Link::Kept::forgetPake() {
  pake.reset();
  forgetKey();
}

// Call with mu_ held; the pointer is good only until the lock is released, as another thread may
// then erase the record. The same goes for findKept.
Link::Peer* Link::findPeer(const std::string& peer) {
  auto it = peers_.find(peer);
  return it == peers_.end() ? nullptr : &it->second;
}

Link::Kept* Link::findKept(const std::string& peer) {
  auto it = kept_.find(peer);
  return it == kept_.end() ? nullptr : &it->second;
}

Link::SessionPtr Link::sessionLocked(const std::string& peer) {
  Peer* p = findPeer(peer);
  return p ? p->session : nullptr;
}

void Link::SetHandlers(Handlers h) {
  auto p = std::make_shared<const Handlers>(std::move(h));
  {
    std::lock_guard lock(mu_);
    handlers_.swap(p);
  }
  // The old handlers (and what they hold) go without the lock.
}

// Returns a snapshot, so a handler can run without mu_ and may call back into the Link. A set that
// was just replaced can still finish a call. Callers dereference the result unchecked, so
// handlers_ must not be null.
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

// Each signal a session produces leaves through here. With a key for the peer, an offer or answer
// gets a MAC over its certificate fingerprint, which the other side compares in checkFingerprint.
void Link::sendFromSession(const std::string& peer, protocol::Signal sig) {
  if (sig.kind == kind::kOffer || sig.kind == kind::kAnswer) {
    std::optional<PakeKey> key;
    WipeAtExit wipeKey(key);
    {
      std::lock_guard lock(mu_);
      if (Kept* k = findKept(peer)) key = k->key;
      // Noted before the offer leaves, so that a quick rejection already finds it and
      // HandleEnvelope can ask again without the key.
      if (Peer* p = findPeer(peer); key && p && p->asked && sig.kind == kind::kOffer) p->asked->macSent = true;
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

// Dispatches by signal kind. Whatever isn't matched by name, such as offers, answers and
// candidates, falls through to handleNegotiation.
void Link::HandleEnvelope(const protocol::Envelope& env) {
  auto sig = env.AsSignal();
  if (!sig) {
    base::Logf("link: payload no es señal de %s: %v", env.from, sig.error());
    return;
  }
  // No remote text reaches the screens longer than a device's name.
  sig->name = BoundName(std::move(sig->name));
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
    // This text is part of the protocol: checkFingerprint and handlePakeA send exactly it, so it
    // must change in all places at once. An attempt with a password has cleared asked, so there
    // the same text counts as a final rejection.
    if (sig->reason == "contraseña incorrecta") {
      std::lock_guard lock(mu_);
      Peer* p = findPeer(from);
      again = p && p->asked && p->asked->macSent;
    }
    if (again) {
      askAgainWithoutKey(from);
      return;
    }
    // State goes before the handler runs, so OnRejected may start a new Connect at once.
    clearPake(from);
    dropSession(from);
    if (auto h = handlers(); h->OnRejected) h->OnRejected(from, sig->reason);
  } else if (k == kind::kPakeA) {
    handlePakeA(from, sig->pake_msg, sig->name);
  } else if (k == kind::kPakeB) {
    handlePakeB(from, sig->pake_msg, sig->name);
  } else if (k == kind::kBye) {
    // Only the connection goes; the key stays, and a later Connect without a password can still
    // prove it.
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
  // With a password the session is made only once "pake_b" has brought a key. Until then the
  // channel labels wait in pending.
  if (!password.empty()) {
    auto pake = Pake::Start(password, PakeRole::kInitiator);
    if (!pake) return std::unexpected(pake.error());
    std::string msg = pake->Message();
    {
      std::lock_guard lock(mu_);
      kept_[peerID].pake = std::make_shared<Pake>(std::move(*pake));
      Peer& p = peers_[peerID];
      p.pending = std::move(labels);
      // Marks this as a password attempt, for which there is no second request without the key.
      p.asked.reset();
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

  // Without a password the session exists from the start, but makes its offer only when the host
  // accepts.
  auto sess = newSession(peerID, true);
  if (!sess) return std::unexpected(sess.error());
  {
    std::lock_guard lock(mu_);
    Peer& p = peers_[peerID];
    // Copied before the move below: pending is used up by the first offer, while asked keeps the
    // labels for a repeated request.
    p.asked = Peer::Asked{labels};
    p.pending = std::move(labels);
  }
  // Replaces the timer newSession armed: the wait is now for a person's answer, and the reason has
  // to say so.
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
    if (!name.empty()) peers_[peer].name = name;
    if (Peer* p = findPeer(peer)) {
      labels = std::exchange(p->pending, {});
      sess = p->session;
    }
  }
  // The request's watchdog may have dropped the session before the host's user decided.
  if (!sess) {
    base::Logf("link: accept de %s sin sesión local; se descarta", peer);
    if (auto h = handlers(); h->OnFailed) h->OnFailed(peer, "la solicitud caducó antes de que la aceptaran");
    return;
  }
  if (auto st = sess->Offer(std::move(labels)); !st) {
    base::Logf("link: error ofertando a %s: %v", peer, st.error());
    // For the current session teardown fires OnClosed itself, so the handlers see OnClosed and
    // then OnFailed.
    teardown(peer, sess);
    if (auto h = handlers(); h->OnFailed) h->OnFailed(peer, "no se pudo crear la oferta: " + st.error().text());
    return;
  }
  // The host has answered, so the remaining wait is for ICE and gets its own time and reason.
  armWatchdog(peer, sess, kReasonICE);
}

// Viewer's second half of the password exchange: derives the key, stores it, then creates the
// session and makes the offer.
void Link::handlePakeB(const std::string& peer, const std::vector<uint8_t>& msg, const std::string& name) {
  std::shared_ptr<Pake> pake;
  {
    std::lock_guard lock(mu_);
    if (Kept* k = findKept(peer)) pake = k->pake;
    if (!name.empty()) peers_[peer].name = name;
  }
  // No exchange is open. This also covers a repeated "pake_b", since the first one that succeeds
  // resets pake.
  if (!pake) return;

  // Starts as an error, so that it holds no key until the exchange has succeeded.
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
    Kept& k = kept_[peer];
    // Stored before the offer is made: sendFromSession looks the key up here to add the MAC.
    k.key = *key;
    k.pake.reset();
    if (Peer* p = findPeer(peer)) labels = std::exchange(p->pending, {});
  }
  auto sess = newSession(peer, true);
  if (!sess) {
    base::Logf("link: no se pudo crear sesión para %s: %v", peer, sess.error());
    std::lock_guard lock(mu_);
    if (Kept* k = findKept(peer)) k->forgetKey();
    return;
  }
  // A failure is only logged; the watchdog armed by newSession then ends the attempt with
  // kReasonICE.
  if (auto st = (*sess)->Offer(std::move(labels)); !st) base::Logf("link: error ofertando a %s: %v", peer, st.error());
}

// --- Host ----------------------------------------------------------------------

void Link::handleRequest(const std::string& peer, const std::string& name) {
  // A new request starts from nothing: the old record goes, and with it any authorisation given
  // earlier.
  dropSession(peer);
  {
    std::lock_guard lock(mu_);
    peers_[peer].name = name;
  }
  auto h = handlers();
  // The handler only passes the question on; the decision comes later through Accept or Reject.
  // Without such a handler nobody can decide, and the request is refused.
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
    Peer& p = peers_[peer];
    // Both flags are set before the reply leaves, so the viewer's offer finds them. authorized
    // lets handleNegotiation create a session; accepted lets one offer pass although its MAC
    // doesn't match a kept key.
    p.authorized = true;
    p.accepted = true;
    name = selfName_;
  }
  base::Logf("link: conexión de %s autorizada", peer);
  protocol::Signal sig;
  sig.kind = kind::kAccept;
  sig.name = name;
  signal(peer, std::move(sig));
}

// Only sends the refusal; no record or flag changes here.
void Link::Reject(const std::string& peer, const std::string& reason) {
  base::Logf("link: conexión de %s rechazada (%s)", peer, reason);
  protocol::Signal sig;
  sig.kind = kind::kReject;
  sig.reason = reason;
  signal(peer, std::move(sig));
}

// Host's half of the password exchange. It ends with a key but authorises nothing yet: that takes
// an offer whose MAC fits the key.
void Link::handlePakeA(const std::string& peer, const std::vector<uint8_t>& msg, const std::string& name) {
  dropSession(peer);
  // Done before any check, so a refused or failed exchange leaves no earlier key behind.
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
    peers_[peer].name = name;
    // Copied so that it can be called without mu_; it is asked anew for each exchange, so a
    // changed password counts at once.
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
    // Reached by a message the exchange can't use. A wrong password normally passes here and gives
    // two different keys; checkFingerprint then sees the mismatch and counts the failure.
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
    // In place before the reply leaves, because the viewer's offer can follow at once.
    kept_[peer].key = *key;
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
    if (Kept* k = findKept(peer)) key = k->key;
    if (Peer* p = findPeer(peer)) {
      // An acceptance authorises the one offer that follows it.
      if (sig.kind == kind::kOffer) accepted = std::exchange(p->accepted, false);
      asked = p->asked.has_value();
    }
  }
  // Without a key there is nothing to compare; handleNegotiation still demands a session or an
  // authorisation.
  if (!key) return true;
  auto fp = rtc::FingerprintFromSDP(sig.sdp);
  // A fingerprint that can't be read counts the same as a MAC that doesn't match.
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
      // The host no longer has the key this viewer kept (it restarted): an
      // answer comes only after the host's person accepted this request,
      // which authorises the connection as it does one without a key. The
      // key goes, and the connection goes on with this answer.
      clearPake(peer);
      base::Logf("link: respuesta de %s sin la clave guardada; vale la aceptación de la solicitud", peer);
      return true;
    }
    // With the key gone, the viewer has to start a new exchange or a new request.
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
  // Only an offer proves the viewer to the host, so an answer neither resets the failure count nor
  // authorises.
  if (sig.kind == kind::kOffer) {
    noteAuthSuccess();
    std::lock_guard lock(mu_);
    // handleNegotiation reads this flag right after the check and then creates the session.
    peers_[peer].authorized = true;
  }
  return true;
}

void Link::askAgainWithoutKey(const std::string& peer) {
  std::vector<std::string> labels;
  {
    std::lock_guard lock(mu_);
    Peer* p = findPeer(peer);
    if (!p || !p->asked) return;
    // Copied now, since dropSession erases the record that holds them.
    labels = p->asked->labels;
  }
  base::Logf("link: la clave guardada para %s ya no vale; se pide acceso de nuevo sin ella", peer);
  // Without the key the next offer carries no MAC and macSent stays unset, so this can't repeat
  // itself endlessly.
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
    if (Peer* p = findPeer(peer)) {
      sess = p->session;
      authorized = p->authorized;
      // up is an optional: unset (never reported) and true both give false here. Only a session
      // last reported as down gets the restart's grace period.
      restartWhileDown = sess && sig.kind == kind::kOffer && p->up == false;
    }
  }
  if (!sess) {
    // Only an offer from an authorised peer may create the answering session; a candidate that
    // arrives without one is dropped.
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
  // The grace of a restart runs from its offer, armed before the answer
  // leaves: a "connected" that the answer brings then disarms it, and never
  // comes before it.
  if (restartWhileDown) armWatchdog(peer, sess, kReasonLost, kRestartGrace);
  if (auto st = sess->HandleSignal(sig); !st) {
    base::Logf("link: error procesando %s de %s: %v", sig.kind, peer, st.error());
    return;
  }
}

// --- Sessions ------------------------------------------------------------------

base::Result<Link::SessionPtr> Link::newSession(const std::string& peer, bool offering) {
  // Creates a session, connects its callbacks and makes it the peer's current one. It works on a
  // copy of the template, so later changes to codec, relay or servers affect only sessions made
  // after them.
  rtc::Config cfg;
  {
    std::lock_guard lock(mu_);
    cfg = cfg_;
  }
  // Video flows one way: the offering viewer receives it, the answering host sends it.
  cfg.SendVideo = !offering;
  cfg.RecvVideo = offering;
  // Callbacks hold weak references. The Link owns the session and the session owns its callbacks,
  // so a strong one would keep both alive for good.
  std::weak_ptr<Link> self = weak_from_this();
  auto made = factory_(std::move(cfg), peer, [self, peer](const protocol::Signal& s) {
    if (auto l = self.lock()) l->sendFromSession(peer, s);
  });
  if (!made) return std::unexpected(made.error());
  auto sess = std::make_shared<Handle>(std::move(*made), offering);
  std::weak_ptr<Handle> weak = sess;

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
    // A channel closing on a session that has been replaced or dropped is not reported; it would
    // look like a loss of the current one.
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
  // Set before the session becomes current and before any offer or answer, so that no event is
  // missed.
  sess->SetCallbacks(std::move(cb));

  // The replaced session, if any, is not closed here; its release, whose
  // destructor waits for the stack's thread, comes after the lock.
  SessionPtr replaced;
  {
    std::lock_guard lock(mu_);
    Peer& p = peers_[peer];
    replaced = std::exchange(p.session, sess);
    // The state belongs to the old session; left at true, the new one's first "disconnected" or
    // "failed" would be reported as a lost connection.
    p.up.reset();
  }
  if (replaced) endSession(replaced, false);
  armWatchdog(peer, sess, kReasonICE);
  return sess;
}

Link::SessionPtr Link::current(const std::string& peer) {
  std::lock_guard lock(mu_);
  return sessionLocked(peer);
}

// Turns state changes into actions. "connected" stops the watchdog, "closed" tears down, and
// "failed" depends on the role: the host ends the session, the viewer tries an ICE restart under a
// new watchdog.
void Link::onState(const std::string& peer, bool offering, const std::weak_ptr<Handle>& weak,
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
    // Armed even if the restart is throttled away below, so the attempt still ends in time.
    armWatchdog(peer, sess, kReasonLost);
    maybeRestart(peer, sess, true);
  } else if (state == "closed") {
    teardown(peer, sess);
  }
}

// Records the state and returns true only on the step from up to down. For connected,
// disconnected, failed the results are false, true, false, so OnConnectionLost fires once per
// loss.
bool Link::noteUp(const std::string& peer, const SessionPtr& sess, bool up) {
  std::lock_guard lock(mu_);
  Peer* p = findPeer(peer);
  if (!p || p->session != sess) return false;
  const bool lost = p->up.value_or(false) && !up;
  p->up = up;
  return lost;
}


void Link::armWatchdog(const std::string& peer, const SessionPtr& sess, const std::string& reason,
                       base::Clock::Duration after) {
  std::weak_ptr<Link> self = weak_from_this();
  std::weak_ptr<Handle> armed = sess;
  // An expired weak pointer looks the same as one that never pointed anywhere, so it is noted
  // separately whether a session was given.
  const bool withSession = sess != nullptr;
  base::Timer old;
  {
    std::lock_guard lock(mu_);
    // Each arming gets a new id. A timer that was already due when it was replaced finds another
    // id and does nothing.
    const uint64_t id = ++nextWatchdog_;
    std::optional<Watchdog>& slot = peers_[peer].watchdog;
    if (slot) old = std::move(slot->timer);
    Watchdog& w = slot ? *slot : slot.emplace();
    w.id = id;
    // Created under mu_, which watchdogExpired also takes, so the callback can't look at the slot
    // before id and timer are both in it.
    w.timer = clock_.AfterFunc(after, [self, peer, id, withSession, armed, reason, after] {
      if (auto l = self.lock()) l->watchdogExpired(peer, id, withSession, armed, reason, after);
    });
  }
  // Stopped only now that mu_ is free, because the timer's own callback needs that mutex.
  old.Stop();
}

void Link::disarmWatchdog(const std::string& peer) {
  base::Timer old;
  {
    std::lock_guard lock(mu_);
    Peer* p = findPeer(peer);
    if (!p || !p->watchdog) return;
    old = std::move(p->watchdog->timer);
    p->watchdog.reset();
  }
  old.Stop();
}

void Link::watchdogExpired(const std::string& peer, uint64_t id, bool withSession,
                           const std::weak_ptr<Handle>& armed, const std::string& reason,
                           base::Clock::Duration after) {
  // Receives the expired timer, so that it is destroyed at the end of the function and not under
  // mu_.
  base::Timer self_timer;
  // Copies of sessions live outside the lock: `was` may be the last reference.
  SessionPtr cur, was;
  // An answering session that was connected ends here (its restart found no
  // path): no connection attempt failed.
  bool ended = false;
  {
    std::lock_guard lock(mu_);
    Peer* p = findPeer(peer);
    // A timer that was replaced or stopped after it fell due stays silent.
    if (!p || !p->watchdog || p->watchdog->id != id) return;
    self_timer = std::move(p->watchdog->timer);
    p->watchdog.reset();
    cur = p->session;
    was = armed.lock();
    // Armed with a session, it acts only while that very session is current; armed without one,
    // for the password exchange, only while there is still none.
    if (withSession ? (was == nullptr || cur != was) : cur != nullptr) return;
    ended = was && !was->offering() && p->up.has_value();
  }
  cur.reset();
  const auto waited = std::chrono::duration_cast<std::chrono::seconds>(after);
  base::Logf("link: %s no conectó en %s (%s); se abandona", peer, waited, reason);
  if (ended) {
    // As at its "failed": the viewer is told, this side gets OnClosed.
    teardown(peer, was, true);
    return;
  }
  // Gives up this reference, so that dropSession isn't kept from releasing the session.
  was.reset();
  // A failed attempt forgets the key as well; the bye then tells the other side to stop waiting.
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
    Kept& k = kept_[peer];
    // The time is stored with the kept record, so the throttle is per peer and outlasts a dropped
    // session. A call that comes too soon is discarded, not postponed.
    if (k.lastReset && now - *k.lastReset < kRestartThrottle) return;
    k.lastReset = now;
  }
  // The session's signalling thread cannot wait for the restart's outcome:
  // the closer task makes it there, so that a failure is reported.
  if (onStackThread)
    restartLater(peer, sess);
  else
    restartNow(peer, sess);
}

// If the session was taken out meanwhile, Restart returns an error and only a log line results.
void Link::restartNow(const std::string& peer, const SessionPtr& sess) {
  if (auto st = sess->Restart(); !st) base::Logf("link: %s sin reinicio (%v)", peer, st.error());
}

void Link::RestartICE(const std::string& peer) {
  if (SessionPtr sess = current(peer)) maybeRestart(peer, sess, false);
}

// Removes the peer's whole record and returns its session. Extracting the map node under the lock
// is cheap, and its contents are destroyed after it.
Link::SessionPtr Link::takeSession(const std::string& peer) {
  decltype(peers_)::node_type gone;
  {
    std::lock_guard lock(mu_);
    gone = peers_.extract(peer);
  }
  // The rest of the record, its timer with it, goes outside the lock.
  return gone ? std::move(gone.mapped().session) : nullptr;
}

// Ends the connection without calling a handler and leaves the key in kept_; teardown is the
// variant that removes both and reports it.
void Link::dropSession(const std::string& peer) {
  if (SessionPtr sess = takeSession(peer)) endSession(sess);
}

void Link::endSession(const SessionPtr& sess, bool close) {
  std::shared_ptr<PeerSession> s = sess->take();
  // Whoever takes the session first ends it; a second attempt finds nothing to do.
  if (!s) return;
  if (close) s->Close();
  // A call is still inside. Waiting here would never end if this thread were itself within that
  // call, so the closer waits and releases instead.
  if (sess->idle()) return;  // `s` goes here
  {
    std::lock_guard lock(closeMu_);
    closing_.push_back({closeJob::kRelease, sess, std::move(s), {}});
  }
  closeCv_.notify_all();
}

// Ends a session together with the peer's kept key and fires OnClosed, provided the session is
// still the current one.
void Link::teardown(const std::string& peer, const SessionPtr& sess, bool bye) {
  decltype(peers_)::node_type gone;
  decltype(kept_)::node_type kept;
  {
    std::lock_guard lock(mu_);
    auto it = peers_.find(peer);
    // Lets only the first caller through: a "closed" caused by the close below finds the record
    // gone, so OnClosed isn't fired twice.
    if (it == peers_.end() || it->second.session != sess) return;
    gone = peers_.extract(it);
    kept = kept_.extract(peer);
  }
  // Outside the lock: the timer stops, the key is wiped.
  gone = {};
  kept = {};
  if (bye) {
    protocol::Signal sig;
    sig.kind = kind::kBye;
    signal(peer, std::move(sig));
  }
  endSession(sess);
  if (auto h = handlers(); h->OnClosed) h->OnClosed(peer);
}

void Link::clearPake(const std::string& peer) {
  std::lock_guard lock(mu_);
  if (Kept* k = findKept(peer)) k->forgetPake();
}

// Ends the connection at the user's wish. The key is kept, and OnClosed isn't fired from here.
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
    closing_.push_back({closeJob::kClose, std::move(sess), nullptr, {}});
  }
  closeCv_.notify_all();
}

void Link::restartLater(const std::string& peer, const SessionPtr& sess) {
  {
    std::lock_guard lock(closeMu_);
    closing_.push_back({closeJob::kRestart, sess, nullptr, peer});
  }
  closeCv_.notify_all();
}

// Runs the closer's jobs one at a time, in the order they were queued.
void Link::closeLoop(std::stop_token st) {
  for (;;) {
    closeJob job;
    {
      std::unique_lock lock(closeMu_);
      // Cleared only now, after the last job has released its session, so Settle returns with
      // nothing half done.
      closingBusy_ = false;
      closeCv_.notify_all();
      // On a stop request the wait returns at once, but jobs still queued are finished first.
      // Settle waits on the same condition variable, hence notify_all.
      closeCv_.wait(lock, st, [&] { return !closing_.empty(); });
      if (closing_.empty()) return;  // stopped with nothing left
      job = std::move(closing_.front());
      closing_.pop_front();
      // Set under the same lock as the pop, so Settle can't see an empty queue while the job is
      // still to run.
      closingBusy_ = true;
    }
    switch (job.kind) {
      case closeJob::kRestart:
        restartNow(job.peer, job.sess);
        break;
      case closeJob::kClose:
        // Empty if another path has already ended the session; then only the wait remains.
        job.held = job.sess->take();
        // Its "closed" finds it no longer current: no handler fires.
        if (job.held) job.held->Close();
        [[fallthrough]];
      case closeJob::kRelease:
        // A call that was inside it (a send of another task) keeps it until
        // it returns; the release is made here all the same.
        job.sess->waitIdle();
        break;
    }
    job.held.reset();
    job.sess.reset();
  }
}

// Waits until the queue is empty and no job is running. Don't call it from a job on the closer
// thread: it would wait for itself.
void Link::Settle() {
  std::unique_lock lock(closeMu_);
  closeCv_.wait(lock, [&] { return closing_.empty() && !closingBusy_; });
}

// --- Data and queries ----------------------------------------------------------

base::Status Link::Send(const std::string& peer, const std::string& label, std::span<const uint8_t> data) {
  // The shared pointer keeps the handle alive after mu_ is released, so a slow send doesn't hold
  // up other peers. The queries below work the same way.
  SessionPtr sess = current(peer);
  if (!sess) return base::Fail(kNoSession);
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
  // Without a session there is no video that could have stalled, so the answer is true, as in
  // Handle.
  return sess ? sess->VideoAlive() : true;
}

double Link::RTTms(const std::string& peer) {
  SessionPtr sess = current(peer);
  return sess ? sess->RTTms() : 0;
}

std::string Link::Name(const std::string& peer) {
  std::lock_guard lock(mu_);
  Peer* p = findPeer(peer);
  return p ? p->name : std::string();
}

// --- Settings ------------------------------------------------------------------

void Link::SetName(const std::string& name) {
  std::lock_guard lock(mu_);
  selfName_ = name;
}

void Link::SetOTP(std::function<std::string()> otp) {
  // The function is stored, not its result; handlePakeA calls it when a viewer tries to prove the
  // password.
  std::lock_guard lock(mu_);
  otp_ = std::move(otp);
}

void Link::SetForceRelay(bool on) {
  std::lock_guard lock(mu_);
  // Changes the template only; a running session keeps the configuration it was created with.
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
  // Converted before the lock is taken and logged after it is released, so mu_ covers only the
  // swap of lists.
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
  // Rebuilt from both lists each time, so a new announcement replaces the old one: with 1 local
  // server, announcing 2 and later 1 gives 3 and then 2 entries.
  cfg_.ICEServers = baseICE_;
  cfg_.ICEServers.insert(cfg_.ICEServers.end(), srvICE_.begin(), srvICE_.end());
  const size_t n = cfg_.ICEServers.size();
  if (n == 0)
    return "⚠️  link: sin servidores ICE (ni STUN ni TURN): solo se generarán candidatos host, así que solo "
           "podrás conectar dentro de la misma red local. Configura STUN/TURN en Ajustes o arranca la "
           "señalización con -turn-secret/-turn-url/-stun-url.";
  // One TURN address is enough. Without any, peers whose networks allow no direct path can't
  // connect, which the returned line points out.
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
  // The failure count belongs to the Link, not to a peer: failures from different viewers add up,
  // and a verified offer from any of them is noted as a success for all.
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
