/*
 * Checks which switch values result from given environment texts. The table test clears the five
 * encoder variables, sets one of them and compares every field of the result, so a variable that
 * disturbs another switch is noticed too. The second test covers the separate switch for hardware
 * decoding.
 */
#include "h264/switches.h"

#include <gtest/gtest.h>

#include "h264/test_support.h"

namespace talvo::h264 {
namespace {

using testing::ScopedEnv;

// Each case sets one variable (nullptr: unset) and names the switches it must give.
struct Case {
  const char* var;
  const char* value;
  bool forceCBR;
  int cq;
  bool try444;
  const char* preset;
  int aq;
};

// The CQ rows sit on both sides of the limits: 1 and 51 are kept, 0 and 52 give 16. Trailing
// letters separate the two number parsers, as "20x" falls back to the default CQ but "12abc" gives
// an AQ of 12.
const Case kCases[] = {
    {"TALVO_H264_RC", "cbr", true, 16, true, "p6", 4},
    {"TALVO_H264_RC", "CBR", false, 16, true, "p6", 4},
    {"TALVO_H264_RC", "vbr", false, 16, true, "p6", 4},
    {"TALVO_H264_RC", nullptr, false, 16, true, "p6", 4},
    {"TALVO_H264_CQ", "1", false, 1, true, "p6", 4},
    {"TALVO_H264_CQ", "51", false, 51, true, "p6", 4},
    {"TALVO_H264_CQ", "24", false, 24, true, "p6", 4},
    {"TALVO_H264_CQ", "0", false, 16, true, "p6", 4},
    {"TALVO_H264_CQ", "52", false, 16, true, "p6", 4},
    {"TALVO_H264_CQ", "abc", false, 16, true, "p6", 4},
    {"TALVO_H264_CQ", "20x", false, 16, true, "p6", 4},
    {"TALVO_H264_CQ", "", false, 16, true, "p6", 4},
    {"TALVO_H264_CQ", "99999999999999999999", false, 16, true, "p6", 4},
    {"TALVO_H264_444", "0", false, 16, false, "p6", 4},
    {"TALVO_H264_444", "1", false, 16, true, "p6", 4},
    {"TALVO_H264_444", "00", false, 16, true, "p6", 4},
    {"TALVO_H264_444", "", false, 16, true, "p6", 4},
    {"TALVO_NVENC_PRESET", "p4", false, 16, true, "p4", 4},
    {"TALVO_NVENC_PRESET", "", false, 16, true, "p6", 4},
    {"TALVO_NVENC_AQ", "8", false, 16, true, "p6", 8},
    {"TALVO_NVENC_AQ", "12abc", false, 16, true, "p6", 12},
    {"TALVO_NVENC_AQ", "abc", false, 16, true, "p6", 0},
    {"TALVO_NVENC_AQ", "", false, 16, true, "p6", 4},
};

TEST(EncoderSwitchesTest, EachVariableAlone) {
  const char* const kVars[] = {"TALVO_H264_RC", "TALVO_H264_CQ", "TALVO_H264_444",
                               "TALVO_NVENC_PRESET", "TALVO_NVENC_AQ"};
  for (const Case& c : kCases) {
    SCOPED_TRACE(std::string(c.var) + "=" + (c.value ? c.value : "(unset)"));
    // Clearing all five keeps values from the surrounding environment out of the result.
    ScopedEnv a(kVars[0], nullptr), b(kVars[1], nullptr), d(kVars[2], nullptr),
        e(kVars[3], nullptr), f(kVars[4], nullptr);
    // Must follow the guards above, since one of them clears this same variable.
    ScopedEnv set(c.var, c.value);
    const EncoderSwitches s = EncoderSwitches::FromEnv();
    EXPECT_EQ(s.forceCBR, c.forceCBR);
    EXPECT_EQ(s.cq, c.cq);
    EXPECT_EQ(s.try444, c.try444);
    EXPECT_EQ(s.nvencPreset, c.preset);
    EXPECT_EQ(s.nvencAQ, c.aq);
  }
}

TEST(EncoderSwitchesTest, NoHardwareDecodingNeedsANonEmptyValue) {
  struct HwCase {
    const char* value;
    bool off;
  };
  // "0" also turns hardware decoding off, because only emptiness is tested and not the meaning of
  // the text.
  const HwCase kHwCases[] = {{nullptr, false}, {"", false}, {"1", true}, {"0", true}};
  for (const HwCase& c : kHwCases) {
    ScopedEnv env("TALVO_NO_HWDEC", c.value);
    // A null pointer must not be streamed as text, hence the substitute.
    EXPECT_EQ(NoHardwareDecoding(), c.off) << (c.value ? c.value : "(unset)");
  }
}

}  // namespace
}  // namespace talvo::h264
