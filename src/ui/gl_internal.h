// The OpenGL entry points of the window layer. Windows' opengl32 exports only
// OpenGL 1.1; the later functions are looked up in the current context by
// loadGlProcs(), as pointers of the same names in this namespace. Elsewhere
// the system library exports them all. Internal to the ui module.
#pragma once

#if defined(_WIN32)
// What GL/gl.h needs of <windows.h>, without its macros (DrawText and more).
#ifndef APIENTRY
#define APIENTRY __stdcall
#endif
#ifndef WINGDIAPI
#define WINGDIAPI __declspec(dllimport)
#endif
#include <GL/gl.h>
#include <GL/glext.h>

namespace talvo::ui {

#define TALVO_GL_PROCS(X)                              \
  X(PFNGLATTACHSHADERPROC, glAttachShader)             \
  X(PFNGLCOMPILESHADERPROC, glCompileShader)           \
  X(PFNGLCREATEPROGRAMPROC, glCreateProgram)           \
  X(PFNGLCREATESHADERPROC, glCreateShader)             \
  X(PFNGLDELETEPROGRAMPROC, glDeleteProgram)           \
  X(PFNGLDELETESHADERPROC, glDeleteShader)             \
  X(PFNGLGETPROGRAMINFOLOGPROC, glGetProgramInfoLog)   \
  X(PFNGLGETPROGRAMIVPROC, glGetProgramiv)             \
  X(PFNGLGETSHADERINFOLOGPROC, glGetShaderInfoLog)     \
  X(PFNGLGETSHADERIVPROC, glGetShaderiv)               \
  X(PFNGLGETUNIFORMLOCATIONPROC, glGetUniformLocation) \
  X(PFNGLLINKPROGRAMPROC, glLinkProgram)               \
  X(PFNGLSHADERSOURCEPROC, glShaderSource)             \
  X(PFNGLUNIFORM1IPROC, glUniform1i)                   \
  X(PFNGLUNIFORM2FPROC, glUniform2f)                   \
  X(PFNGLUNIFORMMATRIX4FVPROC, glUniformMatrix4fv)     \
  X(PFNGLUSEPROGRAMPROC, glUseProgram)

#define TALVO_GL_DECLARE(type, name) extern type name;
TALVO_GL_PROCS(TALVO_GL_DECLARE)
#undef TALVO_GL_DECLARE

// Looks the functions up in the context current on this thread; false when
// one is missing.
bool loadGlProcs();

}  // namespace talvo::ui

#else
#define GL_GLEXT_PROTOTYPES 1
#include <GL/gl.h>
#include <GL/glext.h>

namespace talvo::ui {
inline bool loadGlProcs() { return true; }
}  // namespace talvo::ui
#endif
