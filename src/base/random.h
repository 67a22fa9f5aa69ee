// The secure random source. A failure to read it ends the process: no
// fixed or predictable value is ever used in its place.
#pragma once

#include <cstddef>
#include <cstdint>

namespace talvo::base {

void SecureRandomBytes(void* buf, size_t n);

// A uniformly random integer in [0, n); n must be above 0.
uint64_t SecureUniform(uint64_t n);

}  // namespace talvo::base
