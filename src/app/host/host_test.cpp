// The host side's operations over a fake peer-link manager, a fake sharing
// engine, a fake clipboard and a fake clock.
#include "app/host/host.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <set>

#include "base/base64.h"
#include "filexfer/file.h"
#include "filexfer/frames.h"
#include "filexfer/receiver.h"
#include "tests/support/scratch.h"

namespace talvo::app::host {
namespace {

using namespace std::chrono_literals;
using core::App;

// The allow-list tests put shorter strings next to this id, "1000000" and "10000000". Both are
// prefixes of it, so an entry has to equal the whole id to match.
constexpr const char* kPeer = "100000007";
constexpr const char* kOther = "100000008";
constexpr const char* kNamed = "100000002";  // the fake manager knows it as "Oficina"

// Turns the calls under test into lines of text in the order they came, so a test can compare a
// whole exchange at once. File frames are binary and go to a list of their own. Clipboard loops
// and file senders call in from other threads, so the recorded state sits behind mu.
class FakeLink : public core::PeerLink {
 public:
  base::Status Connect(const std::string& peer, const std::string&, std::vector<std::string>) override {
    add("connect " + peer);
    return {};
  }
  void Accept(const std::string& peer) override { add("accept " + peer); }
  void Reject(const std::string& peer, const std::string& reason) override { add("reject " + peer + " " + reason); }
  void Disconnect(const std::string& peer) override { add("disconnect " + peer); }
  // The first byte of a file frame tells its kind: 1 an offer, 2 a chunk, 3 the end mark. A frame
  // refused through fileErr is not recorded, so files holds just what a receiver would have got.
  // Other labels end up as text in calls.
  base::Status Send(const std::string& peer, const std::string& label, std::span<const uint8_t> data) override {
    std::string s(data.begin(), data.end());
    // Runs before mu is taken, on the sender's own thread, so the hook can change the file on disk
    // exactly between two steps of the transfer.
    if (label == "file" && onFile) onFile(s);
    if (label == "file") {
      // A unique_lock, because the wait below has to give up mu while it sleeps. Otherwise the
      // other senders could not record the offers it waits for.
      std::unique_lock lock(mu);
      if (!fileErr.empty()) return base::Fail(fileErr);
      files.push_back({peer, s});
      if (s[0] == 1) offers++;
      // Wakes chunks that are held back until enough offers have arrived.
      cv.notify_all();
      // A chunk waits until every expected file was offered: only
      // concurrent senders get past this.
      if (s[0] == 2 && !cv.wait_for(lock, 5s, [&] { return offers >= waitOffers; })) serial = true;
      return {};
    }
    {
      // Held for this check alone: add() locks the same mutex, and std::mutex cannot be locked
      // twice by one thread.
      std::lock_guard lock(mu);
      if (label == "meta" && metaDown.count(peer)) return base::Fail("no hay sesión activa con ese peer");
    }
    add("send " + peer + " " + label + " " + s);
    return {};
  }
  bool RequestKeyframe(const std::string&) override { return true; }
  void RestartICE(const std::string&) override {}
  std::pair<int64_t, int64_t> VideoRxStats(const std::string&) override { return {0, 0}; }
  bool VideoAlive(const std::string&) override { return true; }
  std::string Name(const std::string& peer) override { return peer == kNamed ? "Oficina" : ""; }

  void add(std::string s) {
    std::lock_guard lock(mu);
    calls.push_back(std::move(s));
  }
  // Empties the log as it reads it, so the next call shows only what happened in between. An empty
  // result after an earlier Take therefore means no new call was made.
  std::vector<std::string> Take() {
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }

  std::mutex mu;
  std::vector<std::string> calls;
  std::vector<std::pair<std::string, std::string>> files;  // peer, frame
  std::string fileErr;
  std::function<void(const std::string& frame)> onFile;  // on the sending task, before the frame is taken
  std::set<std::string> metaDown;  // peers whose "meta" channel is not open
  std::condition_variable cv;
  // With waitOffers at 0 a chunk passes at once. offers keeps counting for the life of the
  // fixture, so a test that raises waitOffers must count the offers of earlier drops too.
  int offers = 0, waitOffers = 0;
  // Set when a chunk has waited 5 s of real time in vain, and not cleared again.
  bool serial = false;
};

// One object plays four roles behind one mutex. That lets Stop see how much of the audit log was
// written at that moment, which two separate fakes could not tell reliably.
class Recorder : public core::Toaster, public core::AuditLog, public Sharing, public Clipboard {
 public:
  void Push(core::ToastKind kind, const std::string& text) override {
    // Indexed by the numeric value of the kind, so the order here must follow core::ToastKind. A
    // different order would put the wrong prefix on the toasts the tests compare.
    static const char* names[] = {"info", "success", "warning", "error"};
    std::lock_guard lock(mu);
    toasts.push_back(std::string(names[static_cast<int>(kind)]) + ": " + text);
  }
  void Write(const std::string& line) override {
    std::lock_guard lock(mu);
    audit.push_back(line);
  }
  void Stop(const std::string& peer) override {
    std::lock_guard lock(mu);
    stopped.push_back(peer);
    // Keeps the length of the audit log rather than its text: a value of 1 means one line had been
    // written before this Stop, which is enough to check the order of the two.
    auditAtStop.push_back(audit.size());
  }
  std::optional<std::string> Get() override {
    std::lock_guard lock(mu);
    return clip;
  }
  // Also changes what Get returns, as a real clipboard would. A text written by the host is thus
  // seen again by its next poll, which the test against echoing depends on.
  base::Status Set(const std::string& text) override {
    std::lock_guard lock(mu);
    sets.push_back(text);
    clip = text;
    return {};
  }
  // Moves a recorded list out and leaves it empty. Pass a member of this object, since mu is what
  // guards it.
  template <class T>
  T take(T& v) {
    std::lock_guard lock(mu);
    return std::exchange(v, {});
  }
  std::mutex mu;
  std::vector<std::string> toasts, audit, stopped, sets, balloons;
  std::vector<size_t> auditAtStop;  // audit lines written when each Stop began
  std::optional<std::string> clip;
};

class HostTest : public ::testing::Test {
 protected:
  HostTest() { Make({}); }

  // Builds a new app and host from cfg, also in the middle of a test. The link, the recorder, the
  // clock and saveErr_ carry over, so a loop over cases has to drain what one case recorded before
  // the next begins.
  void Make(config::Config cfg) {
    // The host was built on *app_, so it goes first. In the other order it would hold a reference
    // to a destroyed App for a moment.
    host_.reset();
    app_.reset();
    saved_.clear();
    core::Deps d;
    d.lnk = &lnk_;
    d.toasts = &rec_;
    d.auditLog = &rec_;
    d.clock = &clock_;
    d.setTitle = [](const std::string&) {};
    d.trayBalloon = [this](const std::string& t, const std::string& b) {
      // Balloons reach the recorder through this callback and not through one of its methods, so
      // the lock is taken here.
      std::lock_guard lock(rec_.mu);
      rec_.balloons.push_back(t + " | " + b);
    };
    app_ = std::make_unique<App>(std::move(d), std::move(cfg));
    Deps hd;
    hd.share = &rec_;
    hd.clip = &rec_;
    hd.save = [this](config::Config c) -> base::Status {
      // Noted before the outcome is decided, so a test can see what was to be saved even when the
      // save fails.
      saved_.push_back(c);
      if (!saveErr_.empty()) return base::Fail(saveErr_);
      return {};
    };
    host_ = std::make_unique<Host>(*app_, std::move(hd));
    host_->Install();
  }
  // This helper and the ones below take app_->mu_ and release it before they return. A test that
  // already holds that lock reads the fields directly instead.
  int Scene() {
    std::lock_guard lock(app_->mu_);
    return app_->scene_;
  }
  void SetScene(int s) {
    std::lock_guard lock(app_->mu_);
    app_->scene_ = s;
  }
  std::string Pending() {
    std::lock_guard lock(app_->mu_);
    return app_->pendingPeer_;
  }
  void Controllers(std::set<std::string> s) {
    std::lock_guard lock(app_->mu_);
    app_->incoming_ = std::move(s);
  }
  // Sets the fields of a running viewer session together: the peer, its place among the controlled
  // ones, the screen, and the time of the last input. Without the last one the inactivity limit
  // would count from an older moment than the start of viewing.
  void Viewing(const std::string& peer) {
    std::lock_guard lock(app_->mu_);
    app_->viewPeer_ = peer;
    app_->controlling_.insert(peer);
    app_->scene_ = core::kViewer;
    app_->lastInput_ = clock_.Now();
  }
  std::string Xfer() {
    std::lock_guard lock(app_->mu_);
    return app_->xfer_;
  }
  std::string Status() {
    std::lock_guard lock(app_->mu_);
    return app_->status_;
  }
  void Tick() { app_->Tick({}); }

  base::FakeClock clock_;
  FakeLink lnk_;
  Recorder rec_;
  std::vector<config::Config> saved_;
  std::string saveErr_;
  std::unique_ptr<App> app_;
  // Declared last and so destroyed first, then app_, then the recorder, link and clock they both
  // point to.
  std::unique_ptr<Host> host_;
};

// ---- Connection requests --------------------------------------------------

TEST_F(HostTest, AllowListedIDIsAcceptedWithoutScreenChange) {
  struct Case {
    const char* name;
    const char* announced;
    const char* balloon;
  };
  const Case kCases[] = {
      {"with a name", "Ana",
       "Talvo — conexión entrante | Ana (100000007) se ha conectado a tu equipo (lista permitida)"},
      {"without a name", "", "Talvo — conexión entrante | 100000007 se ha conectado a tu equipo (lista permitida)"},
  };
  for (const auto& c : kCases) {
    config::Config cfg;
    cfg.allow_list = {"1000000", kPeer};
    Make(cfg);
    // A screen other than home, so both a jump to the request and a fall back to home would show.
    SetScene(core::kFavorites);
    host_->askAuth(kPeer, c.announced);
    EXPECT_EQ(lnk_.Take(), std::vector<std::string>{"accept 100000007"}) << c.name;
    EXPECT_EQ(Scene(), core::kFavorites) << c.name;
    EXPECT_EQ(Pending(), "") << c.name;
    // The toast carries the bare id in both cases, even when "Ana" was announced; the announced
    // name appears in the balloon. The fake manager knows no name for this peer.
    EXPECT_EQ(rec_.take(rec_.toasts),
              std::vector<std::string>{"success: 100000007 conectado automáticamente (lista permitida)"})
        << c.name;
    EXPECT_EQ(rec_.take(rec_.balloons), std::vector<std::string>{c.balloon}) << c.name;
  }
}

TEST_F(HostTest, RequestShowsTheScreenAndTheBalloon) {
  config::Config cfg;
  cfg.allow_list = {"10000000"};  // a prefix is no match
  Make(cfg);
  host_->askAuth(kPeer, "Ana");
  // Until the user answers, the peer is told nothing.
  EXPECT_TRUE(lnk_.Take().empty());
  EXPECT_EQ(Scene(), core::kConfirm);
  EXPECT_EQ(rec_.take(rec_.balloons),
            std::vector<std::string>{"Talvo — intento de conexión | Ana (100000007) quiere conectarse a tu equipo"});
}

TEST_F(HostTest, AnswersAndTimeOut) {
  struct Case {
    const char* name;
    std::chrono::milliseconds wait;  // before the answer (or the ticks)
    std::function<void(Host&)> answer;  // none: left alone
    std::vector<std::string> calls;
    std::vector<std::string> toasts;
  };
  const Case kCases[] = {
      {"accepted after 29 s", 29s, [](Host& h) { h.acceptAuth(); }, {"accept 100000002"},
       {"success: Oficina (100000002) conectado"}},
      {"rejected", 1s, [](Host& h) { h.rejectAuth(); }, {"reject 100000002 rechazado por el usuario"},
       {"warning: Oficina (100000002) rechazado"}},
      {"left alone", 30s, nullptr, {"reject 100000002 sin respuesta del usuario"},
       {"warning: Solicitud de conexión rechazada por timeout"}},
  };
  for (const auto& c : kCases) {
    Make({});
    // The screen that an answer or the time-out has to bring back, chosen to differ from home.
    SetScene(core::kSettings);
    host_->askAuth(kNamed, "Oficina");
    clock_.Advance(c.wait);
    Tick();
    if (c.answer) {
      c.answer(*host_);
    } else {
      // The limit is exclusive: a tick at exactly 30 s still leaves the request open, and the one
      // 8 ms later rejects it.
      EXPECT_TRUE(lnk_.Take().empty()) << c.name << ": not before the deadline has passed";
      EXPECT_EQ(Scene(), core::kConfirm) << c.name;
      clock_.Advance(8ms);
      Tick();
    }
    EXPECT_EQ(lnk_.Take(), c.calls) << c.name;
    EXPECT_EQ(rec_.take(rec_.toasts), c.toasts) << c.name;
    EXPECT_EQ(Scene(), core::kSettings) << c.name;
    EXPECT_EQ(Pending(), "") << c.name;
    // A button pressed after the request was answered only restores the screen.
    host_->acceptAuth();
    host_->rejectAuth();
    EXPECT_TRUE(lnk_.Take().empty()) << c.name;
  }
}

TEST_F(HostTest, SecondRequestReplacesTheFirstAndReturnsToTheFirstScreen) {
  SetScene(core::kFavorites);
  host_->askAuth(kPeer, "");
  // The first request would run out at 30 s. The second is made at 20 s and so runs until 50 s;
  // the tick further down comes at 45 s, between the two.
  clock_.Advance(20s);
  host_->askAuth(kOther, "Luis");
  EXPECT_EQ(Pending(), kOther);
  {
    // The Locked suffix means the caller holds app_->mu_. The block ends before Tick is called, so
    // the lock is free again by then.
    std::lock_guard lock(app_->mu_);
    EXPECT_EQ(host_->pendingRequestTextLocked(), "Luis (100000008)\nquiere conectarse a tu equipo.\n(Auto-rechazo en 30s)");
  }
  clock_.Advance(25s);  // past the first request's deadline, not the second's
  Tick();
  EXPECT_TRUE(lnk_.Take().empty());
  host_->acceptAuth();
  EXPECT_EQ(lnk_.Take(), std::vector<std::string>{"accept 100000008"});
  // The second request arrived while the confirm screen was showing. Had it stored that screen as
  // the one to return to, the answer would have led back to an answered request.
  EXPECT_EQ(Scene(), core::kFavorites);
}

TEST_F(HostTest, CountdownRunsDownOnTheScreen) {
  host_->buildConfirm(ui::newTheme(false));
  // The placeholder shown while no request has come in.
  EXPECT_EQ(host_->requestLabel()->GetText(), "…");
  host_->askAuth(kPeer, "");
  struct Case {
    std::chrono::milliseconds advance;
    const char* text;
  };
  // The advances add up: 0, 1, 2, 28.4 and 30 s since the request. At 28.4 s there are 1.6 s left
  // and the text says 2, so the remainder is not cut down to whole seconds.
  const Case kCases[] = {
      {0ms, "100000007\nquiere conectarse a tu equipo.\n(Auto-rechazo en 30s)"},
      {1000ms, "100000007\nquiere conectarse a tu equipo.\n(Auto-rechazo en 29s)"},
      {1000ms, "100000007\nquiere conectarse a tu equipo.\n(Auto-rechazo en 28s)"},
      {26400ms, "100000007\nquiere conectarse a tu equipo.\n(Auto-rechazo en 2s)"},
      {1600ms, "100000007\nquiere conectarse a tu equipo."},  // at the deadline: no time left
  };
  for (const auto& c : kCases) {
    clock_.Advance(c.advance);
    Tick();
    EXPECT_EQ(host_->requestLabel()->GetText(), c.text);
  }
}

TEST_F(HostTest, ConfirmScreenHoldsItsTextsAndButtons) {
  auto root = host_->buildConfirm(ui::newTheme(true));
  ui::UI u(root);
  // Positions exist only after a layout; 960 by 640 is the window size the centring check below
  // counts on.
  u.DoLayout(960, 640);
  std::vector<std::string> labels;
  for (const auto& r : ui::CollectRects(*root))
    if (!r.label.empty()) labels.push_back(r.label);
  // One countdown: the request's last line, no fixed "30 segundos" under it.
  EXPECT_EQ(labels, (std::vector<std::string>{"SOLICITUD DE CONEXIÓN", "…", "Aceptar", "Rechazar",
                                              "Aceptar y permitir siempre"}));
  // The panel is centred in the window.
  for (const auto& r : ui::CollectRects(*root)) {
    if (r.name != "confirm") continue;
    // For a centred panel the left and right edges add up to the window width, as in 330 + 630 =
    // 960. A tolerance of 1 on the sum is half a pixel on the centre.
    EXPECT_NEAR(r.rect.min.x + r.rect.max.x, 960, 1);
    EXPECT_NEAR(r.rect.min.y + r.rect.max.y, 640, 1);
  }
}

TEST_F(HostTest, AcceptAlwaysAddsToTheAllowListEvenWhenTheSaveFails) {
  // An empty error stands for a save that works. Both rounds expect the same results, since the
  // user's choice holds for the running program whatever happens on disk.
  for (const std::string err : {"", "disco lleno"}) {
    config::Config cfg;
    cfg.allow_list = {kOther};
    Make(cfg);
    saveErr_ = err;
    host_->askAuth(kNamed, "Oficina");
    host_->acceptAuthAlways();
    EXPECT_EQ(lnk_.Take(), std::vector<std::string>{"accept 100000002"}) << err;
    ASSERT_EQ(saved_.size(), 1u) << err;
    // The earlier entry stays and the new id is appended after it.
    EXPECT_EQ(saved_[0].allow_list, (std::vector<std::string>{kOther, kNamed})) << err;
    EXPECT_EQ(rec_.take(rec_.toasts), std::vector<std::string>{"success: Oficina (100000002) añadido a lista permitida"})
        << err;
    // The next request of that peer is accepted at once.
    host_->askAuth(kNamed, "Oficina");
    EXPECT_EQ(lnk_.Take(), std::vector<std::string>{"accept 100000002"}) << err;
    EXPECT_EQ(Scene(), core::kHome) << err;
    // The second, automatic accept raised a toast of its own; it is dropped here so that the next
    // round starts with an empty list.
    rec_.take(rec_.toasts);
  }
}

// ---- Sessions -------------------------------------------------------------

TEST_F(HostTest, KickedControllerGetsAGoodbyeAndNoClosedLine) {
  Controllers({kPeer, kOther});
  host_->kickController(kPeer);
  EXPECT_EQ(lnk_.Take(), std::vector<std::string>{"disconnect 100000007"});
  EXPECT_EQ(rec_.take(rec_.stopped), std::vector<std::string>{kPeer});
  EXPECT_EQ(rec_.take(rec_.toasts), std::vector<std::string>{"info: Controlador desconectado: 100000007"});
  // The expulsion line stands alone. A "controlador desconectado" line beside it would log one
  // departure twice.
  EXPECT_EQ(rec_.take(rec_.audit), std::vector<std::string>{"controlador expulsado: 100000007"});
  std::lock_guard lock(app_->mu_);
  EXPECT_EQ(app_->incoming_, std::set<std::string>{kOther});
  // The kick must have raised the flag, and the exchange lowers it again after reading.
  EXPECT_TRUE(std::exchange(app_->sessDirty_, false));
}

TEST_F(HostTest, KickAllKicksEveryController) {
  Controllers({kPeer, kOther});
  host_->kickAllControllers();
  auto calls = lnk_.Take();
  // The order in which controllers are kicked does not matter here, so the log is sorted before it
  // is compared.
  std::sort(calls.begin(), calls.end());
  EXPECT_EQ(calls, (std::vector<std::string>{"disconnect 100000007", "disconnect 100000008"}));
  EXPECT_EQ(rec_.take(rec_.audit).size(), 2u);
  std::lock_guard lock(app_->mu_);
  EXPECT_TRUE(app_->incoming_.empty());
}

TEST_F(HostTest, ClosedSessions) {
  struct Case {
    const char* name;
    bool controller, viewed;
    std::vector<std::string> toasts, audit, calls;
    int scene;
  };
  // A controller that leaves gets a toast and an audit line, but no disconnect and no change of
  // screen. The end of a viewed session gets a warning, a disconnect and the home screen, but no
  // audit line. A peer in both roles gets the sum of the two.
  const Case kCases[] = {
      {"controller", true, false, {"info: Controlador desconectado: 100000007"},
       {"controlador desconectado: 100000007"}, {}, core::kFavorites},
      {"viewed peer", false, true, {"warning: Sesión finalizada: 100000007"}, {}, {"disconnect 100000007"},
       core::kHome},
      {"both", true, true, {"info: Controlador desconectado: 100000007", "warning: Sesión finalizada: 100000007"},
       {"controlador desconectado: 100000007"}, {"disconnect 100000007"}, core::kHome},
      {"neither", false, false, {}, {}, {}, core::kFavorites},
  };
  for (const auto& c : kCases) {
    Make({});
    SetScene(core::kFavorites);
    if (c.controller) Controllers({kPeer, kOther});
    // Moves the scene to the viewer, replacing the favorites set above. That is why the viewed
    // cases expect home while the others expect to stay on favorites.
    if (c.viewed) Viewing(kPeer);
    host_->onPeerClosed(kPeer);
    // The sharing engine is told to stop in all four cases, even for a peer with no known role.
    EXPECT_EQ(rec_.take(rec_.stopped), std::vector<std::string>{kPeer}) << c.name;
    // The leaving is recorded before the engine's stop, which may wait for a frame.
    EXPECT_EQ(rec_.take(rec_.auditAtStop), std::vector<size_t>{c.audit.size()}) << c.name;
    EXPECT_EQ(rec_.take(rec_.toasts), c.toasts) << c.name;
    EXPECT_EQ(rec_.take(rec_.audit), c.audit) << c.name;
    EXPECT_EQ(lnk_.Take(), c.calls) << c.name;
    EXPECT_EQ(Scene(), c.scene) << c.name;
    std::lock_guard lock(app_->mu_);
    EXPECT_EQ(app_->incoming_.count(kPeer), 0u) << c.name;
    EXPECT_EQ(app_->controlling_.count(kPeer), 0u) << c.name;
    EXPECT_EQ(app_->viewPeer_, "") << c.name;
  }
}

// ---- Clipboard ------------------------------------------------------------

// The "meta" messages sent, decoded, per recipient.
std::vector<std::pair<std::string, control::Msg>> sentMeta(FakeLink& l) {
  // Drains the link's whole log, so lines that are not sends are thrown away as well.
  std::vector<std::pair<std::string, control::Msg>> out;
  for (const auto& c : l.Take()) {
    if (!c.starts_with("send ")) continue;
    // Splits "send 100000007 meta {...}" by position: the peer starts at 5, the space after it is
    // at 14, the one after the label at 19, and the JSON runs from 20 to the end. The JSON may
    // hold spaces itself, so it is not split further.
    const auto sp = c.find(' ', 5);
    const auto json = c.substr(c.find(' ', sp + 1) + 1);
    auto m = control::Decode(json);
    EXPECT_TRUE(m.has_value()) << json;
    if (m) out.push_back({c.substr(5, sp - 5), *m});
  }
  return out;
}

TEST_F(HostTest, ClipboardTextTravelsInChunksOf12000Base64Characters) {
  struct Case {
    size_t bytes;
    std::vector<size_t> chunks;
  };
  // Base64 turns 3 bytes into 4 characters, so 9000 bytes fill one chunk of 12000 exactly. One
  // byte more needs a second chunk of 4 characters, padding included; 18001 bytes are two full
  // chunks and one of 4.
  const Case kCases[] = {{9000, {12000}}, {9001, {12000, 4}}, {1, {4}}, {18001, {12000, 12000, 4}}};
  // Serves as the expected transfer id, counted up by one per change from 1, and as the letter the
  // text is made of. A new letter each round makes the poll see a change even where the lengths
  // are close.
  int64_t id = 0;
  Controllers({kPeer});
  for (const auto& c : kCases) {
    rec_.Set(std::string(c.bytes, static_cast<char>('a' + id)));
    rec_.take(rec_.sets);
    host_->clipPoll();
    id++;
    auto sent = sentMeta(lnk_);
    ASSERT_EQ(sent.size(), c.chunks.size()) << c.bytes;
    std::string b64;
    for (size_t i = 0; i < sent.size(); i++) {
      EXPECT_EQ(sent[i].first, kPeer);
      EXPECT_EQ(sent[i].second.type, "clipboard");
      EXPECT_EQ(sent[i].second.clipboard.size(), c.chunks[i]) << c.bytes;
      EXPECT_EQ(sent[i].second.clip_id, id);
      EXPECT_EQ(sent[i].second.clip_seq, static_cast<int>(i));
      EXPECT_EQ(sent[i].second.clip_total, static_cast<int>(c.chunks.size()));
      b64 += sent[i].second.clipboard;
    }
    // The joined pieces equal the encoding of the whole text, because 9000 divides by 3 and
    // padding appears in the last chunk alone. The letter uses id - 1 since id was raised after
    // the text was set.
    EXPECT_EQ(b64, base::Base64Encode(std::string(c.bytes, static_cast<char>('a' + id - 1))));
  }
}

TEST_F(HostTest, ClipboardPollSendsOnlyChanges) {
  // Copied while nothing is connected: remembered, never sent.
  rec_.Set("antes");
  // This poll takes the text as known and uses up transfer id 1, though nobody receives it. Peers
  // that connect afterwards must not get what was copied before.
  host_->clipPoll();
  Controllers({kPeer});
  Viewing(kOther);
  host_->clipPoll();
  EXPECT_TRUE(sentMeta(lnk_).empty());
  // A change goes to the viewed peer and every controller, once.
  rec_.Set("hola ñandú");
  host_->clipPoll();
  host_->clipPoll();
  auto sent = sentMeta(lnk_);
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].first, kPeer);
  EXPECT_EQ(sent[1].first, kOther);
  EXPECT_EQ(sent[0].second.clip_id, 2);  // the second change
  // Empty or unreadable clipboards send nothing.
  for (auto v : {std::optional<std::string>(""), std::optional<std::string>()}) {
    {
      // Written straight into the field: Set takes a plain string and could not produce the
      // nullopt of an unreadable clipboard.
      std::lock_guard lock(rec_.mu);
      rec_.clip = v;
    }
    host_->clipPoll();
    EXPECT_TRUE(sentMeta(lnk_).empty());
  }
}

TEST_F(HostTest, ClipboardTextReachesPeersWhoseChannelOpensLater) {
  // Both sessions have begun, the viewed one's channels are still opening.
  Controllers({kPeer});
  Viewing(kOther);
  // The clipboard is still unreadable at this point, so the text set below is the first change
  // after both sessions began.
  host_->clipPoll();
  {
    std::lock_guard lock(lnk_.mu);
    // From here a "meta" send to this peer fails, as it does while its channel is still opening.
    lnk_.metaDown = {kOther};
  }
  rec_.Set("copiado al empezar");
  host_->clipPoll();
  auto sent = sentMeta(lnk_);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, kPeer);
  // The retry to the closed channel fails again, and the peer that already has the text does not
  // get it a second time.
  host_->clipPoll();
  EXPECT_TRUE(sentMeta(lnk_).empty());
  // Once it opens, the next poll brings the same text, to that peer only.
  {
    std::lock_guard lock(lnk_.mu);
    lnk_.metaDown.clear();
  }
  host_->clipPoll();
  sent = sentMeta(lnk_);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].first, kOther);
  EXPECT_EQ(base::Base64Decode(sent[0].second.clipboard).value_or(std::vector<uint8_t>{}),
            std::vector<uint8_t>(std::string_view("copiado al empezar").begin(), std::string_view("copiado al empezar").end()));
  host_->clipPoll();
  EXPECT_TRUE(sentMeta(lnk_).empty());
  // A text from a peer replaces what was still owed.
  {
    std::lock_guard lock(lnk_.mu);
    lnk_.metaDown = {kOther};
  }
  rec_.Set("otro");
  host_->clipPoll();
  EXPECT_EQ(sentMeta(lnk_).size(), 1u);
  // Comes from the other peer while "otro" is still owed to this one. After the channel opens
  // neither text may be sent: "otro" is outdated, and "del remoto" came from outside and is not
  // passed on.
  host_->onClipboard(kPeer, control::ClipboardChunks("del remoto", 9)[0]);
  {
    std::lock_guard lock(lnk_.mu);
    lnk_.metaDown.clear();
  }
  host_->clipPoll();
  EXPECT_TRUE(sentMeta(lnk_).empty());
}

// Builds one clipboard message by hand, with sequence numbers and totals that need not fit
// together, which the tests of malformed transfers require.
control::Msg chunk(const std::string& part, int64_t id, int seq, int total) {
  return {.type = control::type::kClipboard, .clipboard = part, .clip_id = id, .clip_seq = seq, .clip_total = total};
}

TEST_F(HostTest, ReceivedTextIsAssembledAndNotSentBack) {
  Controllers({kPeer, kOther});
  // 9001 bytes plus the two of "é" make 9003, just over the 9000 that fit into one chunk, so there
  // are two parts.
  const std::string text = std::string(9001, 'x') + "é";
  const auto parts = control::ClipboardChunks(text, 5);
  ASSERT_EQ(parts.size(), 2u);
  // Out of order, with a repeated chunk.
  host_->onClipboard(kPeer, parts[1]);
  // If the repeat were counted as progress, two arrivals out of two would look complete with the
  // first slot still empty.
  host_->onClipboard(kPeer, parts[1]);
  EXPECT_TRUE(rec_.take(rec_.sets).empty());
  host_->onClipboard(kPeer, parts[0]);
  EXPECT_EQ(rec_.take(rec_.sets), std::vector<std::string>{text});
  EXPECT_EQ(rec_.take(rec_.toasts), std::vector<std::string>{"info: Portapapeles sincronizado"});
  // The next poll sends it neither back nor to the other controller.
  host_->clipPoll();
  EXPECT_TRUE(sentMeta(lnk_).empty());
}

TEST_F(HostTest, ClipboardTransfersThatProduceNothing) {
  const std::string ok = base::Base64Encode(std::string("ok"));
  struct Case {
    const char* name;
    std::vector<control::Msg> msgs;
    std::vector<std::string> sets;
  };
  // "aG9s" and "YQ==" decode to "hol" and "a", the halves of "hola". In the first case transfer 2
  // takes the place of the half-done transfer 1, so the late "a" finds nothing to complete and
  // "ok" is the one text written. The totals that are huge or negative must be turned down before
  // slots are set up for them.
  const Case kCases[] = {
      {"a new transfer discards the incomplete one",
       {chunk("aG9s", 1, 0, 2), chunk(ok, 2, 0, 1), chunk("YQ==", 1, 1, 2)}, {"ok"}},
      {"invalid Base64", {chunk("***", 1, 0, 1)}, {}},
      {"chunk outside the slots", {chunk(ok, 1, 3, 2), chunk(ok, 1, -1, 2)}, {}},
      {"total 0 counts as one chunk", {chunk(ok, 3, 0, 0)}, {"ok"}},
      {"a later chunk announcing fewer chunks completes nothing", {chunk("aG9s", 1, 0, 3), chunk("YQ==", 1, 1, 1)}, {}},
      {"announced total beyond 16 MiB of text", {chunk(ok, 1, 0, kMaxClipChunks + 1)}, {}},
      {"huge announced total", {chunk(ok, 1, 0, 2147483647)}, {}},
      {"negative total", {chunk(ok, 1, 0, -4)}, {}},
  };
  for (const auto& c : kCases) {
    Make({});
    for (const auto& m : c.msgs) host_->onClipboard(kPeer, m);
    EXPECT_EQ(rec_.take(rec_.sets), c.sets) << c.name;
  }
  // Oversized chunks count against the same limit: the transfer is dropped
  // once it holds more than 16 MiB of text, and the next one is taken.
  Make({});
  // Two of these together come to just over kMaxClipChars. The second one therefore ends the
  // transfer, although its announced total of 3 is well within the chunk limit.
  const std::string half(kMaxClipChars / 2 + 4, 'A');
  host_->onClipboard(kPeer, chunk(half, 4, 0, 3));
  host_->onClipboard(kPeer, chunk(half, 4, 1, 3));
  // Would complete the transfer if its slots still existed.
  host_->onClipboard(kPeer, chunk(ok, 4, 2, 3));
  EXPECT_TRUE(rec_.take(rec_.sets).empty());
  host_->onClipboard(kPeer, chunk(ok, 5, 0, 1));
  EXPECT_EQ(rec_.take(rec_.sets), std::vector<std::string>{"ok"});
  // A transfer of exactly the largest chunk count is taken.
  Make({});
  std::vector<control::Msg> all;
  // Only the first chunk carries text. The rest are empty, so the chunk count reaches its limit
  // while the amount of text stays tiny.
  for (int i = 0; i < kMaxClipChunks; i++) host_->onClipboard(kPeer, chunk(i == 0 ? ok : "", 9, i, kMaxClipChunks));
  EXPECT_EQ(rec_.take(rec_.sets), std::vector<std::string>{"ok"});
}

// A transfer left half-done when its session ends is dropped: the rest
// arriving later (from a new session of the same peer) completes nothing.
// (A failed session tells the same hook; the wiring's tests show it does.)
TEST_F(HostTest, ClipboardTransferEndsWithTheSession) {
  struct Case {
    const char* name;
    std::function<void()> end;
  };
  // The ways a session can end here. The last goes through the app and not the host, so the host
  // has to learn of it from there.
  const Case kCases[] = {
      {"closed", [this] { host_->onPeerClosed(kPeer); }},
      {"kicked", [this] { host_->kickController(kPeer); }},
      {"left by going home", [this] { app_->backHome(); }},
  };
  for (const auto& c : kCases) {
    Make({});
    Controllers({kPeer, kOther});
    Viewing(kPeer);
    host_->onClipboard(kPeer, chunk("aG9s", 1, 0, 2));
    // Same transfer id as the other peer's, so this also shows that unfinished transfers are kept
    // apart by peer and not by id.
    host_->onClipboard(kOther, chunk("aG9s", 1, 0, 2));
    c.end();
    host_->onClipboard(kPeer, chunk("YQ==", 1, 1, 2));
    EXPECT_TRUE(rec_.take(rec_.sets).empty()) << c.name;
    // Another peer's transfer is kept.
    host_->onClipboard(kOther, chunk("YQ==", 1, 1, 2));
    EXPECT_EQ(rec_.take(rec_.sets), std::vector<std::string>{"hola"}) << c.name;
  }
}

TEST_F(HostTest, ClipLoopPollsEvery700ms) {
  Controllers({kPeer});
  std::jthread loop([this](std::stop_token st) { host_->clipLoop(st, kClipPeriod); });
  // The loop runs on a real thread against the fake clock. Advancing before it sleeps would lose
  // the time, so the test first waits until it does.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  rec_.Set("uno");
  clock_.Advance(699ms);
  EXPECT_TRUE(sentMeta(lnk_).empty());
  clock_.Advance(1ms);
  // Asleep again means the poll is over, so its messages can be read without a race.
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  EXPECT_EQ(sentMeta(lnk_).size(), 1u);
  loop.request_stop();
}

// ---- File drop ------------------------------------------------------------

class DropTest : public HostTest {
 protected:
  // Writes a file into the scratch folder and returns its path as UTF-8, the form handed to
  // handleDrop. The temporary stream closes at the end of its statement, so the content is written
  // out before the path is used.
  std::string file(const std::string& name, const std::string& content) {
    auto p = dir_.path() / filexfer::PathFromUTF8(name);
    std::ofstream(p, std::ios::binary) << content;
    return filexfer::PathToUTF8(p);
  }
  // The files the fake manager carried, as a receiver writes them.
  std::map<std::string, std::string> received() {
    testsupport::TempDir out;
    // Replays the recorded frames through the real receiver into a fresh folder, so the tests
    // check what would land on the other computer and not how the frames are cut. Call it after
    // waitTransfers, or frames may still be missing.
    filexfer::Receiver r({.dir = out.path()});
    std::lock_guard lock(lnk_.mu);
    for (const auto& [peer, frame] : lnk_.files) r.Handle(peer, frame);
    std::map<std::string, std::string> m;
    for (const auto& e : std::filesystem::directory_iterator(out.path())) {
      std::ifstream in(e.path(), std::ios::binary);
      m[filexfer::PathToUTF8(e.path().filename())] = std::string(std::istreambuf_iterator<char>(in), {});
    }
    return m;
  }
  std::vector<uint32_t> offeredIDs() {
    std::vector<uint32_t> ids;
    std::lock_guard lock(lnk_.mu);
    for (const auto& [peer, f] : lnk_.files)
      if (f[0] == 1) ids.push_back(filexfer::DecodeOffer(std::span(reinterpret_cast<const uint8_t*>(f.data()) + 1, f.size() - 1))->id);
    // Files are sent concurrently, so their offers can be recorded in a different order on each
    // run.
    std::sort(ids.begin(), ids.end());
    return ids;
  }
  testsupport::TempDir dir_;
};

TEST_F(DropTest, FolderIsSkippedAndTheFileArrives) {
  Controllers({kPeer});
  std::filesystem::create_directory(dir_.path() / "carpeta");
  // 80017 bytes: five full chunks of 16000 and a last one of 17.
  std::string big(5 * 16000 + 17, '\0');
  // The pattern repeats after 256 bytes, and 16000 is 62.5 such periods. Neighbouring chunks
  // therefore differ, and swapping two of them would change the content.
  for (size_t i = 0; i < big.size(); i++) big[i] = static_cast<char>(i * 31);
  // The folder and the missing path are passed over without a toast; the file between them must
  // still go out.
  host_->handleDrop({(dir_.path() / "carpeta").string(), file("datos.bin", big),
                     (dir_.path() / "no-existe.txt").string()});
  // Sending goes on after handleDrop returns, so the results can be read only after this wait.
  host_->waitTransfers();
  EXPECT_EQ(received(), (std::map<std::string, std::string>{{"datos.bin", big}}));
  EXPECT_EQ(Xfer(), "Enviado datos.bin");
  EXPECT_EQ(rec_.take(rec_.toasts), std::vector<std::string>{"success: Archivo datos.bin enviado"});
  std::lock_guard lock(lnk_.mu);
  for (const auto& f : lnk_.files) EXPECT_EQ(f.first, kPeer);
}

TEST_F(DropTest, ThreeFilesGetConsecutiveIDsAndAreSentTogether) {
  Controllers({kPeer});
  // Holds back the chunks until three offers were made. A host sending one file after another
  // would be stuck on its first chunk, run into the 5 s wait and set serial.
  lnk_.waitOffers = 3;
  host_->handleDrop({file("a.txt", "aaa"), file("b.txt", std::string(40000, 'b')), file("c.txt", "c")});
  host_->waitTransfers();
  EXPECT_FALSE(lnk_.serial) << "a file's chunks went out before the other files were offered";
  lnk_.waitOffers = 0;
  EXPECT_EQ(offeredIDs(), (std::vector<uint32_t>{1, 2, 3}));
  EXPECT_EQ(received(), (std::map<std::string, std::string>{
                            {"a.txt", "aaa"}, {"b.txt", std::string(40000, 'b')}, {"c.txt", "c"}}));
  host_->handleDrop({file("d.txt", "d")});
  host_->waitTransfers();
  // The id counter goes on from one drop to the next, so a receiver does not meet an id it has
  // already seen from this side.
  EXPECT_EQ(offeredIDs().back(), 4u);
}

TEST_F(DropTest, EmptyFileReportsNoProgressAndIsSent) {
  Controllers({kPeer});
  std::vector<std::string> seen;
  host_->handleDrop({file("vacío.txt", "")});
  host_->waitTransfers();
  EXPECT_EQ(Xfer(), "Enviado vacío.txt");
  EXPECT_EQ(received(), (std::map<std::string, std::string>{{"vacío.txt", ""}}));
  std::lock_guard lock(lnk_.mu);
  EXPECT_EQ(lnk_.files.size(), 2u);  // offer and end mark
}

TEST_F(DropTest, FailedTransferReportsTheError) {
  Controllers({kPeer});
  // Every file frame is refused from now on, the offer included.
  lnk_.fileErr = "canal \"file\" no abierto";
  host_->handleDrop({file("x.bin", "1234")});
  host_->waitTransfers();
  EXPECT_EQ(Xfer(), "error enviando x.bin: canal \"file\" no abierto");
  // The toast names just the file, while the transfer line above also gives the reason.
  EXPECT_EQ(rec_.take(rec_.toasts), std::vector<std::string>{"error: Error enviando x.bin"});
}

// A file that changes while it is sent fails on this side with the reason,
// and never gets its end mark, so the receiver cannot take it as complete.
TEST_F(DropTest, FileThatChangesWhileSentIsReportedAndNotEnded) {
  // 48005 bytes, three full chunks and 5 bytes more, which is the length quoted in the expected
  // errors.
  const std::string data(3 * 16000 + 5, 'a');
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> change;
    std::string err;
  };
  // The three changes are caught in different ways: more bytes than offered, a different
  // modification time when the length is the same, and an early end of file. In the last case the
  // first 16000 bytes were read before the cut to 100, hence "tras 16000".
  const Case kCases[] = {
      {"grown",
       [](const std::filesystem::path& p) { std::ofstream(p, std::ios::binary | std::ios::app) << "más"; },
       "filexfer: g.bin cambió mientras se enviaba (más de 48005 bytes)"},
      {"rewritten with the same length",
       [&](const std::filesystem::path& p) {
         const auto before = std::filesystem::last_write_time(p);
         std::ofstream(p, std::ios::binary) << std::string(data.size(), 'b');
         std::filesystem::last_write_time(p, before + 2s);  // a later write, past any timestamp granularity
       },
       "filexfer: g.bin cambió mientras se enviaba: su fecha de modificación es otra"},
      {"truncated", [](const std::filesystem::path& p) { std::filesystem::resize_file(p, 100); },
       "filexfer: g.bin terminó tras 16000 de 48005 bytes"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    {
      std::lock_guard lock(lnk_.mu);
      // The same host serves all three cases, so the frames of the previous one are cleared before
      // its last frame is examined.
      lnk_.files.clear();
    }
    Controllers({kPeer});
    const std::string path = file("g.bin", data);
    bool changed = false;
    lnk_.onFile = [&](const std::string& frame) {
      // The kind is tested first, so the offer does not use up the flag. The file changes once,
      // while the first chunk is being sent and later ones are still to be read.
      if (frame[0] == 2 && !std::exchange(changed, true)) c.change(filexfer::PathFromUTF8(path));
    };
    host_->handleDrop({path});
    host_->waitTransfers();
    // The hook refers to variables of this round, so it is removed once the transfers are over and
    // before those go out of scope.
    lnk_.onFile = nullptr;
    EXPECT_EQ(Xfer(), "error enviando g.bin: " + c.err);
    EXPECT_EQ(rec_.take(rec_.toasts), std::vector<std::string>{"error: Error enviando g.bin"});
    std::lock_guard lock(lnk_.mu);
    ASSERT_FALSE(lnk_.files.empty());
    EXPECT_NE(lnk_.files.back().second[0], 3) << "the end mark was sent";
  }
}

TEST_F(DropTest, WithoutAPeerOnlyTheStatusChanges) {
  host_->handleDrop({file("x.bin", "1234")});
  host_->waitTransfers();
  EXPECT_EQ(Status(), "conéctate a un equipo para enviar ficheros");
  EXPECT_TRUE(lnk_.files.empty());
  std::lock_guard lock(app_->mu_);
  // No transfer id was used up, so the next real drop still starts at 1.
  EXPECT_EQ(app_->xferID_, 0u);
}

TEST_F(DropTest, TheTickHandsDroppedFilesToTheDrop) {
  Controllers({kPeer});
  // Enters through the app's update as a window drop would, instead of calling handleDrop
  // directly.
  app_->Update(ui::Input{.dropped = {file("t.txt", "tick")}});
  host_->waitTransfers();
  EXPECT_EQ(received(), (std::map<std::string, std::string>{{"t.txt", "tick"}}));
}

TEST_F(HostTest, DropTarget) {
  struct Case {
    const char* name;
    int scene;
    std::string view;
    std::set<std::string> controllers;
    std::set<std::string> want;  // any of these
  };
  // On the viewer screen the viewed peer wins, since it is what the user is looking at. Elsewhere
  // a controller goes first, and the viewed peer is taken when there is none. With several
  // controllers the choice is open, so the last set lists each acceptable answer.
  const Case kCases[] = {
      {"viewer screen: the viewed peer", core::kViewer, kPeer, {kOther}, {kPeer}},
      {"home, only viewed", core::kHome, kPeer, {}, {kPeer}},
      {"home, one controller", core::kHome, "", {kOther}, {kOther}},
      {"home, viewing and viewed: a controller", core::kHome, kPeer, {kOther}, {kOther}},
      {"several controllers: one of them", core::kHome, "", {kPeer, kOther}, {kPeer, kOther}},
      {"nobody", core::kViewer, "", {}, {""}},
  };
  for (const auto& c : kCases) {
    // Held across the call as well, as the Locked suffix demands.
    std::lock_guard lock(app_->mu_);
    app_->scene_ = c.scene;
    app_->viewPeer_ = c.view;
    app_->incoming_ = c.controllers;
    EXPECT_EQ(c.want.count(host_->dropTargetLocked()), 1u) << c.name;
  }
}

TEST(Pct, Texts) {
  struct Case {
    int64_t done, total;
    const char* want;
  };
  // A total of 0 or less gives "…" and so is not divided by. The last case needs 64-bit
  // arithmetic: both numbers are far beyond 32 bits, and their ratio is one half.
  const Case kCases[] = {{1, 3, "33%"}, {0, 3, "0%"}, {3, 3, "100%"}, {0, 0, "…"}, {5, -1, "…"},
                         {int64_t{1} << 40, int64_t{1} << 41, "50%"}};
  for (const auto& c : kCases) EXPECT_EQ(Host::pct(c.done, c.total), c.want) << c.done << "/" << c.total;
}

// ---- Inactivity -----------------------------------------------------------

TEST_F(HostTest, InactivityEndsViewingBetweenTheLimitAndTenSecondsLater) {
  struct Case {
    const char* name;
    int timeout;
    bool viewer;  // on the viewer screen (else home, still viewing)
    int endsAtTick;  // the 10 s tick that ends the session; 0 none within 10 minutes
  };
  // The loop looks every 10 s and ends the session once the idle time is above the limit. With one
  // minute, tick 6 sees exactly 60 s and waits, and tick 7 sees 70 s and ends it; with two minutes
  // that is tick 13, at 130 s.
  const Case kCases[] = {
      {"one minute", 1, true, 7},
      {"two minutes", 2, true, 13},
      {"off", 0, true, 0},
      {"negative", -3, true, 0},
      {"home screen", 1, false, 0},
  };
  for (const auto& c : kCases) {
    config::Config cfg;
    cfg.inactivity_timeout = c.timeout;
    Make(cfg);
    Viewing(kPeer);
    if (!c.viewer) SetScene(core::kHome);
    std::jthread loop([this](std::stop_token st) { host_->inactivityLoop(st); });
    ASSERT_TRUE(clock_.WaitForSleepers(1));
    int ended = 0;
    for (int i = 1; i <= 60 && ended == 0; i++) {
      clock_.Advance(10s);
      // Waits until the loop has made its check and sleeps again. Without this the test could read
      // the state too early or advance the clock twice for one check.
      ASSERT_TRUE(clock_.WaitForSleepers(1));
      std::lock_guard lock(app_->mu_);
      if (app_->viewPeer_.empty()) ended = i;
    }
    loop.request_stop();
    // After the join no other thread touches the host, so the checks below see a settled state and
    // the next round can replace it.
    loop.join();
    EXPECT_EQ(ended, c.endsAtTick) << c.name;
    if (c.endsAtTick) {
      EXPECT_EQ(rec_.take(rec_.toasts), std::vector<std::string>{"warning: Desconectado por inactividad"}) << c.name;
      EXPECT_EQ(lnk_.Take(), std::vector<std::string>{"disconnect 100000007"}) << c.name;
      EXPECT_EQ(Scene(), core::kHome) << c.name;
    } else {
      EXPECT_TRUE(lnk_.Take().empty()) << c.name;
    }
  }
}

TEST_F(HostTest, LocalInputPostponesTheInactivityEnd) {
  config::Config cfg;
  cfg.inactivity_timeout = 1;
  Make(cfg);
  Viewing(kPeer);
  std::jthread loop([this](std::stop_token st) { host_->inactivityLoop(st); });
  ASSERT_TRUE(clock_.WaitForSleepers(1));
  // 50 s without input, 10 s short of the limit.
  for (int i = 0; i < 5; i++) {
    clock_.Advance(10s);
    ASSERT_TRUE(clock_.WaitForSleepers(1));
  }
  viewer::TickInput in;
  in.mouseX = 5;  // a movement seen by the tick
  app_->Tick(in);
  // Brings the total to 110 s since viewing began. Had the movement not reset the count, the
  // session would have ended at 70 s.
  for (int i = 0; i < 6; i++) {
    clock_.Advance(10s);
    ASSERT_TRUE(clock_.WaitForSleepers(1));
  }
  std::lock_guard lock(app_->mu_);
  EXPECT_EQ(app_->viewPeer_, kPeer);  // 60 s after the movement: not yet
}

}  // namespace
}  // namespace talvo::app::host
