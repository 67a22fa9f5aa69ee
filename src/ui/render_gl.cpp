/*
 * Draws shapes, images, textures and text by gathering them in one ImGui draw list, which ImGui's
 * OpenGL 3 backend then turns into GL calls. After initRenderer, a frame runs from
 * GLSurface::Begin, which resets the list, through the drawing calls, which add to it, to Render,
 * which submits it. GL state that has to change partway goes into the list as callbacks, whose
 * arguments stay in file-wide deques until the next Begin. Strokes and non-convex paths are
 * rasterised on the CPU into cached images. Image and font textures are made on first use, and
 * again when glGeneration changes.
 */
#include "ui/render_gl.h"

#include <backends/imgui_impl_opengl3.h>
#include <imgui_internal.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>

#include "base/format.h"
#include "ui/font_internal.h"
#include "ui/gl_internal.h"
#include "ui/gpu_internal.h"

namespace talvo::ui {

namespace {

ImU32 col32(Color c) { return IM_COL32(c.r, c.g, c.b, c.a); }

// FNV-1a over n bytes. The hash so far goes in as h, so a key can be built from several pieces by
// passing each result on to the next call.
uint64_t fnv(uint64_t h, const void* data, size_t n) {
  const auto* p = static_cast<const uint8_t*>(data);
  for (size_t i = 0; i < n; i++) {
    h ^= p[i];
    h *= 1099511628211ull;
  }
  return h;
}

ImTextureID texID(uint32_t t) { return reinterpret_cast<ImTextureID>(static_cast<intptr_t>(t)); }

struct FilterCall {
  uint32_t tex;
  GLint filter;
};
struct ShaderCall {
  uint32_t program;
  float w, h;      // surface size
  float tw, th;    // texture size
};

// The draw list keeps pointers to these entries until Render. A deque does not move its elements
// on push_back, while a growing vector would leave those pointers dangling. Begin clears both for
// every surface, so one surface's frame must be rendered before another's begins.
std::deque<FilterCall> g_filter_calls;
std::deque<ShaderCall> g_shader_calls;

// Runs inside Render at its place in the list. The binding is just for setting the parameters,
// since the backend binds a texture again for each draw command.
void filterCallback(const ImDrawList*, const ImDrawCmd* cmd) {
  const auto* fc = static_cast<const FilterCall*>(cmd->UserCallbackData);
  glBindTexture(GL_TEXTURE_2D, fc->tex);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, fc->filter);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, fc->filter);
}

// Takes the place of the backend's program until the reset that DrawTexture adds after the image.
// It therefore has to supply the projection and the texture unit itself. A name that the shader
// does not use gives location -1, which glUniform ignores.
void shaderCallback(const ImDrawList*, const ImDrawCmd* cmd) {
  const auto* sc = static_cast<const ShaderCall*>(cmd->UserCallbackData);
  glUseProgram(sc->program);
  const float L = 0, R = sc->w, T = 0, B = sc->h;
  // Maps surface pixels to clip space with y pointing down. For a width of 200, x = 0 gives -1 and
  // x = 200 gives 2 - 1 = 1; for a height of 100, y = 0 gives 1 and y = 100 gives -1. Each row
  // here is a column for GL, so it is passed without transposing.
  const float ortho[4][4] = {
      {2.0f / (R - L), 0.0f, 0.0f, 0.0f},
      {0.0f, 2.0f / (T - B), 0.0f, 0.0f},
      {0.0f, 0.0f, -1.0f, 0.0f},
      {(R + L) / (L - R), (T + B) / (B - T), 0.0f, 1.0f},
  };
  glUniformMatrix4fv(glGetUniformLocation(sc->program, "ProjMtx"), 1, GL_FALSE, &ortho[0][0]);
  glUniform1i(glGetUniformLocation(sc->program, "Texture"), 0);
  glUniform2f(glGetUniformLocation(sc->program, "TexSize"), sc->tw, sc->th);
}

// The remote picture is opaque: drawn without blending, software GL writes
// its pixels without reading the framebuffer first (about half the cost of a
// full-window picture under llvmpipe). Blending is on again for what follows.
void blendOffCallback(const ImDrawList*, const ImDrawCmd*) { glDisable(GL_BLEND); }
void blendOnCallback(const ImDrawList*, const ImDrawCmd*) { glEnable(GL_BLEND); }

// Compares the turn direction at each corner by the sign of the cross product. One corner turning
// the other way, as in an L shape, gives false.
bool convex(std::span<const PointF> p) {
  size_t n = p.size();
  if (n < 3) return false;
  int sign = 0;
  for (size_t i = 0; i < n; i++) {
    PointF a = p[i], b = p[(i + 1) % n], c = p[(i + 2) % n];
    float cr = (b.x - a.x) * (c.y - b.y) - (b.y - a.y) * (c.x - b.x);
    // Straight runs and repeated points have no turn and are skipped. If there is nothing else,
    // sign stays 0 and the result is false.
    if (cr == 0) continue;
    int s = cr > 0 ? 1 : -1;
    if (sign == 0) sign = s;
    else if (s != sign) return false;
  }
  return sign != 0;
}

// Screen-clockwise order (y down), as the anti-aliased fill wants it.
std::vector<ImVec2> clockwise(std::span<const PointF> p) {
  // Twice the signed area. With y down, (0,0), (1,0), (1,1) sums to +1 and is clockwise on the
  // screen, so a negative sum means that the order must be reversed.
  double area = 0;
  for (size_t i = 0; i < p.size(); i++) {
    PointF a = p[i], b = p[(i + 1) % p.size()];
    area += static_cast<double>(a.x) * b.y - static_cast<double>(b.x) * a.y;
  }
  std::vector<ImVec2> v;
  v.reserve(p.size());
  for (PointF q : p) v.push_back({q.x, q.y});
  if (area < 0) std::reverse(v.begin(), v.end());
  return v;
}

// Linked with each fragment shader given to Shader::Compile, which has to take its inputs under
// the names Frag_UV and Frag_Color.
const char* kVertexShader = R"(#version 330 core
layout (location = 0) in vec2 Position;
layout (location = 1) in vec2 UV;
layout (location = 2) in vec4 Color;
uniform mat4 ProjMtx;
out vec2 Frag_UV;
out vec4 Frag_Color;
void main() {
  Frag_UV = UV;
  Frag_Color = Color;
  gl_Position = ProjMtx * vec4(Position.xy, 0, 1);
}
)";

std::string shaderLog(GLuint obj, bool program) {
  GLint len = 0;
  if (program) glGetProgramiv(obj, GL_INFO_LOG_LENGTH, &len);
  else glGetShaderiv(obj, GL_INFO_LOG_LENGTH, &len);
  // GL counts the closing NUL in the length, and the loop below strips it along with trailing
  // newlines. At least one byte is allocated even when there is no log.
  std::string s(static_cast<size_t>(std::max(len, 1)), '\0');
  if (program) glGetProgramInfoLog(obj, len, nullptr, s.data());
  else glGetShaderInfoLog(obj, len, nullptr, s.data());
  while (!s.empty() && (s.back() == '\0' || s.back() == '\n')) s.pop_back();
  return s;
}

}  // namespace

bool initRenderer() {
  // Comes first because the later steps call GL. The window's context must already be current.
  if (!loadGlProcs()) return false;
  if (!ImGui_ImplOpenGL3_Init("#version 330 core")) return false;
  ImGui_ImplOpenGL3_NewFrame();  // makes its program and the white-pixel atlas texture
  return true;
}

void shutdownRenderer() { ImGui_ImplOpenGL3_Shutdown(); }

// Allocates storage without filling it, so the pixels are undefined until the first Upload. The
// generation is kept so that the destructor can say which context the name belongs to.
Texture::Texture(int w, int h) : w_(w), h_(h), gen_(glGeneration()) {
  GLuint t = 0;
  glGenTextures(1, &t);
  id_ = t;
  glBindTexture(GL_TEXTURE_2D, t);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
}

Texture::~Texture() {
  // Queued, not deleted here: Begin does the deleting, so a list that already uses the texture can
  // still be rendered.
  if (id_) queueTextureDelete(id_, gen_);
}

void Texture::Upload(const base::RGBAView& v) {
  // A view of another size, or without pixels, is ignored and the old picture stays.
  if (v.Width() != w_ || v.Height() != h_ || !v.pix) return;
  glBindTexture(GL_TEXTURE_2D, id_);
  // GL counts this in pixels and the stride is in bytes: a stride of 512 gives 128, even if just
  // 100 of those pixels are the picture. It is set back to 0 below because it is context-wide
  // state and would skew later uploads.
  glPixelStorei(GL_UNPACK_ROW_LENGTH, v.stride / 4);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, w_, h_, GL_RGBA, GL_UNSIGNED_BYTE, v.pix);
  glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
}

// Gives a linked program, or the log of the step that failed. Each failure path deletes the GL
// objects made before it.
base::Result<std::shared_ptr<Shader>> Shader::Compile(std::string_view src) {
  auto compile = [](GLenum kind, std::string_view text) -> base::Result<GLuint> {
    GLuint s = glCreateShader(kind);
    const char* p = text.data();
    GLint n = static_cast<GLint>(text.size());
    // The length is passed because a string_view need not end in NUL.
    glShaderSource(s, 1, &p, &n);
    glCompileShader(s);
    GLint ok = 0;
    glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
    if (!ok) {
      std::string log = shaderLog(s, false);
      glDeleteShader(s);
      return base::Fail(log.empty() ? std::string("compilación fallida") : log);
    }
    return s;
  };
  auto vs = compile(GL_VERTEX_SHADER, kVertexShader);
  if (!vs) return std::unexpected(vs.error());
  auto fs = compile(GL_FRAGMENT_SHADER, src);
  if (!fs) {
    glDeleteShader(*vs);
    return std::unexpected(fs.error());
  }
  GLuint prog = glCreateProgram();
  glAttachShader(prog, *vs);
  glAttachShader(prog, *fs);
  glLinkProgram(prog);
  // GL keeps attached shaders until their program is deleted, so they can be released here whether
  // or not the link worked.
  glDeleteShader(*vs);
  glDeleteShader(*fs);
  GLint ok = 0;
  glGetProgramiv(prog, GL_LINK_STATUS, &ok);
  if (!ok) {
    std::string log = shaderLog(prog, true);
    glDeleteProgram(prog);
    return base::Fail(log.empty() ? std::string("enlazado fallido") : log);
  }
  std::shared_ptr<Shader> sh(new Shader());
  sh->program_ = prog;
  return sh;
}

Shader::~Shader() {
  // Deleted at once, unlike a Texture, so the shader must outlive the Render of a frame that drew
  // with it, and the context must be current.
  if (program_) glDeleteProgram(program_);
}

GLSurface::GLSurface() : list_(&shared_) {}
GLSurface::~GLSurface() = default;

void GLSurface::Begin(int w, int h) {
  w_ = w;
  h_ = h;
  frame_++;
  for (uint32_t t : takeTextureDeletes()) {
    GLuint g = t;
    glDeleteTextures(1, &g);
    // GL may give the same name to a new texture. A leftover entry would make setFilter skip a
    // change that the new one needs.
    filters_.erase(t);
  }
  g_filter_calls.clear();
  g_shader_calls.clear();
  ImGuiIO& io = ImGui::GetIO();
  shared_.TexUvWhitePixel = io.Fonts->TexUvWhitePixel;
  shared_.TexUvLines = io.Fonts->TexUvLines;
  shared_.CurveTessellationTol = 1.25f;
  shared_.SetCircleTessellationMaxError(0.30f);
  shared_.ClipRectFullscreen = ImVec4(-8192, -8192, 8192, 8192);
  // AllowVtxOffset lets one list hold more than 65536 vertices with 16-bit indices.
  shared_.InitialFlags = ImDrawListFlags_AntiAliasedLines | ImDrawListFlags_AntiAliasedLinesUseTex |
                         ImDrawListFlags_AntiAliasedFill | ImDrawListFlags_AllowVtxOffset;
  list_._ResetForNewFrame();
  // The base texture holds the white pixel that plain shapes sample; DrawText puts its own on top
  // and takes it off again.
  list_.PushTextureID(io.Fonts->TexID);
  list_.PushClipRect(ImVec2(0, 0), ImVec2(static_cast<float>(w), static_cast<float>(h)));
  // Shapes no frame used for a second are let go.
  for (auto it = shapes_.begin(); it != shapes_.end();) {
    // A shape last drawn in frame 10 is still there in frame 70 and goes in the Begin of frame 71.
    if (frame_ - it->second.used > 60) it = shapes_.erase(it);
    else ++it;
  }
}

void GLSurface::Render(int fbW, int fbH) {
  ImDrawList* lists[1] = {&list_};
  ImDrawData dd;
  dd.Valid = true;
  dd.CmdLists = lists;
  dd.CmdListsCount = 1;
  dd.TotalVtxCount = list_.VtxBuffer.Size;
  dd.TotalIdxCount = list_.IdxBuffer.Size;
  dd.DisplayPos = ImVec2(0, 0);
  dd.DisplaySize = ImVec2(static_cast<float>(w_), static_cast<float>(h_));
  // Scales surface pixels to framebuffer pixels: 480 onto 960 gives 2. An empty surface uses 1 to
  // avoid dividing by zero.
  dd.FramebufferScale = ImVec2(w_ > 0 ? static_cast<float>(fbW) / w_ : 1.f, h_ > 0 ? static_cast<float>(fbH) / h_ : 1.f);
  ImGui_ImplOpenGL3_RenderDrawData(&dd);
}

// The texture name is kept with the image, so repeated draws cost no upload unless the image was
// marked dirty.
uint32_t GLSurface::textureOf(const Image& img) {
  Image::Gpu& g = img.gpu();
  const base::RGBAImage& px = img.Pixels();
  // Just forgotten, not deleted: in the present context the same number may belong to another
  // texture.
  if (g.tex && g.gen != glGeneration()) g.tex = 0;  // made for a window that is gone
  if (!g.tex) {
    GLuint t = 0;
    glGenTextures(1, &t);
    g.tex = t;
    g.gen = glGeneration();
    glBindTexture(GL_TEXTURE_2D, t);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, px.Width(), px.Height(), 0, GL_RGBA, GL_UNSIGNED_BYTE, px.Pix());
    // Matches the parameters set above, so a first draw with Nearest needs no callback.
    filters_[t] = GL_NEAREST;
    g.dirty = false;
  } else if (g.dirty) {
    glBindTexture(GL_TEXTURE_2D, g.tex);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    // Writes into the existing storage, so a changed image must have kept its size.
    glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, px.Width(), px.Height(), GL_RGBA, GL_UNSIGNED_BYTE, px.Pix());
    g.dirty = false;
  }
  return g.tex;
}

void GLSurface::setFilter(uint32_t tex, Filter f) {
  GLint want = f == Filter::Nearest ? GL_NEAREST : GL_LINEAR;
  // Textures keep their filter between frames: set it only when it changes.
  auto it = filters_.find(tex);
  if (it != filters_.end() && it->second == want) return;
  // Recorded now, though GL changes when the list is rendered. The two agree as long as each list
  // that was filled is also rendered.
  filters_[tex] = want;
  g_filter_calls.push_back({tex, want});
  list_.AddCallback(filterCallback, &g_filter_calls.back());
}

void GLSurface::FillRect(float x, float y, float w, float h, Color c, bool antialias) {
  if (w <= 0 || h <= 0 || c.a == 0) return;
  // Edges on whole pixels need no smoothing, so such a rectangle goes in as a plain quad. One at x
  // = 10.5 takes the polygon path, which adds the soft edge.
  bool whole = x == std::floor(x) && y == std::floor(y) && w == std::floor(w) && h == std::floor(h);
  if (!antialias || whole) {
    list_.AddRectFilled(ImVec2(x, y), ImVec2(x + w, y + h), col32(c));
    return;
  }
  ImVec2 p[4] = {{x, y}, {x + w, y}, {x + w, y + h}, {x, y + h}};
  list_.AddConvexPolyFilled(p, 4, col32(c));
}

// Rasterises a shape once and then draws it as an image. Polygon points are taken relative to the
// whole-pixel corner of their bounds, so the same shape moved by whole pixels finds the same
// entry.
void GLSurface::drawShape(std::vector<std::vector<PointF>> polys, Color c, uint64_t kind) {
  float minx = INFINITY, miny = INFINITY, maxx = -INFINITY, maxy = -INFINITY;
  for (const auto& p : polys)
    for (PointF q : p) {
      minx = std::min(minx, q.x);
      miny = std::min(miny, q.y);
      maxx = std::max(maxx, q.x);
      maxy = std::max(maxy, q.y);
    }
  // With no points the bounds are still inverted infinities, so this returns for them as well as
  // for a shape with no width or height.
  if (!(maxx > minx) || !(maxy > miny)) return;
  int x0 = static_cast<int>(std::floor(minx)), y0 = static_cast<int>(std::floor(miny));
  int x1 = static_cast<int>(std::ceil(maxx)), y1 = static_cast<int>(std::ceil(maxy));
  // A shape spanning more than 4096 pixels either way is not drawn at all.
  if (x1 - x0 > 4096 || y1 - y0 > 4096) return;
  uint64_t key = fnv(1469598103934665603ull, &kind, sizeof kind);
  key = fnv(key, &c, sizeof c);
  for (const auto& p : polys) {
    for (PointF q : p) {
      // A point at x = 10.25 in a shape whose corner is at 10 hashes as 0.25, and so does one at
      // 50.25 from a corner at 50. At 10.5 it would be another image.
      float rel[2] = {q.x - static_cast<float>(x0), q.y - static_cast<float>(y0)};
      key = fnv(key, rel, sizeof rel);
    }
    // Marks the end of a polygon, so the same points divided differently give another key.
    key = fnv(key, "|", 1);
  }
  auto it = shapes_.find(key);
  if (it == shapes_.end()) {
    Cached cs;
    cs.img = Image(x1 - x0, y1 - y0);
    for (auto& p : polys)
      for (PointF& q : p) {
        q.x -= static_cast<float>(x0);
        q.y -= static_cast<float>(y0);
      }
    cs.img.FillPolygons(polys, c);
    it = shapes_.emplace(key, std::move(cs)).first;
  }
  it->second.used = frame_;
  // The colour is already in the pixels, so the tint is white.
  DrawImage(it->second.img, static_cast<float>(x0), static_cast<float>(y0), Color{255, 255, 255, 255});
}

void GLSurface::FillPath(std::span<const PointF> pts, Color c) {
  if (pts.size() < 3 || c.a == 0) return;
  if (convex(pts)) {
    auto v = clockwise(pts);
    list_.AddConvexPolyFilled(v.data(), static_cast<int>(v.size()), col32(c));
    return;
  }
  // Kind 1 is for fills; strokes start at 2, so the two cannot share a kind.
  drawShape({std::vector<PointF>(pts.begin(), pts.end())}, c, 1);
}

void GLSurface::StrokePath(std::span<const PointF> pts, Color c, bool closed, const StrokeStyle& st) {
  if (pts.empty() || c.a == 0) return;
  // Packs the style into the key: a closed line with cap 1 and join 0 gives 2 + 4 + 8 = 14.
  uint64_t kind = 2 + (closed ? 1 : 0) * 4 + static_cast<uint64_t>(st.cap) * 8 + static_cast<uint64_t>(st.join) * 16;
  drawShape(strokePieces(pts, closed, st), c, kind);
}

void GLSurface::FillCircle(Color c, float cx, float cy, float r) {
  auto p = circlePolygon(cx, cy, r);
  FillPath(p, c);
}

void GLSurface::DrawImage(const Image& img, float x, float y, Color tint) {
  if (img.Empty()) return;
  uint32_t t = textureOf(img);
  setFilter(t, Filter::Nearest);
  list_.AddImage(texID(t), ImVec2(x, y), ImVec2(x + img.Width(), y + img.Height()), ImVec2(0, 0), ImVec2(1, 1),
                 col32(tint));
}

void GLSurface::DrawImageRect(const Image& img, const RectF& dst, Filter f) {
  if (img.Empty()) return;
  uint32_t t = textureOf(img);
  setFilter(t, f);
  list_.AddImage(texID(t), ImVec2(dst.x, dst.y), ImVec2(dst.x + dst.w, dst.y + dst.h));
}

void GLSurface::DrawTexture(const Texture& tex, const RectF& dst, Filter f, const Shader* shader) {
  // With a shader the texels arrive unsmoothed, and the shader gets TexSize to work out its own
  // sampling.
  setFilter(tex.id(), shader ? Filter::Nearest : f);
  if (shader) {
    g_shader_calls.push_back({shader->program(), static_cast<float>(w_), static_cast<float>(h_),
                              static_cast<float>(tex.Width()), static_cast<float>(tex.Height())});
    list_.AddCallback(shaderCallback, &g_shader_calls.back());
  }
  list_.AddCallback(blendOffCallback, nullptr);
  list_.AddImage(texID(tex.id()), ImVec2(dst.x, dst.y), ImVec2(dst.x + dst.w, dst.y + dst.h));
  // The reset brings back the backend's program as well as blending, so the shader path needs no
  // separate callback to turn blending on.
  if (shader) list_.AddCallback(ImDrawCallback_ResetRenderState, nullptr);
  else list_.AddCallback(blendOnCallback, nullptr);
}

void GLSurface::DrawText(const Face& face, std::string_view text, float x, float y, Color c) {
  Face::Impl* fi = face.impl();
  if (!fi || !fi->font || text.empty() || c.a == 0) return;
  if (fi->tex && fi->gen != glGeneration()) fi->tex = 0;  // made for a window that is gone
  if (!fi->tex) {
    unsigned char* px = nullptr;
    int w = 0, h = 0;
    fi->atlas->GetTexDataAsRGBA32(&px, &w, &h);
    GLuint t = 0;
    glGenTextures(1, &t);
    glBindTexture(GL_TEXTURE_2D, t);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, px);
    filters_[t] = GL_LINEAR;
    fi->tex = t;
    fi->gen = glGeneration();
    // ImGui requires the atlas's texture id to equal the one on top of the list's stack when
    // AddText runs, so this must match the push below.
    fi->atlas->TexID = texID(t);
  }
  setFilter(fi->tex, Filter::Linear);
  list_.PushTextureID(texID(fi->tex));
  // The end pointer is given, so the text need not end in NUL.
  list_.AddText(fi->font, fi->font->FontSize, ImVec2(x, y), col32(c), text.data(), text.data() + text.size());
  list_.PopTextureID();
}

// The last argument intersects with the current clip, so a nested one cannot draw outside its
// parent. Each PushClip needs its PopClip: one too many would remove the surface-wide clip set in
// Begin.
void GLSurface::PushClip(const RectF& r) { list_.PushClipRect(ImVec2(r.x, r.y), ImVec2(r.x + r.w, r.y + r.h), true); }
void GLSurface::PopClip() { list_.PopClipRect(); }

}  // namespace talvo::ui
