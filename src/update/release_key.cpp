// The release-signing public key of this build (the CMake setting
// TALVO_RELEASE_PUBLIC_KEY).
#include "update/internal.h"

#ifndef TALVO_RELEASE_PUBLIC_KEY
#error "TALVO_RELEASE_PUBLIC_KEY is not defined"
#endif

namespace talvo::update::internal {

std::string ReleaseKeyText() { return TALVO_RELEASE_PUBLIC_KEY; }

}  // namespace talvo::update::internal
