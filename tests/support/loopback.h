// Test helpers for sockets on 127.0.0.1, on POSIX sockets or Winsock.
#pragma once

#include <cstddef>

#ifdef _WIN32
#include <winsock2.h>
#include <ws2tcpip.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

namespace talvo::testsupport {

#ifdef _WIN32
using Socket = SOCKET;
inline constexpr Socket kNoSocket = INVALID_SOCKET;
using PollSocket = WSAPOLLFD;
inline void CloseSocket(Socket s) { closesocket(s); }
inline long ReadSocket(Socket s, char* buf, size_t n) { return recv(s, buf, static_cast<int>(n), 0); }
inline long WriteSocket(Socket s, const char* buf, size_t n) { return send(s, buf, static_cast<int>(n), 0); }
inline int PollSockets(PollSocket* fds, size_t n, int ms) { return WSAPoll(fds, static_cast<ULONG>(n), ms); }
// Winsock needs its start-up before the first socket of the process.
inline void StartSockets() {
  static const bool started = [] {
    WSADATA d;
    return WSAStartup(MAKEWORD(2, 2), &d) == 0;
  }();
  (void)started;
}
#else
using Socket = int;
inline constexpr Socket kNoSocket = -1;
using PollSocket = pollfd;
inline void CloseSocket(Socket s) { close(s); }
inline long ReadSocket(Socket s, char* buf, size_t n) { return read(s, buf, n); }
inline long WriteSocket(Socket s, const char* buf, size_t n) { return write(s, buf, n); }
inline int PollSockets(PollSocket* fds, size_t n, int ms) { return poll(fds, n, ms); }
inline void StartSockets() {}
#endif

// Makes a thread blocked in accept() on a listening socket return: shutting
// it down does so on POSIX; Winsock needs it closed (the caller then must not
// close it again).
inline bool UnblockAccept(Socket s) {
#ifdef _WIN32
  closesocket(s);
  return true;
#else
  shutdown(s, SHUT_RDWR);
  return false;
#endif
}

// A socket of `type` bound to 127.0.0.1 on a port the kernel picks, listening
// when `backlog` is above 0. fd is kNoSocket when the socket cannot be made;
// the caller closes fd.
struct LoopbackSocket {
  Socket fd = kNoSocket;
  int port = 0;
};

inline LoopbackSocket BindLoopback(int type = SOCK_STREAM, int backlog = 0) {
  StartSockets();
  LoopbackSocket s;
  Socket fd = socket(AF_INET, type, 0);
  if (fd == kNoSocket) return s;
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || (backlog > 0 && listen(fd, backlog) != 0) ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
    CloseSocket(fd);
    return s;
  }
  s.fd = fd;
  s.port = ntohs(addr.sin_port);
  return s;
}

// A port on 127.0.0.1 that was free a moment ago.
inline int FreeLoopbackPort(int type = SOCK_STREAM) {
  LoopbackSocket s = BindLoopback(type);
  if (s.fd != kNoSocket) CloseSocket(s.fd);
  return s.port;
}

}  // namespace talvo::testsupport
