// Picture handling of the decoder's library layer (included by .cpp files only).
#pragma once

#include <cstdint>

extern "C" {
#include <libavutil/frame.h>
}

namespace talvo::h264 {

// Receives pictures from `receive` into `rx` until it answers with a negative
// value, which is returned; each picture replaces the one in `frame`, so only
// the newest survives. *got becomes true when at least one arrived.
int DrainNewest(AVFrame* frame, AVFrame* rx, bool* got, int (*receive)(void* source, AVFrame* rx),
                void* source);

// Copy a decoded picture tightly into the planar layout: 3·w·h bytes, or
// w·h + 2·((w+1)/2)·((h+1)/2) bytes with NV12 chroma de-interleaved. Planes
// the picture lacks are filled (luma 0, chroma 128); nothing is read beyond
// the picture's own planes.
void CopyI444(const AVFrame* f, uint8_t* dst);
void CopyI420(const AVFrame* f, uint8_t* dst);

}  // namespace talvo::h264
