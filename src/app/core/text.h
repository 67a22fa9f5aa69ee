// Small text helpers of the application.
#pragma once

#include <string>
#include <string_view>

namespace talvo::app::core {

// `s` without the white space around it.
inline std::string trimSpace(std::string_view s) {
  const char* ws = " \t\r\n\v\f";
  const auto b = s.find_first_not_of(ws);
  if (b == std::string_view::npos) return "";
  const auto e = s.find_last_not_of(ws);
  return std::string(s.substr(b, e - b + 1));
}

}  // namespace talvo::app::core
