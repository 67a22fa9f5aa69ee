// The window's vector icons, drawn on a grid of 24 units at any size in one
// colour, anti-aliased, on a transparent background. Every call makes a new
// image; the icon functions keep no state.
#pragma once

#include "ui/color.h"
#include "ui/image.h"

namespace talvo::icons {

using ui::Color;
using ui::Image;

// Colour of an icon's cut-outs: opaque white when R + G + B of the icon
// colour, each as a 16-bit value, sum to at most 98,304; opaque black otherwise.
Color cutoutColor(Color c);

// Primitives with coordinates in pixels.
void fillPath(Image& img, std::span<const ui::PointF> pts, Color c);
void strokePath(Image& img, std::span<const ui::PointF> pts, Color c, bool closed, float width);
void fillCircle(Image& img, Color c, float cx, float cy, float r);

Image Home(int size, Color c);
Image Plus(int size, Color c);
Image Settings(int size, Color c);
Image Fullscreen(int size, Color c);
Image Quality(int size, Color c);
Image Close(int size, Color c);
Image Screenshot(int size, Color c);
Image Eye(int size, Color c);
Image Presentation(int size, Color c);
Image Trash(int size, Color c);
Image Star(int size, Color c);

}  // namespace talvo::icons
