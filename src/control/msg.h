// Control messages: the JSON records of the "meta" data channel, one object
// per data-channel message, in both directions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace talvo::control {

// One display of the host. Every key is always written.
struct DisplayInfo {
  int index = 0;  // from 0, in the host's enumeration order
  int x = 0;      // top-left corner in desktop coordinates
  int y = 0;
  int w = 0;  // size in pixels
  int h = 0;
  bool primary = false;  // top-left corner at 0,0

  bool operator==(const DisplayInfo&) const = default;
};

// Statistics of the stream a host sends one viewer. Every key is always written.
struct MetricsInfo {
  int fps = 0;      // frames sent per second, rounded
  int bitrate = 0;  // kbit/s, rounded
  int width = 0;    // current frame size for this viewer
  int height = 0;
  double rtt = 0;  // milliseconds; the viewer fills in its own
  std::string path;

  bool operator==(const MetricsInfo&) const = default;
};

// Message types.
namespace type {
inline constexpr const char* kDisplays = "displays";
inline constexpr const char* kQuality = "quality";
inline constexpr const char* kSelect = "select";
inline constexpr const char* kViewOnly = "view_only";
inline constexpr const char* kScreenshot = "screenshot";
inline constexpr const char* kCursor = "cursor";
inline constexpr const char* kMetrics = "metrics";
inline constexpr const char* kClipboard = "clipboard";
inline constexpr const char* kCursorShape = "cursor_shape";
}  // namespace type

// A control message. On the wire every member but `type` is left out when
// zero, empty or false, so a missing key reads as that value.
struct Msg {
  std::string type;
  std::vector<DisplayInfo> displays;
  int display = 0;
  std::string clipboard;  // one chunk of the Base64 text of the clipboard
  int64_t clip_id = 0;    // clipboard content number, per sender from 1
  int clip_seq = 0;       // chunk index, from 0
  int clip_total = 0;     // number of chunks of the content
  int cursor_x = 0;       // in pixels of the frame sent to this viewer
  int cursor_y = 0;
  bool cursor_visible = false;
  std::string cursor_shape;
  int quality_cap = 0;  // 0 automatic, -1 high, else a maximum frame width
  bool view_only = false;
  std::optional<MetricsInfo> metrics;

  bool operator==(const Msg&) const = default;
};

// The message's JSON, keys in the order of the record. Invalid UTF-8 in
// texts is written as U+FFFD; a message that cannot be written at all (a
// non-finite `rtt`) gives an empty text.
std::string Encode(const Msg& m);

// Reads one message; a key of the wrong JSON type or an integer out of range
// is an error, unknown keys are ignored.
base::Result<Msg> Decode(std::string_view json);

// Base64 characters per clipboard chunk.
inline constexpr size_t kClipChunkChars = 12000;

// The "clipboard" messages that carry `text` (UTF-8) as content `clip_id`:
// its Base64 form cut into chunks of kClipChunkChars, at least one.
std::vector<Msg> ClipboardChunks(std::string_view text, int64_t clip_id);

}  // namespace talvo::control
