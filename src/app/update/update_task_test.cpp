/*
 * Runs the whole update task against a TLS panel server and a fake installer that logs its
 * arguments. Each row of one table chooses the server's reply, the release record and whether an
 * application-data folder exists. The loop then compares the status text, the `verified` callback,
 * the installer's log and the file left in the updates folder. The server and the signing key are
 * shared by the rows, while the folder, log and checker are new for each.
 */
#include "app/update/update_task.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "base/format.h"
#include "panelserver/panel_server.h"
#include "panelserver/release_key.h"
#include "tests/support/scratch.h"
#include "update/release_key_for_test.h"

namespace talvo::app {
namespace {

namespace fs = std::filesystem;
using testsupport::readFile;
using namespace std::chrono_literals;
using testserver::Reply;

TEST(RunUpdateTask, StepsAndTheirFailures) {
  auto panel = testserver::PanelServer::Start({.tls = true});
  ASSERT_TRUE(panel) << panel.error().text();
  auto key = testserver::ReleaseKey::Generate();
  ASSERT_TRUE(key);
  // The verifier has to know this generated key before a case runs, or the signatures made below
  // would not be accepted.
  update::testing::SetReleaseKeyText(key->PublicBase64());
  const std::string installer = readFile(TALVO_FAKE_INSTALLER);
  const std::string not_a_program = "not a program\n";
  // Digest, signature and size all come from the same bytes, so a release made here fails only
  // through what a case changes afterwards.
  auto signedRelease = [&](const std::string& bytes) {
    return update::Release{.version = "1.0.15",
                           .platform = "windows",
                           .sha256 = testserver::Sha256Hex(bytes),
                           .signature = key->SignRelease("1.0.15", bytes),
                           .size = static_cast<int64_t>(bytes.size())};
  };

  struct Case {
    const char* name;
    std::string served;
    update::Release rel;
    bool appdata;
    std::string want;  // "" succeeds; a text ending in "…" is a beginning
    bool verified;
    bool installer_stays;
    bool closeDuring = false;  // the program closes while the download runs
  };
  update::Release wrong_digest = signedRelease(installer);
  // Still 64 characters long, and the signature stays that of the real bytes, so the digest is the
  // only field that disagrees with the download.
  wrong_digest.sha256 = std::string(64, '0');
  const Case kCases[] = {
      {"installs", installer, signedRelease(installer), true, "", true, true},
      {"no folder", installer, signedRelease(installer), false, "preparando carpeta de descarga: …", false, false},
      {"download fails", "", signedRelease(installer), true, "descarga: update: el panel respondió 500 al descargar",
       false, false},
      {"wrong digest", installer, wrong_digest, true, "update: sha256 no coincide para la versión 1.0.15", false,
       false},
      {"cannot start", not_a_program, signedRelease(not_a_program), true,
       base::Sprintf("instalación: update: no se pudo lanzar el instalador (código %d; ¿UAC cancelado?)", ENOEXEC),
       true, true},
      // Whether the download stops at once or completes, nothing is verified
      // or started after the window closed.
      {"closed during the download", installer, signedRelease(installer), true, "descarga: …", false, false, true},
  };
  for (const auto& c : kCases) {
    testsupport::TempDir tmp;
    fs::path log = tmp.path() / "installer.log";
    testsupport::ScopedEnv env("TALVO_FAKE_INSTALLER_LOG", log.string());
    testsupport::ScopedEnv appdata("APPDATA", c.appdata ? std::optional(tmp.str()) : std::nullopt);
    // Cleared in every case, so that "no folder" cannot find a folder through these two variables
    // when APPDATA is unset.
    testsupport::ScopedEnv xdg("XDG_CONFIG_HOME", std::nullopt), home("HOME", std::nullopt);
    (*panel)->SetDownload(c.served.empty() ? Reply{.status = 500} : Reply{.body = c.served});
    auto checker = update::NewChecker((*panel)->URL(), "dev-1", "tok-1", "1.0.14", false);
    checker.HTTP.ca_pem = (*panel)->cert().cert_pem;

    int64_t last = 0;
    bool verified = false, started_before_verified = false;
    std::stop_source closing;
    auto st = runUpdateTask(
        closing.get_token(), checker, c.rel,
        [&](int64_t done, int64_t) {
          last = done;
          // Requested from inside the progress callback, so the stop arrives while `Descargar` is
          // still running.
          if (c.closeDuring) closing.request_stop();
        },
        [&] {
          verified = true;
          // The fake installer creates this log, so finding it here would mean that it ran before
          // the callback.
          started_before_verified = fs::exists(log);
        });
    if (c.want.empty()) {
      ASSERT_TRUE(st) << c.name << ": " << st.error().text();
      // The installer runs as a process of its own and may write its log after the task has
      // returned, hence the polling for up to 5 s.
      auto deadline = std::chrono::steady_clock::now() + 5s;
      while (readFile(log).empty() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
      EXPECT_EQ(readFile(log), "/VERYSILENT /SUPPRESSMSGBOXES /NORESTART\n") << c.name;
      EXPECT_EQ(last, static_cast<int64_t>(c.served.size())) << c.name;
    } else {
      ASSERT_FALSE(st) << c.name;
      // The "…" is cut off by its size in bytes, not as one char, because it takes three bytes in
      // UTF-8.
      if (c.want.ends_with("…"))
        EXPECT_TRUE(st.error().text().starts_with(c.want.substr(0, c.want.size() - std::string("…").size())))
            << c.name << ": " << st.error().text();
      else
        EXPECT_EQ(st.error().text(), c.want) << c.name;
    }
    EXPECT_EQ(verified, c.verified) << c.name;
    EXPECT_FALSE(started_before_verified) << c.name;
    if (c.closeDuring) {
      // Gives a wrongly started installer time to write its log; checking at once could pass too
      // early.
      std::this_thread::sleep_for(100ms);
      EXPECT_FALSE(fs::exists(log)) << c.name << ": the installer was started";
    } else {
      // The file remains even when the start fails, but not after a wrong digest. The closing case
      // is left out because its download may or may not complete.
      EXPECT_EQ(fs::exists(tmp.path() / "Talvo" / "updates" / "Talvo-Setup-1.0.15.exe"), c.installer_stays)
          << c.name;
    }
  }
}

}  // namespace
}  // namespace talvo::app
