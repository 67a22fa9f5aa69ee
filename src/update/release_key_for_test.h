// Tests only: the release-signing key that Verificar trusts, set at run time.
// Linked instead of the build setting's key (release_key.cpp), never into the
// program.
#pragma once

#include <string>

namespace talvo::update::testing {

// Replaces the key text (standard Base64) that ReleasePublicKey decodes.
void SetReleaseKeyText(std::string b64);

}  // namespace talvo::update::testing
