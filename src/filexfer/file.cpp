/*
 * Converts between paths and UTF-8 text by way of char8_t strings, which the standard library
 * takes as UTF-8 on each platform; a conversion that throws gives an empty result.
 */
#include "filexfer/file.h"

namespace talvo::filexfer {

std::filesystem::path PathFromUTF8(std::string_view s) {
  try {
    return std::filesystem::path(std::u8string(reinterpret_cast<const char8_t*>(s.data()), s.size()));
  } catch (const std::exception&) {
    return {};
  }
}

std::string PathToUTF8(const std::filesystem::path& p) {
  try {
    std::u8string u = p.u8string();
    return std::string(reinterpret_cast<const char*>(u.data()), u.size());
  } catch (const std::exception&) {
    return {};
  }
}

}  // namespace talvo::filexfer
