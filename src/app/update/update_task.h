// The work of the update task: download the release into the installers'
// folder, verify it and start its installer.
#pragma once

#include <functional>
#include <stop_token>

#include "base/error.h"
#include "update/checker.h"

namespace talvo::app {

// Runs the steps in order and stops at the first failure, whose text is what
// the dialog shows: "preparando carpeta de descarga: …", "descarga: …", the
// verification's own text, or "instalación: …". `verified` is called once the
// installer has verified, before it is started. Ends early when `ctx` stops.
base::Status runUpdateTask(std::stop_token ctx, const update::Checker& checker, const update::Release& rel,
                           const update::ProgressFunc& progress, const std::function<void()>& verified);

}  // namespace talvo::app
