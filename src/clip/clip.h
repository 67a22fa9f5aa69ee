// The system clipboard's Unicode text. Get and Set may be called from any
// task; neither needs the window or the game loop.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace talvo::clip {

// The clipboard's text (UTF-8); none when the clipboard cannot be opened or
// holds no Unicode text.
std::optional<std::string> Get();

// Puts `text` (UTF-8) on the clipboard. A text holding a zero character is
// an error, as is a clipboard that cannot be opened.
base::Status Set(std::string_view text);

}  // namespace talvo::clip
