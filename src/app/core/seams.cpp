/*
 * Adapts the real link::Link to the abstract PeerLink interface by forwarding each call unchanged,
 * so that the application can work through the interface alone and have the link replaced by
 * another implementation.
 */
#include "app/core/seams.h"

#include "link/link.h"

namespace talvo::app::core {
namespace {

class linkPeers final : public PeerLink {
 public:
  explicit linkPeers(std::shared_ptr<link::Link> l) : l_(std::move(l)) {}
  base::Status Connect(const std::string& peer, const std::string& password,
                       std::vector<std::string> labels) override {
    return l_->Connect(peer, password, std::move(labels));
  }
  void Accept(const std::string& peer) override { l_->Accept(peer); }
  void Reject(const std::string& peer, const std::string& reason) override { l_->Reject(peer, reason); }
  void Disconnect(const std::string& peer) override { l_->Disconnect(peer); }
  base::Status Send(const std::string& peer, const std::string& label, std::span<const uint8_t> data) override {
    return l_->Send(peer, label, data);
  }
  bool RequestKeyframe(const std::string& peer) override { return l_->RequestKeyframe(peer); }
  void RestartICE(const std::string& peer) override { l_->RestartICE(peer); }
  std::pair<int64_t, int64_t> VideoRxStats(const std::string& peer) override { return l_->VideoRxStats(peer); }
  bool VideoAlive(const std::string& peer) override { return l_->VideoAlive(peer); }
  std::string Name(const std::string& peer) override { return l_->Name(peer); }
  // Overrides the base class's default of 0 with the link's own figure.
  uint64_t BufferedAmount(const std::string& peer, const std::string& label) override {
    return l_->BufferedAmount(peer, label);
  }

 private:
  // Shared ownership: the Link stays alive at least as long as this adapter, even if the creator
  // drops its own pointer.
  std::shared_ptr<link::Link> l_;
};

}  // namespace

// The caller owns the returned adapter and sees only the interface, since the class is local to
// this source.
std::unique_ptr<PeerLink> LinkPeers(std::shared_ptr<link::Link> lnk) {
  return std::make_unique<linkPeers>(std::move(lnk));
}

}  // namespace talvo::app::core
