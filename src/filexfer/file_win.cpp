/*
 * Does the file operations with Win32 calls and reports failures with the operation, the path and
 * the system's message. No lock is taken: the sharing mode of a part file's handle is what keeps
 * RemovePartFile out until that handle closes. Removal runs its checks, the question to the caller
 * and the deletion on one handle, so the name is looked up once and a file put in its place later
 * is not touched. FileIdentity and RemovePartFile build the identity with the same function, which
 * keeps the texts comparable.
 */
#include <windows.h>

#include <algorithm>
#include <memory>
#include <system_error>

#include "base/format.h"
#include "filexfer/file.h"

namespace talvo::filexfer {
namespace {

// Callers read GetLastError before the call, since converting the path and fetching the message
// may overwrite it.
base::Error winError(const char* op, const std::filesystem::path& p, DWORD err) {
  return base::Errorf("%s %s: %s", op, PathToUTF8(p), std::system_category().message(static_cast<int>(err)));
}

// Owns the handle. INVALID_HANDLE_VALUE marks it closed: Write then fails, and Close and the
// destructor do nothing.
class WinFile final : public PartFile {
 public:
  WinFile(HANDLE h, std::filesystem::path path) : h_(h), path_(std::move(path)) {}
  ~WinFile() override {
    if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
  }

  base::Status Write(std::span<const uint8_t> data, size_t& written) override {
    written = 0;
    if (h_ == INVALID_HANDLE_VALUE) return base::Fail(winError("write", path_, ERROR_INVALID_HANDLE));
    while (written < data.size()) {
      // WriteFile counts in a 32-bit DWORD, so one call is held to 1 GiB. A span of 2.5 GiB takes
      // rounds of 1, 1 and 0.5 GiB when each is written in full.
      DWORD want = static_cast<DWORD>(std::min<size_t>(data.size() - written, 1u << 30));
      DWORD n = 0;
      if (!WriteFile(h_, data.data() + written, want, &n, nullptr)) return base::Fail(winError("write", path_, GetLastError()));
      // Success with no bytes would repeat the same call without end, so it is reported as a write
      // fault.
      if (n == 0) return base::Fail(winError("write", path_, ERROR_WRITE_FAULT));
      written += n;
    }
    return {};
  }

  base::Status Close() override {
    if (h_ == INVALID_HANDLE_VALUE) return {};
    BOOL ok = CloseHandle(h_);
    // Forgotten even after a failed close, so that the destructor does not close the same value
    // again.
    h_ = INVALID_HANDLE_VALUE;
    if (!ok) return base::Fail(winError("close", path_, GetLastError()));
    return {};
  }

 private:
  HANDLE h_;
  std::filesystem::path path_;
};

}  // namespace

// An open part file shares no deletion, so RemovePartFile cannot open it.
base::Result<std::unique_ptr<PartFile>> CreatePartFile(const std::filesystem::path& path) {
  // CREATE_NEW makes the check for a taken name and the creation one step. With FILE_SHARE_READ
  // alone, others may read the file while it grows but not open it for writing.
  HANDLE h = CreateFileW(path.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_NEW,
                         FILE_ATTRIBUTE_NORMAL, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(winError("open", path, GetLastError()));
  return std::make_unique<WinFile>(h, path);
}

base::Status MakeDirs(const std::filesystem::path& dir) {
  std::error_code ec;
  std::filesystem::create_directories(dir, ec);
  // Only `ec` tells of a failure: create_directories also returns false when the folders were
  // already there.
  if (ec) return base::Fail(base::Errorf("mkdir %s: %s", PathToUTF8(dir), ec.message()));
  return {};
}

bool PathFree(const std::filesystem::path& path) {
  // For a symbolic link these are the attributes of the link itself, so a dangling one counts as
  // taken.
  if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return false;
  DWORD err = GetLastError();
  // The second code means that a folder on the way is missing, and then nothing can be at the path
  // either.
  return err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND;
}

base::Result<bool> PathExists(const std::filesystem::path& path) {
  if (GetFileAttributesW(path.c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  DWORD err = GetLastError();
  if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return false;
  return base::Fail(winError("stat", path, err));
}

base::Status RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  // Without flags the call neither replaces a target nor copies between volumes, so moving a file
  // to another volume fails.
  if (!MoveFileExW(from.c_str(), to.c_str(), 0)) return base::Fail(winError("rename", from, GetLastError()));
  return {};
}

base::Status RemoveFile(const std::filesystem::path& path) {
  if (!DeleteFileW(path.c_str())) return base::Fail(winError("remove", path, GetLastError()));
  return {};
}

namespace {

// Lets a unique_ptr close the handle. It tests only for null, so INVALID_HANDLE_VALUE has to be
// ruled out before a Handle is made.
struct HandleCloser {
  void operator()(HANDLE h) const { CloseHandle(h); }
};
using Handle = std::unique_ptr<void, HandleCloser>;

// The fixed width of eight hex digits keeps the halves of the index apart: volume 0xabcd, high 1
// and low 0x23 give 0000abcd-0000000100000023.
std::string identityOf(const BY_HANDLE_FILE_INFORMATION& info) {
  return base::Sprintf("%08x-%08x%08x", static_cast<unsigned>(info.dwVolumeSerialNumber),
                       static_cast<unsigned>(info.nFileIndexHigh), static_cast<unsigned>(info.nFileIndexLow));
}

}  // namespace

base::Result<std::string> FileIdentity(const std::filesystem::path& path) {
  // Reading attributes shares with every open of the file, a part file's too.
  HANDLE h = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) return base::Fail(winError("stat", path, GetLastError()));
  Handle owner(h);
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return base::Fail(winError("stat", path, GetLastError()));
  return identityOf(info);
}

// An open part file shares no deletion, so opening it for deletion fails
// while it is open; the file is then deleted through the handle that was
// checked.
base::Result<PartRemoval> RemovePartFile(const std::filesystem::path& path, const std::string& identity,
                                         const std::function<bool()>& confirm) {
  // Folders and links open here as well, so that the attributes can answer kAnother below instead
  // of the open ending in an error.
  HANDLE h = CreateFileW(path.c_str(), DELETE | FILE_READ_ATTRIBUTES,
                         FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    DWORD err = GetLastError();
    if (err == ERROR_FILE_NOT_FOUND || err == ERROR_PATH_NOT_FOUND) return PartRemoval::kGone;
    // A program that holds the file without sharing deletion causes the same code, so kInUse is
    // not limited to part files.
    if (err == ERROR_SHARING_VIOLATION) return PartRemoval::kInUse;
    return base::Fail(winError("open", path, err));
  }
  Handle owner(h);
  BY_HANDLE_FILE_INFORMATION info;
  if (!GetFileInformationByHandle(h, &info)) return base::Fail(winError("stat", path, GetLastError()));
  // A folder or a link is turned away even when its identity matches.
  if ((info.dwFileAttributes & (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT)) || identityOf(info) != identity)
    return PartRemoval::kAnother;
  if (!confirm()) return PartRemoval::kInUse;
  // This marks the file; the deletion takes place as handles close, and `owner` closes this one on
  // return.
  FILE_DISPOSITION_INFO gone{TRUE};
  if (!SetFileInformationByHandle(h, FileDispositionInfo, &gone, sizeof gone))
    return base::Fail(winError("remove", path, GetLastError()));
  return PartRemoval::kRemoved;
}

}  // namespace talvo::filexfer
