/*
 * Turns the environment, the settings file and the arguments into one Startup value, or into the
 * exit code the process should end with. Settings load before the command line is parsed because
 * they supply the flags' defaults, so a damaged settings file ends the start with 1 even for "-h".
 * Everything visible to the user goes through the hooks, which lets tests capture it.
 */
#include "app/startup.h"

#include <cstdlib>

#include "app/console.h"
#include "app/flags.h"
#include "base/log.h"
#include "base/path.h"

namespace talvo::app {

EnvSwitches readEnvSwitches() {
  EnvSwitches e;
  e.dump_dir = base::GetEnv("TALVO_DUMP").value_or("");
  // Any text that is not empty turns the switch on, so "0" does too.
  if (const char* v = std::getenv("TALVO_PERF")) e.perf = *v != '\0';
  return e;
}

StartupHooks defaultStartupHooks() {
  StartupHooks h;
  h.attach_console = attachConsole;
  h.usage_out = showUsage;
  h.fatal_out = tellFatal;
  return h;
}

// The caller must set `usage_out` and `attach_console`; only `fatal_out` is tested for being empty
// before its call.
std::expected<Startup, int> Start(const std::string& program, const std::vector<std::string>& args,
                                  const StartupHooks& hooks) {
  Startup s;
  // 1. Environment switches.
  s.env = readEnvSwitches();

  // 2. Settings.
  config::LoadResult loaded = config::Load();
  if (!loaded.status) {
    const std::string line = base::Sprintf("config: %v", loaded.status.error());
    base::LogLine(line);
    if (hooks.fatal_out) hooks.fatal_out(line);
    return std::unexpected(1);
  }
  s.cfg = std::move(loaded.config);
  s.config_path = std::move(loaded.path);
  base::Logf("config: %s", s.config_path);

  // 3. Command line, every default the loaded setting.
  Flags& f = s.flags;
  // The values go in by position and must follow the field order of Flags: swapping two strings
  // there would still compile. They are set before the flags are registered, since FlagSet gets
  // only pointers and no separate defaults.
  f = {s.cfg.server_url, s.cfg.token,     s.cfg.insecure,  s.cfg.relay,     s.cfg.stun,
       s.cfg.turn,       s.cfg.turn_user, s.cfg.turn_cred, s.cfg.panel_url, s.cfg.console};
  FlagSet fs(program);
  fs.String("url", &f.url, "URL del servidor de señalización");
  fs.String("token", &f.token, "token de auth de servidor", /*secret=*/true);
  fs.Bool("insecure", &f.insecure, "saltar verificación TLS");
  fs.Bool("relay", &f.relay, "forzar iceTransportPolicy: relay");
  fs.String("stun", &f.stun, "URL STUN");
  fs.String("turn", &f.turn, "URL TURN/coturn");
  fs.String("turn-user", &f.turn_user, "usuario TURN");
  fs.String("turn-cred", &f.turn_cred, "credencial TURN", /*secret=*/true);
  fs.String("panel", &f.panel, "URL base del panel para el alta por código");
  fs.Bool("console", &f.console, "abrir una ventana de consola con el log (diagnóstico)");
  std::string out;
  switch (fs.Parse(args, &out)) {
    case FlagSet::Outcome::kOk:
      break;
    case FlagSet::Outcome::kHelp:
      hooks.usage_out(out, false);
      return std::unexpected(0);
    case FlagSet::Outcome::kError:
      hooks.usage_out(out, true);
      return std::unexpected(2);
  }

  // 4. Only the panel address and the console switch enter the settings copy.
  s.cfg.panel_url = config::normalizePanelURL(f.panel);
  s.cfg.console = f.console;

  // 5. Console window for the log.
  if (f.console) {
    // A console that can't be opened is no reason to end the start. The settings path was logged
    // before this console existed, so the success line repeats it.
    if (auto st = hooks.attach_console(); !st)
      base::Logf("no se pudo abrir la consola de log: %v", st.error());
    else
      base::Logf("consola de log activada · config: %s", s.config_path);
  }

  // 6. The shared cancellation context is s.ctx, fresh and not cancelled.

  // 7. Host password.
  if (!s.cfg.unattended_password.empty()) {
    // A fixed password leaves `one_time_password` false, which is how callers tell the two kinds
    // apart.
    s.password = s.cfg.unattended_password;
  } else {
    s.password = config::NewOTP();
    s.one_time_password = true;
  }
  return s;
}

}  // namespace talvo::app
