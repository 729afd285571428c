// The drawn app icon: its size variants, the icon-file mapping and the path reader.
#include "gui/kit/logic/appicon.h"

#include <gtest/gtest.h>

#include <cmath>

namespace {

using brennik_core::Canvas;
using brennik_core::Image;
using tavlio::gui::appicon_gradient;
using tavlio::gui::appicon_path;
using tavlio::gui::draw_app_icon;

Image icon(uint32_t size, bool icon_file = false) {
  auto canvas = draw_app_icon(size, icon_file);
  EXPECT_TRUE(canvas) << size;
  return brennik_core::pixmap_to_rgba(*canvas);
}

struct Rgba {
  int r, g, b, a;
};
Rgba pixel(const Image& image, uint32_t x, uint32_t y) {
  const uint8_t* p = image.rgba.data() + (size_t(y) * image.width + x) * 4;
  return {p[0], p[1], p[2], p[3]};
}
// The pixel holding a point of the 1024-unit design square.
Rgba at_design(const Image& image, float x, float y) {
  return pixel(image, uint32_t(x * float(image.width) / 1024), uint32_t(y * float(image.height) / 1024));
}

TEST(AppIcon, SizeZeroGivesOnePixelAndHugeSizesAreRefused) {
  auto zero = draw_app_icon(0, false);
  ASSERT_TRUE(zero);
  EXPECT_EQ(zero->width, 1u);
  EXPECT_EQ(zero->height, 1u);
  auto huge = draw_app_icon(536'870'912, false);
  ASSERT_FALSE(huge);
  EXPECT_EQ(huge.error().report(), "icon size");
}

TEST(AppIcon, VariantsChangeAt24And40And128) {
  // Small tile from 40 units, the next from 60: the column at 50 units.
  EXPECT_EQ(at_design(icon(23), 50, 512).a, 255);
  EXPECT_LT(at_design(icon(24), 50, 512).a, 255);
  // Tiles from 60 and from 100 units: the column at 80 units.
  EXPECT_EQ(at_design(icon(39), 80, 512).a, 255);
  EXPECT_LT(at_design(icon(40), 80, 512).a, 64);
  // 80 units below the dot's centre: the red dot of radius 90 below 128
  // pixels, the dark ring from 68 to 92 at full detail.
  const Rgba medium = at_design(icon(127), 790, 380);
  const Rgba full = at_design(icon(128), 790, 380);
  EXPECT_GT(medium.r, 200);
  EXPECT_LT(medium.g, 80);
  EXPECT_LT(full.r, 40);
  EXPECT_EQ(full.a, 255);
}

TEST(AppIcon, RecordDotCentreAtFullDetail) {
  for (uint32_t size : {256u, 1024u}) {
    const Rgba dot = at_design(icon(size), 790, 300);
    EXPECT_EQ(dot.r, 0xF0) << size;
    EXPECT_EQ(dot.g, 0x34) << size;
    EXPECT_EQ(dot.b, 0x3E) << size;
    EXPECT_EQ(dot.a, 255) << size;
  }
}

TEST(AppIcon, TheTileGradientRunsFromTopToBottom) {
  const Image image = icon(1024);
  const Rgba top = pixel(image, 512, 104);
  const Rgba bottom = pixel(image, 512, 915);
  // #2B3048 at the top and #101219 at the bottom, within the rows' share of the ramp.
  EXPECT_NEAR(top.r, 0x2B, 2);
  EXPECT_NEAR(top.b, 0x48, 2);
  EXPECT_NEAR(bottom.r, 0x10, 2);
  EXPECT_NEAR(bottom.b, 0x19, 2);
}

TEST(AppIcon, IconFileFlagKeepsTheMarginBelow40Pixels) {
  for (uint32_t size : {16u, 24u, 39u}) {
    const Image off = icon(size, false);
    const Image on = icon(size, true);
    EXPECT_EQ(off.rgba, on.rgba) << size;
  }
  EXPECT_NE(icon(40, false).rgba, icon(40, true).rgba);
}

TEST(AppIcon, IconFileVariantFillsTheRasterToItsEdges) {
  const Image file = icon(256, true);
  const Image window = icon(256, false);
  // The tile's radius is 186 of 824 units: about 58 pixels of rounded corner.
  for (uint32_t i = 60; i < 196; ++i) {
    EXPECT_EQ(pixel(file, i, 0).a, 255) << i;
    EXPECT_EQ(pixel(file, i, 255).a, 255) << i;
    EXPECT_EQ(pixel(file, 0, i).a, 255) << i;
    EXPECT_EQ(pixel(file, 255, i).a, 255) << i;
  }
  EXPECT_EQ(pixel(file, 0, 0).a, 0);
  EXPECT_EQ(pixel(file, 255, 255).a, 0);
  // Without the flag: a transparent band of 25 pixels on every side.
  for (uint32_t y = 0; y < 256; ++y)
    for (uint32_t x = 0; x < 256; ++x) {
      const bool margin = x < 25 || y < 25 || x >= 231 || y >= 231;
      if (margin) {
        ASSERT_EQ(pixel(window, x, y).a, 0) << x << "," << y;
      }
    }
  EXPECT_EQ(pixel(window, 128, 26).a, 255);
}

TEST(AppIconPath, ReadsRelativeCommandsArcsAndPackedNumbers) {
  // A half circle of radius 10 over (0,0)-(20,0): the sweep flag picks the side.
  auto up = appicon_path("M0 0a10 10 0 0 1 20 0");
  auto down = appicon_path("M0,0 A10,10 0 0,0 20,0");
  ASSERT_TRUE(up);
  ASSERT_TRUE(down);
  EXPECT_NEAR(up->bounds.top, -10, 0.01);
  EXPECT_NEAR(up->bounds.bottom, 0, 0.01);
  EXPECT_NEAR(down->bounds.bottom, 10, 0.01);
  EXPECT_NEAR(down->points.back().x, 20, 1e-4);

  // Flags may touch the number after them; signs separate numbers.
  auto packed = appicon_path("M0 0a10 10 0 0120 0");
  ASSERT_TRUE(packed);
  EXPECT_EQ(packed->points.size(), up->points.size());
  EXPECT_NEAR(packed->bounds.top, -10, 0.01);

  // Extra pairs after a move are lines; h and v are relative to the pen.
  auto lines = appicon_path("m10 10 5 5h-20v-30z");
  ASSERT_TRUE(lines);
  using V = brennik_core::PathVerb;
  EXPECT_EQ(lines->verbs, (std::vector<V>{V::Move, V::Line, V::Line, V::Line, V::Close}));
  EXPECT_NEAR(lines->points[1].x, 15, 1e-6);
  EXPECT_NEAR(lines->points[2].x, -5, 1e-6);
  EXPECT_NEAR(lines->points[3].y, -15, 1e-6);

  // The icon's own texts.
  for (const char* d :
       {"M600 470v150l40-38 28 62 34-15-28-61 56-4z", "M596 486v126l34-32 24 54 28-13-24-53 47-3z",
        "M486 482v-28a22 22 0 0 1 22-22h28M690 432h28a22 22 0 0 1 22 22v28M740 584v28a22 22 0 0 "
        "1-22 22h-28M536 634h-28a22 22 0 0 1-22-22v-28"})
    EXPECT_TRUE(appicon_path(d)) << d;
  auto brackets = appicon_path("M486 482v-28a22 22 0 0 1 22-22h28");
  ASSERT_TRUE(brackets);
  EXPECT_NEAR(brackets->bounds.left, 486, 0.01);
  EXPECT_NEAR(brackets->bounds.top, 432, 0.01);
}

TEST(AppIconPath, MalformedDataFails) {
  for (const char* bad : {"", "10 10", "L5 5", "M10", "M1 2 x3", "M0 0a10 10 0 2 1 20 0", "M0 0z 5"})
    EXPECT_FALSE(appicon_path(bad)) << '"' << bad << '"';
}

TEST(AppIconGradient, ClampsAtItsEndsAndCollapsesToTheTopColour) {
  const auto ramp = appicon_gradient(10, 20, 0x000000, 0xFF0000);
  EXPECT_EQ(ramp.at(0).r, 0);
  EXPECT_EQ(ramp.at(15).r, 128);
  EXPECT_EQ(ramp.at(30).r, 255);
  const auto flat = appicon_gradient(10, 10.00001f, 0x123456, 0xFFFFFF);
  EXPECT_EQ(flat.at(10).r, 0x12);
  EXPECT_EQ(flat.at(11).b, 0x56);
}

} // namespace
