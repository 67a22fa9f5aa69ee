// The desktop's scale factor where the window system keeps one (X11:
// Xft.dpi / 96, or GDK_SCALE); 0 when it has none. Internal to the ui module.
#pragma once

#include <string>

struct SDL_Window;

namespace talvo::ui {
double platformScale();
// Sets the window's title in the window system's UTF-8 properties.
void setNetWmName(SDL_Window* w, const std::string& title);
}
