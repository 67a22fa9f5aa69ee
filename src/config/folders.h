// The user's folders that the program keeps its files in.
#pragma once

#include <string>

#include "base/error.h"

namespace talvo::config {

// The roaming application-data folder (UTF-8): APPDATA when set, otherwise the
// platform's per-user configuration folder.
base::Result<std::string> AppDataDir();

// The user's profile folder (UTF-8): USERPROFILE when set, otherwise the
// platform's home folder.
base::Result<std::string> ProfileDir();

// The received-files folder (UTF-8): Downloads\Talvo in the profile folder on
// Windows, Downloads/Talvo under HOME on Linux; under the current folder when
// neither is known.
std::string DownloadsDir();

}  // namespace talvo::config
