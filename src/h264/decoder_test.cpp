/*
 * Checks the decoder on streams made on the spot by libx264, and the picture helpers on hand-built
 * FFmpeg frames. The stream tests encode a moving scene, feed the access units in order to a
 * software decoder and compare size, layout or luma with the source. The copy tests fill planes
 * with a pattern that tells plane and column from the byte value, so expected output can be worked
 * out by hand. The last test replaces the library's receive call with a scripted source.
 */
#include "h264/decoder.h"

#include <gtest/gtest.h>

#include <random>

extern "C" {
#include <libavutil/frame.h>
}

#include "h264/encoder.h"
#include "h264/picture_ops.h"
#include "h264/test_support.h"

namespace talvo::h264 {
namespace {

using testing::Psnr;
using testing::Scene;
using testing::ScopedEnv;

// A short 4:2:0 stream of a moving scene from FFmpeg's software encoder:
// one access unit per picture, the first a keyframe.
std::vector<std::vector<uint8_t>> encodeStream(int w, int h, int pictures, int t0 = 0) {
  EncoderNames n;
  n.yuv420 = {"libx264"};
  // Zero latency makes libx264 answer each picture at once, so entry t of the result holds picture
  // t.
  n.extraOptions = {{"tune", "zerolatency"}, {"preset", "veryfast"}};
  auto e = NewEncoder(w, h, 1000, 30, false, n);
  EXPECT_TRUE(e.has_value());
  std::vector<std::vector<uint8_t>> aus;
  if (!e) return aus;
  for (int t = 0; t < pictures; ++t) {
    auto out = (*e)->Encode(Scene(w, h, codec::Chroma420, t0 + t), false, 33);
    EXPECT_TRUE(out.has_value() && !out->data.empty());
    if (out) aus.push_back(out->data);
  }
  return aus;
}

// The NAL units of an Annex B access unit, each with its start code.
std::vector<std::vector<uint8_t>> splitNals(const std::vector<uint8_t>& au) {
  std::vector<size_t> starts;
  // Finds the three-byte start code and steps back one when a zero precedes it, so a four-byte
  // code stays whole: with 00 00 00 01 at offset 20 the match is at 21 and 20 is stored. The bound
  // leaves at least one byte after the code for the NAL header.
  for (size_t i = 0; i + 3 < au.size(); ++i)
    if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1)
      starts.push_back(i > 0 && au[i - 1] == 0 ? i - 1 : i);
  std::vector<std::vector<uint8_t>> nals;
  for (size_t k = 0; k < starts.size(); ++k)
    nals.emplace_back(
        au.begin() + static_cast<long>(starts[k]),
        au.begin() + static_cast<long>(k + 1 < starts.size() ? starts[k + 1] : au.size()));
  return nals;
}

// Byte 2 is 1 in a three-byte start code and 0 in a four-byte one, which puts the header at offset
// 3 or 4. Its low five bits are the type: 0x67 gives 7 and 0x65 gives 5. Needs a start code and a
// header byte.
int nalType(const std::vector<uint8_t>& nal) {
  const size_t sc = nal[2] == 1 ? 3 : 4;
  return nal[sc] & 0x1f;
}

std::unique_ptr<Decoder> openSW() {
  auto d = NewDecoderSW();
  EXPECT_TRUE(d.has_value());
  return d ? std::move(*d) : nullptr;
}

TEST(DecoderTest, SoftwareHereWithAnEmptyHardwareName) {
  struct Case {
    const char* noHw;
    bool forceSW;
  };
  // An empty variable counts as unset, so the first and last rows both try hardware. Their empty
  // name holds only on a machine where no hardware device can be created.
  const Case kCases[] = {{nullptr, false}, {"1", false}, {nullptr, true}, {"", false}};
  for (const Case& c : kCases) {
    ScopedEnv env("TALVO_NO_HWDEC", c.noHw);
    auto d = c.forceSW ? NewDecoderSW() : NewDecoder();
    ASSERT_TRUE(d.has_value()) << d.error().text();
    auto* namer = codec::Query<codec::HardwareNamer>(**d);
    ASSERT_NE(namer, nullptr);
    EXPECT_EQ(namer->HardwareName(), "");
  }
}

TEST(DecoderTest, EmptyInputDoesNotTouchTheLibrary) {
  auto d = openSW();
  ASSERT_TRUE(d);
  auto f = d->Decode({});
  ASSERT_TRUE(f.has_value());
  EXPECT_TRUE(f->frame.empty());
  EXPECT_EQ(f->w, 0);
  EXPECT_EQ(f->h, 0);
  // Even a closed decoder answers empty input without an error.
  d->Close();
  d->Close();
  EXPECT_TRUE(d->Decode({}).has_value());
  // Input that is not empty needs the native decoder, so after Close it gives the ordinary
  // decoding error.
  auto g = d->Decode(std::vector<uint8_t>{0, 0, 0, 1, 0x67});
  ASSERT_FALSE(g.has_value());
  EXPECT_EQ(g.error().text(), "h264: error decodificando");
}

TEST(DecoderTest, ParameterSetsAloneGiveNoPicture) {
  const auto aus = encodeStream(160, 120, 1);
  ASSERT_EQ(aus.size(), 1u);
  std::vector<uint8_t> params, rest;
  for (const auto& nal : splitNals(aus[0])) {
    const int t = nalType(nal);
    // Types 7 and 8 are the sequence and picture parameter sets; everything else, the slices
    // included, is held back for the second call.
    auto& to = t == 7 || t == 8 ? params : rest;
    to.insert(to.end(), nal.begin(), nal.end());
  }
  ASSERT_FALSE(params.empty());
  auto d = openSW();
  ASSERT_TRUE(d);
  auto f = d->Decode(params);
  ASSERT_TRUE(f.has_value()) << f.error().text();
  EXPECT_TRUE(f->frame.empty());
  // This part carries no parameter sets, so it decodes only if the decoder kept those of the call
  // before.
  auto g = d->Decode(rest);
  ASSERT_TRUE(g.has_value()) << g.error().text();
  EXPECT_EQ(g->w, 160);
  EXPECT_EQ(g->h, 120);
}

TEST(DecoderTest, BadInputGivesErrorsAndTheDecoderStaysUsable) {
  const auto aus = encodeStream(160, 120, 2);
  ASSERT_EQ(aus.size(), 2u);
  const std::vector<uint8_t>& key = aus[0];
  // The fixed seed makes each run feed the same 600 bytes.
  std::mt19937 rng(7);
  std::vector<uint8_t> noise(600);
  for (auto& b : noise) b = static_cast<uint8_t>(rng());

  struct Case {
    const char* name;
    std::vector<uint8_t> data;
    bool mustFail;  // otherwise an error or a concealed picture are both fine
  };
  const Case kCases[] = {
      {"noise", noise, true},
      {"slice of noise", {0, 0, 0, 1, 0x65, 1, 2, 3, 4, 5, 6, 7, 8}, true},
      {"parameter sets of noise",
       {0, 0, 0, 1, 0x67, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 1, 0x68, 0xff, 0xff},
       false},
      {"start code only", {0, 0, 0, 1}, false},
      {"cut in the parameter sets", {key.begin(), key.begin() + 10}, false},
      {"cut in half", {key.begin(), key.begin() + static_cast<long>(key.size() / 2)}, false},
      {"last byte missing", {key.begin(), key.end() - 1}, false},
      {"picture without its keyframe", aus[1], false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Each case gets a new decoder, so parameter sets or references from one input cannot help or
    // spoil the next.
    auto d = openSW();
    ASSERT_TRUE(d);
    // The second round meets a decoder that has already been through the bad input once.
    for (int round = 0; round < 2; ++round) {
      auto f = d->Decode(c.data);
      if (c.mustFail) {
        ASSERT_FALSE(f.has_value());
        EXPECT_EQ(f.error().text(), "h264: error decodificando");
      } else if (f.has_value() && !f->frame.empty()) {
        EXPECT_EQ(f->frame.size(), codec::PlanarSize(f->w, f->h, f->cs));
      }
    }
    // The keyframe brings its own parameter sets, so decoding can restart here whatever came
    // before. The picture after it depends on it, which shows that the reference was kept too.
    auto g = d->Decode(key);
    ASSERT_TRUE(g.has_value()) << g.error().text();
    EXPECT_EQ(g->w, 160);
    auto h = d->Decode(aus[1]);
    ASSERT_TRUE(h.has_value()) << h.error().text();
    EXPECT_EQ(h->h, 120);
  }
}

TEST(DecoderTest, PictureSizeChangesWithTheStream) {
  struct Step {
    int w, h;
  };
  const Step kSteps[] = {{160, 120}, {96, 64}, {320, 240}};
  // One decoder takes all three streams. Each begins with a keyframe that announces its size, so
  // the output must shrink and then grow without reopening.
  auto d = openSW();
  ASSERT_TRUE(d);
  for (const Step& s : kSteps) {
    for (const auto& au : encodeStream(s.w, s.h, 3)) {
      auto f = d->Decode(au);
      ASSERT_TRUE(f.has_value()) << f.error().text();
      EXPECT_EQ(f->w, s.w);
      EXPECT_EQ(f->h, s.h);
      EXPECT_EQ(f->frame.size(), codec::PlanarSize(s.w, s.h, codec::Chroma420));
    }
  }
}

// Each call delivers the picture it was given, not an older one.
TEST(DecoderTest, DeliversThePictureJustReceived) {
  const auto aus = encodeStream(160, 120, 10);
  auto d = openSW();
  ASSERT_TRUE(d);
  for (size_t t = 0; t < aus.size(); ++t) {
    auto f = d->Decode(aus[t]);
    ASSERT_TRUE(f.has_value());
    ASSERT_EQ(f->w, 160);
    const auto now = Scene(160, 120, codec::Chroma420, static_cast<int>(t));
    // The scene moves with t, so a picture delivered one call late would be measured against the
    // wrong source. Only luma is compared, the first 160 * 120 = 19200 bytes.
    EXPECT_GT(Psnr(f->frame.data(), now.data(), 160 * 120), 35) << "picture " << t;
  }
}

// Frees the frame and its buffer reference even when an ASSERT leaves the test early.
struct FramePtr {
  AVFrame* f = av_frame_alloc();
  ~FramePtr() { av_frame_free(&f); }
};

// A picture of `w` x `h` in `fmt` whose plane p holds bytes p*64 + column.
void fillFrame(AVFrame* f, AVPixelFormat fmt, int w, int h) {
  f->format = fmt;
  f->width = w;
  f->height = h;
  ASSERT_EQ(av_frame_get_buffer(f, 0), 0);
  // Stops at the first missing plane: grey has one, NV12 two and the planar colour formats three.
  for (int p = 0; p < 4 && f->data[p]; ++p) {
    const int rows =
        p == 0 ? h
               : (fmt == AV_PIX_FMT_YUV444P ? h : (fmt == AV_PIX_FMT_YUV422P ? h : (h + 1) / 2));
    // Padding up to linesize is filled as well, so a copy that walks rows by width instead of
    // linesize gives wrong values rather than reading unset bytes.
    for (int y = 0; y < rows; ++y)
      for (int x = 0; x < f->linesize[p]; ++x)
        f->data[p][y * f->linesize[p] + x] = static_cast<uint8_t>(p * 64 + (x % 64));
  }
}

TEST(PictureCopyTest, NV12IsDeinterleaved) {
  FramePtr f;
  fillFrame(f.f, AV_PIX_FMT_NV12, 5, 3);  // chroma 3 x 2 pairs
  std::vector<uint8_t> out(codec::PlanarSize(5, 3, codec::Chroma420));
  // 5 x 3 luma is 15 bytes; chroma rounds up to 3 x 2, so 15 + 6 + 6 = 27.
  ASSERT_EQ(out.size(), 27u);
  CopyI420(f.f, out.data());
  const std::vector<uint8_t> want = {
      0,  1,  2,  3,  4,  0,  1, 2, 3, 4, 0, 1, 2, 3, 4,  // Y
      64, 66, 68, 64, 66, 68,                             // U: even bytes of the pairs
      65, 67, 69, 65, 67, 69,                             // V: odd bytes
  };
  EXPECT_EQ(out, want);

  FramePtr big;
  fillFrame(big.f, AV_PIX_FMT_NV12, 1920, 1080);
  std::vector<uint8_t> full(codec::PlanarSize(1920, 1080, codec::Chroma420));
  ASSERT_EQ(full.size(), 3'110'400u);
  CopyI420(big.f, full.data());
  const codec::PlanarLayout l = codec::LayoutOf(1920, 1080, codec::Chroma420);
  // Column 959 starts at byte 1918 of the interleaved row, and 1918 % 64 = 62, so U is 126; its V
  // is the next byte, 127.
  EXPECT_EQ(full[l.UOffset() + 959], 64 + (2 * 959) % 64);  // last U of the first row
  EXPECT_EQ(full.back(), 64 + (2 * 959 + 1) % 64);          // last V of the last row
}

TEST(PictureCopyTest, StaysWithinOddLayouts) {
  struct Case {
    const char* name;
    AVPixelFormat fmt;
    uint8_t u0;  // first U byte expected
  };
  // Grey has no chroma to copy, so the neutral value 128 has to be written in its place.
  const Case kCases[] = {
      {"planar 4:2:0", AV_PIX_FMT_YUV420P, 64},
      {"planar 4:2:2", AV_PIX_FMT_YUV422P, 64},
      {"grey, no chroma planes", AV_PIX_FMT_GRAY8, 128},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    FramePtr f;
    fillFrame(f.f, c.fmt, 7, 5);
    // The pattern reaches at most 2 * 64 + 63 = 191 in three planes, so a 0xee (238) left in the
    // output can only be a byte that was not written.
    std::vector<uint8_t> out(codec::PlanarSize(7, 5, codec::Chroma420), 0xee);
    CopyI420(f.f, out.data());
    const codec::PlanarLayout l = codec::LayoutOf(7, 5, codec::Chroma420);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[6], 6);
    EXPECT_EQ(out[l.UOffset()], c.u0);
    EXPECT_EQ(std::count(out.begin(), out.end(), 0xee), 0);
  }
  FramePtr g;
  fillFrame(g.f, AV_PIX_FMT_YUV444P, 3, 2);
  std::vector<uint8_t> out(codec::PlanarSize(3, 2, codec::Chroma444));
  CopyI444(g.f, out.data());
  EXPECT_EQ(out, (std::vector<uint8_t>{0, 1, 2, 0, 1, 2, 64, 65, 66, 64, 65, 66, 128, 129, 130, 128,
                                       129, 130}));
}

// A source that releases pictures of the listed widths, then asks for more input.
struct FakeSource {
  std::vector<int> widths;
  size_t next = 0;
  static int Receive(void* self, AVFrame* rx) {
    auto* s = static_cast<FakeSource*>(self);
    if (s->next == s->widths.size()) return AVERROR(EAGAIN);
    rx->format = AV_PIX_FMT_GRAY8;
    // The width serves as the picture's identity: the test reads it back to tell which one was
    // kept.
    rx->width = s->widths[s->next++];
    rx->height = 2;
    return av_frame_get_buffer(rx, 0);
  }
};

TEST(DrainNewestTest, OnlyTheNewestPictureSurvives) {
  struct Case {
    std::vector<int> widths;
    bool got;
    int width;  // of the kept picture; 8 is the one held before
  };
  // With nothing released, the picture held before must stay as it was; with three released, 16
  // and 32 are dropped and 48 is kept.
  const Case kCases[] = {{{}, false, 8}, {{16}, true, 16}, {{16, 32, 48}, true, 48}};
  for (const Case& c : kCases) {
    FramePtr frame, rx;
    frame.f->format = AV_PIX_FMT_GRAY8;
    frame.f->width = 8;
    frame.f->height = 2;
    ASSERT_EQ(av_frame_get_buffer(frame.f, 0), 0);
    FakeSource src{c.widths};
    bool got = false;
    // The source's last answer is passed back, so EAGAIN is the normal end of draining here.
    EXPECT_EQ(DrainNewest(frame.f, rx.f, &got, FakeSource::Receive, &src), AVERROR(EAGAIN));
    EXPECT_EQ(got, c.got);
    EXPECT_EQ(frame.f->width, c.width);
    EXPECT_EQ(rx.f->buf[0], nullptr);  // nothing left behind in the receiving frame
  }
}

}  // namespace
}  // namespace talvo::h264
