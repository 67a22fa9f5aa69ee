// wincrypt.h before OpenSSL: OpenSSL undoes its clashing names.
#include <windows.h>
#include <wincrypt.h>

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include "client/roots.h"

namespace talvo::client {

int AddSystemRoots(SSL_CTX* ctx) {
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  if (!store) return 0;
  X509_STORE* trust = SSL_CTX_get_cert_store(ctx);
  int added = 0;
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c;
       c = CertEnumCertificatesInStore(store, c)) {
    // d2i_X509 moves the pointer it is given past the parsed bytes, so it gets a copy and the
    // context's own pointer stays unchanged.
    const unsigned char* der = c->pbCertEncoded;
    X509* x = d2i_X509(nullptr, &der, static_cast<long>(c->cbCertEncoded));
    if (!x) continue;
    if (X509_STORE_add_cert(trust, x) == 1) ++added;
    // The trust store holds its own reference, so this one is released whether or not the
    // certificate was added.
    X509_free(x);
  }
  CertCloseStore(store, 0);
  return added;
}

}  // namespace talvo::client
