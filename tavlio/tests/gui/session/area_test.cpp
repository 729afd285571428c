/*
 * Drives the area selection screen without a real window and checks the selection box, the cursor
 * it asks for and the outcome it returns. A fixture holds the state that area_select_screen reads
 * and changes, and each simulated mouse or key step runs that screen for one or more frames.
 * Selection and ratio persist from step to step, so the order of drags within a test matters.
 * Mouse positions are in points, while recorded areas are in pixels of the still picture, and the
 * tests vary the scale between the two.
 */
#include "gui/session/area_select.h"

#include "i18n/i18n.h"
#include "testenv.h"
#include "ui.h"

#include <gtest/gtest.h>

using namespace tavlio;
using namespace tavlio::gui;
using tavlio::gui::testing::Headless;
namespace fs = std::filesystem;

namespace {

// An 800 x 600 point window over a monitor of `pixels` (sx = width / 800).
struct Overlay {
  explicit Overlay(uint32_t width = 1600, uint32_t height = 1200)
      : monitors({{"TEST-1", 0, 0, 0, int32_t(width), int32_t(height), true}}) {
    // The still's size against the fixed 800 x 600 screen sets the scale: the default 1600 x 1200
    // gives 2 pixels a point on both axes.
    state.still_width = width;
    state.still_height = height;
    settings.library = dir.path();
  }
  testenv::TempDir dir;
  gui::testing::InstallMonitors monitors;
  Headless h{Lang::En, 800, 600};
  AreaSelectState state;
  HomeState home;
  Settings settings;
  WindowAsk ask;
  AreaOutcome outcome = area_outcome::Stay{};
  const ImRect screen{{0, 0}, {800, 600}};

  void frame() {
    // Cleared before the frame, so a cursor seen afterwards was asked for by this frame and not
    // left from an earlier one.
    ask = {};
    h.frame([&] { outcome = area_select_screen(state, screen, home, settings, dark_palette(), ask); });
  }
  // Hovers at the start with the button up, presses there, moves in eighths of the way and
  // releases at the end, with one frame after each input.
  void drag(ImVec2 from, ImVec2 to) {
    h.mouse(from, false);
    frame();
    h.mouse(from, true);
    frame();
    for (int k = 1; k <= 8; ++k) {
      h.mouse(from + (to - from) * (float(k) / 8), true);
      frame();
    }
    h.mouse(to, false);
    frame();
  }
  void click(ImVec2 at) {
    gui::testing::click(h, at, [&] {
      ask = {};
      outcome = area_select_screen(state, screen, home, settings, dark_palette(), ask);
      return false;
    });
  }
  // Presses the keys; gives the outcome of the frame they were down in.
  AreaOutcome keys(std::vector<gui::testing::Key> keys) {
    // Later frames of the same key press overwrite outcome, so the first one is kept apart and
    // returned.
    AreaOutcome first = area_outcome::Stay{};
    bool seen = false;
    gui::testing::press(h, keys, [&] {
      outcome = area_select_screen(state, screen, home, settings, dark_palette(), ask);
      if (!seen) first = outcome, seen = true;
    });
    return first;
  }
};

template <typename T> bool is(const AreaOutcome& o) { return std::holds_alternative<T>(o); }

} // namespace

TEST(AreaOverlay, DragMoveResizeAndTheCursor) {
  Overlay o;
  o.frame();
  EXPECT_EQ(o.ask.cursor, std::optional(AreaCursor::Crosshair));
  o.drag({100, 100}, {300, 250});
  ASSERT_TRUE(o.state.selection);
  EXPECT_EQ(*o.state.selection, (Rect{{100, 100}, {300, 250}}));
  EXPECT_FALSE(o.state.drag) << "released";
  EXPECT_EQ(o.ask.cursor, std::optional(AreaCursor::ResizeNwSe)) << "over the bottom-right corner";

  // From inside: a move that stops at the edges.
  o.drag({200, 170}, {50, 20});
  EXPECT_EQ(*o.state.selection, (Rect{{0, 0}, {200, 150}}));
  // From within 8 points of the right edge's middle: the left edge stays.
  o.drag({205, 75}, {400, 75});
  EXPECT_EQ(*o.state.selection, (Rect{{0, 0}, {400, 150}}));
  // Past the opposite corner the box flips.
  o.drag({400, 150}, {-100, -50}); // clamped into the screen
  EXPECT_EQ(*o.state.selection, (Rect{{0, 0}, {0, 0}}));
}

TEST(AreaOverlay, EnterRecordsTheTruncatedPixelAreaOnlyWhenLargeEnough) {
  struct Case {
    const char* what;
    ImVec2 from, to;
    bool records;
    Area area;
  } cases[] = {
      {"a click leaves an empty selection", {300, 300}, {300, 300}, false, {}},
      {"12 points are 15 pixels", {100, 100}, {112, 300}, false, {}},
      {"13 points are 16.25 pixels", {100, 100}, {113, 300}, true, {125, 125, 16, 250}},
      {"truncated pixels", {101, 51}, {304, 252}, true, {126, 63, 253, 251}},
  };
  for (const auto& c : cases) {
    Overlay o(1000, 750); // 1.25 pixels a point
    o.drag(c.from, c.to);
    const AreaOutcome outcome = o.keys({gui::testing::kEnter});
    EXPECT_EQ(is<area_outcome::Record>(outcome), c.records) << c.what;
    // A refused Enter must also leave the home screen's chosen area unset.
    EXPECT_EQ(o.home.chosen_area.has_value(), c.records) << c.what;
    if (!c.records) continue;
    EXPECT_EQ(o.home.chosen_area->area, c.area) << c.what;
    EXPECT_EQ(o.home.source, RecordSource::Area);
    if (c.area.x == 126) {
      EXPECT_EQ(size_label(*o.state.selection, {1.25f, 1.25f}), "254 × 251") << "the label rounds";
    }
    const RecordRequest& request = std::get<area_outcome::Record>(outcome).request;
    EXPECT_EQ(request.area, std::optional(c.area));
    EXPECT_EQ(request.out.parent_path(), o.dir.path());
  }
}

TEST(AreaOverlay, EscapeCancelsWithOrWithoutASelectionAndWinsOverEnter) {
  Overlay o;
  o.frame();
  EXPECT_TRUE(is<area_outcome::Cancel>(o.keys({gui::testing::kEscape}))) << "no selection";
  o.drag({100, 100}, {300, 250});
  // Both keys are down together over a selection large enough to record.
  EXPECT_TRUE(is<area_outcome::Cancel>(o.keys({gui::testing::kEscape, gui::testing::kEnter})));
  EXPECT_FALSE(o.home.chosen_area);
}

TEST(AreaOverlay, ToolBarRatiosButtonsAndPressesOnIt) {
  Overlay o(1920, 1080); // sx 2.4, sy 1.8: pixels are not square in points
  o.drag({100, 100}, {500, 300});
  const Rect selection = *o.state.selection;
  const Rect bar = toolbar_box(selection, {{0, 0}, {800, 600}});
  const float cy = std::floor((bar.min.y + bar.max.y) / 2);
  // A press on the bar's empty middle changes nothing.
  o.drag({bar.min.x + 300, cy}, {bar.min.x + 200, cy + 100});
  EXPECT_EQ(*o.state.selection, selection);

  // The options sit 2 points apart from 2 points into the track.
  float x = bar.min.x + 8 + 2;
  std::vector<float> centres;
  for (size_t i = 0; i < 4; ++i) {
    const std::string_view label = i == 0 ? tr("Free") : area_ratios[i].label;
    const float w = layout_text(label, {FontFamily::SansMedium, 12}).extent.x + 20;
    // Each option is its label's width plus 20 points, so the centres follow the font and the
    // translated word.
    centres.push_back(x + w / 2);
    x += w + 2;
  }
  o.click({centres[1], cy});
  EXPECT_EQ(o.state.ratio, 1u);
  const Rect fitted = *o.state.selection;
  // Points are scaled per axis first: 16:9 in pixels is 4:3 in points here, since 16/9 x 1.8/2.4 =
  // 4/3.
  const float pixel_ratio = fitted.width() * 2.4f / (fitted.height() * 1.8f);
  EXPECT_NEAR(pixel_ratio, 16.0f / 9.0f, 1e-3) << "16:9 in pixels";
  EXPECT_NEAR(fitted.centre().x, selection.centre().x, 1e-3);
  EXPECT_NEAR(fitted.centre().y, selection.centre().y, 1e-3);

  // A new drag keeps the ratio.
  o.drag({100, 100}, {400, 120});
  const Rect locked = *o.state.selection;
  EXPECT_NEAR(locked.width() * 2.4f / (locked.height() * 1.8f), 16.0f / 9.0f, 1e-3);

  // Cancel, then Record, at the bar's right end.
  const Rect bar2 = toolbar_box(locked, {{0, 0}, {800, 600}});
  const float cy2 = std::floor((bar2.min.y + bar2.max.y) / 2);
  o.click({bar2.max.x - 20, cy2});
  EXPECT_TRUE(is<area_outcome::Record>(o.outcome)) << "Record clicked";
  const float record_w = layout_text(tr("Record"), {FontFamily::SansSemibold, 12.5f}).extent.x + 66;
  bool cancelled = false;
  // Counts back from the bar's right end: 8 of margin, the Record button, a gap of 6, then 10 into
  // Cancel. The result is gathered over the frames, so Cancel counts in whichever frame it comes.
  gui::testing::click(o.h, {bar2.max.x - 8 - record_w - 6 - 10, cy2}, [&] {
    cancelled = cancelled || is<area_outcome::Cancel>(area_select_screen(o.state, o.screen, o.home,
                                                                         o.settings, dark_palette(), o.ask));
    return false;
  });
  EXPECT_TRUE(cancelled);
}
