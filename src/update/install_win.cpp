/*
 * Starts the installer through the shell and turns a start that fails into a Status with a
 * message.
 */
#include <windows.h>

#include <string>

#include "base/format.h"
#include "base/path.h"
#include "update/install.h"

namespace talvo::update {

base::Status Instalar(const std::string& ruta) {
  // "runas" makes Windows ask for elevation.
  auto h = base::ShellExecuteUTF8("runas", ruta, kInstallerParams);
  if (!h) {
    // The error is recognised by its text, so that wording must stay in step with base; a path
    // holding a NUL byte ends here.
    if (h.error().text() == "invalid argument") return base::Fail(h.error());
    return base::Fail(base::Errorf("update: no se pudo lanzar el instalador (código %d; ¿UAC cancelado?)",
                                   static_cast<int>(GetLastError())));
  }
  // The shell's result is a number, not a real handle: 33 or more means started, while 2 becomes
  // "código 2" below.
  if (*h > 32) return {};
  return base::Fail(
      base::Errorf("update: no se pudo lanzar el instalador (código %d; ¿UAC cancelado?)", static_cast<int64_t>(*h)));
}

}  // namespace talvo::update
