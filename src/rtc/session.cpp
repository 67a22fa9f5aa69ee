// The session's set-up, negotiation, trickled candidates, connection states
// and shutdown.
#include <api/audio_codecs/builtin_audio_decoder_factory.h>
#include <api/audio_codecs/builtin_audio_encoder_factory.h>
#include <api/call/call_factory_interface.h>
#include <api/task_queue/default_task_queue_factory.h>
#include <api/transport/field_trial_based_config.h>
#include <media/engine/webrtc_media_engine.h>
#include <modules/audio_processing/include/audio_processing.h>
#include <modules/audio_device/include/fake_audio_device.h>
#include <rtc_base/logging.h>
#include <rtc_base/ssl_adapter.h>
#include <system_wrappers/include/field_trial.h>

#include <future>
#include <nlohmann/json.hpp>

#include "base/heap.h"
#include "rtc/session_impl.h"

namespace talvo::rtc {

using base::Errorf;
using base::Fail;
using base::Logf;
using base::Status;

namespace {

// Host: every keyframe request of the viewer reaches the pipeline, which
// limits keyframes itself.
// Sender: pace at a multiple of the target that empties a frame in a few ms,
// into a socket buffer that holds a keyframe's burst (the stack's 64 KiB
// loses packets of large frames before they leave; the kernel may cap it).
// Sender: when more is in flight than the congestion window holds (feedback
// late, as on a busy machine), lower the target, which the pipeline follows,
// instead of the stack's default of dropping frames: ours arrive encoded, and
// each one dropped costs a keyframe.
constexpr char kFieldTrials[] =
    "WebRTC-KeyframeInterval/min_keyframe_send_interval_ms:0/"
    "WebRTC-SendBufferSizeBytes/1048576/"
    "WebRTC-Video-Pacing/factor:8.0,max_delay:500ms/"
    "WebRTC-CongestionWindow/QueueSize:350,MinBitrate:30000,DropFrame:false/";

// Process-wide switches for tests. Session::New reads them while it sets up the factory and the
// connection, so a change reaches only sessions created afterwards.
std::atomic<bool> gLoopback{false};
// Zero leaves the stack's own ICE timeouts in place. SetICEFailAfterForTesting otherwise stores at
// least 1000.
std::atomic<int64_t> gICEFailAfterMs{0};

// What all sessions of the process share. Each session has its own network and worker threads, but
// they meet on this one signalling thread.
struct Runtime {
  webrtc::FakeAudioDeviceModule audio;  // sessions carry no audio
  std::unique_ptr<::rtc::Thread> signaling;
};

// The shared signalling thread lives as long as the process.
Runtime& runtime() {
  // The initialiser of a function's static runs once, even when several threads create their first
  // session together. The object is held by a bare pointer and never deleted, so no destructor
  // stops the signalling thread while the process exits.
  static Runtime* rt = [] {
    webrtc::field_trial::InitFieldTrialsFromString(kFieldTrials);
    // The stack's own diagnostics stay out of the program's log.
    ::rtc::LogMessage::LogToDebug(::rtc::LS_NONE);
    ::rtc::LogMessage::SetLogToStderr(false);
    ::rtc::InitializeSSL();
    // Created after the field trials and SSL are set up, so that no thread of ours runs the stack
    // before its global state is ready.
    auto* r = new Runtime;
    r->signaling = ::rtc::Thread::Create();
    r->signaling->SetName("talvo-rtc-signaling", nullptr);
    r->signaling->Start();
    return r;
  }();
  return *rt;
}

// The stack's usual factory, with our codecs, our SCTP transports and a call
// that hears only of the sent packets it accounts for.
::rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> newFactory(Session::Impl& impl, Runtime& rt) {
  // The threads passed here are borrowed: impl and rt own them, and they must outlive the factory.
  // Session::Impl::shutdown therefore drops the factory before the threads.
  webrtc::PeerConnectionFactoryDependencies deps;
  deps.network_thread = impl.network.get();
  deps.worker_thread = impl.worker.get();
  deps.signaling_thread = rt.signaling.get();
  deps.task_queue_factory = webrtc::CreateDefaultTaskQueueFactory();
  deps.call_factory = NewCallFactory();
  deps.event_log_factory = NewPacketTap(impl.shared);
  deps.trials = std::make_unique<webrtc::FieldTrialBasedConfig>();
  deps.socket_factory = impl.network->socketserver();
  deps.sctp_factory = NewSctpFactory(impl.network.get());

  // The media engine borrows the task queue factory and the trials through raw pointers. Moving
  // deps at the end moves only the owning pointers, so the objects stay at the same address and
  // the factory keeps them alive.
  cricket::MediaEngineDependencies media;
  media.task_queue_factory = deps.task_queue_factory.get();
  // The module is a member of Runtime, which is never freed, so it outlasts every factory that
  // refers to it.
  media.adm = ::rtc::scoped_refptr<webrtc::AudioDeviceModule>(&rt.audio);
  media.audio_encoder_factory = webrtc::CreateBuiltinAudioEncoderFactory();
  media.audio_decoder_factory = webrtc::CreateBuiltinAudioDecoderFactory();
  media.audio_processing = webrtc::AudioProcessingBuilder().Create();
  media.video_encoder_factory = NewEncoderFactory(impl.shared);
  media.video_decoder_factory = NewDecoderFactory(impl.shared);
  media.trials = deps.trials.get();
  deps.media_engine = cricket::CreateMediaEngine(std::move(media));
  return webrtc::CreateModularPeerConnectionFactory(std::move(deps));
}

// An empty setting means VP9. The name is compared exactly, case included, when Session::New
// checks it against the supported codecs.
std::string sendMime(const Config& cfg) { return cfg.VideoCodec.empty() ? "video/VP9" : cfg.VideoCodec; }

// ---------------------------------------------------------------------------
// Small adapters from the stack's observer interfaces to functions.

class CreateDescObserver : public webrtc::CreateSessionDescriptionObserver {
 public:
  using Fn = std::function<void(webrtc::RTCErrorOr<std::unique_ptr<webrtc::SessionDescriptionInterface>>)>;
  // Success and failure both arrive through the one function, as a result that holds either the
  // description or the error.
  explicit CreateDescObserver(Fn fn) : fn_(std::move(fn)) {}
  void OnSuccess(webrtc::SessionDescriptionInterface* desc) override {
    // The stack hands over ownership of the raw pointer here. Wrapping it at once frees the
    // description even if the function returns early.
    fn_(std::unique_ptr<webrtc::SessionDescriptionInterface>(desc));
  }
  void OnFailure(webrtc::RTCError e) override { fn_(std::move(e)); }

 private:
  Fn fn_;
};

class SetLocalObserver : public webrtc::SetLocalDescriptionObserverInterface {
 public:
  explicit SetLocalObserver(std::function<void(webrtc::RTCError)> fn) : fn_(std::move(fn)) {}
  void OnSetLocalDescriptionComplete(webrtc::RTCError e) override { fn_(std::move(e)); }

 private:
  std::function<void(webrtc::RTCError)> fn_;
};

class SetRemoteObserver : public webrtc::SetRemoteDescriptionObserverInterface {
 public:
  explicit SetRemoteObserver(std::function<void(webrtc::RTCError)> fn) : fn_(std::move(fn)) {}
  void OnSetRemoteDescriptionComplete(webrtc::RTCError e) override { fn_(std::move(e)); }

 private:
  std::function<void(webrtc::RTCError)> fn_;
};

}  // namespace

::rtc::Thread* signalingThread() { return runtime().signaling.get(); }

// A string_view need not end in a zero byte, so the copy goes by its length.
std::string str(absl::string_view s) { return std::string(s.data(), s.size()); }

// Some stack errors carry no text. The name of the error's type stands in for it, so that a
// failure never shows up as an empty message.
base::Error stackError(const webrtc::RTCError& e) {
  std::string msg = e.message();
  if (msg.empty()) msg = str(webrtc::ToString(e.type()));
  return base::Error(msg);
}

bool isH264(const std::string& mime) { return mime == "video/H264"; }

// The ceiling is 125 % of the configured rate and the floor 50 %, with the start at the ceiling:
// 8000 kbps gives 4, 10 and 10 Mbit/s for min, start and max. Zero or a negative rate gives a
// ceiling of 1 Mbit/s. The arithmetic is in 64 bits, so a huge setting is capped at INT32_MAX
// instead of overflowing.
Rates ratesFor(int kbps) {
  int64_t k = kbps;
  int64_t max = k * 5000 / 4;
  if (max <= 0 || max > INT32_MAX) max = max <= 0 ? 1'000'000 : INT32_MAX;
  int64_t min = k * 1000 / 2;
  if (min < 100'000) min = 100'000;
  // The floor of 100 kbit/s can exceed a small ceiling, and min must not be above max: 50 kbps
  // gives a ceiling of 62,500, a floor raised to 100,000, then lowered to 62,500.
  if (min > max) min = max;
  return Rates{static_cast<int>(min), static_cast<int>(max), static_cast<int>(max)};
}

bool loopbackCandidates() { return gLoopback.load(); }

// --- negotiation, all on the signalling thread ----------------------------

void Session::Impl::sendDescription(bool offer, bool iceRestart, Done done) {
  webrtc::PeerConnectionInterface::RTCOfferAnswerOptions opts;
  opts.ice_restart = iceRestart;
  // The observers can outlive the session, since the stack holds them until it has finished. A
  // weak reference lets the session go meanwhile, and each callback then reports a closed session
  // instead of touching it.
  std::weak_ptr<Impl> weak = weak_from_this();
  auto obs = ::rtc::make_ref_counted<CreateDescObserver>(
      [weak, offer, done](webrtc::RTCErrorOr<std::unique_ptr<webrtc::SessionDescriptionInterface>> r) {
        auto self = weak.lock();
        if (!self || self->closed) return done(Fail("sesión cerrada"));
        if (!r.ok()) return done(Fail(stackError(r.error())));
        auto desc = r.MoveValue();
        std::string sdp;
        desc->ToString(&sdp);
        // The stack leaves receiver reference time reports off unless the
        // codec asks for them; without them the viewer, which sends no media,
        // never learns the round trip and waits a fixed 100 ms before asking
        // again for a retransmission that was lost as well.
        if (std::string with = WithRrtr(sdp); with != sdp) {
          // If the stack cannot parse the changed text, desc and sdp both stay as they were. They
          // are replaced together because the peer must receive the same text that is set locally.
          webrtc::SdpParseError perr;
          if (auto munged = webrtc::CreateSessionDescription(desc->GetType(), with, &perr)) {
            desc = std::move(munged);
            sdp = std::move(with);
          } else {
            Logf("rtc[%s]: SDP con rrtr rechazado: %s", self->peer(), perr.description);
          }
        }
        auto setObs = ::rtc::make_ref_counted<SetLocalObserver>([weak, offer, sdp, done](webrtc::RTCError e) {
          auto self = weak.lock();
          if (!self) return done(Fail("sesión cerrada"));
          if (!e.ok()) return done(Fail(stackError(e)));
          // The limits are applied once the answer is in place. A failure is only logged, as the
          // negotiation itself succeeded.
          if (!offer) {
            if (auto st = self->applySendLimits(); !st) Logf("rtc[%s]: límites de vídeo: %v", self->peer(), st.error());
          }
          protocol::Signal sig;
          sig.kind = offer ? protocol::kind::kOffer : protocol::kind::kAnswer;
          sig.sdp = sdp;
          // The description goes out before the queued candidates, so the peer gets it ahead of
          // those that belong to it.
          if (self->send) self->send(sig);
          self->releaseCandidates();
          done({});
        });
        // Setting the local description starts the gathering of candidates, which may arrive
        // before the observer above runs. OnIceCandidate queues them while descSent is still
        // false.
        self->pc->SetLocalDescription(std::move(desc), setObs);
      });
  if (offer)
    pc->CreateOffer(obs.get(), opts);
  else
    pc->CreateAnswer(obs.get(), opts);
}

// Used for offers and answers alike. Text that does not parse is refused before the connection is
// touched, so its state stays as it was.
void Session::Impl::applyRemote(webrtc::SdpType type, const std::string& sdp, Done done) {
  webrtc::SdpParseError perr;
  auto desc = webrtc::CreateSessionDescription(type, sdp, &perr);
  if (!desc) {
    return done(Fail(Errorf("SDP inválido: %s (línea %q)", perr.description, perr.line)));
  }
  std::weak_ptr<Impl> weak = weak_from_this();
  auto obs = ::rtc::make_ref_counted<SetRemoteObserver>([weak, done](webrtc::RTCError e) {
    auto self = weak.lock();
    if (!self) return done(Fail("sesión cerrada"));
    if (!e.ok()) return done(Fail(stackError(e)));
    // Candidates that came ahead of the description are added before done, so for an offer they
    // are in place before the answer is created.
    self->drainRemote();
    done({});
  });
  pc->SetRemoteDescription(std::move(desc), obs);
}

// Applies the offer, adds the video track if this side sends, and then answers. The track has to
// be there before the answer is created, or the answer would not announce it. The caller's done is
// passed on to sendDescription, so it reports the whole exchange and not just the first step.
void Session::Impl::handleOffer(const std::string& sdp, Done done) {
  std::weak_ptr<Impl> weak = weak_from_this();
  applyRemote(webrtc::SdpType::kOffer, sdp, [weak, done](Status st) {
    auto self = weak.lock();
    if (!st) return done(st);
    if (!self) return done(Fail("sesión cerrada"));
    if (self->cfg.SendVideo) {
      if (auto v = self->ensureVideoTrack(); !v) return done(v);
    }
    self->sendDescription(false, false, done);
  });
}

// Setting the flag and taking the queue under one lock means that a candidate either lands in the
// queue taken here or sees descSent and is sent directly. None is left behind in the queue.
void Session::Impl::releaseCandidates() {
  std::vector<std::string> queued;
  {
    std::lock_guard lock(mu);
    descSent = true;
    queued.swap(outCands);
  }
  // Sent outside the lock, because send is the caller's function and may take its time or call
  // back into the session.
  for (auto& c : queued) sendCandidate(c);
}

void Session::Impl::sendCandidate(const std::string& json) {
  protocol::Signal sig;
  sig.kind = protocol::kind::kCandidate;
  sig.candidate = json;
  if (send) send(sig);
}

// The counterpart of releaseCandidates for the other direction: once hasRemote is set,
// handleCandidate adds candidates directly instead of queueing them.
void Session::Impl::drainRemote() {
  std::vector<std::unique_ptr<webrtc::IceCandidateInterface>> queued;
  {
    std::lock_guard lock(mu);
    queued.swap(pending);
    hasRemote = true;
  }
  // A candidate that the stack refuses is logged and the rest still go in, since one usable path
  // is enough to connect.
  for (auto& c : queued) {
    if (!pc->AddIceCandidate(c.get()))
      Logf("rtc: AddICECandidate pendiente: %v", base::Error("el candidato no se pudo añadir"));
  }
}

// Takes the JSON form that browsers use for a candidate. The text is required; sdpMid and
// sdpMLineIndex may be absent or null, and then stay empty and 0. Wrong types throw inside the try
// block and come back as an error.
Status Session::Impl::handleCandidate(const std::string& raw) {
  std::string text, mid;
  int index = 0;
  try {
    auto j = nlohmann::json::parse(raw);
    if (!j.is_object()) return Fail("candidato ICE inválido: no es un objeto JSON");
    text = j.at("candidate").get<std::string>();
    if (j.contains("sdpMid") && !j["sdpMid"].is_null()) mid = j["sdpMid"].get<std::string>();
    if (j.contains("sdpMLineIndex") && !j["sdpMLineIndex"].is_null()) index = j["sdpMLineIndex"].get<int>();
  } catch (const std::exception& e) {
    return Fail(Errorf("candidato ICE inválido: %s", e.what()));
  }
  webrtc::SdpParseError perr;
  std::unique_ptr<webrtc::IceCandidateInterface> cand(webrtc::CreateIceCandidate(mid, index, text, &perr));
  if (!cand) return Fail(Errorf("candidato ICE inválido: %s", perr.description));
  // The lock covers the test of hasRemote and the push together. Otherwise drainRemote could empty
  // the queue between the two, and the candidate would stay in pending.
  std::lock_guard lock(mu);
  if (!hasRemote) {
    pending.push_back(std::move(cand));
    return {};
  }
  if (!pc->AddIceCandidate(cand.get())) return Fail("el candidato ICE no se pudo añadir");
  return {};
}

// --- PeerConnectionObserver (signalling thread) ---------------------------

void Session::Impl::OnIceCandidate(const webrtc::IceCandidateInterface* c) {
  // Candidates that still arrive once closeNow has begun are dropped.
  if (!c || closed) return;
  std::string line;
  if (!c->ToString(&line)) {
    Logf("rtc: marshal candidato: %v", base::Error("el candidato no se pudo escribir"));
    return;
  }
  // The ordered variant writes the keys in the order they are set here, where the plain json type
  // would sort them.
  nlohmann::ordered_json j;
  j["candidate"] = line;
  j["sdpMid"] = c->sdp_mid();
  j["sdpMLineIndex"] = c->sdp_mline_index();
  const std::string& ufrag = c->candidate().username();
  if (ufrag.empty())
    j["usernameFragment"] = nullptr;
  else
    j["usernameFragment"] = ufrag;
  std::string json;
  try {
    // dump throws on text that is not valid UTF-8. It is caught here so that no exception passes
    // into the stack that made the call.
    json = j.dump();
  } catch (const std::exception& e) {
    Logf("rtc: marshal candidato: %v", base::Error(e.what()));
    return;
  }
  {
    std::lock_guard lock(mu);
    // The peer has no description yet, so the candidate waits for releaseCandidates. The direct
    // send below happens after the lock is released.
    if (!descSent) {
      outCands.push_back(std::move(json));
      return;
    }
  }
  sendCandidate(json);
}

void Session::Impl::OnIceConnectionChange(webrtc::PeerConnectionInterface::IceConnectionState s) {
  Logf("rtc[%s]: estado ICE = %s", peer(), str(webrtc::PeerConnectionInterface::AsString(s)));
}

void Session::Impl::OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState s) {
  std::string name = str(webrtc::PeerConnectionInterface::AsString(s));
  // The packets of the remote track stop with the connection, until an ICE
  // restart brings the path back.
  if (s == webrtc::PeerConnectionInterface::PeerConnectionState::kFailed &&
      videoEnded("la conexión se perdió (failed)", false) && !trackEnded)
    watchRevival(shared->rxState().media);
  // Remembers an outage until the next connected state, which clears the flag and asks for one
  // keyframe. The first connection of a session finds the flag false and asks for none, and
  // disconnected followed by failed still counts as one outage.
  if (s == webrtc::PeerConnectionInterface::PeerConnectionState::kDisconnected ||
      s == webrtc::PeerConnectionInterface::PeerConnectionState::kFailed)
    pathWasDown = true;
  else if (s == webrtc::PeerConnectionInterface::PeerConnectionState::kConnected && std::exchange(pathWasDown, false))
    keyframeAfterOutage("conexión recuperada");
  reportState(name);
}

// Closing can be reported twice, by the stack's own state change and by closeNow, so closed is
// passed on only once. Other states pass each time they occur.
void Session::Impl::reportState(const std::string& name) {
  if (name == "closed") {
    if (closedReported) return;
    closedReported = true;
  }
  Logf("rtc[%s]: estado conexión = %s", peer(), name);
  if (name == "connected") {
    fireVideoSend();
    reportPath();
    // An ICE restart can bring the connected state again. The flag keeps a second round-trip watch
    // from starting beside the first.
    if (!rttWatched) {
      rttWatched = true;
      watchRTT(false);
    }
  }
  if (auto fn = shared->callback(&Callbacks::OnState)) fn(name);
}

// --- shutdown --------------------------------------------------------------

void Session::Impl::closeNow() {
  if (closed) return;
  // Set before pc->Close(), so that callbacks raised during the close already see a closed
  // session. closed belongs to the signalling thread, while closing is atomic and can be set from
  // other threads.
  closed = true;
  closing.store(true);
  pc->Close();
  reportState("closed");
}

// Full teardown, on the signalling thread. The order matters: observers are unregistered before
// the objects they point to go away, and then everything is released from the top down.
void Session::Impl::shutdown() {
  closeNow();
  // The tracks hold raw pointers to these watches, so each one is unregistered before clear
  // destroys it.
  for (auto& w : watches) w->track->UnregisterObserver(w.get());
  watches.clear();
  // The lists are emptied under the lock but the observers unregistered outside it, so that a
  // channel callback waiting for mu cannot block against this thread.
  std::vector<std::shared_ptr<Channel>> all;
  {
    std::lock_guard lock(mu);
    all.swap(allChannels);
    channels.clear();
    vidTrack = nullptr;
  }
  for (auto& ch : all) ch->dc->UnregisterObserver();
  // The connection goes before its factory, and the factory before the worker and network threads
  // that both of them run on.
  pc = nullptr;
  factory = nullptr;
  worker = nullptr;
  network = nullptr;
  // The connection's threads and buffers are gone.
  base::ReleaseFreeHeapSoon();
}

namespace {

using Impl = Session::Impl;

// Runs op on the signalling thread. From another thread, waits for its result
// (`call` names the waiting call for the thread rule's check); on the
// signalling thread itself it cannot wait: a closed session is refused at
// once, later failures are logged.
Status runNegotiation(const std::shared_ptr<Impl>& impl, const char* call, const char* what,
                      std::function<void(const std::shared_ptr<Impl>&, Done)> op) {
  if (signalingThread()->IsCurrent()) {
    if (impl->closed) return Fail("sesión cerrada");
    std::string peer = impl->peer();
    std::string step = what;
    // The negotiation may finish after this function has returned, so the log texts are copied
    // into the callback instead of referring to impl or to the caller's arguments.
    op(impl, [peer, step](Status st) {
      if (!st) Logf("rtc[%s]: %s: %v", peer, step, st.error());
    });
    return {};
  }
  auto st = awaitFromSignaling<Status>(call, kNegotiationTimeout, [&](const Done& done) {
    if (impl->closed) return done(Fail("sesión cerrada"));
    op(impl, done);
  });
  // An empty outer result means the wait ran out. The inner Status is the negotiation's own
  // outcome, good or bad.
  if (!st) return Fail(Errorf("rtc: %s no terminó en %v", what, kNegotiationTimeout));
  return *st;
}

}  // namespace

// ---------------------------------------------------------------------------

void SetLoopbackCandidatesForTesting(bool on) { gLoopback.store(on); }

// Zero or less turns the override off, and anything else is raised to at least a second: 300 ms
// becomes 1000, which Session::New turns into an unwritable timeout of 400 ms and an inactive
// timeout of 1000 ms.
void SetICEFailAfterForTesting(std::chrono::milliseconds after) {
  gICEFailAfterMs.store(after.count() <= 0 ? 0 : std::max<int64_t>(after.count(), 1000));
}

Session::Session(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}

Session::~Session() {
  if (!impl_) return;
  {
    // Cleared first, under the lock that SetCallbacks takes, so that the shutdown below does not
    // report its closed state to an owner that is being destroyed.
    std::lock_guard lock(impl_->shared->cbMu);
    impl_->shared->cb = Callbacks{};
  }
  if (mustNotWaitForSignaling()) {
    // Possibly inside one of the connection's own callbacks, or in one of
    // the stack's on another thread, which the shutdown may wait for: finish
    // later.
    signalingThread()->PostTask([impl = std::move(impl_)] { impl->shutdown(); });
    return;
  }
  // Waits until the shutdown is done. impl_ is reset inside the task so that this reference is
  // dropped on the signalling thread, where the connection's objects are used.
  waitForSignaling("Session::~Session", [&] {
    impl_->shutdown();
    impl_.reset();
  });
}

// Builds the session in stages: process-wide runtime, codec check, the session's two threads, then
// factory and connection on the signalling thread. A Session object exists only if all of them
// succeed, so its methods can rely on pc being set.
base::Result<std::shared_ptr<Session>> Session::New(Config cfg, std::string peerID, SendFunc send) {
  Runtime& rt = runtime();
  auto impl = std::make_shared<Impl>();
  impl->shared->peerID = std::move(peerID);
  // Read from cfg before cfg is moved into impl below.
  impl->shared->sendMime = sendMime(cfg);
  if (impl->shared->sendMime != "video/VP9" && impl->shared->sendMime != "video/H264")
    return Fail(Errorf("códec de vídeo no soportado: %s", impl->shared->sendMime));
  impl->send = std::move(send);
  impl->cfg = std::move(cfg);

  // The network thread needs a socket server to wait on sockets, and newFactory takes that server
  // as its socket factory. The worker does no socket I/O and is a plain thread.
  impl->network = ::rtc::Thread::CreateWithSocketServer();
  impl->network->SetName("talvo-rtc-network", nullptr);
  impl->worker = ::rtc::Thread::Create();
  impl->worker->SetName("talvo-rtc-worker", nullptr);
  if (!impl->network->Start() || !impl->worker->Start()) return Fail("no se pudieron iniciar los hilos WebRTC");

  auto status = onSignaling("Session::New", [&]() -> Status {
    impl->factory = newFactory(*impl, rt);
    if (!impl->factory) return Fail("no se pudo crear la fábrica WebRTC");
    webrtc::PeerConnectionFactoryInterface::Options opts;
    // By default the stack ignores loopback interfaces. An empty mask lets them produce
    // candidates, so two sessions on one machine can connect without any network. The options must
    // be set before the connection is created.
    if (loopbackCandidates()) opts.network_ignore_mask = 0;
    impl->factory->SetOptions(opts);

    webrtc::PeerConnectionInterface::RTCConfiguration rc;
    rc.sdp_semantics = webrtc::SdpSemantics::kUnifiedPlan;
    for (const auto& s : impl->cfg.ICEServers) {
      webrtc::PeerConnectionInterface::IceServer is;
      is.urls = s.urls;
      is.username = s.username;
      is.password = s.credential;
      rc.servers.push_back(std::move(is));
    }
    // With ForceRelay only TURN candidates are used, so a configuration without a TURN server
    // cannot connect.
    rc.type = impl->cfg.ForceRelay ? webrtc::PeerConnectionInterface::kRelay : webrtc::PeerConnectionInterface::kAll;
    rc.continual_gathering_policy = webrtc::PeerConnectionInterface::GATHER_ONCE;
    if (const int64_t fail = gICEFailAfterMs.load(); fail > 0) {
      // A pair turns unwritable after its checks go unanswered for 40 % of
      // the time, and inactive (the transport "failed" once none is left)
      // at the whole of it; checks go out at least every 200 ms meanwhile.
      rc.ice_unwritable_timeout = static_cast<int>(fail * 2 / 5);
      rc.ice_unwritable_min_checks = 3;
      rc.ice_inactive_timeout = static_cast<int>(fail);
      rc.ice_check_interval_weak_connectivity = 200;
    }

    // The connection keeps impl as a raw observer pointer, so impl has to outlive pc. Both the
    // shutdown and the failure path below release pc while impl still exists.
    webrtc::PeerConnectionDependencies deps(impl.get());
    auto pc = impl->factory->CreatePeerConnectionOrError(rc, std::move(deps));
    if (!pc.ok()) return Fail(stackError(pc.error()));
    impl->pc = pc.MoveValue();

    Rates r = ratesFor(impl->cfg.VideoBitrateKbps);
    webrtc::BitrateSettings bs;
    bs.min_bitrate_bps = r.min;
    bs.start_bitrate_bps = r.start;
    bs.max_bitrate_bps = r.max;
    if (auto e = impl->pc->SetBitrate(bs); !e.ok()) return Fail(stackError(e));
    return {};
  });
  // Stages may have failed halfway, so whatever exists is released here in the same order as in
  // shutdown, again on the signalling thread.
  if (!status) {
    onSignaling("Session::New", [&] {
      impl->pc = nullptr;
      impl->factory = nullptr;
      impl->worker = nullptr;
      impl->network = nullptr;
    });
    return Fail(status.error());
  }
  return std::shared_ptr<Session>(new Session(std::move(impl)));
}

// Replaces the whole set: a callback left empty in cb is no longer called, even if it was set
// before.
void Session::SetCallbacks(Callbacks cb) {
  std::lock_guard lock(impl_->shared->cbMu);
  impl_->shared->cb = std::move(cb);
}

const std::string& Session::peerID() const { return impl_->peer(); }

Status Session::Offer(std::vector<std::string> labels) {
  if (labels.empty()) labels.push_back("control");
  {
    std::lock_guard lock(impl_->mu);
    // Marks this side as the one allowed to call Restart.
    impl_->offerer = true;
  }
  // Channels and the video transceiver are created before the offer because it describes only what
  // exists by then. Each call adds new channels, so a later renegotiation of the path goes through
  // Restart instead.
  Status made = onSignaling("Session::Offer", [&]() -> Status {
    if (impl_->closed) return Fail("sesión cerrada");
    for (const auto& label : labels) {
      // The default settings give an ordered, reliable channel.
      webrtc::DataChannelInit init;
      auto dc = impl_->pc->CreateDataChannelOrError(label, &init);
      if (!dc.ok()) return Fail(stackError(dc.error()));
      impl_->registerChannel(dc.MoveValue());
    }
    if (impl_->cfg.RecvVideo) {
      webrtc::RtpTransceiverInit init;
      // The offering side only receives video. The other side adds its track in handleOffer when
      // it is set to send.
      init.direction = webrtc::RtpTransceiverDirection::kRecvOnly;
      auto t = impl_->pc->AddTransceiver(cricket::MEDIA_TYPE_VIDEO, init);
      if (!t.ok()) return Fail(stackError(t.error()));
    }
    return {};
  });
  if (!made) return made;
  return runNegotiation(impl_, "Session::Offer", "oferta", [](const std::shared_ptr<Impl>& s, Done d) {
    s->sendDescription(true, false, std::move(d));
  });
}

// Sends a new offer with fresh ICE credentials on the same connection, so that a lost path can be
// found again without recreating channels or tracks.
Status Session::Restart() {
  {
    std::lock_guard lock(impl_->mu);
    if (!impl_->offerer) return Fail("Restart solo válido en el oferente");
  }
  Logf("rtc[%s]: reiniciando ICE", impl_->peer());
  return runNegotiation(impl_, "Session::Restart", "reinicio ICE", [](const std::shared_ptr<Impl>& s, Done d) {
    s->sendDescription(true, true, std::move(d));
  });
}

// Entry point for what the peer's send produced. For an offer, a waiting caller gets the result
// once the answer has been handed to send; for an answer, once it is applied and the queued
// candidates are drained.
Status Session::HandleSignal(const protocol::Signal& sig) {
  if (sig.kind == protocol::kind::kOffer) {
    // Copied into the closure so that the operation does not depend on how long the caller keeps
    // sig.
    std::string sdp = sig.sdp;
    return runNegotiation(impl_, "Session::HandleSignal", "oferta remota", [sdp](const std::shared_ptr<Impl>& s, Done d) {
      s->handleOffer(sdp, std::move(d));
    });
  }
  if (sig.kind == protocol::kind::kAnswer) {
    std::string sdp = sig.sdp;
    return runNegotiation(impl_, "Session::HandleSignal", "respuesta remota", [sdp](const std::shared_ptr<Impl>& s, Done d) {
      s->applyRemote(webrtc::SdpType::kAnswer, sdp, std::move(d));
    });
  }
  if (sig.kind == protocol::kind::kCandidate) {
    // Adding a candidate completes in one call, so it needs no observer and no negotiation
    // timeout.
    return onSignaling("Session::HandleSignal", [&]() -> Status {
      if (impl_->closed) return Fail("sesión cerrada");
      return impl_->handleCandidate(sig.candidate);
    });
  }
  return Fail(Errorf("señal desconocida: %s", sig.kind));
}

Status Session::Close() {
  // Set on the calling thread before anything is posted or waited for, so that code checking
  // closing learns of the close without waiting for the signalling thread.
  impl_->closing.store(true);
  if (mustNotWaitForSignaling()) {
    // Inside a callback of the connection, or of the stack on another of its
    // threads, which the close may wait for: close right after, on the
    // signalling thread.
    std::weak_ptr<Impl> weak = impl_;
    // The weak reference does not prolong the session's life. If it is destroyed first, its own
    // shutdown has already closed the connection and this task finds nothing to do.
    signalingThread()->PostTask([weak] {
      if (auto self = weak.lock()) self->closeNow();
    });
    return {};
  }
  waitForSignaling("Session::Close", [&] { impl_->closeNow(); });
  return {};
}

}  // namespace talvo::rtc
