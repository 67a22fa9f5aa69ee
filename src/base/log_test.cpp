/*
 * Catches log lines through a sink and checks their time prefix and line breaks.
 */
#include "base/log.h"

#include <gtest/gtest.h>

#include <regex>

namespace talvo::base {
namespace {

TEST(Log, LinePrefixAndSink) {
  std::vector<std::string> lines;
  SetLogSink([&](std::string_view l) { lines.emplace_back(l); });
  Logf("registrado como %q", "123456789");
  LogLine("ya con salto\n");
  SetLogSink(nullptr);
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_TRUE(std::regex_match(lines[0], std::regex(R"(\d{4}/\d\d/\d\d \d\d:\d\d:\d\d registrado como "123456789"\n)")))
      << lines[0];
  // The prefix takes 20 characters: 10 of date, a space, 8 of time, a space.
  EXPECT_EQ(lines[1].substr(20), "ya con salto\n");
}

}  // namespace
}  // namespace talvo::base
