// The password-authenticated key exchange between a viewer and a host
// (SPAKE2 over the SIEC255 curve), the MAC that binds a DTLS fingerprint to
// the exchanged key, and the host's lock-out after failed attempts.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace talvo::link {

// Role 0 starts the exchange ("pake_a"), role 1 answers it ("pake_b").
enum class PakeRole { kInitiator = 0, kResponder = 1 };

using PakeKey = std::array<uint8_t, 32>;

// One side of one exchange. Both sides obtain the same key when they used
// the same password; the exchange itself confirms nothing.
class Pake;

namespace internal {
// Starts with `scalar` (big-endian, taken mod N; not zero) as the secret
// instead of a random one, for tests that compare messages with known values.
base::Result<Pake> StartWithScalar(std::string_view password, PakeRole role, std::span<const uint8_t> scalar);
}  // namespace internal

class Pake {
 public:
  // Draws this side's secret scalar. Fails only when the random source does.
  static base::Result<Pake> Start(std::string_view password, PakeRole role);

  Pake(Pake&&) noexcept;
  Pake& operator=(Pake&&) noexcept;
  ~Pake();

  // This side's message: the JSON object of 21 members, coordinates as
  // plain decimal integers. The responder's repeats the initiator's X.
  std::string Message() const;

  // Applies the peer's message. Errors: "can't have its own role",
  // "X values not on curve" (responder), "Y values not on curve"
  // (initiator), or a text on a message that is not of the expected form.
  base::Status Update(std::string_view peer_message);

  // The 32-byte key; "session key not generated" before a successful Update.
  base::Result<PakeKey> Key() const;

 private:
  struct State;
  explicit Pake(std::unique_ptr<State> s);
  friend base::Result<Pake> internal::StartWithScalar(std::string_view, PakeRole, std::span<const uint8_t>);
  // Start's work for one scalar; nullopt when the scalar is zero mod N or
  // gives the point at infinity.
  static base::Result<std::optional<Pake>> startWith(std::string_view password, PakeRole role,
                                                     std::span<const uint8_t> scalar);
  std::unique_ptr<State> s_;
};

// Overwrites the bytes of a secret (a password, a key) in place, in a way the
// compiler does not leave out.
void Wipe(std::span<uint8_t> secret);
inline void Wipe(std::string& secret) { Wipe(std::span(reinterpret_cast<uint8_t*>(secret.data()), secret.size())); }

// HMAC-SHA-256 keyed with `key` over the fixed label and the fingerprint text.
std::array<uint8_t, 32> fpMAC(const PakeKey& key, std::string_view fingerprint);

// True only when `received` has 32 bytes that equal fpMAC(key, fingerprint);
// the comparison takes the same time wherever the bytes differ.
bool verifyFpMAC(const PakeKey& key, std::string_view fingerprint, std::span<const uint8_t> received);

// The count of consecutive failed attempts and the time before which new
// exchanges are refused: 2^(n-1) s after the n-th failure, 60 s from the 7th.
class AuthLockout {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;

  void NoteFailure(TimePoint now);
  void NoteSuccess();
  bool Locked(TimePoint now) const;

  int failures() const { return failures_; }
  std::optional<TimePoint> until() const { return until_; }

  // The lock-out that follows the n-th consecutive failure (n >= 1).
  static std::chrono::seconds DurationFor(int n);

 private:
  int failures_ = 0;
  std::optional<TimePoint> until_;
};

}  // namespace talvo::link
