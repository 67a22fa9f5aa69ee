// A connection taken for lost sooner than the stack's own time, for tests
// that wait for "failed".
#pragma once

#include <chrono>

#include "rtc/session.h"

namespace talvo::rtc::testing {

// Sessions made while it lives take a silent connection for lost after
// `after` rather than the stack's 15 s and more.
class QuickICEFailure {
 public:
  explicit QuickICEFailure(std::chrono::milliseconds after) { SetICEFailAfterForTesting(after); }
  ~QuickICEFailure() { SetICEFailAfterForTesting(std::chrono::milliseconds(0)); }
  QuickICEFailure(const QuickICEFailure&) = delete;
  QuickICEFailure& operator=(const QuickICEFailure&) = delete;
};

}  // namespace talvo::rtc::testing
