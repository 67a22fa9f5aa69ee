// The system's trusted root certificates for TLS connections. Internal to
// the client module.
#pragma once

typedef struct ssl_ctx_st SSL_CTX;

namespace talvo::client {

#ifdef _WIN32
// Adds the certificates of Windows' "ROOT" store to the context's trust
// store: OpenSSL's default paths name a folder of the build machine there.
// Returns how many were added.
int AddSystemRoots(SSL_CTX* ctx);
#else
// OpenSSL's default paths are the system's.
inline int AddSystemRoots(SSL_CTX*) { return 0; }
#endif

}  // namespace talvo::client
