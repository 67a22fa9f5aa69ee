// Starting a downloaded installer.
#pragma once

#include <string>

#include "base/error.h"

namespace talvo::update {

// The installer's command-line parameters.
inline constexpr const char* kInstallerParams = "/VERYSILENT /SUPPRESSMSGBOXES /NORESTART";

// Starts the installer at `ruta` (UTF-8) silently with kInstallerParams and
// returns once it is started, without waiting for it. On Windows it is run
// elevated (the system asks the user); a declined prompt or a failed start is
// "update: no se pudo lanzar el instalador (código N; ¿UAC cancelado?)". On
// Linux the file is made executable and run as a child process, N being the
// errno of the failed start.
base::Status Instalar(const std::string& ruta);

}  // namespace talvo::update
