// What the tray's tests reach beside the public interface. Internal to the
// ui module.
#pragma once

#include <functional>

#include "ui/tray.h"

namespace talvo::ui {

// The tray icon made from the icon file's first image (Windows: an HICON;
// nullptr when it could not be made).
void* createTrayIcon();
// Windows: the hidden window and the main window found. Linux: the icon's
// window and the open menu's window (0 when closed), as X window ids.
void* trayWindowForTest(const sysTray& t);
void* mainWindowForTest(const sysTray& t);
// Linux: called after every restore of the main window from the tray.
void setRestoreHookForTest(std::function<void()> f);

}  // namespace talvo::ui
