#include "config/config.h"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "base/log.h"
#include "base/path.h"
#include "config/platform.h"
#include "config/test_util.h"
#include "tests/support/log_capture.h"

namespace talvo::config {
namespace {

using nlohmann::json;
using testing::ScopedEnv;
using testing::TempDir;
using testsupport::LogCapture;
using testsupport::readFile;

struct PanelCase {
  const char* in;
  const char* want;
};

const PanelCase kPanelCases[] = {
    {"  panel.example.com/ ", "https://panel.example.com"},
    {"http://panel.example.com///", "http://panel.example.com"},
    {"https://panel.example.com/admin/", "https://panel.example.com/admin"},
    {"", kDefaultPanelURL},
    {" \t\n", kDefaultPanelURL},
    {"HTTPS://panel.example.com", "https://HTTPS://panel.example.com"},
    {"panel.example.com:8443", "https://panel.example.com:8443"},
    {"https://", "https:"},
};

TEST(NormalizePanelURL, Table) {
  for (const PanelCase& tc : kPanelCases) EXPECT_EQ(normalizePanelURL(tc.in), tc.want) << '"' << tc.in << '"';
}

void writeAll(const std::filesystem::path& p, const std::string& data) {
  std::filesystem::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary);
  out << data;
}

// Every test works in a settings folder of its own.
class ConfigTest : public ::testing::Test {
 protected:
  std::filesystem::path file() const { return dir_.path() / "Talvo" / "config.json"; }

  TempDir dir_;
  ScopedEnv appdata_{"APPDATA", dir_.str()};
};

TEST_F(ConfigTest, PathJoinsAppDataTalvoAndFileName) {
  auto p = Path();
  ASSERT_TRUE(p) << p.error().text();
  EXPECT_EQ(std::filesystem::path(std::u8string(p->begin(), p->end())), file());
}

TEST_F(ConfigTest, NoFileStartsFromDefaultsAndWritesThemBack) {
  LoadResult r = Load();
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_EQ(std::filesystem::path(std::u8string(r.path.begin(), r.path.end())), file());

  const Config& c = r.config;
  EXPECT_TRUE(std::regex_match(c.self_id, std::regex("[0-9]{9}"))) << c.self_id;
  EXPECT_EQ(c.fps, 30);
  EXPECT_EQ(c.cpuused, 6);
  EXPECT_EQ(c.codec, "vp9");
  EXPECT_EQ(c.quality, -2);
  EXPECT_EQ(c.sharpen, 30);
  EXPECT_TRUE(c.auto_reconnect);
  EXPECT_EQ(c.chroma444, true);
  EXPECT_EQ(c.vsync, true);
  EXPECT_EQ(c.hidpi, std::nullopt);
  EXPECT_EQ(c.host_priority_ms, 250);
  EXPECT_EQ(c.server_url, kDefaultServerURL);
  EXPECT_EQ(c.panel_url, kDefaultPanelURL);

  // The whole file: every key in order, two-space indent, no final line break.
  const std::string want = std::string("{\n") +
      "  \"self_id\": \"" + c.self_id + "\",\n"
      "  \"name\": \"\",\n"
      "  \"unattended_password\": \"\",\n"
      "  \"favorites\": null,\n"
      "  \"server_url\": \"" + kDefaultServerURL + "\",\n"
      "  \"panel_url\": \"" + kDefaultPanelURL + "\",\n"
      "  \"token\": \"\",\n"
      "  \"insecure\": false,\n"
      "  \"stun\": \"\",\n"
      "  \"turn\": \"\",\n"
      "  \"turn_user\": \"\",\n"
      "  \"turn_cred\": \"\",\n"
      "  \"relay\": false,\n"
      "  \"fps\": 30,\n"
      "  \"bitrate\": 0,\n"
      "  \"maxwidth\": 0,\n"
      "  \"cpuused\": 6,\n"
      "  \"codec\": \"vp9\",\n"
      "  \"display\": 0,\n"
      "  \"quality\": -2,\n"
      "  \"sharpen\": 30,\n"
      "  \"chroma444\": true,\n"
      "  \"vsync\": true,\n"
      "  \"dark_mode\": false,\n"
      "  \"inactivity_timeout\": 0,\n"
      "  \"auto_reconnect\": true,\n"
      "  \"console\": false,\n"
      "  \"host_priority_ms\": 250\n"
      "}";
  EXPECT_EQ(readFile(file()), want);

  // A second start keeps the identity.
  LoadResult again = Load();
  ASSERT_TRUE(again.status);
  EXPECT_EQ(again.config, c);
}

// What a file holds, what the loaded record then holds for one key, both as
// JSON ("absent": the key is not written back).
struct NormCase {
  const char* file;
  const char* key;
  const char* want;
};

const NormCase kNormCases[] = {
    {R"({"fps": 0})", "fps", "30"},
    {R"({"fps": -5})", "fps", "30"},
    {R"({"fps": 60})", "fps", "60"},
    {R"({"fps": null})", "fps", "30"},
    {R"({"sharpen": 0})", "sharpen", "30"},
    {R"({"sharpen": 250})", "sharpen", "100"},
    {R"({"sharpen": 100})", "sharpen", "100"},
    {R"({"sharpen": -1})", "sharpen", "-1"},
    {R"({"cpuused": 0})", "cpuused", "6"},
    {R"({"cpuused": -3})", "cpuused", "-3"},
    {R"({"bitrate": -1})", "bitrate", "0"},
    {R"({"bitrate": 5000})", "bitrate", "5000"},
    {R"({"codec": ""})", "codec", R"("vp9")"},
    {R"({"codec": "h264"})", "codec", R"("h264")"},
    {R"({"codec": "av1"})", "codec", R"("av1")"},
    {R"({"panel_url": "   "})", "panel_url", R"("https://panel.talvo.app")"},
    {R"({"panel_url": "panel.example.com/"})", "panel_url", R"("panel.example.com/")"},
    {R"({"auto_reconnect": false})", "auto_reconnect", "false"},
    {R"({"quality": 0})", "quality", "0"},
    {R"({"self_id": "000000042"})", "self_id", R"("000000042")"},
    {R"({"name": null})", "name", R"("")"},
    {R"({"host_priority_ms": 0})", "host_priority_ms", "0"},
    {R"({"host_priority_ms": null})", "host_priority_ms", "250"},
    {R"({})", "host_priority_ms", "250"},
    {R"({"chroma444": false})", "chroma444", "false"},
    {R"({})", "chroma444", "true"},
    {R"({"vsync": null})", "vsync", "true"},
    {R"({"hidpi": false})", "hidpi", "false"},
    {R"({})", "hidpi", "absent"},
    {R"({"allow_list": []})", "allow_list", "absent"},
    {R"({"allow_list": ["123456789"]})", "allow_list", R"(["123456789"])"},
    {R"({"favorites": []})", "favorites", "null"},
    {R"({"favorites": [{"id": "1", "alias": "casa", "mac": "ab:cd"}]})", "favorites",
     R"([{"id": "1", "alias": "casa", "mac": "ab:cd"}])"},
    {R"({"favorites": [{"alias": "", "id": "2"}]})", "favorites", R"([{"id": "2", "alias": ""}])"},
    {R"({"unknown_key": 1, "fps": 25})", "unknown_key", "absent"},
    {"null", "fps", "30"},
};

TEST_F(ConfigTest, LoadNormalisesAndWritesBack) {
  for (const NormCase& tc : kNormCases) {
    SCOPED_TRACE(std::string(tc.file) + " -> " + tc.key);
    writeAll(file(), tc.file);
    LoadResult r = Load();
    ASSERT_TRUE(r.status) << r.status.error().text();
    json written = json::parse(readFile(file()));
    if (std::string(tc.want) == "absent") {
      EXPECT_FALSE(written.contains(tc.key)) << written.dump();
    } else {
      ASSERT_TRUE(written.contains(tc.key)) << written.dump();
      EXPECT_EQ(written[tc.key], json::parse(tc.want));
    }
  }
}

TEST_F(ConfigTest, ExplicitValuesOverrideDefaults) {
  writeAll(file(), R"({"auto_reconnect": false, "quality": 0, "sharpen": -1, "cpuused": -3,
      "name": "Oficina", "display": 2, "dark_mode": true, "console": true, "maxwidth": 1280})");
  LoadResult r = Load();
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_FALSE(r.config.auto_reconnect);
  EXPECT_EQ(r.config.quality, 0);
  EXPECT_EQ(r.config.sharpen, -1);
  EXPECT_EQ(r.config.cpuused, -3);
  EXPECT_EQ(r.config.name, "Oficina");
  EXPECT_EQ(r.config.display, 2);
  EXPECT_TRUE(r.config.dark_mode);
  EXPECT_TRUE(r.config.console);
  EXPECT_EQ(r.config.maxwidth, 1280);
}

struct BadCase {
  const char* name;
  const char* file;
};

const BadCase kBadFiles[] = {
    {"cut off", R"({"self_id": "123456789", "fps": 3)"},
    {"empty file", ""},
    {"not an object", R"(["fps", 30])"},
    {"text for a number", R"({"fps": "30"})"},
    {"fraction for a number", R"({"fps": 29.97})"},
    {"number out of range", R"({"bitrate": 99999999999})"},
    {"number for a flag", R"({"relay": 1})"},
    {"object for a list", R"({"allow_list": {"a": 1}})"},
    {"text for a favourite", R"({"favorites": ["123"]})"},
    {"number for a text", R"({"name": 7})"},
};

TEST_F(ConfigTest, DamagedFileFailsAndIsLeftAsItWas) {
  for (const BadCase& tc : kBadFiles) {
    SCOPED_TRACE(tc.name);
    writeAll(file(), tc.file);
    LoadResult r = Load();
    ASSERT_FALSE(r.status);
    const std::string prefix = base::Sprintf("config %s corrupta: ", r.path);
    EXPECT_TRUE(r.status.error().text().starts_with(prefix)) << r.status.error().text();
    EXPECT_GT(r.status.error().text().size(), prefix.size());
    ASSERT_NE(r.status.error().cause(), nullptr);
    EXPECT_EQ(readFile(file()), tc.file);
  }
}

TEST_F(ConfigTest, DamageIsReportedByPlaceWithoutQuotingTheFile) {
  struct Case {
    const char* name;
    std::string file;
    std::string where;
  };
  const Case kCases[] = {
      {"stray byte after a secret", "{\n  \"name\": \"a\",\n  \"turn_cred\": \"CRED-s3cret-333\"x\n}",
       "línea 3, columna 33"},
      {"line break inside a secret", "{\n  \"turn_cred\": \"CRED-s3c\nret-333\"\n}", "línea 2, columna 25"},
      {"secret cut off", "{\"token\": \"CRED-s3cret-333", "línea 1, columna 27"},
      {"columns count characters", "{\"name\": \"año\" \"CRED-s3cret-333\"}", "línea 1, columna 32"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    writeAll(file(), c.file);
    LoadResult r = Load();
    ASSERT_FALSE(r.status);
    const std::string text = r.status.error().text();
    EXPECT_EQ(text, base::Sprintf("config %s corrupta: JSON no válido en la %s", r.path, c.where));
    for (const char* part : {"CRED", "s3c", "ret-333", "año"}) EXPECT_EQ(text.find(part), std::string::npos) << part;
    EXPECT_EQ(readFile(file()), c.file);
  }
}

TEST_F(ConfigTest, SecretsAreProtectedAtRestAndPlainInMemory) {
  // Values written by hand in the clear are accepted...
  writeAll(file(), R"({"unattended_password": "clave-fija-1", "token": "tok-abc-123",
      "turn_cred": "credencial-turn", "turn_user": "usuario"})");
  LoadResult r = Load();
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_EQ(r.config.unattended_password, "clave-fija-1");
  EXPECT_EQ(r.config.token, "tok-abc-123");
  EXPECT_EQ(r.config.turn_cred, "credencial-turn");

  // ...and written back protected, never in the clear.
  const std::string text = readFile(file());
  for (const char* secret : {"clave-fija-1", "tok-abc-123", "credencial-turn"})
    EXPECT_EQ(text.find(secret), std::string::npos) << secret;
  EXPECT_NE(text.find("\"usuario\""), std::string::npos);
  json doc = json::parse(text);
  for (const char* key : {"unattended_password", "token", "turn_cred"}) {
    ASSERT_TRUE(doc[key].is_string());
    EXPECT_TRUE(std::regex_match(doc[key].get<std::string>(), std::regex("[A-Za-z0-9+/]+=*"))) << key;
  }

  LoadResult again = Load();
  ASSERT_TRUE(again.status) << again.status.error().text();
  EXPECT_EQ(again.config, r.config);

  // An empty secret stays empty.
  Config c = again.config;
  c.token.clear();
  ASSERT_TRUE(Save(c));
  EXPECT_EQ(json::parse(readFile(file()))["token"], "");
}

// A protected value damaged anywhere fails the load with the key's name; the
// file is left as it was, so the secret is not replaced.
TEST_F(ConfigTest, ProtectedValueThatCannotBeOpenedFailsAndKeepsTheFile) {
  struct Case {
    const char* name;
    std::function<void(std::string&)> damage;
  };
  const Case kCases[] = {
      {"start: two characters changed", [](std::string& v) { v.replace(0, 2, "xy"); }},
      {"start: no Base64 over the head", [](std::string& v) { v.replace(0, 2, "!!"); }},
      {"start: first characters lost", [](std::string& v) { v.erase(0, 2); }},
      // One bit flipped in the middle of the protected blob.
      {"middle: blob altered", [](std::string& v) { v[v.size() / 2] = v[v.size() / 2] == 'A' ? 'B' : 'A'; }},
      {"middle: Base64 broken", [](std::string& v) { v[v.size() / 2] = '*'; }},
      {"end: Base64 cut", [](std::string& v) { v.pop_back(); }},
      {"end: a character added", [](std::string& v) { v += "Q"; }},
  };
  for (const char* key : {"unattended_password", "token", "turn_cred"}) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(std::string(key) + ", " + c.name);
      Config cfg;
      cfg.self_id = "123456789";
      cfg.unattended_password = "clave-fija-1";
      cfg.token = "tok-abc-123";
      cfg.turn_cred = "credencial-turn";
      ASSERT_TRUE(Save(cfg));
      json doc = json::parse(readFile(file()));
      std::string stored = doc[key].get<std::string>();
      c.damage(stored);
      doc[key] = stored;
      const std::string damaged = doc.dump(2);
      writeAll(file(), damaged);

      LoadResult r = Load();
      ASSERT_FALSE(r.status);
      EXPECT_TRUE(r.status.error().text().starts_with(base::Sprintf("config %s: no se puede leer %q: ", r.path, key)))
          << r.status.error().text();
      EXPECT_EQ(readFile(file()), damaged);
    }
  }
}

// Secrets written in the clear by hand or by an older version, in the forms
// that users and panels give them, load as they are and are saved protected.
TEST_F(ConfigTest, PlainSecretsOfEveryUsualFormLoad) {
  const std::string kPlains[] = {
      "123456",
      "contraseña de Núñez",
      "Yd8Sn5yG2qgF4m7c0uR1oXbQ3zU=",
      "q3J8vN2xLk9pQ7rT5sW1yZ0aB4cD6eF8gH2iJ4kL6mM=",
      "3f2b8c1e-9d4a-4e6b-8f1c-2a7d5e9b0c13",
      "9f86d081884c7d659a2feaa0c55ad015a3bf4f1b2b0b822cd15d6c15b0f00a08",
      "eyJhbGciOiJIUzI1NiIsInR5cCI6IkpXVCJ9.eyJzdWIiOiIxMjM0NTY3ODkifQ.SflKxwRJSMeKKF2QT4fwpMeJf36POk6yJV_adQssw5c",
      // Base64 of 48 and of 96 random bytes.
      "n+MrEinvBYlWQP5/9Hm3jBJffdfL+qAm4jTV8P3JejDWwdXMJIlsHHMg0pae9rre",
      "MkmAJiQ9G57PoV2WVUOtT+ysFYV8/R0epehT6tl6vygmWL/gyizzIRND7ecu7dQj74jzLRsYi0T0tBepd4b4zvr1Ng8T6VTRW49/QrkGDu+tl"
      "i68B1Xmmi9HXwbBWmQ9",
  };
  for (const std::string& plain : kPlains) {
    SCOPED_TRACE(plain);
    json doc = {{"unattended_password", plain}, {"token", plain}, {"turn_cred", plain}};
    writeAll(file(), doc.dump(2));
    LoadResult r = Load();
    ASSERT_TRUE(r.status) << r.status.error().text();
    EXPECT_EQ(r.config.unattended_password, plain);
    EXPECT_EQ(r.config.token, plain);
    EXPECT_EQ(r.config.turn_cred, plain);
    EXPECT_EQ(readFile(file()).find(plain), std::string::npos);
    LoadResult again = Load();
    ASSERT_TRUE(again.status) << again.status.error().text();
    EXPECT_EQ(again.config.token, plain);
  }
}

TEST_F(ConfigTest, SaveCreatesTheFolderAndReplacesTheFile) {
  Config c;
  c.self_id = "987654321";
  c.name = "Portátil";
  c.favorites = {{"111111111", "casa", ""}, {"222222222", "", "aa:bb"}};
  c.allow_list = {"111111111"};
  c.hidpi = false;
  ASSERT_TRUE(Save(c));
  c.name = "Sobremesa";
  ASSERT_TRUE(Save(c));

  LoadResult r = Load();
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_EQ(r.config.name, "Sobremesa");
  EXPECT_EQ(r.config.favorites, c.favorites);
  EXPECT_EQ(r.config.allow_list, c.allow_list);
  EXPECT_EQ(r.config.hidpi, false);
  // Only the settings file and the key material are left in the folder.
  for (const auto& e : std::filesystem::directory_iterator(file().parent_path()))
    EXPECT_EQ(e.path().extension().string().find(".tmp"), std::string::npos) << e.path();
}

TEST_F(ConfigTest, ConcurrentSavesNeverInterleave) {
  std::vector<std::jthread> savers;
  for (int i = 0; i < 8; i++) {
    savers.emplace_back([i] {
      Config c;
      c.self_id = base::Sprintf("%09d", i);
      c.name = std::string(2000, static_cast<char>('a' + i));
      c.token = "secreto";
      for (int k = 0; k < 5; k++) ASSERT_TRUE(Save(c));
    });
  }
  savers.clear();
  LoadResult r = Load();
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_EQ(r.config.name, std::string(2000, r.config.name.at(0)));
  EXPECT_EQ(r.config.self_id, base::Sprintf("%09d", r.config.name.at(0) - 'a'));
  EXPECT_EQ(r.config.token, "secreto");
}

void touchAged(const std::filesystem::path& p, std::chrono::seconds age) {
  writeAll(p, "{\"token\": \"secreto\"}");
  std::filesystem::last_write_time(p, std::filesystem::file_time_type::clock::now() - age);
}

TEST_F(ConfigTest, TemporaryFilesOfInterruptedSavesAreRemoved) {
  using namespace std::chrono_literals;
  struct Case {
    const char* name;
    std::chrono::seconds age;
    bool removed;
  };
  const Case kCases[] = {
      {"config.json.1a2b3c4d.tmp", 3600s, true},
      {"config.json.00000000.tmp", 120s, true},
      {"secrets.key.ffffffff.tmp", 3600s, true},
      {"config.json.1a2b3c4d.tmp", 0s, false},  // written after `before`: a save running now
      {"config.json.tmp.bak", 3600s, false},
      {"config.json.tmp", 3600s, false},
      {"config.json.1A2B3C4D.tmp", 3600s, false},
      {"config.json.1a2b3c4.tmp", 3600s, false},
      {"config.json.1a2b3c4d5.tmp", 3600s, false},
      {"config.json.1a2b3c4g.tmp", 3600s, false},
      {"config.json.1a2b3c4d.tmp.txt", 3600s, false},
      {"otro.json.1a2b3c4d.tmp", 3600s, false},
      {"xconfig.json.1a2b3c4d.tmp", 3600s, false},
      {"config.json", 3600s, false},
      {"audit.log", 3600s, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir root;  // a settings folder outside ASCII, as under a profile "José Núñez"
    const auto folder = root.path() / base::PathFromUTF8("José Núñez");
    const auto p = folder / c.name;
    touchAged(p, c.age);
    LogCapture log;
    RemoveStaleTemps(base::PathToUTF8(folder), std::chrono::system_clock::now() - 60s);
    EXPECT_EQ(std::filesystem::exists(p), !c.removed);
    EXPECT_EQ(log.Text().find("config: eliminado " + platform::JoinPath(base::PathToUTF8(folder), c.name) +
                              ", fichero temporal de un guardado interrumpido") != std::string::npos,
              c.removed)
        << log.Text();
  }
  // A folder with a folder of such a name, or no folder at all, loses nothing.
  TempDir dir;
  std::filesystem::create_directories(dir.path() / "config.json.1a2b3c4d.tmp");
  RemoveStaleTemps(dir.str(), std::chrono::system_clock::now());
  EXPECT_TRUE(std::filesystem::is_directory(dir.path() / "config.json.1a2b3c4d.tmp"));
  RemoveStaleTemps((dir.path() / "no existe").string(), std::chrono::system_clock::now());
}

TEST_F(ConfigTest, LoadRemovesTemporaryFilesOlderThanTheProcess) {
  using namespace std::chrono_literals;
  const auto folder = file().parent_path();
  const auto stale = folder / "config.json.0badf00d.tmp";
  const auto fresh = folder / "config.json.12345678.tmp";
  touchAged(stale, 3600s);
  touchAged(fresh, 0s);  // this process is older: another one's save in flight
  LogCapture log;
  LoadResult r = Load();
  ASSERT_TRUE(r.status) << r.status.error().text();
  EXPECT_FALSE(std::filesystem::exists(stale));
  EXPECT_TRUE(std::filesystem::exists(fresh));
  EXPECT_NE(log.Text().find("config: eliminado " + base::PathToUTF8(stale)), std::string::npos) << log.Text();
  EXPECT_EQ(log.Text().find(base::PathToUTF8(fresh)), std::string::npos) << log.Text();
}

TEST_F(ConfigTest, UnknownFolderFails) {
  ScopedEnv no_appdata("APPDATA", std::nullopt);
  ScopedEnv no_xdg("XDG_CONFIG_HOME", std::nullopt);
  ScopedEnv no_home("HOME", std::nullopt);
#ifdef _WIN32
  GTEST_SKIP() << "Windows always knows the roaming application-data folder";
#endif
  LoadResult r = Load();
  EXPECT_FALSE(r.status);
  EXPECT_TRUE(r.path.empty());
  EXPECT_FALSE(Save(Config{}));
}

TEST(NewOTP, SixFreshDigits) {
  std::set<std::string> seen;
  for (int i = 0; i < 50; i++) {
    std::string otp = NewOTP();
    EXPECT_TRUE(std::regex_match(otp, std::regex("[0-9]{6}"))) << otp;
    seen.insert(otp);
  }
  EXPECT_GT(seen.size(), 40u);
}

}  // namespace
}  // namespace talvo::config
