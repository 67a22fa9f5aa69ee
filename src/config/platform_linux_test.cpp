#include <gtest/gtest.h>
#include <sys/stat.h>

#include "config/config.h"
#include "config/folders.h"
#include "config/platform.h"
#include "config/test_util.h"

namespace talvo::config {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

struct DirCase {
  const char* appdata;
  const char* xdg;
  const char* home;
  const char* want;  // nullptr: an error
};

const DirCase kAppDataCases[] = {
    {"/a/appdata", "/x/config", "/home/u", "/a/appdata"},
    {nullptr, "/x/config", "/home/u", "/x/config"},
    {"", "/x/config", "/home/u", "/x/config"},
    {nullptr, "relative/config", "/home/u", "/home/u/.config"},
    {nullptr, nullptr, "/home/u", "/home/u/.config"},
    {nullptr, nullptr, nullptr, nullptr},
};

std::optional<std::string> opt(const char* v) { return v ? std::optional<std::string>(v) : std::nullopt; }

TEST(Folders, AppDataDir) {
  for (const DirCase& tc : kAppDataCases) {
    ScopedEnv a("APPDATA", opt(tc.appdata)), x("XDG_CONFIG_HOME", opt(tc.xdg)), h("HOME", opt(tc.home));
    auto got = AppDataDir();
    if (!tc.want) {
      EXPECT_FALSE(got);
      continue;
    }
    ASSERT_TRUE(got) << got.error().text();
    EXPECT_EQ(*got, tc.want);
  }
}

TEST(Folders, ProfileDir) {
  {
    ScopedEnv p("USERPROFILE", "/perfil"), h("HOME", "/home/u");
    EXPECT_EQ(ProfileDir().value(), "/perfil");
  }
  {
    ScopedEnv p("USERPROFILE", std::nullopt), h("HOME", "/home/u");
    EXPECT_EQ(ProfileDir().value(), "/home/u");
  }
  ScopedEnv p("USERPROFILE", std::nullopt), h("HOME", std::nullopt);
  EXPECT_FALSE(ProfileDir());
}

mode_t modeOf(const std::string& path) {
  struct stat st;
  EXPECT_EQ(stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 07777;
}

TEST(Files, ModesOfFolderSettingsAndKey) {
  TempDir dir;
  ScopedEnv a("APPDATA", dir.str() + "/roaming");
  mode_t old = umask(022);
  Config c;
  c.token = "tok";
  ASSERT_TRUE(Save(c));
  umask(old);
  EXPECT_EQ(modeOf(dir.str() + "/roaming"), 0755u);
  EXPECT_EQ(modeOf(dir.str() + "/roaming/Talvo"), 0755u);
  EXPECT_EQ(modeOf(dir.str() + "/roaming/Talvo/config.json"), 0600u);
  EXPECT_EQ(modeOf(dir.str() + "/roaming/Talvo/secrets.key"), 0600u);
}

TEST(Secret, MissingKeyFileIsAnError) {
  TempDir dir;
  auto stored = platform::ProtectSecret("tok", dir.str());
  ASSERT_TRUE(stored);
  std::filesystem::remove(dir.path() / "secrets.key");
  auto r = platform::UnprotectSecret(*stored, dir.str());
  ASSERT_FALSE(r);
}

}  // namespace
}  // namespace talvo::config
