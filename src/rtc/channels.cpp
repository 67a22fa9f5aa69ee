// The session's data channels: registration, messages, sending with a
// bounded queue that no sender waits on.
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
  if (impl && dc->state() == webrtc::DataChannelInterface::kOpen && impl->pc) {
    // The stack closes a channel that is given a message larger than this.
    if (auto sctp = impl->pc->GetSctpTransport()) {
      if (auto max = sctp->Information().MaxMessageSize(); max && *max > 0)
        maxMessage.store(static_cast<uint64_t>(*max));
    }
  }
  const auto now = dc->state();
  state.store(now);
  if (!impl) return;
  if (now == webrtc::DataChannelInterface::kClosed && std::exchange(opened, false) && !impl->closing.load()) {
    Logf("rtc[%s]: DataChannel %q cerrado", impl->shared->peerID, label);
    if (auto fn = impl->shared->callback(&Callbacks::OnClose)) fn(label);
    return;
  }
  if (now != webrtc::DataChannelInterface::kOpen || std::exchange(opened, true)) return;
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
  ch->state.store(dc->state());
  if (dc->state() == webrtc::DataChannelInterface::kOpen) ch->OnStateChange();
}

void Session::Impl::OnDataChannel(::rtc::scoped_refptr<webrtc::DataChannelInterface> dc) {
  if (!closed) registerChannel(dc);
}

Status Session::Impl::Channel::Send(std::span<const uint8_t> data, uint64_t maxQueued) {
  auto st = state.load();
  if (st != webrtc::DataChannelInterface::kOpen)
    return Fail(
        Errorf("canal %q no está abierto (%s)", label, webrtc::DataChannelInterface::DataStateString(st)));
  if (uint64_t max = maxMessage.load(); max > 0 && data.size() > max)
    return Fail(Errorf("canal %q: mensaje de %d bytes, el máximo es %d", label, data.size(), max));
  // Reserve the bytes first, so that senders on several threads together
  // stay within the bound.
  uint64_t q = queued.load();
  do {
    if (q + data.size() > maxQueued) return Fail(Errorf("canal %q saturado: %d bytes en cola", label, q));
  } while (!queued.compare_exchange_weak(q, q + data.size()));
  bool post;
  {
    std::lock_guard lock(outMu);
    outbox.emplace_back(data.data(), data.size());
    post = !posted;
    posted = true;
  }
  ::rtc::Thread* sig = signalingThread();
  if (sig->IsCurrent())
    drain();
  else if (post)
    sig->PostTask([self = shared_from_this()] { self->drain(); });
  return {};
}

uint64_t Session::Impl::Channel::Buffered() const {
  return state.load() == webrtc::DataChannelInterface::kOpen ? queued.load() : 0;
}

void Session::Impl::Channel::drain() {
  // A send that fails closes the channel, which may call back in here.
  if (draining) return;
  draining = true;
  int failed = 0;
  for (;;) {
    {
      std::lock_guard lock(outMu);
      if (outbox.empty()) {
        posted = false;
        break;
      }
      batch.swap(outbox);
    }
    auto impl = owner.lock();
    for (auto& msg : batch) {
      const size_t n = msg.size();
      // The stack reports a message it took through OnBufferedAmountChange
      // once it sent it; one it refused is not queued any more.
      if (!impl || impl->closed || !dc->Send(webrtc::DataBuffer(std::move(msg), true))) {
        queued.fetch_sub(n);
        ++failed;
      }
    }
    batch.clear();
  }
  draining = false;
  if (failed > 0) {
    if (auto impl = owner.lock())
      Logf("rtc[%s]: canal %q: %d mensajes no se enviaron (%s)", impl->shared->peerID, label, failed,
           webrtc::DataChannelInterface::DataStateString(dc->state()));
  }
}

Status Session::SendData(const std::string& label, std::span<const uint8_t> data) {
  std::shared_ptr<Impl::Channel> ch;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->channels.find(label);
    if (it != impl_->channels.end()) ch = it->second;
  }
  if (!ch) return Fail(Errorf("canal %q no disponible", label));
  return ch->Send(data, kMaxBufferedBytes);
}

uint64_t Session::BufferedAmount(const std::string& label) {
  std::shared_ptr<Impl::Channel> ch;
  {
    std::lock_guard lock(impl_->mu);
    auto it = impl_->channels.find(label);
    if (it != impl_->channels.end()) ch = it->second;
  }
  return ch ? ch->Buffered() : 0;
}

}  // namespace talvo::rtc
