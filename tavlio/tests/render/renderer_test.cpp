// The compositor on the headless GL device: pixels of small frames checked
// against the values the drawing rules give.
#include "render_fixtures.h"

#include "render/frame_pass.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>

using namespace render_test;

namespace {

Renderer make_renderer(uint32_t w, uint32_t h, std::span<const std::optional<RecordedCursor>> cursors = {}) {
  auto r = Renderer::create(w, h, cursors);
  EXPECT_TRUE(r.has_value()) << r.error().line();
  return std::move(*r);
}

void expect_rgb(const Frame& f, int x, int y, std::array<int, 3> want, int tolerance = 2) {
  auto got = f.rgb(x, y);
  for (int c = 0; c < 3; ++c)
    EXPECT_NEAR(got[c], want[c], tolerance) << "pixel (" << x << ", " << y << ") channel " << c;
}

// How many bytes of two pictures of one size differ.
size_t differing_bytes(const Frame& a, const Frame& b) {
  size_t differing = 0;
  for (size_t k = 0; k < a.bgra.size() && k < b.bgra.size(); ++k)
    differing += a.bgra[k] != b.bgra[k];
  return differing;
}

// What a renderer that has only ever been given `screen` draws for `plan`.
Frame fresh_frame(const std::vector<uint8_t>& screen, uint32_t sw, uint32_t sh, const FramePlan& plan) {
  Renderer fresh = make_renderer(sw, sh);
  EXPECT_TRUE(fresh.upload_source(screen));
  return draw(fresh, plan);
}

// The picture with the blue of every seventh pixel turned over.
std::vector<uint8_t> other_desktop(std::vector<uint8_t> picture) {
  for (size_t k = 0; k < picture.size(); k += 4 * 7)
    picture[k] = uint8_t(255 - picture[k]);
  return picture;
}

} // namespace

TEST(RenderDevice, NamesTheGlRenderer) {
  auto device = create_render_device();
  ASSERT_TRUE(device.has_value()) << device.error().line();
  EXPECT_FALSE(device->adapter.empty());
  EXPECT_GE(device->max_texture_size, 4096);
}

TEST(FramePass, BackgroundsScreenAndRoundedCorners) {
  // A 40 x 30 source shown 1:1 at (20, 10) in an 80 x 50 frame.
  Renderer r = make_renderer(40, 30);
  ASSERT_TRUE(r.upload_source(solid_bgra(40, 30, {200, 30, 60})));
  FramePlan plan = plain_plan(80, 50, 40, 30, {20, 10, 60, 40});
  Frame f = draw(r, plan);
  ASSERT_EQ(f.width, 80u);
  expect_rgb(f, 2, 2, {40, 80, 120});   // solid background
  expect_rgb(f, 40, 25, {200, 30, 60}); // the screen
  expect_rgb(f, 20, 10, {200, 30, 60}); // square corner: the corner pixel is inside

  // Radius 8 about (28, 18): pixel centres 10.6 and 9.2 px away are outside,
  // 6.4 px away inside; 7.8 px away is the anti-aliased rim.
  plan.radius = 8;
  f = draw(r, plan);
  expect_rgb(f, 20, 10, {40, 80, 120});
  expect_rgb(f, 21, 11, {40, 80, 120});
  expect_rgb(f, 23, 13, {200, 30, 60});
  int rim = f.rgb(22, 12)[0];
  EXPECT_GT(rim, 60);
  EXPECT_LT(rim, 190);
  expect_rgb(f, 20, 25, {200, 30, 60}); // straight edge unaffected

  // A source whose alpha bytes are zero still gives an opaque frame, and
  // only its colour shows (1:1 here, and zoomed on a non-integer scale).
  std::vector<uint8_t> clear = solid_bgra(40, 30, {200, 30, 60});
  for (size_t k = 3; k < clear.size(); k += 4)
    clear[k] = 0;
  ASSERT_TRUE(r.upload_source(clear));
  for (Rect view : {Rect{0, 0, 40, 30}, Rect{3.3f, 2.1f, 31.7f, 23.4f}}) {
    FramePlan opaque = plain_plan(80, 50, 40, 30, {20, 10, 60, 40});
    opaque.view = opaque.view_prev = view;
    Frame g = draw(r, opaque);
    expect_rgb(g, 40, 25, {200, 30, 60});
    for (size_t k = 3; k < g.bgra.size(); k += 4)
      ASSERT_EQ(g.bgra[k], 255) << "pixel " << k / 4;
  }
  ASSERT_TRUE(r.upload_source(solid_bgra(40, 30, {200, 30, 60})));

  // The background kinds.
  plan.background.value = Background::None{};
  f = draw(r, plan);
  expect_rgb(f, 2, 2, {0, 0, 0});
  plan.background.value = Background::Gradient{13}; // 13 mod 12: dusk, a at the top left
  f = draw(r, plan);
  auto top_left = f.rgb(0, 0), bottom_right = f.rgb(79, 49);
  EXPECT_GT(top_left[2], top_left[0]);         // dusk starts blue (67, 56, 202)
  EXPECT_GT(bottom_right[0], bottom_right[2]); // and ends coral (238, 122, 99)
}

TEST(FramePass, ShadowFallsBelowTheWindowAndFadesOutwards) {
  Renderer r = make_renderer(100, 60);
  ASSERT_TRUE(r.upload_source(solid_bgra(100, 60, {255, 255, 255})));
  FramePlan plan = plain_plan(200, 200, 100, 60, {50, 70, 150, 130});
  plan.background.value = Background::Color{{200, 200, 200}};
  plan.shadow = 1;
  Frame f = draw(r, plan);
  // S = 200: the shadow is offset 2.8 px down and blurred over 8 px.
  int below_near = f.rgb(100, 132)[0], below_far = f.rgb(100, 140)[0];
  int above_near = f.rgb(100, 67)[0];
  EXPECT_LT(below_near, 200 - 40);         // dark right under the window
  EXPECT_LT(below_near, below_far);        // lighter further out
  EXPECT_LT(below_near, above_near);       // the top edge gets less than the bottom
  EXPECT_NEAR(f.rgb(100, 190)[0], 200, 1); // none far away
  plan.shadow = 0;
  f = draw(r, plan);
  EXPECT_NEAR(f.rgb(100, 132)[0], 200, 1);
}

// The background and shadow of one frame are kept for the next; a renderer
// that drew other frames first must give exactly a fresh renderer's
// picture, whatever changed in between.
TEST(FramePass, KeptBackgroundNeverShowsAStaleFrame) {
  FramePlan base = plain_plan(200, 120, 100, 60, {40, 30, 140, 90});
  base.background.value = Background::Gradient{1};
  base.shadow = 0.8f;
  base.radius = 6;
  FramePlan moved = base;
  moved.screen = {52, 36, 152, 96};
  FramePlan other = base;
  other.background.value = Background::Gradient{4};
  FramePlan unshadowed = base;
  unshadowed.shadow = 0;
  FramePlan round = base;
  round.radius = 14;
  FramePlan sequence[] = {base, base, moved, moved, other, base, unshadowed, round, base};
  const std::vector<uint8_t> screen = solid_bgra(100, 60, {250, 240, 10});
  Renderer used = make_renderer(100, 60);
  ASSERT_TRUE(used.upload_source(screen));
  for (size_t i = 0; i < std::size(sequence); ++i) {
    Frame want = fresh_frame(screen, 100, 60, sequence[i]);
    Frame got = draw(used, sequence[i]);
    ASSERT_EQ(got.bgra.size(), want.bgra.size());
    EXPECT_EQ(differing_bytes(got, want), 0u) << "frame " << i;
  }
}

// Sprites drawn over the kept background leave it behind when they move or
// go, and a new look shows on the very next frame: each frame of a sequence
// on one renderer is exactly what a fresh renderer draws, also where the
// export skips frames that did not change.
TEST(FramePass, KeptBackgroundUnderMovingSpritesAndChangingLooks) {
  // Small, and at full size, where the software rasterizer's tiles and
  // fast paths come into play.
  struct Size {
    uint32_t w, h;
    Rect screen;
  };
  for (const Size& size : {Size{240, 140, {70, 40, 170, 100}}, Size{1920, 1080, {170, 140, 1770, 1000}}}) {
    SCOPED_TRACE(testing::Message() << size.w << "x" << size.h);
    FramePlan base = plain_plan(size.w, size.h, 100, 60, size.screen);
    base.background.value = Background::Gradient{2};
    base.shadow = 0.7f;
    base.radius = 5;
    // A label and a ripple on the background, the cursor smeared across
    // the window's edge, a caption box over both.
    FramePlan busy = base;
    busy.texts.push_back(TextOverlay{"Owners", "", {40, 20}, 12, 1, true, TextStyle::Label, TextTone::Color});
    busy.ripples.push_back({{30, 110}, 14, 0.8f});
    busy.cursor = CursorDraw{CursorShape{CursorShape::Kind{CursorKind::Arrow}}, {66, 60}, 0.2f, 1, {-9, 4}};
    busy.caption = "the kept background";
    busy.caption_look = {CaptionStyle::Boxed, 1, false};
    FramePlan moved = busy;
    moved.texts[0].pos = {200, 120};
    moved.ripples[0] = {{215, 25}, 10, 0.5f};
    moved.cursor->pos = {180, 30};
    moved.cursor->blur = {0, 0};
    FramePlan colour = moved;
    colour.background.value = Background::Color{{90, 20, 40}};
    FramePlan darker = colour;
    darker.background.value = Background::Color{{20, 20, 40}};
    FramePlan flat = darker;
    flat.shadow = 0;
    flat.radius = 0;
    FramePlan sequence[] = {busy, busy, moved, base, busy, colour, darker, darker, flat, moved, base};
    const std::vector<uint8_t> screen = desktop_bgra(100, 60);
    Renderer used = make_renderer(100, 60);
    ASSERT_TRUE(used.upload_source(screen));
    for (size_t i = 0; i < std::size(sequence); ++i) {
      Frame want = fresh_frame(screen, 100, 60, sequence[i]);
      // Every other frame the way the export draws: a frame like the last
      // one (frames 1 and 7) is not drawn at all.
      Frame got;
      if (i % 2) {
        auto drew = used.render_changes(sequence[i]);
        ASSERT_TRUE(drew.has_value()) << drew.error().line();
        EXPECT_EQ(*drew, i != 1 && i != 7) << "frame " << i;
        ASSERT_TRUE(used.read_output(got.bgra));
      } else {
        got = draw(used, sequence[i]);
      }
      ASSERT_EQ(got.bgra.size(), want.bgra.size());
      EXPECT_EQ(differing_bytes(got, want), 0u) << "frame " << i;
    }
  }
}

// While the look, the view and the source picture stay, only the sprites
// move, and the picture under them is drawn again just where they were: a
// cursor, a caption and a ripple leave no trail over a zoomed, blurred,
// framed picture with hidden areas and a highlight. A new source picture or
// a new view redraws it all. Each frame on one renderer is exactly what a
// fresh renderer draws.
TEST(FramePass, KeptPictureUnderMovingSpritesAndNewPictures) {
  const uint32_t sw = 160, sh = 100;
  FramePlan a = busy_framed_plan("kept picture");
  FramePlan b = a;
  b.cursor->pos = {230, 160};
  b.ripples[0] = {{60, 180}, 9, 0.4f};
  b.caption = "moved on";
  FramePlan c = b;
  c.cursor.reset();
  c.ripples.clear();
  FramePlan panned = b;
  panned.view = {24, 12, 124, 74};
  panned.view_prev = panned.view;
  // The window bar is kept with the background: a new bar colour, a
  // lower screen edge and a moved window each show at once.
  FramePlan light = b;
  light.window->frame = WindowFrame::MacLight;
  FramePlan taller = light;
  taller.window->bar = 20;
  taller.screen[1] = 55;
  FramePlan shifted = taller;
  shifted.window->win = {36, 31, 276, 196};
  shifted.screen = {36, 51, 276, 196};
  const std::vector<uint8_t> first = desktop_bgra(sw, sh), second = other_desktop(first);
  struct Step {
    const FramePlan* plan;
    const std::vector<uint8_t>* upload; // before the frame, when set
  };
  const Step steps[] = {{&a, nullptr},       {&b, nullptr}, {&c, nullptr},      {&a, nullptr},
                        {&a, &second},       {&b, nullptr}, {&panned, nullptr}, {&a, nullptr},
                        {&b, &first},        {&c, nullptr}, {&light, nullptr},  {&taller, nullptr},
                        {&shifted, nullptr}, {&b, nullptr}};
  Renderer used = make_renderer(sw, sh);
  ASSERT_TRUE(used.upload_source(first));
  const std::vector<uint8_t>* shown = &first;
  for (size_t i = 0; i < std::size(steps); ++i) {
    if (steps[i].upload) {
      shown = steps[i].upload;
      ASSERT_TRUE(used.upload_source(*shown));
    }
    Frame want = fresh_frame(*shown, sw, sh, *steps[i].plan);
    Frame got = draw(used, *steps[i].plan);
    ASSERT_EQ(got.bgra.size(), want.bgra.size());
    EXPECT_EQ(differing_bytes(got, want), 0u) << "frame " << i;
  }
}

// A blurred picture reads each pixel's samples once only where they all
// fall on one colour; those pixels come out exactly as the full reads make
// them. Picture B is A with a small odd patch, which sends the tiles
// around it through the full reads: away from the patch's own reach, both
// must match bit for bit, with and without dimming.
TEST(FramePass, BlurredPictureReadOnceGivesTheFullReadsColours) {
  const uint32_t sw = 200, sh = 120;
  const std::vector<uint8_t> a = solid_bgra(sw, sh, {77, 141, 203});
  std::vector<uint8_t> b = a;
  for (uint32_t y = 90; y < 92; ++y)
    for (uint32_t x = 150; x < 152; ++x)
      std::memcpy(&b[(size_t(y) * sw + x) * 4], "\x10\xf0\x40\xff", 4);
  FramePlan plan = plain_plan(240, 150, sw, sh, {20, 15, 220, 135});
  plan.view = {10, 5, 170, 101};
  plan.view_prev = {22, 9, 182, 105};
  FramePlan dimmed = plan;
  dimmed.highlights.push_back({{12, 8, 40, 30}, 1});
  dimmed.dim = 0.45f;
  // Output pixels that may see the patch: its box through both views, grown.
  auto to_out = [&](const Rect& v, float sx, float sy) {
    return Point{20 + (sx - v[0]) / (v[2] - v[0]) * 200, 15 + (sy - v[1]) / (v[3] - v[1]) * 120};
  };
  float x0 = 1e9f, y0 = 1e9f, x1 = -1e9f, y1 = -1e9f;
  for (const Rect& v : {plan.view, plan.view_prev})
    for (float sx : {150.0f, 152.0f})
      for (float sy : {90.0f, 92.0f}) {
        Point p = to_out(v, sx, sy);
        x0 = std::min(x0, p.first - 4);
        y0 = std::min(y0, p.second - 4);
        x1 = std::max(x1, p.first + 4);
        y1 = std::max(y1, p.second + 4);
      }
  for (const FramePlan& p : {plan, dimmed}) {
    Renderer ra = make_renderer(sw, sh), rb = make_renderer(sw, sh);
    ASSERT_TRUE(ra.upload_source(a));
    ASSERT_TRUE(rb.upload_source(b));
    Frame fa = draw(ra, p), fb = draw(rb, p);
    ASSERT_EQ(fa.bgra.size(), fb.bgra.size());
    size_t compared = 0, differing = 0, patch = 0;
    for (int y = 0; y < int(fa.height); ++y)
      for (int x = 0; x < int(fa.width); ++x) {
        const size_t k = (size_t(y) * fa.width + x) * 4;
        const bool same = std::memcmp(&fa.bgra[k], &fb.bgra[k], 4) == 0;
        if (x >= x0 && x < x1 && y >= y0 && y < y1) {
          patch += !same;
          continue;
        }
        ++compared;
        differing += !same;
      }
    EXPECT_EQ(differing, 0u) << "of " << compared << " pixels, dim " << p.dim;
    EXPECT_GT(patch, 0u) << "the patch shows, smeared";
  }
}

TEST(FramePass, HiddenAreasMosaicAndSolid) {
  // A 360-wide source: mosaic blocks of 360 / 90 = 4 px. Shown 1:1.
  Renderer r = make_renderer(360, 40);
  ASSERT_TRUE(r.upload_source(checker_bgra(360, 40)));
  FramePlan plan = plain_plan(360, 40, 360, 40, {0, 0, 360, 40});
  plan.background.value = Background::None{};
  plan.hidden.push_back({{8, 8, 40, 32}, RedactionKind::Mosaic});
  plan.hidden.push_back({{100, 8, 140, 32}, RedactionKind::Black});
  // Solid after mosaic: tested with the snapped point, whose block centre
  // (42, 18) lies in it although (41, 17) itself does not... (see below).
  plan.hidden.push_back({{200, 8, 240, 32}, RedactionKind::Mosaic});
  plan.hidden.push_back({{220, 8, 260, 32}, RedactionKind::Black});
  Frame f = draw(r, plan);
  // Outside: the checkerboard itself.
  EXPECT_NE(f.rgb(4, 4)[0], f.rgb(5, 4)[0]);
  // Inside the mosaic every pixel of a block shows the block's mean grey.
  for (int y = 12; y < 16; ++y)
    for (int x = 12; x < 16; ++x)
      EXPECT_NEAR(f.rgb(x, y)[0], 128, 2) << x << "," << y;
  // The solid area is black.
  expect_rgb(f, 120, 20, {0, 0, 0}, 0);
  // Mosaic then solid: the overlap is black, the mosaic alone grey.
  expect_rgb(f, 230, 20, {0, 0, 0}, 0);
  EXPECT_NEAR(f.rgb(210, 20)[0], 128, 2);
  expect_rgb(f, 250, 20, {0, 0, 0}, 0);
}

TEST(FramePass, SeventeenthHiddenAreaIsIgnored) {
  Renderer r = make_renderer(64, 8);
  ASSERT_TRUE(r.upload_source(solid_bgra(64, 8, {255, 255, 255})));
  FramePlan plan = plain_plan(64, 8, 64, 8, {0, 0, 64, 8});
  for (int i = 0; i < 17; ++i)
    plan.hidden.push_back({{float(i * 3), 0, float(i * 3 + 2), 8}, RedactionKind::Black});
  Frame f = draw(r, plan);
  expect_rgb(f, 15 * 3, 4, {0, 0, 0}, 0);
  expect_rgb(f, 16 * 3, 4, {255, 255, 255}, 0);
}

TEST(FramePass, HighlightDimsEverythingElse) {
  Renderer r = make_renderer(300, 300);
  ASSERT_TRUE(r.upload_source(solid_bgra(300, 300, {200, 160, 100})));
  FramePlan plan = plain_plan(300, 300, 300, 300, {0, 0, 300, 300});
  plan.highlights.push_back({{100, 100, 200, 200}, 1});
  plan.dim = 0.5;
  Frame f = draw(r, plan);
  expect_rgb(f, 150, 150, {200, 160, 100}); // inside: untouched
  expect_rgb(f, 20, 20, {100, 80, 50});     // outside: times (1 - 0.5)
  // The soft edge (softness 2 source px) runs 2 px either side of the box
  // grown by 2: the box's own edge pixel is lit, 2.5 px outside it is between.
  expect_rgb(f, 100, 150, {200, 160, 100});
  int edge = f.rgb(97, 150)[0];
  EXPECT_GT(edge, 105);
  EXPECT_LT(edge, 195);
  // A half-faded highlight dims outside by half as much.
  plan.highlights[0].fade = 0.5;
  f = draw(r, plan);
  expect_rgb(f, 20, 20, {150, 120, 75});
  expect_rgb(f, 150, 150, {200, 160, 100});
}

TEST(FramePass, ZoomedViewAndMotionBlur) {
  // Left half red, right half blue; the view shows the middle 20 pixels.
  std::vector<uint8_t> px = solid_bgra(100, 10, {255, 0, 0});
  for (int y = 0; y < 10; ++y)
    for (int x = 50; x < 100; ++x) {
      px[(y * 100 + x) * 4] = 255;
      px[(y * 100 + x) * 4 + 2] = 0;
    }
  Renderer r = make_renderer(100, 10);
  ASSERT_TRUE(r.upload_source(px));
  FramePlan plan = plain_plan(200, 20, 100, 10, {0, 0, 200, 20});
  plan.view = {40, 0, 60, 10}; // 10x zoom: the edge sits in the middle
  plan.view_prev = plan.view;
  Frame f = draw(r, plan);
  expect_rgb(f, 50, 10, {255, 0, 0});
  expect_rgb(f, 150, 10, {0, 0, 255});
  // 0.4 px of movement: one sample, no blur.
  plan.view_prev = {40.4f, 0, 60.4f, 10};
  EXPECT_EQ(frame_uniform(plan, {100, 10}, {}).q[1], 1);
  // 10 px of movement: eight samples, the edge region smeared.
  plan.view_prev = {50, 0, 70, 10};
  EXPECT_EQ(frame_uniform(plan, {100, 10}, {}).q[1], 8);
  f = draw(r, plan);
  auto mid = f.rgb(60, 10);
  EXPECT_GT(mid[0], 20);
  EXPECT_GT(mid[2], 20);
}

TEST(FramePass, WindowBarAndHairline) {
  Renderer r = make_renderer(100, 50);
  ASSERT_TRUE(r.upload_source(solid_bgra(100, 50, {255, 255, 255})));
  FramePlan plan = plain_plan(200, 100, 100, 50, {50, 30, 150, 80});
  plan.window = WindowBox{"", {50, 20, 150, 80}, 10, WindowFrame::MacDark};
  Frame f = draw(r, plan);
  expect_rgb(f, 140, 24, {44, 44, 46});    // the bar
  expect_rgb(f, 140, 29, {36, 36, 38});    // hairline: bar x 0.82
  expect_rgb(f, 140, 40, {255, 255, 255}); // the screen
  // Buttons: s = 10, r = 1.9, centres (56 + i * 6.27, 25).
  expect_rgb(f, 56, 25, {255, 95, 87}, 12);
  expect_rgb(f, 62, 25, {254, 188, 46}, 40);
  // Without a frame the row above the screen is background.
  plan.window.reset();
  f = draw(r, plan);
  expect_rgb(f, 140, 29, {40, 80, 120});
}
