// The noise suppressor behind noise removal: steady noise out of 10 ms
// frames of microphone sound, with the likelihood that a frame holds voice.
#pragma once

#include "error.h"

#include <cstddef>
#include <memory>

namespace tavlio::platform {

// Samples per frame: 10 ms at 48 kHz.
inline constexpr std::size_t kSuppressorFrame = 480;

class NoiseSuppressor {
public:
  virtual ~NoiseSuppressor() = default;
  // Cleans kSuppressorFrame samples at 48 kHz on the 16-bit scale (full scale
  // 32,767) into as many output samples on the same scale, and returns the
  // probability (0..1) that the frame holds voice. State carries over from
  // one frame to the next.
  virtual float process(const float* input, float* output) = 0;
};

// The packaged suppressors we can run.
enum class SuppressorKind {
  WebRtc, // webrtc-audio-processing's noise suppressor and voice detector
  Speex,  // speexdsp's preprocessor (denoise and speech probability)
};

// The one noise removal uses (chosen by measuring both; see bench/suppressor.cpp).
inline constexpr SuppressorKind kDefaultSuppressor = SuppressorKind::WebRtc;

// A fresh suppressor state; dropping the pointer drops the state.
base::Result<std::unique_ptr<NoiseSuppressor>>
create_noise_suppressor(SuppressorKind kind = kDefaultSuppressor);

} // namespace tavlio::platform
