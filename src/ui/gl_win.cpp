/*
 * Keeps the OpenGL entry points as pointers that start null and are looked up by name through SDL.
 * A GL context should be current when loadGlProcs runs.
 */
#include <SDL.h>

#include "base/log.h"
#include "ui/gl_internal.h"

namespace talvo::ui {

#define TALVO_GL_DEFINE(type, name) type name = nullptr;
TALVO_GL_PROCS(TALVO_GL_DEFINE)
#undef TALVO_GL_DEFINE

bool loadGlProcs() {
  // A failed lookup only clears ok, so one call logs every missing name.
  bool ok = true;
#define TALVO_GL_LOAD(type, name)                                      \
  name = reinterpret_cast<type>(SDL_GL_GetProcAddress(#name));         \
  if (!name) {                                                         \
    base::Logf("OpenGL: falta %s", #name);                             \
    ok = false;                                                        \
  }
  TALVO_GL_PROCS(TALVO_GL_LOAD)
#undef TALVO_GL_LOAD
  return ok;
}

}  // namespace talvo::ui
