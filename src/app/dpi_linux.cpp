/*
 * Satisfies the DPI interface with a no-op and a constant answer.
 */
#include "app/dpi.h"

namespace talvo::app {

void declareDpiAwareness() {}

int processDpiAwareness() { return -1; }

}  // namespace talvo::app
