// Gestures through the whole editor frame, every panel drawn in its order:
// one press, drag and release is one undo step whichever panel it started
// in, and a drag copies the edit once.
#include "fixture.h"
#include "gui/editor/timeline.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>

namespace tavlio::gui::testing {
namespace {

// Undo as the top bar's button sends it; false with nothing to take back.
bool undo(Editor& editor) {
  if (editor.history.undo_steps().empty()) return false;
  apply_action(editor, {EditorAction::Undo{}});
  return true;
}

constexpr float kWidth = 1064, kHeight = 600;

struct WholeFrame {
  PanelFrames f{Lang::En, kWidth, kHeight};
  std::unique_ptr<Editor> editor = memory_editor();
  EditorPanels panels = make_editor_panels();
  WholeFrame() { f.context().panels = &panels; }

  void frame(ImVec2 at, bool down) {
    f.ui().mouse(at, down);
    f.frame([&] { editor_screen(*editor, f.context()); });
  }
  void drag(ImVec2 from, ImVec2 to, int steps = 8) {
    frame(from, false);
    frame(from, true);
    for (int i = 1; i <= steps; ++i)
      frame(from + (to - from) * (float(i) / float(steps)), true);
    frame(to, false);
    frame(to, false);
  }
  // The timeline widget's layout as the frame draws it.
  TimelineGeometry timeline() {
    const ImRect rect = editor_layout(ImRect(0, 0, kWidth, kHeight)).timeline;
    TimelineView view = editor->timeline;
    return timeline_geometry(rect, editor->edit, editor->duration(), view);
  }
  ImRect side() { return editor_layout(ImRect(0, 0, kWidth, kHeight)).side; }
};

Zoom zoom(double a, double b) {
  Zoom z;
  z.span = {int64_t(a * kSecond), int64_t(b * kSecond)};
  return z;
}

// The Padding slider, found by what dragging it does: from the bottom of
// the Background tab up, so the search meets the Frame card's sliders
// before the button that opens a file dialog.
std::optional<ImVec2> padding_slider(WholeFrame& w) {
  const ImRect side = w.side();
  for (float y = side.Max.y - 10; y > side.Min.y + 60; y -= 4) {
    const ImVec2 at{side.Min.x + 150, y};
    w.frame(at, false);
    if (w.f.ui().context()->HoveredId == 0) continue;
    const float before = w.editor->edit.padding;
    w.drag(at, {at.x + 10, at.y}, 1);
    const bool moved = w.editor->edit.padding != before;
    while (undo(*w.editor)) {
    }
    w.editor->history = EditHistory{};
    if (moved) return at;
  }
  return std::nullopt;
}

TEST(EditorFrameGestures, AnInspectorSliderDragIsOneUndoStepWithTheTimelineDrawnAfterIt) {
  WholeFrame w;
  w.frame({10, 10}, false);
  const auto at = padding_slider(w);
  ASSERT_TRUE(at) << "no Padding slider in the side panel";
  const float start = w.editor->edit.padding;
  const uint64_t revision = w.editor->revision;
  // Far right: the slider's maximum.
  w.drag(*at, {at->x + 400, at->y});
  EXPECT_FLOAT_EQ(w.editor->edit.padding, 0.2f);
  EXPECT_GT(w.editor->revision, revision + 2) << "the drag went through several values";
  EXPECT_EQ(w.editor->history.undo_steps().size(), 1u) << "one drag, one undo step";
  ASSERT_TRUE(undo(*w.editor));
  EXPECT_EQ(w.editor->edit.padding, start) << "the undo gives the value from before the drag";
}

// Each gesture of the timeline through the frame: one step, and the state
// from before it in that step.
TEST(EditorFrameGestures, EachTimelineGestureIsOneUndoStep) {
  struct Case {
    const char* name;
    std::function<void(WholeFrame&)> gesture;
    std::function<bool(const Edit&)> done;
  };
  const Case cases[] = {
      {"move a zoom",
       [](WholeFrame& w) {
         const TimelineGeometry g = w.timeline();
         const float y = g.zoom.GetCenter().y;
         w.drag({g.x_of(3 * kSecond), y}, {g.x_of(5 * kSecond), y});
       },
       [](const Edit& e) {
         // A point is 16 ms of this timeline: the drag lands within a tenth.
         return std::abs(e.zooms[0].span.start - 4 * kSecond) < kSecond / 10 &&
                e.zooms[0].span.end - e.zooms[0].span.start == 2 * kSecond;
       }},
      {"stretch a zoom's end",
       [](WholeFrame& w) {
         const TimelineGeometry g = w.timeline();
         const float y = g.zoom.GetCenter().y;
         w.drag({g.x_of(4 * kSecond) - 1, y}, {g.x_of(7 * kSecond) - 1, y});
       },
       [](const Edit& e) {
         return e.zooms[0].span.start == 2 * kSecond && e.zooms[0].span.end > 6 * kSecond;
       }},
      {"trim the start",
       [](WholeFrame& w) {
         const TimelineGeometry g = w.timeline();
         const float y = g.clip.GetCenter().y;
         w.drag({g.x_of(0) + 1, y}, {g.x_of(2 * kSecond) + 1, y});
       },
       [](const Edit& e) { return e.trim && e.trim->start > kSecond && e.trim->end == 10 * kSecond; }},
      {"add a zoom by double-click",
       [](WholeFrame& w) {
         const TimelineGeometry g = w.timeline();
         const ImVec2 at{g.x_of(8 * kSecond), g.zoom.GetCenter().y};
         w.frame(at, false);
         w.frame(at, true);
         w.frame(at, false);
         w.frame(at, true);
         w.frame(at, false);
         w.frame(at, false);
       },
       [](const Edit& e) { return e.zooms.size() == 2 && e.zooms[1].span.start >= 7 * kSecond; }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WholeFrame w;
    w.editor->edit.zooms = {zoom(2, 4)};
    const Edit start = w.editor->edit;
    w.frame({10, 10}, false);
    c.gesture(w);
    EXPECT_TRUE(c.done(w.editor->edit));
    ASSERT_EQ(w.editor->history.undo_steps().size(), 1u);
    EXPECT_TRUE(edit_equals(w.editor->history.undo_steps()[0].edit(), start));
  }
}

} // namespace
} // namespace tavlio::gui::testing
