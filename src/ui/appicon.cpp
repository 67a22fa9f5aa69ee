/*
 * Turns the icon bytes stored in the program into an RGBA image. iconImage has firstIcoImage cut
 * one entry's bytes out of the file, without a copy, and decodePNG decodes them from memory. The
 * stb_image code is compiled in here with static linkage, for PNG alone.
 */
#include "ui/appicon.h"

#include <cstring>

#define STB_IMAGE_STATIC
#define STB_IMAGE_IMPLEMENTATION
#define STBI_ONLY_PNG
#define STBI_NO_STDIO
#include <stb_image.h>

#include "ui/embedded.h"

namespace talvo::ui {

namespace {

uint32_t le32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

std::span<const uint8_t> icoData() { return embedded(talvo_ico, talvo_ico_end); }

std::span<const uint8_t> firstIcoImage(std::span<const uint8_t> ico) {
  // 6 header bytes and one 16-byte directory entry make 22.
  if (ico.size() < 22) return {};
  uint64_t size = le32(ico.data() + 14);
  uint64_t off = le32(ico.data() + 18);
  // Both fields are 32 bits wide, so their sum cannot wrap in 64.
  if (off < 22 || off + size > ico.size()) return {};
  return ico.subspan(static_cast<size_t>(off), static_cast<size_t>(size));
}

base::Result<base::RGBAImage> decodePNG(std::span<const uint8_t> png) {
  int w = 0, h = 0, n = 0;
  stbi_uc* px = stbi_load_from_memory(png.data(), static_cast<int>(png.size()), &w, &h, &n, 4);
  if (!px) return base::Fail(std::string("png: ") + (stbi_failure_reason() ? stbi_failure_reason() : "ilegible"));
  base::RGBAImage img(w, h);
  std::memcpy(img.Pix(), px, img.Size());
  stbi_image_free(px);
  return img;
}

base::Result<base::RGBAImage> iconImage(std::span<const uint8_t> ico) {
  auto png = firstIcoImage(ico);
  // An entry of size 0 ends here too.
  if (png.empty()) return base::Fail("ico con offsets inválidos");
  return decodePNG(png);
}

}  // namespace talvo::ui
