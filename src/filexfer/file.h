// The file-system operations of the receiver, one implementation per platform.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "base/path.h"

namespace talvo::filexfer {

// An open file being written. Closing happens at most once; the destructor
// closes a file that was not closed.
class PartFile {
 public:
  virtual ~PartFile() = default;
  // Appends `data`. `written` receives the bytes that reached the file, fewer
  // than asked only together with an error.
  virtual base::Status Write(std::span<const uint8_t> data, size_t& written) = 0;
  virtual base::Status Close() = 0;
};

// Creates `path` for reading and writing (mode 0666 before the umask). Fails
// when anything exists there already, so no file is ever truncated. While the
// file is open, RemovePartFile leaves it alone, in any process.
base::Result<std::unique_ptr<PartFile>> CreatePartFile(const std::filesystem::path& path);
using CreateFileFn = std::function<base::Result<std::unique_ptr<PartFile>>(const std::filesystem::path&)>;

// Creates `dir` and its parents (mode 0755 before the umask).
base::Status MakeDirs(const std::filesystem::path& dir);

// True only when the file system answers that nothing is at `path`; any
// other answer (access denied, a dangling link) counts as taken.
bool PathFree(const std::filesystem::path& path);

// Whether anything (a dangling link included) is at `path`; an error when the
// file system gives no answer (access denied, a name too long).
base::Result<bool> PathExists(const std::filesystem::path& path);

// Renames `from` to `to`, failing when `to` exists.
base::Status RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to);

base::Status RemoveFile(const std::filesystem::path& path);

// A text naming the file at `path` itself (its volume and file number, not
// its name): the same under every name the file takes, and never that of
// another file while this one exists. Made of letters, digits and "-" only.
base::Result<std::string> FileIdentity(const std::filesystem::path& path);

enum class PartRemoval {
  kRemoved,
  kInUse,    // a file made by CreatePartFile is open there, in some process
  kAnother,  // something else is there now: another file, a folder, a link
  kGone,     // nothing is there
};

// Removes the regular file at `path` when it is still the file `identity`
// named (FileIdentity), no process has it open from CreatePartFile, and
// `confirm`, asked once both are known, says yes; otherwise leaves it as it is.
base::Result<PartRemoval> RemovePartFile(const std::filesystem::path& path, const std::string& identity,
                                         const std::function<bool()>& confirm);

// Paths from and to UTF-8 text, whatever the platform's native encoding.
using base::PathFromUTF8;
using base::PathToUTF8;

}  // namespace talvo::filexfer
