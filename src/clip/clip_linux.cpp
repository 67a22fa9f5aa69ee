// The X11 CLIPBOARD selection as UTF-8 text. Two connections of our own:
// the owner's, on a thread that answers other clients' requests for as long
// as we own the selection (large texts through INCR), and the reader's,
// used by Get on the calling task with a time limit. Neither touches the
// window's connection, so no call waits for the game loop. Each read asks
// on a window of its own, so that the reply of an owner answering after we
// gave up names a window no later read waits on and is never taken for
// its reply.
#include "clip/clip.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <algorithm>
#include <chrono>
#include <vector>
#include <optional>
#include <condition_variable>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#undef Status  // Xlib's macro; ours is base::Status

namespace talvo::clip {
namespace {

using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

struct displayCloser {
  void operator()(Display* d) const { XCloseDisplay(d); }
};
using displayPtr = std::unique_ptr<Display, displayCloser>;

// A connection whose server went away is marked here instead of ending the
// process; its owner stops using it.
void markDead(Display*, void* flag) { static_cast<std::atomic<bool>*>(flag)->store(true); }

// Our connections, whose broken server is no reason to end the process.
std::mutex ownMu;
std::vector<Display*> ownDisplays;
XIOErrorHandler prevIOHandler = nullptr;

int onIOError(Display* d) {
  {
    std::lock_guard lock(ownMu);
    if (std::find(ownDisplays.begin(), ownDisplays.end(), d) != ownDisplays.end()) return 0;  // markDead follows
  }
  return prevIOHandler ? prevIOHandler(d) : 0;
}

// A request failing on one of our connections, e.g. a reply written to a
// requestor that went away before it came, is no reason to end the process
// either: Xlib's default handler would. Such a request is simply lost.
XErrorHandler prevErrorHandler = nullptr;

int onXError(Display* d, XErrorEvent* e) {
  {
    std::lock_guard lock(ownMu);
    if (std::find(ownDisplays.begin(), ownDisplays.end(), d) != ownDisplays.end()) return 0;
  }
  return prevErrorHandler ? prevErrorHandler(d, e) : 0;
}

// Opens a connection of ours that survives its server going away.
Display* openOwn(std::atomic<bool>& dead) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return nullptr;
  std::lock_guard lock(ownMu);
  static std::once_flag once;
  std::call_once(once, [] {
    prevIOHandler = XSetIOErrorHandler(onIOError);
    prevErrorHandler = XSetErrorHandler(onXError);
  });
  ownDisplays.push_back(d);
  XSetIOErrorExitHandler(d, markDead, &dead);
  return d;
}

struct atoms {
  Atom clipboard, targets, utf8, text, incr, prop;
  explicit atoms(Display* d)
      : clipboard(XInternAtom(d, "CLIPBOARD", False)),
        targets(XInternAtom(d, "TARGETS", False)),
        utf8(XInternAtom(d, "UTF8_STRING", False)),
        text(XInternAtom(d, "TEXT", False)),
        incr(XInternAtom(d, "INCR", False)),
        prop(XInternAtom(d, "TALVO_CLIP", False)) {}
};

// Waits up to `until` for an event on `d`; false on time-out.
bool waitEvent(Display* d, steady::time_point until, const std::atomic<bool>& dead) {
  while (!dead.load() && XPending(d) == 0) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - steady::now()).count();
    if (left <= 0) return false;
    pollfd p{ConnectionNumber(d), POLLIN, 0};
    poll(&p, 1, static_cast<int>(std::min<long long>(left, 100)));
  }
  return !dead.load();
}

// ---- Owner ------------------------------------------------------------------

class owner {
 public:
  static owner& get() {
    static owner o;
    return o;
  }

  Window window() {
    std::lock_guard lock(mu_);
    return win_;
  }
  // The text we own, when we own the selection.
  std::optional<std::string> owned() {
    std::lock_guard lock(mu_);
    if (!owning_) return std::nullopt;
    return text_;
  }

  base::Status set(std::string text) {
    std::unique_lock lock(mu_);
    if (!d_ || dead_.load()) return base::Fail("portapapeles: sin conexión con el servidor X");
    pending_ = std::move(text);
    const uint64_t ticket = ++asked_;
    const char b = 1;
    (void)!write(wake_[1], &b, 1);
    if (!cv_.wait_for(lock, 2s, [&] { return done_ >= ticket; }))
      return base::Fail("portapapeles: el servidor X no responde");
    if (!setOK_) return base::Fail("portapapeles: no se pudo tomar la selección CLIPBOARD");
    return {};
  }

  ~owner() {
    if (!d_) return;
    th_.request_stop();
    const char b = 0;
    (void)!write(wake_[1], &b, 1);
    if (th_.joinable() && th_.get_id() != std::this_thread::get_id()) th_.join();
    else th_.detach();
    if (dead_.load()) (void)d_.release();  // a broken connection is not closed again
    close(wake_[0]);
    close(wake_[1]);
  }

 private:
  // One INCR transfer to one requestor.
  struct incr {
    std::string data;
    size_t off = 0;
    Atom type = 0;
    bool sentEnd = false;
  };

  owner() {
    Display* d = openOwn(dead_);
    if (!d || pipe(wake_) != 0) return;
    d_.reset(d);
    a_ = std::make_unique<atoms>(d);
    win_ = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XFlush(d);
    // Larger replies go in INCR pieces of this size.
    const long maxReq = XExtendedMaxRequestSize(d) ? XExtendedMaxRequestSize(d) : XMaxRequestSize(d);
    chunk_ = static_cast<size_t>(std::min<long>(maxReq * 4 - 1024, 64 * 1024));
    th_ = std::jthread([this](std::stop_token st) { run(st); });
  }

  void run(std::stop_token st) {
    Display* d = d_.get();
    while (!st.stop_requested() && !dead_.load()) {
      while (!dead_.load() && XPending(d) > 0) {
        XEvent e;
        XNextEvent(d, &e);
        handle(e);
      }
      pollfd p[2] = {{ConnectionNumber(d), POLLIN, 0}, {wake_[0], POLLIN, 0}};
      poll(p, 2, 500);
      if (p[1].revents & POLLIN) {
        char buf[64];
        (void)!read(wake_[0], buf, sizeof buf);
        takeOwnership();
      }
    }
  }

  void takeOwnership() {
    std::unique_lock lock(mu_);
    if (done_ >= asked_ || dead_.load()) return;
    text_ = std::move(pending_);
    const uint64_t ticket = asked_;
    lock.unlock();
    XSetSelectionOwner(d_.get(), a_->clipboard, win_, CurrentTime);
    const bool ok = XGetSelectionOwner(d_.get(), a_->clipboard) == win_;
    lock.lock();
    owning_ = ok;
    setOK_ = ok;
    done_ = ticket;
    cv_.notify_all();
  }

  void handle(XEvent& e) {
    Display* d = d_.get();
    if (e.type == SelectionClear) {
      std::lock_guard lock(mu_);
      owning_ = false;
      return;
    }
    if (e.type == DestroyNotify) {
      // A requestor gone in the middle of a transfer takes no more pieces.
      std::erase_if(incrs_, [&](const auto& t) { return t.first.first == e.xdestroywindow.window; });
      return;
    }
    if (e.type == PropertyNotify && e.xproperty.state == PropertyDelete) {
      continueIncr(e.xproperty.window, e.xproperty.atom);
      return;
    }
    if (e.type != SelectionRequest) return;
    const XSelectionRequestEvent& r = e.xselectionrequest;
    XSelectionEvent ev{};
    ev.type = SelectionNotify;
    ev.display = d;
    ev.requestor = r.requestor;
    ev.selection = r.selection;
    ev.target = r.target;
    ev.time = r.time;
    ev.property = None;
    const Atom prop = r.property == None ? r.target : r.property;  // obsolete clients
    std::optional<std::string> text = owned();
    if (text && r.selection == a_->clipboard) {
      if (r.target == a_->targets) {
        Atom list[] = {a_->targets, a_->utf8, XA_STRING, a_->text};
        XChangeProperty(d, r.requestor, prop, XA_ATOM, 32, PropModeReplace, reinterpret_cast<unsigned char*>(list), 4);
        ev.property = prop;
      } else if (r.target == a_->utf8 || r.target == XA_STRING || r.target == a_->text) {
        const Atom type = r.target == XA_STRING ? XA_STRING : a_->utf8;
        if (text->size() > chunk_) {
          // Announce the size; the pieces follow as the requestor deletes the property.
          XSelectInput(d, r.requestor, PropertyChangeMask | StructureNotifyMask);
          long size = static_cast<long>(text->size());
          XChangeProperty(d, r.requestor, prop, a_->incr, 32, PropModeReplace, reinterpret_cast<unsigned char*>(&size),
                          1);
          incrs_[{r.requestor, prop}] = incr{std::move(*text), 0, type, false};
        } else {
          XChangeProperty(d, r.requestor, prop, type, 8, PropModeReplace,
                          reinterpret_cast<const unsigned char*>(text->data()), static_cast<int>(text->size()));
        }
        ev.property = prop;
      }
    }
    XSendEvent(d, r.requestor, False, NoEventMask, reinterpret_cast<XEvent*>(&ev));
    XFlush(d);
  }

  void continueIncr(Window w, Atom prop) {
    auto it = incrs_.find({w, prop});
    if (it == incrs_.end()) return;
    incr& t = it->second;
    Display* d = d_.get();
    const size_t n = std::min(chunk_, t.data.size() - t.off);
    XChangeProperty(d, w, prop, t.type, 8, PropModeReplace, reinterpret_cast<const unsigned char*>(t.data.data() + t.off),
                    static_cast<int>(n));
    t.off += n;
    if (n == 0) {
      XSelectInput(d, w, NoEventMask);
      incrs_.erase(it);  // the zero-length piece ends the transfer
    }
    XFlush(d);
  }

  displayPtr d_;
  std::atomic<bool> dead_{false};
  std::unique_ptr<atoms> a_;
  Window win_ = 0;
  size_t chunk_ = 256 * 1024;
  int wake_[2] = {-1, -1};
  std::map<std::pair<Window, Atom>, incr> incrs_;  // [owner thread]

  std::mutex mu_;
  std::condition_variable cv_;
  std::string text_, pending_;  // [mu]
  bool owning_ = false;         // [mu]
  bool setOK_ = false;          // [mu]
  uint64_t asked_ = 0, done_ = 0;  // [mu]
  std::jthread th_;
};

// ---- Reader -----------------------------------------------------------------

class reader {
 public:
  static reader& get() {
    static reader r;
    return r;
  }

  std::optional<std::string> read(Window ownWindow) {
    std::lock_guard lock(mu_);
    if (d_ && dead_.load()) {  // the server went away: connect again
      (void)d_.release();
      abandoned_.clear();  // gone with the connection
    }
    if (!d_) {
      dead_.store(false);
      Display* d = openOwn(dead_);
      if (!d) return std::nullopt;
      d_.reset(d);
      a_ = std::make_unique<atoms>(d);
    }
    Display* d = d_.get();
    sweep(steady::now() - abandonAfter);
    const Window o = XGetSelectionOwner(d, a_->clipboard);
    if (o == None) return std::nullopt;
    if (ownWindow && o == ownWindow) return owner::get().owned();
    // Xlib never hands out the same id twice on a connection while ids are
    // left, so nothing addressed to an earlier read's window matches this one.
    const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 1, 1, 0, 0, 0);
    XSelectInput(d, w, PropertyChangeMask);
    bool gaveUp = false;
    std::optional<std::string> text = request(w, gaveUp);
    if (dead_.load()) return std::nullopt;
    if (gaveUp) {
      // The owner may still answer: let it write to a window that exists,
      // one we no longer listen on.
      XSelectInput(d, w, NoEventMask);
      abandoned_.push_back({w, steady::now()});
      if (abandoned_.size() > maxAbandoned) sweep(abandoned_[1].second);
    } else {
      XDestroyWindow(d, w);
    }
    XFlush(d);
    return text;
  }

 private:
  // How long, and how many, windows of reads we gave up on are kept.
  static constexpr auto abandonAfter = 10s;
  static constexpr size_t maxAbandoned = 8;

  // Asks the owner for the text on `w`; `gaveUp` when its reply did not
  // come in time.
  std::optional<std::string> request(Window w, bool& gaveUp) {
    Display* d = d_.get();
    XConvertSelection(d, a_->clipboard, a_->utf8, a_->prop, w, CurrentTime);
    XFlush(d);
    XEvent e;
    const auto until = steady::now() + 1s;
    for (;;) {
      if (!waitEvent(d, until, dead_)) {
        gaveUp = true;
        return std::nullopt;
      }
      XNextEvent(d, &e);
      // Anything else is left over from a read we gave up on.
      if (e.type == SelectionNotify && e.xselection.requestor == w && e.xselection.selection == a_->clipboard) break;
    }
    if (e.xselection.property == None) return std::nullopt;
    Atom type = None;
    std::string data;
    if (!take(w, type, data)) return std::nullopt;
    if (type == a_->incr) return readIncr(w, gaveUp);
    if (type != a_->utf8 && type != XA_STRING) return std::nullopt;
    return data;
  }

  // Destroys the kept windows of reads given up before `before`.
  void sweep(steady::time_point before) {
    while (!abandoned_.empty() && abandoned_.front().second < before) {
      XDestroyWindow(d_.get(), abandoned_.front().first);
      abandoned_.pop_front();
    }
  }

  // Reads and deletes our property on `w`; false when it is missing.
  bool take(Window w, Atom& type, std::string& data) {
    int format = 0;
    unsigned long n = 0, after = 0;
    unsigned char* p = nullptr;
    if (XGetWindowProperty(d_.get(), w, a_->prop, 0, 0x7fffffff, True, AnyPropertyType, &type, &format, &n, &after,
                           &p) != Success)
      return false;
    if (type == None) {
      if (p) XFree(p);
      return false;
    }
    const size_t bytes = format == 32 ? n * sizeof(long) : n * static_cast<size_t>(format / 8);
    data.assign(reinterpret_cast<char*>(p), bytes);
    XFree(p);
    return true;
  }

  std::optional<std::string> readIncr(Window w, bool& gaveUp) {
    Display* d = d_.get();
    std::string all;
    for (;;) {
      XEvent e;
      const auto until = steady::now() + 2s;
      for (;;) {
        if (!waitEvent(d, until, dead_)) {
          gaveUp = true;
          return std::nullopt;
        }
        XNextEvent(d, &e);
        if (e.type == PropertyNotify && e.xproperty.window == w && e.xproperty.atom == a_->prop &&
            e.xproperty.state == PropertyNewValue)
          break;
      }
      Atom type = None;
      std::string piece;
      if (!take(w, type, piece)) continue;
      if (piece.empty()) return all;
      all += piece;
    }
  }

  ~reader() {
    if (dead_.load()) (void)d_.release();
  }

  std::mutex mu_;
  displayPtr d_;        // [mu]
  std::atomic<bool> dead_{false};
  std::unique_ptr<atoms> a_;  // [mu]
  std::deque<std::pair<Window, steady::time_point>> abandoned_;  // [mu] oldest first
};

std::atomic<bool> ownerStarted{false};

}  // namespace

std::optional<std::string> Get() {
  // Our own window only once the owner runs: reading must not start it.
  const Window own = ownerStarted.load() ? owner::get().window() : 0;
  return reader::get().read(own);
}

base::Status Set(std::string_view text) {
  if (text.find('\0') != std::string_view::npos) return base::Fail("portapapeles: el texto contiene un carácter nulo");
  ownerStarted.store(true);
  return owner::get().set(std::string(text));
}

}  // namespace talvo::clip
