// The SCTP transport of the data channels: the stack's own dcsctp transport,
// with socket options tuned for bulk transfers between two installations.
//
// The packaged stack checks the consistency of its outstanding data on every
// chunk it sends, at a cost that grows with the data in flight: with the
// default 5 MiB receive window a bulk transfer on a fast path spends most of
// the network thread in that check. Only the windows change; packets, streams
// and channels on the wire stay as they were.
#include <media/sctp/dcsctp_transport.h>
#include <net/dcsctp/public/dcsctp_socket_factory.h>
#include <p2p/base/dtls_transport_internal.h>
#include <system_wrappers/include/clock.h>

#include <algorithm>

#include "rtc/session_impl.h"

namespace talvo::rtc {

namespace {

// The window the receiver offers bounds the data a sender keeps in flight. It
// is sized to the path when the association starts: the data of a 16 MB/s
// stream over the round trip ICE measured, and at least 256 KiB, which a
// loopback or LAN path fills with a few hundred chunks in flight where the
// default 5 MiB make every chunk sent cost a walk over thousands.
constexpr size_t kMinReceiveWindow = 256 * 1024;
constexpr size_t kMaxReceiveWindow = 4 * 1024 * 1024;
constexpr size_t kWindowBytesPerRttMs = 16 * 1024;
// The window after a loss that fast retransmission repairs does not fall below
// this many packets (about 56 KB, what a handful of TCP connections start
// with), so that a random loss of 1 % on a 50 ms path still moves a file at
// 1 MB/s instead of a few packets per round trip. A retransmission timeout,
// what a congested path that drops bursts brings, still starts again from one
// packet.
constexpr size_t kMinCwndMtus = 48;

// The first timers of the association (INIT, COOKIE, the first data before
// SCTP measured anything) start from the round trip ICE measured rather than
// from a second: a lost handshake packet on a lossy path costs a few round
// trips instead of seconds of exponential back-off.
constexpr int kMinFirstTimeoutMs = 100;
constexpr int kFirstTimeoutRtts = 4;

void timeFirstTimers(dcsctp::DcSctpOptions& o, std::optional<int> rttMs) {
  if (!rttMs || *rttMs < 0) return;
  auto fit = [&](dcsctp::DurationMs def) {
    return dcsctp::DurationMs(std::min(*def, std::max(kMinFirstTimeoutMs, kFirstTimeoutRtts * *rttMs)));
  };
  o.t1_init_timeout = fit(o.t1_init_timeout);
  o.t1_cookie_timeout = fit(o.t1_cookie_timeout);
  o.rto_initial = fit(o.rto_initial);
}

size_t receiveWindowFor(std::optional<int> rttMs) {
  if (!rttMs || *rttMs <= 0) return kMinReceiveWindow;
  return std::clamp(static_cast<size_t>(*rttMs) * kWindowBytesPerRttMs, kMinReceiveWindow, kMaxReceiveWindow);
}

// How long the DTLS server's side waits for the peer's first packet before it
// starts the association itself, for peers that only ever answer: longer than
// the client's DTLS retransmissions take to bring the last flight after two
// losses of it (1 s, then 2 s more).
constexpr dcsctp::DurationMs kServerWaitsForPeer(4000);
// The id of that wait: the stack's own timers number theirs from 1 in the
// upper half.
constexpr dcsctp::TimeoutID kServerWaitTimeout(~uint64_t{0});

// A socket that makes the stack's socket only when the association starts
// (the first Connect, packet or message), once ICE has measured the path, so
// that its window fits the path. Until then it answers as a closed socket.
//
// The side that is the DTLS server finishes its handshake a flight before the
// client, and a packet it sends until the client has the last flight is held
// by the client's DTLS and handed over with any others held with it: the
// stack takes two held records for one truncated message and fails the
// connection. So that side starts the association only once the peer's first
// packet has shown that the peer's handshake is done, or, for a peer that
// never starts one, after a wait.
class PathSizedSocket : public dcsctp::DcSctpSocketInterface {
 public:
  PathSizedSocket(std::string logPrefix, dcsctp::DcSctpSocketCallbacks& callbacks,
                  std::unique_ptr<dcsctp::PacketObserver> observer, const dcsctp::DcSctpOptions& options,
                  std::function<std::optional<int>()> rtt, std::function<bool()> dtlsServer)
      : logPrefix_(std::move(logPrefix)),
        callbacks_(callbacks),
        observer_(std::move(observer)),
        options_(options),
        rtt_(std::move(rtt)),
        dtlsServer_(std::move(dtlsServer)) {
    options_.cwnd_mtus_min = kMinCwndMtus;
    options_.max_receiver_window_buffer_size = kMinReceiveWindow;
  }
  ~PathSizedSocket() override { stopWaiting(); }

  void ReceivePacket(::rtc::ArrayView<const uint8_t> data) override {
    // A start held back for the peer's first packet goes ahead before that
    // packet is handled, as it would have without the wait: answering a
    // peer's start without one of its own, the stack never completed an
    // association with every peer (talvo.exe's stack resent its cookie for
    // good).
    const bool held = wait_ != nullptr;
    heard_ = true;
    stopWaiting();
    if (held) socket().Connect();
    socket().ReceivePacket(data);
  }
  void HandleTimeout(dcsctp::TimeoutID id) override {
    if (id == kServerWaitTimeout) {
      if (!wait_) return;
      stopWaiting();
      socket().Connect();
      return;
    }
    if (real_) real_->HandleTimeout(id);
  }
  void Connect() override {
    if (heard_ || !dtlsServer_()) return socket().Connect();
    if (wait_) return;
    wait_ = callbacks_.CreateTimeout(webrtc::TaskQueueBase::DelayPrecision::kLow);
    wait_->Start(kServerWaitsForPeer, kServerWaitTimeout);
  }
  void RestoreFromState(const dcsctp::DcSctpSocketHandoverState& state) override { socket().RestoreFromState(state); }
  void Shutdown() override {
    if (real_) real_->Shutdown();
  }
  void Close() override {
    if (real_) real_->Close();
  }
  dcsctp::SocketState state() const override {
    if (wait_) return dcsctp::SocketState::kConnecting;
    return real_ ? real_->state() : dcsctp::SocketState::kClosed;
  }
  const dcsctp::DcSctpOptions& options() const override { return real_ ? real_->options() : options_; }
  void SetMaxMessageSize(size_t size) override {
    options_.max_message_size = size;
    if (real_) real_->SetMaxMessageSize(size);
  }
  void SetStreamPriority(dcsctp::StreamID id, dcsctp::StreamPriority priority) override {
    if (real_) return real_->SetStreamPriority(id, priority);
    priorities_[id] = priority;
  }
  dcsctp::StreamPriority GetStreamPriority(dcsctp::StreamID id) const override {
    if (real_) return real_->GetStreamPriority(id);
    auto it = priorities_.find(id);
    return it != priorities_.end() ? it->second : options_.default_stream_priority;
  }
  dcsctp::SendStatus Send(dcsctp::DcSctpMessage message, const dcsctp::SendOptions& opts) override {
    return socket().Send(std::move(message), opts);
  }
  dcsctp::ResetStreamsStatus ResetStreams(::rtc::ArrayView<const dcsctp::StreamID> streams) override {
    return socket().ResetStreams(streams);
  }
  size_t buffered_amount(dcsctp::StreamID id) const override { return real_ ? real_->buffered_amount(id) : 0; }
  size_t buffered_amount_low_threshold(dcsctp::StreamID id) const override {
    if (real_) return real_->buffered_amount_low_threshold(id);
    auto it = lowThresholds_.find(id);
    return it != lowThresholds_.end() ? it->second : 0;
  }
  void SetBufferedAmountLowThreshold(dcsctp::StreamID id, size_t bytes) override {
    if (real_) return real_->SetBufferedAmountLowThreshold(id, bytes);
    lowThresholds_[id] = bytes;
  }
  absl::optional<dcsctp::Metrics> GetMetrics() const override {
    return real_ ? real_->GetMetrics() : absl::optional<dcsctp::Metrics>();
  }
  dcsctp::HandoverReadinessStatus GetHandoverReadiness() const override {
    return real_ ? real_->GetHandoverReadiness() : dcsctp::HandoverReadinessStatus();
  }
  absl::optional<dcsctp::DcSctpSocketHandoverState> GetHandoverStateAndClose() override {
    return socket().GetHandoverStateAndClose();
  }

 private:
  void stopWaiting() {
    if (!wait_) return;
    wait_->Stop();
    wait_.reset();
  }

  dcsctp::DcSctpSocketInterface& socket() {
    if (real_) return *real_;
    std::optional<int> rtt = rtt_();
    options_.max_receiver_window_buffer_size = receiveWindowFor(rtt);
    timeFirstTimers(options_, rtt);
    dcsctp::DcSctpSocketFactory factory;
    real_ = factory.Create(logPrefix_, callbacks_, std::move(observer_), options_);
    for (auto& [id, p] : priorities_) real_->SetStreamPriority(id, p);
    for (auto& [id, n] : lowThresholds_) real_->SetBufferedAmountLowThreshold(id, n);
    return *real_;
  }

  std::string logPrefix_;
  dcsctp::DcSctpSocketCallbacks& callbacks_;
  std::unique_ptr<dcsctp::PacketObserver> observer_;
  dcsctp::DcSctpOptions options_;
  std::function<std::optional<int>()> rtt_;
  std::function<bool()> dtlsServer_;
  std::unique_ptr<dcsctp::DcSctpSocketInterface> real_;
  // The server side's wait for the peer's first packet, while it runs.
  std::unique_ptr<dcsctp::Timeout> wait_;
  bool heard_ = false;
  std::map<dcsctp::StreamID, dcsctp::StreamPriority> priorities_;
  std::map<dcsctp::StreamID, size_t> lowThresholds_;
};

class PathSizedSocketFactory : public dcsctp::DcSctpSocketFactory {
 public:
  explicit PathSizedSocketFactory(::rtc::PacketTransportInternal* channel) : channel_(channel) {}
  std::unique_ptr<dcsctp::DcSctpSocketInterface> Create(absl::string_view logPrefix,
                                                        dcsctp::DcSctpSocketCallbacks& callbacks,
                                                        std::unique_ptr<dcsctp::PacketObserver> observer,
                                                        const dcsctp::DcSctpOptions& options) override {
    // The transport under the data channels is the DTLS transport over ICE.
    auto* dtls = dynamic_cast<cricket::DtlsTransportInternal*>(channel_);
    std::function<std::optional<int>()> rtt = [dtls]() -> std::optional<int> {
      if (!dtls || !dtls->ice_transport()) return std::nullopt;
      auto r = dtls->ice_transport()->GetRttEstimate();
      return r ? std::optional<int>(*r) : std::nullopt;
    };
    std::function<bool()> dtlsServer = [dtls] {
      ::rtc::SSLRole role;
      return dtls && dtls->GetDtlsRole(&role) && role == ::rtc::SSL_SERVER;
    };
    return std::make_unique<PathSizedSocket>(std::string(logPrefix), callbacks, std::move(observer), options,
                                             std::move(rtt), std::move(dtlsServer));
  }

 private:
  ::rtc::PacketTransportInternal* channel_;
};

class SctpFactory : public webrtc::SctpTransportFactoryInterface {
 public:
  explicit SctpFactory(::rtc::Thread* network) : network_(network) {}
  std::unique_ptr<cricket::SctpTransportInternal> CreateSctpTransport(::rtc::PacketTransportInternal* channel) override {
    return std::make_unique<webrtc::DcSctpTransport>(network_, channel, webrtc::Clock::GetRealTimeClock(),
                                                     std::make_unique<PathSizedSocketFactory>(channel));
  }

 private:
  ::rtc::Thread* network_;
};

}  // namespace

std::unique_ptr<webrtc::SctpTransportFactoryInterface> NewSctpFactory(::rtc::Thread* network) {
  return std::make_unique<SctpFactory>(network);
}

}  // namespace talvo::rtc
