/*
 * Converts bytes to Base64 text and back, four characters for every three bytes. Both directions
 * pack a group into one 24-bit integer and take it apart again by shifts. The encoder fills a
 * short last group with '='; the decoder returns an error for anything but that exact form.
 */
#include "base/base64.h"

#include "base/format.h"

namespace talvo::base {
namespace {
constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

int value(char c) {
  if (c >= 'A' && c <= 'Z') return c - 'A';
  if (c >= 'a' && c <= 'z') return c - 'a' + 26;
  if (c >= '0' && c <= '9') return c - '0' + 52;
  if (c == '+') return 62;
  if (c == '/') return 63;
  return -1;
}
}  // namespace

std::string Base64Encode(std::span<const uint8_t> d) {
  std::string out;
  // Rounds up to whole groups: 4 bytes give (4 + 2) / 3 * 4 = 8 characters.
  out.reserve((d.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= d.size(); i += 3) {
    uint32_t v = (d[i] << 16) | (d[i + 1] << 8) | d[i + 2];
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back(kAlphabet[v & 63]);
  }
  size_t rest = d.size() - i;
  if (rest == 1) {
    uint32_t v = d[i] << 16;
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out += "==";
  } else if (rest == 2) {
    uint32_t v = (d[i] << 16) | (d[i + 1] << 8);
    out.push_back(kAlphabet[v >> 18]);
    out.push_back(kAlphabet[(v >> 12) & 63]);
    out.push_back(kAlphabet[(v >> 6) & 63]);
    out.push_back('=');
  }
  return out;
}

Result<std::vector<uint8_t>> Base64Decode(std::string_view s) {
  if (s.size() % 4 != 0) return Fail(Errorf("base64: longitud ilegal %d", s.size()));
  std::vector<uint8_t> out;
  out.reserve(s.size() / 4 * 3);
  for (size_t i = 0; i < s.size(); i += 4) {
    int v[4];
    int pads = 0;
    for (int k = 0; k < 4; k++) {
      char c = s[i + k];
      // Padding counts only in the last two places of the final group; elsewhere value() gives -1
      // for '=' and the decode fails.
      if (c == '=' && i + 4 == s.size() && k >= 2) {
        v[k] = 0;
        pads++;
        continue;
      }
      if (pads > 0 || (v[k] = value(c)) < 0)
        return Fail(Errorf("base64: dato ilegal en la posición %d", i + k));
    }
    uint32_t w = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
    out.push_back(static_cast<uint8_t>(w >> 16));
    if (pads < 2) out.push_back(static_cast<uint8_t>(w >> 8));
    if (pads < 1) out.push_back(static_cast<uint8_t>(w));
    // The bits under the pads must be zero, so that each byte string has one encoding: "Zg=="
    // gives w = 0x660000, but "Zh==" gives 0x661000 and fails.
    if ((pads == 1 && (w & 0xFF)) || (pads == 2 && (w & 0xFFFF)))
      return Fail(Errorf("base64: dato ilegal en la posición %d", i + 4 - pads));
  }
  return out;
}

}  // namespace talvo::base
