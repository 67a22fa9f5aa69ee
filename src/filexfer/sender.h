// Sending one file held in memory over a session's "file" data channel.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace talvo::filexfer {

// The channel may hold this many queued bytes before the sender waits.
inline constexpr uint64_t kMaxBuffered = 4 << 20;
inline constexpr std::chrono::milliseconds kBufferPoll{20};
// A full channel that sends nothing for this long ends the transfer, as a
// receiver ends one that stops arriving.
inline constexpr std::chrono::seconds kSendStallTimeout{60};

// The error SendFile returns when its context ends.
inline constexpr const char* kCanceled = "context canceled";

// One sender per file: the channel it writes to and whom it reports to.
struct Sender {
  // Sends one frame on the "file" channel of the chosen peer.
  std::function<base::Status(std::span<const uint8_t> frame)> send;
  // Bytes still queued on that channel; may be empty (no back-pressure).
  std::function<uint64_t()> buffered;
  // Called after each chunk with the bytes sent so far and the total; may be empty.
  std::function<void(uint32_t id, const std::string& name, int64_t sent, int64_t total)> progress;
  // How long to wait between looks at a full channel.
  std::chrono::milliseconds poll = kBufferPoll;
  // For a streamed file: whether it is still as it was when its size was
  // taken, asked once every byte is sent; an error ends the transfer before
  // the end mark. May be empty.
  std::function<base::Status()> unchanged;
  // How long a full channel may hold its bytes without sending any before
  // the transfer ends with an error; the clock it is measured on.
  std::chrono::nanoseconds stall = kSendStallTimeout;
  base::Clock* clock = &base::SystemClock();

  // Offers the file, sends it in chunks of kChunkSize while the channel holds
  // at most kMaxBuffered bytes, and sends the end mark. Returns the first
  // send error, an error once the channel has stayed full for `stall`
  // without its queue going down, or kCanceled once `ctx` is stopped before
  // the end mark.
  base::Status SendFile(std::stop_token ctx, uint32_t id, std::string_view name,
                        std::span<const uint8_t> data) const;

  // Reads up to `out.size()` bytes of the file at its current position into
  // `out`: the number read (0 only at the end of the file) or an error.
  using ReadFn = std::function<base::Result<size_t>(std::span<uint8_t> out)>;

  // As SendFile, for a file of `size` bytes read through `read` one chunk at
  // a time, so that no more than a chunk is held. A file that ends before
  // `size` bytes or goes on past them, one that `unchanged` finds changed,
  // or a read error, ends the transfer with an error before the end mark, so
  // the receiver never takes it as complete; bytes beyond `size` are not sent.
  base::Status SendStream(std::stop_token ctx, uint32_t id, std::string_view name, int64_t size,
                          const ReadFn& read) const;
};

}  // namespace talvo::filexfer
