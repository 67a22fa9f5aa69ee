// talvo-fake-installer: stands in for the release installer in tests. It
// appends its parameters, separated by blanks, as one line to the file that
// TALVO_FAKE_INSTALLER_LOG names, and exits with 0.
#include <cstdio>
#include <cstdlib>
#include <string>

int main(int argc, char** argv) {
  // The log may lie in a profile folder outside the ANSI code page.
#ifdef _WIN32
  const wchar_t* log = _wgetenv(L"TALVO_FAKE_INSTALLER_LOG");
#else
  const char* log = std::getenv("TALVO_FAKE_INSTALLER_LOG");
#endif
  if (!log || !*log) return 2;
  std::string line;
  for (int i = 1; i < argc; ++i) line += (i > 1 ? " " : "") + std::string(argv[i]);
  line += "\n";
#ifdef _WIN32
  std::FILE* f = _wfopen(log, L"ab");
#else
  std::FILE* f = std::fopen(log, "ab");
#endif
  if (!f) return 3;
  std::fwrite(line.data(), 1, line.size(), f);
  return std::fclose(f) == 0 ? 0 : 4;
}
