// Two installations end to end over the loopback signalling server, each a
// real Link with real WebRTC sessions and its own application object: the
// viewer runs the real window under a private X server, the host's
// clipboard lives on a second X server. Text copied on either side reaches
// the other's clipboard, and a file dragged onto the viewer's window from
// another program (a real XDND drop) arrives in the host's received-files
// folder with the same bytes.
#include <gtest/gtest.h>

#include <condition_variable>
#include <fstream>
#include <thread>

#include "app/core/app.h"
#include "app/host/host.h"
#include "base/log.h"
#include "clip/clip.h"
#include "client/client.h"
#include "control/msg.h"
#include "filexfer/receiver.h"
#include "link/link.h"
#include "rtc/session.h"
#include "signalserver/signal_server.h"
#include "tests/support/drop.h"
#include "tests/support/scratch.h"
#include "tests/support/wait.h"
#include "tests/support/scope_end.h"
#include "tests/support/xvfb.h"
#include "ui/game.h"

namespace talvo::app::host {
namespace {

using namespace std::chrono_literals;
using testsupport::eventually;
using testsupport::runProgram;
using testsupport::xdo;

// The host's allow list holds this id, so askAuth accepts the viewer without showing the request
// screen.
constexpr const char* kViewerID = "100000001";
constexpr const char* kHostID = "100000002";

// The clipboard of another X display, through xclip.
class xclipBoard final : public Clipboard {
 public:
  explicit xclipBoard(std::string display) : display_(std::move(display)) {}
  std::optional<std::string> Get() override {
    std::string out;
    // A nonzero exit, such as when the selection has no owner, becomes nullopt, which clipPoll
    // treats as nothing to send.
    if (runProgram({"xclip", "-display", display_, "-selection", "clipboard", "-o"}, &out) != 0) return std::nullopt;
    return out;
  }
  base::Status Set(const std::string& text) override { return put(display_, text); }
  // Static so that the test can also play another program copying on either display, without going
  // through an Installation.
  static base::Status put(const std::string& display, const std::string& text) {
    testsupport::TempDir dir;
    const auto p = dir.path() / "clip.txt";
    // The temporary stream is closed at the end of this statement, so the whole text is in the
    // file before xclip opens it.
    std::ofstream(p, std::ios::binary) << text;
    // xclip leaves a background process that owns the selection and answers paste requests, so the
    // text stays available after this call returns.
    if (runProgram({"xclip", "-display", display, "-selection", "clipboard", "-i", p.string()}) != 0)
      return base::Fail("xclip");
    return {};
  }

 private:
  std::string display_;
};

// This process's own clipboard unit.
class systemBoard final : public Clipboard {
 public:
  // Serves the one clipboard of this process, so only one Installation can use it; the other needs
  // a board tied to its own display.
  std::optional<std::string> Get() override { return clip::Get(); }
  base::Status Set(const std::string& text) override { return clip::Set(text); }
};

class toastLog final : public core::Toaster {
 public:
  void Push(core::ToastKind, const std::string& text) override {
    // Toasts come from link callbacks, the clipboard loop and transfer threads while the test's
    // driver thread searches the list.
    std::lock_guard lock(mu);
    all.push_back(text);
  }
  bool has(const std::string& t) {
    std::lock_guard lock(mu);
    return std::find(all.begin(), all.end(), t) != all.end();
  }
  std::mutex mu;
  std::vector<std::string> all;
};

// One installation wired as the program wires it: requests, controllers,
// closed sessions, clipboard messages and received files.
struct Installation {
  // The link is built on *cli, so the client is declared first and is destroyed after it.
  std::unique_ptr<client::Client> cli;
  std::shared_ptr<link::Link> lnk;
  std::unique_ptr<core::PeerLink> peers;
  toastLog toasts;
  std::unique_ptr<core::App> app;
  std::unique_ptr<Clipboard> board;
  std::unique_ptr<Host> host;
  std::unique_ptr<filexfer::Receiver> rx;
  // Guards xfers only. The latest text is also kept in the application under its own lock.
  std::mutex xferMu;
  std::vector<std::string> xfers;  // every transfer text, in order
  std::jthread run, clipTask;

  void Start(const std::string& url, const std::string& id, config::Config cfg, std::unique_ptr<Clipboard> b,
             const std::filesystem::path& downloads) {
    client::Config cc;
    cc.URL = url;
    cc.ID = id;
    cc.Token = "token-" + id;
    // Client and link need each other: this callback reads lnk, which is set only after the client
    // exists. That works because the thread running the client is started at the end of Start.
    cc.OnMessage = [this](const protocol::Envelope& e) { lnk->HandleEnvelope(e); };
    cc.OnRegistered = [this](const std::vector<protocol::ICEServer>& l) { lnk->SetICEServers(l); };
    cli = client::Client::New(cc);
    lnk = link::Link::New(*cli, rtc::Config{});
    peers = core::LinkPeers(lnk);
    core::Deps d;
    d.lnk = peers.get();
    d.toasts = &toasts;
    d.save = [](config::Config) -> base::Status { return {}; };
    cfg.self_id = id;
    app = std::make_unique<core::App>(std::move(d), cfg);
    board = std::move(b);
    // share stays null, so ending a session skips the sharing engine. The save function does
    // nothing, which keeps the test from writing settings.
    host = std::make_unique<Host>(*app, Deps{.clip = board.get(), .save = [](config::Config) -> base::Status {
                                               return {};
                                             }});
    host->Install();
    rx = std::make_unique<filexfer::Receiver>(filexfer::ReceiverConfig{
        .dir = downloads,
        .progress = [this](uint32_t, const std::string& name, int64_t got,
                           int64_t size) { setXfer(base::Sprintf("Recibiendo %s %s", name, Host::pct(got, size))); },
        .done = [this](uint32_t, const std::string& name,
                       const std::filesystem::path&) { setXfer(base::Sprintf("Recibido %s", name)); }});
    link::Handlers h;
    h.OnAuthRequest = [this](const std::string& p, const std::string& n) { host->askAuth(p, n); };
    // Being asked for video is what makes a peer a controller here. Host reads incoming_ to
    // announce a closed session, to kick, and to choose a drop target.
    h.OnVideoSend = [this](const std::string& p, std::shared_ptr<rtc::VideoOut>) {
      std::lock_guard lock(app->mu_);
      app->incoming_.insert(p);
    };
    h.OnData = [this](const std::string& p, const std::string& label, std::vector<uint8_t> data) {
      // The labels are those Host sends on: "file" for the frames of sendFile, "meta" for the
      // messages of clipPoll. Messages that fail to decode or have another type are ignored.
      if (label == "file") {
        rx->Handle(p, data);
        return;
      }
      if (label != "meta") return;
      auto m = control::Decode(std::string(data.begin(), data.end()));
      if (m && m->type == control::type::kClipboard) host->onClipboard(p, *m);
    };
    h.OnClosed = [this](const std::string& p) { host->onPeerClosed(p); };
    lnk->SetHandlers(std::move(h));
    // Started after the handlers are set, so that no message finds the wiring half done.
    run = std::jthread([this](std::stop_token st) { cli->Run(st); });
    clipTask = std::jthread([this](std::stop_token st) { host->clipLoop(st, kClipPeriod); });
  }
  void setXfer(std::string t) {
    {
      // The lock is released before the Host is called, which takes mu_, so the two locks are
      // never held together here.
      std::lock_guard lock(xferMu);
      xfers.push_back(t);
    }
    host->setXferText(std::move(t));
  }
  std::string xfer() {
    std::lock_guard lock(app->mu_);
    return app->xfer_;
  }

  ~Installation() {
    // Assigning an empty jthread requests a stop and joins the old one. The clipboard loop uses
    // host, so it must end before the reset below.
    clipTask = {};
    // Joining a thread that was never started would throw, hence the check. Once joined, the
    // client no longer runs while the objects are taken down.
    if (run.joinable()) {
      run.request_stop();
      run.join();
    }
    // The Host goes before the application: its destructor joins transfers that still write to the
    // application's state.
    host.reset();
    app.reset();
    lnk.reset();
  }
};

TEST(HostEndToEnd, ClipboardBothWaysAndAFileDroppedOnTheViewer) {
  rtc::SetLoopbackCandidatesForTesting(true);
  testsupport::Xvfb other("1024x768x24");  // the host's display
  ASSERT_TRUE(other.Ok());
  testsupport::Xvfb x("1280x800x24");  // the viewer's window, its clipboard and the drag source
  ASSERT_TRUE(x.Ok());
  auto srv = testserver::SignalServer::Start();
  ASSERT_TRUE(srv) << srv.error().text();
  testsupport::TempDir dir;

  // Declared after the displays, the server and the folder, so both installations are destroyed
  // while those still exist.
  Installation hostSide, viewerSide;
  config::Config hostCfg;
  hostCfg.allow_list = {kViewerID};
  hostSide.Start((*srv)->URL(), kHostID, hostCfg, std::make_unique<xclipBoard>(other.Display()),
                 dir.path() / "Descargas");
  viewerSide.Start((*srv)->URL(), kViewerID, {}, std::make_unique<systemBoard>(), dir.path() / "visor");
  // Both ids must be registered before the driver asks for a connection, or the request could find
  // no host.
  ASSERT_TRUE((*srv)->WaitOnline(kViewerID));
  ASSERT_TRUE((*srv)->WaitOnline(kHostID));
  core::App& app = *viewerSide.app;

  // The space and the ñ in the name below take the drop, the UTF-8 path conversion and the
  // receiver through more than plain ASCII.
  const std::string content = testsupport::DropContent();
  const auto dropped = dir.path() / "informe ñ.bin";
  std::ofstream(dropped, std::ios::binary) << content;
  const auto script = dir.path() / "source.tcl";
  std::ofstream(script) << testsupport::kDragSource;

  // RunGame keeps the main thread until quit_ is set, so the steps of the test run on a thread of
  // their own.
  std::jthread driver([&] {
    // A failed ASSERT only returns from this lambda. Without this guard the window would stay open
    // and the test would not end.
    testsupport::AtScopeEnd quitAtEnd([&] { app.quit_ = true; });
    const std::string wid = testsupport::waitForWindow("Talvo");
    ASSERT_FALSE(wid.empty());
    app.startControl(kHostID, "");
    // The session opens asynchronously, and incoming_ is filled by the host's OnVideoSend handler,
    // so its state is polled under the host's lock.
    ASSERT_TRUE(eventually([&] {
      std::lock_guard lock(hostSide.app->mu_);
      return hostSide.app->incoming_.count(kViewerID) == 1;
    })) << "the host never saw the viewer connected";
    EXPECT_TRUE(hostSide.toasts.has(std::string(kViewerID) + " conectado automáticamente (lista permitida)"));

    // Viewer to host: copied on the viewer's display, read on the host's.
    const std::string toHost = "copiado en el visor: ñandú €";
    // The viewer's poll finds this text, sends it as "meta" chunks, and the host's onClipboard
    // writes it to the other display.
    ASSERT_TRUE(xclipBoard::put(x.Display(), toHost).has_value());
    EXPECT_TRUE(eventually([&] { return xclipBoard(other.Display()).Get() == toHost; }))
        << xclipBoard(other.Display()).Get().value_or("(nada)");
    // Host to viewer.
    const std::string toViewer = "copiado en el equipo remoto: 中文 ✓";
    // The host remembers the text it just received in lastClip_; this one differs, so its poll
    // takes it as a new copy and sends it.
    ASSERT_TRUE(xclipBoard::put(other.Display(), toViewer).has_value());
    EXPECT_TRUE(eventually([&] { return xclipBoard(x.Display()).Get() == toViewer; }))
        << xclipBoard(x.Display()).Get().value_or("(nada)");
    EXPECT_TRUE(viewerSide.toasts.has("Portapapeles sincronizado"));

    // A file dragged from the Tk window onto the viewer's window.
    testsupport::ChildProcess wish({"wish", script.string(), dropped.string()}, /*keepOutput=*/true);
    ASSERT_TRUE(wish.Ok());
    ASSERT_FALSE(testsupport::waitForWindow("source", 100, 100ms).empty()) << "no drag source window";
    std::this_thread::sleep_for(500ms);
    xdo({"mousemove", "1160", "720"});
    std::this_thread::sleep_for(200ms);
    xdo({"mousedown", "1"});
    // The pointer moves in steps with the button held, because a drag starts from motion and XDND
    // position messages follow the pointer.
    for (auto [px, py] : std::vector<std::pair<int, int>>{{1150, 710}, {1100, 650}, {900, 500}, {600, 400}, {480, 320}}) {
      xdo({"mousemove", std::to_string(px), std::to_string(py)});
      std::this_thread::sleep_for(100ms);
    }
    // Relative to the viewer's window, 480,320 is the middle of its 960x640 area, so the drag ends
    // over it wherever the window lies.
    xdo({"mousemove", "--window", wid, "480", "320"});
    // Under XDND the target must have answered that it accepts before the release; a release
    // without that answer cancels the drop.
    std::this_thread::sleep_for(300ms);
    xdo({"mouseup", "1"});
    const auto arrived = dir.path() / "Descargas" / "informe ñ.bin";
    // The receiver's done callback sets this text, so the file is compared only after the transfer
    // has been reported complete.
    EXPECT_TRUE(eventually([&] { return hostSide.xfer() == "Recibido informe ñ.bin"; })) << hostSide.xfer();
    // Compared inside EXPECT_TRUE so that a mismatch does not print both contents in full.
    EXPECT_TRUE(testsupport::readFile(arrived) == content) << "the received file differs";
    EXPECT_TRUE(eventually([&] { return viewerSide.xfer() == "Enviado informe ñ.bin"; })) << viewerSide.xfer();
    EXPECT_TRUE(viewerSide.toasts.has("Archivo informe ñ.bin enviado"));
    {
      std::lock_guard lock(hostSide.xferMu);
      ASSERT_FALSE(hostSide.xfers.empty());
      // This looks at the first progress report, which the latest-text field would already have
      // overwritten; pct truncates 5.33 to 5.
      EXPECT_EQ(hostSide.xfers.front(), "Recibiendo informe ñ.bin 5%");  // 16,000 of 300,000 bytes
    }
  });

  auto r = ui::RunGame(app, ui::WindowOptions{.title = "Talvo v1.0.14", .width = 960, .height = 640});
  // The driver uses the locals by reference and may still be finishing, so it is joined before the
  // result is judged.
  driver.join();
  EXPECT_TRUE(r || ui::IsTermination(r.error())) << r.error().text();
}

}  // namespace
}  // namespace talvo::app::host
