// Files stored in the program at build time. Internal to the ui module.
#pragma once

#include <cstdint>
#include <span>

extern "C" {
extern const uint8_t talvo_font_regular[];
extern const uint8_t talvo_font_regular_end[];
extern const uint8_t talvo_font_bold[];
extern const uint8_t talvo_font_bold_end[];
extern const uint8_t talvo_font_symbols[];
extern const uint8_t talvo_font_symbols_end[];
extern const uint8_t talvo_ico[];
extern const uint8_t talvo_ico_end[];
}

namespace talvo::ui {

inline std::span<const uint8_t> embedded(const uint8_t* b, const uint8_t* e) {
  return {b, static_cast<size_t>(e - b)};
}

}  // namespace talvo::ui
