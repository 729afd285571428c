// What a screen needs of the window around it: the viewport commands it
// asks for in a frame, carried out by the frame loop after drawing.
#pragma once

#include "gui/session/logic/session_logic.h"

#include <imgui.h>

#include <algorithm>
#include <cstdint>
#include <optional>

namespace tavlio::gui {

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
