// The signalling client: one WebSocket connection to the signalling server
// for the whole life of the process, registered under the device's ID and
// token, reconnecting with a growing, jittered delay whenever it drops.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/thread_rules.h"
#include "client/websocket.h"
#include "protocol/protocol.h"

namespace talvo::client {

struct Config {
  std::string URL;    // server address, ws:// or wss://
  std::string ID;     // this device's ID; fixed for the life of the client
  std::string Token;  // device token
  bool Insecure = false;  // skip TLS certificate verification

  // Each optional. OnMessage, OnRegistered, OnPresence and the server-error
  // status run on the reader task, the other statuses on the task of Run;
  // none may block for long.
  std::function<void(const protocol::Envelope&)> OnMessage;
  std::function<void(const std::vector<protocol::ICEServer>&)> OnRegistered;
  std::function<void(const std::string&)> OnStatus;
  std::function<void(const std::vector<std::string>&)> OnPresence;
};

// What the client runs on; the defaults are the real clock and WebSocket.
struct Options {
  base::Clock* clock = nullptr;
  std::shared_ptr<Dialer> dialer;
};

class Client {
 public:
  static constexpr size_t kQueueSize = 64;
  // Server "error" envelopes are logged and shown at most once per this
  // interval; the ones in between are counted and named with the next line.
  static constexpr std::chrono::seconds kServerErrorInterval{5};

  // Builds the client; nothing starts until Run.
  static std::unique_ptr<Client> New(Config cfg, Options opts = {});
  Client(Config cfg, Options opts);
  Client(const Client&) = delete;
  Client& operator=(const Client&) = delete;

  // Connects, registers, serves the connection and reconnects until `ctx`
  // is stopped. Run it on a task of its own, once.
  void Run(std::stop_token ctx);

  // Queues `e` without waiting; drops it with a log line when the queue is full.
  void Send(protocol::Envelope e);
  // Asks which of `ids` are online; the answer comes through OnPresence.
  // An empty list sends nothing.
  void QueryPresence(const std::vector<std::string>& ids);
  // Replaces the address, token and TLS choice and reconnects at once.
  void Reconnect(std::string url, std::string token, bool insecure);

  struct DialParams {
    std::string url;
    std::string token;
    bool insecure = false;
  };
  // The address, token and TLS choice in use, read together.
  DialParams dialParams();

 private:
  void status(const std::string& text);
  base::Error connectOnce(std::stop_token ctx);
  base::Error readLoop(Conn& conn);
  base::Error writeLoop(Conn& conn, std::stop_token ctx);
  // A server "error" envelope's text, through the once-per-interval limit.
  void serverError(const std::string& text);
  // Logs and shows the errors counted since the last line once the interval
  // has passed (or at once with `now`).
  void flushServerErrors(bool now);
  // Waits `d` or less; true when the wait ended by the reconfigure signal.
  enum class WaitEnd { kTimer, kReconfigured, kStopped };
  WaitEnd wait(std::stop_token ctx, base::Clock::Duration d);

  const Config cfg_;  // URL, Token and Insecure are read from the fields below
  base::Clock& clock_;
  std::shared_ptr<Dialer> dialer_;

  base::Mutex mu_;  // guards the fields below up to the queue
  std::string url_;
  std::string token_;
  bool insecure_;
  std::shared_ptr<Conn> conn_;
  std::stop_source attempt_;    // the attempt being dialed, cancelled by Reconnect
  bool reconfig_ = false;       // the one-slot reconfigure signal
  std::stop_source waiting_;    // the wait of Run that the signal cuts short

  base::Mutex qmu_;  // guards the send queue and the writer's wake-up
  std::condition_variable_any qcv_;
  std::deque<protocol::Envelope> queue_;
  bool tick_ = false;

  // The server-error limit; used by the reader task only (and by the Run
  // task once that reader is joined).
  bool errShown_ = false;
  base::Clock::TimePoint errLast_{};  // when the last line was written
  int64_t errMuted_ = 0;             // errors counted since then
  std::string errMutedText_;         // the last of them
};

}  // namespace talvo::client
