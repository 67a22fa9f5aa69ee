// The SCTP transport of the data channels: the stack's own dcsctp transport,
// with socket options tuned for bulk transfers between two installations.
//
// The packaged stack checks the consistency of its outstanding data on every
// chunk it sends, at a cost that grows with the data in flight: with the
// default 5 MiB receive window a bulk transfer on a fast path spends most of
// the network thread in that check. Only the windows change; packets, streams
// and channels stay as they were.
#include <media/sctp/dcsctp_transport.h>
#include <net/dcsctp/public/dcsctp_socket_factory.h>
#include <system_wrappers/include/clock.h>

#include "rtc/session_impl.h"

namespace talvo::rtc {

namespace {

// The window the receiver offers (and so the data a sender keeps in flight):
// 256 KiB fill 50 ms at 5 MB/s, where the default 5 MiB make every chunk sent
// on a fast path cost a walk over thousands of chunks in flight.
constexpr size_t kReceiveWindow = 256 * 1024;
// The window after a loss that fast retransmission repairs does not fall below
// this many packets (about 37 KB), so that a random loss of a few percent on a
// long path does not bring the transfer down to a few packets per round trip;
// a timeout still starts again from one packet.
constexpr size_t kMinCwndMtus = 32;

void tune(dcsctp::DcSctpOptions& o) {
  o.max_receiver_window_buffer_size = kReceiveWindow;
  o.cwnd_mtus_min = kMinCwndMtus;
}

class TunedSocketFactory : public dcsctp::DcSctpSocketFactory {
 public:
  std::unique_ptr<dcsctp::DcSctpSocketInterface> Create(absl::string_view logPrefix,
                                                        dcsctp::DcSctpSocketCallbacks& callbacks,
                                                        std::unique_ptr<dcsctp::PacketObserver> observer,
                                                        const dcsctp::DcSctpOptions& options) override {
    dcsctp::DcSctpOptions o = options;
    tune(o);
    return dcsctp::DcSctpSocketFactory::Create(logPrefix, callbacks, std::move(observer), o);
  }
};

class SctpFactory : public webrtc::SctpTransportFactoryInterface {
 public:
  explicit SctpFactory(::rtc::Thread* network) : network_(network) {}
  std::unique_ptr<cricket::SctpTransportInternal> CreateSctpTransport(::rtc::PacketTransportInternal* channel) override {
    return std::make_unique<webrtc::DcSctpTransport>(network_, channel, webrtc::Clock::GetRealTimeClock(),
                                                     std::make_unique<TunedSocketFactory>());
  }

 private:
  ::rtc::Thread* network_;
};

}  // namespace

std::unique_ptr<webrtc::SctpTransportFactoryInterface> NewSctpFactory(::rtc::Thread* network) {
  return std::make_unique<SctpFactory>(network);
}

}  // namespace talvo::rtc
