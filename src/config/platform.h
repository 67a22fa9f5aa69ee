// The platform services under the settings file: files with private modes and
// the per-user protection of secret values. Paths are UTF-8.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace talvo::config::platform {

// Joins a folder and a name with the platform's separator.
std::string JoinPath(const std::string& dir, const std::string& name);

// The folder part of a path.
std::string DirName(const std::string& path);

// Creates `dir` and its missing parents with mode 0755.
base::Status MakeDirs(const std::string& dir);

// The whole file, or nullopt when it does not exist. A path that is not a
// regular file (a FIFO, a device, a folder) is an error.
base::Result<std::optional<std::string>> ReadFile(const std::string& path);

// Replaces `path` with `data` in one step (a file of mode 0600 written beside
// it, then renamed over it): a failed write leaves the old file as it was.
base::Status WriteFilePrivate(const std::string& path, const std::string& data);

// A regular file directly inside a folder, and when it was last written.
struct FileEntry {
  std::string name;  // UTF-8
  std::chrono::system_clock::time_point modified;
};

// The regular files directly inside `dir` (no folders, no links); none when
// `dir` does not exist.
base::Result<std::vector<FileEntry>> ListFiles(const std::string& dir);

base::Status RemoveFile(const std::string& path);

// When the running process started, as the system counts it (never later than
// the real start).
base::Result<std::chrono::system_clock::time_point> ProcessStartTime();

// The stored form of a secret: Base64 text of a blob that only this user can
// open. `dir` is the settings folder (the Linux stand-in keeps its key there).
base::Result<std::string> ProtectSecret(const std::string& plain, const std::string& dir);

// The plain value of a stored secret; nullopt when `stored` is a plain value
// (written by hand or by an older version). A value that begins with the head
// of a protected one (HasHead) but cannot be opened by this user is an error,
// never a plain value.
base::Result<std::optional<std::string>> UnprotectSecret(const std::string& stored, const std::string& dir);

// Whether `stored` begins with `head`, give or take `edits` characters
// changed, lost or added: the fixed head of the stored form of a protected
// value, which tells it from a plain one even when damage touched it. A value
// without that head is plain, whatever its length and characters.
bool HasHead(std::string_view stored, std::string_view head, size_t edits);

}  // namespace talvo::config::platform
