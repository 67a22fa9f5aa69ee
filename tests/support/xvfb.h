// A private X server for tests and benchmarks of windows: Xvfb on a display
// number it picks itself, with DISPLAY pointing at it for the scope, and a
// way to run X clients (xdotool, import) against it.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/process.h"

namespace talvo::testsupport {

class Xvfb {
 public:
  // How long the server runs: until the object goes, or until this process
  // ends (for users of X connections that are only closed at exit).
  enum Lifetime { kScope, kProcess };

  // Starts `Xvfb -displayfd N -screen 0 <screen> -noreset -nolisten tcp`
  // with `extra` arguments added, and waits until it names its display (it
  // then takes connections). Ok() tells whether it runs.
  explicit Xvfb(const std::string& screen = "1280x800x24", const std::vector<std::string>& extra = {},
                Lifetime lifetime = kScope)
      : lifetime_(lifetime) {
    int fds[2];
    if (pipe(fds) != 0) return;
    std::vector<std::string> argv{"Xvfb",     "-displayfd", std::to_string(fds[1]), "-screen", "0", screen,
                                  "-noreset", "-nolisten",  "tcp"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    std::vector<char*> args;
    for (auto& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    const int devnull = open("/dev/null", O_WRONLY);
    pid_ = fork();
    if (pid_ == 0) {
      if (lifetime == kProcess) prctl(PR_SET_PDEATHSIG, SIGKILL);
      close(fds[0]);
      // The server's notes (display numbers already taken) would only clutter
      // the test's output, and its holding that output open would outlive a
      // crashed test.
      if (devnull >= 0) {
        dup2(devnull, 1);
        dup2(devnull, 2);
      }
      execvp("Xvfb", args.data());
      _exit(127);
    }
    if (devnull >= 0) close(devnull);
    close(fds[1]);
    if (pid_ < 0) {
      close(fds[0]);
      return;
    }
    std::string num;
    pollfd p{fds[0], POLLIN, 0};
    while (poll(&p, 1, 30000) > 0) {
      char c;
      if (read(fds[0], &c, 1) != 1 || c == '\n') break;
      num += c;
    }
    close(fds[0]);
    if (num.empty()) return;
    display_ = ":" + num;
    if (const char* d = std::getenv("DISPLAY")) old_display_ = d;
    setenv("DISPLAY", display_.c_str(), 1);
  }
  ~Xvfb() {
    if (!display_.empty()) {
      if (old_display_) setenv("DISPLAY", old_display_->c_str(), 1);
      else unsetenv("DISPLAY");
    }
    if (lifetime_ == kScope) Stop();
  }
  Xvfb(const Xvfb&) = delete;
  Xvfb& operator=(const Xvfb&) = delete;

  // "WxHxD" for the constructor.
  static std::string Screen(int width, int height, int depth = 24) {
    return std::to_string(width) + "x" + std::to_string(height) + "x" + std::to_string(depth);
  }

  bool Ok() const { return !display_.empty(); }
  // The display name (":N"), empty when the server did not start.
  const std::string& Display() const { return display_; }

  // Ends the server now; DISPLAY keeps naming it until the object goes.
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  Lifetime lifetime_;
  pid_t pid_ = -1;
  std::string display_;
  std::optional<std::string> old_display_;
};

// Runs xdotool with the arguments on $DISPLAY; its exit code.
inline int xdo(const std::vector<std::string>& args, std::string* out = nullptr) {
  std::vector<std::string> argv{"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  return runProgram(argv, out);
}

// The first window on $DISPLAY whose name matches `name`, looked for up to
// `tries` times `pause` apart; empty when none showed.
inline std::string waitForWindow(const std::string& name, int tries = 100,
                                 std::chrono::milliseconds pause = std::chrono::milliseconds(50)) {
  std::string wid;
  for (int i = 0; i < tries && wid.empty(); ++i) {
    xdo({"search", "--name", name}, &wid);
    if (wid.empty()) std::this_thread::sleep_for(pause);
  }
  return wid.substr(0, wid.find('\n'));
}

}  // namespace talvo::testsupport
