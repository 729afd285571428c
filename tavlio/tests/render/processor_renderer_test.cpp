// The compositor without a GL device against the one on it: for frames that
// use every part of a plan, each pixel comes out as the GPU draws it, within
// rounding.
#include "render_fixtures.h"

#include "codec.h" // brennik_core
#include "render/processor_renderer.h"
#include "testenv.h"

#include <algorithm>
#include <cstdlib>
#include <gtest/gtest.h>

using namespace render_test;

namespace {

// A 4:3 camera picture: a colour ramp with a bright block in one corner, so
// that a mirror shows.
std::vector<uint8_t> camera_bgra(uint32_t w, uint32_t h) {
  std::vector<uint8_t> out(size_t(w) * h * 4);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      uint8_t* p = &out[(size_t(y) * w + x) * 4];
      const bool block = x < w / 4 && y < h / 4;
      p[0] = block ? 250 : uint8_t(x * 255 / w);
      p[1] = block ? 250 : uint8_t(y * 255 / h);
      p[2] = block ? 20 : 120;
      p[3] = 255;
    }
  return out;
}

struct Case {
  const char* name;
  FramePlan plan;
  bool camera = false;
};

std::vector<Case> cases(const std::filesystem::path& background_file) {
  std::vector<Case> out;
  FramePlan framed = framed_plan();
  framed.window->url = "example.com/a-page";
  out.push_back({"framed window with an address, shadow, gradient", framed});

  FramePlan busy = busy_framed_plan("Captions over a busy frame");
  busy.background.value = Background::Gradient{1}; // a middle stop
  out.push_back({"zoomed, blurred, hidden, lit, cursor, ripple, caption", busy});

  FramePlan shrunk = plain_plan(200, 140, 160, 100, {30, 25, 150, 100}); // 0.75 of the source
  shrunk.view_prev = {4, 3, 164, 103};
  shrunk.cursor = CursorDraw{CursorShape{CursorShape::Kind{CursorKind::Text}}, {90, 60}, 0.5f, 0.8f, {0, 0}};
  shrunk.keys = KeyLabel{"Ctrl+Shift+S", 1};
  out.push_back({"shrunk and blurred, text cursor, keys", shrunk});

  FramePlan edge = framed;
  edge.background.value = Background::None{};
  edge.screen = {-20, 60, 340, 230};
  edge.window = WindowBox{"", {-20, 40, 340, 230}, 20, WindowFrame::MacLight};
  edge.radius = 60;
  edge.texts.push_back(
      {"A title", "with a line below", {160, 90}, 24, 0.9f, false, TextStyle::Title, TextTone::Dark});
  edge.texts.push_back({"Label", "", {60, 150}, 12, 1, true, TextStyle::Label, TextTone::Color});
  out.push_back({"window past the output, large radius, texts", edge});

  FramePlan pictured = plain_plan(320, 200, 160, 100, {80, 40, 240, 140});
  pictured.background.value = Background::Image{background_file.string()};
  pictured.radius = 12;
  pictured.shadow = 1;
  pictured.camera = CamDraw{{220, 120, 300, 180}, 30, {0.1f, 0, 0.9f, 1}, true};
  pictured.texts.push_back(
      {"Lower third", "a subtitle", {20, 190}, 14, 1, false, TextStyle::Lower, TextTone::Light});
  out.push_back({"picture background, mirrored camera bubble, lower third", pictured, true});

  FramePlan camera_only = framed;
  camera_only.has_screen = false;
  camera_only.screen = {0, 0, 0, 0};
  camera_only.window.reset();
  camera_only.background.value = Background::Color{{30, 90, 60}};
  camera_only.camera = CamDraw{{0, 0, 320, 220}, 0, {0, 0, 1, 1}, false};
  out.push_back({"no screen, the camera over all of it", camera_only, true});

  FramePlan words = busy_framed_plan("");
  words.caption.reset();
  words.caption_words = {{"every", false}, {"word", true}, {"shown", false}};
  words.caption_look = {CaptionStyle::Word, 1.4f, true};
  words.background.value = Background::Color{{200, 40, 90}};
  out.push_back({"spoken words at the top, large, over a colour", words});

  FramePlan recorded = framed;
  recorded.caption = "A clean caption";
  recorded.caption_look = {CaptionStyle::Clean, 0.8f, false};
  recorded.cursor = CursorDraw{CursorShape{CursorShape::Image{0}}, {150, 110}, 1, 1, {0, 0}};
  recorded.hidden.push_back({{10, 10, 60, 40}, RedactionKind::Black});
  recorded.highlights.push_back({{50, 30, 120, 80}, 0.5f});
  out.push_back({"recorded cursor picture, clean caption, solid hidden area, fading highlight", recorded});
  return out;
}

// Both sample with 8-bit weights and blend in 8 bits; a few pixels on a
// sprite's or a corner's edge round the other way: no byte more than
// `worst_allowed` off, and at most one in `per` more than `level`.
void expect_close(const std::vector<uint8_t>& got, const std::vector<uint8_t>& want, int worst_allowed = 4,
                  int level = 2, size_t per = 1000) {
  ASSERT_EQ(got.size(), want.size());
  int worst = 0;
  size_t off = 0;
  for (size_t k = 0; k < got.size(); ++k) {
    const int d = std::abs(int(got[k]) - int(want[k]));
    worst = std::max(worst, d);
    off += d > level;
  }
  EXPECT_LE(worst, worst_allowed);
  EXPECT_LE(off, got.size() / per) << "of " << got.size() << " bytes, worst " << worst;
}

// What the GL renderer draws for `plan` given only `screen`.
Frame gpu_frame(const std::vector<uint8_t>& screen, uint32_t sw, uint32_t sh, const FramePlan& plan) {
  auto gpu = Renderer::create(sw, sh, {});
  EXPECT_TRUE(gpu.has_value()) << gpu.error().line();
  EXPECT_TRUE(gpu->upload_source(screen));
  return draw(*gpu, plan);
}

} // namespace

// Every feature a frame has (screen, zoom, blur, hidden areas, highlights,
// dimming, window frames, shadow, background gradient, colour and picture,
// camera, built-in and recorded cursors, ripples, keys, captions in each
// look, titles and labels) through both executors.
TEST(ProcessorRenderer, DrawsEveryFeatureAsTheGpuDoes) {
  const uint32_t sw = 160, sh = 100, cw = 64, ch = 48;
  const std::filesystem::path dir = testing::TempDir() + "processor_renderer";
  std::filesystem::create_directories(dir);
  brennik_core::Image backdrop{40, 30, std::vector<uint8_t>(40 * 30 * 4)};
  for (uint32_t k = 0; k < 40 * 30; ++k) {
    backdrop.rgba[k * 4] = uint8_t(k * 7);
    backdrop.rgba[k * 4 + 1] = uint8_t(255 - (k % 40) * 6);
    backdrop.rgba[k * 4 + 2] = uint8_t((k / 40) * 8);
    backdrop.rgba[k * 4 + 3] = 255;
  }
  ASSERT_TRUE(brennik_core::write_image_file(dir / "backdrop.png", backdrop));
  const std::vector<uint8_t> screen = desktop_bgra(sw, sh), camera = camera_bgra(cw, ch);
  // A recorded cursor: a 12 x 16 wedge, opaque dark with a light edge.
  RecordedCursor arrow{std::vector<uint8_t>(12 * 16 * 4), {1, 1}, 12, 16};
  for (uint32_t y = 0; y < 16; ++y)
    for (uint32_t x = 0; x < 12 && x <= y * 3 / 4; ++x) {
      uint8_t* p = &arrow.rgba[(y * 12 + x) * 4];
      const bool edge = x == 0 || x == y * 3 / 4 || y == 15;
      p[0] = p[1] = p[2] = edge ? 240 : 20;
      p[3] = 255;
    }
  const std::vector<std::optional<RecordedCursor>> cursors{arrow};

  for (const Case& c : cases(dir / "backdrop.png")) {
    SCOPED_TRACE(c.name);
    auto gpu = Renderer::create(sw, sh, cursors);
    ASSERT_TRUE(gpu.has_value()) << gpu.error().line();
    ASSERT_TRUE(gpu->upload_source(screen));
    auto ours = ProcessorRenderer::create(sw, sh, cursors);
    ASSERT_TRUE(ours.has_value()) << ours.error().line();
    auto held = std::make_shared<const std::vector<uint8_t>>(screen);
    ASSERT_TRUE(ours->upload_source(*held, held));
    if (c.camera) {
      ASSERT_TRUE(gpu->set_camera_frame(camera, cw, ch));
      ASSERT_TRUE(ours->set_camera_frame(camera, cw, ch));
    }
    const Frame want = draw(*gpu, c.plan);
    std::vector<uint8_t> got;
    auto drew = ours->render_changes_into(c.plan, got);
    ASSERT_TRUE(drew.has_value()) << drew.error().line();
    EXPECT_TRUE(*drew);
    expect_close(got, want.bgra);
    if (::testing::Test::HasFailure()) {
      save_png(want, dir / (std::string(c.name).substr(0, 12) + "-gpu.png"));
      save_png(Frame{want.width, want.height, got}, dir / (std::string(c.name).substr(0, 12) + "-ours.png"));
    }
  }
}

// A frame is drawn again only when something it shows changed, and every
// fault in what it is handed is an error, not a picture read past its end.
TEST(ProcessorRenderer, DrawsOnlyWhatChangedAndRefusesShortPictures) {
  const uint32_t sw = 160, sh = 100;
  auto r = ProcessorRenderer::create(sw, sh, {});
  ASSERT_TRUE(r.has_value());
  FramePlan plan = plain_plan(320, 200, sw, sh, {80, 50, 240, 150});
  plan.cursor = CursorDraw{CursorShape{CursorShape::Kind{CursorKind::Arrow}}, {100, 100}, 0.5f, 1, {0, 0}};
  std::vector<uint8_t> out;
  // Before any picture: the screen is black, the rest drawn.
  ASSERT_TRUE(r->render_changes_into(plan, out).value());
  EXPECT_EQ(out[(size_t(100) * 320 + 200) * 4 + 2], 0);
  EXPECT_EQ(out[(size_t(10) * 320 + 10) * 4 + 3], 255);
  EXPECT_FALSE(r->render_changes_into(plan, out).value()) << "nothing changed";
  auto held = std::make_shared<const std::vector<uint8_t>>(solid_bgra(sw, sh, {200, 30, 60}));
  ASSERT_TRUE(r->upload_source(*held, held));
  ASSERT_TRUE(r->render_changes_into(plan, out).value()) << "a new picture";
  EXPECT_NEAR(out[(size_t(100) * 320 + 200) * 4 + 2], 200, 1);
  EXPECT_FALSE(r->render_changes_into(plan, out).value());
  plan.cursor->pos = {120, 100};
  EXPECT_TRUE(r->render_changes_into(plan, out).value()) << "the cursor moved";
  ASSERT_TRUE(r->set_camera_frame(solid_bgra(8, 6, {0, 0, 255}), 8, 6));
  EXPECT_TRUE(r->render_changes_into(plan, out).value()) << "a camera picture";

  const std::vector<uint8_t> shorter(size_t(sw) * sh * 4 - 1);
  EXPECT_FALSE(r->upload_source(shorter));
  EXPECT_FALSE(r->upload_source(shorter, std::make_shared<int>(0)));
  EXPECT_FALSE(r->upload_source(std::vector<uint8_t>(size_t(sw) * sh * 4), size_t(sw) * 4 - 4))
      << "a stride shorter than a row";
  EXPECT_FALSE(r->set_camera_frame(std::vector<uint8_t>(8 * 6 * 4 - 1), 8, 6));
  FramePlan huge = plan;
  huge.out_size = {20000, 100};
  auto refused = r->render_changes_into(huge, out);
  ASSERT_FALSE(refused.has_value());
  EXPECT_NE(refused.error().line().find("20000x100"), std::string::npos) << refused.error().line();
  // A background picture that cannot be read leaves the default behind it.
  FramePlan missing = plan;
  missing.background.value = Background::Image{"/nonexistent/backdrop.png"};
  EXPECT_TRUE(r->render_changes_into(missing, out).value());
}

// Sprites that stay put are kept from frame to frame and only blended again,
// and what shows behind the window's edge while the backdrop stays: over new
// pictures, moved views and another background the frames are byte for byte
// those of a renderer drawing each afresh.
TEST(ProcessorRenderer, KeptSpritesGiveTheFreshFramesBytes) {
  const uint32_t sw = 160, sh = 100;
  const std::vector<uint8_t> first = desktop_bgra(sw, sh);
  std::vector<uint8_t> second = first;
  for (size_t k = 0; k < second.size(); k += 4 * 5)
    second[k + 1] = uint8_t(255 - second[k + 1]);
  FramePlan plan = busy_framed_plan("A caption that stays");
  plan.texts.push_back({"Step 1", "", {160, 60}, 20, 1, false, TextStyle::Title, TextTone::Light});
  FramePlan moved = plan;
  moved.view = {10, 5, 110, 67};
  moved.cursor->pos = {140, 120};
  // More large texts than the layers kept at once may hold.
  FramePlan crowded = plan;
  for (int k = 0; k < 10; ++k)
    crowded.texts.push_back({"Crowded title " + std::to_string(k),
                             "and its line",
                             {160, 20.0f + 20 * float(k)},
                             40,
                             1,
                             false,
                             TextStyle::Title,
                             TextTone::Dark});
  FramePlan recoloured = moved;
  recoloured.background.value = Background::Color{{200, 40, 90}};
  struct Step {
    const FramePlan* plan;
    const std::vector<uint8_t>* picture;
  };
  const Step steps[] = {{&plan, &first},        {&plan, &second},      {&moved, &second},  {&moved, &first},
                        {&plan, &first},        {&crowded, &second},   {&crowded, &first}, {&plan, &second},
                        {&recoloured, &second}, {&recoloured, &first}, {&moved, &first}};
  auto kept = ProcessorRenderer::create(sw, sh, {});
  ASSERT_TRUE(kept.has_value());
  for (size_t i = 0; i < std::size(steps); ++i) {
    auto held = std::make_shared<const std::vector<uint8_t>>(*steps[i].picture);
    ASSERT_TRUE(kept->upload_source(*held, held));
    std::vector<uint8_t> got, want;
    ASSERT_TRUE(kept->render_changes_into(*steps[i].plan, got).value()) << "frame " << i;
    auto fresh = ProcessorRenderer::create(sw, sh, {});
    ASSERT_TRUE(fresh.has_value());
    ASSERT_TRUE(fresh->upload_source(*held, held));
    ASSERT_TRUE(fresh->render_changes_into(*steps[i].plan, want).value());
    EXPECT_EQ(got, want) << "frame " << i;
  }
}

// Over frames that zoom, blur, dim, hide, scale the picture down and up and
// move sprites over it, with new pictures between them, each frame is within
// rounding of the GPU's frame drawn afresh, and a frame that did not change
// is not drawn again.
TEST(ProcessorRenderer, FramesInASequenceMatchTheGpusFreshOnes) {
  const uint32_t sw = 160, sh = 100;
  FramePlan base = framed_plan();
  FramePlan zoomed = busy_framed_plan("drawn in memory");
  FramePlan moved = zoomed;
  moved.cursor->pos = {230, 160};
  moved.view_prev = moved.view;
  FramePlan small = plain_plan(200, 140, sw, sh, {30, 25, 150, 100}); // 0.75 of the source
  small.cursor = moved.cursor;
  const std::vector<uint8_t> first = desktop_bgra(sw, sh);
  std::vector<uint8_t> second = first;
  for (size_t k = 0; k < second.size(); k += 4 * 7)
    second[k] = uint8_t(255 - second[k]);
  struct Step {
    const FramePlan* plan;
    const std::vector<uint8_t>* upload; // before the frame, when set
    bool draws;                         // a changed frame
  };
  const Step steps[] = {{&base, nullptr, true},  {&zoomed, nullptr, true}, {&zoomed, nullptr, false},
                        {&moved, nullptr, true}, {&moved, &second, true},  {&small, nullptr, true},
                        {&zoomed, &first, true}};
  auto used = ProcessorRenderer::create(sw, sh, {});
  ASSERT_TRUE(used.has_value());
  const std::vector<uint8_t>* shown = &first;
  auto held = std::make_shared<std::vector<uint8_t>>(first);
  ASSERT_TRUE(used->upload_source(*held, held));
  std::vector<uint8_t> got;
  for (size_t i = 0; i < std::size(steps); ++i) {
    SCOPED_TRACE("frame " + std::to_string(i));
    if (steps[i].upload) {
      shown = steps[i].upload;
      held = std::make_shared<std::vector<uint8_t>>(*shown);
      ASSERT_TRUE(used->upload_source(*held, held));
    }
    auto drew = used->render_changes_into(*steps[i].plan, got);
    ASSERT_TRUE(drew.has_value()) << drew.error().line();
    EXPECT_EQ(*drew, steps[i].draws);
    // As EveryPixelFollowsTheFormula allows between the two.
    expect_close(got, gpu_frame(*shown, sw, sh, *steps[i].plan).bgra, 3, 1, 50);
  }
}

// A background picture that cannot be read is warned about once on either
// executor, not again on every frame, and both draw the default behind the
// screen all the same.
TEST(ProcessorRenderer, BothWarnOnceAboutABackgroundThatCannotBeRead) {
  const uint32_t sw = 160, sh = 100;
  const std::vector<uint8_t> screen = desktop_bgra(sw, sh);
  FramePlan plan = plain_plan(320, 200, sw, sh, {80, 50, 240, 150});
  plan.background.value = Background::Image{"/nonexistent/backdrop.png"};
  plan.cursor = CursorDraw{CursorShape{CursorShape::Kind{CursorKind::Arrow}}, {100, 100}, 0.5f, 1, {0, 0}};
  auto warnings = [](const testenv::LogCapture& log) {
    const std::vector<std::string> lines = log.lines();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
      return line.find("background image /nonexistent/backdrop.png") != std::string::npos;
    });
  };
  std::vector<uint8_t> gpu_frame_bytes, ours_frame_bytes;
  {
    testenv::LogCapture log("tavlio::render");
    auto gpu = Renderer::create(sw, sh, {});
    ASSERT_TRUE(gpu.has_value()) << gpu.error().line();
    ASSERT_TRUE(gpu->upload_source(screen));
    for (int i = 0; i < 3; ++i) {
      plan.cursor->pos = {100.0f + 10 * float(i), 100};
      ASSERT_TRUE(gpu->render_changes(plan).value()) << "frame " << i;
    }
    ASSERT_TRUE(gpu->read_output(gpu_frame_bytes));
    EXPECT_EQ(warnings(log), 1) << log.text();
  }
  {
    testenv::LogCapture log("tavlio::render");
    auto ours = ProcessorRenderer::create(sw, sh, {});
    ASSERT_TRUE(ours.has_value());
    auto held = std::make_shared<const std::vector<uint8_t>>(screen);
    ASSERT_TRUE(ours->upload_source(*held, held));
    for (int i = 0; i < 3; ++i) {
      plan.cursor->pos = {100.0f + 10 * float(i), 100};
      ASSERT_TRUE(ours->render_changes_into(plan, ours_frame_bytes).value()) << "frame " << i;
    }
    EXPECT_EQ(warnings(log), 1) << log.text();
  }
  expect_close(ours_frame_bytes, gpu_frame_bytes);
}
