// Something to do however a scope is left, an assertion's early return
// included (a test's driver task ending the game loop it drives, say).
#pragma once

#include <utility>

namespace talvo::testsupport {

template <class F>
class AtScopeEnd {
 public:
  explicit AtScopeEnd(F f) : f_(std::move(f)) {}
  ~AtScopeEnd() { f_(); }
  AtScopeEnd(const AtScopeEnd&) = delete;
  AtScopeEnd& operator=(const AtScopeEnd&) = delete;

 private:
  F f_;
};

}  // namespace talvo::testsupport
