/*
 * Checks the encoder in two layers. The first tests call the option and rate rules directly with
 * tables of input and expected output, so NVENC and AMF settings are covered without their
 * hardware. The rest open a real encoder, with libx264 put in through the name lists, and follow
 * pictures, rates and timestamps through it; the round trip also runs the module's own decoder.
 * Environment switches are set through scoped objects, so they must be in place before the encoder
 * is opened.
 */
#include "h264/encoder.h"

#include <gtest/gtest.h>

#include "h264/decoder.h"
#include "h264/native_encoder.h"
#include "h264/test_support.h"

namespace talvo::h264 {
namespace {

using testing::Psnr;
using testing::Scene;
using testing::ScopedEnv;

// FFmpeg's software encoder stands in for the hardware ones, which do not
// open on this machine; zero latency makes it answer each picture at once.
EncoderNames softwareNames() {
  EncoderNames n;
  n.yuv420 = {"libx264"};
  n.yuv444 = {"libx264"};
  n.extraOptions = {{"tune", "zerolatency"}, {"preset", "veryfast"}};
  return n;
}

std::unique_ptr<Encoder> openSoftware(int w, int h, int kbps, bool chroma444,
                                      const EncoderNames& n = softwareNames()) {
  auto e = NewEncoder(w, h, kbps, 30, chroma444, n);
  EXPECT_TRUE(e.has_value()) << (e ? "" : e.error().text());
  return e ? std::move(*e) : nullptr;
}

TEST(QualityRCTest, OnlyNvencRunsInQualityMode) {
  struct Case {
    const char* name;
    bool forceCBR;
    int want;
  };
  const Case kCases[] = {
      {"h264_nvenc", false, 1}, {"h264_nvenc", true, 0}, {"h264_amf", false, 0},
      {"h264_mf", false, 0},    {"libx264", false, 0},
  };
  for (const Case& c : kCases) EXPECT_EQ(QualityRC(c.name, c.forceCBR), c.want) << c.name;
}

TEST(LowLatencyOptionsTest, PerEncoder) {
  using O = std::vector<PrivateOption>;
  struct Case {
    const char* name;
    int quality;
    int cq;
    const char* preset;
    int aq;
    O want;
  };
  // The lists are compared as vectors, so order counts as well as content. The cq entry appears
  // only in quality mode, and preset and aq reach only the NVENC options, which is why the other
  // rows pass values that leave no trace.
  const Case kCases[] = {
      {"h264_nvenc", 1, 16, "p6", 4,
       O{{"preset", "p6"},
         {"tune", "ull"},
         {"delay", "0"},
         {"rc", "vbr"},
         {"cq", "16.000000"},
         {"zerolatency", "1"},
         {"multipass", "qres"},
         {"spatial-aq", "1"},
         {"aq-strength", "4"},
         {"forced-idr", "1"}}},
      {"h264_nvenc", 0, 16, "p4", 9,
       O{{"preset", "p4"},
         {"tune", "ull"},
         {"delay", "0"},
         {"rc", "cbr"},
         {"zerolatency", "1"},
         {"multipass", "qres"},
         {"spatial-aq", "1"},
         {"aq-strength", "9"},
         {"forced-idr", "1"}}},
      {"h264_amf", 0, 16, "p6", 4,
       O{{"usage", "ultralowlatency"}, {"quality", "speed"}, {"rc", "cbr"}, {"forced_idr", "1"}}},
      {"h264_mf", 0, 16, "p6", 4, O{}},
      {"libx264", 0, 16, "p6", 4, O{}},
  };
  for (const Case& c : kCases)
    EXPECT_EQ(LowLatencyOptions(c.name, c.quality, c.cq, c.preset, c.aq), c.want) << c.name;
}

TEST(RateControlTest, CrispAndRefinement) {
  // One step of a sequence: the call, its argument and what must follow.
  enum Op { kBitrate, kCrispOn, kCrispOff, kRefine };
  struct Step {
    Op op;
    int kbps;
    std::optional<int> written;  // rate handed to the library, nothing when none
    int target;
  };
  struct Case {
    const char* name;
    bool quality;
    std::vector<Step> steps;
  };
  // Constant bitrate: crisp writes one and a half times the target, so 4000 gives 6000 and 3000
  // gives 4500, while the target itself stays unraised. Refining to 2000 still writes 3000 because
  // crisp is on, and after it goes off both figures agree again. Quality: crisp writes nothing,
  // though a positive rate still moves the target, as 5000 does; 0 and -1 leave it alone.
  const Case kCases[] = {
      {"cbr",
       false,
       {{kCrispOn, 0, 6000, 4000},
        {kBitrate, 3000, 4500, 3000},
        {kRefine, 2000, 3000, 2000},
        {kCrispOff, 3000, 3000, 3000},
        {kBitrate, 5000, 5000, 5000}}},
      {"quality",
       true,
       {{kCrispOn, 0, std::nullopt, 4000},
        {kCrispOn, 5000, std::nullopt, 5000},
        {kBitrate, 3000, 3000, 3000},
        {kCrispOff, -1, std::nullopt, 3000},
        {kRefine, 2500, 2500, 2500}}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RateControl r(c.quality, 4000);
    EXPECT_EQ(r.RefineNeedsKey(), !c.quality);
    for (const Step& s : c.steps) {
      std::optional<int> got;
      switch (s.op) {
        case kBitrate:
          got = r.SetBitrate(s.kbps);
          break;
        case kCrispOn:
          got = r.SetCrisp(true, s.kbps);
          break;
        case kCrispOff:
          got = r.SetCrisp(false, s.kbps);
          break;
        case kRefine:
          got = r.SetRefine(s.kbps);
          break;
      }
      EXPECT_EQ(got, s.written) << "step kbps " << s.kbps;
      EXPECT_EQ(r.Kbps(), s.target);
      // Quality mode does not report crisp even right after a step that turns it on.
      if (c.quality) {
        EXPECT_FALSE(r.Crisp());
      }
    }
  }
}

TEST(EncoderTest, NoBuiltInEncoderOpensHere) {
  // Neither NVENC, AMF nor Media Foundation opens without their hardware.
  auto e = NewEncoder(320, 240, 500, 15, false);
  ASSERT_FALSE(e.has_value());
  EXPECT_EQ(e.error().text(), "h264: no se pudo abrir ningún encoder 320x240");
  // Asking for 4:4:4 goes through both name lists before failing, and the error is the same as for
  // 4:2:0.
  auto f = NewEncoder(1920, 1080, 500, 15, true);
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().text(), "h264: no se pudo abrir ningún encoder 1920x1080");
}

TEST(EncoderTest, ChromaLayoutChosen) {
  struct Case {
    const char* name;
    bool ask444;
    const char* env444;
    std::vector<std::string> names444;
    int want;
  };
  // Two rows ask for 4:4:4 and still get 4:2:0: the one with the switch at "0", and the one whose
  // 4:4:4 list holds an encoder that does not open, where the 4:2:0 list takes over.
  const Case kCases[] = {
      {"4:2:0 asked", false, nullptr, {"libx264"}, codec::Chroma420},
      {"4:4:4 asked", true, nullptr, {"libx264"}, codec::Chroma444},
      {"4:4:4 switched off", true, "0", {"libx264"}, codec::Chroma420},
      {"4:4:4 any other value", true, "1", {"libx264"}, codec::Chroma444},
      // Only NVENC offers 4:4:4 in production; without it 4:2:0 opens.
      {"4:4:4 encoder missing", true, nullptr, {"h264_nvenc"}, codec::Chroma420},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env("TALVO_H264_444", c.env444);
    EncoderNames n = softwareNames();
    n.yuv444 = c.names444;
    auto e = openSoftware(64, 48, 500, c.ask444, n);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->InputChroma(), c.want);
    EXPECT_EQ(e->InputChroma444(), c.want == codec::Chroma444);
    EXPECT_EQ(e->Size(), (codec::FrameSize{64, 48}));
  }
}

TEST(EncoderTest, NameTellsTheMode) {
  // libx264 has no quality mode, so the name ends in (cbr) whether the variable is unset or set in
  // either case. A refinement needs a keyframe exactly when quality mode is off.
  for (const char* rc : {static_cast<const char*>(nullptr), "cbr", "CBR"}) {
    ScopedEnv env("TALVO_H264_RC", rc);
    auto e = openSoftware(64, 48, 500, false);
    ASSERT_TRUE(e);
    EXPECT_EQ(e->Name(), "libx264 (cbr)");
    EXPECT_TRUE(e->RefineNeedsKey());
  }
}

// Encodes a moving scene and decodes it with our decoder in both layouts.
TEST(EncoderTest, RoundTripKeepsThePicture) {
  struct Case {
    bool chroma444;
    int w, h;
  };
  // The odd size is used only with 4:4:4, where chroma planes are as large as luma and nothing has
  // to be halved.
  const Case kCases[] = {{false, 320, 240}, {true, 320, 240}, {false, 176, 144}, {true, 101, 75}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(::testing::Message() << c.w << "x" << c.h << (c.chroma444 ? " 4:4:4" : " 4:2:0"));
    auto e = openSoftware(c.w, c.h, 1500, c.chroma444);
    ASSERT_TRUE(e);
    // The same decoder takes all 20 pictures, since those after the first depend on earlier ones.
    auto d = NewDecoderSW();
    ASSERT_TRUE(d.has_value());
    const int cs = e->InputChroma();
    for (int t = 0; t < 20; ++t) {
      const std::vector<uint8_t> pic = Scene(c.w, c.h, cs, t);
      auto out = e->Encode(pic, false, 33);
      ASSERT_TRUE(out.has_value()) << out.error().text();
      ASSERT_FALSE(out->data.empty()) << "picture " << t;
      // No keyframe is forced, so only the first picture may be one.
      EXPECT_EQ(out->isKey, t == 0) << "picture " << t;
      // These bounds also exclude 0, reported before the first packet, and -1, reported after
      // Close.
      EXPECT_GE(e->LastQ(), 2);
      EXPECT_LE(e->LastQ(), 30);
      auto f = (*d)->Decode(out->data);
      ASSERT_TRUE(f.has_value()) << f.error().text();
      ASSERT_EQ(f->w, c.w);
      ASSERT_EQ(f->h, c.h);
      ASSERT_EQ(f->cs, cs);
      ASSERT_EQ(f->frame.size(), codec::PlanarSize(c.w, c.h, cs));
      const codec::PlanarLayout l = codec::LayoutOf(c.w, c.h, cs);
      EXPECT_GT(Psnr(f->frame.data(), pic.data(), l.YSize()), 35) << "luma, picture " << t;
      // U and V lie back to back, so one call measures both: for 320x240 in 4:2:0 that is 2 *
      // 19200 = 38400 bytes from offset 76800.
      EXPECT_GT(Psnr(f->frame.data() + l.UOffset(), pic.data() + l.UOffset(), 2 * l.ChromaSize()),
                35)
          << "chroma, picture " << t;
    }
  }
}

TEST(EncoderTest, ForcedKeyframes) {
  auto e = openSoftware(160, 120, 800, false);
  ASSERT_TRUE(e);
  // 5 and 6 are neighbours, so a keyframe forced directly after another is covered, and 13 follows
  // a run of ordinary pictures.
  const std::vector<int> forced = {5, 6, 13};
  for (int t = 0; t < 16; ++t) {
    const bool force = std::find(forced.begin(), forced.end(), t) != forced.end();
    auto out = e->Encode(Scene(160, 120, codec::Chroma420, t), force, 33);
    ASSERT_TRUE(out.has_value());
    ASSERT_FALSE(out->data.empty());
    EXPECT_EQ(out->isKey, t == 0 || force) << "picture " << t;
  }
}

TEST(EncoderTest, PresentationClockAdvancesAtLeastOneMs) {
  auto e = openSoftware(64, 48, 300, false);
  ASSERT_TRUE(e);
  struct Step {
    int durMs;
    int pts;  // after the picture
  };
  // A duration below 1 counts as 1, which keeps timestamps rising: 33, then 0 gives 34, -5 gives
  // 35, 16 gives 51 and 1 gives 52.
  const Step kSteps[] = {{33, 33}, {0, 34}, {-5, 35}, {16, 51}, {1, 52}};
  EXPECT_EQ(e->Native()->Pts(), 0);
  EXPECT_EQ(e->LastQ(), 0);  // before the first packet
  for (const Step& s : kSteps) {
    // Here s.pts merely picks a different picture of the scene; the clock moves by s.durMs alone.
    ASSERT_TRUE(e->Encode(Scene(64, 48, codec::Chroma420, s.pts), false, s.durMs).has_value());
    EXPECT_EQ(e->Native()->Pts(), s.pts) << "duration " << s.durMs;
  }
}

TEST(EncoderTest, BitrateReachesTheLibrary) {
  auto e = openSoftware(64, 48, 4000, false);
  ASSERT_TRUE(e);
  // The pointer stays good through all the calls below because rate changes are applied to the
  // open encoder instead of replacing it.
  const NativeEncoder* n = e->Native();
  // Rates are given in kbps and held in bits per second, so 4000 reads back as 4,000,000.
  EXPECT_EQ(n->BitRate(), 4'000'000);
  EXPECT_EQ(n->MaxRate(), 4'000'000);
  // Zero keeps the 4000 target and crisp raises it by half to 6000. The 3000 set next is raised to
  // 4500 for the same reason, and turning crisp off writes 3000 itself.
  ASSERT_TRUE(e->SetCrisp(true, 0).has_value());
  EXPECT_EQ(n->MaxRate(), 6'000'000);
  ASSERT_TRUE(e->SetBitrate(3000).has_value());
  EXPECT_EQ(n->BitRate(), 4'500'000);
  ASSERT_TRUE(e->SetCrisp(false, 3000).has_value());
  EXPECT_EQ(n->BitRate(), 3'000'000);
  ASSERT_TRUE(e->SetRefine(true, 2000).has_value());
  EXPECT_EQ(n->MaxRate(), 2'000'000);
  // The encoder keeps encoding at the new rate.
  EXPECT_TRUE(e->Encode(Scene(64, 48, codec::Chroma420, 0), false, 33).has_value());
}

TEST(EncoderTest, ShortBufferIsRefused) {
  struct Case {
    bool chroma444;
    size_t given;
    const char* want;
  };
  // 4:2:0 needs 64 * 48 + 2 * (32 * 24) = 4608 bytes and 4:4:4 needs 3 * 3072 = 9216. The second
  // row is one byte short; the third gives a whole 4:2:0 picture to a 4:4:4 encoder.
  const Case kCases[] = {
      {false, 0, "h264: buffer YUV corto (0 < 4608)"},
      {false, 4607, "h264: buffer YUV corto (4607 < 4608)"},
      {true, 4608, "h264: buffer YUV corto (4608 < 9216)"},
  };
  for (const Case& c : kCases) {
    auto e = openSoftware(64, 48, 300, c.chroma444);
    ASSERT_TRUE(e);
    const std::vector<uint8_t> buf(c.given, 100);
    auto out = e->Encode(buf, false, 33);
    ASSERT_FALSE(out.has_value());
    EXPECT_EQ(out.error().text(), c.want);
    // A refused buffer leaves the encoder as it was.
    EXPECT_EQ(e->Native()->Pts(), 0);
  }
}

TEST(EncoderTest, CloseIsIdempotent) {
  auto e = openSoftware(64, 48, 300, false);
  ASSERT_TRUE(e);
  e->Close();
  e->Close();
  EXPECT_EQ(e->Native(), nullptr);
  EXPECT_EQ(e->LastQ(), -1);
  // With the native encoder gone, a rate call updates only the stored rate and still reports
  // success.
  EXPECT_TRUE(e->SetBitrate(1000).has_value());
  // The picture has the full size, so it passes the length check and the error comes from the
  // closed encoder.
  auto out = e->Encode(Scene(64, 48, codec::Chroma420, 0), false, 33);
  ASSERT_FALSE(out.has_value());
  EXPECT_EQ(out.error().text(), "h264: error codificando");
}

TEST(EncoderTest, OffersItsCapabilities) {
  auto e = openSoftware(64, 48, 300, false);
  ASSERT_TRUE(e);
  // The queries start from the base interface, as from a caller that knows nothing of the concrete
  // class.
  codec::Encoder& base = *e;
  EXPECT_NE(codec::Query<codec::Refiner>(base), nullptr);
  EXPECT_NE(codec::Query<codec::Crisper>(base), nullptr);
  EXPECT_NE(codec::Query<codec::EncoderNamer>(base), nullptr);
  EXPECT_NE(codec::Query<codec::QReporter>(base), nullptr);
  EXPECT_NE(codec::Query<codec::RefineKeyframer>(base), nullptr);
  // The class does not derive from FullRanger, so this query must come back null.
  EXPECT_EQ(codec::Query<codec::FullRanger>(base), nullptr);
}

}  // namespace
}  // namespace talvo::h264
