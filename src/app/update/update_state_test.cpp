#include "app/update/update_state.h"

#include <gtest/gtest.h>

#include <functional>

namespace talvo::app {
namespace {

update::Release release() { return update::Release{.version = "1.0.15", .size = 30'500'000}; }

TEST(UpdateState, TheDialogReturnsToTheScreenBelowIt) {
  UpdateState s;
  int scene = 2;
  s.openLocked(scene);
  EXPECT_EQ(scene, 2) << "no release known yet";

  s.foundLocked(release(), update::Checker{});
  s.openLocked(scene);
  EXPECT_EQ(scene, kSceneUpdate);
  // A later check while it is shown changes nothing.
  s.openLocked(scene);
  EXPECT_EQ(scene, kSceneUpdate);
  s.closeLocked(scene);
  EXPECT_EQ(scene, 2);
  // The release stays known: every later check shows it again.
  scene = 0;
  s.openLocked(scene);
  EXPECT_EQ(scene, kSceneUpdate);
  s.closeLocked(scene);
  EXPECT_EQ(scene, 0);
}

TEST(UpdateState, StartOnlyWhenNothingRuns) {
  UpdateState s;
  EXPECT_FALSE(s.startLocked()) << "no release";
  s.foundLocked(release(), update::Checker{});
  struct Step {
    const char* what;
    std::function<void(UpdateState&)> act;
    bool starts;
  };
  const Step kSteps[] = {
      {"first press", nullptr, true},
      {"press while downloading", nullptr, false},
      {"press while installing", [](UpdateState& u) { u.installingLocked(); }, false},
      {"press after an error", [](UpdateState& u) { u.failLocked("descarga: x"); }, true},
  };
  for (const auto& st : kSteps) {
    if (st.act) st.act(s);
    s.progressLocked(1000, 2000);
    bool started = s.startLocked();
    EXPECT_EQ(started, st.starts) << st.what;
    if (started) {
      EXPECT_EQ(s.phase, "descargando") << st.what;
      EXPECT_EQ(s.hecho, 0) << st.what;
      EXPECT_EQ(s.total, 30'500'000) << st.what;
    }
  }
}

TEST(UpdateState, BodyFollowsThePhase) {
  UpdateState s;
  EXPECT_EQ(s.bodyTextLocked("1.0.14"), "");
  s.foundLocked(release(), update::Checker{});
  EXPECT_EQ(s.bodyTextLocked("1.0.14"), "Versión actual: v1.0.14\nVersión nueva: v1.0.15");
  ASSERT_TRUE(s.startLocked());
  EXPECT_EQ(s.bodyTextLocked("1.0.14"), "Descargando versión 1.0.15…\n0 % (? / 29.1 MB)");
  s.progressLocked(12'900'000, 30'500'000);
  EXPECT_EQ(s.bodyTextLocked("1.0.14"), "Descargando versión 1.0.15…\n42 % (12.3 MB / 29.1 MB)");
  s.failLocked("descarga: update: descarga interrumpida: context canceled");
  EXPECT_EQ(s.bodyTextLocked("1.0.14"), "No se pudo actualizar:\ndescarga: update: descarga interrumpida: context canceled");
  // A new check that finds the release again offers it afresh.
  s.foundLocked(release(), update::Checker{});
  EXPECT_EQ(s.phase, "");
  EXPECT_EQ(s.err, "");
}

TEST(UpdateBusy, ViewingOrShared) {
  EXPECT_TRUE(updateBusy(kSceneViewer, 0));
  EXPECT_TRUE(updateBusy(0, 1));
  EXPECT_FALSE(updateBusy(0, 0));
  EXPECT_FALSE(updateBusy(2, 0));
}

}  // namespace
}  // namespace talvo::app
