// The application icon's artwork, drawn from our vector shapes, and the ICO
// file made of it (16, 32, 48 and 256 pixel PNG images).
#pragma once

#include <cstdint>
#include <vector>

#include "ui/image.h"

namespace talvo::icons {

// The application icon at size x size pixels.
ui::Image appIconArt(int size);

// A PNG file of the image.
std::vector<uint8_t> encodePNG(const ui::Image& img);

// An ICO file holding the PNG images, with their sizes (256 written as 0).
std::vector<uint8_t> makeIco(const std::vector<std::vector<uint8_t>>& pngs, const std::vector<int>& sizes);

// The program's icon file: the artwork at 16, 32, 48 and 256 pixels.
std::vector<uint8_t> appIco();

}  // namespace talvo::icons
