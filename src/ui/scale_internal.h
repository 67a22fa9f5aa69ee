// The desktop's scale factor where the window system keeps one (X11:
// Xft.dpi / 96, or GDK_SCALE); 0 when it has none. Internal to the ui module.
#pragma once

namespace talvo::ui {
double platformScale();
}
