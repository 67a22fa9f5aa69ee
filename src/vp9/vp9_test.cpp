#include "vp9/vp9.h"

#include <gtest/gtest.h>

#ifndef _WIN32
#include <sys/resource.h>
#endif

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/cpus.h"
#include "tests/support/affinity.h"
#include "tests/vp9/screen_content.h"

namespace talvo::vp9 {
namespace {

using codec::Chroma420;
using codec::Chroma444;
using testing::ScreenContent;
using testing::ScreenState;

TEST(VP9Encoder, ThreadsFollowTheCPUsTheProcessMayUse) {
  struct Case {
    int pinned;  // 0: as the test was started
    int want;
  };
  const int all = base::UsableCPUs();
  const Case kCases[] = {{1, 1}, {2, 2}, {0, std::min(all, 8)}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.pinned);
    std::optional<testsupport::ScopedAffinity> pin;
    if (c.pinned > 0) {
      pin.emplace(c.pinned);
      if (!pin->ok()) {
        EXPECT_LT(all, c.pinned);
        continue;
      }
    }
    auto e = NewEncoder(640, 480, 1000, 30, 6, false);
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ((*e)->Threads(), c.want);
  }
}

TEST(VP9Tuning, SpeedValue) {
  struct Case {
    int cpuUsed, w, h, speed;
  };
  const Case kCases[] = {
      {6, 1280, 720, 5},  {6, 1920, 1080, 5}, {6, 2560, 1440, 6}, {6, 2560, 1600, 7},
      {6, 3440, 1440, 7}, {6, 3840, 2160, 8}, {7, 640, 480, 7},   {7, 3840, 2160, 7},
      {5, 3840, 2160, 5}, {9, 1280, 720, 9},  {4, 3840, 2160, 8}, {10, 1280, 720, 5},
      {0, 2560, 1440, 6}, {-1, 1920, 1080, 5},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << "cpuUsed " << c.cpuUsed << " " << c.w << "x" << c.h);
    EXPECT_EQ(internal::chooseSpeed(c.cpuUsed, c.w, c.h), c.speed);
  }
}

TEST(VP9Tuning, MaxQuantiserFromBitsPerPixel) {
  struct Case {
    int w, h, kbps, fps, maxQ;
  };
  const Case kCases[] = {
      {1920, 1080, 8000, 30, 44},  // bppMil 128
      {1920, 1080, 12000, 30, 36}, // 192
      {1920, 1080, 19000, 30, 32}, // 305
      {1920, 1080, 0, 30, 44},
      {1280, 720, 4000, 30, 44},   // 144
      {1280, 720, 5000, 30, 36},   // 180
      {1280, 720, 5000, 0, 36},    // fps 0 counts as 30
      {1280, 720, 5000, -5, 36},
      {1280, 720, 5000, 15, 32},   // 361
      {0, 720, 5000, 30, 44},
      {1280, 720, -100, 30, 44},
      {7680, 4320, 2'000'000, 60, 32},  // no overflow in the product
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " " << c.kbps << " kbps " << c.fps << " fps");
    EXPECT_EQ(internal::adaptiveMaxQ(c.w, c.h, c.kbps, c.fps), c.maxQ);
  }
}

TEST(VP9Tuning, TileColumns) {
  struct Case {
    int threads, w, log2;
  };
  const Case kCases[] = {
      {8, 1920, 3}, {6, 1920, 2}, {4, 1920, 2}, {3, 1920, 1}, {2, 1920, 1}, {1, 1920, 0},
      {0, 1920, 0}, {16, 2559, 3}, {16, 2560, 4}, {32, 3840, 4},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.threads << " threads, width " << c.w);
    EXPECT_EQ(internal::tileColumnsLog2(c.threads, c.w), c.log2);
  }
}

std::unique_ptr<Encoder> MustEncoder(int w, int h, int kbps, int fps, bool chroma444) {
  auto e = NewEncoder(w, h, kbps, fps, 6, chroma444);
  EXPECT_TRUE(e.has_value()) << e.error().text();
  return e ? std::move(*e) : nullptr;
}

std::unique_ptr<Decoder> MustDecoder() {
  auto d = NewDecoder();
  EXPECT_TRUE(d.has_value()) << d.error().text();
  return d ? std::move(*d) : nullptr;
}

// Screen-like pictures (text, flat bars, a moving block) survive the round
// trip with a quality that a wrong plane layout, stride, profile or range
// setting would not reach.
TEST(VP9RoundTrip, ScreenContentKeepsQuality) {
  struct Case {
    int w, h, chroma, kbps;
    double minY, minChroma;
  };
  const Case kCases[] = {
      {640, 360, Chroma420, 3000, 45, 45},
      {640, 360, Chroma444, 4000, 45, 45},
      {641, 361, Chroma420, 3000, 45, 45},  // odd sizes keep their chroma planes apart
      {1920, 1080, Chroma444, 12000, 45, 45},  // a full-HD screen, at the faster speed chosen for it
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << " chroma " << c.chroma);
    auto enc = MustEncoder(c.w, c.h, c.kbps, 30, c.chroma == Chroma444);
    auto dec = MustDecoder();
    ASSERT_TRUE(enc && dec);
    ASSERT_EQ(enc->InputChroma(), c.chroma);
    ScreenContent screen(c.w, c.h, c.chroma);
    const codec::PlanarLayout& l = screen.layout();

    double worstY = 99, worstC = 99;
    for (int i = 0; i < 20; ++i) {
      const std::vector<uint8_t> src = screen.Render({.block = i});
      auto out = enc->Encode(src, false, 33);
      ASSERT_TRUE(out.has_value()) << out.error().text();
      ASSERT_FALSE(out->data.empty());
      EXPECT_EQ(out->isKey, i == 0);
      EXPECT_GE(enc->LastQ(), 0);
      EXPECT_LE(enc->LastQ(), enc->BaseMaxQ());

      auto pic = dec->Decode(out->data);
      ASSERT_TRUE(pic.has_value()) << pic.error().text();
      ASSERT_EQ(pic->w, c.w);
      ASSERT_EQ(pic->h, c.h);
      ASSERT_EQ(pic->cs, c.chroma);
      ASSERT_EQ(pic->frame.size(), l.Size());
      EXPECT_TRUE(dec->FullRange());
      if (i < 5) continue;  // let rate control settle
      worstY = std::min(worstY, testing::PlanePSNR(l, src.data(), pic->frame.data(), 0));
      for (int p : {1, 2})
        worstC = std::min(worstC, testing::PlanePSNR(l, src.data(), pic->frame.data(), p));
    }
    EXPECT_GE(worstY, c.minY);
    EXPECT_GE(worstC, c.minChroma);
  }
}

TEST(VP9Encoder, ForcedKeyframes) {
  auto enc = MustEncoder(320, 240, 800, 30, false);
  ASSERT_TRUE(enc);
  ScreenContent screen(320, 240, Chroma420);
  const bool forced[] = {false, false, false, true, false, true, true, false};
  for (int i = 0; i < static_cast<int>(std::size(forced)); ++i) {
    SCOPED_TRACE(i);
    auto out = enc->Encode(screen.Render({.block = i}), forced[i], 33);
    ASSERT_TRUE(out.has_value()) << out.error().text();
    EXPECT_EQ(out->isKey, i == 0 || forced[i]);
  }
}

// A capped keyframe is smaller than the keyframe rate control makes of the
// same picture, and still decodes to the picture; the frames after it keep
// the limits they had. How near the cap it comes depends on what rate control
// learnt from the keyframes before it (with 2 or 3 worker threads the third
// of these comes out larger than the second), so only the smallest is held to
// a bound. A cap given before a frame that is no keyframe, or taken back with
// 0, is gone: on a page of text that no quantiser brings down to the cap,
// only a capped keyframe goes past the normal quantiser limit.
TEST(VP9Encoder, CappedKeyframeIsSmallerAndLeavesTheFramesAfterIt) {
  constexpr int kW = 1920, kH = 1080, kCap = 40000;
  auto enc = MustEncoder(kW, kH, 8000, 30, false);
  auto dec = MustDecoder();
  ASSERT_TRUE(enc && dec);
  ScreenContent screen(kW, kH, Chroma420);
  const codec::PlanarLayout& l = screen.layout();
  // A window with 20 lines of text, and a page full of it.
  const std::vector<uint8_t> window = screen.Render({.typed = 20L * screen.Columns(), .block = -1});
  const std::vector<uint8_t> page = screen.Render({.block = -1});
  auto encode = [&](const std::vector<uint8_t>& pic, bool key, int cap) -> size_t {
    if (cap >= 0) enc->CapNextKeyframe(cap);
    auto out = enc->Encode(pic, key, 33);
    if (!out) {
      ADD_FAILURE() << out.error().text();
      return 0;
    }
    EXPECT_EQ(out->isKey, key);
    auto got = dec->Decode(out->data);
    EXPECT_TRUE(got.has_value());
    if (key && got && got->frame.size() == l.Size()) {
      EXPECT_GE(testing::PlanePSNR(l, pic.data(), got->frame.data(), 0), 20);
    }
    return out->data.size();
  };
  for (int i = 0; i < 5; ++i) encode(window, i == 0, -1);
  const size_t normal = encode(window, true, -1);
  const RateControl before = enc->LastApplied();
  size_t smallest = normal;
  for (int k = 0; k < 3; ++k) {
    for (int i = 0; i < 3; ++i) encode(window, false, -1);
    const size_t capped = encode(window, true, kCap);
    EXPECT_LT(capped, normal) << k;
    smallest = std::min(smallest, capped);
    const RateControl after = enc->LastApplied();
    EXPECT_EQ(after.maxQ, before.maxQ);
    EXPECT_EQ(after.minQ, before.minQ);
    EXPECT_EQ(after.configSets, before.configSets);
  }
  EXPECT_LT(smallest, normal * 8 / 10) << "normal " << normal;

  const int limit = enc->BaseMaxQ();
  encode(page, true, kCap);
  EXPECT_GT(enc->LastQ(), limit);
  encode(page, false, kCap);
  encode(page, true, -1);
  EXPECT_LE(enc->LastQ(), limit) << "a cap given before a frame that is no keyframe";
  enc->CapNextKeyframe(kCap);
  encode(page, true, 0);
  EXPECT_LE(enc->LastQ(), limit) << "a cap taken back";
}

// The blocks of `l` that differ between two pictures, as ActiveMapper wants them.
std::vector<uint8_t> ChangedBlocks(const codec::PlanarLayout& l, const std::vector<uint8_t>& a,
                                   const std::vector<uint8_t>& b) {
  const codec::BlockGrid g = codec::BlocksOf(l.w, l.h);
  std::vector<uint8_t> out(g.Count(), 0);
  for (int y = 0; y < l.h; ++y)
    for (int x = 0; x < l.w; ++x) {
      const size_t i = static_cast<size_t>(y) * l.w + x;
      if (a[i] != b[i]) out[static_cast<size_t>(y / codec::ActiveBlockSize) * g.cols + x / codec::ActiveBlockSize] = 1;
    }
  return out;
}

// Whether luma pixel (x, y) lies in a block of `blocks`.
bool InBlocks(const std::vector<uint8_t>& blocks, const codec::BlockGrid& g, int x, int y) {
  x = std::min(x, g.cols * codec::ActiveBlockSize - 1);
  y = std::min(y, g.rows * codec::ActiveBlockSize - 1);
  return blocks[static_cast<size_t>(y / codec::ActiveBlockSize) * g.cols + x / codec::ActiveBlockSize] != 0;
}

// Whether luma pixel (x, y) is within the loop filter's reach of a block of
// `blocks`: a block's own top and left edges are filtered with its level,
// which moves up to 7 pixels of its neighbours above and to the left.
bool NearBlocks(const std::vector<uint8_t>& blocks, const codec::BlockGrid& g, int x, int y) {
  constexpr int kReach = 8;
  return InBlocks(blocks, g, x + kReach, y) || InBlocks(blocks, g, x, y + kReach) ||
         InBlocks(blocks, g, x + kReach, y + kReach);
}

// Typing: each picture adds a few glyphs to a settled page of text. Only the
// blocks the typing touches are marked as changed, while a block moves across
// the page as well: libvpx must skip the unmarked blocks, so the decoded
// picture keeps its previous pixels there bit for bit (the moving block never
// shows outside them), apart from the loop filter's reach around the marked
// blocks, while the marked blocks come out right.
TEST(VP9ActiveMap, UnmarkedBlocksKeepTheirPixelsAndMarkedOnesAreEncoded) {
  constexpr int kW = 640, kH = 360;
  auto enc = MustEncoder(kW, kH, 2000, 30, false);
  auto dec = MustDecoder();
  ASSERT_TRUE(enc && dec);
  ScreenContent screen(kW, kH, Chroma420);
  const codec::PlanarLayout& l = screen.layout();
  const codec::BlockGrid g = codec::BlocksOf(kW, kH);
  ASSERT_EQ(g, (codec::BlockGrid{10, 6}));

  // Settled: cyclic refresh re-encodes blocks of a fresh picture whatever
  // the map says, until their quality is up.
  long typed = 600;
  std::vector<uint8_t> src = screen.Render({.typed = typed, .block = -1});
  std::vector<uint8_t> shown;
  for (int i = 0; i < 60; ++i) {
    auto out = enc->Encode(src, false, 33);
    ASSERT_TRUE(out.has_value()) << out.error().text();
    auto pic = dec->Decode(out->data);
    ASSERT_TRUE(pic.has_value());
    shown = pic->frame;
  }

  int nearMoved = 0;
  for (int i = 0; i < 20; ++i) {
    SCOPED_TRACE(i);
    typed += 3;
    const std::vector<uint8_t> next = screen.Render({.typed = typed, .block = -1});
    const std::vector<uint8_t> changed = ChangedBlocks(l, src, next);
    const std::vector<uint8_t> withBlock = screen.Render({.typed = typed, .block = 10 + 4 * i});
    ASSERT_NE(std::count(changed.begin(), changed.end(), 1), 0);
    ASSERT_LT(std::count(changed.begin(), changed.end(), 1), 4);

    enc->SetActiveBlocks(changed);
    auto out = enc->Encode(withBlock, false, 33);
    ASSERT_TRUE(out.has_value()) << out.error().text();
    EXPECT_FALSE(out->isKey);
    EXPECT_TRUE(enc->ActiveMapApplied());
    auto pic = dec->Decode(out->data);
    ASSERT_TRUE(pic.has_value());
    ASSERT_EQ(pic->frame.size(), l.Size());

    int moved = 0;
    double se = 0;
    int inside = 0;
    for (int y = 0; y < kH; ++y)
      for (int x = 0; x < kW; ++x) {
        const size_t k = static_cast<size_t>(y) * kW + x;
        if (InBlocks(changed, g, x, y)) {
          const double d = double(pic->frame[k]) - double(withBlock[k]);
          se += d * d;
          ++inside;
        } else if (pic->frame[k] != shown[k]) {
          ++(NearBlocks(changed, g, x, y) ? nearMoved : moved);
        }
      }
    EXPECT_EQ(moved, 0) << "luma pixels away from the marked blocks that changed";
    for (int y = 0; y < l.ch; ++y)
      for (int x = 0; x < l.cw; ++x) {
        if (InBlocks(changed, g, 2 * x, 2 * y) || NearBlocks(changed, g, 2 * x, 2 * y)) continue;
        for (size_t off : {l.UOffset(), l.VOffset()}) {
          const size_t k = off + static_cast<size_t>(y) * l.cw + x;
          ASSERT_EQ(pic->frame[k], shown[k]) << "chroma at " << x << "," << y;
        }
      }
    const double psnr = se == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * inside / se);
    EXPECT_GE(psnr, 30) << "the marked blocks";
    shown = pic->frame;
    src = next;
  }
  // The loop filter's reach is a thin band, not a re-encoded block.
  EXPECT_LT(nearMoved, 20 * 64);
}

// The map holds for one picture, keyframes encode every block, and a map of
// the wrong size is no map.
TEST(VP9ActiveMap, KeyframesAndMissingOrWrongMapsEncodeEveryBlock) {
  constexpr int kW = 320, kH = 192;
  const codec::BlockGrid g = codec::BlocksOf(kW, kH);
  struct Case {
    std::string name;
    size_t mapSize;  // 0: no map given
    bool forceKey;
    bool applied;
  };
  const Case kCases[] = {
      {"one block marked", g.Count(), false, true},
      {"forced keyframe", g.Count(), true, false},
      {"no map", 0, false, false},
      {"map too short", g.Count() - 1, false, false},
      {"map too long", g.Count() + 1, false, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto enc = MustEncoder(kW, kH, 1500, 30, false);
    auto dec = MustDecoder();
    ASSERT_TRUE(enc && dec);
    ScreenContent screen(kW, kH, Chroma420);
    for (int i = 0; i < 5; ++i) {
      auto out = enc->Encode(screen.Render({.typed = 100, .block = -1}), false, 33);
      ASSERT_TRUE(out.has_value());
      ASSERT_TRUE(dec->Decode(out->data).has_value());
    }
    // A map given and then not used by a keyframe is not kept for later.
    enc->SetActiveBlocks(std::vector<uint8_t>(g.Count(), 0));
    auto key = enc->Encode(screen.Render({.typed = 100, .block = -1}), true, 33);
    ASSERT_TRUE(key.has_value());
    EXPECT_FALSE(enc->ActiveMapApplied());
    ASSERT_TRUE(dec->Decode(key->data).has_value());

    // The whole page scrolls, while the map (when there is one) marks only
    // the first block.
    std::vector<uint8_t> map(c.mapSize, 0);
    if (!map.empty()) map[0] = 1;
    if (c.mapSize > 0) enc->SetActiveBlocks(map);
    const std::vector<uint8_t> next = screen.Render({.typed = 100, .scroll = 24, .block = -1});
    auto out = enc->Encode(next, c.forceKey, 33);
    ASSERT_TRUE(out.has_value());
    EXPECT_EQ(out->isKey, c.forceKey);
    EXPECT_EQ(enc->ActiveMapApplied(), c.applied);
    auto pic = dec->Decode(out->data);
    ASSERT_TRUE(pic.has_value());
    const double psnr = testing::PlanePSNR(screen.layout(), next.data(), pic->frame.data(), 0);
    if (c.applied)
      EXPECT_LT(psnr, 20) << "the scrolled page outside the one block must not be encoded";
    else
      EXPECT_GE(psnr, 30);

    // The next picture without a new map has every block active again.
    const std::vector<uint8_t> again = screen.Render({.typed = 100, .scroll = 48, .block = -1});
    for (int i = 0; i < 3; ++i) {
      out = enc->Encode(again, false, 33);
      ASSERT_TRUE(out.has_value());
      EXPECT_FALSE(enc->ActiveMapApplied());
      pic = dec->Decode(out->data);
      ASSERT_TRUE(pic.has_value());
    }
    EXPECT_GE(testing::PlanePSNR(screen.layout(), again.data(), pic->frame.data(), 0), 30);
  }
}

TEST(VP9Encoder, ShortBufferIsAnErrorAndLeavesEncoderUsable) {
  struct Case {
    int w, h;
    bool chroma444;
    size_t given;
    std::string text;
  };
  const Case kCases[] = {
      {320, 240, false, 0, "vp9: buffer YUV corto (0 < 115200)"},
      {320, 240, false, 115199, "vp9: buffer YUV corto (115199 < 115200)"},
      {320, 240, true, 115200, "vp9: buffer YUV corto (115200 < 230400)"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.text);
    auto enc = MustEncoder(c.w, c.h, 800, 30, c.chroma444);
    ASSERT_TRUE(enc);
    std::vector<uint8_t> yuv(c.given, 128);
    auto out = enc->Encode(yuv, false, 33);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().text(), c.text);

    // A longer buffer is fine; its tail is ignored.
    yuv.assign(codec::PlanarSize(c.w, c.h, enc->InputChroma()) + 100, 128);
    out = enc->Encode(yuv, false, 33);
    ASSERT_TRUE(out.has_value()) << out.error().text();
    EXPECT_TRUE(out->isKey);
  }
}

TEST(VP9Encoder, LibvpxRefusalIsAnErrorAndEncoderStaysUsable) {
  auto enc = MustEncoder(320, 240, 800, 30, false);
  ASSERT_TRUE(enc);
  ScreenContent screen(320, 240, Chroma420);
  ASSERT_TRUE(enc->Encode(screen.Render({.block = 0}), false, 33).has_value());
  // libvpx refuses a picture without duration.
  auto out = enc->Encode(screen.Render({.block = 1}), false, 0);
  ASSERT_FALSE(out.has_value());
  EXPECT_TRUE(out.error().text().starts_with("vp9: error codificando: ")) << out.error().text();
  EXPECT_GT(out.error().text().size(), std::string("vp9: error codificando: ").size());
  out = enc->Encode(screen.Render({.block = 2}), false, 33);
  ASSERT_TRUE(out.has_value()) << out.error().text();
  EXPECT_FALSE(out->data.empty());
}

TEST(VP9Encoder, NewEncoderRefusesSizesLibvpxCannotOpen) {
  struct Case {
    int w, h;
    std::string text;
  };
  const Case kCases[] = {
      {0, 240, "vp9: no se pudo crear el encoder 0x240"},
      {320, -2, "vp9: no se pudo crear el encoder 320x-2"},
      {70000, 70000, "vp9: no se pudo crear el encoder 70000x70000"},
  };
  for (const Case& c : kCases) {
    auto enc = NewEncoder(c.w, c.h, 1000, 30, 6, false);
    ASSERT_FALSE(enc.has_value());
    EXPECT_EQ(enc.error().text(), c.text);
  }
}

TEST(VP9Encoder, SetBitrateReachesLibvpx) {
  auto enc = MustEncoder(640, 360, 3000, 30, false);
  ASSERT_TRUE(enc);
  EXPECT_EQ(enc->LastApplied().kbps, 3000);
  ScreenContent screen(640, 360, Chroma420);

  // Scrolling text costs more than 150 kbit/s can carry: the quantiser,
  // low at 3000 kbit/s, climbs to the maximum once libvpx has the new target.
  int frame = 0;
  auto settledQ = [&] {
    for (int i = 0; i < 20; ++i, ++frame) {
      auto out = enc->Encode(screen.Render({.scroll = 16 * frame, .block = frame}), false, 33);
      EXPECT_TRUE(out.has_value());
    }
    return enc->LastQ();
  };
  const int highRateQ = settledQ();
  ASSERT_TRUE(enc->SetBitrate(150).has_value());
  const RateControl rc = enc->LastApplied();
  EXPECT_EQ(rc.kbps, 150);
  EXPECT_EQ(rc.minQ, 4);
  EXPECT_EQ(rc.maxQ, enc->BaseMaxQ());
  EXPECT_EQ(rc.configSets, 1);
  const int lowRateQ = settledQ();
  EXPECT_LE(highRateQ, 15);
  EXPECT_GE(lowRateQ, enc->BaseMaxQ() - 4);
}

// Each step is a call and what libvpx holds afterwards.
TEST(VP9Encoder, RefineCrispAndMaxQSequences) {
  enum Op { kRefine, kCrisp, kMaxQ, kBitrate };
  struct Step {
    Op op;
    bool on;
    int value;
    int kbps, minQ, maxQ, configSets;
  };
  struct Case {
    std::string name;
    std::vector<Step> steps;
  };
  // 640x360 at 1500 kbit/s and 30 fps: bppMil 217, base max Q 36.
  const Case kCases[] = {
      {"crisp on, again, off",
       {{kCrisp, true, 0, 1500, 4, 20, 1},
        {kCrisp, true, 0, 1500, 4, 20, 1},
        {kCrisp, false, 0, 1500, 4, 36, 2}}},
      {"max q is capped by the base and floored at 1",
       {{kMaxQ, false, 50, 1500, 4, 36, 0},
        {kMaxQ, false, 20, 1500, 4, 20, 1},
        {kMaxQ, false, 50, 1500, 4, 36, 2},
        {kMaxQ, false, 0, 1500, 1, 1, 3},
        {kMaxQ, false, -3, 1500, 1, 1, 3}}},
      {"refine on and off",
       {{kRefine, true, 2000, 2000, 0, 12, 1},
        {kRefine, false, 2000, 2000, 4, 36, 2}}},
      {"refine off returns to the crisp maximum",
       {{kCrisp, true, 0, 1500, 4, 20, 1},
        {kRefine, true, 1800, 1800, 0, 12, 2},
        {kRefine, false, 1800, 1800, 4, 20, 3}}},
      {"crisp during refinement ends refinement's minimum",
       {{kRefine, true, 2000, 2000, 0, 12, 1},
        {kCrisp, true, 0, 2000, 4, 20, 2},
        {kCrisp, false, 0, 2000, 4, 36, 3}}},
      {"bitrate keeps the quantisers",
       {{kRefine, true, 2000, 2000, 0, 12, 1},
        {kBitrate, false, 900, 900, 0, 12, 2}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto enc = MustEncoder(640, 360, 1500, 30, false);
    ASSERT_TRUE(enc);
    ASSERT_EQ(enc->BaseMaxQ(), 36);
    ScreenContent screen(640, 360, Chroma420);
    int frame = 0;
    for (const Step& s : c.steps) {
      base::Status st;
      switch (s.op) {
        case kRefine: st = enc->SetRefine(s.on, s.value); break;
        case kCrisp: st = enc->SetCrisp(s.on, 12345); break;
        case kMaxQ: st = enc->SetMaxQ(s.value); break;
        case kBitrate: st = enc->SetBitrate(s.value); break;
      }
      ASSERT_TRUE(st.has_value()) << st.error().text();
      const RateControl rc = enc->LastApplied();
      EXPECT_EQ(rc.kbps, s.kbps);
      EXPECT_EQ(rc.minQ, s.minQ);
      EXPECT_EQ(rc.maxQ, s.maxQ);
      EXPECT_EQ(rc.configSets, s.configSets);
      // libvpx keeps to the limits it was given.
      for (int i = 0; i < 3; ++i, ++frame) {
        auto out = enc->Encode(screen.Render({.block = frame}), false, 33);
        ASSERT_TRUE(out.has_value()) << out.error().text();
        EXPECT_LE(enc->LastQ(), s.maxQ);
        EXPECT_GE(enc->LastQ(), s.minQ);
      }
    }
    EXPECT_EQ(enc->BaseMaxQ(), 36);
  }
}

TEST(VP9Encoder, CloseIsIdempotentAndLaterCallsFail) {
  auto enc = MustEncoder(320, 240, 800, 30, false);
  ASSERT_TRUE(enc);
  enc->Close();
  enc->Close();
  std::vector<uint8_t> yuv(codec::PlanarSize(320, 240, Chroma420), 128);
  EXPECT_FALSE(enc->Encode(yuv, false, 33).has_value());
  EXPECT_FALSE(enc->SetBitrate(500).has_value());
  EXPECT_FALSE(enc->SetRefine(true, 500).has_value());
  EXPECT_FALSE(enc->SetCrisp(true, 500).has_value());
  EXPECT_EQ(enc->LastQ(), -1);
  EXPECT_EQ(enc->Size(), (codec::FrameSize{320, 240}));
}

class VP9DecoderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto enc = MustEncoder(320, 240, 800, 30, false);
    ASSERT_TRUE(enc);
    ScreenContent screen(320, 240, Chroma420);
    for (int i = 0; i < 3; ++i) {
      auto out = enc->Encode(screen.Render({.block = i}), false, 33);
      ASSERT_TRUE(out.has_value());
      frames_.push_back(std::move(out->data));
    }
    dec_ = MustDecoder();
    ASSERT_TRUE(dec_);
  }
  std::vector<std::vector<uint8_t>> frames_;
  std::unique_ptr<Decoder> dec_;
};

TEST_F(VP9DecoderTest, EmptyInputGivesNoPicture) {
  auto pic = dec_->Decode({});
  ASSERT_TRUE(pic.has_value());
  EXPECT_TRUE(pic->frame.empty());
  EXPECT_EQ(pic->w, 0);
  EXPECT_EQ(pic->h, 0);
  EXPECT_FALSE(dec_->FullRange());
}

TEST_F(VP9DecoderTest, BadInputIsAnErrorAndDecoderStaysUsable) {
  std::vector<uint8_t> garbage(200);
  for (size_t i = 0; i < garbage.size(); ++i) garbage[i] = static_cast<uint8_t>(i * 37 + 11);
  const std::vector<uint8_t> truncatedKey(frames_[0].begin(), frames_[0].begin() + 3);
  for (const std::vector<uint8_t>* bad : {&std::as_const(garbage), &truncatedKey}) {
    auto pic = dec_->Decode(*bad);
    ASSERT_FALSE(pic.has_value());
    EXPECT_EQ(pic.error().text(), "vp9: error decodificando");
  }
  for (const auto& f : frames_) {
    auto pic = dec_->Decode(f);
    ASSERT_TRUE(pic.has_value()) << pic.error().text();
    EXPECT_EQ(pic->w, 320);
    EXPECT_EQ(pic->frame.size(), codec::PlanarSize(320, 240, Chroma420));
  }
}

// Minor page faults of the process so far; 0 where they are not counted.
long minorFaults() {
#ifdef _WIN32
  return 0;
#else
  rusage r{};
  getrusage(RUSAGE_SELF, &r);
  return r.ru_minflt;
#endif
}

// With each picture handed back, the decoder writes the next one into it; once
// libvpx holds every reference picture the stream makes it keep, decoding
// touches no fresh memory.
TEST(VP9Decoder, PicturesHandedBackAreFilledAgainWithoutFreshMemory) {
  constexpr int kW = 640, kH = 360, kFrames = 120;
  auto enc = MustEncoder(kW, kH, 2000, 30, false);
  auto dec = MustDecoder();
  ASSERT_TRUE(enc && dec);
  ScreenContent screen(kW, kH, Chroma420);
  std::vector<std::vector<uint8_t>> stream;
  for (int i = 0; i < kFrames; ++i) {
    auto out = enc->Encode(screen.Render({.scroll = 4 * i, .block = i}), false, 33);
    ASSERT_TRUE(out.has_value()) << out.error().text();
    stream.push_back(std::move(out->data));
  }
  long faults0 = 0;
  const uint8_t* given = nullptr;
  for (int i = 0; i < kFrames; ++i) {
    if (i == kFrames / 2) faults0 = minorFaults();
    auto pic = dec->Decode(stream[i]);
    ASSERT_TRUE(pic.has_value()) << pic.error().text();
    ASSERT_EQ(pic->frame.size(), codec::PlanarSize(kW, kH, Chroma420));
    if (given) {
      EXPECT_EQ(pic->frame.data(), given) << "frame " << i;
    }
    given = pic->frame.data();
    dec->Recycle(std::move(pic->frame));
  }
  // One new picture buffer of libvpx would be over 100 faults.
  EXPECT_LT(minorFaults() - faults0, kFrames / 2);
}

TEST_F(VP9DecoderTest, CloseIsIdempotentAndLaterDecodesFail) {
  dec_->Close();
  dec_->Close();
  EXPECT_FALSE(dec_->Decode(frames_[0]).has_value());
  EXPECT_TRUE(dec_->Decode({}).has_value());
}

}  // namespace
}  // namespace talvo::vp9
