// Small image operations for the text renderer and the drawn app icon:
// vector paths and a premultiplied canvas to fill and stroke them on,
// rounded rectangles, alpha conversion and rotation.
#pragma once

#include "image.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace brennik_core {

struct Color {
  uint8_t r = 0, g = 0, b = 0, a = 255; // straight alpha
};

struct Point {
  float x = 0, y = 0;
};

struct Rect {
  float left = 0, top = 0, right = 0, bottom = 0;
};

enum class PathVerb : uint8_t { Move, Line, Quad, Cubic, Close };

// A finished vector path in pixel coordinates (y pointing down): Move and
// Line take one point, Quad two, Cubic three, Close none.
struct Path {
  std::vector<PathVerb> verbs;
  std::vector<Point> points;
  Rect bounds;
};

class PathBuilder {
public:
  void move_to(float x, float y);
  void line_to(float x, float y);
  void quad_to(float x1, float y1, float x, float y);
  void cubic_to(float x1, float y1, float x2, float y2, float x, float y);
  void close();
  bool empty() const { return path_.verbs.empty(); }
  // The path with its bounding box; absent when it is empty or a coordinate
  // is not finite.
  std::optional<Path> finish() &&;

private:
  void reopen();
  Path path_;
  Point start_;       // where the last contour began
  bool open_ = false; // a contour has been started and not closed
};

// A drawing surface: premultiplied RGBA, rows top to bottom, transparent when made.
struct Canvas {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> data; // width * height * 4 bytes
};

// A transparent canvas; width and height are raised to at least 1.
Canvas make_canvas(uint32_t width, uint32_t height);

enum class LineCap : uint8_t { Butt, Round, Square };
enum class LineJoin : uint8_t { Miter, Round, Bevel };

struct StrokeStyle {
  float width = 1;
  LineCap cap = LineCap::Round;
  LineJoin join = LineJoin::Round;
  float miter_limit = 4;
};

// Anti-aliased source-over paint of a solid colour, non-zero winding rule.
void fill_path(Canvas& canvas, const Path& path, Color color);
// Strokes every contour (closed contours as closed) and paints the band.
void stroke_path(Canvas& canvas, const Path& path, Color color, const StrokeStyle& style);

// A rectangle with corners of the given radius, clamped to half the shorter
// side (a capsule or a circle at most, a plain rectangle at 0 or below).
// Absent when a coordinate is not finite.
std::optional<Path> rounded_rect_path(float x, float y, float width, float height, float radius);

// Straight alpha from a premultiplied canvas; alpha 0 gives 0, 0, 0, 0.
Image pixmap_to_rgba(const Canvas& canvas);
// The reverse: a canvas holding the image premultiplied (rounded to nearest).
Canvas rgba_to_pixmap(const Image& image);

// The whole image turned clockwise on screen by `degrees`, bilinear, on a
// canvas grown to the turned bounding box; the corners are transparent.
Image rotate_image(const Image& image, float degrees);

} // namespace brennik_core
