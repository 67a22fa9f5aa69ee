#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <future>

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

// A value stored protected is never read as plain, wherever it was damaged:
// one character changed, lost or added at any position is an error, so Load
// fails instead of taking the damaged text as a token and sealing it anew.
TEST(Secret, DamageAtAnyPositionIsNeverReadAsPlain) {
  TempDir dir;
  auto stored = platform::ProtectSecret("tok-abc-123", dir.str());
  ASSERT_TRUE(stored);
  const std::string& v = *stored;
  auto readsPlain = [&](const std::string& damaged) {
    auto r = platform::UnprotectSecret(damaged, dir.str());
    return r && (!r->has_value() || **r != "tok-abc-123");
  };
  size_t cases = 0;
  for (size_t i = 0; i < v.size(); i++) {
    for (char c : {'A', 'z', '!', '/'}) {
      if (v[i] == c) continue;
      std::string changed = v;
      changed[i] = c;
      EXPECT_FALSE(readsPlain(changed)) << "changed at " << i << " to " << c;
      cases++;
    }
    EXPECT_FALSE(readsPlain(v.substr(0, i) + v.substr(i + 1))) << "lost at " << i;
    EXPECT_FALSE(readsPlain(v.substr(0, i) + "x" + v.substr(i))) << "added at " << i;
  }
  EXPECT_GT(cases, 3 * v.size());
  // Two characters changed in the head still count as protected.
  std::string two = v;
  two[0] = 'x';
  two[5] = 'x';
  EXPECT_FALSE(readsPlain(two));
  // The undamaged value reads back.
  auto r = platform::UnprotectSecret(v, dir.str());
  ASSERT_TRUE(r && r->has_value());
  EXPECT_EQ(**r, "tok-abc-123");
}

// A settings file that is not a regular file is refused at once with the
// load's error, never waited on (a FIFO would block until a writer came).
TEST(Files, LoadRefusesASettingsFileThatIsNotARegularFile) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> make;
  };
  const Case kCases[] = {
      {"FIFO", [](const std::filesystem::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
      {"folder", [](const std::filesystem::path& p) { std::filesystem::create_directory(p); }},
      {"device", [](const std::filesystem::path& p) { std::filesystem::create_symlink("/dev/zero", p); }},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    ScopedEnv appdata("APPDATA", dir.str());
    const auto file = dir.path() / "Talvo" / "config.json";
    std::filesystem::create_directories(file.parent_path());
    c.make(file);
    auto done = std::async(std::launch::async, [] { return Load(); });
    if (done.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
      ADD_FAILURE() << "Load is still waiting";
      // Lets a blocked open go on, so the test ends.
      int fd = ::open(file.c_str(), O_WRONLY | O_NONBLOCK);
      if (fd >= 0) ::close(fd);
    }
    LoadResult r = done.get();
    ASSERT_FALSE(r.status);
    EXPECT_EQ(r.status.error().text(), "open " + file.string() + ": no es un fichero normal");
    EXPECT_EQ(std::filesystem::symlink_status(file).type(),
              std::string(c.name) == "device" ? std::filesystem::file_type::symlink
              : std::string(c.name) == "FIFO" ? std::filesystem::file_type::fifo
                                              : std::filesystem::file_type::directory);
  }
}

// Load refuses a damaged protected token and leaves the file as it was.
TEST(Secret, LoadRefusesADamagedProtectedToken) {
  TempDir dir;
  ScopedEnv appdata("APPDATA", dir.str());
  Config c;
  c.self_id = "123456789";
  c.token = "tok-abc-123";
  ASSERT_TRUE(Save(c));
  auto path = Path();
  ASSERT_TRUE(path);
  auto text = platform::ReadFile(*path);
  ASSERT_TRUE(text && *text);
  std::string file = **text;
  const auto at = file.find("\"token\": \"") + 10;
  file[at + 3] = '!';  // inside the head of the stored value
  ASSERT_TRUE(platform::WriteFilePrivate(*path, file));
  auto got = Load();
  EXPECT_FALSE(got.status);
  auto after = platform::ReadFile(*path);
  ASSERT_TRUE(after && *after);
  EXPECT_EQ(**after, file);
}

}  // namespace
}  // namespace talvo::config
