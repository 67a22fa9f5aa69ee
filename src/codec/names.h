// Codec names and their WebRTC MIME types. Two codecs exist, "h264" and
// "vp9"; names are compared exactly, and anything but "h264" means VP9.
#pragma once

#include <string>
#include <string_view>

namespace talvo::codec {

// "h264" for exactly "h264", otherwise "vp9".
std::string Normalize(std::string_view name);

// "video/H264" when Normalize(name) is "h264", otherwise "video/VP9".
std::string MimeType(std::string_view name);

// "h264" for exactly "video/H264" or "video/h264", otherwise "vp9".
std::string FromMime(std::string_view mime);

}  // namespace talvo::codec
