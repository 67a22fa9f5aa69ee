/*
 * Makes Ed25519 keys with OpenSSL and signs messages and releases with them. Generate and ForTests
 * both pass their raw key to own, which takes ownership and stores the encoded public half; Sign
 * then uses the held key, and SignRelease builds its message from Sha256Hex.
 */
#include "panelserver/release_key.h"

#include <openssl/evp.h>

#include <cstdint>
#include <vector>

#include "base/base64.h"

namespace talvo::testserver {

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), md, &n, EVP_sha256(), nullptr);
  static const char* kHex = "0123456789abcdef";
  std::string out;
  for (unsigned i = 0; i < n; ++i) {
    // The high half of the byte comes first, so 0xba becomes "ba"; the 32 bytes give 64
    // characters.
    out += kHex[md[i] >> 4];
    out += kHex[md[i] & 15];
  }
  return out;
}

base::Result<ReleaseKey> ReleaseKey::Generate() {
  EVP_PKEY* raw = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  if (!raw) return base::Fail("release key: Ed25519 key generation failed");
  return own(raw);
}

base::Result<ReleaseKey> ReleaseKey::ForTests() {
  static const uint8_t kSeed[32] = {0xf9, 0xf4, 0x24, 0xf7, 0xb6, 0xa5, 0xcf, 0x0e, 0x1d, 0x66, 0x9d,
                                    0x15, 0x40, 0xc6, 0xc1, 0x55, 0xfc, 0x5f, 0xfa, 0x6c, 0x75, 0x6e,
                                    0x70, 0x7e, 0x21, 0x97, 0x67, 0x4c, 0x19, 0xee, 0xf1, 0xa2};
  // For Ed25519 the raw private key is the 32-byte seed, from which the public half follows, so
  // every run gets the same pair.
  EVP_PKEY* raw = EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr, kSeed, sizeof(kSeed));
  if (!raw) return base::Fail("release key: the test key is unreadable");
  return own(raw);
}

base::Result<ReleaseKey> ReleaseKey::own(void* pkey) {
  auto* raw = static_cast<EVP_PKEY*>(pkey);
  ReleaseKey k;
  // Ownership is taken before the first step that can fail, so the early return below frees the
  // key too. Copies of a ReleaseKey share it.
  k.key_ = std::shared_ptr<void>(raw, [](void* p) { EVP_PKEY_free(static_cast<EVP_PKEY*>(p)); });
  std::vector<uint8_t> pub(32);
  size_t len = pub.size();
  // `len` carries the buffer size in and the written size out.
  if (EVP_PKEY_get_raw_public_key(raw, pub.data(), &len) != 1 || len != 32)
    return base::Fail("release key: public key unreadable");
  k.public_b64_ = base::Base64Encode(pub);
  return k;
}

std::string ReleaseKey::Sign(std::string_view message) const {
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  std::vector<uint8_t> sig(64);
  size_t len = sig.size();
  // Ed25519 hashes the message itself, so no digest is named and the whole message goes in with
  // one call. Any failure gives an empty string.
  if (!ctx || EVP_DigestSignInit(ctx.get(), nullptr, nullptr, nullptr, static_cast<EVP_PKEY*>(key_.get())) != 1 ||
      EVP_DigestSign(ctx.get(), sig.data(), &len, reinterpret_cast<const unsigned char*>(message.data()),
                     message.size()) != 1)
    return {};
  sig.resize(len);
  return base::Base64Encode(sig);
}

std::string ReleaseKey::SignRelease(std::string_view version, std::string_view installer) const {
  // For "1.0.0" the signed text is 5 + 1 + 64 = 70 bytes, however large the installer is.
  return Sign(std::string(version) + "\n" + Sha256Hex(installer));
}

}  // namespace talvo::testserver
