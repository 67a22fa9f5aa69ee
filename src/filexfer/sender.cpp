/*
 * Sends one file as an offer, numbered chunks and an end mark through the `send` callback.
 * SendFile wraps a block of memory as a read function and hands it to SendStream, which does the
 * work. Any error or stop request returns before the end mark, so the other side never sees a
 * cut-off file as complete.
 */
#include "filexfer/sender.h"

#include <algorithm>
#include <vector>

#include "base/format.h"
#include "filexfer/frames.h"

namespace talvo::filexfer {

base::Status Sender::SendFile(std::stop_token ctx, uint32_t id, std::string_view name,
                              std::span<const uint8_t> data) const {
  size_t pos = 0;
  return SendStream(ctx, id, name, static_cast<int64_t>(data.size()),
                    [&](std::span<uint8_t> out) -> base::Result<size_t> {
                      // At the end this gives 0, which SendStream's final one-byte read needs to
                      // see.
                      const size_t n = std::min(out.size(), data.size() - pos);
                      std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(pos), n, out.begin());
                      pos += n;
                      return n;
                    });
}

base::Status Sender::SendStream(std::stop_token ctx, uint32_t id, std::string_view name, int64_t size,
                                const ReadFn& read) const {
  if (!send) return base::Fail("filexfer: el emisor no tiene canal");
  if (size < 0) return base::Fail("filexfer: tamaño de fichero negativo");
  const std::string shown(name);
  if (auto s = send(OfferFrame({.id = id, .name = shown, .size = size})); !s) return s;

  // A file smaller than a chunk gets a buffer of its own size; size 0 skips the loop entirely.
  std::vector<uint8_t> buf(static_cast<size_t>(std::min<int64_t>(size, static_cast<int64_t>(kChunkSize))));
  uint32_t seq = 0;
  for (int64_t off = 0; off < size; seq++) {
    if (ctx.stop_requested()) return base::Fail(kCanceled);
    if (buffered) {
      // The peer may be gone while its session stays: a queue that does not
      // go down in `stall` ends the transfer.
      uint64_t queued = buffered();
      auto moved = clock->Now();
      while (queued > kMaxBuffered) {
        if (clock->Now() - moved >= stall)
          return base::Fail(base::Errorf("el canal no envió nada durante %v", stall));
        if (clock->SleepFor(ctx, poll)) return base::Fail(kCanceled);
        const uint64_t now = buffered();
        // Only a shrinking queue restarts the stall timer.
        if (now < queued) moved = clock->Now();
        queued = now;
      }
    }
    const size_t want = static_cast<size_t>(std::min<int64_t>(size - off, static_cast<int64_t>(kChunkSize)));
    size_t have = 0;
    // A read may return less than asked, so it repeats until the chunk is full; only the last
    // chunk may be shorter than `kChunkSize`.
    while (have < want) {
      auto n = read(std::span(buf).subspan(have, want - have));
      if (!n) return base::Fail(base::Errorf("filexfer: leyendo %s: %w", shown, n.error()));
      if (*n == 0) {
        return base::Fail(base::Errorf("filexfer: %s terminó tras %d de %d bytes", shown,
                                       off + static_cast<int64_t>(have), size));
      }
      have += *n;
    }
    if (auto s = send(ChunkFrame(id, seq, std::span(buf).first(want))); !s) return s;
    off += static_cast<int64_t>(want);
    if (progress) progress(id, shown, off, size);
  }
  // A file that grew, or was rewritten, while it was read would arrive with
  // the old length and mixed content: it ends here, without the end mark.
  uint8_t extra = 0;
  auto more = read(std::span(&extra, 1));
  if (!more) return base::Fail(base::Errorf("filexfer: leyendo %s: %w", shown, more.error()));
  if (*more > 0) return base::Fail(base::Errorf("filexfer: %s cambió mientras se enviaba (más de %d bytes)", shown, size));
  // Catches a rewrite that kept the length, which the extra read cannot notice.
  if (unchanged) {
    if (auto s = unchanged(); !s)
      return base::Fail(base::Errorf("filexfer: %s cambió mientras se enviaba: %w", shown, s.error()));
  }
  return send(EndFrame(id));
}

}  // namespace talvo::filexfer
