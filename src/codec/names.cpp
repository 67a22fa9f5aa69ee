/*
 * Stateless mappings in which unknown text lands on VP9, so none reports an error; MimeType reuses
 * Normalize's rule.
 */
#include "codec/names.h"

namespace talvo::codec {

std::string Normalize(std::string_view name) { return name == "h264" ? "h264" : "vp9"; }

std::string MimeType(std::string_view name) {
  return Normalize(name) == "h264" ? "video/H264" : "video/VP9";
}

std::string FromMime(std::string_view mime) {
  return mime == "video/H264" || mime == "video/h264" ? "h264" : "vp9";
}

}  // namespace talvo::codec
