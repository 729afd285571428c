// A picture uploaded for the toolkit to draw, freed with its last handle,
// and what a screen needs of the window around it: the viewport commands
// it asks for in a frame, carried out by the frame loop after drawing.
#pragma once

#include "frames.h"
#include "gui/session_logic.h"

#include <imgui.h>

#include <algorithm>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace tavlio::gui {

struct Texture {
  ImTextureID id = nullptr;
  uint32_t width = 0, height = 0;
};

// Uploads a picture under a name ("countdown", "area", "win-3"); the
// texture is freed when its last handle goes.
using MakeTexture = std::function<std::shared_ptr<Texture>(const std::string& name, const RgbaImage& image)>;
// A stand-in that uploads nothing (tests, runs without a window).
std::shared_ptr<Texture> memory_texture(const std::string& name, const RgbaImage& image);

// The window commands a screen asks for this frame. The frame loop sends
// them in field order: full screen, decorations, level, size, position,
// then the drag; the cursor shape holds for this frame.
struct WindowAsk {
  std::optional<bool> fullscreen;
  std::optional<bool> decorated;
  std::optional<bool> on_top;
  std::optional<ImVec2> inner_size;
  std::optional<ImVec2> outer_position;
  bool start_drag = false; // move the window with the pointer (the bar)
  std::optional<AreaCursor> cursor;
  // Draw again within this many seconds even without input (0: at once).
  std::optional<float> repaint_within;
  void repaint(float seconds) {
    repaint_within = repaint_within ? std::min(*repaint_within, seconds) : seconds;
  }
};

} // namespace tavlio::gui
