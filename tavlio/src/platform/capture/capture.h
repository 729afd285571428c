// One monitor of the X11 desktop as a stream of BGRA pictures: MIT-SHM grabs
// of the crop, taken only when XDamage says the crop changed.
#pragma once

#include "error.h"
#include "platform/capture/recorder_state.h"
#include "platform/desktop/desktop.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace tavlio::platform {

// A still picture: packed top-down BGRA, rows of width × 4 bytes.
struct Picture {
  std::vector<uint8_t> bgra;
  uint32_t width = 0;
  uint32_t height = 0;
};

// The crop of a monitor for an optional area, in the monitor's pixels: the
// area is kept inside the monitor, at least 16 pixels each way, even sizes.
struct Crop {
  int32_t x = 0, y = 0;
  uint32_t width = 0, height = 0;
  bool operator==(const Crop&) const = default;
};
Crop plan_crop(int32_t output_width, int32_t output_height, std::optional<Area> area);

// The origin cell: x in the upper 32 bits, y in the lower, two's complement.
uint64_t pack_origin(int32_t x, int32_t y);
int32_t origin_x(uint64_t packed);
int32_t origin_y(uint64_t packed);

// Where a crop of a fixed size goes for a followed window's frame: its
// top-left corner, kept on the monitor.
std::pair<int32_t, int32_t> follow_position(Rect frame, int32_t output_left, int32_t output_top,
                                            int32_t output_width, int32_t output_height, uint32_t width,
                                            uint32_t height);

class ScreenCapture {
public:
  ~ScreenCapture();
  ScreenCapture(const ScreenCapture&) = delete;
  ScreenCapture& operator=(const ScreenCapture&) = delete;

  // monitor: a number of list_monitors(); area in that monitor's pixels.
  static base::Result<std::unique_ptr<ScreenCapture>> open(uint64_t monitor, std::optional<Area> area);

  // Waits at most `timeout_ms` for the crop to change. A change sets `fresh`
  // (and returns at once); the very first call always gives a picture. The
  // pixels themselves are grabbed when they are read, so repeated changes
  // between two reads cost one grab.
  base::Status acquire(uint32_t timeout_ms);

  // Grabs the crop now into a picture the caller may keep: packed BGRA bytes
  // (width × 4 × height) that stay valid and unchanged while held; clears
  // `fresh`. The capture owns at most kHeldPictures pictures and reuses one
  // once nobody holds it; while every one is held the answer is null,
  // nothing is grabbed and `fresh` stays as it was.
  base::Result<std::shared_ptr<const uint8_t>> grab_held();
  static constexpr size_t kHeldPictures = 3;
  // Makes every picture of the pool now, so that no grab of a recording
  // waits for the X server to map a new one (measured: up to 190 ms on a
  // busy server).
  base::Status reserve_pictures();

  // The same, valid until the next grab.
  base::Result<const uint8_t*> grab();
  // The same, copied into the caller's buffer of width × 4 × height bytes.
  base::Status read_pixels(uint8_t* buffer);

  std::optional<uint64_t> window; // the window whose frame the crop follows
  std::shared_ptr<std::atomic<uint64_t>> origin;
  int32_t x = 0, y = 0;           // desktop position of the crop
  int32_t crop_x = 0, crop_y = 0; // position of the crop in the monitor
  int32_t output_left = 0, output_top = 0;
  int32_t output_width = 0, output_height = 0;
  uint32_t width = 0, height = 0;
  bool fresh = false;
  bool has_frame = false;
  // Changes of the crop seen so far (damage that touched it, counted once
  // a look at the X server's events).
  uint64_t changes = 0;

private:
  ScreenCapture();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A still of a whole monitor (black when no picture came within 2 s).
base::Result<Picture> capture_still(uint64_t monitor);
// capture_still on a worker thread of its own.
base::Result<Picture> grab_still(uint64_t monitor);

} // namespace tavlio::platform
