// The inspector's controls driven through its host by scripted frames: each
// switch, segment and slider writes its field within its range, a drag is
// one undo step, and buttons hand back their actions.
#include "harness.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>

namespace tavlio::gui::testing {
namespace {

// The gesture made at the control's point. The drags run 400 pixels sideways in a context 300
// wide, so they end outside it wherever they start, and a slider must stop at that end of its
// range.
enum class Do { Click, DragRight, DragLeft };

// One row of the table: a gesture on one control and what it must leave behind in the edit, the
// history and the returned actions. Rows are filled by position, so a new field belongs at the end
// with a default, or every row has to change.
struct Case {
  const char* name;
  InspectorTab tab;
  size_t control; // index in the scan, top to bottom
  Do what;
  std::function<bool(const Edit&)> check;
  // Empty means that no action at all may come back, not that the action is ignored.
  std::optional<size_t> action; // the index in EditorAction's variant expected last
  // Zero is for buttons that only hand back an action and leave the edit to whoever carries it
  // out.
  size_t undo_steps = 1;
  // Writes straight to the editor before the first frame, so it adds no undo step of its own to
  // the count.
  std::function<void(Editor&)> setup = {};
};

// Reads the variant index from a default-made action, so the table does not depend on the order of
// the alternatives. Only the kind is compared later, never what the action carries.
template <typename A> size_t kind() { return EditorAction{A{}}.value.index(); }

// Slider values come out of float arithmetic, so the ends of a range are compared with a small
// absolute tolerance.
bool near(float a, float b) { return std::abs(a - b) < 1e-4f; }

// Finds the control by its place in the scan and makes the gesture there. It returns void because
// ASSERT_LT needs that; the assertion also guards the index into the found controls.
void run(Bench& b, const Case& c) {
  b.editor->tab = c.tab;
  if (c.setup) c.setup(*b.editor);
  b.frame();
  // The scan ends by moving the pointer away and clearing the actions, so what the caller finds in
  // them comes from the gesture or the idle frames after it.
  const std::vector<Found> found = b.scan();
  ASSERT_LT(c.control, found.size()) << c.name;
  const ImVec2 at = found[c.control].at;
  switch (c.what) {
  case Do::Click:
    b.click(at);
    break;
  case Do::DragRight:
    // The drag is spread over several frames with the button held, each of which may write the
    // field; together they must still count as one undo step.
    b.drag(at, {at.x + 400, at.y});
    break;
  case Do::DragLeft:
    b.drag(at, {at.x - 400, at.y});
    break;
  }
  // A few idle frames: nothing more may change.
  b.frame();
  b.frame();
}

TEST(InspectorControls, EachControlWritesItsFieldAsOneUndoStep) {
  using A = EditorAction;
  // Control numbers count what the scan meets, and it tries only seven x positions per line, so
  // they need not match a control's own number: swatch 7 is control 4 here and writes Gradient 6.
  // Adding or moving a control shifts the numbers after it on that tab.
  const std::vector<Case> cases = {
      // Cursor: switches and sliders over their ranges.
      {"show cursor", InspectorTab::Cursor, 0, Do::Click, [](const Edit& e) { return !e.cursor.show; }, {}},
      {"size max",
       InspectorTab::Cursor,
       1,
       Do::DragRight,
       [](const Edit& e) { return near(e.cursor.size, 4); },
       {}},
      {"size min",
       InspectorTab::Cursor,
       1,
       Do::DragLeft,
       [](const Edit& e) { return near(e.cursor.size, 0.5f); },
       {}},
      {"smoothing",
       InspectorTab::Cursor,
       2,
       Do::DragRight,
       [](const Edit& e) { return near(e.cursor.smooth, 1); },
       {}},
      {"blur",
       InspectorTab::Cursor,
       3,
       Do::DragLeft,
       [](const Edit& e) { return near(e.cursor.blur, 0); },
       {}},
      {"hide when still off",
       InspectorTab::Cursor,
       4,
       Do::Click,
       [](const Edit& e) { return e.cursor.hide_after == 0; },
       {}},
      {"after max",
       InspectorTab::Cursor,
       5,
       Do::DragRight,
       [](const Edit& e) { return near(e.cursor.hide_after, 10); },
       {}},
      {"click effect off",
       InspectorTab::Cursor,
       6,
       Do::Click,
       [](const Edit& e) { return e.cursor.click == ClickEffect::None; },
       {}},
      {"click sound",
       InspectorTab::Cursor,
       7,
       Do::Click,
       [](const Edit& e) { return e.cursor.click_sound; },
       {}},
      {"shortcuts", InspectorTab::Cursor, 8, Do::Click, [](const Edit& e) { return !e.show_keys; }, {}},
      // Zoom: the automatic zooms are remade when their settings change.
      {"zoom on clicks", InspectorTab::Zoom, 0, Do::Click, [](const Edit& e) { return !e.auto_zoom; },
       kind<A::RedoAutoZooms>()},
      {"amount", InspectorTab::Zoom, 1, Do::DragRight, [](const Edit& e) { return near(e.zoom_scale, 4); },
       kind<A::RedoAutoZooms>()},
      {"slow", InspectorTab::Zoom, 2, Do::Click, [](const Edit& e) { return e.zoom_speed == 0.0f; }, {}},
      {"fast", InspectorTab::Zoom, 4, Do::Click, [](const Edit& e) { return e.zoom_speed == 1.0f; }, {}},
      {"zoom blur",
       InspectorTab::Zoom,
       5,
       Do::DragRight,
       [](const Edit& e) { return near(e.motion_blur, 1); },
       {}},
      {"redo zooms", InspectorTab::Zoom, 6, Do::Click, [](const Edit&) { return true; },
       kind<A::RedoAutoZooms>(), 0},
      {"highlight area", InspectorTab::Zoom, 7, Do::Click, [](const Edit&) { return true; },
       kind<A::HighlightArea>(), 0},
      {"dim",
       InspectorTab::Zoom,
       8,
       Do::DragLeft,
       [](const Edit& e) { return near(e.highlight_dim, 0.1f); },
       {}},
      // Background: swatches, the two buttons, the frame sliders and frames.
      {"swatch 7",
       InspectorTab::Background,
       4,
       Do::Click,
       [](const Edit& e) { return e.background == Background{Background::Gradient{6}}; },
       {}},
      {"image", InspectorTab::Background, 8, Do::Click, [](const Edit&) { return true; },
       kind<A::PickBackgroundImage>(), 0},
      {"none",
       InspectorTab::Background,
       9,
       Do::Click,
       [](const Edit& e) { return e.background == Background{Background::None{}}; },
       {}},
      {"none again gives the first gradient",
       InspectorTab::Background,
       9,
       Do::Click,
       [](const Edit& e) { return e.background == Background{Background::Gradient{0}}; },
       {},
       1,
       [](Editor& ed) { ed.edit.background = Background{Background::None{}}; }},
      {"padding",
       InspectorTab::Background,
       10,
       Do::DragRight,
       [](const Edit& e) { return near(e.padding, 0.2f); },
       {}},
      {"corners",
       InspectorTab::Background,
       11,
       Do::DragRight,
       [](const Edit& e) { return near(e.radius, 0.06f); },
       {}},
      {"shadow",
       InspectorTab::Background,
       12,
       Do::DragLeft,
       [](const Edit& e) { return near(e.shadow, 0); },
       {}},
      {"macOS",
       InspectorTab::Background,
       14,
       Do::Click,
       [](const Edit& e) { return e.frame == WindowFrame::MacLight; },
       {}},
      {"browser dark",
       InspectorTab::Background,
       17,
       Do::Click,
       [](const Edit& e) { return e.frame == WindowFrame::BrowserDark; },
       {}},
      // Sound: gains and noise removal.
      {"microphone",
       InspectorTab::Sound,
       0,
       Do::DragRight,
       [](const Edit& e) { return near(e.mic_gain, 2); },
       {}},
      {"computer sound",
       InspectorTab::Sound,
       1,
       Do::DragLeft,
       [](const Edit& e) { return near(e.system_gain, 0); },
       {}},
      {"remove noise", InspectorTab::Sound, 2, Do::Click, [](const Edit& e) { return e.denoise; },
       kind<A::RemoveNoise>()},
      {"cut silences", InspectorTab::Sound, 3, Do::Click, [](const Edit&) { return true; },
       kind<A::CutSilences>(), 0},
      // Privacy: the scan and drawing an area.
      {"find sensitive", InspectorTab::Privacy, 0, Do::Click, [](const Edit&) { return true; },
       kind<A::FindSensitive>(), 0},
      {"hide an area", InspectorTab::Privacy, 1, Do::Click, [](const Edit&) { return true; },
       kind<A::HideArea>(), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new bench for each row, so that the history and the actions hold the result of one gesture
    // only.
    Bench b;
    run(b, c);
    EXPECT_TRUE(c.check(b.editor->edit));
    EXPECT_EQ(b.editor->history.undo_steps().size(), c.undo_steps);
    if (c.action) {
      // Only the last action is looked at, so a drag may hand back its action more than once.
      ASSERT_FALSE(b.actions.empty());
      EXPECT_EQ(b.actions.back().value.index(), *c.action);
    } else {
      EXPECT_TRUE(b.actions.empty());
    }
  }
}

// The setup writes the edit directly and leaves the history empty, so an undo step found at the
// end can only come from the host reacting.
TEST(InspectorControls, FadedSectionsDoNotReact) {
  // The cursor's sliders and its second card while the cursor is hidden,
  // and the frame sliders without a backdrop; the toolkit still reports
  // the pointer over them, so each is clicked and dragged.
  struct Faded {
    InspectorTab tab;
    std::function<void(Edit&)> setup;
    size_t first, last; // the faded controls in the scan
  };
  // The ranges use the same scan order as the table above. On the Cursor tab 1 to 7 runs from the
  // size slider to the click sound, leaving out the cursor switch (0) and the shortcuts (8); on
  // Background 10 to 12 are padding, corners and shadow.
  const std::vector<Faded> table = {
      {InspectorTab::Cursor, [](Edit& e) { e.cursor.show = false; }, 1, 7},
      {InspectorTab::Background, [](Edit& e) { e.background = Background{Background::None{}}; }, 10, 12},
  };
  for (const Faded& f : table) {
    Bench b;
    b.editor->tab = f.tab;
    f.setup(b.editor->edit);
    b.frame();
    const Edit before = b.editor->edit;
    const std::vector<Found> found = b.scan();
    // Faded controls must still be found by hovering, otherwise the loop below would index past
    // the end.
    ASSERT_GT(found.size(), f.last);
    for (size_t i = f.first; i <= f.last; ++i) {
      b.click(found[i].at);
      b.drag(found[i].at, {found[i].at.x + 300, found[i].at.y});
    }
    EXPECT_EQ(b.editor->edit, before) << int(f.tab);
    EXPECT_TRUE(b.editor->history.undo_steps().empty());
  }
}

// Drawing the tab once is enough to turn the stored value into Ripple, with no pointer input, and
// that change is recorded as an undo step.
TEST(InspectorControls, AStoredRingIsShownOnAndBecomesRipple) {
  Bench b;
  b.editor->tab = InspectorTab::Cursor;
  b.editor->edit.cursor.click = ClickEffect::Ring;
  b.frame();
  EXPECT_EQ(b.editor->edit.cursor.click, ClickEffect::Ripple);
  EXPECT_EQ(b.editor->history.undo_steps().size(), 1u);
}

// The padding slider ends at 0.2, so 7 lies far outside it. Drawing must neither clamp the value
// nor record a step, hence the exact comparison after several frames without input.
TEST(InspectorControls, OutOfRangeValuesAreKeptUntilMoved) {
  Bench b;
  b.editor->tab = InspectorTab::Background;
  b.editor->edit.padding = 7.0f;
  for (int i = 0; i < 3; ++i)
    b.frame();
  EXPECT_EQ(b.editor->edit.padding, 7.0f);
  EXPECT_TRUE(b.editor->history.undo_steps().empty());
}

TEST(InspectorControls, ALaterStoreReplacesAnEarlierOne) {
  PendingAction pending;
  pending.store(EditorAction{EditorAction::SaveLook{"mine"}});
  pending.store(EditorAction{EditorAction::Seek{5}});
  ASSERT_TRUE(pending.slot);
  // Checked with ASSERT because std::get throws when the variant holds another kind.
  ASSERT_TRUE(std::holds_alternative<EditorAction::Seek>(pending.slot->value));
  EXPECT_EQ(std::get<EditorAction::Seek>(pending.slot->value).time, 5);
}

// Draws the camera widget alone, without the inspector's host, and finds its cells by hovering.
TEST(InspectorControls, TheNineCellsPlaceTheCamera) {
  // Reading order of the grid.
  const std::array<CamCorner, 9> expected{CamCorner::TopLeft,    CamCorner::Top,    CamCorner::TopRight,
                                          CamCorner::Left,       CamCorner::Center, CamCorner::Right,
                                          CamCorner::BottomLeft, CamCorner::Bottom, CamCorner::BottomRight};
  Headless ui(Lang::En, 300, 300);
  CamShape shape = CamShape::Circle;
  // Starting at the last cell's corner hides nothing: the first click must change it to TopLeft,
  // and by the ninth it is Bottom, so that click has to write BottomRight again.
  CamCorner corner = CamCorner::BottomRight;
  const auto draw = [&] {
    ImGui::SetCursorScreenPos({20, 20});
    camera_position_shape(dark_palette(), shape, corner);
  };
  std::vector<ImVec2> cells;
  std::vector<ImGuiID> ids;
  // Rows are the outer loop, so cells are met in reading order and cell k belongs to expected[k].
  // Another control inside this area would push the count past nine.
  for (float y = 20; y < 130; y += 2)
    for (float x = 20; x < 100; x += 2) {
      ui.mouse({x, y}, false);
      ui.frame(draw);
      // Read after the frame, since the hovered control is only known once the widget has been
      // drawn; 0 means none.
      const ImGuiID id = ui.context()->HoveredId;
      if (id && std::find(ids.begin(), ids.end(), id) == ids.end()) {
        ids.push_back(id);
        // The first hit lies at the cell's edge, so the click goes two pixels further in.
        cells.push_back({x + 2, y + 2});
      }
    }
  ASSERT_EQ(cells.size(), 9u);
  for (size_t k = 0; k < 9; ++k) {
    ui.mouse(cells[k], true);
    ui.frame(draw);
    // The release needs a frame of its own for the toolkit to see both the press and the letting
    // go.
    ui.mouse(cells[k], false);
    ui.frame(draw);
    EXPECT_EQ(corner, expected[k]) << k;
    // The plain lookup must agree with what clicking the drawn cell does.
    EXPECT_EQ(camera_cell_corner(k), expected[k]);
  }
}

} // namespace
} // namespace tavlio::gui::testing
