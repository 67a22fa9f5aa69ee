#include "inject/sendinput.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <future>
#include <map>
#include <vector>

namespace talvo::inject::internal {
namespace {

using namespace std::chrono_literals;

// A system that records what is sent and answers metrics and scan codes from tables.
class FakeSystem : public WinInput {
 public:
  std::map<int, int> metrics{{76, -1920}, {77, 0}, {78, 3840}, {79, 1080}};
  std::map<uint32_t, uint32_t> scans{{65, 0x1E}, {37, 0xE04B}, {163, 0xE01D}, {19, 0xE11D}, {160, 0x2A}};
  // The host layout's code of each scan code: a Spanish one, where the key
  // right of L is VK_OEM_3 and the key right of P VK_OEM_1.
  // (Wine's maps right Alt to the left one: keys alike on every layout keep
  // their own code.)
  std::map<uint32_t, uint32_t> vks{{0x1E, 65}, {0x27, 0xC0}, {0x1A, 0xBA}, {0xE038, 164}};
  int metricReads = 0;
  std::map<uint32_t, int> scanLookups;
  std::vector<std::vector<RawInput>> sent;
  int accept = -1;  // how many records SendInput inserts; -1: all
  std::function<void()> duringSend;

  int SystemMetric(int index) override {
    ++metricReads;
    return metrics[index];
  }
  uint32_t MapVirtualKey(uint32_t code, uint32_t mapType) override {
    if (mapType == mapvkVscToVkEx) {
      auto it = vks.find(code);
      return it == vks.end() ? 0 : it->second;
    }
    EXPECT_EQ(mapType, mapvkVkToVscEx);
    ++scanLookups[code];
    auto it = scans.find(code);
    return it == scans.end() ? 0 : it->second;
  }
  uint32_t SendInput(std::span<RawInput> records) override {
    if (duringSend) duringSend();
    sent.emplace_back(records.begin(), records.end());
    return accept < 0 ? records.size() : accept;
  }
  std::string LastErrorText() override { return "Acceso denegado."; }
};

struct InjectorTest : ::testing::Test {
  FakeSystem sys;
  base::FakeClock clock;
  SendInputInjector inj{sys, clock};
};

TEST(RawInput, BytesLieWhereSendInputReadsThem) {
  struct Field {
    size_t offset, size;
  };
  auto bytesAt = [](const RawInput& r, Field f) {
    uint64_t v = 0;
    std::memcpy(&v, reinterpret_cast<const char*>(&r) + f.offset, f.size);
    return v;
  };
  RawInput m;
  m.type = inputMouse;
  m.mi = MouseRecord{-2, 3, 0xFFFFFF10, 0xC001, 0, injTag};
  EXPECT_EQ(bytesAt(m, {0, 4}), 0u);
  EXPECT_EQ(bytesAt(m, {8, 4}), 0xFFFFFFFEu);
  EXPECT_EQ(bytesAt(m, {12, 4}), 3u);
  EXPECT_EQ(bytesAt(m, {16, 4}), 0xFFFFFF10u);
  EXPECT_EQ(bytesAt(m, {20, 4}), 0xC001u);
  EXPECT_EQ(bytesAt(m, {24, 4}), 0u);
  EXPECT_EQ(bytesAt(m, {32, 8}), injTag);
  RawInput k;
  k.type = inputKeyboard;
  k.ki = KeyRecord{37, 0x4B, 3, 0, injTag};
  EXPECT_EQ(bytesAt(k, {0, 4}), 1u);
  EXPECT_EQ(bytesAt(k, {8, 2}), 37u);
  EXPECT_EQ(bytesAt(k, {10, 2}), 0x4Bu);
  EXPECT_EQ(bytesAt(k, {12, 4}), 3u);
  EXPECT_EQ(bytesAt(k, {16, 4}), 0u);
  EXPECT_EQ(bytesAt(k, {24, 8}), injTag);
  EXPECT_EQ(sizeof(RawInput), 40u);
}

TEST(AbsoluteCoord, EdgesOfAVirtualScreenLeftOfThePrimary) {
  struct Case {
    int64_t p, origin, extent;
    int32_t want;
  };
  const Case kCases[] = {
      {-1920, -1920, 3840, 0},  {0, -1920, 3840, 32776},     {1919, -1920, 3840, 65535},
      {-1921, -1920, 3840, -17}, {3000, -1920, 3840, 83988}, {0, 0, 1080, 0},
      {1079, 0, 1080, 65535},    {540, 0, 1080, 32797},
  };
  for (const auto& c : kCases)
    EXPECT_EQ(AbsoluteCoord(c.p, c.origin, c.extent), c.want) << c.p << " on " << c.origin << "+" << c.extent;
}

TEST_F(InjectorTest, MoveIsOneAbsoluteVirtualDeskRecordWithTheMarker) {
  ASSERT_TRUE(inj.MouseMoveAbs(0, 1079));
  ASSERT_EQ(sys.sent.size(), 1u);
  ASSERT_EQ(sys.sent[0].size(), 1u);
  const RawInput& r = sys.sent[0][0];
  EXPECT_EQ(r.type, inputMouse);
  EXPECT_EQ(r.mi.dx, 32776);
  EXPECT_EQ(r.mi.dy, 65535);
  EXPECT_EQ(r.mi.mouseData, 0u);
  EXPECT_EQ(r.mi.flags, 0xC001u);
  EXPECT_EQ(r.mi.time, 0u);
  EXPECT_EQ(r.mi.dwExtraInfo, injTag);
}

// Where Windows puts the pointer for a normalised absolute coordinate `a` on
// a virtual-desk axis: 0 on the first pixel, 65535 on the last, linear between.
int landsOn(int32_t a, int origin, int extent) {
  return origin + static_cast<int>(std::lround(static_cast<double>(a) * (extent - 1) / 65535.0));
}

// A 150 % primary display (1920 x 1080 logical, 2880 x 1620 physical) with a
// 100 % display of 1920 x 1080 to its left, lower by 270 pixels. The display
// rectangles come from the displays' current modes, in physical pixels; a
// per-monitor aware process gets the virtual-screen metrics in physical
// pixels too (-1920, 0, 4800 x 1620). A click at a pixel of a display's
// captured picture is injected at that physical pixel of the virtual screen
// and lands on it, and the cursor position read there (physical, relative to
// the display's rectangle as CursorPos gives it) is the same picture pixel.
// The logical metrics of an unaware process (3840 x 1080) put the same click
// far off.
TEST_F(InjectorTest, ClicksOnAScaledDisplayLandOnTheirPhysicalPixel) {
  struct Display {
    int minX, minY, maxX, maxY;
  };
  const Display kDisplays[] = {{0, 0, 2880, 1620}, {-1920, 270, 0, 1350}};
  sys.metrics = {{76, -1920}, {77, 0}, {78, 4800}, {79, 1620}};
  struct Case {
    int display, px, py;
  };
  const Case kCases[] = {{0, 0, 0},    {0, 2879, 1619}, {0, 1440, 810}, {0, 1000, 500},
                         {1, 0, 0},    {1, 1919, 1079}, {1, 960, 540},  {1, 1, 1078}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "display " << c.display << " pixel " << c.px << "," << c.py);
    const Display& d = kDisplays[c.display];
    const int x = d.minX + c.px, y = d.minY + c.py;
    sys.sent.clear();
    ASSERT_TRUE(inj.MouseButtonAt(x, y, 0, true));
    ASSERT_EQ(sys.sent.size(), 1u);
    const MouseRecord& move = sys.sent[0][0].mi;
    EXPECT_EQ(move.flags, mouseeventfMove | mouseeventfVirtualDesk | mouseeventfAbsolute);
    const int lx = landsOn(move.dx, -1920, 4800), ly = landsOn(move.dy, 0, 1620);
    EXPECT_EQ(lx, x);
    EXPECT_EQ(ly, y);
    ASSERT_TRUE(lx >= d.minX && lx < d.maxX && ly >= d.minY && ly < d.maxY);
    EXPECT_EQ(lx - d.minX, c.px);
    EXPECT_EQ(ly - d.minY, c.py);
  }

  sys.metrics = {{76, -1920}, {77, 0}, {78, 3840}, {79, 1080}};
  clock.Advance(vsTTL + 1s);
  sys.sent.clear();
  ASSERT_TRUE(inj.MouseMoveAbs(1440, 810));
  EXPECT_NE(landsOn(sys.sent[0][0].mi.dx, -1920, 4800), 1440);
  EXPECT_NE(landsOn(sys.sent[0][0].mi.dy, 0, 1620), 810);
}

TEST_F(InjectorTest, TooSmallVirtualScreenFailsMouseButNotWheelOrKeys) {
  for (auto [cx, cy] : {std::pair{0, 1080}, {1, 1080}, {1920, 0}, {1920, 1}, {-5, -5}}) {
    FakeSystem s;
    s.metrics = {{76, 0}, {77, 0}, {78, cx}, {79, cy}};
    base::FakeClock c;
    SendInputInjector i(s, c);
    const char* want = "dimensiones de escritorio virtual inválidas";
    auto move = i.MouseMoveAbs(5, 5);
    ASSERT_FALSE(move) << cx << "x" << cy;
    EXPECT_EQ(move.error().text(), want);
    auto click = i.MouseButtonAt(5, 5, 0, true);
    ASSERT_FALSE(click);
    EXPECT_EQ(click.error().text(), want);
    EXPECT_TRUE(s.sent.empty());
    EXPECT_TRUE(i.Wheel(1));
    EXPECT_TRUE(i.WheelH(1));
    EXPECT_TRUE(i.Key(65, true));
    EXPECT_EQ(s.sent.size(), 3u);
  }
}

TEST_F(InjectorTest, VirtualScreenIsReadAgainOnlyAfterTwoSeconds) {
  ASSERT_TRUE(inj.MouseMoveAbs(0, 0));
  EXPECT_EQ(sys.metricReads, 4);
  // The arrangement changes: the second display goes away.
  sys.metrics = {{76, 0}, {77, 0}, {78, 1920}, {79, 1080}};
  clock.Advance(1s);
  ASSERT_TRUE(inj.MouseMoveAbs(0, 0));
  EXPECT_EQ(sys.sent.back()[0].mi.dx, 32776);
  EXPECT_EQ(sys.metricReads, 4);
  clock.Advance(1001ms);
  ASSERT_TRUE(inj.MouseMoveAbs(0, 0));
  EXPECT_EQ(sys.sent.back()[0].mi.dx, 0);
  EXPECT_EQ(sys.metricReads, 8);
}

TEST_F(InjectorTest, InvalidMetricsAreCachedToo) {
  sys.metrics = {{76, 0}, {77, 0}, {78, 0}, {79, 0}};
  EXPECT_FALSE(inj.MouseMoveAbs(0, 0));
  EXPECT_FALSE(inj.MouseMoveAbs(0, 0));
  EXPECT_EQ(sys.metricReads, 4);
  sys.metrics = {{76, 0}, {77, 0}, {78, 800}, {79, 600}};
  clock.Advance(2001ms);
  EXPECT_TRUE(inj.MouseMoveAbs(0, 0));
}

TEST_F(InjectorTest, ButtonsAreAMoveAndTheButtonRecordInOneCall) {
  struct Case {
    int button;
    bool down;
    uint32_t flags, data;
  };
  const Case kCases[] = {
      {0, true, 0x0002, 0}, {0, false, 0x0004, 0}, {1, true, 0x0008, 0}, {1, false, 0x0010, 0},
      {2, true, 0x0020, 0}, {2, false, 0x0040, 0}, {3, true, 0x0080, 1}, {3, false, 0x0100, 1},
      {4, true, 0x0080, 2}, {4, false, 0x0100, 2},
  };
  for (const auto& c : kCases) {
    sys.sent.clear();
    ASSERT_TRUE(inj.MouseButtonAt(-1920, 0, c.button, c.down));
    ASSERT_EQ(sys.sent.size(), 1u) << c.button;
    ASSERT_EQ(sys.sent[0].size(), 2u);
    const RawInput& move = sys.sent[0][0];
    const RawInput& btn = sys.sent[0][1];
    EXPECT_EQ(move.mi.flags, 0xC001u);
    EXPECT_EQ(move.mi.dx, 0);
    EXPECT_EQ(btn.type, inputMouse);
    EXPECT_EQ(btn.mi.dx, 0);
    EXPECT_EQ(btn.mi.dy, 0);
    EXPECT_EQ(btn.mi.flags, c.flags) << c.button << " " << c.down;
    EXPECT_EQ(btn.mi.mouseData, c.data);
    EXPECT_EQ(btn.mi.dwExtraInfo, injTag);
  }
}

TEST_F(InjectorTest, UnknownButtonSendsNothing) {
  for (int b : {5, -1, 1000}) {
    auto st = inj.MouseButtonAt(0, 0, b, true);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "botón desconocido: " + std::to_string(b));
  }
  EXPECT_TRUE(sys.sent.empty());
  EXPECT_EQ(sys.metricReads, 0);
}

TEST_F(InjectorTest, WheelsCarrySignedNotchesAndNoMove) {
  struct Case {
    bool horizontal;
    int steps;
    int32_t data;
  };
  const Case kCases[] = {
      {false, 1, 120},       {false, -2, -240},     {true, 3, 360},
      {true, -1, -120},      {false, 0, 0},         {false, 20000000, 2147483640},
      {true, -20000000, -2147483640},
  };
  for (const auto& c : kCases) {
    sys.sent.clear();
    ASSERT_TRUE(c.horizontal ? inj.WheelH(c.steps) : inj.Wheel(c.steps));
    ASSERT_EQ(sys.sent.size(), 1u);
    const RawInput& r = sys.sent[0][0];
    EXPECT_EQ(static_cast<int32_t>(r.mi.mouseData), c.data) << c.steps;
    EXPECT_EQ(r.mi.flags, c.horizontal ? 0x1000u : 0x0800u);
    EXPECT_EQ(r.mi.dx, 0);
    EXPECT_EQ(r.mi.dy, 0);
    EXPECT_EQ(r.mi.dwExtraInfo, injTag);
  }
  EXPECT_EQ(sys.metricReads, 0);
}

TEST_F(InjectorTest, KeysGoByTheirUSPlaceOrElseByCode) {
  // The host's layout would map 65 and 186 elsewhere: a layout's own mapping
  // is not asked for keys with a US place.
  sys.scans[186] = 0x1A;
  sys.scans[0xAD] = 0xE020;
  struct Case {
    int vk;
    bool down;
    uint16_t wantVk, wantScan;
    uint32_t wantFlags;
  };
  const Case kCases[] = {
      // By scan code (8), extended (1) where the key is, released (2), with
      // the layout's code of that key.
      {37, true, 37, 0x4B, 9},       // left arrow
      {65, false, 65, 0x1E, 10},     // A released
      {65, true, 65, 0x1E, 8},
      {186, true, 0xC0, 0x27, 8},    // the key right of L (ñ on a Spanish keyboard)
      {219, true, 0xBA, 0x1A, 8},    // the key right of P
      {163, true, 163, 0x1D, 9},     // right Control
      {165, false, 165, 0x38, 11},   // right Alt (AltGr) released
      {160, false, 160, 0x2A, 10},   // left Shift
      {46, false, 46, 0x53, 11},     // Delete
      {222, true, 0, 0x28, 8},       // a key the layout gives no code
      // By code, with the system's scan code.
      {19, true, 19, 0x1D, 0x1},     // Pause: E1 scan code
      {0xAD, true, 0xAD, 0x20, 0x1},  // volume mute: E0 scan code
      {124, true, 124, 0, 0},        // F13 without a scan code
      {300, true, 300, 0, 0},        // beyond the table: no scan code, not extended
  };
  for (const auto& c : kCases) {
    sys.sent.clear();
    ASSERT_TRUE(inj.Key(c.vk, c.down));
    ASSERT_EQ(sys.sent.size(), 1u);
    const RawInput& r = sys.sent[0][0];
    EXPECT_EQ(r.type, inputKeyboard);
    EXPECT_EQ(r.ki.wVk, c.wantVk) << c.vk;
    EXPECT_EQ(r.ki.wScan, c.wantScan) << c.vk;
    EXPECT_EQ(r.ki.flags, c.wantFlags) << c.vk;
    EXPECT_EQ(r.ki.time, 0u);
    EXPECT_EQ(r.ki.dwExtraInfo, injTag);
  }
  for (int vk : {37, 65, 186, 163, 165, 160, 46, 300}) EXPECT_EQ(sys.scanLookups.count(vk), 0u) << vk;
}

TEST_F(InjectorTest, KeyCodesBeyondSixteenBitsAreRefused) {
  // 65601 would otherwise reach the system as 65, the A key.
  for (int vk : {-1, 65601, 0x10000}) {
    auto st = inj.Key(vk, true);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), "tecla desconocida: " + std::to_string(vk));
  }
  EXPECT_TRUE(sys.sent.empty());
}

TEST_F(InjectorTest, ScanCodesAreLookedUpOncePerKey) {
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(inj.Key(19, true));
    ASSERT_TRUE(inj.Key(124, true));  // no scan code: 0 is cached too
  }
  EXPECT_EQ(sys.scanLookups[19], 1);
  EXPECT_EQ(sys.scanLookups[124], 1);
}

TEST_F(InjectorTest, ExtendedSetHoldsExactlySeventeenCodes) {
  int n = 0;
  for (int vk = -1; vk <= 256; ++vk) n += IsExtendedVK(vk);
  EXPECT_EQ(n, 17);
  for (int vk : {33, 34, 35, 36, 37, 38, 39, 40, 44, 45, 46, 91, 92, 111, 144, 163, 165})
    EXPECT_TRUE(IsExtendedVK(vk)) << vk;
  for (int vk : {32, 41, 47, 93, 110, 112, 162, 164, 13})
    EXPECT_FALSE(IsExtendedVK(vk)) << vk;
}

TEST_F(InjectorTest, SendFailuresNameTheCountAndTheSystemError) {
  sys.accept = 0;
  auto st = inj.Key(65, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "SendInput devolvió 0: Acceso denegado.");
  st = inj.MouseMoveAbs(0, 0);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "SendInput devolvió 0: Acceso denegado.");
  sys.accept = 1;
  st = inj.MouseButtonAt(0, 0, 0, true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().text(), "SendInput inyectó 1 de 2: Acceso denegado.");
  EXPECT_TRUE(inj.Wheel(1));
}

TEST_F(InjectorTest, NoCacheLockIsHeldWhileSending) {
  // Another task fills both caches while this one is inside SendInput.
  sys.duringSend = [&] {
    auto other = std::async(std::launch::async, [&] {
      (void)inj.virtualScreen();
      (void)inj.scanFromVK(66);
    });
    EXPECT_EQ(other.wait_for(2s), std::future_status::ready);
  };
  ASSERT_TRUE(inj.MouseMoveAbs(1, 1));
  ASSERT_TRUE(inj.MouseButtonAt(1, 1, 1, true));
  ASSERT_TRUE(inj.Key(19, true));
}

TEST(IsLocalEvent, OnlyUnmarkedUnflaggedEventsCount) {
  struct Case {
    int code;
    uint64_t extra;
    uint32_t flags, injected;
    bool want;
  };
  const Case kCases[] = {
      {0, 0, 0, llmhfInjected, true},
      {0, 0, 0x80, llkhfInjected, true},                // ALT-down flag only
      {0, injTag, 0, llmhfInjected, false},             // ours, even if the flag got lost
      {0, 0, llmhfInjected, llmhfInjected, false},      // another program's
      {0, 0, llkhfInjected | 0x20, llkhfInjected, false},
      {0, 12345, 0, llkhfInjected, true},               // someone's extra info, not ours
      {-1, 0, 0, llmhfInjected, false},                 // not for us to look at
  };
  for (const auto& c : kCases)
    EXPECT_EQ(IsLocalEvent(c.code, c.extra, c.flags, c.injected), c.want) << c.code << " " << c.extra << " " << c.flags;
}

}  // namespace
}  // namespace talvo::inject::internal
