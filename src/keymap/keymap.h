// The viewer's key map: physical keys, as the window layer reports them (SDL
// scancodes, named after their place on a US keyboard), to the Windows
// virtual-key codes the host injects.
#pragma once

#include <cstddef>
#include <cstdint>

namespace talvo::ui {
enum class Key : uint8_t;
}

namespace talvo::keymap {

// A physical key: an SDL scancode value.
using Key = int;

// Entries in the key map.
inline constexpr size_t kEntries = 100;

// The virtual-key code of `key`, or 0 for a key the viewer does not forward
// (numeric-pad Equal, Num Lock, Scroll Lock, Pause, Print Screen, the
// context-menu key, F13 and above, ...). The key left of Z of international
// keyboards goes as VK_OEM_102 (0xE2), numeric-pad Enter as Enter (13).
int vkForKey(Key key);

// F7 to F12: the viewer's own function keys, never forwarded as keys.
bool reservedKey(Key key);

// False for the codes that are never auto-repeated: Caps Lock, the Windows
// keys, Num Lock, Scroll Lock and the six side-specific modifiers.
bool repeatableVK(int vk);

// The scancode of a key of the window layer (ui::Key); 0 for Unknown.
Key scancodeOf(ui::Key key);

}  // namespace talvo::keymap
