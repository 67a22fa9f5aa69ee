// Our host seen by WebRTC receivers that are not ours (aiortc, Chromium), over a
// network with delay and loss: the pictures it decodes must be the ones sent,
// so losses must be repaired by retransmission and keyframe requests honoured.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <cstdio>
#include <fstream>
#include <iostream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "rtc/session.h"
#include "tests/rtc/frames.h"
#include "tests/support/netem.h"
#include "tests/support/process.h"
#include "tests/support/scratch.h"

namespace talvo::rtc {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr const char* kPython = "/usr/bin/python3";

// A program with its standard input and output on pipes, killed and reaped
// at the end of the scope.
class Piped {
 public:
  explicit Piped(const std::vector<std::string>& argv) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], 0);
      dup2(out[1], 1);
      close(in[1]);
      close(out[0]);
      std::vector<char*> args;
      for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    toChild_ = fdopen(in[1], "w");
    fromChild_ = fdopen(out[0], "r");
  }
  ~Piped() {
    if (toChild_) fclose(toChild_);
    if (pid_ > 0) {
      kill(pid_, SIGKILL);
      waitpid(pid_, nullptr, 0);
    }
    if (fromChild_) fclose(fromChild_);
  }
  bool ok() const { return pid_ > 0 && toChild_ && fromChild_; }
  void WriteLine(const std::string& s) {
    std::fputs((s + "\n").c_str(), toChild_);
    std::fflush(toChild_);
  }
  // One line; empty at the end of the output.
  std::string ReadLine() {
    std::string line;
    int c;
    while ((c = std::fgetc(fromChild_)) != EOF && c != '\n') line.push_back(static_cast<char>(c));
    return line;
  }

 private:
  pid_t pid_ = -1;
  FILE* toChild_ = nullptr;
  FILE* fromChild_ = nullptr;
};

// The candidates of the answer go into its media sections: the receiver
// takes the answer whole.
std::string withCandidates(const std::string& sdp, const std::vector<std::string>& cands) {
  std::string extra;
  for (const auto& c : cands) {
    if (c.find(" udp ") == std::string::npos && c.find(" UDP ") == std::string::npos) continue;
    extra += "a=" + c + "\r\n";
  }
  extra += "a=end-of-candidates\r\n";
  std::string out;
  size_t pos = 0;
  bool inMedia = false;
  while (pos < sdp.size()) {
    size_t end = sdp.find('\n', pos);
    end = end == std::string::npos ? sdp.size() : end + 1;
    const std::string line = sdp.substr(pos, end - pos);
    if (line.rfind("m=", 0) == 0) {
      if (inMedia) out += extra;
      inMedia = true;
    }
    out += line;
    pos = end;
  }
  if (inMedia) out += extra;
  return out;
}

// Our sender's statistics of the video stream (outbound-rtp), or an empty
// object.
nlohmann::json outboundVideo(Session& s) {
  auto all = nlohmann::json::parse(s.StatsJSONForTesting(), nullptr, false);
  if (all.is_array())
    for (auto& e : all)
      if (e.value("type", "") == "outbound-rtp" && e.value("kind", "") == "video") return e;
  return nlohmann::json::object();
}

TEST(Interop, AiortcDecodesOurH264At2PercentLoss) {
#ifdef TALVO_INTEROP_SCRIPT
  const std::string script = TALVO_INTEROP_SCRIPT;
#else
  const std::string script;
#endif
  if (testsupport::runProgram({kPython, "-c", "import aiortc, av"}) != 0)
    GTEST_SKIP() << "no aiortc (Debian's python3-aiortc)";
  if (!testing::CanMakeH264Frames()) GTEST_SKIP() << "no H.264 encoder to make the frames";

  // aiortc asks only once for a lost packet and never for a keyframe, so a
  // retransmission lost as well costs every frame up to the next keyframe: 1
  // run in 4 lost 25 frames at the end of the stream with a keyframe every
  // second. A keyframe every 10 frames keeps one such loss within the 2 %
  // allowed. The host also answers a request at once by going on from the
  // next keyframe; 20 s at 30 fps, and some to spare.
  constexpr int kKeyEvery = 10;
  const auto frames = testing::MakeH264Frames(660, 320, 240, 600, kKeyEvery);
  ASSERT_EQ(frames.size(), 660u);

  testsupport::NetemNamespace net(25, 2);
  if (!net.ok()) GTEST_SKIP() << "no network of its own: " << net.error();
  SetLoopbackCandidatesForTesting(true);

  std::mutex mu;
  std::string answer;
  std::vector<std::string> cands;
  Config cfg;
  cfg.SendVideo = true;
  cfg.VideoCodec = "video/H264";
  cfg.VideoBitrateKbps = 1500;
  auto s = Session::New(cfg, "aiortc", [&](const protocol::Signal& sig) {
    std::lock_guard lock(mu);
    if (sig.kind == protocol::kind::kAnswer) answer = sig.sdp;
    if (sig.kind == protocol::kind::kCandidate) cands.push_back(nlohmann::json::parse(sig.candidate).at("candidate"));
  });
  ASSERT_TRUE(s);
  std::shared_ptr<VideoOut> out;
  std::vector<std::string> states;
  Callbacks cb;
  cb.OnVideoSendReady = [&](std::shared_ptr<VideoOut> o) {
    std::lock_guard lock(mu);
    out = std::move(o);
  };
  (*s)->SetCallbacks(cb);

  Piped viewer({kPython, script});
  ASSERT_TRUE(viewer.ok());
  auto offer = nlohmann::json::parse(viewer.ReadLine(), nullptr, false);
  ASSERT_TRUE(offer.is_object() && offer.contains("offer")) << "no offer from aiortc";
  protocol::Signal sig;
  sig.kind = protocol::kind::kOffer;
  sig.sdp = offer["offer"];
  ASSERT_TRUE((*s)->HandleSignal(sig));
  std::this_thread::sleep_for(1s);  // our candidates, gathered on the loopback
  {
    std::lock_guard lock(mu);
    ASSERT_FALSE(answer.empty());
    viewer.WriteLine(nlohmann::json{{"answer", withCandidates(answer, cands)}}.dump());
  }
  for (auto until = Clock::now() + 10s; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
    std::lock_guard lock(mu);
    if (out) break;
  }
  ASSERT_TRUE(out) << "no video handle";

  // 20 s of video at 30 fps; a keyframe request is answered at the next
  // frame by going on from the next keyframe of the sequence.
  testsupport::TempDir dir;
  const std::string sentPath = (dir.path() / "sent.h264").string();
  std::ofstream sentFile(sentPath, std::ios::binary);
  int sent = 0, answered = 0;
  size_t i = 0;
  auto next = Clock::now();
  const auto end = next + 20s;
  while (Clock::now() < end && i < frames.size()) {
    std::this_thread::sleep_until(next);
    next += 33333us;
    if (out->KeyframeRequested() && !frames[i].key) {
      while (i < frames.size() && !frames[i].key) ++i;
      if (i == frames.size()) break;
      ++answered;
    }
    ASSERT_TRUE(out->Send(frames[i].data, 33));
    sentFile.write(reinterpret_cast<const char*>(frames[i].data.data()),
                   static_cast<std::streamsize>(frames[i].data.size()));
    ++sent;
    ++i;
  }
  sentFile.close();
  std::this_thread::sleep_for(1s);
  viewer.WriteLine(nlohmann::json{{"done", sentPath}}.dump());
  auto res = nlohmann::json::parse(viewer.ReadLine(), nullptr, false);
  ASSERT_TRUE(res.is_object() && res.contains("intact")) << "no result from aiortc";
  const int pictures = res["pictures"], intact = res["intact"];
  std::cout << "sent " << sent << " frames (" << answered << " keyframe requests answered), aiortc decoded "
            << pictures << ", intact " << intact << ": " << res.dump() << "\n";
  const auto ours = outboundVideo(**s);
  std::cout << "our sender: " << ours.dump() << "\n";
  EXPECT_GE(sent, 550);
  // Every frame handed over left, the first keyframe too.
  EXPECT_EQ(ours.value("framesSent", 0), sent);
  EXPECT_GE(intact * 100, sent * 98);
  (*s)->Close();
}


// Serves the page to Chromium and carries its offer and our answer: one
// request per connection, on a task of its own.
class PageServer {
 public:
  using Handler = std::function<std::string(const std::string& path, const std::string& body)>;
  explicit PageServer(Handler h) : handler_(std::move(h)) {
    fd_ = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof(a);
    if (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 || listen(fd_, 8) != 0 ||
        getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0)
      return;
    port_ = ntohs(a.sin_port);
    task_ = std::jthread([this](std::stop_token st) {
      while (!st.stop_requested()) {
        int c = accept(fd_, nullptr, nullptr);
        if (c < 0) return;
        serve(c);
        close(c);
      }
    });
  }
  ~PageServer() {
    task_.request_stop();
    shutdown(fd_, SHUT_RDWR);
    close(fd_);
  }
  int port() const { return port_; }

 private:
  void serve(int c) {
    std::string req;
    char buf[4096];
    size_t headEnd = std::string::npos;
    while (headEnd == std::string::npos) {
      ssize_t n = recv(c, buf, sizeof(buf), 0);
      if (n <= 0) return;
      req.append(buf, static_cast<size_t>(n));
      headEnd = req.find("\r\n\r\n");
    }
    size_t want = 0;
    if (auto p = req.find("Content-Length: "); p != std::string::npos && p < headEnd)
      want = std::stoul(req.substr(p + 16));
    while (req.size() < headEnd + 4 + want) {
      ssize_t n = recv(c, buf, sizeof(buf), 0);
      if (n <= 0) return;
      req.append(buf, static_cast<size_t>(n));
    }
    const size_t sp1 = req.find(' '), sp2 = req.find(' ', sp1 + 1);
    const std::string path = req.substr(sp1 + 1, sp2 - sp1 - 1);
    const std::string body = handler_(path, req.substr(headEnd + 4, want));
    const std::string type = path == "/" ? "text/html" : "text/plain";
    std::string resp = "HTTP/1.1 200 OK\r\nContent-Type: " + type + "\r\nContent-Length: " +
                       std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" + body;
    for (size_t off = 0; off < resp.size();) {
      ssize_t n = send(c, resp.data() + off, resp.size() - off, MSG_NOSIGNAL);
      if (n <= 0) return;
      off += static_cast<size_t>(n);
    }
  }

  Handler handler_;
  int fd_ = -1;
  int port_ = 0;
  std::jthread task_;
};

// The viewer in Chromium: offers to receive video, takes our answer, and
// reports the receiver's statistics once the host says it is done.
constexpr const char* kPage = R"(<!doctype html><html><body><script>
(async () => {
  const pc = new RTCPeerConnection();
  pc.addTransceiver('video', {direction: 'recvonly'});
  pc.ontrack = (e) => { const v = document.createElement('video'); v.muted = true; v.srcObject = e.streams[0] || new MediaStream([e.track]); document.body.appendChild(v); v.play(); };
  await pc.setLocalDescription(await pc.createOffer());
  await new Promise((r) => { if (pc.iceGatheringState === 'complete') r(); pc.onicegatheringstatechange = () => { if (pc.iceGatheringState === 'complete') r(); }; setTimeout(r, 3000); });
  const answer = await (await fetch('/offer', {method: 'POST', body: pc.localDescription.sdp})).text();
  await pc.setRemoteDescription({type: 'answer', sdp: answer});
  while ((await (await fetch('/state')).text()) !== 'done') await new Promise((r) => setTimeout(r, 500));
  const out = {};
  (await pc.getStats()).forEach((s) => { if (s.type === 'inbound-rtp' && s.kind === 'video') Object.assign(out, s); });
  await fetch('/result', {method: 'POST', body: JSON.stringify(out)});
})();
</script></body></html>)";

TEST(Interop, ChromiumDecodesOurVP9At2PercentLoss) {
  const std::string chromium = "/usr/bin/chromium";
  if (access(chromium.c_str(), X_OK) != 0) GTEST_SKIP() << "no Chromium (Debian's chromium)";
  // A small picture: at 1280x720 and 3 Mbit/s every loss is retransmitted
  // as well, but with four times the packets a retransmission that is lost
  // too holds the chain of inter frames for a few round trips more often, and
  // Chromium then drops the frames that came late: 1 run in 8 decoded 97 %.
  // It also takes 15 s longer.
  constexpr int kKeyEvery = 30;
  const auto frames = testing::MakeVP9Frames(660, 320, 240, 600, kKeyEvery);
  ASSERT_EQ(frames.size(), 660u);

  testsupport::NetemNamespace net(25, 2);
  if (!net.ok()) GTEST_SKIP() << "no network of its own: " << net.error();
  SetLoopbackCandidatesForTesting(true);

  std::mutex mu;
  std::condition_variable cv;
  std::string answer, result;
  std::vector<std::string> cands;
  std::shared_ptr<VideoOut> out;
  std::atomic<bool> done{false};
  Config cfg;
  cfg.SendVideo = true;
  cfg.VideoCodec = "video/VP9";
  cfg.VideoBitrateKbps = 1500;
  auto s = Session::New(cfg, "chromium", [&](const protocol::Signal& sig) {
    std::lock_guard lock(mu);
    if (sig.kind == protocol::kind::kAnswer) answer = sig.sdp;
    if (sig.kind == protocol::kind::kCandidate) cands.push_back(nlohmann::json::parse(sig.candidate).at("candidate"));
  });
  ASSERT_TRUE(s);
  Callbacks cb;
  cb.OnVideoSendReady = [&](std::shared_ptr<VideoOut> o) {
    std::lock_guard lock(mu);
    out = std::move(o);
  };
  (*s)->SetCallbacks(cb);

  PageServer server([&](const std::string& path, const std::string& body) -> std::string {
    if (path == "/") return kPage;
    if (path == "/state") return done.load() ? "done" : "running";
    if (path == "/offer") {
      protocol::Signal sig;
      sig.kind = protocol::kind::kOffer;
      sig.sdp = body;
      if (!(*s)->HandleSignal(sig)) return "";
      std::this_thread::sleep_for(1s);  // our candidates, gathered on the loopback
      std::lock_guard lock(mu);
      return withCandidates(answer, cands);
    }
    if (path == "/result") {
      std::lock_guard lock(mu);
      result = body;
      cv.notify_all();
    }
    return "";
  });
  ASSERT_GT(server.port(), 0);
  testsupport::TempDir profile;
  Piped browser({chromium, "--headless=new", "--no-sandbox", "--disable-gpu", "--no-first-run",
                 "--allow-loopback-in-peer-connection", "--disable-features=WebRtcHideLocalIpsWithMdns",
                 "--autoplay-policy=no-user-gesture-required", "--user-data-dir=" + profile.path().string(),
                 "http://127.0.0.1:" + std::to_string(server.port()) + "/"});
  ASSERT_TRUE(browser.ok());
  for (auto until = Clock::now() + 30s; Clock::now() < until; std::this_thread::sleep_for(10ms)) {
    std::lock_guard lock(mu);
    if (out) break;
  }
  ASSERT_TRUE(out) << "Chromium did not connect";

  int sent = 0, answered = 0;
  size_t i = 0;
  auto next = Clock::now();
  const auto end = next + 20s;
  while (Clock::now() < end && i < frames.size()) {
    std::this_thread::sleep_until(next);
    next += 33333us;
    if (out->KeyframeRequested() && !frames[i].key) {
      while (i < frames.size() && !frames[i].key) ++i;
      if (i == frames.size()) break;
      ++answered;
    }
    ASSERT_TRUE(out->Send(frames[i].data, 33));
    ++sent;
    ++i;
  }
  std::this_thread::sleep_for(1s);
  done.store(true);
  nlohmann::json stats;
  {
    std::unique_lock lock(mu);
    ASSERT_TRUE(cv.wait_for(lock, 15s, [&] { return !result.empty(); })) << "no statistics from Chromium";
    stats = nlohmann::json::parse(result, nullptr, false);
  }
  ASSERT_TRUE(stats.is_object() && stats.contains("framesDecoded")) << result;
  const int decoded = stats["framesDecoded"];
  const auto ours = outboundVideo(**s);
  std::cout << "our sender: " << ours.dump() << "\n";
  std::cout << "sent " << sent << " frames (" << answered << " keyframe requests answered); Chromium: " << stats.dump()
            << "\n";
  EXPECT_GE(sent, 550);
  EXPECT_EQ(ours.value("framesSent", 0), sent);
  EXPECT_GE(decoded * 100, sent * 98);
  (*s)->Close();
}

}  // namespace
}  // namespace talvo::rtc
