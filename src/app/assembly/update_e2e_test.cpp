// The self-update of the built program, as a user meets it: `talvo` checks
// the test panel, opens the update dialog, and "Actualizar ahora" downloads
// the installer, verifies it with the release key the program was built with
// and starts it; the stand-in installer records its parameters.
//
// A build configured with the fixed test key (test_release_key.pub of the
// test panel, which .ci/run configures) takes the release the panel signs
// with that key; a build with any other key, a user's build among them,
// refuses that same release. Either way an installer whose bytes differ from
// the signed digest is refused first.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <string>

#include "app/assembly/program_test_util.h"
#include "base/json.h"
#include "config/config.h"
#include "panelserver/panel_server.h"
#include "panelserver/release_key.h"
#include "signalserver/signal_server.h"
#include "tests/support/scratch.h"
#include "tests/support/xvfb.h"

namespace talvo::app::assembly {
namespace {

using namespace std::chrono_literals;
using namespace e2e;

constexpr const char* kID = "200000021";
constexpr const char* kVersion = "1.0.15";

// Whether a widget whose label holds `text` was drawn last.
bool shows(const std::filesystem::path& rectsFile, const std::string& text) {
  for (const auto& [label, r] : rects(rectsFile))
    if (label.find(text) != std::string::npos) return true;
  return false;
}

void click(const std::string& display, const std::string& wid, const std::filesystem::path& rectsFile,
           const std::string& label) {
  std::string failure;
  clickAndType(display, rectsFile, wid, label, "", &failure);
  ASSERT_EQ(failure, "");
}

TEST(ProgramUpdate, DownloadsVerifiesWithTheBuildsKeyAndStartsTheInstaller) {
  testsupport::Xvfb x("1280x800x24");
  ASSERT_TRUE(x.Ok());
  testsupport::TempDir tmp;
  const auto dir = tmp.path() / "equipo";
  const auto rectsFile = dir / "rects";
  const auto installerLog = tmp.path() / "installer.log";
  const auto programLog = dir / "talvo.log";
  std::filesystem::create_directories(dir);

  auto sig = testserver::SignalServer::Start();
  ASSERT_TRUE(sig) << sig.error().text();
  auto panel = testserver::PanelServer::Start();
  ASSERT_TRUE(panel) << panel.error().text();
  auto key = testserver::ReleaseKey::ForTests();
  ASSERT_TRUE(key) << key.error().text();

  // The stand-in installer as the release's installer, signed with the test key.
  const std::string installer = readAll(TALVO_FAKE_INSTALLER);
  ASSERT_GT(installer.size(), 1000u);
  std::string tampered = installer;
  tampered[tampered.size() / 2] ^= 0x5a;
  (*panel)->SetVersion(testserver::Reply::JSON(
      200, base::json::Value{{"version", kVersion},
                                {"platform", "windows"},
                                {"changelog", "Correcciones"},
                                {"sha256", testserver::Sha256Hex(installer)},
                                {"signature", key->SignRelease(kVersion, installer)},
                                {"size", static_cast<int64_t>(installer.size())}}));
  (*panel)->SetDownload(testserver::Reply{.body = tampered, .content_type = "application/octet-stream"});

  {
    setenv("APPDATA", dir.c_str(), 1);
    auto loaded = config::Load();
    ASSERT_TRUE(loaded.status) << loaded.status.error().text();
    config::Config c = loaded.config;
    c.self_id = kID;
    c.name = "Oficina";
    c.token = "token-actualizar";
    c.server_url = (*sig)->URL();
    c.panel_url = (*panel)->URL();
    ASSERT_TRUE(config::Save(c));
    unsetenv("APPDATA");
  }
  child program({TALVO_PROGRAM},
                {{"DISPLAY", x.Display()},
                 {"APPDATA", dir.string()},
                 {"HOME", dir.string()},
                 {"TALVO_UI_RECTS", rectsFile.string()},
                 {"TALVO_FAKE_INSTALLER_LOG", installerLog.string()}},
                programLog);
  ASSERT_TRUE(program.ok());
  const std::string wid = findWindow(x.Display(), "^Talvo v", 30s);
  ASSERT_FALSE(wid.empty()) << readAll(programLog);

  // The first periodic check comes 30 s after the start and opens the
  // dialog (the Windows program's test clicks "Buscar actualizaciones"
  // instead).
  ASSERT_TRUE(eventually([&] { return shows(rectsFile, "Actualizar ahora"); }, 60s))
      << readAll(rectsFile) << readAll(programLog);
  const auto queries = (*panel)->RequestsTo("/api/version");
  ASSERT_FALSE(queries.empty());
  EXPECT_EQ(queries[0].Header("x-device-id"), kID);
  EXPECT_EQ(queries[0].Header("x-device-token"), "token-actualizar");
  EXPECT_TRUE(shows(rectsFile, std::string("Versión nueva: v") + kVersion)) << readAll(rectsFile);

  // Bytes that differ from the signed digest are refused and removed.
  const auto updates = dir / "Talvo" / "updates";
  ASSERT_NO_FATAL_FAILURE(click(x.Display(), wid, rectsFile, "Actualizar ahora"));
  EXPECT_TRUE(eventually(
      [&] { return shows(rectsFile, std::string("update: sha256 no coincide para la versión ") + kVersion); }, 30s))
      << readAll(rectsFile) << readAll(programLog);
  EXPECT_TRUE(std::filesystem::is_empty(updates));
  EXPECT_FALSE(std::filesystem::exists(installerLog));

  // The signed installer: the program decides with its own key.
  (*panel)->SetDownload(testserver::Reply{.body = installer, .content_type = "application/octet-stream"});
  ASSERT_NO_FATAL_FAILURE(click(x.Display(), wid, rectsFile, "Actualizar ahora"));
  if (std::string(TALVO_RELEASE_PUBLIC_KEY) == key->PublicBase64()) {
    EXPECT_TRUE(eventually([&] { return hasLine(installerLog, "/VERYSILENT /SUPPRESSMSGBOXES /NORESTART\n"); }, 30s))
        << readAll(rectsFile) << readAll(programLog);
    // The program ends by itself, about 1.5 s after the installer started.
    EXPECT_EQ(program.waitExit(15s), 0) << readAll(programLog);
    EXPECT_TRUE(std::filesystem::exists(updates / (std::string("Talvo-Setup-") + kVersion + ".exe")));
  } else {
    EXPECT_TRUE(eventually(
        [&] { return shows(rectsFile, std::string("update: firma inválida para la versión ") + kVersion); }, 30s))
        << readAll(rectsFile) << readAll(programLog);
    EXPECT_TRUE(std::filesystem::is_empty(updates));
    EXPECT_FALSE(std::filesystem::exists(installerLog));
    EXPECT_EQ(program.waitExit(0ms), -1) << "the program ended: " << readAll(programLog);
  }
}

}  // namespace
}  // namespace talvo::app::assembly
