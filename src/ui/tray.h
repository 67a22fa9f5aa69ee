// The notification-area icon: tooltip, a two-item menu ("Abrir Talvo",
// "Salir"), balloons, and minimise-to-tray for the main window. On Windows
// through Shell_NotifyIconW; on Linux through the system-tray (XEmbed)
// protocol and desktop notifications, where a tray host and a notification
// service run. Without them every operation does nothing.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace talvo::ui {

// Copies the text as UTF-16 into a fixed field with a terminating zero,
// cutting it to the field's size minus one unit without splitting a
// surrogate pair. A text holding a zero character (or invalid UTF-8) leaves
// the field empty.
void copyUTF16(std::span<char16_t> field, std::string_view text);

class sysTray {
 public:
  sysTray(std::string tooltip, std::function<void()> onQuit);
  ~sysTray();
  sysTray(const sysTray&) = delete;
  sysTray& operator=(const sysTray&) = delete;

  // Runs the tray's task; returns at once.
  void start();
  // Removes the icon and ends the task.
  void stop();
  // Shows a balloon; dropped before the icon exists. On Windows a balloon
  // asked for while the menu is open (the last of them) shows once the menu
  // has closed. Any task may call it.
  void notify(const std::string& title, const std::string& text);
  // Called by the game loop every tick: finds the main window and makes
  // minimising hide it, once.
  void pollWindow();
  // Shows the main window and brings it to the front.
  void restoreMain();
  // The icon exists (the tray's window is up).
  bool ready() const;

  struct Impl;

 private:
  friend void* trayWindowForTest(const sysTray& t);
  friend void* mainWindowForTest(const sysTray& t);
  std::unique_ptr<Impl> impl_;
};

}  // namespace talvo::ui
