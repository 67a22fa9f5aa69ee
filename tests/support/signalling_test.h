// A test of installations that meet through the loopback signalling server,
// with WebRTC on loopback candidates and every log line recorded.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <string_view>

#include "base/log.h"
#include "rtc/session.h"
#include "signalserver/signal_server.h"
#include "tests/support/record.h"

namespace talvo::testsupport {

class SignallingTest : public ::testing::Test {
 protected:
  void SetUp() override {
    rtc::SetLoopbackCandidatesForTesting(true);
    base::SetLogSink([this](std::string_view line) { logs_.Add(std::string(line)); });
    auto s = testserver::SignalServer::Start();
    ASSERT_TRUE(s) << s.error().text();
    server_ = std::move(*s);
  }
  // A derived test ends its installations first, then calls this.
  void TearDown() override { base::SetLogSink(nullptr); }

  Record logs_;
  std::unique_ptr<testserver::SignalServer> server_;
};

}  // namespace talvo::testsupport
