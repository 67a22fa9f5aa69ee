/*
 * Opens codecs by name and hands them on as the interfaces of the codec module, so callers reach
 * the concrete features only through Query. Decoder creation meets in newDecoder, where forceSW
 * matters to H.264 alone, and encoder creation also serves Usable and, through it, Resolve.
 */
#include "codecs/factory.h"

#include "h264/decoder.h"
#include "h264/encoder.h"
#include "vp9/vp9.h"

namespace talvo::codecs {
namespace {

using codec::Decoder;
using codec::Encoder;

// Hands a concrete codec's result on as the interface, its error unchanged.
template <class T, class Interface>
base::Result<std::unique_ptr<Interface>> asInterface(base::Result<std::unique_ptr<T>> r) {
  if (!r) return base::Fail(r.error());
  // Ownership moves from the concrete pointer to the interface pointer; the interfaces' virtual
  // destructors make deleting through it correct.
  return std::unique_ptr<Interface>(std::move(*r));
}

// The shared body of NewDecoder and NewDecoderSW.
base::Result<std::unique_ptr<Decoder>> newDecoder(std::string_view name, bool forceSW) {
  // Both template arguments are written out because Interface appears only in the return type and
  // cannot be deduced.
  if (name == "h264") return asInterface<h264::Decoder, Decoder>(forceSW ? h264::NewDecoderSW() : h264::NewDecoder());
  return asInterface<vp9::Decoder, Decoder>(vp9::NewDecoder());
}

}  // namespace

base::Result<std::unique_ptr<Encoder>> NewEncoder(std::string_view name, int w, int h, int kbps,
                                                  int fps, int cpuUsed, bool chroma444) {
  if (name == "h264") return asInterface<h264::Encoder, Encoder>(h264::NewEncoder(w, h, kbps, fps, chroma444));
  return asInterface<vp9::Encoder, Encoder>(vp9::NewEncoder(w, h, kbps, fps, cpuUsed, chroma444));
}

base::Result<std::unique_ptr<Decoder>> NewDecoder(std::string_view name) {
  return newDecoder(name, false);
}

base::Result<std::unique_ptr<Decoder>> NewDecoderSW(std::string_view name) {
  return newDecoder(name, true);
}

bool Usable(std::string_view name) {
  auto e = NewEncoder(name, 320, 240, 500, 15, 6, false);
  if (!e) return false;
  (*e)->Close();
  return true;
}

Resolution Resolve(std::string_view name) {
  // Answered without opening an encoder, and ok is true even for an unknown name, since only a
  // failed "h264" counts as a fallback.
  if (name != "h264") return {"vp9", true};
  if (Usable("h264")) return {"h264", true};
  return {"vp9", false};
}

}  // namespace talvo::codecs
