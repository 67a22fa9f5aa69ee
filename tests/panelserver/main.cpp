// talvo-panelserver: the test administration panel as a program, for
// enrolling and updating an installation by hand on one machine.
//
//   talvo-panelserver [-addr 127.0.0.1:8090 (port 0: any free one)] [-tls]
//                     [-token TOKEN] [-code CODE] [-server-url URL] [-stun URL] [-turn URL]
//                     [-release FILE.json] [-installer FILE]
//
// Enrolment answers 201 with TOKEN (default "token-de-prueba") and the server
// object when one of its addresses is given; with -code only that code is
// accepted and every other one gets 409. /api/version answers the release
// record of -release (404 without it); the download serves -installer.
// It prints its address, and with -tls the certificate to trust.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include "panelserver/panel_server.h"
#include "tests/support/server_main.h"

namespace {

[[noreturn]] void usage() {
  std::fprintf(stderr,
               "uso: talvo-panelserver [-addr host:puerto] [-tls] [-token T] [-code C] [-server-url URL] [-stun URL] "
               "[-turn URL] [-release FICHERO.json] [-installer FICHERO]\n");
  std::exit(2);
}

bool readFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream ss;
  ss << in.rdbuf();
  out = ss.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  using namespace talvo;
  testserver::PanelServerOptions opts;
  opts.port = 8090;
  std::string token = "token-de-prueba", code, release_file, installer_file;
  testserver::EnrollServer srv;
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
    } else if (a == "-token") {
      token = value();
    } else if (a == "-code") {
      code = value();
    } else if (a == "-server-url") {
      srv.url = value();
    } else if (a == "-stun") {
      srv.stun = value();
    } else if (a == "-turn") {
      srv.turn = value();
    } else if (a == "-release") {
      release_file = value();
    } else if (a == "-installer") {
      installer_file = value();
    } else {
      usage();
    }
  }
  auto server = testserver::PanelServer::Start(opts);
  if (!server) {
    std::fprintf(stderr, "%s\n", server.error().text().c_str());
    return 1;
  }
  auto& panel = **server;
  bool with_server = !srv.url.empty() || !srv.stun.empty() || !srv.turn.empty();
  auto ok = testserver::EnrollReply(token, with_server ? std::optional(srv) : std::nullopt);
  if (code.empty()) {
    panel.SetEnroll(ok);
  } else {
    panel.SetEnroll(testserver::Reply{.status = 409, .body = "{\"error\":\"code\"}"});
    panel.SetEnrollFor(code, ok);
  }
  if (!release_file.empty()) {
    std::string body;
    if (!readFile(release_file, body)) {
      std::fprintf(stderr, "no se puede leer %s\n", release_file.c_str());
      return 1;
    }
    panel.SetVersion(testserver::Reply{.body = body});
  }
  if (!installer_file.empty()) {
    std::string body;
    if (!readFile(installer_file, body)) {
      std::fprintf(stderr, "no se puede leer %s\n", installer_file.c_str());
      return 1;
    }
    panel.SetDownload(testserver::Reply{.body = body, .content_type = "application/octet-stream"});
  }
  testsupport::announceAndWait(panel.URL(opts.host), opts.tls ? panel.cert().cert_pem : "");
  return 0;
}
