// A scene rebuilt after an edit plans every frame bit for bit as a scene
// built afresh, for each kind of change, and keeps the tracks it did not
// need to compute again.
#include "compose/scene.h"
#include "scene_fixture.h"
#include "testenv.h"

#include <gtest/gtest.h>

#include <bit>
#include <functional>
#include <thread>

namespace {

using namespace tavlio;
using namespace tavlio::scene_test;

// The spans of busy_edit() and of changes() are laid out to fit this length.
constexpr int64_t duration = 8 * sec;

// Every number of a plan by its bits, so that -0 and 0 differ too.
struct Bits {
  std::string out;
  // Callers cast enums and unsigned numbers to int64_t: an unsigned argument converts equally well
  // to float, int64_t and bool, which makes the call ambiguous. A string literal would silently
  // pick the bool overload over std::string.
  void add(float v) { out += std::to_string(std::bit_cast<uint32_t>(v)) + ' '; }
  void add(int64_t v) { out += std::to_string(v) + ' '; }
  void add(bool v) { out += v ? "T " : "F "; }
  void add(const std::string& v) { out += '"' + v + "\" "; }
  void add(Point p) { add(p.first), add(p.second); }
  void add(const Rect& r) {
    for (float v : r)
      add(v);
  }
};

// Writes the plan out field by field. The bars close each list or optional part, so an entry
// missing from one cannot be made up for by an entry in the next. The background enters only as
// equal or unequal to a default plan's, which is why first_difference() compares it separately. A
// field added to FramePlan must be added here, or differences in it stay unseen.
std::string plan_bits(const FramePlan& p) {
  Bits b;
  for (const auto& h : p.hidden)
    b.add(h.rect), b.add(int64_t(h.kind));
  b.out += "| ";
  for (const auto& h : p.highlights)
    b.add(h.rect), b.add(h.fade);
  b.out += "| ";
  for (const auto& t : p.texts) {
    b.add(t.text), b.add(t.sub), b.add(t.pos), b.add(t.size), b.add(t.alpha), b.add(t.pointer);
    b.add(int64_t(t.style)), b.add(int64_t(t.tone));
  }
  b.out += "| ";
  for (const auto& r : p.ripples)
    b.add(r.pos), b.add(r.radius), b.add(r.alpha);
  b.out += "| ";
  for (const auto& w : p.caption_words)
    b.add(w.text), b.add(w.current);
  b.out += "| ";
  if (p.window)
    b.add(p.window->url), b.add(p.window->win), b.add(p.window->bar), b.add(int64_t(p.window->frame));
  b.out += "| ";
  if (p.keys) b.add(p.keys->text), b.add(p.keys->alpha);
  b.out += "| ";
  if (p.caption) b.add(*p.caption);
  b.out += "| ";
  if (p.cursor) {
    const auto& c = *p.cursor;
    // Kinds and image indices share one number: kind 3 writes 3 and image 3 writes 1003, which
    // keeps them apart while kinds stay below 1000.
    if (const auto* kind = std::get_if<CursorShape::Kind>(&c.shape.value))
      b.add(int64_t(kind->kind));
    else
      b.add(int64_t(1000 + std::get<CursorShape::Image>(c.shape.value).index));
    b.add(c.pos), b.add(c.size), b.add(c.alpha), b.add(c.blur);
  }
  b.out += "| ";
  if (p.camera) b.add(p.camera->rect), b.add(p.camera->radius), b.add(p.camera->uv), b.add(p.camera->mirror);
  b.out += "| ";
  b.add(int64_t(p.out_size.first)), b.add(int64_t(p.out_size.second));
  b.add(p.view), b.add(p.view_prev), b.add(p.has_screen), b.add(p.screen);
  b.add(p.radius), b.add(p.shadow), b.add(p.dim), b.add(p.source_time);
  b.add(int64_t(p.source_size.first)), b.add(int64_t(p.source_size.second));
  b.add(p.caption_look.size), b.add(p.caption_look.top), b.add(int64_t(p.caption_look.style));
  b.add(p.background == FramePlan{}.background);
  return b.out;
}

// The first output time whose plans differ, or nothing.
std::optional<int64_t> first_difference(const Scene& a, const Scene& b) {
  // The longer of the two scenes sets the end, so a rebuilt scene that came out too short is still
  // compared over the rest.
  const int64_t end = std::max(a.time_map.duration, b.time_map.duration) + 50 * ms;
  // Times run -10000, -5001, -2, 4997 and so on, each slipping 1 us further off the 5 ms grid, so
  // they do not keep landing on the round times where spans and events begin.
  for (int64_t t = -10 * ms; t < end; t += 4'999) {
    const FramePlan pa = a.frame_plan(t), pb = b.frame_plan(t);
    if (plan_bits(pa) != plan_bits(pb) || !(pa.background == pb.background)) return t;
  }
  return std::nullopt;
}

// Eight seconds of moves, clicks, shortcuts and shapes, with a camera whose
// faces are in "faces.json".
std::shared_ptr<Recording> busy_recording(const std::filesystem::path& dir) {
  std::vector<Event> events;
  int32_t x = 300, y = 200;
  // Fixed arithmetic in place of random numbers gives every test the same 348 moves. Steps go from
  // -40 to 40 across and -30 to 30 down; the first leads from (300, 200) to (260, 170).
  for (int64_t t = 0, i = 0; t < duration; t += 23 * ms, ++i) {
    x = std::clamp(x + int32_t((i * 37) % 81) - 40, 0, 1279);
    y = std::clamp(y + int32_t((i * 53) % 61) - 30, 0, 719);
    events.push_back(move(t, x, y));
    if (i % 17 == 0)
      events.push_back(down(t + 5 * ms, x, y, i % 51 == 0 ? MouseButton::Right : MouseButton::Left));
    if (i % 17 == 0) events.push_back(up(t + 95 * ms, x, y));
    if (i % 29 == 0) events.push_back(shortcut(t + 7 * ms, "Ctrl+" + std::to_string(i)));
    if (i % 41 == 0)
      events.push_back(
          shape(t + 9 * ms, CursorKind(i % 11), i % 82 == 0 ? std::optional<uint32_t>(0) : std::nullopt));
  }
  // A release comes 95 ms after its move, later than the next few moves at 23 ms apart, so the
  // list is out of order until here. The stable sort keeps events of equal time in the order they
  // were made.
  std::stable_sort(events.begin(), events.end(),
                   [](const Event& a, const Event& b) { return a.t() < b.t(); });
  auto rec = recording(1280, 720, duration, std::move(events));
  add_camera(*rec, 640, 480);
  rec->dir = dir;
  FaceFile faces{640, 480, {}};
  // In microseconds 200 ms leaves 3 when divided by 7, so t % 7 runs 0, 3, 6, 2, 5, 1, 4 and the
  // face's x wanders between 0.40 and 0.52.
  for (int64_t t = 0; t < duration; t += 200 * ms)
    faces.faces.push_back({t, 0.4f + 0.02f * float(t % 7), 0.5f, 0.3f});
  // EXPECT, because gtest's ASSERT macros return without a value and do not compile in a function
  // that has a result.
  EXPECT_TRUE(save_faces(dir, faces));
  return rec;
}

Caption caption(int64_t start, std::string text) {
  Caption c{{start, start + 900 * ms}, text, {}};
  // The words fill the caption without gaps, 300 ms each; the cuts in busy_edit() and changes()
  // are chosen against these borders.
  for (int64_t w = 0; w < 3; ++w)
    c.words.push_back({{start + w * 300 * ms, start + (w + 1) * 300 * ms}, "w" + std::to_string(w)});
  return c;
}

Edit busy_edit() {
  Edit e;
  e.background.value = Background::Gradient{2};
  e.frame = WindowFrame::MacDark;
  e.frame_url = "example.org";
  e.cam.follow_face = true;
  // Both cuts cover exactly half of a word, 150 of 300 ms, which still keeps it: the first ends
  // inside 1350 to 1650 ms, the second inside 5050 to 5350 ms. Moving the first end by 100 ms, or
  // laying the second cut twice, as changes() does, tips that word out.
  e.cuts = {{1 * sec, 1500 * ms}, {5 * sec, 5200 * ms}};
  e.speeds = {{{6 * sec, 7 * sec}, 2.0f}};
  // One zoom follows the cursor, one has a fixed point, one has neither. The following one ties
  // the zoom path to the cursor's smoothing.
  e.zooms = {{{500 * ms, 2500 * ms}, 2.0f, std::nullopt, true},
             {{3 * sec, 4 * sec}, 1.5f, Point{900, 300}, false},
             {{5500 * ms, 7 * sec}, 3.0f, std::nullopt, false}};
  // Caption i runs from 50 to 950 ms of its second, so the last ends at 7950 ms and the added cut
  // from 7960 to 7990 ms changes the timing but touches no word.
  for (int64_t i = 0; i < 8; ++i)
    e.captions.push_back(caption(i * sec + 50 * ms, "caption " + std::to_string(i)));
  e.redactions = {{{2 * sec, 4 * sec}, {10, 10, 200, 60}, RedactionKind::Black, {}}};
  e.highlights = {{{3 * sec, 6 * sec}, {300, 300, 600, 500}}};
  e.texts = {{{1 * sec, 3 * sec}, "Title", "sub", TextStyle::Label, {0.3f, 0.4f}, 1.2f, TextTone::Dark, true},
             {{4 * sec, 7 * sec}, "Lower", "", TextStyle::Lower, {0.5f, 0.5f}, 1, TextTone::Light, false}};
  return e;
}

struct Change {
  const char* name;
  std::function<void(Edit&)> apply;
  bool keeps_cursor; // the rebuilt scene shares the old cursor track
  bool keeps_zoom_path;
};

const std::vector<Change>& changes() {
  // Order matters, as two tests apply the entries one after another to the same edit: an entry
  // that uses zooms[1] has to come before the one that clears the zooms. The two flags describe a
  // single change made to busy_edit() and are checked only there. An entry marked false must set a
  // value that differs from busy_edit()'s, or the track would rightly be kept.
  static const std::vector<Change> list = {
      {"nothing", [](Edit&) {}, true, true},
      {"background",
       [](Edit& e) {
         e.background.value = Background::Color{{10, 20, 30}};
       },
       true, true},
      {"no background", [](Edit& e) { e.background.value = Background::None{}; }, true, true},
      {"padding, corners, shadow", [](Edit& e) { e.padding = 0.1f, e.radius = 0.05f, e.shadow = 0.2f; }, true,
       true},
      {"window frame", [](Edit& e) { e.frame = WindowFrame::Browser; }, true, true},
      {"aspect", [](Edit& e) { e.aspect = Aspect::Vertical; }, true, true},
      {"cursor size and blur", [](Edit& e) { e.cursor.size = 2.5f, e.cursor.blur = 1; }, true, true},
      {"motion blur", [](Edit& e) { e.motion_blur = 0.9f; }, true, true},
      {"one caption's text", [](Edit& e) { e.captions[3].text = "changed"; }, true, true},
      {"one caption's word", [](Edit& e) { e.captions[4].words[1].span.end += 100 * ms; }, true, true},
      {"caption inserted first", [](Edit& e) { e.captions.insert(e.captions.begin(), caption(0, "first")); },
       true, true},
      {"one cut",
       [](Edit& e) {
         // Covers 250 of the 300 ms of caption 3's first word, which goes, and 50 of the second,
         // which stays.
         e.cuts.push_back({3100 * ms, 3400 * ms});
       },
       true, true},
      {"one cut moved", [](Edit& e) { e.cuts[0].end += 100 * ms; }, true, true},
      {"a cut between captions",
       [](Edit& e) {
         e.cuts.push_back({7960 * ms, 7990 * ms});
       },
       true, true},
      {"a cut twice", [](Edit& e) { e.cuts.push_back(e.cuts[1]); }, true, true},
      {"cuts reordered", [](Edit& e) { std::swap(e.cuts[0], e.cuts[1]); }, true, true},
      {"trim and speed",
       [](Edit& e) {
         // Trim, cuts and speeds change only the output time. The tracks run over the recording's
         // own time, so both are kept.
         e.trim = Span{200 * ms, 7 * sec}, e.speeds[0].second = 3;
       },
       true, true},
      {"one text", [](Edit& e) { e.texts[0].span.end += 1 * sec; }, true, true},
      {"one hidden area", [](Edit& e) { e.redactions[0].rect[2] = 300; }, true, true},
      {"one highlight",
       [](Edit& e) {
         e.highlights.push_back({{0, 1 * sec}, {0, 0, 50, 50}});
       },
       true, true},
      {"face following off", [](Edit& e) { e.cam.follow_face = false; }, true, true},
      {"camera layout", [](Edit& e) { e.cam.layout = CamLayout::Split; }, true, true},
      {"one zoom", [](Edit& e) { e.zooms[1].span.start -= 200 * ms; }, true, false},
      {"zoom speed", [](Edit& e) { e.zoom_speed = 0.9f; }, true, false},
      {"no zooms", [](Edit& e) { e.zooms.clear(); }, true, false},
      {"cursor idle time", [](Edit& e) { e.cursor.hide_after = 0.5f; }, false, true},
      {"cursor smoothing", [](Edit& e) { e.cursor.smooth = 0.2f; }, false, false},
      {"cursor smoothing off", [](Edit& e) { e.cursor.smooth = 0; }, false, false},
  };
  return list;
}

struct RebuildTest : testing::Test {
  // Members are made in this order and need it: the recording writes its faces into the folder,
  // and the old scene is built from the recording and the edit.
  testenv::TempDir dir;
  std::shared_ptr<const Recording> rec = busy_recording(dir.path());
  Edit base = busy_edit();
  Scene old = Scene::build(rec, base, 540, 30);
};

TEST_F(RebuildTest, PlansEqualAFreshBuildForEveryKindOfChange) {
  ASSERT_TRUE(old.faces);
  for (const Change& change : changes()) {
    SCOPED_TRACE(change.name);
    Edit edit = clone_edit(base);
    change.apply(edit);
    const Scene fresh = Scene::build(rec, edit, 540, 30);
    const Scene rebuilt = Scene::rebuild(old, edit);
    EXPECT_EQ(first_difference(fresh, rebuilt), std::nullopt);
    // Compared both ways: a track made again without need fails just as a stale one that was kept
    // does.
    EXPECT_EQ(rebuilt.tracks.cursor == old.tracks.cursor, change.keeps_cursor);
    EXPECT_EQ(rebuilt.tracks.zoom_path == old.tracks.zoom_path, change.keeps_zoom_path);
    EXPECT_TRUE(rebuilt.tracks.fit(rec.get(), edit));
    EXPECT_EQ(rebuilt.width, fresh.width);
    EXPECT_EQ(rebuilt.height, fresh.height);
  }
}

TEST_F(RebuildTest, ChainsOfRebuildsAndANewSizeStayEqualToAFreshBuild) {
  // Each step starts from the one before, so a key left stale by an earlier
  // step shows up later.
  Scene scene = Scene::rebuild(old, base);
  Edit edit = clone_edit(base);
  for (const Change& change : changes()) {
    SCOPED_TRACE(change.name);
    change.apply(edit);
    scene = Scene::rebuild(scene, edit);
    EXPECT_EQ(first_difference(Scene::build(rec, edit, 540, 30), scene), std::nullopt);
  }
  // Switching the face back on reads "faces.json" again.
  edit.cam.follow_face = true;
  scene = Scene::rebuild(scene, edit, 720, 60);
  ASSERT_TRUE(scene.faces);
  EXPECT_EQ(first_difference(Scene::build(rec, edit, 720, 60), scene), std::nullopt);
}

TEST_F(RebuildTest, ARebuildFromASceneThatGoesTakesItsEditOverWithoutACopy) {
  // As the preview does it each frame of a drag: each step rebuilds from the
  // scene before, which goes. Its plans stay a fresh build's, its edit is
  // the new one in every field, and the whole edit is never copied.
  Scene scene = Scene::rebuild(old, base);
  Edit edit = clone_edit(base);
  for (const Change& change : changes()) {
    SCOPED_TRACE(change.name);
    change.apply(edit);
    // Taken before the scene is moved from below. Tracks that fit are handed on; otherwise new
    // ones are made, with the old set offered for reuse.
    SceneTracks tracks =
        scene.tracks.fit(rec.get(), edit) ? scene.tracks : build_scene_tracks(rec, edit, scene.tracks);
    // Read after the tracks are made and compared before the fresh build, so only copies made by
    // the rebuild itself count.
    const uint64_t copies = edit_clones();
    scene = Scene::rebuild(std::move(scene), edit, 540, 30, std::move(tracks));
    EXPECT_EQ(edit_clones(), copies);
    EXPECT_TRUE(scene.edit == edit);
    EXPECT_EQ(first_difference(Scene::build(rec, edit, 540, 30), scene), std::nullopt);
  }
  // Fields no plan reads are followed too.
  edit.mic_gain = 0.25f;
  edit.denoise = true;
  edit.version = 7;
  scene = Scene::rebuild(std::move(scene), edit, 540, 30, scene.tracks);
  EXPECT_TRUE(scene.edit == edit);
}

TEST_F(RebuildTest, TracksBuiltOnAnotherThreadMakeTheSameScene) {
  Edit edit = clone_edit(base);
  edit.cursor.smooth = 0.3f;
  edit.zooms.pop_back();
  ASSERT_FALSE(old.tracks.fit(rec.get(), edit));

  // The task gets values only: the recording handle, a copy of the edit and
  // the old tracks; the old scene stays with its owner meanwhile.
  SceneTracks made;
  // Capturing rec by its own name copies the handle, so the lambda does not reach into the test
  // object. Only made is shared: the task writes it, and nothing may read it before join().
  std::thread task([&made, rec = rec, edit = clone_edit(edit), reuse = old.tracks] {
    made = build_scene_tracks(rec, edit, reuse);
  });
  // Until they arrive the old tracks stand in, and say so.
  const Scene interim = Scene::rebuild(old, edit, old.short_side, old.fps, old.tracks);
  // EXPECT and not ASSERT until the join: a failed ASSERT returns at once, and destroying a thread
  // that is still joinable ends the whole program.
  EXPECT_FALSE(interim.tracks.fit(rec.get(), edit));
  EXPECT_EQ(interim.tracks.cursor, old.tracks.cursor);
  task.join();

  ASSERT_TRUE(made.fit(rec.get(), edit));
  // The interim scene carries the old tracks, so this passes only if the ones handed in take their
  // place.
  const Scene scene = Scene::rebuild(interim, edit, old.short_side, old.fps, std::move(made));
  EXPECT_EQ(first_difference(Scene::build(rec, edit, 540, 30), scene), std::nullopt);
}

TEST(SceneRebuild, AScenesOwnRecordingOnlyAndNeverBuiltOnes) {
  // Tracks made over another recording do not fit, even an equal one.
  auto a = recording(640, 480, 2 * sec, {move(0, 1, 1), move(500 * ms, 300, 200)});
  auto b = std::make_shared<Recording>(*a);
  const Edit edit = bare_edit();
  const SceneTracks tracks = build_scene_tracks(a, edit);
  EXPECT_TRUE(tracks.fit(a.get(), edit));
  EXPECT_FALSE(tracks.fit(b.get(), edit));
  // Both recordings hold equal events, so equal values would not tell them apart: this compares
  // which track object is held, and shows that none is reused across recordings.
  EXPECT_NE(build_scene_tracks(b, edit, tracks).cursor, tracks.cursor);

  // A default scene has no recording. Its rebuild has to match a build from a null one, frame by
  // frame.
  const Scene rebuilt = Scene::rebuild(Scene{}, edit, 480, 30);
  EXPECT_EQ(first_difference(Scene::build(nullptr, edit, 480, 30), rebuilt), std::nullopt);
}

} // namespace
