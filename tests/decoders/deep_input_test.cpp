// Nesting as deep as a message or a file can hold must give a result or an
// error from every decoder of outside input, never a crash.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <span>

#include "config/config.h"
#include "control/msg.h"
#include "filexfer/frames.h"
#include "input/event.h"
#include "protocol/protocol.h"
#include "tests/support/scratch.h"

namespace talvo {
namespace {

// A decoder that calls itself once per level would have under 17 bytes of an 8 MiB stack for each
// call, so unbounded recursion shows up as a crash.
constexpr size_t kLevels = 500'000;

// All opening brackets come first, so the first `levels` characters alone are an array that is
// never closed; the cut-off settings case relies on this.
std::string nestedArrays(size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

// Two levels give {"a":{"a":1}}, which is 2 * 6 + 1 = 13 bytes: five to open and one to close each
// level, plus the innermost 1.
std::string nestedObjects(size_t levels) {
  std::string out;
  out.reserve(levels * 6 + 1);
  for (size_t i = 0; i < levels; i++) out += R"({"a":)";
  out += "1";
  out.append(levels, '}');
  return out;
}

// The span only points into s. A temporary string is fine as long as the decoder call is part of
// the same full expression, as it is in the cases below.
std::span<const uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}

// Loads `text` as the settings file of a fresh folder.
bool loadSettings(const std::string& text) {
  testsupport::TempDir dir;
  testsupport::ScopedEnv appdata("APPDATA", dir.str());
  std::filesystem::create_directories(dir.path() / "Talvo");
  // The stream is a temporary, so the file is written out and closed at the end of this statement,
  // before Load runs. The folder has to exist by then, since opening a stream does not create it.
  std::ofstream(dir.path() / "Talvo" / "config.json", std::ios::binary) << text;
  return static_cast<bool>(config::Load().status);
}

// An exhausted stack would end the whole process instead of failing an expectation, so getting
// through the table is half of the test; the other half is that each decoder accepts or refuses as
// listed.
TEST(DeepInput, EveryDecoderAnswers) {
  // Built once and captured by reference, so both texts must outlive the table; each case joins
  // them into its own message only when it runs.
  const std::string arrays = nestedArrays(kLevels);
  const std::string objects = nestedObjects(kLevels);
  struct Case {
    const char* name;
    std::function<bool()> decode;
    bool ok;
  };
  const Case kCases[] = {
      // Under a key the decoder does not know, the value is skipped.
      {"envelope, unknown key", [&] { return protocol::DecodeEnvelope(R"({"type":"x","z":)" + arrays + "}").has_value(); }, true},
      {"key exchange, unknown key",
       [&] { return protocol::DecodeSignal(R"({"kind":"pake_a","pake_msg":"AAAA","z":)" + objects + "}").has_value(); },
       true},
      {"control, unknown key", [&] { return control::Decode(R"({"type":"x","z":)" + arrays + "}").has_value(); }, true},
      {"input, unknown key", [&] { return input::DecodeBatch(R"({"t":"mm","z":)" + objects + "}").has_value(); }, true},
      {"file offer, unknown key",
       [&] { return filexfer::DecodeOffer(bytes(R"({"id":1,"name":"a","size":1,"z":)" + arrays + "}")).has_value(); },
       true},
      {"settings, unknown key", [&] { return loadSettings(R"({"name":"a","z":)" + objects + "}"); }, true},
      // Where the decoder expects a text, a number or a flat list: refused.
      {"envelope, as the sender", [&] { return protocol::DecodeEnvelope(R"({"type":"x","from":)" + objects + "}").has_value(); },
       false},
      {"key exchange, as the message",
       [&] { return protocol::DecodeSignal(R"({"kind":"pake_a","pake_msg":)" + arrays + "}").has_value(); }, false},
      {"presence, as the list", [&] { return protocol::DecodePresence(R"({"online":)" + arrays + "}").has_value(); },
       false},
      {"ICE servers, as the list", [&] { return protocol::DecodeICEServers(arrays).has_value(); }, false},
      {"control, as the type", [&] { return control::Decode(R"({"type":)" + objects + "}").has_value(); }, false},
      {"input, as the batch", [&] { return input::DecodeBatch(arrays).has_value(); }, false},
      {"file offer, as the name",
       [&] { return filexfer::DecodeOffer(bytes(R"({"id":1,"name":)" + objects + "}")).has_value(); }, false},
      {"settings, as the favourites", [&] { return loadSettings(R"({"favorites":)" + arrays + "}"); }, false},
      {"settings, cut off", [&] { return loadSettings(arrays.substr(0, kLevels)); }, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Decoding happens here and not while the table is built, so the trace names the case whose
    // answer differs.
    EXPECT_EQ(c.decode(), c.ok);
  }
}

}  // namespace
}  // namespace talvo
