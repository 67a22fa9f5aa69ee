// The handlers and the channel router over a real application object with a
// fake peer-link manager and recorded component calls.
#include "app/assembly/wiring.h"

#include <gtest/gtest.h>

#include <functional>
#include <mutex>

#include "app/host/host.h"
#include "input/event.h"

namespace talvo::app::assembly {
namespace {

constexpr const char* kViewed = "100000002";      // the host this machine views
constexpr const char* kController = "100000003";  // a viewer of this machine
constexpr const char* kStranger = "100000004";    // neither

// Records sends and disconnects as text and answers the other operations with fixed results, so no
// network is needed. The mutex guards the list.
class fakeLink : public core::PeerLink {
 public:
  base::Status Connect(const std::string&, const std::string&, std::vector<std::string>) override { return {}; }
  void Accept(const std::string&) override {}
  void Reject(const std::string&, const std::string&) override {}
  void Disconnect(const std::string& peer) override { add("disconnect " + peer); }
  base::Status Send(const std::string& peer, const std::string& label, std::span<const uint8_t> data) override {
    // The payload is kept as text, which lets the tests compare the exact JSON handed to the link.
    add("send " + peer + " " + label + " " + std::string(data.begin(), data.end()));
    return {};
  }
  bool RequestKeyframe(const std::string&) override { return true; }
  void RestartICE(const std::string&) override {}
  std::pair<int64_t, int64_t> VideoRxStats(const std::string&) override { return {0, 0}; }
  bool VideoAlive(const std::string&) override { return true; }
  // One peer has a name and the others none, so both label forms appear: "Portátil (100000003)"
  // and the bare "100000004".
  std::string Name(const std::string& peer) override { return peer == kController ? "Portátil" : ""; }
  void add(std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
  }
  std::vector<std::string> take() {
    std::lock_guard lock(mu);
    // Empties the list as it reads it, so the next take shows just the calls made since.
    return std::exchange(calls, {});
  }
  std::mutex mu;
  std::vector<std::string> calls;
};

// Toasts and audit lines share one list, which lets a test check their order relative to each
// other.
class recorder : public core::Toaster, public core::AuditLog {
 public:
  void Push(core::ToastKind kind, const std::string& text) override {
    // Indexed by the numeric value of ToastKind, so the names must stay in the order of its
    // enumerators.
    static const char* names[] = {"info", "success", "warning", "error"};
    all.push_back(std::string("toast ") + names[static_cast<int>(kind)] + ": " + text);
  }
  void Write(const std::string& line) override { all.push_back("audit " + line); }
  std::vector<std::string> all;
};

// A machine in the middle of two sessions: it views kViewed and is controlled by kController. The
// link, the recorder and the lists are declared before the application and the wiring, so they are
// destroyed after the objects that point to them; the wiring goes before the application it refers
// to.
struct fixture {
  fakeLink lnk;
  recorder rec;
  std::vector<std::string> calls;  // component calls of the wiring
  std::vector<std::string> titles, balloons;
  std::unique_ptr<core::App> app;
  std::unique_ptr<Wiring> w;
  std::stop_source ctx;

  explicit fixture(config::Config cfg = {}) {
    core::Deps d;
    d.lnk = &lnk;
    d.toasts = &rec;
    d.auditLog = &rec;
    // Saving succeeds without touching the disk.
    d.save = [](config::Config) -> base::Status { return {}; };
    d.setTitle = [this](const std::string& t) { titles.push_back(t); };
    d.trayBalloon = [this](const std::string& t, const std::string& b) { balloons.push_back(t + " | " + b); };
    app = std::make_unique<core::App>(std::move(d), std::move(cfg));
    {
      std::lock_guard lock(app->mu_);
      // The sessions are written straight into the application's state; no connection is made, so
      // the link's list starts empty of connection calls.
      app->viewPeer_ = kViewed;
      app->controlling_.insert(kViewed);
      app->incoming_.insert(kController);
      app->scene_ = core::kViewer;
    }
    // Most operations leave one line in calls, a verb followed by the peer or the text, so a test
    // compares what was called, with which arguments and in which order.
    Parts p;
    p.receiveFile = [this](const std::string& peer, std::span<const uint8_t> m) {
      calls.push_back("file " + peer + " " + std::string(m.begin(), m.end()));
    };
    p.dropTransfers = [this](const std::string& peer) { calls.push_back("drop " + peer); };
    p.shareStart = [this](std::stop_token, const std::string& peer, std::shared_ptr<rtc::VideoOut>) {
      calls.push_back("start " + peer);
    };
    p.shareStop = [this](const std::string& peer) { calls.push_back("stop " + peer); };
    p.shareRelease = [this](const std::string& peer) { calls.push_back("release " + peer); };
    p.inject = [this](const std::string& peer, const input::Event& e) {
      calls.push_back("inject " + peer + " " + input::Encode(e));
    };
    p.selectDisplay = [this](const std::string& peer, int i) {
      calls.push_back("select " + peer + " " + std::to_string(i));
    };
    p.setQuality = [this](const std::string& peer, int c) {
      calls.push_back("quality " + peer + " " + std::to_string(c));
    };
    p.displays = [] { return std::vector<control::DisplayInfo>{{.index = 0, .w = 1920, .h = 1080, .primary = true}}; };
    // Differs from the rtt the tests put in a peer's message, so the source of the shown value can
    // be told.
    p.rttMs = [](const std::string&) { return 12.5; };
    p.setICEServers = [this](const std::vector<protocol::ICEServer>& l) {
      calls.push_back("ice " + std::to_string(l.size()));
    };
    p.serverURL = [] { return std::string("ws://señal:8080/ws"); };
    p.onClipboard = [this](const std::string& peer, const control::Msg& m) {
      calls.push_back("clipboard " + peer + " " + m.clipboard);
    };
    p.setXfer = [this](const std::string& t) { calls.push_back("xfer " + t); };
    // Comes after the application is built, because the constructor joins that object's
    // sessionEnded hook.
    w = std::make_unique<Wiring>(*app, std::move(p), ctx.get_token());
  }
  // Feeds text to the router as if it had just arrived from the peer on that channel.
  void data(const std::string& peer, const std::string& label, const std::string& text) {
    w->onData(peer, label, std::span(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
  }
  std::string status() {
    std::lock_guard lock(app->mu_);
    return app->status_;
  }
  int scene() {
    std::lock_guard lock(app->mu_);
    return app->scene_;
  }
};

// A batch of two events, a move and then a press, so that a test can see both the splitting and
// the order.
const std::string kClick = input::EncodeBatch(std::vector<input::Event>{
    {.t = input::kMouseMove, .x = 40, .y = 30}, {.t = input::kMouseDown, .b = 1}});

// Each row sends one payload and lists all the component calls, toasts and audit lines it may
// cause. Empty lists state that the message is dropped without a trace, which is how wrong
// senders, malformed text and unknown types or labels are checked.
TEST(Router, MessagesGoWhereTheirSenderIsAllowed) {
  struct tc {
    const char* name;
    const char* peer;
    const char* label;
    std::string payload;
    std::vector<std::string> calls;  // component calls expected
    std::vector<std::string> rec;    // toasts and audit lines expected
  };
  // The recorder encodes each injected event by itself, so the expected text is built from single
  // events and not from the batch.
  const std::string moveJSON = input::Encode({.t = input::kMouseMove, .x = 40, .y = 30});
  const std::string downJSON = input::Encode({.t = input::kMouseDown, .b = 1});
  const std::vector<tc> cases = {
      {"file frames go to the receiver", kStranger, "file", "abc", {"file 100000004 abc"}, {}},
      {"input of a controller is injected in order", kController, "control", kClick,
       {"inject 100000003 " + moveJSON, "inject 100000003 " + downJSON}, {}},
      {"input of the viewed host is dropped", kViewed, "control", kClick, {}, {}},
      {"input of a stranger is dropped", kStranger, "control", kClick, {}, {}},
      {"malformed input is dropped silently", kController, "control", "[{\"t\":", {}, {}},
      {"malformed meta is dropped silently", kViewed, "meta", "{\"type\":", {}, {}},
      {"meta of the wrong type is dropped", kViewed, "meta", "{\"type\":\"select\",\"display\":\"x\"}", {}, {}},
      {"select", kController, "meta", "{\"type\":\"select\",\"display\":1}", {"select 100000003 1"}, {}},
      {"quality", kController, "meta", "{\"type\":\"quality\",\"quality_cap\":1280}", {"quality 100000003 1280"}, {}},
      {"clipboard", kController, "meta", "{\"type\":\"clipboard\",\"clipboard\":\"aG9sYQ==\",\"clip_id\":1,\"clip_total\":1}",
       {"clipboard 100000003 aG9sYQ=="}, {}},
      {"screenshot", kViewed, "meta", "{\"type\":\"screenshot\"}", {}, {"toast info: Captura de pantalla recibida del remoto"}},
      {"unknown types are ignored", kViewed, "meta", "{\"type\":\"hola\"}", {}, {}},
      {"other labels are ignored", kController, "chat", kClick, {}, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new fixture for each row keeps the calls and state of one message out of the next.
    fixture f;
    f.data(c.peer, c.label, c.payload);
    EXPECT_EQ(f.calls, c.calls);
    EXPECT_EQ(f.rec.all, c.rec);
    // Routing sends nothing back, not even for malformed text.
    EXPECT_TRUE(f.lnk.take().empty());
  }
}

// The same three messages come from the viewed host, a controller and a stranger; the snapshot of
// the scene must change for the first alone.
TEST(Router, CursorAndMetricsOnlyFromTheViewedPeer) {
  struct tc {
    const char* peer;
    bool shown;
  };
  for (const tc c : {tc{kViewed, true}, tc{kController, false}, tc{kStranger, false}}) {
    SCOPED_TRACE(c.peer);
    fixture f;
    f.data(c.peer, "meta", "{\"type\":\"cursor\",\"cursor_x\":40,\"cursor_y\":30,\"cursor_visible\":true}");
    f.data(c.peer, "meta", "{\"type\":\"cursor_shape\",\"cursor_shape\":\"text\"}");
    // The rtt of 99 is there to be replaced: the viewer must show the 12.5 that the fixture's
    // rttMs gives.
    f.data(c.peer, "meta", "{\"type\":\"metrics\",\"metrics\":{\"fps\":30,\"bitrate\":4000,\"width\":1920,\"height\":1080,\"rtt\":99}}");
    auto s = f.app->vw().takeSnapshot();
    if (c.shown) {
      EXPECT_EQ(s.curX, 40);
      EXPECT_EQ(s.curY, 30);
      EXPECT_TRUE(s.curVisible);
      EXPECT_EQ(s.curShape, "text");
      EXPECT_EQ(s.metrics.fps, 30);
      EXPECT_EQ(s.metrics.rtt, 12.5);  // our own round trip, not the host's
    } else {
      // For the other senders the scene keeps its defaults, so a controller cannot move the cursor
      // drawn over the viewed host's picture.
      EXPECT_FALSE(s.curVisible);
      EXPECT_EQ(s.curShape, "");
      EXPECT_EQ(s.metrics, control::MetricsInfo{});
    }
  }
  // A "metrics" without its record changes nothing.
  fixture f;
  f.data(kViewed, "meta", "{\"type\":\"metrics\"}");
  EXPECT_EQ(f.app->vw().takeSnapshot().metrics, control::MetricsInfo{});
}

// Only the viewed peer switches view-only: a controller of this machine
// cannot stop this machine's input to the host it views; the scene's flag
// follows the application's.
TEST(Router, ViewOnlyOnlyFromTheViewedPeer) {
  struct tc {
    const char* peer;
    bool taken;
  };
  for (const tc c : {tc{kViewed, true}, tc{kController, false}, tc{kStranger, false}}) {
    SCOPED_TRACE(c.peer);
    fixture f;
    f.data(c.peer, "meta", "{\"type\":\"view_only\",\"view_only\":true}");
    {
      // The lock ends with this block, because routing the next message takes it again.
      std::lock_guard lock(f.app->mu_);
      EXPECT_EQ(f.app->viewOnly_, c.taken);
    }
    EXPECT_EQ(f.app->vw().flag(&viewer::ViewerScene::viewOnly), c.taken);
    // The second half needs the flag to be on already, which holds just for the viewed peer.
    if (!c.taken) continue;
    // A message that leaves the field out decodes as false, so it switches view-only off again.
    f.data(c.peer, "meta", "{\"type\":\"view_only\"}");
    std::lock_guard lock(f.app->mu_);
    EXPECT_FALSE(f.app->viewOnly_);
  }
}

TEST(Router, DisplaysChangeTheApplication) {
  fixture f;
  // The first display leaves out x and y and the second y and primary; absent fields do not make
  // the message fail.
  f.data(kViewed, "meta", "{\"type\":\"displays\",\"displays\":[{\"index\":0,\"w\":800,\"h\":600,\"primary\":true},{\"index\":1,\"x\":800,\"w\":1024,\"h\":768}]}");
  std::lock_guard lock(f.app->mu_);
  // Looking up a peer with no entry would create an empty list, so a missing update shows as size
  // 0 here.
  EXPECT_EQ(f.app->displays_[kViewed].size(), 2u);
}

// Three first registrations and one reconnect. The scene changes just when a named machine still
// stands at its first steps; a blank name or another scene keeps it, while the status, toast and
// audit line are the same in all three rows.
TEST(Handlers, RegisteredSwitchesToHomeOnlyTheFirstTimeAndWithAName) {
  struct tc {
    const char* name;
    int scene;
    int want;
  };
  for (const tc c : {tc{"Oficina", core::kFirstSteps, core::kHome}, tc{"  ", core::kFirstSteps, core::kFirstSteps},
                     tc{"Oficina", core::kSettings, core::kSettings}}) {
    config::Config cfg;
    cfg.name = c.name;
    fixture f(cfg);
    {
      std::lock_guard lock(f.app->mu_);
      f.app->scene_ = c.scene;
    }
    f.w->onRegistered({{.urls = {"stun:a"}}});
    EXPECT_EQ(f.scene(), c.want) << c.name;
    EXPECT_TRUE(f.app->registered_);
    // The sidebar is marked on the first registration even where the scene stays.
    EXPECT_TRUE(f.app->sidebarDirty_);
    EXPECT_EQ(f.status(), "Conectado. Comparte tu ID y contraseña, o conecta a otro equipo.");
    // One server in the list handed to onRegistered gives "ice 1".
    EXPECT_EQ(f.calls, std::vector<std::string>{"ice 1"});
    EXPECT_EQ(f.rec.all, (std::vector<std::string>{"toast success: Conectado al servidor",
                                                   "audit conectado al servidor ws://señal:8080/ws"}));
  }
  // A second registration (a reconnect) leaves the first steps alone.
  config::Config cfg;
  cfg.name = "Oficina";
  fixture f(cfg);
  f.w->onRegistered({});
  {
    std::lock_guard lock(f.app->mu_);
    // The first registration has already gone home, so the scene is put back by hand. With a name
    // set, a second pass through the first-time block would move it home again and fail the check
    // below.
    f.app->scene_ = core::kFirstSteps;
  }
  // Cleared because the first registration set it; it must still be clear after the second.
  f.app->sidebarDirty_ = false;
  f.w->onRegistered({});
  EXPECT_EQ(f.scene(), core::kFirstSteps);
  EXPECT_FALSE(f.app->sidebarDirty_);
}

TEST(Handlers, SessionTexts) {
  fixture f;
  // A null output is enough, since the fixture's shareStart records the peer and ignores the
  // stream. kController is in incoming_ already, and inserting it again changes nothing.
  f.w->onVideoSend(kController, nullptr);
  f.w->onVideoSend(kStranger, nullptr);
  EXPECT_EQ(f.calls, (std::vector<std::string>{"start 100000003", "start 100000004"}));
  EXPECT_EQ(f.balloons, (std::vector<std::string>{
                            "Talvo — sesión iniciada | Portátil (100000003) está controlando tu equipo",
                            "Talvo — sesión iniciada | 100000004 está controlando tu equipo"}));
  {
    std::lock_guard lock(f.app->mu_);
    // The stranger was in neither set before, so its presence comes from onVideoSend.
    EXPECT_EQ(f.app->incoming_.count(kStranger), 1u);
    EXPECT_TRUE(f.app->sessDirty_);
  }
  f.w->onPath(kStranger, true, "relay/relay");  // not the viewed peer: nothing
  f.w->onPath(kViewed, false, "host/srflx");
  EXPECT_EQ(f.app->vw().takeSnapshot().pathSuffix, "  ·  P2P directo");
  // A later report for the same peer replaces the suffix, as when a direct path gives way to a
  // relay.
  f.w->onPath(kViewed, true, "relay/host");
  EXPECT_EQ(f.app->vw().takeSnapshot().pathSuffix, "  ·  vía relay (TURN)");
  // The fake link has no name for the viewed peer, so the title ends in its bare ID.
  EXPECT_EQ(f.titles.back(), std::string("Talvo v") + core::kVersion + " — 100000002");
  // The list is compared whole, so it also shows that the stranger's path left no audit line and
  // that none of these handlers pushed a toast.
  EXPECT_EQ(f.rec.all, (std::vector<std::string>{"audit sesión entrante: 100000003", "audit sesión entrante: 100000004",
                                                 "audit sesión establecida con 100000002 (host/srflx)",
                                                 "audit sesión establecida con 100000002 (relay/host)"}));
}

TEST(Handlers, RejectedAndFailed) {
  {
    fixture f;
    f.w->onRejected(kViewed, "contraseña incorrecta");
    EXPECT_EQ(f.status(), "conexión rechazada por 100000002: contraseña incorrecta");
    // The list holds the toast alone: a rejection writes no audit line, unlike a failure.
    EXPECT_EQ(f.rec.all, std::vector<std::string>{"toast error: Conexión rechazada por 100000002"});
    EXPECT_EQ(f.scene(), core::kHome);
  }
  struct tc {
    const char* peer;
    int scene;  // after the failure
  };
  // Failure of the viewed host leads home; failure of a controller must not take the user out of
  // the running viewer.
  for (const tc c : {tc{kViewed, core::kHome}, tc{kController, core::kViewer}}) {
    fixture f;
    std::vector<std::string> ended;
    // This assignment replaces the hook the wiring had joined, so no "drop" call is recorded and
    // the expected calls below hold just the "stop".
    f.app->hooks.sessionEnded = [&](const std::string& p) { ended.push_back(p); };
    f.w->onFailed(c.peer, "tiempo agotado");
    // Told once; going home after the viewed peer's failure tells it again.
    ASSERT_FALSE(ended.empty());
    for (const auto& p : ended) EXPECT_EQ(p, c.peer);
    EXPECT_EQ(f.scene(), c.scene) << c.peer;
    EXPECT_EQ(f.calls, std::vector<std::string>{std::string("stop ") + c.peer});
    EXPECT_EQ(f.status(), base::Sprintf("no se pudo conectar con %s: tiempo agotado", c.peer));
    // The size is checked first, with a return home adding neither a toast nor an audit line of
    // its own.
    EXPECT_EQ(f.rec.all.size(), 2u);
    EXPECT_EQ(f.rec.all[0], base::Sprintf("toast error: No se pudo conectar con %s: tiempo agotado", c.peer));
    EXPECT_EQ(f.rec.all[1], base::Sprintf("audit conexión fallida con %s (tiempo agotado)", c.peer));
    std::lock_guard lock(f.app->mu_);
    // Each peer starts in one of the two sets, so a sum of 0 shows it is gone from both.
    EXPECT_EQ(f.app->controlling_.count(c.peer) + f.app->incoming_.count(c.peer), 0u);
  }
}

// Once a controller's input can no longer arrive, what it holds down here is
// let go; its session and what the screens show stay.
TEST(Handlers, ALostConnectionOrInputChannelLetsGoOfWhatThePeerHolds) {
  struct tc {
    const char* name;
    // The event is a function, so rows that call different handlers share the checks below.
    std::function<void(Wiring&)> event;
    std::vector<std::string> calls;
  };
  const tc cases[] = {
      {"connection lost", [](Wiring& w) { w.onConnectionLost(kController); }, {"release 100000003"}},
      {"input channel closed", [](Wiring& w) { w.onChannelClosed(kController, "control"); }, {"release 100000003"}},
      {"another channel closed", [](Wiring& w) { w.onChannelClosed(kController, "file"); }, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fixture f;
    c.event(*f.w);
    // The release must be the sole component call: a "stop" or a "drop" here would mean the
    // session was ended.
    EXPECT_EQ(f.calls, c.calls);
    EXPECT_TRUE(f.rec.all.empty());
    std::lock_guard lock(f.app->mu_);
    // The controller stays in incoming_, so its input is accepted again if the connection
    // recovers.
    EXPECT_EQ(f.app->incoming_.count(kController), 1u);
  }
}

// However a session ends, the files its peer was still sending are dropped:
// the viewer going home, a controller kicked, closed or failed.
TEST(Handlers, EverySessionEndDropsThePeersUnfinishedFiles) {
  struct tc {
    const char* name;
    const char* peer;
    // Takes both the fixture and the host, because two of the endings start in the host and the
    // others in the application or the wiring.
    std::function<void(fixture&, host::Host&)> end;
  };
  const tc kCases[] = {
      {"home", kViewed, [](fixture& f, host::Host&) { f.app->backHome(); }},
      {"kicked", kController, [](fixture&, host::Host& h) { h.kickController(kController); }},
      {"closed", kController, [](fixture&, host::Host& h) { h.onPeerClosed(kController); }},
      {"failed", kController, [](fixture& f, host::Host&) { f.w->onFailed(kController, "tiempo agotado"); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    fixture f;
    host::Host h(*f.app, {.save = [](config::Config) -> base::Status { return {}; }});
    // The host is installed after the wiring joined the sessionEnded hook, so the drops below also
    // show that the wiring's handler still runs with the host in place.
    h.Install();
    c.end(f, h);
    std::vector<std::string> drops;
    // Other calls, such as the "stop" of a failure, depend on how the session ended and are left
    // out of the comparison.
    for (const auto& call : f.calls)
      if (call.starts_with("drop ")) drops.push_back(call);
    // At least one drop is required and repeats are accepted, since an end can be told more than
    // once; what must not happen is a drop for another peer.
    ASSERT_FALSE(drops.empty());
    for (const auto& d : drops) EXPECT_EQ(d, std::string("drop ") + c.peer);
  }
}

// A viewed host is told the wanted quality and a controller the displays of this machine. The rows
// cover a fixed cap, -1 and -2.
TEST(Handlers, OpenedMetaChannelTellsQualityOrDisplays) {
  struct tc {
    int quality;
    std::string want;
  };
  for (const tc& c : {tc{-1, "{\"type\":\"quality\",\"quality_cap\":-1}"}, tc{1280, "{\"type\":\"quality\",\"quality_cap\":1280}"},
                      tc{-2, "{\"type\":\"quality\"}"}}) {  // fit width not known yet: automatic
    config::Config cfg;
    cfg.quality = c.quality;
    fixture f(cfg);
    // Opening "control" must send nothing: take below expects a single entry, the one from "meta".
    f.w->onOpen(kViewed, "control");
    f.w->onOpen(kViewed, "meta");
    EXPECT_EQ(f.lnk.take(), std::vector<std::string>{"send 100000002 meta " + c.want});
  }
  config::Config cfg;
  cfg.quality = -2;
  fixture f(cfg);
  // With a view 1003 wide, the setting of -2 now resolves to a cap of 1000 and no longer goes out
  // without one.
  f.app->vw().setView(1003, 700);
  f.w->onOpen(kViewed, "meta");
  EXPECT_EQ(f.lnk.take(), std::vector<std::string>{"send 100000002 meta {\"type\":\"quality\",\"quality_cap\":1000}"});
  // kController is not in controlling_, so the same handler takes its other branch.
  f.w->onOpen(kController, "meta");
  auto sent = f.lnk.take();
  ASSERT_EQ(sent.size(), 1u);
  // The start of the message and the width are checked, which leaves the order and presence of the
  // remaining display fields free.
  EXPECT_TRUE(sent[0].starts_with("send 100000003 meta {\"type\":\"displays\",\"displays\":[{")) << sent[0];
  EXPECT_NE(sent[0].find("1920"), std::string::npos);
}

// Both reports must leave on "meta" in the order they were made, addressed to the controller that
// watches this machine.
TEST(Handlers, EngineReportsGoToThePeerOnMeta) {
  fixture f;
  f.w->onCursor(kController, 10, 20, true);
  f.w->onMetrics(kController, {.fps = 30, .bitrate = 2500, .width = 1280, .height = 720});
  auto sent = f.lnk.take();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0], "send 100000003 meta {\"type\":\"cursor\",\"cursor_x\":10,\"cursor_y\":20,\"cursor_visible\":true}");
  // Compared up to the bitrate, so the test does not depend on how the rest of the record is
  // written.
  EXPECT_TRUE(sent[1].starts_with("send 100000003 meta {\"type\":\"metrics\",\"metrics\":{\"fps\":30,\"bitrate\":2500,"))
      << sent[1];
}

// 16000 of 300000 is 5.33 percent and is cut to 5; a size of 0 means the total is unknown and
// gives "…" without a percentage.
TEST(Handlers, ReceivedFileTexts) {
  struct tc {
    int64_t got, size;
    std::string want;
  };
  for (const tc& c : {tc{16000, 300000, "Recibiendo informe.pdf 5%"}, tc{300000, 300000, "Recibiendo informe.pdf 100%"},
                      tc{16000, 0, "Recibiendo informe.pdf …"}})
    EXPECT_EQ(Wiring::receivingText("informe.pdf", c.got, c.size), c.want);
  fixture f;
  f.w->onProgress(1, "a.txt", 5, 10);
  f.w->onDone(1, "a.txt", "/tmp/a.txt");
  f.w->onProgress(2, "b.txt", 52, 100);
  // Follows a progress line of 52%, which the error text must replace as the last line shown.
  f.w->onReceiveFailed(2, "b.txt", "la sesión terminó antes que la transferencia");
  EXPECT_EQ(f.calls, (std::vector<std::string>{"xfer Recibiendo a.txt 50%", "xfer Recibido a.txt",
                                               "xfer Recibiendo b.txt 52%",
                                               "xfer error recibiendo b.txt: la sesión terminó antes que la transferencia"}));
  // Progress and failure change the transfer line alone; the finished file is the one that brings
  // a toast.
  EXPECT_EQ(f.rec.all, std::vector<std::string>{"toast success: Archivo recibido: a.txt"});
}

// Types other than the two H264 spellings fall to "vp9", even the empty one, so a caller gets one
// of two known names for any input.
TEST(Handlers, CodecOfMime) {
  for (auto [mime, want] : std::vector<std::pair<const char*, const char*>>{
           {"video/H264", "h264"}, {"video/h264", "h264"}, {"video/VP9", "vp9"}, {"video/AV1", "vp9"}, {"", "vp9"}})
    EXPECT_EQ(Wiring::codecOfMime(mime), want) << mime;
}

// Covers the disconnectAll step of the shutdown on the application's side: the viewed host and
// both controllers each get one disconnect.
TEST(Shutdown, TwoControllersGetAGoodbyeBeforeTheContextEnds) {
  fixture f;
  {
    std::lock_guard lock(f.app->mu_);
    f.app->incoming_.insert(kStranger);
  }
  f.app->disconnectAllPeers();
  auto calls = f.lnk.take();
  // Sorted because the order in which the peers are told is not part of the rule.
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"disconnect 100000002", "disconnect 100000003", "disconnect 100000004"}));
  // Telling the peers does not itself stop the shared context; the shutdown does that in a later
  // step, after the grace.
  EXPECT_FALSE(f.ctx.stop_requested());
}

}  // namespace
}  // namespace talvo::app::assembly
