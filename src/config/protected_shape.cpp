#include <string_view>

#include "config/platform.h"

namespace talvo::config::platform {
namespace {

// The characters at the start of a stored value that damage may have turned
// into anything.
constexpr size_t kDamagedHead = 16;

bool isBase64(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' || c == '/' ||
         c == '=';
}

}  // namespace

bool HasProtectedShape(std::string_view stored, size_t min_chars) {
  if (stored.size() < min_chars) return false;
  bool upper = false, lower = false, digit = false, sign = false;
  for (size_t i = 0; i < stored.size(); i++) {
    const char c = stored[i];
    if (!isBase64(c)) {
      if (i >= kDamagedHead) return false;
      continue;
    }
    upper |= c >= 'A' && c <= 'Z';
    lower |= c >= 'a' && c <= 'z';
    digit |= c >= '0' && c <= '9';
    sign |= c == '+' || c == '/';
  }
  return upper + lower + digit + sign >= 3;
}

}  // namespace talvo::config::platform
