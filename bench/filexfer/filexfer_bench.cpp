// A 200 MiB file dropped on one side and written to the received-files
// folder on the other, over one loopback session, next to the same session's
// "file" channel carrying 16,000-byte messages bare (as bench/rtc measures
// it), in the same run. "ratio" is the file path's share of the bare rate.
#include <benchmark/benchmark.h>

#include <algorithm>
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

constexpr int kRounds = 3;  // rounds of both paths, alternating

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

// MB/s of 200 MiB in bare 16,000-byte messages; 0 on failure.
double rawOnce() {
  {
    std::atomic<size_t> got{0};  // outlives the sessions that count into it
    rtc::testing::Pair pair;
    if (!connect(pair)) return 0;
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
    if (!rtc::testing::Eventually([&] { return got.load() == count * kMsg; }, 120s)) return 0;
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    return static_cast<double>(got.load()) / s / 1e6;
  }
}

void writeSource(const std::filesystem::path& src) {
  {
    std::ofstream out(src, std::ios::binary);
    std::vector<char> block(1 << 20);
    for (size_t i = 0; i < block.size(); i++) block[i] = static_cast<char>(i * 131 + 7);
    for (size_t i = 0; i < kFileSize / block.size(); i++) out.write(block.data(), static_cast<std::streamsize>(block.size()));
  }
}

// MB/s of the file dropped on one side until it is complete in the other
// side's folder; 0 on failure.
double fileOnce(const std::filesystem::path& src, const std::filesystem::path& downloads) {
  std::error_code ec;
  std::filesystem::remove_all(downloads, ec);
  {
    // The receiver outlives the sessions that feed it.
    std::atomic<bool> done{false};
    filexfer::Receiver rx({.dir = downloads,
                           .done = [&](uint32_t, const std::string&, const std::filesystem::path&) { done = true; }});
    rtc::testing::Pair pair;
    if (!connect(pair)) return 0;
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
    if (!rtc::testing::Eventually([&] { return done.load(); }, 120s)) return 0;
    const double s = std::chrono::duration<double>(Clock::now() - start).count();
    const auto got = std::filesystem::file_size(downloads / "grande.bin", ec);
    if (ec || got != kFileSize) return 0;
    return static_cast<double>(kFileSize) / s / 1e6;
  }
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Rounds of the bare channel and the file path, alternating so that both
// see the same load of the machine; the medians and their ratio.
void BM_FileDropVsRaw200MiB(benchmark::State& state) {
  testsupport::TempDir dir;
  const auto src = dir.path() / "grande.bin";
  writeSource(src);
  for (auto _ : state) {
    std::vector<double> raw, file;
    for (int i = 0; i < kRounds; i++) {
      raw.push_back(rawOnce());
      file.push_back(fileOnce(src, dir.path() / "recibidos"));
      if (raw.back() <= 0 || file.back() <= 0) {
        state.SkipWithError("a transfer did not complete");
        return;
      }
    }
    const double r = median(raw), f = median(file);
    state.counters["raw_MB_per_s"] = r;
    state.counters["file_MB_per_s"] = f;
    state.counters["ratio"] = f / r;
  }
}
BENCHMARK(BM_FileDropVsRaw200MiB)->Iterations(1)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace talvo
