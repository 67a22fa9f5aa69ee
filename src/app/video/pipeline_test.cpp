// The decode pipeline over real VP9 frames, on a fake clock.
#include "app/video/pipeline.h"

#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "app/video/test_host.h"
#include "base/log.h"
#include "codecs/factory.h"
#include "tests/rtc/frames.h"
#include "tests/support/proc_status.h"
#include "tests/support/scratch.h"
#include "tests/support/wait.h"

namespace talvo::app::video {
namespace {

using namespace std::chrono_literals;
using testing::FakeHost;

constexpr const char* kPeer = "100000002";

// A real decoder seen through a test's eyes: it counts decodes, can hold the
// first one until released, and can make each decode take fake time.
class Probe : public codec::Decoder {
 public:
  struct Shared {
    std::mutex mu;
    std::condition_variable cv;
    bool hold = false;
    int decodes = 0;
    base::FakeClock* clock = nullptr;
    base::Clock::Duration cost{0};
    bool nothing = false;  // answer no picture and no error, always
  };

  Probe(std::unique_ptr<codec::Decoder> real, std::shared_ptr<Shared> s) : real_(std::move(real)), s_(std::move(s)) {}
  void Close() override { real_->Close(); }
  base::Result<codec::DecodedFrame> Decode(std::span<const uint8_t> data) override {
    {
      std::unique_lock lock(s_->mu);
      s_->cv.wait(lock, [&] { return !s_->hold; });
      ++s_->decodes;
    }
    auto r = real_->Decode(data);
    if (s_->cost.count() > 0) s_->clock->Advance(s_->cost);
    if (s_->nothing) return codec::DecodedFrame{};
    return r;
  }

 private:
  std::unique_ptr<codec::Decoder> real_;
  std::shared_ptr<Shared> s_;
};

class PipelineTest : public ::testing::Test {
 protected:
  void SetUp() override {
    shared_->clock = &clock_;
    host_.SetPeer(kPeer);
    Options o;
    o.clock = &clock_;
    o.decoders = [this](const std::string& name, bool sw) -> base::Result<std::unique_ptr<codec::Decoder>> {
      auto d = sw ? codecs::NewDecoderSW(name) : codecs::NewDecoder(name);
      if (!d) return std::unexpected(d.error());
      return std::make_unique<Probe>(std::move(*d), shared_);
    };
    o.perf = [this](std::chrono::nanoseconds, std::chrono::nanoseconds, bool presented) {
      (presented ? presented_ : skipped_)++;
    };
    pipe_ = std::make_unique<Pipeline>(host_, std::move(o));
    ASSERT_TRUE(pipe_->ensureDecoder("vp9"));
  }
  void TearDown() override {
    Release();
    pipe_.reset();
  }

  // Queues a frame, waiting for room first so that nothing is dropped.
  void Submit(const std::vector<uint8_t>& data, const std::string& peer = kPeer) {
    for (int i = 0; i < 2000 && pipe_->current()->ch.size() >= Pipeline::kQueue; ++i) std::this_thread::sleep_for(1ms);
    pipe_->submitFrame({peer, data, -1});
    ++submitted_;
  }
  // Queues a frame at once, whether or not there is room.
  void Offer(const std::vector<uint8_t>& data) { pipe_->submitFrame({kPeer, data, -1}); }
  bool WaitFrames(size_t n) {
    for (int i = 0; i < 2000 && host_.Frames().size() < n; ++i) std::this_thread::sleep_for(1ms);
    return host_.Frames().size() >= n;
  }
  // Returns once every frame submitted so far has been handled: a marker of
  // a peer nobody views goes last, and the decode task looks at its peer.
  void Sync() {
    Submit({1, 2, 3}, "marker");
    ASSERT_TRUE(host_.WaitViewPeerCalls(submitted_));
  }
  void Hold() {
    std::lock_guard lock(shared_->mu);
    shared_->hold = true;
  }
  void Release() {
    {
      std::lock_guard lock(shared_->mu);
      shared_->hold = false;
    }
    shared_->cv.notify_all();
  }
  int Decodes() {
    std::lock_guard lock(shared_->mu);
    return shared_->decodes;
  }
  // Waits until the decode task sits inside the held first decode.
  void WaitHeldDecode() {
    for (int i = 0; i < 1000 && !pipe_->current()->busy.load(); ++i) std::this_thread::sleep_for(5ms);
    ASSERT_TRUE(pipe_->current()->busy.load());
  }

  base::FakeClock clock_;
  FakeHost host_{clock_};
  std::shared_ptr<Probe::Shared> shared_ = std::make_shared<Probe::Shared>();
  std::unique_ptr<Pipeline> pipe_;
  int submitted_ = 0;
  std::atomic<int> presented_{0}, skipped_{0};
};

TEST_F(PipelineTest, ShowsDecodedFramesOfTheViewedPeer) {
  auto frames = rtc::testing::MakeVP9Frames(5, 320, 240, 500);
  for (size_t i = 0; i < frames.size(); ++i) {
    Submit(frames[i].data);
    ASSERT_TRUE(WaitFrames(i + 1));
    clock_.Advance(33ms);
  }
  Sync();
  EXPECT_EQ(Decodes(), 5);
  EXPECT_EQ(host_.Frames().size(), 5u);
  EXPECT_EQ(host_.LastSize(), std::make_pair(320, 240));
  EXPECT_EQ(pipe_->current()->decoded.load(), 5);
}

TEST_F(PipelineTest, FramesOfAPeerNoLongerViewedAreDiscardedUndecoded) {
  auto frames = rtc::testing::MakeVP9Frames(8, 320, 240, 500);
  Hold();
  Submit(frames[0].data);
  WaitHeldDecode();
  for (int i = 1; i < 8; ++i) Submit(frames[i].data);
  host_.SetPeer("");  // the viewer went home while frames were queued
  Release();
  Sync();
  EXPECT_EQ(Decodes(), 1);
  EXPECT_EQ(pipe_->current()->decoded.load(), 1);
}

TEST_F(PipelineTest, ThirtyDecodesWithoutAPictureAskForOneKeyframe) {
  struct Case {
    const char* name;
    bool nothing;  // the decoder answers no picture and no error
  };
  // Real inter frames without their keyframe fail to decode; a decoder can
  // also just keep answering nothing.
  for (const Case c : {Case{"errors", false}, Case{"no picture", true}}) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(shared_->mu);
      shared_->nothing = c.nothing;
    }
    ASSERT_TRUE(pipe_->restartDecoder("test", false));
    const size_t before = host_.Keyframes().size();
    auto frames = rtc::testing::MakeVP9Frames(61, 320, 240, 500);
    for (int i = 1; i <= 30; ++i) Submit(frames[i].data);
    Sync();
    EXPECT_EQ(host_.Keyframes().size(), before + 1);
    // The count starts again: the limit is out of the way, yet 29 more misses ask nothing.
    clock_.Advance(2s);
    for (int i = 31; i <= 59; ++i) Submit(frames[i].data);
    Sync();
    EXPECT_EQ(host_.Keyframes().size(), before + 1);
    Submit(frames[60].data);
    Sync();
    EXPECT_EQ(host_.Keyframes().size(), before + 2);
    EXPECT_TRUE(host_.Frames().empty());
    clock_.Advance(2s);
  }
}

TEST_F(PipelineTest, AQueueThatStaysFullStillShowsAPictureEvery200ms) {
  auto frames = rtc::testing::MakeVP9Frames(17, 320, 240, 500);
  {
    std::lock_guard lock(shared_->mu);
    shared_->cost = 50ms;
  }
  const auto start = clock_.Now();
  Hold();
  Submit(frames[0].data);
  WaitHeldDecode();
  for (int i = 1; i < 17; ++i) Submit(frames[i].data);
  EXPECT_EQ(pipe_->current()->ch.size(), Pipeline::kQueue);
  Release();
  Sync();
  std::vector<int64_t> shownAt;
  for (auto t : host_.Frames()) shownAt.push_back((t - start) / 1ms);
  // Decodes end every 50 ms; while frames wait, only every fourth is shown;
  // the last, with nothing waiting behind it, is shown at once.
  EXPECT_EQ(shownAt, (std::vector<int64_t>{50, 250, 450, 650, 850}));
  EXPECT_EQ(pipe_->current()->decoded.load(), 17);
  EXPECT_EQ(presented_.load(), 5);
  EXPECT_EQ(skipped_.load(), 12);
}

TEST_F(PipelineTest, TwoOverflowsHalfASecondApartSendOneRequest) {
  auto frames = rtc::testing::MakeVP9Frames(20, 320, 240, 500);
  Hold();
  Submit(frames[0].data);
  WaitHeldDecode();
  for (int i = 1; i <= 16; ++i) Submit(frames[i].data);
  EXPECT_TRUE(host_.Keyframes().empty());
  Offer(frames[17].data);
  clock_.Advance(500ms);
  Offer(frames[18].data);
  EXPECT_EQ(host_.Keyframes(), std::vector<std::string>{kPeer});
  clock_.Advance(600ms);
  Offer(frames[19].data);
  EXPECT_EQ(host_.Keyframes().size(), 2u);
  EXPECT_EQ(pipe_->current()->dropped.load(), 3);
  Release();
  Sync();
}

TEST_F(PipelineTest, ReplacingKeepsTheCodecAndStopsTheOldRunner) {
  auto first = pipe_->current();
  EXPECT_TRUE(pipe_->ensureDecoder("vp9"));
  EXPECT_EQ(pipe_->current(), first);  // same codec: kept
  EXPECT_TRUE(pipe_->restartDecoder("imagen congelada", true));
  auto second = pipe_->current();
  EXPECT_NE(second, first);
  EXPECT_TRUE(first->stale.load());
  EXPECT_EQ(pipe_->previous(), first);
  EXPECT_TRUE(second->sw);
  EXPECT_EQ(second->name, "vp9");
  pipe_->stopDecoder();
  EXPECT_EQ(pipe_->current(), nullptr);
  EXPECT_TRUE(second->stale.load());
  EXPECT_FALSE(pipe_->restartDecoder("x", false));
  // Frames without a runner are dropped quietly.
  pipe_->submitFrame({kPeer, {1}, -1});
  EXPECT_TRUE(host_.Keyframes().empty());
}

// Replaced and stopped runners are joined once they end, not kept until the
// pipeline ends: after 300 restarts the threads and the address space are
// back near where they started.
TEST_F(PipelineTest, RestartedRunnersLeaveNoThreadsBehind) {
  if (testsupport::threadCount() < 0) GTEST_SKIP() << "no /proc/self/status";
  testsupport::fewMallocArenas();
  // A few rounds first: the allocator's per-thread arenas are made once.
  for (int i = 0; i < 30; ++i) ASSERT_TRUE(pipe_->restartDecoder("primera", i % 2 == 0));
  std::this_thread::sleep_for(20ms);  // the replaced runners end
  const long threads = testsupport::threadCount(), vm = testsupport::virtualMemoryKB();
  for (int i = 0; i < 300; ++i) {
    if (i % 3 == 2) {
      pipe_->stopDecoder();
      ASSERT_TRUE(pipe_->ensureDecoder("vp9"));
    } else {
      ASSERT_TRUE(pipe_->restartDecoder("imagen congelada", i % 2 == 0));
    }
  }
  // At most the current runner and the one or two ending beside it.
  EXPECT_TRUE(testsupport::eventually([&] { return testsupport::threadCount() <= threads + 2; }, 5s, 5ms))
      << testsupport::threadCount() << " threads, " << threads << " at the start";
  // Runners that have ended are joined at the next start: on a busy machine
  // many are still ending at the starts of the loop. Each thread left behind
  // keeps a stack of 8 MB (300 of them: 2.4 GB).
  ASSERT_TRUE(pipe_->restartDecoder("imagen congelada", false));
  EXPECT_TRUE(testsupport::eventually([&] { return testsupport::virtualMemoryKB() - vm < 256 * 1024; }, 5s, 5ms))
      << "VmSize " << testsupport::virtualMemoryKB() << " kB, " << vm << " kB at the start";
}

TEST(PipelineFailureTest, ADecoderThatCannotBeCreatedLeavesTheOldOneRunning) {
  base::FakeClock clock;
  FakeHost host(clock);
  int made = 0;
  Options o;
  o.clock = &clock;
  o.decoders = [&](const std::string& name, bool) -> base::Result<std::unique_ptr<codec::Decoder>> {
    if (made++ > 0) return base::Fail("vp9: sin memoria");
    return codecs::NewDecoder(name);
  };
  std::vector<std::string> logs;
  base::SetLogSink([&](std::string_view l) { logs.emplace_back(l); });
  Pipeline pipe(host, std::move(o));
  ASSERT_TRUE(pipe.ensureDecoder("vp9"));
  auto first = pipe.current();
  EXPECT_FALSE(pipe.restartDecoder("imagen congelada", false));
  base::SetLogSink(nullptr);
  EXPECT_EQ(pipe.current(), first);
  EXPECT_FALSE(first->stale.load());
  ASSERT_EQ(logs.size(), 2u);
  EXPECT_TRUE(logs[0].ends_with(" decoder vp9 por software [códec negociado]\n")) << logs[0];
  EXPECT_TRUE(logs[1].ends_with(" no se pudo crear el decoder vp9: vp9: sin memoria\n")) << logs[1];
}

// Blocks inside Decode until the test lets it go.
class Stuck : public codec::Decoder {
 public:
  explicit Stuck(std::shared_ptr<std::atomic<bool>> go) : go_(std::move(go)) {}
  void Close() override {}
  base::Result<codec::DecodedFrame> Decode(std::span<const uint8_t>) override {
    while (!go_->load()) std::this_thread::sleep_for(1ms);
    return codec::DecodedFrame{};
  }

 private:
  std::shared_ptr<std::atomic<bool>> go_;
};

TEST(PipelineStuckTest, AStuckDecoderDoesNotHoldUpReplacementOrShutdown) {
  base::FakeClock clock;
  FakeHost host(clock);
  host.SetPeer(kPeer);
  auto go = std::make_shared<std::atomic<bool>>(false);
  Options o;
  o.clock = &clock;
  o.decoders = [&](const std::string&, bool) -> base::Result<std::unique_ptr<codec::Decoder>> {
    return std::make_unique<Stuck>(go);
  };
  auto pipe = std::make_unique<Pipeline>(host, std::move(o));
  ASSERT_TRUE(pipe->ensureDecoder("vp9"));
  pipe->submitFrame({kPeer, {1, 2, 3}, -1});
  auto first = pipe->current();
  for (int i = 0; i < 1000 && !first->busy.load(); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(first->busy.load());
  ASSERT_TRUE(pipe->restartDecoder("imagen congelada", true));  // does not wait for the stuck one
  EXPECT_EQ(pipe->previous(), first);
  EXPECT_TRUE(pipe->previous()->busy.load());
  const auto t0 = std::chrono::steady_clock::now();
  pipe.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  go->store(true);  // the stuck decode returns into a stale runner and leaves
  for (int i = 0; i < 1000 && first->busy.load(); ++i) std::this_thread::sleep_for(1ms);
  EXPECT_FALSE(first->busy.load());
}

TEST(SharpenTest, Strength) {
  struct Case {
    int sharpen, strength;
  };
  for (auto c : {Case{-1, 0}, Case{0, 0}, Case{1, 2}, Case{30, 76}, Case{50, 128}, Case{100, 256}})
    EXPECT_EQ(sharpenStrength(c.sharpen), c.strength) << c.sharpen;
}

TEST(DumpTest, AVP9RunnerWritesOneIVFWithoutASize) {
  testsupport::TempDir dir;
  base::FakeClock clock;
  FakeHost host(clock);
  host.SetPeer(kPeer);
  auto frames = rtc::testing::MakeVP9Frames(3, 320, 240, 500);
  {
    Options o;
    o.clock = &clock;
    o.dumpDir = dir.path().string();
    Pipeline pipe(host, std::move(o));
    ASSERT_TRUE(pipe.ensureDecoder("vp9"));
    for (auto& f : frames) pipe.submitFrame({kPeer, f.data, 50});
    pipe.submitFrame({"marker", {1}, 0});
    ASSERT_TRUE(host.WaitViewPeerCalls(4));
  }  // stopping closes the dump
  int ivf = 0, png = 0;
  for (auto& e : std::filesystem::directory_iterator(dir.path())) {
    const auto name = e.path().filename().string();
    if (name.ends_with(".ivf")) {
      ++ivf;
      EXPECT_TRUE(name.starts_with("dec-bs-")) << name;
      EXPECT_TRUE(name.ends_with("-0x0.ivf")) << name;
      size_t total = 32;
      for (auto& f : frames) total += 12 + f.data.size();
      EXPECT_EQ(std::filesystem::file_size(e.path()), total);
    }
    if (name.ends_with(".png")) {
      ++png;
      EXPECT_TRUE(name.starts_with("dec-out-")) << name;
    }
  }
  EXPECT_EQ(ivf, 1);
  EXPECT_EQ(png, 1);  // three pictures within 3 s: one dump
}

}  // namespace
}  // namespace talvo::app::video
