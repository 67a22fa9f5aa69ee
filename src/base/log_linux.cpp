// A terminal takes the UTF-8 bytes as they are.
#include "base/log_internal.h"

namespace talvo::base::internal {

bool WriteToConsole(std::FILE*, std::string_view) { return false; }

}  // namespace talvo::base::internal
