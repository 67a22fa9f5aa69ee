/*
 * Appends time-stamped events to a text file through a raw descriptor, on Windows and POSIX. The
 * descriptor is the whole state: -1 means no file, whether the open failed, the data folder is
 * unknown or the log was closed, and writing then does nothing. One mutex covers both writing and
 * closing, so the descriptor can't be closed while a line is going out.
 */
#include "app/host/audit.h"

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <io.h>
#else
#include <unistd.h>
#endif

#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

#include "base/log.h"
#include "base/path.h"
#include "config/folders.h"

namespace talvo::app::host {

auditLogger::~auditLogger() { Close(); }

std::unique_ptr<auditLogger> auditLogger::OpenAt(const std::filesystem::path& path) {
  auto l = std::make_unique<auditLogger>();
  std::error_code ec;
  std::filesystem::create_directories(path.parent_path(), ec);  // the open reports what matters
#ifdef _WIN32
  // Binary mode keeps "\n" from becoming "\r\n", and _O_NOINHERIT, like O_CLOEXEC below, keeps the
  // descriptor out of child programs.
  const int fd = ::_wopen(path.c_str(), _O_WRONLY | _O_APPEND | _O_CREAT | _O_NOINHERIT | _O_BINARY,
                          _S_IREAD | _S_IWRITE);
#else
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
#endif
  if (fd < 0) {
    std::string why = std::strerror(errno);
    // Turns "Not a directory" into "not a directory"; the unsigned cast is needed because tolower
    // is undefined for negative values.
    if (!why.empty()) why[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(why[0])));
    const std::string name = base::PathToUTF8(path);
    base::Logf("audit: no se pudo abrir %s: %v", name, base::Error(base::Sprintf("open %s: %s", name, why)));
    return l;
  }
  l->fd_ = fd;
  return l;
}

std::string auditLine(const std::tm& t, std::string_view event) {
  return base::Sprintf("[%04d-%02d-%02d %02d:%02d:%02d] %s\n", t.tm_year + 1900, t.tm_mon + 1, t.tm_mday, t.tm_hour,
                       t.tm_min, t.tm_sec, event);
}

void auditLogger::Write(const std::string& event) {
  std::lock_guard lock(mu_);
  if (fd_ < 0) return;
  // Read under the lock, so lines land in the order their times were taken.
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm local{};
#ifdef _WIN32
  localtime_s(&local, &now);
#else
  localtime_r(&now, &local);
#endif
  const std::string line = auditLine(local, event);
  (void)!::write(fd_, line.data(), line.size());  // errors are ignored
}

void auditLogger::Close() {
  std::lock_guard lock(mu_);
  if (fd_ >= 0) ::close(fd_);
  // Makes a second Close, such as the destructor's, do nothing instead of closing a number that
  // may have been reused.
  fd_ = -1;
}

bool auditLogger::HasFile() {
  std::lock_guard lock(mu_);
  return fd_ >= 0;
}

std::unique_ptr<auditLogger> newAuditLogger() {
  auto dir = config::AppDataDir();
  if (!dir) return std::make_unique<auditLogger>();
  return auditLogger::OpenAt(base::PathFromUTF8(*dir) / "Talvo" / "audit.log");
}

}  // namespace talvo::app::host
