#include "app/update/update_state.h"

#include "app/update/update_text.h"

namespace talvo::app {

void UpdateState::foundLocked(update::Release r, update::Checker c) {
  rel = std::move(r);
  checker = std::move(c);
  phase.clear();
  err.clear();
}

void UpdateState::openLocked(int& scene) {
  if (!rel || scene == kSceneUpdate) return;
  prevScene = scene;
  scene = kSceneUpdate;
}

bool UpdateState::startLocked() {
  bool running = phase == kPhaseDescargando || phase == kPhaseInstalando;
  if (!rel || !checker || running) return false;
  phase = kPhaseDescargando;
  hecho = 0;
  total = rel->size;
  return true;
}

std::string UpdateState::bodyTextLocked(const std::string& actual) const {
  if (!rel) return "";
  return updateBodyText(UpdateView{.actual = actual, .rel = *rel, .phase = phase, .hecho = hecho, .total = total,
                                   .err = err});
}

}  // namespace talvo::app
