/*
 * Draws the app icon as a square four-byte-per-pixel raster, from one of four designs that gain
 * detail as the size grows. draw_app_icon picks a Mapping from design units to pixels and a draw
 * function; that function issues its shapes to an IconPainter, which maps each one and paints it
 * straight onto the shared canvas. Later shapes cover earlier ones, so the order of calls within a
 * design is part of the picture. Flat colours go directly to the brennik_core fill and stroke
 * calls, while gradients are blended here row by row through IconPaint.
 */
#include "gui/kit/logic/appicon.h"

#include "path_data.h"

#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <numbers>
#include <optional>
#include <string>
#include <vector>

namespace tavlio::gui {

using brennik_core::Canvas;
using brennik_core::Color;
using brennik_core::LineCap;
using brennik_core::LineJoin;
using brennik_core::Path;
using brennik_core::PathBuilder;
using brennik_core::StrokeStyle;

namespace {

constexpr std::string_view kSmallPointer = "M600 470v150l40-38 28 62 34-15-28-61 56-4z";
constexpr std::string_view kPointer = "M596 486v126l34-32 24 54 28-13-24-53 47-3z";
constexpr std::string_view kCornerBrackets = "M486 482v-28a22 22 0 0 1 22-22h28M690 432h28a22 22 0 0 1 22 "
                                             "22v28M740 584v28a22 22 0 0 1-22 22h-28M536 634h-28a22 22 0 "
                                             "0 1-22-22v-28";

// A raster the size of a signed 32-bit pixel count per row times four bytes
// must stay addressable.
constexpr uint32_t kLargestSize = 536'870'911;

// Takes 0xRRGGBB, the narrowing casts dropping the higher bits: 0x5B73FF gives 0x5B, 0x73, 0xFF.
// Alpha is separate and not part of the number.
Color hex(uint32_t rgb, uint8_t alpha = 255) {
  return Color{uint8_t(rgb >> 16), uint8_t(rgb >> 8), uint8_t(rgb), alpha};
}

const Color kDarkTile = hex(0x1C2030);
const Color kLightCard = hex(0xF7F8FB);
const Color kSmallCard = hex(0xF4F5F9);
const Color kTextBar = hex(0xD6DAE4);
const Color kLightTextBars = hex(0xE2E5EC);
const Color kAccentBlue = hex(0x5B73FF);
const Color kPointerColor = hex(0x15171C);
const Color kRing = hex(0x171A26);
const Color kRecordRed = hex(0xF0343E);
const Color kRim = hex(0xFFFFFF, 26);
const Color kShadow = hex(0x000000, 11);
const Color kWhite = hex(0xFFFFFF);

// ---- drawing in design units ----

// Maps the 1024-unit design square onto the raster: p -> (p + offset) * scale.
struct Mapping {
  float scale = 1;
  float offset = 0;
  float map(float v) const { return (v + offset) * scale; }
};

// The bounds are stored beside the points, so both must be mapped or they would disagree. Mapping
// the edges one by one keeps left and top the smaller ones because the scale is not negative.
Path map_path(const Path& path, const Mapping& m) {
  Path out = path;
  for (auto& p : out.points)
    p = {m.map(p.x), m.map(p.y)};
  out.bounds = {m.map(path.bounds.left), m.map(path.bounds.top), m.map(path.bounds.right),
                m.map(path.bounds.bottom)};
  return out;
}

// Takes coordinates, radii and stroke widths in design units. It keeps a reference to the canvas,
// which must outlive it. A shape whose path cannot be built is skipped without an error.
class IconPainter {
public:
  IconPainter(Canvas& canvas, Mapping mapping) : canvas_(canvas), m_(mapping) {}

  void fill_rounded(float x, float y, float w, float h, float r, Color color) {
    if (auto p = rounded(x, y, w, h, r)) brennik_core::fill_path(canvas_, *p, color);
  }
  void fill_rounded(float x, float y, float w, float h, float r, const IconPaint& paint) {
    if (auto p = rounded(x, y, w, h, r)) fill_shaded(*p, paint);
  }
  void stroke_rounded(float x, float y, float w, float h, float r, Color color, float width, LineCap cap,
                      LineJoin join) {
    if (auto p = rounded(x, y, w, h, r))
      brennik_core::stroke_path(canvas_, *p, color, style(width, cap, join));
  }
  void fill_circle(float cx, float cy, float r, Color color) {
    fill_rounded(cx - r, cy - r, 2 * r, 2 * r, r, color);
  }
  void fill_svg(std::string_view data, Color color) {
    if (auto p = appicon_path(data)) brennik_core::fill_path(canvas_, map_path(*p, m_), color);
  }
  void stroke_svg(std::string_view data, Color color, float width, LineCap cap, LineJoin join) {
    if (auto p = appicon_path(data))
      brennik_core::stroke_path(canvas_, map_path(*p, m_), color, style(width, cap, join));
  }
  // The gradient's heights in raster pixels.
  IconPaint gradient(float y0, float y1, uint32_t top, uint32_t bottom) const {
    return appicon_gradient(m_.map(y0), m_.map(y1), top, bottom);
  }

private:
  // Only the position takes the offset; lengths are scaled alone, or the icon file's offset of
  // -100 would shrink every shape.
  std::optional<Path> rounded(float x, float y, float w, float h, float r) const {
    return brennik_core::rounded_rect_path(m_.map(x), m_.map(y), w * m_.scale, h * m_.scale, r * m_.scale);
  }

  StrokeStyle style(float width, LineCap cap, LineJoin join) const {
    return StrokeStyle{width * m_.scale, cap, join, 4};
  }

  // The shape's coverage, taken from a white fill on a blank raster, paints
  // the gradient's colour of each row source-over.
  void fill_shaded(const Path& path, const IconPaint& paint) {
    // The mask matches the canvas in size so that both can be walked with the same row offset. One
    // is allocated for each gradient fill.
    Canvas mask = brennik_core::make_canvas(canvas_.width, canvas_.height);
    brennik_core::fill_path(mask, path, kWhite);
    for (uint32_t row = 0; row < canvas_.height; ++row) {
      // Sampled at the middle of the pixel row.
      const Color c = paint.at(float(row) + 0.5f);
      uint8_t* dst = canvas_.data.data() + size_t(row) * canvas_.width * 4;
      const uint8_t* cover = mask.data.data() + size_t(row) * canvas_.width * 4;
      for (uint32_t col = 0; col < canvas_.width; ++col, dst += 4, cover += 4) {
        const unsigned a = cover[3];
        if (a == 0) continue;
        // Colour is multiplied by coverage, as the blend below expects of the canvas too; adding
        // 127 rounds to nearest. Each channel is at most a and the kept part of dst at most 255 -
        // a, so the sum fits a byte. The gradient colour's own alpha is not used.
        const unsigned src[4] = {(c.r * a + 127) / 255, (c.g * a + 127) / 255, (c.b * a + 127) / 255, a};
        for (int i = 0; i < 4; ++i)
          dst[i] = uint8_t(src[i] + (dst[i] * (255 - a) + 127) / 255);
      }
    }
  }

  Canvas& canvas_;
  Mapping m_;
};

void draw_small(IconPainter& p) {
  p.fill_rounded(40, 40, 944, 944, 220, kDarkTile);
  p.fill_rounded(200, 290, 624, 440, 70, kSmallCard);
  // A disc in the tile's colour cuts a notch out of the card, leaving a gap of 150 - 110 = 40
  // units around the red dot. It must come after the card and before the dot.
  p.fill_circle(800, 290, 150, kDarkTile);
  p.fill_circle(800, 290, 110, kRecordRed);
}

void draw_compact(IconPainter& p) {
  p.fill_rounded(60, 60, 904, 904, 200, kDarkTile);
  p.fill_rounded(190, 300, 644, 460, 70, kLightCard);
  p.fill_circle(800, 290, 150, kDarkTile);
  p.fill_circle(800, 290, 112, kRecordRed);
}

void draw_medium(IconPainter& p) {
  p.fill_rounded(100, 100, 824, 824, 186, kDarkTile);
  // Centred one unit inside the tile's edge, the 2-unit stroke spans 100 to 102 and so stays
  // within the tile.
  p.stroke_rounded(101, 101, 822, 822, 185, kRim, 2, LineCap::Butt, LineJoin::Miter);
  p.fill_rounded(210, 300, 604, 420, 56, kLightCard);
  p.fill_svg(kSmallPointer, kPointerColor);
  p.fill_circle(790, 300, 120, kDarkTile);
  p.fill_circle(790, 300, 90, kRecordRed);
}

void draw_full(IconPainter& p) {
  p.fill_rounded(100, 100, 824, 824, 186, p.gradient(100, 924, 0x2B3048, 0x101219));
  p.stroke_rounded(101, 101, 822, 822, 185, kRim, 2, LineCap::Butt, LineJoin::Miter);
  // Faint layers growing outwards add up to a soft shadow under the card.
  for (int i = 0; i < 8; ++i)
    p.fill_rounded(222 - 6 * i, 310 - 6 * i, 580 + 12 * i, 400 + 12 * i, 46 + 6 * i, kShadow);
  p.fill_rounded(222, 292, 580, 400, 46, p.gradient(292, 692, 0xFFFFFF, 0xE9ECF3));
  p.fill_rounded(276, 350, 190, 24, 12, kTextBar);
  p.fill_rounded(276, 396, 124, 24, 12, kLightTextBars);
  p.fill_rounded(276, 604, 150, 24, 12, kLightTextBars);
  p.stroke_svg(kCornerBrackets, kAccentBlue, 20, LineCap::Round, LineJoin::Miter);
  // The outline goes first: the fill then hides its inner half, leaving 12 of the 24 units showing
  // around the pointer.
  p.stroke_svg(kPointer, kWhite, 24, LineCap::Butt, LineJoin::Round);
  p.fill_svg(kPointer, kPointerColor);
  p.fill_circle(790, 300, 92, kRing);
  p.fill_circle(790, 300, 68, kRecordRed);
}

// Expects t within 0..1, since the result is cast to a byte; the alpha is always 255.
Color lerp(Color a, Color b, float t) {
  auto mix = [t](uint8_t x, uint8_t y) { return uint8_t(std::lround(float(x) + (float(y) - float(x)) * t)); };
  return Color{mix(a.r, b.r), mix(a.g, b.g), mix(a.b, b.b), 255};
}

} // namespace

// Rows beyond either end take the end colour. For the card at size 256 without icon_file, y0 is 73
// and y1 is 173, so y = 123 gives t = 0.5 and red halfway from 255 to 233, which is 244.
Color IconPaint::at(float y) const {
  if (solid) return top;
  const float t = std::clamp((y - y0) / (y1 - y0), 0.0f, 1.0f);
  return lerp(top, bottom, t);
}

IconPaint appicon_gradient(float y0, float y1, uint32_t top, uint32_t bottom) {
  IconPaint paint;
  paint.y0 = y0;
  paint.y1 = y1;
  paint.top = hex(top);
  paint.bottom = hex(bottom);
  // Ends this close would make the division in at() blow up, so the paint becomes the top colour
  // alone. The negated comparison also catches NaN.
  paint.solid = !(std::fabs(y1 - y0) >= 1.0f / 32768);
  return paint;
}

base::Result<Path> appicon_path(std::string_view data) { return brennik_core::read_path_data(data); }

// Fails only for a size above kLargestSize. Size 0 yields a 1 by 1 canvas with a scale of 0.
// icon_file has no effect below 40, where the two simplest designs have narrower margins of their
// own.
base::Result<Canvas> draw_app_icon(uint32_t size, bool icon_file) {
  if (size > kLargestSize) return base::fail("icon size");
  Canvas canvas = brennik_core::make_canvas(std::max<uint32_t>(size, 1), std::max<uint32_t>(size, 1));
  Mapping mapping{float(size) / 1024, 0};
  // The icon file's tile fills the picture: the square 100..924 maps onto it.
  if (icon_file && size >= 40) mapping = {float(size) / 824, -100};
  IconPainter painter(canvas, mapping);
  if (size < 24)
    draw_small(painter);
  else if (size < 40)
    draw_compact(painter);
  else if (size < 128)
    draw_medium(painter);
  else
    draw_full(painter);
  return canvas;
}

} // namespace tavlio::gui
