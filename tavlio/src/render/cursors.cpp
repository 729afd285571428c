/*
 * Draws mouse cursors from small polylines. cursor_shape_picture picks the points, size and
 * hotspot for a kind and passes them to draw_line_cursor or draw_filled_cursor. Both map the
 * points to pixels through cursor_shape_path, paint an outline and a body on a transparent canvas,
 * and let cursor_pixels turn it into an image with straight alpha. Shapes are given in units with
 * y pointing down, and a margin is added on every side.
 */
#include "render/cursors.h"

#include <cmath>

namespace tavlio::render {
namespace {

using brennik_core::Color;
using brennik_core::Point;

// Takes red from the high byte, as in 0xRRGGBB.
Color opaque(uint32_t rgb) { return Color{uint8_t(rgb >> 16), uint8_t(rgb >> 8), uint8_t(rgb), 255}; }

// Room for the shape plus a margin on both sides, since strokes reach beyond the points they
// follow.
brennik_core::Canvas cursor_canvas(float w, float h) {
  return brennik_core::make_canvas(uint32_t((w + 2 * cursor_margin_units) * cursor_pixels_per_unit),
                                   uint32_t((h + 2 * cursor_margin_units) * cursor_pixels_per_unit));
}

brennik_core::StrokeStyle round_stroke(float width) {
  brennik_core::StrokeStyle style;
  style.width = width;
  style.cap = brennik_core::LineCap::Round;
  style.join = brennik_core::LineJoin::Round;
  style.miter_limit = 4;
  return style;
}

// A ring of radius 6.5 around (8, 8), the middle of a 16 x 16 shape. The 41st point falls on the
// first, because line cursors are drawn as open paths and the ring would otherwise show a gap.
Polyline circle_points() {
  Polyline points;
  for (int i = 0; i <= 40; ++i) {
    double a = 2 * M_PI * i / 40;
    points.push_back({float(8 + 6.5 * std::cos(a)), float(8 + 6.5 * std::sin(a))});
  }
  return points;
}

constexpr uint32_t dark_fill = 0x101010;
constexpr uint32_t white = 0xFFFFFF;

} // namespace

// Rotates a horizontal double arrow around the centre (10, 10) of a 20 x 20 shape. Its right tip
// (19, 10) moves to (10, 19) at 90 degrees; with y pointing down, 45 degrees runs from top left to
// bottom right.
Polyline resize_cursor_shape(float degrees) {
  static const Point relative[10] = {{-9, 0}, {-5, -4}, {-5, -1.5f}, {5, -1.5f}, {5, -4},
                                     {9, 0},  {5, 4},   {5, 1.5f},   {-5, 1.5f}, {-5, 4}};
  float a = degrees * 0.017453292f;
  float c = std::cos(a), s = std::sin(a);
  Polyline out;
  for (const Point& p : relative)
    out.push_back({10 + p.x * c - p.y * s, 10 + p.x * s + p.y * c});
  return out;
}

// Joins all polylines into one path, so they are stroked and filled together. Empty ones are
// skipped, and if nothing remains there is no path and the cursor stays blank.
std::optional<brennik_core::Path> cursor_shape_path(std::span<const Polyline> polylines, bool closed) {
  brennik_core::PathBuilder builder;
  // The hotspot in cursor_pixels uses this same mapping; change both together or clicks will seem
  // to miss the tip.
  auto px = [](float v) { return (v + cursor_margin_units) * cursor_pixels_per_unit; };
  for (const Polyline& line : polylines) {
    if (line.empty()) continue;
    builder.move_to(px(line[0].x), px(line[0].y));
    for (size_t i = 1; i < line.size(); ++i)
      builder.line_to(px(line[i].x), px(line[i].y));
    if (closed) builder.close();
  }
  if (builder.empty()) return std::nullopt;
  return std::move(builder).finish();
}

// The canvas holds colours multiplied by alpha, so they are divided back here: 20 at alpha 51
// becomes 100. Fully transparent pixels are set to black, which avoids dividing by zero, and the
// cap at 255 absorbs rounding.
CursorPicture cursor_pixels(const brennik_core::Canvas& canvas, float hx, float hy) {
  CursorPicture picture;
  picture.image.width = canvas.width;
  picture.image.height = canvas.height;
  picture.image.rgba.resize(canvas.data.size());
  for (size_t i = 0; i + 3 < canvas.data.size(); i += 4) {
    uint8_t a = canvas.data[i + 3];
    for (int k = 0; k < 3; ++k) {
      uint8_t c = canvas.data[i + k];
      if (a == 0)
        c = 0;
      else if (a != 255)
        c = uint8_t(std::min(255.0, c / (a / 255.0) + 0.5));
      picture.image.rgba[i + k] = c;
    }
    picture.image.rgba[i + 3] = a;
  }
  picture.hotspot = {(hx + cursor_margin_units) * cursor_pixels_per_unit,
                     (hy + cursor_margin_units) * cursor_pixels_per_unit};
  return picture;
}

// Strokes the same path twice, wide white and then narrow dark. The widths are in pixels, so a rim
// of (14.4 - 6.0) / 2 = 4.2 pixels stays visible on each side; in the other order the white would
// hide the dark line.
CursorPicture draw_line_cursor(float w, float h, float hx, float hy, std::span<const Polyline> polylines) {
  brennik_core::Canvas canvas = cursor_canvas(w, h);
  if (auto path = cursor_shape_path(polylines, false)) {
    brennik_core::stroke_path(canvas, *path, opaque(white), round_stroke(14.4f));
    brennik_core::stroke_path(canvas, *path, Color{20, 20, 20, 255}, round_stroke(6.0f));
  }
  return cursor_pixels(canvas, hx, hy);
}

// The outline stroke is centred on the edge and the fill then covers its inner half, which leaves
// 5.2 pixels of outline outside the shape.
CursorPicture draw_filled_cursor(float w, float h, float hx, float hy, std::span<const Polyline> polylines,
                                 uint32_t fill, uint32_t outline) {
  brennik_core::Canvas canvas = cursor_canvas(w, h);
  if (auto path = cursor_shape_path(polylines, true)) {
    brennik_core::stroke_path(canvas, *path, opaque(outline), round_stroke(10.4f));
    // Non-zero winding fills the overlapping arms of the move shape as one.
    brennik_core::fill_path(canvas, *path, opaque(fill));
  }
  return cursor_pixels(canvas, hx, hy);
}

CursorPicture cursor_shape_picture(CursorKind kind) {
  switch (kind) {
  case CursorKind::Text: {
    std::vector<Polyline> lines = {{{3, 1}, {4.5f, 1}, {6, 2.2f}, {7.5f, 1}, {9, 1}},
                                   {{6, 2.2f}, {6, 17.8f}},
                                   {{3, 19}, {4.5f, 19}, {6, 17.8f}, {7.5f, 19}, {9, 19}}};
    // Width and height come first, then the hotspot, here the middle of the stem.
    return draw_line_cursor(12, 20, 6, 10, lines);
  }
  case CursorKind::Hand: {
    std::vector<Polyline> lines = {{{4, 1.5f},
                                    {5.5f, 0},
                                    {7, 1.5f},
                                    {7, 8},
                                    {8.5f, 7.2f},
                                    {10, 8.2f},
                                    {11.5f, 7.8f},
                                    {13, 9},
                                    {14, 9},
                                    {15.5f, 10.5f},
                                    {15.5f, 15},
                                    {13, 19.5f},
                                    {6, 19.5f},
                                    {1.5f, 13},
                                    {0.8f, 11.5f},
                                    {2, 10.5f},
                                    {4, 12}}};
    // The hotspot sits just below the fingertip at (5.5, 0).
    return draw_filled_cursor(16, 20, 5.5f, 0.5f, lines, white, dark_fill);
  }
  case CursorKind::Wait: {
    std::vector<Polyline> lines = {circle_points()};
    return draw_line_cursor(16, 16, 8, 8, lines);
  }
  case CursorKind::NotAllowed: {
    // The slash ends on the ring: 8 - 6.5 x 0.707 is about 3.4.
    std::vector<Polyline> lines = {circle_points(), {{3.4f, 3.4f}, {12.6f, 12.6f}}};
    return draw_line_cursor(16, 16, 8, 8, lines);
  }
  case CursorKind::Cross: {
    std::vector<Polyline> lines = {{{10, 1}, {10, 19}}, {{1, 10}, {19, 10}}};
    return draw_line_cursor(20, 20, 10, 10, lines);
  }
  case CursorKind::ResizeH:
  case CursorKind::ResizeV:
  case CursorKind::ResizeNwse:
  case CursorKind::ResizeNesw: {
    float angle = kind == CursorKind::ResizeH      ? 0
                  : kind == CursorKind::ResizeV    ? 90
                  : kind == CursorKind::ResizeNwse ? 45
                                                   : -45;
    std::vector<Polyline> lines = {resize_cursor_shape(angle)};
    return draw_filled_cursor(20, 20, 10, 10, lines, dark_fill, white);
  }
  case CursorKind::Move: {
    // Both arrows go into one path, so the fill painted last covers the outlines where they cross
    // and no white lines remain inside.
    std::vector<Polyline> lines = {resize_cursor_shape(0), resize_cursor_shape(90)};
    return draw_filled_cursor(20, 20, 10, 10, lines, dark_fill, white);
  }
  // Used for the arrow and for any kind without a case above, so every kind gets a picture. The
  // tip at (0, 0) is the hotspot.
  default: {
    std::vector<Polyline> lines = {
        {{0, 0}, {0, 17}, {4, 13.2f}, {6.8f, 19.8f}, {9.6f, 18.6f}, {6.9f, 12.2f}, {12.2f, 12.2f}}};
    return draw_filled_cursor(13, 21, 0, 0, lines, dark_fill, white);
  }
  }
}

} // namespace tavlio::render
