/*
 * Turns UTF-8 into zero-terminated UTF-16 in a fixed field, decoding the text before the field is
 * touched, so that a failure found late leaves it empty rather than half filled.
 */
#include "ui/tray.h"

#include <string>

namespace talvo::ui {

void copyUTF16(std::span<char16_t> field, std::string_view text) {
  if (field.empty()) return;
  std::u16string u;
  size_t i = 0;
  bool ok = true;
  while (i < text.size() && ok) {
    auto b = static_cast<uint8_t>(text[i]);
    int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
    if (len == 0 || i + len > text.size()) {
      ok = false;
      break;
    }
    uint32_t c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
    for (int k = 1; k < len; k++) {
      auto cb = static_cast<uint8_t>(text[i + k]);
      if ((cb & 0xC0) != 0x80) ok = false;
      c = (c << 6) | (cb & 0x3F);
    }
    if (!ok || c == 0 || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      ok = false;
      break;
    }
    if (c >= 0x10000) {
      // A pair carries the 20 bits left after this subtraction: U+1F600 gives 0xF600, whose upper
      // ten bits 0x3D make 0xD83D and lower ten 0x200 make 0xDE00.
      c -= 0x10000;
      u += static_cast<char16_t>(0xD800 + (c >> 10));
      u += static_cast<char16_t>(0xDC00 + (c & 0x3FF));
    } else {
      u += static_cast<char16_t>(c);
    }
    i += static_cast<size_t>(len);
  }
  if (!ok) u.clear();
  // One unit stays free for the zero.
  size_t n = std::min(u.size(), field.size() - 1);
  // Never end on the first half of a surrogate pair.
  if (n > 0 && n < u.size() && u[n - 1] >= 0xD800 && u[n - 1] <= 0xDBFF) n--;
  for (size_t k = 0; k < n; k++) field[k] = u[k];
  field[n] = 0;
}

}  // namespace talvo::ui
