// Here the log always goes to standard error: there is no console to open.
#include "app/console.h"

namespace talvo::app {

base::Status attachConsole() { return {}; }

void releaseOwnConsole() {}

}  // namespace talvo::app
