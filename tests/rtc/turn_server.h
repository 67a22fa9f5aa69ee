// A coturn relay on 127.0.0.1 for the session's tests: a free port, one
// static user, stopped with the object.
#pragma once

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/loopback.h"

// Runs an external turnserver process for the lifetime of one object. The constructor picks a
// port, spawns the program with its settings on the command line, and returns only once a TCP
// connect to that port succeeds, so a test can use url() with kUser and kPass straight away. The
// port and the process id are the only state; the destructor uses the id to end the child and wait
// for it.
extern char** environ;

namespace talvo::rtc::testing {

class TurnServer {
 public:
  TurnServer() {
    port_ = freePort();
    std::vector<std::string> args = {"turnserver",
                                     "-n",
                                     "--listening-ip=127.0.0.1",
                                     "--relay-ip=127.0.0.1",
                                     "--listening-port=" + std::to_string(port_),
                                     "--min-port=" + std::to_string(port_ + 1),
                                     "--max-port=" + std::to_string(port_ + 200),
                                     "--lt-cred-mech",
                                     "--user=" + std::string(kUser) + ":" + kPass,
                                     "--realm=talvo.test",
                                     "--allow-loopback-peers",
                                     "--no-tls",
                                     "--no-dtls",
                                     "--no-cli",
                                     "--no-stun-backward-compatibility",
                                     "--log-file=stdout",
                                     "--simple-log"};
    // posix_spawnp wants mutable, null-terminated strings, so argv points into the buffers of
    // args; args must stay alive and unchanged until the spawn returns.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
    // The program is looked up on PATH and inherits this process's environment. An error comes
    // back as the return value, not through errno.
    int rc = posix_spawnp(&pid_, "turnserver", &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    if (rc != 0) throw std::runtime_error("turnserver did not start");
    waitListening();
  }
  ~TurnServer() {
    // The guard matters because kill with -1, the initial value, would signal every process this
    // user may signal.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      int st = 0;
      // Reaps the child, so no zombie stays behind; it blocks until the process has exited.
      waitpid(pid_, &st, 0);
    }
  }
  TurnServer(const TurnServer&) = delete;
  TurnServer& operator=(const TurnServer&) = delete;

  std::string url() const { return "turn:127.0.0.1:" + std::to_string(port_) + "?transport=udp"; }
  static constexpr const char* kUser = "talvo";
  static constexpr const char* kPass = "relay-test-secret";

 private:
  // A port with 200 free ones above it is not guaranteed, but a port the
  // kernel just handed out is free, and relays pick among the range.
  static int freePort() {
    int port = testsupport::FreeLoopbackPort(SOCK_DGRAM);
    // Leaves room for the relay range up to port + 200: 65400 becomes 64400, with relays on 64401
    // to 64600.
    return port > 65000 ? port - 1000 : port;
  }
  // The TCP listener comes up together with the UDP one.
  void waitListening() {
    // Up to 100 tries with 50 ms pauses, so about 5 s before giving up.
    for (int i = 0; i < 100; ++i) {
      int fd = socket(AF_INET, SOCK_STREAM, 0);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(static_cast<uint16_t>(port_));
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      // A UDP connect would succeed with nobody listening, so the probe uses TCP, with a new
      // socket for each try.
      bool ok = connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
      close(fd);
      if (ok) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    throw std::runtime_error("turnserver is not listening");
  }

  int port_ = 0;
  pid_t pid_ = -1;
};

}  // namespace talvo::rtc::testing
