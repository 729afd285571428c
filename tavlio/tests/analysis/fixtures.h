// Small recordings for the analysis jobs: a screen video, optionally a
// camera video and a microphone track, each picture given by a function.
#pragma once

#include "model/recording.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace analysis_test {

namespace fs = std::filesystem;

// Packed top-down BGRA of one frame.
using Pictures = std::function<std::vector<uint8_t>(uint32_t frame)>;

struct VideoSpec {
  uint32_t width = 320;
  uint32_t height = 180;
  uint32_t fps = 10;
  uint32_t frames = 10;
  Pictures pictures; // none: mid grey
};

struct RecordingSpec {
  VideoSpec screen;
  std::optional<VideoSpec> camera;    // "camera.mp4"
  bool mic = true;                    // "mic.wav", a second of silence per second
  std::optional<int64_t> duration_us; // the frames' length when not given
};

// Writes the folder and loads it; null (with a test failure) when that fails.
std::shared_ptr<const tavlio::Recording> make_recording(const fs::path& dir, const RecordingSpec& spec);

// Ten pictures a second of `frames` pictures (none: mid grey).
inline VideoSpec video(uint32_t width, uint32_t height, uint32_t frames, Pictures pictures = {}) {
  VideoSpec spec;
  spec.width = width;
  spec.height = height;
  spec.frames = frames;
  spec.pictures = std::move(pictures);
  return spec;
}
// A 320 x 180 screen video of `frames` pictures, with or without the
// microphone track.
inline RecordingSpec screen_only(uint32_t frames, bool mic = true) {
  RecordingSpec spec;
  spec.screen = video(320, 180, frames);
  spec.mic = mic;
  return spec;
}

// A flat BGRA picture.
std::vector<uint8_t> flat(uint32_t width, uint32_t height, uint8_t grey);

} // namespace analysis_test
