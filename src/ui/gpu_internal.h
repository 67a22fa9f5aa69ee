// What the window layer keeps beside an Image: its texture and whether the
// pixels changed since the upload. Internal to the ui module.
#pragma once

#include <cstdint>
#include <vector>

#include "ui/image.h"

namespace talvo::ui {

// Each GL context the window makes is a new generation; texture names are
// only meaningful within theirs.
uint64_t glGeneration();
void nextGlGeneration();

// Texture names whose images are gone; the window deletes those of its
// current context on its thread (names of a context that is gone are dropped).
void queueTextureDelete(uint32_t tex, uint64_t gen);
std::vector<uint32_t> takeTextureDeletes();

}  // namespace talvo::ui
