/*
 * Runs the shutdown steps one after another on the calling thread, which blocks for the grace
 * between the goodbyes and the cancellation.
 */
#include "app/assembly/shutdown.h"

#include <thread>

namespace talvo::app::assembly {

void Shutdown(const ShutdownSteps& s) {
  if (s.stopTray) s.stopTray();
  if (s.disconnectAll) s.disconnectAll();
  if (s.sleep) s.sleep(kGoodbyeGrace);
  else std::this_thread::sleep_for(kGoodbyeGrace);
  if (s.cancelContext) s.cancelContext();
  if (s.stopDecoder) s.stopDecoder();
  if (s.closeAudit) s.closeAudit();
}

}  // namespace talvo::app::assembly
