/*
 * Tells whether a key went down or up this tick by searching that tick's lists.
 */
#include "ui/input.h"

#include <algorithm>

namespace talvo::ui {

bool Input::KeyPressed(Key k) const { return std::find(pressed.begin(), pressed.end(), k) != pressed.end(); }
bool Input::KeyReleased(Key k) const { return std::find(released.begin(), released.end(), k) != released.end(); }

}  // namespace talvo::ui
