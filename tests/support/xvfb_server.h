// A private Xvfb server for one test: started on a display number it picks
// itself, DISPLAY pointing at it while it runs, stopped at the end.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace talvo::testsupport {

class XvfbServer {
 public:
  // Starts `Xvfb -displayfd ... -noreset -nolisten tcp -screen 0 <screen>`
  // with `extra` arguments added; Display() is empty when it failed.
  explicit XvfbServer(const std::string& screen = "1920x1080x24", std::vector<std::string> extra = {}) {
    const char* old = std::getenv("DISPLAY");
    if (old) oldDisplay_ = old;
    int fds[2];
    if (pipe(fds) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      close(fds[0]);
      // The server's messages would only clutter the test's output, and its
      // holding the test's output open would outlive a crashed test.
      if (int null = open("/dev/null", O_WRONLY); null >= 0) {
        dup2(null, 1);
        dup2(null, 2);
        close(null);
      }
      std::vector<std::string> args = {"Xvfb", "-displayfd", std::to_string(fds[1]), "-noreset", "-nolisten",
                                       "tcp",  "-screen",    "0",                    screen};
      args.insert(args.end(), extra.begin(), extra.end());
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execvp("Xvfb", argv.data());
      _exit(127);
    }
    close(fds[1]);
    std::string num;
    char c;
    while (read(fds[0], &c, 1) == 1 && c != '\n') num += c;
    close(fds[0]);
    if (num.empty()) return;
    display_ = ":" + num;
    setenv("DISPLAY", display_.c_str(), 1);
  }

  ~XvfbServer() {
    Stop();
    if (oldDisplay_) setenv("DISPLAY", oldDisplay_->c_str(), 1);
    else unsetenv("DISPLAY");
  }
  XvfbServer(const XvfbServer&) = delete;
  XvfbServer& operator=(const XvfbServer&) = delete;

  // The display name (":N"), empty when the server did not start.
  const std::string& Display() const { return display_; }

  // Ends the server; DISPLAY keeps naming it.
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    int st = 0;
    waitpid(pid_, &st, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  std::string display_;
  std::optional<std::string> oldDisplay_;
};

}  // namespace talvo::testsupport
