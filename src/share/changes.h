// Where a display's picture changed between two encoded frames, in the blocks
// that an encoder's active map takes: the damage the capturer reports,
// gathered over the turns between two encodes, then narrowed down to the
// blocks whose planar samples really differ from the last encoded picture.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "base/image.h"
#include "codec/codec.h"

namespace talvo::share {

// The damage reported since the last encoded frame, in tiles of 16x16 pixels
// of the captured picture. Memory: one byte per tile, kept from turn to turn.
class damageTiles {
 public:
  static constexpr int kTile = 16;

  // Starts over for pictures of w x h, with everything taken as damaged.
  void Reset(int w, int h);
  // The size Reset was given.
  int Width() const { return w_; }
  int Height() const { return h_; }
  // Damage anywhere: a capturer that cannot tell where, or a change it missed.
  void AddAll() { all_ = true; }
  // Damage inside `r` (picture coordinates; the part outside the picture is dropped).
  void Add(const base::Rect& r);
  // Nothing damaged any more: the picture was encoded.
  void Clear();
  bool All() const { return all_; }

  // Sets to 1 the flags of the blocks of a dstW x dstH picture that the
  // damage may reach, that picture being the top-left srcW x srcH part of the
  // captured one scaled to it (a scaler reaches a pixel beyond each side).
  // Every block when All(). `blocks` holds codec::BlocksOf(dstW, dstH) flags.
  void MarkBlocks(int srcW, int srcH, int dstW, int dstH, std::span<uint8_t> blocks) const;

 private:
  int w_ = 0, h_ = 0;
  int cols_ = 0, rows_ = 0;
  std::vector<uint8_t> tiles_;
  bool all_ = true;
  bool any_ = false;  // some tile is set
};

// Clears the flag of every flagged block whose samples (all three planes) are
// the same in the planar pictures `a` and `b` of layout `l`; unflagged blocks
// are not read. `blocks` holds codec::BlocksOf(l.w, l.h) flags.
void keepChangedBlocks(const codec::PlanarLayout& l, const uint8_t* a, const uint8_t* b, std::span<uint8_t> blocks);

}  // namespace talvo::share
