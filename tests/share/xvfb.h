// A private Xvfb server for one test: the server picks its display number
// (-displayfd), DISPLAY points at it while the object lives, and the server
// is stopped at the end.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace talvo::share::test {

class Xvfb {
 public:
  // With stopWithProcess the server lives until this process ends (for users
  // of X connections that are only closed at exit).
  Xvfb(int w, int h, bool stopWithProcess = false) : stopWithProcess_(stopWithProcess) {
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      if (stopWithProcess) prctl(PR_SET_PDEATHSIG, SIGKILL);
      close(fds[0]);
      if (const int null = open("/dev/null", O_WRONLY); null >= 0) dup2(null, 2);
      const std::string fd = std::to_string(fds[1]);
      const std::string screen = std::to_string(w) + "x" + std::to_string(h) + "x24";
      execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-noreset", "-nolisten",
             "tcp", static_cast<char*>(nullptr));
      _exit(127);
    }
    close(fds[1]);
    std::string num;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') num += c;
    close(fds[0]);
    if (num.empty()) return;
    if (const char* d = std::getenv("DISPLAY")) old_ = d;
    display_ = ":" + num;
    setenv("DISPLAY", display_.c_str(), 1);
  }
  ~Xvfb() {
    if (old_)
      setenv("DISPLAY", old_->c_str(), 1);
    else
      unsetenv("DISPLAY");
    if (pid_ > 0 && !stopWithProcess_) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  bool ok() const { return !display_.empty(); }
  const std::string& display() const { return display_; }

 private:
  const bool stopWithProcess_;
  pid_t pid_ = -1;
  std::string display_;
  std::optional<std::string> old_;
};

}  // namespace talvo::share::test
