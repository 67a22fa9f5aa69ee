// Release signing for tests: an Ed25519 key pair made at test time or the
// fixed test key, and the digest and signature of an installer as the panel
// publishes them.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace talvo::testserver {

// SHA-256 of `data` as 64 lower-case hexadecimal characters.
std::string Sha256Hex(std::string_view data);

class ReleaseKey {
 public:
  static base::Result<ReleaseKey> Generate();
  // The fixed key pair of test builds: a build configured with its public
  // half (test_release_key.pub beside this file) takes the releases that
  // the test panel signs with it. Its private half is public, so no build
  // for users may trust it.
  static base::Result<ReleaseKey> ForTests();

  // The 32-byte public key in standard Base64 (44 characters).
  const std::string& PublicBase64() const { return public_b64_; }
  // The Ed25519 signature of `message` in standard Base64.
  std::string Sign(std::string_view message) const;
  // The signature a release of `version` with installer bytes `installer`
  // carries: over the version, a line feed and the lower-case digest.
  std::string SignRelease(std::string_view version, std::string_view installer) const;

 private:
  static base::Result<ReleaseKey> own(void* pkey);  // takes an EVP_PKEY
  std::shared_ptr<void> key_;  // EVP_PKEY
  std::string public_b64_;
};

}  // namespace talvo::testserver
