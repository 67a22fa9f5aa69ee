// A network of its own for a test: the calling thread enters a new network
// namespace whose loopback delays and loses packets, and returns to its own
// namespace at the end. Threads started by the calling thread in between
// (sessions, servers, clients) live in that network. Needs the right to make
// namespaces (root) and iproute2; delay and loss come from netem where the
// kernel has it, otherwise from a queue of our own behind iptables' NFQUEUE
// (iptables), with the same effect on the packets. On Windows it is never
// made: ok() is false.
#pragma once

#ifdef _WIN32

#include <string>

namespace talvo::testsupport {

// Network namespaces are Linux's: on Windows there is no network of its own
// and the tests that need one skip.
class NetemNamespace {
 public:
  NetemNamespace(int, double) {}
  bool ok() const { return false; }
  const std::string& error() const { return error_; }

 private:
  std::string error_ = "network namespaces are a Linux facility";
};

}  // namespace talvo::testsupport

#else

#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/netfilter.h>
#include <linux/netfilter/nfnetlink.h>
#include <linux/netfilter/nfnetlink_queue.h>
#include <linux/netlink.h>
#include <poll.h>
#include <sched.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <functional>
#include <fstream>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <thread>
#include <vector>

namespace talvo::testsupport {

// Holds every packet of a netfilter queue for a fixed time and loses a share
// of them at random: netem done in user space. A test that needs particular
// packets lost gives `drop`, which sees each IP packet whole and loses those
// it returns true for.
class PacketDelayQueue {
 public:
  using DropFn = std::function<bool(std::span<const uint8_t> ipPacket)>;

  PacketDelayQueue(int queueNum, std::chrono::milliseconds delay, double lossPercent, DropFn drop = {})
      : queue_(queueNum), delay_(delay), loss_(lossPercent / 100), drop_(std::move(drop)) {}
  ~PacketDelayQueue() {
    reader_ = {};
    {
      std::lock_guard lock(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    releaser_ = {};
    if (fd_ >= 0) close(fd_);
  }

  // Binds the queue; false (with error) when the kernel refuses.
  bool Start(std::string* error) {
    fd_ = socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC, NETLINK_NETFILTER);
    if (fd_ < 0) return fail(error, "netlink socket");
    int big = 64 << 20;
    setsockopt(fd_, SOL_SOCKET, SO_RCVBUFFORCE, &big, sizeof big);
    setsockopt(fd_, SOL_SOCKET, SO_SNDBUFFORCE, &big, sizeof big);
    int one = 1;
    setsockopt(fd_, SOL_NETLINK, NETLINK_NO_ENOBUFS, &one, sizeof one);
    sockaddr_nl addr{};
    addr.nl_family = AF_NETLINK;
    if (bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail(error, "netlink bind");

    nfqnl_msg_config_cmd cmd{};
    cmd.command = NFQNL_CFG_CMD_BIND;
    if (!config(NFQA_CFG_CMD, &cmd, sizeof cmd)) return fail(error, "bind queue");
    struct __attribute__((packed)) {
      uint32_t range;
      uint8_t mode;
    } params{htonl(drop_ ? 0xffff : 0), static_cast<uint8_t>(drop_ ? NFQNL_COPY_PACKET : NFQNL_COPY_META)};
    if (!config(NFQA_CFG_PARAMS, &params, sizeof params)) return fail(error, "queue params");
    uint32_t maxlen = htonl(1 << 16);
    if (!config(NFQA_CFG_QUEUE_MAXLEN, &maxlen, sizeof maxlen)) return fail(error, "queue length");
    uint32_t flags[2] = {htonl(NFQA_CFG_F_FAIL_OPEN), htonl(NFQA_CFG_F_FAIL_OPEN)};
    config(NFQA_CFG_FLAGS, &flags[0], 4, NFQA_CFG_MASK, &flags[1], 4);

    reader_ = std::jthread([this](std::stop_token st) { read(st); });
    releaser_ = std::jthread([this] { release(); });
    return true;
  }

 private:
  using Clock = std::chrono::steady_clock;
  struct Held {
    Clock::time_point due;
    uint32_t id;  // network order
  };

  bool fail(std::string* error, const char* what) {
    *error = std::string(what) + ": " + std::strerror(errno);
    return false;
  }

  // One netlink message of the queue subsystem with up to two attributes.
  std::vector<char> message(uint16_t type, uint16_t flags, uint16_t a1, const void* d1, size_t n1, uint16_t a2 = 0,
                            const void* d2 = nullptr, size_t n2 = 0) {
    std::vector<char> buf(NLMSG_SPACE(sizeof(nfgenmsg)) + NLA_ALIGN(NLA_HDRLEN + n1) + NLA_ALIGN(NLA_HDRLEN + n2));
    auto* nh = reinterpret_cast<nlmsghdr*>(buf.data());
    nh->nlmsg_type = static_cast<uint16_t>((NFNL_SUBSYS_QUEUE << 8) | type);
    nh->nlmsg_flags = static_cast<uint16_t>(NLM_F_REQUEST | flags);
    auto* g = static_cast<nfgenmsg*>(NLMSG_DATA(nh));
    g->nfgen_family = AF_UNSPEC;
    g->version = NFNETLINK_V0;
    g->res_id = htons(static_cast<uint16_t>(queue_));
    size_t off = NLMSG_SPACE(sizeof(nfgenmsg));
    auto put = [&](uint16_t a, const void* d, size_t n) {
      auto* na = reinterpret_cast<nlattr*>(buf.data() + off);
      na->nla_type = a;
      na->nla_len = static_cast<uint16_t>(NLA_HDRLEN + n);
      std::memcpy(buf.data() + off + NLA_HDRLEN, d, n);
      off += NLA_ALIGN(NLA_HDRLEN + n);
    };
    put(a1, d1, n1);
    if (d2) put(a2, d2, n2);
    buf.resize(off);
    nh->nlmsg_len = static_cast<uint32_t>(off);
    return buf;
  }

  bool sendMsg(const std::vector<char>& m) {
    sockaddr_nl to{};
    to.nl_family = AF_NETLINK;
    return sendto(fd_, m.data(), m.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to) ==
           static_cast<ssize_t>(m.size());
  }

  // Sends a configuration message and waits for its acknowledgement.
  bool config(uint16_t a1, const void* d1, size_t n1, uint16_t a2 = 0, const void* d2 = nullptr, size_t n2 = 0) {
    if (!sendMsg(message(NFQNL_MSG_CONFIG, NLM_F_ACK, a1, d1, n1, a2, d2, n2))) return false;
    char buf[4096];
    ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < static_cast<ssize_t>(NLMSG_HDRLEN)) return false;
    auto* nh = reinterpret_cast<nlmsghdr*>(buf);
    if (nh->nlmsg_type != NLMSG_ERROR) return true;
    int err = static_cast<nlmsgerr*>(NLMSG_DATA(nh))->error;
    if (err != 0) errno = -err;
    return err == 0;
  }

  void verdict(uint32_t idNet, uint32_t v) {
    nfqnl_msg_verdict_hdr h{htonl(v), idNet};
    sendMsg(message(NFQNL_MSG_VERDICT, 0, NFQA_VERDICT_HDR, &h, sizeof h));
  }

  void read(std::stop_token st) {
    std::vector<char> buf(1 << 20);
    std::mt19937_64 rng(std::random_device{}());
    std::uniform_real_distribution<double> u(0, 1);
    while (!st.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 50) <= 0) continue;
      ssize_t n = recv(fd_, buf.data(), buf.size(), 0);
      if (n <= 0) continue;
      auto now = Clock::now();
      int len = static_cast<int>(n);
      for (auto* nh = reinterpret_cast<nlmsghdr*>(buf.data()); NLMSG_OK(nh, len); nh = NLMSG_NEXT(nh, len)) {
        if ((nh->nlmsg_type & 0xff) != NFQNL_MSG_PACKET) continue;
        int alen = static_cast<int>(nh->nlmsg_len - NLMSG_SPACE(sizeof(nfgenmsg)));
        auto* na = reinterpret_cast<nlattr*>(static_cast<char*>(NLMSG_DATA(nh)) + NLMSG_ALIGN(sizeof(nfgenmsg)));
        std::optional<uint32_t> id;
        std::span<const uint8_t> payload;
        for (; alen >= static_cast<int>(NLA_HDRLEN) && na->nla_len >= NLA_HDRLEN && na->nla_len <= alen;
             alen -= NLA_ALIGN(na->nla_len), na = reinterpret_cast<nlattr*>(reinterpret_cast<char*>(na) + NLA_ALIGN(na->nla_len))) {
          const auto* data = reinterpret_cast<const uint8_t*>(na) + NLA_HDRLEN;
          if ((na->nla_type & NLA_TYPE_MASK) == NFQA_PACKET_HDR) {
            uint32_t v;
            std::memcpy(&v, data, sizeof v);
            id = v;
          } else if ((na->nla_type & NLA_TYPE_MASK) == NFQA_PAYLOAD) {
            payload = {data, static_cast<size_t>(na->nla_len - NLA_HDRLEN)};
          }
        }
        if (!id) continue;
        if ((drop_ && drop_(payload)) || u(rng) < loss_) {
          verdict(*id, NF_DROP);
        } else if (delay_.count() == 0) {
          verdict(*id, NF_ACCEPT);
        } else {
          {
            std::lock_guard lock(mu_);
            held_.push_back({now + delay_, *id});
          }
          cv_.notify_one();
        }
      }
    }
  }

  void release() {
    std::unique_lock lock(mu_);
    while (!stop_) {
      if (held_.empty()) {
        cv_.wait(lock);
        continue;
      }
      Held h = held_.front();
      if (Clock::now() < h.due) {
        cv_.wait_until(lock, h.due);
        continue;
      }
      held_.pop_front();
      lock.unlock();
      verdict(h.id, NF_ACCEPT);
      lock.lock();
    }
  }

  int queue_;
  std::chrono::milliseconds delay_;
  double loss_;
  DropFn drop_;
  int fd_ = -1;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Held> held_;
  bool stop_ = false;
  std::jthread reader_, releaser_;
};

class NetemNamespace {
 public:
  // delayMs is added to every packet (so the round trip takes twice that);
  // lossPercent of the packets are lost, in both directions.
  NetemNamespace(int delayMs, double lossPercent) {
    own_ = open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (own_ < 0) {
      error_ = std::string("cannot open the own network namespace: ") + std::strerror(errno);
      return;
    }
    if (unshare(CLONE_NEWNET) != 0) {
      error_ = std::string("network namespaces are not allowed here (unshare: ") + std::strerror(errno) + ")";
      return;
    }
    entered_ = true;
    if (!run("ip link set lo up")) return;
    // IPv4 only, so that every packet takes the impaired path.
    std::ofstream("/proc/sys/net/ipv6/conf/all/disable_ipv6") << "1";
    if (delayMs <= 0 && lossPercent <= 0) {
      ok_ = true;
      return;
    }
    std::string netem = "tc qdisc add dev lo root netem limit 100000";
    if (delayMs > 0) netem += " delay " + std::to_string(delayMs) + "ms";
    if (lossPercent > 0) netem += " loss " + std::to_string(lossPercent) + "%";
    if (std::system((netem + " >/dev/null 2>&1").c_str()) == 0) {
      ok_ = true;
      return;
    }
    // No netem in this kernel: every packet leaving on the loopback goes
    // through our queue.
    queue_ = std::make_unique<PacketDelayQueue>(0, std::chrono::milliseconds(delayMs), lossPercent);
    std::string why;
    if (!queue_->Start(&why)) {
      error_ = "no netem in this kernel, and no netfilter queue (" + why + ")";
      return;
    }
    if (!run("iptables -A INPUT -i lo -j NFQUEUE --queue-num 0") &&
        !run("iptables-legacy -A INPUT -i lo -j NFQUEUE --queue-num 0"))
      return;
    error_.clear();
    ok_ = true;
  }
  ~NetemNamespace() {
    queue_.reset();
    if (entered_) setns(own_, CLONE_NEWNET);
    if (own_ >= 0) close(own_);
  }
  NetemNamespace(const NetemNamespace&) = delete;
  NetemNamespace& operator=(const NetemNamespace&) = delete;

  bool ok() const { return ok_; }
  // Why the network could not be made; empty when ok.
  const std::string& error() const { return error_; }

 private:
  bool run(const std::string& cmd) {
    if (std::system((cmd + " >/dev/null 2>&1").c_str()) == 0) return true;
    error_ = "\"" + cmd + "\" failed (are iproute2 and iptables installed?)";
    return false;
  }

  int own_ = -1;
  bool entered_ = false;
  bool ok_ = false;
  std::string error_;
  std::unique_ptr<PacketDelayQueue> queue_;
};

}  // namespace talvo::testsupport

#endif
