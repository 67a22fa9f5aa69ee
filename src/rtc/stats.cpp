// What the session reads from the connection's statistics: the path, the
// round-trip time and the video packets received.
#include <api/stats/rtcstats_objects.h>

#include "rtc/session_impl.h"

namespace talvo::rtc {

using base::Errorf;
using base::Fail;
using base::Logf;
using base::Status;

namespace {

class StatsObserver : public webrtc::RTCStatsCollectorCallback {
 public:
  using Fn = std::function<void(const ::rtc::scoped_refptr<const webrtc::RTCStatsReport>&)>;
  explicit StatsObserver(Fn fn) : fn_(std::move(fn)) {}
  void OnStatsDelivered(const ::rtc::scoped_refptr<const webrtc::RTCStatsReport>& r) override { fn_(r); }

 private:
  Fn fn_;
};

using Impl = Session::Impl;

// The connection's statistics; null when they do not come in time or when
// called on the signalling thread, which cannot wait for them. `call` names
// the waiting call for the thread rule's check.
::rtc::scoped_refptr<const webrtc::RTCStatsReport> stats(const std::shared_ptr<Impl>& impl, const char* call) {
  using Report = ::rtc::scoped_refptr<const webrtc::RTCStatsReport>;
  if (signalingThread()->IsCurrent()) return nullptr;
  auto r = awaitFromSignaling<Report>(call, kQueryTimeout, [&](const std::function<void(Report)>& answer) {
    if (impl->closed || !impl->pc) return answer(nullptr);
    impl->pc->GetStats(::rtc::make_ref_counted<StatsObserver>([answer](const Report& r) { answer(r); }).get());
  });
  return r.value_or(nullptr);
}

// The round trip of the first nominated pair with one, in ms; 0 without.
double rttOf(const webrtc::RTCStatsReport& r) {
  for (const auto* p : r.GetStatsOfType<webrtc::RTCIceCandidatePairStats>()) {
    if (p->nominated.is_defined() && *p->nominated && p->current_round_trip_time.is_defined() &&
        *p->current_round_trip_time > 0)
      return *p->current_round_trip_time * 1000;
  }
  return 0;
}

}  // namespace

// Every thread reads the round trip without waiting, the signalling thread
// (the callbacks) included: it cannot wait for the statistics it asks for.
constexpr auto kRTTEvery = std::chrono::seconds(1);

void Session::Impl::watchRTT(bool now) {
  if (closed || !pc) return;
  std::weak_ptr<Impl> weak = weak_from_this();
  if (now) {
    pc->GetStats(
        ::rtc::make_ref_counted<StatsObserver>([weak](const ::rtc::scoped_refptr<const webrtc::RTCStatsReport>& r) {
          auto self = weak.lock();
          if (!self || !r || self->closed) return;
          self->lastRTT.store(rttOf(*r));
        }).get());
  }
  signalingThread()->PostDelayedTask(
      [weak] {
        if (auto self = weak.lock()) self->watchRTT(true);
      },
      webrtc::TimeDelta::Millis(std::chrono::duration_cast<std::chrono::milliseconds>(kRTTEvery).count()));
}

// "connected" can come before the transport's statistics name the selected
// pair; without the retries such a session would never report its path.
constexpr int kPathTries = 20;
constexpr int kPathRetryMs = 100;

void Session::Impl::reportPath() { queryPath(++pathGen, kPathTries); }

void Session::Impl::queryPath(int gen, int tries) {
  std::weak_ptr<Impl> weak = weak_from_this();
  pc->GetStats(::rtc::make_ref_counted<StatsObserver>([weak, gen, tries](const ::rtc::scoped_refptr<const webrtc::RTCStatsReport>& r) {
    auto self = weak.lock();
    if (!self || !r || self->closed || gen != self->pathGen) return;
    std::string local, remote;
    for (const auto* t : r->GetStatsOfType<webrtc::RTCTransportStats>()) {
      if (!t->selected_candidate_pair_id.is_defined()) continue;
      const auto* pair = r->GetAs<webrtc::RTCIceCandidatePairStats>(*t->selected_candidate_pair_id);
      if (!pair || !pair->local_candidate_id.is_defined() || !pair->remote_candidate_id.is_defined()) continue;
      const auto* lc = r->GetAs<webrtc::RTCLocalIceCandidateStats>(*pair->local_candidate_id);
      const auto* rc = r->GetAs<webrtc::RTCRemoteIceCandidateStats>(*pair->remote_candidate_id);
      if (!lc || !rc || !lc->candidate_type.is_defined() || !rc->candidate_type.is_defined()) continue;
      local = *lc->candidate_type;
      remote = *rc->candidate_type;
      break;
    }
    if (local.empty() || remote.empty()) {
      if (tries <= 1) return;
      signalingThread()->PostDelayedTask(
          [weak, gen, tries] {
            auto self = weak.lock();
            if (!self || self->closed || gen != self->pathGen) return;
            self->queryPath(gen, tries - 1);
          },
          webrtc::TimeDelta::Millis(kPathRetryMs));
      return;
    }
    // The statistics of "connected" give the first round trip.
    if (double rtt = rttOf(*r); rtt > 0) self->lastRTT.store(rtt);
    std::string detail = local + "/" + remote;
    bool relayed = local == "relay" || remote == "relay";
    if (relayed)
      Logf("rtc[%s]: ruta = vía relay TURN [%s]", self->peer(), detail);
    else
      Logf("rtc[%s]: ruta = directa P2P [%s]", self->peer(), detail);
    if (auto fn = self->shared->callback(&Callbacks::OnPath)) fn(relayed, detail);
  }).get());
}

std::pair<int64_t, int64_t> Session::VideoRxStats() {
  if (impl_->haveTrack.load()) {
    if (auto r = stats(impl_, "Session::VideoRxStats")) {
      int64_t pkts = 0;
      for (const auto* s : r->GetStatsOfType<webrtc::RTCInboundRTPStreamStats>()) {
        if (s->kind.is_defined() && *s->kind == "video" && s->packets_received.is_defined())
          pkts += static_cast<int64_t>(*s->packets_received);
      }
      // Counters never go back, also across a later track.
      int64_t prev = impl_->shared->packets.load();
      while (pkts > prev && !impl_->shared->packets.compare_exchange_weak(prev, pkts)) {
      }
    }
  }
  return {impl_->shared->packets.load(), impl_->shared->frames.load()};
}

double Session::RTTms() { return impl_->lastRTT.load(); }

std::string Session::StatsJSONForTesting() {
  auto r = stats(impl_, "Session::StatsJSONForTesting");
  return r ? r->ToJson() : std::string();
}

}  // namespace talvo::rtc
