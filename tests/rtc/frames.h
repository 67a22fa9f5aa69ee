// Real encoded video for the session's tests and benchmarks: VP9 from libvpx
// and H.264 from FFmpeg's libx264, made from a moving test picture.
#pragma once

#include <cstdint>
#include <vector>

#include "base/image.h"

namespace talvo::rtc::testing {

struct EncodedFrame {
  std::vector<uint8_t> data;
  bool key = false;
};

// n frames at 30 fps, the first a keyframe and the rest inter frames unless
// keyEvery > 0 asks for a keyframe every keyEvery frames.
std::vector<EncodedFrame> MakeVP9Frames(int n, int width, int height, int kbps, int keyEvery = 0);
// n pictures, each encoded as a keyframe and then once more, unchanged, as an
// inter frame (what a still screen sends after a keyframe): 2n frames, each
// keyframe followed by its repeat.
std::vector<EncodedFrame> MakeVP9StillFrames(int n, int width, int height, int kbps);
// A desktop as screen capture gives it, the same picture for the same size:
// a wallpaper with icons, a taskbar, and two windows with frames and title
// bars, one with a menu, a toolbar and lines of text, the other showing a
// photo. Sizes of at least 640x360 show all of it.
base::RGBAImage MakeDesktop(int width, int height);
std::vector<EncodedFrame> MakeH264Frames(int n, int width, int height, int kbps, int keyEvery = 0);
// Whether MakeH264Frames can work: the Windows build's FFmpeg has no libx264.
bool CanMakeH264Frames();

}  // namespace talvo::rtc::testing
