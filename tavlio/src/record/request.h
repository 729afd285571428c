// What a recording is asked to do.
#pragma once

#include "platform/capture/recorder_state.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>

namespace tavlio {

struct RecordRequest {
  std::optional<double> seconds;         // media-time limit; none: until stopped
  std::optional<uint64_t> camera;        // index into list_cameras()
  std::optional<uint64_t> window;        // an X11 window whose frame the crop follows
  std::filesystem::path out;             // the recording folder, created with its parents
  std::optional<std::string> mic_device; // a Pulse source name; none: the default source
  uint64_t monitor = 0;
  std::optional<Area> area; // none: the whole monitor
  uint32_t fps = 30;        // 0 counts as 1, above 120 as 120
  bool system_audio = false;
  bool mic = false;
};

} // namespace tavlio
