// The clipboard against other X clients (xclip, an owner that answers
// late) and another process of ours, on a private X server.
#include "clip/clip.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include "tests/support/scratch.h"
#include "tests/support/xvfb.h"

// Last: Xlib's macros (None, Status) clash with names in the headers above.
#include <X11/Xlib.h>

namespace talvo::clip {
namespace {

using namespace std::chrono_literals;
using testsupport::runProgram;

// A text of `n` bytes with multi-byte characters in it.
std::string bigText(size_t n) {
  std::string s;
  const char* parts[] = {"ñandú ", "✓ ", "中文 ", "line\n", "abc "};
  for (size_t i = 0; s.size() < n; i++) s += parts[i % 5];
  s.resize(n);
  while (!s.empty() && (static_cast<unsigned char>(s.back()) & 0xC0) == 0x80) s.pop_back();
  if (!s.empty() && static_cast<unsigned char>(s.back()) >= 0xC0) s.pop_back();
  return s;
}

std::optional<std::string> waitGet(const std::string& want, std::chrono::milliseconds timeout = 5s) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  std::optional<std::string> got;
  while (std::chrono::steady_clock::now() < until) {
    got = Get();
    if (got == want) return got;
    std::this_thread::sleep_for(50ms);
  }
  return got;
}

// One private X server for every test here: the clipboard's connections
// belong to the process and outlive a test.
class Clip : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { x_ = std::make_unique<testsupport::Xvfb>(); }
  static void TearDownTestSuite() { x_.reset(); }
  void SetUp() override { ASSERT_TRUE(x_->Ok()); }

  static std::unique_ptr<testsupport::Xvfb> x_;
};
std::unique_ptr<testsupport::Xvfb> Clip::x_;

TEST_F(Clip, SharesTextWithOtherClients) {
  EXPECT_EQ(Get(), std::nullopt) << "nobody owns the clipboard";

  // Another process of ours owns a text far above one request: read through INCR.
  const std::string big = bigText(3 << 20);
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    if (!Set(big)) _exit(1);
    for (;;) pause();
  }
  auto got = waitGet(big, 10s);
  kill(child, SIGKILL);
  waitpid(child, nullptr, 0);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->size(), big.size());
  EXPECT_TRUE(*got == big);

  // Text that xclip owns.
  testsupport::TempDir dir;
  const std::string small = "copiado en otro programa: ñ €";
  std::ofstream(dir.path() / "in.txt", std::ios::binary) << small;
  ASSERT_EQ(runProgram({"xclip", "-selection", "clipboard", "-i", (dir.path() / "in.txt").string()}), 0);
  EXPECT_EQ(waitGet(small), small);

  // Our text, read by xclip: small, its targets, and large (served through INCR).
  for (const std::string& t : {std::string("hola ñandú ✓ 中文"), big}) {
    ASSERT_TRUE(Set(t).has_value());
    std::string out;
    ASSERT_EQ(runProgram({"xclip", "-selection", "clipboard", "-o", "-t", "UTF8_STRING"}, &out), 0);
    EXPECT_EQ(out.size(), t.size());
    EXPECT_TRUE(out == t);
    EXPECT_EQ(Get(), t);  // our own text without a round trip
  }
  std::string targets;
  ASSERT_EQ(runProgram({"xclip", "-selection", "clipboard", "-o", "-t", "TARGETS"}, &targets), 0);
  EXPECT_NE(targets.find("UTF8_STRING"), std::string::npos) << targets;

  // Another client taking the clipboard: our next Get reads its text.
  std::ofstream(dir.path() / "in2.txt", std::ios::binary) << "segundo";
  ASSERT_EQ(runProgram({"xclip", "-selection", "clipboard", "-i", (dir.path() / "in2.txt").string()}), 0);
  EXPECT_EQ(waitGet("segundo"), "segundo");

  // A clipboard holding only a picture has no text.
  std::ofstream(dir.path() / "p.png", std::ios::binary) << "\x89PNG\r\n\x1a\n";
  ASSERT_EQ(runProgram({"xclip", "-selection", "clipboard", "-t", "image/png", "-i", (dir.path() / "p.png").string()}),
            0);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(Get(), std::nullopt);

  EXPECT_FALSE(Set(std::string("a\0b", 3)).has_value());
}

// Errors of the late owner's connection are counted instead of ending the
// test; errors of other connections go on.
std::atomic<Display*> quietDisplay{nullptr};
std::atomic<int> quietErrors{0};
XErrorHandler prevErrorHandler = nullptr;

int onXError(Display* d, XErrorEvent* e) {
  if (d == quietDisplay.load()) {
    quietErrors++;
    return 0;
  }
  return prevErrorHandler ? prevErrorHandler(d, e) : 0;
}

// An owner of CLIPBOARD on a connection of its own that keeps the first
// request waiting past the reader's time-out and answers it late with
// `before`; from then on it owns `after` and answers at once. Texts above
// 64 KiB go in INCR pieces of 16 KiB.
class lateOwner {
 public:
  enum class lateAnswer {
    betweenReads,    // when Release is called
    duringNextRead,  // when the next request comes, 200 ms before answering that one
  };

  lateOwner(std::string before, std::string after, lateAnswer when)
      : text_(std::move(before)), after_(std::move(after)), when_(when) {
    d_ = XOpenDisplay(nullptr);
    if (!d_) return;
    quietDisplay.store(d_);
    quietErrors.store(0);
    prevErrorHandler = XSetErrorHandler(onXError);
    clipboard_ = XInternAtom(d_, "CLIPBOARD", False);
    utf8_ = XInternAtom(d_, "UTF8_STRING", False);
    incr_ = XInternAtom(d_, "INCR", False);
    win_ = XCreateSimpleWindow(d_, DefaultRootWindow(d_), 0, 0, 1, 1, 0, 0, 0);
    XSetSelectionOwner(d_, clipboard_, win_, CurrentTime);
    ok_ = XGetSelectionOwner(d_, clipboard_) == win_;
    th_ = std::jthread([this](std::stop_token st) { run(st); });
  }
  ~lateOwner() {
    if (!d_) return;
    th_.request_stop();
    th_.join();
    XCloseDisplay(d_);
    XSetErrorHandler(prevErrorHandler);
    quietDisplay.store(nullptr);
  }
  lateOwner(const lateOwner&) = delete;
  lateOwner& operator=(const lateOwner&) = delete;

  bool Ok() const { return ok_; }
  // Answers the held request now (betweenReads).
  void Release() { release_.store(true); }
  // Whether the late answer went out (and reached the server) in time.
  bool WaitAnswered(std::chrono::milliseconds timeout = 5s) {
    const auto until = std::chrono::steady_clock::now() + timeout;
    while (!answered_.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(10ms);
    return answered_.load();
  }
  // Requests of this owner the server refused (such as writes to a window
  // that is gone).
  int Errors() {
    XSync(d_, False);
    return quietErrors.load();
  }

 private:
  struct incr {
    std::string data;
    size_t off = 0;
  };

  void run(std::stop_token st) {
    while (!st.stop_requested()) {
      while (XPending(d_) > 0) {
        XEvent e;
        XNextEvent(d_, &e);
        handle(e);
      }
      if (held_ && release_.load()) answerHeld();
      pollfd p{ConnectionNumber(d_), POLLIN, 0};
      poll(&p, 1, 20);
    }
  }

  void handle(const XEvent& e) {
    if (e.type == PropertyNotify && e.xproperty.state == PropertyDelete) {
      nextPiece(e.xproperty.window, e.xproperty.atom);
      return;
    }
    if (e.type != SelectionRequest) return;
    if (!heldOnce_) {
      heldOnce_ = true;
      held_ = e.xselectionrequest;
      return;
    }
    if (held_ && when_ == lateAnswer::duringNextRead) {
      answerHeld();
      std::this_thread::sleep_for(200ms);
    }
    answer(e.xselectionrequest, text_);
  }

  void answerHeld() {
    answer(*held_, text_);
    XSync(d_, False);
    held_.reset();
    text_ = after_;
    answered_.store(true);
  }

  void answer(const XSelectionRequestEvent& r, const std::string& text) {
    XSelectionEvent ev{};
    ev.type = SelectionNotify;
    ev.display = d_;
    ev.requestor = r.requestor;
    ev.selection = r.selection;
    ev.target = r.target;
    ev.time = r.time;
    ev.property = None;
    if (r.target == utf8_ && r.property != None) {
      if (text.size() > 64 * 1024) {
        XSelectInput(d_, r.requestor, PropertyChangeMask);
        long size = static_cast<long>(text.size());
        XChangeProperty(d_, r.requestor, r.property, incr_, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&size),
                        1);
        incrs_[{r.requestor, r.property}] = incr{text, 0};
      } else {
        XChangeProperty(d_, r.requestor, r.property, utf8_, 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(text.data()), static_cast<int>(text.size()));
      }
      ev.property = r.property;
    }
    XSendEvent(d_, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&ev));
    XFlush(d_);
  }

  void nextPiece(Window w, Atom prop) {
    auto it = incrs_.find({w, prop});
    if (it == incrs_.end()) return;
    incr& t = it->second;
    const size_t n = std::min<size_t>(16 * 1024, t.data.size() - t.off);
    XChangeProperty(d_, w, prop, utf8_, 8, PropModeReplace, reinterpret_cast<const unsigned char*>(t.data.data() + t.off),
                    static_cast<int>(n));
    t.off += n;
    if (n == 0) {
      XSelectInput(d_, w, NoEventMask);
      incrs_.erase(it);
    }
    XFlush(d_);
  }

  Display* d_ = nullptr;
  Atom clipboard_ = 0, utf8_ = 0, incr_ = 0;
  Window win_ = 0;
  bool ok_ = false;
  std::string text_, after_;  // [owner thread, after the start]
  const lateAnswer when_;
  bool heldOnce_ = false;                         // [owner thread]
  std::optional<XSelectionRequestEvent> held_;    // [owner thread]
  std::map<std::pair<Window, Atom>, incr> incrs_;  // [owner thread]
  std::atomic<bool> release_{false}, answered_{false};
  std::jthread th_;
};

// A reply that comes after the reader gave up on its request is never taken
// for a later request's: the next read gets the owner's new text, whole
// through INCR too, and so does the one after it. The late reply itself
// still finds the window it was asked for, so an owner that does not expect
// a requestor to vanish is not hurt.
TEST_F(Clip, LateReplyIsNotTakenForTheNextRead) {
  using when = lateOwner::lateAnswer;
  struct Case {
    const char* name;
    std::string before, after;
    when late;
  };
  const std::string bigBefore = bigText(200 << 10), bigAfter = "nuevo " + bigText(300 << 10);
  const Case cases[] = {
      {"short late reply during the next read, short text next", "viejo", "nuevo", when::duringNextRead},
      {"short late reply between reads, INCR text next", "viejo", bigAfter, when::betweenReads},
      {"INCR late reply during the next read, INCR text next", bigBefore, bigAfter, when::duringNextRead},
      {"INCR late reply between reads, short text next", bigBefore, "nuevo", when::betweenReads},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    lateOwner o(c.before, c.after, c.late);
    ASSERT_TRUE(o.Ok());
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(Get(), std::nullopt) << "the owner keeps the request waiting";
    EXPECT_LT(std::chrono::steady_clock::now() - start, 2s) << "a read waits about 1 s for its reply";
    if (c.late == when::betweenReads) {
      o.Release();
      ASSERT_TRUE(o.WaitAnswered());
    }
    for (int i = 0; i < 2; i++) {
      const auto got = Get();
      ASSERT_TRUE(got.has_value()) << "read " << i;
      EXPECT_EQ(got->size(), c.after.size()) << "read " << i;
      EXPECT_TRUE(*got == c.after) << "read " << i << " got " << got->substr(0, 20);
    }
    EXPECT_EQ(o.Errors(), 0);
  }
}

// Requestors that go away before our answer is written, or in the middle of
// an INCR transfer, cost the answer and nothing else: the writes to their
// window fail, and the process goes on serving the clipboard.
TEST_F(Clip, RequestorsThatVanishDoNotEndTheProcess) {
  const struct {
    const char* name;
    std::string text;
    bool takeFirstPiece;  // delete the INCR announcement, then vanish
  } cases[] = {
      {"short, gone before the answer", "corto ñ", false},
      {"INCR, gone before the announcement", bigText(1 << 20), false},
      {"INCR, gone after the first piece", bigText(1 << 20), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(Set(c.text).has_value());
    for (int round = 0; round < 5; ++round) {
      Display* d = XOpenDisplay(nullptr);
      ASSERT_NE(d, nullptr);
      const Atom clipboard = XInternAtom(d, "CLIPBOARD", False), utf8 = XInternAtom(d, "UTF8_STRING", False);
      const Atom prop = XInternAtom(d, "VANISHING", False);
      const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
      XSelectInput(d, w, PropertyChangeMask);
      XConvertSelection(d, clipboard, utf8, prop, w, CurrentTime);
      XFlush(d);
      if (c.takeFirstPiece) {
        const auto until = std::chrono::steady_clock::now() + 5s;
        XEvent e;
        bool notified = false;
        while (!notified && std::chrono::steady_clock::now() < until) {
          if (XCheckTypedWindowEvent(d, w, SelectionNotify, &e)) notified = true;
          else std::this_thread::sleep_for(5ms);
        }
        ASSERT_TRUE(notified);
        XDeleteProperty(d, w, prop);  // asks for the next piece
      }
      XDestroyWindow(d, w);
      XCloseDisplay(d);
    }
    // Still alive, and the text still reaches other clients whole.
    std::string out;
    ASSERT_EQ(runProgram({"xclip", "-selection", "clipboard", "-o", "-t", "UTF8_STRING"}, &out), 0);
    EXPECT_EQ(out.size(), c.text.size());
    EXPECT_TRUE(out == c.text);
  }
}

}  // namespace
}  // namespace talvo::clip
