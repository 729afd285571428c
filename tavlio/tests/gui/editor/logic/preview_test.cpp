/*
 * Checks the preview's geometry as plain arithmetic, without opening a recording. One test goes
 * from an aspect to a centred rectangle and on to an output height; the other maps points through
 * a frame plan to the source and back.
 */
#include "gui/editor/editor.h"

#include <gtest/gtest.h>

namespace tavlio::gui {
namespace {

TEST(EditorPreview, ThePictureFitsItsAspectAndTheSceneFollowsItsPixels) {
  const ImRect area(ImVec2(100, 50), ImVec2(1060, 650)); // 960 x 600 points
  const uint32_t source = preview_aspect(Aspect::Source, 1920, 1080);
  // Aspects are width over height in thousandths, rounded down: 1920 * 1000 / 1080 = 1777.7.
  EXPECT_EQ(source, 1777u);
  const ImRect wide = preview_picture_rect(area, source);
  EXPECT_FLOAT_EQ(wide.GetWidth(), 960);
  EXPECT_NEAR(wide.GetHeight(), 540.24f, 0.01f);
  EXPECT_NEAR(wide.GetCenter().y, 350, 0.01f) << "centred";
  EXPECT_EQ(preview_output_height(wide, 1.0f), 540u);
  EXPECT_EQ(preview_output_height(wide, 1.5f), 810u);
  // 540.24 * 0.1 would give 54 and 540.24 * 4 would give 2160; the height stops at 180 and 1080.
  EXPECT_EQ(preview_output_height(wide, 0.1f), 180u);
  EXPECT_EQ(preview_output_height(wide, 4.0f), 1080u);

  const ImRect tall = preview_picture_rect(area, preview_aspect(Aspect::Vertical, 1920, 1080));
  EXPECT_FLOAT_EQ(tall.GetHeight(), 600);
  EXPECT_NEAR(tall.GetWidth(), 600 * 0.562f, 0.01f);
  EXPECT_EQ(preview_aspect(Aspect::Source, 100, 0), 100'000u) << "no height counts as 1";
}

TEST(EditorPreview, PointsMapToSourcePixelsThroughThePlanOnScreen) {
  FramePlan plan;
  plan.out_size = {1000, 500};
  plan.screen = {100, 50, 900, 450};                    // the screen picture inside padding
  plan.view = {200, 100, 1000, 500};                    // a zoomed part of a larger source
  const ImRect picture(ImVec2(0, 0), ImVec2(500, 250)); // half the output's pixels
  auto hit = preview_to_source(plan, picture, ImVec2(250, 125));
  ASSERT_TRUE(hit);
  EXPECT_TRUE(hit->on_screen);
  // (250, 125) doubles to output pixel (500, 250), the middle of the screen rectangle, so it lands
  // on the middle of the view: (200 + 1000) / 2 = 600.
  EXPECT_FLOAT_EQ(hit->at.first, 600);
  EXPECT_FLOAT_EQ(hit->at.second, 300);
  const ImVec2 back = source_to_preview(plan, picture, hit->at);
  EXPECT_FLOAT_EQ(back.x, 250);
  EXPECT_FLOAT_EQ(back.y, 125);
  // Doubles to (20, 20), outside the screen rectangle that begins at (100, 50).
  auto padding = preview_to_source(plan, picture, ImVec2(10, 10));
  ASSERT_TRUE(padding);
  EXPECT_FALSE(padding->on_screen) << "a point in the padding is not on the picture";
  plan.has_screen = false;
  EXPECT_FALSE(preview_to_source(plan, picture, ImVec2(250, 125)));
}

} // namespace
} // namespace tavlio::gui
