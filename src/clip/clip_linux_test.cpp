// The clipboard against other X clients (xclip) and another process of
// ours, on a private X server.
#include "clip/clip.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "tests/support/scratch.h"
#include "tests/support/xvfb.h"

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

TEST(Clip, SharesTextWithOtherClients) {
  testsupport::Xvfb x;
  ASSERT_TRUE(x.Ok());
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

}  // namespace
}  // namespace talvo::clip
