/*
 * Turns environment text into typed switches for the encoder and decoder. FromEnv passes what
 * getenv returns straight to the parsers, null included, so each parser deals with an unset
 * variable itself. ParseCQ refuses a text with trailing characters, while ParseNvencAQ keeps the
 * leading number.
 */
#include "h264/switches.h"

#include <cctype>
#include <climits>
#include <cstdlib>
#include <cstring>

namespace talvo::h264 {

namespace {

// Parses a whole text as an optionally signed decimal integer.
bool parseInt(const char* v, long long* out) {
  if (!v) return false;
  const char* p = v;
  bool neg = false;
  if (*p == '+' || *p == '-') neg = *p++ == '-';
  if (!*p) return false;
  long long n = 0;
  for (; *p; ++p) {
    if (!std::isdigit(static_cast<unsigned char>(*p))) return false;
    n = n * 10 + (*p - '0');
    // Checked after each digit, so n is at most INT_MAX before the next multiplication, which a
    // long long can hold.
    if (n > INT_MAX) return false;
  }
  *out = neg ? -n : n;
  return true;
}

}  // namespace

bool ParseForceCBR(const char* v) { return v && std::strcmp(v, "cbr") == 0; }

int ParseCQ(const char* v) {
  long long n = 0;
  if (!parseInt(v, &n) || n < 1 || n > 51) return kDefaultCQ;
  return static_cast<int>(n);
}

bool ParseTry444(const char* v) { return !(v && std::strcmp(v, "0") == 0); }

std::string ParseNvencPreset(const char* v) { return v && *v ? std::string(v) : std::string("p6"); }

int ParseNvencAQ(const char* v) {
  if (!v || !*v) return 4;
  const char* p = v;
  while (std::isspace(static_cast<unsigned char>(*p))) ++p;
  bool neg = false;
  if (*p == '+' || *p == '-') neg = *p++ == '-';
  long long n = 0;
  for (; std::isdigit(static_cast<unsigned char>(*p)); ++p) {
    n = n * 10 + (*p - '0');
    // An oversized number is clamped here rather than refused: a long run of digits gives INT_MAX,
    // or -INT_MAX after a minus sign.
    if (n > INT_MAX) {
      n = INT_MAX;
      break;
    }
  }
  return static_cast<int>(neg ? -n : n);
}

EncoderSwitches EncoderSwitches::FromEnv() {
  EncoderSwitches s;
  s.forceCBR = ParseForceCBR(std::getenv("TALVO_H264_RC"));
  s.cq = ParseCQ(std::getenv("TALVO_H264_CQ"));
  s.try444 = ParseTry444(std::getenv("TALVO_H264_444"));
  s.nvencPreset = ParseNvencPreset(std::getenv("TALVO_NVENC_PRESET"));
  s.nvencAQ = ParseNvencAQ(std::getenv("TALVO_NVENC_AQ"));
  return s;
}

bool NoHardwareDecoding() {
  const char* v = std::getenv("TALVO_NO_HWDEC");
  return v && *v;
}

}  // namespace talvo::h264
