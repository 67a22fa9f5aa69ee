#include "app/assembly/run.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <thread>

#include "app/assembly/shutdown.h"
#include "app/assembly/wiring.h"
#include "app/core/app.h"
#include "app/core/text.h"
#include "app/host/audit.h"
#include "app/host/host.h"
#include "app/host/perf.h"
#include "app/screens/screens.h"
#include "app/update/update_dialog.h"
#include "base/log.h"
#include "base/path.h"
#include "config/folders.h"
#include "clip/clip.h"
#include "client/client.h"
#include "codecs/factory.h"
#include "filexfer/receiver.h"
#ifdef TALVO_PEER_LINK
#include "link/link.h"
#endif
#include "rtc/session.h"
#include "share/sharer.h"
#include "ui/appicon.h"
#include "ui/game.h"
#include "ui/theme.h"
#include "ui/toast.h"
#include "ui/tray.h"

namespace talvo::app::assembly {

using namespace std::chrono_literals;

namespace {

// The sharing engine as the host part of the application sees it.
class engineSharing final : public host::Sharing {
 public:
  explicit engineSharing(share::Sharer& sh) : sh_(sh) {}
  void Stop(const std::string& peer) override { sh_.Stop(peer); }

 private:
  share::Sharer& sh_;
};

// This machine's clipboard.
class systemClipboard final : public host::Clipboard {
 public:
  std::optional<std::string> Get() override { return clip::Get(); }
  base::Status Set(const std::string& text) override { return clip::Set(text); }
};

// The received-files folder: "Downloads/Talvo" in the user's profile folder.
std::filesystem::path downloadsDir() {
  return base::PathFromUTF8(config::DownloadsDir());
}

#ifndef TALVO_PEER_LINK
constexpr const char* kNoSessions = "esta compilación no tiene sesiones remotas";

// A build without the WebRTC session: a connection fails at once with a
// clear error (the viewer then goes back home), the rest does nothing.
class noPeerLink final : public core::PeerLink {
 public:
  base::Status Connect(const std::string&, const std::string&, std::vector<std::string>) override {
    return base::Fail(kNoSessions);
  }
  void Accept(const std::string&) override {}
  void Reject(const std::string&, const std::string&) override {}
  void Disconnect(const std::string&) override {}
  base::Status Send(const std::string&, const std::string&, std::span<const uint8_t>) override {
    return base::Fail(kNoSessions);
  }
  bool RequestKeyframe(const std::string&) override { return false; }
  void RestartICE(const std::string&) override {}
  std::pair<int64_t, int64_t> VideoRxStats(const std::string&) override { return {0, 0}; }
  bool VideoAlive(const std::string&) override { return false; }
  std::string Name(const std::string&) override { return {}; }
};
#endif

// Everything the program builds, destroyed in the reverse order of its fields.
struct program {
  std::unique_ptr<host::auditLogger> audit;
  std::unique_ptr<share::Sharer> sh;
  ui::theme th;
  ui::toastManager toasts;
  std::unique_ptr<client::Client> cli;
#ifdef TALVO_PEER_LINK
  std::shared_ptr<link::Link> lnk;
#endif
  std::unique_ptr<core::PeerLink> peers;
  std::unique_ptr<core::App> app;
  std::unique_ptr<engineSharing> sharing;
  std::unique_ptr<systemClipboard> board;
  std::unique_ptr<host::Host> host;
  std::unique_ptr<filexfer::Receiver> rx;
  std::unique_ptr<Wiring> wiring;
  std::unique_ptr<screens::Screens> scr;
  std::unique_ptr<Updater> upd;
  std::unique_ptr<ui::UI> confirm;
  std::unique_ptr<ui::sysTray> tray;
  std::vector<std::jthread> tasks;
};

// 8. The audit log, beside the settings file.
void openAudit(program& p, const Startup& s) {
  p.audit = host::auditLogger::OpenAt(base::PathFromUTF8(s.config_path).parent_path() / "audit.log");
}

// 9. The codec: the one asked for where this machine encodes it, else VP9;
// the settings keep the one chosen.
codecs::Resolution chooseCodec(config::Config& cfg) {
  const codecs::Resolution res = codecs::Resolve(cfg.codec);
  if (!res.ok) base::LogLine("H.264 no disponible en este equipo (sin encoder por hardware): se usará VP9");
  cfg.codec = res.name;
  return res;
}

// 11. UI scale and theme.
void chooseLook(program& p, const config::Config& cfg) {
  ui::initUIScale(cfg.hidpi.value_or(true), core::kMinWindow);
  base::Logf("escala de la interfaz: %.2f", ui::uiScale());
  p.th = ui::newTheme(cfg.dark_mode);
}

// 12. The sharing engine; returns 10., the bitrate (one below 1 is chosen
// from the display).
int buildEngine(program& p, const config::Config& cfg, const codecs::Resolution& res) {
  p.sh = share::Sharer::NewWithCodec(cfg.fps, cfg.bitrate, cfg.maxwidth, cfg.cpuused, res.name, cfg.display, true);
  return cfg.bitrate < 1 ? p.sh->AutoBitrate(cfg.display) : cfg.bitrate;
}

// The tray object exists before any task that may show a balloon starts;
// its icon appears at step 30 (a balloon before that is dropped). Its quit
// item ends the application's loop.
void buildTray(program& p) {
  p.tray = std::make_unique<ui::sysTray>("Talvo — escritorio remoto", [&p] { p.app->quit_ = true; });
}

// 13. Toasts, the application object with its first state.
core::App& buildApp(program& p, const Startup& s, const config::Config& cfg) {
  core::Deps d;
  d.toastList = &p.toasts;
  d.auditLog = p.audit.get();
  d.dumpDir = s.env.dump_dir;
  d.th = &p.th;
  d.perf = [](std::chrono::nanoseconds dec, std::chrono::nanoseconds conv, bool shown) {
    host::perfAdd(dec, conv, shown);
  };
  d.queryPresence = [&p](const std::vector<std::string>& ids) {
    if (p.cli) p.cli->QueryPresence(ids);
  };
  d.trayBalloon = [&p](const std::string& title, const std::string& body) {
    if (p.tray) p.tray->notify(title, body);
  };
  p.app = std::make_unique<core::App>(std::move(d), cfg);
  core::App& app = *p.app;
  {
    std::lock_guard lock(app.mu_);
    app.password_ = s.password;
    app.status_ = app.serverStatus_ = "Conectando al servidor…";
    if (s.flags.url != cfg.server_url) app.dialURL_ = s.flags.url;
    app.lastInput_ = app.clock().Now();
  }
  return app;
}

// 13. The host part, on the engine and this machine's clipboard.
void buildHost(program& p, core::App& app) {
  p.sharing = std::make_unique<engineSharing>(*p.sh);
  p.board = std::make_unique<systemClipboard>();
  p.host = std::make_unique<host::Host>(app, host::Deps{.share = p.sharing.get(), .clip = p.board.get()});
}

// 14. Engine settings.
void setUpEngine(program& p, const config::Config& cfg) {
  p.sh->SetChroma444(cfg.chroma444.value_or(true));
  if (cfg.host_priority_ms) p.sh->SetHostPriorityMs(std::max(0, *cfg.host_priority_ms));
}

// 17. The wiring, with the parts it reaches through the program's objects.
Wiring& buildWiring(program& p, core::App& app, const std::stop_token& ctx) {
  Parts parts;
  parts.shareStart = [&p](std::stop_token c, const std::string& peer, std::shared_ptr<rtc::VideoOut> out) {
    p.sh->Start(c, peer, std::move(out));
  };
  parts.shareStop = [&p](const std::string& peer) { p.sh->Stop(peer); };
  parts.shareRelease = [&p](const std::string& peer) { p.sh->Release(peer); };
  parts.inject = [&p](const std::string& peer, const input::Event& e) { p.sh->Queue(peer, e); };
  parts.selectDisplay = [&p](const std::string& peer, int i) { (void)p.sh->SetDisplay(peer, i); };
  parts.setQuality = [&p](const std::string& peer, int cap) { p.sh->SetQuality(peer, cap); };
  parts.displays = [&p] { return p.sh->Displays(); };
#ifdef TALVO_PEER_LINK
  parts.rttMs = [&p](const std::string& peer) { return p.lnk->RTTms(peer); };
  parts.setICEServers = [&p](const std::vector<protocol::ICEServer>& l) { p.lnk->SetICEServers(l); };
#endif
  parts.serverURL = [&p] { return p.cli->dialParams().url; };
  parts.onClipboard = [&p](const std::string& peer, const control::Msg& m) { p.host->onClipboard(peer, m); };
  parts.setXfer = [&p](const std::string& t) { p.host->setXferText(t); };
  parts.receiveFile = [&p](const std::string& peer, std::span<const uint8_t> msg) { p.rx->Handle(peer, msg); };
  parts.dropTransfers = [&p](const std::string& peer) { p.rx->DropPeer(peer); };
  p.wiring = std::make_unique<Wiring>(app, std::move(parts), ctx);
  return *p.wiring;
}

// 17. The file receiver, reporting to the wiring; the leftovers of earlier
// processes are removed first.
void buildReceiver(program& p, const Startup& s, core::App& app, Wiring& w) {
  // No transfer of this process runs before the client does: every recorded
  // ".part" file that no other process holds is a leftover.
  const auto records = base::PathFromUTF8(s.config_path).parent_path() / "parciales";
  filexfer::RemoveStaleParts(records);
  p.rx = std::make_unique<filexfer::Receiver>(filexfer::ReceiverConfig{
      .dir = downloadsDir(),
      .records = records,
      .progress = [&w](uint32_t id, const std::string& name, int64_t got,
                       int64_t size) { w.onProgress(id, name, got, size); },
      .done = [&w](uint32_t id, const std::string& name, const std::filesystem::path& path) {
        w.onDone(id, name, path);
      },
      .failed = [&w](uint32_t id, const std::string& name, const std::string& why) { w.onReceiveFailed(id, name, why); },
      .clock = &app.clock()});
}

// 19. The initial ICE list; 20. the session settings.
rtc::Config sessionConfig(const Startup& s, int bitrate, const codecs::Resolution& res) {
  std::vector<rtc::ICEServer> ice;
  if (!s.flags.stun.empty()) ice.push_back({.urls = {s.flags.stun}});
  if (!s.flags.turn.empty())
    ice.push_back({.urls = {s.flags.turn}, .username = s.flags.turn_user, .credential = s.flags.turn_cred});
  rtc::Config rc;
  rc.ICEServers = ice;
  rc.ForceRelay = s.flags.relay;
  rc.VideoBitrateKbps = bitrate;
  rc.VideoCodec = res.name == "h264" ? "video/H264" : "video/VP9";
  return rc;
}

// 21. The signalling client.
void buildClient(program& p, const Startup& s, const config::Config& cfg, core::App& app, Wiring& w) {
  client::Config cc;
  cc.URL = s.flags.url;
  cc.ID = cfg.self_id;
  cc.Token = s.flags.token;
  cc.Insecure = s.flags.insecure;
#ifdef TALVO_PEER_LINK
  cc.OnMessage = [&p](const protocol::Envelope& e) { p.lnk->HandleEnvelope(e); };
#else
  // Without the peer link nobody answers a peer's signals: they are dropped.
  cc.OnMessage = [](const protocol::Envelope&) {};
#endif
  cc.OnRegistered = [&w](const std::vector<protocol::ICEServer>& l) { w.onRegistered(l); };
  cc.OnStatus = [&w](const std::string& t) { w.onStatus(t); };
  cc.OnPresence = [&app](const std::vector<std::string>& ids) { app.setOnline(ids); };
  p.cli = client::Client::New(std::move(cc));
}

// 23. The video watchdog.
void startVideoWatchdogTask(program& p, core::App& app, const std::stop_token& ctx) {
  p.tasks.emplace_back([&app, ctx] { app.startVideoWatchdog(ctx); });
}

#ifdef TALVO_PEER_LINK
// 22. The peer-link manager, the application's peers.
void buildPeerLink(program& p, const config::Config& cfg, const rtc::Config& rc, core::App& app) {
  p.lnk = link::Link::New(*p.cli, rc);
  p.lnk->SetName(cfg.name);
  p.peers = core::LinkPeers(p.lnk);
  app.lnk_ = p.peers.get();
}

// 24. Password source and handlers: the host answers requests and closes,
// the wiring everything else.
void setLinkHandlers(program& p, core::App& app, Wiring& w) {
  p.lnk->SetOTP([&app] {
    std::lock_guard lock(app.mu_);
    return app.password_;
  });
  link::Handlers h;
  h.OnAuthRequest = [&p](const std::string& peer, const std::string& name) { p.host->askAuth(peer, name); };
  h.OnClosed = [&p](const std::string& peer) { p.host->onPeerClosed(peer); };
  h.OnVideoSend = [&w](const std::string& peer, std::shared_ptr<rtc::VideoOut> out) {
    w.onVideoSend(peer, std::move(out));
  };
  h.OnVideoCodec = [&w](const std::string& peer, const std::string& mime) { w.onVideoCodec(peer, mime); };
  h.OnVideoFrame = [&w](const std::string& peer, std::vector<uint8_t> f) { w.onVideoFrame(peer, std::move(f)); };
  h.OnData = [&w](const std::string& peer, const std::string& label, std::vector<uint8_t> data) {
    w.onData(peer, label, data);
  };
  h.OnOpen = [&w](const std::string& peer, const std::string& label) { w.onOpen(peer, label); };
  h.OnPath = [&w](const std::string& peer, bool relayed, const std::string& detail) {
    w.onPath(peer, relayed, detail);
  };
  h.OnRejected = [&w](const std::string& peer, const std::string& reason) { w.onRejected(peer, reason); };
  h.OnConnectionLost = [&w](const std::string& peer) { w.onConnectionLost(peer); };
  h.OnChannelClosed = [&w](const std::string& peer, const std::string& label) { w.onChannelClosed(peer, label); };
  h.OnFailed = [&w](const std::string& peer, const std::string& reason) { w.onFailed(peer, reason); };
  p.lnk->SetHandlers(std::move(h));
}
#else
// Without the peer link the application's peers fail every connection.
void buildNoPeerLink(program& p, core::App& app) {
  base::Logf("%s: solo el registro en el servidor", kNoSessions);
  p.peers = std::make_unique<noPeerLink>();
  app.lnk_ = p.peers.get();
}
#endif

// The engine's pointer and metrics reports go to the wiring.
void setEngineHandlers(program& p, Wiring& w) {
  p.sh->OnCursor = [&w](const std::string& peer, int x, int y, bool visible) { w.onCursor(peer, x, y, visible); };
  p.sh->OnMetrics = [&w](const std::string& peer, const control::MetricsInfo& m) { w.onMetrics(peer, m); };
}

// 26. The screens begin with the connection request's, so that the others
// hand it the scenes they do not draw; it updates and draws only its own.
void buildConfirm(program& p, core::App& app) {
  p.confirm = std::make_unique<ui::UI>(p.host->buildConfirm(p.th));
  app.hooks.updateScreen = [&p, &app](int scene, const viewer::TickInput&) {
    if (scene == core::kConfirm && app.uiInput_) p.confirm->Update(*app.uiInput_);
  };
  app.hooks.drawScreen = [&p](int scene, ui::Surface& surf) {
    if (scene != core::kConfirm) return;
    p.confirm->Draw(surf);
    ui::ReportRects(*p.confirm->Root());
  };
}

// 26. What the screens change outside the application object.
screens::Services screenServices(program& p, core::App& app) {
  screens::Services svc;
#ifdef TALVO_PEER_LINK
  svc.setName = [&p](const std::string& n) { p.lnk->SetName(n); };
  svc.setForceRelay = [&p](bool on) { p.lnk->SetForceRelay(on); };
  svc.setLocalICEServers = [&p](const std::string& stun, const std::string& turn, const std::string& user,
                                const std::string& cred) { p.lnk->SetLocalICEServers(stun, turn, user, cred); };
  svc.setVideoCodec = [&p](const std::string& mime) { p.lnk->SetVideoCodec(mime); };
#endif
  svc.shareSetCodec = [&p](const std::string& c) { p.sh->SetCodec(c); };
  svc.shareSetChroma444 = [&p](bool on) { p.sh->SetChroma444(on); };
  svc.shareSetHostPriorityMs = [&p](int ms) { p.sh->SetHostPriorityMs(std::max(0, ms)); };
  svc.reconnect = [&p, &app](const std::string& url, const std::string& token, bool insecure) {
    {
      std::lock_guard lock(app.mu_);
      app.dialURL_.reset();
    }
    p.cli->Reconnect(url, token, insecure);
  };
  svc.kick = [&p](const std::string& peer) { p.host->kickController(peer); };
  svc.kickAll = [&p] { p.host->kickAllControllers(); };
  svc.checkForUpdate = [&p] {
    if (p.upd) p.upd->checkForUpdate(true);
  };
  return svc;
}

// 26. The other screens, which hand the connection request's scene to it,
// then the host's hooks; the update dialog last.
void buildScreens(program& p, core::App& app) {
  p.scr = std::make_unique<screens::Screens>(app, p.th, screenServices(p, app));
  p.scr->install();
  p.host->Install();
  p.upd = std::make_unique<Updater>(app, p.th);
  p.upd->install();
}

// 27. A device not yet set up opens on the first steps.
void openFirstStepsIfNew(program& p, const config::Config& cfg, core::App& app) {
  const bool noToken = core::trimSpace(cfg.token).empty();
  const bool noName = core::trimSpace(cfg.name).empty();
  if (!noToken && !noName) return;
  {
    std::lock_guard lock(app.mu_);
    app.scene_ = core::kFirstSteps;
  }
  auto& focus = noName ? p.scr->enrollName : p.scr->enrollCode;
  if (focus) focus->Focus(true);
}

// 28. The background tasks; returns the performance report's, which the
// shutdown ends before the others.
std::jthread startTasks(program& p, core::App& app, const std::stop_token& ctx) {
  p.tasks.emplace_back([&p, ctx] { p.cli->Run(ctx); });
  std::jthread perf = host::startPerfReport(app.clock());
  p.tasks.emplace_back([&p, ctx] { p.sh->ReportLoop(ctx, 5s); });
  p.tasks.emplace_back([&app, ctx] { app.presenceLoop(ctx, 8s); });
  p.tasks.emplace_back([&p, ctx] { p.host->clipLoop(ctx, host::kClipPeriod); });
  p.tasks.emplace_back([&p, ctx] { p.host->inactivityLoop(ctx); });
  p.tasks.emplace_back([&p, ctx] { p.rx->ExpireLoop(ctx); });
  p.upd->start();
  return perf;
}

// 29. The window's options; the window icon is set for it.
ui::WindowOptions prepareWindow(const config::Config& cfg) {
  ui::WindowOptions wo;
  wo.title = std::string("Talvo v") + core::kVersion;
  wo.width = 960;
  wo.height = 640;
  wo.min_width = core::kMinWindow.x;
  wo.min_height = core::kMinWindow.y;
  // The widgets' scale sizes the window (it is below the monitor's where
  // the display cannot hold the layout at that).
  if (ui::hidpiOn() && ui::uiScale() > 1) wo.pixels_per_unit = ui::uiScale();
  wo.resizable = true;
  wo.ticks_per_second = 120;
  wo.vsync = cfg.vsync.value_or(true);
  wo.run_while_unfocused = true;
  if (auto icon = ui::iconImage()) ui::SetWindowIcon({*icon});
  return wo;
}

// 30. The tray icon, polled by the game loop.
void startTray(program& p, core::App& app) {
  p.tray->start();
  app.hooks.pollTray = [&p] { p.tray->pollWindow(); };
}

// 31. The game loop, until the window closes.
void runWindow(program& p, const ui::WindowOptions& wo, core::App& app) {
  auto r = ui::RunGame(app, wo);
  if (!r && !ui::IsTermination(r.error())) base::Logf("ventana cerrada: %v", r.error());
  // The window is gone: a download under way must not go on to the installer.
  p.upd->stop();
}

// The shutdown steps, then the tasks are joined: the performance report's
// first, the updater's last; the Link calls no handler from then on.
void shutDown(program& p, Startup& s, core::App& app, std::jthread& perf) {
  Shutdown({
      .stopTray = [&p] { p.tray->stop(); },
      .disconnectAll = [&app] { app.disconnectAllPeers(); },
      .cancelContext = [&s] { s.ctx.request_stop(); },
      .stopDecoder = [&app] { app.stopDecoder(); },
      .closeAudit = [&p] { p.audit->Close(); },
  });
  perf = {};
  p.tasks.clear();
  p.upd.reset();
#ifdef TALVO_PEER_LINK
  p.lnk->SetHandlers({});
#endif
}

}  // namespace

int Run(Startup& s) {
  // Before the first connection to the display server, so that the handlers
  // the modules add for their own connections hand every other one to it.
  ui::EndProcessWhenTheDisplayGoes();
  program p;
  config::Config& cfg = s.cfg;
  const std::stop_token ctx = s.ctx.get_token();
  host::setPerfEnabled(s.env.perf);

  openAudit(p, s);
  const codecs::Resolution res = chooseCodec(cfg);
  chooseLook(p, cfg);
  const int bitrate = buildEngine(p, cfg, res);
  buildTray(p);
  core::App& app = buildApp(p, s, cfg);
  buildHost(p, app);
  setUpEngine(p, cfg);
  // 15. The codec's fallback, told to the user too.
  if (!res.ok) p.toasts.Warn("H.264 no disponible en este equipo: se usará VP9");
  Wiring& w = buildWiring(p, app, ctx);
  buildReceiver(p, s, app, w);
  const rtc::Config rc = sessionConfig(s, bitrate, res);
  buildClient(p, s, cfg, app, w);
#ifdef TALVO_PEER_LINK
  buildPeerLink(p, cfg, rc, app);
  startVideoWatchdogTask(p, app, ctx);
  setLinkHandlers(p, app, w);
#else
  (void)rc;
  buildNoPeerLink(p, app);
  startVideoWatchdogTask(p, app, ctx);
#endif
  setEngineHandlers(p, w);
  buildConfirm(p, app);
  buildScreens(p, app);
  openFirstStepsIfNew(p, cfg, app);
  std::jthread perf = startTasks(p, app, ctx);
  const ui::WindowOptions wo = prepareWindow(cfg);
  startTray(p, app);
  runWindow(p, wo, app);
  shutDown(p, s, app, perf);
  return 0;
}

}  // namespace talvo::app::assembly
