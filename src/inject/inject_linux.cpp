#include "inject/inject.h"

namespace talvo::inject {

namespace {
base::Status notYet() { return base::Fail("inyección de entrada no disponible"); }
}  // namespace

base::Status MouseMoveAbs(int, int) { return notYet(); }
base::Status MouseButtonAt(int, int, int, bool) { return notYet(); }
base::Status Wheel(int) { return notYet(); }
base::Status WheelH(int) { return notYet(); }
base::Status Key(int, bool) { return notYet(); }
void StartLocalInputMonitor() {}

}  // namespace talvo::inject
