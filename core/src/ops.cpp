#include "ops.h"

#include "freetype_library.h"
#include "threads.h"

#include FT_OUTLINE_H
#include FT_STROKER_H

#include <algorithm>
#include <cmath>
#include <functional>

namespace brennik_core {

// ---- paths

void PathBuilder::move_to(float x, float y) {
  // A move straight after a move only shifts where the contour starts.
  if (open_ && path_.verbs.back() == PathVerb::Move) {
    path_.points.back() = {x, y};
  } else {
    path_.verbs.push_back(PathVerb::Move);
    path_.points.push_back({x, y});
  }
  start_ = {x, y};
  open_ = true;
}

// A segment after a close continues from where the closed contour began.
void PathBuilder::reopen() {
  if (!open_) move_to(start_.x, start_.y);
}

void PathBuilder::line_to(float x, float y) {
  reopen();
  path_.verbs.push_back(PathVerb::Line);
  path_.points.push_back({x, y});
}

void PathBuilder::quad_to(float x1, float y1, float x, float y) {
  reopen();
  path_.verbs.push_back(PathVerb::Quad);
  path_.points.insert(path_.points.end(), {{x1, y1}, {x, y}});
}

void PathBuilder::cubic_to(float x1, float y1, float x2, float y2, float x, float y) {
  reopen();
  path_.verbs.push_back(PathVerb::Cubic);
  path_.points.insert(path_.points.end(), {{x1, y1}, {x2, y2}, {x, y}});
}

void PathBuilder::close() {
  if (!open_) return;
  path_.verbs.push_back(PathVerb::Close);
  open_ = false;
}

std::optional<Path> PathBuilder::finish() && {
  // A lone move draws nothing.
  if (path_.verbs.size() < 2) return std::nullopt;
  Rect box{path_.points[0].x, path_.points[0].y, path_.points[0].x, path_.points[0].y};
  for (const Point& p : path_.points) {
    if (!std::isfinite(p.x) || !std::isfinite(p.y)) return std::nullopt;
    box.left = std::min(box.left, p.x), box.right = std::max(box.right, p.x);
    box.top = std::min(box.top, p.y), box.bottom = std::max(box.bottom, p.y);
  }
  path_.bounds = box;
  return std::move(path_);
}

Canvas make_canvas(uint32_t width, uint32_t height) {
  width = std::max<uint32_t>(width, 1), height = std::max<uint32_t>(height, 1);
  return Canvas{width, height, std::vector<uint8_t>(size_t(width) * height * 4)};
}

namespace {

// ---- coverage by signed-area accumulation: each edge adds its signed area
// to the cells it crosses, a running sum along a row gives the winding-weighted
// coverage, and |sum| clamped to 1 is the non-zero rule with anti-aliasing.
class Coverage {
public:
  Coverage(uint32_t width, uint32_t height)
      : width_(width), height_(height), stride_(size_t(width) + 2), cells_(stride_ * height, 0.0f),
        first_cell_(height, UINT32_MAX), last_cell_(height, 0) {}

  void line(Point p0, Point p1) {
    if (p0.y == p1.y) return;
    float direction = 1;
    if (p0.y > p1.y) std::swap(p0, p1), direction = -1;
    if (p1.y <= 0 || p0.y >= float(height_)) return;
    const float dxdy = (p1.x - p0.x) / (p1.y - p0.y);
    float x = p0.x;
    if (p0.y < 0) x -= p0.y * dxdy;
    const uint32_t first = uint32_t(std::max(0.0f, std::floor(p0.y)));
    const uint32_t end = uint32_t(std::min<double>(height_, std::ceil(p1.y)));
    const float right = float(width_);
    for (uint32_t y = first; y < end; ++y) {
      float* row = &cells_[y * stride_];
      const float dy = std::min(float(y + 1), p1.y) - std::max(float(y), p0.y);
      const float x_next = x + dxdy * dy;
      const float d = dy * direction;
      // Parts left of the canvas cover its first column; right of it, nothing.
      const float xa = std::clamp(x, 0.0f, right), xb = std::clamp(x_next, 0.0f, right);
      const float x0 = std::min(xa, xb), x1 = std::max(xa, xb);
      const float x0_floor = std::floor(x0);
      const int x0i = int(x0_floor);
      const int x1i = int(std::ceil(x1));
      first_cell_[y] = std::min(first_cell_[y], uint32_t(x0i));
      last_cell_[y] = std::max(last_cell_[y], uint32_t(x1i + 2)); // exclusive
      if (x1i <= x0i + 1) {
        const float middle = 0.5f * (xa + xb) - x0_floor;
        row[x0i] += d - d * middle;
        row[x0i + 1] += d * middle;
      } else {
        const float s = 1.0f / (x1 - x0);
        const float x0f = x0 - x0_floor;
        const float a0 = 0.5f * s * (1 - x0f) * (1 - x0f);
        const float x1f = x1 - float(x1i) + 1;
        const float am = 0.5f * s * x1f * x1f;
        row[x0i] += d * a0;
        if (x1i == x0i + 2) {
          row[x0i + 1] += d * (1 - a0 - am);
        } else {
          const float a1 = s * (1.5f - x0f);
          row[x0i + 1] += d * (a1 - a0);
          for (int xi = x0i + 2; xi < x1i - 1; ++xi)
            row[xi] += d * s;
          const float a2 = a1 + float(x1i - x0i - 3) * s;
          row[x1i - 1] += d * (1 - a2 - am);
        }
        row[x1i] += d * am;
      }
      x = x_next;
    }
  }

  // Curves are cut into lines no farther than 1/40 pixel from the curve: at a
  // tenth, chords visibly shave small round shapes (1% of a 20-pixel disc).
  void quad(Point p0, Point p1, Point p2) {
    const float ddx = p0.x - 2 * p1.x + p2.x, ddy = p0.y - 2 * p1.y + p2.y;
    const int n = segments(std::hypot(ddx, ddy) / (4 * tolerance));
    Point previous = p0;
    for (int i = 1; i <= n; ++i) {
      const float t = float(i) / float(n), u = 1 - t;
      const Point p{u * u * p0.x + 2 * u * t * p1.x + t * t * p2.x,
                    u * u * p0.y + 2 * u * t * p1.y + t * t * p2.y};
      line(previous, p);
      previous = p;
    }
  }

  void cubic(Point p0, Point p1, Point p2, Point p3) {
    const float d1 = std::hypot(p0.x - 2 * p1.x + p2.x, p0.y - 2 * p1.y + p2.y);
    const float d2 = std::hypot(p1.x - 2 * p2.x + p3.x, p1.y - 2 * p2.y + p3.y);
    const int n = segments(0.75f * std::max(d1, d2) / tolerance);
    Point previous = p0;
    for (int i = 1; i <= n; ++i) {
      const float t = float(i) / float(n), u = 1 - t;
      const float a = u * u * u, b = 3 * u * u * t, c = 3 * u * t * t, e = t * t * t;
      const Point p{a * p0.x + b * p1.x + c * p2.x + e * p3.x, a * p0.y + b * p1.y + c * p2.y + e * p3.y};
      line(previous, p);
      previous = p;
    }
  }

  // Source-over paint of `color` through the coverage. Only the cells edges
  // touched can be covered: before them the running sum is 0, and after the
  // last one it is back to 0 (every contour is closed).
  void paint(Canvas& canvas, Color color) const {
    const float alpha = float(color.a) / 255;
    const float source[4] = {float(color.r) * alpha, float(color.g) * alpha, float(color.b) * alpha,
                             alpha * 255};
    for (uint32_t y = 0; y < height_; ++y) {
      if (first_cell_[y] == UINT32_MAX) continue;
      const float* row = &cells_[y * stride_];
      const uint32_t end = std::min(width_, last_cell_[y]);
      uint8_t* out = &canvas.data[(size_t(y) * width_ + first_cell_[y]) * 4];
      float sum = 0;
      for (uint32_t x = first_cell_[y]; x < end; ++x, out += 4) {
        sum += row[x];
        const float cover = std::min(1.0f, std::fabs(sum));
        if (cover < 1.0f / 512) continue;
        const float keep = 1 - alpha * cover;
        // Values are never negative, so adding a half and truncating rounds.
        for (int c = 0; c < 4; ++c)
          out[c] = uint8_t(std::min(255.0f, source[c] * cover + float(out[c]) * keep + 0.5f));
      }
    }
  }

private:
  static constexpr float tolerance = 0.025f;
  static int segments(float estimate) {
    if (!(estimate > 1)) return 1;
    return int(std::min(256.0f, std::ceil(std::sqrt(estimate))));
  }

  uint32_t width_, height_;
  size_t stride_;
  std::vector<float> cells_;
  std::vector<uint32_t> first_cell_, last_cell_; // per row: the span edges touched
};

// Feeds a path into the coverage, closing every contour (filling needs closed edges).
void accumulate(Coverage& coverage, const Path& path) {
  size_t i = 0;
  Point start{}, current{};
  bool open = false;
  auto close = [&] {
    if (open) coverage.line(current, start);
    open = false;
  };
  for (PathVerb verb : path.verbs) {
    switch (verb) {
    case PathVerb::Move:
      close();
      start = current = path.points[i++];
      open = true;
      break;
    case PathVerb::Line:
      coverage.line(current, path.points[i]);
      current = path.points[i++];
      break;
    case PathVerb::Quad:
      coverage.quad(current, path.points[i], path.points[i + 1]);
      current = path.points[i + 1];
      i += 2;
      break;
    case PathVerb::Cubic:
      coverage.cubic(current, path.points[i], path.points[i + 1], path.points[i + 2]);
      current = path.points[i + 2];
      i += 3;
      break;
    case PathVerb::Close:
      close();
      break;
    }
  }
  close();
}

FT_Vector to_26_6(Point p) { return FT_Vector{FT_Pos(std::lround(p.x * 64)), FT_Pos(std::lround(p.y * 64))}; }
Point from_26_6(const FT_Vector* v) { return Point{float(v->x) / 64, float(v->y) / 64}; }

struct Decomposer {
  Coverage* coverage;
  Point current;
};

const FT_Outline_Funcs decompose_funcs = {
    [](const FT_Vector* to, void* user) {
      static_cast<Decomposer*>(user)->current = from_26_6(to);
      return 0;
    },
    [](const FT_Vector* to, void* user) {
      auto* d = static_cast<Decomposer*>(user);
      d->coverage->line(d->current, from_26_6(to));
      d->current = from_26_6(to);
      return 0;
    },
    [](const FT_Vector* control, const FT_Vector* to, void* user) {
      auto* d = static_cast<Decomposer*>(user);
      d->coverage->quad(d->current, from_26_6(control), from_26_6(to));
      d->current = from_26_6(to);
      return 0;
    },
    [](const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* user) {
      auto* d = static_cast<Decomposer*>(user);
      d->coverage->cubic(d->current, from_26_6(c1), from_26_6(c2), from_26_6(to));
      d->current = from_26_6(to);
      return 0;
    },
    0,
    0,
};

// FreeType's stroker turns each contour into the outline of its band; the
// band outlines of one contour at a time are exported (FreeType outlines hold
// at most 32767 points) and accumulated, so the union is painted in one pass.
void accumulate_stroke(Coverage& coverage, const Path& path, const StrokeStyle& style) {
  FT_Library library = detail::thread_freetype();
  FT_Stroker stroker = nullptr;
  if (!library || FT_Stroker_New(library, &stroker)) return;
  const FT_Stroker_LineCap caps[] = {FT_STROKER_LINECAP_BUTT, FT_STROKER_LINECAP_ROUND,
                                     FT_STROKER_LINECAP_SQUARE};
  const FT_Stroker_LineJoin joins[] = {FT_STROKER_LINEJOIN_MITER_FIXED, FT_STROKER_LINEJOIN_ROUND,
                                       FT_STROKER_LINEJOIN_BEVEL};
  FT_Stroker_Set(stroker, FT_Fixed(std::lround(style.width * 0.5 * 64)), caps[int(style.cap)],
                 joins[int(style.join)], FT_Fixed(std::lround(std::max(1.0f, style.miter_limit) * 65536)));
  std::vector<FT_Vector> points;
  std::vector<char> tags;
  std::vector<short> contours;
  Decomposer decomposer{&coverage, {}};
  auto export_band = [&] {
    FT_UInt point_count = 0, contour_count = 0;
    if (FT_Stroker_GetCounts(stroker, &point_count, &contour_count) || point_count == 0 ||
        point_count > 32767 || contour_count > 32767)
      return;
    points.resize(point_count), tags.resize(point_count), contours.resize(contour_count);
    FT_Outline outline{0, 0, points.data(), tags.data(), contours.data(), FT_OUTLINE_NONE};
    FT_Stroker_Export(stroker, &outline);
    FT_Outline_Decompose(&outline, &decompose_funcs, &decomposer);
  };

  size_t i = 0;
  bool open = false;
  // FreeType's stroker crashes on a segment that ends where it starts (a dot
  // drawn as "h.01" rounds to one at small sizes): such a segment is moved
  // on by 1/64 pixel, so that round caps still draw the dot.
  FT_Vector pen{};
  auto same = [](FT_Vector a, FT_Vector b) { return a.x == b.x && a.y == b.y; };
  auto onward = [&](FT_Vector to) {
    if (to.x == pen.x && to.y == pen.y) ++to.x;
    pen = to;
    return to;
  };
  auto end_contour = [&] {
    if (!open) return;
    FT_Stroker_EndSubPath(stroker);
    export_band();
    FT_Stroker_Rewind(stroker);
    open = false;
  };
  for (size_t v = 0; v < path.verbs.size(); ++v) {
    const PathVerb verb = path.verbs[v];
    switch (verb) {
    case PathVerb::Move: {
      end_contour();
      // A contour that ends with Close is stroked closed; others are open lines with caps.
      bool closed = false;
      for (size_t w = v + 1; w < path.verbs.size() && path.verbs[w] != PathVerb::Move; ++w)
        if (path.verbs[w] == PathVerb::Close) closed = true;
      FT_Vector to = to_26_6(path.points[i++]);
      pen = to;
      FT_Stroker_BeginSubPath(stroker, &to, closed ? 0 : 1);
      open = true;
      break;
    }
    case PathVerb::Line: {
      FT_Vector to = onward(to_26_6(path.points[i++]));
      FT_Stroker_LineTo(stroker, &to);
      break;
    }
    case PathVerb::Quad: {
      FT_Vector control = to_26_6(path.points[i]), to = to_26_6(path.points[i + 1]);
      i += 2;
      // A curve whose points all coincide is a line of no length to the stroker.
      const bool flat = same(control, pen) || same(control, to);
      to = onward(to);
      if (flat)
        FT_Stroker_LineTo(stroker, &to);
      else
        FT_Stroker_ConicTo(stroker, &control, &to);
      break;
    }
    case PathVerb::Cubic: {
      FT_Vector c1 = to_26_6(path.points[i]), c2 = to_26_6(path.points[i + 1]),
                to = to_26_6(path.points[i + 2]);
      i += 3;
      const bool flat = (same(c1, pen) && same(c2, pen)) || (same(c1, to) && same(c2, to));
      to = onward(to);
      if (flat)
        FT_Stroker_LineTo(stroker, &to);
      else
        FT_Stroker_CubicTo(stroker, &c1, &c2, &to);
      break;
    }
    case PathVerb::Close:
      end_contour();
      break;
    }
  }
  end_contour();
  FT_Stroker_Done(stroker);
}

// ---- rows on the shared pool

void for_each_row(uint32_t rows, uint64_t pixels, const std::function<void(uint32_t)>& fn) {
  // Waking the workers costs more than turning a small sprite.
  if (pixels < uint64_t(32) * 1024) {
    for (uint32_t row = 0; row < rows; ++row)
      fn(row);
    return;
  }
  // Eight workers at most: beyond that the rows of a picture are too few.
  base::parallel_for(
      rows, [&](size_t row, unsigned) { fn(uint32_t(row)); }, 8);
}

uint8_t round_to_byte(float v) { return uint8_t(std::clamp(std::round(v), 0.0f, 255.0f)); }

uint32_t saturate_u32(float v) {
  if (!(v >= 1)) return 1;
  if (v >= 4294967295.0f) return UINT32_MAX;
  return uint32_t(v);
}

} // namespace

void fill_path(Canvas& canvas, const Path& path, Color color) {
  if (color.a == 0 || canvas.data.size() != size_t(canvas.width) * canvas.height * 4) return;
  Coverage coverage(canvas.width, canvas.height);
  accumulate(coverage, path);
  coverage.paint(canvas, color);
}

void stroke_path(Canvas& canvas, const Path& path, Color color, const StrokeStyle& style) {
  if (color.a == 0 || !(style.width > 0) || canvas.data.size() != size_t(canvas.width) * canvas.height * 4)
    return;
  Coverage coverage(canvas.width, canvas.height);
  accumulate_stroke(coverage, path, style);
  coverage.paint(canvas, color);
}

std::optional<Path> rounded_rect_path(float x, float y, float width, float height, float radius) {
  // fmin and fmax pass a NaN operand over in favour of the other.
  const float r = std::fmax(0.0f, std::fmin(std::fmin(radius, width * 0.5f), height * 0.5f));
  // The usual circle constant, kept at four digits.
  const float k = 0.5523f * r;
  const float right = x + width, bottom = y + height;
  PathBuilder b;
  b.move_to(x + r, y);
  b.line_to(right - r, y);
  b.cubic_to(right - r + k, y, right, y + r - k, right, y + r);
  b.line_to(right, bottom - r);
  b.cubic_to(right, bottom - r + k, right - r + k, bottom, right - r, bottom);
  b.line_to(x + r, bottom);
  b.cubic_to(x + r - k, bottom, x, bottom - r + k, x, bottom - r);
  b.line_to(x, y + r);
  b.cubic_to(x, y + r - k, x + r - k, y, x + r, y);
  b.close();
  return std::move(b).finish();
}

Image pixmap_to_rgba(const Canvas& canvas) {
  // round(c / (a / 255)) in 32-bit floats for every alpha and channel value, once.
  static const std::vector<uint8_t> straight = [] {
    std::vector<uint8_t> table(size_t(256) * 256);
    for (int a = 1; a < 256; ++a) {
      const float fraction = float(a) / 255.0f;
      for (int c = 0; c < 256; ++c)
        table[a * 256 + c] = round_to_byte(float(c) / fraction);
    }
    return table;
  }();
  Image image{canvas.width, canvas.height, std::vector<uint8_t>(size_t(canvas.width) * canvas.height * 4)};
  const size_t bytes = std::min(image.rgba.size(), canvas.data.size());
  for (size_t i = 0; i < bytes; i += 4) {
    const uint8_t a = canvas.data[i + 3];
    if (a == 0) continue;
    const uint8_t* row = &straight[size_t(a) * 256];
    for (int c = 0; c < 3; ++c)
      image.rgba[i + c] = row[canvas.data[i + c]];
    image.rgba[i + 3] = a;
  }
  return image;
}

Canvas rgba_to_pixmap(const Image& image) {
  Canvas canvas{image.width, image.height, std::vector<uint8_t>(size_t(image.width) * image.height * 4)};
  const size_t bytes = std::min(image.rgba.size(), canvas.data.size());
  for (size_t i = 0; i < bytes; i += 4) {
    const unsigned a = image.rgba[i + 3];
    for (int c = 0; c < 3; ++c)
      canvas.data[i + c] = uint8_t((image.rgba[i + c] * a + 127) / 255);
    canvas.data[i + 3] = uint8_t(a);
  }
  return canvas;
}

Image rotate_image(const Image& source, float degrees) {
  const float theta = degrees * 0.017453292f;
  const float sin_t = std::sin(theta), cos_t = std::cos(theta);
  const uint32_t w = source.width, h = source.height;
  const float fw = float(w), fh = float(h);
  const uint32_t out_w = saturate_u32(std::ceil(std::fabs(cos_t) * fw + std::fabs(sin_t) * fh - 0.001f));
  const uint32_t out_h = saturate_u32(std::ceil(std::fabs(sin_t) * fw + std::fabs(cos_t) * fh - 0.001f));
  Image out{out_w, out_h, std::vector<uint8_t>(size_t(out_w) * out_h * 4)};
  if (source.rgba.size() < size_t(w) * h * 4) return out;
  const float cx = fw * 0.5f, cy = fh * 0.5f, out_cx = float(out_w) * 0.5f, out_cy = float(out_h) * 0.5f;

  for_each_row(out_h, uint64_t(out_w) * out_h, [&](uint32_t y) {
    uint8_t* row = &out.rgba[size_t(y) * out_w * 4];
    const float dy = float(y) + 0.5f - out_cy;
    for (uint32_t x = 0; x < out_w; ++x) {
      const float dx = float(x) + 0.5f - out_cx;
      const float sx = cos_t * dx + sin_t * dy + cx - 0.5f;
      const float sy = cos_t * dy - sin_t * dx + cy - 0.5f;
      if (sx < -1 || sy < -1 || sx > fw || sy > fh) continue;
      const float x0f = std::floor(sx), y0f = std::floor(sy);
      const float fx = sx - x0f, fy = sy - y0f;
      const int64_t x0 = int64_t(x0f), y0 = int64_t(y0f);
      float samples[4][4] = {};
      for (int k = 0; k < 4; ++k) {
        const int64_t px = x0 + (k & 1), py = y0 + (k >> 1);
        if (px < 0 || py < 0 || px >= int64_t(w) || py >= int64_t(h)) continue;
        const uint8_t* p = &source.rgba[(size_t(py) * w + size_t(px)) * 4];
        const float a = float(p[3]);
        for (int c = 0; c < 3; ++c)
          samples[k][c] = float(p[c]) * (a / 255.0f);
        samples[k][3] = a;
      }
      float mixed[4];
      for (int c = 0; c < 4; ++c) {
        const float top = samples[0][c] * (1 - fx) + samples[1][c] * fx;
        const float bottom = samples[2][c] * (1 - fx) + samples[3][c] * fx;
        mixed[c] = top * (1 - fy) + bottom * fy;
      }
      // Below half a step the pixel rounds to alpha 0: keep it 0, 0, 0, 0 rather
      // than a colour nobody can see (transparent pixels are all zero).
      if (!(mixed[3] >= 0.5f)) continue;
      uint8_t* p = &row[size_t(x) * 4];
      const float fraction = mixed[3] / 255.0f;
      for (int c = 0; c < 3; ++c)
        p[c] = round_to_byte(mixed[c] / fraction);
      p[3] = round_to_byte(mixed[3]);
    }
  });
  return out;
}

} // namespace brennik_core
