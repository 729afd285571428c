// Noise removal: a cleaned copy of the microphone track beside it
// ("mic.wav" -> "mic-clean.wav"), made once and then used in its place
// whenever the edit's "denoise" flag is on. The recorded file is never changed.
#pragma once

#include "error.h"
#include "model/recording.h"
#include "platform/media/suppressor.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tavlio {

// The cleaned copy of a track: its file stem followed by "-clean.wav".
std::filesystem::path clean_path(const std::filesystem::path& folder, std::string_view track_file);

// The file to read for a track: its cleaned copy when `denoise` is on, the
// track is a microphone track ("mic…") and the copy exists; else the track.
std::filesystem::path track_path(const std::filesystem::path& folder, std::string_view track_file,
                                 bool denoise);

// True when the recording has a microphone track without a cleaned copy.
bool needs_denoise(const Recording& recording);

// Receives the fraction done (above 0 up to 1) after every second of sound;
// returns whether to go on.
using DenoiseProgress = std::function<bool(float)>;

// Makes a fresh suppressor state for one run.
using SuppressorFactory = std::function<base::Result<std::unique_ptr<platform::NoiseSuppressor>>()>;

// Writes the cleaned copy of the microphone track and gives its path; gives
// no path when there is no microphone track or the callback asked to stop.
base::Result<std::optional<std::filesystem::path>> denoise_mic(const Recording& recording,
                                                               const DenoiseProgress& progress);
// The same with another suppressor (tests use one whose output they choose).
base::Result<std::optional<std::filesystem::path>> denoise_mic(const Recording& recording,
                                                               const DenoiseProgress& progress,
                                                               const SuppressorFactory& make_suppressor);

// The gate after the suppressor: what is left between phrases is lowered
// to a tenth; it opens in about 5 ms, holds 250 ms after speech and closes
// over about 120 ms. State lasts for a whole file.
struct NoiseGate {
  float level = 0.0f;                              // smoothed RMS per frame
  float floor = std::numeric_limits<float>::max(); // noise floor; max means not set yet
  uint32_t hold = 0;                               // samples left open after speech
  float gain = 1.0f;                               // applied to the current sample

  // Gates one frame of platform::kSuppressorFrame suppressed samples (16-bit
  // scale) with its voice probability and appends them to `out` as 16-bit
  // little-endian samples.
  void run(const float* samples, float voice, std::string& out);
};

} // namespace tavlio
