// The worker's input: any PCM or float WAV file as 16 kHz mono floats, read
// through the one chunk walk and sample decoding of base/ (wav.h).
#pragma once

#include "error.h"

#include <cstdint>
#include <filesystem>
#include <span>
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

// The same conversion over a file read in blocks of about `block_bytes`, so
// that only the 16 kHz result is ever held whole: the samples are those of
// `resample_16k(read_wav(file).samples, rate)`, bit for bit. Errors are those
// of `read_wav`; a file that cannot be opened or read, or is not a regular
// file, gives the path as given and the cause; and a rate from 1 to 999 Hz or above 768,000 Hz
// fails (such a header would ask for gigabytes of samples).
base::Result<std::vector<float>> read_wav_16k(const std::filesystem::path& path,
                                              size_t block_bytes = size_t(1) << 20);

// Turns mono samples at `rate` into 16 kHz samples piece by piece: pushing
// a signal in any pieces and then finishing gives what `resample_16k` gives
// for the whole signal. `total` is the number of samples that will be pushed.
class Resampler16k {
public:
  Resampler16k(uint32_t rate, uint64_t total);
  // The number of samples the whole signal gives.
  uint64_t output_length() const { return output_length_; }
  void push(std::span<const float> samples, std::vector<float>& out);
  void finish(std::vector<float>& out);

private:
  enum class Mode { Copy, Average, Interpolate };
  Mode mode_ = Mode::Copy;
  uint32_t rate_ = 0;
  uint64_t total_ = 0;
  uint64_t output_length_ = 0;
  // Average: the block being summed.
  size_t factor_ = 1;
  float sum_ = 0;
  size_t summed_ = 0;
  // Interpolate: input samples from `window_start_` on, the next output index.
  std::vector<float> window_;
  uint64_t window_start_ = 0;
  uint64_t next_ = 0;
  void interpolate(std::vector<float>& out);
};

} // namespace tavlio_stt
