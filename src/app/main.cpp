// talvo: the remote-desktop program's entry point.
#include <string>
#include <vector>

#include "app/console.h"
#include "app/dpi.h"
#include "app/startup.h"
#include "base/log.h"
#ifdef TALVO_WHOLE_PROGRAM
#include "app/assembly/run.h"
#endif

int main(int argc, char** argv) {
  using namespace talvo;
  app::declareDpiAwareness();
  app::releaseOwnConsole();
  // A fatal error ends the process where the user may not see the log.
  base::SetFatalNotice(app::tellFatal);
  const std::vector<std::string> line = app::commandLine(argc, argv);
  std::vector<std::string> args;
  if (line.size() > 1) args.assign(line.begin() + 1, line.end());
  auto started = app::Start(line.empty() ? "talvo" : line.front(), args);
  if (!started) return started.error();
  app::Startup& s = *started;
#ifdef TALVO_WHOLE_PROGRAM
  const int code = app::assembly::Run(s);
#else
  // This build holds only the start-up.
  base::Logf("id: %s · nombre: %q", s.cfg.self_id, s.cfg.name);
  const int code = 0;
#endif
  s.ctx.request_stop();
  return code;
}
