// Debug dumps for people and outside tools: IVF and Annex B bitstreams and
// PNG pictures, written into the folder that TALVO_DUMP names. Nothing reads
// them back and every file-system error is ignored: a dump that cannot be
// made is simply absent, a failed write leaves a short file.
//
// Files are named after their prefix and the local time of their creation,
// in the folder (created with its parents, mode 0755, before each new file),
// opened for reading and writing, created or truncated, mode 0666. A writer
// is used by one task at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <memory>
#include <span>
#include <string>

#include "base/image.h"
#include "base/path.h"

namespace talvo::dump {

using Clock = std::chrono::system_clock;

// The dump folder: TALVO_DUMP as it was at the first call; empty means no dumps.
const std::string& DumpDir();

namespace internal {
using file = base::File;
}  // namespace internal

// A VP9 stream in the IVF container: a 32-byte header, then one record (4
// bytes length, 8 bytes timestamp, the frame) per frame. The time base is
// 1/1000 s and each frame's timestamp is its ordinal from 0, since the writer
// knows neither the frame rate nor the frames' durations.
class IVFWriter {
 public:
  // Appends one frame; nothing for an empty frame or a closed writer. The
  // frame count advances even when its record cannot be written.
  void Write(std::span<const uint8_t> frame);
  // Closes the file; a second call does nothing. The destructor closes too.
  void Close();
  // Frames counted so far.
  uint64_t Frames() const { return pts_; }

 private:
  friend std::unique_ptr<IVFWriter> NewIVF(const std::string&, const std::string&, int, int, Clock::time_point);
  explicit IVFWriter(internal::file f) : f_(std::move(f)) {}

  internal::file f_;
  uint64_t pts_ = 0;
};

// "<prefix>-HHMMSS-<width>x<height>.ivf" in `folder`, its header written; null
// when the folder text is empty, the file cannot be opened or the header
// cannot be written. Two writers with the same name in the same second share
// the file: the second truncates the first.
std::unique_ptr<IVFWriter> NewIVF(const std::string& folder, const std::string& prefix, int width, int height,
                                  Clock::time_point now = Clock::now());

// An H.264 Annex B byte stream: the frames exactly as given, one after the other.
class AnnexBWriter {
 public:
  // Appends the bytes; nothing for empty bytes or a closed writer.
  void Write(std::span<const uint8_t> data);
  // Closes the file; a second call does nothing. The destructor closes too.
  void Close();

 private:
  friend std::unique_ptr<AnnexBWriter> NewAnnexB(const std::string&, const std::string&, Clock::time_point);
  explicit AnnexBWriter(internal::file f) : f_(std::move(f)) {}

  internal::file f_;
};

// "<prefix>-HHMMSS.h264" in `folder`; null when the folder text is empty or the
// file cannot be opened.
std::unique_ptr<AnnexBWriter> NewAnnexB(const std::string& folder, const std::string& prefix,
                                        Clock::time_point now = Clock::now());

// Writes the picture as an RGBA PNG with default compression to
// "<prefix>-HHMMSS.mmm.png" in `folder`; nothing when the folder text is empty
// or the file cannot be opened.
void DumpPNG(const std::string& folder, const std::string& prefix, const base::RGBAView& picture,
             Clock::time_point now = Clock::now());

}  // namespace talvo::dump
