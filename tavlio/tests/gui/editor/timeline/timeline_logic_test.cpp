// The timeline's geometry, hit test, wheel and drags, checked as plain
// functions over a widget laid out in a known rectangle: content from x 36
// to 1036 (1000 points), the lanes at fixed heights.
#include "gui/editor/timeline.h"

#include <gtest/gtest.h>

namespace tavlio::gui {
namespace {

// Checks the timeline's maths without drawing a window. A Fixture holds the edit, the view state
// and a duration, and its geometry() rebuilds the layout from all three, so a test that changes
// one of them asks for the geometry again. Drag builds on Fixture and plays a whole press, move
// and release, writing each step back into the edit. With the default 10 s recording one second is
// 100 points, so time t lies at x = 36 + 100 t; the drag tests use 20 s and 50 points a second.
constexpr int64_t kSecond = 1'000'000;
const ImRect kRect(0, 0, 1064, kTimelineHeight);

Zoom zoom(double a, double b, bool automatic = false) {
  Zoom z;
  z.span = {int64_t(a * kSecond), int64_t(b * kSecond)};
  z.automatic = automatic;
  return z;
}
// Every field but the span keeps its value-initialized default, so one helper serves captions,
// texts, highlights and redactions alike.
template <typename T> T item(double a, double b) {
  T t{};
  t.span = {int64_t(a * kSecond), int64_t(b * kSecond)};
  return t;
}

struct Fixture {
  Edit edit;
  TimelineView view;
  int64_t duration = 10 * kSecond;
  // The view's start is clamped on every call, so a test that sets or scrolls view_start out of
  // range reads back the corrected value afterwards.
  TimelineGeometry geometry() {
    TimelineGeometry g = timeline_geometry(kRect, edit, duration, view);
    clamp_view_start(view, g);
    return g;
  }
  // Geometry and clip segments are rebuilt for each point, so an edit changed between two hits
  // takes effect at once.
  TimelineHit hit(float x, float y) {
    const TimelineGeometry g = geometry();
    return timeline_hit(g, edit, clip_segments(edit, duration), {x, y});
  }
};

// Lane middles: clip 52, zoom 91, then the optional lanes 26 apart from 117.
constexpr float kClipY = 52, kZoomY = 91;

TEST(TimelineGeometry, FitFillsTheContentAndTheLanesFollowTheEdit) {
  Fixture f;
  TimelineGeometry g = f.geometry();
  EXPECT_FLOAT_EQ(g.fit, 100);
  EXPECT_FLOAT_EQ(f.view.fit, 100);
  EXPECT_FLOAT_EQ(g.x_of(0), 36);
  EXPECT_FLOAT_EQ(g.x_of(f.duration), 1036);
  // x 536 is 500 points into the content, and 500 / 100 gives 5 s. Points outside the content
  // clamp to the recording's two ends instead of running past them.
  EXPECT_EQ(g.time_at(536), 5 * kSecond);
  EXPECT_EQ(g.time_at(-50), 0);
  EXPECT_EQ(g.time_at(5000), f.duration);
  EXPECT_FALSE(g.text || g.caption || g.hidden);
  // One caption adds its lane straight under the zoom lane; a text item
  // comes first and pushes it down by 26.
  f.edit.captions.push_back(item<Caption>(1, 2));
  // The optional lanes are part of the geometry, so the old `g` would still have no caption lane
  // after the push.
  g = f.geometry();
  ASSERT_TRUE(g.caption);
  EXPECT_FLOAT_EQ(g.caption->Min.y, 106);
  f.edit.texts.push_back(item<TextItem>(1, 2));
  f.edit.redactions.push_back(item<Redaction>(1, 2));
  g = f.geometry();
  EXPECT_FLOAT_EQ(g.text->Min.y, 106);
  EXPECT_FLOAT_EQ(g.caption->Min.y, 132);
  EXPECT_FLOAT_EQ(g.hidden->Min.y, 158);
  // With all three optional lanes present the lowest one must still fit into the fixed height.
  EXPECT_LE(g.hidden->Max.y, kTimelineHeight);
}

// The step between labels picks their form: a step below one second adds tenths, so 0 and 500'000
// read "0:00.0" and "0:00.5" instead of "0:00" twice. Minutes run on past the hour ("60:00"), and
// a time just below zero reads as zero.
TEST(TimelineRuler, LabelsNeverRepeatATime) {
  struct Case {
    int64_t t, major;
    const char* label;
  } cases[] = {
      {0, 500'000, "0:00.0"},          {500'000, 500'000, "0:00.5"},          {1'000'000, 500'000, "0:01.0"},
      {59'500'000, 500'000, "0:59.5"}, {60'000'000, 500'000, "1:00.0"},       {0, 1'000'000, "0:00"},
      {59'000'000, 1'000'000, "0:59"}, {3'600'000'000, 600'000'000, "60:00"}, {-1, 2'000'000, "0:00"}};
  for (const auto& c : cases)
    EXPECT_EQ(ruler_label(c.t, c.major), c.label) << c.t << " " << c.major;
}

// A length of zero would make the fitted scale a division by zero. Taken as 1 µs it gives 1000
// points / 0.000001 s = 1e9 points a second. x 900 is then 864 points or 0.864 µs in, which comes
// back as 0, and the middle of the clip lane holds nothing to grab.
TEST(TimelineGeometry, AZeroLengthRecordingCountsAsOneMicrosecond) {
  Fixture f;
  f.duration = 0;
  f.view.view_start = 5 * kSecond;
  const TimelineGeometry g = f.geometry();
  EXPECT_FLOAT_EQ(g.fit, 1000.0f * 1e6f);
  EXPECT_EQ(f.view.view_start, 0);
  EXPECT_EQ(g.time_at(900), 0);
  EXPECT_EQ(timeline_hit(g, f.edit, clip_segments(f.edit, 0), {500, kClipY}).handle, kHandleNone);
}

TEST(TimelineHitTest, PointsAgainstItemsAndLanes) {
  Fixture f;
  // Zoom 2–4 s (x 236–436), a later overlapping zoom 3–6 s, a highlight 5–8 s.
  f.edit.zooms = {zoom(2, 4), zoom(3, 6)};
  // The highlight spans x 536–836, so the second zoom (336–636) covers its first 100 points and
  // both compete there.
  f.edit.highlights = {item<Highlight>(5, 8)};
  f.edit.splits = {5 * kSecond};
  f.edit.captions = {item<Caption>(1, 3), item<Caption>(2, 4)};
  f.edit.redactions = {item<Redaction>(1, 3), item<Redaction>(2, 4)};
  // Lane middles: the caption lane starts at 106 with its middle 11 lower, and the hidden lane
  // follows 26 further down.
  const float caption_y = 117, hidden_y = 143;
  struct Case {
    const char* what;
    float x, y;
    TimelineHit want;
  };
  // The numbers pin the grab margins and the order of overlapping items. A zoom starting at 236 is
  // still grabbed at 233 but not at 232, while a highlight ending at 836 has no margin and is
  // missed at 837. At 637, one point past the second zoom's end, the zoom's margin wins over the
  // highlight beneath. Where two items overlap, the later zoom or hidden area is hit, but the
  // earlier caption. Index -1 on the clip track stands for the trim, not for a clip.
  const Case cases[] = {
      {"zoom body", 280, kZoomY, {0, kTrackZoom, kHandleBody}},
      {"zoom start edge inside", 241, kZoomY, {0, kTrackZoom, kHandleStart}},
      {"zoom margin before the start", 233, kZoomY, {0, kTrackZoom, kHandleStart}},
      {"past the zoom margin", 232, kZoomY, {}},
      {"later of two zooms", 380, kZoomY, {1, kTrackZoom, kHandleBody}},
      {"later zoom's end edge", 630, kZoomY, {1, kTrackZoom, kHandleEnd}},
      {"zoom over the highlight", 637, kZoomY, {1, kTrackZoom, kHandleEnd}},
      {"highlight without margin", 700, kZoomY, {0, kTrackHighlight, kHandleBody}},
      {"highlight end", 836, kZoomY, {0, kTrackHighlight, kHandleEnd}},
      {"just past the highlight", 837, kZoomY, {}},
      {"trim start without a trim", 40, kClipY, {-1, kTrackClip, kHandleStart}},
      {"trim end without a trim", 1030, kClipY, {-1, kTrackClip, kHandleEnd}},
      {"first clip", 300, kClipY, {0, kTrackClip, kHandleBody}},
      {"second clip", 700, kClipY, {1, kTrackClip, kHandleBody}},
      {"earlier of two captions", 280, caption_y, {0, kTrackCaption, kHandleBody}},
      {"second caption alone", 400, caption_y, {1, kTrackCaption, kHandleBody}},
      {"later of two hidden areas", 280, hidden_y, {1, kTrackHidden, kHandleBody}},
      {"the ruler", 300, 10, {}},
      {"left of the content", 30, kZoomY, {}},
      {"below every lane", 300, 200, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(f.hit(c.x, c.y), c.want) << c.what;
  // Without captions their lane is gone: the same point hits the hidden
  // areas, which moved up into it.
  f.edit.captions.clear();
  EXPECT_EQ(f.hit(280, caption_y), (TimelineHit{1, kTrackHidden, kHandleBody}));
  // A set trim moves the handles with it.
  f.edit.trim = Span{2 * kSecond, 8 * kSecond};
  EXPECT_EQ(f.hit(240, kClipY), (TimelineHit{-1, kTrackClip, kHandleStart}));
  EXPECT_EQ(f.hit(830, kClipY), (TimelineHit{-1, kTrackClip, kHandleEnd}));
  // With the trim starting at x 236, the old handle position at 40 is outside it and hits neither
  // handle nor clip.
  EXPECT_EQ(f.hit(40, kClipY), (TimelineHit{}));
}

TEST(TimelineWheel, CtrlZoomKeepsTheTimeUnderThePointerWithinItsClamps) {
  struct Case {
    float pointer_x, factor;
    std::optional<float> zoom_before;
    int64_t start_before;
  };
  // The first row traced: x 536 shows 5 s, the scale goes from 100 to 200, and the view must start
  // at 5 - 500 / 200 = 2.5 s to keep it there. The last two rows push the scale beyond the upper
  // and the lower clamp.
  const Case cases[] = {
      {536, 2, std::nullopt, 0},        {100, 1.25f, std::nullopt, 0}, {900, 4, 300.0f, 2 * kSecond},
      {300, 0.5f, 300.0f, 1 * kSecond}, {700, 1000, 500.0f, 0},        {400, 0.001f, 1500.0f, 4 * kSecond},
  };
  for (const Case& c : cases) {
    Fixture f;
    f.view.zoom = c.zoom_before;
    f.view.view_start = c.start_before;
    TimelineGeometry g = f.geometry();
    // Has to be read before the wheel call, which changes the view.
    const int64_t under = g.time_at(c.pointer_x);
    timeline_wheel(f.view, g, c.factor, {0, 0}, ImVec2(c.pointer_x, kClipY), 0);
    // Zooming from the fitted state (nullopt) must leave an explicit zoom behind; the lines below
    // dereference it.
    ASSERT_TRUE(f.view.zoom);
    EXPECT_LE(*f.view.zoom, kTimelineMaxZoom);
    EXPECT_GE(*f.view.zoom, g.fit);
    g = f.geometry();
    // An unset zoom counts as the fitted 100 points a second, which is also the lower clamp: 1500
    // * 0.001 = 1.5 ends at 100.
    const float expect_pps = std::clamp(c.zoom_before.value_or(100) * c.factor, 100.0f, kTimelineMaxZoom);
    EXPECT_NEAR(g.pps, expect_pps, 1e-3) << c.factor;
    // Unless the clamp of the scroll moved it, the time stays under the pointer.
    if (f.view.view_start > 0 && f.view.view_start + g.visible < f.duration) {
      // The tolerance is one point expressed in microseconds at the new scale.
      EXPECT_NEAR(double(g.time_at(c.pointer_x)), double(under), 1e6 / g.pps) << c.pointer_x;
    }
  }
  // Without a pointer the playhead is the anchor, at the content's middle.
  Fixture f;
  TimelineGeometry g = f.geometry();
  // The playhead at 3 s was drawn at x 336. At 400 points a second the view has to start at 3 -
  // 500 / 400 = 1.75 s to bring it to x 536.
  timeline_wheel(f.view, g, 4, {0, 0}, std::nullopt, 3 * kSecond);
  g = f.geometry();
  EXPECT_NEAR(double(g.time_at(536)), 3e6, 1e6 / g.pps);
}

// Vertical and horizontal wheel amounts both move the view along time, and negative ones move it
// later. The last possible start is the duration less the visible part, 10 - 2.5 = 7.5 s.
TEST(TimelineWheel, ScrollMovesTheViewAndStopsAtBothEnds) {
  Fixture f;
  f.view.zoom = 400; // 2.5 s visible of 10 s
  TimelineGeometry g = f.geometry();
  timeline_wheel(f.view, g, 1, {0, -200}, ImVec2(500, kClipY), 0);
  g = f.geometry();
  EXPECT_EQ(f.view.view_start, 500'000); // 200 points at 400 px/s
  timeline_wheel(f.view, g, 1, {-100000, 0}, ImVec2(500, kClipY), 0);
  g = f.geometry();
  EXPECT_EQ(f.view.view_start, 7'500'000); // the last visible stretch
  timeline_wheel(f.view, g, 1, {0, 100000}, ImVec2(500, kClipY), 0);
  g = f.geometry();
  EXPECT_EQ(f.view.view_start, 0);
}

// Here the fitted scale, normally the lower clamp, lies above the upper one. The fit wins, so the
// recording still fills the content exactly from 36 to 1036.
TEST(TimelineWheel, AFittedScaleAboveTheLargestZoomStaysFitted) {
  Fixture f;
  f.duration = 100'000; // 0.1 s over 1000 points: 10,000 px/s
  TimelineGeometry g = f.geometry();
  timeline_wheel(f.view, g, 2, {0, 0}, ImVec2(500, kClipY), 0);
  g = f.geometry();
  EXPECT_FLOAT_EQ(g.pps, g.fit);
  EXPECT_EQ(f.view.view_start, 0);
  EXPECT_FLOAT_EQ(g.x_of(f.duration), 1036);
}

// A drag over the fixture's 20 s recording (50 px/s): pressed at `press`,
// moved to `to`; returns the seek times of the drag's frames.
struct Drag {
  Fixture f;
  Selection selection;
  Drag() { f.duration = 20 * kSecond; }
  std::optional<int64_t> run(ImVec2 press, float to) {
    // Taken once at the press and used for every frame, so the scale stays the same while the edit
    // changes under the drag.
    const TimelineGeometry g = f.geometry();
    timeline_drag_start(f.view, g, f.edit, clip_segments(f.edit, f.duration), selection, press);
    std::optional<int64_t> seek;
    // Several frames on the way, each from the remembered span.
    auto frame = [&](float x) {
      const TimelineDragStep step = timeline_drag(f.view, g, x);
      // timeline_drag only proposes a span; the caller writes it into the edit. The trim goes this
      // way too, under the clip track.
      if (step.move) set_item_span(f.edit, step.move->track, step.move->index, step.move->span);
      // Overwritten in each frame, so run() returns what the last frame asked for, or nullopt if
      // that frame left the playhead alone.
      seek = step.seek;
    };
    // Moves at most 37 points a frame in either direction; the last step is the exact remainder,
    // so x lands on `to` and the loop ends.
    for (float x = press.x; x != to; x += std::clamp(to - x, -37.0f, 37.0f))
      frame(x);
    // The loop stops before drawing `to` itself. When press and target are the same point this is
    // the drag's only frame.
    frame(to);
    timeline_drag_stop(f.view);
    return seek;
  }
};

TEST(TimelineDrag, EdgesKeepAFifthOfASecondAndStayInsideTheRecording) {
  // Zoom 10.0–11.0 s lies at x 536–586.
  struct Case {
    const char* what;
    float press, to;
    Span want;
  };
  // Edges move by the pointer's distance, not to its position: 537 to 562 is 25 points or 0.5 s,
  // so the start goes from 10.0 to 10.5 s. The start edge stops at 11.0 - 0.2 = 10.8 s, and a body
  // drag keeps the 1 s length at both ends.
  const Case cases[] = {
      {"start edge far right", 537, 900, {10'800'000, 11'000'000}},
      {"start edge far left", 537, -400, {0, 11'000'000}},
      {"start edge a little", 537, 562, {10'500'000, 11'000'000}},
      {"end edge far left", 585, 100, {10'000'000, 10'200'000}},
      {"end edge past the end", 585, 2000, {10'000'000, 20'000'000}},
      {"body to the end", 560, 2000, {19'000'000, 20'000'000}},
      {"body to the start", 560, -900, {0, 1'000'000}},
  };
  for (const Case& c : cases) {
    Drag drag;
    drag.f.edit.zooms = {zoom(10, 11, true)};
    EXPECT_FALSE(drag.run({c.press, kZoomY}, c.to)) << c.what;
    EXPECT_EQ(drag.f.edit.zooms[0].span, c.want) << c.what;
    EXPECT_FALSE(drag.f.edit.zooms[0].automatic) << c.what << ": a dragged zoom is made by hand";
    EXPECT_EQ(drag.selection, Selection::of(SelectionKind::Zoom, 0)) << c.what;
    EXPECT_EQ(drag.f.view.drag_handle, kHandleNone);
  }
}

// When an item is too short for the 0.2 s minimum, or sticks out of the recording, the limits
// contradict each other. For the span 0–0.1 s the latest start would be 0.1 - 0.2 = -0.1 s; the
// result must stay at 0. An item longer than the recording is cut to it.
TEST(TimelineDrag, ItemsThatCannotKeepTheirLengthStayInside) {
  struct Case {
    const char* what;
    Span span;
    float press_offset; // from the item's start x
    float to;
    Span want;
  };
  // Near the ends of a 20 s recording, and longer than it (a hand-edited file).
  const Case cases[] = {
      {"ends before 0.2 s, start edge", {0, 100'000}, 1, 600, {0, 100'000}},
      {"starts after d - 0.2 s, start edge right",
       {19'900'000, 20'000'000},
       1,
       1100,
       {19'900'000, 20'000'000}},
      {"longer than the recording, body", {-5'000'000, 30'000'000}, 400, 700, {0, 20'000'000}},
      {"reaching past the end, body", {19'500'000, 25'000'000}, 9, 1020, {19'500'000, 20'000'000}},
  };
  for (const Case& c : cases) {
    Drag drag;
    drag.f.edit.captions = {Caption{c.span, "x", {}}};
    // Needs the caption in place first, since its lane exists only when there is one.
    const TimelineGeometry g = drag.f.geometry();
    const float y = g.caption->GetCenter().y;
    // An item that begins before 0 could put the press left of the content, where nothing is hit.
    const float press = std::clamp(g.x_of(c.span.start) + c.press_offset, 36.0f, 1036.0f);
    drag.run({press, y}, c.to);
    const Span got = drag.f.edit.captions[0].span;
    EXPECT_GE(got.start, 0) << c.what;
    EXPECT_LE(got.end, drag.f.duration) << c.what;
    EXPECT_LE(got.start, got.end) << c.what;
    EXPECT_EQ(got, c.want) << c.what;
  }
}

TEST(TimelineDrag, TheTrimFollowsItsEdgesAndThePlayheadFollowsTheTrim) {
  Drag drag;
  // Without a trim the end handle sits at x(d) = 1036.
  std::optional<int64_t> seek = drag.run({1033, kClipY}, 836);
  ASSERT_TRUE(drag.f.edit.trim);
  // 1033 to 836 is -197 points, at 50 a second -3.94 s, so the end moves from 20 to 16.06 s.
  EXPECT_EQ(*drag.f.edit.trim, (Span{0, 16'060'000}));
  // The trim's end is exclusive, so the playhead goes to the last microsecond inside it; at the
  // start edge it takes the start itself.
  EXPECT_EQ(seek, 16'060'000 - 1);
  seek = drag.run({36, kClipY}, 136);
  EXPECT_EQ(*drag.f.edit.trim, (Span{2'000'000, 16'060'000}));
  EXPECT_EQ(seek, 2'000'000);
  EXPECT_EQ(drag.selection, Selection::none());
}

TEST(TimelineDrag, PressingOnNothingOrAClipScrubs) {
  Drag drag;
  drag.f.edit.splits = {5 * kSecond};
  // Scrubbing follows the pointer's position: (700 - 36) / 50 = 13.28 s. The press at x 500 is
  // 9.28 s, after the split, which selects clip 1.
  EXPECT_EQ(drag.run({500, kClipY}, 700), 13'280'000);
  EXPECT_EQ(drag.selection, Selection::of(SelectionKind::Clip, 1));
  EXPECT_EQ(drag.run({500, 10}, 5000), 20 * kSecond); // the ruler, past the end
  EXPECT_EQ(drag.run({500, 10}, -300), 0);
}

TEST(TimelineClick, SelectsAndSeeks) {
  Fixture f;
  f.edit.captions = {item<Caption>(1, 3)};
  // Begins with an unrelated selection, so the checks show that a click replaces it.
  Selection selection = Selection::of(SelectionKind::Zoom, 4);
  const std::vector<ClipSegment> clips = clip_segments(f.edit, f.duration);
  TimelineGeometry g = f.geometry();
  // A caption: selected, the playhead stays.
  EXPECT_FALSE(timeline_click(g, f.edit, clips, selection, {200, g.caption->GetCenter().y}));
  EXPECT_EQ(selection, Selection::of(SelectionKind::Caption, 0));
  // Empty space: nothing selected, seek there.
  EXPECT_EQ(timeline_click(g, f.edit, clips, selection, {536, 10}), 5 * kSecond);
  EXPECT_EQ(selection, Selection::none());
  // A clip: selected and seek.
  EXPECT_EQ(timeline_click(g, f.edit, clips, selection, {336, kClipY}), 3 * kSecond);
  EXPECT_EQ(selection, Selection::of(SelectionKind::Clip, 0));
}

TEST(TimelineDoubleClick, AddsAZoomWhereTheLaneIsEmpty) {
  Fixture f;
  f.edit.zoom_scale = 1.7f;
  f.edit.zooms = {zoom(1, 2), zoom(6, 7)};
  f.edit.highlights = {item<Highlight>(3, 4)};
  TimelineGeometry g = f.geometry();
  const auto clips = clip_segments(f.edit, f.duration);
  // On a zoom or a highlight: nothing.
  EXPECT_FALSE(timeline_double_click(g, f.edit, clips, {186, kZoomY}));
  EXPECT_FALSE(timeline_double_click(g, f.edit, clips, {386, kZoomY}));
  // Outside the zoom lane: nothing.
  EXPECT_FALSE(timeline_double_click(g, f.edit, clips, {536, kClipY}));
  // Between them: a 2.5 s zoom, sorted in.
  const auto between = timeline_double_click(g, f.edit, clips, {286, kZoomY});
  ASSERT_TRUE(between);
  // x 286 is 2.5 s, where the new span starts. It may run over the highlight at 3–4 s; only the
  // point clicked has to be free.
  EXPECT_EQ(*between, (Span{2'500'000, 5'000'000}));
  // The double click only returns a span; add_zoom changes the edit and returns the index in time
  // order, here between the zooms at 1 s and 6 s.
  EXPECT_EQ(add_zoom(f.edit, *between), 1u);
  ASSERT_EQ(f.edit.zooms.size(), 3u);
  EXPECT_FLOAT_EQ(f.edit.zooms[1].scale, 1.7f);
  EXPECT_FALSE(f.edit.zooms[1].automatic);
  EXPECT_FALSE(f.edit.zooms[1].focus);
  // One second before the end: a one-second zoom ending there.
  const auto last = timeline_double_click(g, f.edit, clips, {936, kZoomY});
  ASSERT_TRUE(last);
  // A full 2.5 s from 9 s would reach 11.5 s, so the recording's end cuts it short.
  EXPECT_EQ(*last, (Span{9 * kSecond, 10 * kSecond}));
  EXPECT_EQ(add_zoom(f.edit, *last), 3u);
}

TEST(TimelineTracks, SpansInListOrder) {
  Edit edit;
  edit.zooms = {zoom(3, 4), zoom(1, 2)};
  edit.texts = {item<TextItem>(5, 6)};
  // The spans are not sorted by time, so a position in the result is also the item's index in the
  // edit's own list.
  EXPECT_EQ(track_spans(edit, kTrackZoom),
            (std::vector<Span>{{3 * kSecond, 4 * kSecond}, {kSecond, 2 * kSecond}}));
  EXPECT_EQ(track_spans(edit, kTrackText), (std::vector<Span>{{5 * kSecond, 6 * kSecond}}));
  EXPECT_TRUE(track_spans(edit, kTrackClip).empty());
  EXPECT_TRUE(track_spans(edit, kTrackCaption).empty());
}

} // namespace
} // namespace tavlio::gui
