// The session's data channels: registration, messages, sending with a
// bounded queue.
#include "rtc/session_impl.h"

namespace talvo::rtc {

using base::Errorf;
using base::Fail;
using base::Logf;
using base::Status;

namespace {

// The library closes a data channel once about 16 MiB wait in its queue; stay
// clear of that and refuse the message instead.
constexpr uint64_t kMaxBufferedBytes = 15u << 20;

}  // namespace

void Session::Impl::Channel::OnStateChange() {
  auto impl = owner.lock();
  if (!impl || dc->state() != webrtc::DataChannelInterface::kOpen) return;
  Logf("rtc[%s]: DataChannel %q abierto", impl->shared->peerID, label);
  if (auto fn = impl->shared->callback(&Callbacks::OnOpen)) fn(label);
}

void Session::Impl::Channel::OnMessage(const webrtc::DataBuffer& buf) {
  auto impl = owner.lock();
  if (!impl) return;
  if (auto fn = impl->shared->callback(&Callbacks::OnData))
    fn(label, std::vector<uint8_t>(buf.data.cdata(), buf.data.cdata() + buf.data.size()));
}

void Session::Impl::registerChannel(::rtc::scoped_refptr<webrtc::DataChannelInterface> dc) {
  auto ch = std::make_shared<Channel>();
  ch->owner = weak_from_this();
  ch->label = dc->label();
  ch->dc = dc;
  {
    std::lock_guard lock(mu);
    channels[ch->label] = ch;
    allChannels.push_back(ch);
  }
  dc->RegisterObserver(ch.get());
  // It may have opened before the observer was in place.
  if (dc->state() == webrtc::DataChannelInterface::kOpen) ch->OnStateChange();
}

void Session::Impl::OnDataChannel(::rtc::scoped_refptr<webrtc::DataChannelInterface> dc) {
  if (!closed) registerChannel(dc);
}

Status Session::SendData(const std::string& label, std::span<const uint8_t> data) {
  ::rtc::scoped_refptr<webrtc::DataChannelInterface> dc;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->channels.find(label);
    if (it != impl_->channels.end()) dc = it->second->dc;
  }
  if (!dc) return Fail(Errorf("canal %q no disponible", label));
  // Check and send in one step on the signalling thread, so that no other
  // sender fills the queue in between.
  return onSignaling([&]() -> Status {
    if (dc->state() != webrtc::DataChannelInterface::kOpen)
      return Fail(Errorf("canal %q no está abierto (%s)", label,
                         webrtc::DataChannelInterface::DataStateString(dc->state())));
    uint64_t queued = dc->buffered_amount();
    if (queued + data.size() > kMaxBufferedBytes)
      return Fail(Errorf("canal %q saturado: %d bytes en cola", label, queued));
    if (!dc->Send(webrtc::DataBuffer(::rtc::CopyOnWriteBuffer(data.data(), data.size()), true)))
      return Fail(Errorf("canal %q: el envío falló", label));
    return {};
  });
}

uint64_t Session::BufferedAmount(const std::string& label) {
  ::rtc::scoped_refptr<webrtc::DataChannelInterface> dc;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->channels.find(label);
    if (it != impl_->channels.end()) dc = it->second->dc;
  }
  return dc ? dc->buffered_amount() : 0;
}

}  // namespace talvo::rtc
