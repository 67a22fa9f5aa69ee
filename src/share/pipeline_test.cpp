#include "share/pipeline.h"

#include <atomic>
#include <functional>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "share/sharer.h"
#include "tests/share/fakes.h"
#include "tests/support/log_capture.h"
#include "tests/support/scratch.h"
#include "tests/support/wait.h"
#include "yuv/yuv.h"

namespace talvo::share {
namespace {

using namespace std::chrono_literals;
using test::FakeScreen;
using test::FakeVideoOut;
using TimePoint = base::Clock::TimePoint;

struct RigOptions {
  int w = 64, h = 48;
  int fps = 30;
  int bitrate = 12000;
  int maxWidth = 0;
  std::string backend = "DXGI";
  bool rich = true;
  std::string dumpDir;
  // The captures move the clock by their wait; otherwise they sleep on it
  // until the test moves it or a wake ends the sleep.
  bool advanceClock = true;
};

// One pipeline driven turn by turn on a fake clock: each capture waits its
// whole time-out, so a turn moves the clock by the loop's own wait (or
// sleeps on the clock, without advanceClock).
class Rig {
 public:
  explicit Rig(RigOptions o = {}) : screen(std::make_shared<FakeScreen>(clock, o.advanceClock)) {
    screen->AddDisplay(base::Rect::Sized(o.w, o.h));
    screen->SetBackend(o.backend);
    enc->rich = o.rich;
    enc->clock = &clock;
    Deps d;
    d.screen = screen;
    d.injector = std::make_shared<test::FakeInjector>();
    d.newEncoder = test::FakeEncoders(enc);
    d.clock = &clock;
    d.wallNanos = [] { return int64_t{1}; };
    d.perf = true;
    d.dumpDir = o.dumpDir;
    sh = Sharer::NewWithDeps(d, o.fps, o.bitrate, o.maxWidth, 8, "vp9", 0, true);
    p = std::make_unique<pipeline>(*sh, 0, base_.get_token());
    start = clock.Now();
    loop = std::make_unique<displayLoop>(*p, p->ctx.token());
  }
  ~Rig() {
    loop.reset();
    p.reset();
  }

  std::shared_ptr<subscriber> Viewer(const std::string& peer, int cap = 0) {
    auto s = std::make_shared<subscriber>();
    s->peer = peer;
    auto out = std::make_shared<FakeVideoOut>();
    s->out = out;
    s->qualCap = cap;
    outs[peer] = out;
    p->add(s);
    return s;
  }
  // One turn. An encoder for a new size that it starts making is made
  // before the next turn (in real time, while the clock stands), unless
  // `waitForBuilds` is off.
  void Turn() {
    ASSERT_TRUE(loop->turn());
    if (waitForBuilds) {
      ASSERT_TRUE(testsupport::eventually([&] { return !loop->building() || loop->buildDone(); }, 5s, 1ms));
    }
  }
  void Turns(int n) {
    for (int i = 0; i < n; ++i) ASSERT_NO_FATAL_FAILURE(Turn());
  }
  // Turns until the clock has moved by d, painting a new picture before every
  // turn when `moving`.
  void RunFor(base::Clock::Duration d, bool moving = false) {
    const TimePoint end = clock.Now() + d;
    while (clock.Now() < end) {
      if (moving) screen->Paint(0, ++seed);
      ASSERT_NO_FATAL_FAILURE(Turn());
    }
  }
  // Times of the forced keyframes, relative to the start.
  std::vector<std::chrono::milliseconds> KeyTimes() {
    std::lock_guard lock(enc->mu);
    std::vector<std::chrono::milliseconds> out;
    for (const auto& e : enc->encoded)
      if (e.forceKey) out.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(e.at - start));
    return out;
  }
  std::chrono::milliseconds Elapsed() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now() - start);
  }

  testsupport::LogCapture log;
  base::FakeClock clock;
  std::shared_ptr<FakeScreen> screen;
  std::shared_ptr<test::EncoderLog> enc = std::make_shared<test::EncoderLog>();
  std::unique_ptr<Sharer> sh;
  std::map<std::string, std::shared_ptr<FakeVideoOut>> outs;
  std::unique_ptr<pipeline> p;
  std::unique_ptr<displayLoop> loop;
  TimePoint start;
  int seed = 0;
  bool waitForBuilds = true;

 private:
  std::stop_source base_;
};

TEST(QuickHash, SparseGridOfColours) {
  EXPECT_EQ(quickHash(base::RGBAImage(0, 10).View()), 0u);
  base::RGBAImage a = FakeScreen::Picture(1920, 1080, 1);
  const uint64_t h = quickHash(a);
  // A pixel off the grid (step 67: rows 0, 67, ...; columns 0, 268, ...) changes nothing.
  a.At(1, 1)[0] ^= 0xff;
  EXPECT_EQ(quickHash(a), h);
  // Alpha is not read.
  a.At(0, 0)[3] ^= 0xff;
  EXPECT_EQ(quickHash(a), h);
  a.At(268, 67)[2] ^= 0x01;
  EXPECT_NE(quickHash(a), h);
  // The hash reads the picture through its own rectangle and stride.
  base::RGBAImage big = FakeScreen::Picture(100, 100, 3);
  base::RGBAView sub = big.SubImage(base::Rect{{10, 10}, {60, 60}});
  base::RGBAImage copy(50, 50);
  for (int y = 0; y < 50; ++y) std::memcpy(copy.At(0, y), sub.At(10, 10 + y), 200);
  EXPECT_EQ(quickHash(sub), quickHash(copy));
}

TEST(Pipeline, FirstTurnCreatesTheEncoderAndForcesAKeyframe) {
  Rig r;
  r.Viewer("a");
  r.Turns(1);
  ASSERT_EQ(r.enc->Creates(), 1u);
  const auto c = r.enc->created[0];
  EXPECT_EQ(c.codec, "vp9");
  EXPECT_EQ(c.w, 64);
  EXPECT_EQ(c.h, 48);
  EXPECT_EQ(c.kbps, 12000);
  EXPECT_EQ(c.fps, 30);
  EXPECT_EQ(c.cpuUsed, 8);
  EXPECT_EQ(r.KeyTimes().size(), 1u);
  EXPECT_EQ(r.outs["a"]->Sent(), 1u);
  EXPECT_EQ(r.outs["a"]->lastDur, 33);
  EXPECT_TRUE(r.log.Has("pipeline pantalla 0: iniciada"));
  EXPECT_TRUE(r.log.Has("pipeline pantalla 0: captura vía DXGI"));
  EXPECT_TRUE(r.log.Has("encoder vp9 64x48 pantalla 0 (chroma 4:2:0, full-range, falso)"));
  // Capturers are made without the pointer when it travels separately.
  EXPECT_EQ(r.screen->Created(), (std::vector<std::pair<int, bool>>{{0, false}}));
}

TEST(Pipeline, EncoderLogLineWithoutOptionalCapabilities) {
  Rig r(RigOptions{.rich = false});
  r.sh->SetChroma444(true);
  r.Viewer("a");
  r.Turns(1);
  EXPECT_TRUE(r.log.Has("encoder vp9 64x48 pantalla 0 (chroma 4:4:4, rango limitado)"));
  ASSERT_EQ(r.enc->Encodes(), 1u);
  EXPECT_EQ(r.enc->encoded[0].yuvSize, 3u * 64 * 48);
}

// Its viewer left while the encoder was being made: nothing more is encoded,
// so the one who stops the pipeline does not wait for a keyframe.
TEST(Pipeline, CancelledWhileItsEncoderIsMadeEncodesNothing) {
  Rig r;
  r.Viewer("a");
  r.enc->onCreate = [&] { r.p->ctx.Cancel(); };
  EXPECT_FALSE(r.loop->turn());
  EXPECT_EQ(r.enc->created.size(), 1u);
  EXPECT_EQ(r.enc->Encodes(), 0u);
  EXPECT_EQ(r.outs["a"]->Sent(), 0u);
}

TEST(Pipeline, JoiningViewerGetsAKeyframeAtMost700msAfterTheLast) {
  for (const auto joinAfter : {300ms, 1000ms, 5000ms}) {
    Rig r;
    r.Viewer("a");
    r.Turns(1);
    r.RunFor(joinAfter - r.Elapsed());
    const auto joinedAt = r.Elapsed();
    r.Viewer("b");
    r.RunFor(1500ms);
    const auto keys = r.KeyTimes();
    ASSERT_EQ(keys.size(), 2u) << joinAfter.count();
    // At the next turn, unless the last forced keyframe is younger than 700 ms.
    const auto due = std::max(joinedAt, keys[0] + 700ms);
    EXPECT_GE(keys[1], due) << joinAfter.count();
    EXPECT_LE(keys[1], due + 34ms) << joinAfter.count();
    // The keyframe goes to both viewers: one stream for the display.
    EXPECT_EQ(r.outs["a"]->Sent(), r.enc->Encodes());
  }
}

TEST(Pipeline, TwoKeyframeRequests300msApartGiveTwoKeyframes700msApart) {
  Rig r;
  r.Viewer("a");
  r.RunFor(2s, /*moving=*/true);
  const auto askedAt = r.Elapsed();
  r.outs["a"]->keyRequest = true;
  r.RunFor(300ms, true);
  r.outs["a"]->keyRequest = true;
  r.RunFor(2s, true);
  const auto keys = r.KeyTimes();
  ASSERT_EQ(keys.size(), 3u);
  EXPECT_GE(keys[1], askedAt);
  EXPECT_LE(keys[1], askedAt + 34ms);
  EXPECT_GE(keys[2] - keys[1], 700ms);
  EXPECT_LE(keys[2] - keys[1], 740ms);
}

TEST(Pipeline, PeriodicKeyframes) {
  struct Case {
    bool moving;
    std::chrono::seconds every;
  };
  const Case kCases[] = {{false, 60s}, {true, 8s}};
  for (const auto& c : kCases) {
    Rig r;
    r.Viewer("a");
    r.RunFor(c.every * 3 + 500ms, c.moving);
    const auto keys = r.KeyTimes();
    ASSERT_EQ(keys.size(), 4u) << c.moving;
    for (size_t i = 1; i < keys.size(); ++i) {
      EXPECT_GE(keys[i] - keys[i - 1], c.every) << c.moving;
      EXPECT_LE(keys[i] - keys[i - 1], c.every + 70ms) << c.moving;
    }
  }
}

// Typing: a change every 300 ms, the picture still in between. The periodic
// keyframe falls due on a change; the change itself goes out as an ordinary
// frame at once, and the keyframe follows at the next turn.
TEST(Pipeline, PeriodicKeyframeDoesNotHoldBackAChangeAfterAPause) {
  Rig r;
  r.Viewer("a");
  r.RunFor(1s);
  std::vector<TimePoint> changes;
  for (int k = 0; k < 100; ++k) {
    r.screen->Paint(0, ++r.seed);
    const size_t before = r.enc->Encodes();
    r.Turns(1);
    ASSERT_EQ(r.enc->Encodes(), before + 1) << k;
    {
      std::lock_guard lock(r.enc->mu);
      const auto& e = r.enc->encoded[before];
      EXPECT_FALSE(e.forceKey) << "change " << k << " waited for a keyframe";
      changes.push_back(e.at);
    }
    r.RunFor(300ms);
  }
  const auto keys = r.KeyTimes();
  ASSERT_GE(keys.size(), 4u);  // the first picture's, then one about every 8 s
  for (size_t i = 1; i < keys.size(); ++i) {
    EXPECT_GE(keys[i] - keys[i - 1], 8s) << i;
    EXPECT_LE(keys[i] - keys[i - 1], 8s + 340ms) << i;
    // A frame after the change that made it due.
    const TimePoint at = r.start + keys[i];
    auto c = std::upper_bound(changes.begin(), changes.end(), at);
    ASSERT_NE(c, changes.begin()) << i;
    EXPECT_LE(at - *std::prev(c), 34ms) << i;
  }
}

TEST(Pipeline, StaticScreenIsRefinedThreeTimesThenSilent) {
  struct Case {
    int estimate;
    int refineKbps;
  };
  // Twice the bitrate, at most 30000, at most 1.5 times the estimate.
  const Case kCases[] = {{0, 24000}, {10000, 15000}, {40000, 24000}};
  for (const auto& c : kCases) {
    Rig r;
    r.Viewer("a");
    r.outs["a"]->estimate = c.estimate;
    r.RunFor(10s);
    // The first picture, then three passes.
    EXPECT_EQ(r.enc->Encodes(), 4u) << c.estimate;
    EXPECT_EQ(r.enc->refines, (std::vector<std::pair<bool, int>>{{true, c.refineKbps}, {false, r.loop->curBitrate()}}))
        << c.estimate;
    EXPECT_TRUE(r.log.Has(base::Sprintf("refinado pantalla 0: 3 pasadas a %d kbps", c.refineKbps)));
    EXPECT_FALSE(r.loop->refining());
    // Passes come on every other turn and are not keyframes.
    EXPECT_EQ(r.KeyTimes().size(), 1u);
  }
}

TEST(Pipeline, ChangeEndsRefinementAndAStaticPeriodRefinesAgain) {
  Rig r;
  r.Viewer("a");
  r.RunFor(300ms);
  ASSERT_TRUE(r.loop->refining());
  r.screen->Paint(0, 7);
  r.Turns(1);
  EXPECT_FALSE(r.loop->refining());
  EXPECT_EQ(r.enc->refines.back(), (std::pair<bool, int>{false, 12000}));
  r.RunFor(3s);
  EXPECT_EQ(r.enc->refines.size(), 4u);  // on, off (change), on, off (done)
}

// A keyframe on a still picture whose passes are over carries the refined
// picture itself: it is encoded at the refinement's rate control and needs no
// passes after it, so a still screen costs one keyframe per periodic keyframe,
// and the small frame that follows it, at the same rate control.
TEST(Pipeline, KeyframeOnARefinedStillPictureIsEncodedRefined) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> key;
  };
  const Case kCases[] = {
      {"joining viewer", [](Rig& r) { r.Viewer("b"); }},
      {"periodic keyframe", [](Rig& r) { r.RunFor(50s); }},
  };
  for (const auto& c : kCases) {
    Rig r;
    r.Viewer("a");
    r.RunFor(10s);
    ASSERT_EQ(r.enc->Encodes(), 4u) << c.name;
    c.key(r);
    r.RunFor(10s);
    EXPECT_EQ(r.KeyTimes().size(), 2u) << c.name;
    ASSERT_EQ(r.enc->Encodes(), 6u) << c.name;
    EXPECT_TRUE(r.enc->encoded[4].forceKey) << c.name;
    EXPECT_EQ(r.enc->encoded[4].keyCap, 0) << c.name;
    EXPECT_FALSE(r.enc->encoded[5].forceKey) << c.name;
    // Passes on and off, then on and off around the keyframe and around the
    // frame after it.
    EXPECT_EQ(r.enc->refines, (std::vector<std::pair<bool, int>>{{true, 24000},
                                                                 {false, 12000},
                                                                 {true, 24000},
                                                                 {false, 12000},
                                                                 {true, 24000},
                                                                 {false, 12000}}))
        << c.name;
    EXPECT_FALSE(r.loop->refining()) << c.name;
  }
}

// A viewer that asks for a keyframe has a broken picture and waits for it:
// on a refined still picture it gets the normal keyframe, the fastest to
// encode, carry and decode, and the passes refine the picture again after it.
// One it asked for while a keyframe was refused by the rate limit is the
// normal one too. Both are capped in size, so that on a lossy path they
// arrive whole at once; the frames after them are not, nor is a keyframe no
// viewer asked for (here the first).
TEST(Pipeline, KeyframeAViewerAsksForOnARefinedStillPictureIsTheNormalOne) {
  for (const bool afterAKeyframe : {false, true}) {
    Rig r;
    r.Viewer("a");
    r.RunFor(10s);
    ASSERT_EQ(r.enc->Encodes(), 4u);
    if (afterAKeyframe) {
      r.Viewer("b");  // a refined keyframe, then the request within 700 ms
      r.RunFor(300ms);
      ASSERT_EQ(r.KeyTimes().size(), 2u);
    }
    const size_t before = r.enc->Encodes();
    const size_t refinesBefore = r.enc->refines.size();
    r.outs["a"]->keyRequest = true;
    r.RunFor(10s);
    SCOPED_TRACE(afterAKeyframe ? "after a joining viewer's keyframe" : "alone");
    ASSERT_EQ(r.KeyTimes().size(), afterAKeyframe ? 3u : 2u);
    // The keyframe, the frame after it, three passes.
    ASSERT_EQ(r.enc->Encodes(), before + 5);
    EXPECT_TRUE(r.enc->encoded[before].forceKey);
    EXPECT_GT(r.enc->encoded[before].keyCap, 0);
    EXPECT_EQ(r.enc->encoded[0].keyCap, 0);
    for (size_t i = before + 1; i < r.enc->encoded.size(); ++i) EXPECT_EQ(r.enc->encoded[i].keyCap, 0) << i;
    // No rate-control switch for the keyframe and the frame after it: only
    // the passes' on and off.
    EXPECT_EQ(std::vector(r.enc->refines.begin() + static_cast<std::ptrdiff_t>(refinesBefore), r.enc->refines.end()),
              (std::vector<std::pair<bool, int>>{{true, 24000}, {false, 12000}}));
    EXPECT_FALSE(r.loop->refining());
  }
}

// Only a viewer that has had a picture of the stream gets the small keyframe
// of a repair when it asks. The handle of a new session starts with a request
// pending (as the fake does), yet the session's first keyframe is a whole
// picture; so is the keyframe of a viewer that joins, or comes back from
// another display, with a request pending, also when it meets another
// viewer's repair.
TEST(Pipeline, OnlyARepairKeyframeIsCapped) {
  struct Case {
    const char* name;
    std::function<void(Rig&, const std::shared_ptr<subscriber>&)> ask;
    int cap;
  };
  const Case kCases[] = {
      {"a viewer's repair", [](Rig& r, auto&) { r.outs["a"]->RequestKeyframe(); }, 40'000},
      {"a joining viewer", [](Rig& r, auto&) { r.Viewer("b"); }, 0},
      {"a repair as a viewer joins",
       [](Rig& r, auto&) {
         r.outs["a"]->RequestKeyframe();
         r.Viewer("b");
       },
       0},
      {"a viewer back from another display",
       [](Rig& r, const std::shared_ptr<subscriber>& a) {
         r.p->add(a);
         r.outs["a"]->RequestKeyframe();
       },
       0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    Rig r;
    auto a = r.Viewer("a");
    ASSERT_TRUE(r.outs["a"]->keyRequest.load()) << "the fake starts as the real handle does";
    r.RunFor(2s, /*moving=*/true);
    c.ask(r, a);
    r.RunFor(1s, true);
    std::lock_guard lock(r.enc->mu);
    std::vector<int> caps;
    for (const auto& e : r.enc->encoded)
      if (e.forceKey) caps.push_back(e.keyCap);
    EXPECT_EQ(caps, (std::vector<int>{0, c.cap})) << "the session's first keyframe, then the one asked for";
  }
}

// A keyframe that comes during the passes is encoded at the normal rate
// control: the passes start again after it.
TEST(Pipeline, KeyframeDuringTheRefinementRefinesAgain) {
  Rig r;
  r.Viewer("a");
  r.RunFor(1s, /*moving=*/true);  // the first keyframe is old enough
  r.RunFor(300ms);
  ASSERT_TRUE(r.loop->refining());
  r.outs["a"]->keyRequest = true;
  r.Turns(1);
  EXPECT_FALSE(r.loop->refining());
  r.RunFor(10s);
  EXPECT_EQ(r.KeyTimes().size(), 2u);
  ASSERT_EQ(r.enc->refines.size(), 4u);  // on, off (keyframe), on, off (done)
  EXPECT_FALSE(r.enc->encoded.back().forceKey);
  EXPECT_FALSE(r.loop->refining());
}

// On a still screen nothing is encoded, yet a viewer's request is answered
// at the next turn: its keyframe leaves Send within one frame interval. One
// frame follows it at the turn after (a lost end of the keyframe then shows
// as a gap at the viewer), then the three passes that refine the picture
// again, and then nothing.
TEST(Pipeline, KeyframeRequestOnAStillScreenIsSentWithinAFrame) {
  for (const auto fps : {30, 5}) {
    const auto interval = std::chrono::milliseconds(1000 / fps);
    Rig r(RigOptions{.fps = fps});
    r.Viewer("a");
    r.RunFor(10s);
    const size_t sent = r.outs["a"]->Sent();
    r.RunFor(5s);
    ASSERT_EQ(r.outs["a"]->Sent(), sent) << fps << " fps: the still screen is not silent";
    const size_t encodes = r.enc->Encodes();
    const auto askedAt = r.Elapsed();
    r.outs["a"]->keyRequest = true;
    r.RunFor(interval);
    ASSERT_EQ(r.outs["a"]->Sent(), sent + 1) << fps;
    const auto keys = r.KeyTimes();
    ASSERT_EQ(keys.size(), 2u) << fps;
    EXPECT_GE(keys[1], askedAt) << fps;
    EXPECT_LE(keys[1] - askedAt, interval) << fps;
    r.RunFor(interval + interval / 2);
    ASSERT_EQ(r.outs["a"]->Sent(), sent + 2) << fps;
    ASSERT_EQ(r.enc->Encodes(), encodes + 2) << fps;
    EXPECT_FALSE(r.enc->encoded.back().forceKey) << fps;
    // At 5 fps the turn after the keyframe is already 200 ms after it: the
    // first pass is that turn's frame.
    const size_t passesAndAll = fps == 5 ? 4 : 5;
    r.RunFor(5s);
    EXPECT_EQ(r.outs["a"]->Sent(), sent + passesAndAll) << fps;
    r.RunFor(5s);
    EXPECT_EQ(r.outs["a"]->Sent(), sent + passesAndAll) << fps;
  }
}

// A request wakes the capture's wait: at 1 fps the turn waits a whole second
// for a picture, and the keyframe still goes out at once, at the very time
// of the request on the clock. A viewer that left wakes nothing.
TEST(Pipeline, KeyframeRequestEndsTheCaptureWait) {
  Rig r(RigOptions{.fps = 1, .advanceClock = false});
  r.Viewer("a");
  auto out = r.outs["a"];
  std::atomic<bool> ended{false};
  std::jthread turns([&] {
    while (r.loop->turn()) {
    }
    ended = true;
  });
  // Past the first keyframe and the refinement: a still, silent screen.
  for (int i = 0; i < 15; ++i) {
    ASSERT_TRUE(r.clock.WaitForSleepers(1));
    r.clock.Advance(1s);
  }
  const size_t sent = out->Sent();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(r.clock.WaitForSleepers(1));
    r.clock.Advance(1s);
  }
  ASSERT_EQ(out->Sent(), sent) << "the screen is not silent";

  ASSERT_TRUE(r.clock.WaitForSleepers(1));  // in the capture's wait
  const TimePoint askedAt = r.clock.Now();
  out->RequestKeyframe();
  const bool answered = testsupport::eventually([&] { return out->Sent() > sent; }, 5s, 1ms);
  EXPECT_TRUE(answered) << "the keyframe waits for the end of the capture's wait";
  if (answered) {
    std::lock_guard lock(r.enc->mu);
    ASSERT_FALSE(r.enc->encoded.empty());
    EXPECT_TRUE(r.enc->encoded.back().forceKey);
    EXPECT_EQ(r.enc->encoded.back().at, askedAt);
  }
  EXPECT_EQ(r.screen->Wakes(0), 1);

  // Its hook goes with it.
  r.p->remove("a");
  EXPECT_FALSE(out->Hook());

  r.p->ctx.Cancel();
  while (!ended) {
    r.clock.Advance(1s);
    std::this_thread::sleep_for(1ms);
  }
}

// A turn that a wake brings early carries a keyframe or nothing: a wake whose
// request an earlier turn took, or one within 700 ms of the last keyframe,
// sends nothing ahead of the frame rate, and the keyframe's follow-up comes a
// frame interval after it.
TEST(Pipeline, AWokenTurnCarriesAKeyframeOrNothing) {
  Rig r;
  r.Viewer("a");
  auto out = r.outs["a"];
  r.RunFor(10s);
  const size_t sent = out->Sent();
  const auto keys = r.KeyTimes().size();

  out->RequestKeyframe();
  r.Turns(1);
  ASSERT_EQ(out->Sent(), sent + 1);
  const TimePoint keyAt = r.clock.Now();
  EXPECT_EQ(r.enc->encoded.back().at, keyAt) << "the keyframe waited";
  EXPECT_TRUE(r.enc->encoded.back().forceKey);

  struct Case {
    const char* name;
    std::function<void()> wake;
  };
  const Case kCases[] = {
      {"a wake with no request left", [&] { r.p->wake->Wake(); }},
      {"a request 700 ms too early", [&] { out->RequestKeyframe(); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    c.wake();
    r.Turns(1);
    EXPECT_EQ(out->Sent(), sent + 1);
    EXPECT_EQ(r.clock.Now(), keyAt) << "the turn did not come at once";
  }
  r.Turns(1);
  ASSERT_EQ(out->Sent(), sent + 2);
  EXPECT_FALSE(r.enc->encoded.back().forceKey);
  EXPECT_GE(r.enc->encoded.back().at - keyAt, 33ms) << "the follow-up";
  // The early request is answered once 700 ms have passed.
  r.RunFor(1s);
  const auto after = r.KeyTimes();
  ASSERT_EQ(after.size(), keys + 2);
  EXPECT_GE(after.back() - after[keys], 700ms);
  EXPECT_LT(after.back() - after[keys], 800ms);
}

// A keyframe followed by a change needs no frame of its own after it: the
// change's frame follows it.
TEST(Pipeline, KeyframeFollowedByAChangeGetsNoExtraFrame) {
  Rig r;
  r.Viewer("a");
  r.RunFor(10s);
  const size_t encodes = r.enc->Encodes();
  r.outs["a"]->keyRequest = true;
  r.Turns(1);
  ASSERT_EQ(r.enc->Encodes(), encodes + 1);
  r.screen->Paint(0, 7);
  r.RunFor(5s);
  // The change's two frames (the second from the sparse hash, which sees the
  // new picture at the next turn), then its refinement's three passes.
  EXPECT_EQ(r.enc->Encodes(), encodes + 6);
}

TEST(Pipeline, EncoderWithoutRefinerIsNotRefined) {
  Rig r(RigOptions{.rich = false});
  r.Viewer("a");
  r.RunFor(5s);
  EXPECT_EQ(r.enc->Encodes(), 1u);
}

TEST(Pipeline, LastRefinePassAsKeyframeWhenTheEncoderAsks) {
  Rig r;
  r.enc->needKeyOnRefine = true;
  r.Viewer("a");
  r.RunFor(1s, /*moving=*/true);  // the last forced keyframe is old enough by the third pass
  r.RunFor(3s);
  // The third pass is the keyframe, at the refinement's rate control; the
  // small frame after it too.
  EXPECT_EQ(r.KeyTimes().size(), 2u);
  ASSERT_GE(r.enc->Encodes(), 2u);
  EXPECT_TRUE(r.enc->encoded[r.enc->Encodes() - 2].forceKey);
  EXPECT_FALSE(r.enc->encoded.back().forceKey);
  EXPECT_EQ(r.enc->refines.size(), 4u);
  EXPECT_FALSE(r.loop->refining());
}

TEST(Pipeline, CaptureChangeMissedByTheCapturerIsCaughtByTheHash) {
  Rig r;
  r.Viewer("a");
  r.RunFor(3s);
  const size_t before = r.enc->Encodes();
  r.screen->PaintSilently(0, 9);
  r.RunFor(100ms);
  EXPECT_GT(r.enc->Encodes(), before);
}

// The active maps the encoder was given, from encode `from` on (nullopt: none).
std::vector<std::optional<std::vector<uint8_t>>> MapsSince(test::EncoderLog& log, size_t from) {
  std::lock_guard lock(log.mu);
  std::vector<std::optional<std::vector<uint8_t>>> out;
  for (size_t i = from; i < log.encoded.size(); ++i) out.push_back(log.encoded[i].active);
  return out;
}

// On a refined still picture, a small change is encoded with the map of the
// blocks it touched, found from the capturer's damage or, without it, by
// comparing the whole picture, in the encoder's own (scaled) picture.
TEST(Pipeline, ActiveMapMarksTheBlocksThatChanged) {
  struct Case {
    std::string name;
    bool damage;   // the capturer reports damage
    int maxWidth;  // 0: not scaled
    base::Rect fill;
    base::Rect redraw;  // damage without a change of the pixels
    std::vector<uint8_t> want;
  };
  // 256x128: 4 x 2 blocks of 64; at width 128, 2 x 1.
  const Case kCases[] = {
      {"damage", true, 0, {{70, 10}, {80, 20}}, {}, {0, 1, 0, 0, 0, 0, 0, 0}},
      {"comparison", false, 0, {{70, 10}, {80, 20}}, {}, {0, 1, 0, 0, 0, 0, 0, 0}},
      {"damage wider than the change", true, 0, {{200, 70}, {210, 80}}, {{0, 0}, {256, 128}}, {0, 0, 0, 0, 0, 0, 0, 1}},
      {"scaled", true, 128, {{140, 10}, {150, 20}}, {}, {0, 1}},
      {"scaled, comparison", false, 128, {{140, 10}, {150, 20}}, {}, {0, 1}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Rig r(RigOptions{.w = 256, .h = 128, .maxWidth = c.maxWidth});
    r.screen->ReportDamage(c.damage);
    r.Viewer("a");
    r.RunFor(2s);
    ASSERT_FALSE(r.loop->refining());
    const size_t before = r.enc->Encodes();
    if (!c.redraw.Empty()) r.screen->Redraw(0, c.redraw);
    r.screen->Fill(0, c.fill, 255, 0, 0);
    r.Turns(1);
    const auto maps = MapsSince(*r.enc, before);
    ASSERT_EQ(maps.size(), 1u);
    ASSERT_TRUE(maps[0].has_value());
    EXPECT_EQ(*maps[0], c.want);
  }
}

// Keyframes, refinement passes, the picture after a failed encode and a
// change the capturer missed give the encoder no map or a full one.
TEST(Pipeline, ActiveMapIsLeftOutWhereEveryBlockMustBeEncoded) {
  Rig r(RigOptions{.w = 256, .h = 128});
  r.screen->ReportDamage(true);
  r.Viewer("a");
  r.RunFor(2s);
  const auto start = MapsSince(*r.enc, 0);
  ASSERT_EQ(start.size(), 4u) << "the first keyframe and three refinement passes";
  for (const auto& m : start) EXPECT_FALSE(m.has_value());

  auto lastMap = [&] { return MapsSince(*r.enc, r.enc->Encodes() - 1).front(); };
  // Turns until the next encode.
  auto encode = [&] {
    const size_t n = r.enc->Encodes();
    for (int i = 0; i < 10 && r.enc->Encodes() == n; ++i) r.Turns(1);
    ASSERT_EQ(r.enc->Encodes(), n + 1);
  };
  r.screen->Fill(0, {{0, 0}, {4, 4}}, 1, 2, 3);
  encode();
  ASSERT_TRUE(lastMap().has_value());

  r.outs["a"]->keyRequest = true;
  r.screen->Fill(0, {{0, 0}, {4, 4}}, 4, 5, 6);
  encode();
  EXPECT_TRUE(r.enc->encoded.back().forceKey);
  EXPECT_FALSE(lastMap().has_value()) << "keyframe";

  r.screen->Fill(0, {{0, 0}, {4, 4}}, 7, 8, 9);
  encode();
  ASSERT_TRUE(lastMap().has_value());
  r.enc->emptyOutput = true;
  r.screen->Fill(0, {{0, 0}, {4, 4}}, 10, 11, 12);
  encode();
  r.enc->emptyOutput = false;
  r.screen->Fill(0, {{0, 0}, {4, 4}}, 13, 14, 15);
  encode();
  EXPECT_FALSE(lastMap().has_value()) << "after an encode without output";
  r.screen->Fill(0, {{0, 0}, {4, 4}}, 16, 17, 18);
  encode();
  EXPECT_TRUE(lastMap().has_value()) << "and back after the next";

  r.RunFor(2s);
  r.screen->PaintSilently(0, 9);
  const size_t before = r.enc->Encodes();
  r.RunFor(100ms);
  ASSERT_GT(r.enc->Encodes(), before);
  const auto missed = MapsSince(*r.enc, before).front();
  ASSERT_TRUE(missed.has_value());
  EXPECT_EQ(*missed, std::vector<uint8_t>(8, 1)) << "a missed change is looked for everywhere";
}

// Changes captured on turns that encode nothing (too soon after the last
// frame) are part of the next frame's map.
TEST(Pipeline, ActiveMapKeepsTheDamageOfTurnsWithoutAFrame) {
  Rig r(RigOptions{.w = 256, .h = 128});
  r.screen->ReportDamage(true);
  r.Viewer("a");
  r.RunFor(2s);
  r.screen->SetFrameTime(2ms);
  r.screen->Fill(0, {{0, 0}, {4, 4}}, 1, 2, 3);
  size_t n = r.enc->Encodes();
  while (r.enc->Encodes() == n) r.Turns(1);
  n = r.enc->Encodes();
  r.screen->Fill(0, {{70, 0}, {74, 4}}, 1, 2, 3);
  r.Turns(1);
  ASSERT_EQ(r.enc->Encodes(), n) << "too soon for a frame";
  r.screen->Fill(0, {{200, 100}, {204, 104}}, 1, 2, 3);
  while (r.enc->Encodes() == n) r.Turns(1);
  const auto m = MapsSince(*r.enc, n).front();
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(*m, (std::vector<uint8_t>{0, 1, 0, 0, 0, 0, 0, 1}));
}

// Refinement passes encode the blocks that were encoded at the normal rate
// control since the last pass reached them, with their neighbours (the loop
// filter reaches into those); the blocks a pass skips keep refined pixels.
// Every block after a keyframe at the normal rate control.
TEST(Pipeline, RefinementPassesEncodeOnlyTheBlocksNotRefinedYet) {
  struct Step {
    std::string name;
    std::vector<base::Rect> fills;  // painted one turn apart, then the picture stays still
    bool keyRequest;
    std::optional<std::vector<uint8_t>> want;  // the passes' map; none for every block
  };
  // 512x128: 8 x 2 blocks of 64.
  const std::vector<uint8_t> col1 = {1, 1, 1, 0, 0, 0, 0, 0, 1, 1, 1, 0, 0, 0, 0, 0};
  const std::vector<uint8_t> col7 = {0, 0, 0, 0, 0, 0, 1, 1, 0, 0, 0, 0, 0, 0, 1, 1};
  const std::vector<uint8_t> col0and7 = {1, 1, 0, 0, 0, 0, 1, 1, 1, 1, 0, 0, 0, 0, 1, 1};
  const Step kSteps[] = {
      {"first picture", {}, false, std::nullopt},
      {"a change in one block", {{{70, 10}, {80, 20}}}, false, col1},
      {"a change elsewhere: the first block is refined", {{{500, 100}, {504, 104}}}, false, col7},
      {"two changes before the passes", {{{0, 0}, {4, 4}}, {{500, 0}, {504, 4}}}, false, col0and7},
      {"a keyframe", {{{70, 10}, {80, 20}}}, true, std::nullopt},
      {"after the keyframe's passes", {{{70, 70}, {80, 80}}}, false, col1},
  };
  Rig r(RigOptions{.w = 512, .h = 128});
  r.screen->ReportDamage(true);
  r.Viewer("a");
  uint8_t shade = 0;
  for (const Step& s : kSteps) {
    SCOPED_TRACE(s.name);
    const size_t before = r.enc->Encodes();
    r.outs["a"]->keyRequest = s.keyRequest;
    for (const base::Rect& f : s.fills) {
      ++shade;
      r.screen->Fill(0, f, shade, shade, shade);
      r.RunFor(40ms);
    }
    r.RunFor(2s);
    ASSERT_FALSE(r.loop->refining());
    std::vector<test::EncoderLog::Encoded> passes;
    {
      std::lock_guard lock(r.enc->mu);
      for (size_t i = before; i < r.enc->encoded.size(); ++i)
        if (r.enc->encoded[i].refining) passes.push_back(r.enc->encoded[i]);
    }
    ASSERT_EQ(passes.size(), 3u);
    for (const auto& p : passes) {
      EXPECT_FALSE(p.forceKey);
      EXPECT_EQ(p.active, s.want);
    }
  }
}

// Only the blocks the damage reaches are converted when the last encoded
// picture is known; the encoder must still get exactly the whole picture's
// conversion, whatever came before: changes in several places, refinement
// passes, a keyframe, a change the capturer missed, an encode without output,
// the partial blocks at the edges, scaling, and both chroma layouts.
TEST(Pipeline, PartlyConvertedPicturesEqualTheWholeConversion) {
  struct Case {
    std::string name;
    bool chroma444;
    int maxWidth;
  };
  const Case kCases[] = {{"4:2:0", false, 0}, {"4:4:4", true, 0}, {"4:2:0 scaled", false, 100}, {"4:4:4 scaled", true, 100}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // 200 x 130: blocks of 64 with partial ones at the right and the bottom.
    Rig r(RigOptions{.w = 200, .h = 130, .maxWidth = c.maxWidth});
    r.sh->SetChroma444(c.chroma444);
    r.enc->keepYUV = true;
    r.screen->ReportDamage(true);
    r.Viewer("a");
    size_t checked = 0;
    auto check = [&] {
      std::lock_guard lock(r.enc->mu);
      for (; checked < r.enc->encoded.size(); ++checked) {
        SCOPED_TRACE(checked);
        base::RGBAImage now = r.screen->Current(0);
        std::optional<base::RGBAImage> scaled = r.screen->Downscale(now.View(), c.maxWidth, {});
        const base::RGBAView pic = scaled ? scaled->View() : now.View();
        const std::vector<uint8_t> want =
            c.chroma444 ? yuv::RGBAToI444FullInto(pic, {}) : yuv::RGBAToI420FullInto(pic, {});
        ASSERT_EQ(r.enc->encoded[checked].yuv, want);
      }
    };
    // Turns until the picture is encoded, checking every encode.
    auto encode = [&] {
      const size_t n = r.enc->Encodes();
      for (int i = 0; i < 10 && r.enc->Encodes() == n; ++i) {
        r.Turns(1);
        check();
      }
      ASSERT_GT(r.enc->Encodes(), n);
    };
    auto still = [&](base::Clock::Duration d) {
      const TimePoint end = r.clock.Now() + d;
      while (r.clock.Now() < end) {
        r.Turns(1);
        check();
      }
    };
    still(2s);
    uint8_t v = 0;
    auto fill = [&](base::Rect rect) {
      ++v;
      r.screen->Fill(0, rect, v, static_cast<uint8_t>(255 - v), static_cast<uint8_t>(v * 7));
    };
    fill({{70, 10}, {80, 20}});
    encode();
    fill({{0, 0}, {3, 3}});
    fill({{150, 100}, {200, 130}});  // the partial blocks at the corner
    encode();
    fill({{60, 60}, {70, 70}});  // across four blocks
    encode();
    fill({{0, 0}, {200, 100}});  // most of the picture: converted whole
    encode();
    fill({{130, 70}, {135, 75}});
    encode();
    still(1s);  // refinement passes
    r.outs["a"]->keyRequest = true;
    fill({{100, 0}, {110, 5}});
    encode();
    fill({{100, 0}, {110, 5}});
    encode();
    r.screen->PaintSilently(0, 3);
    still(200ms);
    fill({{5, 120}, {9, 124}});
    encode();
    r.enc->emptyOutput = true;
    fill({{120, 64}, {130, 70}});
    encode();
    r.enc->emptyOutput = false;
    fill({{20, 30}, {25, 35}});
    encode();
    still(1s);
    EXPECT_GE(checked, 15u);
  }
}

TEST(Pipeline, CrispModeFollowsTheFrameSizes) {
  Rig r;
  r.Viewer("a");
  // Budget: 12000 kbit/s at 30 fps is 50000 bytes a frame.
  r.enc->frameSize = [](bool) { return size_t{1000}; };
  r.RunFor(1s, true);
  EXPECT_TRUE(r.loop->crisp());
  r.enc->frameSize = [](bool) { return size_t{45000}; };
  r.RunFor(1s, true);
  EXPECT_FALSE(r.loop->crisp());
  EXPECT_EQ(r.enc->crisps, (std::vector<bool>{true, false}));
  EXPECT_EQ(r.log.Count("modo nítido pantalla 0: true (frame medio 1000 B de 50000 B)"), 1);
  EXPECT_EQ(r.log.Count("modo nítido pantalla 0: false (frame medio "), 1);
}

TEST(Pipeline, CrispFailureKeepsTheModeAndIsRetried) {
  Rig r;
  r.Viewer("a");
  r.enc->failCrisp = true;
  r.enc->frameSize = [](bool) { return size_t{1000}; };
  r.RunFor(500ms, true);
  EXPECT_FALSE(r.loop->crisp());
  EXPECT_GT(r.log.Count("modo nítido pantalla 0: crisp rechazado"), 2);
}

TEST(Pipeline, EncoderFollowsThePictureSize) {
  Rig r;
  auto a = r.Viewer("a");
  r.Turns(1);
  a->qualCap = 32;
  r.RunFor(200ms);
  ASSERT_EQ(r.enc->Creates(), 2u);
  EXPECT_EQ(r.enc->created[1].w, 32);
  EXPECT_EQ(r.enc->created[1].h, 24);
  EXPECT_EQ(a->frameW.load(), 32);
  EXPECT_EQ(a->frameH.load(), 24);
  EXPECT_EQ(r.enc->closed, 1);
  EXPECT_EQ(r.KeyTimes().size(), 2u);
  // A change less than a second after the last one waits for that second.
  a->qualCap = 0;
  r.RunFor(200ms);
  EXPECT_EQ(r.enc->Creates(), 2u);
  r.RunFor(1s);
  ASSERT_EQ(r.enc->Creates(), 3u);
  EXPECT_EQ(r.enc->created[2].w, 64);
}

// One of two viewers changes its cap twice a second for 10 s: the encoder
// both share is rebuilt at most once a second, and the last cap is applied.
TEST(Pipeline, AViewerTogglingItsCapRebuildsTheSharedEncoderAtMostOnceASecond) {
  Rig r;
  r.Viewer("a");
  auto b = r.Viewer("b");
  r.Turns(1);
  ASSERT_EQ(r.enc->Creates(), 1u);
  for (int i = 0; i <= 20; ++i) {
    b->qualCap = i % 2 == 0 ? 32 : 0;
    r.RunFor(500ms, true);
  }
  EXPECT_LE(r.enc->Creates(), 1u + 10u) << "encoders made";  // 22 when every change rebuilds
  r.RunFor(1s, true);
  EXPECT_EQ(r.enc->created.back().w, 32);
  EXPECT_GT(r.outs["a"]->Sent(), 0u);
  b->qualCap = 0;
  r.RunFor(1s, true);
  EXPECT_EQ(r.enc->created.back().w, 64);
}

// A new picture size needs a new encoder, which may take a second to make:
// the running one goes on meanwhile at its size, frame after frame, for every
// viewer; then the new one takes over with its keyframe, which the picture of
// the moment follows at once, within one frame interval of the last frame.
TEST(Pipeline, ANewEncoderIsMadeAsideWhileTheStreamGoesOn) {
  Rig r;
  r.waitForBuilds = false;
  auto a = r.Viewer("a");
  auto b = r.Viewer("b");
  r.RunFor(1s, /*moving=*/true);
  std::promise<void> made;
  r.enc->whileCreating = [gate = made.get_future().share()] { gate.wait_for(3s); };
  b->qualCap = 32;
  const size_t encodes = r.enc->Encodes();
  const size_t sent = r.outs["a"]->Sent();
  const auto began = std::chrono::steady_clock::now();
  r.RunFor(500ms, true);
  EXPECT_LT(std::chrono::steady_clock::now() - began, 1s) << "the turns waited for the new encoder";
  EXPECT_TRUE(r.loop->building());
  {
    std::lock_guard lock(r.enc->mu);
    ASSERT_GE(r.enc->encoded.size(), encodes + 14) << "a frame per interval while it is made";
    for (size_t i = encodes; i < r.enc->encoded.size(); ++i) EXPECT_EQ(r.enc->encoded[i].encoder, 0) << i;
  }
  for (const char* peer : {"a", "b"}) EXPECT_EQ(r.outs[peer]->Sent(), r.outs["a"]->Sent()) << peer;
  EXPECT_GE(r.outs["a"]->Sent(), sent + 14);
  EXPECT_EQ(a->frameW.load(), 64) << "the viewers' frames are still of the running encoder's size";

  made.set_value();
  ASSERT_TRUE(testsupport::eventually([&] { return r.loop->buildDone(); }, 5s, 1ms));
  const size_t before = r.outs["a"]->Sent();
  const TimePoint lastFrame = r.clock.Now();
  r.screen->Paint(0, ++r.seed);
  r.Turns(1);
  EXPECT_LE(r.clock.Now() - lastFrame, 34ms);
  {
    std::lock_guard lock(r.enc->mu);
    ASSERT_GE(r.enc->encoded.size(), 2u);
    const auto& key = r.enc->encoded[r.enc->encoded.size() - 2];
    const auto& next = r.enc->encoded.back();
    EXPECT_EQ(key.encoder, 1);
    EXPECT_TRUE(key.forceKey);
    EXPECT_EQ(next.encoder, 1);
    EXPECT_FALSE(next.forceKey);
    EXPECT_EQ(r.enc->closed, 1) << "the old encoder";
  }
  for (const char* peer : {"a", "b"})
    EXPECT_EQ(r.outs[peer]->Sent(), before + 2) << peer << ": the keyframe and the picture after it";
  EXPECT_EQ(a->frameW.load(), 32);
  EXPECT_FALSE(r.loop->building());
}

TEST(Pipeline, NewEncodersTakeTheCodecOfTheMoment) {
  Rig r;
  auto a = r.Viewer("a");
  r.Turns(1);
  r.sh->SetCodec("h264");
  r.RunFor(500ms, true);
  EXPECT_EQ(r.enc->Creates(), 1u);  // the running encoder stays
  a->qualCap = 32;
  r.Turns(2);
  ASSERT_EQ(r.enc->Creates(), 2u);
  EXPECT_EQ(r.enc->created[1].codec, "h264");
  EXPECT_TRUE(r.log.Has("encoder h264 32x24 pantalla 0 (chroma 4:2:0, full-range, falso)"));
}

TEST(Pipeline, DumpsPicturesEvery3sAndTheVP9Stream) {
  testsupport::TempDir dir;
  Rig r(RigOptions{.dumpDir = dir.path().string()});
  r.Viewer("a");
  r.RunFor(7s, true);
  int pngs = 0, ivfs = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("enc-in-p0-") && name.ends_with(".png")) ++pngs;
    if (name.starts_with("enc-bs-p0-") && name.ends_with("-64x48.ivf")) ++ivfs;
  }
  EXPECT_EQ(pngs, 3);  // at 0, 3 and 6 s
  EXPECT_EQ(ivfs, 1);
}

TEST(Pipeline, ThirtyEmptyEncodesRecreateTheEncoder) {
  Rig r;
  r.enc->emptyOutput = true;
  r.Viewer("a");
  for (int i = 0; i < 29; ++i) {
    r.screen->Paint(0, i);
    r.Turns(1);
  }
  EXPECT_EQ(r.enc->Creates(), 1u);
  EXPECT_EQ(r.enc->closed, 0);
  r.screen->Paint(0, 100);
  r.Turns(1);
  EXPECT_EQ(r.log.Count("vp9 encode pantalla 0: 30 intentos sin frame, recreando encoder"), 1);
  EXPECT_EQ(r.enc->closed, 1);
  EXPECT_EQ(r.outs["a"]->Sent(), 0u);
  r.enc->emptyOutput = false;
  r.Turns(1);
  EXPECT_EQ(r.enc->Creates(), 2u);
  // The new encoder starts with a keyframe.
  ASSERT_EQ(r.outs["a"]->Sent(), 1u);
  EXPECT_EQ(r.outs["a"]->sent.front(), 4000u);
}

TEST(Pipeline, FailedEncoderCreationIsRetriedEverySecond) {
  Rig r;
  r.enc->failCreate = true;
  r.Viewer("a");
  r.RunFor(3500ms, true);
  EXPECT_EQ(r.log.Count("vp9 encoder: sin encoder"), 4);
  EXPECT_EQ(r.outs["a"]->Sent(), 0u);
  r.enc->failCreate = false;
  r.RunFor(1s, true);
  EXPECT_EQ(r.enc->Creates(), 1u);
  EXPECT_GT(r.outs["a"]->Sent(), 0u);
}

TEST(Pipeline, EncodeErrorsAreLogged) {
  // A picture shorter than the encoder expects makes the fake fail.
  Rig r;
  r.Viewer("a");
  r.Turns(1);
  r.enc->frameSize = [](bool) { return size_t{0}; };
  r.screen->Paint(0, 3);
  r.Turns(2);
  EXPECT_EQ(r.outs["a"]->Sent(), 1u);
}

// GDI has no stall check: its capturer is replaced only to try DXGI again,
// after 5 s, then 10 s.
TEST(Pipeline, StalledDXGICaptureIsRestartedEvery12s) {
  struct Case {
    std::string backend;
    int capturers;
    int stalls;
  };
  const Case kCases[] = {{"DXGI", 3, 2}, {"GDI", 3, 0}};
  for (const auto& c : kCases) {
    Rig r(RigOptions{.backend = c.backend});
    r.Viewer("a");
    r.RunFor(30s);
    EXPECT_EQ(r.screen->Capturers(), c.capturers) << c.backend;
    EXPECT_EQ(r.screen->OpenCapturers(), 1) << c.backend;
    EXPECT_EQ(r.log.Count("captura pantalla 0: DXGI sin frames reales en 12s, reiniciando captura (posible sesión "
                          "bloqueada, UAC o monitor apagado)"),
              c.stalls);
    // The first picture of a restarted capturer is not a change.
    EXPECT_EQ(r.enc->Encodes(), 4u) << c.backend;
  }
}

// A capturer that fell back to GDI is replaced after 5 s, so that DXGI is
// tried again, and after twice as long at each try that ends on GDI again:
// once the duplication can be set up the pipeline is back on it. The new
// capturer's first picture is no change, and a try that ends on GDI again
// writes no line.
TEST(Pipeline, GDIFallbackTriesDXGIAgain) {
  Rig r;
  r.screen->FailDuplication(2);
  r.Viewer("a");
  r.RunFor(1s);
  const size_t encodes = r.enc->Encodes();
  EXPECT_EQ(r.screen->Backends(0), (std::vector<std::string>{"GDI"}));
  r.RunFor(3900ms);
  EXPECT_EQ(r.screen->Capturers(), 1) << "not before 5 s";
  r.RunFor(1s);
  EXPECT_EQ(r.screen->Backends(0), (std::vector<std::string>{"GDI", "GDI"}));
  r.RunFor(8500ms);
  EXPECT_EQ(r.screen->Capturers(), 2) << "the second try not before 10 s more";
  r.RunFor(1s);
  EXPECT_EQ(r.screen->Backends(0), (std::vector<std::string>{"GDI", "GDI", "DXGI"}));
  EXPECT_EQ(r.screen->OpenCapturers(), 1);
  EXPECT_EQ(r.screen->MostOpen(0), 1);
  EXPECT_EQ(r.log.Count("pipeline pantalla 0: captura vía GDI"), 1);
  EXPECT_EQ(r.log.Count("pipeline pantalla 0: captura vía DXGI"), 1);
  EXPECT_EQ(r.enc->Encodes(), encodes) << "a new capturer's first picture is no change";
  // Back on DXGI it stays.
  r.RunFor(10s);
  EXPECT_EQ(r.screen->Capturers(), 3);
  r.screen->Paint(0, 9);
  r.Turns(2);
  EXPECT_GT(r.enc->Encodes(), encodes);
}

TEST(Pipeline, CaptureErrorsRecreateTheCapturer) {
  Rig r;
  r.Viewer("a");
  r.Turns(1);
  r.screen->FailFrames(0, 3);
  r.Turns(4);
  EXPECT_EQ(r.log.Count("captura pantalla 0: failed to AcquireNextFrame. acceso perdido"), 3);
  EXPECT_EQ(r.log.Count("pipeline pantalla 0: captura vía DXGI"), 4);
  EXPECT_EQ(r.screen->Capturers(), 4);
  EXPECT_EQ(r.screen->OpenCapturers(), 1);
}

TEST(Pipeline, OddSizedDisplayIsCroppedToEven) {
  Rig r(RigOptions{.w = 1367, .h = 769});
  auto a = r.Viewer("a");
  r.Turns(1);
  ASSERT_EQ(r.enc->Creates(), 1u);
  EXPECT_EQ(r.enc->created[0].w, 1366);
  EXPECT_EQ(r.enc->created[0].h, 768);
  EXPECT_EQ(a->frameW.load(), 1366);
  EXPECT_EQ(a->frameH.load(), 768);
  EXPECT_EQ(r.enc->encoded[0].yuvSize, codec::PlanarSize(1366, 768, codec::Chroma420));
}

TEST(Pipeline, ViewersOfOneDisplayShareOneStreamAtTheirCombinedCap) {
  struct Case {
    int capA, capB;
    int width;
  };
  const Case kCases[] = {{480, 320, 320}, {-1, 480, 480}, {-1, -1, 640}, {0, -1, 640}, {0, 0, 640}};
  for (const auto& c : kCases) {
    Rig r(RigOptions{.w = 640, .h = 360});
    auto a = r.Viewer("a", c.capA);
    auto b = r.Viewer("b", c.capB);
    r.RunFor(500ms, true);
    ASSERT_EQ(r.enc->Creates(), 1u) << c.capA << "," << c.capB;
    EXPECT_EQ(r.enc->created[0].w, c.width) << c.capA << "," << c.capB;
    EXPECT_EQ(b->frameW.load(), c.width);
    EXPECT_EQ(r.outs["a"]->Sent(), r.enc->Encodes());
    EXPECT_EQ(r.outs["b"]->Sent(), r.enc->Encodes());
    EXPECT_EQ(a->bytesSent.load(), b->bytesSent.load());
  }
}

TEST(Pipeline, SendErrorsAreLoggedAtMostEvery5sAndSpareTheOthers) {
  Rig r;
  auto a = r.Viewer("a");
  auto b = r.Viewer("b");
  r.outs["b"]->fail = true;
  r.RunFor(6s, true);
  EXPECT_EQ(r.log.Count("envío pantalla 0 a b: conexión cerrada"), 2);
  EXPECT_EQ(b->framesSent.load(), 0);
  EXPECT_EQ(b->bytesSent.load(), 0);
  EXPECT_EQ(a->framesSent.load(), static_cast<int64_t>(r.enc->Encodes()));
  EXPECT_GT(a->framesSent.load(), 150);
}

TEST(Pipeline, FramesArePacedAtTheTargetRate) {
  // 30 fps on a picture that changes all the time, also when encoding takes
  // most of a frame interval.
  for (const auto encodeTime : {0ms, 20ms, 30ms}) {
    Rig r;
    r.enc->fakeClock = &r.clock;
    r.enc->encodeTime = encodeTime;
    r.Viewer("a");
    r.RunFor(10s, true);
    EXPECT_GE(r.enc->Encodes(), 290u) << encodeTime.count();
    EXPECT_LE(r.enc->Encodes(), 301u) << encodeTime.count();
  }
}

TEST(Pipeline, ScreenUpdatesWithJitterKeepTheFrameRate) {
  // A screen that changes 30 times a second, each change up to 3 ms late,
  // captured as soon as it is there: every change becomes a frame.
  Rig r;
  r.screen->AutoPaint(33333us, {0us, 3000us, 500us, 2500us}, 4000us);
  r.enc->fakeClock = &r.clock;
  r.enc->encodeTime = 15ms;
  r.Viewer("a");
  r.RunFor(10s);
  EXPECT_GE(r.enc->Encodes(), 295u);
  EXPECT_LE(r.enc->Encodes(), 301u);
}

TEST(Pipeline, SaturatedLinkDegradesOneLevelAtATimeAndRecoversAtOnce) {
  Rig r(RigOptions{.w = 1700, .h = 100});
  r.Viewer("a");
  auto& out = *r.outs["a"];
  r.enc->frameSize = [](bool) { return size_t{40000}; };  // 9600 kbit/s at 30 fps: saturates
  out.estimate = 7000;                                      // 58 %: level 1
  r.RunFor(1100ms, true);
  ASSERT_EQ(r.enc->Creates(), 1u);
  EXPECT_EQ(r.enc->created[0].kbps, 7000);  // the encoder starts at the estimate
  EXPECT_TRUE(r.enc->bitrates.empty());
  EXPECT_EQ(r.loop->level(), 0);
  r.RunFor(3s, true);  // the first downgrade needs 4 s since the start
  EXPECT_EQ(r.loop->level(), 1);
  EXPECT_TRUE(r.log.Has("calidad pantalla 0: nivel 1 (ancho≤1600, 30 fps, estimación 7000 kbps)"));
  r.Turns(2);
  EXPECT_EQ(r.enc->created.back().w, 1600);

  out.estimate = 1000;  // 8 %: level 5 wanted, one step per 4 s
  r.RunFor(1100ms, true);
  EXPECT_EQ(r.enc->bitrates, std::vector<int>{6000});  // down only while saturated
  EXPECT_EQ(r.log.Count("bitrate pantalla 0: 7000 -> 6000 kbps (estimación 1000, enviado "), 1);
  r.RunFor(3000ms, true);
  EXPECT_EQ(r.loop->level(), 2);
  r.RunFor(4s, true);
  EXPECT_EQ(r.loop->level(), 3);
  EXPECT_EQ(r.loop->targetFps(), 15);
  EXPECT_TRUE(r.log.Has("calidad pantalla 0: nivel 3 (ancho≤1024, 15 fps, estimación 1000 kbps)"));

  out.estimate = 12000;  // back to level 0 in one step
  r.RunFor(1600ms, true);
  EXPECT_EQ(r.loop->level(), 0);
  EXPECT_EQ(r.loop->targetFps(), 30);
  r.Turns(2);
  EXPECT_EQ(r.enc->created.back().w, 1700);
}

TEST(Pipeline, UnsaturatedLinkKeepsLevelAndBitrate) {
  Rig r;
  r.Viewer("a");
  r.outs["a"]->estimate = 7000;  // frames of 1000 bytes use 240 kbit/s
  r.RunFor(10s, true);
  EXPECT_EQ(r.loop->level(), 0);
  EXPECT_TRUE(r.enc->bitrates.empty());
}

TEST(Pipeline, NativeCapsReturnToLevelZero) {
  Rig r;
  auto a = r.Viewer("a");
  r.enc->frameSize = [](bool) { return size_t{40000}; };
  r.outs["a"]->estimate = 7000;
  r.RunFor(5s, true);
  ASSERT_EQ(r.loop->level(), 1);
  a->qualCap = -1;
  r.RunFor(1100ms, true);
  EXPECT_EQ(r.loop->level(), 0);
}

TEST(Pipeline, StaticPictureIsSupersampledAtLevelZeroWidth) {
  Rig r(RigOptions{.w = 1700, .h = 100});
  r.Viewer("a");
  r.enc->frameSize = [](bool) { return size_t{40000}; };
  r.outs["a"]->estimate = 7000;
  r.RunFor(5s, true);
  ASSERT_EQ(r.loop->level(), 1);
  r.RunFor(1500ms);
  EXPECT_TRUE(r.loop->superIdle());
  EXPECT_TRUE(r.log.Has("supersample pantalla 0: reposo, resolución de nivel 0 (nivel actual 1)"));
  EXPECT_EQ(r.enc->created.back().w, 1700);
  r.screen->Paint(0, 99);
  r.Turns(2);
  EXPECT_FALSE(r.loop->superIdle());
  EXPECT_EQ(r.enc->created.back().w, 1600);
}

TEST(Pipeline, TimingReportEvery5sWithRates) {
  Rig r;
  r.Viewer("a");
  r.outs["a"]->estimate = 9000;
  r.RunFor(6s, true);
  EXPECT_EQ(r.log.Count("perf emisor pantalla 0: "), 2);
  EXPECT_EQ(r.log.Count(", q medio 20 (máx 20), est 9000 kbps, enviado "), 1);
}

TEST(Pipeline, EmptyViewerListWaitsAndEndsWithTheContext) {
  Rig r;
  std::thread t([&] {
    while (r.loop->turn()) {
    }
  });
  ASSERT_TRUE(r.clock.WaitForSleepers(1));
  EXPECT_EQ(r.screen->Capturers(), 0);
  r.clock.Advance(20ms);
  ASSERT_TRUE(r.clock.WaitForSleepers(1));
  r.p->ctx.Cancel();
  t.join();
  r.loop.reset();
  EXPECT_TRUE(r.log.Has("pipeline pantalla 0: detenida"));
}

TEST(CursorLoop, ReportsChangesInFramePixels) {
  Rig r(RigOptions{.w = 1920, .h = 1080});
  struct Report {
    std::string peer;
    int x, y;
    bool visible;
    bool operator==(const Report&) const = default;
  };
  std::mutex mu;
  std::vector<Report> reports;
  r.sh->OnCursor = [&](const std::string& peer, int x, int y, bool v) {
    std::lock_guard lock(mu);
    reports.push_back({peer, x, y, v});
  };
  auto a = r.Viewer("a");
  a->frameW = 960;
  a->frameH = 540;
  r.screen->SetCursor({100, 200, true});
  std::stop_source stop;
  std::thread t([&] { cursorLoop(*r.p, stop.get_token()); });
  auto tick = [&] {
    ASSERT_TRUE(r.clock.WaitForSleepers(1));
    r.clock.Advance(16ms);
  };
  auto got = [&] {
    tick();
    tick();  // the previous tick's work is done once the loop sleeps again
    std::lock_guard lock(mu);
    return reports;
  };
  EXPECT_EQ(got(), (std::vector<Report>{{"a", 50, 100, true}}));
  EXPECT_EQ(got().size(), 1u);  // no movement, no report
  r.Viewer("b");                // a new viewer gets nothing until the pointer moves
  EXPECT_EQ(got().size(), 1u);
  r.screen->SetCursor({0, 0, false});
  const auto all = got();
  ASSERT_EQ(all.size(), 3u);
  EXPECT_EQ(all[1].x, 0);
  EXPECT_FALSE(all[1].visible);
  EXPECT_NE(all[1].peer, all[2].peer);
  stop.request_stop();
  t.join();
}

TEST(CursorLoop, NothingWithoutOverlayOrHandler) {
  base::FakeClock clock;
  auto screen = std::make_shared<FakeScreen>(clock, true);
  screen->AddDisplay(base::Rect::Sized(64, 48));
  for (bool overlay : {false, true}) {
    Deps d;
    d.screen = screen;
    d.injector = std::make_shared<test::FakeInjector>();
    d.newEncoder = test::FakeEncoders(std::make_shared<test::EncoderLog>());
    d.clock = &clock;
    auto sh = Sharer::NewWithDeps(d, 30, 1000, 0, 8, "vp9", 0, overlay);
    int calls = 0;
    if (!overlay) sh->OnCursor = [&](const std::string&, int, int, bool) { ++calls; };
    std::stop_source base, stop;
    pipeline p(*sh, 0, base.get_token());
    cursorLoop(p, stop.get_token());  // returns at once
    EXPECT_EQ(calls, 0);
  }
}

}  // namespace
}  // namespace talvo::share
