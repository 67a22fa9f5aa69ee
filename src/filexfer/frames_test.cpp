/*
 * Compares the frame builders and DecodeOffer with exact bytes and values, and runs the Sender
 * against a channel kept in memory. The Sender's callbacks are lambdas over local state: one hands
 * the frames to a FakeChannel, others note the progress or play a scripted queue length. The
 * recorded frames show how far a transfer got; 40,000 bytes make five of them, the offer, three
 * chunks and the end mark. Waiting is tested with a clock that the test moves itself, or with a
 * poll time so short or so long that the outcome does not hang on it.
 */
#include "filexfer/frames.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <thread>

#include "filexfer/sender.h"

namespace talvo::filexfer {
namespace {

using namespace std::chrono_literals;

// A view without a copy, so the text has to outlive the span.
std::span<const uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// `from` drops leading bytes, such as the type byte in front of an offer's JSON.
std::string text(const Bytes& b, size_t from = 0) { return std::string(b.begin() + from, b.end()); }

TEST(Frames, WireForm) {
  // The escape \x01 ends at the brace, which is no hex digit, so it stands for the type byte
  // alone.
  EXPECT_EQ(text(OfferFrame({.id = 7, .name = "a \"b\".txt", .size = 40000})),
            "\x01{\"id\":7,\"name\":\"a \\\"b\\\".txt\",\"size\":40000}");
  // The largest id has to be printed unsigned, not as -1, and an empty name still gets its key.
  EXPECT_EQ(text(OfferFrame({.id = 4294967295u, .name = "", .size = 0})),
            "\x01{\"id\":4294967295,\"name\":\"\",\"size\":0}");
  const uint8_t data[] = {0xaa, 0xbb};
  // The bytes of the id and the chunk number all differ, so a wrong byte order or swapped fields
  // would show.
  EXPECT_EQ(ChunkFrame(0x01020304, 0x0a0b0c0d, data),
            (Bytes{0x02, 1, 2, 3, 4, 0x0a, 0x0b, 0x0c, 0x0d, 0xaa, 0xbb}));
  EXPECT_EQ(EndFrame(0xfffffffe), (Bytes{0x03, 0xff, 0xff, 0xff, 0xfe}));
}

TEST(Frames, DecodeOffer) {
  struct Case {
    const char* json;
    bool ok;
    Offer want;
  };
  // Key order and unknown keys do not matter, and a null name reads as a missing one. The limits
  // are tested from both sides: 4294967295 fits the id and 4294967296 does not, though it is a
  // valid size; 9223372036854775808 is one more than int64_t holds. The last row has a byte that
  // cannot occur in UTF-8.
  const Case kCases[] = {
      {R"({"id":1,"name":"informe.pdf","size":123})", true, {1, "informe.pdf", 123}},
      {R"({"size":5,"name":"x","id":4294967295})", true, {4294967295u, "x", 5}},
      {R"({"id":1})", true, {1, "", 0}},
      {R"({"id":1,"name":null,"size":4294967296,"extra":[1]})", true, {1, "", 4294967296}},
      {R"({"id":1,"name":"x","size":-1})", true, {1, "x", -1}},
      {"null", true, {}},
      {"", false, {}},
      {"{", false, {}},
      {"[1,2]", false, {}},
      {R"({"id":-1})", false, {}},
      {R"({"id":4294967296})", false, {}},
      {R"({"id":1.5})", false, {}},
      {R"({"id":"1"})", false, {}},
      {R"({"name":7})", false, {}},
      {R"({"size":"big"})", false, {}},
      {R"({"size":9223372036854775808})", false, {}},
      {"{\"name\":\"\xff\"}", false, {}},
  };
  for (const auto& c : kCases) {
    auto got = DecodeOffer(bytes(c.json));
    // ASSERT ends the test on a wrong outcome, before a result without a value could be read
    // below. `want` counts only in rows that succeed.
    ASSERT_EQ(got.has_value(), c.ok) << c.json;
    if (c.ok) {
      EXPECT_EQ(*got, c.want) << c.json;
    }
  }
}

// Records what a sender sends, with an optional failure at one frame.
struct FakeChannel {
  std::vector<Bytes> frames;
  int fail_at = -1;  // index of the frame whose send fails

  base::Status Send(std::span<const uint8_t> f) {
    // The number of frames kept is the index of the next one: with fail_at 2, frames 0 and 1 are
    // kept and the third is refused. The default -1 matches no index.
    if (static_cast<int>(frames.size()) == fail_at) return base::Fail("canal cerrado");
    // The span owns nothing, so the bytes are copied to outlast the call.
    frames.emplace_back(f.begin(), f.end());
    return {};
  }
};

// One call of the progress callback, comparable so that whole sequences can be checked at once.
struct Progress {
  int64_t sent, total;
  bool operator==(const Progress&) const = default;
};

TEST(Sender, FramesAndProgress) {
  struct Case {
    const char* name;
    size_t size;
    std::vector<size_t> chunks;
  };
  // `chunks` holds the data bytes expected in each chunk frame: 40,000 is 16,000 + 16,000 + 8,000.
  // A file of exactly 16,000 must not be followed by an empty chunk.
  const Case kCases[] = {
      {"40,000 bytes", 40000, {16000, 16000, 8000}},
      {"exactly one chunk", 16000, {16000}},
      {"one byte", 1, {1}},
      {"empty file: offer then end", 0, {}},
  };
  for (const auto& c : kCases) {
    Bytes data(c.size);
    // The pattern repeats every 256 bytes and 16,000 is not a multiple of that, so a second chunk
    // filled with the first one's data would be noticed.
    for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 7);
    FakeChannel ch;
    std::vector<Progress> progress;
    Sender s{.send = [&](auto f) { return ch.Send(f); },
             .progress = [&](uint32_t id, const std::string& name, int64_t sent, int64_t total) {
               EXPECT_EQ(id, 9u);
               EXPECT_EQ(name, "f.bin");
               progress.push_back({sent, total});
             }};
    ASSERT_TRUE(s.SendFile({}, 9, "f.bin", data).has_value()) << c.name;

    // Two more than the chunks, for the offer and the end mark. ASSERT is needed because the loop
    // below indexes the frames.
    ASSERT_EQ(ch.frames.size(), c.chunks.size() + 2) << c.name;
    EXPECT_EQ(text(ch.frames.front(), 1), "{\"id\":9,\"name\":\"f.bin\",\"size\":" + std::to_string(c.size) + "}");
    EXPECT_EQ(ch.frames.back(), EndFrame(9)) << c.name;
    std::vector<Progress> want;
    size_t off = 0;
    for (size_t i = 0; i < c.chunks.size(); i++) {
      // Frame 0 is the offer, so chunk i is frame i + 1.
      const Bytes& f = ch.frames[i + 1];
      ASSERT_EQ(f.size(), kChunkHeaderSize + c.chunks[i]) << c.name;
      EXPECT_EQ(f[0], kFrameChunk);
      // After the type byte the id starts at byte 1 and the chunk number at byte 5.
      EXPECT_EQ(ReadU32(std::span(f).subspan(1)), 9u);
      EXPECT_EQ(ReadU32(std::span(f).subspan(5)), i) << c.name;
      EXPECT_TRUE(std::equal(f.begin() + kChunkHeaderSize, f.end(), data.begin() + off)) << c.name;
      off += c.chunks[i];
      // One report is expected for each chunk, with that chunk counted in: 16,000, 32,000 and
      // 40,000 of 40,000. An empty file gives none.
      want.push_back({static_cast<int64_t>(off), static_cast<int64_t>(c.size)});
    }
    EXPECT_EQ(progress, want) << c.name;
  }
}

// A streamed file goes out in the frames of the same file held in memory,
// whatever sizes the reads return, and never holds more than a chunk.
TEST(Sender, StreamedFileSendsTheSameFrames) {
  Bytes data(40000);
  for (size_t i = 0; i < data.size(); i++) data[i] = static_cast<uint8_t>(i * 13);
  FakeChannel whole;
  // Sent from memory, as the reference for the streamed cases below.
  Sender{.send = [&](auto f) { return whole.Send(f); }}.SendFile({}, 4, "f.bin", data);

  struct Case {
    const char* name;
    size_t maxRead;  // the most a single read returns
  };
  const Case kCases[] = {{"reads of a whole chunk", kChunkSize}, {"short reads", 777}, {"one byte a read", 1}};
  for (const auto& c : kCases) {
    FakeChannel ch;
    size_t pos = 0, largest = 0;
    auto r = Sender{.send = [&](auto f) { return ch.Send(f); }}.SendStream(
        {}, 4, "f.bin", static_cast<int64_t>(data.size()), [&](std::span<uint8_t> out) -> base::Result<size_t> {
          largest = std::max(largest, out.size());
          // The least of the room offered, the case's limit and the bytes left, so it gives 0 at
          // the end. At 777 bytes a read, the first chunk takes at least 21 reads.
          const size_t n = std::min({out.size(), c.maxRead, data.size() - pos});
          std::copy_n(data.begin() + static_cast<std::ptrdiff_t>(pos), n, out.begin());
          pos += n;
          return n;
        });
    ASSERT_TRUE(r.has_value()) << c.name;
    EXPECT_EQ(ch.frames, whole.frames) << c.name;
    EXPECT_LE(largest, kChunkSize) << c.name;
  }
}

TEST(Sender, StreamThatEndsEarlyOrFailsSendsNoEndMark) {
  struct Case {
    const char* name;
    bool fail;  // a read error instead of an early end of file
    std::string err;
  };
  const Case kCases[] = {
      {"file shorter than announced", false, "filexfer: f.bin terminó tras 20000 de 40000 bytes"},
      {"read error", true, "filexfer: leyendo f.bin: disco roto"},
  };
  for (const auto& c : kCases) {
    FakeChannel ch;
    size_t pos = 0;
    auto r = Sender{.send = [&](auto f) { return ch.Send(f); }}.SendStream(
        {}, 2, "f.bin", 40000, [&](std::span<uint8_t> out) -> base::Result<size_t> {
          // Reads of up to a chunk bring 16,000 and then 4,000 bytes before the source ends or
          // fails. The 4,000 do not fill a chunk and must not be sent.
          if (pos >= 20000) {
            if (c.fail) return base::Fail("disco roto");
            return size_t{0};
          }
          // `out` is left unfilled, as this test looks only at counts and at the end mark.
          const size_t n = std::min<size_t>(out.size(), 20000 - pos);
          pos += n;
          return n;
        });
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().text(), c.err) << c.name;
    ASSERT_EQ(ch.frames.size(), 2u) << c.name;  // the offer and the one full chunk
    EXPECT_NE(ch.frames.back(), EndFrame(2)) << c.name;
  }
}

// A file that changes while it is read never gets its end mark, so the
// receiver never takes the mixed content as complete.
TEST(Sender, FileThatChangesWhileSentSendsNoEndMark) {
  struct Case {
    const char* name;
    size_t length;     // bytes the file holds when read
    bool rewritten;    // `unchanged` reports a change
    std::string err;   // "" for success
  };
  // The announced size stays 40,000 while `length` is what the reads can give. One extra byte must
  // already be noticed, which takes a read beyond the announced size.
  const Case kCases[] = {
      {"unchanged", 40000, false, ""},
      {"grown", 40001, false, "filexfer: f.bin cambió mientras se enviaba (más de 40000 bytes)"},
      {"grown by a chunk", 56000, false, "filexfer: f.bin cambió mientras se enviaba (más de 40000 bytes)"},
      {"rewritten in place", 40000, true, "filexfer: f.bin cambió mientras se enviaba: fecha de modificación distinta"},
  };
  for (const auto& c : kCases) {
    FakeChannel ch;
    size_t pos = 0;
    Sender s{.send = [&](auto f) { return ch.Send(f); }};
    // The length is right in this row, so only the callback can tell of the change.
    if (c.rewritten) s.unchanged = [] { return base::Status(base::Fail("fecha de modificación distinta")); };
    auto r = s.SendStream({}, 2, "f.bin", 40000, [&](std::span<uint8_t> out) -> base::Result<size_t> {
      const size_t n = std::min(out.size(), c.length - pos);
      pos += n;
      return n;
    });
    // The offer, three chunks and, only on success, the end mark.
    ASSERT_EQ(ch.frames.size(), c.err.empty() ? 5u : 4u) << c.name;
    if (c.err.empty()) {
      ASSERT_TRUE(r.has_value()) << c.name << ": " << r.error().text();
      EXPECT_EQ(ch.frames.back(), EndFrame(2)) << c.name;
      continue;
    }
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().text(), c.err) << c.name;
    EXPECT_NE(ch.frames.back(), EndFrame(2)) << c.name;
  }
}

TEST(Sender, SendFailuresStopTheTransfer) {
  struct Case {
    const char* name;
    int fail_at;
    size_t frames_sent;
  };
  // With 40,000 bytes, index 0 is the offer, 1 to 3 are chunks and 4 is the end mark. The refused
  // frame is not kept, so `frames_sent` equals `fail_at`.
  const Case kCases[] = {
      {"offer", 0, 0},
      {"second chunk", 2, 2},
      {"end mark", 4, 4},
  };
  for (const auto& c : kCases) {
    FakeChannel ch{.fail_at = c.fail_at};
    Sender s{.send = [&](auto f) { return ch.Send(f); }};
    auto r = s.SendFile({}, 1, "x", Bytes(40000));
    ASSERT_FALSE(r.has_value()) << c.name;
    EXPECT_EQ(r.error().text(), "canal cerrado") << c.name;
    EXPECT_EQ(ch.frames.size(), c.frames_sent) << c.name;
  }
  // A Sender without a send callback has to return an error.
  EXPECT_FALSE(Sender{}.SendFile({}, 1, "x", Bytes(1)).has_value());
}

TEST(Sender, WaitsWhileTheChannelHoldsMoreThan4MiB) {
  FakeChannel ch;
  // One entry for each look at the queue. A byte over the limit makes the sender wait; the limit
  // itself does not.
  std::vector<uint64_t> queued = {kMaxBuffered + 1, kMaxBuffered + 1, kMaxBuffered, 0};
  size_t looks = 0;
  std::vector<size_t> looks_before_chunk;
  // Looks beyond the list get its last entry, 0. The progress callback notes how many looks had
  // been made when each chunk was reported.
  Sender s{.send = [&](auto f) { return ch.Send(f); },
           .buffered = [&] { return queued[std::min(looks++, queued.size() - 1)]; },
           .progress = [&](uint32_t, const std::string&, int64_t, int64_t) { looks_before_chunk.push_back(looks); },
           .poll = std::chrono::milliseconds(1)};
  ASSERT_TRUE(s.SendFile({}, 1, "x", Bytes(2 * kChunkSize)).has_value());
  // Two looks above the limit, one at the limit (no wait) for the first
  // chunk, then one look for the second.
  EXPECT_EQ(looks_before_chunk, (std::vector<size_t>{3, 4}));
  // The offer, two chunks and the end mark.
  EXPECT_EQ(ch.frames.size(), 4u);
}

// A full channel whose queue does not go down for the stall time (its peer
// gone while the session stays) ends the transfer with an error; one that
// drains however slowly goes on to the end.
TEST(Sender, ChannelThatStaysFullEndsTheTransfer) {
  struct Case {
    const char* name;
    // While the sender waits it looks once a second of the fake clock, so the look number also
    // serves as a time.
    std::function<uint64_t(int look)> queued;  // by look, from 0
    bool sent;
    size_t frames;
    std::chrono::seconds took;
  };
  // Far enough over the limit that the slow cases, which take off at most 5 and 40 bytes, stay
  // above it while they count down.
  constexpr uint64_t kFull = kMaxBuffered + 1000;
  // In the first case only the offer goes out before the 60 s are over. In the second a byte
  // leaves every 30 looks, within the 60 s each time, until look 180 finds the queue empty and
  // both chunks go. In the third look 0 lets one chunk out; look 1 follows at second 0 and look
  // 40, the last step down, at second 39, so the error comes at 39 + 60 = 99.
  const Case kCases[] = {
      {"never goes down", [](int) { return kFull; }, false, 1, 60s},
      {"goes down by a byte every 30 s for 3 minutes",
       [](int look) { return look < 180 ? kFull - static_cast<uint64_t>(look / 30) : 0; }, true, 4, 180s},
      {"the time counts from the queue's last step down",
       [](int look) { return look == 0 ? 0 : kFull - static_cast<uint64_t>(std::min(look, 40)); }, false, 2, 99s},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    base::FakeClock clock;
    FakeChannel ch;
    std::atomic<int> looks = 0;
    Sender s{.send = [&](auto f) { return ch.Send(f); },
             .buffered = [&] { return c.queued(looks++); },
             .poll = std::chrono::milliseconds(1000),
             .clock = &clock};
    const auto start = clock.Now();
    std::atomic<bool> done = false;
    // Written by the sender thread and read here only after the join, so it needs no lock. `done`
    // is read while that thread runs and is therefore atomic.
    base::Status r;
    std::stop_source stop;
    // The transfer needs a thread of its own, because this one has to move the clock while the
    // sender waits.
    std::jthread sender([&] {
      r = s.SendFile(stop.get_token(), 1, "x", Bytes(2 * kChunkSize));
      done = true;
    });
    // Five minutes of the clock at most; a sender still waiting then is
    // stopped.
    for (int i = 0; !done && i < 300; i++) {
      // The clock moves only when the sender is found asleep on it, which keeps one look to each
      // second. The 20 ms limit brings the loop back to `done` once the sender has finished.
      if (clock.WaitForSleepers(1, std::chrono::milliseconds(20))) clock.Advance(std::chrono::seconds(1));
    }
    // Without effect after a finished transfer; otherwise it ends the wait so that the join can
    // return.
    stop.request_stop();
    sender.join();
    EXPECT_EQ(r.has_value(), c.sent);
    if (!c.sent) {
      EXPECT_EQ(r.error().text(), "el canal no envió nada durante 1m0s");
    }
    EXPECT_EQ(ch.frames.size(), c.frames);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(clock.Now() - start), c.took);
  }
}

TEST(Sender, CancellationEndsTheTransfer) {
  // Stopped before the first chunk: the offer goes out, nothing more.
  {
    std::stop_source stop;
    stop.request_stop();
    FakeChannel ch;
    Sender s{.send = [&](auto f) { return ch.Send(f); }};
    auto r = s.SendFile(stop.get_token(), 1, "x", Bytes(100));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), kCanceled);
    EXPECT_EQ(ch.frames.size(), 1u);
  }
  // Stopped while waiting for a full channel to drain: the wait ends at once.
  {
    std::stop_source stop;
    std::atomic<int> looks = 0;
    FakeChannel ch;
    // The queue stays over the limit and the next look is an hour away, so the test ends soon only
    // if the stop request itself wakes the sender.
    Sender s{.send = [&](auto f) { return ch.Send(f); },
             .buffered = [&] { looks++; return kMaxBuffered * 2; },
             .poll = std::chrono::hours(1)};
    // Stops after the first look, when the offer is out and the channel was found full. The
    // request may arrive just before the wait or during it, and both must end the transfer.
    std::jthread stopper([&] {
      while (looks < 1) std::this_thread::yield();
      stop.request_stop();
    });
    auto r = s.SendFile(stop.get_token(), 1, "x", Bytes(100));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text(), kCanceled);
    EXPECT_EQ(ch.frames.size(), 1u);
  }
}

}  // namespace
}  // namespace talvo::filexfer
