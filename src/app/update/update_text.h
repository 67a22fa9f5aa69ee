// The update dialog's texts and the folder the installers go to: the parts of
// the update dialog that need no window.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"
#include "update/release.h"

namespace talvo::app {

// Timing of the periodic check and of the exit after the installer started.
inline constexpr std::chrono::seconds kUpdateFirstCheck{30};
inline constexpr std::chrono::hours kUpdatePeriod{6};
inline constexpr std::chrono::seconds kUpdateCheckDeadline{15};
inline constexpr std::chrono::milliseconds kUpdateExitPause{1500};
// Width in bytes that the changelog is wrapped at, and the lines of it the
// dialog shows at most (the smallest window holds them).
inline constexpr int kUpdateWrapWidth = 46;
inline constexpr int kUpdateChangelogLines = 10;

// Phases of the dialog; any other text shows the offer.
inline constexpr std::string_view kPhaseOffer = "";
inline constexpr std::string_view kPhaseDescargando = "descargando";
inline constexpr std::string_view kPhaseInstalando = "instalando";
inline constexpr std::string_view kPhaseError = "error";

// The words of `s` (split at runs of blanks, tabs and line breaks) joined by
// blanks, with a line feed instead of the blank wherever the line would
// exceed `width` bytes. A word longer than `width` is broken at whole
// characters onto lines of `width` bytes at most, the rest of it starting
// the next line.
std::string wrapText(std::string_view s, int width);

// What the dialog's body shows, read under the application's lock.
struct UpdateView {
  std::string actual;  // the running version
  update::Release rel;
  std::string phase;
  int64_t hecho = 0;  // bytes downloaded so far
  int64_t total = 0;  // bytes expected; 0 or less: unknown
  std::string err;    // the last failure
};

// The body text of the dialog for `v`'s phase.
std::string updateBodyText(const UpdateView& v);

// The folder that installers are downloaded to: "Talvo" then "updates" in the
// roaming application-data folder; an error when that folder is unknown.
base::Result<std::string> updatesDir();

}  // namespace talvo::app
