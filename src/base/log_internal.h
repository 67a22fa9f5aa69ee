// The platform part of the logger.
#pragma once

#include <cstdio>
#include <string_view>

namespace talvo::base::internal {

// Writes `text` (UTF-8) on the console that `f` goes to, as the console's own
// characters whatever its code page; false, writing nothing, when `f` goes
// elsewhere (a file, a pipe) or where consoles take bytes as they are.
bool WriteToConsole(std::FILE* f, std::string_view text);

}  // namespace talvo::base::internal
