// What the application object needs of the long-lived components around it,
// as small interfaces: production wires the real peer-link manager, toast
// list and audit log; tests wire fakes.
#pragma once

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"

namespace talvo::link {
class Link;
}

namespace talvo::app::core {

// The peer-link manager's operations the application calls.
class PeerLink {
 public:
  virtual ~PeerLink() = default;
  virtual base::Status Connect(const std::string& peer, const std::string& password,
                               std::vector<std::string> labels) = 0;
  virtual void Accept(const std::string& peer) = 0;
  virtual void Reject(const std::string& peer, const std::string& reason) = 0;
  virtual void Disconnect(const std::string& peer) = 0;
  virtual base::Status Send(const std::string& peer, const std::string& label, std::span<const uint8_t> data) = 0;
  virtual bool RequestKeyframe(const std::string& peer) = 0;
  virtual void RestartICE(const std::string& peer) = 0;
  virtual std::pair<int64_t, int64_t> VideoRxStats(const std::string& peer) = 0;
  virtual bool VideoAlive(const std::string& peer) = 0;
  virtual std::string Name(const std::string& peer) = 0;
  // Bytes still queued on the peer's channel `label`; 0 when unknown.
  virtual uint64_t BufferedAmount(const std::string& peer, const std::string& label) {
    (void)peer;
    (void)label;
    return 0;
  }
};

// The real manager behind the interface; it must outlive the adapter's users.
std::unique_ptr<PeerLink> LinkPeers(std::shared_ptr<link::Link> lnk);

enum class ToastKind { Info, Success, Warning, Error };

// The toast list: any task may push; the lock inside is the innermost one.
class Toaster {
 public:
  virtual ~Toaster() = default;
  virtual void Push(ToastKind kind, const std::string& text) = 0;
};

// The audit log: one line per call.
class AuditLog {
 public:
  virtual ~AuditLog() = default;
  virtual void Write(const std::string& line) = 0;
};

}  // namespace talvo::app::core
