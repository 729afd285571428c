/*
 * Checks the cursor pictures the renderer builds: their sizes and hotspots, the turned resize
 * arrow, the colours at chosen points, and the conversion from a premultiplied canvas to straight
 * alpha. Colour checks name points in the shapes' own units, which the at helper turns into
 * pixels.
 */
#include "render/cursors.h"

#include <gtest/gtest.h>

using namespace tavlio;
using namespace tavlio::render;

namespace {

// Reads the RGBA at a point in shape units: the picture starts 2 units before the origin, at 4
// pixels a unit, so (3, 10) is pixel (20, 48). Nothing is bounds checked, so the point must lie
// inside the picture.
std::array<int, 4> at(const CursorPicture& p, float unit_x, float unit_y) {
  int x = int((unit_x + 2) * 4), y = int((unit_y + 2) * 4);
  const uint8_t* px = &p.image.rgba[(size_t(y) * p.image.width + x) * 4];
  return {px[0], px[1], px[2], px[3]};
}

} // namespace

TEST(CursorShapes, SizesAndHotspots) {
  struct Case {
    CursorKind kind;
    uint32_t w, h;
    float hx, hy;
  } cases[] = {
      {CursorKind::Arrow, 68, 100, 8, 8},  {CursorKind::Wait, 80, 80, 40, 40},
      {CursorKind::Text, 64, 96, 32, 48},  {CursorKind::Hand, 80, 96, 30, 10},
      {CursorKind::Move, 96, 96, 48, 48},  {CursorKind::NotAllowed, 80, 80, 40, 40},
      {CursorKind::Hidden, 68, 100, 8, 8}, {CursorKind::Other, 68, 100, 8, 8},
  };
  // Hidden and Other expect the arrow's size and hotspot. The kind is printed because the loop
  // shares its assertions.
  for (const Case& c : cases) {
    CursorPicture p = cursor_shape_picture(c.kind);
    EXPECT_EQ(p.image.width, c.w) << int(c.kind);
    EXPECT_EQ(p.image.height, c.h) << int(c.kind);
    EXPECT_EQ(p.hotspot.first, c.hx) << int(c.kind);
    EXPECT_EQ(p.hotspot.second, c.hy) << int(c.kind);
    EXPECT_EQ(p.image.rgba.size(), size_t(c.w) * c.h * 4);
  }
}

TEST(CursorShapes, ResizeArrowTurnsClockwise) {
  Polyline p = resize_cursor_shape(90);
  ASSERT_EQ(p.size(), 10u);
  // A clockwise quarter turn about (10, 10) takes the left tip (1, 10) to the top; the other
  // direction would give (10, 19).
  EXPECT_NEAR(p[0].x, 10, 1e-4);
  EXPECT_NEAR(p[0].y, 1, 1e-4);
  Polyline level = resize_cursor_shape(0);
  EXPECT_FLOAT_EQ(level[5].x, 19);
  EXPECT_FLOAT_EQ(level[5].y, 10);
}

TEST(CursorShapes, FillOutlineAndLineStyles) {
  CursorPicture arrow = cursor_shape_picture(CursorKind::Arrow);
  EXPECT_EQ(at(arrow, 3, 10), (std::array<int, 4>{16, 16, 16, 255}));       // dark fill
  // A negative coordinate is still in the picture: -0.7 gives column 5, left of the shape's origin
  // at column 8.
  EXPECT_EQ(at(arrow, -0.7f, 8), (std::array<int, 4>{255, 255, 255, 255})); // white outline band
  EXPECT_EQ(at(arrow, 11, 3)[3], 0);                                        // outside
  CursorPicture hand = cursor_shape_picture(CursorKind::Hand);
  EXPECT_EQ(at(hand, 9, 14), (std::array<int, 4>{255, 255, 255, 255})); // white hand, dark outline
  CursorPicture text = cursor_shape_picture(CursorKind::Text);
  EXPECT_EQ(at(text, 6, 10), (std::array<int, 4>{20, 20, 20, 255}));       // the dark stem
  EXPECT_EQ(at(text, 7.2f, 10), (std::array<int, 4>{255, 255, 255, 255})); // its white border
  EXPECT_EQ(at(text, 10, 10)[3], 0);
  // Move: four arrow heads and a filled centre where the arms overlap.
  CursorPicture move = cursor_shape_picture(CursorKind::Move);
  // The first pair spells out the element type for the bare braces after it.
  for (auto [x, y] : {std::pair{2.5f, 10.f}, {17.5f, 10.f}, {10.f, 2.5f}, {10.f, 17.5f}, {10.f, 10.f}})
    EXPECT_EQ(at(move, x, y), (std::array<int, 4>{16, 16, 16, 255})) << x << "," << y;
}

TEST(CursorShapes, PixelsLoseTheirPremultiplication) {
  brennik_core::Canvas canvas = brennik_core::make_canvas(3, 1);
  // Three alphas: partial, opaque, which must pass unchanged, and zero, which must stay all zero.
  const uint8_t data[] = {64, 0, 32, 128, 10, 20, 30, 255, 0, 0, 0, 0};
  std::copy(std::begin(data), std::end(data), canvas.data.begin());
  CursorPicture p = cursor_pixels(canvas, 1, 2);
  // 64 / (128 / 255) + 0.5 = 128.0; 32 -> 64.25 -> 64.
  EXPECT_EQ(p.image.rgba, (std::vector<uint8_t>{128, 0, 64, 128, 10, 20, 30, 255, 0, 0, 0, 0}));
  // The hotspot (1, 2) is in shape units: (1 + 2) * 4 = 12 and (2 + 2) * 4 = 16.
  EXPECT_EQ(p.hotspot, (std::pair<float, float>{12, 16}));
}
