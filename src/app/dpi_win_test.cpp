#include "app/dpi.h"

#include <gtest/gtest.h>
#include <windows.h>

#include <string>

#include "base/path.h"

namespace talvo::app {
namespace {

// The manifest resource (type 24, id 1) of an executable; empty when it has none.
std::string manifestOf(std::string exe) {
  if (exe.starts_with("/")) exe = "Z:" + exe;  // a path of the build machine, through Wine's drive
  HMODULE m = LoadLibraryExW(base::Wide(exe).c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
  if (!m) return {};
  std::string text;
  if (HRSRC r = FindResourceW(m, MAKEINTRESOURCEW(1), MAKEINTRESOURCEW(24))) {
    HGLOBAL g = LoadResource(m, r);
    const char* p = static_cast<const char*>(LockResource(g));
    if (p) text.assign(p, SizeofResource(m, r));
  }
  FreeLibrary(m);
  return text;
}

TEST(Dpi, ProgramDeclaresPerMonitorV2InItsManifest) {
  const std::string m = manifestOf(TALVO_PROGRAM);
  ASSERT_FALSE(m.empty()) << "no manifest in " << TALVO_PROGRAM;
  EXPECT_NE(m.find("<dpiAwareness xmlns=\"http://schemas.microsoft.com/SMI/2016/WindowsSettings\">PerMonitorV2, "
                   "PerMonitor</dpiAwareness>"),
            std::string::npos)
      << m;
  // Older systems read only dpiAware.
  EXPECT_NE(m.find("<dpiAware xmlns=\"http://schemas.microsoft.com/SMI/2005/WindowsSettings\">true/pm</dpiAware>"),
            std::string::npos)
      << m;
}

// This test program has no manifest: the process call makes it per-monitor
// aware (Wine accepts per-monitor but not v2), and a second call keeps that.
TEST(Dpi, ProcessCallIsTheFallback) {
  declareDpiAwareness();
  EXPECT_EQ(processDpiAwareness(), 2);
  declareDpiAwareness();
  EXPECT_EQ(processDpiAwareness(), 2);
}

}  // namespace
}  // namespace talvo::app
