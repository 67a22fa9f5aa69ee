// The first part of the program's start-up: environment switches, settings,
// command line, console, shared cancellation context and host password.
#pragma once

#include <expected>
#include <functional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace talvo::app {

// Process-wide switches read from the environment before anything else.
struct EnvSwitches {
  std::string dump_dir;  // TALVO_DUMP; empty: no debug dumps
  bool perf = false;     // TALVO_PERF not empty: the receiver performance report
};

EnvSwitches readEnvSwitches();

// The values of the ten command-line flags; each defaults to its setting.
struct Flags {
  std::string url;
  std::string token;
  bool insecure = false;
  bool relay = false;
  std::string stun;
  std::string turn;
  std::string turn_user;
  std::string turn_cred;
  std::string panel;
  bool console = false;
};

struct Startup {
  EnvSwitches env;
  config::Config cfg;  // the application's copy: `panel_url` and `console` from the flags
  std::string config_path;
  Flags flags;
  std::stop_source ctx;  // cancelled at shutdown
  std::string password;  // the host password
  bool one_time_password = false;
};

// What start-up calls outside itself; tests replace them.
struct StartupHooks {
  std::function<base::Status()> attach_console;
  // Receives the usage and the messages about the command line; `error`
  // for a bad command line.
  std::function<void(std::string_view text, bool error)> usage_out;
  // Receives the text of a fatal start-up error (its log line) for the user.
  std::function<void(std::string_view)> fatal_out;
};

StartupHooks defaultStartupHooks();

// Runs start-up steps 1 to 7 with the arguments after the program name. When
// the process is to end instead (bad settings: 1; bad command line: 2;
// help: 0), returns that exit code, with the reason logged or printed.
std::expected<Startup, int> Start(const std::string& program, const std::vector<std::string>& args,
                                  const StartupHooks& hooks = defaultStartupHooks());

}  // namespace talvo::app
