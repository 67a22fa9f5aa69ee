/*
 * Runs Start against a temporary settings folder and checks the values, log lines, usage texts and
 * exit codes it gives. The fixture points APPDATA at that folder and replaces the three hooks with
 * recorders, so no console or message box opens. A test writes its settings first if it needs any,
 * calls start(), then reads the result beside what the recorders kept.
 */
#include "app/startup.h"

#include <gtest/gtest.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "base/log.h"
#include "config/test_util.h"

namespace talvo::app {
namespace {

using config::testing::ScopedEnv;
using config::testing::TempDir;
using testsupport::readFile;

// Start-up in a settings folder of its own, with the log, the usage and the
// console calls captured.
class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The first 20 characters of each line stand before the message and are cut, so tests compare
    // from "config: " on. The closing newline stays. A line shorter than 20 characters would make
    // substr throw.
    base::SetLogSink([this](std::string_view l) { log_.emplace_back(l.substr(20)); });
    hooks_.attach_console = [this]() -> base::Status {
      attached_++;
      return console_result_;
    };
    hooks_.usage_out = [this](std::string_view t, bool error) {
      usage_ += t;
      usageErrors_.push_back(error);
    };
    hooks_.fatal_out = [this](std::string_view t) { fatal_.emplace_back(t); };
  }
  // The sink holds a pointer to this fixture, so it must be gone before the fixture is destroyed.
  void TearDown() override { base::SetLogSink(nullptr); }

  std::filesystem::path file() const { return dir_.path() / "Talvo" / "config.json"; }
  void writeSettings(const std::string& text) {
    std::filesystem::create_directories(file().parent_path());
    std::ofstream(file(), std::ios::binary) << text;
  }
  // The program name is fixed, which is why the usage is expected to begin with "Usage of talvo:".
  std::expected<Startup, int> start(std::vector<std::string> args) { return Start("talvo", args, hooks_); }

  // Must stay declared before `appdata_`, whose initializer reads the folder's path from it.
  TempDir dir_;
  ScopedEnv appdata_{"APPDATA", dir_.str()};
  StartupHooks hooks_;
  std::vector<std::string> log_;
  std::string usage_;
  std::vector<bool> usageErrors_;     // the error flag of each usage shown
  std::vector<std::string> fatal_;    // the texts told to the user
  int attached_ = 0;
  // Left as it is, it stands for a console that opened; a test assigns a failure to take the other
  // path.
  base::Status console_result_;
};

TEST_F(StartupTest, EveryValueDefaultsToTheSettings) {
  writeSettings(R"({"server_url": "wss://a/ws", "token": "tok", "insecure": true, "relay": true,
      "stun": "stun:s:3478", "turn": "turn:t:3478", "turn_user": "u", "turn_cred": "c",
      "panel_url": "https://p", "unattended_password": "fija-123"})");
  auto s = start({});
  ASSERT_TRUE(s) << usage_;
  // Filled by position in the field order of Flags: the two `true` values are `insecure` and
  // `relay`, and the last `false` is `console`.
  const Flags want{"wss://a/ws", "tok", true, true, "stun:s:3478", "turn:t:3478", "u", "c", "https://p", false};
  EXPECT_EQ(s->flags.url, want.url);
  EXPECT_EQ(s->flags.token, want.token);
  EXPECT_EQ(s->flags.insecure, want.insecure);
  EXPECT_EQ(s->flags.relay, want.relay);
  EXPECT_EQ(s->flags.stun, want.stun);
  EXPECT_EQ(s->flags.turn, want.turn);
  EXPECT_EQ(s->flags.turn_user, want.turn_user);
  EXPECT_EQ(s->flags.turn_cred, want.turn_cred);
  EXPECT_EQ(s->flags.panel, want.panel);
  EXPECT_FALSE(s->flags.console);
  // The settings leave `console` out, so its default of false must keep the hook from being
  // called.
  EXPECT_EQ(attached_, 0);
  EXPECT_EQ(s->password, "fija-123");
  EXPECT_FALSE(s->one_time_password);
  EXPECT_FALSE(s->ctx.stop_requested());
  ASSERT_FALSE(log_.empty());
  EXPECT_EQ(log_[0], "config: " + s->config_path + "\n");
}

TEST_F(StartupTest, FlagsActForThisRunOnlyExceptPanelAndConsole) {
  auto s = start({"-url", "wss://otro/ws", "--panel", " panel.example.com/ ", "-console", "-turn-cred=x"});
  ASSERT_TRUE(s) << usage_;
  EXPECT_EQ(s->flags.url, "wss://otro/ws");
  EXPECT_EQ(s->flags.turn_cred, "x");
  EXPECT_EQ(s->cfg.server_url, config::kDefaultServerURL);
  EXPECT_EQ(s->cfg.turn_cred, "");
  EXPECT_EQ(s->cfg.panel_url, "https://panel.example.com");
  EXPECT_TRUE(s->cfg.console);
  EXPECT_EQ(attached_, 1);
  EXPECT_EQ(log_.back(), "consola de log activada · config: " + s->config_path + "\n");
  // Nothing of it is saved by the start-up itself.
  nlohmann::json doc = nlohmann::json::parse(readFile(file()));
  // No settings were written by this test, so the file read here came from loading. It must hold
  // the defaults, even for the panel and console values that changed in the copy in memory.
  EXPECT_EQ(doc["server_url"], config::kDefaultServerURL);
  EXPECT_EQ(doc["panel_url"], config::kDefaultPanelURL);
  EXPECT_EQ(doc["console"], false);
}

TEST_F(StartupTest, ConsoleFailureIsLoggedAndStartUpGoesOn) {
  writeSettings(R"({"console": true})");
  console_result_ = base::Fail("sin consola");
  auto s = start({});
  ASSERT_TRUE(s);
  // The hook must have been tried once, and the result still holds a value: the failure costs a
  // log line and nothing more.
  EXPECT_EQ(attached_, 1);
  EXPECT_EQ(log_.back(), "no se pudo abrir la consola de log: sin consola\n");
}

TEST_F(StartupTest, OneTimePasswordWithoutAFixedOne) {
  auto a = start({});
  auto b = start({});
  ASSERT_TRUE(a && b);
  EXPECT_TRUE(a->one_time_password);
  // regex_match covers the whole text, so exactly six digits pass, leading zeros included. The two
  // passwords are not compared with each other, since two random ones may be equal.
  EXPECT_TRUE(std::regex_match(a->password, std::regex("[0-9]{6}"))) << a->password;
  EXPECT_TRUE(std::regex_match(b->password, std::regex("[0-9]{6}"))) << b->password;
  // The second start must find the identity the first one saved instead of making a new one.
  EXPECT_EQ(a->cfg.self_id, b->cfg.self_id);
}

TEST_F(StartupTest, HelpPrintsEveryFlagAndEndsWithZero) {
  // Both values become flag defaults, which the usage would print if their flags were not
  // registered as secret.
  writeSettings(R"({"token": "tok-secreto", "turn_cred": "cred-secreta"})");
  auto s = start({"-h"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), 0);
  EXPECT_TRUE(usage_.starts_with("Usage of talvo:\n")) << usage_;
  EXPECT_EQ(usageErrors_, std::vector<bool>{false});
  for (const char* text :
       {"-url string", "URL del servidor de señalización", "-token string", "token de auth de servidor", "-insecure",
        "saltar verificación TLS", "-relay", "forzar iceTransportPolicy: relay", "-stun string", "URL STUN",
        "-turn string", "URL TURN/coturn", "-turn-user string", "usuario TURN", "-turn-cred string",
        "credencial TURN", "-panel string", "URL base del panel para el alta por código", "-console",
        "abrir una ventana de consola con el log (diagnóstico)"})
    EXPECT_NE(usage_.find(text), std::string::npos) << text;
  // Secrets never show as defaults.
  EXPECT_EQ(usage_.find("tok-secreto"), std::string::npos);
  EXPECT_EQ(usage_.find("cred-secreta"), std::string::npos);
  // An ordinary flag does show its default, in quotes, so the missing secrets above are not
  // explained by defaults being left out altogether.
  EXPECT_NE(usage_.find(std::string("(default \"") + config::kDefaultPanelURL + "\")"), std::string::npos);
}

TEST_F(StartupTest, BadCommandLineEndsWithTwo) {
  auto s = start({"-nope"});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), 2);
  EXPECT_TRUE(usage_.starts_with("flag provided but not defined: -nope\nUsage of talvo:\n")) << usage_;
  EXPECT_EQ(usageErrors_, std::vector<bool>{true});
  // A bad command line is told through the usage hook alone; calling the fatal hook as well would
  // tell the user twice.
  EXPECT_TRUE(fatal_.empty());
}

TEST_F(StartupTest, DamagedSettingsEndWithOneAndStayAsTheyWere) {
  writeSettings(R"({"self_id": "123)");
  auto s = start({});
  ASSERT_FALSE(s);
  EXPECT_EQ(s.error(), 1);
  // Exactly one line: Start returns before it logs the settings path.
  ASSERT_EQ(log_.size(), 1u);
  auto u8 = file().u8string();
  const std::string path(u8.begin(), u8.end());
  EXPECT_TRUE(log_[0].starts_with("config: config " + path + " corrupta: ")) << log_[0];
  // The user is told the same text (a message box on Windows).
  EXPECT_EQ(fatal_, std::vector<std::string>{log_[0].substr(0, log_[0].size() - 1)});
  // The damaged text must survive byte for byte, not be replaced by defaults.
  EXPECT_EQ(readFile(file()), R"({"self_id": "123)");
}

}  // namespace
}  // namespace talvo::app
