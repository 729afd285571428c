/*
 * Checks the session's geometry, meters, texts and failure handling without drawing a frame.
 * Selections and handles are in points; recorded_area turns them into pixels by a scale that may
 * differ across and down, so ratios are converted as well. Most tests run a table through one
 * function, but the meter, flipped-corner and bar-placement tests carry state from step to step,
 * so the order of their rows matters. Only the failure tests touch the disk, in temporary folders.
 */
#include "gui/session/logic/session_logic.h"

#include "i18n/i18n.h"
#include "model/meta.h"
#include "testenv.h"

#include <bit>
#include <cmath>
#include <fstream>
#include <gtest/gtest.h>

using namespace tavlio;
using namespace tavlio::gui;
namespace fs = std::filesystem;

namespace {

std::string show(Rect b) {
  return "{" + std::to_string(b.min.x) + "," + std::to_string(b.min.y) + " - " + std::to_string(b.max.x) +
         "," + std::to_string(b.max.y) + "}";
}

// The edges come out of float sums and divisions, so they are compared with a small tolerance. The
// whole box goes into each message, because one wrong edge says little by itself.
void expect_near(Rect got, Rect want, const std::string& what) {
  EXPECT_NEAR(got.min.x, want.min.x, 1e-3) << what << ": " << show(got);
  EXPECT_NEAR(got.min.y, want.min.y, 1e-3) << what << ": " << show(got);
  EXPECT_NEAR(got.max.x, want.max.x, 1e-3) << what << ": " << show(got);
  EXPECT_NEAR(got.max.y, want.max.y, 1e-3) << what << ": " << show(got);
}

// Drags are clamped to this screen, so expected edges of 1000 and 600 come from here.
const Rect screen{{0, 0}, {1000, 600}};

} // namespace

// Top and bottom span the full width, and left and right only the height of the hole, so no spot
// is dimmed twice.
TEST(DimAround, FourRectanglesAroundTheHole) {
  const Rect o{{0, 0}, {100, 80}};
  struct Case {
    const char* what;
    Rect hole;
    std::array<Rect, 4> rects; // top, bottom, left, right
  } cases[] = {
      {"inside",
       {{20, 10}, {60, 50}},
       {{{{0, 0}, {100, 10}}, {{0, 50}, {100, 80}}, {{0, 10}, {20, 50}}, {{60, 10}, {100, 50}}}}},
      {"the whole box: nothing dimmed",
       o,
       {{{{0, 0}, {100, 0}}, {{0, 80}, {100, 80}}, {{0, 0}, {0, 80}}, {{100, 0}, {100, 80}}}}},
      {"reaching past three edges",
       {{-10, -10}, {50, 200}},
       {{{{0, 0}, {100, 0}}, {{0, 80}, {100, 80}}, {{0, 0}, {0, 80}}, {{50, 0}, {100, 80}}}}},
      {"below the box: all of it dimmed, nothing outside",
       {{10, 100}, {20, 120}},
       {{{{0, 0}, {100, 80}}, {{0, 80}, {100, 80}}, {{0, 80}, {10, 80}}, {{20, 80}, {100, 80}}}}},
  };
  // The hole is clamped to the box first. One lying below it shrinks to a line at 80, so the top
  // rectangle covers everything and the other three have no area. There are always four, some of
  // them empty.
  for (const auto& c : cases) {
    auto got = dim_rects(o, c.hole);
    for (int i = 0; i < 4; ++i)
      expect_near(got[i], c.rects[i], std::string(c.what) + " #" + std::to_string(i));
  }
}

// Handles are numbered clockwise from the top-left corner: even ones are corners, odd ones the
// middles of edges. DragMove keeps the pointer's offset from the selection's top-left corner, so
// the box doesn't jump when it is picked up.
TEST(AreaDrag, PressesPickAHandleWithin8PointsThenTheInsideThenANewArea) {
  const Rect sel{{100, 100}, {300, 200}};
  struct Case {
    std::optional<Rect> selection;
    Point press;
    AreaDrag drag;
  } cases[] = {
      {std::nullopt, {50, 50}, DragNew{{50, 50}}},
      {sel, {105, 105}, DragResize{0}},                          // 7.07 from the corner
      {sel, {106, 106}, DragMove{{6, 6}}},                       // 8.49: inside instead
      {sel, {300, 208}, DragResize{4}},                          // exactly 8
      {sel, {300, 209}, DragNew{{300, 209}}},                    // 9, outside
      {sel, {204, 100}, DragResize{1}},                          // top middle
      {sel, {100, 130}, DragMove{{0, 30}}},                      // on the edge counts as inside
      {sel, {200, 150}, DragMove{{100, 50}}},                    // centre
      {Rect{{100, 100}, {110, 110}}, {105, 100}, DragResize{0}}, // several in reach: the first
  };
  // In the last case the press is right on handle 1 and 5 points from handle 0, yet handle 0 is
  // taken: the first in reach wins, not the nearest. On the large box, (100, 130) is 20 points
  // from the closest handle and so moves it.
  for (const auto& c : cases)
    EXPECT_EQ(start_drag(c.selection, c.press), c.drag) << c.press.x << "," << c.press.y;
}

TEST(AreaDrag, UpdatesMoveResizeAndLockTheRatio) {
  const Rect sel{{100, 100}, {300, 200}};
  // 16:9 in pixels is 8:9 in points when each point is two pixels wide and one high, so a box 360
  // points wide has to be 405 high.
  const float sixteen_nine_wide_pixels = ratio_in_points(16.0f / 9.0f, {2, 1});
  struct Case {
    const char* what;
    AreaDrag drag;
    // Clamped to the screen before use: (1200, -50) acts as (1000, 0).
    Point pointer;
    std::optional<float> ratio;
    Rect want;
    // Dragging a corner past its opposite changes the handle in the drag itself, 0 to 4 and 2 to
    // 6. Edges never flip; they stop 16 points short of the other side.
    AreaDrag drag_after;
  } cases[] = {
      {"new", DragNew{{100, 100}}, {300, 250}, {}, {{100, 100}, {300, 250}}, DragNew{{100, 100}}},
      {"new backwards", DragNew{{300, 250}}, {100, 100}, {}, {{100, 100}, {300, 250}}, DragNew{{300, 250}}},
      {"new, pointer clamped",
       DragNew{{900, 500}},
       {1200, -50},
       {},
       {{900, 0}, {1000, 500}},
       DragNew{{900, 500}}},
      {"move stops at the edges",
       DragMove{{100, 50}},
       {950, 580},
       {},
       {{800, 500}, {1000, 600}},
       DragMove{{100, 50}}},
      {"move to the top-left",
       DragMove{{100, 50}},
       {-20, -20},
       {},
       {{0, 0}, {200, 100}},
       DragMove{{100, 50}}},
      {"left edge stops 16 before the right",
       DragResize{7},
       {350, 150},
       {},
       {{284, 100}, {300, 200}},
       DragResize{7}},
      {"top edge", DragResize{1}, {0, 500}, {}, {{100, 184}, {300, 200}}, DragResize{1}},
      {"right edge", DragResize{3}, {0, 0}, {}, {{100, 100}, {116, 200}}, DragResize{3}},
      {"bottom edge, pointer clamped", DragResize{5}, {0, -100}, {}, {{100, 100}, {300, 116}}, DragResize{5}},
      {"edges ignore the ratio", DragResize{3}, {500, 0}, 1.0f, {{100, 100}, {500, 200}}, DragResize{3}},
      {"corner past the opposite flips",
       DragResize{0},
       {400, 300},
       {},
       {{300, 200}, {400, 300}},
       DragResize{4}},
      {"top-right past bottom-left", DragResize{2}, {50, 250}, {}, {{50, 200}, {100, 250}}, DragResize{6}},
      {"corner 1:1", DragResize{4}, {400, 150}, 1.0f, {{100, 100}, {400, 400}}, DragResize{4}},
      {"new 16:9 in pixels, sx = 2, sy = 1",
       DragNew{{100, 100}},
       {460, 300},
       sixteen_nine_wide_pixels,
       {{100, 100}, {460, 505}},
       DragNew{{100, 100}}},
      {"locked upwards, not clamped",
       DragNew{{100, 100}},
       {460, 0},
       sixteen_nine_wide_pixels,
       {{100, -305}, {460, 100}},
       DragNew{{100, 100}}},
  };
  for (const auto& c : cases) {
    AreaDrag drag = c.drag;
    // A moved box keeps its size and stops at the screen: 950 - 100 would put its left edge at
    // 850, but at 200 wide it may go no further than 800. A locked ratio may carry a box off the
    // screen, as with the top at 100 - 405 = -305.
    expect_near(drag_selection(drag, sel, c.pointer, screen, c.ratio), c.want, c.what);
    EXPECT_EQ(drag, c.drag_after) << c.what;
  }
}

// The box and the drag are both fed back at each step, so the handle must change whenever the box
// flips. At (400, 300) handle 0 becomes 4, and at (50, 50) it turns back, with (300, 200) fixed
// throughout.
TEST(AreaDrag, AFlippedCornerKeepsTheOppositeCornerForTheRestOfTheDrag) {
  std::optional<Rect> sel = Rect{{100, 100}, {300, 200}};
  AreaDrag drag = start_drag(sel, {100, 100});
  ASSERT_EQ(drag, AreaDrag(DragResize{0}));
  for (Point p : {Point{200, 150}, Point{400, 300}, Point{350, 250}, Point{50, 50}})
    sel = drag_selection(drag, sel, p, screen, std::nullopt);
  expect_near(*sel, {{50, 50}, {300, 200}}, "back past the fixed corner");
}

TEST(AreaDrag, RatioChoicesFitInsideTheSelectionAndTheScreen) {
  struct Case {
    const char* what;
    Rect selection;
    float ratio_points;
    Rect want;
  } cases[] = {
      {"1:1 of 400 x 200", {{100, 100}, {500, 300}}, 1, {{200, 100}, {400, 300}}},
      {"16:9 of a square", {{100, 100}, {500, 500}}, 16.0f / 9, {{100, 187.5}, {500, 412.5}}},
      {"9:16 of a wide box", {{0, 0}, {400, 200}}, 9.0f / 16, {{143.75, 0}, {256.25, 200}}},
      {"a locked box beyond the top comes back",
       {{100, -305}, {460, 100}},
       360.0f / 405,
       {{100, 0}, {460, 405}}},
      {"larger than the screen keeps to its top-left", {{-50, -50}, {1550, 850}}, 2, {{0, 0}, {1600, 800}}},
  };
  // The last row keeps its 1600 x 800 although the screen is smaller: a box that can't fit is put
  // at the top-left and not shrunk.
  for (const auto& c : cases)
    expect_near(fit_ratio(c.selection, c.ratio_points, screen), c.want, c.what);
  // A ratio of pixels turns into points by the scale.
  EXPECT_FLOAT_EQ(ratio_in_points(16.0f / 9, {2, 1}), 8.0f / 9);
  // Equal scales cancel out, whatever their size.
  EXPECT_FLOAT_EQ(ratio_in_points(1, {1.5f, 1.5f}), 1);
}

// The area counts from the screen's own corner, so a selection at 110 on a screen starting at 100
// gives 20 at scale 2. A width of 100.4 points at 1.5 is 150.6 pixels: 150 recorded, 151 on the
// label.
TEST(AreaDrag, RecordedRectangleIsTruncatedAndSaturatedWhileTheLabelRounds) {
  struct Case {
    const char* what;
    Rect selection;
    Rect screen;
    PixelScale scale;
    std::optional<Area> area;
    std::string label;
  } cases[] = {
      {"label rounds, area truncates",
       {{10.6f, 20.9f}, {111, 71}},
       screen,
       {1.5f, 1.5f},
       Area{15, 31, 150, 75},
       "151 × 75"},
      {"offset screen",
       {{110, 60}, {210, 160}},
       {{100, 50}, {1100, 650}},
       {2, 2},
       Area{20, 20, 200, 200},
       "200 × 200"},
      {"16 x 16 pixels is enough", {{0, 0}, {8, 8}}, screen, {2, 2}, Area{0, 0, 16, 16}, "16 × 16"},
      {"15.9 pixels is not", {{0, 0}, {7.95f, 100}}, screen, {2, 2}, std::nullopt, "16 × 200"},
      {"an empty click", {{50, 50}, {50, 50}}, screen, {1, 1}, std::nullopt, "0 × 0"},
      {"beyond 32 bits saturates",
       {{-2e9f, 0}, {2e9f, 100}},
       screen,
       {2, 1},
       Area{INT32_MIN, 0, INT32_MAX, 100},
       "8000000000 × 100"},
      {"not a number gives 0",
       {{10, 10}, {110, 110}},
       {{NAN, 0}, {1000, 600}},
       {1, 1},
       Area{0, 10, 100, 100},
       "100 × 100"},
  };
  for (const auto& c : cases) {
    // The minimum of 16 pixels is tested before rounding, so 7.95 points at scale 2 are refused as
    // 15.9 even though the label reads 16. Values beyond 32 bits stop at the limits, and a
    // coordinate that is not a number becomes 0.
    EXPECT_EQ(recorded_area(c.selection, c.screen, c.scale), c.area) << c.what;
    EXPECT_EQ(size_label(c.selection, c.scale), c.label) << c.what;
  }
  // 16:9 with sx different from sy: the pixels are 16:9.
  AreaDrag drag = DragNew{{100, 100}};
  // The 360 x 405 points become 720 x 405 pixels, which is 16:9 again, so the lock holds in what
  // is recorded.
  Rect sel = drag_selection(drag, std::nullopt, {460, 300}, screen, ratio_in_points(16.0f / 9, {2, 1}));
  auto area = recorded_area(sel, screen, {2, 1});
  ASSERT_TRUE(area);
  EXPECT_EQ(*area, (Area{200, 100, 720, 405}));
}

// The cursor follows the same 8-point reach and the same order as a press, so (200, 205) still
// shows a resize while standing just outside the box. Opposite corners share a cursor, and without
// a pointer it is the crosshair.
TEST(AreaDrag, CursorShowsWhatAPressWouldDo) {
  const Rect sel{{100, 100}, {300, 200}};
  struct Case {
    std::optional<Rect> selection;
    std::optional<Point> pointer;
    AreaCursor cursor;
  } cases[] = {
      {sel, Point{100, 100}, AreaCursor::ResizeNwSe},
      {sel, Point{300, 200}, AreaCursor::ResizeNwSe},
      {sel, Point{300, 100}, AreaCursor::ResizeNeSw},
      {sel, Point{100, 200}, AreaCursor::ResizeNeSw},
      {sel, Point{200, 100}, AreaCursor::ResizeNs},
      {sel, Point{200, 205}, AreaCursor::ResizeNs},
      {sel, Point{95, 150}, AreaCursor::ResizeEw},
      {sel, Point{300, 150}, AreaCursor::ResizeEw},
      {sel, Point{200, 150}, AreaCursor::Move},
      {sel, Point{500, 500}, AreaCursor::Crosshair},
      {std::nullopt, Point{200, 150}, AreaCursor::Crosshair},
      {sel, std::nullopt, AreaCursor::Crosshair},
  };
  for (const auto& c : cases)
    EXPECT_EQ(area_cursor(c.selection, c.pointer), c.cursor)
        << (c.pointer ? c.pointer->x : -1) << "," << (c.pointer ? c.pointer->y : -1);
}

// The bar goes 22 below the selection and is centred on it: 950 - 470 / 2 = 715. Without room
// there it goes 16 above, 900 - 16 - 48 = 836, and if neither fits, 12 from the top of the screen.
TEST(AreaDrag, ToolBarAndLabelStayOnTheScreen) {
  const Rect s{{0, 0}, {1920, 1080}};
  struct Case {
    const char* what;
    Rect screen, selection;
    Point bar;
  } cases[] = {
      {"below, centred", s, {{800, 400}, {1100, 600}}, {715, 622}},
      {"left margin", s, {{0, 100}, {100, 200}}, {12, 222}},
      {"right margin", s, {{1820, 100}, {1920, 200}}, {1438, 222}},
      {"above when the bottom is near", s, {{800, 900}, {1100, 1080}}, {715, 836}},
      {"whole screen: 12 from the top", s, s, {725, 12}},
      {"narrow screen keeps the left margin", {{0, 0}, {400, 300}}, {{50, 50}, {150, 100}}, {12, 122}},
  };
  // The side margins are 12, so the right limit is 1920 - 12 - 470 = 1438. On a screen narrower
  // than the bar that limit is negative and the left margin wins.
  for (const auto& c : cases) {
    Rect bar = toolbar_box(c.selection, c.screen);
    EXPECT_EQ(bar.min, c.bar) << c.what << ": " << show(bar);
    EXPECT_EQ(bar.width(), 470) << c.what;
    EXPECT_EQ(bar.height(), 48) << c.what;
  }
  // The label sits 32 above the selection. With the top at 20 that would leave the screen, so it
  // moves inside the box, 8 in from both edges.
  EXPECT_EQ(size_label_corner({{100, 100}, {300, 200}}, s), (Point{100, 68}));
  EXPECT_EQ(size_label_corner({{100, 20}, {300, 200}}, s), (Point{108, 28}));
}

// The level is 1 + dB / 60, kept between 0 and 1: 0.0316 is about -30 dB and gives 0.5. Zero,
// negative and NaN peaks have no usable logarithm and give 0.
TEST(Meters, LevelsOnASixtyDecibelScale) {
  struct Case {
    float peak, level;
  } cases[] = {{1.0f, 1.0f}, {0.001f, 0.0f}, {0.0316f, 0.5f}, {0.0f, 0.0f},    {-0.5f, 0.0f},
               {NAN, 0.0f},  {2.0f, 1.0f},   {1e-9f, 0.0f},   {INFINITY, 1.0f}};
  for (const auto& c : cases)
    EXPECT_NEAR(meter_level(c.peak), c.level, 1e-3) << c.peak;
}

// One meter runs through all the steps. A frame shows the larger of the new level and 0.6 of what
// was shown before, so 0.5 replaces the falling 0.216 at once and then drops to 0.3.
TEST(Meters, FallByFortyPercentAFrameAndJumpUp) {
  RecorderState recorder;
  MeterState meter{true, 0};
  bool heard = false;
  struct Step {
    float peak;
    float shown;
  } steps[] = {{1.0f, 1.0f}, {0, 0.6f}, {0, 0.36f}, {0, 0.216f}, {0.0316f, 0.5f}, {0, 0.3f}};
  for (const auto& s : steps) {
    // Levels are atomics holding the bits of a float, so a peak has to be stored by bit_cast; a
    // plain assignment would convert the number instead.
    recorder.levels[1] = std::bit_cast<uint32_t>(s.peak);
    EXPECT_NEAR(update_meter(meter, 1, recorder, heard).shown, s.shown, 1e-3);
    EXPECT_EQ(recorder.levels[1].load(), 0u); // taken
  }
  EXPECT_FALSE(heard); // the computer's sound never counts as the microphone
}

// Times are in 100 ns units, so the warning starts at exactly 50,000,000. A peak of 0.003 counts
// as sound and 0.0029 does not. Once heard is set it stays set, which keeps the last step quiet.
TEST(Meters, MicrophoneWarnsAfterFiveSecondsWithoutSoundUntilHeard) {
  RecorderState recorder;
  MeterState mic{true, 0};
  bool heard = false;
  struct Step {
    int64_t now;
    float peak;
    bool warning;
  } steps[] = {
      {0, 0, false},
      {49'999'999, 0.0029f, false},
      {50'000'000, 0, true},
      {60'000'000, 0.0029f, true},
      {61'000'000, 0.003f, false},
      {600'000'000, 0, false}, // never again
  };
  for (const auto& s : steps) {
    recorder.now = s.now;
    recorder.levels[0] = std::bit_cast<uint32_t>(s.peak);
    EXPECT_EQ(update_meter(mic, 0, recorder, heard).warning, s.warning) << s.now;
  }
  EXPECT_TRUE(heard);
  // The computer-sound meter never warns.
  bool unheard = false;
  // The recorder still stands at 60 seconds and unheard is false, so the microphone would warn
  // here; only the index of the meter makes the difference.
  MeterState sound{true, 0};
  EXPECT_FALSE(update_meter(sound, 1, recorder, unheard).warning);
}

TEST(Meters, InjectedLevelsOnlyRaiseThePeak) {
  std::atomic<uint32_t> level{std::bit_cast<uint32_t>(0.5f)};
  // Lower, negative and NaN values must leave the stored peak alone. Taking it puts 0 back, so a
  // peak is shown by one frame only.
  for (float v : {0.3f, -1.0f, NAN})
    raise_peak(level, v);
  EXPECT_EQ(std::bit_cast<float>(level.load()), 0.5f);
  raise_peak(level, 0.8f);
  EXPECT_EQ(take_peak(level), 0.8f);
  EXPECT_EQ(take_peak(level), 0.0f);
}

// The running timer counts in 100 ns units and the saved length in microseconds, so 61,500,000 as
// a saved length is 61.5 seconds. Both cut off the fraction, let minutes run past 59 without
// hours, and the timer shows a negative time as 0:00.
TEST(BarTexts, TimersInMinutesAndSeconds) {
  struct Case {
    int64_t value;
    const char* text;
  } recording[] = {{0, "0:00"},
                   {9'999'999, "0:00"},
                   {10'000'000, "0:01"},
                   {5'999'999'999, "9:59"},
                   {36'000'000'000, "60:00"},
                   {-5, "0:00"}},
    saved[] = {{61'500'000, "1:01"}, {0, "0:00"}, {3'600'000'000, "60:00"}, {59'999'999, "0:59"}};
  for (const auto& c : recording)
    EXPECT_EQ(timer_text(c.value), c.text) << c.value;
  for (const auto& c : saved)
    EXPECT_EQ(duration_text(c.value), c.text) << c.value;
}

TEST(BarTexts, FailureDetailIsTheFirstLineCutTo80Characters) {
  const std::string fallback = "The recorder stopped unexpectedly.";
  std::string e_acute;
  // Each of these characters takes two bytes, so 80 of them are 160 bytes; a cut at 80 bytes would
  // keep only 40.
  for (int i = 0; i < 100; ++i)
    e_acute += "é";
  struct Case {
    std::string message, detail;
  } cases[] = {
      {"create the recording folder: Permission denied", "create the recording folder: Permission denied"},
      {"disk full\nwhile writing screen.mp4", "disk full"},
      {"line\r\nnext", "line"},
      {"", fallback},
      {"\nsecond line", fallback},
      {"\r\nsecond line", fallback},
      {std::string(100, 'a'), std::string(80, 'a')},
      {e_acute, e_acute.substr(0, 160)}, // characters, not bytes
  };
  // Only the first line counts, without its carriage return. If it is empty the fixed sentence is
  // used, even when a second line has text.
  for (const auto& c : cases)
    EXPECT_EQ(failure_detail(c.message), c.detail) << c.message;
}

TEST(Countdown, LengthNumberAndRing) {
  // The length is held between 1 and 10 seconds, so 0 still counts down once.
  EXPECT_EQ(countdown_length(0), 1u);
  EXPECT_EQ(countdown_length(3), 3u);
  EXPECT_EQ(countdown_length(25), 10u);
  struct Case {
    double left;
    uint32_t seconds, number;
    float sweep;
  } cases[] = {{2.4, 3, 3, 0.8f}, {0.2, 3, 1, 0.2f / 3}, {3.0, 3, 3, 1.0f},
               {0.0, 3, 1, 0.0f}, {-1.0, 3, 1, 0.0f},    {5.0, 3, 5, 1.0f}};
  for (const auto& c : cases) {
    // The number is the time left rounded up and at least 1, so 2.4 shows 3 and 0 still shows 1.
    // It isn't limited by the length: 5 seconds left of 3 show 5, while the ring stops at a full
    // turn.
    EXPECT_EQ(countdown_number(c.left), c.number) << c.left;
    EXPECT_NEAR(countdown_sweep(c.left, c.seconds), c.sweep, 1e-6) << c.left;
  }
}

// Being saved takes a readable meta.json with a duration above zero; complete may be false. An
// unsaved folder is removed with its partial video, but only if this session made it.
TEST(FailedRecording, KeptOnlyWithRecordedTime) {
  struct Case {
    const char* what;
    std::optional<std::string> meta; // the folder's "meta.json"
    bool owned;
    bool saved;
    bool folder_stays;
    std::string detail;
  } cases[] = {
      {"61.5 s recorded",
       [] {
         Meta m;
         m.duration_us = 61'500'000;
         m.complete = false;
         return serialize_meta(m);
       }(),
       true, true, true, "1:01 was saved."},
      {"no meta.json", std::nullopt, true, false, false, "disk full"},
      {"zero duration", serialize_meta(Meta{}), true, false, false, "disk full"},
      {"invalid meta.json", std::string("{\"version\": "), true, false, false, "disk full"},
      {"a folder this session did not make stays", std::nullopt, false, false, true, "disk full"},
  };
  for (const auto& c : cases) {
    testenv::TempDir dir;
    const auto folder = dir / "rec.tavlio";
    fs::create_directories(folder);
    std::ofstream(folder / "segment-0.mp4") << "partial";
    if (c.meta) std::ofstream(folder / "meta.json") << *c.meta;
    // The message is kept whole in Ended; the cut to its first line happens in failure_texts.
    Ended ended = settle_failed_recording(folder, "disk full\nat frame 12", c.owned);
    EXPECT_EQ(ended.saved, c.saved) << c.what;
    EXPECT_EQ(ended.message, "disk full\nat frame 12") << c.what;
    EXPECT_EQ(fs::exists(folder), c.folder_stays) << c.what;
    EXPECT_EQ(failure_texts(ended).detail, c.detail) << c.what;
    EXPECT_EQ(failure_texts(ended).headline,
              c.saved ? "Recording stopped unexpectedly." : "Nothing was recorded.")
        << c.what;
  }
  // A folder already gone is no trouble.
  testenv::TempDir dir;
  Ended gone = settle_failed_recording(dir / "never-made", "", true);
  EXPECT_FALSE(gone.saved);
  EXPECT_EQ(failure_texts(gone).detail, "The recorder stopped unexpectedly.");
}

TEST(BarTexts, EveryTextIsTranslated) {
  // The language is shared by the whole process, and the texts below are made while it is German.
  // The checks in between are EXPECTs, which don't leave the test, so English is set again for
  // whatever runs after this.
  set_current_language(Lang::De);
  Ended saved{true, 61'500'000, ""}, lost{false, 0, ""};
  const std::pair<std::string, std::string> texts[] = {
      {std::string(meter_tooltip(0, true)), "No sound from the microphone yet"},
      {std::string(meter_tooltip(0, false)), "Microphone"},
      {std::string(meter_tooltip(1, false)), "Computer sound"},
      {failure_texts(saved).headline, "Recording stopped unexpectedly."},
      {failure_texts(saved).detail, "1:01 was saved."},
      {failure_texts(lost).headline, "Nothing was recorded."},
      {failure_texts(lost).detail, "The recorder stopped unexpectedly."},
      {discard_question(610'000'000), "Throw away this 1:01 recording?"},
  };
  for (const auto& [german, english] : texts) {
    EXPECT_NE(german, english);
    EXPECT_FALSE(german.empty()) << english;
  }
  // 610,000,000 units of 100 ns are 61 seconds. The time has to survive translation, so a German
  // text that lost its placeholder fails here.
  EXPECT_NE(discard_question(610'000'000).find("1:01"), std::string::npos);
  set_current_language(Lang::En);
  EXPECT_EQ(discard_question(610'000'000), "Throw away this 1:01 recording?");
}

TEST(WindowShapes, CountdownHoleAndBarPlacement) {
  // The area becomes fractions of the still, 480 / 1920 = 0.25 and (480 + 960) / 1920 = 0.75, so
  // the hole fits a window of another size: a quarter of 1280 is 320.
  const Rect uv = still_area({480, 270, 960, 540}, 1920, 1080);
  expect_near(uv, {{0.25f, 0.25f}, {0.75f, 0.75f}}, "still area");
  expect_near(hole_in(uv, {{0, 0}, {1280, 720}}), {{320, 180}, {960, 540}}, "hole in points");

  // Starts at 0, which marks the first frame, and holds the last width asked for. The steps share
  // it, so each is judged against the one before.
  float bar_width = 0;
  struct Step {
    float cursor_x;
    std::optional<float> monitor;
    std::optional<BarPlacement> placement;
  } steps[] = {
      {300, 1280.0f, BarPlacement{true, 302, 489, 12}},       // the first frame: borders off, on top
      {300.4f, 1280.0f, std::nullopt},                        // under half a point: left alone
      {320, std::nullopt, BarPlacement{false, 322, 799, 12}}, // 1920 when the monitor is unknown
      {50, 1280.0f, BarPlacement{false, 120, 580, 12}},       // at least 120 wide
      {50, 1280.0f, std::nullopt},
  };
  for (const auto& s : steps)
    EXPECT_EQ(place_bar(bar_width, s.cursor_x + 10, 10, s.monitor), s.placement) << s.cursor_x;
  EXPECT_EQ(bar_width, 120);
}
