// Creating encoders and decoders by codec name, and deciding which codec this
// machine can really use. This module sits above the codec implementations
// (src/vp9, src/h264), which know only the interfaces of src/codec. The
// factories keep no state and may be called from any task.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"
#include "codec/codec.h"

namespace talvo::codecs {

// "h264" opens an H.264 encoder with (w, h, kbps, fps, chroma444); any other
// name a VP9 encoder with all six values. The constructor's error is returned
// unchanged.
base::Result<std::unique_ptr<codec::Encoder>> NewEncoder(std::string_view name, int w, int h, int kbps,
                                                         int fps, int cpuUsed, bool chroma444);

// "h264" opens an H.264 decoder that tries hardware decoding unless
// TALVO_NO_HWDEC is set to a non-empty value; any other name a VP9 decoder.
base::Result<std::unique_ptr<codec::Decoder>> NewDecoder(std::string_view name);

// As NewDecoder, but an H.264 decoder never tries hardware decoding.
base::Result<std::unique_ptr<codec::Decoder>> NewDecoderSW(std::string_view name);

// Whether an encoder for that codec opens on this machine: a 320x240 test
// encoder at 500 kbit/s and 15 fps, automatic VP9 speed, 4:2:0, closed at once.
bool Usable(std::string_view name);

struct Resolution {
  std::string name;  // the codec that will really be used
  bool ok = true;    // false when "h264" was asked for but fell back to VP9
};

// The codec that will be used for a configured name: ("vp9", true) for any
// name but "h264" without a test; for "h264" a real test encoder decides
// between ("h264", true) and ("vp9", false). Opens and closes a real encoder
// (possibly on the GPU): call it once per start-up or settings save.
Resolution Resolve(std::string_view name);

}  // namespace talvo::codecs
