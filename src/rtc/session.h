// A WebRTC session with one remote installation: negotiation, trickled ICE
// candidates, data channels by label, connection states, the outgoing video
// handle on the host and the received video on the viewer.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "protocol/protocol.h"

namespace talvo::rtc {

// One STUN or TURN server as the connection uses it.
struct ICEServer {
  std::vector<std::string> urls;
  std::string username;
  std::string credential;  // password credential

  bool operator==(const ICEServer&) const = default;
};

// The configuration of one session.
struct Config {
  std::vector<ICEServer> ICEServers;
  bool ForceRelay = false;    // relay-only ICE transport policy
  bool SendVideo = false;     // this side sends the video track (host)
  bool RecvVideo = false;     // this side receives video (viewer)
  int VideoBitrateKbps = 0;   // seeds the bandwidth estimator
  std::string VideoCodec;     // "video/H264" or "video/VP9"; empty = "video/VP9"
};

// Emits one signal produced by the session (offer, answer, candidate).
// Called with no lock of the session held, on the task that produced it.
using SendFunc = std::function<void(const protocol::Signal&)>;

// The outgoing video of one session (host side). Safe to call from one
// pipeline task while the stack reports keyframe requests.
class VideoOut {
 public:
  virtual ~VideoOut() = default;
  // Sends one encoded frame (VP9, or H.264 Annex B, as configured) lasting
  // durMs milliseconds, and returns once the stack has taken it. A frame the
  // stack drops before it leaves (closed connection, network paused) still
  // reports success and makes the next KeyframeRequested true, since the
  // frames after it cannot be decoded; only a keyframe dropped before the
  // session's first frame left, while the stack has no bitrate yet, is
  // offered again for up to 1 s. An empty frame is an error.
  // H.264 arrives with a four-byte start code before every NAL unit.
  virtual base::Status Send(std::span<const uint8_t> frame, int durMs) = 0;
  // True when the receiver asked for a keyframe since the last call (true on
  // the first call of a new handle); reading clears the request.
  virtual bool KeyframeRequested() = 0;
  // The congestion-control target in kbit/s; 0 before the estimator exists.
  virtual int TargetBitrateKbps() = 0;
  // Has `f` called whenever a keyframe request is noted (a picture-loss
  // indication or full intra request from the receiver, or a frame lost on
  // the way out), right after the request that KeyframeRequested reads; an
  // empty `f` clears it. `f` runs on the task that noted the request (the
  // stack's threads, or Send's caller), with no lock of the handle held: it
  // must be short, must not block, and must not take a lock that is held
  // while calling into the handle. A function replaced or cleared may still
  // run once, on a task that took it just before. Safe from any task.
  virtual void OnKeyframeRequest(std::function<void()> f) = 0;
};

// Callbacks of a session; each is optional. They run on the stack's
// signalling task with no lock of the session held, so they may call back into
// any session. OnVideoFrame and OnVideoCodec run on the stack's decoding task
// instead: they must only hand the frame on, neither block nor wait for
// anything; of a session they may call only what never waits
// (RequestKeyframe, VideoAlive, RTTms, SendData, BufferedAmount) and Close. A
// session closed or released there closes later, on the signalling thread.
struct Callbacks {
  std::function<void(const std::string& label, std::vector<uint8_t> data)> OnData;
  std::function<void(const std::string& label)> OnOpen;
  // A channel that was open closed: the peer closed it, or the association
  // that carries it ended. Not for the channels the session's own Close ends.
  std::function<void(const std::string& label)> OnClose;
  // "new", "connecting", "connected", "disconnected", "failed" or "closed".
  std::function<void(const std::string& state)> OnState;
  // Host: the video handle, once per session at the first "connected".
  std::function<void(std::shared_ptr<VideoOut>)> OnVideoSendReady;
  // Viewer: one reassembled encoded frame.
  std::function<void(std::vector<uint8_t> frame)> OnVideoFrame;
  // Viewer: MIME type of the received video ("video/VP9" or "video/H264"),
  // right before the first frame of a track, and again only when the codec
  // of the track changes.
  std::function<void(const std::string& mime)> OnVideoCodec;
  // At every "connected": whether the path is relayed and "local/remote"
  // candidate types such as "host/srflx".
  std::function<void(bool relayed, const std::string& detail)> OnPath;
};

// One peer connection. Calling order: New, then Offer (offering side) or
// HandleSignal with the first offer (answering side); HandleSignal for every
// further signal; SendData and the queries at any time; Close at the end.
// Every method is safe to call from any task, including the callbacks.
class Session {
 public:
  // Builds the connection; sends nothing yet.
  static base::Result<std::shared_ptr<Session>> New(Config cfg, std::string peerID, SendFunc send);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Installs the callbacks (replacing earlier ones). Set them before Offer or
  // the first HandleSignal so that no event is missed.
  void SetCallbacks(Callbacks cb);

  // Offering side: creates one data channel per label ("control" when none),
  // the receive-only video transceiver when RecvVideo, and sends the offer.
  base::Status Offer(std::vector<std::string> labels);
  // Offering side only: sends a new offer with new ICE credentials; on the
  // answering side fails with "Restart solo válido en el oferente".
  base::Status Restart();
  // Applies one signal from the peer: "offer", "answer" or "candidate".
  base::Status HandleSignal(const protocol::Signal& sig);

  // Sends the bytes as one binary message, after those taken before on the
  // same channel; "canal %q no disponible" for an unknown label. Queues the
  // message without waiting for the stack, and refuses it (with an error)
  // when the channel is not open, when it is larger than the association
  // carries, or rather than queue without bound.
  base::Status SendData(const std::string& label, std::span<const uint8_t> data);
  // Bytes taken by SendData on the channel and not yet sent; 0 for an unknown
  // label or a channel no longer open. Does not wait.
  uint64_t BufferedAmount(const std::string& label);
  // Closes the connection; the session then reports "closed". Returns once it
  // is closed. Where it cannot wait for the signalling thread (on it, in the
  // callbacks, or in OnVideoFrame and OnVideoCodec on the stack's decoding
  // task) it returns at once, the close under way: the session takes no new
  // request from then on and closes right after, on the signalling thread.
  // Succeeds in both cases: a session closed already stays closed.
  base::Status Close();

  // Viewer: asks the host for a keyframe; false before any track, after it
  // ended or once the session is closing. Never waits: the request goes out
  // from the signalling thread right after.
  bool RequestKeyframe();
  // Viewer: RTP packets received and frames delivered so far.
  std::pair<int64_t, int64_t> VideoRxStats();
  // Viewer: false once the remote video track has ended or the connection
  // failed; true before, and again once media flows after an ICE restart
  // brought the connection back.
  bool VideoAlive();
  // Round-trip time of the nominated candidate pair in ms, as the statistics
  // gave it within the last second; 0 when unmeasured. Never waits, so it
  // serves the callbacks too.
  double RTTms();

  const std::string& peerID() const;

  // Tests only: the connection's statistics as the stack writes them (JSON),
  // empty when they cannot be had.
  std::string StatsJSONForTesting();

  struct Impl;

 private:
  explicit Session(std::shared_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// Lets ICE gather candidates on loopback interfaces too (off by default), for
// tests that join two sessions on one machine without other networks.
void SetLoopbackCandidatesForTesting(bool on);

// Tests only: sessions created after this call take a connection that stays
// silent for `after` (at least 1 s) for lost, so that "failed" comes about
// that long into a cut instead of after the stack's own 15 s and more; zero
// restores the stack's times. "disconnected" keeps its time (2.5 s).
void SetICEFailAfterForTesting(std::chrono::milliseconds after);

// Tests only: host sessions created while this is on can lose frames on the
// way out, after the stack numbered them, as a network that loses a frame for
// good does.
void SetFrameLossForTesting(bool on);
// Tests only: the next n delta frames of the handle are lost (keyframes still
// go out). False when the handle cannot lose frames.
bool DropVideoFramesForTesting(VideoOut& out, int n);

// The list from the settings: a STUN entry when stunURL is set, then a TURN
// entry with its user and credential when turnURL is set.
std::vector<ICEServer> ICEServers(const std::string& stunURL, const std::string& turnURL,
                                  const std::string& turnUser, const std::string& turnCred);

// The list the signalling server announced, one entry per record.
std::vector<ICEServer> ICEServersFromProtocol(const std::vector<protocol::ICEServer>& list);

// The first "a=fingerprint:" value of the SDP in lower case ("sha-256 ab:..."),
// or "SDP sin fingerprint DTLS".
base::Result<std::string> FingerprintFromSDP(std::string_view sdp);

// The SDP with "a=rtcp-fb:<pt> rrtr" after the feedback lines of every video
// payload type that asks for nack and lacks it: RTCP receiver reference time
// reports, from which a receiver that sends no media learns the round trip
// (and so when to ask again for a retransmission that was lost too). Other
// lines and line ends are kept as they are.
std::string WithRrtr(std::string_view sdp);

}  // namespace talvo::rtc
