// Receiving files over the "file" data channels of every session: each file
// is written under a safe, unique name in the received-files folder, as a
// ".part" file renamed when its end mark arrives with every announced byte.
// The receiver keeps a record of each ".part" file it has open, apart from
// the folder, so that the ones a killed process left can be told from the
// files that were there or arrived whole, whatever their names.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <utility>

#include "base/clock.h"
#include "base/thread_rules.h"
#include "filexfer/file.h"
#include "filexfer/names.h"

namespace talvo::filexfer {

// Open transfers one peer may hold at a time; further offers are refused.
inline constexpr size_t kMaxOpenPerPeer = 256;
// A transfer that receives no frame for this long has stopped arriving: it
// is ended and its ".part" file removed.
inline constexpr std::chrono::seconds kStallTimeout{60};
// How often ExpireLoop looks for such transfers.
inline constexpr std::chrono::seconds kStallCheck{5};

struct ReceiverConfig {
  std::filesystem::path dir;  // the received-files folder, created when needed
  // The folder of the records of the open ".part" files, created when needed;
  // none are kept when empty. One folder for every process of the user.
  std::filesystem::path records;
  // Called after each chunk with the bytes written so far and the announced size; may be empty.
  std::function<void(uint32_t id, const std::string& name, int64_t received, int64_t size)> progress;
  // Called when a complete file has its final name; may be empty.
  std::function<void(uint32_t id, const std::string& name, const std::filesystem::path& path)> done;
  // Called when a transfer ends without its file (its session ended, it
  // stopped arriving, a write failed, a size did not match) with the reason;
  // not while the receiver itself is destroyed; may be empty.
  std::function<void(uint32_t id, const std::string& name, const std::string& why)> failed;
  size_t max_open_per_peer = kMaxOpenPerPeer;
  base::Clock* clock = &base::SystemClock();
  std::chrono::nanoseconds stall_timeout = kStallTimeout;
  CreateFileFn create_file = CreatePartFile;  // tests put failing files here
};

// Removes the ".part" files that transfers cut short (a receiver killed, a
// machine switched off) left behind: those that the records in `records`
// name, that are still the very files recorded and that no running transfer
// of any process holds open. Nothing else is removed, whatever its name.
// Logs each file removed or kept. Runs before the receiver of the process
// takes any offer.
void RemoveStaleParts(const std::filesystem::path& records);

// One receiver per process. Handle may run for several peers at once; the
// frames of one peer arrive in order on one task. Callbacks run with no lock
// held. A transfer that fails (write error, size mismatch) leaves no file
// behind and never reaches `done`; each failure is logged and told to `failed`.
class Receiver {
 public:
  explicit Receiver(ReceiverConfig cfg);
  Receiver(const Receiver&) = delete;
  Receiver& operator=(const Receiver&) = delete;
  ~Receiver();

  // Handles one message of the "file" channel from `peer`. Malformed frames
  // and frames of unknown transfers are ignored.
  void Handle(std::string_view peer, std::span<const uint8_t> msg);
  void Handle(std::string_view peer, std::string_view msg) {
    Handle(peer, std::span(reinterpret_cast<const uint8_t*>(msg.data()), msg.size()));
  }

  // Ends every open transfer of `peer`, removing its ".part" file; for a
  // session that ended before its transfers did, once its "file" channel
  // delivers no more messages.
  void DropPeer(std::string_view peer);

  // Ends every transfer that has received no frame for the stall time-out,
  // removing its ".part" file: a sender that stopped (its file changed, its
  // task ended) or a session whose end was not reported.
  void ExpireStalled();
  // Runs ExpireStalled every `period` until `st` is stopped.
  void ExpireLoop(std::stop_token st, std::chrono::nanoseconds period = kStallCheck);

 private:
  struct Transfer;
  using Key = std::pair<std::string, uint32_t>;

  void open(std::string_view peer, std::span<const uint8_t> json);
  void write(std::string_view peer, uint32_t id, std::span<const uint8_t> data);
  void finish(std::string_view peer, uint32_t id);
  // Renames the ".part" file of `t` to its final name, or to the next free
  // one when something outside took that name meanwhile. Needs names_mu_.
  base::Status moveIntoPlace(Transfer& t);
  // Whether an open transfer holds a path (final or ".part"). Needs names_mu_.
  ReservedFn reservedFn() const;
  // Closes `t` and removes its ".part" file, once; logs `why`.
  void discard(Transfer& t, const std::string& why, bool report = true);
  // Writes the record of the ".part" file of `t`, just created and still
  // open; a transfer without one only leaves its file behind if killed.
  void keepRecord(Transfer& t);
  // Removes the record of `t`, before its ".part" file is closed. Needs t.mu.
  void dropRecord(Transfer& t);
  // Removes the table entry of `t` unless another transfer took its key.
  void forget(const Key& key, const Transfer* t);

  const ReceiverConfig cfg_;
  static constexpr int kNumberedTries = 9999;
  static constexpr int kRenameTries = 3;

  base::Mutex names_mu_;  // choosing a free name, creating it and renaming onto names
  // The final and ".part" paths of the open transfers, kept out of the names
  // given to others; guarded by names_mu_.
  std::set<std::filesystem::path> reserved_;
  base::Mutex mu_;        // guards files_ only
  std::map<Key, std::shared_ptr<Transfer>> files_;
};

}  // namespace talvo::filexfer
