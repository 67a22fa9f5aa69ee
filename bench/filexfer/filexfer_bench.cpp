// A 200 MiB file dropped on one side and written to the received-files
// folder on the other, over one loopback session, next to the same session's
// "file" channel carrying 16,000-byte messages bare (as bench/rtc measures
// it), in the same run. "ratio" is the file path's share of the bare rate.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <thread>

#include "app/core/app.h"
#include "app/host/host.h"
#include "filexfer/receiver.h"
#include "tests/rtc/pair.h"
#include "tests/support/scratch.h"

namespace talvo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr size_t kFileSize = 200u << 20;
constexpr size_t kMsg = 16000;

double rawRate = 0;  // MB/s of the bare channel, from the first benchmark

// The session's viewer side as the peer-link manager of the sending app.
class pairLink final : public app::core::PeerLink {
 public:
  explicit pairLink(rtc::Session& s) : s_(s) {}
  base::Status Connect(const std::string&, const std::string&, std::vector<std::string>) override { return {}; }
  void Accept(const std::string&) override {}
  void Reject(const std::string&, const std::string&) override {}
  void Disconnect(const std::string&) override {}
  base::Status Send(const std::string&, const std::string& label, std::span<const uint8_t> d) override {
    return s_.SendData(label, d);
  }
  bool RequestKeyframe(const std::string&) override { return false; }
  void RestartICE(const std::string&) override {}
  std::pair<int64_t, int64_t> VideoRxStats(const std::string&) override { return {0, 0}; }
  bool VideoAlive(const std::string&) override { return true; }
  std::string Name(const std::string&) override { return ""; }
  uint64_t BufferedAmount(const std::string&, const std::string& label) override { return s_.BufferedAmount(label); }

 private:
  rtc::Session& s_;
};

bool connect(rtc::testing::Pair& pair) {
  return pair.Connect({"file"}) && pair.viewer.WaitFor([&] { return !pair.viewer.opened.empty(); });
}

void BM_RawChannel(benchmark::State& state) {
  for (auto _ : state) {
    rtc::testing::Pair pair;
    if (!connect(pair)) {
      state.SkipWithError("no connection");
      return;
    }
    std::atomic<size_t> got{0};
    auto cb = pair.host.MakeCallbacks();
    cb.OnData = [&](const std::string&, std::vector<uint8_t> d) { got += d.size(); };
    pair.host.s->SetCallbacks(cb);
    std::vector<uint8_t> msg(kMsg, 0x5a);
    const size_t count = kFileSize / kMsg;
    const auto start = Clock::now();
    for (size_t i = 0; i < count;) {
      if (pair.viewer.s->BufferedAmount("file") > (4u << 20) || !pair.viewer.s->SendData("file", msg)) {
        std::this_thread::sleep_for(1ms);
        continue;
      }
      ++i;
    }
    rtc::testing::Eventually([&] { return got.load() == count * kMsg; }, 120s);
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    rawRate = static_cast<double>(got.load()) / s / 1e6;
    state.counters["MB_per_s"] = rawRate;
  }
}
BENCHMARK(BM_RawChannel)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

void BM_FileDrop200MiB(benchmark::State& state) {
  testsupport::TempDir dir;
  const auto src = dir.path() / "grande.bin";
  {
    std::ofstream out(src, std::ios::binary);
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); i++) block[i] = static_cast<char>(i * 131 + 7);
    for (size_t i = 0; i < kFileSize / block.size(); i++) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
  for (auto _ : state) {
    rtc::testing::Pair pair;
    if (!connect(pair)) {
      state.SkipWithError("no connection");
      return;
    }
    std::atomic<bool> done{false};
    filexfer::Receiver rx({.dir = dir.path() / "recibidos",
                           .done = [&](uint32_t, const std::string&, const std::filesystem::path&) { done = true; }});
    auto cb = pair.host.MakeCallbacks();
    cb.OnData = [&](const std::string&, std::vector<uint8_t> d) { rx.Handle("viewer", d); };
    pair.host.s->SetCallbacks(cb);

    pairLink lnk(*pair.viewer.s);
    app::core::Deps d;
    d.lnk = &lnk;
    d.setTitle = [](const std::string&) {};
    app::core::App a(std::move(d), {});
    app::host::Host h(a, {});
    {
      std::lock_guard lock(a.mu_);
      a.incoming_.insert("host");
    }
    const auto start = Clock::now();
    h.handleDrop({src.string()});
    h.waitTransfers();
    rtc::testing::Eventually([&] { return done.load(); }, 120s);
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    const double rate = static_cast<double>(kFileSize) / s / 1e6;
    state.counters["MB_per_s"] = rate;
    state.counters["raw_MB_per_s"] = rawRate;
    state.counters["ratio"] = rawRate > 0 ? rate / rawRate : 0;
    if (!done.load()) state.SkipWithError("file not received");
    std::error_code ec;
    const auto got = std::filesystem::file_size(dir.path() / "recibidos" / "grande.bin", ec);
    if (ec || got != kFileSize) state.SkipWithError("received file has the wrong size");
  }
}
BENCHMARK(BM_FileDrop200MiB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace talvo
