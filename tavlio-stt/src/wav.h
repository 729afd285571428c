// The worker's input: any PCM or float WAV file as 16 kHz mono floats.
#pragma once

#include "error.h"

#include <cstdint>
#include <string_view>
#include <vector>

namespace tavlio_stt {

struct WavSignal {
  std::vector<float> samples; // mono, at the file's rate
  uint32_t sample_rate = 0;
};

// Parses the RIFF bytes of a whole file and mixes its channels to mono.
base::Result<WavSignal> read_wav(std::string_view bytes);

// Block average for whole multiples of 16 kHz, linear interpolation otherwise.
std::vector<float> resample_16k(std::vector<float> samples, uint32_t sample_rate);

} // namespace tavlio_stt
