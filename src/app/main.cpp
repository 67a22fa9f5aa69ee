// talvo: the remote-desktop program's entry point.
#include <string>
#include <vector>

#include "app/console.h"
#include "app/startup.h"
#include "base/log.h"

namespace {

const char* setOrEmpty(const std::string& s) { return s.empty() ? "vacío" : "definido"; }

}  // namespace

int main(int argc, char** argv) {
  using namespace talvo;
  app::releaseOwnConsole();
  std::vector<std::string> args(argv + 1, argv + argc);
  auto started = app::Start(argc > 0 ? argv[0] : "talvo", args);
  if (!started) return started.error();
  app::Startup& s = *started;

  // The rest of the start-up is not part of this program yet: say what was resolved.
  const app::Flags& f = s.flags;
  base::Logf("id: %s · nombre: %q", s.cfg.self_id, s.cfg.name);
  base::Logf("señalización: %s (insecure=%t, token %s)", f.url, f.insecure, setOrEmpty(f.token));
  base::Logf("ICE: stun=%q turn=%q turn-user=%q turn-cred %s relay=%t", f.stun, f.turn, f.turn_user,
             setOrEmpty(f.turn_cred), f.relay);
  base::Logf("panel: %s", s.cfg.panel_url);
  base::Logf("contraseña de host: %s", s.one_time_password ? "de un solo uso" : "fija");
  if (!s.env.dump_dir.empty()) base::Logf("volcados de depuración en %s", s.env.dump_dir);
  if (s.env.perf) base::LogLine("informe de rendimiento del receptor activado");

  s.ctx.request_stop();
  return 0;
}
