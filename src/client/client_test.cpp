/*
 * Drives the client against a signal server running in the same process, and for TLS against
 * servers with certificates made for the test. The callbacks and log lines of the clients flow
 * into one Events list, on which the tests wait by kind and text. Retry delays, time-outs and
 * deadlines run on a fake clock that moves when a test advances it, while sockets and threads are
 * real. A test therefore first waits until the client has reached a state, then advances the clock
 * or disturbs the server. Clients run on their own threads, which must end before the clients, the
 * clock and the event list go.
 */
#include "client/client.h"

#include <gtest/gtest.h>

#ifdef _WIN32
#include <windows.h>
#include <wincrypt.h>

#include <openssl/ssl.h>
#endif

#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <thread>

#include "base/log.h"
#include "base/random.h"
#include "client/roots.h"
#include "signalserver/signal_server.h"
#include "tests/support/loopback.h"
#include "tests/support/scratch.h"

namespace talvo::client {
namespace {

using namespace std::chrono_literals;
using base::Sprintf;
using protocol::Envelope;
using testserver::SignalServer;
using testserver::SignalServerOptions;

// Everything the client reports, as (kind, text) pairs in arrival order.
class Events {
 public:
  // Called from the client threads and the log sink while the test thread waits. The lock is
  // released before the notification, so a woken waiter can take it at once.
  void Add(const std::string& kind, std::string text) {
    {
      std::lock_guard lock(mu_);
      items_.emplace_back(kind, std::move(text));
    }
    cv_.notify_all();
  }

  // Waits until `n` events of `kind` contain `part`.
  bool WaitFor(const std::string& kind, const std::string& part, size_t n = 1,
               std::chrono::milliseconds timeout = 10s) {
    std::unique_lock lock(mu_);
    // The predicate is tested before the first wait, so events that arrived earlier count too. The
    // time-out is real time, independent of the fake clock, and on expiry the result is the
    // predicate's last value.
    return cv_.wait_for(lock, timeout, [&] { return countLocked(kind, part) >= n; });
  }

  // With the default empty part each event of the kind counts, because find("") succeeds at
  // position 0.
  size_t Count(const std::string& kind, const std::string& part = "") {
    std::lock_guard lock(mu_);
    return countLocked(kind, part);
  }

  // Returns copies, so a test may index the result while client threads go on adding events.
  std::vector<std::string> All(const std::string& kind) {
    std::lock_guard lock(mu_);
    std::vector<std::string> out;
    for (auto& [k, t] : items_)
      if (k == kind) out.push_back(t);
    return out;
  }

 private:
  size_t countLocked(const std::string& kind, const std::string& part) {
    size_t n = 0;
    // The comparison binds tighter than +=, so each item adds 0 or 1. The kind must match exactly,
    // the text needs only to contain the part.
    for (auto& [k, t] : items_) n += k == kind && t.find(part) != std::string::npos;
    return n;
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::pair<std::string, std::string>> items_;
};

// An empty list gives an empty string, which is how a presence answer with nobody online shows up
// among the events.
std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (auto& s : v) out += (out.empty() ? "" : ",") + s;
  return out;
}

// An address on which nothing listens.
std::string DeadURL() { return "ws://127.0.0.1:" + std::to_string(testsupport::FreeLoopbackPort()) + "/ws"; }

// Holds what the tests share: the fake clock, the event list, the clients and their threads. Tests
// get raw Client pointers, which stay valid until clients_ is cleared or the fixture goes.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    base::SetLogSink([this](std::string_view line) { ev_.Add("log", std::string(line)); });
  }
  // The clients stop before the sink is taken away: until their threads have ended they may still
  // log, and the sink holds a pointer to this fixture.
  void TearDown() override {
    running_.clear();  // stops every client and waits for its tasks
    base::SetLogSink({});
  }

  // A server that can't start fails the test with the error's text and yields null. The caller
  // owns the server, so it ends with the test's scope or loop pass.
  std::unique_ptr<SignalServer> StartServer(SignalServerOptions opts = {}) {
    auto s = SignalServer::Start(std::move(opts));
    EXPECT_TRUE(s.has_value()) << (s ? "" : s.error().text());
    return s ? std::move(*s) : nullptr;
  }

  // Puts the client's id into the kind, as in "registered 111" or "status 222", so that events of
  // several clients in one test stay apart. Log lines carry no such mark and are shared under
  // "log".
  Config MakeConfig(const std::string& url, const std::string& id, const std::string& token = "tok") {
    Config cfg;
    cfg.URL = url;
    cfg.ID = id;
    cfg.Token = token;
    cfg.OnMessage = [this, id](const Envelope& e) { ev_.Add("message " + id, protocol::Encode(e)); };
    cfg.OnRegistered = [this, id](const std::vector<protocol::ICEServer>& l) {
      ev_.Add("registered " + id, protocol::Encode(l));
    };
    cfg.OnStatus = [this, id](const std::string& s) { ev_.Add("status " + id, s); };
    cfg.OnPresence = [this, id](const std::vector<std::string>& ids) { ev_.Add("presence " + id, Join(ids)); };
    return cfg;
  }

  Client* MakeClient(Config cfg) {
    // The client works on the fixture's fake clock, so its delays and deadlines pass only when a
    // test advances it.
    clients_.push_back(Client::New(std::move(cfg), Options{.clock = &clock_}));
    return clients_.back().get();
  }

  void Start(Client* c) {
    // Destroying a jthread requests a stop and joins, so running_.clear() is enough to end Run.
    // The thread keeps a bare pointer, which is why clients_ must not be cleared before running_.
    running_.emplace_back([c](std::stop_token st) { c->Run(st); });
  }

  Client* StartClient(Config cfg) {
    Client* c = MakeClient(std::move(cfg));
    Start(c);
    return c;
  }

  // Lets the retry wait of the (only) client run out.
  void FinishWait() {
    // The client reaches its wait on its own thread. Advancing before it sleeps would not shorten
    // the wait, as that would then start from the later time.
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    clock_.Advance(*clock_.NextDue());
  }

  // Members are destroyed in reverse order, so the clock and the event list outlive the clients
  // and threads that use them.
  base::FakeClock clock_;
  Events ev_;
  std::vector<std::unique_ptr<Client>> clients_;
  std::vector<std::jthread> running_;  // after clients_: stopped first
};

// Takes a fresh server and a new id per case, so neither received envelopes nor events of the
// first case can satisfy the checks of the second.
TEST_F(ClientTest, RegistersWithAndWithoutToken) {
  struct Case {
    const char* name;
    std::string id, token;
    std::string want_register;
  };
  const Case kCases[] = {
      {"with token", "111", "secreto", R"({"type":"register","from":"111","token":"secreto"})"},
      {"without token", "222", "", R"({"type":"register","from":"222"})"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto server = StartServer({.ice_servers = {{.urls = {"stun:stun.example.org:3478"}},
                                               {.urls = {"turn:t.example.org"}, .username = "u", .credential = "p"}}});
    StartClient(MakeConfig(server->URL(), c.id, c.token));
    ASSERT_TRUE(ev_.WaitFor("registered " + c.id, "stun:", 1));
    // Compares the whole encoded list, which also shows that a server entry without credentials
    // gains no username or credential field.
    EXPECT_EQ(ev_.All("registered " + c.id).back(),
              R"([{"urls":["stun:stun.example.org:3478"]},{"urls":["turn:t.example.org"],"username":"u","credential":"p"}])");
    // Registration is all that a client sends unasked here. The exact text checks that an empty
    // token is left out rather than sent as an empty field.
    ASSERT_EQ(server->Received().size(), 1u);
    EXPECT_EQ(protocol::Encode(server->Received()[0]), c.want_register);
    EXPECT_EQ(ev_.Count("log", "registrado como \"" + c.id + "\""), 1u);
    EXPECT_EQ(ev_.All("status " + c.id).front(), "conectando a " + server->URL() + "…");
    // The server ends with this loop pass. Stopping the client first keeps it from seeing a lost
    // connection and starting to retry.
    running_.clear();
  }
}

TEST_F(ClientTest, RefusedTokenIsReportedAndRetried) {
  auto server = StartServer({.refused_tokens = {"viejo"}});
  StartClient(MakeConfig(server->URL(), "111", "viejo"));
  ASSERT_TRUE(ev_.WaitFor("status 111", "error del servidor: token inválido"));
  EXPECT_TRUE(ev_.WaitFor("log", "servidor error: token inválido"));
  // The server closes after its answer; the client goes on retrying.
  ASSERT_TRUE(ev_.WaitFor("log", "conexión perdida: "));
  // The refusal came instead of a registration, so no "registered" event may exist by now.
  EXPECT_EQ(ev_.Count("registered 111"), 0u);
  // The token has to be accepted before the clock moves, since the client dials again as soon as
  // its wait runs out.
  server->SetRefusedTokens({});
  FinishWait();
  EXPECT_TRUE(ev_.WaitFor("registered 111", ""));
}

TEST_F(ClientTest, PresenceRoundTrip) {
  auto server = StartServer();
  Client* a = StartClient(MakeConfig(server->URL(), "111"));
  StartClient(MakeConfig(server->URL(), "222"));
  // Both must be online before the query, or the answer could rightly leave out 222.
  ASSERT_TRUE(server->WaitOnline("111"));
  ASSERT_TRUE(server->WaitOnline("222"));

  a->QueryPresence({});  // sends nothing
  a->QueryPresence({"222", "333"});
  ASSERT_TRUE(ev_.WaitFor("presence 111", "222"));
  // Only 222 is listed: 333 was asked for but is not connected.
  EXPECT_EQ(ev_.All("presence 111"), std::vector<std::string>{"222"});

  a->QueryPresence({"333"});
  // Four envelopes are two registrations and two queries. Had the empty query been sent, there
  // would be a fifth one, and the count of presence envelopes below would be 3.
  ASSERT_TRUE(server->WaitUntil([&] { return server->Received().size() == 4; }));
  ASSERT_TRUE(ev_.WaitFor("presence 111", "", 2));
  EXPECT_EQ(ev_.All("presence 111").back(), "");  // nobody online: an empty list
  size_t queries = 0;
  for (const auto& e : server->Received()) queries += e.type == "presence";
  EXPECT_EQ(queries, 2u);
}

TEST_F(ClientTest, ConnectIsRelayedWithSender) {
  auto server = StartServer();
  Client* a = StartClient(MakeConfig(server->URL(), "111"));
  StartClient(MakeConfig(server->URL(), "222"));
  ASSERT_TRUE(server->WaitOnline("111"));
  ASSERT_TRUE(server->WaitOnline("222"));

  // The payload's bytes must arrive exactly as written, spacing included.
  const std::string payload = R"({"kind":"candidate","candidate":{"candidate":"a=1",  "sdpMid":"0","sdpMLineIndex":0,"usernameFragment":null}})";
  a->Send(Envelope{.type = "connect", .to = "222", .payload = payload});
  ASSERT_TRUE(ev_.WaitFor("message 222", "connect"));
  auto got = protocol::DecodeEnvelope(ev_.All("message 222").front());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->type, "connect");
  // The envelope was sent without a sender, so the id seen here was filled in on the way.
  EXPECT_EQ(got->from, "111");
  EXPECT_EQ(got->payload, payload);
  // The payload travels as raw text; AsSignal is what parses it, and here it yields the kind.
  auto sig = got->AsSignal();
  ASSERT_TRUE(sig.has_value());
  EXPECT_EQ(sig->kind, "candidate");
  // The sender gets no copy of its own message.
  EXPECT_EQ(ev_.Count("message 111"), 0u);
}

TEST_F(ClientTest, QueuedWhileOfflineAndDroppedWhenFull) {
  auto server = StartServer();
  // Made but not started: Send then only fills the queue, which makes the point at which it is
  // full exact.
  Client* a = MakeClient(MakeConfig(server->URL(), "111"));
  StartClient(MakeConfig(server->URL(), "222"));
  // 222 has to be online before the queue is flushed, because the server answers an envelope for
  // an absent destination with an error instead of keeping it.
  ASSERT_TRUE(server->WaitOnline("222"));

  // Not running yet: the queue takes 64 envelopes and drops the rest.
  for (int i = 0; i < 66; ++i)
    a->Send(Envelope{.type = "connect", .to = i < 64 ? "222" : "999", .payload = Sprintf(R"({"kind":"bye","n":%d})", i)});
  // Envelopes 0 to 63 go to 222, while 64 and 65 go to 999, so the destination in the log tells
  // which were dropped. The second count shows that none for 222 was among them.
  EXPECT_EQ(ev_.Count("log", "buzón lleno; mensaje descartado para 999"), 2u);
  EXPECT_EQ(ev_.Count("log", "buzón lleno"), 2u);

  Start(a);
  ASSERT_TRUE(ev_.WaitFor("message 222", "connect", 64));
  auto got = ev_.All("message 222");
  ASSERT_EQ(got.size(), 64u);
  // Position i must hold number i, so order is checked as well. The closing brace in the pattern
  // keeps "n":6 from matching "n":63.
  for (int i = 0; i < 64; ++i) EXPECT_NE(got[i].find(Sprintf(R"("n":%d})", i)), std::string::npos) << got[i];
}

TEST_F(ClientTest, BackOffWhileServerUnreachable) {
  StartClient(MakeConfig(DeadURL(), "111"));
  // The delay doubles from one second and is capped at 30, so 32 never appears and 30 repeats.
  const int kWant[] = {1, 2, 4, 8, 16, 30, 30};
  for (size_t i = 0; i < std::size(kWant); ++i) {
    SCOPED_TRACE(i);
    auto d = std::chrono::seconds(kWant[i]);
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    // NextDue is the time left until the sleeper wakes. It may exceed the nominal delay by up to
    // half: for 4 s anything from 4000 to 6000 ms passes.
    auto due = *clock_.NextDue();
    EXPECT_GE(due, d);
    EXPECT_LE(due, std::chrono::milliseconds(kWant[i] * 1500));
    // The text names the nominal delay, without the random extra. The check counts on the client
    // reporting before it sleeps, so that with a sleeper present the last status is the current
    // one.
    auto want = Sprintf("; reintento en %ds", kWant[i]);
    EXPECT_NE(ev_.All("status 111").back().find(want), std::string::npos) << ev_.All("status 111").back();
    EXPECT_NE(ev_.All("log").back().find(want), std::string::npos) << ev_.All("log").back();
    clock_.Advance(due);
    // The first dial gives one "conectando a" status and each retry another: after the wait with i
    // = 0 there must be 2. Waiting for it also keeps the next pass from seeing the old sleeper.
    ASSERT_TRUE(ev_.WaitFor("status 111", "conectando a ", i + 2));
  }
  auto statuses = ev_.All("status 111");
  // Status 0 announces the dial and status 1 its failure. The pattern stops at the colon because
  // the port differs from run to run.
  EXPECT_NE(statuses[1].find("sin conexión (dial tcp 127.0.0.1:"), std::string::npos) << statuses[1];
}

// Follows one delay sequence of 1, 2, 4 and 8 s through two dropped connections and a server that
// has gone.
TEST_F(ClientTest, ServerDropReconnectsWithTheNextDelay) {
  auto server = StartServer();
  StartClient(MakeConfig(server->URL(), "111"));
  ASSERT_TRUE(ev_.WaitFor("registered 111", ""));

  server->DropAll();
  ASSERT_TRUE(ev_.WaitFor("log", "conexión perdida: read: "));
  // Loss and delay stand in the same log line, so the count can be read without another wait.
  EXPECT_EQ(ev_.Count("log", "; reintento en 1s"), 1u);
  FinishWait();
  ASSERT_TRUE(ev_.WaitFor("registered 111", "", 2));
  // The first connection and one reconnect.
  EXPECT_EQ(server->Accepted(), 2u);

  // A connection that registered does not reset the delay.
  server->DropAll();
  ASSERT_TRUE(ev_.WaitFor("log", "; reintento en 2s"));
  FinishWait();
  ASSERT_TRUE(ev_.WaitFor("registered 111", "", 3));

  // A server that is gone altogether: dials fail and the sequence runs on.
  server->Stop();
  ASSERT_TRUE(ev_.WaitFor("log", "; reintento en 4s"));
  FinishWait();
  ASSERT_TRUE(ev_.WaitFor("log", "; reintento en 8s"));
}

// Each frame is sent over a working connection and must end it. The client then recovers through
// the normal retry, so the next case starts from a new registration.
TEST_F(ClientTest, BadFramesEndTheConnection) {
  struct Case {
    const char* name;
    std::string frame;
    std::string want_error;
  };
  const Case kCases[] = {
      {"not JSON", "hola", "conexión perdida: json: "},
      {"JSON but no object", "[1,2]", "conexión perdida: json: "},
      {"larger than the read limit", std::string(2 << 20, 'x'), "conexión perdida: websocket: read limit exceeded"},
  };
  auto server = StartServer();
  StartClient(MakeConfig(server->URL(), "111"));
  // The number of registrations expected so far. It starts at 1 and grows with each frame, ending
  // at 4: the first connection and three reconnects.
  size_t n = 1;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(ev_.WaitFor("registered 111", "", n));
    // SendRaw addresses the client by id, so the server must have it online again after the
    // reconnect.
    ASSERT_TRUE(server->WaitOnline("111"));
    ASSERT_TRUE(server->SendRaw("111", c.frame));
    ASSERT_TRUE(ev_.WaitFor("log", c.want_error));
    FinishWait();
    ++n;
  }
  ASSERT_TRUE(ev_.WaitFor("registered 111", "", n));
  EXPECT_EQ(server->Accepted(), n);
}

// The real WebSocket dialer with a larger read limit, for messages that the
// default limit would refuse before they reach the decoder.
class RoomyDialer : public Dialer {
 public:
  explicit RoomyDialer(base::Clock& clock) : inner_(NewWebSocketDialer(clock)) {}
  base::Result<std::shared_ptr<Conn>> Dial(std::stop_token st, const std::string& url,
                                           const DialOptions& opts) override {
    // Copies the caller's options and changes the read limit alone, so that time-out, proxy and
    // TLS choices still reach the real dialer.
    DialOptions roomy = opts;
    // 8 << 20 is 8,388,608 bytes, well above the 2,000,000 brackets of the larger case.
    roomy.read_limit = 8 << 20;
    return inner_->Dial(st, url, roomy);
  }

 private:
  std::unique_ptr<Dialer> inner_;
};

TEST_F(ClientTest, DeeplyNestedPayloadIsDeliveredWithoutHarm) {
  // A million nested arrays: about 2 MB, beyond the default read limit, read
  // here through a dialer that lets it in; the second frame stays under the
  // default limit and goes through the client as it runs in the program.
  auto nested = [](size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  struct Case {
    const char* name;
    std::string id;
    size_t levels;
    bool roomy;
  };
  const Case kCases[] = {
      {"a million levels", "111", 1'000'000, true},
      {"as deep as the default limit lets in", "222", 520'000, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Events pile up over both cases, so losses are measured against the count at the start of the
    // case.
    const size_t lost = ev_.Count("log", "conexión perdida");
    auto server = StartServer();
    clients_.push_back(Client::New(
        MakeConfig(server->URL(), c.id),
        Options{.clock = &clock_, .dialer = c.roomy ? std::make_shared<RoomyDialer>(clock_) : nullptr}));
    Start(clients_.back().get());
    ASSERT_TRUE(server->WaitOnline(c.id));
    // The client is looked up by id on the server, so it must be online before the raw frame goes
    // out.
    const std::string payload = nested(c.levels);
    ASSERT_TRUE(server->SendRaw(c.id, R"({"type":"x","from":"999","payload":)" + payload + "}"));
    ASSERT_TRUE(ev_.WaitFor("message " + c.id, R"("from":"999")"));
    // The payload must come through byte for byte, not cut short or flattened.
    EXPECT_NE(ev_.All("message " + c.id).back().find(payload), std::string::npos);
    // The connection is still served.
    clients_.back()->QueryPresence({c.id});
    // A query and its answer after the big frame show that both directions still work.
    EXPECT_TRUE(ev_.WaitFor("presence " + c.id, c.id));
    EXPECT_EQ(ev_.Count("log", "conexión perdida"), lost);
    // Threads first, then clients, as the threads hold bare pointers to them. Both go before this
    // pass's server does.
    running_.clear();
    clients_.clear();
  }
}

TEST_F(ClientTest, ServerErrorKeepsTheConnection) {
  auto server = StartServer();
  Client* a = StartClient(MakeConfig(server->URL(), "111"));
  ASSERT_TRUE(ev_.WaitFor("registered 111", ""));
  a->Send(Envelope{.type = "connect", .to = "999", .payload = R"({"kind":"bye"})"});
  ASSERT_TRUE(ev_.WaitFor("status 111", "error del servidor: destino no conectado: 999"));
  EXPECT_TRUE(ev_.WaitFor("log", "servidor error: destino no conectado: 999"));
  // The round trip follows the error on the same connection, so its answer shows that the error
  // did not end it. The checks on Accepted and the log rule out a silent reconnect.
  a->QueryPresence({"111"});
  ASSERT_TRUE(ev_.WaitFor("presence 111", "111"));
  EXPECT_EQ(server->Accepted(), 1u);
  EXPECT_EQ(ev_.Count("log", "conexión perdida"), 0u);
}

// A flood of server errors gives one log line and one status per interval;
// the next line names how many were not shown.
TEST_F(ClientTest, ServerErrorFloodIsShownOncePerInterval) {
  auto server = StartServer();
  StartClient(MakeConfig(server->URL(), "111"));
  ASSERT_TRUE(ev_.WaitFor("registered 111", ""));
  const std::string presence = R"({"type":"presence","payload":{"online":["222"]}})";
  auto flood = [&](const std::string& text, int n) {
    // The text goes into the JSON unescaped, so it must hold no quotes or backslashes.
    const std::string env = "{\"type\":\"error\",\"error\":\"" + text + "\"}";
    for (int i = 0; i < n; i++) ASSERT_TRUE(server->SendRaw("111", env));
  };
  // Everything sent before an answer has been handled once the answer is in.
  size_t answers = 0;
  auto settle = [&] {
    // The presence answers are all alike, so they are told apart by number: each call waits for
    // one more than the last.
    ASSERT_TRUE(server->SendRaw("111", presence));
    ASSERT_TRUE(ev_.WaitFor("presence 111", "222", ++answers));
  };
  auto errorLines = [&] {
    std::vector<std::string> out;
    // Keeps the part of a log line from the marker to the last character before the line end, so
    // the comparisons don't depend on what the logger puts in front.
    for (const auto& l : ev_.All("log"))
      if (auto at = l.find("servidor error: "); at != std::string::npos)
        out.push_back(l.substr(at, l.find_last_not_of('\n') + 1 - at));
    return out;
  };

  flood("cuota superada", 2000);
  settle();
  // The fake clock has not moved, so all 2000 errors fall into one interval and only the first is
  // shown.
  EXPECT_EQ(errorLines(), std::vector<std::string>{"servidor error: cuota superada"});
  EXPECT_EQ(ev_.All("status 111").back(), "error del servidor: cuota superada");
  EXPECT_EQ(ev_.Count("status 111", "error del servidor"), 1u);

  // Once the interval has passed, the next message brings the count.
  clock_.Advance(Client::kServerErrorInterval - 1ms);
  settle();
  EXPECT_EQ(errorLines().size(), 1u);
  clock_.Advance(1ms);
  settle();
  // Of 2000 errors, one was shown at once and one is shown by this line, which leaves 1998 to be
  // counted.
  EXPECT_EQ(errorLines().back(), "servidor error: cuota superada (y 1998 más)");
  EXPECT_EQ(ev_.All("status 111").back(), "error del servidor: cuota superada (y 1998 más)");

  // A new error after a quiet interval is shown at once, without a count.
  clock_.Advance(Client::kServerErrorInterval);
  flood("otra", 1);
  settle();
  EXPECT_EQ(errorLines().back(), "servidor error: otra");
  EXPECT_EQ(ev_.All("status 111").back(), "error del servidor: otra");
  // The first error, the summary and the new error. Any further line would mean that part of the
  // flood got through.
  EXPECT_EQ(errorLines().size(), 3u);
  EXPECT_EQ(server->Accepted(), 1u);
}

TEST_F(ClientTest, AnsweredPingsKeepTheConnectionAndSilenceDropsIt) {
  auto server = StartServer();
  StartClient(MakeConfig(server->URL(), "111"));
  ASSERT_TRUE(ev_.WaitFor("registered 111", ""));
  // Three pings 27 s apart take the time past the 60 s read deadline; each
  // pong moves it on.
  for (int i = 0; i < 3; ++i) {
    // After three steps 81 s have passed, so the connection lives only if the pongs extended the
    // deadline.
    clock_.Advance(27s);
    std::this_thread::sleep_for(300ms);  // the pong's way back over loopback
  }
  EXPECT_EQ(ev_.Count("log", "conexión perdida"), 0u) << Join(ev_.All("log"));
  EXPECT_EQ(server->Accepted(), 1u);

  // Now nothing is answered, pings included: 60 s after the last pong the
  // read deadline ends the connection.
  Client* a = clients_.back().get();
  server->SetSilent(true);
  a->QueryPresence({"111"});  // the server stops reading after this one
  // The registration and this query make two.
  ASSERT_TRUE(server->WaitUntil([&] { return server->Received().size() == 2; }));
  std::this_thread::sleep_for(300ms);  // the client's side of that write completes
  // The last pong came at 81 s, so the deadline is 141 s. The steps of 27, 27 and 6 s lead to 108,
  // 135 and 141, which means the connection must survive the first two and end at the third.
  clock_.Advance(27s);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ev_.Count("log", "conexión perdida"), 0u) << Join(ev_.All("log"));
  clock_.Advance(27s);
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(ev_.Count("log", "conexión perdida"), 0u);
  clock_.Advance(6s);
  ASSERT_TRUE(ev_.WaitFor("log", "conexión perdida: read: i/o timeout; reintento en 1s")) << Join(ev_.All("log"));
  EXPECT_TRUE(ev_.WaitFor("status 111", "sin conexión (read: i/o timeout); reintento en 1s"));
}

TEST_F(ClientTest, ReconnectDuringWaitStartsAtOnceWithFirstDelay) {
  auto server = StartServer();
  Client* a = StartClient(MakeConfig(DeadURL(), "111"));
  // Two waits are spent so that the sequence stands at 4 s, from which a reset to 1 s can be told
  // apart.
  FinishWait();  // 1 s
  FinishWait();  // 2 s
  ASSERT_TRUE(ev_.WaitFor("log", "; reintento en 4s"));
  ASSERT_TRUE(clock_.WaitForSleepers(1));

  // Replaces address, token and the insecure switch together, and has to wake the client from its
  // wait.
  a->Reconnect(server->URL(), "nuevo", false);
  ASSERT_TRUE(ev_.WaitFor("registered 111", ""));  // no time has to pass
  // The server is new to this client, so its first envelope is the registration with the new
  // token.
  EXPECT_EQ(server->Received().at(0).token, "nuevo");
  EXPECT_EQ(a->dialParams().url, server->URL());
  EXPECT_EQ(a->dialParams().token, "nuevo");

  server->DropAll();
  ASSERT_TRUE(ev_.WaitFor("log", "conexión perdida: read: "));
  // The first "1s" line came from the dead address, the second comes after the drop. Without a
  // reset the sequence would have gone on to 8 s.
  EXPECT_TRUE(ev_.WaitFor("log", "; reintento en 1s", 2));
}

TEST_F(ClientTest, ReconnectWhileConnectedMovesToTheNewServer) {
  auto first = StartServer();
  auto second = StartServer();
  Client* a = StartClient(MakeConfig(first->URL(), "111"));
  ASSERT_TRUE(ev_.WaitFor("registered 111", ""));

  a->Reconnect(second->URL(), "tok2", false);
  // The old connection is closed from the client's own side, hence this reason. The line still
  // names a 1 s delay, but the new dial does not wait for it.
  ASSERT_TRUE(ev_.WaitFor("log", "conexión perdida: read: use of closed network connection; reintento en 1s"));
  ASSERT_TRUE(second->WaitOnline("111"));  // at once, without the clock moving
  EXPECT_EQ(second->Received().at(0).token, "tok2");
  // The old server must see the client leave, or the same id would stay online in two places.
  ASSERT_TRUE(first->WaitUntil([&] { return first->Online().empty(); }));
}

TEST_F(ClientTest, ReconnectWhileDialingUsesTheNewAddress) {
  // A listener that never completes the opening handshake holds the dial.
  auto [fd, port] = testsupport::BindLoopback(SOCK_STREAM, 4);
  ASSERT_NE(fd, testsupport::kNoSocket);
  std::string stalled = "ws://127.0.0.1:" + std::to_string(port) + "/ws";

  auto server = StartServer();
  Client* a = StartClient(MakeConfig(stalled, "111"));
  ASSERT_TRUE(clock_.WaitForWaiters(1));  // the handshake time-out is armed
  // The time-out is armed before the connection is made. The pause lets the dial get on to the
  // handshake, where the listener holds it.
  std::this_thread::sleep_for(100ms);
  a->Reconnect(server->URL(), "tok", false);
  ASSERT_TRUE(server->WaitOnline("111"));
  // A dial cut short by Reconnect is reported with a reason of its own, not as a time-out or a
  // refused connection.
  EXPECT_TRUE(ev_.WaitFor("log", "conexión perdida: conexión reconfigurada; reintento en 1s"));

  // The handshake time-out itself, on the stalled listener.
  a->Reconnect(stalled, "tok", false);
  // The first dial to this address was at the start of the test, so the second such status belongs
  // to this attempt.
  ASSERT_TRUE(ev_.WaitFor("status 111", "conectando a " + stalled, 2));
  std::this_thread::sleep_for(100ms);
  // The pause before this gives the new dial time to arm its time-out; one armed after the step
  // would still have 45 s to run.
  clock_.Advance(45s);
  EXPECT_TRUE(ev_.WaitFor("log", "conexión perdida: websocket: opening handshake timed out after 45s"));
  // The listener is kept open until the time-out was seen, as closing it earlier would end the
  // handshake with another error.
  testsupport::CloseSocket(fd);
}

// Brings a client into each of three states and measures how long stopping takes. The case name
// doubles as client id.
TEST_F(ClientTest, StopEndsRunInEveryState) {
  auto [fd, port] = testsupport::BindLoopback(SOCK_STREAM, 4);  // accepts, never answers
  ASSERT_NE(fd, testsupport::kNoSocket);
  auto server = StartServer();

  enum State { kDialing, kConnected, kWaiting };
  struct Case {
    const char* name;
    std::string url;
    State state;
  };
  const Case kCases[] = {
      {"dialing", "ws://127.0.0.1:" + std::to_string(port) + "/ws", kDialing},
      {"connected", server->URL(), kConnected},
      {"waiting", DeadURL(), kWaiting},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    StartClient(MakeConfig(c.url, c.name));
    switch (c.state) {
      case kDialing:
        ASSERT_TRUE(clock_.WaitForWaiters(1));  // the handshake time-out is armed
        break;
      case kConnected:
        ASSERT_TRUE(server->WaitOnline(c.name));
        break;
      case kWaiting:
        ASSERT_TRUE(clock_.WaitForSleepers(1));
        break;
    }
    // Measured in real time, while the fake clock stands still. No time-out or delay can run out
    // here, so only the stop request itself can end Run.
    auto start = std::chrono::steady_clock::now();
    running_.clear();  // stops Run and joins it
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
  }
  testsupport::CloseSocket(fd);
}

class TLSClientTest : public ClientTest {
 protected:
  void TearDown() override {
    ClientTest::TearDown();
    // The variable belongs to the whole process and would otherwise carry over into later tests.
    // It is removed after the clients have stopped dialing.
    testsupport::putEnv("SSL_CERT_FILE", std::nullopt);
    if (!path_.empty()) std::remove(path_.c_str());
  }

  // Makes `pem` the only trusted certificate of later dials.
  void Trust(const std::string& pem) {
    // The random part keeps test processes that run at the same time from sharing a file.
    path_ = ::testing::TempDir() + "talvo_trust_" +
            std::to_string(base::SecureUniform(1ull << 32)) + ".pem";
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // the variable points to it.
    std::ofstream(path_) << pem;
    // OpenSSL's default verify paths honour this variable. They are read for each new TLS
    // connection, so a change acts on the next dial.
    testsupport::putEnv("SSL_CERT_FILE", path_);
  }

  std::string path_;
};

// Crosses trust, certificate names, address form and the insecure switch. Insecure skips the
// certificate check, but the last case shows that it does not fall back to a plain connection.
TEST_F(TLSClientTest, VerificationAndInsecureSwitch) {
  enum Server { kOwnNames, kOtherNames, kPlain };
  struct Case {
    const char* name;
    bool trust;
    Server server;
    std::string host;
    bool insecure;
    std::string want;  // in the first "sin conexión" status, or "" to register
  };
  const Case kCases[] = {
      {"untrusted certificate", false, kOwnNames, "127.0.0.1", false,
       "certificate verify failed: self-signed certificate"},
      {"trusted, name matches", true, kOwnNames, "localhost", false, ""},
      {"trusted, address matches", true, kOwnNames, "127.0.0.1", false, ""},
      {"trusted, other name", true, kOtherNames, "localhost", false, "certificate verify failed: hostname mismatch"},
      {"trusted, other address", true, kOtherNames, "127.0.0.1", false,
       "certificate verify failed: IP address mismatch"},
      {"untrusted but insecure", false, kOwnNames, "127.0.0.1", true, ""},
      {"other name but insecure", false, kOtherNames, "localhost", true, ""},
      {"server without TLS", false, kPlain, "127.0.0.1", true, "sin conexión (tls: "},
  };
  auto cert = testserver::MakeTestCert({"localhost"}, {"127.0.0.1"});
  auto other = testserver::MakeTestCert({"otro.example.org"}, {"10.1.2.3"});
  ASSERT_TRUE(cert.has_value());
  ASSERT_TRUE(other.has_value());
  // Indexed by the Server enum, so the order here must follow it.
  std::unique_ptr<SignalServer> servers[] = {
      StartServer({.tls = true, .cert = *cert}),
      StartServer({.tls = true, .cert = *other}),
      StartServer(),
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    SignalServer* srv = servers[c.server].get();
    Trust(c.trust ? srv->cert().cert_pem : "");
    std::string url = srv->URL(c.host);
    if (c.server == kPlain) url.replace(0, 2, "wss");
    // The servers serve several cases, so acceptance is measured as a difference.
    size_t accepted = srv->Accepted();
    auto cfg = MakeConfig(url, c.name);
    cfg.Insecure = c.insecure;
    StartClient(cfg);
    std::string who = std::string("status ") + c.name;
    if (c.want.empty()) {
      ASSERT_TRUE(ev_.WaitFor(std::string("registered ") + c.name, ""));
      EXPECT_EQ(srv->Accepted(), accepted + 1);
    } else {
      ASSERT_TRUE(ev_.WaitFor(who, "sin conexión ("));
      // The clock stands still after the first failure, so there is no second attempt and the
      // reason must appear exactly once.
      EXPECT_EQ(ev_.Count(who, c.want), 1u) << Join(ev_.All(who));
      EXPECT_EQ(srv->Accepted(), accepted);
    }
    EXPECT_EQ(ev_.Count(who, "⚠️ TLS inseguro: conexión sin verificar (MITM posible)"), c.insecure ? 1u : 0u);
    // Ends the client before the next case replaces the trusted certificate, so that none dials
    // with settings meant for another.
    running_.clear();
  }
}

TEST_F(TLSClientTest, InsecureWarnsOnEveryAttempt) {
  // An empty file is trusted, so the registration below can only succeed because verification is
  // off.
  Trust("");
  auto server = StartServer({.tls = true});
  auto cfg = MakeConfig(server->URL(), "111");
  cfg.Insecure = true;
  StartClient(cfg);
  ASSERT_TRUE(ev_.WaitFor("registered 111", ""));
  server->DropAll();
  FinishWait();
  ASSERT_TRUE(ev_.WaitFor("registered 111", "", 2));
  const std::string warning = "⚠️  TLS INSEGURO: verificación de certificado DESACTIVADA para " + server->URL() +
                              "; la señalización queda expuesta a MITM. No usar en producción.";
  // Two attempts were made, the first dial and the retry, and each must warn in the log as well as
  // in the status.
  EXPECT_EQ(ev_.Count("log", warning), 2u);
  EXPECT_EQ(ev_.Count("status 111", "⚠️ TLS inseguro: conexión sin verificar (MITM posible)"), 2u);
}

#ifdef _WIN32
// OpenSSL's default paths name a folder of the build machine on Windows: the
// certificates of the system's root store are what a TLS dial trusts (Wine
// shows the host's there).
TEST(SystemRoots, TheRootStoreReachesOpenSSL) {
  HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
  ASSERT_NE(store, nullptr);
  int inStore = 0;
  // Each call frees the context passed in, and the loop runs until null, so no context is left to
  // free.
  for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c; c = CertEnumCertificatesInStore(store, c))
    ++inStore;
  CertCloseStore(store, 0);
  ASSERT_GT(inStore, 0) << "no root certificates on this system";

  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  ASSERT_NE(ctx, nullptr);
  const int added = AddSystemRoots(ctx);
  // A new context starts with an empty trust store, so what it holds afterwards came from
  // AddSystemRoots. It is counted before the context is freed, which takes the store with it.
  const int held = sk_X509_OBJECT_num(X509_STORE_get0_objects(SSL_CTX_get_cert_store(ctx)));
  SSL_CTX_free(ctx);
  EXPECT_GT(added, 0);
  EXPECT_LE(added, inStore);  // duplicates are skipped
  EXPECT_EQ(held, added);
}
#endif

}  // namespace
}  // namespace talvo::client
