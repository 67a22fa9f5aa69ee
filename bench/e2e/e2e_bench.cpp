// Glass-to-glass latency: the time from a change drawn on the host's X screen
// to that change showing in the viewer's window on another X screen, at
// 1920x1080, 30 fps, VP9, over a real session on loopback.
//
// Two processes, as two installations are: this one is the viewer (the real
// application object and its window, its decode pipeline, a peer-link
// manager) and starts a second copy of itself as the host (the sharing
// engine with X11 capture, a peer-link manager); they meet through the test
// signalling server. A grey square on the host's screen changes shade, one
// change at a time; the viewer's screen is read back at the square's centre
// until it shows the new shade.
//
// Stage times come from wrappers around the modules' own seams (the engine's
// screen and encoder factory, the application's decoder factory and perf
// sink, the game's Draw), which note when a new shade first passes: nothing
// in the program is changed for this. Both processes read the same monotonic
// clock.
//
//   e2e_bench [changes, default 150]
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "app/core/app.h"
#include "bench/e2e/screen_probe.h"
#include "app/video/pipeline.h"
#include "base/log.h"
#include "client/client.h"
#include "codec/codec.h"
#include "codecs/factory.h"
#include "link/link.h"
#include "rtc/session.h"
#include "share/sharer.h"
#include "signalserver/signal_server.h"
#include "tests/share/pattern_window.h"
#include "tests/support/xvfb.h"
#include "ui/game.h"
#include "ui/toast.h"
#include "yuv/yuv.h"

extern char** environ;


namespace {

using namespace std::chrono_literals;
using namespace talvo;
using Clock = std::chrono::steady_clock;

constexpr int kW = 1920, kH = 1080, kFps = 30;
constexpr const char* kHostID = "300000002";
constexpr const char* kViewerID = "300000001";
// The changing square, away from the toolbar, the text lines and the
// pointer (which starts at the screen's centre).
constexpr int kSqX = 300, kSqY = 300, kSqSize = 240;
constexpr int kProbeX = kSqX + kSqSize / 2, kProbeY = kSqY + kSqSize / 2;
// The shades the square takes in turn, far apart in luma.
constexpr int kShades[] = {30, 100, 170, 240};
constexpr int kNumShades = 4;

int64_t now() { return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count(); }

int nearestShade(int v) {
  int best = 0;
  for (int i = 1; i < kNumShades; ++i)
    if (std::abs(kShades[i] - v) < std::abs(kShades[best] - v)) best = i;
  return best;
}
// The shade of a luma sample, limited (16..235) or full range.
int shadeOfLuma(int y, bool fullRange) {
  int v = fullRange ? y : (y - 16) * 255 / 219;
  return nearestShade(v);
}

uint64_t fnv(std::span<const uint8_t> d) {
  uint64_t h = 1469598103934665603ull;
  for (uint8_t b : d) h = (h ^ b) * 1099511628211ull;
  return h;
}

// ---- Host side ---------------------------------------------------------

struct HostRecords {
  std::mutex mu;
  // "cap shade call ret", "enc shade start end hash size" for the first
  // frame of a shade and "run shade start end kind size" for every encode,
  // kind k (keyframe), r (refinement pass) or n.
  std::ostringstream out;
  int lastCap = -1, lastEnc = -1;
};

// The engine's capturer, noting the first picture of every new shade.
class timedCapturer final : public share::Capturer {
 public:
  timedCapturer(std::unique_ptr<share::Capturer> in, HostRecords& rec) : in_(std::move(in)), rec_(rec) {}
  std::string Backend() const override { return in_->Backend(); }
  void Close() override { in_->Close(); }
  void Wake() override { in_->Wake(); }
  base::Result<share::CapturedFrame> Frame(int timeoutMs) override {
    const int64_t t0 = now();
    auto f = in_->Frame(timeoutMs);
    const int64_t t1 = now();
    if (f && f->picture.rect.min.x <= kProbeX && kProbeX < f->picture.rect.max.x && f->picture.rect.min.y <= kProbeY &&
        kProbeY < f->picture.rect.max.y) {
      const int s = nearestShade(f->picture.At(kProbeX, kProbeY)[1]);
      std::lock_guard lock(rec_.mu);
      if (s != rec_.lastCap) {
        rec_.lastCap = s;
        rec_.out << "cap " << s << ' ' << t0 << ' ' << t1 << '\n';
      }
    }
    return f;
  }

 private:
  std::unique_ptr<share::Capturer> in_;
  HostRecords& rec_;
};

class timedScreen final : public share::Screen {
 public:
  timedScreen(std::shared_ptr<share::Screen> in, HostRecords& rec) : in_(std::move(in)), rec_(rec) {}
  int NumDisplays() override { return in_->NumDisplays(); }
  base::Rect Bounds(int display) override { return in_->Bounds(display); }
  std::unique_ptr<share::Capturer> NewCapturer(int display, bool drawPointer) override {
    return std::make_unique<timedCapturer>(in_->NewCapturer(display, drawPointer), rec_);
  }
  std::optional<base::RGBAImage> Downscale(const base::RGBAView& pic, int maxWidth, base::RGBAImage reuse) override {
    return in_->Downscale(pic, maxWidth, std::move(reuse));
  }
  share::CursorPosition CursorPos(int display) override { return in_->CursorPos(display); }

 private:
  std::shared_ptr<share::Screen> in_;
  HostRecords& rec_;
};

// The VP9 encoder with its five capabilities passed through, noting the
// first encoded frame of every new shade.
class timedEncoder final : public codec::Encoder,
                           public codec::Refiner,
                           public codec::Crisper,
                           public codec::QReporter,
                           public codec::FullRanger,
                           public codec::ActiveMapper {
 public:
  timedEncoder(std::unique_ptr<codec::Encoder> in, HostRecords& rec) : in_(std::move(in)), rec_(rec) {}
  void Close() override { in_->Close(); }
  base::Result<codec::EncodedFrame> Encode(std::span<const uint8_t> yuv, bool forceKey, int durMs) override {
    const int64_t t0 = now();
    auto r = in_->Encode(yuv, forceKey, durMs);
    const int64_t t1 = now();
    const codec::FrameSize sz = in_->Size();
    const size_t at = static_cast<size_t>(kProbeY * sz.h / kH) * sz.w + kProbeX * sz.w / kW;
    if (r && !r->data.empty() && at < yuv.size()) {
      const int s = shadeOfLuma(yuv[at], FullRangeInput());
      std::lock_guard lock(rec_.mu);
      const char kind = r->isKey ? 'k' : refining_ ? 'r' : 'n';
      rec_.out << "run " << s << ' ' << t0 << ' ' << t1 << ' ' << kind << ' ' << r->data.size() << ' ' << active_
               << '\n';
      if (s != rec_.lastEnc) {
        rec_.lastEnc = s;
        rec_.out << "enc " << s << ' ' << t0 << ' ' << t1 << ' ' << fnv(r->data) << ' ' << r->data.size() << '\n';
      }
    }
    return r;
  }
  int InputChroma() const override { return in_->InputChroma(); }
  base::Status SetBitrate(int kbps) override { return in_->SetBitrate(kbps); }
  codec::FrameSize Size() const override { return in_->Size(); }
  base::Status SetRefine(bool on, int kbps) override {
    auto* c = codec::Query<codec::Refiner>(*in_);
    if (!c) return base::Fail("sin refinado");
    const int64_t t0 = now();
    auto st = c->SetRefine(on, kbps);
    const int64_t t1 = now();
    if (st) refining_ = on;
    std::lock_guard lock(rec_.mu);
    rec_.out << "rc " << (on ? 1 : 0) << ' ' << t0 << ' ' << t1 << '\n';
    return st;
  }
  base::Status SetCrisp(bool on, int kbps) override {
    auto* c = codec::Query<codec::Crisper>(*in_);
    return c ? c->SetCrisp(on, kbps) : base::Fail("sin modo nítido");
  }
  int LastQ() const override {
    const auto* c = codec::Query<codec::QReporter>(*in_);
    return c ? c->LastQ() : -1;
  }
  bool FullRangeInput() const override {
    const auto* c = codec::Query<codec::FullRanger>(*in_);
    return c && c->FullRangeInput();
  }
  void SetActiveBlocks(std::span<const uint8_t> changed) override {
    active_ = changed.empty() ? -1 : static_cast<int>(std::count_if(changed.begin(), changed.end(), [](uint8_t b) { return b != 0; }));
    if (auto* c = codec::Query<codec::ActiveMapper>(*in_)) c->SetActiveBlocks(changed);
  }

 private:
  std::unique_ptr<codec::Encoder> in_;
  HostRecords& rec_;
  bool refining_ = false;  // the rate control of refinement is on
  int active_ = -1;        // blocks in the last active map, -1 for all
};

// The host installation: runs until its standard input closes, then writes
// what it noted to `recordsPath`.
int hostSide(const std::string& url, const std::string& recordsPath) {
  rtc::SetLoopbackCandidatesForTesting(true);
  if (!base::ScaleRGBA) base::ScaleRGBA = yuv::BoxScaleRGBAInto;
  HostRecords rec;
  share::Deps d = share::ProductionDeps();
  d.screen = std::make_shared<timedScreen>(d.screen, rec);
  d.newEncoder = [inner = d.newEncoder, &rec](std::string_view codecName, int w, int h, int kbps, int fps, int cpu,
                                               bool c444) -> base::Result<std::unique_ptr<codec::Encoder>> {
    auto e = inner(codecName, w, h, kbps, fps, cpu, c444);
    if (!e) return e;
    return std::unique_ptr<codec::Encoder>(std::make_unique<timedEncoder>(std::move(*e), rec));
  };
  // As the program builds it with the default settings.
  auto sh = share::Sharer::NewWithDeps(std::move(d), kFps, 0, 0, 6, "vp9", 0, true);
  sh->SetChroma444(true);
  rtc::Config rc;
  rc.VideoBitrateKbps = sh->AutoBitrate(0);
  rc.VideoCodec = "video/VP9";

  std::stop_source ctx;
  std::shared_ptr<link::Link> lnk;
  client::Config cc;
  cc.URL = url;
  cc.ID = kHostID;
  cc.Token = "token-host";
  cc.OnMessage = [&lnk](const protocol::Envelope& e) { lnk->HandleEnvelope(e); };
  cc.OnRegistered = [&lnk](const std::vector<protocol::ICEServer>& l) { lnk->SetICEServers(l); };
  auto cli = client::Client::New(cc);
  lnk = link::Link::New(*cli, rc);
  lnk->SetName("Oficina");
  link::Handlers h;
  h.OnAuthRequest = [&lnk](const std::string& p, const std::string&) { lnk->Accept(p); };
  h.OnVideoSend = [&sh, &ctx](const std::string& p, std::shared_ptr<rtc::VideoOut> out) {
    sh->Start(ctx.get_token(), p, std::move(out));
    sh->SetQuality(p, -1);  // native: the full 1920 x 1080 whatever the estimate
  };
  h.OnClosed = [&sh](const std::string& p) { sh->Stop(p); };
  lnk->SetHandlers(std::move(h));
  std::jthread run([&cli](std::stop_token st) { cli->Run(st); });

  char buf[64];
  while (read(0, buf, sizeof buf) > 0) {
  }
  sh->Stop(kViewerID);
  {
    std::lock_guard lock(rec.mu);
    std::ofstream(recordsPath) << rec.out.str();
  }
  std::fflush(stderr);
  std::_Exit(0);  // the sessions' teardown is not what is measured
}

// ---- Viewer side -------------------------------------------------------

struct ViewerRecords {
  std::mutex mu;
  std::map<uint64_t, std::vector<int64_t>> rx;  // frame hash -> arrivals (a frame may repeat)
  struct dec {
    int shade;
    int64_t start, end;
    int64_t convEnd = 0;
  };
  std::vector<dec> decs;
  int lastDec = -1;
  struct draw {
    int64_t start, end;
  };
  std::vector<draw> draws;
};
ViewerRecords vrec;
thread_local int pendingConv = -1;  // the decode of this task whose conversion is under way

class timedDecoder final : public codec::Decoder, public codec::RangeReporter, public codec::FrameRecycler {
 public:
  explicit timedDecoder(std::unique_ptr<codec::Decoder> in) : in_(std::move(in)) {}
  void Close() override { in_->Close(); }
  base::Result<codec::DecodedFrame> Decode(std::span<const uint8_t> data) override {
    const int64_t t0 = now();
    auto r = in_->Decode(data);
    const int64_t t1 = now();
    pendingConv = -1;
    if (r && r->w > 0 && r->h > 0) {
      const size_t at = static_cast<size_t>(kProbeY * r->h / kH) * r->w + kProbeX * r->w / kW;
      if (at < r->frame.size()) {
        const int s = shadeOfLuma(r->frame[at], FullRange());
        std::lock_guard lock(vrec.mu);
        if (s != vrec.lastDec) {
          vrec.lastDec = s;
          vrec.decs.push_back({s, t0, t1});
          pendingConv = static_cast<int>(vrec.decs.size()) - 1;
        }
      }
    }
    return r;
  }
  bool FullRange() const override {
    const auto* c = codec::Query<codec::RangeReporter>(*in_);
    return c && c->FullRange();
  }
  void Recycle(std::vector<uint8_t> frame) override {
    if (auto* c = codec::Query<codec::FrameRecycler>(*in_)) c->Recycle(std::move(frame));
  }

 private:
  std::unique_ptr<codec::Decoder> in_;
};

// The application's game, with the frames that uploaded a picture noted.
class glassGame final : public ui::Game {
 public:
  explicit glassGame(app::core::App& a) : a_(a) {}
  base::Status Update(const ui::Input& in) override { return a_.Update(in); }
  void Draw(ui::Surface& s) override {
    const int64_t before = a_.drawer().uploads();
    const int64_t t0 = now();
    a_.Draw(s);
    const int64_t t1 = now();
    if (a_.drawer().uploads() != before) {
      std::lock_guard lock(vrec.mu);
      vrec.draws.push_back({t0, t1});
    }
  }
  std::pair<int, int> Layout(int w, int h) override { return a_.Layout(w, h); }
  std::optional<std::pair<double, double>> LayoutF(double w, double h) override { return a_.LayoutF(w, h); }

 private:
  app::core::App& a_;
};

// The shade at the square's centre on the viewer's screen.
class screenProbe {
 public:
  explicit screenProbe(const std::string& display) : px_(display) {}
  bool ok() const { return px_.ok(); }
  int shade() {
    const int g = px_.greenAt(kProbeX, kProbeY);
    return g < 0 ? -1 : nearestShade(g);
  }

 private:
  e2ebench::ScreenPixel px_;
};

struct change {
  int shade;
  int64_t t0;
  int64_t visible = 0;  // 0: not seen in time
};

double ms(int64_t ns) { return static_cast<double>(ns) / 1e6; }

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * (v.size() - 1) + 0.5))];
}

// A child process with its own environment, standard input from a pipe and
// standard error into a file.
struct hostProcess {
  pid_t pid = 0;
  int stdinFd = -1;
  hostProcess(const std::vector<std::string>& argv, const std::string& display, const std::string& log) {
    std::vector<std::string> envs;
    for (char** e = environ; *e; ++e)
      if (std::string_view(*e).substr(0, 8) != "DISPLAY=") envs.emplace_back(*e);
    envs.push_back("DISPLAY=" + display);
    std::vector<char*> args, envp;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    for (auto& e : envs) envp.push_back(e.data());
    envp.push_back(nullptr);
    int fds[2];
    if (pipe(fds) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, fds[0], 0);
    posix_spawn_file_actions_addclose(&fa, fds[1]);
    posix_spawn_file_actions_addopen(&fa, 2, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    if (posix_spawn(&pid, args[0], &fa, nullptr, args.data(), envp.data()) != 0) pid = 0;
    posix_spawn_file_actions_destroy(&fa);
    close(fds[0]);
    stdinFd = fds[1];
  }
  // Closes its input and waits for it to end.
  void finish() {
    if (stdinFd >= 0) close(stdinFd);
    stdinFd = -1;
    if (pid <= 0) return;
    for (int i = 0; i < 100; ++i) {
      if (waitpid(pid, nullptr, WNOHANG) == pid) {
        pid = 0;
        return;
      }
      std::this_thread::sleep_for(50ms);
    }
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
    pid = 0;
  }
  ~hostProcess() { finish(); }
};

struct hostRecord {
  std::string kind;
  int shade;
  int64_t a, b;
  uint64_t hash = 0;
  size_t size = 0;
  char kind2 = 0;  // of a "run": k, r or n
  int active = -1;  // of a "run": blocks in its active map, -1 for all
};

std::vector<hostRecord> readHostRecords(const std::filesystem::path& p) {
  std::vector<hostRecord> out;
  std::ifstream in(p);
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream ls(line);
    hostRecord r;
    ls >> r.kind >> r.shade >> r.a >> r.b;
    if (r.kind == "enc") ls >> r.hash >> r.size;
    if (r.kind == "run") ls >> r.kind2 >> r.size >> r.active;
    if (ls) out.push_back(r);
  }
  return out;
}

// The stages, in the order a change passes them.
enum stage { kCapture, kPrep, kEncode, kNetwork, kDecode, kConvert, kWaitDraw, kUpload, kDisplay, kStages };
const char* const kStageNames[kStages] = {
    "capture wait (change -> picture captured)",
    "host prep (crop, scale, hash, RGBA->YUV)",
    "encode (VP9)",
    "network + jitter buffer (Send -> frame received)",
    "decode (queue + VP9 decode)",
    "convert (YUV->RGBA, sharpening)",
    "wait for the next drawn frame",
    "upload + draw (Draw of the frame)",
    "display (render, swap, on screen)",
};

int viewerSide(int nChanges, const std::string& self) {
  rtc::SetLoopbackCandidatesForTesting(true);
  const auto dir = std::filesystem::temp_directory_path() / ("e2e_bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream viewerLog(dir / "viewer.log");
  std::mutex logMu;
  base::SetLogSink([&](std::string_view line) {
    std::lock_guard lock(logMu);
    viewerLog << line << '\n';
  });

  // Both servers are stopped before the quick exit at the end.
  std::optional<testsupport::Xvfb> hostXvfb, viewXvfb;
  auto exitNow = [&](int code) {
    viewXvfb.reset();
    hostXvfb.reset();
    std::fflush(stdout);
    std::_Exit(code);
  };
  hostXvfb.emplace(std::to_string(kW) + "x" + std::to_string(kH) + "x24");
  testsupport::Xvfb& hostX = *hostXvfb;
  if (!hostX.Ok()) {
    std::fprintf(stderr, "no Xvfb\n");
    return 1;
  }
  share::test::PatternWindow pattern;  // on the host's screen (DISPLAY is hostX here)
  if (!pattern.ok()) {
    std::fprintf(stderr, "no window on the host's screen\n");
    return 1;
  }
  pattern.Show(share::test::Pattern(kW, kH, 3));
  auto fill = [&](int shade) {
    const uint32_t v = static_cast<uint32_t>(kShades[shade]);
    pattern.Fill(kSqX, kSqY, kSqSize, kSqSize, v << 16 | v << 8 | v);
  };
  fill(0);
  viewXvfb.emplace(std::to_string(kW) + "x" + std::to_string(kH) + "x24");
  testsupport::Xvfb& viewX = *viewXvfb;
  if (!viewX.Ok()) {
    std::fprintf(stderr, "no Xvfb\n");
    return 1;
  }

  auto srv = testserver::SignalServer::Start();
  if (!srv) {
    std::fprintf(stderr, "signalling server: %s\n", srv.error().text().c_str());
    return 1;
  }
  const auto records = dir / "host.records";
  hostProcess host({self, "--host-side", (*srv)->URL(), records.string()}, hostX.Display(),
                   (dir / "host.log").string());
  if (host.pid <= 0) {
    std::fprintf(stderr, "cannot start the host side\n");
    return 1;
  }

  // The viewer installation, as the program puts it together.
  std::shared_ptr<link::Link> lnk;
  client::Config cc;
  cc.URL = (*srv)->URL();
  cc.ID = kViewerID;
  cc.Token = "token-viewer";
  cc.OnMessage = [&lnk](const protocol::Envelope& e) { lnk->HandleEnvelope(e); };
  cc.OnRegistered = [&lnk](const std::vector<protocol::ICEServer>& l) { lnk->SetICEServers(l); };
  auto cli = client::Client::New(cc);
  rtc::Config rc;
  rc.VideoCodec = "video/VP9";
  lnk = link::Link::New(*cli, rc);
  lnk->SetName("Portátil");
  auto peers = app::core::LinkPeers(lnk);
  ui::toastManager toasts;
  app::core::Deps d;
  d.lnk = peers.get();
  d.toastList = &toasts;
  d.save = [](config::Config) -> base::Status { return {}; };
  d.decoders = [](const std::string& name, bool sw) -> base::Result<std::unique_ptr<codec::Decoder>> {
    auto dec = sw ? codecs::NewDecoderSW(name) : codecs::NewDecoder(name);
    if (!dec) return dec;
    return std::unique_ptr<codec::Decoder>(std::make_unique<timedDecoder>(std::move(*dec)));
  };
  // The pipeline's own conversion time (to the picture handed to the scene)
  // counts from the end of the decode; the sink itself may run later when
  // its task loses the processor to the window it just woke.
  d.perf = [](std::chrono::nanoseconds, std::chrono::nanoseconds conv, bool presented) {
    const int i = std::exchange(pendingConv, -1);
    if (i < 0 || !presented) return;
    std::lock_guard lock(vrec.mu);
    auto& dec = vrec.decs[static_cast<size_t>(i)];
    dec.convEnd = dec.end + conv.count();
  };
  config::Config cfg;
  cfg.self_id = kViewerID;
  cfg.name = "Portátil";
  auto app = std::make_unique<app::core::App>(std::move(d), cfg);
  link::Handlers h;
  h.OnVideoCodec = [&app](const std::string&, const std::string& mime) {
    app->ensureDecoder(mime == "video/H264" ? "h264" : "vp9");
  };
  h.OnVideoFrame = [&app](const std::string& p, std::vector<uint8_t> f) {
    const int64_t t = now();
    const uint64_t hash = fnv(f);
    {
      std::lock_guard lock(vrec.mu);
      vrec.rx[hash].push_back(t);
    }
    app->submitFrame(p, std::move(f));
  };
  lnk->SetHandlers(std::move(h));
  std::jthread run([&cli](std::stop_token st) { cli->Run(st); });
  std::jthread dog([&app](std::stop_token st) { app->startVideoWatchdog(st); });

  std::vector<change> changes;
  std::string failure;
  std::jthread driver([&] {
    struct quitAtEnd {
      app::core::App& a;
      ~quitAtEnd() { a.quit_ = true; }
    } q{*app};
    screenProbe probe(viewX.Display());
    if (!probe.ok()) {
      failure = "cannot read the viewer's screen";
      return;
    }
    if (!(*srv)->WaitOnline(kHostID, 20s) || !(*srv)->WaitOnline(kViewerID, 20s)) {
      failure = "the installations did not come online";
      return;
    }
    for (int i = 0; i < 200 && ui::WindowSize().first == 0; ++i) std::this_thread::sleep_for(50ms);
    app->startControl(kHostID, "");
    // The first picture, then time for the bandwidth estimate to settle.
    const auto until = Clock::now() + 30s;
    auto drawn = [] {
      std::lock_guard lock(vrec.mu);
      return !vrec.draws.empty();
    };
    while (probe.shade() != 0 || !drawn()) {
      if (Clock::now() > until) {
        failure = "the host's screen never showed in the viewer";
        return;
      }
      std::this_thread::sleep_for(20ms);
    }
    std::this_thread::sleep_for(3s);
    std::mt19937 rng(12345);
    std::uniform_int_distribution<int> pause(150, 400);
    int shade = 0;
    for (int k = 0; k < nChanges; ++k) {
      shade = (shade + 1) % kNumShades;
      change c{shade, 0};
      fill(shade);
      c.t0 = now();
      const int64_t deadline = c.t0 + 3'000'000'000;
      while (now() < deadline) {
        if (probe.shade() == shade) {
          c.visible = now();
          break;
        }
        std::this_thread::sleep_for(200us);
      }
      changes.push_back(c);
      std::this_thread::sleep_for(std::chrono::milliseconds(pause(rng)));
    }
  });

  ui::WindowOptions wo;
  wo.title = "Talvo v" + std::string(app::core::kVersion);
  wo.width = kW;
  wo.height = kH;
  wo.resizable = true;
  wo.ticks_per_second = 120;
  wo.vsync = true;
  wo.run_while_unfocused = true;
  glassGame game(*app);
  auto r = ui::RunGame(game, wo);
  const ui::LoopStats loop = ui::Stats();
  driver.join();
  host.finish();
  run.request_stop();
  dog.request_stop();
  if (!r && !ui::IsTermination(r.error())) failure = "window: " + r.error().text();
  if (!failure.empty()) {
    std::fprintf(stderr, "%s (logs in %s)\n", failure.c_str(), dir.c_str());
    exitNow(1);
  }

  // Each change against the first sighting of its shade at every stage.
  const auto hostRecs = readHostRecords(records);
  std::vector<double> totals;
  std::vector<std::array<double, kStages>> staged;
  std::vector<double> busyTotals, idleTotals;
  std::vector<bool> busyStaged;  // per entry of `staged`
  // Per entry of `staged`: the kind of the change's own encode and of the
  // encode it met (k, r, n; '-' for none).
  std::vector<std::pair<char, char>> kinds;
  std::vector<int> actives;  // per entry of `staged`: blocks in its encode's map, -1 for all
  // Changes not followed through every stage: their time and the stages found.
  struct unstagedChange {
    double total;
    char cap, enc, dec, conv;
  };
  std::vector<unstagedChange> unstaged;
  int lost = 0;
  std::lock_guard lock(vrec.mu);
  for (size_t k = 0; k < changes.size(); ++k) {
    const change& c = changes[k];
    if (!c.visible) {
      ++lost;
      totals.push_back(3000);
      continue;
    }
    totals.push_back(ms(c.visible - c.t0));
    const int64_t next = k + 1 < changes.size() ? changes[k + 1].t0 : INT64_MAX;
    const hostRecord *cap = nullptr, *enc = nullptr;
    for (const auto& hr : hostRecs) {
      if (hr.shade != c.shade || hr.b < c.t0 || hr.b >= next) continue;
      if (!cap && hr.kind == "cap") cap = &hr;
      if (!enc && hr.kind == "enc") enc = &hr;
    }
    const ViewerRecords::dec* dec = nullptr;
    for (const auto& dr : vrec.decs)
      if (dr.shade == c.shade && dr.start >= c.t0 && dr.start < next) {
        dec = &dr;
        break;
      }
    if (!cap || !enc || !dec || !dec->convEnd || !vrec.rx.count(enc->hash)) {
      unstaged.push_back({totals.back(), cap ? 'c' : '-', enc ? 'e' : '-', dec ? 'd' : '-', dec && dec->convEnd ? 'v' : '-'});
      continue;
    }
    const auto& arrivals = vrec.rx[enc->hash];
    const auto arrival = std::lower_bound(arrivals.begin(), arrivals.end(), enc->b);
    if (arrival == arrivals.end()) continue;
    const int64_t rx = *arrival;
    // The first frame that uploaded a picture after the decode; the picture
    // is handed to the scene just before the conversion time ends, so that
    // frame may have begun a little earlier.
    const ViewerRecords::draw* drw = nullptr;
    for (const auto& dr : vrec.draws)
      if (dr.start >= dec->end && dr.end <= c.visible) {
        drw = &dr;
        break;
      }
    if (!drw) continue;
    // A frame that began before the conversion's end took the picture at its
    // start: the hand-over is then its start.
    const int64_t handed = std::min(dec->convEnd, drw->start);
    // Whether the encoder was busy with a frame of the old picture (a
    // refinement pass, mostly) when the change was drawn.
    bool busy = false;
    std::pair<char, char> kind{'-', '-'};
    int active = -1;
    for (const auto& hr : hostRecs) {
      if (hr.kind != "run") continue;
      if (hr.a <= c.t0 && c.t0 < hr.b) {
        busy = true;
        kind.second = hr.kind2;
      }
      if (hr.a == enc->a) {
        kind.first = hr.kind2;
        active = hr.active;
      }
    }
    (busy ? busyTotals : idleTotals).push_back(totals.back());
    busyStaged.push_back(busy);
    kinds.push_back(kind);
    actives.push_back(active);
    std::array<double, kStages> s{};
    s[kCapture] = ms(cap->b - c.t0);
    s[kPrep] = ms(enc->a - cap->b);
    s[kEncode] = ms(enc->b - enc->a);
    s[kNetwork] = ms(rx - enc->b);
    s[kDecode] = ms(dec->end - rx);
    s[kConvert] = ms(handed - dec->end);
    s[kWaitDraw] = ms(drw->start - handed);
    s[kUpload] = ms(drw->end - drw->start);
    s[kDisplay] = ms(c.visible - drw->end);
    staged.push_back(s);
  }

  const double p50 = percentile(totals, 0.5), p95 = percentile(totals, 0.95);
  std::printf("glass to glass, 1920x1080 VP9 at %d fps over loopback: %zu changes (%d never shown within 3 s)\n",
              kFps, changes.size(), lost);
  std::printf("  p50 %.1f ms  p95 %.1f ms  (min %.1f, max %.1f)\n", p50, p95, percentile(totals, 0),
              percentile(totals, 1));
  std::printf("stages of the %zu changes followed through every stage:\n", staged.size());
  std::printf("  %-50s %10s %10s %10s %7s\n", "", "median", "p95", "mean", "share");
  double meanTotal = 0;
  for (const auto& s : staged)
    for (double v : s) meanTotal += v;
  meanTotal = staged.empty() ? 0 : meanTotal / staged.size();
  for (int i = 0; i < kStages; ++i) {
    std::vector<double> v;
    double sum = 0;
    for (const auto& s : staged) {
      v.push_back(s[i]);
      sum += s[i];
    }
    const double mean = v.empty() ? 0 : sum / v.size();
    std::printf("  %-50s %7.1f ms %7.1f ms %7.1f ms %5.1f %%\n", kStageNames[i], percentile(v, 0.5),
                percentile(v, 0.95), mean, meanTotal > 0 ? 100 * mean / meanTotal : 0);
  }
  std::printf("  %-50s %10s %10s %7.1f ms\n", "total", "", "", meanTotal);
  std::printf("(share: of the mean total; the stages of one change add up to its glass-to-glass time)\n");
  std::printf("changes drawn while the host's encoder was busy with the old picture: %zu, p50 %.1f ms p95 %.1f ms;"
              " the others: %zu, p50 %.1f ms p95 %.1f ms\n",
              busyTotals.size(), percentile(busyTotals, 0.5), percentile(busyTotals, 0.95), idleTotals.size(),
              percentile(idleTotals, 0.5), percentile(idleTotals, 0.95));
  std::printf("stage medians, busy / other: ");
  for (int i = 0; i < kStages; ++i) {
    std::vector<double> b, o;
    for (size_t k = 0; k < staged.size(); ++k) (busyStaged[k] ? b : o).push_back(staged[k][i]);
    std::printf("%s%.1f/%.1f", i ? ", " : "", percentile(b, 0.5), percentile(o, 0.5));
  }
  std::printf(" ms\n");
  // The slowest changes stage by stage: what the tail is made of.
  {
    std::vector<size_t> order(staged.size());
    for (size_t k = 0; k < order.size(); ++k) order[k] = k;
    auto total = [&](size_t k) {
      double t = 0;
      for (double v : staged[k]) t += v;
      return t;
    };
    std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return total(a) > total(b); });
    std::printf("slowest changes (ms, stages in the order above; its encode's kind / the kind of the one it met, its map's blocks):\n");
    for (size_t n = 0; n < std::min<size_t>(10, order.size()); ++n) {
      const size_t k = order[n];
      std::printf("  %6.1f %c/%c %4d:", total(k), kinds[k].first, kinds[k].second, actives[k]);
      for (double v : staged[k]) std::printf(" %5.1f", v);
      std::printf("\n");
    }
  }
  std::printf("changes not followed through every stage (time; stages found: capture, encode, decode, conversion):");
  for (const auto& u : unstaged) std::printf(" %.1f %c%c%c%c", u.total, u.cap, u.enc, u.dec, u.conv);
  std::printf("\n");
  // Every encode of the run by kind: keyframes, refinement passes, others.
  {
    std::printf("encodes (k keyframe, r refinement pass, n other): count, time median/p95/max, size median\n");
    for (char kind : {'k', 'r', 'n'}) {
      std::vector<double> t, sz;
      for (const auto& hr : hostRecs)
        if (hr.kind == "run" && hr.kind2 == kind) {
          t.push_back(ms(hr.b - hr.a));
          sz.push_back(static_cast<double>(hr.size));
        }
      std::printf("  %c: %4zu, %5.1f / %5.1f / %5.1f ms, %7.0f B\n", kind, t.size(), percentile(t, 0.5),
                  percentile(t, 0.95), percentile(t, 1), percentile(sz, 0.5));
    }
    std::vector<double> on, off;
    for (const auto& hr : hostRecs)
      if (hr.kind == "rc") (hr.shade ? on : off).push_back(ms(hr.b - hr.a));
    std::printf("  refinement's rate control on: %zu, %.2f / %.2f ms; off: %zu, %.2f / %.2f ms (median / max)\n",
                on.size(), percentile(on, 0.5), percentile(on, 1), off.size(), percentile(off, 0.5), percentile(off, 1));
  }
  // Where the window's frames go after the game's Draw: the renderer's calls
  // and the buffer swap (where software GL rasterises and hands the picture
  // to the X server), means over every frame of the run.
  if (loop.frames > 0) {
    const double frames = static_cast<double>(loop.frames);
    std::printf("window: %lld frames, Draw + render %.1f ms, swap %.1f ms per frame (mean)\n", loop.frames,
                loop.draw_ms_total / frames, loop.swap_ms_total / frames);
  }
  const bool ok = p50 < 50 && p95 < 80;
  std::printf("goal p50 < 50 ms and p95 < 80 ms: %s\n", ok ? "met" : "NOT met");
  std::filesystem::remove_all(dir);
  exitNow(ok ? 0 : 2);  // the sessions' teardown is not what is measured
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 4 && std::string(argv[1]) == "--host-side") return hostSide(argv[2], argv[3]);
  const int n = argc > 1 ? std::max(10, std::atoi(argv[1])) : 150;
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  return viewerSide(n, self);
}
