// The update dialog's state as the application object keeps it. Every method
// expects the caller to hold the application's lock; none calls out.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "update/checker.h"
#include "update/release.h"

namespace talvo::app {

// Screen numbers used here.
inline constexpr int kSceneViewer = 1;
inline constexpr int kSceneUpdate = 6;

struct UpdateState {
  std::optional<update::Release> rel;      // once found, kept for the life of the process
  std::optional<update::Checker> checker;  // the checker that found it, used again to download
  std::string phase;                       // "", "descargando", "instalando" or "error"
  int64_t hecho = 0;
  int64_t total = 0;
  std::string err;
  int prevScene = 0;  // the screen that "Más tarde" returns to

  // A check found `r`: it becomes the release on offer.
  void foundLocked(update::Release r, update::Checker c);
  // Shows the dialog over `scene` when a release is known; a dialog already
  // shown keeps the screen it returns to.
  void openLocked(int& scene);
  // "Más tarde": back to the screen below the dialog. The release stays known.
  void closeLocked(int& scene) const { scene = prevScene; }
  // "Actualizar ahora": true when the update task is to start now (a release
  // is known and no download or installation runs); the download restarts
  // from 0 bytes.
  bool startLocked();
  void progressLocked(int64_t done, int64_t expected) {
    hecho = done;
    total = expected;
  }
  void installingLocked() { phase = "instalando"; }
  void failLocked(std::string msg) {
    phase = "error";
    err = std::move(msg);
  }
  // The dialog's body text (empty while no release is known).
  std::string bodyTextLocked(const std::string& actual) const;
};

// A found release opens the dialog only while the user neither views a remote
// screen nor has this screen shared with controllers.
inline bool updateBusy(int scene, size_t controllers) { return scene == kSceneViewer || controllers > 0; }

}  // namespace talvo::app
