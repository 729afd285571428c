/*
 * Compares the plans of single frames with figures worked out by hand. A test takes a bare edit,
 * switches on the settings it is about, builds a Scene from it and a small recording, and asks for
 * the plan at chosen times. Those times are output times, which the scene maps to source times
 * through cuts and speeds before it looks up the cursor, captions and other timed items. A built
 * scene does not follow later changes to the edit, so each changed setting needs another build.
 * Most outputs are 1920 x 1080, where source and output pixels coincide unless padding, a window
 * or a zoom changes the scale.
 */
#include "compose/scene.h"

#include "scene_fixture.h"

#include <gtest/gtest.h>

namespace tavlio::scene_test {
namespace {

// The four values are left, top, right and bottom. EXPECT rather than ASSERT lets one run report
// each value that is off.
void expect_rect(const Rect& got, const Rect& want, float tolerance = 0.01f) {
  for (size_t i = 0; i < 4; ++i)
    EXPECT_NEAR(got[i], want[i], tolerance) << "corner value " << i;
}

// The plan of the frame that shows source time s (which must not be cut).
FramePlan plan_at_source(const Scene& scene, int64_t s) {
  // An ASSERT cannot be used in a function that returns a value, so a cut source time is recorded
  // as a failure and the plan of time 0 stands in for it.
  const auto t = output_time(scene.time_map, s);
  EXPECT_TRUE(t) << s;
  return scene.frame_plan(t.value_or(0));
}

// The cursor glides from x = 0 to x = 1000 over ten seconds, one px a 10 ms.
std::vector<Event> gliding_cursor() {
  std::vector<Event> events;
  // Moves 50 ms apart are under the 100 ms within which the track joins them, so the cursor slides
  // 5 px from one to the next. With wider steps it would hold and jump.
  for (int64_t t = 0; t <= 10 * sec; t += 50 * ms)
    events.push_back(move(t, int32_t(t / 10'000), 500));
  return events;
}

TEST(FramePlan, SourceTimeAndCursorAcrossCutsAndSpeeds) {
  Edit edit = bare_edit();
  edit.cuts = {{2 * sec, 3 * sec}};
  // Speeds are given in source time. The cut takes away 1 s and the 2 s range plays in 1 s, so 10
  // s become 8: output 2 to 3 s shows source 3 to 4 s, output 3 to 4 s shows source 4 to 6 s, and
  // the rest runs at normal speed.
  edit.speeds = {{{4 * sec, 6 * sec}, 2.0f}};
  const Scene scene = Scene::build(recording(1920, 1080, 10 * sec, gliding_cursor()), edit, 1080, 60);
  ASSERT_EQ(scene.time_map.duration, 8 * sec);
  struct Case {
    int64_t t, s;
    float x, blur_x; // cursor hotspot and blur, output pixels (the view is the whole source)
  };
  // The blur is half the way covered since the frame before, 16,667 µs earlier in output time. At
  // 2 s that frame shows source 1.98333 s, where x is 198.33, so the blur is (300 - 198.33) / 2 =
  // 50.83. At 4 s the frame before still lies in the fast range, 33.3 ms back in the source, which
  // gives 3.33 / 2.
  const Case cases[] = {
      {0, 0, 0, 0},                             // the first frame has no earlier one
      {1500 * ms, 1500 * ms, 150, 0.8333f},     // half of one frame's 1.667 px
      {2 * sec, 3 * sec, 300, 50.8333f},        // first frame after the cut: the blur spans the jump
      {2016'666, 3016'666, 301.6666f, 0.8333f}, // the frame after it
      {3500 * ms, 5 * sec, 500, 1.6666f},       // twice as fast, twice the blur
      {4 * sec, 6 * sec, 600, 1.6666f},         // the speed range's last frame is the one before
      // The track's last samples straddle the final move: 0.38 of the way
      // from 999.84 to 1000.
      {7'999'999, 9'999'999, 999.9014f, 0.7840f},
      {20 * sec, 9'999'999, 999.9014f, 0}, // beyond the end: the last piece's end - 1
      {-1 * sec, -1 * sec, 0, 0},          // before the start: the first piece, offset back
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    const FramePlan plan = scene.frame_plan(c.t);
    EXPECT_EQ(plan.source_time, c.s);
    ASSERT_TRUE(plan.cursor);
    EXPECT_NEAR(plan.cursor->pos.first, c.x, 0.01);
    EXPECT_NEAR(plan.cursor->pos.second, 500, 0.01);
    EXPECT_NEAR(plan.cursor->blur.first, c.blur_x, 0.01);
    // A built-in shape is drawn at a quarter of the cursor size setting, here 1.6, times the scale
    // from source to output, here 1.
    EXPECT_NEAR(plan.cursor->size, 0.25f * 1.6f, 1e-5);
  }
}

TEST(FramePlan, ScreenPlacementByBackgroundAndWindowFrame) {
  struct Case {
    const char* name;
    Aspect aspect;
    bool background;
    WindowFrame frame;
    Rect screen;
    std::optional<Rect> window;
    float bar, radius, shadow;
  };
  // Padding, rounding and shadow come only with a background. The letterboxed picture is 1080 wide
  // and 607.5 high, which leaves 656.25 above and below. Padding of 64.8 leaves a height of 950.4,
  // and 16:9 makes that 1689.6 wide, hence 115.2 at the sides. A window's bar comes out of the
  // same height: for the mac window 45.2571 + 905.1429 = 950.4, so the picture shrinks and the
  // window narrows with it, while its top and bottom stay put.
  const Case cases[] = {
      {"bare, same aspect", Aspect::Source, false, WindowFrame::None, {0, 0, 1920, 1080}, {}, 0, 0, 0},
      {"bare, letterboxed",
       Aspect::Vertical,
       false,
       WindowFrame::None,
       {0, 656.25f, 1080, 1263.75f},
       {},
       0,
       0,
       0},
      {"padded",
       Aspect::Wide,
       true,
       WindowFrame::None,
       {115.2f, 64.8f, 1804.8f, 1015.2f},
       {},
       0,
       12.96f,
       0.6f},
      {"mac window",
       Aspect::Wide,
       true,
       WindowFrame::MacLight,
       {155.4286f, 110.0571f, 1764.5714f, 1015.2f},
       Rect{155.4286f, 64.8f, 1764.5714f, 1015.2f},
       45.2571f,
       12.96f,
       0.6f},
      {"browser window",
       Aspect::Wide,
       true,
       WindowFrame::BrowserDark,
       {180.8506f, 139.3062f, 1739.1494f, 1015.2f},
       Rect{180.8506f, 64.8f, 1739.1494f, 1015.2f},
       74.5062f,
       12.96f,
       0.6f},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Edit edit = bare_edit();
    edit.aspect = c.aspect;
    if (c.background) edit.background.value = Background::Gradient{3};
    edit.frame = c.frame;
    edit.frame_url = "tavlio.example";
    // The scene is a temporary that is gone after this statement, so the plan has to hold its own
    // data for the checks that follow.
    const FramePlan plan = Scene::build(recording(1920, 1080, sec), edit, 1080, 60).frame_plan(0);
    EXPECT_TRUE(plan.has_screen);
    expect_rect(plan.screen, c.screen, 0.02f);
    // Must stop the test on a mismatch, because the checks below read both optionals.
    ASSERT_EQ(plan.window.has_value(), c.window.has_value());
    if (c.window) {
      expect_rect(plan.window->win, *c.window, 0.02f);
      EXPECT_NEAR(plan.window->bar, c.bar, 0.01);
      EXPECT_EQ(plan.window->frame, c.frame);
      EXPECT_EQ(plan.window->url, "tavlio.example");
    }
    EXPECT_NEAR(plan.radius, c.radius, 1e-4);
    EXPECT_NEAR(plan.shadow, c.shadow, 1e-6);
    expect_rect(plan.view, {0, 0, 1920, 1080});
    EXPECT_EQ(plan.background, edit.background);
  }
}

TEST(FramePlan, CameraBubbleCornerAndShape) {
  // The size is the bubble's height as a share of the output's shorter side; the shape and the
  // camera's aspect then decide the width.
  struct Case {
    CamShape shape;
    CamCorner corner;
    uint32_t cam_w, cam_h;
    float size;
    Rect rect;
    float radius;
  };
  // 1920 x 1080 with padding 64.8, so the margin is 64.8 and w = 0.24 x 1080.
  const Case cases[] = {
      {CamShape::Circle, CamCorner::BottomRight, 640, 480, 0.24f, {1596, 756, 1855.2f, 1015.2f}, 129.6f},
      {CamShape::Circle, CamCorner::BottomLeft, 640, 480, 0.24f, {64.8f, 756, 324, 1015.2f}, 129.6f},
      {CamShape::Rounded, CamCorner::TopLeft, 640, 480, 0.24f, {64.8f, 64.8f, 410.4f, 324}, 31.104f},
      {CamShape::Rounded,
       CamCorner::Top,
       2560,
       1080,
       0.24f,
       {752.64f, 64.8f, 1167.36f, 324},
       31.104f}, // 21:9: 1.6 w
      {CamShape::Wide, CamCorner::Center, 640, 480, 0.24f, {729.6f, 410.4f, 1190.4f, 669.6f}, 31.104f},
      {CamShape::Circle, CamCorner::Right, 640, 480, 0.24f, {1596, 410.4f, 1855.2f, 669.6f}, 129.6f},
      {CamShape::Circle,
       CamCorner::TopRight,
       640,
       480,
       5.0f,
       {1207.2f, 64.8f, 1855.2f, 712.8f},
       324},                                                                              // size 0.6 at most
      {CamShape::Circle, CamCorner::Left, 640, 480, 0.0f, {64.8f, 513, 118.8f, 567}, 27}, // 0.05 at least
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.shape) << " " << int(c.corner) << " " << c.size);
    auto rec = recording(1920, 1080, sec);
    add_camera(*rec, c.cam_w, c.cam_h);
    Edit edit = bare_edit();
    edit.background.value = Background::Gradient{0};
    edit.cam.shape = c.shape;
    edit.cam.corner = c.corner;
    edit.cam.size = c.size;
    // Mirroring is on in the bare edit, so only switching it off shows that the setting reaches
    // the plan.
    edit.cam.mirror = false;
    const FramePlan plan = Scene::build(rec, edit, 1080, 60).frame_plan(0);
    ASSERT_TRUE(plan.camera);
    expect_rect(plan.camera->rect, c.rect, 0.02f);
    EXPECT_NEAR(plan.camera->radius, c.radius, 0.01);
    expect_rect(plan.camera->uv, {0, 0, 1, 1});
    EXPECT_FALSE(plan.camera->mirror);
    // The bubble lies over the screen, which keeps its place.
    expect_rect(plan.screen, {115.2f, 64.8f, 1804.8f, 1015.2f}, 0.02f);
  }
  // Without a camera video there is no bubble.
  EXPECT_FALSE(Scene::build(recording(1920, 1080, sec), bare_edit(), 1080, 60).frame_plan(0).camera);
}

TEST(FramePlan, CameraLayouts) {
  auto rec = recording(1920, 1080, 6 * sec, {move(0, 10, 10), down(3 * sec, 10, 10)});
  add_camera(*rec, 640, 480);
  Edit edit = bare_edit();
  edit.background.value = Background::Gradient{0};
  edit.frame = WindowFrame::MacDark;
  // The first span that holds the time wins. The third covers 1 to 5 s, yet it decides only from 4
  // s on, after the other two. At 500 ms no span applies and the edit's general layout, the
  // overlay, is used.
  edit.cam.layouts = {{{1 * sec, 2 * sec}, CamLayout::Split},
                      {{2 * sec, 4 * sec}, CamLayout::CameraOnly},
                      {{1 * sec, 5 * sec}, CamLayout::ScreenOnly}};
  const Scene scene = Scene::build(rec, edit, 1080, 60);

  const FramePlan overlay = scene.frame_plan(500 * ms);
  ASSERT_TRUE(overlay.camera);
  EXPECT_TRUE(overlay.camera->mirror);

  // Without a window the split figures are free of a title bar. The scene built above keeps its
  // MacDark frame, which the check at 4.5 s relies on.
  edit.frame = WindowFrame::None;
  // The margins leave 1790.4 of the width. 70 % of that ends at x = 1318.08, and 32.4 on either
  // side of this line gives the screen's limit of 1285.68 and the camera's start at 1350.48.
  const FramePlan split = Scene::build(rec, edit, 1080, 60).frame_plan(1500 * ms);
  ASSERT_TRUE(split.camera);
  // The screen takes 70 % of the width less half the gap; the camera is
  // fitted into the rest at its own aspect.
  expect_rect(split.camera->rect, {1350.48f, 350.6827f, 1855.2f, 729.3173f}, 0.02f);
  // This is the radius the padded screen has, not one derived from a bubble's size.
  EXPECT_NEAR(split.camera->radius, 12.96f, 1e-3);
  expect_rect(split.screen, {64.8f, 196.6275f, 1285.68f, 883.3725f}, 0.02f);

  // The recording has a click at exactly this time, so the missing ripples come from the layout
  // and not from a lack of clicks. The camera covers the whole output: no margin is kept although
  // there is a background.
  const FramePlan alone = scene.frame_plan(3 * sec);
  EXPECT_FALSE(alone.has_screen);
  ASSERT_TRUE(alone.camera);
  expect_rect(alone.camera->rect, {0, 0, 1920, 1080});
  EXPECT_EQ(alone.camera->radius, 0);
  EXPECT_FALSE(alone.window);
  EXPECT_FALSE(alone.cursor);
  EXPECT_TRUE(alone.ripples.empty());
  expect_rect(alone.screen, {0, 0, 0, 0});

  EXPECT_FALSE(scene.frame_plan(4500 * ms).camera); // screen only
  ASSERT_TRUE(scene.frame_plan(4500 * ms).window);

  // A portrait output splits across: 62 % of the height for the screen.
  edit.aspect = Aspect::Vertical;
  // With no timed spans left, the general layout set next holds at every time.
  edit.cam.layouts.clear();
  edit.cam.layout = CamLayout::Split;
  // The output is now 1080 x 1920. 62 % of the inner height of 1790.4 puts the split line at
  // 1174.848, and half the gap, 32.4, on either side gives 1142.448 and 1207.248.
  const FramePlan tall = Scene::build(rec, edit, 1080, 60).frame_plan(0);
  // The screen is centred above the split line, the camera fitted below it.
  EXPECT_NEAR((tall.screen[1] + tall.screen[3]) / 2, (64.8f + 1142.448f) / 2, 0.02);
  // The width limits the screen: 1080 less two margins of 64.8.
  EXPECT_NEAR(tall.screen[2] - tall.screen[0], 950.4f, 0.02);
  ASSERT_TRUE(tall.camera);
  expect_rect(tall.camera->rect, {108.14f, 1207.248f, 971.86f, 1855.2f}, 0.02f);
}

TEST(FramePlan, CameraFollowsTheFace) {
  auto rec = recording(1920, 1080, 2 * sec);
  add_camera(*rec, 640, 480);
  Edit edit = bare_edit();
  edit.cam.follow_face = true;
  struct Case {
    // Positions and sizes of faces are shares of the camera picture, as the uv rectangle is.
    std::vector<Face> faces;
    int64_t t;
    Rect uv;
  };
  // The crop is square in pixels, so on 640 x 480 its uv width is 0.75 of its uv height. Its
  // centre lies 8 % of the crop height below the face: 0.4 + 0.08 x 0.5 = 0.44, the middle of 0.19
  // and 0.69. In the interpolated case the second sample is itself eased, to 0.58852 instead of
  // 0.6. Halfway between 0.4 and that is 0.49426, the middle of 0.30676 and 0.68176.
  const Case cases[] = {
      // Crop 0.375 x 0.5 (the face fills 40 % of its height), a little below the face centre.
      {{{0, 0.5f, 0.4f, 0.2f}}, 0, {0.3125f, 0.19f, 0.6875f, 0.69f}},
      // A large face near a corner: the crop stays inside the picture.
      {{{0, 0.95f, 0.02f, 0.6f}}, 0, {0.25f, 0, 1, 1}},
      // A tiny face still crops at least 40 % of the height.
      {{{0, 0.5f, 0.5f, 0.01f}}, 0, {0.35f, 0.332f, 0.65f, 0.732f}},
      // Between samples the face is interpolated: 0.4 and 0.4 + 0.9426 x 0.2.
      {{{0, 0.4f, 0.5f, 0.2f}, {1 * sec, 0.6f, 0.5f, 0.2f}}, 500 * ms, {0.30676f, 0.29f, 0.68176f, 0.79f}},
      // Before the first sample, the first sample.
      {{{1 * sec, 0.5f, 0.4f, 0.2f}}, 0, {0.3125f, 0.19f, 0.6875f, 0.69f}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.faces.front().x);
    const Scene scene = Scene::build(rec, edit, 1080, 60, FaceFile{640, 480, c.faces});
    const FramePlan plan = scene.frame_plan(c.t);
    ASSERT_TRUE(plan.camera);
    expect_rect(plan.camera->uv, c.uv, 1e-4f);
  }
}

TEST(FramePlan, ClickRipples) {
  // The clicks are less than 450 ms apart, so that two ripples can be alive in one frame.
  const std::vector<Event> events = {shape(0, CursorKind::Hidden), move(0, 0, 0), down(1000 * ms, 100, 100),
                                     down(1200 * ms, 150, 150, MouseButton::Middle),
                                     down(1300 * ms, 200, 200, MouseButton::Right)};
  Edit edit = bare_edit();
  const Scene scene = Scene::build(recording(1920, 1080, 3 * sec, events), edit, 1080, 60);
  struct Case {
    int64_t t;
    std::vector<Ripple> ripples;
  };
  // A ripple lives 450 ms, its last instant included: at 1450 ms the first is still listed with
  // alpha 0, and 1 ms later it is gone. With p the share of its life that has passed, alpha is
  // 0.85 (1 - p) and the radius is 8 + 22 (1 - (1 - p)²). Halfway that gives 0.425 and 8 + 22 x
  // 0.75 = 24.5.
  const Case cases[] = {
      {999'999, {}},
      {1000 * ms, {{{100, 100}, 8, 0.85f}}},
      {1225 * ms, {{{100, 100}, 24.5f, 0.425f}}}, // the middle button makes none
      {1450 * ms, {{{100, 100}, 30, 0}, {{200, 200}, 20.2222f, 0.56667f}}},
      {1451 * ms, {{{200, 200}, 20.2873f, 0.56478f}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    const FramePlan plan = scene.frame_plan(c.t);
    EXPECT_FALSE(plan.cursor); // hidden, yet the clicks still show
    ASSERT_EQ(plan.ripples.size(), c.ripples.size());
    for (size_t i = 0; i < c.ripples.size(); ++i) {
      EXPECT_EQ(plan.ripples[i].pos, c.ripples[i].pos);
      EXPECT_NEAR(plan.ripples[i].radius, c.ripples[i].radius, 1e-3);
      EXPECT_NEAR(plan.ripples[i].alpha, c.ripples[i].alpha, 1e-4);
    }
  }
  edit.cursor.click = ClickEffect::None;
  EXPECT_TRUE(Scene::build(recording(1920, 1080, 3 * sec, events), edit, 1080, 60)
                  .frame_plan(1 * sec)
                  .ripples.empty());
  edit.cursor.click = ClickEffect::Ring;
  // A hidden system cursor leaves the ripples, as shown above, but switching the cursor off in the
  // edit removes them too, even with a click effect chosen.
  edit.cursor.show = false;
  EXPECT_TRUE(Scene::build(recording(1920, 1080, 3 * sec, events), edit, 1080, 60)
                  .frame_plan(1 * sec)
                  .ripples.empty());
}

TEST(FramePlan, KeyLabelFadesInAndOut) {
  // The third shortcut comes 200 ms after the second, while that label is still up. The typing and
  // the move after it are there to show that they do not end a label.
  const std::vector<Event> events = {shortcut(1000 * ms, "Ctrl+S"), shortcut(3000 * ms, "Ctrl+Z"),
                                     shortcut(3200 * ms, "Alt+Tab"), Event::Typing{3300 * ms},
                                     move(3400 * ms, 1, 1)};
  Edit edit = bare_edit();
  const Scene scene = Scene::build(recording(1920, 1080, 6 * sec, events), edit, 1080, 60);
  struct Case {
    int64_t t;
    std::optional<std::string> text;
    float alpha;
  };
  // A label lasts 1400 ms, fading in over the first 80 and out over the last 300, so 2250 ms is
  // halfway through the fade. Its end is exclusive: at 2,399,999 µs there is still a label with
  // alpha near 0, at 2400 ms there is none. A newer shortcut replaces the label at once, and the
  // 1400 ms start again from it.
  const Case cases[] = {
      {999'999, {}, 0},          {1000 * ms, "Ctrl+S", 0}, {1040 * ms, "Ctrl+S", 0.5f},
      {1080 * ms, "Ctrl+S", 1},  {1500 * ms, "Ctrl+S", 1}, {2250 * ms, "Ctrl+S", 0.5f},
      {2399'999, "Ctrl+S", 0},   {2400 * ms, {}, 0},       {3100 * ms, "Ctrl+Z", 1},
      {3300 * ms, "Alt+Tab", 1}, {4599'999, "Alt+Tab", 0}, {4600 * ms, {}, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    const FramePlan plan = scene.frame_plan(c.t);
    ASSERT_EQ(plan.keys.has_value(), c.text.has_value());
    // From here on both optionals are known to hold a value.
    if (!c.text) continue;
    EXPECT_EQ(plan.keys->text, *c.text);
    EXPECT_NEAR(plan.keys->alpha, c.alpha, 1e-4);
  }
  edit.show_keys = false;
  EXPECT_FALSE(
      Scene::build(recording(1920, 1080, 6 * sec, events), edit, 1080, 60).frame_plan(1500 * ms).keys);
}

TEST(FramePlan, CaptionEntryExitAndCutWords) {
  Edit edit = bare_edit();
  // Where a caption has words, the text shown is rebuilt from those kept, so "hello big world"
  // becomes "hello world". A caption without words shows its own text. The one at 8.5 s holds only
  // white space, including the wide U+3000, and still takes the place of the caption that starts
  // with it.
  edit.captions = {
      {{1 * sec, 3 * sec},
       "hello big world",
       {{{1000 * ms, 1500 * ms}, "hello"},
        {{1500 * ms, 2000 * ms}, "big"},
        {{2000 * ms, 3000 * ms}, "world"}}},
      {{3200 * ms, 4 * sec}, "all cut", {{{3200 * ms, 3600 * ms}, "all"}, {{3600 * ms, 4000 * ms}, "cut"}}},
      {{5 * sec, 6 * sec}, "no words here", {}},
      {{7 * sec, 8 * sec}, "a b", {{{7000 * ms, 7200 * ms}, "a"}, {{7200 * ms, 8000 * ms}, "b"}}},
      {{8500 * ms, 9 * sec}, " \t\u3000 ", {}},
      {{8500 * ms, 9500 * ms}, "shadowed by the blank caption", {}},
  };
  // A word goes when more than half of its time is cut. The parts add up over separate cuts: "all"
  // loses 200 + 50 of its 400 ms, though neither cut alone reaches half.
  edit.cuts = {{1600 * ms, 1900 * ms}, // 60 % of "big"
               {3300 * ms, 3500 * ms},
               {3500 * ms, 3550 * ms},  // 62.5 % of "all", counted over both cuts
               {3610 * ms, 3950 * ms},  // 85 % of "cut"
               {7100 * ms, 7200 * ms}}; // exactly half of "a": still shown
  edit.caption_look = {CaptionStyle::Word, 1.5f, true};
  const Scene scene = Scene::build(recording(1920, 1080, 10 * sec), edit, 1080, 60);
  using Words = std::vector<std::pair<std::string, bool>>;
  // Times are source times here, because the cuts shift the output and captions are stored against
  // the recording. None of the probes lies inside a cut.
  struct Case {
    int64_t s;
    std::optional<std::string> caption;
    Words words;
  };
  const Case cases[] = {
      {999'999, {}, {}},
      {1000 * ms, "hello world", {{"hello", true}, {"world", false}}},
      {2500 * ms, "hello world", {{"hello", false}, {"world", true}}},
      {2999'999, "hello world", {{"hello", false}, {"world", true}}},
      {3 * sec, {}, {}},
      {3200 * ms, {}, {}}, // every word more than half cut
      {5500 * ms, "no words here", {}},
      {6 * sec, {}, {}},
      {7050 * ms, "a b", {{"a", true}, {"b", false}}},
      {8700 * ms, {}, {}}, // blank after trimming; the first caption holding the time wins
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.s);
    const FramePlan plan = plan_at_source(scene, c.s);
    EXPECT_EQ(plan.caption, c.caption);
    Words words;
    for (const CaptionWord& w : plan.caption_words)
      words.emplace_back(w.text, w.current);
    EXPECT_EQ(words, c.words);
    // The look is filled in even when no caption shows.
    EXPECT_EQ(plan.caption_look, edit.caption_look);
  }
  // 5.5 s has a caption in the scene above, so its absence can only come from this switch.
  edit.show_captions = false;
  EXPECT_FALSE(
      plan_at_source(Scene::build(recording(1920, 1080, 10 * sec), edit, 1080, 60), 5500 * ms).caption);
}

TEST(FramePlan, TextOverlaysByStyleWithFades) {
  Edit edit = bare_edit();
  TextItem title{{1 * sec, 3 * sec}, "Intro", "sub",           TextStyle::Title,
                 {0.1f, 0.1f},       1.0f,    TextTone::Light, false};
  TextItem lower{{1 * sec, 3 * sec}, "Name", "", TextStyle::Lower, {0.5f, 0.5f}, 10.0f,
                 TextTone::Color,    false};
  TextItem label{{1 * sec, 3 * sec}, "Here", "", TextStyle::Label, {0.25f, 0.75f}, 0.1f,
                 TextTone::Dark,     true};
  // The main text decides: a blank one drops the overlay even though the sub text could be shown.
  TextItem blank{{1 * sec, 3 * sec}, " \n ", "visible sub",   TextStyle::Title,
                 {0.5f, 0.5f},       1.0f,   TextTone::Light, false};
  TextItem no_break = blank;
  // A no-break space and an em space, neither of which an ASCII-only test for white space would
  // find.
  no_break.text = "\u00a0\u2003"; // Unicode white space only: as blank
  edit.texts = {title, blank, lower, no_break, label};
  const Scene scene = Scene::build(recording(1920, 1080, 4 * sec), edit, 1080, 60);

  const FramePlan plan = scene.frame_plan(2 * sec);
  ASSERT_EQ(plan.texts.size(), 3u);
  struct Expected {
    std::string text;
    Point pos;
    float size;
    TextStyle style;
    TextTone tone;
    bool pointer;
  };
  // The kept overlays stay in the order of the edit. A title is centred and a lower text sits near
  // the bottom left, whatever position they store; only the label uses its own: 0.25 x 1920 = 480
  // and 0.75 x 1080 = 810.
  const Expected expected[] = {{"Intro", {960, 540}, 81, TextStyle::Title, TextTone::Light, false},
                               {"Name", {64.8f, 993.6f}, 172.8f, TextStyle::Lower, TextTone::Color, false},
                               {"Here", {480, 810}, 12.96f, TextStyle::Label, TextTone::Dark, true}};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(expected[i].text);
    EXPECT_EQ(plan.texts[i].text, expected[i].text);
    EXPECT_NEAR(plan.texts[i].pos.first, expected[i].pos.first, 1e-3);
    EXPECT_NEAR(plan.texts[i].pos.second, expected[i].pos.second, 1e-3);
    EXPECT_NEAR(plan.texts[i].size, expected[i].size, 1e-3);
    EXPECT_EQ(plan.texts[i].style, expected[i].style);
    EXPECT_EQ(plan.texts[i].tone, expected[i].tone);
    EXPECT_EQ(plan.texts[i].pointer, expected[i].pointer);
    EXPECT_EQ(plan.texts[i].alpha, 1);
  }
  EXPECT_EQ(plan.texts[0].sub, "sub");

  // An alpha of -1 marks times without overlays. Fades take 250 ms, so 100 ms after the start or
  // before the end gives 0.4. The first pair is spelled out because the list gets its type from
  // it; the times are therefore int, which holds up to about 2147 s.
  for (auto [t, alpha] : {std::pair{999'999, -1.0f},
                          {1000 * ms, 0.0f},
                          {1100 * ms, 0.4f},
                          {1250 * ms, 1.0f},
                          {2900 * ms, 0.4f},
                          {3000 * ms, -1.0f}}) {
    const FramePlan p = scene.frame_plan(t);
    if (alpha < 0) {
      EXPECT_TRUE(p.texts.empty()) << t;
      continue;
    }
    ASSERT_EQ(p.texts.size(), 3u) << t;
    for (const TextOverlay& o : p.texts)
      EXPECT_NEAR(o.alpha, alpha, 1e-5) << t;
  }
  EXPECT_EQ(text_overlays(edit.texts, 2 * sec, 1920, 1080).size(), 3u);
}

TEST(FramePlan, HiddenAreasAndHighlightsUnderZoom) {
  Edit edit = bare_edit();
  edit.zoom_speed = 1;
  // At twice the size the view is 960 x 540 around (480, 270), which is just the top-left quarter.
  // By 5 s the zoom has had long enough to settle there.
  edit.zooms = {{{0, 10 * sec}, 2.0f, Point{480, 270}, false}};
  // The second area is active only at the early probe. The third starts and ends at 5 s, and as
  // the end is exclusive it is never active, not even at that instant.
  edit.redactions = {{{0, 10 * sec}, {400, 200, 560, 340}, RedactionKind::Black, {}},
                     {{1 * sec, 2 * sec}, {0, 0, 0, 0}, RedactionKind::Mosaic, {}},
                     {{5 * sec, 5 * sec}, {1, 1, 50, 50}, RedactionKind::Mosaic, {}}};
  edit.highlights = {{{4900 * ms, 6 * sec}, {100, 100, 300, 200}}};
  edit.highlight_dim = 3;
  const Scene scene = Scene::build(recording(1920, 1080, 10 * sec), edit, 1080, 60);

  const FramePlan plan = scene.frame_plan(5 * sec);
  // Settled on the top-left quarter of the source.
  expect_rect(plan.view, {0, 0, 960, 540}, 0.05f);
  ASSERT_EQ(plan.hidden.size(), 1u);
  EXPECT_EQ(plan.hidden[0].rect, (Rect{400, 200, 560, 340})); // as stored, in source pixels
  EXPECT_EQ(plan.hidden[0].kind, RedactionKind::Black);
  // The view starts at 0 and is enlarged twice, so (400, 200) lands on (800, 400).
  const Point a = source_to_output(plan, {400, 200});
  const Point b = source_to_output(plan, {560, 340});
  EXPECT_NEAR(a.first, 800, 0.1);
  EXPECT_NEAR(a.second, 400, 0.1);
  EXPECT_NEAR(b.first, 1120, 0.1);
  EXPECT_NEAR(b.second, 680, 0.1);

  ASSERT_EQ(plan.highlights.size(), 1u);
  // The highlight began 100 ms ago and fades in over 250 ms: 100 / 250 = 0.4.
  EXPECT_NEAR(plan.highlights[0].fade, 0.4f, 1e-5);
  // The setting of 3 is held to this limit, so the surroundings never turn fully black.
  EXPECT_EQ(plan.dim, 0.95f);

  const FramePlan early = scene.frame_plan(1500 * ms);
  ASSERT_EQ(early.hidden.size(), 2u); // a zero-sized area is passed on as it is
  EXPECT_EQ(early.hidden[1].rect, (Rect{0, 0, 0, 0}));
  EXPECT_TRUE(early.highlights.empty());
}

TEST(FramePlan, CursorPictureOrBuiltInShape) {
  auto rec = recording(1920, 1080, 5 * sec,
                       {move(0, 960, 540), shape(1 * sec, CursorKind::Other, 0u),
                        shape(2 * sec, CursorKind::Other, 1u), shape(3 * sec, CursorKind::Other, 5u),
                        shape(4 * sec, CursorKind::Wait)});
  // The 16 bytes are 2 x 2 pixels of four bytes each. Index 0 is the one usable picture: index 1
  // is empty and index 5 is past the end of the list, and both fall back to the arrow.
  rec->cursors.push_back(RecordedCursor{std::vector<uint8_t>(16, 255), {0, 0}, 2, 2});
  rec->cursors.push_back(std::nullopt); // a picture that did not load
  Edit edit = bare_edit();
  edit.cursor.size = 2;
  const Scene scene = Scene::build(rec, edit, 1080, 60);
  struct Case {
    int64_t t;
    CursorShape shape;
    float size;
  };
  // A recorded picture takes the size setting of 2 as it is, while built-in shapes take a quarter
  // of it, 0.5. An arrow standing in for a picture counts as built in.
  const Case cases[] = {{500 * ms, {CursorShape::Kind{CursorKind::Arrow}}, 0.5f},
                        {1500 * ms, {CursorShape::Image{0}}, 2},
                        {2500 * ms, {CursorShape::Kind{CursorKind::Arrow}}, 0.5f},
                        {3500 * ms, {CursorShape::Kind{CursorKind::Arrow}}, 0.5f},
                        {4500 * ms, {CursorShape::Kind{CursorKind::Wait}}, 0.5f}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.t);
    const FramePlan plan = scene.frame_plan(c.t);
    ASSERT_TRUE(plan.cursor);
    EXPECT_EQ(plan.cursor->shape, c.shape);
    EXPECT_NEAR(plan.cursor->size, c.size, 1e-5);
    EXPECT_EQ(plan.cursor->pos, (Point{960, 540}));
  }

  // Zoomed in twice, the cursor is drawn twice as large.
  edit.zooms = {{{0, 5 * sec}, 2.0f, Point{960, 540}, false}};
  edit.zoom_speed = 1;
  const FramePlan zoomed = Scene::build(rec, edit, 1080, 60).frame_plan(4500 * ms);
  ASSERT_TRUE(zoomed.cursor);
  EXPECT_NEAR(zoomed.cursor->size, 1.0f, 1e-3);
}

TEST(FramePlan, MotionBlurBlendsTowardsTheViewOfTheFrameBefore) {
  Edit edit = bare_edit();
  edit.zooms = {{{1 * sec, 3 * sec}, 3.0f, Point{300, 300}, false}};
  for (float blur : {0.0f, 0.5f, 1.0f}) {
    SCOPED_TRACE(blur);
    edit.motion_blur = blur;
    // At 50 fps a frame lasts 20 ms, which is why the view 20 ms earlier is that of the frame
    // before.
    const Scene scene = Scene::build(recording(1920, 1080, 4 * sec), edit, 1080, 50);
    const int64_t t = 1200 * ms;
    const FramePlan now = scene.frame_plan(t);
    const FramePlan before = scene.frame_plan(t - 20 * ms);
    // Guards the check below: with a view at rest both views would be equal and any blend would
    // pass.
    EXPECT_GT(std::abs(now.view[0] - before.view[0]), 1); // moving
    for (size_t i = 0; i < 4; ++i)
      EXPECT_NEAR(now.view_prev[i], now.view[i] + (before.view[i] - now.view[i]) * blur, 1e-3);
  }
}

} // namespace
} // namespace tavlio::scene_test
