// Readback ring, camera upload, caches and bad input on the headless device.
#include "render_fixtures.h"

#include "testenv.h"

#include <gtest/gtest.h>

using namespace render_test;

namespace {

Renderer make_renderer(uint32_t w, uint32_t h, std::span<const std::optional<RecordedCursor>> cursors = {}) {
  auto r = Renderer::create(w, h, cursors);
  EXPECT_TRUE(r.has_value()) << r.error().line();
  return std::move(*r);
}

} // namespace

TEST(Readback, PackedRowsFromAPaddedPitch) {
  // 1000 px wide: the GPU rows are 4096 bytes, the caller's 4000.
  std::vector<uint8_t> px = solid_bgra(1000, 4, {10, 20, 30});
  for (int y = 0; y < 4; ++y) {
    uint8_t* last = &px[(y * 1000 + 999) * 4];
    last[0] = uint8_t(100 + y); // a different blue in the last column of each row
  }
  Renderer r = make_renderer(1000, 4);
  ASSERT_TRUE(r.upload_source(px));
  Frame f = draw(r, plain_plan(1000, 4, 1000, 4, {0, 0, 1000, 4}));
  ASSERT_EQ(f.bgra.size(), 1000u * 4 * 4);
  for (int y = 0; y < 4; ++y) {
    EXPECT_EQ(f.rgb(999, y)[2], 100 + y) << y; // top row first, no padding between rows
    EXPECT_EQ(f.rgb(0, y), (std::array<int, 3>{10, 20, 30}));
  }
}

TEST(Readback, RingErrors) {
  Renderer r = make_renderer(8, 8);
  EXPECT_EQ(r.start_readback().error().line(), "nothing rendered");
  ASSERT_TRUE(r.render(plain_plan(16, 16, 8, 8, {4, 4, 12, 12})));
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(*r.start_readback(), i);
  EXPECT_EQ(r.start_readback().error().line(), "readback slot 0 still in use");
  std::vector<uint8_t> out;
  ASSERT_TRUE(r.finish_readback(1, out));
  EXPECT_EQ(out.size(), 16u * 16 * 4);
  EXPECT_EQ(r.finish_readback(1, out).error().line(), "readback slot 1 is empty");
  EXPECT_EQ(r.finish_readback(7, out).error().line(), "readback slot 7 is empty");
  // The failed start moved on to slot 1, which is free again.
  EXPECT_EQ(*r.start_readback(), 1u);
  ASSERT_TRUE(r.finish_readback(0, out));
  ASSERT_TRUE(r.finish_readback(2, out));
  ASSERT_TRUE(r.finish_readback(1, out));
}

TEST(Readback, NewOutputSizeEmptiesTheRing) {
  Renderer r = make_renderer(8, 8);
  ASSERT_TRUE(r.render(plain_plan(32, 18, 8, 8, {0, 0, 8, 8})));
  ASSERT_TRUE(r.start_readback());
  ASSERT_TRUE(r.start_readback());
  // Turned to portrait: a new target, and three fresh slots starting at 0.
  ASSERT_TRUE(r.render(plain_plan(18, 32, 8, 8, {0, 0, 8, 8})));
  EXPECT_EQ(r.output()->width(), 18u);
  std::vector<uint8_t> out;
  EXPECT_FALSE(r.finish_readback(0, out)); // the old pending slots are gone
  for (size_t i = 0; i < 3; ++i)
    EXPECT_EQ(*r.start_readback(), i);
  ASSERT_TRUE(r.finish_readback(0, out));
  EXPECT_EQ(out.size(), 18u * 32 * 4);
}

TEST(Camera, BubbleShowsTheCameraWithRoundCorners) {
  Renderer r = make_renderer(8, 8);
  FramePlan plan = plain_plan(100, 100, 8, 8, {0, 0, 0, 0});
  plan.has_screen = false;
  plan.camera = CamDraw{{20, 20, 80, 80}, 30, {0, 0, 1, 1}, false};
  // No camera picture yet: no bubble, no ring.
  Frame f = draw(r, plan);
  EXPECT_EQ(f.rgb(50, 50), (std::array<int, 3>{40, 80, 120}));
  ASSERT_TRUE(r.set_camera_frame(solid_bgra(4, 4, {250, 200, 0}), 4, 4));
  f = draw(r, plan);
  EXPECT_EQ(f.rgb(50, 50), (std::array<int, 3>{250, 200, 0}));
  EXPECT_EQ(f.rgb(22, 22), (std::array<int, 3>{40, 80, 120})); // outside the circle
  EXPECT_NEAR(f.rgb(20, 50)[1], 200, 2);                       // the circle's left edge
  // A new size replaces the texture; the same size rewrites it.
  ASSERT_TRUE(r.set_camera_frame(solid_bgra(6, 2, {0, 0, 250}), 6, 2));
  f = draw(r, plan);
  EXPECT_EQ(f.rgb(50, 50), (std::array<int, 3>{0, 0, 250}));
  ASSERT_TRUE(r.set_camera_frame(solid_bgra(6, 2, {0, 250, 0}), 6, 2));
  f = draw(r, plan);
  EXPECT_EQ(f.rgb(50, 50), (std::array<int, 3>{0, 250, 0}));
  EXPECT_FALSE(r.set_camera_frame(std::vector<uint8_t>(5), 6, 2)); // too few bytes
}

TEST(Cursor, HotspotLandsOnThePlannedPoint) {
  Renderer r = make_renderer(8, 8);
  FramePlan plan = plain_plan(200, 200, 8, 8, {0, 0, 0, 0});
  plan.has_screen = false;
  plan.background.value = Background::Color{{0, 0, 255}};
  plan.cursor = CursorDraw{CursorShape{CursorShape::Kind{CursorKind::Cross}}, {100, 80}, 1, 1, {0, 0}};
  Frame f = draw(r, plan);
  // The cross's centre is its hotspot: the dark lines meet on (100, 80).
  EXPECT_LT(f.rgb(100, 80)[2], 60);
  EXPECT_LT(f.rgb(100, 60)[2], 60); // vertical arm, 20 px = 5 units up
  EXPECT_LT(f.rgb(80, 80)[2], 60);
  EXPECT_EQ(f.rgb(90, 70), (std::array<int, 3>{0, 0, 255})); // between the arms
  // At half size the arrow's tip (hotspot 8, 8) stays on the point: the
  // shape reaches up and left only by its outline (5.2 px x 0.5).
  plan.cursor = CursorDraw{CursorShape{CursorShape::Kind{CursorKind::Arrow}}, {100, 80}, 0.5f, 1, {0, 0}};
  f = draw(r, plan);
  EXPECT_EQ(f.rgb(96, 76), (std::array<int, 3>{0, 0, 255}));
  EXPECT_EQ(f.rgb(101, 88), (std::array<int, 3>{16, 16, 16})); // inside the fill below the tip
  EXPECT_EQ(r.shape_cache_size(), 2u);
  draw(r, plan);
  EXPECT_EQ(r.shape_cache_size(), 2u); // built once per kind
}

TEST(Cursor, RecordedPicturesAndBrokenOnes) {
  RecordedCursor red{std::vector<uint8_t>(10 * 10 * 4, 0), {5, 5}, 10, 10};
  for (size_t i = 0; i < red.rgba.size(); i += 4)
    red.rgba[i] = red.rgba[i + 3] = 255;
  RecordedCursor short_data{std::vector<uint8_t>(12), {0, 0}, 10, 10}; // fewer bytes than its size
  std::vector<std::optional<RecordedCursor>> cursors = {red, std::nullopt, short_data};
  Renderer r = make_renderer(8, 8, cursors);
  FramePlan plan = plain_plan(100, 100, 8, 8, {0, 0, 0, 0});
  plan.has_screen = false;
  plan.background.value = Background::Color{{0, 0, 255}};
  plan.cursor = CursorDraw{CursorShape{CursorShape::Image{0}}, {50, 50}, 2, 1, {0, 0}};
  Frame f = draw(r, plan);
  EXPECT_EQ(f.rgb(41, 41), (std::array<int, 3>{255, 0, 0})); // 20 x 20 around the hotspot
  EXPECT_EQ(f.rgb(58, 58), (std::array<int, 3>{255, 0, 0}));
  EXPECT_EQ(f.rgb(39, 50), (std::array<int, 3>{0, 0, 255}));
  // Unreadable, broken and missing pictures draw the arrow instead.
  for (uint32_t index : {1u, 2u, 5u}) {
    plan.cursor->shape.value = CursorShape::Image{index};
    plan.cursor->size = 0.25f;
    f = draw(r, plan);
    EXPECT_EQ(f.rgb(51, 55), (std::array<int, 3>{16, 16, 16})) << index;
  }
}

TEST(TextSprites, CacheIsEmptiedAboveFortyEight) {
  Renderer r = make_renderer(8, 8);
  TextKey key{"t", 20, 0, rgba_bytes(255, 255, 255), 0, false, 0};
  for (int i = 0; i < 49; ++i) {
    key.text = "text " + std::to_string(i);
    const Sprite& s = r.text_sprite(key);
    EXPECT_GT(s.width, 10u);
  }
  EXPECT_EQ(r.text_cache_size(), 49u);
  key.text = "one more";
  r.text_sprite(key);
  EXPECT_EQ(r.text_cache_size(), 1u);
  // A text too large to draw gives a transparent 1 x 1 picture, cached.
  key.size = 100000;
  const Sprite& huge = r.text_sprite(key);
  EXPECT_EQ(huge.width, 1u);
  EXPECT_EQ(r.text_cache_size(), 2u);
}

TEST(TextSprites, AFrameWithMoreTextsThanTheCacheKeepsThemAll) {
  Renderer r = make_renderer(8, 8);
  FramePlan plan = plain_plan(1000, 1000, 8, 8, {0, 0, 0, 0});
  plan.has_screen = false;
  for (int i = 0; i < 30; ++i)
    plan.texts.push_back({"label " + std::to_string(i),
                          "",
                          {float(60 + (i % 6) * 160), float(60 + (i / 6) * 150)},
                          30,
                          1,
                          false,
                          TextStyle::Label,
                          TextTone::Dark});
  plan.keys = KeyLabel{"A+B+C+D+E+F+G+H+I+J+K+L+M+N+O+P+Q+R+S+T+U", 1};
  Frame f = draw(r, plan);
  EXPECT_GT(r.text_cache_size(), 48u); // nothing was dropped while the frame was laid out
  // The last label's text is drawn (white on its dark box).
  int bright = 0;
  for (int y = 650; y < 700; ++y)
    for (int x = 840; x < 960; ++x)
      bright += f.rgb(x, y)[0] > 200;
  EXPECT_GT(bright, 20);
  draw(r, plan); // the next frame starts from an emptied cache and draws again
  EXPECT_LE(r.text_cache_size(), 51u);
}

TEST(BadInput, SizesAndFiles) {
  auto device = create_render_device();
  ASSERT_TRUE(device.has_value());
  Renderer r = make_renderer(0, 0); // an empty recording still gets a 1 x 1 source
  EXPECT_EQ(r.source_texture().width(), 1u);
  FramePlan plan = plain_plan(0, 0, 0, 0, {0, 0, 0, 0});
  Frame f = draw(r, plan); // zero output: a 1 x 1 frame
  EXPECT_EQ(f.width, 1u);
  EXPECT_EQ(f.bgra.size(), 4u);

  // Larger than the GPU allows: an error, and the renderer still works.
  plan = plain_plan(uint32_t(device->max_texture_size) + 2, 16, 8, 8, {0, 0, 8, 8});
  auto status = r.render(plan);
  ASSERT_FALSE(status);
  EXPECT_NE(status.error().line().find("exceeds"), std::string::npos) << status.error().line();
  EXPECT_EQ(r.start_readback().error().line(), "nothing rendered");
  f = draw(r, plain_plan(16, 16, 8, 8, {0, 0, 8, 8}));
  EXPECT_EQ(f.width, 16u);

  // A missing or broken background picture draws black; a good one covers.
  testenv::TempDir dir;
  plan = plain_plan(32, 16, 8, 8, {0, 0, 0, 0});
  plan.has_screen = false;
  plan.background.value = Background::Image{dir / "missing.png"};
  f = draw(r, plan);
  EXPECT_EQ(f.rgb(3, 3), (std::array<int, 3>{0, 0, 0}));
  {
    FILE* broken = std::fopen((dir / "broken.png").c_str(), "wb");
    std::fputs("\x89PNG not really", broken);
    std::fclose(broken);
  }
  plan.background.value = Background::Image{dir / "broken.png"};
  f = draw(r, plan);
  EXPECT_EQ(f.rgb(3, 3), (std::array<int, 3>{0, 0, 0}));
  Frame green{4, 2, solid_bgra(4, 2, {0, 200, 0})};
  save_png(green, dir / "green.png");
  plan.background.value = Background::Image{dir / "green.png"};
  f = draw(r, plan);
  EXPECT_EQ(f.rgb(3, 3), (std::array<int, 3>{0, 200, 0}));
  EXPECT_EQ(f.rgb(30, 14), (std::array<int, 3>{0, 200, 0}));
}

TEST(Readback, BackgroundPictureShowsOnTheFirstFrameOfEachSize) {
  // A fresh renderer: the first frame of every output size makes the
  // background cache, which must not take the picture's place.
  testenv::TempDir dir;
  Frame picture{4, 2, solid_bgra(4, 2, {0, 200, 0})};
  save_png(picture, dir / "green.png");
  Renderer r = make_renderer(8, 8);
  for (auto [w, h] : {std::pair{32u, 16u}, std::pair{48u, 24u}, std::pair{32u, 16u}}) {
    FramePlan plan = plain_plan(w, h, 8, 8, {0, 0, 0, 0});
    plan.has_screen = false;
    plan.background.value = Background::Image{dir / "green.png"};
    Frame f = draw(r, plan);
    EXPECT_EQ(f.rgb(3, 3), (std::array<int, 3>{0, 200, 0})) << w << "x" << h;
    EXPECT_EQ(f.rgb(int(w) - 2, int(h) - 2), (std::array<int, 3>{0, 200, 0})) << w << "x" << h;
  }
}
