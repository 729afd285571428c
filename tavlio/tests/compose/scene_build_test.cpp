/*
 * Checks what Scene::build makes of a recording and an edit: output size, cursor and zoom tracks,
 * face track and caption words, with the span lookup tested on its own. The scene tests make their
 * inputs with the fixture's helpers, set the few fields that matter, build, and then read the
 * scene's tracks or a frame plan at a chosen time. Expected values come from a formula or a slow,
 * plain rule written beside the test, so a change to the scene's timing constants has to be made
 * here too. A track's sample for time t is found at index t / 4166.
 */
#include "compose/scene.h"

#include "compose/edit_loading.h"
#include "fileio.h"
#include "scene_fixture.h"
#include "testenv.h"

#include <gtest/gtest.h>

namespace tavlio::scene_test {
namespace {

TEST(SceneBuild, OutputSizeForEachAspect) {
  struct Case {
    Aspect aspect;
    uint32_t short_side, src_w, src_h;
    uint32_t width, height;
  };
  // The long side is worked out from the short side as asked for, rounded, and only then made
  // even. In the 481 case 481 * 16 / 9 = 855.1 gives 855, then 856; starting from the evened 482
  // would give 858. A short side of 0 gives an empty size, and a source without a size counts as
  // square.
  const Case cases[] = {
      {Aspect::Wide, 1080, 1920, 1080, 1920, 1080},
      {Aspect::Vertical, 1080, 1920, 1080, 1080, 1920},
      {Aspect::Square, 720, 1920, 1080, 720, 720},
      {Aspect::Classic, 1080, 1920, 1080, 1440, 1080},
      {Aspect::Source, 720, 1366, 768, 1282, 720},    // 1280.6 rounds to 1281, made even
      {Aspect::Source, 1080, 1080, 1920, 1080, 1920}, // a portrait source keeps its short side
      {Aspect::Source, 1080, 2560, 1080, 2560, 1080},
      {Aspect::Wide, 481, 1920, 1080, 856, 482}, // odd sides grow
      {Aspect::Wide, 0, 1920, 1080, 0, 0},
      {Aspect::Source, 720, 0, 0, 720, 720},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << int(c.aspect) << " " << c.short_side << " " << c.src_w << "x"
                                    << c.src_h);
    EXPECT_EQ(output_size(c.aspect, c.short_side, c.src_w, c.src_h), std::make_pair(c.width, c.height));
  }
  Edit edit = bare_edit();
  edit.aspect = Aspect::Vertical;
  const Scene scene = Scene::build(recording(1920, 1080, sec), edit, 720, 30);
  EXPECT_EQ(std::make_pair(scene.width, scene.height), std::make_pair(720u, 1280u));
  EXPECT_EQ(scene.fps, 30u);
}

TEST(SceneBuild, EveryTrackHasOneSampleAtEach4166Microseconds) {
  for (int64_t duration : {int64_t(0), 10 * sec}) {
    const Scene scene = Scene::build(recording(640, 480, duration, {move(0, 5, 5)}), bare_edit(), 480, 60);
    // One sample sits at time 0 and one lies past the end, so the sample after index t / 4166
    // exists for every t of the recording. Ten seconds hold 2400 whole steps and get 2402 samples;
    // an empty recording still gets 2.
    const size_t n = size_t(duration / 4166) + 2;
    EXPECT_EQ(scene.cursor().positions.size(), n);
    EXPECT_EQ(scene.cursor().moved.size(), n);
    EXPECT_EQ(scene.zoom_path().size(), n);
  }
}

// The view's scale eases in log space like a critically damped spring:
// ln S (1 - (1 + wT) e^(-wT)) after T seconds, w = 3.5 + 8 zoom_speed.
TEST(SceneBuild, ZoomEasesInAndOut) {
  Edit edit = bare_edit();
  edit.zoom_speed = 0.5f;
  edit.zooms = {{{1 * sec, 3 * sec}, 2.0f, Point{960, 540}, false}};
  const Scene scene = Scene::build(recording(1920, 1080, 6 * sec), edit, 1080, 60);
  const double omega = 7.5;
  auto eased = [&](double T) { return T <= 0 ? 0.0 : 1 - (1 + omega * T) * std::exp(-omega * T); };
  for (int64_t t : {0 * ms, 990 * ms, 1100 * ms, 1250 * ms, 1500 * ms, 2000 * ms, 2990 * ms, 3100 * ms,
                    3250 * ms, 3500 * ms, 4000 * ms, 5500 * ms}) {
    // A zoom's start and its end are two steps of the same spring, one up and one down, and their
    // responses add in log space. At 1500 ms in = 1 - 4.75 e^-3.75 = 0.888 and out = 0, so the
    // scale is 2^0.888 = 1.85. Long after 3 s both are near 1 and the scale is back at 1.
    const double in = eased((t - 1 * sec) / 1e6);
    const double out = eased((t - 3 * sec) / 1e6);
    const double expected = std::exp(std::log(2.0) * (in - out));
    const FramePlan plan = scene.frame_plan(t);
    // view[0] and view[2] are the left and right edges in source pixels, so the view is 960 wide
    // at scale 2.
    const double scale = 1920.0 / (plan.view[2] - plan.view[0]);
    EXPECT_NEAR(scale, expected, 0.02) << t;
    EXPECT_NEAR((plan.view[0] + plan.view[2]) / 2, 960, 0.01) << t;
  }
}

TEST(SceneBuild, FirstZoomInListOrderWins) {
  const Zoom left{{1 * sec, 3 * sec}, 2.0f, Point{500, 540}, false};
  const Zoom right{{0, 5 * sec}, 2.0f, Point{1400, 540}, false};
  auto centre_x = [](const Scene& scene, int64_t t) {
    return scene.zoom_path()[size_t(t / 4166)].centre.first;
  };
  Edit edit = bare_edit();
  edit.zooms = {left, right};
  const Scene both = Scene::build(recording(1920, 1080, 6 * sec), edit, 1080, 60);
  // At 990 ms only the right zoom holds, at 2990 ms both do and the one listed first wins, at 4990
  // ms the right one has taken over again. At scale 2 a centre can lie between 480 and 1440, so
  // the picture's edge moves neither target. The first check is loose because the view has had
  // only 0.99 s to travel.
  EXPECT_NEAR(centre_x(both, 990 * ms), 1400, 15);
  EXPECT_NEAR(centre_x(both, 2990 * ms), 500, 5);
  EXPECT_NEAR(centre_x(both, 4990 * ms), 1400, 5);
  edit.zooms = {right, left};
  const Scene shadowed = Scene::build(recording(1920, 1080, 6 * sec), edit, 1080, 60);
  // The longer zoom now comes first and covers the other's whole span, so the left one never gets
  // a turn.
  EXPECT_NEAR(centre_x(shadowed, 2990 * ms), 1400, 1);
}

TEST(SceneBuild, ZoomScaleBelowOneIsNoZoom) {
  Edit edit = bare_edit();
  edit.zooms = {{{0, 2 * sec}, 0.5f, Point{100, 100}, false}};
  const Scene scene = Scene::build(recording(1920, 1080, 2 * sec), edit, 1080, 60);
  // Exact equality on purpose: an ignored zoom must not pull the centre towards its point either.
  for (const ZoomSample& z : scene.zoom_path()) {
    EXPECT_EQ(z.scale, 1.0f);
    EXPECT_EQ(z.centre, (Point{960, 540}));
  }
}

// A zoom that follows the cursor is aimed where the cursor is 450 ms after
// it starts, and then moves only when the cursor leaves the inner 55 %.
TEST(SceneBuild, FollowZoomAimsAtTheCursorShortlyAfterItStarts) {
  Edit edit = bare_edit();
  edit.zooms = {{{1 * sec, 4 * sec}, 2.0f, std::nullopt, true}};
  // The cursor reaches (1100, 560) before the aim time of 1450 ms. At scale 2 the view is 960 wide
  // and its inner 55 % reaches 264 to each side, so a view aimed at the earlier x of 900 would
  // have the cursor only 200 away, would not move, and would fail the check for 1100.
  const auto rec = recording(1920, 1080, 5 * sec, {move(0, 900, 500), move(1100 * ms, 1100, 560)});
  const Scene scene = Scene::build(rec, edit, 1080, 60);
  const ZoomSample settled = scene.zoom_path()[size_t(3500 * ms / 4166)];
  EXPECT_NEAR(settled.centre.first, 1100, 2);
  EXPECT_NEAR(settled.centre.second, 560, 2);
  EXPECT_NEAR(settled.scale, 2, 0.01);

  // With the cursor in a corner the view stops at the picture's edge.
  const Scene corner = Scene::build(recording(1920, 1080, 5 * sec, {move(0, 1910, 1075)}), edit, 1080, 60);
  const ZoomSample at = corner.zoom_path()[size_t(3500 * ms / 4166)];
  // Half the view is 1920 / (2 * scale) wide, so at scale 2 the centre stops at 1920 - 480 = 1440.
  // The sample's own scale is used because the easing only approaches 2.
  EXPECT_NEAR(at.centre.first, 1920 - 1920 / (2 * at.scale), 0.01);
  EXPECT_NEAR(at.centre.second, 1080 - 1080 / (2 * at.scale), 0.01);
  EXPECT_NEAR(at.centre.first, 1440, 1);
}

TEST(SceneBuild, TheViewNeverLeavesTheSource) {
  // Aims beyond or at the picture's edge, a drop from scale 8 to 1.5 between touching zooms, and a
  // cursor that crosses the picture in 50 ms. The room for the centre depends on the scale of the
  // moment: clamping for the zoom's final scale would let the wider view stick out while it is
  // still easing.
  const std::vector<std::vector<Zoom>> edits = {
      {{{0, 3 * sec}, 3.0f, Point{-500, 5000}, false}},
      {{{500 * ms, 900 * ms}, 8.0f, Point{1920, 0}, false}, {{900 * ms, 3 * sec}, 1.5f, std::nullopt, false}},
      {{{0, 3 * sec}, 4.0f, std::nullopt, true}},
  };
  const auto rec =
      recording(1920, 1080, 3 * sec, {move(0, 0, 0), move(1 * sec, 1919, 1079), move(1050 * ms, 3, 3)});
  for (const auto& zooms : edits) {
    Edit edit = bare_edit();
    edit.zooms = zooms;
    edit.zoom_speed = 1;
    const Scene scene = Scene::build(rec, edit, 1080, 60);
    for (const ZoomSample& z : scene.zoom_path()) {
      ASSERT_GE(z.scale, 1.0f);
      const float hx = 960 / z.scale, hy = 540 / z.scale;
      ASSERT_GE(z.centre.first - hx, -0.01f);
      ASSERT_LE(z.centre.first + hx, 1920.01f);
      ASSERT_GE(z.centre.second - hy, -0.01f);
      ASSERT_LE(z.centre.second + hy, 1080.01f);
    }
  }
}

TEST(SceneBuild, EventsOutOfOrderGiveTheSameScene) {
  const std::vector<Event> sorted = {
      move(0, 1, 1),      down(100 * ms, 5, 5),         move(150 * ms, 40, 20),
      up(200 * ms, 5, 5), shortcut(300 * ms, "Ctrl+S"), move(400 * ms, 80, 60)};
  // The times all differ, so sorting can restore only one order.
  std::vector<Event> shuffled = {sorted[4], sorted[2], sorted[5], sorted[0], sorted[3], sorted[1]};
  Edit edit = bare_edit();
  edit.cursor.smooth = 0.7f;
  const Scene a = Scene::build(recording(640, 480, 1 * sec, sorted), edit, 480, 60);
  const Scene b = Scene::build(recording(640, 480, 1 * sec, shuffled), edit, 480, 60);
  EXPECT_EQ(a.cursor().positions, b.cursor().positions);
  EXPECT_EQ(a.cursor().clicks, b.cursor().clicks);
  EXPECT_EQ(a.cursor().presses, b.cursor().presses);
  EXPECT_EQ(a.shortcuts, b.shortcuts);
}

Edit face_edit() {
  Edit edit = bare_edit();
  edit.cam.follow_face = true;
  return edit;
}

TEST(SceneBuild, FaceTrackIsSmoothedOverTime) {
  auto rec = recording(1920, 1080, 2 * sec);
  add_camera(*rec, 640, 480);
  const FaceFile file{
      640, 480, {{0, 0.5f, 0.5f, 0.2f}, {200 * ms, 0.7f, 0.4f, 0.4f}, {2 * sec, 0.1f, 0.1f, 0.1f}}};
  const Scene scene = Scene::build(rec, face_edit(), 1080, 60, file);
  ASSERT_TRUE(scene.faces);
  ASSERT_EQ(scene.faces->size(), 3u);
  EXPECT_FLOAT_EQ(scene.face_aspect, 640.0f / 480.0f);
  const auto& f = *scene.faces;
  EXPECT_EQ(f[0].x, 0.5f);
  // The first face is taken as it is; each later one moves from the last smoothed face towards the
  // new one by 1 - e^(-dt / 0.35), dt in seconds. Here x becomes 0.5 + 0.4353 * 0.2 = 0.587.
  const float alpha = 1 - std::exp(-0.2f / 0.35f); // 0.4353
  EXPECT_NEAR(f[1].x, 0.5f + alpha * 0.2f, 1e-5);
  EXPECT_NEAR(f[1].y, 0.5f - alpha * 0.1f, 1e-5);
  EXPECT_NEAR(f[1].h, 0.2f + alpha * 0.2f, 1e-5);
  EXPECT_EQ(f[1].t, 200 * ms);
  // Gaps longer than a second move at most as far as a one-second gap.
  const float beta = 1 - std::exp(-1.0f / 0.35f);
  // The gap is 1.8 s but counts as 1 s: beta is 0.943 and x ends near 0.128, where the full gap
  // would give 0.103.
  EXPECT_NEAR(f[2].x, f[1].x + beta * (0.1f - f[1].x), 1e-5);
}

TEST(SceneBuild, FaceTrackOnlyWhenAskedForWithACameraAndFaces) {
  auto with_camera = recording(1920, 1080, 2 * sec);
  add_camera(*with_camera, 640, 480);
  const FaceFile file{640, 480, {{0, 0.5f, 0.5f, 0.2f}}};
  EXPECT_TRUE(Scene::build(with_camera, face_edit(), 1080, 60, file).faces);
  // Each case from here on takes one condition away from the passing one above: the edit's
  // request, the camera, the faces in the file, the file's data altogether.
  EXPECT_FALSE(Scene::build(with_camera, bare_edit(), 1080, 60, file).faces);
  EXPECT_FALSE(Scene::build(recording(1920, 1080, 2 * sec), face_edit(), 1080, 60, file).faces);
  EXPECT_FALSE(Scene::build(with_camera, face_edit(), 1080, 60, FaceFile{640, 480, {}}).faces);
  EXPECT_FALSE(Scene::build(with_camera, face_edit(), 1080, 60, std::nullopt).faces);
}

TEST(SceneBuild, ReadsNoFileAndItsFacesComeFromTheRecordingFolder) {
  testenv::TempDir dir;
  auto rec = recording(1920, 1080, 2 * sec);
  add_camera(*rec, 640, 480);
  rec->dir = dir.path();
  EXPECT_FALSE(load_scene_faces(*rec, face_edit())); // no file

  ASSERT_TRUE(base::write_file(dir / "faces.json", serialize_faces({640, 360, {{0, 0.25f, 0.5f, 0.3f}}})));
  EXPECT_FALSE(Scene::build(rec, face_edit(), 1080, 60).faces) << "the scene reads no file";
  EXPECT_FALSE(load_scene_faces(*rec, bare_edit())) << "not following the face: nothing read";
  const Scene scene = Scene::build(rec, face_edit(), 1080, 60, load_scene_faces(*rec, face_edit()));
  ASSERT_TRUE(scene.faces);
  EXPECT_EQ(scene.faces->front().x, 0.25f);
  // The aspect is that of the face file, 640x360, and not of the 640x480 camera.
  EXPECT_FLOAT_EQ(scene.face_aspect, 640.0f / 360.0f);

  ASSERT_TRUE(base::write_file(dir / "faces.json", std::string("{\"width\": 640,")));
  EXPECT_FALSE(load_scene_faces(*rec, face_edit()));
}

TEST(SpanIndex, FindsEverySpanHoldingATimeInListOrder) {
  // Overlapping, touching, empty, reversed and negative spans, not sorted by start. At t = 11
  // spans 0, 1 and 5 hold the time and must come back in that order; by start it would be 5, 1, 0.
  const std::vector<Span> spans = {{10, 20}, {0, 100}, {15, 16}, {30, 30}, {50, 40}, {-5, 12}, {20, 25}};
  const SpanIndex index(spans);
  std::vector<uint32_t> got;
  for (int64_t t = -10; t <= 110; ++t) {
    std::vector<uint32_t> expected;
    for (uint32_t i = 0; i < spans.size(); ++i)
      if (spans[i].contains(t)) expected.push_back(i);
    // The vector is reused, so holding() has to replace what the last call left in it.
    index.holding(t, got);
    ASSERT_EQ(got, expected) << t;
    ASSERT_EQ(index.first_holding(t), expected.empty() ? std::nullopt : std::optional<uint32_t>(expected[0]))
        << t;
  }
  SpanIndex().holding(5, got);
  EXPECT_TRUE(got.empty());
}

// The words a caption keeps, by the plain rule: a word goes when the cuts
// overlapping it, each counted, cover more than half of it.
std::vector<uint32_t> kept_words(const Caption& caption, const std::vector<Span>& cuts) {
  std::vector<uint32_t> kept;
  for (uint32_t i = 0; i < caption.words.size(); ++i) {
    const Span& w = caption.words[i].span;
    // 128 bits, since a span from INT64_MIN to INT64_MAX is 2^64 - 1 long, and cuts counted twice
    // add up beyond that.
    __int128 overlap = 0;
    for (const Span& cut : cuts) {
      const int64_t from = std::max(w.start, cut.start);
      const int64_t to = std::min(w.end, cut.end);
      if (to > from) overlap += __int128(to) - from;
    }
    // An empty or reversed word counts as 1 long, and as no cut can overlap it, it stays.
    const __int128 length = std::max<__int128>(__int128(w.end) - w.start, 1);
    // Lengths are capped at INT64_MAX before halving. The word over the whole range therefore goes
    // under the cut {0, highest}, which covers 2^63 - 1 against a limit of 2^62 - 1; half of its
    // uncapped length would be 2^63 - 1 and keep it. A word 1 long has a limit of 0 and goes at
    // the first overlap.
    if (overlap <= std::min<__int128>(length, INT64_MAX) / 2) kept.push_back(i);
  }
  return kept;
}

TEST(SceneBuild, CaptionWordsLeftByTheCutsFollowThePlainRule) {
  constexpr int64_t lowest = INT64_MIN;
  constexpr int64_t highest = INT64_MAX;
  Caption caption{{0, 10 * sec}, "twelve words", {}};
  const std::vector<Span> words = {
      {0, 1 * sec},          {1 * sec, 2 * sec},   {2 * sec, 3 * sec},  {3 * sec, 3 * sec}, // empty
      {4 * sec, 3500 * ms},  {4 * sec, 5 * sec},   {5 * sec, 6 * sec},  {6 * sec, 9 * sec},
      {lowest, 0},           {0, highest},         {lowest, highest},   {9 * sec, 9 * sec + 1},
  };
  for (const Span& w : words)
    caption.words.push_back({w, "w"});
  struct Case {
    const char* name;
    std::vector<Span> cuts;
  };
  // What counts is the sum over the cuts, not the area they cover: 300 ms laid twice over a
  // one-second word makes 600, more than 500, and the word goes. A single cut of exactly 500 ms
  // leaves it.
  const Case cases[] = {
      {"none", {}},
      {"exactly half", {{0, 500 * ms}}},
      {"just over half", {{0, 500 * ms + 1}}},
      {"two halves of one word", {{1 * sec, 1300 * ms}, {1700 * ms, 2 * sec + 1}}},
      {"one cut laid twice counts twice", {{2 * sec, 2300 * ms}, {2 * sec, 2300 * ms}}},
      {"overlapping cuts", {{5 * sec, 5400 * ms}, {5200 * ms, 5600 * ms}, {5300 * ms, 5500 * ms}}},
      {"out of order", {{6 * sec, 7 * sec}, {0, 900 * ms}, {8 * sec, 9 * sec}, {4 * sec, 4600 * ms}}},
      {"reversed and empty cuts", {{2 * sec, 1 * sec}, {3 * sec, 3 * sec}, {6 * sec, 1 * sec}}},
      {"a cut over a word's edges", {{900 * ms, 2100 * ms}}},
      {"the whole range", {{lowest, highest}}},
      {"half the range", {{0, highest}}},
      {"many small cuts", [] {
         std::vector<Span> cuts;
         // Cuts take 20 ms of each 37, about 54 %, so a one-second word goes only when some 27
         // small overlaps are added up.
         for (int64_t t = 0; t < 10 * sec; t += 37 * ms)
           cuts.push_back({t, t + 20 * ms});
         return cuts;
       }()},
  };
  auto rec = recording(640, 360, 10 * sec);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Edit edit = bare_edit();
    edit.captions = {caption};
    edit.cuts = c.cuts;
    const Scene scene = Scene::build(rec, edit, 360, 30);
    // The line remains even when a cut covers the whole range, for the empty and reversed words
    // are still in it.
    ASSERT_EQ(scene.caption_lines.size(), 1u);
    EXPECT_EQ(scene.caption_lines[0].words, kept_words(caption, c.cuts));
  }
}

} // namespace
} // namespace tavlio::scene_test
