/*
 * Decides whether a downloaded installer is the one the release key signed. Verificar decodes the
 * built-in key, then verificarConClave hashes the file, compares the digest with the record's and
 * checks the Ed25519 signature over version and digest. A bad key, digest or signature deletes the
 * file; a file that cannot be read is left where it is.
 */
#include <openssl/evp.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <system_error>

#include "base/base64.h"
#include "base/format.h"
#include "base/path.h"
#include "update/checker.h"
#include "update/internal.h"

namespace talvo::update {
namespace internal {
namespace {

// The error_code overload does not throw when the removal fails, so the caller's own error is
// still the one reported.
void removeQuietly(const std::string& ruta) {
  std::error_code ec;
  std::filesystem::remove(base::PathFromUTF8(ruta), ec);
}

// Ignores letter case, so "AB" equals "ab". The casts are needed because tolower is undefined for
// negative values other than EOF, which a plain char may hold.
bool equalFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i]))) return false;
  return true;
}

}  // namespace

base::Result<std::string> sha256File(const std::string& path) {
  base::File f = base::OpenFile(base::PathFromUTF8(path), "rb");
  if (!f) return base::Fail(base::Errorf("update: abriendo %s: %w", path, base::Error(std::strerror(errno))));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
  if (!ctx || EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr) != 1)
    return base::Fail(base::Errorf("update: leyendo %s: %w", path, base::Error("SHA-256 no disponible")));
  std::vector<unsigned char> buf(64 * 1024);
  for (;;) {
    size_t n = std::fread(buf.data(), 1, buf.size(), f.get());
    if (n > 0) EVP_DigestUpdate(ctx.get(), buf.data(), n);
    // A short read means the end of the file or an error, and ferror tells them apart. A file of
    // exactly 64 KiB needs a second read, of 0 bytes, to end the loop.
    if (n < buf.size()) {
      if (std::ferror(f.get()))
        return base::Fail(base::Errorf("update: leyendo %s: %w", path, base::Error(std::strerror(errno))));
      break;
    }
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(ctx.get(), md, &len);
  static const char* kHex = "0123456789abcdef";
  std::string hex;
  for (unsigned i = 0; i < len; ++i) {
    // High four bits first: the byte 0xAB gives "ab".
    hex += kHex[md[i] >> 4];
    hex += kHex[md[i] & 15];
  }
  return hex;
}

base::Result<std::vector<uint8_t>> decodeB64PublicKey(std::string_view b64) {
  auto key = base::Base64Decode(b64);
  if (!key) return base::Fail(key.error());
  if (key->size() != 32) return base::Fail("update: longitud de clave pública inválida");
  return key;
}

base::Result<std::vector<uint8_t>> ReleasePublicKey() { return decodeB64PublicKey(ReleaseKeyText()); }

// The signer must build the same bytes: for 1.0.15 that is "1.0.15", one line feed and the 64
// digits, with no line feed at the end.
std::string signMessage(std::string_view version, std::string_view sha256Hex) {
  return std::string(version) + "\n" + std::string(sha256Hex);
}

base::Status verificarConClave(const std::string& ruta, const Release& rel, const std::vector<uint8_t>& key) {
  auto digest = sha256File(ruta);
  if (!digest) return base::Fail(digest.error());
  if (!equalFold(*digest, rel.sha256)) {
    removeQuietly(ruta);
    return base::Fail(base::Errorf("update: sha256 no coincide para la versión %s", rel.version));
  }
  auto sig = base::Base64Decode(rel.signature);
  if (!sig) {
    removeQuietly(ruta);
    return base::Fail("update: firma ilegible");
  }
  // Uses the digest computed from the file, which is lower case; rel.sha256 may be upper case and
  // would then give another message.
  std::string msg = signMessage(rel.version, *digest);
  bool ok = false;
  // An Ed25519 signature has 64 bytes and a public key 32; other sizes leave `ok` false and end as
  // "firma inválida".
  if (sig->size() == 64 && key.size() == 32) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, key.data(), key.size()), EVP_PKEY_free);
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // Ed25519 does its own hashing, so no digest type is given. The comparison with 1 matters
    // because OpenSSL can report an error as a negative number, which would count as true.
    ok = pkey && ctx && EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) == 1 &&
         EVP_DigestVerify(ctx.get(), sig->data(), sig->size(), reinterpret_cast<const unsigned char*>(msg.data()),
                          msg.size()) == 1;
  }
  if (!ok) {
    removeQuietly(ruta);
    return base::Fail(base::Errorf("update: firma inválida para la versión %s", rel.version));
  }
  return {};
}

}  // namespace internal

base::Status Verificar(const std::string& ruta, const Release& rel) {
  auto key = internal::ReleasePublicKey();
  // Without a key nothing can be checked, so the file is removed before it is even read.
  if (!key) {
    internal::removeQuietly(ruta);
    return base::Fail("update: clave pública de release inválida (build corrupta)");
  }
  return internal::verificarConClave(ruta, rel, *key);
}

}  // namespace talvo::update
