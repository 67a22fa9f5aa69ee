// The program's shutdown once the game loop has ended, in its fixed order.
#pragma once

#include <chrono>
#include <functional>

namespace talvo::app::assembly {

// How long the goodbyes get to leave before the context is cancelled.
inline constexpr std::chrono::milliseconds kGoodbyeGrace{250};

// The steps; empty ones are skipped.
struct ShutdownSteps {
  std::function<void()> stopTray;
  std::function<void()> disconnectAll;  // a goodbye to the viewed peer and every controller
  std::function<void(std::chrono::milliseconds)> sleep;  // std::this_thread::sleep_for when empty
  std::function<void()> cancelContext;
  std::function<void()> stopDecoder;
  std::function<void()> closeAudit;
};

// Tray, goodbyes, the grace period, the shared context, the decoder and
// the audit log, in this order.
void Shutdown(const ShutdownSteps& s);

}  // namespace talvo::app::assembly
