/*
 * Builds the command list that brings the main window back to normal and centred: a 1000 x 700
 * window on a 1920 x 1080 monitor goes to (460, 190).
 */
#include "gui/kit/logic/placement.h"

#include <algorithm>

namespace tavlio::gui {

std::vector<WindowCommand> restore_main_window(Size2 size, std::optional<Size2> monitor) {
  using namespace window_command;
  Size2 screen = monitor.value_or(fallback_monitor_size);
  float x = std::max(0.0f, (screen.width - size.width) * 0.5f);
  float y = std::max(0.0f, (screen.height - size.height) * 0.5f);
  return {FullScreen{false}, WindowLevel{Level::Normal}, Decorations{true},
          InnerSize{size},   OuterPosition{x, y},        Focus{}};
}

} // namespace tavlio::gui
