// talvo-signalserver: the test signalling server as a program, for running
// two installations against each other on one machine.
//
//   talvo-signalserver [-addr 127.0.0.1:8080 (port 0: any free one)] [-tls] [-ice URL]... [-refuse TOKEN]...
#include <cstdio>
#include <cstdlib>
#include <string>

#include "base/format.h"
#include "signalserver/signal_server.h"
#include "tests/support/server_main.h"

namespace {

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
      if (!testsupport::parseHostPort(value(), opts.host, opts.port)) usage();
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
  testsupport::announceAndWait((*server)->URL(opts.host), opts.tls ? (*server)->cert().cert_pem : "");
  return 0;
}
