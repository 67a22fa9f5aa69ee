/*
 * Drives a Receiver with offer, chunk and end frames, either one by one or through a real Sender
 * wired straight into Handle, and checks the files, callbacks and log lines that result. The
 * fixture gives each test a temporary download folder, a separate folder for the receiver's
 * records, and a config whose callbacks append to vectors in the fixture. An offer opens a ".part"
 * file, chunks fill it, and the end mark turns it into the final file only if the byte count
 * matches the announced size. The tests then break that path by cutting transfers off, mixing
 * peers, clashing names, sending garbage, filling the disk and killing the receiver.
 */
#include "filexfer/receiver.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>
#include <thread>

#include "base/log.h"
#include "base/path.h"
#include "filexfer/frames.h"
#include "filexfer/sender.h"
#include "filexfer/test_dir.h"

namespace talvo::filexfer {
namespace {

using testing::Entries;
using testing::ReadAll;

// Byte i is i * 31 + seed modulo 256, so seed 1 gives 1, 32, 63 and so on. Two seeds that differ
// modulo 256 differ at every position, so mixed-up files cannot compare equal.
Bytes content(size_t n, uint8_t seed = 1) {
  Bytes b(n);
  for (size_t i = 0; i < n; i++) b[i] = static_cast<uint8_t>(i * 31 + seed);
  return b;
}

std::string str(const Bytes& b) { return std::string(b.begin(), b.end()); }

// A file that accepts `limit` bytes and then fails like a full disk.
class FullDiskFile final : public PartFile {
 public:
  // Takes over the real file; `limit` counts bytes across all writes, not per write.
  FullDiskFile(std::unique_ptr<PartFile> real, size_t limit) : real_(std::move(real)), left_(limit) {}
  base::Status Write(std::span<const uint8_t> data, size_t& written) override {
    // Writes what still fits before failing. With a limit of 20000, a first write of 16000 leaves
    // 4000, so the next 16000 stores 4000, reports that in `written` and then returns the error.
    size_t n = std::min(left_, data.size());
    if (auto s = real_->Write(data.first(n), written); !s) return s;
    left_ -= written;
    if (n < data.size()) return base::Fail("write: no space left on device");
    return {};
  }
  base::Status Close() override { return real_->Close(); }

 private:
  std::unique_ptr<PartFile> real_;
  size_t left_;
};

// The callbacks and the log sink fill the vectors under `mu_`, since several threads may call them
// at once. Test bodies read the vectors without the lock once the threads that fill them have been
// joined.
class ReceiverTest : public ::testing::Test {
 protected:
  struct Progress {
    uint32_t id;
    std::string name;
    int64_t received, size;
    bool operator==(const Progress&) const = default;
  };
  struct Done {
    uint32_t id;
    std::string name;
    std::filesystem::path path;
    bool operator==(const Done&) const = default;
  };

  void SetUp() override {
    dir_ = root_.path() / "Downloads" / "Talvo";
    // Kept outside `root_`, so that listings of the download folder and its parents show only what
    // a transfer put there.
    records_ = state_.path() / "parciales";
    // The sink captures the fixture, so TearDown replaces it before `mu_` and `log_` are
    // destroyed.
    base::SetLogSink([this](std::string_view line) {
      std::lock_guard lock(mu_);
      log_.emplace_back(line);
    });
  }
  void TearDown() override { base::SetLogSink({}); }

  // Each call builds a fresh config, but all of them report into the same vectors. Two receivers
  // in one test therefore share `done_`, and a test that loops over cases clears what it compares.
  ReceiverConfig config() {
    return {.dir = dir_,
            .records = records_,
            .progress = [this](uint32_t id, const std::string& name, int64_t got, int64_t size) {
              std::lock_guard lock(mu_);
              progress_.push_back({id, name, got, size});
            },
            .done = [this](uint32_t id, const std::string& name, const std::filesystem::path& path) {
              std::lock_guard lock(mu_);
              done_.push_back({id, name, path});
            },
            .failed = [this](uint32_t id, const std::string& name, const std::string& why) {
              std::lock_guard lock(mu_);
              // One string per failure, such as "1 a.txt: sin datos durante 1m0s", so that id,
              // name and reason are compared together.
              failed_.push_back(std::to_string(id) + " " + name + ": " + why);
            }};
  }

  // Sends `data` from `peer` as the sender would, straight into `r`.
  static void transfer(Receiver& r, std::string_view peer, uint32_t id, std::string_view name, const Bytes& data) {
    // Each frame is handled before the sender builds the next one. The lambda reports success
    // whatever the receiver made of the frame, so the sender goes on to the end mark even after
    // the transfer was dropped.
    Sender s{.send = [&](std::span<const uint8_t> f) {
      r.Handle(peer, f);
      return base::Status{};
    }};
    // The empty stop token cannot request a stop, so the send runs to its end.
    ASSERT_TRUE(s.SendFile({}, id, name, data).has_value());
  }
  // Sends the offer alone and leaves the transfer open, for tests that supply chunks and end marks
  // in their own order.
  static void offer(Receiver& r, std::string_view peer, uint32_t id, std::string_view name, int64_t size) {
    r.Handle(peer, OfferFrame({.id = id, .name = std::string(name), .size = size}));
  }

  bool logged(std::string_view part) {
    std::lock_guard lock(mu_);
    for (const auto& l : log_)
      if (l.find(part) != std::string::npos) return true;
    return false;
  }

  testing::TempDir root_;
  testing::TempDir state_;  // the settings folder
  std::filesystem::path dir_;
  std::filesystem::path records_;
  std::mutex mu_;
  std::vector<std::string> log_;
  std::vector<Progress> progress_;
  std::vector<Done> done_;
  std::vector<std::string> failed_;
};

TEST_F(ReceiverTest, ReceivesAFileUnderItsNameWithProgress) {
  Receiver r(config());
  // 40000 bytes travel as chunks of 16000, 16000 and 8000, which is why three progress calls with
  // running totals are expected below.
  Bytes data = content(40000);
  transfer(r, "111", 5, "año.bin", data);

  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"año.bin"});
  EXPECT_EQ(ReadAll(dir_ / PathFromUTF8("año.bin")), str(data));
  EXPECT_EQ(progress_, (std::vector<Progress>{{5, "año.bin", 16000, 40000},
                                              {5, "año.bin", 32000, 40000},
                                              {5, "año.bin", 40000, 40000}}));
  EXPECT_EQ(done_, (std::vector<Done>{{5, "año.bin", dir_ / PathFromUTF8("año.bin")}}));
}

TEST_F(ReceiverTest, EmptyFileArrivesEmptyUnderItsFinalName) {
  Receiver r(config());
  transfer(r, "111", 1, "vacío.txt", {});
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"vacío.txt"});
  EXPECT_EQ(ReadAll(dir_ / PathFromUTF8("vacío.txt")), "");
  // With size 0 the sender goes from the offer straight to the end mark; no chunk means no
  // progress call.
  EXPECT_TRUE(progress_.empty());
  ASSERT_EQ(done_.size(), 1u);
  EXPECT_EQ(done_[0].name, "vacío.txt");
}

TEST_F(ReceiverTest, SameNamesGetNumberedWhileOthersAreStillOpen) {
  Receiver r(config());
  transfer(r, "111", 1, "report.pdf", content(10, 1));
  // Two more offers of the same name before either finishes.
  offer(r, "111", 2, "report.pdf", 3);
  offer(r, "111", 3, "report.pdf", 3);
  // The number goes before the extension and ".part" after it. Id 2 skips the finished
  // "report.pdf" and takes (1); id 3 also skips the name held by the open id 2 and takes (2).
  EXPECT_EQ(Entries(dir_), (std::vector<std::string>{"report (1).pdf.part", "report (2).pdf.part", "report.pdf"}));
  r.Handle("111", EndFrame(3));  // incomplete: discarded
  r.Handle("111", ChunkFrame(2, 0, content(3, 2)));
  r.Handle("111", EndFrame(2));
  EXPECT_EQ(Entries(dir_), (std::vector<std::string>{"report (1).pdf", "report.pdf"}));
  EXPECT_EQ(ReadAll(dir_ / "report (1).pdf"), str(content(3, 2)));
  EXPECT_EQ(ReadAll(dir_ / "report.pdf"), str(content(10, 1)));
  ASSERT_EQ(done_.size(), 2u);
  // The callback gets the name the file was stored under, not the one that was offered.
  EXPECT_EQ(done_[1], (Done{2, "report (1).pdf", dir_ / "report (1).pdf"}));
}

TEST_F(ReceiverTest, OfferedNamesNeverLeaveTheFolder) {
  struct Case {
    const char* offered;
    const char* stored;
  };
  // Both kinds of slash separate folders and only the last component counts, so the third case
  // keeps "a:b.txt" and then swaps the colon for "_". A name with nothing usable left, such as
  // "..", becomes "archivo".
  const Case kCases[] = {
      {"../../escape.txt", "escape.txt"},
      {"..\\..\\..\\escape2.txt", "escape2.txt"},
      {"C:\\Windows\\System32\\a:b.txt", "a_b.txt"},
      {"..", "archivo"},
      {"/", "_"},
      {"NUL.txt", "_NUL.txt"},
      {"trailing. ", "trailing"},
  };
  Receiver r(config());
  uint32_t id = 1;
  std::vector<std::string> want;
  for (const auto& c : kCases) {
    transfer(r, "111", id++, c.offered, content(3));
    want.push_back(c.stored);
  }
  // Entries is compared in sorted order, while `want` was filled in the order of the cases.
  std::sort(want.begin(), want.end());
  EXPECT_EQ(Entries(dir_), want);
  // Nothing beside the folder or above it.
  EXPECT_EQ(Entries(root_.path()), std::vector<std::string>{"Downloads"});
  EXPECT_EQ(Entries(root_.path() / "Downloads"), std::vector<std::string>{"Talvo"});
  EXPECT_EQ(done_.size(), std::size(kCases));
}

// An open transfer is found by peer and id together; ids alone may repeat between peers.
TEST_F(ReceiverTest, PeersWithTheSameIdsStayApart) {
  Receiver r(config());
  offer(r, "111", 1, "a.txt", 6);
  offer(r, "222", 1, "b.txt", 6);
  // Chunks of both transfers are interleaved under the same id 1, so a lookup that ignored the
  // peer would mix the two contents.
  r.Handle("111", ChunkFrame(1, 0, Bytes{'1', '1', '1'}));
  r.Handle("222", ChunkFrame(1, 0, Bytes{'2', '2', '2'}));
  r.Handle("222", ChunkFrame(1, 1, Bytes{'b', 'b', 'b'}));
  r.Handle("111", ChunkFrame(1, 1, Bytes{'a', 'a', 'a'}));
  r.Handle("222", EndFrame(1));
  r.Handle("111", EndFrame(1));
  EXPECT_EQ(ReadAll(dir_ / "a.txt"), "111aaa");
  EXPECT_EQ(ReadAll(dir_ / "b.txt"), "222bbb");
  EXPECT_EQ(done_.size(), 2u);
}

TEST_F(ReceiverTest, ConcurrentPeersWithTheSameNameGetDifferentFiles) {
  Receiver r(config());
  std::vector<std::jthread> peers;
  for (int p = 0; p < 4; p++)
    peers.emplace_back([&r, p] {
      // Each file of 20000 bytes takes two chunks, which lets the four threads overlap within a
      // file as well as when they pick a name.
      for (uint32_t id = 1; id <= 10; id++) transfer(r, std::to_string(p), id, "foto.jpg", content(20000, uint8_t(p)));
    });
  // Destroying the jthreads joins them, so the checks below can read `done_` without the lock.
  peers.clear();
  // 4 peers with 10 files each must end as 40 distinct names, although all of them offered
  // "foto.jpg".
  EXPECT_EQ(Entries(dir_).size(), 40u);
  EXPECT_EQ(done_.size(), 40u);
  for (const auto& d : done_) EXPECT_EQ(std::filesystem::file_size(d.path), 20000u) << d.name;
}

TEST_F(ReceiverTest, FramesOfUnknownTransfersAreIgnored) {
  Receiver r(config());
  r.Handle("111", ChunkFrame(9, 0, content(10)));
  r.Handle("111", EndFrame(9));
  offer(r, "111", 1, "a.txt", 1);
  // Id 1 is open for "111" only, so the same id from "222" must not reach that file.
  r.Handle("222", ChunkFrame(1, 0, content(1)));  // another peer's id
  r.Handle("222", EndFrame(1));
  EXPECT_TRUE(progress_.empty());
  EXPECT_TRUE(done_.empty());
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"a.txt.part"});
}

TEST_F(ReceiverTest, WriteFailureAbortsTheTransfer) {
  ReceiverConfig cfg = config();
  // Wraps the real part file, so the receiver still creates a file on disk that it has to remove;
  // a failure to create it is passed on unchanged.
  cfg.create_file = [](const std::filesystem::path& p) -> base::Result<std::unique_ptr<PartFile>> {
    auto f = CreatePartFile(p);
    if (!f) return f;
    // 20000 lies between one chunk and two: the first 16000 bytes succeed and the second chunk
    // fails partway through.
    return std::make_unique<FullDiskFile>(std::move(*f), 20000);
  };
  Receiver r(cfg);
  transfer(r, "111", 1, "grande.bin", content(40000));
  EXPECT_TRUE(Entries(dir_).empty());
  EXPECT_TRUE(done_.empty());
  EXPECT_EQ(progress_.size(), 1u);  // the first chunk only
  EXPECT_TRUE(logged("no space left on device")) << "failure not logged";
  // The id is free again: a later transfer under it works.
  Receiver ok(config());
  transfer(ok, "111", 1, "grande.bin", content(40000));
  EXPECT_EQ(done_.size(), 1u);
}

TEST_F(ReceiverTest, SizeMismatchIsNotReportedAsDone) {
  struct Case {
    const char* name;
    int64_t announced;
    std::vector<size_t> chunks;
  };
  // The first two cases are found out by the end mark, with 24000 of 40000 and 0 of 10 bytes. The
  // last two are found out by a chunk, when 60 + 60 passes 100 and when 1 passes 0.
  const Case kCases[] = {
      {"chunks lost", 40000, {16000, 8000}},
      {"nothing arrived", 10, {}},
      {"more than announced", 100, {60, 60}},
      {"data for an empty file", 0, {1}},
  };
  Receiver r(config());
  uint32_t id = 1;
  for (const auto& c : kCases) {
    offer(r, "111", id, "f.bin", c.announced);
    for (uint32_t i = 0; i < c.chunks.size(); i++) r.Handle("111", ChunkFrame(id, i, content(c.chunks[i])));
    r.Handle("111", EndFrame(id));
    EXPECT_TRUE(Entries(dir_).empty()) << c.name;
    EXPECT_TRUE(done_.empty()) << c.name;
    // A new id for each case keeps a leftover of one from being taken for a replaced offer in the
    // next.
    id++;
  }
  EXPECT_TRUE(logged("incompleto: 24000 de 40000 bytes"));
  EXPECT_TRUE(logged("recibidos más bytes de los 100 anunciados"));
}

TEST_F(ReceiverTest, OpenTransfersPerPeerAreCapped) {
  ReceiverConfig cfg = config();
  // The cap counts the open transfers of one peer: a third offer from "111" is refused without
  // creating a file, while "222" starts its own count.
  cfg.max_open_per_peer = 2;
  Receiver r(cfg);
  offer(r, "111", 1, "a", 1);
  offer(r, "111", 2, "b", 1);
  offer(r, "111", 3, "c", 1);  // refused
  offer(r, "222", 1, "d", 1);  // another peer has room of its own
  EXPECT_EQ(Entries(dir_), (std::vector<std::string>{"a.part", "b.part", "d.part"}));
  EXPECT_TRUE(logged("ya tiene 2 transferencias abiertas"));
  offer(r, "111", 2, "b2", 1);  // replacing an open id is not one more
  EXPECT_EQ(Entries(dir_), (std::vector<std::string>{"a.part", "b2.part", "d.part"}));
  r.Handle("111", ChunkFrame(1, 0, Bytes{'x'}));
  // Finishing id 1 frees its place, which the repeated offer of id 3 then takes.
  r.Handle("111", EndFrame(1));
  offer(r, "111", 3, "c", 1);  // room again
  EXPECT_EQ(Entries(dir_), (std::vector<std::string>{"a", "b2.part", "c.part", "d.part"}));
}

TEST_F(ReceiverTest, DropPeerRemovesItsOpenTransfers) {
  Receiver r(config());
  offer(r, "111", 1, "a.txt", 10);
  r.Handle("111", ChunkFrame(1, 0, content(4)));
  offer(r, "111", 2, "b.txt", 10);
  offer(r, "222", 1, "c.txt", 2);
  // Ends both open transfers of "111", the one with data and the one without; the transfer of
  // "222" under the same id 1 stays.
  r.DropPeer("111");
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"c.txt.part"});
  EXPECT_TRUE(logged("la sesión terminó"));
  // Late frames of the dropped peer change nothing; the other peer finishes.
  r.Handle("111", ChunkFrame(1, 1, content(6)));
  r.Handle("111", EndFrame(1));
  r.Handle("222", ChunkFrame(1, 0, content(2)));
  r.Handle("222", EndFrame(1));
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"c.txt"});
  ASSERT_EQ(done_.size(), 1u);
  EXPECT_EQ(done_[0].name, "c.txt");
  r.DropPeer("333");  // nothing open: nothing happens
}

// A transfer that stops arriving (its sender found the file changed, or
// stopped) is ended after the stall time-out and its ".part" removed; one
// that keeps arriving stays, however long it takes.
TEST_F(ReceiverTest, TransferThatStopsArrivingIsEnded) {
  base::FakeClock clock;
  ReceiverConfig cfg = config();
  cfg.clock = &clock;
  Receiver r(cfg);
  offer(r, "111", 1, "stopped.bin", 40000);
  r.Handle("111", ChunkFrame(1, 0, content(16000)));
  offer(r, "111", 2, "slow.bin", 40000);
  for (int i = 0; i < 3; i++) {
    // Each step stops one second short of the time-out. With 60 seconds, "stopped.bin" has been
    // silent for 59 after the first step and for 118 after the second, while "slow.bin" is never
    // silent for more than 59.
    clock.Advance(kStallTimeout - std::chrono::seconds(1));
    // The chunks are 16000, 16000 and 8000 bytes, which add up to the 40000 announced, so the end
    // mark after the loop completes the file.
    r.Handle("111", ChunkFrame(2, static_cast<uint32_t>(i), content(i < 2 ? 16000 : 8000)));
    r.ExpireStalled();
    // After the first step neither transfer has reached the time-out, so both must survive the
    // sweep.
    if (i == 0) EXPECT_EQ(Entries(dir_), (std::vector<std::string>{"slow.bin.part", "stopped.bin.part"}));
  }
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"slow.bin.part"});
  EXPECT_TRUE(logged("(\"stopped.bin\") de 111 descartada: sin datos durante 1m0s"));
  // The rest of the stopped one changes nothing; the slow one completes.
  r.Handle("111", ChunkFrame(1, 1, content(16000)));
  r.Handle("111", EndFrame(1));
  r.Handle("111", EndFrame(2));
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"slow.bin"});
  ASSERT_EQ(done_.size(), 1u);
  EXPECT_EQ(done_[0].name, "slow.bin");
}

// A transfer that ends without its file says so, once, with its reason, so
// that its last progress line does not stay; closing the receiver does not.
TEST_F(ReceiverTest, TransferCutShortIsToldToFailed) {
  struct Case {
    const char* name;
    std::function<void(Receiver&, base::FakeClock&)> cut;
    std::vector<std::string> want;
  };
  const Case kCases[] = {
      {"session ended",
       [](Receiver& r, base::FakeClock&) {
         r.DropPeer("111");
         r.DropPeer("111");  // a second end changes nothing
       },
       {"1 a.txt: la sesión terminó antes que la transferencia"}},
      {"stopped arriving",
       [](Receiver& r, base::FakeClock& c) {
         // Advancing by exactly the time-out is enough: the limit itself already counts as
         // stalled.
         c.Advance(kStallTimeout);
         r.ExpireStalled();
       },
       {"1 a.txt: sin datos durante 1m0s"}},
      {"receiver closed", [](Receiver&, base::FakeClock&) {}, {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    failed_.clear();
    // Declared outside the inner block, because the receiver holds a pointer to it and must be
    // destroyed first.
    base::FakeClock clock;
    ReceiverConfig cfg = config();
    cfg.clock = &clock;
    {
      // The inner block destroys the receiver before `failed_` is checked, so the last case proves
      // that closing with a transfer open reports nothing.
      Receiver r(cfg);
      offer(r, "111", 1, "a.txt", 10);
      r.Handle("111", ChunkFrame(1, 0, content(5)));
      c.cut(r, clock);
    }
    EXPECT_EQ(failed_, c.want);
    std::filesystem::remove_all(dir_);
  }
}

// The sweep runs on its own task every few seconds until stopped.
TEST_F(ReceiverTest, ExpireLoopSweepsUntilStopped) {
  base::FakeClock clock;
  ReceiverConfig cfg = config();
  cfg.clock = &clock;
  Receiver r(cfg);
  offer(r, "111", 1, "a.bin", 10);
  std::stop_source stop;
  // The loop listens to `stop`, not to the jthread's own token. The request at the end of the test
  // is therefore what lets the join at scope exit return.
  std::jthread loop([&] { r.ExpireLoop(stop.get_token(), kStallCheck); });
  // This many steps of `kStallCheck` add up to the time-out, so the file must still be there
  // before every advance, the last one included.
  for (int i = 0; i < kStallTimeout / kStallCheck; i++) {
    // Waits until the loop sleeps on the fake clock. Without this, the clock could advance while a
    // sweep was still running, and the listing below would race with it.
    ASSERT_TRUE(clock.WaitForSleepers(1));
    EXPECT_EQ(Entries(dir_), std::vector<std::string>{"a.bin.part"}) << i;
    clock.Advance(kStallCheck);
  }
  ASSERT_TRUE(clock.WaitForSleepers(1));  // the sweep after the last step is done
  EXPECT_TRUE(Entries(dir_).empty());
  stop.request_stop();
}

TEST_F(ReceiverTest, FinalNamesNeverMeetAnotherTransfersPartName) {
  // An offered "x.part" arrives under that name; while an "x" is open, its
  // ".part" file holds the name, and the one that comes second is numbered.
  struct Case {
    const char* name;
    const char* first_peer;
    const char* second_peer;
    const char* first_name;
    const char* second_name;
    std::vector<std::string> open;
    std::vector<std::string> want;
  };
  // While "x" is open its data is in "x.part", so an offered "x.part" becomes "x (1).part", with
  // its data in "x (1).part.part". The other way round, the open "x.part" has reserved its final
  // name, so "x" is numbered to keep its ".part" file off it.
  const Case kCases[] = {
      {"one peer", "111", "111", "x", "x.part", {"x (1).part.part", "x.part"}, {"x", "x (1).part"}},
      {"two peers", "111", "222", "x", "x.part", {"x (1).part.part", "x.part"}, {"x", "x (1).part"}},
      {"the other order", "111", "222", "x.part", "x", {"x (1).part", "x.part.part"}, {"x (1)", "x.part"}},
      {"alone", "111", "222", "x.part", "y", {"x.part.part", "y.part"}, {"x.part", "y"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Every case uses the same names, so files left by the previous one would change the
    // numbering.
    std::filesystem::remove_all(dir_);
    done_.clear();
    Receiver r(config());
    offer(r, c.first_peer, 1, c.first_name, 2);
    offer(r, c.second_peer, 2, c.second_name, 3);
    EXPECT_EQ(Entries(dir_), c.open);
    r.Handle(c.first_peer, ChunkFrame(1, 0, Bytes{'1', '1'}));
    r.Handle(c.first_peer, EndFrame(1));
    ASSERT_EQ(done_.size(), 1u);
    r.Handle(c.second_peer, ChunkFrame(2, 0, Bytes{'2', '2', '2'}));
    r.Handle(c.second_peer, EndFrame(2));
    ASSERT_EQ(done_.size(), 2u);
    EXPECT_EQ(Entries(dir_), c.want);
    EXPECT_EQ(ReadAll(done_[0].path), "11");
    EXPECT_EQ(ReadAll(done_[1].path), "222");
    // A finished transfer leaves no record behind, whichever name it ended under.
    EXPECT_EQ(Entries(records_), std::vector<std::string>{});
  }
}

TEST_F(ReceiverTest, NameTakenFromOutsideBeforeTheEndGetsTheNextFreeOne) {
  Receiver r(config());
  offer(r, "111", 1, "informe.txt", 2);
  r.Handle("111", ChunkFrame(1, 0, Bytes{'o', 'k'}));
  // The free name chosen at the offer is no longer free at the end. The receiver must look again
  // then and number its own file, not overwrite the one that appeared.
  testing::Touch(dir_ / "informe.txt");  // another program writes there meanwhile
  r.Handle("111", EndFrame(1));
  EXPECT_EQ(Entries(dir_), (std::vector<std::string>{"informe (1).txt", "informe.txt"}));
  EXPECT_EQ(ReadAll(dir_ / "informe (1).txt"), "ok");
  EXPECT_EQ(ReadAll(dir_ / "informe.txt"), "x");
  EXPECT_EQ(done_, (std::vector<Done>{{1, "informe (1).txt", dir_ / "informe (1).txt"}}));
}

TEST_F(ReceiverTest, NoPartFileOutlivesItsTransfer) {
  struct Case {
    const char* name;
    std::function<void(Receiver&)> end;
  };
  // One case for each way out: the session ends, 4 of 10 bytes arrive, 4 + 20 bytes exceed 10, the
  // id is offered again, or the receiver is destroyed with the transfer open.
  const Case kCases[] = {
      {"peer dropped", [](Receiver& r) { r.DropPeer("111"); }},
      {"end mark too early", [](Receiver& r) { r.Handle("111", EndFrame(1)); }},
      {"too many bytes", [](Receiver& r) { r.Handle("111", ChunkFrame(1, 1, content(20))); }},
      {"offer replaced", [](Receiver& r) { offer(r, "111", 1, "otro.txt", 0); }},
      {"receiver closed", [](Receiver&) {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::filesystem::remove_all(dir_);
    {
      Receiver r(config());
      offer(r, "111", 1, "x.part", 10);
      offer(r, "222", 1, "x", 10);
      r.Handle("111", ChunkFrame(1, 0, content(4)));
      // Each open transfer has one record, written by the time its offer has been handled; this is
      // what a later start relies on.
      EXPECT_EQ(Entries(records_).size(), 2u);
      c.end(r);
      // Ends the second transfer too, so that anything left over belongs to the case being tested.
      r.DropPeer("222");
    }
    EXPECT_EQ(Entries(dir_), std::vector<std::string>{});
    EXPECT_EQ(Entries(records_), std::vector<std::string>{});
  }
}

TEST_F(ReceiverTest, OverlongNamesArriveShortenedWithTheirExtension) {
  // With ".part" added, the first name has 246 + 4 + 5 = 255 characters. The second has 255 before
  // ".part" is added, so it must be shortened although the final name alone is no longer than
  // that.
  const std::string names[] = {std::string(246, 'a') + ".txt", std::string(251, 'b') + ".txt",
                               std::string(5000, 'c') + ".txt"};
  Receiver r(config());
  uint32_t id = 1;
  for (const auto& name : names) transfer(r, "111", id++, name, content(3));
  ASSERT_EQ(done_.size(), std::size(names));
  EXPECT_EQ(done_[0].name, names[0]);  // fits with its ".part" name
  for (const auto& d : done_) {
    EXPECT_TRUE(d.name.ends_with(".txt")) << d.name;
    // The 5 is the length of ".part": the name has to fit while the transfer is open, not only at
    // the end.
    EXPECT_LE(d.name.size() + 5, kMaxNameUnits) << d.name;
    EXPECT_EQ(ReadAll(d.path), str(content(3)));
  }
  EXPECT_EQ(Entries(dir_).size(), std::size(names));
}

TEST_F(ReceiverTest, ReofferedIdReplacesTheOpenTransfer) {
  Receiver r(config());
  offer(r, "111", 1, "viejo.txt", 10);
  r.Handle("111", ChunkFrame(1, 0, content(5)));
  // Discards the five bytes already stored along with their file. The new transfer counts its
  // chunks from 0 again.
  offer(r, "111", 1, "nuevo.txt", 2);
  r.Handle("111", ChunkFrame(1, 0, Bytes{'o', 'k'}));
  r.Handle("111", EndFrame(1));
  EXPECT_EQ(Entries(dir_), std::vector<std::string>{"nuevo.txt"});
  EXPECT_EQ(ReadAll(dir_ / "nuevo.txt"), "ok");
  ASSERT_EQ(done_.size(), 1u);
}

TEST_F(ReceiverTest, MalformedFramesAreIgnored) {
  Receiver r(config());
  // Frames with zero bytes are built with an explicit length, since a plain literal would end at
  // the first zero. A chunk header takes nine bytes, one for the type and four each for id and
  // sequence, so the one with eight must be refused.
  const std::string kFrames[] = {
      "",
      std::string("\x00", 1),
      "\x04garbage",
      "\x01",
      "\x01{",
      "\x01[1,2]",
      "\x01{\"id\":\"1\",\"name\":\"x\",\"size\":1}",
      "\x01{\"id\":-5,\"name\":\"x\",\"size\":1}",
      "\x01{\"id\":1,\"name\":\"neg\",\"size\":-1}",
      std::string("\x02\x00\x00\x00", 4),                  // chunk header cut short
      std::string("\x02\x00\x00\x00\x01\x00\x00\x00", 8),  // one byte short
      std::string("\x03\x00\x00", 3),
      std::string("\x03\x00\x00\x00", 4),
  };
  for (const auto& f : kFrames) r.Handle("111", f);
  // The folder is created only for an acceptable offer, so its absence shows that none of the
  // frames got that far.
  EXPECT_FALSE(std::filesystem::exists(dir_));
  EXPECT_TRUE(progress_.empty());
  EXPECT_TRUE(done_.empty());
  EXPECT_TRUE(logged("tamaño no válido (-1)"));
}

// What a peer sends reaches the log escaped: every line is valid UTF-8 with
// no control character but its line break, whatever bytes the offer held.
TEST_F(ReceiverTest, APeersBytesReachTheLogEscaped) {
  Receiver r(config());
  // The second offer holds raw control characters, which JSON does not allow inside a string. The
  // last one is valid JSON whose escapes decode to control characters, and its negative size gets
  // the decoded name into the log.
  const std::string kOffers[] = {
      "\x01{\"id\":1,\"name\":\"\xff\xfe.bin\",\"size\":1}",  // not UTF-8
      "\x01{\"id\":2,\"name\":\"a\nb\x1b[31m\",\"size\":1}",   // raw control characters
      "\x01\xc3\x28\r\n2026/01/01 00:00:00 filexfer: falso",
      "\x01{\"id\":3,\"name\":\"c\\u001b[2Jd\\nx\",\"size\":-1}",  // escaped ones, decoded
  };
  for (const auto& o : kOffers) r.Handle("111", o);
  // Held to the end of the test, so logged(), which takes the same mutex, cannot be called below.
  std::lock_guard lock(mu_);
  ASSERT_EQ(log_.size(), std::size(kOffers));
  for (const auto& line : log_) {
    SCOPED_TRACE(base::Quote(line));
    ASSERT_TRUE(line.ends_with("\n"));
    const std::string_view text(line.data(), line.size() - 1);
    EXPECT_TRUE(base::UTF8ToUTF16(text).has_value());
    // The cast matters where char is signed: bytes of 0x80 and above would be negative and count
    // as control characters.
    EXPECT_EQ(std::count_if(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x20; }), 0);
  }
  EXPECT_NE(log_[0].find("\\xff"), std::string::npos) << log_[0];
}

TEST_F(ReceiverTest, HugeAnnouncedSizeAllocatesNothing) {
  Receiver r(config());
  // Widened before the shift, because 4 << 30 does not fit in a 32-bit int.
  const int64_t k4GiB = int64_t(4) << 30;
  offer(r, "111", 1, "enorme.iso", k4GiB);
  r.Handle("111", ChunkFrame(1, 0, content(100)));
  ASSERT_EQ(progress_.size(), 1u);
  EXPECT_EQ(progress_[0], (Progress{1, "enorme.iso", 100, k4GiB}));
  // The file grows with the data that arrives: 100 bytes on disk, whatever size was announced.
  EXPECT_EQ(std::filesystem::file_size(dir_ / "enorme.iso.part"), 100u);
  r.Handle("111", EndFrame(1));
  EXPECT_TRUE(Entries(dir_).empty());
  EXPECT_TRUE(done_.empty());
}

TEST_F(ReceiverTest, RandomFramesNeitherCrashNorWriteOutsideTheFolder) {
  Receiver r(config());
  // A fixed seed gives the same frames on every run, so a failure can be repeated.
  std::mt19937 rng(20240611);
  for (int i = 0; i < 5000; i++) {
    Bytes msg(rng() % 64);
    for (auto& b : msg) b = static_cast<uint8_t>(rng());
    // Mostly valid frame types with small ids, so lookups hit open transfers.
    if (!msg.empty() && rng() % 4 != 0) msg[0] = static_cast<uint8_t>(1 + rng() % 3);
    // Clears the upper bytes of the id and keeps 0 to 3 in the lowest, which comes last.
    if (msg.size() >= 5 && rng() % 2) msg[1] = msg[2] = msg[3] = 0, msg[4] %= 4;
    if (!msg.empty() && msg[0] == kFrameOffer && rng() % 3 == 0) {
      // Random bytes hardly ever form valid JSON, so some offers are written out in full. Names
      // "../x0" to "../x2" try to leave the folder, and the few names and ids make clashes and
      // replaced offers frequent.
      std::string json = "{\"id\":" + std::to_string(rng() % 4) + ",\"name\":\"../x" + std::to_string(rng() % 3) +
                         "\",\"size\":" + std::to_string(rng() % 200) + "}";
      msg.assign(1, kFrameOffer);
      msg.insert(msg.end(), json.begin(), json.end());
    }
    r.Handle(std::to_string(rng() % 2), msg);
  }
  // Ends whatever is still open for both peers, so that any ".part" file found below is a
  // leftover.
  r.DropPeer("0");
  r.DropPeer("1");
  EXPECT_EQ(Entries(root_.path()), std::vector<std::string>{"Downloads"});
  EXPECT_EQ(Entries(root_.path() / "Downloads"), std::vector<std::string>{"Talvo"});
  for (const auto& name : Entries(dir_)) {
    EXPECT_EQ(name.rfind("x", 0), 0u) << name;
    EXPECT_EQ(name.find(".part"), std::string::npos) << name;
  }
  for (const auto& d : done_) EXPECT_EQ(d.path.parent_path(), dir_);
}

TEST_F(ReceiverTest, CallbacksMayCallBackIntoTheReceiver) {
  // No lock is held while a callback runs, so one may reach the receiver again.
  std::unique_ptr<Receiver> r;
  // The callbacks capture `r` by reference while it is still null. That works because they run
  // only when frames are handled, after the receiver has been assigned.
  ReceiverConfig cfg = config();
  int progress = 0, done = 0;
  cfg.progress = [&](uint32_t, const std::string&, int64_t, int64_t) {
    progress++;
    // Runs on each of the two progress calls. The first removes the open transfer of "222" while a
    // chunk of "111" is being handled; the second finds nothing to drop.
    r->DropPeer("222");
  };
  cfg.done = [&](uint32_t, const std::string&, const std::filesystem::path&) {
    done++;
    offer(*r, "111", 2, "next.txt", 1);
  };
  r = std::make_unique<Receiver>(cfg);
  offer(*r, "222", 1, "other.txt", 5);
  transfer(*r, "111", 1, "a.txt", content(20000));
  EXPECT_EQ(progress, 2);
  EXPECT_EQ(done, 1);
  EXPECT_EQ(Entries(dir_), (std::vector<std::string>{"a.txt", "next.txt.part"}));
}

// A receiver killed in the middle of its transfers: the system closes its
// files, and none of its own code runs again (it is never destroyed).
class KilledReceiver {
 public:
  explicit KilledReceiver(ReceiverConfig cfg) {
    // Captures `this`, so the object must stay where it is while the receiver can still create
    // files.
    cfg.create_file = [this](const std::filesystem::path& p) -> base::Result<std::unique_ptr<PartFile>> {
      auto f = CreatePartFile(p);
      if (!f) return f;
      // The slot is shared between this list and the wrapper given to the receiver, so emptying it
      // in Kill takes the file away from both.
      files_.push_back(std::make_shared<std::unique_ptr<PartFile>>(std::move(*f)));
      return std::make_unique<Shared>(files_.back());
    };
    // Not owned by a smart pointer on purpose: the destructor would remove the ".part" files and
    // records that the test needs to find.
    r_ = new Receiver(std::move(cfg));
  }
  Receiver& operator*() { return *r_; }
  void Kill() {
    // Destroys the real files but leaves the slots in place, empty. The receiver must not be used
    // through operator* after this, since `r_` becomes null.
    for (auto& f : files_) f->reset();
    r_ = nullptr;  // left as the killed process leaves it
  }

 private:
  using Slot = std::shared_ptr<std::unique_ptr<PartFile>>;
  // Forwards to the file in the slot while there is one; once the slot is empty, writes fail and
  // closing succeeds.
  class Shared final : public PartFile {
   public:
    explicit Shared(Slot f) : f_(std::move(f)) {}
    base::Status Write(std::span<const uint8_t> data, size_t& written) override {
      written = 0;
      return *f_ ? (*f_)->Write(data, written) : base::Fail("killed");
    }
    base::Status Close() override { return *f_ ? (*f_)->Close() : base::Status{}; }

   private:
    Slot f_;
  };
  std::vector<Slot> files_;
  Receiver* r_;
};

// A start removes the ".part" files that a killed receiver recorded, and
// nothing else: a user's files stay whatever their names, so do files that
// arrived whole under such names, the ".part" file of a transfer another
// process is still receiving, and a file put in the place of a recorded one.
TEST_F(ReceiverTest, StalePartFilesAreRemovedAtStartAndNothingElse) {
  std::filesystem::create_directories(dir_ / "carpeta.part");
  const char* kTheUsers[] = {"informe.pdf.part", "año (1).bin.part", "notas.part", "x.part.txt", ".part", "x.PART"};
  for (const char* n : kTheUsers) testing::Touch(dir_ / PathFromUTF8(n));

  KilledReceiver killed(config());
  // Arrives whole, so its record is gone before the kill and only its name looks like a leftover.
  transfer(*killed, "111", 1, "video.part", content(10));
  for (uint32_t id : {2, 3, 4}) {
    offer(*killed, "111", id, id == 4 ? "reemplazado.bin" : "grande " + std::to_string(id) + ".iso", 20);
    (*killed).Handle("111", ChunkFrame(id, 0, content(10)));
  }
  killed.Kill();
  // Another process is receiving a file. (It starts first: a file system
  // that hands a deleted file's number to the next new file, as Wine's does,
  // would otherwise give its file the number of the one the user replaces.)
  Receiver other(config());
  offer(other, "222", 5, "vivo.iso", 20);
  other.Handle("222", ChunkFrame(5, 0, content(10)));
  // The user put a file of their own where one of them was.
  testing::Touch(dir_ / "nuevo");
  // The recorded path now leads to a different file, so the path alone is not enough to decide on
  // removal.
  std::filesystem::rename(dir_ / "nuevo", dir_ / "reemplazado.bin.part");
  // Three records from the killed receiver and one from the running one; the finished "video.part"
  // has none.
  ASSERT_EQ(Entries(records_).size(), 4u);

  RemoveStaleParts(records_);

  EXPECT_EQ(Entries(dir_),
            (std::vector<std::string>{".part", "año (1).bin.part", "carpeta.part", "informe.pdf.part", "notas.part",
                                      "reemplazado.bin.part", "video.part", "vivo.iso.part", "x.PART",
                                      "x.part.txt"}));
  EXPECT_EQ(ReadAll(dir_ / "video.part"), str(content(10)));
  for (const char* n : {"grande 2.iso.part", "grande 3.iso.part"})
    EXPECT_TRUE(logged(base::Sprintf("filexfer: eliminado %s, resto de una transferencia interrumpida",
                                     PathToUTF8(dir_ / PathFromUTF8(n)))))
        << n;
  EXPECT_TRUE(logged(PathToUTF8(dir_ / "reemplazado.bin.part") + " se deja: ya no es el fichero"));
  EXPECT_TRUE(logged(PathToUTF8(dir_ / "vivo.iso.part") + " se deja"));
  // Records of removed and of replaced files are both cleared; only the one still in use is kept.
  EXPECT_EQ(Entries(records_).size(), 1u);  // the running transfer's
  // The running transfer ends as it would have.
  other.Handle("222", ChunkFrame(5, 1, content(10, 7)));
  other.Handle("222", EndFrame(5));
  ASSERT_EQ(done_.size(), 2u);
  EXPECT_EQ(done_.back().name, "vivo.iso");
  EXPECT_EQ(Entries(records_), std::vector<std::string>{});
  // Nothing left to do: a second start finds nothing, and so does a start
  // with no records folder.
  {
    // The inner block releases the mutex before RemoveStaleParts runs, because the log sink takes
    // it too.
    std::lock_guard lock(mu_);
    log_.clear();
  }
  RemoveStaleParts(records_);
  std::filesystem::remove_all(records_);
  RemoveStaleParts(records_);
  EXPECT_FALSE(logged("filexfer:"));
  // The ten entries listed above, with "vivo.iso" now in place of its ".part" file.
  EXPECT_EQ(Entries(dir_).size(), 10u);
}

TEST_F(ReceiverTest, UnusableFolderDropsTheOffer) {
  // Creating "Downloads/Talvo" fails because its parent is a file. The offer then opens nothing,
  // and the chunk and end mark that follow belong to an unknown transfer.
  testing::Touch(root_.path() / "Downloads");  // a file where the folder should be
  Receiver r(config());
  transfer(r, "111", 1, "a.txt", content(3));
  EXPECT_TRUE(done_.empty());
  EXPECT_TRUE(logged("no se puede crear la carpeta"));
}

}  // namespace
}  // namespace talvo::filexfer
