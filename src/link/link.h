// The peer-link manager: one per process, viewer and host at once. It turns
// the application's intentions into signals to peers and the peers' signals
// into sessions and events, with a 45 s watchdog on every connection attempt,
// ICE restarts after failures, and the password handshake with its lock-out.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/thread_rules.h"
#include "link/pake.h"
#include "protocol/protocol.h"
#include "rtc/session.h"

namespace talvo::client {
class Client;
}

namespace talvo::link {

// What the Link needs of one WebRTC session (rtc::Session in production).
class PeerSession {
 public:
  virtual ~PeerSession() = default;
  virtual void SetCallbacks(rtc::Callbacks cb) = 0;
  virtual base::Status Offer(std::vector<std::string> labels) = 0;
  virtual base::Status Restart() = 0;
  virtual base::Status HandleSignal(const protocol::Signal& sig) = 0;
  virtual base::Status SendData(const std::string& label, std::span<const uint8_t> data) = 0;
  virtual uint64_t BufferedAmount(const std::string& label) = 0;
  virtual base::Status Close() = 0;
  virtual bool RequestKeyframe() = 0;
  virtual std::pair<int64_t, int64_t> VideoRxStats() = 0;
  virtual bool VideoAlive() = 0;
  virtual double RTTms() = 0;
};

// Makes one session for a peer with its configuration and send function.
using SessionFactory =
    std::function<base::Result<std::shared_ptr<PeerSession>>(rtc::Config, std::string peer, rtc::SendFunc)>;

// Hands one envelope to the signalling client, without waiting.
using EnvelopeSink = std::function<void(protocol::Envelope)>;

// Real WebRTC sessions (rtc::Session).
SessionFactory RealSessions();

// The most characters of a name a peer announces that the Link keeps and
// hands on: as many as a device's name has room for.
inline constexpr size_t kMaxPeerNameChars = 64;

// The name with at most kMaxPeerNameChars characters (of UTF-8), cut at the
// start of a character.
std::string BoundName(std::string name);

struct Options {
  base::Clock* clock = nullptr;  // the system clock when null
  SessionFactory sessions;       // RealSessions() when empty
};

// The application's handlers; each is optional. None is called with the
// Link's lock held, so a handler may call the Link again.
struct Handlers {
  // Host: a viewer without a password asks for access.
  std::function<void(const std::string& peer, const std::string& name)> OnAuthRequest;
  // Either side: the peer refused; viewer: the key exchange failed.
  std::function<void(const std::string& peer, const std::string& reason)> OnRejected;
  // Host: the session first reached "connected".
  std::function<void(const std::string& peer, std::shared_ptr<rtc::VideoOut> out)> OnVideoSend;
  // Viewer: each reassembled encoded frame, and the codec of the stream.
  std::function<void(const std::string& peer, std::vector<uint8_t> frame)> OnVideoFrame;
  std::function<void(const std::string& peer, const std::string& mime)> OnVideoCodec;
  std::function<void(const std::string& peer, const std::string& label)> OnOpen;
  std::function<void(const std::string& peer, const std::string& label, std::vector<uint8_t> data)> OnData;
  // A session reached "connected" and its candidate pair is known.
  std::function<void(const std::string& peer, bool relayed, const std::string& detail)> OnPath;
  // The peer said "bye", or its current session ended.
  std::function<void(const std::string& peer)> OnClosed;
  // The current session's connection, once up, went down ("disconnected" or
  // "failed"); nothing the peer sends arrives until it is back, if ever.
  // Once per outage.
  std::function<void(const std::string& peer)> OnConnectionLost;
  // A channel of the current session closed while the session goes on.
  std::function<void(const std::string& peer, const std::string& label)> OnChannelClosed;
  // A connection attempt gave up.
  std::function<void(const std::string& peer, const std::string& reason)> OnFailed;
};

class Link : public std::enable_shared_from_this<Link> {
 public:
  static constexpr std::chrono::seconds kWatchdog{45};
  static constexpr std::chrono::seconds kRestartThrottle{3};
  // Host: an ICE restart that the viewer asks for while the connection is
  // down must bring it back within the time the stack itself takes from
  // "disconnected" to "failed"; otherwise the session ends as at "failed".
  // (The stack never fails a restarted connection that finds no path.)
  static constexpr std::chrono::seconds kRestartGrace{10};

  // `cfg` is the session template; its ICE list is also the local list.
  static std::shared_ptr<Link> New(EnvelopeSink cli, rtc::Config cfg, Options opts = {});
  // The same over the process's signalling client, which must outlive it.
  static std::shared_ptr<Link> New(client::Client& cli, rtc::Config cfg, Options opts = {});
  ~Link();
  Link(const Link&) = delete;
  Link& operator=(const Link&) = delete;

  // Set once at start-up, before the first envelope arrives.
  void SetHandlers(Handlers h);

  // Viewer: starts a connection (key exchange with a password, a request
  // without one) and returns before it is up. Fails, sending nothing, when
  // the exchange or the offering session cannot be started.
  base::Status Connect(const std::string& peerID, const std::string& password,
                       std::vector<std::string> labels = {});
  // Host: grants or refuses a pending password-less request.
  void Accept(const std::string& peer);
  void Reject(const std::string& peer, const std::string& reason);
  // Ends the session from this side: "bye" to the peer, no handler here.
  // Returns at once: the session is closed and released by the Link's
  // closer task, after the "bye" has gone to the signalling client, also
  // when a call into it (a `Send` of another task) is still running then.
  void Disconnect(const std::string& peer);
  // Every envelope from the server other than presence, registered, error.
  void HandleEnvelope(const protocol::Envelope& env);

  // One binary message on the named channel; "no hay sesión activa con ese
  // peer" without a session.
  base::Status Send(const std::string& peer, const std::string& label, std::span<const uint8_t> data);
  uint64_t BufferedAmount(const std::string& peer, const std::string& label);
  bool RequestKeyframe(const std::string& peer);
  std::pair<int64_t, int64_t> VideoRxStats(const std::string& peer);
  bool VideoAlive(const std::string& peer);
  double RTTms(const std::string& peer);
  // Asks for an ICE restart, at most one per peer every 3 s.
  void RestartICE(const std::string& peer);
  // The name the peer announced; "" when unknown.
  std::string Name(const std::string& peer);

  void SetName(const std::string& name);
  // The password a viewer must prove; called on every "pake_a".
  void SetOTP(std::function<std::string()> otp);
  // The servers the signalling server announced / those of the settings.
  void SetICEServers(const std::vector<protocol::ICEServer>& list);
  void SetLocalICEServers(const std::string& stunURL, const std::string& turnURL, const std::string& turnUser,
                          const std::string& turnCred);
  // These change only the template; existing sessions keep theirs.
  void SetForceRelay(bool on);
  void SetVideoCodec(const std::string& mime);

  // Consecutive failed password attempts counted by this Link.
  int AuthFailures();
  // A copy of the session template.
  rtc::Config Template();
  // Waits until every session handed to the closer task is closed and
  // released (tests).
  void Settle();

 private:
  // The Link's hold on one session, which every call goes through. Ending
  // the session takes the session out of it: whoever still holds the handle
  // afterwards gets the answers of a peer without a session, and the
  // session itself is released by the code that ended it, once no call is
  // inside it any more.
  class Handle;
  using SessionPtr = std::shared_ptr<Handle>;
  struct Watchdog {
    base::Timer timer;
    uint64_t id = 0;
  };

  Link(EnvelopeSink cli, rtc::Config cfg, Options opts);

  void signal(const std::string& peer, protocol::Signal sig);
  void sendFromSession(const std::string& peer, protocol::Signal sig);
  void handleRequest(const std::string& peer, const std::string& name);
  void handleAccept(const std::string& peer, const std::string& name);
  void handleNegotiation(const std::string& peer, const protocol::Signal& sig);
  void handlePakeA(const std::string& peer, const std::vector<uint8_t>& msg, const std::string& name);
  void handlePakeB(const std::string& peer, const std::vector<uint8_t>& msg, const std::string& name);
  bool checkFingerprint(const std::string& peer, const protocol::Signal& sig);
  // Viewer: a host refused the MAC of a key kept from an earlier exchange;
  // forgets the key and sends the request again without it.
  void askAgainWithoutKey(const std::string& peer);

  base::Result<SessionPtr> newSession(const std::string& peer, bool offering);
  void onState(const std::string& peer, bool offering, const std::weak_ptr<Handle>& weak,
               const std::string& state);
  void armWatchdog(const std::string& peer, const SessionPtr& sess, const std::string& reason,
                   base::Clock::Duration after = kWatchdog);
  void disarmWatchdog(const std::string& peer);
  void watchdogExpired(const std::string& peer, uint64_t id, bool withSession,
                       const std::weak_ptr<Handle>& armed, const std::string& reason,
                       base::Clock::Duration after);
  // Notes whether the peer's current session is connected now; true when
  // it was connected until now and is not any more.
  bool noteUp(const std::string& peer, const SessionPtr& sess, bool up);
  // An ICE restart through the throttle; from the signalling thread (a
  // session's state) it is made on the closer task, which may wait for it.
  void maybeRestart(const std::string& peer, const SessionPtr& sess, bool onStackThread);
  void restartNow(const std::string& peer, const SessionPtr& sess);
  // Removes the peer's record under the lock, keeping what outlives a
  // session; its session is returned to be ended outside the lock.
  SessionPtr takeSession(const std::string& peer);
  void dropSession(const std::string& peer);
  // Ends the peer's session when `sess` is still its current one, dropping
  // its record and what outlives a session, with OnClosed; `bye` tells the
  // peer first.
  void teardown(const std::string& peer, const SessionPtr& sess, bool bye = false);
  void clearPake(const std::string& peer);
  // Ends the handle's session: closes it (when `close`) and releases it, here
  // when no call is inside it, else on the closer task once the last call
  // has returned. Never waits for such a call, so it may run on the stack's
  // signalling thread.
  void endSession(const SessionPtr& sess, bool close = true);
  // Hands a session to the closer task, which closes and releases it.
  void closeLater(SessionPtr sess);
  // Hands an ICE restart to the closer task.
  void restartLater(const std::string& peer, const SessionPtr& sess);
  // The closer task: closes handed sessions and releases them once no call
  // is inside them, releases the sessions others ended while a call was
  // inside, and makes the restarts handed to it, in order until the Link ends.
  void closeLoop(std::stop_token st);
  SessionPtr current(const std::string& peer);
  std::string applyICELocked();

  bool authLocked();
  void noteAuthFailure();
  void noteAuthSuccess();

  std::shared_ptr<const Handlers> handlers();

  const EnvelopeSink cli_;
  base::Clock& clock_;
  const SessionFactory factory_;

  base::Mutex mu_;
  rtc::Config cfg_;
  std::string selfName_;
  // What the Link knows of one peer for one connection. It is made by the
  // first call or signal that concerns the connection and dropped whole
  // with its session (`takeSession`, `teardown`): nothing of one connection
  // reaches the next.
  struct Peer {
    SessionPtr session;
    // Host: an offer from this peer may open an answering session.
    bool authorized = false;
    // Host: the request was accepted; the offer that follows is authorised
    // by that acceptance, also when a key from an earlier exchange is kept.
    bool accepted = false;
    // Viewer: the connection was asked for without a password, with these
    // labels; whether an offer carried the MAC of a kept key.
    struct Asked {
      std::vector<std::string> labels;
      bool macSent = false;
    };
    std::optional<Asked> asked;
    // Viewer: the labels of the channels the offer is to open.
    std::vector<std::string> pending;
    // The name the peer announced.
    std::string name;
    // Whether the session is connected, from its first "connected" on.
    std::optional<bool> up;
    std::optional<Watchdog> watchdog;
  };
  // What outlives a session with the peer: the key exchange this side
  // started and its key (until the next exchange, a refusal, a failed check
  // or a teardown), and the time of the last ICE restart (until a teardown).
  struct Kept {
    Kept() = default;
    Kept(const Kept&) = delete;
    Kept& operator=(const Kept&) = delete;
    ~Kept() { forgetPake(); }
    // Wipes and drops the key.
    void forgetKey();
    // The same, and drops the exchange.
    void forgetPake();
    std::shared_ptr<Pake> pake;
    std::optional<PakeKey> key;
    std::optional<base::Clock::TimePoint> lastReset;
  };
  // The peer's record, or null; under mu_.
  Peer* findPeer(const std::string& peer);
  Kept* findKept(const std::string& peer);
  // The peer's current session, or null; under mu_.
  SessionPtr sessionLocked(const std::string& peer);

  std::map<std::string, Peer> peers_;
  std::map<std::string, Kept> kept_;
  uint64_t nextWatchdog_ = 0;
  std::vector<rtc::ICEServer> baseICE_;
  std::vector<rtc::ICEServer> srvICE_;
  std::function<std::string()> otp_;
  AuthLockout lockout_;
  std::shared_ptr<const Handlers> handlers_ = std::make_shared<Handlers>();

  // Jobs waiting for the closer task; a lock of its own, a leaf.
  base::Mutex closeMu_;
  std::condition_variable_any closeCv_;
  struct closeJob {
    enum Kind { kClose, kRestart, kRelease };
    Kind kind = kClose;
    SessionPtr sess;
    // kRelease: the session taken out of `sess`, released once no call is
    // inside it.
    std::shared_ptr<PeerSession> held;
    std::string peer;
  };
  std::deque<closeJob> closing_;
  bool closingBusy_ = false;

  // Last member: started once everything above exists, joined first.
  std::jthread closer_;
};

}  // namespace talvo::link
