// The application's icon file (an ICO of 16, 32, 48 and 256 pixel PNG
// images), stored in the program, and the images made from it.
#pragma once

#include <cstdint>
#include <span>

#include "base/error.h"
#include "base/image.h"

namespace talvo::ui {

// The icon file's bytes.
std::span<const uint8_t> icoData();

// The first directory entry's image bytes (a PNG), or an empty span when the
// entry's size and offset do not lie within the file.
std::span<const uint8_t> firstIcoImage(std::span<const uint8_t> ico);

// The first image of the icon file, decoded; "ico con offsets inválidos" when
// the entry is not within the file; a PNG error as the decoder gives it.
base::Result<base::RGBAImage> iconImage(std::span<const uint8_t> ico = icoData());

// A PNG decoded to RGBA.
base::Result<base::RGBAImage> decodePNG(std::span<const uint8_t> png);

}  // namespace talvo::ui
