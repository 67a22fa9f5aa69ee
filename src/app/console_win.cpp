#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>

#include "app/console.h"
#include "base/format.h"
#include "base/log.h"

namespace talvo::app {

base::Status attachConsole() {
  if (!AllocConsole()) AttachConsole(ATTACH_PARENT_PROCESS);  // a console exists already

  HANDLE out = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                           OPEN_EXISTING, 0, nullptr);
  if (out == INVALID_HANDLE_VALUE) return base::Fail(base::Errorf("open CONOUT$: error %d", GetLastError()));
  // The C streams write through descriptors 1 and 2, which take copies of the
  // handle (with its read access, which console calls need). Binary mode: the
  // bytes reach the console unchanged, and the console reads them as UTF-8.
  int fd = _open_osfhandle(reinterpret_cast<intptr_t>(out), _O_BINARY);
  if (fd < 0) {
    CloseHandle(out);
    return base::Fail("open CONOUT$: no se pudo asociar la salida estándar");
  }
  std::fflush(stdout);
  std::fflush(stderr);
  if (_dup2(fd, 1) != 0 || _dup2(fd, 2) != 0) {
    _close(fd);
    return base::Fail("open CONOUT$: no se pudo asociar la salida estándar");
  }
  SetStdHandle(STD_OUTPUT_HANDLE, out);
  SetStdHandle(STD_ERROR_HANDLE, out);
  SetConsoleOutputCP(CP_UTF8);
  _setmode(1, _O_BINARY);
  _setmode(2, _O_BINARY);
  // A buffered stream hands the console whole lines (the logger flushes after
  // each one): a UTF-8 character split over two writes would show as garbage.
  std::setvbuf(stderr, nullptr, _IOFBF, 1 << 14);
  base::SetLogFile(stderr);
  return {};
}

void releaseOwnConsole() {
  HWND window = GetConsoleWindow();
  if (!window) return;
  DWORD owner = 0;
  GetWindowThreadProcessId(window, &owner);
  // Where a console host owns the window (Wine), the console is this
  // process's alone when no other process is attached to it.
  DWORD attached[2];
  bool alone = GetConsoleProcessList(attached, 2) == 1;
  if (owner == GetCurrentProcessId() || alone) FreeConsole();
}

}  // namespace talvo::app
