// The timeline panel driven through toolkit frames: a drag is one undo step,
// a click selects, a restore button brings a cut back, a double-click adds a
// zoom, Ctrl + wheel zooms, and large or damaged edits still draw, at a
// cost that follows what the view shows.
#include "fixture.h"
#include "gui/editor/timeline.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>

namespace tavlio::gui::testing {
namespace {

// The panel's widget: content from x 36 to 1028 over the 1064-point
// display... less the right margin of 28: 1036. Lanes from its top (396).
constexpr float kTop = 396, kClipY = kTop + 52, kZoomY = kTop + 91;
float x_at(double seconds) { return 36 + float(seconds * 100); } // 10 s over 1000 points

Zoom zoom(double a, double b, bool automatic = false) {
  Zoom z;
  z.span = {int64_t(a * kSecond), int64_t(b * kSecond)};
  z.automatic = automatic;
  return z;
}

// Press at `from`, move to `to` over a few frames, release there.
void drag(PanelFrames& f, Editor& editor, ImVec2 from, ImVec2 to) {
  f.timeline_at(editor, from, false);
  f.timeline_at(editor, from, true);
  for (int i = 1; i <= 6; ++i)
    f.timeline_at(editor, from + (to - from) * (float(i) / 6), true);
  f.timeline_at(editor, to, false);
  f.timeline_at(editor, to, false);
}

TEST(TimelineGestures, ADragIsOneUndoStepAndASecondDragAnother) {
  PanelFrames f;
  auto editor = memory_editor();
  editor->edit.zooms = {zoom(2, 4, true)};
  f.timeline_at(*editor, {500, 300}, false);
  drag(f, *editor, {x_at(4) - 1, kZoomY}, {x_at(5) - 1, kZoomY});
  EXPECT_EQ(editor->edit.zooms[0].span, (Span{2 * kSecond, 5 * kSecond}));
  EXPECT_FALSE(editor->edit.zooms[0].automatic);
  EXPECT_EQ(editor->history.undo_steps().size(), 1u);
  EXPECT_EQ(editor->press_gesture, 0u) << "the press is over";
  EXPECT_EQ(editor->selection, Selection::of(SelectionKind::Zoom, 0));
  drag(f, *editor, {x_at(3), kZoomY}, {x_at(4), kZoomY});
  EXPECT_EQ(editor->edit.zooms[0].span, (Span{3 * kSecond, 6 * kSecond}));
  ASSERT_EQ(editor->history.undo_steps().size(), 2u);
  // Each step holds the state from before its own drag.
  EXPECT_EQ(editor->history.undo_steps()[1].edit().zooms[0].span, (Span{2 * kSecond, 5 * kSecond}));
  EXPECT_EQ(editor->history.undo_steps()[0].edit().zooms[0].span, (Span{2 * kSecond, 4 * kSecond}));
  EXPECT_TRUE(editor->history.undo_steps()[0].edit().zooms[0].automatic);
}

TEST(TimelineGestures, ScrubbingMovesThePlayheadWithoutAnUndoStep) {
  PanelFrames f;
  auto editor = memory_editor();
  f.timeline_at(*editor, {500, 300}, false);
  drag(f, *editor, {x_at(1), kTop + 10}, {x_at(7), kTop + 10});
  EXPECT_EQ(editor->playhead, 7 * kSecond);
  EXPECT_TRUE(editor->history.undo_steps().empty());
  drag(f, *editor, {x_at(7), kTop + 10}, {2000, kTop + 10});
  EXPECT_EQ(editor->playhead, 10 * kSecond - 1); // the seek rule keeps it inside
}

TEST(TimelineGestures, AClickSelectsAndAClickOnNothingSeeks) {
  PanelFrames f;
  auto editor = memory_editor();
  editor->edit.captions = {Caption{{2 * kSecond, 3 * kSecond}, "hello", {}}};
  const float caption_y = kTop + 117;
  f.timeline_at(*editor, {500, 300}, false);
  f.timeline_at(*editor, {x_at(2.5), caption_y}, true);
  f.timeline_at(*editor, {x_at(2.5), caption_y}, false);
  EXPECT_EQ(editor->selection, Selection::of(SelectionKind::Caption, 0));
  EXPECT_EQ(editor->playhead, 0);
  f.timeline_at(*editor, {x_at(6), kTop + 10}, true);
  f.timeline_at(*editor, {x_at(6), kTop + 10}, false);
  EXPECT_EQ(editor->selection, Selection::none());
  EXPECT_EQ(editor->playhead, 6 * kSecond);
  EXPECT_TRUE(editor->history.undo_steps().empty());
}

TEST(TimelineGestures, TheRestoreButtonBringsACutBack) {
  PanelFrames f;
  auto editor = memory_editor();
  editor->edit.splits = {3 * kSecond, 5 * kSecond};
  editor->edit.cuts = {{3 * kSecond, 5 * kSecond}};
  f.timeline_at(*editor, {500, 300}, false);
  // The button sits in the middle of the cut clip.
  f.timeline_at(*editor, {x_at(4), kClipY}, false);
  f.timeline_at(*editor, {x_at(4), kClipY}, true);
  f.timeline_at(*editor, {x_at(4), kClipY}, false);
  EXPECT_TRUE(editor->edit.cuts.empty());
  EXPECT_EQ(editor->history.undo_steps().size(), 1u);
  // The click was the button's: the timeline itself neither selected nor sought.
  EXPECT_EQ(editor->selection, Selection::none());
  EXPECT_EQ(editor->playhead, 0);
}

TEST(TimelineGestures, ADoubleClickInTheZoomLaneAddsASelectedZoom) {
  PanelFrames f;
  auto editor = memory_editor();
  const ImVec2 at{x_at(9), kZoomY};
  f.timeline_at(*editor, {500, 300}, false);
  f.timeline_at(*editor, at, false);
  f.timeline_at(*editor, at, true);
  f.timeline_at(*editor, at, false);
  EXPECT_TRUE(editor->edit.zooms.empty());
  f.timeline_at(*editor, at, true);
  f.timeline_at(*editor, at, false);
  ASSERT_EQ(editor->edit.zooms.size(), 1u);
  EXPECT_EQ(editor->edit.zooms[0].span, (Span{9 * kSecond, 10 * kSecond}));
  EXPECT_EQ(editor->selection, Selection::of(SelectionKind::Zoom, 0));
  EXPECT_EQ(editor->playhead, 9 * kSecond); // from the first click
}

TEST(TimelineGestures, CtrlWheelZoomsAboutThePointerAndPlainWheelScrolls) {
  PanelFrames f;
  auto editor = memory_editor();
  f.timeline_at(*editor, {x_at(5), kClipY}, false);
  f.ui().io().KeyCtrl = true;
  f.ui().io().MouseWheel = 3;
  f.timeline(*editor);
  f.ui().io().KeyCtrl = false;
  ASSERT_TRUE(editor->timeline.zoom);
  EXPECT_NEAR(*editor->timeline.zoom, 100 * std::pow(1.25f, 3), 0.01);
  const int64_t start = editor->timeline.view_start;
  EXPECT_GT(start, 0);
  f.ui().io().MouseWheel = -1; // down: later in time
  f.timeline(*editor);
  EXPECT_GT(editor->timeline.view_start, start);
  EXPECT_TRUE(editor->history.undo_steps().empty());
}

TEST(TimelineGestures, DamagedAndLargeEditsDraw) {
  PanelFrames f;
  auto editor = memory_editor(3600 * kSecond);
  Edit& edit = editor->edit;
  // Overlapping and backwards spans, items outside the recording, a
  // selection left out of range, and 10,000 captions.
  edit.cuts = {{5 * kSecond, 2 * kSecond}, {1 * kSecond, 9 * kSecond}, {4000 * kSecond, 5000 * kSecond}};
  edit.splits = {-5, 3 * kSecond, 3 * kSecond, 7200 * kSecond};
  edit.zooms = {zoom(-10, 5), zoom(4000, 4100), zoom(10, 8)};
  edit.speeds = {{{20 * kSecond, 90 * kSecond}, 2.0f}, {{30 * kSecond, 40 * kSecond}, 0.0f}};
  for (int i = 0; i < 10000; ++i)
    edit.captions.push_back(Caption{{int64_t(i) * 360'000, int64_t(i) * 360'000 + 300'000}, "word", {}});
  edit.redactions.push_back(Redaction{{100 * kSecond, 50 * kSecond}, {}, RedactionKind::Black, "E-mail"});
  editor->selection = Selection::of(SelectionKind::Caption, 20000);
  std::vector<float> peaks(360'000, 0.3f);
  editor->waveform->peaks = std::make_shared<const std::vector<float>>(peaks);
  f.timeline_at(*editor, {500, 300}, false);
  for (float zoom_level : {0.0f, 2000.0f}) {
    if (zoom_level > 0) editor->timeline.zoom = zoom_level;
    f.timeline(*editor);
    f.timeline_at(*editor, {x_at(0.2), kClipY}, false);
  }
  EXPECT_TRUE(editor->history.undo_steps().empty());
  EXPECT_EQ(editor->edit.captions.size(), 10000u);
  // A drag over such an edit still edits it in one step.
  editor->timeline.zoom.reset();
  drag(f, *editor, {300, kTop + 10}, {800, kTop + 10});
  EXPECT_TRUE(editor->history.undo_steps().empty());
  EXPECT_GT(editor->playhead, 0);
}

TEST(TimelineGestures, AZeroLengthRecordingDrawsAndClicks) {
  PanelFrames f;
  auto editor = memory_editor(0);
  f.timeline_at(*editor, {500, 300}, false);
  f.timeline_at(*editor, {600, kZoomY}, true);
  f.timeline_at(*editor, {600, kZoomY}, false);
  f.timeline_at(*editor, {600, kZoomY}, true);
  f.timeline_at(*editor, {600, kZoomY}, false);
  EXPECT_EQ(editor->playhead, 0);
  // No room for a zoom: the double-click adds none.
  EXPECT_TRUE(editor->edit.zooms.empty());
}

// Vertices of the last toolkit frame whose position lies in `area`.
size_t vertices_in(const ImRect& area) {
  size_t n = 0;
  const ImDrawData* data = ImGui::GetDrawData();
  for (int l = 0; l < data->CmdListsCount; ++l)
    for (const ImDrawVert& v : data->CmdLists[l]->VtxBuffer)
      if (area.Contains(v.pos)) ++n;
  return n;
}
size_t vertices() { return size_t(ImGui::GetDrawData()->TotalVtxCount); }

// What the timeline draws follows what it shows, not how many items the
// edit holds: 100,000 splits, cut clips or overlapping zooms over an hour,
// fitted into a thousand points, draw about as much as a short edit does.
TEST(TimelineDrawing, ThousandsOfItemsCostWhatTheirPointsDo) {
  PanelFrames f;
  const int64_t hour = 3600 * kSecond, step = hour / 100'000;
  auto editor = memory_editor(hour);
  f.timeline_at(*editor, {500, 300}, false);
  const size_t plain = vertices();
  struct Case {
    const char* what;
    std::function<void(Edit&)> make;
  };
  const std::vector<Case> cases = {
      {"splits",
       [&](Edit& e) {
         for (int64_t i = 1; i < 100'000; ++i)
           e.splits.push_back(i * step);
       }},
      {"cut clips",
       [&](Edit& e) {
         for (int64_t i = 0; i < 100'000; ++i) {
           e.splits.push_back(i * step + step / 3);
           e.splits.push_back(i * step + 2 * step / 3);
           e.cuts.push_back({i * step + step / 3, i * step + 2 * step / 3});
         }
       }},
      {"overlapping zooms", [&](Edit& e) {
         for (int64_t i = 0; i < 100'000; ++i)
           e.zooms.push_back(Zoom{{i * step, std::min(hour, i * step + hour / 10)}, 2.0f, std::nullopt, i % 2 == 0});
       }}};
  for (const Case& c : cases) {
    editor->edit = Edit{};
    c.make(editor->edit);
    f.timeline(*editor);
    EXPECT_LT(vertices(), plain + 20'000) << c.what;
  }
  // A clip selected inside such a crowd still gets its outline and handles.
  editor->edit = Edit{};
  cases[0].make(editor->edit);
  f.timeline(*editor);
  const size_t unselected = vertices();
  editor->selection = Selection::of(SelectionKind::Clip, 50'000);
  f.timeline(*editor);
  EXPECT_GT(vertices(), unselected);
}

// An item drawn under others is left out only when nothing of it shows: it
// peeks out, it is under too few translucent ones, or it is selected.
TEST(TimelineDrawing, OnlyItemsHiddenWholeAreLeftOut) {
  PanelFrames f;
  auto editor = memory_editor();
  f.timeline_at(*editor, {500, 300}, false);
  auto drawn = [&](std::vector<Zoom> zooms, Selection selection = {}) {
    editor->edit.zooms = std::move(zooms);
    editor->selection = selection;
    f.timeline(*editor);
    return vertices();
  };
  const Zoom top = zoom(1, 6), under = zoom(2, 5), peeking = zoom(0.9, 5), faint = zoom(1, 6, true);
  const size_t alone = drawn({top});
  EXPECT_EQ(drawn({under, top}), alone) << "hidden whole under an opaque zoom";
  EXPECT_GT(drawn({peeking, top}), alone) << "a tenth of a second shows left of it";
  EXPECT_GT(drawn({under, top}, Selection::of(SelectionKind::Zoom, 0)), alone) << "selected";
  const size_t four = drawn({faint, faint, faint, faint}), five = drawn({faint, faint, faint, faint, faint});
  EXPECT_GT(drawn({under, faint, faint, faint, faint}), four) << "seen through four translucent zooms";
  EXPECT_EQ(drawn({under, faint, faint, faint, faint, faint}), five) << "not through five";
  // A highlight, drawn over the zooms, hides one; a caption in the lane
  // below is not hidden by either.
  editor->edit.highlights = {Highlight{{1 * kSecond, 6 * kSecond}, {}}};
  const size_t highlight = drawn({});
  EXPECT_EQ(drawn({under}), highlight);
  editor->edit.captions = {Caption{{2 * kSecond, 5 * kSecond}, "words", {}}};
  const size_t caption = drawn({});
  EXPECT_GT(caption, highlight);
}

// Zoomed in, the clips crossing either edge of the content are drawn, cut
// down to a little beyond it, and nothing past them.
TEST(TimelineDrawing, ClipsAtBothEdgesOfTheViewAreDrawn) {
  PanelFrames f;
  auto editor = memory_editor();
  for (int64_t i = 1; i < 100; ++i)
    editor->edit.splits.push_back(i * 100'000); // 200 points each at 2000 px/s
  editor->timeline.zoom = 2000;
  editor->timeline.view_start = 5'550'000;
  f.timeline_at(*editor, {500, 300}, false);
  const ImRect lane(-200, kTop + 28, 0, kTop + 76), beyond(1064, kTop + 28, 1300, kTop + 76);
  EXPECT_GT(vertices_in(lane), 0u) << "the clip from 5.5 s to 5.6 s reaches into the view";
  EXPECT_GT(vertices_in(beyond), 0u) << "so does the one at the right edge";
  EXPECT_LT(vertices(), 3'000u) << "and only the few in view";
}

} // namespace
} // namespace tavlio::gui::testing
