// Input events: the viewer's remote input on the "control" data channel,
// sent in batches in which consecutive mouse moves are merged.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace talvo::input {

// The event code.
using Type = std::string;

inline constexpr const char* kMouseMove = "mm";
inline constexpr const char* kMouseDown = "md";
inline constexpr const char* kMouseUp = "mu";
inline constexpr const char* kWheel = "wh";
inline constexpr const char* kKeyDown = "kd";
inline constexpr const char* kKeyUp = "ku";

// One remote input action. On the wire every member but `t` is left out when 0.
struct Event {
  Type t;
  int x = 0;   // pointer position in pixels of the frame as received, 0..width-1
  int y = 0;   // 0..height-1
  int b = 0;   // button: 0 left, 1 right, 2 middle, 3 back, 4 forward
  int w = 0;   // vertical wheel steps
  int k = 0;   // Windows virtual-key code
  int h = 0;   // horizontal wheel steps
  int nx = 0;  // pointer position as a fraction of the frame width, 0..65535
  int ny = 0;  // as nx for the height

  bool operator==(const Event&) const = default;
};

// The outgoing events of one viewer between two sends. A run of moves
// collapses to its last position, but a move never passes a click, wheel or
// key event. Not synchronised: its owner guards it.
class Batch {
 public:
  Batch() = default;

  void Add(Event e);
  // The pending events in order; the batch is empty afterwards.
  std::vector<Event> Flush();
  bool empty() const { return pending_.empty(); }

 private:
  std::vector<Event> pending_;
  int lastMoveIdx_ = -1;  // the move the next move may replace
};

inline Batch NewBatch() { return Batch(); }

// One event as a JSON object.
std::string Encode(const Event& e);

// Exactly one event: one JSON object; any other number: a JSON array.
std::string EncodeBatch(std::span<const Event> events);

// Empty input gives no events; input whose first byte is "[" is read as an
// array, anything else as one object.
base::Result<std::vector<Event>> DecodeBatch(std::string_view json);

}  // namespace talvo::input
