// The editor's timeline: the whole recording in source time, with a ruler,
// the clip lane (clips between splits, cut clips hatched, sped-up clips
// marked, the waveform, the trim), the zoom and highlight lane, lanes for
// texts, captions and hidden areas when the edit has them, and the
// playhead. `show_timeline` draws it and answers the pointer; the clips
// below it (geometry, hit test, wheel, drags, clicks) are plain functions
// so they can be checked without drawing.
#pragma once

#include "gui/editor/editor.h"
#include "gui/kit/kit.h"

#include <cstdint>
#include <optional>
#include <string_view>
#include <vector>

namespace tavlio::gui {

// Track numbers of `TimelineHit` and of the view's drag: the core's kTrack numbers.
// Handles: which part of an item is under the pointer.
inline constexpr uint8_t kHandleStart = 0, kHandleEnd = 1, kHandleBody = 2, kHandleNone = 255;

inline constexpr float kTimelineHeight = 204;
// The transport bar (Play, the time) right above the timeline: the
// timeline's hint stands clear of both.
inline constexpr float kTransportHeight = 44;
inline constexpr float kTimelineMaxZoom = 2000;        // pixels per second
inline constexpr int64_t kMinItemLength = 200'000;     // after an edge drag
inline constexpr int64_t kDoubleClickZoom = 2'500'000; // length of a zoom made by double-click

// What lies under a point: an item's index in its list (-1 for the trim
// handles), its track and the handle (kHandleNone: nothing).
struct TimelineHit {
  int64_t index = -1;
  uint8_t track = kTrackClip;
  uint8_t handle = kHandleNone;
  bool operator==(const TimelineHit&) const = default;
};

// The widget's layout in one frame and the two time mappings.
struct TimelineGeometry {
  ImRect rect;
  float content_left = 0, content_right = 0, top = 0;
  ImRect ruler, clip, zoom;
  std::optional<ImRect> text, caption, hidden; // only when the edit has such items
  int64_t duration = 0;                        // d, at least 0
  float fit = 1, pps = 1;                      // pixels per second
  int64_t view_start = 0;
  int64_t visible = 0; // source length of the content width

  float x_of(int64_t t) const { return float(double(t - view_start) / 1e6) * pps + content_left; }
  // The source time at x, within 0 .. d.
  int64_t time_at(float x) const;
};

// The layout of the widget in `rect` for the view's current zoom and
// scroll; stores the fitted scale into the view. Does not clamp the scroll.
TimelineGeometry timeline_geometry(const ImRect& rect, const Edit& edit, int64_t duration,
                                   TimelineView& view);
// Keeps the view start inside 0 .. max(max(d, 1) - visible length, 0).
void clamp_view_start(TimelineView& view, TimelineGeometry& geometry);

// The spans of a track's items in list order (track 0: none).
std::vector<Span> track_spans(const Edit& edit, uint8_t track);

// The ruler's label of a major tick at `t` µs: "m:ss", with tenths when the
// major step is under a second, so that no two ticks read the same time.
std::string ruler_label(int64_t t, int64_t major);

TimelineHit timeline_hit(const TimelineGeometry& geometry, const Edit& edit,
                         const std::vector<ClipSegment>& clips, ImVec2 point);

// The wheel: a zoom factor other than 1 zooms about the pointer (else the
// playhead at the content's middle) between the fitted scale and 2000 px/s;
// otherwise the scroll delta (points, either axis) moves the view.
void timeline_wheel(TimelineView& view, const TimelineGeometry& geometry, float zoom_factor, ImVec2 scroll,
                    std::optional<ImVec2> pointer, int64_t playhead);

// A press on the timeline turned into a drag, at the press position.
void timeline_drag_start(TimelineView& view, const TimelineGeometry& geometry, const Edit& edit,
                         const std::vector<ClipSegment>& clips, Selection& selection, ImVec2 press);
// One frame of the drag with the pointer at x: the span it moves the item
// (or the trim) to, and the seek time it asks for.
struct TimelineDragStep {
  std::optional<EditorAction::SetItemSpan> move;
  std::optional<int64_t> seek;
};
TimelineDragStep timeline_drag(TimelineView& view, const TimelineGeometry& geometry, float x);
void timeline_drag_stop(TimelineView& view);
// A click at a point: the selection it makes and the seek time.
std::optional<int64_t> timeline_click(const TimelineGeometry& geometry, const Edit& edit,
                                      const std::vector<ClipSegment>& clips, Selection& selection, ImVec2 at);
// A double-click: the span of a 2.5 s zoom where the zoom lane is empty.
std::optional<Span> timeline_double_click(const TimelineGeometry& geometry, const Edit& edit,
                                          const std::vector<ClipSegment>& clips, ImVec2 at);

// One item box of a lane, with its icon, label and, when selected, outline
// and edge handles.
void timeline_item(IconCache& icons, ImRect box, Rgba fill, Rgba content, uint8_t icon,
                   std::string_view label, bool selected, Rgba handle, Rgba outline);

struct TimelineResult {
  std::optional<int64_t> seek;       // source time
  bool dragging = false;             // a button pressed on the timeline is still down
  std::vector<EditorAction> actions; // the edit's changes the pointer asks for, in order
};

// Draws the timeline at the cursor over the available width, then answers
// the pointer: the selection and the view change in place, the edit only
// through the actions handed back. `clips` are the edit's clip_segments
// (the editor keeps them until the edit changes).
TimelineResult show_timeline(IconCache& icons, TimelineView& view, const Edit& edit,
                             const std::vector<ClipSegment>& clips, Selection& selection, int64_t duration,
                             int64_t playhead, const std::vector<float>* peaks, const Palette& palette);

} // namespace tavlio::gui
