// Where the keys of the virtual-key codes that peers send sit on a keyboard.
// Peers name a key by its place on a US keyboard (the code a US layout gives
// that key), so a host injects the key at that place and its own layout
// decides the character, as when someone presses that key there.
#pragma once

#include <cstdint>
#include <optional>

namespace talvo::inject::internal {

struct KeyPosition {
  uint8_t scan = 0;       // PC scan code (set 1) of the key, without its E0 prefix
  bool extended = false;  // the scan code has the E0 prefix
  uint16_t evdev = 0;     // Linux input code of the key; X keycodes are this + 8
};

// The key with this virtual-key code on a US keyboard; nullopt for codes of
// keys that are the same on every layout and go by their code: the numeric
// pad (digits whatever the host's Num Lock), Pause (no plain scan code), F13
// and up, browser and media keys.
std::optional<KeyPosition> UsKeyPosition(int vk);

// Whether the code is one that layouts give to different keys: letters,
// digits of the main block and the punctuation keys (VK_OEM_*).
inline bool IsLayoutVK(int vk) {
  return (vk >= 'A' && vk <= 'Z') || (vk >= '0' && vk <= '9') || (vk >= 0xBA && vk <= 0xC0) ||
         (vk >= 0xDB && vk <= 0xDF) || vk == 0xE2;
}

}  // namespace talvo::inject::internal
