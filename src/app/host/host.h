// The host side of the application object and the services around its
// sessions: password-less connection requests and the connection-request
// screen, who is connected (closed sessions, kicks), clipboard sync in both
// directions, files dropped on the window, and the inactivity check.
//
// Every field lives in the application object (or here, marked "mu") under
// its lock `mu_`; peer-link, sharing, clipboard, tray, audit and settings
// calls are made after releasing it. Toasts may be pushed under it.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <istream>
#include <map>
#include <set>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "app/core/app.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/format.h"
#include "base/thread_rules.h"
#include "config/config.h"
#include "control/msg.h"
#include "ui/theme.h"
#include "ui/widget.h"

namespace talvo::app::host {

// The sharing engine's operation used here: ends sharing to `peer`
// (unknown peers are ignored).
class Sharing {
 public:
  virtual ~Sharing() = default;
  virtual void Stop(const std::string& peer) = 0;
};

// The local clipboard's Unicode text.
class Clipboard {
 public:
  virtual ~Clipboard() = default;
  // The text; none when the clipboard cannot be read or holds no text.
  virtual std::optional<std::string> Get() = 0;
  virtual base::Status Set(const std::string& text) = 0;
};

// How long a connection request waits for the person at the host.
inline constexpr std::chrono::seconds kConfirmTimeout{30};
// The clipboard poll's period.
inline constexpr std::chrono::milliseconds kClipPeriod{700};
// The inactivity check's period.
inline constexpr std::chrono::seconds kInactivityPeriod{10};
// The longest clipboard text taken from a peer, and the chunks it needs; a
// transfer announcing more chunks is dropped before anything is allocated.
// Chunks larger than announced count against the same limit in Base64 characters.
inline constexpr size_t kMaxClipBytes = 16u << 20;
inline constexpr size_t kMaxClipChars = 4 * ((kMaxClipBytes + 2) / 3);
inline constexpr int kMaxClipChunks =
    static_cast<int>((kMaxClipChars + control::kClipChunkChars - 1) / control::kClipChunkChars);

struct Deps {
  Sharing* share = nullptr;    // skipped when null
  Clipboard* clip = nullptr;   // no clipboard sync when null
  // Saves a copy of the settings; config::Save when empty.
  std::function<base::Status(config::Config)> save;
};

class Host {
 public:
  Host(core::App& app, Deps deps);
  // Cancels the file transfers still running and waits for their tasks.
  ~Host();
  Host(const Host&) = delete;
  Host& operator=(const Host&) = delete;

  // Puts the drop handling and the request label's refresh into the
  // application's tick (after whatever hooks are already there).
  void Install();

  // ---- Connection requests ---------------------------------------------
  // A password-less request of `peer`, announced as `name`.
  void askAuth(const std::string& peer, const std::string& name);
  void acceptAuth();
  void acceptAuthAlways();
  void rejectAuth();
  // With `mu_` held: the request text with its countdown.
  std::string pendingRequestTextLocked();
  static std::string requestText(const std::string& peer, const std::string& name, base::Clock::TimePoint deadline,
                                 base::Clock::TimePoint now);
  // The connection-request screen; its request label is kept for the tick.
  std::shared_ptr<ui::Container> buildConfirm(const ui::theme& th);
  // The tick's part: the request label shows the request while one is pending.
  void refreshConfirm(const core::App::Labels& l);
  std::shared_ptr<ui::Text> requestLabel() const { return reqLabel_; }

  // ---- Sessions ----------------------------------------------------------
  void onPeerClosed(const std::string& peer);
  void kickController(const std::string& peer);
  void kickAllControllers();

  // ---- Clipboard ---------------------------------------------------------
  // Polls the clipboard every `period` until `st` is stopped.
  void clipLoop(std::stop_token st, std::chrono::nanoseconds period);
  // One poll: sends a changed text to every active peer, and again to those
  // it could not reach yet (a session whose channels are still opening).
  void clipPoll();
  void onClipboard(const std::string& peer, const control::Msg& m);
  // Drops what is kept for a peer whose session ended: its unfinished
  // clipboard transfer. Installed as the application's sessionEnded hook.
  void forgetPeer(const std::string& peer);

  // ---- File drop ---------------------------------------------------------
  void handleDrop(const std::vector<std::string>& paths);
  // With `mu_` held: the peer dropped files go to, "" when none.
  std::string dropTargetLocked();
  // Sends one file of `size` bytes read from `in`, reporting in the
  // transfer text and a toast.
  // `unchanged` says whether the file is still as it was when `size` was
  // taken; may be empty.
  void sendFile(const std::string& peer, uint32_t id, const std::string& name, std::istream& in, int64_t size,
                std::function<base::Status()> unchanged = nullptr);
  template <class... A>
  void setXfer(std::string_view fmt, const A&... args) {
    setXferText(base::Sprintf(fmt, args...));
  }
  void setXferText(std::string text);
  static std::string pct(int64_t done, int64_t total);
  // Waits until every file transfer started so far has ended (for tests).
  void waitTransfers();

  // ---- Inactivity --------------------------------------------------------
  // Every 10 s: ends viewing after the configured idle minutes.
  void inactivityLoop(std::stop_token st);

 private:
  struct clipBuf {
    int64_t id = 0;
    std::vector<std::optional<std::string>> parts;
    int have = 0;
    size_t chars = 0;  // Base64 characters held
  };
  struct task {
    std::atomic<bool> done{false};
    std::jthread th;
  };
  // Takes the pending request; restores the previous screen.
  std::string takePendingLocked();
  void toast(core::ToastKind k, const std::string& text);
  void audit(const std::string& line);
  base::Status save(config::Config c);

  core::App& app_;
  Deps deps_;
  std::shared_ptr<ui::Text> reqLabel_;
  std::map<std::string, clipBuf> clipAsm_;  // [mu] reassembly per peer
  std::set<std::string> clipUnsent_;        // [mu] active peers still owed the last local text

  std::stop_source stop_;  // the transfers' context
  base::Mutex tasksMu_;
  std::vector<std::unique_ptr<task>> tasks_;  // [tasksMu]
};

}  // namespace talvo::app::host
