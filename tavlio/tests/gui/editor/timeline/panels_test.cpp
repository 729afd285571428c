// The editor panels' texts, the transport's times, the timeline zoom slider
// and the panels' own undo steps and status line.
#include "fixture.h"
#include "gui/inspector/rows.h"
#include "i18n/i18n.h"

#include <gtest/gtest.h>

namespace tavlio::gui::testing {
namespace {

using namespace std::chrono_literals;

// The item text rounds to tenths and the transport text to hundredths, so one time can read
// differently in the two.
TEST(PanelTexts, TimesRoundToTheirLastDigit) {
  struct Case {
    int64_t us;
    const char* item;
    const char* transport;
  };
  // Times below zero read as zero. Rounding comes before the split into minutes: 59.96 s is 60.0
  // in tenths and carries to 1:00.0, while in hundredths it stays 0:59.96. Minutes run on past 59,
  // as there is no hours field.
  const Case cases[] = {
      {-3 * kSecond, "0:00.0", "0:00.00"},    {0, "0:00.0", "0:00.00"},
      {65'250'000, "1:05.3", "1:05.25"},      {65'300'000, "1:05.3", "1:05.30"},
      {59'960'000, "1:00.0", "0:59.96"},      {59'996'000, "1:00.0", "1:00.00"},
      {3'599'950'000, "60:00.0", "59:59.95"}, {INT64_MAX, nullptr, nullptr},
  };
  for (const Case& c : cases) {
    // A null text marks the largest time, where adding half a digit to round would overflow. The
    // `continue` also keeps the null pointers from being compared with strings.
    if (!c.item) {
      // The largest time still prints digits, never a sign.
      EXPECT_EQ(item_time_text(c.us).find('-'), std::string::npos);
      EXPECT_EQ(transport_time_text(c.us).find('-'), std::string::npos);
      continue;
    }
    EXPECT_EQ(item_time_text(c.us), c.item) << c.us;
    EXPECT_EQ(transport_time_text(c.us), c.transport) << c.us;
  }
}

TEST(PanelTexts, TabTitlesAndTheTitleOfARecording) {
  set_current_language(Lang::De);
  EXPECT_EQ(inspector_tab_title(InspectorTab::Privacy), tr("Privacy"));
  // A number that stands for no tab gets the title of Background.
  EXPECT_EQ(inspector_tab_title(uint8_t(9)), tr("Background"));
  EXPECT_EQ(inspector_tab_title(uint8_t(200)), tr("Background"));
  // The language is shared by the whole process, and later tests compare English texts.
  set_current_language(Lang::En);
  // Only what follows the last dot is dropped, so the dots within the time stay. A trailing slash
  // is ignored, and a leading dot does not start an extension.
  EXPECT_EQ(recording_title("/v/Demo 2026-12-16 09.12.44.tavlio"), "Demo 2026-12-16 09.12.44");
  EXPECT_EQ(recording_title("/v/Demo.tavlio/"), "Demo");
  EXPECT_EQ(recording_title("/v/.hidden"), ".hidden");
  EXPECT_EQ(recording_title("/v/a.b.c"), "a.b");
  EXPECT_EQ(recording_title(""), "");
}

TEST(TimelineZoomSlider, BetweenTheFittedScaleAnd2000) {
  TimelineView view;
  // No zoom is set yet, which means the fitted scale, the slider's left end.
  view.fit = 20;
  EXPECT_FLOAT_EQ(timeline_zoom_position(view, false), 0);
  view.zoom = 2000;
  EXPECT_FLOAT_EQ(timeline_zoom_position(view, false), 1);
  EXPECT_FLOAT_EQ(timeline_zoom_position(view, true), 0) << "Fit clicked in this frame";
  view.zoom = 200; // a tenth of the way in pixels, half of it in the slider's scale
  EXPECT_NEAR(timeline_zoom_position(view, false), 0.5, 1e-5);
  // Close to the left end the answer is no zoom at all, so the timeline goes back to fitting.
  // Elsewhere it is fit * (2000 / fit) ^ position: 20 * 100 ^ 0.5 = 200.
  EXPECT_EQ(timeline_zoom_for(view, 0.0005f), std::nullopt);
  EXPECT_NEAR(*timeline_zoom_for(view, 1.0f), 2000, 1e-2);
  EXPECT_NEAR(*timeline_zoom_for(view, 0.5f), 200, 1e-2);
  // Fitted above the largest zoom: the slider reads 0 and keeps the fit.
  view.fit = 5000;
  view.zoom.reset();
  EXPECT_FLOAT_EQ(timeline_zoom_position(view, false), 0);
  EXPECT_FLOAT_EQ(*timeline_zoom_for(view, 0.7f), 5000);
}

TEST(PreviewSummary, WhatTheEditDoesByItself) {
  auto editor = memory_editor();
  // With the cursor hidden, its smoothing cannot add a part to the first two texts.
  editor->edit.cursor.show = false;
  EXPECT_EQ(preview_summary(*editor), "");
  Zoom z;
  z.automatic = true;
  editor->edit.zooms = {z};
  EXPECT_EQ(preview_summary(*editor), "Auto: 1 zoom");
  // Three zooms but a count of two: the last one is not automatic.
  editor->edit.zooms = {z, z, Zoom{}};
  editor->edit.cursor.show = true;
  editor->edit.cursor.smooth = 0.2f;
  editor->edit.splits = {kSecond, 2 * kSecond, 3 * kSecond};
  editor->edit.cuts = {{kSecond, 2 * kSecond}};
  EXPECT_EQ(preview_summary(*editor), "Auto: 2 zooms · smooth cursor · 1 pause cut");
  // This cut runs from the last split to the end of the 10 s recording, so it is one more cut
  // clip.
  editor->edit.cuts.push_back({3 * kSecond, 10 * kSecond});
  // The cursor is still shown, but a smoothing of 0 takes its part out of the text.
  editor->edit.cursor.smooth = 0;
  editor->edit.zooms.clear();
  EXPECT_EQ(preview_summary(*editor), "Auto: 2 pause cuts");
}

TEST(TransportTimes, ThePlayheadOnTheEditedVideo) {
  auto editor = memory_editor();
  EXPECT_EQ(transport_times(*editor), (std::pair<int64_t, int64_t>{0, 0})) << "no scene";
}

// The top bar on a 1064-point screen.
struct TopBar {
  PanelFrames f;
  std::unique_ptr<Editor> editor = memory_editor();
  Instant now = EditorClock::now();
  EditorExit exit = EditorExit::Stay;
  TopBar() {
    // The clock reads this object's `now`, so time passes only when a test changes it, and the
    // object must stay where it was made.
    editor->clock = [this] { return now; };
  }
  // The default pointer is far below the 52-point bar, so a plain frame hovers nothing in it.
  void frame(ImVec2 pointer = {2, 590}, bool down = false) {
    f.ui().mouse(pointer, down);
    f.frame([&] { editor_top_panel(*editor, f.context(), ImRect(0, 0, 1064, 52), exit); });
  }
};

TEST(TopBar, TheStatusShowsForFiveSecondsAndAsksForTheRepaintThatHidesIt) {
  TopBar t;
  // 4.9 s old: still shown, with 100 ms left.
  t.editor->status = StatusMessage{Message::plain("Saved"), t.now - 4900ms};
  t.frame();
  ASSERT_FALSE(t.f.repaints().empty());
  EXPECT_LE(t.f.repaints().back(), 500ms);
  // Emptied so that the next check sees the requests of the next frame alone.
  t.f.repaints().clear();
  t.now += 100ms; // 5.0 s
  t.frame();
  EXPECT_TRUE(t.f.repaints().empty());
  // A clock that went back still shows the message.
  t.editor->status->at = t.now + 10s;
  // The message's age is now minus 10 s, which still counts as under five seconds.
  t.frame();
  EXPECT_FALSE(t.f.repaints().empty());
}

TEST(TopBar, RecordingsAndExportSetTheFramesResult) {
  TopBar t;
  // A frame without the pointer first, so the buttons exist before one is pressed; the click
  // counts on release.
  t.frame();
  t.frame({40, 26}, true);
  t.frame({40, 26}, false);
  EXPECT_EQ(t.exit, EditorExit::Back);
  // The panel writes `exit` only on a click, so the earlier result would otherwise stay.
  t.exit = EditorExit::Stay;
  t.frame({1064 - 12 - 20, 26}, true);
  t.frame({1064 - 12 - 20, 26}, false);
  EXPECT_EQ(t.exit, EditorExit::Export);
}

TEST(PreviewHeader, AnotherAspectIsOneUndoStepTheSameOneNone) {
  PanelFrames f;
  auto editor = memory_editor();
  // The strip is the 600-point panel less 16 on each side and 44 high, so the clicks at y 74 hit
  // its middle.
  const ImRect strip(16, 52, 584, 96);
  auto click = [&](float x) {
    for (bool down : {false, true, false}) {
      f.ui().mouse({x, 74}, down);
      f.frame([&] {
        editor_panel("##preview", ImRect(0, 52, 600, 400), role::preview_backdrop(dark_palette()),
                     {0, 0, 0, 0}, false, 0, dark_palette(),
                     [&] { editor_preview_header(*editor, f.ui().icons(), dark_palette(), strip); });
      });
    }
  };
  // Five segments over 300 points from x 16: each about 60 wide.
  click(16 + 30);
  // The first segment is the aspect the edit already has.
  EXPECT_TRUE(editor->history.undo_steps().empty());
  EXPECT_EQ(editor->edit.aspect, Aspect::Source);
  // x 166, the middle of the third segment.
  click(16 + 2 * 60 + 30);
  EXPECT_EQ(editor->edit.aspect, Aspect::Vertical);
  EXPECT_EQ(editor->history.undo_steps().size(), 1u);
}

} // namespace
} // namespace tavlio::gui::testing
