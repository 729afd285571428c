// "meta.json": what a recording folder holds and how to read the rest of it.
#pragma once

#include "error.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavlio {

// One sound file of the recording ("system.wav", "mic.wav").
struct AudioTrack {
  std::string file;
  uint32_t rate = 0;
  uint16_t channels = 0;
  uint64_t frames = 0; // sample frames, one sample per channel
  bool operator==(const AudioTrack&) const = default;
};

// One screen video segment ("screen-000.mp4").
struct Segment {
  std::string file;
  int64_t start_us = 0; // recording time of the segment's first frame
  uint64_t frames = 0;
  bool operator==(const Segment&) const = default;
};

// The camera video ("webcam.mp4").
struct WebcamTrack {
  std::string file;
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const WebcamTrack&) const = default;
};

struct Meta {
  uint32_t version = 1;
  std::string app;
  uint32_t width = 0;
  uint32_t height = 0;
  uint32_t fps = 0;
  std::pair<int32_t, int32_t> origin{0, 0}; // desktop position of the captured picture's top-left
  int64_t duration_us = 0;                  // paused time left out
  uint64_t frames = 0;                      // sum of the segments' frames
  uint64_t fresh_frames = 0;                // frames made from a newly captured image
  std::vector<AudioTrack> audio;
  std::vector<Segment> segments; // empty: the single file "screen.mp4"
  std::optional<WebcamTrack> webcam;
  bool complete = true; // false in every document written while recording
  bool operator==(const Meta&) const = default;
};

// The text of a "meta.json", or the reading error with its line and column.
base::Result<Meta> parse_meta(std::string_view text);

// Fails unless every file the document names (sound files, screen segments,
// camera video) is a plain name inside the recording folder, so that a
// document can never make a reader open a file elsewhere on the machine.
base::Status check_file_names(const Meta& meta);

// The document in the pretty form, every key written.
std::string serialize_meta(const Meta& meta);

// Writes folder/"meta.json" through a temporary file and a rename; on failure
// the former "meta.json" is untouched.
base::Status save_meta(const std::filesystem::path& folder, const Meta& meta);

} // namespace tavlio
