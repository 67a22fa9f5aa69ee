// Test helpers: environment variables set for one scope and a fresh folder.
#pragma once

#include "tests/support/scratch.h"

namespace talvo::config::testing {

using testsupport::getEnv;
using testsupport::putEnv;
using testsupport::ScopedEnv;
using testsupport::TempDir;

}  // namespace talvo::config::testing
