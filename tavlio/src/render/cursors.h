// The built-in cursor shapes, drawn when a frame's cursor is a kind rather
// than a recorded picture: vector shapes in cursor units, rasterised at four
// pixels per unit with a contrasting outline.
#pragma once

#include "model/events.h"
#include "ops.h" // brennik_core

#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace tavlio::render {

using Polyline = std::vector<brennik_core::Point>;

// A cursor picture: straight-alpha RGBA and the hotspot in picture pixels.
struct CursorPicture {
  brennik_core::Image image;
  std::pair<float, float> hotspot{0, 0};
};

// Pixels per cursor unit and the margin in units around a shape.
inline constexpr float cursor_pixels_per_unit = 4;
inline constexpr float cursor_margin_units = 2;

// The double-headed resize arrow about the centre (10, 10) turned by
// `degrees` (clockwise on screen): one closed polyline of 10 points.
Polyline resize_cursor_shape(float degrees);

// The path of the polylines in picture pixels: ((x + 2) * 4, (y + 2) * 4),
// one sub-path each, closed when asked. Absent when there is nothing to draw.
std::optional<brennik_core::Path> cursor_shape_path(std::span<const Polyline> polylines, bool closed);

// A shape of w x h units with hotspot (hx, hy) drawn as a dark line with a
// white border.
CursorPicture draw_line_cursor(float w, float h, float hx, float hy, std::span<const Polyline> polylines);

// A closed shape filled with `fill` inside an `outline` band; colours are
// 0xRRGGBB, opaque.
CursorPicture draw_filled_cursor(float w, float h, float hx, float hy, std::span<const Polyline> polylines,
                                 uint32_t fill, uint32_t outline);

// Straight alpha from the premultiplied canvas, with the hotspot in picture
// pixels.
CursorPicture cursor_pixels(const brennik_core::Canvas& canvas, float hx, float hy);

// The picture of a kind; kinds without a shape of their own (hidden, other)
// draw the arrow.
CursorPicture cursor_shape_picture(CursorKind kind);

} // namespace tavlio::render
