// talvo-signalserver: the test signalling server as a program, for running
// two installations against each other on one machine.
//
//   talvo-signalserver [-addr 127.0.0.1:8080 (port 0: any free one)] [-tls] [-ice URL]... [-refuse TOKEN]...
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/format.h"
#include "signalserver/signal_server.h"

namespace {

volatile std::sig_atomic_t g_stop = 0;

void usage() {
  std::fprintf(stderr, "uso: talvo-signalserver [-addr host:puerto] [-tls] [-ice URL]... [-refuse TOKEN]...\n");
  std::exit(2);
}

}  // namespace

int main(int argc, char** argv) {
  using namespace talvo;
  testserver::SignalServerOptions opts;
  opts.port = 8080;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    auto value = [&]() -> std::string {
      if (i + 1 >= argc) usage();
      return argv[++i];
    };
    if (a == "-addr") {
      std::string v = value();
      size_t colon = v.rfind(':');
      if (colon == std::string::npos) usage();
      opts.host = v.substr(0, colon);
      std::string digits = v.substr(colon + 1);
      if (digits.empty() || digits.size() > 5 || digits.find_first_not_of("0123456789") != std::string::npos) usage();
      int port = std::stoi(digits);  // 0 picks a free port
      if (port > 65535) usage();
      opts.port = static_cast<uint16_t>(port);
    } else if (a == "-tls") {
      opts.tls = true;
    } else if (a == "-ice") {
      opts.ice_servers.push_back(protocol::ICEServer{.urls = {value()}});
    } else if (a == "-refuse") {
      opts.refused_tokens.insert(value());
    } else {
      usage();
    }
  }
  auto server = testserver::SignalServer::Start(opts);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().text().c_str());
    return 1;
  }
  std::printf("%s\n", (*server)->URL(opts.host).c_str());
  if (opts.tls) std::printf("%s", (*server)->cert().cert_pem.c_str());
  std::fflush(stdout);
  std::signal(SIGINT, [](int) { g_stop = 1; });
  std::signal(SIGTERM, [](int) { g_stop = 1; });
  while (!g_stop) {
    struct timespec ts{0, 100'000'000};
    nanosleep(&ts, nullptr);
  }
  return 0;
}
