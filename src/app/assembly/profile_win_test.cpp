// The program's files under a profile folder outside ASCII, as a Spanish-
// speaking user has it: "José Núñez", with APPDATA and USERPROFILE under it,
// and Wine's ANSI code page 1252, in which a narrow call reads the UTF-8
// bytes of "é" as two other letters and misses the folder. Each part runs the
// code the program runs: the settings file, the audit log, a received file
// in the downloads folder, an update downloaded, verified and its (stand-in)
// installer started, and the debug dumps.
#include <gtest/gtest.h>
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "app/host/audit.h"
#include "app/startup.h"
#include "app/update/update_task.h"
#include "app/update/update_text.h"
#include "base/image.h"
#include "base/path.h"
#include "config/config.h"
#include "config/folders.h"
#include "filexfer/frames.h"
#include "filexfer/receiver.h"
#include "panelserver/panel_server.h"
#include "panelserver/release_key.h"
#include "dump/dump.h"
#include "tests/support/scratch.h"
#include "tests/support/wait.h"
#include "update/checker.h"
#include "update/release_key_for_test.h"

namespace talvo::app {
namespace {

namespace fs = std::filesystem;
using base::PathFromUTF8;
using base::PathToUTF8;
using namespace std::chrono_literals;

using testsupport::eventually;

// Opens in binary mode so that byte counts and "\n" comparisons hold on Windows. A file that
// cannot be opened reads as an empty string, the same as an empty file, which lets a test poll a
// log that does not exist yet.
std::string readAll(const fs::path& p) {
  base::File f = base::OpenFile(p, "rb");
  if (!f) return {};
  std::string s;
  char buf[4096];
  for (size_t n; (n = std::fread(buf, 1, sizeof buf, f.get())) > 0;) s.append(buf, n);
  return s;
}

// Members are built in declaration order: the folder, the texts derived from it, then the two
// variables, so the environment already points at the profile when SetUp and the test body run.
// Destruction goes in reverse, which keeps tmp_ to the last. Reordering them would build a path
// from a string not yet constructed.
class AccentedProfile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fault shows only where the ANSI code page is not UTF-8.
    ASSERT_EQ(GetACP(), 1252u) << "Wine's ANSI code page";
    // True only when the folder was newly created, so this also proves that each test starts
    // without one. Downloads is not created here.
    ASSERT_TRUE(fs::create_directories(appdata_));
  }

  testsupport::TempDir tmp_;
  const std::string profile_ = tmp_.str() + "\\José Núñez";
  const std::string appdataText_ = profile_ + "\\AppData\\Roaming";
  const fs::path appdata_ = PathFromUTF8(appdataText_);
  testsupport::ScopedEnv appdataEnv_{"APPDATA", appdataText_};
  testsupport::ScopedEnv profileEnv_{"USERPROFILE", profile_};
};

TEST_F(AccentedProfile, SettingsSavedAndReadBack) {
  auto first = config::Load();
  ASSERT_TRUE(first.status) << first.status.error().text();
  EXPECT_EQ(first.path, appdataText_ + "\\Talvo\\config.json");
  // Checked before any Save: Load itself must have written the file.
  EXPECT_TRUE(fs::is_regular_file(appdata_ / "Talvo" / "config.json"));
  config::Config c = first.config;
  c.name = "Oficina de José";
  c.token = "token-ñ";
  ASSERT_TRUE(config::Save(c));
  auto again = config::Load();
  ASSERT_TRUE(again.status) << again.status.error().text();
  // An equal ID shows that the second Load read the file back instead of starting a new
  // configuration.
  EXPECT_EQ(again.config.self_id, first.config.self_id);
  EXPECT_EQ(again.config.name, "Oficina de José");
  EXPECT_EQ(again.config.token, "token-ñ");
}

TEST_F(AccentedProfile, AuditLogWritten) {
  auto audit = host::newAuditLogger();
  ASSERT_TRUE(audit->HasFile());
  audit->Log("sesión entrante: %s", "123456789");
  // Closed before the file is read, so that the line is not still held by the logger.
  audit->Close();
  const std::string text = readAll(appdata_ / "Talvo" / "audit.log");
  EXPECT_NE(text.find("] sesión entrante: 123456789\n"), std::string::npos) << text;
}

TEST_F(AccentedProfile, ReceivedFileInDownloads) {
  EXPECT_EQ(config::DownloadsDir(), profile_ + "\\Downloads\\Talvo");
  fs::path got;
  // The callback writes to got by reference, so got is declared first and outlives the receiver.
  // If it is never called, got stays empty and the path comparison fails.
  filexfer::Receiver rx({.dir = PathFromUTF8(config::DownloadsDir()),
                         .done = [&](uint32_t, const std::string&, const fs::path& p) { got = p; }});
  const std::string body = "hola, Núñez";
  // A view, not a copy: the temporary frame lives until the end of the Handle call that uses it.
  auto bytes = [](const filexfer::Bytes& b) { return std::string_view(reinterpret_cast<const char*>(b.data()), b.size()); };
  // The three frames share id 7, and the size counts UTF-8 bytes, not letters: "hola, Núñez" has
  // 11 letters but 13 bytes.
  rx.Handle("peer", bytes(filexfer::OfferFrame({.id = 7, .name = "informe año.txt", .size = int64_t(body.size())})));
  rx.Handle("peer", bytes(filexfer::ChunkFrame(7, 0, std::span(reinterpret_cast<const uint8_t*>(body.data()), body.size()))));
  rx.Handle("peer", bytes(filexfer::EndFrame(7)));
  const fs::path want = PathFromUTF8(profile_) / "Downloads" / "Talvo" / PathFromUTF8("informe año.txt");
  EXPECT_EQ(PathToUTF8(got), PathToUTF8(want));
  EXPECT_EQ(readAll(want), body);
}

TEST_F(AccentedProfile, UpdateDownloadedVerifiedAndStarted) {
  // A Unix path gets Wine's drive for the root: "/build/x.exe" becomes "Z:/build/x.exe". Other
  // paths pass unchanged.
  std::string installer = testsupport::readFile(PathFromUTF8([] {
    std::string p = TALVO_FAKE_INSTALLER;
    return p.starts_with("/") ? "Z:" + p : p;
  }()));
  // An empty or cut installer would still agree with its own hash and signature below, so its size
  // is checked first.
  ASSERT_GT(installer.size(), 1000u);
  auto key = testserver::ReleaseKey::Generate();
  ASSERT_TRUE(key) << key.error().text();
  update::testing::SetReleaseKeyText(key->PublicBase64());
  auto panel = testserver::PanelServer::Start();
  ASSERT_TRUE(panel) << panel.error().text();
  (*panel)->SetDownload(testserver::Reply{.body = installer, .content_type = "application/octet-stream"});
  // Hash, signature and size all come from the very bytes the panel serves, and the signature also
  // covers the version, so both "1.0.15" texts must match.
  const update::Release rel{.version = "1.0.15",
                            .platform = "windows",
                            .sha256 = testserver::Sha256Hex(installer),
                            .signature = key->SignRelease("1.0.15", installer),
                            .size = static_cast<int64_t>(installer.size())};
  const update::Checker checker = update::NewChecker((*panel)->URL(), "dev-1", "tok-1", "1.0.14", false);

  const std::string log = profile_ + "\\installer.log";
  // Set before the task runs, because a process gets its environment when it is started.
  testsupport::ScopedEnv logEnv("TALVO_FAKE_INSTALLER_LOG", log);
  bool verified = false;
  std::stop_source stop;
  auto st = runUpdateTask(stop.get_token(), checker, rel, nullptr, [&] { verified = true; });
  ASSERT_TRUE(st) << st.error().text();
  EXPECT_TRUE(verified);
  const fs::path downloaded = appdata_ / "Talvo" / "updates" / "Talvo-Setup-1.0.15.exe";
  EXPECT_TRUE(fs::exists(downloaded));
  // concat changes its path in place, hence the copy.
  EXPECT_FALSE(fs::exists(fs::path(downloaded).concat(".part")));
  // The installer is a process of its own, and its log may appear after the task has returned.
  EXPECT_TRUE(eventually([&] { return !readAll(PathFromUTF8(log)).empty(); }, 10s));
  EXPECT_EQ(readAll(PathFromUTF8(log)), "/VERYSILENT /SUPPRESSMSGBOXES /NORESTART\n");
}

TEST_F(AccentedProfile, DumpsWritten) {
  const std::string dumps = profile_ + "\\dumps";
  testsupport::ScopedEnv dumpEnv("TALVO_DUMP", dumps);
  // Read after the variable is set, through the program's own switch reader.
  const std::string folder = readEnvSwitches().dump_dir;
  EXPECT_EQ(folder, dumps);
  {
    auto ivf = dump::NewIVF(folder, "dec-bs", 64, 48);
    ASSERT_NE(ivf, nullptr);
    const uint8_t frame[3] = {1, 2, 3};
    ivf->Write(frame);
    ivf->Close();
  }
  base::RGBAImage pic(2, 2);
  dump::DumpPNG(folder, "dec-out", pic.View());
  std::vector<std::string> names;
  // With the error code, a missing folder gives an empty listing and fails the count below instead
  // of throwing.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(PathFromUTF8(folder), ec)) names.push_back(PathToUTF8(e.path().filename()));
  ASSERT_EQ(names.size(), 2u);
  // Directory order is unspecified; sorted, "dec-bs-" comes before "dec-out-".
  std::sort(names.begin(), names.end());
  EXPECT_TRUE(names[0].starts_with("dec-bs-") && names[0].ends_with("-64x48.ivf")) << names[0];
  EXPECT_TRUE(names[1].starts_with("dec-out-") && names[1].ends_with(".png")) << names[1];
  // IVF's 32-byte file header, one 12-byte frame header and the 3 bytes written: 47 in all.
  EXPECT_EQ(readAll(PathFromUTF8(folder) / PathFromUTF8(names[0])).size(), 32u + 12u + 3u);
}

}  // namespace
}  // namespace talvo::app
