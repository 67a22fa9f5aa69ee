// Environment switches that tune the H.264 encoder and decoder.
#pragma once

#include <string>

namespace talvo::h264 {

// Constant-quality target used when TALVO_H264_CQ gives none.
inline constexpr int kDefaultCQ = 16;

// The encoder's switches, read from the environment each time an encoder is
// created. Each field has the value the switch gives, or its default.
struct EncoderSwitches {
  bool forceCBR = false;           // TALVO_H264_RC is exactly "cbr"
  int cq = kDefaultCQ;             // TALVO_H264_CQ, 1..51
  bool try444 = true;              // TALVO_H264_444 is not exactly "0"
  std::string nvencPreset = "p6";  // TALVO_NVENC_PRESET when not empty
  int nvencAQ = 4;                 // TALVO_NVENC_AQ when not empty

  static EncoderSwitches FromEnv();
};

// Each parser takes the variable's value, nullptr when it is unset.
bool ParseForceCBR(const char* v);
// A decimal integer from 1 to 51; anything else gives kDefaultCQ.
int ParseCQ(const char* v);
bool ParseTry444(const char* v);
std::string ParseNvencPreset(const char* v);
// The leading decimal integer of the text (0 when there is none); 4 when unset or empty.
int ParseNvencAQ(const char* v);

// TALVO_NO_HWDEC set to a non-empty value: decoders skip hardware decoding.
bool NoHardwareDecoding();

}  // namespace talvo::h264
