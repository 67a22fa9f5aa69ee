/*
 * Builds a throwaway self-signed certificate in memory with OpenSSL and returns it and its key as
 * PEM text. The key is made first, the certificate's fields and extensions are filled in around
 * it, and signing comes last because the signature covers them. Owning pointers release the
 * OpenSSL objects on the early failure returns too.
 */
#include "signalserver/test_cert.h"

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>

#include <memory>

namespace talvo::testserver {
namespace {

template <class T, void (*F)(T*)>
struct Deleter {
  void operator()(T* p) const { F(p); }
};
using PKey = std::unique_ptr<EVP_PKEY, Deleter<EVP_PKEY, EVP_PKEY_free>>;
using Cert = std::unique_ptr<X509, Deleter<X509, X509_free>>;
using Bio = std::unique_ptr<BIO, Deleter<BIO, BIO_free_all>>;
using Ext = std::unique_ptr<X509_EXTENSION, Deleter<X509_EXTENSION, X509_EXTENSION_free>>;

// Copies the bytes out, since the pointer obtained here refers to memory the BIO still owns.
std::string drain(BIO* bio) {
  char* data = nullptr;
  long n = BIO_get_mem_data(bio, &data);
  return std::string(data, static_cast<size_t>(n));
}

// The certificate is both issuer and subject in the context, as it signs itself. X509_add_ext
// stores a copy, so `ext` still frees its own.
bool addExt(X509* cert, int nid, const std::string& value) {
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, cert, cert, nullptr, nullptr, 0);
  Ext ext(X509V3_EXT_conf_nid(nullptr, &ctx, nid, value.c_str()));
  return ext && X509_add_ext(cert, ext.get(), -1) == 1;
}

}  // namespace

base::Result<TestCert> MakeTestCert(const std::vector<std::string>& dns_names, const std::vector<std::string>& ips) {
  PKey key(EVP_EC_gen("P-256"));
  if (!key) return base::Fail("test certificate: key generation failed");
  Cert cert(X509_new());
  // Versions count from zero: 2 means X.509 v3, which extensions require.
  X509_set_version(cert.get(), 2);
  ASN1_INTEGER_set(X509_get_serialNumber(cert.get()), 1);
  X509_gmtime_adj(X509_getm_notBefore(cert.get()), -3600);
  X509_gmtime_adj(X509_getm_notAfter(cert.get()), 24 * 3600);
  X509_set_pubkey(cert.get(), key.get());
  X509_NAME* name = X509_get_subject_name(cert.get());
  std::string cn = dns_names.empty() ? "talvo test" : dns_names.front();
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                             0);
  // Copies the subject, so the CN must already be in it.
  X509_set_issuer_name(cert.get(), name);
  std::string san;
  for (const auto& d : dns_names) san += (san.empty() ? "" : ",") + std::string("DNS:") + d;
  for (const auto& ip : ips) san += (san.empty() ? "" : ",") + std::string("IP:") + ip;
  if (!addExt(cert.get(), NID_basic_constraints, "critical,CA:TRUE") ||
      (!san.empty() && !addExt(cert.get(), NID_subject_alt_name, san)))
    return base::Fail("test certificate: extensions refused");
  if (X509_sign(cert.get(), key.get(), EVP_sha256()) == 0) return base::Fail("test certificate: signing failed");

  TestCert out;
  Bio cbio(BIO_new(BIO_s_mem()));
  Bio kbio(BIO_new(BIO_s_mem()));
  if (PEM_write_bio_X509(cbio.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(kbio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
    return base::Fail("test certificate: PEM encoding failed");
  out.cert_pem = drain(cbio.get());
  out.key_pem = drain(kbio.get());
  return out;
}

}  // namespace talvo::testserver
