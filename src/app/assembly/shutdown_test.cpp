/*
 * Checks the order of the shutdown steps and the length of the wait by having each step append to
 * one shared list.
 */
#include "app/assembly/shutdown.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talvo::app::assembly {
namespace {

TEST(Shutdown, StepsRunInOrderWithTheGraceBeforeTheContextEnds) {
  std::vector<std::string> got;
  // The injected sleep records its argument and returns at once, so no real wait happens.
  Shutdown({
      .stopTray = [&] { got.push_back("tray"); },
      .disconnectAll = [&] { got.push_back("goodbyes"); },
      .sleep = [&](std::chrono::milliseconds d) { got.push_back("wait " + std::to_string(d.count()) + "ms"); },
      .cancelContext = [&] { got.push_back("cancel"); },
      .stopDecoder = [&] { got.push_back("decoder"); },
      .closeAudit = [&] { got.push_back("audit"); },
  });
  EXPECT_EQ(got, (std::vector<std::string>{"tray", "goodbyes", "wait 250ms", "cancel", "decoder", "audit"}));
}

}  // namespace
}  // namespace talvo::app::assembly
