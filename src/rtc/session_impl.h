// What the files of the session share: the stack's headers, the state that
// the session, its video handle, encoder and decoder share, and the session's
// implementation. Only the rtc module's own files include this; every one of
// them is compiled with the stack's debug checks on.
//
// Threads: one signalling thread serves every session of the process, so a
// callback of one session may call any session without two signalling threads
// waiting on each other. Each session has its own network and worker threads
// (its packets and media do not queue behind another session's) and its own
// factory on them, so its encoder and decoder factories know their session and
// offer only its codec, and its peer connection has its own congestion
// controller. Every step that needs the peer connection runs on the
// signalling thread; callers on other threads wait for it, callers on that
// thread (the stack's callbacks) never wait.
#pragma once

#include <api/call/call_factory_interface.h>
#include <api/frame_transformer_interface.h>
#include <api/jsep.h>
#include <api/peer_connection_interface.h>
#include <api/rtc_event_log/rtc_event_log_factory_interface.h>
#include <api/transport/sctp_transport_factory_interface.h>
#include <api/video_codecs/video_decoder_factory.h>
#include <api/video_codecs/video_encoder_factory.h>
#include <rtc_base/thread.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/format.h"
#include "base/log.h"
#include "base/thread_rules.h"
#include "rtc/session.h"
#include "rtc/stream_end.h"

namespace talvo::rtc {

// How long a caller waits for the signalling thread to finish a negotiation
// step or to deliver the statistics.
constexpr auto kNegotiationTimeout = std::chrono::seconds(10);
constexpr auto kQueryTimeout = std::chrono::milliseconds(500);

// The shared signalling thread; it lives as long as the process.
::rtc::Thread* signalingThread();

// Loopback candidates for tests (SetLoopbackCandidatesForTesting).
bool loopbackCandidates();

std::string str(absl::string_view s);
base::Error stackError(const webrtc::RTCError& e);
bool isH264(const std::string& mime);

// Seed rates of the bandwidth estimator in bit/s, from the configured kbit/s.
struct Rates {
  int min, start, max;
};
Rates ratesFor(int kbps);

// The SDP format of our codecs.
webrtc::SdpVideoFormat formatFor(const std::string& mime);

using Done = std::function<void(base::Status)>;

// The one way to wait for the signalling thread, from any other thread:
// checks the thread rule first (base::CheckMayWait, `call` naming the waiting
// call), then runs fn there and returns its result. Never called on the
// signalling thread itself.
template <class F>
auto waitForSignaling(const char* call, F&& fn) {
  base::CheckMayWait(call);
  return signalingThread()->BlockingCall(std::forward<F>(fn));
}

// True where nothing may wait for the signalling thread without breaking the
// thread rule: on that thread, or inside a callback of the stack on one of its
// other threads, which the signalling thread may itself be waiting for. What
// must still happen there (a close, a release) is posted to the signalling
// thread instead.
inline bool mustNotWaitForSignaling() { return signalingThread()->IsCurrent() || base::InStackCallback(); }

// Runs fn on the signalling thread and returns its result: at once on that
// thread, through waitForSignaling from another.
template <class F>
auto onSignaling(const char* call, F&& fn) {
  if (signalingThread()->IsCurrent()) return fn();
  return waitForSignaling(call, std::forward<F>(fn));
}

// Starts on the signalling thread, through waitForSignaling, an operation that
// answers later: start(answer) runs there, and answer may be called there at
// once or later on any thread (only its first call counts). Waits up to
// `timeout` for the answer; nullopt when it does not come in time.
template <class T, class F>
std::optional<T> awaitFromSignaling(const char* call, std::chrono::milliseconds timeout, F&& start) {
  auto prom = std::make_shared<std::promise<T>>();
  auto fut = prom->get_future();
  auto once = std::make_shared<std::once_flag>();
  std::function<void(T)> answer = [prom, once](T v) {
    std::call_once(*once, [&] { prom->set_value(std::move(v)); });
  };
  waitForSignaling(call, [&] { start(answer); });
  if (fut.wait_for(timeout) != std::future_status::ready) return std::nullopt;
  return fut.get();
}

// ---------------------------------------------------------------------------
// State shared by the session, its video handle and its encoder and decoder,
// which the stack may keep a little longer than the session.

struct Shared {
  std::string peerID;
  std::string sendMime;

  base::Mutex cbMu;
  Callbacks cb;

  // Sending side.
  std::atomic<bool> kf{true};
  // Notes a keyframe request: sets kf, then calls the handle's hook.
  void keyframeWanted() {
    kf.store(true);
    std::shared_ptr<const std::function<void()>> f;
    {
      std::lock_guard lock(kfHookMu);
      f = kfHook;
    }
    if (f) (*f)();
  }
  base::Mutex kfHookMu;
  std::shared_ptr<const std::function<void()>> kfHook;  // VideoOut::OnKeyframeRequest's
  std::atomic<int64_t> targetBps{0};
  std::atomic<bool> haveEstimate{false};

  // Receiving side.
  std::atomic<int64_t> frames{0};
  std::atomic<int64_t> packets{0};
  base::Mutex codecMu;
  std::string lastCodec;  // reported for the current track; empty before

  // Stall check: set when a frame arrives complete after the last delivery,
  // cleared by the next delivery; stallGen tells one mark from the next.
  base::Mutex stallMu;
  bool stuck = false;
  uint64_t stallGen = 0;

  // Viewer: the packets of the received video as they come in, on the
  // stack's worker thread (rtp_watch.cpp).
  struct RxState {
    std::chrono::steady_clock::time_point last;  // the last packet, or the track's arrival
    bool midFrame;                               // the stream's newest packet left a frame open, or none came yet
    uint64_t serial;                             // tells one packet (or track) from the next
    uint64_t media;                              // packets of the media stream so far
  };
  void rtpArrived(uint32_t ssrc, uint16_t seq, uint32_t timestamp, bool marker, size_t payload);
  void rxStart();
  RxState rxState();
  // A frame the stack built: the media stream's SSRC (packets on any other
  // one repair losses), and a frame that no longer holds the stream open.
  void frameBuilt(uint32_t ssrc, uint32_t timestamp);
  // When the last retransmission came; the clock's epoch before any.
  std::chrono::steady_clock::time_point lastRepair();
  // Packets missing from the media stream since the last call, less the
  // retransmissions that came meanwhile; at least 1.
  int64_t takeLost();
  // The media stream came back from a silence of the stall time or more with
  // packets skipped: what the host sent while the path was down is lost, and
  // the frames after it wait for it. Holds until a frame is delivered;
  // `take` also clears it.
  bool gapAfterSilence(bool take = false);
  // A connectivity check sent on a candidate pair, or its answer. An answer
  // on a pair whose checks went unanswered for a second or more means the
  // path was down and is back: what the host sent meanwhile is lost, and on
  // a still screen nothing newer would show it. The receiving side reads
  // (and clears) it with `takePathBack`; the sending side is asked for a
  // keyframe at once, as by a request.
  void iceCheck(uint32_t pair, bool sent);
  bool takePathBack();

  // Host, tests only: delta frames still to lose on the way out.
  std::atomic<int> dropFrames{0};
  std::atomic<bool> canDrop{false};

  // A frame came in complete. Returns the mark to check later when it
  // starts one.
  std::optional<uint64_t> frameArrived() {
    std::lock_guard lock(stallMu);
    if (stuck) return std::nullopt;
    stuck = true;
    return ++stallGen;
  }
  // True when no frame was delivered since mark gen.
  bool stuckAt(uint64_t gen) {
    std::lock_guard lock(stallMu);
    return stuck && stallGen == gen;
  }
  // True (and the mark cleared) when no frame was delivered since mark gen.
  bool stillStuck(uint64_t gen) {
    std::lock_guard lock(stallMu);
    if (!stuck || stallGen != gen) return false;
    stuck = false;
    return true;
  }

  base::Mutex rxMu;
  std::chrono::steady_clock::time_point rxLast;
  bool rxMidFrame = true;
  uint64_t rxSerial = 0;
  uint64_t rxMedia = 0;
  std::optional<uint32_t> mediaSsrc;
  StreamEnd rxEnd;
  int64_t rxRepaired = 0;
  std::chrono::steady_clock::time_point rxRepairAt{};
  std::chrono::steady_clock::time_point rxMediaAt{};  // the media stream's last packet
  bool rxGap = false;                                 // gapAfterSilence
  // The first check since the last answer, per candidate pair.
  std::map<uint32_t, std::chrono::steady_clock::time_point> unanswered;
  bool pathBack = false;

  template <class F>
  F callback(F Callbacks::*member) {
    std::lock_guard lock(cbMu);
    return cb.*member;
  }

  // A frame the stack found decodable.
  void deliverFrame(const uint8_t* data, size_t size);
  // Reports the codec of the received frames: once per track, and again
  // only when it changes.
  void reportCodec(const std::string& mime);
  // A new remote track: its codec is reported afresh.
  void newTrack();
};

// The factories of one session's encoder and decoder.
std::unique_ptr<webrtc::VideoEncoderFactory> NewEncoderFactory(std::shared_ptr<Shared> shared);
std::unique_ptr<webrtc::VideoDecoderFactory> NewDecoderFactory(std::shared_ptr<Shared> shared);

// The connection's event log, which watches the packets it receives.
std::unique_ptr<webrtc::RtcEventLogFactoryInterface> NewPacketTap(std::shared_ptr<Shared> shared);
// Whether a compound RTCP packet holds a picture-loss indication or a full
// intra request.
bool HasKeyframeRequest(std::span<const uint8_t> rtcp);

// The stack's call, without the reports of sent packets that its congestion
// controller does not account for (call.cpp).
std::unique_ptr<webrtc::CallFactoryInterface> NewCallFactory();

// The data channels' SCTP transports of one session, on its network thread.
std::unique_ptr<webrtc::SctpTransportFactoryInterface> NewSctpFactory(::rtc::Thread* network);

// Hands every frame back unchanged; what it sees on the way is up to `seen`,
// which returns false to lose the frame. The stack registers its callbacks
// by SSRC.
class FrameTap : public webrtc::FrameTransformerInterface {
 public:
  using Seen = std::function<bool(webrtc::TransformableFrameInterface&)>;
  explicit FrameTap(Seen seen) : seen_(std::move(seen)) {}

  void Transform(std::unique_ptr<webrtc::TransformableFrameInterface> frame) override {
    base::StackCallbackScope inStack;
    if (!seen_(*frame)) return;
    ::rtc::scoped_refptr<webrtc::TransformedFrameCallback> cb;
    {
      std::lock_guard lock(mu_);
      auto it = sinks_.find(frame->GetSsrc());
      cb = it != sinks_.end() ? it->second : any_;
    }
    if (cb) cb->OnTransformedFrame(std::move(frame));
  }
  void RegisterTransformedFrameCallback(::rtc::scoped_refptr<webrtc::TransformedFrameCallback> cb) override {
    std::lock_guard lock(mu_);
    any_ = std::move(cb);
  }
  void RegisterTransformedFrameSinkCallback(::rtc::scoped_refptr<webrtc::TransformedFrameCallback> cb,
                                            uint32_t ssrc) override {
    std::lock_guard lock(mu_);
    sinks_[ssrc] = std::move(cb);
  }
  void UnregisterTransformedFrameCallback() override {
    std::lock_guard lock(mu_);
    any_ = nullptr;
  }
  void UnregisterTransformedFrameSinkCallback(uint32_t ssrc) override {
    std::lock_guard lock(mu_);
    sinks_.erase(ssrc);
  }

 private:
  Seen seen_;
  base::Mutex mu_;
  ::rtc::scoped_refptr<webrtc::TransformedFrameCallback> any_;
  std::map<uint32_t, ::rtc::scoped_refptr<webrtc::TransformedFrameCallback>> sinks_;
};

class VideoOutImpl;

struct Session::Impl : public webrtc::PeerConnectionObserver, public std::enable_shared_from_this<Session::Impl> {
  // One data channel. Messages to send wait in `outbox` until a task on the
  // signalling thread hands them to the stack in order, so that a sender
  // never waits for that thread; `queued` counts their bytes until the stack
  // has sent them, which bounds both queues together.
  struct Channel : public webrtc::DataChannelObserver, public std::enable_shared_from_this<Channel> {
    std::weak_ptr<Impl> owner;
    std::string label;
    ::rtc::scoped_refptr<webrtc::DataChannelInterface> dc;
    // The channel's state as last reported on the signalling thread.
    std::atomic<webrtc::DataChannelInterface::DataState> state{webrtc::DataChannelInterface::kConnecting};
    // Bytes taken by Send and not yet sent by the stack.
    std::atomic<uint64_t> queued{0};
    // The largest message the association carries, once open; 0 = unknown.
    std::atomic<uint64_t> maxMessage{0};
    bool opened = false;  // it reached kOpen; signalling thread

    base::Mutex outMu;
    std::vector<::rtc::CopyOnWriteBuffer> outbox;  // guarded by outMu
    bool posted = false;                           // a drain is due; guarded by outMu
    std::vector<::rtc::CopyOnWriteBuffer> batch;   // signalling thread
    bool draining = false;                         // signalling thread

    // Takes one message to send, or refuses it: the channel is not open, the
    // message is larger than the association carries, or the queue would pass
    // `maxQueued` bytes. Any thread.
    base::Status Send(std::span<const uint8_t> data, uint64_t maxQueued);
    // Bytes taken and not yet sent; 0 once the channel is no longer open.
    uint64_t Buffered() const;
    // Hands the outbox to the stack; signalling thread.
    void drain();

    void OnStateChange() override;
    void OnMessage(const webrtc::DataBuffer& buf) override;
    // The stack sent `sent` bytes of a message it had taken (signalling
    // thread, possibly inside dc->Send).
    void OnBufferedAmountChange(uint64_t sent) override { queued.fetch_sub(sent); }
  };

  // Watches the remote video track for its end.
  struct TrackWatch : public webrtc::ObserverInterface {
    std::weak_ptr<Impl> owner;
    ::rtc::scoped_refptr<webrtc::VideoTrackInterface> track;
    bool ended = false;
    void OnChanged() override;
  };

  Config cfg;
  SendFunc send;
  std::shared_ptr<Shared> shared = std::make_shared<Shared>();

  std::unique_ptr<::rtc::Thread> network;
  std::unique_ptr<::rtc::Thread> worker;
  ::rtc::scoped_refptr<webrtc::PeerConnectionFactoryInterface> factory;
  ::rtc::scoped_refptr<webrtc::PeerConnectionInterface> pc;

  base::Mutex mu;
  std::map<std::string, std::shared_ptr<Channel>> channels;
  std::vector<std::shared_ptr<Channel>> allChannels;  // every channel ever seen, for its observer
  std::vector<std::unique_ptr<webrtc::IceCandidateInterface>> pending;
  bool hasRemote = false;
  bool descSent = false;
  std::vector<std::string> outCands;
  bool offerer = false;
  std::shared_ptr<VideoOutImpl> videoOut;
  ::rtc::scoped_refptr<webrtc::RtpSenderInterface> sender;  // signalling thread
  bool videoFired = false;

  // Receiving side; the track itself is touched only on the signalling thread.
  std::atomic<bool> haveTrack{false};
  std::atomic<bool> vidDown{false};
  ::rtc::scoped_refptr<webrtc::VideoTrackInterface> vidTrack;  // guarded by mu
  std::vector<std::unique_ptr<TrackWatch>> watches;
  // The round trip of the nominated pair, read from the statistics once a
  // second from the first "connected" on (watchRTT); 0 while unmeasured.
  std::atomic<double> lastRTT{0};
  bool rttWatched = false;  // signalling thread
  std::optional<std::chrono::steady_clock::time_point> lastPLI;  // signalling thread
  std::optional<std::chrono::steady_clock::time_point> lastOutageAsk;  // signalling thread

  // Set by Close (any thread) and by the close itself: no new request is
  // taken.
  std::atomic<bool> closing{false};

  // Signalling thread only.
  bool closed = false;
  bool closedReported = false;

  ~Impl() override = default;

  const std::string& peer() const { return shared->peerID; }

  // Negotiation and candidates, all on the signalling thread (session.cpp).
  void sendDescription(bool offer, bool iceRestart, Done done);
  void applyRemote(webrtc::SdpType type, const std::string& sdp, Done done);
  void handleOffer(const std::string& sdp, Done done);
  void releaseCandidates();
  void sendCandidate(const std::string& json);
  void drainRemote();
  base::Status handleCandidate(const std::string& raw);
  void reportState(const std::string& name);
  void closeNow();
  void shutdown();

  // Data channels (channels.cpp).
  void registerChannel(::rtc::scoped_refptr<webrtc::DataChannelInterface> dc);

  // Outgoing video (video_send.cpp).
  base::Status ensureVideoTrack();
  base::Status applySendLimits();
  void fireVideoSend();

  // Incoming video (video_receive.cpp).
  void sendPLI();
  void requestPLI(const std::string& reason);
  void frameArrived();
  // Checks the stall mark `gen` of a complete frame after `after`.
  void checkHeld(uint64_t gen, std::chrono::milliseconds after);
  void scheduleStartupKeyframes(int step);
  // Repeats the request `gen` of RequestKeyframe, `left` more times at most,
  // while the media stream has no more than `media` packets.
  void repeatRequest(int gen, uint64_t media, int left);
  int askGen = 0;  // signalling thread
  // The connection came back after it was "disconnected": what the host sent
  // meanwhile is gone, and a still screen sends nothing that would show it.
  void keyframeAfterOutage(const std::string& reason);
  bool pathWasDown = false;  // signalling thread
  // Checks the received packets for a stall in the middle of a frame while
  // the track `gen` is the current one.
  void watchPackets(int gen);
  // The received video ended: `why` for the log line. False when it had
  // ended already, or no track had come.
  bool videoEnded(const std::string& why, bool eof);
  // The video ended with the connection rather than with its track: the
  // first media packet after `media` (an ICE restart brought the path back)
  // makes it live again.
  void watchRevival(uint64_t media);
  bool trackEnded = false;              // signalling thread
  int rxGen = 0;                        // signalling thread
  std::optional<uint64_t> stallSerial;  // signalling thread: the stall already asked for

  // Statistics (stats.cpp).
  void reportPath();
  // One query of the selected candidate pair; asked again a little later
  // while the transport names none yet, until `tries` run out or a newer
  // report (`pathGen`) or the close supersedes it.
  void queryPath(int gen, int tries);
  int pathGen = 0;  // signalling thread
  // Reads the round trip (now, or not before a second from now) and again
  // every second until the close. The first read is the path report's, at
  // "connected".
  void watchRTT(bool now);

  // PeerConnectionObserver, on the signalling thread.
  void OnSignalingChange(webrtc::PeerConnectionInterface::SignalingState) override {}
  void OnIceGatheringChange(webrtc::PeerConnectionInterface::IceGatheringState) override {}
  void OnRenegotiationNeeded() override {}
  void OnDataChannel(::rtc::scoped_refptr<webrtc::DataChannelInterface> dc) override;
  void OnIceCandidate(const webrtc::IceCandidateInterface* c) override;
  void OnIceConnectionChange(webrtc::PeerConnectionInterface::IceConnectionState s) override;
  void OnConnectionChange(webrtc::PeerConnectionInterface::PeerConnectionState s) override;
  void OnTrack(::rtc::scoped_refptr<webrtc::RtpTransceiverInterface> t) override;
};

}  // namespace talvo::rtc
