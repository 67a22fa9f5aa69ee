// Certificates made at test time for TLS servers on the loopback interface.
#pragma once

#include <string>
#include <vector>

#include "base/error.h"

namespace talvo::testserver {

struct TestCert {
  std::string cert_pem;  // the self-signed certificate, also its own trust anchor
  std::string key_pem;   // its private key (PKCS #8)
};

// A fresh self-signed P-256 certificate, valid for a day, whose subject
// alternative names are `dns_names` and `ips`.
base::Result<TestCert> MakeTestCert(const std::vector<std::string>& dns_names = {"localhost"},
                                    const std::vector<std::string>& ips = {"127.0.0.1"});

}  // namespace talvo::testserver
