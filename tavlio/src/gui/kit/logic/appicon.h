// The program's icon, drawn from vector shapes at any size (simpler shapes
// below 128 pixels so that it stays legible), for the window icon and the
// icon files of `tavlio --make-icons`.
#pragma once

#include "error.h"
#include "ops.h"

#include <cstdint>
#include <string_view>

namespace tavlio::gui {

// A premultiplied size x size picture (a size of 0 gives 1 x 1), transparent
// where nothing is drawn. The icon-file variant fills the whole picture with
// the tile from 40 pixels up instead of keeping a transparent margin.
// Fails with "icon size" above 536,870,911 pixels.
base::Result<brennik_core::Canvas> draw_app_icon(uint32_t size, bool icon_file);

// Reads SVG path data (M, L, H, V, C, S, Q, T, A, Z, absolute and relative)
// into a path in the data's own units. Fails on malformed data.
base::Result<brennik_core::Path> appicon_path(std::string_view data);

// A vertical gradient from `top` at y0 to `bottom` at y1 (colours 0xRRGGBB,
// opaque); a solid `top` when y0 and y1 are closer than 1/32768.
struct IconPaint {
  float y0 = 0, y1 = 0;
  brennik_core::Color top, bottom;
  bool solid = true;
  // The colour at height y (clamped to the two ends).
  brennik_core::Color at(float y) const;
};
IconPaint appicon_gradient(float y0, float y1, uint32_t top, uint32_t bottom);

} // namespace tavlio::gui
