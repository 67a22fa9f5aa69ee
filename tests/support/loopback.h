// Test helpers for sockets on 127.0.0.1 (POSIX only).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace talvo::testsupport {

// A socket of `type` bound to 127.0.0.1 on a port the kernel picks, listening
// when `backlog` is above 0. fd is -1 when the socket cannot be made; the
// caller closes fd.
struct LoopbackSocket {
  int fd = -1;
  int port = 0;
};

inline LoopbackSocket BindLoopback(int type = SOCK_STREAM, int backlog = 0) {
  LoopbackSocket s;
  int fd = socket(AF_INET, type, 0);
  if (fd < 0) return s;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || (backlog > 0 && listen(fd, backlog) != 0) ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    close(fd);
    return s;
  }
  s.fd = fd;
  s.port = ntohs(addr.sin_port);
  return s;
}

// A port on 127.0.0.1 that was free a moment ago.
inline int FreeLoopbackPort(int type = SOCK_STREAM) {
  LoopbackSocket s = BindLoopback(type);
  if (s.fd >= 0) close(s.fd);
  return s.port;
}

}  // namespace talvo::testsupport
