// The shared part of the test servers' programs: the -addr value, and
// serving until told to stop.
#pragma once

#include <csignal>
#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

namespace talvo::testsupport {

// Parses "host:port" (a port of 0 picks a free one); false when it is not one.
inline bool parseHostPort(const std::string& v, std::string& host, uint16_t& port) {
  const size_t colon = v.rfind(':');
  if (colon == std::string::npos) return false;
  const std::string digits = v.substr(colon + 1);
  if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) return false;
  const int n = std::stoi(digits);
  if (n > 65535) return false;
  host = v.substr(0, colon);
  port = static_cast<uint16_t>(n);
  return true;
}

// Prints the server's address and, when given, the certificate to trust;
// then waits for SIGINT or SIGTERM.
inline void announceAndWait(const std::string& url, const std::string& cert_pem) {
  static volatile std::sig_atomic_t stop = 0;
  std::printf("%s\n", url.c_str());
  if (!cert_pem.empty()) std::printf("%s", cert_pem.c_str());
  std::fflush(stdout);
  std::signal(SIGINT, [](int) { stop = 1; });
  std::signal(SIGTERM, [](int) { stop = 1; });
  while (!stop) {
    struct timespec ts{0, 100'000'000};
    nanosleep(&ts, nullptr);
  }
}

}  // namespace talvo::testsupport
