// Pieces of the release client that its tests reach directly.
#pragma once

#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "update/checker.h"

namespace talvo::update::internal {

// SHA-256 of the file as 64 lower-case hexadecimal characters, read in chunks.
base::Result<std::string> sha256File(const std::string& path);
// A 32-byte Ed25519 public key from standard Base64.
base::Result<std::vector<uint8_t>> decodeB64PublicKey(std::string_view b64);
// The built-in release-signing key.
base::Result<std::vector<uint8_t>> ReleasePublicKey();
// The signed message: version, a line feed, the lower-case digest.
std::string signMessage(std::string_view version, std::string_view sha256Hex);
base::Status verificarConClave(const std::string& ruta, const Release& rel, const std::vector<uint8_t>& key);

// The built-in key text. The program links the build setting's value
// (release_key.cpp); tests link a replacement they can set
// (release_key_for_test.cpp).
std::string ReleaseKeyText();

// Go's url.QueryEscape.
std::string QueryEscape(std::string_view s);
// Whether two absolute URLs have the same scheme, host and port.
bool SameOrigin(const std::string& a, const std::string& b);

// Counts the bytes written to the download and reports them.
struct progressWriter {
  int64_t total = 0;
  int64_t hecho = 0;
  ProgressFunc progreso;
  // Counts `n` bytes just written.
  void Write(int64_t n) {
    hecho += n;
    if (progreso) progreso(hecho, total);
  }
};

}  // namespace talvo::update::internal
