// The host's resident memory across sessions: a real `talvo` program shares
// its X screen (a picture that keeps changing) and a viewer connects with the
// password, receives video for a moment and disconnects, over and over. The
// host's VmRSS is read from /proc after the sessions' end has settled.
//
// The viewer is this process: a signalling client and a peer-link manager as
// the program builds them, counting the frames that arrive. Each program
// named on the command line is measured in turn in the same run, on a fresh
// X screen of its own and the same signalling server, so that two builds
// (this tree's and another's) stand side by side.
//
//   rss_bench [--sessions N] [--settle-ms MS] [--keep] [TALVO ...]
//
// --keep leaves each host running after its last session until this bench's
// standard input ends, to be looked at (gdb, /proc).
// Without a program the one built beside this bench is measured.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/assembly/program_test_util.h"
#include "base/log.h"
#include "client/client.h"
#include "config/config.h"
#include "link/link.h"
#include "rtc/session.h"
#include "signalserver/signal_server.h"
#include "tests/share/pattern_window.h"
#include "tests/support/xvfb.h"

namespace {

using namespace std::chrono_literals;
using namespace talvo;
using Clock = std::chrono::steady_clock;

constexpr int kW = 1920, kH = 1080;
constexpr const char* kViewerID = "300000101";
constexpr const char* kPassword = "482913";
// Frames, and the time from the first, that make a session's video "flowing".
constexpr int kMinFrames = 15;
constexpr auto kMinVideo = 1s;

// The number after `key` in /proc/<pid>/status; -1 when missing.
long procStatus(pid_t pid, const std::string& key) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(f, line))
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  return -1;
}

size_t count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = 0; (at = text.find(what, at)) != std::string::npos; ++at) n++;
  return n;
}

// The viewer's side of every session: frames counted, the ends seen.
struct viewerState {
  std::mutex mu;
  std::condition_variable cv;
  int frames = 0;
  Clock::time_point first;
  int closed = 0;
  std::string failed;
};

struct sample {
  int session;
  long rssKB, threads;
};

struct result {
  std::string program;
  std::vector<sample> samples;  // after each session
  long startKB = -1;            // registered, before the first session
  std::string failure;
};

// Writes the settings of the host's installation in `dir`.
std::string writeHostSettings(const std::filesystem::path& dir, const std::string& id, const std::string& url) {
  return app::assembly::e2e::writeSettings(dir, id, "Oficina", url, kPassword);
}

result measure(const std::string& program, const std::string& hostID, testserver::SignalServer& srv,
               link::Link& lnk, viewerState& vs, int sessions, std::chrono::milliseconds settle,
               const std::filesystem::path& dir, bool keep) {
  result res{program, {}, -1, ""};
  testsupport::Xvfb screen(testsupport::Xvfb::Screen(kW, kH));
  if (!screen.Ok()) return res.failure = "no Xvfb", res;
  const auto home = dir / hostID;
  std::filesystem::create_directories(home);
  if (auto f = writeHostSettings(home, hostID, srv.URL()); !f.empty()) return res.failure = "settings: " + f, res;
  const auto log = home / "talvo.log";
  const auto audit = home / "Talvo" / "audit.log";
  app::assembly::e2e::child host({program},
                                 {{"DISPLAY", screen.Display()}, {"APPDATA", home.string()}, {"HOME", home.string()}},
                                 log);
  if (!host.ok()) return res.failure = "cannot start " + program, res;
  if (!srv.WaitOnline(hostID, 30s)) return res.failure = "the host never registered; its log: " + log.string(), res;
  const pid_t pid = host.pid();

  // The host's screen changes all the time, so that every session's video
  // carries new frames.
  share::test::PatternWindow pattern;
  if (!pattern.ok()) return res.failure = "no window on the host's screen", res;
  pattern.Show(share::test::Pattern(kW, kH, 0));
  std::atomic<bool> moving{true};
  std::jthread mover([&] {
    for (int step = 0; moving; ++step) {
      const int x = 200 + (step * 37) % (kW - 600), y = 200 + (step * 23) % (kH - 600);
      pattern.Fill(x, y, 160, 160, static_cast<uint32_t>(step * 0x10305) & 0xffffff);
      std::this_thread::sleep_for(50ms);
    }
  });
  std::this_thread::sleep_for(settle);
  res.startKB = procStatus(pid, "VmRSS:");

  const std::string left = std::string("controlador desconectado: ") + kViewerID;
  for (int s = 1; s <= sessions; ++s) {
    {
      std::lock_guard lock(vs.mu);
      vs.frames = 0;
      vs.failed.clear();
    }
    if (auto st = lnk.Connect(hostID, kPassword, {"control", "meta", "file"}); !st) {
      res.failure = "session " + std::to_string(s) + ": " + st.error().text();
      break;
    }
    bool flowing = false;
    {
      std::unique_lock lock(vs.mu);
      flowing = vs.cv.wait_for(lock, 30s, [&] {
        return !vs.failed.empty() || (vs.frames >= kMinFrames && Clock::now() - vs.first >= kMinVideo);
      });
      flowing = flowing && vs.failed.empty();
      if (!flowing)
        res.failure = "session " + std::to_string(s) + ": " +
                      (vs.failed.empty() ? std::to_string(vs.frames) + " frames in 30 s" : vs.failed);
    }
    lnk.Disconnect(hostID);
    lnk.Settle();
    if (!flowing) break;
    if (!app::assembly::e2e::eventually(
            [&] { return count(app::assembly::e2e::readAll(audit), left) == static_cast<size_t>(s); }, 20s, 20ms)) {
      res.failure = "session " + std::to_string(s) + ": the host never saw the viewer leave";
      break;
    }
    std::this_thread::sleep_for(settle);
    res.samples.push_back({s, procStatus(pid, "VmRSS:"), procStatus(pid, "Threads:")});
    std::fprintf(stderr, "%s: session %d: VmRSS %ld kB, %ld threads\n", program.c_str(), s,
                 res.samples.back().rssKB, res.samples.back().threads);
  }
  moving = false;
  if (keep) {
    std::fprintf(stderr, "%s: host pid %d kept until this bench's input ends\n", program.c_str(), pid);
    char buf[64];
    while (read(0, buf, sizeof buf) > 0) {
    }
  }
  return res;
}

long at(const result& r, int session) {
  for (const auto& s : r.samples)
    if (s.session == session) return s.rssKB;
  return -1;
}

}  // namespace

int main(int argc, char** argv) {
  int sessions = 100;
  std::chrono::milliseconds settle = 2000ms;
  bool keep = false;
  std::vector<std::string> programs;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--sessions" && i + 1 < argc) sessions = std::atoi(argv[++i]);
    else if (a == "--settle-ms" && i + 1 < argc) settle = std::chrono::milliseconds(std::atoi(argv[++i]));
    else if (a == "--keep") keep = true;
    else programs.push_back(a);
  }
  if (programs.empty()) programs.push_back(TALVO_PROGRAM);
  if (sessions < 1) {
    std::fprintf(stderr, "usage: rss_bench [--sessions N] [--settle-ms MS] [--keep] [TALVO ...]\n");
    return 2;
  }

  rtc::SetLoopbackCandidatesForTesting(true);
  // Kept after the run: the programs' logs, the viewer's.
  const auto dir = std::filesystem::temp_directory_path() / ("rss_bench-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::ofstream viewerLog(dir / "viewer.log");
  std::mutex logMu;
  base::SetLogSink([&](std::string_view line) {
    std::lock_guard lock(logMu);
    viewerLog << line << '\n';
  });
  auto srv = testserver::SignalServer::Start();
  if (!srv) {
    std::fprintf(stderr, "signalling server: %s\n", srv.error().text().c_str());
    return 1;
  }

  viewerState vs;
  std::shared_ptr<link::Link> lnk;
  client::Config cc;
  cc.URL = (*srv)->URL();
  cc.ID = kViewerID;
  cc.Token = std::string("token-") + kViewerID;
  cc.OnMessage = [&lnk](const protocol::Envelope& e) { lnk->HandleEnvelope(e); };
  cc.OnRegistered = [&lnk](const std::vector<protocol::ICEServer>& l) { lnk->SetICEServers(l); };
  auto cli = client::Client::New(cc);
  rtc::Config rc;
  rc.VideoCodec = "video/VP9";
  lnk = link::Link::New(*cli, rc);
  lnk->SetName("Portátil");
  link::Handlers h;
  h.OnVideoFrame = [&vs](const std::string&, std::vector<uint8_t>) {
    std::lock_guard lock(vs.mu);
    if (vs.frames++ == 0) vs.first = Clock::now();
    vs.cv.notify_all();
  };
  auto fail = [&vs](const std::string& why) {
    std::lock_guard lock(vs.mu);
    vs.failed = why;
    vs.cv.notify_all();
  };
  h.OnRejected = [fail](const std::string&, const std::string& reason) { fail("refused: " + reason); };
  h.OnFailed = [fail](const std::string&, const std::string& reason) { fail("failed: " + reason); };
  h.OnClosed = [fail](const std::string&) { fail("the host ended the session"); };
  lnk->SetHandlers(std::move(h));
  std::jthread run([&cli](std::stop_token st) { cli->Run(st); });
  if (!(*srv)->WaitOnline(kViewerID, 20s)) {
    std::fprintf(stderr, "the viewer never registered\n");
    return 1;
  }

  std::vector<result> results;
  for (size_t i = 0; i < programs.size(); ++i) {
    const std::string hostID = "3000002" + std::to_string(10 + i);
    results.push_back(measure(programs[i], hostID, **srv, *lnk, vs, sessions, settle, dir, keep));
    if (!results.back().failure.empty())
      std::fprintf(stderr, "%s: %s (logs in %s)\n", programs[i].c_str(), results.back().failure.c_str(),
                   dir.c_str());
  }

  // The table: the host's VmRSS in MiB after 1, 10 and the last session.
  std::set<int> cols{1, sessions};
  if (sessions > 10) cols.insert(10);
  std::printf("host VmRSS (MiB) after N sessions, %d sessions, %lld ms settle\n", sessions,
              static_cast<long long>(settle.count()));
  std::printf("%-50s %8s", "program", "start");
  for (int c : cols) std::printf(" %8d", c);
  std::printf(" %10s\n", "last-first");
  for (const auto& r : results) {
    std::printf("%-50s %8.1f", r.program.c_str(), r.startKB / 1024.0);
    for (int c : cols) std::printf(" %8.1f", at(r, c) / 1024.0);
    const long first = at(r, 1), last = at(r, sessions);
    std::printf(" %10.1f\n", first > 0 && last > 0 ? (last - first) / 1024.0 : 0.0);
  }
  if (results.size() == 2) {
    std::printf("%-50s %8s", "ratio (first / second)", "");
    for (int c : cols) {
      const long a = at(results[0], c), b = at(results[1], c);
      std::printf(" %8.2f", a > 0 && b > 0 ? static_cast<double>(a) / b : 0.0);
    }
    std::printf("\n");
  }
  std::fflush(stdout);
  bool ok = true;
  for (const auto& r : results) ok = ok && r.failure.empty();
  lnk.reset();
  std::_Exit(ok ? 0 : 1);
}
