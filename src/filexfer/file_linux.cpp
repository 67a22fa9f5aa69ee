/*
 * Does the file operations with POSIX and Linux calls and turns errno into errors that name the
 * operation and the path. Creation and removal of a part file are tied together by its inode and
 * an flock: CreatePartFile locks the file it has made and then checks that the name still leads to
 * it, while RemovePartFile compares the identity, tries the lock, asks the caller and looks at the
 * name again before it unlinks. Both keep the descriptor in a PosixFile, so an early return closes
 * it and drops the lock with it.
 */
#include <fcntl.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "base/format.h"
#include "filexfer/file.h"

namespace talvo::filexfer {
namespace {

// Takes the error number as an argument because building the text may itself change errno.
base::Error osError(const char* op, const std::filesystem::path& p, int err) {
  return base::Errorf("%s %s: %s", op, PathToUTF8(p), std::generic_category().message(err));
}

// Owns the descriptor. A value of -1 marks it closed: Write then fails with EBADF, and Close and
// the destructor do nothing.
class PosixFile final : public PartFile {
 public:
  PosixFile(int fd, std::filesystem::path path) : fd_(fd), path_(std::move(path)) {}
  ~PosixFile() override {
    if (fd_ >= 0) ::close(fd_);
  }

  base::Status Write(std::span<const uint8_t> data, size_t& written) override {
    written = 0;
    if (fd_ < 0) return base::Fail(osError("write", path_, EBADF));
    // A write may take only part of the data. If 4 of 10 bytes were taken, the next round offers
    // the last 6; after an error `written` keeps the sum of the earlier rounds.
    while (written < data.size()) {
      ssize_t n = ::write(fd_, data.data() + written, data.size() - written);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return base::Fail(osError("write", path_, errno));
      // With a result of 0 `written` would not grow and the loop would not end.
      if (n == 0) return base::Fail(osError("write", path_, EIO));
      written += static_cast<size_t>(n);
    }
    return {};
  }

  base::Status Close() override {
    if (fd_ < 0) return {};
    int r = ::close(fd_);
    // Linux gives up the descriptor even when close reports an error, EINTR included. A second
    // close could hit a descriptor opened since by another thread.
    fd_ = -1;
    if (r != 0 && errno != EINTR) return base::Fail(osError("close", path_, errno));
    return {};
  }

 private:
  int fd_;
  std::filesystem::path path_;
};

bool sameFile(const struct stat& a, const struct stat& b) { return a.st_dev == b.st_dev && a.st_ino == b.st_ino; }

}  // namespace

// An open part file holds an exclusive flock on itself; RemovePartFile
// removes a file only while it holds that lock.
base::Result<std::unique_ptr<PartFile>> CreatePartFile(const std::filesystem::path& path) {
  // O_EXCL makes the check and the creation one step. O_CLOEXEC keeps a program started with exec
  // from inheriting the descriptor, and the lock with it.
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return base::Fail(osError("open", path, errno));
  auto file = std::make_unique<PosixFile>(fd, path);
  int r;
  // Waits for the lock, since a RemovePartFile that holds it gives it up on return; a signal only
  // restarts the wait.
  while ((r = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
  }
  if (r != 0) return base::Fail(osError("flock", path, errno));
  // A cleanup may have taken the new file for a stale one before the lock.
  struct stat mine, there;
  // An unlinked file still answers fstat, so only a fresh look at the name shows whether it is
  // gone or now belongs to another file.
  if (::fstat(fd, &mine) != 0 || ::stat(path.c_str(), &there) != 0 || !sameFile(mine, there))
    return base::Fail(osError("open", path, ENOENT));
  return file;
}

base::Status MakeDirs(const std::filesystem::path& dir) {
  std::filesystem::path cur;
  // Works from the top down: /a/b is made as /a, then /a/b. Folders already there are passed over,
  // as are links to folders, because stat follows them.
  for (const auto& part : dir) {
    cur /= part;
    if (cur == cur.root_path()) continue;
    if (::mkdir(cur.c_str(), 0755) == 0) continue;
    // Saved at once, as the stat below can overwrite errno.
    int err = errno;
    struct stat st;
    if (err == EEXIST && ::stat(cur.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    // EEXIST left over at this point means a name that does not lead to a folder, such as a plain
    // file, hence ENOTDIR.
    return base::Fail(osError("mkdir", cur, err == EEXIST ? ENOTDIR : err));
  }
  return {};
}

bool PathFree(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return false;
  return errno == ENOENT;
}

base::Result<bool> PathExists(const std::filesystem::path& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return base::Fail(osError("lstat", path, errno));
}

base::Status RenameNoReplace(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  int err = errno;
  // These two codes can mean that the file system or the kernel does not know RENAME_NOREPLACE.
  // Other errors, such as EEXIST for a taken target, are final.
  if (err != EINVAL && err != ENOSYS) return base::Fail(osError("rename", from, err));
  // The file system cannot refuse to replace: look first.
  if (!PathFree(to)) return base::Fail(osError("rename", from, EEXIST));
  if (::rename(from.c_str(), to.c_str()) != 0) return base::Fail(osError("rename", from, errno));
  return {};
}

base::Status RemoveFile(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) != 0) return base::Fail(osError("remove", path, errno));
  return {};
}

namespace {

// The device and inode number, and the birth time where the file system
// keeps one, since an inode number freed is soon given to a new file.
base::Result<std::string> identityAt(int dirfd, const char* path, int flags) {
  struct statx st;
  if (::statx(dirfd, path, flags | AT_SYMLINK_NOFOLLOW, STATX_INO | STATX_BTIME, &st) != 0)
    return base::Fail(base::Errorf("stat: %s", std::generic_category().message(errno)));
  const bool born = st.stx_mask & STATX_BTIME;
  // Device 8:1 and inode 4711 without a birth time give 8-1-4711-0-0.
  return base::Sprintf("%d-%d-%d-%d-%d", st.stx_dev_major, st.stx_dev_minor, st.stx_ino,
                       born ? st.stx_btime.tv_sec : 0, born ? st.stx_btime.tv_nsec : 0);
}

}  // namespace

base::Result<std::string> FileIdentity(const std::filesystem::path& path) {
  auto id = identityAt(AT_FDCWD, path.c_str(), 0);
  if (!id) return base::Fail(base::Errorf("%s: %w", PathToUTF8(path), id.error()));
  return id;
}

base::Result<PartRemoval> RemovePartFile(const std::filesystem::path& path, const std::string& identity,
                                         const std::function<bool()>& confirm) {
  // O_NOFOLLOW turns a link at the end of the path into ELOOP, answered below with kAnother.
  // O_NONBLOCK keeps the open from hanging on a FIFO that has no writer.
  int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0 && errno == ENOENT) return PartRemoval::kGone;
  if (fd < 0 && errno == ELOOP) return PartRemoval::kAnother;
  if (fd < 0) return base::Fail(osError("open", path, errno));
  PosixFile owner(fd, path);
  struct stat mine, there;
  if (::fstat(fd, &mine) != 0) return base::Fail(osError("stat", path, errno));
  if (!S_ISREG(mine.st_mode)) return PartRemoval::kAnother;
  // The empty path with AT_EMPTY_PATH asks about the open descriptor, so the identity belongs to
  // the file that gets locked, whatever happens to the name.
  auto id = identityAt(fd, "", AT_EMPTY_PATH);
  if (!id) return base::Fail(base::Errorf("%s: %w", PathToUTF8(path), id.error()));
  if (*id != identity) return PartRemoval::kAnother;
  // Does not wait, unlike CreatePartFile: a part file may stay open for a long time, and a lock
  // held elsewhere is already the answer.
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return PartRemoval::kInUse;
    return base::Fail(osError("flock", path, errno));
  }
  // Asked with the lock held. A refusal is reported as kInUse too, so the caller cannot tell the
  // two apart by the result.
  if (!confirm()) return PartRemoval::kInUse;
  // Removed only while it is still the file locked here.
  if (::lstat(path.c_str(), &there) != 0) {
    if (errno == ENOENT) return PartRemoval::kGone;
    return base::Fail(osError("stat", path, errno));
  }
  if (!sameFile(mine, there)) return PartRemoval::kAnother;
  if (::unlink(path.c_str()) != 0) return base::Fail(osError("remove", path, errno));
  return PartRemoval::kRemoved;
}

}  // namespace talvo::filexfer
