// The timeline panel driven through toolkit frames: a drag is one undo step,
// a click selects, a restore button brings a cut back, a double-click adds a
// zoom, Ctrl + wheel zooms, and large or damaged edits still draw.
#include "fixture.h"
#include "gui/editor/timeline.h"

#include <gtest/gtest.h>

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
  EXPECT_EQ(editor->undo.size(), 1u);
  EXPECT_EQ(editor->press_gesture, 0u) << "the press is over";
  EXPECT_EQ(editor->selection, Selection::of(SelectionKind::Zoom, 0));
  drag(f, *editor, {x_at(3), kZoomY}, {x_at(4), kZoomY});
  EXPECT_EQ(editor->edit.zooms[0].span, (Span{3 * kSecond, 6 * kSecond}));
  ASSERT_EQ(editor->undo.size(), 2u);
  // Each step holds the state from before its own drag.
  EXPECT_EQ(editor->undo[1].zooms[0].span, (Span{2 * kSecond, 5 * kSecond}));
  EXPECT_EQ(editor->undo[0].zooms[0].span, (Span{2 * kSecond, 4 * kSecond}));
  EXPECT_TRUE(editor->undo[0].zooms[0].automatic);
}

TEST(TimelineGestures, ScrubbingMovesThePlayheadWithoutAnUndoStep) {
  PanelFrames f;
  auto editor = memory_editor();
  f.timeline_at(*editor, {500, 300}, false);
  drag(f, *editor, {x_at(1), kTop + 10}, {x_at(7), kTop + 10});
  EXPECT_EQ(editor->playhead, 7 * kSecond);
  EXPECT_TRUE(editor->undo.empty());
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
  EXPECT_TRUE(editor->undo.empty());
}

TEST(TimelineGestures, TheRestoreButtonBringsACutBack) {
  PanelFrames f;
  auto editor = memory_editor();
  editor->edit.splits = {3 * kSecond, 5 * kSecond};
  editor->edit.cuts = {{3 * kSecond, 5 * kSecond}};
  f.timeline_at(*editor, {500, 300}, false);
  // The button sits in the middle of the cut piece.
  f.timeline_at(*editor, {x_at(4), kClipY}, false);
  f.timeline_at(*editor, {x_at(4), kClipY}, true);
  f.timeline_at(*editor, {x_at(4), kClipY}, false);
  EXPECT_TRUE(editor->edit.cuts.empty());
  EXPECT_EQ(editor->undo.size(), 1u);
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
  EXPECT_TRUE(editor->undo.empty());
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
  EXPECT_TRUE(editor->undo.empty());
  EXPECT_EQ(editor->edit.captions.size(), 10000u);
  // A drag over such an edit still edits it in one step.
  editor->timeline.zoom.reset();
  drag(f, *editor, {300, kTop + 10}, {800, kTop + 10});
  EXPECT_TRUE(editor->undo.empty());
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

} // namespace
} // namespace tavlio::gui::testing
