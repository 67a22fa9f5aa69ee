// The viewer scene's drawing side and the window layer's input as one tick
// of the scene's input capture. Runs on the game loop's thread.
#pragma once

#include <memory>
#include <vector>

#include "app/viewer/scene.h"
#include "ui/image.h"
#include "ui/input.h"
#include "ui/surface.h"

namespace talvo::app::viewer {

// The window layer's input of one tick, in the scene's terms.
TickInput FromUI(const ui::Input& in);

// Draws a ViewerScene: uploads the newest frame into one of two textures
// (the other may still be in use by the GPU), scales it to the surface,
// draws the remote cursor, the toolbar and the two text lines.
class SceneDrawer {
 public:
  explicit SceneDrawer(ViewerScene& scene) : scene_(scene) {}
  void Draw(ui::Surface& s);

  // Frames uploaded so far (for tests and the benchmark).
  int64_t uploads() const { return uploads_; }
  // The filter of the last drawn picture: 0 nearest, 1 linear, 2 upscaler.
  int lastFilter() const { return lastFilter_; }

 private:
  void drawToolbar(ui::Surface& s, const ViewerScene::Snapshot& snap);
  const ui::Shader* upscaler();

  ViewerScene& scene_;
  std::unique_ptr<ui::Texture> tex_[2];
  int cur_ = -1;  // the texture holding the last uploaded frame
  uint64_t resets_ = 0;
  uint64_t iconsGen_ = 0;
  std::vector<ui::Image> img_, imgOn_;
  std::shared_ptr<ui::Shader> shader_;
  bool shaderTried_ = false;
  int64_t uploads_ = 0;
  int lastFilter_ = -1;
};

// The remote cursor with its hot spot at (x, y), at its base size.
void drawCursorShape(ui::Surface& s, const std::string& shape, float x, float y);

}  // namespace talvo::app::viewer
