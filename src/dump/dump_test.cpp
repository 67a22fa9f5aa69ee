/*
 * Drives the dump writers against real files and reads the results back. The fixture gives a test
 * its own folder, not yet created, and a fixed time zone; with the fixed clock, file names can be
 * spelled out. IVF and Annex B are checked byte by byte and PNG by its decoded pixels, and a VP9
 * stream encoded here goes through ffprobe and ffmpeg. Steps that need /dev/full or the FFmpeg
 * tools are skipped where those are absent.
 */
#include "dump/dump.h"

#include <png.h>
#include <vpx/vp8cx.h>
#include <vpx/vpx_encoder.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <sys/stat.h>
#ifndef _WIN32
#include <unistd.h>
#endif
#include "tests/support/scratch.h"

namespace talvo::dump {
namespace {

namespace fs = std::filesystem;
using Bytes = std::vector<uint8_t>;

// 10:11:12.345 UTC on 2026-12-16; the tests run with TZ=UTC.
const Clock::time_point kNow = Clock::from_time_t(1797415872) + std::chrono::milliseconds(345);

// A file that cannot be opened reads as no bytes, so a missing dump shows up as a size or content
// mismatch.
Bytes readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

// Reads n bytes as a little-endian number, highest byte first: E8 03 00 00 goes 0, 0, 3, 1000.
// at() throws when the file is too short for the field instead of reading past its end.
uint64_t le(const Bytes& b, size_t at, int n) {
  uint64_t v = 0;
  for (int i = n - 1; i >= 0; --i) v = v << 8 | b.at(at + i);
  return v;
}

class DumpTest : public testing::Test {
 protected:
  void SetUp() override {
    testsupport::putEnv("TZ", "UTC");
#ifdef _WIN32
    _tzset();
#else
    // localtime_r need not look at TZ by itself, so the new value is loaded here, before a file
    // name is built.
    tzset();
    ::umask(022);
#endif
    // The random number keeps runs that share the temporary folder apart. The folder is only named
    // here, which leaves creating it to the writers.
    dir_ = fs::temp_directory_path() / ("talvo-dump-" + std::to_string(base::SecureUniform(1ull << 32)) + "-" +
                                        testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  fs::path dir_;
};

TEST_F(DumpTest, EmptyFolderDumpsNothing) {
  EXPECT_EQ(NewIVF("", "enc-bs-p0", 64, 48, kNow), nullptr);
  EXPECT_EQ(NewAnnexB("", "dec-bs", kNow), nullptr);
  base::RGBAImage img(4, 4);
  DumpPNG("", "dec-out", img, kNow);
  // An empty folder joined with the name would give a relative path, so the current directory is
  // where a stray file would appear.
  EXPECT_FALSE(fs::exists("dec-out-101112.345.png"));
}

TEST_F(DumpTest, IVFLayout) {
  // Missing parents are created; an empty frame neither is written nor counts.
  const fs::path folder = dir_ / "a" / "b";
  // 70000 does not fit the header's 16-bit width: the field keeps 70000 - 65536 = 4464, while the
  // file name carries the full number.
  auto w = NewIVF(folder.string(), "enc-bs-p0", 70000, 1080, kNow);
  ASSERT_NE(w, nullptr);
  w->Write(Bytes{1, 2, 3});
  w->Write(Bytes{});
  w->Write(Bytes{4, 5});
  EXPECT_EQ(w->Frames(), 2u);
  w->Close();
  w->Write(Bytes{6});  // closed: ignored
  w->Close();

  const fs::path file = folder / "enc-bs-p0-101112-70000x1080.ivf";
  ASSERT_TRUE(fs::exists(file));
#ifndef _WIN32  // Windows folders have access lists, not modes
  EXPECT_EQ(fs::status(folder).permissions() & fs::perms::all,
            fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec | fs::perms::others_read |
                fs::perms::others_exec);
#endif
  const Bytes b = readFile(file);
  ASSERT_EQ(b.size(), 32u + 12 + 3 + 12 + 2);
  EXPECT_EQ(std::string(b.begin(), b.begin() + 4), "DKIF");
  struct Field {
    size_t at;
    int size;
    uint64_t want;
  };
  // The first record has its length at 32, its timestamp at 36 and 3 frame bytes at 44, so the
  // second starts at 47 and its frame at 59. The second timestamp is 1 because the empty frame
  // between them took no number.
  const Field kFields[] = {
      {4, 2, 0},             {6, 2, 32},           {12, 2, 70000 & 0xFFFF}, {14, 2, 1080},
      {16, 4, 1000},         {20, 4, 1},           {24, 4, 0},              {28, 4, 0},
      {32, 4, 3},            {36, 8, 0},           {47, 4, 2},              {51, 8, 1},
  };
  for (const Field& f : kFields) EXPECT_EQ(le(b, f.at, f.size), f.want) << "offset " << f.at;
  EXPECT_EQ(std::string(b.begin() + 8, b.begin() + 12), "VP90");
  EXPECT_EQ(Bytes(b.begin() + 44, b.begin() + 47), (Bytes{1, 2, 3}));
  EXPECT_EQ(Bytes(b.begin() + 59, b.end()), (Bytes{4, 5}));
}

TEST_F(DumpTest, SameNameInTheSameSecondTruncates) {
  auto first = NewIVF(dir_.string(), "dec-bs", 0, 0, kNow);
  ASSERT_NE(first, nullptr);
  first->Write(Bytes(100, 7));
  // 12.345 s plus 500 ms is still second 12, hence the same name. The streams are unbuffered, so
  // the first writer's 100 bytes are already in the file when the second open empties it; closing
  // the first adds nothing, and only the second header's 32 bytes remain.
  auto second = NewIVF(dir_.string(), "dec-bs", 0, 0, kNow + std::chrono::milliseconds(500));
  ASSERT_NE(second, nullptr);
  first.reset();
  second.reset();
  EXPECT_EQ(fs::file_size(dir_ / "dec-bs-101112-0x0.ivf"), 32u);
}

TEST_F(DumpTest, UnwritableDumpsAreIgnored) {
  // A folder that is a file cannot hold dumps; a file on a full device takes
  // no header (no IVF writer) and no bytes (the writer carries on quietly).
  std::ofstream(dir_.string() + "-file") << "x";
  const std::string notDir = dir_.string() + "-file";
  EXPECT_EQ(NewIVF(notDir, "enc-bs-p0", 64, 48, kNow), nullptr);
  EXPECT_EQ(NewAnnexB(notDir, "dec-bs", kNow), nullptr);
  DumpPNG(notDir, "dec-out", base::RGBAImage(2, 2), kNow);
  fs::remove(notDir);

  if (!fs::exists("/dev/full")) GTEST_SKIP() << "no /dev/full";
  fs::create_directories(dir_);
  // Opening follows the links, so the open succeeds and the writes fail for lack of space.
  // TearDown removes the links, not the device.
  fs::create_symlink("/dev/full", dir_ / "enc-bs-p0-101112-64x48.ivf");
  fs::create_symlink("/dev/full", dir_ / "dec-bs-101112.h264");
  fs::create_symlink("/dev/full", dir_ / "dec-out-101112.345.png");
  EXPECT_EQ(NewIVF(dir_.string(), "enc-bs-p0", 64, 48, kNow), nullptr);
  auto ab = NewAnnexB(dir_.string(), "dec-bs", kNow);
  ASSERT_NE(ab, nullptr);
  ab->Write(Bytes{0, 0, 0, 1, 0x67});
  base::RGBAImage img(16, 16);
  DumpPNG(dir_.string(), "dec-out", img, kNow);
}

TEST_F(DumpTest, AnnexBIsTheBytesAsGiven) {
  auto w = NewAnnexB(dir_.string(), "dec-bs", kNow);
  ASSERT_NE(w, nullptr);
  w->Write(Bytes{0, 0, 0, 1, 0x67, 0x42});
  w->Write(Bytes{});
  w->Write(Bytes{0, 0, 1, 0x65});
  w->Close();
  w->Write(Bytes{9});
  EXPECT_EQ(readFile(dir_ / "dec-bs-101112.h264"), (Bytes{0, 0, 0, 1, 0x67, 0x42, 0, 0, 1, 0x65}));
}

TEST_F(DumpTest, PNGDecodesToTheSamePixels) {
  // A sub-picture, so that the rows are read with the larger picture's stride;
  // alpha varies so that it is kept too.
  base::RGBAImage big(40, 30);
  for (size_t i = 0; i < big.Size(); ++i) big.Pix()[i] = static_cast<uint8_t>(i * 37 + i / 7);
  // 17 x 11 pixels. The view keeps the big picture's coordinates, which is why rows are compared
  // from (5, 3 + y) below.
  const base::RGBAView sub = big.SubImage(base::Rect{{5, 3}, {22, 14}});
  DumpPNG(dir_.string(), "enc-in-p1", sub, kNow);

  png_image image{};
  image.version = PNG_IMAGE_VERSION;
  const std::string file = (dir_ / "enc-in-p1-101112.345.png").string();
  ASSERT_TRUE(png_image_begin_read_from_file(&image, file.c_str())) << image.message;
  EXPECT_EQ(image.width, 17u);
  EXPECT_EQ(image.height, 11u);
  image.format = PNG_FORMAT_RGBA;
  Bytes pix(PNG_IMAGE_SIZE(image));
  ASSERT_TRUE(png_image_finish_read(&image, nullptr, pix.data(), 0, nullptr)) << image.message;
  for (int y = 0; y < 11; ++y)
    for (int x = 0; x < 17 * 4; ++x)
      ASSERT_EQ(pix[y * 17 * 4 + x], sub.At(5, 3 + y)[x]) << "row " << y << " byte " << x;
}

// VP9 frames of a small moving picture, straight from libvpx.
std::vector<Bytes> encodeVP9(int w, int h, int frames) {
  std::vector<Bytes> out;
  vpx_codec_enc_cfg_t cfg;
  if (vpx_codec_enc_config_default(vpx_codec_vp9_cx(), &cfg, 0) != VPX_CODEC_OK) return out;
  cfg.g_w = w;
  cfg.g_h = h;
  // Without lookahead the encoder returns a frame's packets in the same round, so the loop needs
  // no flush after it.
  cfg.g_lag_in_frames = 0;
  vpx_codec_ctx_t ctx;
  if (vpx_codec_enc_init(&ctx, vpx_codec_vp9_cx(), &cfg, 0) != VPX_CODEC_OK) return out;
  vpx_codec_control(&ctx, VP8E_SET_CPUUSED, 8);
  vpx_image_t img;
  vpx_img_alloc(&img, VPX_IMG_FMT_I420, w, h, 1);
  for (int i = 0; i < frames; ++i) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) img.planes[0][y * img.stride[0] + x] = static_cast<uint8_t>((x + y + 8 * i) * 3);
    for (int p = 1; p < 3; ++p)
      for (int y = 0; y < h / 2; ++y)
        for (int x = 0; x < w / 2; ++x) img.planes[p][y * img.stride[p] + x] = 128;
    vpx_codec_encode(&ctx, &img, i, 1, 0, VPX_DL_REALTIME);
    Bytes frame;
    vpx_codec_iter_t iter = nullptr;
    while (const vpx_codec_cx_pkt_t* pkt = vpx_codec_get_cx_data(&ctx, &iter)) {
      if (pkt->kind != VPX_CODEC_CX_FRAME_PKT) continue;
      const auto* d = static_cast<const uint8_t*>(pkt->data.frame.buf);
      frame.insert(frame.end(), d, d + pkt->data.frame.sz);
    }
    out.push_back(std::move(frame));
  }
  vpx_img_free(&img);
  vpx_codec_destroy(&ctx);
  return out;
}

// Returns what the command prints and stores its exit status as pclose reports it. If popen fails,
// the text is empty and status keeps its earlier value.
std::string run(const std::string& cmd, int* status) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[256];
  while (size_t n = fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  *status = pclose(p);
  return out;
}

TEST_F(DumpTest, IVFPlaysInFFmpeg) {
  if (std::system("ffprobe -version > /dev/null 2>&1") != 0) GTEST_SKIP() << "no ffprobe";
  const std::vector<Bytes> frames = encodeVP9(64, 48, 6);
  ASSERT_EQ(frames.size(), 6u);
  auto w = NewIVF(dir_.string(), "enc-bs-p0", 64, 48, kNow);
  ASSERT_NE(w, nullptr);
  for (const Bytes& f : frames) w->Write(f);
  w->Close();
  const std::string file = (dir_ / "enc-bs-p0-101112-64x48.ivf").string();

  int status = -1;
  const std::string probe = run("ffprobe -v error -count_frames -show_entries "
                                "stream=codec_name,width,height,nb_read_frames -of csv=p=0 '" +
                                    file + "' 2>&1",
                                &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(probe, "vp9,64,48,6\n");
  // Decodes the whole file and discards the pictures; at this log level only errors are printed,
  // so empty text means none were reported.
  const std::string decode = run("ffmpeg -v error -i '" + file + "' -f null - 2>&1", &status);
  EXPECT_EQ(status, 0);
  EXPECT_EQ(decode, "");
}

}  // namespace
}  // namespace talvo::dump
