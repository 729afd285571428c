/*
 * Checks the drawing primitives by their pixels: conversion between premultiplied canvases and
 * straight-alpha images, rounded rectangles, fills and strokes, and image rotation. Shapes are
 * drawn on small canvases, then judged by the alpha of chosen pixels and by the summed alpha,
 * which stands for the covered area. Rotation is checked for output size, for exact pixel moves at
 * quarter and half turns, and for clean colour along faded edges.
 */
#include "ops.h"

#include <cmath>
#include <gtest/gtest.h>

namespace brennik_core {
namespace {

// Does no bounds check, so x and y must lie inside the image. Returning an array lets one
// comparison cover all four channels.
std::array<uint8_t, 4> pixel(const Image& image, uint32_t x, uint32_t y) {
  const uint8_t* p = &image.rgba[(size_t(y) * image.width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

uint8_t alpha_at(const Canvas& canvas, uint32_t x, uint32_t y) {
  return canvas.data[(size_t(y) * canvas.width + x) * 4 + 3];
}

// Counts a fully opaque pixel as 1, so for opaque paint the sum is the drawn area in pixels, with
// partly covered edge pixels adding their share.
double total_alpha(const Canvas& canvas) {
  double sum = 0;
  for (size_t i = 3; i < canvas.data.size(); i += 4)
    sum += canvas.data[i] / 255.0;
  return sum;
}

TEST(PixmapToRgba, ConvertsLikeThirtyTwoBitFloats) {
  struct Case {
    std::array<uint8_t, 4> premultiplied, straight;
  };
  // Both 64 at alpha 128 and 1 at alpha 2 come to 127.5 on paper, and both must give 127.
  const Case cases[] = {
      {{64, 0, 0, 128}, {127, 0, 0, 128}},  // 64 / (128/255) is just below 127.5 in floats
      {{255, 0, 0, 254}, {255, 0, 0, 254}}, // 256.004 clamped
      {{200, 0, 0, 100}, {255, 0, 0, 100}}, // invalid premultiplied input clamps
      {{9, 80, 200, 0}, {0, 0, 0, 0}},      // alpha 0 clears the colour
      {{10, 20, 30, 255}, {10, 20, 30, 255}}, {{1, 0, 1, 2}, {127, 0, 127, 2}},
  };
  Canvas canvas = make_canvas(std::size(cases), 1);
  for (size_t i = 0; i < std::size(cases); ++i)
    std::copy(cases[i].premultiplied.begin(), cases[i].premultiplied.end(), &canvas.data[i * 4]);
  const Image image = pixmap_to_rgba(canvas);
  ASSERT_EQ(image.width, canvas.width);
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(pixel(image, uint32_t(i), 0), cases[i].straight) << i;
}

TEST(PixmapToRgba, EveryPremultipliedValueSurvivesARoundTrip) {
  // The row is the alpha and the column the colour value, so one canvas holds every pair of the
  // two.
  Canvas canvas = make_canvas(256, 256);
  for (uint32_t a = 0; a < 256; ++a)
    for (uint32_t c = 0; c < 256; ++c) {
      uint8_t* p = &canvas.data[(a * 256 + c) * 4];
      // No channel may exceed alpha in premultiplied form, hence the min. For a = 100 and c = 30
      // the pixel is 30, 70, 50, 100.
      p[0] = uint8_t(std::min(c, a)), p[1] = uint8_t(a - std::min(c, a)), p[2] = uint8_t(a / 2),
      p[3] = uint8_t(a);
    }
  const Canvas back = rgba_to_pixmap(pixmap_to_rgba(canvas));
  // Starts at 1: in row 0 all channels are zero, so there is no colour to bring back.
  for (uint32_t a = 1; a < 256; ++a)
    for (uint32_t c = 0; c < 256; ++c) {
      const size_t i = (a * 256 + c) * 4;
      ASSERT_EQ(std::vector<uint8_t>(&back.data[i], &back.data[i] + 4),
                std::vector<uint8_t>(&canvas.data[i], &canvas.data[i] + 4))
          << "a=" << a << " c=" << c;
    }
  // Straight opaque colours pass both ways unchanged.
  Image opaque{3, 1, {1, 2, 3, 255, 128, 64, 32, 255, 255, 255, 255, 255}};
  EXPECT_EQ(pixmap_to_rgba(rgba_to_pixmap(opaque)).rgba, opaque.rgba);
}

TEST(RoundedRect, BuildsTheCornerCurves) {
  auto path = rounded_rect_path(10, 20, 100, 50, 10);
  ASSERT_TRUE(path);
  // The path starts on the top edge just after the top-left corner and runs clockwise, one line
  // and one cubic per side.
  const std::vector<PathVerb> verbs = {PathVerb::Move,  PathVerb::Line, PathVerb::Cubic, PathVerb::Line,
                                       PathVerb::Cubic, PathVerb::Line, PathVerb::Cubic, PathVerb::Line,
                                       PathVerb::Cubic, PathVerb::Close};
  EXPECT_EQ(path->verbs, verbs);
  // The straight top edge runs from 10 + 10 to 110 - 10. Points 2 and 3 are the control points of
  // the first corner, each 0.5523 of the radius away from the end of the arc it belongs to.
  EXPECT_FLOAT_EQ(path->points[0].x, 20);
  EXPECT_FLOAT_EQ(path->points[1].x, 100);
  EXPECT_FLOAT_EQ(path->points[2].x, 100 + 5.523f); // first control point of the top-right corner
  EXPECT_FLOAT_EQ(path->points[3].y, 20 + 10 - 5.523f);
  EXPECT_FLOAT_EQ(path->bounds.left, 10);
  EXPECT_FLOAT_EQ(path->bounds.bottom, 70);

  // A position or size that is not finite gives no path at all, unlike the radius below.
  EXPECT_FALSE(rounded_rect_path(NAN, 0, 10, 10, 2));
  EXPECT_FALSE(rounded_rect_path(0, 0, INFINITY, 10, 2));
  // A NaN radius is passed over: the corners take half the shorter side.
  auto capsule = rounded_rect_path(0, 0, 40, 20, NAN);
  ASSERT_TRUE(capsule);
  EXPECT_FLOAT_EQ(capsule->points[0].x, 10);
}

TEST(RoundedRect, CoverageAtTheCorners) {
  struct Case {
    const char* name;
    float width, height, radius;
    double area; // exact area of the shape
    uint8_t corner_alpha;
  };
  const double pi = 3.14159265358979;
  // Rounding removes (4 - pi) * r * r from the full rectangle, about 55 of 800 pixels at radius 8.
  // A radius of 100 is cut to half the shorter side, 10, which leaves a 20 x 20 square plus one
  // full circle.
  const Case cases[] = {
      {"rounded", 40, 20, 8, 40 * 20 - (4 - pi) * 64, 0},
      {"square corners", 40, 20, 0, 800, 255},
      {"negative radius", 40, 20, -5, 800, 255},
      {"capsule", 40, 20, 100, 20 * 20 + pi * 100, 0},
      {"circle", 20, 20, 50, pi * 100, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Canvas canvas = make_canvas(uint32_t(c.width), uint32_t(c.height));
    fill_path(canvas, *rounded_rect_path(0, 0, c.width, c.height, c.radius), Color{255, 0, 0, 255});
    // Anti-aliased coverage adds up to the shape's area (the cubic circle is 0.03% off).
    EXPECT_NEAR(total_alpha(canvas), c.area, c.area * 0.005);
    const uint32_t w = canvas.width - 1, h = canvas.height - 1;
    for (auto [x, y] : {std::pair{0u, 0u}, {w, 0u}, {0u, h}, {w, h}})
      EXPECT_EQ(alpha_at(canvas, x, y), c.corner_alpha);
    EXPECT_EQ(alpha_at(canvas, canvas.width / 2, canvas.height / 2), 255);
    // Only shapes with a straight piece on top are checked there: the capsule has 40 > 20, while
    // the circle has 20 > 20 and is skipped.
    if (c.width > 2 * std::min(c.radius, c.height / 2)) {
      EXPECT_EQ(alpha_at(canvas, canvas.width / 2, 0), 255); // the straight top edge
    }
  }
  // Inside the rounded corner the edge is soft: the pixel the arc crosses is partly covered.
  Canvas canvas = make_canvas(40, 20);
  fill_path(canvas, *rounded_rect_path(0, 0, 40, 20, 8), Color{0, 0, 0, 255});
  // The arc's centre is (8, 8), and this pixel's corners lie between 7.07 and 8.49 from it, on
  // both sides of the radius 8. The wide bounds leave room for different anti-aliasing.
  EXPECT_GT(alpha_at(canvas, 2, 2), 30);
  EXPECT_LT(alpha_at(canvas, 2, 2), 230);
}

TEST(FillAndStroke, NonZeroWindingAndBands) {
  // Both directions start at the same corner and visit the same points; only the winding differs,
  // which is what the fill rule depends on.
  auto square = [](PathBuilder& b, float x0, float y0, float x1, float y1, bool clockwise) {
    b.move_to(x0, y0);
    if (clockwise)
      b.line_to(x1, y0), b.line_to(x1, y1), b.line_to(x0, y1);
    else
      b.line_to(x0, y1), b.line_to(x1, y1), b.line_to(x1, y0);
    b.close();
  };
  // Same direction: the overlap stays filled. Opposite: it is a hole.
  PathBuilder same, opposite;
  square(same, 2, 2, 18, 18, true), square(same, 6, 6, 14, 14, true);
  square(opposite, 2, 2, 18, 18, true), square(opposite, 6, 6, 14, 14, false);
  Canvas a = make_canvas(20, 20), b = make_canvas(20, 20);
  // Finishing takes the builder as an rvalue, so it is used up here and not touched again.
  fill_path(a, *std::move(same).finish(), Color{0, 0, 255, 255});
  fill_path(b, *std::move(opposite).finish(), Color{0, 0, 255, 255});
  EXPECT_EQ(alpha_at(a, 10, 10), 255);
  EXPECT_EQ(alpha_at(b, 10, 10), 0);
  // This pixel lies in the ring between the two squares, which stays filled either way.
  EXPECT_EQ(alpha_at(b, 4, 10), 255);
  EXPECT_EQ(alpha_at(a, 0, 0), 0);

  // A 4-pixel stroke along a square covers 2 pixels each side of its edge only.
  PathBuilder outline;
  square(outline, 10, 10, 30, 30, true);
  Canvas c = make_canvas(40, 40);
  stroke_path(c, *std::move(outline).finish(), Color{255, 255, 255, 255}, StrokeStyle{4});
  // The band runs from 8 to 12 across the edge at 10, so pixel rows 9 and 10 are full while rows 7
  // and 12 are just outside.
  EXPECT_EQ(alpha_at(c, 20, 9), 255);
  EXPECT_EQ(alpha_at(c, 20, 10), 255);
  EXPECT_EQ(alpha_at(c, 20, 7), 0);
  EXPECT_EQ(alpha_at(c, 20, 12), 0);
  EXPECT_EQ(alpha_at(c, 20, 20), 0);
  // The outer square is 24 wide and the hole 16; round joins trim (4 - pi) * 2 * 2 from the outer
  // corners, leaving about 317 pixels.
  EXPECT_NEAR(total_alpha(c), 24 * 24 - 16 * 16 - (4 - 3.14159) * 4, 3); // round joins

  // Half-transparent paint blends source-over, premultiplied.
  Canvas d = make_canvas(4, 4);
  fill_path(d, *rounded_rect_path(0, 0, 4, 4, 0), Color{255, 0, 0, 128});
  fill_path(d, *rounded_rect_path(0, 0, 4, 4, 0), Color{0, 0, 255, 128});
  const Image straight = pixmap_to_rgba(d);
  // Red 128 is scaled by 127 / 255 to 64 under the blue, and alpha becomes 128 + 64 = 192.
  // Dividing by that alpha gives 64 * 255 / 192 = 85 for red and 128 * 255 / 192 = 170 for blue.
  EXPECT_EQ(pixel(straight, 1, 1), (std::array<uint8_t, 4>{85, 0, 170, 192}));
}

// Red and green hold the pixel's own position, so a misplaced pixel shows at once. This stays
// unique up to 256 pixels a side, and full alpha keeps the values exact.
Image numbered(uint32_t width, uint32_t height) {
  Image image{width, height, std::vector<uint8_t>(size_t(width) * height * 4)};
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* p = &image.rgba[(size_t(y) * width + x) * 4];
      p[0] = uint8_t(x), p[1] = uint8_t(y), p[2] = uint8_t(x ^ y), p[3] = 255;
    }
  return image;
}

TEST(RotateImage, OutputSizes) {
  struct Case {
    uint32_t width, height;
    float degrees;
    uint32_t out_width, out_height;
  };
  // Sizes round up: 100 x 100 by 45 degrees needs 141.42 and gets 142, and even 0.02 degrees adds
  // a pixel each way. Quarter turns must not grow, although the cosine of 90 degrees is not
  // exactly zero in floats.
  const Case cases[] = {
      {121, 49, 90, 49, 121},   {121, 49, -90, 49, 121},   {121, 49, 180, 121, 49}, {121, 49, 0, 121, 49},
      {100, 100, 45, 142, 142}, {121, 49, 0.02f, 122, 50}, {1, 1, 30, 2, 2},        {19999, 3, 90, 3, 19999},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << c.width << "x" << c.height << " by " << c.degrees);
    const Image out = rotate_image(
        Image{c.width, c.height, std::vector<uint8_t>(size_t(c.width) * c.height * 4)}, c.degrees);
    EXPECT_EQ(out.width, c.out_width);
    EXPECT_EQ(out.height, c.out_height);
    EXPECT_EQ(out.rgba.size(), size_t(c.out_width) * c.out_height * 4);
  }
}

TEST(RotateImage, QuarterAndHalfTurnsMovePixelsExactly) {
  // Large enough to run on the worker threads.
  const Image source = numbered(250, 180);
  const Image clockwise = rotate_image(source, 90);
  const Image half = rotate_image(source, 180);
  ASSERT_EQ(clockwise.width, 180u);
  ASSERT_EQ(clockwise.height, 250u);
  for (uint32_t y = 0; y < 180; ++y)
    for (uint32_t x = 0; x < 250; ++x) {
      // Turning clockwise puts the top-left corner at the top right.
      ASSERT_EQ(pixel(clockwise, 179 - y, x), pixel(source, x, y)) << x << "," << y;
      ASSERT_EQ(pixel(half, 249 - x, 179 - y), pixel(source, x, y)) << x << "," << y;
    }
}

TEST(RotateImage, CornersAreTransparentAndEdgesFade) {
  Image white{100, 100, std::vector<uint8_t>(100 * 100 * 4, 255)};
  const Image out = rotate_image(white, 45);
  // The turned square is a diamond reaching about 70.7 pixels from the centre, so (20, 20) lies
  // well outside it, as do the corners.
  for (auto [x, y] : {std::pair{0u, 0u}, {141u, 0u}, {0u, 141u}, {141u, 141u}, {20u, 20u}})
    EXPECT_EQ(pixel(out, x, y), (std::array<uint8_t, 4>{0, 0, 0, 0})) << x << "," << y;
  EXPECT_EQ(pixel(out, 71, 71), (std::array<uint8_t, 4>{255, 255, 255, 255}));
  // Colour stays white through the fading edge: it is mixed premultiplied.
  bool saw_partial = false;
  // Walks from the left border to the centre, through the diamond's left tip. Mixing straight
  // colours with transparent black would pull red below 255 there.
  for (uint32_t x = 0; x < 71; ++x) {
    const auto p = pixel(out, x, 71);
    if (p[3] > 0 && p[3] < 255) {
      saw_partial = true;
      EXPECT_EQ(p[0], 255);
    }
  }
  // Without this the loop would also pass if no partly transparent pixel were met.
  EXPECT_TRUE(saw_partial);
  // Transparent output pixels are all zero, however little alpha the float
  // turn mixed in from an opaque neighbour.
  Image dot{141, 51, std::vector<uint8_t>(141 * 51 * 4)};
  // A step of 8 bytes is two pixels. As the width is odd, the pattern shifts by one on each row
  // and forms a checkerboard, so every opaque pixel has transparent neighbours.
  for (size_t i = 0; i < dot.rgba.size(); i += 8)
    std::fill_n(&dot.rgba[i], 4, 255); // every other pixel
  for (float degrees : {90.0f, -90.0f, 180.0f, 45.0f, 0.02f}) {
    const Image turned = rotate_image(dot, degrees);
    for (size_t i = 0; i < turned.rgba.size(); i += 4)
      if (turned.rgba[i + 3] == 0) {
        // The OR is zero only if all three colour channels are zero.
        ASSERT_EQ(turned.rgba[i] | turned.rgba[i + 1] | turned.rgba[i + 2], 0) << degrees;
      }
  }
}

} // namespace
} // namespace brennik_core
