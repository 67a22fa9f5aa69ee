/*
 * Checks UsableCPUs() against the hardware thread count and under masks of one, two and three
 * CPUs.
 */
#include "base/cpus.h"

#include <gtest/gtest.h>

#include <thread>

#include "tests/support/affinity.h"

namespace talvo::base {
namespace {

TEST(UsableCPUs, FollowsTheAffinityMask) {
  const int all = UsableCPUs();
  ASSERT_GE(all, 1);
  EXPECT_LE(all, static_cast<int>(std::max(1u, std::thread::hardware_concurrency())));
  for (int n : {1, 2, 3}) {
    SCOPED_TRACE(n);
    testsupport::ScopedAffinity pinned(n);
    // A refused pin is accepted only when fewer than n CPUs are usable.
    if (!pinned.ok()) {
      EXPECT_LT(all, n) << "pinning to " << n << " CPUs was refused";
      continue;
    }
    EXPECT_EQ(UsableCPUs(), n);
  }
  EXPECT_EQ(UsableCPUs(), all);  // the mask is back
}

}  // namespace
}  // namespace talvo::base
