#include "base/random.h"

namespace talvo::base {

uint64_t SecureUniform(uint64_t n) {
  // Rejection sampling: values of the incomplete last block of n would bias the result.
  const uint64_t limit = UINT64_MAX - UINT64_MAX % n;
  for (;;) {
    uint64_t v;
    SecureRandomBytes(&v, sizeof v);
    if (v < limit) return v % n;
  }
}

}  // namespace talvo::base
