#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <cerrno>
#include <string>
#include <vector>

#include "base/format.h"
#include "update/install.h"

extern char** environ;

namespace talvo::update {

base::Status Instalar(const std::string& ruta) {
  if (ruta.find('\0') != std::string::npos) return base::Fail("invalid argument");
  auto launchError = [](int code) {
    return base::Fail(base::Errorf("update: no se pudo lanzar el instalador (código %d; ¿UAC cancelado?)", code));
  };
  // The download was written without the run bit.
  struct stat st {};
  if (::stat(ruta.c_str(), &st) != 0) return launchError(errno);
  mode_t run = S_IXUSR | ((st.st_mode & S_IRGRP) ? S_IXGRP : 0) | ((st.st_mode & S_IROTH) ? S_IXOTH : 0);
  if ((st.st_mode & run) != run && ::chmod(ruta.c_str(), (st.st_mode & 07777) | run) != 0) return launchError(errno);

  std::vector<std::string> args = {ruta, "/VERYSILENT", "/SUPPRESSMSGBOXES", "/NORESTART"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  // glibc reports a failed exec here, so a file that cannot run is an error.
  int rc = ::posix_spawn(&pid, ruta.c_str(), nullptr, nullptr, argv.data(), environ);
  if (rc != 0) return launchError(rc);
  return {};
}

}  // namespace talvo::update
