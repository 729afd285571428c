// Cameras through V4L2 (libv4l2, which also converts the camera's own
// formats to BGR): the list, and one camera recorded into "webcam.mp4".
// Device access sits behind CameraBackend so tests can stand in a fake.
#pragma once

#include "error.h"
#include "model/meta.h"
#include "platform/capture/recorder_state.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavlio::platform {

struct CameraMode {
  uint32_t width = 0, height = 0;
  uint32_t rate_numerator = 0, rate_denominator = 0; // frames per second as a fraction
};

// Lower is better: the distance of the picture area from 1280 x 720, plus
// 5,000,000 above 1920 pixels of width, plus 10,000,000 below 24 fps.
int64_t mode_score(const CameraMode& mode);
// The first of the modes with the lowest score; none for an empty list.
std::optional<size_t> choose_mode(const std::vector<CameraMode>& modes);

// One picture as the device gives it, converted to 32-bit BGRx rows.
struct CameraFrame {
  std::vector<uint8_t> bgrx;
  uint32_t width = 0, height = 0;
  int64_t stride = 0; // bytes per row; negative: rows arrive bottom-up
};

class CameraDevice {
public:
  virtual ~CameraDevice() = default;
  virtual base::Result<std::vector<CameraMode>> modes() = 0;
  virtual base::Status start(const CameraMode& mode) = 0;
  // Waits at most `timeout_ms` for the next picture; none: no picture yet.
  virtual base::Result<std::optional<CameraFrame>> read(int timeout_ms) = 0;
};

class CameraBackend {
public:
  virtual ~CameraBackend() = default;
  virtual std::vector<std::string> names() = 0;
  // "open camera" errors: missing (ENOENT), forbidden (EACCES), busy (EBUSY)…
  virtual base::Result<std::unique_ptr<CameraDevice>> open(size_t index) = 0;
};

// /dev/video* devices that capture video, in name order.
std::shared_ptr<CameraBackend> v4l2_camera_backend();
// Replaces the backend every caller below uses; nullptr restores V4L2.
void set_camera_backend(std::shared_ptr<CameraBackend> backend);

// The cameras' names, on a worker thread of its own.
std::vector<std::string> list_cameras();

// The camera thread's body: records camera `index` into `path` (at the
// camera's pace, each picture at the media time it arrived) until
// `state.stop`. None when there is no camera at that index.
base::Result<std::optional<WebcamTrack>> record_camera(const std::filesystem::path& path,
                                                       std::shared_ptr<RecorderState> state, uint64_t index);

} // namespace tavlio::platform
