/*
 * Fills the buffer from the system's preferred generator, in pieces because the length parameter
 * is a ULONG, narrower than size_t on 64-bit Windows.
 */
#include <windows.h>
#include <bcrypt.h>

#include "base/log.h"
#include "base/random.h"

namespace talvo::base {

void SecureRandomBytes(void* buf, size_t n) {
  auto* p = static_cast<unsigned char*>(buf);
  while (n > 0) {
    ULONG chunk = n > 0x40000000 ? 0x40000000 : static_cast<ULONG>(n);
    if (BCryptGenRandom(nullptr, p, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG) != 0)
      FatalLine("fuente aleatoria segura no disponible");
    p += chunk;
    n -= chunk;
  }
}

}  // namespace talvo::base
