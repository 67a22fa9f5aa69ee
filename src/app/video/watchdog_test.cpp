// The watchdog's rounds on a fake clock, over fake decoders and link.
#include "app/video/watchdog.h"

#include <gtest/gtest.h>

#include "app/video/test_host.h"
#include "base/log.h"

namespace talvo::app::video {
namespace {

using namespace std::chrono_literals;
using testing::FakeHost;

constexpr const char* kPeer = "100000002";

// Decoders that never get a frame; creation can be made to fail.
class Idle : public codec::Decoder {
 public:
  void Close() override {}
  base::Result<codec::DecodedFrame> Decode(std::span<const uint8_t>) override { return codec::DecodedFrame{}; }
};

class WatchdogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::SetLogSink([this](std::string_view l) {
      std::lock_guard lock(logMu_);
      logs_.emplace_back(l);
    });
    host_.SetPeer(kPeer);
    host_.Touch();
    Options o;
    o.clock = &clock_;
    o.decoders = [this](const std::string&, bool sw) -> base::Result<std::unique_ptr<codec::Decoder>> {
      made_.push_back(sw);
      if (failMake_) return base::Fail("sin decoder");
      return std::make_unique<Idle>();
    };
    pipe_ = std::make_unique<Pipeline>(host_, std::move(o));
    ASSERT_TRUE(pipe_->ensureDecoder("vp9"));
    made_.clear();
    dog_ = std::make_unique<Watchdog>(host_, *pipe_, clock_);
    // The first tick takes the peer on; the second starts the stall.
    Step();
    Step();
    stallStart_ = clock_.Now();
  }
  void TearDown() override {
    dog_.reset();
    pipe_.reset();
    base::SetLogSink(nullptr);
  }

  // One second passes with frames arriving (a picture that should move), then a check.
  void Step(bool arriving = true) {
    clock_.Advance(1s);
    if (arriving) host_.AddRx();
    dog_->Tick();
  }
  // Steps until `sec` seconds after the stall began, noting what was done when.
  void RunTo(int sec, bool arriving = true, bool touching = false) {
    while (clock_.Now() - stallStart_ < std::chrono::seconds(sec)) {
      if (touching) host_.Touch();
      const auto kf = host_.Keyframes().size(), ice = host_.Restarts().size(), dec = made_.size(),
                 up = host_.GivenUp().size();
      Step(arriving);
      const int t = static_cast<int>((clock_.Now() - stallStart_) / 1s);
      if (made_.size() > dec) events_.push_back(std::string(made_.back() ? "sw" : "hw") + "@" + std::to_string(t));
      if (host_.Keyframes().size() > kf) events_.push_back("kf@" + std::to_string(t));
      if (host_.Restarts().size() > ice) events_.push_back("ice@" + std::to_string(t));
      if (host_.GivenUp().size() > up) events_.push_back("giveup@" + std::to_string(t));
    }
  }
  bool Logged(const std::string& part) {
    std::lock_guard lock(logMu_);
    for (auto& l : logs_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

  base::FakeClock clock_;
  FakeHost host_{clock_};
  std::unique_ptr<Pipeline> pipe_;
  std::unique_ptr<Watchdog> dog_;
  std::vector<bool> made_;
  bool failMake_ = false;
  base::Clock::TimePoint stallStart_;
  std::vector<std::string> events_;
  std::mutex logMu_;
  std::vector<std::string> logs_;
};

TEST_F(WatchdogTest, ThreeRoundsThenGiveUp) {
  RunTo(125);
  // Each replaced decoder is followed by its own keyframe request.
  EXPECT_EQ(events_, (std::vector<std::string>{"kf@4", "hw@10", "kf@10", "ice@20",        //
                                               "kf@44", "sw@50", "kf@50", "ice@60",       //
                                               "kf@84", "sw@90", "kf@90", "ice@100",      //
                                               "giveup@120"}));
  EXPECT_EQ(host_.GivenUp(), std::vector<std::string>{kPeer});
  EXPECT_TRUE(Logged("visor 100000002: congelada 4s (ronda 1): red_frames=6 llegando=true track_vivo=true "
                     "decodificados=0 pintados=0 cola=0 descartados=0 decode_en_curso=false(0s) -> pidiendo keyframe"));
  EXPECT_TRUE(Logged("-> relevando decoder (software=false)"));
  EXPECT_TRUE(Logged("(ronda 2)"));
  EXPECT_TRUE(Logged("-> relevando decoder (software=true)"));
  EXPECT_TRUE(Logged("-> ronda agotada, reintentando"));
  EXPECT_TRUE(Logged("congelada 40s (ronda 3)"));
  EXPECT_TRUE(Logged("-> sin recuperación tras 3 rondas, cerrando sesión"));
  EXPECT_TRUE(Logged("visor: pidiendo keyframe a 100000002 (decoder relevado)"));
}

TEST_F(WatchdogTest, DecoderReplacementBypassesTheKeyframeLimit) {
  RunTo(9);
  clock_.Advance(500ms);
  pipe_->requestKeyframe(kPeer, "decode atrasado");
  const auto n = host_.Keyframes().size();
  clock_.Advance(600ms);  // 10.1 s into the stall, 0.6 s after that request
  host_.AddRx();
  dog_->Tick();
  EXPECT_EQ(made_.size(), 1u);
  EXPECT_EQ(host_.Keyframes().size(), n + 1);
  EXPECT_TRUE(Logged("(decoder relevado)"));
}

TEST_F(WatchdogTest, IdlePictureWithoutInputIsNoStall) {
  RunTo(5);  // keyframe at 4 s
  ASSERT_EQ(events_, std::vector<std::string>{"kf@4"});
  // Nothing arrives and nobody touches the mouse: a still screen, not a frozen one.
  clock_.Advance(4s);
  RunTo(60, /*arriving=*/false);
  EXPECT_EQ(events_, std::vector<std::string>{"kf@4"});
  // Work resumes: the stall clock starts again, the earlier keyframe step stays done.
  stallStart_ = clock_.Now();
  RunTo(12, /*arriving=*/false, /*touching=*/true);
  // The first touched tick only starts the stall; the decoder step is 10 s later.
  EXPECT_EQ(events_, (std::vector<std::string>{"kf@4", "hw@11", "kf@11"}));
}

TEST_F(WatchdogTest, ANewPictureResetsTheRound) {
  RunTo(79);  // second round, 39 s into it
  ASSERT_EQ(dog_->cycle(), 1);
  host_.Paint();
  Step();
  EXPECT_EQ(dog_->cycle(), 0);
  events_.clear();
  Step();  // the stall starts again
  stallStart_ = clock_.Now();
  RunTo(10);
  EXPECT_EQ(events_, (std::vector<std::string>{"kf@4", "hw@10", "kf@10"}));  // first round again: hardware
}

TEST_F(WatchdogTest, AFailedReplacementCountsAsTheDecoderStep) {
  failMake_ = true;
  RunTo(45);
  // No "decoder relevado" request after the failure; the ladder goes on.
  EXPECT_EQ(events_, (std::vector<std::string>{"kf@4", "hw@10", "ice@20", "kf@44"}));
  EXPECT_FALSE(Logged("(decoder relevado)"));
  EXPECT_EQ(pipe_->current()->sw, false);  // the old runner keeps going
}

TEST_F(WatchdogTest, ADeadTrackGetsAnICERestartAtOnceThenWaitsForTheRoundEnd) {
  host_.SetAlive(false);
  RunTo(41);
  EXPECT_EQ(events_, (std::vector<std::string>{"ice@1", "ice@41"}));
  EXPECT_TRUE(Logged("track_vivo=false"));
  EXPECT_TRUE(Logged("-> track de vídeo muerto, reiniciando ICE"));
}

TEST_F(WatchdogTest, LeavingTheViewerResets) {
  RunTo(15);
  host_.SetScene(0);
  Step();
  host_.SetScene(1);
  events_.clear();
  Step();  // takes the peer on again
  Step();  // starts the stall
  stallStart_ = clock_.Now();
  RunTo(10);
  EXPECT_EQ(events_, (std::vector<std::string>{"kf@4", "hw@10", "kf@10"}));
}

TEST(WatchdogDiagnosticTest, ShowsHowLongTheReplacedDecoderHasBeenStuck) {
  base::FakeClock clock;
  FakeHost host(clock);
  host.SetPeer(kPeer);
  host.Touch();
  auto go = std::make_shared<std::atomic<bool>>(false);
  class Stuck : public codec::Decoder {
   public:
    explicit Stuck(std::shared_ptr<std::atomic<bool>> g) : g_(std::move(g)) {}
    void Close() override {}
    base::Result<codec::DecodedFrame> Decode(std::span<const uint8_t>) override {
      while (!g_->load()) std::this_thread::sleep_for(1ms);
      return codec::DecodedFrame{};
    }
    std::shared_ptr<std::atomic<bool>> g_;
  };
  Options o;
  o.clock = &clock;
  o.decoders = [&](const std::string&, bool) -> base::Result<std::unique_ptr<codec::Decoder>> {
    return std::make_unique<Stuck>(go);
  };
  std::vector<std::string> logs;
  std::mutex mu;
  base::SetLogSink([&](std::string_view l) {
    std::lock_guard lock(mu);
    logs.emplace_back(l);
  });
  {
    Pipeline pipe(host, std::move(o));
    ASSERT_TRUE(pipe.ensureDecoder("vp9"));
    pipe.submitFrame({kPeer, {1}, -1});
    for (int i = 0; i < 1000 && !pipe.current()->busy.load(); ++i) std::this_thread::sleep_for(1ms);
    ASSERT_TRUE(pipe.restartDecoder("prueba", false));
    Watchdog dog(host, pipe, clock);
    for (int i = 0; i < 6; ++i) {
      clock.Advance(1s);
      host.AddRx();
      dog.Tick();
    }
    go->store(true);
  }
  base::SetLogSink(nullptr);
  std::lock_guard lock(mu);
  bool found = false;
  for (auto& l : logs)
    if (l.find("decode_en_curso=false(0s) colgado_prev=6s -> pidiendo keyframe") != std::string::npos) found = true;
  EXPECT_TRUE(found);
}

}  // namespace
}  // namespace talvo::app::video
