// What the tray's tests reach beside the public interface. Internal to the
// ui module.
#pragma once

#include "ui/tray.h"

namespace talvo::ui {

// The tray icon made from the icon file's first image (Windows: an HICON;
// nullptr when it could not be made).
void* createTrayIcon();
// The hidden window and the main window found, as window handles (Windows).
void* trayWindowForTest(const sysTray& t);
void* mainWindowForTest(const sysTray& t);

}  // namespace talvo::ui
