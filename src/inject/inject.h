// Input injection into this machine and the local-input monitor.
//
// The sharing engine injects the remote input of its viewers through these
// functions, on the task that delivered each event, and asks LastLocalInput
// before every event so that the person at the host keeps priority. Every
// event injected here is marked, so the monitor never takes it for local input.
//
// Coordinates are pixels of the virtual screen (the space of the display
// rectangles). Buttons: 0 left, 1 right, 2 middle, 3 and 4 the extra buttons
// (back, forward). Keys are Windows virtual-key codes.
#pragma once

#include <chrono>

#include "base/error.h"

namespace talvo::inject {

// Moves the pointer to the virtual-screen pixel (x, y).
base::Status MouseMoveAbs(int x, int y);

// Moves the pointer to (x, y) and presses (down) or releases the button there,
// as one action. A button outside 0..4 is refused and nothing is sent.
base::Status MouseButtonAt(int x, int y, int button, bool down);

// Turns the vertical wheel by `steps` notches (positive: forward, away from
// the user). The pointer does not move.
base::Status Wheel(int steps);

// Turns the horizontal wheel by `steps` notches (positive: to the right).
base::Status WheelH(int steps);

// Presses (down) or releases the key with the virtual-key code `vk`. The
// code names a key by its place on a US keyboard: the key at that place is
// pressed, and this machine's layout decides what it types, so that a
// viewer and a host with the same layout type the same characters. Keys
// that are alike on every layout (media keys, F13 and up) go by their code.
base::Status Key(int vk, bool down);

// The code of a key that does nothing: no layout gives VK 0xFF a meaning
// (under X11 it is pressed as a keycode without any symbol). Pressed and
// released while a modifier is down, it keeps that modifier's release from
// reading as a tap of the modifier alone.
inline constexpr int kNoOpKey = 0xFF;

// Starts the local-input monitor the first time it is called and returns at
// once; later calls do nothing. The monitor runs until the process ends.
void StartLocalInputMonitor();

// The wall-clock time of the last local input (mouse or keyboard used by the
// person at this machine, not injected by any program); the zero time
// (a default-constructed time_point) while there has been none.
std::chrono::system_clock::time_point LastLocalInput();

}  // namespace talvo::inject
