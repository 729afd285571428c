#include "gui/kit/icons.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

namespace tavlio::gui {
namespace {

uint8_t at(const IconMask& m, uint32_t x, uint32_t y) { return m.alpha[size_t(y) * m.size + x]; }

size_t covered(const IconMask& m) {
  return size_t(std::count_if(m.alpha.begin(), m.alpha.end(), [](uint8_t a) { return a > 0; }));
}

TEST(Icons, EveryIconReadsAndDrawsAtTheSizesTheInterfaceUses) {
  for (uint8_t id = 0; id < kIconCount; ++id) {
    const IconData icon = icon_data(id);
    // Fill-only, both, or stroke-only, as the table says.
    const bool fill_only = id <= 3 || id == 26;
    EXPECT_EQ(icon.stroke.empty(), fill_only) << int(id);
    EXPECT_EQ(!icon.fill.empty(), fill_only || id == 52) << int(id);
    if (!icon.stroke.empty()) {
      EXPECT_TRUE(icon_path(icon.stroke)) << int(id);
    }
    if (!icon.fill.empty()) {
      EXPECT_TRUE(icon_path(icon.fill)) << int(id);
    }
    for (uint32_t px : {16u, 24u, 32u}) {
      const IconMask m = rasterize_icon(id, px);
      ASSERT_EQ(m.alpha.size(), size_t(px) * px);
      // Something drawn, and never the whole square.
      EXPECT_GT(covered(m), size_t(px)) << int(id) << " at " << px;
      EXPECT_LT(covered(m), size_t(px) * px) << int(id) << " at " << px;
    }
  }
}

TEST(Icons, HalfDiscIconIsARingWithItsRightHalfFilled) {
  const IconMask m = rasterize_icon(52, 40); // 2 pixels a unit
  // The ring: centre (10, 10) units, radius 7, stroke 1.6 wide.
  EXPECT_EQ(at(m, 20, 6), 255);  // top of the ring, at (10, 3)
  EXPECT_EQ(at(m, 6, 20), 255);  // left of the ring, at (3, 10)
  EXPECT_EQ(at(m, 12, 20), 0);   // inside, left half: empty
  EXPECT_EQ(at(m, 28, 20), 255); // inside, right half: filled
  EXPECT_EQ(at(m, 28, 12), 255);
  EXPECT_EQ(at(m, 2, 20), 0); // outside the ring
}

TEST(Icons, UnknownIdsAndMalformedDataDrawNothing) {
  EXPECT_EQ(covered(rasterize_icon(65, 16)), 0u);
  EXPECT_EQ(covered(rasterize_icon(255, 16)), 0u);
  EXPECT_EQ(rasterize_icon(3, 0).size, 1u); // a zero size still makes a pixel
  for (const char* bad : {"", "M", "M1 1", "L2 2", "M0 0 a1 1 0 7 0 4 4", "garbage", "M0 0h1e999"})
    EXPECT_FALSE(icon_path(bad)) << bad;
}

TEST(Icons, PlacementFollowsThePixelGrid) {
  struct Case {
    ImVec2 min, max;
    float ppp;
    uint32_t pixels;
    ImVec2 drawn_min, drawn_max;
  };
  const Case cases[] = {
      {{0, 0}, {16, 16}, 1.5f, 24, {0, 0}, {16, 16}},  // 16 points at 1.5 give 24 pixels
      {{10, 10}, {26, 30}, 1, 16, {10, 12}, {26, 28}}, // 16 x 20: a centred 16-point square
      {{5, 5}, {5, 5}, 1, 1, {5, 5}, {6, 6}},          // zero size: one pixel, centred on the rectangle
      {{0.3f, 0.3f}, {14.3f, 14.3f}, 1, 14, {0, 0}, {14, 14}}, // top-left on whole pixels
      {{0, 0}, {16, NAN}, 1, 16, {0, NAN}, {16, NAN}},         // an unknown height: the width
  };
  for (const Case& c : cases) {
    const IconPlacement p = place_icon(c.min, c.max, c.ppp);
    EXPECT_EQ(p.pixel_size, c.pixels);
    EXPECT_FLOAT_EQ(p.min.x, c.drawn_min.x);
    EXPECT_FLOAT_EQ(p.max.x, c.drawn_max.x);
    if (!std::isnan(c.drawn_min.y)) {
      EXPECT_FLOAT_EQ(p.min.y, c.drawn_min.y);
      EXPECT_FLOAT_EQ(p.max.y, c.drawn_max.y);
    }
  }
}

TEST(IconCache, OneTexturePerIdAndPixelSizeWhateverTheColour) {
  int uploads = 0;
  IconCache cache([&](const IconMask& mask, const std::string&) {
    ++uploads;
    return reinterpret_cast<ImTextureID>(intptr_t(mask.size));
  });
  ImGuiContext* context = ImGui::CreateContext();
  ImGui::GetIO().DisplayFramebufferScale = {1.5f, 1.5f};
  ImDrawList list(ImGui::GetDrawListSharedData());
  list._ResetForNewFrame();
  list.PushClipRectFullScreen();
  paint_icon(cache, &list, 23, {0, 0}, {16, 16}, IM_COL32(255, 0, 0, 255));
  paint_icon(cache, &list, 23, {40, 0}, {56, 16}, IM_COL32(0, 0, 255, 128));
  paint_icon(cache, &list, 23, {0, 0}, {0, 0}, IM_COL32_WHITE);   // another size
  paint_icon(cache, &list, 99, {0, 0}, {16, 16}, IM_COL32_WHITE); // not an icon: nothing
  EXPECT_EQ(uploads, 2);
  EXPECT_EQ(cache.names(), (std::vector<std::string>{"icon-23-24", "icon-23-1"}));
  // Each paint is one quad with the texture, tinted: 3 quads of 6 indices.
  EXPECT_EQ(list.IdxBuffer.Size, 18);
  EXPECT_EQ(list.VtxBuffer[0].col, IM_COL32(255, 0, 0, 255));
  EXPECT_EQ(list.VtxBuffer[4].col, IM_COL32(0, 0, 255, 128));
  EXPECT_FLOAT_EQ(list.VtxBuffer[2].pos.x - list.VtxBuffer[0].pos.x, 16); // 24 pixels drawn as 16 points
  ImGui::DestroyContext(context);
}

} // namespace
} // namespace tavlio::gui
