/*
 * Opens encoders and decoders by codec name, sending "h264" to one pair of helpers and every other
 * name to VP9. The helpers call the H.264 module when TALVO_HAVE_H264 is defined and otherwise
 * return a fixed error. Resolve relies on Usable, which relies on NewEncoder, so a build without
 * H.264 falls back to VP9 along the same path as a machine where no H.264 encoder opens.
 */
#include "codec/factory.h"

#include "base/format.h"
#include "codec/h264_factory.h"
#include "vp9/vp9.h"

namespace talvo::codec {
namespace {

base::Result<std::unique_ptr<Encoder>> newH264Encoder(int w, int h, int kbps, int fps,
                                                      bool chroma444) {
#ifdef TALVO_HAVE_H264
  return NewH264Encoder(w, h, kbps, fps, chroma444);
#else
  (void)kbps, (void)fps, (void)chroma444;
  return base::Fail(base::Errorf("h264: no se pudo abrir ningún encoder %dx%d", w, h));
#endif
}

base::Result<std::unique_ptr<Decoder>> newH264Decoder(bool forceSW) {
#ifdef TALVO_HAVE_H264
  return NewH264Decoder(forceSW);
#else
  (void)forceSW;
  return base::Fail("h264: no se pudo crear el decoder");
#endif
}

// The shared body of NewDecoder and NewDecoderSW.
base::Result<std::unique_ptr<Decoder>> newDecoder(std::string_view name, bool forceSW) {
  if (name == "h264") return newH264Decoder(forceSW);
  auto d = vp9::NewDecoder();
  if (!d) return base::Fail(d.error());
  // The VP9 result holds a pointer to the concrete class, a different Result type, so the pointer
  // is moved out and wrapped again as the interface.
  return std::unique_ptr<Decoder>(std::move(*d));
}

}  // namespace

base::Result<std::unique_ptr<Encoder>> NewEncoder(std::string_view name, int w, int h, int kbps,
                                                  int fps, int cpuUsed, bool chroma444) {
  if (name == "h264") return newH264Encoder(w, h, kbps, fps, chroma444);
  auto e = vp9::NewEncoder(w, h, kbps, fps, cpuUsed, chroma444);
  if (!e) return base::Fail(e.error());
  return std::unique_ptr<Encoder>(std::move(*e));
}

base::Result<std::unique_ptr<Decoder>> NewDecoder(std::string_view name) {
  return newDecoder(name, false);
}

base::Result<std::unique_ptr<Decoder>> NewDecoderSW(std::string_view name) {
  return newDecoder(name, true);
}

bool Usable(std::string_view name) {
  auto e = NewEncoder(name, 320, 240, 500, 15, 6, false);
  // Only success or failure matters here; the reason the encoder did not open is dropped.
  if (!e) return false;
  (*e)->Close();
  return true;
}

Resolution Resolve(std::string_view name) {
  if (name != "h264") return {"vp9", true};
  if (Usable("h264")) return {"h264", true};
  // The false tells the caller that H.264 was asked for and VP9 took its place.
  return {"vp9", false};
}

}  // namespace talvo::codec
