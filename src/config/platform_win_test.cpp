// The Windows layer under the settings file, run under Wine in CI.
#include <windows.h>
#include <gtest/gtest.h>

#include "base/base64.h"
#include "base/path.h"
#include "config/folders.h"
#include "config/platform.h"
#include "config/test_util.h"

namespace talvo::config {
namespace {

using testing::ScopedEnv;
using testing::TempDir;

// The inner block ends the first override before the second begins, so the fallback is tried with
// the variable absent and not with the sample path still set.
TEST(Folders, AppDataFromTheEnvironmentElseTheKnownFolder) {
  {
    ScopedEnv a("APPDATA", "C:\\datos\\roaming");
    EXPECT_EQ(AppDataDir().value(), "C:\\datos\\roaming");
  }
  ScopedEnv a("APPDATA", std::nullopt);
  auto dir = AppDataDir();
  ASSERT_TRUE(dir) << dir.error().text();
  EXPECT_FALSE(dir->empty());
  DWORD attr = GetFileAttributesW(base::Wide(*dir).c_str());
  // A failed call returns INVALID_FILE_ATTRIBUTES, which has every bit set, the directory bit
  // included; without this assertion the next check would pass for a missing folder.
  ASSERT_NE(attr, INVALID_FILE_ATTRIBUTES) << *dir;
  EXPECT_TRUE(attr & FILE_ATTRIBUTE_DIRECTORY);
}

TEST(Folders, ProfileFromTheEnvironmentElseTheKnownFolder) {
  {
    ScopedEnv p("USERPROFILE", "C:\\Users\\ana");
    EXPECT_EQ(ProfileDir().value(), "C:\\Users\\ana");
  }
  ScopedEnv p("USERPROFILE", std::nullopt);
  auto dir = ProfileDir();
  ASSERT_TRUE(dir) << dir.error().text();
  DWORD attr = GetFileAttributesW(base::Wide(*dir).c_str());
  ASSERT_NE(attr, INVALID_FILE_ATTRIBUTES) << *dir;
  EXPECT_TRUE(attr & FILE_ATTRIBUTE_DIRECTORY);
}

TEST(Folders, NonAsciiPathsReachTheFileSystem) {
  TempDir dir;
  const std::string sub = platform::JoinPath(dir.str(), "Año ñandú");
  ASSERT_TRUE(platform::MakeDirs(sub));
  const std::string file = platform::JoinPath(sub, "config.json");
  ASSERT_TRUE(platform::WriteFilePrivate(file, "{}"));
  // The u8 literal is taken as UTF-8, and the path is built without platform::JoinPath, so a name
  // garbled on its way to the disk would not be found here.
  EXPECT_TRUE(std::filesystem::exists(dir.path() / std::filesystem::path(u8"Año ñandú") / "config.json"));
}

TEST(Secret, ProtectedWithTheUsersDataProtection) {
  auto stored = platform::ProtectSecret("tok-abc-123", "");
  ASSERT_TRUE(stored) << stored.error().text();
  auto blob = base::Base64Decode(*stored);
  ASSERT_TRUE(blob);
  // Anyone with the same user's rights can open it with CryptUnprotectData.
  DATA_BLOB in{static_cast<DWORD>(blob->size()), blob->data()};
  DATA_BLOB out{};
  // Opening the blob with the system call itself, and with no entropy, shows that the stored text
  // is the Base64 of a data-protection blob with nothing added.
  ASSERT_TRUE(CryptUnprotectData(&in, nullptr, nullptr, nullptr, nullptr, 0, &out));
  EXPECT_EQ(std::string(reinterpret_cast<char*>(out.pbData), out.cbData), "tok-abc-123");
  // CryptUnprotectData allocates the output with LocalAlloc and leaves the caller to free it.
  LocalFree(out.pbData);
}

}  // namespace
}  // namespace talvo::config
