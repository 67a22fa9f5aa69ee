/*
 * Fills the buffer from OpenSSL's generator, in pieces because RAND_bytes takes its length as an
 * int; a failure ends the process.
 */
#include <openssl/rand.h>

#include <climits>

#include "base/log.h"
#include "base/random.h"

namespace talvo::base {

void SecureRandomBytes(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    int chunk = n > INT_MAX ? INT_MAX : static_cast<int>(n);
    if (RAND_bytes(p, chunk) != 1) FatalLine("fuente aleatoria segura no disponible");
    p += chunk;
    n -= chunk;
  }
}

}  // namespace talvo::base
