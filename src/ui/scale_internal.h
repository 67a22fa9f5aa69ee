// The desktop's scale factor where the window system keeps one (X11:
// Xft.dpi / 96, or GDK_SCALE); 0 when it has none. Internal to the ui module.
#pragma once

#include <string>

#include "ui/fit.h"

struct SDL_Window;

namespace talvo::ui {
double platformScale();
// The frame a resizable window with a title bar gets on a monitor of that
// scale, for before the window exists; empty where the window system does
// not tell (X11: the window manager's, known once the window is shown).
FrameSize platformFrame(double scale);
// Sets the window's title in the window system's UTF-8 properties.
void setNetWmName(SDL_Window* w, const std::string& title);
}
