// What the window layer keeps beside an Image: its texture and whether the
// pixels changed since the upload. Internal to the ui module.
#pragma once

#include <cstdint>
#include <vector>

#include "ui/image.h"

namespace talvo::ui {

// Texture names whose images are gone; the window deletes them on its thread.
void queueTextureDelete(uint32_t tex);
std::vector<uint32_t> takeTextureDeletes();

}  // namespace talvo::ui
