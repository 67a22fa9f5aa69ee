// Windows has no display server whose end the process must survive.
#include "ui/game.h"

namespace talvo::ui {

void EndProcessWhenTheDisplayGoes() {}

}  // namespace talvo::ui
