// Small recordings made in the test, and readers of exported files that use
// tools of their own (ffprobe, ffmpeg, giflib's decoder).
#pragma once

#include "model/edit.h"
#include "model/recording.h"
#include "testenv.h"

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace export_test {

namespace fs = std::filesystem;

enum class Pattern {
  Numbered,  // flat grey whose level names the frame: 30 + 8 x (frame mod 25)
  MovingBox, // a 16 x 16 white box moving 4 pixels a frame over dark blue
  Still,     // the same picture in every frame
};

struct RecordingSpec {
  uint32_t width = 320;
  uint32_t height = 180;
  uint32_t fps = 30;
  uint32_t frames = 60;
  uint32_t segments = 1; // "screen-000.mp4" ..., frames split evenly
  Pattern pattern = Pattern::Numbered;
  bool mic = true; // "mic.wav": a 440 Hz tone, mono 48 kHz
};

std::vector<uint8_t> picture(const RecordingSpec& spec, uint32_t frame);
// The frame number a Numbered picture shows (from its centre pixel).
int frame_number(const std::vector<uint8_t>& bgra, uint32_t width, uint32_t height);

// Writes the folder and loads it.
std::shared_ptr<const tavlio::Recording> make_recording(const fs::path& dir, const RecordingSpec& spec);

// An edit that shows the source picture as it is: no padding, corners,
// shadow, cursor, zooms or motion blur.
tavlio::Edit plain_edit();

// ffprobe of one stream, from the shared test helper.
using testenv::probe_stream;
double probe_duration(const fs::path& file); // of the container
// The types of a file's top-level boxes, in order ("ftyp", "moov", …).
std::vector<std::string> top_level_boxes(const fs::path& file);

// Every video frame as packed BGRA, decoded by the ffmpeg program.
inline auto decode_frames(const fs::path& file, uint32_t width, uint32_t height) {
  return testenv::decode_bgra_frames(file, width, height);
}

// Mean absolute difference per channel (B, G, R) of two BGRA pictures.
double mean_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);

} // namespace export_test
