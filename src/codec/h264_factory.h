// How the H.264 codec plugs into the factories of factory.h.
//
// src/h264 defines these two functions and, in its CMakeLists.txt, hands
// itself to the codec module:
//
//   target_link_libraries(talvo_codec PUBLIC talvo_h264)
//   target_compile_definitions(talvo_codec PRIVATE TALVO_HAVE_H264)
//
// talvo_h264 includes codec/codec.h for the interfaces but must not link
// talvo_codec (that would make a cycle). Until a build has the H.264 module,
// NewEncoder("h264", ...) fails with "h264: no se pudo abrir ningún encoder
// %dx%d" and NewDecoder("h264") with "h264: no se pudo crear el decoder", so
// that Resolve("h264") falls back to VP9.
#pragma once

#include <memory>

#include "base/error.h"
#include "codec/codec.h"

namespace talvo::codec {

// Opens an H.264 encoder, trying the library encoders in their order of
// preference; "h264: no se pudo abrir ningún encoder %dx%d" when none opens.
base::Result<std::unique_ptr<Encoder>> NewH264Encoder(int w, int h, int kbps, int fps,
                                                      bool chroma444);

// Opens an H.264 decoder; with forceSW false it tries hardware decoding unless
// TALVO_NO_HWDEC is set to a non-empty value, with forceSW true never.
base::Result<std::unique_ptr<Decoder>> NewH264Decoder(bool forceSW);

}  // namespace talvo::codec
