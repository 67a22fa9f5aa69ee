/*
 * Checks the flag parser against a table of command lines and pins the exact usage text. Each row
 * runs on its own FlagSet bound to its own Values, so no row sees another's results. What is
 * compared depends on the outcome: values, leftover arguments and an empty output on success, the
 * usage alone on help, and the message followed by the usage on error.
 */
#include "app/flags.h"

#include <gtest/gtest.h>

namespace talvo::app {
namespace {

// These defaults also serve as expected values: a row names just the fields that change, as in
// {.url = "a"}, and the others keep what stands here. As console starts true, "-console=false"
// makes a visible change.
struct Values {
  std::string url = "wss://def/ws";
  std::string token = "secreto-def";
  bool insecure = false;
  bool console = true;

  // Compares every member, so a flag that writes to the wrong variable fails its row too.
  bool operator==(const Values&) const = default;
};

struct Case {
  const char* name;
  std::vector<std::string> args;
  FlagSet::Outcome outcome;
  Values want;                    // checked on kOk
  std::vector<std::string> rest;  // arguments left, on kOk
  const char* message;            // first line of the output on kError
};

// In the kHelp and kError rows the empty values and leftovers are placeholders that nothing
// compares.
const Case kCases[] = {
    {"no flags keep the defaults", {}, FlagSet::Outcome::kOk, {}, {}, ""},
    {"value after a blank", {"-url", "wss://x/ws"}, FlagSet::Outcome::kOk, {.url = "wss://x/ws"}, {}, ""},
    {"value after equals", {"-url=wss://x/ws"}, FlagSet::Outcome::kOk, {.url = "wss://x/ws"}, {}, ""},
    {"two dashes", {"--url", "a", "--insecure"}, FlagSet::Outcome::kOk, {.url = "a", .insecure = true}, {}, ""},
    {"equals inside the value", {"-url=a=b"}, FlagSet::Outcome::kOk, {.url = "a=b"}, {}, ""},
    {"empty value", {"-url="}, FlagSet::Outcome::kOk, {.url = ""}, {}, ""},
    {"value that looks like a flag", {"-url", "-insecure"}, FlagSet::Outcome::kOk, {.url = "-insecure"}, {}, ""},
    {"bool alone means true", {"-insecure"}, FlagSet::Outcome::kOk, {.insecure = true}, {}, ""},
    {"bool with false", {"-console=false"}, FlagSet::Outcome::kOk, {.console = false}, {}, ""},
    {"bool spellings", {"-insecure=T", "-console=0"}, FlagSet::Outcome::kOk, {.insecure = true, .console = false}, {}, ""},
    {"bool takes no separate value", {"-console", "false"}, FlagSet::Outcome::kOk, {}, {"false"}, ""},
    {"last one wins", {"-url", "a", "-url", "b"}, FlagSet::Outcome::kOk, {.url = "b"}, {}, ""},
    {"stops at a plain argument", {"x", "-insecure"}, FlagSet::Outcome::kOk, {}, {"x", "-insecure"}, ""},
    {"stops after --", {"--", "-insecure"}, FlagSet::Outcome::kOk, {}, {"-insecure"}, ""},
    {"a lone dash is an argument", {"-", "-insecure"}, FlagSet::Outcome::kOk, {}, {"-", "-insecure"}, ""},
    {"help", {"-h"}, FlagSet::Outcome::kHelp, {}, {}, ""},
    {"help long", {"--help"}, FlagSet::Outcome::kHelp, {}, {}, ""},
    {"unknown flag", {"-nope"}, FlagSet::Outcome::kError, {}, {}, "flag provided but not defined: -nope"},
    {"unknown flag with value", {"-nope=1"}, FlagSet::Outcome::kError, {}, {}, "flag provided but not defined: -nope"},
    {"missing value", {"-url"}, FlagSet::Outcome::kError, {}, {}, "flag needs an argument: -url"},
    {"bad bool", {"-insecure=si"}, FlagSet::Outcome::kError, {}, {}, "invalid boolean value \"si\" for -insecure: parse error"},
    {"three dashes", {"---url", "a"}, FlagSet::Outcome::kError, {}, {}, "bad flag syntax: ---url"},
    {"equals first", {"-=a"}, FlagSet::Outcome::kError, {}, {}, "bad flag syntax: -=a"},
};

TEST(FlagSet, Parse) {
  for (const Case& tc : kCases) {
    // Puts the row's name into failure messages, since all rows share one test.
    SCOPED_TRACE(tc.name);
    Values v;
    FlagSet fs("talvo");
    // v must hold its defaults by now, because registering copies them for the usage.
    fs.String("url", &v.url, "URL del servidor");
    fs.String("token", &v.token, "token", true);
    fs.Bool("insecure", &v.insecure, "saltar TLS");
    fs.Bool("console", &v.console, "consola");
    std::string out;
    // A wrong outcome leaves the whole test, so the rows after it don't run.
    ASSERT_EQ(fs.Parse(tc.args, &out), tc.outcome) << out;
    switch (tc.outcome) {
      case FlagSet::Outcome::kOk:
        EXPECT_EQ(v, tc.want);
        EXPECT_EQ(fs.Args(), tc.rest);
        EXPECT_EQ(out, "");
        break;
      case FlagSet::Outcome::kHelp:
        // Usage gives the same text before and after parsing, as it prints the defaults kept at
        // registration.
        EXPECT_EQ(out, fs.Usage());
        break;
      case FlagSet::Outcome::kError:
        EXPECT_EQ(out, std::string(tc.message) + "\n" + fs.Usage());
        break;
    }
  }
}

// The flags are registered out of name order to show the sorting. Three of them print no default,
// each for its own reason: token is secret, stun is empty and insecure is false.
TEST(FlagSet, UsageListsFlagsSortedWithDefaults) {
  std::string url = "wss://def/ws", token = "secreto-def", empty;
  bool off = false, on = true;
  FlagSet fs("talvo");
  fs.String("url", &url, "URL del servidor de señalización");
  fs.String("token", &token, "token de auth de servidor", true);
  fs.String("stun", &empty, "URL STUN");
  fs.Bool("insecure", &off, "saltar verificación TLS");
  fs.Bool("console", &on, "abrir una consola");
  EXPECT_EQ(fs.Usage(),
            "Usage of talvo:\n"
            "  -console\n"
            "    \tabrir una consola (default true)\n"
            "  -insecure\n"
            "    \tsaltar verificación TLS\n"
            "  -stun string\n"
            "    \tURL STUN\n"
            "  -token string\n"
            "    \ttoken de auth de servidor\n"
            "  -url string\n"
            "    \tURL del servidor de señalización (default \"wss://def/ws\")\n");
}

}  // namespace
}  // namespace talvo::app
