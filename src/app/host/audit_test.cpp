// The audit log's file and line form, and the receiver's report line.
#include "app/host/audit.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <regex>
#include <thread>

#include "app/host/perf.h"
#include "base/log.h"
#include "tests/support/scratch.h"

namespace talvo::app::host {
namespace {

// Splits the file at its newlines and drops them; a file that can't be opened gives an empty list.
std::vector<std::string> lines(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Month, day and time are single digits to show the zero padding. tm_mon 2 is March, as tm counts
// months from 0.
TEST(Audit, LineForm) {
  std::tm t{};
  t.tm_year = 2026 - 1900;
  t.tm_mon = 2;
  t.tm_mday = 5;
  t.tm_hour = 9;
  t.tm_min = 7;
  t.tm_sec = 3;
  EXPECT_EQ(auditLine(t, "controlador expulsado: 100000007"),
            "[2026-03-05 09:07:03] controlador expulsado: 100000007\n");
}

TEST(Audit, AppendsLinesToAPrivateFileBesideTheSettings) {
  testsupport::TempDir dir;
  // Makes newAuditLogger find its data folder inside the scratch folder.
  testsupport::ScopedEnv env("APPDATA", dir.str());
  const auto path = dir.path() / "Talvo" / "audit.log";
  {
    // The folder and an earlier line exist beforehand, so the test can tell appending from
    // truncating.
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path) << "[2026-01-01 00:00:00] anterior\n";
  }
  auto log = newAuditLogger();
  ASSERT_TRUE(log->HasFile());
  log->Log("sesión entrante: %s", "100000007");
  log->Close();
  // Must leave no trace: the count of two below is the earlier line plus the one logged before
  // Close.
  log->Log("después de cerrar");
  auto l = lines(path);
  ASSERT_EQ(l.size(), 2u);
  EXPECT_EQ(l[0], "[2026-01-01 00:00:00] anterior");  // never truncated
  // The stamp is the current time, so only its shape can be matched.
  EXPECT_TRUE(std::regex_match(l[1], std::regex(R"(\[\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\] sesión entrante: 100000007)")))
      << l[1];

  // A new file is created readable by its owner only.
  std::filesystem::remove(path);
  // The mode passed to open counts only on creation, so the file made by the stream above had to
  // be removed first.
  auto fresh = newAuditLogger();
  fresh->Log("x");
#ifndef _WIN32  // Windows keeps it private through the profile folder's access list
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#else
  EXPECT_TRUE(std::filesystem::exists(path));
#endif
}

TEST(Audit, LinesOfConcurrentTasksNeverInterleave) {
  testsupport::TempDir dir;
  const auto path = dir.path() / "audit.log";
  auto log = auditLogger::OpenAt(path);
  // Long lines make it likelier that a line sent in pieces would show up broken.
  const std::string payload(3000, 'z');
  {
    // The threads are joined when the vector leaves the block, so all 8 x 100 = 800 lines are
    // written before the file is read.
    std::vector<std::jthread> tasks;
    for (int t = 0; t < 8; t++)
      tasks.emplace_back([&, t] {
        for (int i = 0; i < 100; i++) log->Log("tarea %d línea %d %s", t, i, payload);
      });
  }
  auto l = lines(path);
  ASSERT_EQ(l.size(), 800u);
  // The 19 characters are the stamp, "YYYY-MM-DD HH:MM:SS". A full match with exactly 3000 z rules
  // out lines that are cut or mixed.
  const std::regex form(R"(\[[0-9: -]{19}\] tarea \d línea \d+ z{3000})");
  for (const auto& s : l) ASSERT_TRUE(std::regex_match(s, form)) << s.substr(0, 80);
}

TEST(Audit, FileThatCannotBeOpenedLogsOnceAndRecordsNothing) {
  testsupport::TempDir dir;
  // A plain file takes the folder's name, so neither creating the folder nor opening the log in it
  // can succeed.
  std::ofstream(dir.path() / "Talvo") << "a file where the folder should be";
  testsupport::ScopedEnv env("APPDATA", dir.str());
  std::vector<std::string> logged;
  base::SetLogSink([&](std::string_view l) { logged.emplace_back(l); });
  auto log = newAuditLogger();
  // Replaces the sink that refers to the local vector.
  base::SetLogSink({});
  EXPECT_FALSE(log->HasFile());
  log->Log("sesión entrante: %s", "1");
  ASSERT_EQ(logged.size(), 1u);
  const std::string path = (dir.path() / "Talvo" / "audit.log").string();
#ifdef _WIN32
  const std::string why = "no such file or directory";  // Windows' C library knows no ENOTDIR here
#else
  const std::string why = "not a directory";
#endif
  const std::string want = "audit: no se pudo abrir " + path + ": open " + path + ": " + why;
  EXPECT_NE(logged[0].find(want), std::string::npos) << logged[0];
}

TEST(Perf, ReportLine) {
  setPerfEnabled(true);
  // 150 frames over 5 s are 30.0 fps. The conversion average divides by the 140 converted frames,
  // giving 1.50 ms; dividing by all 150 would give 1.40.
  for (int i = 0; i < 150; i++) perfAdd(std::chrono::milliseconds(2), std::chrono::microseconds(1500), i < 140);
  EXPECT_EQ(perfReportLine(),
            "perf receptor: 150 frames/5s (30.0 fps), decode 2.00 ms, convertidos 140, conversión 1.50 ms");
  EXPECT_EQ(perfReportLine(), std::nullopt);  // counters were taken
  // One frame in 5 s is 0.2 fps. It was not converted, so its 9 ms are left out and the average
  // without conversions reads 0.00.
  perfAdd(std::chrono::milliseconds(3), std::chrono::milliseconds(9), false);
  EXPECT_EQ(perfReportLine(), "perf receptor: 1 frames/5s (0.2 fps), decode 3.00 ms, convertidos 0, conversión 0.00 ms");
  setPerfEnabled(false);
  perfAdd(std::chrono::milliseconds(2), std::chrono::milliseconds(1), true);
  EXPECT_EQ(perfReportLine(), std::nullopt);
  base::FakeClock clock;
  // While disabled no thread is started, so there is nothing to join.
  EXPECT_FALSE(startPerfReport(clock).joinable());
}

TEST(Perf, ReportEveryFiveSeconds) {
  // Has to come before startPerfReport, which starts nothing while reporting is off.
  setPerfEnabled(true);
  base::FakeClock clock;
  std::vector<std::string> logged;
  std::mutex mu;
  base::SetLogSink([&](std::string_view l) {
    std::lock_guard lock(mu);
    logged.emplace_back(l);
  });
  {
    auto task = startPerfReport(clock);
    // The task must be asleep on the fake clock before time moves, or it could miss the advance.
    ASSERT_TRUE(clock.WaitForSleepers(1));
    clock.Advance(std::chrono::seconds(5));  // nothing decoded: silent
    ASSERT_TRUE(clock.WaitForSleepers(1));
    perfAdd(std::chrono::milliseconds(4), std::chrono::milliseconds(1), true);
    clock.Advance(std::chrono::seconds(5));
    // Once the task sleeps again, its report for the second period has been made.
    ASSERT_TRUE(clock.WaitForSleepers(1));
  }
  base::SetLogSink({});
  setPerfEnabled(false);
  // Two periods passed but one line was logged, as the first had no frames.
  ASSERT_EQ(logged.size(), 1u);
  EXPECT_NE(logged[0].find("perf receptor: 1 frames/5s (0.2 fps), decode 4.00 ms, convertidos 1, conversión 1.00 ms"),
            std::string::npos);
}

}  // namespace
}  // namespace talvo::app::host
