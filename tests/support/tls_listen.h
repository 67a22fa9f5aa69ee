// What the test servers do before they serve: over TLS, the certificate in
// the TLS context (one for localhost and 127.0.0.1 made when none is given);
// then the listening socket.
#pragma once

#include <boost/asio.hpp>
#include <boost/asio/ssl.hpp>
#include <cstdint>
#include <string>

#include "base/error.h"
#include "signalserver/test_cert.h"

namespace talvo::testsupport {

// Listens on host:port (0 picks a free port) and returns the port taken. A
// certificate that could not be made is an error; Asio's failures are thrown.
inline base::Result<uint16_t> listenForTests(bool tls, testserver::TestCert& cert, boost::asio::ssl::context& ctx,
                                             boost::asio::ip::tcp::acceptor& acceptor, const std::string& host,
                                             uint16_t port) {
  namespace asio = boost::asio;
  if (tls) {
    if (cert.cert_pem.empty()) {
      auto made = testserver::MakeTestCert();
      if (!made) return base::Fail(made.error());
      cert = std::move(*made);
    }
    ctx.use_certificate_chain(asio::buffer(cert.cert_pem));
    ctx.use_private_key(asio::buffer(cert.key_pem), asio::ssl::context::pem);
  }
  asio::ip::tcp::endpoint ep(asio::ip::make_address(host), port);
  acceptor.open(ep.protocol());
  acceptor.set_option(asio::socket_base::reuse_address(true));
  acceptor.bind(ep);
  acceptor.listen();
  return acceptor.local_endpoint().port();
}

}  // namespace talvo::testsupport
