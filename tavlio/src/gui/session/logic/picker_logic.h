// The window picker's rules that need no window: which listed windows it
// offers, where its selection goes when the list changes, and the part of a
// monitor still each tile's picture is cut from.
#pragma once

#include "platform/desktop/desktop.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace tavlio::gui {

// Drops the program's own windows (titles beginning "Tavlio", byte for byte).
std::vector<platform::WindowInfo> offered_windows(std::vector<platform::WindowInfo> windows);

// The selection kept valid for a list of `count` windows.
size_t clamp_selection(size_t selected, size_t count);

struct Crop {
  uint32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const Crop&) const = default;
};

// The part of a still (its size in pixels) that shows the window's visible
// area on its monitor; none under 8 pixels either way.
std::optional<Crop> picture_crop(const platform::MonitorArea& area, uint32_t still_width,
                                 uint32_t still_height);

// Pictures are 360 pixels wide; the height keeps the crop's shape.
inline constexpr uint32_t picture_width = 360;
uint32_t picture_height(uint32_t crop_width, uint32_t crop_height);

// The title badge: one of six colours by a hash of the title, and its
// first letter or digit in upper case (empty when there is none).
inline constexpr std::array<std::array<uint8_t, 3>, 6> title_colours = {
    {{55, 86, 245}, {10, 127, 136}, {201, 60, 140}, {115, 87, 238}, {21, 122, 71}, {154, 91, 0}}};
size_t title_colour_index(std::string_view title);
std::string badge_letter(std::string_view title);

} // namespace tavlio::gui
