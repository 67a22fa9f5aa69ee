#include "filexfer/sender.h"

#include <algorithm>

#include "base/context.h"
#include "filexfer/frames.h"

namespace talvo::filexfer {

base::Status Sender::SendFile(std::stop_token ctx, uint32_t id, std::string_view name,
                              std::span<const uint8_t> data) const {
  if (!send) return base::Fail("filexfer: el emisor no tiene canal");
  const std::string shown(name);
  const auto total = static_cast<int64_t>(data.size());
  if (auto s = send(OfferFrame({.id = id, .name = shown, .size = total})); !s) return s;

  uint32_t seq = 0;
  for (size_t off = 0; off < data.size(); off += kChunkSize, seq++) {
    if (ctx.stop_requested()) return base::Fail(kCanceled);
    while (buffered && buffered() > kMaxBuffered) {
      if (base::SleepFor(ctx, poll)) return base::Fail(kCanceled);
    }
    size_t n = std::min(kChunkSize, data.size() - off);
    if (auto s = send(ChunkFrame(id, seq, data.subspan(off, n))); !s) return s;
    if (progress) progress(id, shown, static_cast<int64_t>(off + n), total);
  }
  return send(EndFrame(id));
}

}  // namespace talvo::filexfer
