// Broken or extreme recordings and edits still give sound plans: finite
// numbers, opacities within 0 to 1, and a view inside the source picture.
#include "compose/scene.h"

#include "scene_fixture.h"

#include <functional>
#include <gtest/gtest.h>
#include <limits>

namespace tavlio::scene_test {
namespace {

// Neither value leaves room for arithmetic: highest + 1 and lowest - 1 have no 64-bit result, and
// signed overflow is undefined in C++.
constexpr int64_t lowest = std::numeric_limits<int64_t>::min();
constexpr int64_t highest = std::numeric_limits<int64_t>::max();
constexpr float nan = std::numeric_limits<float>::quiet_NaN();
constexpr float inf = std::numeric_limits<float>::infinity();

// NaN fails both comparisons, so it counts as out of range without a test of its own.
bool unit(float v) { return v >= 0 && v <= 1; }

// Collects the names of the fields that break a rule, so that one failure message lists them
// together. An empty string means the plan is sound.
std::string unsound(const FramePlan& p) {
  std::string bad = non_finite_fields(p);
  if (p.cursor && !unit(p.cursor->alpha)) bad += " cursor.alpha";
  if (p.keys && !unit(p.keys->alpha)) bad += " keys.alpha";
  for (const auto& r : p.ripples)
    if (!unit(r.alpha)) bad += " ripple.alpha";
  for (const auto& t : p.texts)
    if (!unit(t.alpha)) bad += " text.alpha";
  for (const auto& h : p.highlights)
    if (!unit(h.fade)) bad += " highlight.fade";
  // A source of no size counts as one pixel a side, so even there the view must have a positive
  // area.
  const float w = float(std::max<uint32_t>(p.source_size.first, 1));
  const float h = float(std::max<uint32_t>(p.source_size.second, 1));
  const float slack = 0.01f * std::max(w, h);
  // The last two comparisons are negated so that NaN corners fail them, as empty and reversed
  // views do; the first four alone would let NaN through.
  if (p.view[0] < -slack || p.view[1] < -slack || p.view[2] > w + slack || p.view[3] > h + slack ||
      !(p.view[2] > p.view[0]) || !(p.view[3] > p.view[1]))
    bad += " view";
  return bad;
}

// Plans over the whole output and well beyond it at both ends.
void sweep(const Scene& scene) {
  const int64_t end = std::max<int64_t>(scene.time_map.duration, 0);
  std::vector<int64_t> times = {lowest, lowest + 1, -1, 0, 1, end - 1, end, end + 1, highest - 1, highest};
  // A 4 s output gets 1011 probes here, from -2 s to just under 6 s. The step is less than half a
  // 60 fps frame of 16,667 µs, so no such frame is skipped.
  for (int64_t t = -2 * sec; t < end + 2 * sec; t += 7919)
    times.push_back(t);
  for (int64_t t : times) {
    const FramePlan plan = scene.frame_plan(t);
    // A failed ASSERT leaves only this function: the first bad time ends the sweep, and the caller
    // goes on to its next scene.
    ASSERT_EQ(unsound(plan), "") << "at t = " << t;
    ASSERT_EQ(plan.out_size, std::make_pair(scene.width, scene.height));
  }
}

struct Scenario {
  const char* name;
  std::function<void(Recording&, Edit&)> make;
};

// An edit with one of everything, so that every step of the plan runs.
Edit busy_edit() {
  Edit e;
  // The spans overlap: at 1.5 s a zoom, the hidden area, the highlight, the caption and both texts
  // are active in the same frame.
  e.zooms = {{{500 * ms, 2 * sec}, 2.5f, std::nullopt, true},
             {{2500 * ms, 3500 * ms}, 3.0f, Point{100, 100}, false}};
  e.redactions = {{{0, 4 * sec}, {10, 10, 200, 80}, RedactionKind::Mosaic, {}}};
  e.highlights = {{{1 * sec, 3 * sec}, {300, 300, 600, 500}}};
  e.captions = {{{0, 2 * sec}, "one two", {{{0, 1 * sec}, "one"}, {{1 * sec, 2 * sec}, "two"}}}};
  e.texts = {{{0, 3 * sec}, "Title", "sub", TextStyle::Title, {0.5f, 0.5f}, 1, TextTone::Dark, false},
             {{1 * sec, 4 * sec}, "Label", "", TextStyle::Label, {0.9f, 0.1f}, 2, TextTone::Color, true}};
  e.frame = WindowFrame::Browser;
  e.cam.follow_face = true;
  return e;
}

std::vector<Event> busy_events() {
  return {move(0, 10, 10),
          move(40 * ms, 300, 200),
          down(600 * ms, 300, 200),
          up(700 * ms, 300, 200),
          shortcut(800 * ms, "Ctrl+C"),
          shape(900 * ms, CursorKind::Text),
          move(1500 * ms, 1800, 1000),
          down(2 * sec, 1800, 1000, MouseButton::Right),
          up(2100 * ms, 1800, 1000, MouseButton::Right)};
}

TEST(BadInput, EveryScenarioGivesSoundPlans) {
  const Scenario scenarios[] = {
      {"nothing odd", [](Recording&, Edit&) {}},
      {"empty event log", [](Recording& r, Edit&) { r.events.clear(); }},
      {"events out of order and outside the recording",
       [](Recording& r, Edit&) {
         // The distance from lowest to highest does not fit in 64 bits, so a plain difference of
         // two event times can overflow, and so can one of the int32 positions.
         r.events = {move(3 * sec, 5, 5),
                     move(-10 * sec, -2'000'000'000, 2'000'000'000),
                     down(highest, 1, 1),
                     up(lowest, 1, 1),
                     move(lowest, 0, 0),
                     shortcut(-1, "Ctrl+Q"),
                     move(highest, std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::min()),
                     down(50 * sec, 10, 10),
                     shape(-5, CursorKind::Other, 4000000000u),
                     move(1 * sec, 20, 20)};
       }},
      {"releases without presses and presses without releases",
       [](Recording& r, Edit&) {
         r.events = {up(0, 1, 1), down(1 * sec, 1, 1), down(1100 * ms, 2, 2), up(5 * sec, 1, 1)};
       }},
      {"zero-sized and backwards areas",
       [](Recording&, Edit& e) {
         // The first two areas have empty or reversed times. The third has its corners swapped but
         // lasts the full 4 s, so frames are planned while it is active.
         e.redactions = {{{1 * sec, 1 * sec}, {0, 0, 0, 0}, RedactionKind::Black, {}},
                         {{3 * sec, 1 * sec}, {5, 5, 5, 5}, RedactionKind::Mosaic, {}},
                         {{0, 4 * sec}, {500, 500, 100, 100}, RedactionKind::Mosaic, {}}};
         e.highlights = {{{2 * sec, 0}, {0, 0, 0, 0}}, {{0, 4 * sec}, {9, 9, 9, 9}}};
         e.texts.push_back(
             {{4 * sec, 0}, "backwards", "", TextStyle::Lower, {0, 0}, 1, TextTone::Light, false});
         e.captions.push_back({{lowest, highest}, "", {{{highest, lowest}, ""}}});
       }},
      {"zooms beyond the frame",
       [](Recording&, Edit& e) {
         // The first five spans follow one another, so the sweep meets each odd scale and centre
         // in turn. The sixth overlaps them all, and the last ends before it starts.
         e.zooms = {{{0, 1 * sec}, 4, Point{-1e9f, 1e9f}, false},
                    {{1 * sec, 2 * sec}, 1e30f, Point{5000, -5000}, false},
                    {{2 * sec, 3 * sec}, inf, std::nullopt, false},
                    {{3 * sec, 3500 * ms}, nan, Point{nan, nan}, false},
                    {{3500 * ms, 100 * sec}, -3, std::nullopt, false},
                    {{lowest, highest}, 2, std::nullopt, false},
                    {{2 * sec, 1 * sec}, 2, std::nullopt, false}};
       }},
      {"an edit that cuts everything",
       [](Recording&, Edit& e) {
         e.cuts = {{lowest, highest}};
       }},
      {"a trim outside the recording",
       [](Recording&, Edit& e) {
         e.trim = Span{10 * sec, -10 * sec};
       }},
      {"speeds at their limits",
       [](Recording&, Edit& e) {
         // A stretch lasts its source length divided by its speed, which for 0 is infinite and for
         // NaN is NaN; converting either to an integer is undefined.
         e.speeds = {{{0, 1 * sec}, 0.0f}, {{1 * sec, 2 * sec}, 1e30f}, {{2 * sec, 3 * sec}, nan}};
       }},
      {"a recording of no length", [](Recording& r, Edit&) { r.meta.duration_us = 0; }},
      {"a recording of negative length", [](Recording& r, Edit&) { r.meta.duration_us = -5 * sec; }},
      {"a source of no size",
       [](Recording& r, Edit&) {
         r.meta.width = 0;
         r.meta.height = 0;
       }},
      {"a camera of no size, split",
       [](Recording& r, Edit& e) {
         // Replaces the 640 x 480 camera added before. Width over height is now 0 / 0, which is
         // NaN in floating point.
         r.meta.webcam = WebcamTrack{"webcam.mp4", 0, 0};
         e.cam.layout = CamLayout::Split;
       }},
      {"camera only",
       [](Recording&, Edit& e) {
         e.cam.layout = CamLayout::CameraOnly;
         e.background.value = Background::None{};
       }},
      {"style values that are not numbers",
       [](Recording&, Edit& e) {
         // Limits alone do not catch NaN: std::clamp hands it back unchanged, because each
         // comparison with it is false.
         e.cursor.smooth = nan;
         e.cursor.size = nan;
         e.cursor.blur = nan;
         e.cursor.hide_after = nan;
         e.zoom_speed = nan;
         e.motion_blur = nan;
         e.padding = nan;
         e.radius = inf;
         e.shadow = nan;
         e.highlight_dim = nan;
         e.cam.size = nan;
         e.caption_look.size = nan;
         for (TextItem& t : e.texts) {
           t.size = nan;
           t.pos = {nan, inf};
         }
       }},
      {"padding wider than the frame", [](Recording&, Edit& e) { e.padding = 10; }},
      {"negative and huge style values",
       [](Recording&, Edit& e) {
         e.cursor.smooth = -4;
         e.cursor.size = -1;
         // The value is in seconds. In microseconds it is far beyond the 64-bit range, which ends
         // near 9.2e18.
         e.cursor.hide_after = 1e30f;
         e.zoom_speed = 1e30f;
         e.motion_blur = -1;
         e.highlight_dim = -2;
       }},
  };
  for (const Scenario& scenario : scenarios) {
    for (uint32_t short_side : {1080u, 0u}) {
      for (uint32_t fps : {60u, 0u}) {
        SCOPED_TRACE(testing::Message() << scenario.name << ", short side " << short_side << ", fps " << fps);
        // The scenario changes both objects in place, so each run starts from a fresh recording
        // and edit.
        auto rec = recording(1920, 1080, 4 * sec, busy_events());
        add_camera(*rec, 640, 480);
        Edit edit = busy_edit();
        scenario.make(*rec, edit);
        const FaceFile faces{
            0, 0, {{0, 0.5f, 0.5f, 0.3f}, {1 * sec, inf, 0.2f, 0.1f}, {2 * sec, 1.5f, -1, 9}}};
        const Scene scene = Scene::build(rec, edit, short_side, fps, faces);
        EXPECT_EQ(scene.width % 2, 0u);
        EXPECT_EQ(scene.height % 2, 0u);
        sweep(scene);
      }
    }
  }
}

TEST(BadInput, AnEditThatCutsEverythingShowsTheFirstPicture) {
  Edit edit = busy_edit();
  // The cut reaches past both ends of the 4 s recording, so no piece is left to take a source time
  // from.
  edit.cuts = {{-1, 5 * sec}};
  const Scene scene = Scene::build(recording(1920, 1080, 4 * sec, busy_events()), edit, 1080, 60);
  EXPECT_TRUE(scene.time_map.pieces.empty());
  EXPECT_EQ(scene.time_map.duration, 0);
  for (int64_t t : {lowest, int64_t(0), 3 * sec, highest})
    EXPECT_EQ(scene.frame_plan(t).source_time, 0);
}

TEST(BadInput, ANullRecordingCountsAsAnEmptyOne) {
  const Scene scene = Scene::build(nullptr, busy_edit(), 720, 30);
  ASSERT_TRUE(scene.recording);
  // Two positions are the least a cursor track holds, as for a length of 0.
  EXPECT_EQ(scene.cursor().positions.size(), 2u);
  sweep(scene);
  // A scene never built plans too.
  EXPECT_EQ(unsound(Scene{}.frame_plan(5)), "");
}

} // namespace
} // namespace tavlio::scene_test
