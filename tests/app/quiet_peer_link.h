// A peer link that connects nothing: every call succeeds and does nothing,
// and every peer goes by one name. Tests derive from it to note the calls
// they look at.
#pragma once

#include <string>
#include <utility>
#include <vector>

#include "app/core/seams.h"

namespace talvo::app::testing {

class QuietPeerLink : public core::PeerLink {
 public:
  explicit QuietPeerLink(std::string name = "Oficina") : name_(std::move(name)) {}
  base::Status Connect(const std::string&, const std::string&, std::vector<std::string>) override { return {}; }
  void Accept(const std::string&) override {}
  void Reject(const std::string&, const std::string&) override {}
  void Disconnect(const std::string&) override {}
  base::Status Send(const std::string&, const std::string&, std::span<const uint8_t>) override { return {}; }
  bool RequestKeyframe(const std::string&) override { return false; }
  void RestartICE(const std::string&) override {}
  std::pair<int64_t, int64_t> VideoRxStats(const std::string&) override { return {0, 0}; }
  bool VideoAlive(const std::string&) override { return true; }
  std::string Name(const std::string&) override { return name_; }

 private:
  std::string name_;
};

}  // namespace talvo::app::testing
