// Names that cross the operating system's API: file and folder paths,
// environment folders, programs to start and system libraries. On Windows
// every such name passes as UTF-16, since the narrow calls (fopen, streams
// opened from a std::string, std::filesystem::path built from a std::string,
// the ...A functions) read it in the ANSI code page and miss any name outside
// it. On Linux names are the UTF-8 bytes as they are. Our own texts are UTF-8
// everywhere.
#pragma once

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace talvo::base {

// UTF-8 to UTF-16 and back. A malformed sequence (a stray or missing
// continuation byte, an overlong form, a surrogate or a value past U+10FFFF
// written in UTF-8, a lone surrogate in UTF-16) fails with "UTF-8 inválido"
// or "UTF-16 inválido".
Result<std::u16string> UTF8ToUTF16(std::string_view s);
Result<std::string> UTF16ToUTF8(std::u16string_view s);

// The path named by a UTF-8 text (a malformed sequence becomes U+FFFD), and
// the UTF-8 text of a path. Never build a path from a std::string directly.
std::filesystem::path PathFromUTF8(std::string_view s);
std::string PathToUTF8(const std::filesystem::path& p);

struct FileCloser {
  void operator()(std::FILE* f) const { std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// std::fopen of `path` with a mode such as "rb", "w+b" or "ab" (_wfopen on
// Windows). On failure the result is empty and errno tells why.
File OpenFile(const std::filesystem::path& path, const char* mode);

// The value of an environment variable as UTF-8 (GetEnvironmentVariableW on
// Windows); nullopt when it is unset or empty.
std::optional<std::string> GetEnv(const char* name);

#ifdef _WIN32
// The UTF-16 text of UTF-8 `s` for a wide Windows call (a malformed sequence
// becomes U+FFFD), and the UTF-8 text of a wide one.
std::wstring Wide(std::string_view s);
std::string Narrow(std::wstring_view w);

// The function `name` of the system library `dll` ("user32.dll"), the library
// loaded from the system folder on first use (never from the program's folder
// or the current one); nullptr when either is missing.
void (*SystemProcAddress(const char* dll, const char* name))();
template <class Fn>
Fn SystemProc(const char* dll, const char* name) {
  return reinterpret_cast<Fn>(SystemProcAddress(dll, name));
}

// ShellExecuteW(no window, verb, file, params, no folder, SW_SHOWNORMAL) with
// UTF-8 texts: the call's result (above 32 is success). A text holding a NUL
// fails with "invalid argument"; a missing shell32.dll fails with
// "ShellExecuteW: not found in shell32.dll".
Result<intptr_t> ShellExecuteUTF8(const std::string& verb, const std::string& file, const std::string& params);
#endif

}  // namespace talvo::base
