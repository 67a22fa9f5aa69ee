// The audit log: "audit.log" beside the settings file, one line per event,
// appended and never truncated. Any task may write; each line is one write
// call, so lines of different tasks never interleave.
#pragma once

#include <ctime>
#include <filesystem>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "app/core/seams.h"
#include "base/format.h"
#include "base/thread_rules.h"

namespace talvo::app::host {

class auditLogger final : public core::AuditLog {
 public:
  // A logger without file: every call does nothing.
  auditLogger() = default;
  ~auditLogger() override;
  auditLogger(const auditLogger&) = delete;
  auditLogger& operator=(const auditLogger&) = delete;

  // Opens `path` for appending (mode 0600 when created), creating its folder
  // and parents; on failure logs "audit: no se pudo abrir %s: %v" and gives
  // a logger without file.
  static std::unique_ptr<auditLogger> OpenAt(const std::filesystem::path& path);

  // Appends one event, formatted from `fmt`; nothing without a file.
  template <class... A>
  void Log(std::string_view fmt, const A&... args) {
    Write(base::Sprintf(fmt, args...));
  }
  // Appends one event text as a line stamped with the local time.
  void Write(const std::string& event) override;
  // Closes the file; later events are not written.
  void Close();
  bool HasFile();

 private:
  base::Mutex mu_;
  int fd_ = -1;  // [mu]
};

// The logger of "audit.log" in the folder `Talvo` of the roaming
// application-data folder; without file when that folder is unknown.
std::unique_ptr<auditLogger> newAuditLogger();

// One line of the file: "[YYYY-MM-DD HH:MM:SS] event\n".
std::string auditLine(const std::tm& local, std::string_view event);

}  // namespace talvo::app::host
