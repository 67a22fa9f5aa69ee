// Text faces: the embedded sans-serif family (regular and bold) at a size in
// pixels, measured and drawn by the window.
#pragma once

#include <cstddef>
#include <memory>
#include <string_view>

namespace talvo::ui {

enum class FontStyle { Regular, Bold };

struct TextSize {
  float w = 0;
  float h = 0;
};

// One face of the embedded family at one size (the em size in pixels). Copies
// share the face. Faces may be made before the window opens.
class Face {
 public:
  Face() = default;
  Face(FontStyle style, float size);

  FontStyle Style() const;
  float Size() const;
  bool Valid() const { return impl_ != nullptr; }
  // Width of the text's widest line and the height of its line boxes, one
  // per line ("\n" starts a line; an empty text has one line).
  TextSize Measure(std::string_view text) const;
  // The length in bytes of the longest start of `line` (one line, whole
  // characters) that is at most `width` wide with `tail` after it, as
  // Measure gives the width; 0 when no start fits. One pass over the line.
  size_t Fit(std::string_view line, std::string_view tail, float width) const;
  // Height of one line box (ascent plus descent).
  float LineHeight() const;
  // Distance from the line box's top to the baseline.
  float Ascent() const;

  struct Impl;
  Impl* impl() const { return impl_.get(); }

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace talvo::ui
