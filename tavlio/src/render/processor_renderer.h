// The compositor without a GL device: the frames of Renderer, from the same
// plans, drawn by our own code into memory. Where GL would run on Mesa's
// software rasterizer anyway, the export draws here instead: the rasterizer
// runs a general shader for every pixel, and its compiler and code (about
// 100 MB at the peak) would be held for the whole run.
//
// Each pixel follows the formulas of shaders.cpp within a level or two: the
// background and shadow regions are drawn once and copied while they stay
// the same, the screen's inside by the fixed-point reads of picture.h, and
// the sprites blended over it one by one as the GPU blends them.
#pragma once

#include "error.h"
#include "model/recording.h"
#include "render/frame_plan.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace tavlio::render {

class ProcessorRenderer {
public:
  // As Renderer::create: a recording of source_width x source_height pixels
  // with its recorded cursor pictures.
  static base::Result<ProcessorRenderer> create(uint32_t source_width, uint32_t source_height,
                                                std::span<const std::optional<RecordedCursor>> cursors);
  ProcessorRenderer();
  ~ProcessorRenderer();
  ProcessorRenderer(ProcessorRenderer&&) noexcept;
  ProcessorRenderer& operator=(ProcessorRenderer&&) noexcept;

  std::pair<uint32_t, uint32_t> source_size() const;
  // The screen picture for the next frame, packed BGRA of the source size,
  // which `owner` keeps unchanged until the next upload.
  base::Status upload_source(std::span<const uint8_t> bgra, std::shared_ptr<const void> owner);
  // The same, copied; `stride` 0 means packed.
  base::Status upload_source(std::span<const uint8_t> bgra, size_t stride = 0);
  // The camera picture the next frame draws in the bubble (BGRA rows of
  // width x 4 bytes).
  base::Status set_camera_frame(std::span<const uint8_t> bgra, uint32_t width, uint32_t height);
  // Draws the plan into `out` (resized to width x height x 4, BGRA rows, the
  // top row first, opaque) unless it would be the frame drawn last: the same
  // plan's numbers and sprites and no new picture since. True when it drew.
  base::Result<bool> render_changes_into(const FramePlan& plan, std::vector<uint8_t>& out);
  size_t text_cache_size() const;

private:
  struct State;
  std::unique_ptr<State> state_;
};

} // namespace tavlio::render
