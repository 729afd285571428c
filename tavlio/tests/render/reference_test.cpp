// Whole frames compared with reference pictures in tavlio/tests/data.
// After an intended change of the look, write them again with
//   TAVLIO_UPDATE_REFERENCES=1 build/tavlio/tavlio_render_tests --gtest_filter='Reference*'
// and look at the new pictures before committing them.
#include "render_fixtures.h"

#include <gtest/gtest.h>

using namespace render_test;

namespace {

// At 720 rows desktop_bgra draws at scale 1, so the source coordinates in these tests can be read
// straight off its layout numbers.
constexpr uint32_t src_w = 1280, src_h = 720;

// The camera: a soft gradient with a lighter disc, like a face in a room.
std::vector<uint8_t> camera_bgra(uint32_t w, uint32_t h) {
  std::vector<uint8_t> px(size_t(w) * h * 4);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      float dx = (x - w / 2.0f) / h, dy = (y - h * 0.45f) / h;
      // Both offsets are divided by h, so the disc stays round at any aspect: radius 0.2 h, which
      // is 48 px in a 320 x 240 picture.
      float face = dx * dx + dy * dy < 0.04f ? 1.0f : 0.0f;
      uint8_t* p = &px[(size_t(y) * w + x) * 4];
      // Multiplying before the integer division keeps the ramp, since y / h alone would be 0 on
      // each row. The sum stays below 60 + 40 + 150 = 250, so the byte cannot wrap.
      p[2] = uint8_t(60 + 40 * y / h + 150 * face);
      p[1] = uint8_t(70 + 30 * x / w + 110 * face);
      p[0] = uint8_t(90 + 20 * face);
      p[3] = 255;
    }
  return px;
}

// Screen placement as the frame plan does it: centred, scaled to fit.
Rect fit(float ax0, float ay0, float ax1, float ay1, float w, float h) {
  // The smaller ratio wins and the centring splits the other axis's slack evenly. A 1280 x 756
  // window in 589.6 x 309.6 gives min(0.461, 0.410): full height, 524 px wide.
  float s = std::min((ax1 - ax0) / w, (ay1 - ay0) / h);
  float cx = (ax0 + ax1) / 2, cy = (ay0 + ay1) / 2;
  return {cx - w * s / 2, cy - h * s / 2, cx + w * s / 2, cy + h * s / 2};
}

} // namespace

TEST(Reference, ZoomedWindowWithCameraCaptionAndKeys) {
  const uint32_t W = 640, H = 360;
  auto r = Renderer::create(src_w, src_h, {});
  ASSERT_TRUE(r.has_value()) << r.error().line();
  ASSERT_TRUE(r->upload_source(desktop_bgra(src_w, src_h)));
  // Must come before draw: without a camera picture the planned bubble is left out.
  ASSERT_TRUE(r->set_camera_frame(camera_bgra(320, 240), 320, 240));

  float u = H / 1080.0f, pad = 0.07f * H;
  FramePlan plan;
  plan.out_size = {W, H};
  plan.source_size = {src_w, src_h};
  plan.background.value = Background::Gradient{1};
  float bar_src = src_h * 0.05f;
  // The bar counts in source pixels, 720 + 36 = 756 rows, so it scales with the window and the
  // screen below it keeps the source's 16:9 shape.
  Rect win = fit(pad, pad, W - pad, H - pad, src_w, float(int(src_h + bar_src)));
  float bar = bar_src * (win[2] - win[0]) / src_w;
  plan.window = WindowBox{"", win, bar, WindowFrame::MacLight};
  plan.screen = {win[0], win[1] + bar, win[2], win[3]};
  plan.view = {300, 120, 300 + src_w / 1.6f, 120 + src_h / 1.6f};
  // 1.5 and 0.5 source px away from the view, about 1 and 0.3 output px: a slow pan.
  plan.view_prev = {301.5f, 120.5f, 301.5f + src_w / 1.6f, 120.5f + src_h / 1.6f};
  plan.radius = 0.02f * H;
  plan.shadow = 0.6f;
  plan.dim = 0;
  // Output pixels per source pixel: 294.9 / 450 = 0.655. Ripples and the cursor are placed in
  // output pixels, so map takes (560, 262), on the second list row, to about (228, 133).
  float k = (plan.screen[3] - plan.screen[1]) / (plan.view[3] - plan.view[1]);
  auto map = [&](float x, float y) {
    return Point{(x - plan.view[0]) * k + plan.screen[0], (y - plan.view[1]) * k + plan.screen[1]};
  };
  plan.ripples.push_back({map(560, 262), (8 + 22 * 0.6f) * src_h / 1080 * k, 0.5f});
  plan.cursor = CursorDraw{CursorShape{CursorShape::Kind{CursorKind::Arrow}},
                           map(560, 262),
                           src_h / 1080.0f * k * 0.25f * 1.6f,
                           1,
                           {2, 0}};
  float bw = 0.24f * std::min(W, H);
  float margin = std::max(pad, 0.03f * H);
  // Radius bw / 2 on an 86.4 px square makes a circle. It is anchored to the output, not the
  // window, and overlaps it: the bubble starts at x = 528, the window ends at 582.
  plan.camera =
      CamDraw{{W - margin - bw, H - margin - bw, W - margin, H - margin}, bw / 2, {0, 0, 1, 1}, true};
  plan.caption = "Let's open the release plan and check the milestones";
  plan.caption_look = {CaptionStyle::Boxed, 1, false};
  plan.keys = KeyLabel{"Ctrl+Shift+P", 1};
  (void)u;
  Frame f = draw(*r, plan);
  expect_reference(f, "render_window_camera_caption");
}

TEST(Reference, BrowserFrameWithTextsHiddenAreasAndWordCaption) {
  const uint32_t W = 640, H = 360;
  auto r = Renderer::create(src_w, src_h, {});
  ASSERT_TRUE(r.has_value()) << r.error().line();
  ASSERT_TRUE(r->upload_source(desktop_bgra(src_w, src_h)));

  float pad = 0.06f * H;
  FramePlan plan;
  plan.out_size = {W, H};
  plan.source_size = {src_w, src_h};
  plan.background.value = Background::Gradient{6};
  float bar_src = src_h * 0.085f;
  Rect win = fit(pad, pad, W - pad, H - pad, src_w, float(int(src_h + bar_src)));
  float bar = bar_src * (win[2] - win[0]) / src_w;
  plan.window = WindowBox{"  tavlio.example/plans  ", win, bar, WindowFrame::BrowserDark};
  plan.screen = {win[0], win[1] + bar, win[2], win[3]};
  plan.view = {0, 0, float(src_w), float(src_h)};
  plan.view_prev = plan.view;
  plan.radius = 0.025f * H;
  plan.shadow = 0.8f;
  // Hidden areas are in source pixels: the mosaic lies over the text "Camera layouts", the black
  // box over the coloured bar one row below.
  plan.hidden.push_back({{290, 360, 620, 412}, RedactionKind::Mosaic});
  plan.hidden.push_back({{1080, 430, 1250, 470}, RedactionKind::Black});
  plan.highlights.push_back({{240, 170, 1250, 232}, 1});
  plan.dim = 0.45f;
  plan.texts.push_back(TextOverlay{"Spring release",
                                   "What ships in April",
                                   {0.06f * H, H - 0.08f * H},
                                   0.04f * H * 1.1f,
                                   1,
                                   false,
                                   TextStyle::Lower,
                                   TextTone::Dark});
  plan.texts.push_back(TextOverlay{"Owners are assigned here",
                                   "",
                                   {0.72f * W, 0.3f * H},
                                   0.04f * H,
                                   1,
                                   true,
                                   TextStyle::Label,
                                   TextTone::Color});
  plan.caption = "the export presets are nearly done";
  plan.caption_look = {CaptionStyle::Word, 1, true};
  // The words repeat the caption in order with one of them marked. Building a std::string compares
  // the text, not the pointers.
  for (const char* w : {"the", "export", "presets", "are", "nearly", "done"})
    plan.caption_words.push_back({w, std::string(w) == "presets"});
  Frame f = draw(*r, plan);
  expect_reference(f, "render_browser_texts_word_caption");
}

TEST(Reference, TitleOverSplitCamera) {
  const uint32_t W = 640, H = 360;
  auto r = Renderer::create(src_w, src_h, {});
  ASSERT_TRUE(r.has_value()) << r.error().line();
  ASSERT_TRUE(r->upload_source(desktop_bgra(src_w, src_h)));
  ASSERT_TRUE(r->set_camera_frame(camera_bgra(320, 240), 320, 240));

  float pad = 0.05f * H, gap = std::max(pad, 0.02f * H);
  // 70 % of the padded width goes to the screen: 18 + 0.7 x 604 = 440.8. Each side then gives up
  // half the gap, so the areas meet at 431.8 and 449.8.
  float split = pad + 0.7f * (W - 2 * pad);
  FramePlan plan;
  plan.out_size = {W, H};
  plan.source_size = {src_w, src_h};
  plan.background.value = Background::Color{{24, 26, 33}};
  plan.screen = fit(pad, pad, split - gap / 2, H - pad, src_w, src_h);
  plan.view = {0, 0, float(src_w), float(src_h)};
  plan.view_prev = plan.view;
  plan.radius = 0.03f * H;
  plan.shadow = 1;
  Rect cam_area{split + gap / 2, pad, W - pad, H - pad};
  // The area is 172 x 324, so its width limits the 4:3 box to 172 x 129, centred vertically.
  Rect cam = fit(cam_area[0], cam_area[1], cam_area[2], cam_area[3], 1333, 1000);
  plan.camera = CamDraw{cam, 0.03f * H, {0.2f, 0.1f, 0.8f, 0.9f}, false};
  plan.texts.push_back(TextOverlay{"Planning the spring release",
                                   "Part two: owners and dates",
                                   {W / 2.0f, H / 2.0f},
                                   0.075f * H,
                                   1,
                                   false,
                                   TextStyle::Title,
                                   TextTone::Light});
  plan.cursor = CursorDraw{CursorShape{CursorShape::Kind{CursorKind::Hand}}, {150, 120}, 0.15f, 1, {0, 0}};
  Frame f = draw(*r, plan);
  expect_reference(f, "render_title_split_camera");
}
