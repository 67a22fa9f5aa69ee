#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "tests/support/scratch.h"
#include "update/install.h"

namespace talvo::update {
namespace {

namespace fs = std::filesystem;
using testsupport::readFile;
using namespace std::chrono_literals;

// The stand-in installer, built on the Linux side of the file system.
fs::path standIn() {
  std::string p = TALVO_FAKE_INSTALLER;
  // An absolute Unix path gets the drive that Wine maps to the Linux root: "/b/x.exe" becomes
  // "Z:/b/x.exe".
  if (p.starts_with("/")) p = "Z:" + p;
  return fs::path(p);
}

TEST(Instalar, StartsTheInstallerSilently) {
  testsupport::TempDir tmp;
  fs::path installer = tmp.path() / "Talvo-Setup-1.0.15.exe";
  fs::copy_file(standIn(), installer);
  fs::path log = tmp.path() / "installer.log";
  // Set before the start, because a child process takes its environment when it is created.
  testsupport::ScopedEnv env("TALVO_FAKE_INSTALLER_LOG", tmp.str() + "\\installer.log");

  auto st = Instalar(tmp.str() + "\\Talvo-Setup-1.0.15.exe");
  ASSERT_TRUE(st) << st.error().text();
  // Instalar does not wait for the process, so the log is polled for up to 10 s.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (std::chrono::steady_clock::now() < deadline && readFile(log).empty()) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(readFile(log), "/VERYSILENT /SUPPRESSMSGBOXES /NORESTART\n");
  EXPECT_TRUE(fs::exists(installer));
}

TEST(Instalar, Failures) {
  testsupport::TempDir tmp;
  auto missing = Instalar(tmp.str() + "\\missing.exe");
  ASSERT_FALSE(missing);
  // ShellExecuteW's ERROR_FILE_NOT_FOUND.
  EXPECT_EQ(missing.error().text(), "update: no se pudo lanzar el instalador (código 2; ¿UAC cancelado?)");

  // The explicit length 3 keeps the NUL and the "b"; from the literal alone the string would end
  // at "a".
  auto nul = Instalar(std::string("a\0b", 3));
  ASSERT_FALSE(nul);
  EXPECT_EQ(nul.error().text(), "invalid argument");
}

}  // namespace
}  // namespace talvo::update
