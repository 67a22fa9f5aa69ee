/*
 * Passes the path that the download returns on to verification and then to the installer start,
 * and gives back the first failure as a status text ready to show.
 */
#include "app/update/update_task.h"

#include "app/update/update_text.h"

namespace talvo::app {

base::Status runUpdateTask(std::stop_token ctx, const update::Checker& checker, const update::Release& rel,
                           const update::ProgressFunc& progress, const std::function<void()>& verified) {
  auto folder = updatesDir();
  if (!folder) return base::Fail("preparando carpeta de descarga: " + folder.error().text());
  auto path = checker.Descargar(ctx, rel, *folder, progress);
  if (!path) return base::Fail("descarga: " + path.error().text());
  // Once the program is closing, nothing is verified or started any more.
  if (ctx.stop_requested()) return base::Fail("descarga: cancelada");
  if (auto st = update::Verificar(*path, rel); !st) return base::Fail(st.error().text());
  // A stop requested while verification ran is caught here, before `verified` is called or the
  // installer is started.
  if (ctx.stop_requested()) return base::Fail("descarga: cancelada");
  if (verified) verified();
  if (auto st = update::Instalar(*path); !st) return base::Fail("instalación: " + st.error().text());
  return {};
}

}  // namespace talvo::app
