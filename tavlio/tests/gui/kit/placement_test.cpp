/*
 * Checks which commands restore_main_window() gives for a window size and an optional monitor
 * size, and their order.
 */
#include "gui/kit/logic/placement.h"

#include <gtest/gtest.h>

namespace {

using namespace tavlio::gui;
using namespace tavlio::gui::window_command;

// The position is half the space left over: (2560 - 1280) / 2 = 640 and (1440 - 800) / 2 = 320. A
// side larger than the monitor starts at 0. Without a monitor the results match one of 1920 by
// 1080.
TEST(RestoreMainWindow, CentredOnItsMonitorInOrder) {
  struct Case {
    Size2 size;
    std::optional<Size2> monitor;
    OuterPosition position;
  } cases[] = {
      {{1280, 800}, Size2{2560, 1440}, {640, 320}}, {{3000, 2000}, Size2{2560, 1440}, {0, 0}},
      {{3000, 500}, Size2{2560, 1440}, {0, 470}},   {{1280, 800}, std::nullopt, {320, 140}},
      {{1920, 1080}, std::nullopt, {0, 0}},
  };
  for (const auto& c : cases) {
    auto commands = restore_main_window(c.size, c.monitor);
    std::vector<WindowCommand> expected = {FullScreen{false}, WindowLevel{Level::Normal},
                                           Decorations{true}, InnerSize{c.size},
                                           c.position,        Focus{}};
    EXPECT_EQ(commands, expected) << c.size.width << "x" << c.size.height;
  }
}

} // namespace
