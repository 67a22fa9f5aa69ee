#include "dump/dump.h"

#include <png.h>

#include <cstdlib>
#include <ctime>
#include <filesystem>

#if !defined(_WIN32)
#include <sys/stat.h>
#endif

#include "base/format.h"
#include "base/path.h"

namespace talvo::dump {
namespace {

namespace fs = std::filesystem;

// Creates the folder and its missing parents, mode 0755; errors are left to
// the open that follows.
void makeFolder(const fs::path& dir) {
#if defined(_WIN32)
  std::error_code ec;
  fs::create_directories(dir, ec);
#else
  fs::path cur;
  for (const fs::path& part : dir) {
    cur /= part;
    ::mkdir(cur.c_str(), 0755);
  }
#endif
}

// Opens `name` in `folder` for reading and writing, created or truncated.
internal::file openDump(const std::string& folder, const std::string& name, bool buffered) {
  const fs::path dir = base::PathFromUTF8(folder);
  makeFolder(dir);
  internal::file f = base::OpenFile(dir / base::PathFromUTF8(name), "w+b");
  // The stream dumps write each frame straight through, so that a failed write
  // is seen at once and a dump stays complete up to the last frame.
  if (f && !buffered) std::setvbuf(f.get(), nullptr, _IONBF, 0);
  return f;
}

std::tm localTime(Clock::time_point t) {
  const std::time_t s = Clock::to_time_t(t);
  std::tm tm{};
#if defined(_WIN32)
  localtime_s(&tm, &s);
#else
  localtime_r(&s, &tm);
#endif
  return tm;
}

// HHMMSS of the local time.
std::string clockText(Clock::time_point t) {
  const std::tm tm = localTime(t);
  return base::Sprintf("%02d%02d%02d", tm.tm_hour, tm.tm_min, tm.tm_sec);
}

// HHMMSS.mmm of the local time.
std::string clockTextMillis(Clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count() % 1000;
  return base::Sprintf("%s.%03d", clockText(t), ms < 0 ? ms + 1000 : ms);
}

void putLE(uint8_t* p, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

bool writeAll(std::FILE* f, const void* data, size_t n) { return std::fwrite(data, 1, n, f) == n; }

}  // namespace

const std::string& DumpDir() {
  static const std::string dir = [] {
    return base::GetEnv("TALVO_DUMP").value_or("");
  }();
  return dir;
}

std::unique_ptr<IVFWriter> NewIVF(const std::string& folder, const std::string& prefix, int width, int height,
                                  Clock::time_point now) {
  if (folder.empty()) return nullptr;
  internal::file f =
      openDump(folder, base::Sprintf("%s-%s-%dx%d.ivf", prefix, clockText(now), width, height), false);
  if (!f) return nullptr;
  uint8_t header[32] = {'D', 'K', 'I', 'F'};
  putLE(header + 4, 0, 2);   // version
  putLE(header + 6, 32, 2);  // header length
  header[8] = 'V', header[9] = 'P', header[10] = '9', header[11] = '0';
  putLE(header + 12, static_cast<uint16_t>(width), 2);
  putLE(header + 14, static_cast<uint16_t>(height), 2);
  putLE(header + 16, 1000, 4);  // time base: 1/1000 s
  putLE(header + 20, 1, 4);
  putLE(header + 24, 0, 4);  // frame count, left at 0
  putLE(header + 28, 0, 4);
  if (!writeAll(f.get(), header, sizeof header)) return nullptr;
  return std::unique_ptr<IVFWriter>(new IVFWriter(std::move(f)));
}

void IVFWriter::Write(std::span<const uint8_t> frame) {
  if (!f_ || frame.empty()) return;
  uint8_t header[12];
  putLE(header, static_cast<uint32_t>(frame.size()), 4);
  putLE(header + 4, pts_, 8);
  ++pts_;
  if (writeAll(f_.get(), header, sizeof header)) writeAll(f_.get(), frame.data(), frame.size());
}

void IVFWriter::Close() { f_.reset(); }

std::unique_ptr<AnnexBWriter> NewAnnexB(const std::string& folder, const std::string& prefix,
                                        Clock::time_point now) {
  if (folder.empty()) return nullptr;
  internal::file f = openDump(folder, base::Sprintf("%s-%s.h264", prefix, clockText(now)), false);
  if (!f) return nullptr;
  return std::unique_ptr<AnnexBWriter>(new AnnexBWriter(std::move(f)));
}

void AnnexBWriter::Write(std::span<const uint8_t> data) {
  if (!f_ || data.empty()) return;
  writeAll(f_.get(), data.data(), data.size());
}

void AnnexBWriter::Close() { f_.reset(); }

void DumpPNG(const std::string& folder, const std::string& prefix, const base::RGBAView& picture,
             Clock::time_point now) {
  if (folder.empty()) return;
  internal::file f = openDump(folder, base::Sprintf("%s-%s.png", prefix, clockTextMillis(now)), true);
  if (!f || !picture.pix || picture.Width() < 1 || picture.Height() < 1) return;
  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  image.width = static_cast<png_uint_32>(picture.Width());
  image.height = static_cast<png_uint_32>(picture.Height());
  image.format = PNG_FORMAT_RGBA;
  // The row stride counts components, one byte each here.
  png_image_write_to_stdio(&image, f.get(), 0, picture.pix, picture.stride, nullptr);
  png_image_free(&image);
}

}  // namespace talvo::dump
