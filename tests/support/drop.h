// A file dragged from another program: the Tk script of the drag source and
// the bytes it offers.
#pragma once

#include <cstddef>
#include <string>

namespace talvo::testsupport {

// A Tk window in the lower right corner of a 1280x800 screen offering the
// file named by its argument (run with `wish SCRIPT FILE`).
inline constexpr const char* kDragSource = R"(package require tkdnd
wm geometry . 200x120+1060+660
label .l -text arrastra -bg yellow
pack .l -fill both -expand 1
tkdnd::drag_source register .l DND_Files
bind .l <<DragInitCmd>> {list copy DND_Files [list [lindex $argv 0]]}
)";

// Several chunks of bytes of every value.
inline std::string DropContent() {
  std::string content(300000, '\0');
  for (size_t i = 0; i < content.size(); i++) content[i] = static_cast<char>((i * 7919) >> 3);
  return content;
}

}  // namespace talvo::testsupport
