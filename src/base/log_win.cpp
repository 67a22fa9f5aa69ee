// A console shows bytes in its code page (850 on a Spanish command prompt),
// not as UTF-8: lines go to it as UTF-16.
#include <windows.h>

#include <io.h>

#include "base/log_internal.h"
#include "base/path.h"

namespace talvo::base::internal {

bool WriteToConsole(std::FILE* f, std::string_view text) {
  const int fd = _fileno(f);
  if (fd < 0) return false;
  HANDLE h = reinterpret_cast<HANDLE>(_get_osfhandle(fd));
  DWORD mode = 0;
  if (h == INVALID_HANDLE_VALUE || h == nullptr || !GetConsoleMode(h, &mode)) return false;
  std::fflush(f);  // what the stream already holds goes first
  const std::wstring w = Wide(text);
  DWORD done = 0;
  return WriteConsoleW(h, w.data(), static_cast<DWORD>(w.size()), &done, nullptr) != 0;
}

}  // namespace talvo::base::internal
