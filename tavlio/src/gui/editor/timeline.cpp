#include "gui/editor/timeline.h"

#include "gui/inspector/rows.h"
#include "i18n/i18n.h"
#include "model/saturating.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <limits>

namespace tavlio::gui {

namespace {

constexpr float kEdgeTolerance = 7;
constexpr float kZoomMargin = 3.5f;
// Points the view moves for one notch of the wheel.
constexpr float kWheelStep = 40;
// The zoom factor of one notch of the wheel with Ctrl.
constexpr float kWheelZoom = 1.25f;

// min(max(v, lo), hi) that never trips on lo > hi (hi wins).
int64_t clamp_to(int64_t v, int64_t lo, int64_t hi) { return std::min(std::max(v, lo), hi); }

SelectionKind kind_of(uint8_t track) {
  switch (track) {
  case kTrackClip:
    return SelectionKind::Clip;
  case kTrackZoom:
    return SelectionKind::Zoom;
  case kTrackCaption:
    return SelectionKind::Caption;
  case kTrackHidden:
    return SelectionKind::Hidden;
  case kTrackText:
    return SelectionKind::Text;
  case kTrackHighlight:
    return SelectionKind::Highlight;
  default:
    return SelectionKind::None;
  }
}

bool inside(const ImRect& r, ImVec2 p) {
  return p.x >= r.Min.x && p.x <= r.Max.x && p.y >= r.Min.y && p.y <= r.Max.y;
}

uint8_t edge_handle(const TimelineGeometry& g, const Span& s, float px) {
  if (std::fabs(px - g.x_of(s.start)) <= kEdgeTolerance) return kHandleStart;
  if (std::fabs(px - g.x_of(s.end)) <= kEdgeTolerance) return kHandleEnd;
  return kHandleBody;
}

// The first hit of a lane's items in the given order.
template <typename T, typename Order>
std::optional<TimelineHit> hit_spans(const TimelineGeometry& g, const std::vector<T>& items, uint8_t track,
                                     float px, float margin, Order order) {
  const int64_t n = int64_t(items.size());
  for (int64_t k = 0; k < n; ++k) {
    const int64_t i = order(k, n);
    const Span& s = items[size_t(i)].span;
    if (g.x_of(s.start) - margin <= px && px <= g.x_of(s.end) + margin)
      return TimelineHit{i, track, edge_handle(g, s, px)};
  }
  return std::nullopt;
}

int64_t forward(int64_t k, int64_t) { return k; }
int64_t backward(int64_t k, int64_t n) { return n - 1 - k; }

Span trim_span(const Edit& edit, int64_t duration) { return edit.trim ? *edit.trim : Span{0, duration}; }

template <typename T> std::vector<Span> spans_of(const std::vector<T>& items) {
  std::vector<Span> out;
  out.reserve(items.size());
  for (const T& item : items)
    out.push_back(item.span);
  return out;
}

bool is_selected(const Selection& selection, uint8_t track, size_t index) {
  return selection.kind == kind_of(track) && selection.index == index;
}

ImU32 col(Rgba c) { return to_imu32(c); }

void paint_icon_at(IconCache& icons, ImDrawList* d, uint8_t icon, ImVec2 centre, float side, Rgba color) {
  if (icon == kNoIcon) return;
  tavlio::gui::paint_icon(icons, d, icon, {centre.x - side / 2, centre.y - side / 2},
                          {centre.x + side / 2, centre.y + side / 2}, col(color));
}

float centred_top(const Galley& g, float centre_y) { return std::floor(centre_y - g.extent.y / 2 + 0.5f); }

// Boxes far outside the content are cut down to a little beyond it, so a
// long clip zoomed in never hands the painter coordinates in the millions;
// the lanes are clipped to the content, so the cut edges never show.
ImRect visible_part(const TimelineGeometry& g, ImRect box) {
  box.Min.x = std::max(box.Min.x, g.content_left - 64);
  box.Max.x = std::min(box.Max.x, g.content_right + 64);
  return box;
}

bool shows(const TimelineGeometry& g, float x0, float x1) {
  return x1 >= g.content_left - 8 && x0 <= g.content_right + 8;
}

} // namespace

int64_t TimelineGeometry::time_at(float x) const {
  const double t = double(view_start) + std::trunc(double(x - content_left) * 1e6 / double(pps));
  if (!(t > 0)) return 0; // also NaN
  if (t >= double(duration)) return duration;
  return int64_t(t);
}

TimelineGeometry timeline_geometry(const ImRect& rect, const Edit& edit, int64_t duration,
                                   TimelineView& view) {
  TimelineGeometry g;
  g.rect = rect;
  g.duration = std::max<int64_t>(duration, 0);
  g.content_left = rect.Min.x + 36;
  g.content_right = rect.Max.x - 28;
  g.top = rect.Min.y + 4;
  const float left = g.content_left, right = g.content_right, top = g.top;
  g.ruler = ImRect(left, top, right, top + 24);
  g.clip = ImRect(left, top + 24, right, top + 72);
  g.zoom = ImRect(left, top + 76, right, top + 98);
  float lane_top = top + 76;
  auto next_lane = [&](bool present) -> std::optional<ImRect> {
    if (!present) return std::nullopt;
    lane_top += 26;
    return ImRect(left, lane_top, right, lane_top + 22);
  };
  g.text = next_lane(!edit.texts.empty());
  g.caption = next_lane(!edit.captions.empty());
  g.hidden = next_lane(!edit.redactions.empty());
  // A window narrower than the margins still maps time to at least a pixel.
  const float width = std::max(right - left, 1.0f);
  const double seconds = double(std::max<int64_t>(g.duration, 1)) / 1e6;
  view.fit = float(width / seconds);
  g.fit = view.fit;
  g.pps = view.zoom && std::isfinite(*view.zoom) ? std::max(*view.zoom, g.fit) : g.fit;
  if (!(g.pps > 0)) g.pps = std::max(g.fit, 1e-6f);
  const double visible = std::trunc(double(width) * 1e6 / double(g.pps));
  g.visible = visible >= 9e18 ? std::numeric_limits<int64_t>::max() / 2 : int64_t(visible);
  g.view_start = view.view_start;
  return g;
}

void clamp_view_start(TimelineView& view, TimelineGeometry& g) {
  const int64_t last = std::max<int64_t>(std::max<int64_t>(g.duration, 1) - g.visible, 0);
  view.view_start = clamp_to(view.view_start, 0, last);
  g.view_start = view.view_start;
}

std::vector<Span> track_spans(const Edit& edit, uint8_t track) {
  switch (track) {
  case kTrackZoom:
    return spans_of(edit.zooms);
  case kTrackCaption:
    return spans_of(edit.captions);
  case kTrackHidden:
    return spans_of(edit.redactions);
  case kTrackText:
    return spans_of(edit.texts);
  case kTrackHighlight:
    return spans_of(edit.highlights);
  default:
    return {};
  }
}

TimelineHit timeline_hit(const TimelineGeometry& g, const Edit& edit, const std::vector<ClipSegment>& clips,
                         ImVec2 p) {
  const float px = p.x;
  if (inside(g.zoom, p)) {
    if (auto hit = hit_spans(g, edit.zooms, kTrackZoom, px, kZoomMargin, backward)) return *hit;
    if (auto hit = hit_spans(g, edit.highlights, kTrackHighlight, px, 0, backward)) return *hit;
    return {};
  }
  if (inside(g.clip, p)) {
    const Span trim = trim_span(edit, g.duration);
    if (std::fabs(px - g.x_of(trim.start)) <= kEdgeTolerance) return {-1, kTrackClip, kHandleStart};
    if (std::fabs(px - g.x_of(trim.end)) <= kEdgeTolerance) return {-1, kTrackClip, kHandleEnd};
    // The clips follow each other in time: the first ending after t is
    // the only one that can hold it.
    const int64_t t = g.time_at(px);
    const auto it =
        std::partition_point(clips.begin(), clips.end(), [&](const ClipSegment& c) { return c.end <= t; });
    if (it != clips.end() && it->start <= t) return {int64_t(it - clips.begin()), kTrackClip, kHandleBody};
    return {};
  }
  if (g.caption && inside(*g.caption, p)) {
    if (auto hit = hit_spans(g, edit.captions, kTrackCaption, px, 0, forward)) return *hit;
    return {};
  }
  if (g.hidden && inside(*g.hidden, p)) {
    if (auto hit = hit_spans(g, edit.redactions, kTrackHidden, px, 0, backward)) return *hit;
    return {};
  }
  if (g.text && inside(*g.text, p)) {
    if (auto hit = hit_spans(g, edit.texts, kTrackText, px, 0, backward)) return *hit;
    return {};
  }
  return {};
}

void timeline_wheel(TimelineView& view, const TimelineGeometry& g, float z, ImVec2 scroll,
                    std::optional<ImVec2> pointer, int64_t playhead) {
  if (z != 1 && std::isfinite(z) && z > 0) {
    const int64_t anchor = pointer ? g.time_at(pointer->x) : playhead;
    const float zoom = std::min(std::max(g.pps * z, g.fit), kTimelineMaxZoom);
    view.zoom = zoom;
    const float anchor_x = pointer ? pointer->x : (g.content_left + g.content_right) / 2;
    // The scale in force is never below the fitted one, even when the fitted
    // scale passes the largest zoom.
    const float used = std::max(zoom, g.fit);
    view.view_start = anchor - int64_t(std::trunc(double(anchor_x - g.content_left) * 1e6 / double(used)));
    return;
  }
  const float delta = scroll.x + scroll.y;
  if (delta != 0 && std::isfinite(delta))
    view.view_start -= int64_t(std::trunc(double(delta) * 1e6 / double(g.pps)));
}

void timeline_drag_start(TimelineView& view, const TimelineGeometry& g, const Edit& edit,
                         const std::vector<ClipSegment>& clips, Selection& selection, ImVec2 press) {
  timeline_drag_stop(view);
  const TimelineHit hit = timeline_hit(g, edit, clips, press);
  if (hit.handle == kHandleNone) {
    view.scrubbing = true;
    return;
  }
  if (hit.track == kTrackClip && hit.index >= 0) {
    selection = Selection::of(SelectionKind::Clip, size_t(hit.index));
    view.scrubbing = true;
    return;
  }
  if (hit.track == kTrackClip) {
    const Span trim = trim_span(edit, g.duration);
    view.drag_span_start = trim.start;
    view.drag_span_end = trim.end;
  } else {
    const std::vector<Span> spans = track_spans(edit, hit.track);
    if (hit.index < 0 || size_t(hit.index) >= spans.size()) return;
    view.drag_span_start = spans[size_t(hit.index)].start;
    view.drag_span_end = spans[size_t(hit.index)].end;
    selection = Selection::of(kind_of(hit.track), size_t(hit.index));
  }
  view.drag_index = hit.index;
  view.drag_press_time = g.time_at(press.x);
  view.drag_track = hit.track;
  view.drag_handle = hit.handle;
}

TimelineDragStep timeline_drag(TimelineView& view, const TimelineGeometry& g, float x) {
  TimelineDragStep step;
  const int64_t d = g.duration;
  const int64_t now = g.time_at(x);
  if (view.drag_handle == kHandleNone) {
    if (view.scrubbing) step.seek = now;
    return step;
  }
  const int64_t delta = now - view.drag_press_time;
  // The remembered span, brought inside the recording first (a hand-edited
  // document may hold items beyond it or backwards).
  const int64_t ss = clamp_to(view.drag_span_start, 0, d);
  const int64_t se = clamp_to(view.drag_span_end, ss, d);
  int64_t start = ss, end = se;
  switch (view.drag_handle) {
  // An edge keeps the item at least 0.2 s long; an item already shorter
  // (near an end of the recording) only grows.
  case kHandleStart:
    start = clamp_to(ss + delta, 0, std::max(se - kMinItemLength, ss));
    break;
  case kHandleEnd:
    end = clamp_to(se + delta, std::min(ss + kMinItemLength, se), d);
    break;
  default: {
    const int64_t length = se - ss;
    start = clamp_to(ss + delta, 0, std::max<int64_t>(d - length, 0));
    end = std::min(start + length, d);
    break;
  }
  }
  if (view.drag_track == kTrackClip) {
    if (view.drag_index != -1) return step;
    step.move = EditorAction::SetItemSpan{kTrackClip, -1, Span{start, end}};
    step.seek = view.drag_handle == kHandleEnd && end - 1 >= start ? end - 1 : start;
    return step;
  }
  step.move = EditorAction::SetItemSpan{view.drag_track, view.drag_index, Span{start, end}};
  return step;
}

void timeline_drag_stop(TimelineView& view) {
  view.drag_handle = kHandleNone;
  view.scrubbing = false;
}

std::optional<int64_t> timeline_click(const TimelineGeometry& g, const Edit& edit,
                                      const std::vector<ClipSegment>& clips, Selection& selection,
                                      ImVec2 at) {
  const TimelineHit hit = timeline_hit(g, edit, clips, at);
  if (hit.handle == kHandleNone || (hit.track == kTrackClip && hit.index < 0)) {
    selection = Selection::none();
    return g.time_at(at.x);
  }
  selection = Selection::of(kind_of(hit.track), size_t(hit.index));
  if (hit.track == kTrackClip) return g.time_at(at.x);
  return std::nullopt;
}

std::optional<Span> timeline_double_click(const TimelineGeometry& g, const Edit& edit,
                                          const std::vector<ClipSegment>& clips, ImVec2 at) {
  if (!inside(g.zoom, at)) return std::nullopt;
  if (timeline_hit(g, edit, clips, at).handle != kHandleNone) return std::nullopt;
  const int64_t t = g.time_at(at.x);
  const int64_t e = std::min(t + kDoubleClickZoom, g.duration);
  // At the very end (or in an empty recording) there is no time to zoom.
  if (e <= t) return std::nullopt;
  return Span{std::min(t, e), std::max(t, e)};
}

void timeline_item(IconCache& icons, ImRect box, Rgba fill, Rgba content, uint8_t icon,
                   std::string_view label, bool selected, Rgba handle, Rgba outline) {
  ImDrawList* d = ImGui::GetWindowDrawList();
  if (box.GetWidth() < 2) {
    const float cx = (box.Min.x + box.Max.x) / 2;
    box.Min.x = cx - 1;
    box.Max.x = cx + 1;
  }
  const float w = box.GetWidth();
  // Thin boxes are plain rectangles: rounding them costs vertices for
  // nothing, and a long list packs many into a fitted view.
  d->AddRectFilled(box.Min, box.Max, col(fill), w < 6 ? 0 : 5);
  const float cy = box.GetCenter().y;
  float label_x = box.Min.x + 6;
  if (icon != kNoIcon && w > 22) {
    paint_icon_at(icons, d, icon, {box.Min.x + 12, cy}, 12, content);
    label_x = box.Min.x + 22;
  }
  const float room = box.Max.x - 6 - label_x;
  if (!label.empty() && room > 12) {
    const Galley g = layout_text(label, {FontFamily::SansSemibold, 10.5f}, room);
    paint_galley(d, g, {label_x, centred_top(g, cy)}, content);
  }
  if (selected) {
    d->AddRect(box.Min + ImVec2(1, 1), box.Max - ImVec2(1, 1), col(outline), 5, 0, 2);
    for (float x : {box.Min.x, box.Max.x})
      d->AddRectFilled({x - 3, cy - 8}, {x + 3, cy + 8}, col(handle), 2);
  }
}

std::string ruler_label(int64_t t, int64_t major) {
  t = std::max<int64_t>(t, 0);
  if (major < 1'000'000) {
    const int64_t tenths = (t + 50'000) / 100'000;
    return fmt::format("{}:{:02}.{}", tenths / 600, tenths / 10 % 60, tenths % 10);
  }
  const int64_t s = (t + 500'000) / 1'000'000;
  return fmt::format("{}:{:02}", s / 60, s % 60);
}

namespace {

struct Painter {
  IconCache& icons;
  const TimelineGeometry& g;
  const Palette& p;
  ImDrawList* d;
};

void draw_ruler(const Painter& P) {
  const TimelineGeometry& g = P.g;
  static constexpr double steps[] = {0.5, 1, 2, 5, 10, 15, 30, 60, 120, 300, 600};
  double major_s = 0;
  for (double s : steps)
    if (s * g.pps >= 80) {
      major_s = s;
      break;
    }
  // Beyond 20 minutes a mark every 20 minutes, doubled until the marks are
  // 80 points apart, however long the recording: the number of marks drawn
  // stays within the width of the timeline.
  if (major_s == 0)
    for (major_s = 1200; major_s * g.pps < 80 && major_s < 1e12;)
      major_s *= 2;
  const int64_t major = int64_t(major_s * 1e6);
  const int64_t minor = std::max<int64_t>(major / 4, 1);
  const float top = g.top;
  const ImU32 tick = col(role::strong_border(P.p));
  const FontId label_font{FontFamily::Proportional, 10};
  int64_t t = (g.view_start / minor) * minor;
  const int64_t last = saturating_add(g.view_start, g.visible);
  for (; t <= last; t = saturating_add(t, minor)) {
    const float x = g.x_of(t);
    if (x < g.content_left - 1) continue;
    if (t % major == 0) {
      P.d->AddLine({x + 0.5f, top + 1}, {x + 0.5f, top + 20}, tick, 1);
      const Galley label = layout_text(ruler_label(t, major), label_font);
      paint_galley(P.d, label, {x + 3, top + 2}, role::muted_text(P.p));
    } else {
      P.d->AddLine({x + 0.5f, top + 16}, {x + 0.5f, top + 20}, tick, 1);
    }
    if (t == std::numeric_limits<int64_t>::max()) break;
  }
}

// A stroke every 3 points, each the loudest peak of the 3 points of time it
// stands for: looking up a single peak would miss loud moments between the
// strokes once a column covers more than 10 ms, and a stroke per point
// costs the software renderer three times the triangles.
void draw_waveform(const Painter& P, const ImRect& box, const std::vector<float>& peaks) {
  const TimelineGeometry& g = P.g;
  const float cy = g.clip.GetCenter().y;
  const float from = std::max(box.Min.x, g.content_left) + 3;
  const float to = std::min(box.Max.x, g.content_right) - 2;
  const ImU32 ink = col(role::waveform(P.p));
  const size_t n = peaks.size();
  for (float x = from; x < to; x += 3) {
    const int64_t t0 = g.time_at(x - 1.5f), t1 = std::max(g.time_at(x + 1.5f), t0 + 1);
    const size_t i0 = size_t(t0 / 10'000);
    const size_t i1 = std::max(size_t((t1 - 1) / 10'000), i0);
    float v = 0;
    for (size_t i = i0; i <= i1 && i < n; ++i)
      if (peaks[i] > v) v = peaks[i];
    const float a = std::sqrt(std::min(v, 0.5f) * 2);
    const float h = std::max(a * 34, 1.0f);
    P.d->AddRectFilled({x - 0.6f, cy - h / 2}, {x + 0.6f, cy + h / 2}, ink);
  }
}

// The diagonal lines of a cut clip, cut to its box shrunk by 1 point by
// hand (a clipping rectangle per clip would cost a draw call each).
void draw_hatch(const Painter& P, const ImRect& box, float clip_left, float clip_right) {
  const TimelineGeometry& g = P.g;
  const ImRect inner(box.Min + ImVec2(1, 1), box.Max - ImVec2(1, 1));
  if (inner.GetWidth() <= 0 || inner.GetHeight() <= 0) return;
  const ImU32 ink = col(role::cut_hatch(P.p));
  const float bottom = g.clip.Max.y, top = g.clip.Min.y;
  const float slope = 48 / (bottom - top); // x per point of height
  const float left = std::max(inner.Min.x, g.content_left - 2),
              right = std::min(inner.Max.x, g.content_right + 2);
  // The pattern starts at the clip's own left edge; only the lines that can
  // reach the visible part are drawn.
  float x = clip_left + 1 - 48;
  if (x < left - 48) x += std::floor((left - 48 - x) / 7) * 7;
  const float end = std::min(clip_right - 1, right);
  for (; x < end; x += 7) {
    // The line at the inner box's bottom and top, then cut to its sides.
    ImVec2 a{x + (bottom - inner.Max.y) * slope, inner.Max.y};
    ImVec2 b{x + (bottom - inner.Min.y) * slope, inner.Min.y};
    if (a.x < left) a = {left, a.y - (left - a.x) / slope};
    if (b.x > right) b = {right, b.y + (b.x - right) / slope};
    if (a.x >= b.x) continue;
    P.d->AddLine(a, b, ink, 1.5f);
  }
}

std::string speed_text(float speed) { return fmt::format("{}×", speed); }

// A cut clip's restore button, made once all clips are drawn.
struct Restore {
  size_t index;
  ImRect rect;
};

// One clip: its box, its decoration by state and, when selected, the
// outline and edge handles.
void draw_clip(const Painter& P, const ClipSegment& clip, size_t i, bool selected,
               const std::vector<float>* peaks, std::vector<Restore>& restores) {
  const TimelineGeometry& g = P.g;
  const Palette& p = P.p;
  ImDrawList* d = P.d;
  const float clip_top = g.clip.Min.y, clip_bottom = g.clip.Max.y, clip_mid = g.clip.GetCenter().y;
  const float x0 = g.x_of(clip.start) + 1, x1 = g.x_of(clip.end) - 1;
  if (!(x0 <= g.content_right && x1 >= g.content_left)) return;
  const ImRect full(x0, clip_top, x1, clip_bottom);
  const ImRect box = visible_part(g, full);
  switch (clip.state) {
  case ClipState::Normal:
    d->AddRectFilled(box.Min, box.Max, col(role::clip(p)), 7);
    d->AddRect(box.Min, box.Max, col(role::clip_outline(p)), 7, 0, 1);
    if (peaks) draw_waveform(P, box, *peaks);
    break;
  case ClipState::Speed: {
    d->AddRectFilled(box.Min, box.Max, col(role::clip(p)), 7);
    d->AddRect(box.Min, box.Max, col(role::speed(p)), 7, 0, 1);
    if (peaks) draw_waveform(P, box, *peaks);
    d->AddRectFilled(box.Min, {box.Max.x, box.Min.y + 3}, col(role::speed(p)), 3,
                     ImDrawFlags_RoundCornersTop);
    if (full.GetWidth() > 30) {
      const Galley label = layout_text(speed_text(clip.speed), {FontFamily::SansSemibold, 10});
      const ImVec2 b0{full.Min.x + 6, clip_top + 7};
      const ImVec2 b1{b0.x + label.extent.x + 25, clip_top + 23};
      if (b1.x >= g.content_left - 8 && b0.x <= g.content_right + 8) {
        d->AddRectFilled(b0, b1, col(role::speed(p)), 4);
        paint_icon_at(P.icons, d, 46, {b0.x + 11, (b0.y + b1.y) / 2}, 12, role::on_speed(p));
        paint_galley(d, label, {b0.x + 20, centred_top(label, (b0.y + b1.y) / 2)}, role::on_speed(p));
      }
    }
    break;
  }
  case ClipState::Cut:
    d->AddRectFilled(box.Min, box.Max, col(role::cut_fill(p)), 7);
    d->AddRect(box.Min, box.Max, col(role::strong_border(p)), 7, 0, 1);
    draw_hatch(P, box, x0, x1);
    if (full.GetWidth() > 34) {
      const std::string label_text =
          fmt::format("{} {:.1f}s", tr("Cut"), double(clip.end - clip.start) / 1e6);
      const Galley label = layout_text(label_text, {FontFamily::SansSemibold, 10.5f});
      const float w = std::min(label.extent.x + 28, full.GetWidth() - 8);
      const float cx = full.GetCenter().x;
      restores.push_back({i, ImRect(cx - w / 2, clip_mid - 9, cx + w / 2, clip_mid + 9)});
    }
    break;
  }
  if (selected) {
    d->AddRect(box.Min + ImVec2(1, 1), box.Max - ImVec2(1, 1), col(role::selection(p)), 7, 0, 2);
    const float h = 0.6f * g.clip.GetHeight();
    for (float x : {full.Min.x, full.Max.x})
      if (shows(g, x, x))
        d->AddRectFilled({x - 3, clip_mid - h / 2}, {x + 3, clip_mid + h / 2}, col(role::handle(p)), 2);
  }
}

// A clip whose box (a point in from each end) is under a point wide.
bool thin_clip(const TimelineGeometry& g, const ClipSegment& clip) {
  return g.x_of(clip.end) - g.x_of(clip.start) < 3;
}

// Thin clips [from, to), one after another: one box in the kept clips'
// look with the waveform, each point column darkened by the share of its
// time that is cut and its top band marked by the share that is sped up.
// What it costs follows the columns, not the clips.
void draw_stretch(const Painter& P, const std::vector<ClipSegment>& clips, size_t from, size_t to,
                  const std::vector<float>* peaks) {
  const TimelineGeometry& g = P.g;
  const Palette& p = P.p;
  ImDrawList* d = P.d;
  const float top = g.clip.Min.y, bottom = g.clip.Max.y;
  const ImRect box =
      visible_part(g, ImRect(g.x_of(clips[from].start) + 1, top, g.x_of(clips[to - 1].end) - 1, bottom));
  d->AddRectFilled(box.Min, box.Max, col(role::clip(p)), 7);
  d->AddRect(box.Min, box.Max, col(role::clip_outline(p)), 7, 0, 1);
  if (peaks) draw_waveform(P, box, *peaks);

  // The share of each column's width that is cut, and that is sped up.
  const float left = std::floor(std::max(g.x_of(clips[from].start), g.content_left - 2));
  const float right = std::ceil(std::min(g.x_of(clips[to - 1].end), g.content_right + 2));
  if (!(right > left)) return;
  const size_t columns = size_t(right - left);
  std::vector<float> cut(columns), fast(columns);
  for (size_t k = from; k < to; ++k) {
    const ClipSegment& clip = clips[k];
    if (clip.state == ClipState::Normal) continue;
    std::vector<float>& share = clip.state == ClipState::Cut ? cut : fast;
    const float a = std::max(g.x_of(clip.start), left) - left, b = std::min(g.x_of(clip.end), right) - left;
    for (float c = std::floor(a); c < b && size_t(c) < columns; c += 1)
      share[size_t(c)] += std::min(b, c + 1) - std::max(a, c);
  }
  // Runs of columns of one shade are one rectangle; shades step by eighths,
  // and any share at all is at least half, so a few cut microseconds among
  // many kept ones still show.
  auto shade_of = [](float share) {
    return share > 0 ? std::max(int(std::lround(std::min(share, 1.0f) * 8)), 4) : 0;
  };
  auto paint = [&](const std::vector<float>& share, Rgba ink, float y0, float y1) {
    const float x_min = box.Min.x + 2, x_max = box.Max.x - 2;
    size_t c = 0;
    while (c < columns) {
      const int shade = shade_of(share[c]);
      size_t e = c + 1;
      while (e < columns && shade_of(share[e]) == shade)
        ++e;
      const float x0 = std::max(left + float(c), x_min), x1 = std::min(left + float(e), x_max);
      if (shade > 0 && x1 > x0) d->AddRectFilled({x0, y0}, {x1, y1}, col(scale_color(ink, float(shade) / 8)));
      c = e;
    }
  };
  paint(cut, role::cut_fill(p), top + 2, bottom - 2);
  paint(fast, role::speed(p), top + 2, top + 5);
}

// An item's box in its lane: cut down to a little beyond the content, and
// at least 2 points wide about its centre.
ImRect item_box(const TimelineGeometry& g, const ImRect& lane, const Span& span) {
  ImRect box = visible_part(g, ImRect(g.x_of(span.start), lane.Min.y, g.x_of(span.end), lane.Max.y));
  if (box.GetWidth() < 2) {
    const float cx = box.GetCenter().x;
    box.Min.x = cx - 1, box.Max.x = cx + 1;
  }
  return box;
}

// Which point columns of a lane still show through the items drawn over
// them, each column taken at its centre, as a plain box covers it: a column
// is hidden under one opaque item or five translucent ones (what shows
// through those is under a thousandth). Items are offered from the top
// down; one with no column left to show is not drawn, so a pile of
// overlapping items costs what the lane's width does.
class LaneCover {
public:
  explicit LaneCover(const TimelineGeometry& g)
      : left_(std::floor(g.content_left) - 66),
        cover_(size_t(std::max(std::ceil(g.content_right) + 66 - left_, 1.0f))), next_(cover_.size() + 1) {
    for (size_t c = 0; c < next_.size(); ++c)
      next_[c] = c;
  }

  // Whether [x0, x1) shows, and when only a few columns of it do, which
  // part: what lies between them is hidden, so painting that part plain
  // shows all that can be seen of the item.
  struct Seen {
    bool shows = false;
    std::optional<std::pair<float, float>> part;
  };
  // Then covers the columns whose centres lie in [x0, x1).
  Seen take(float x0, float x1, bool opaque) {
    const size_t first = centres_before(x0), past = centres_before(x1);
    Seen seen;
    const size_t open = open_from(first);
    if (open >= past) return seen;
    seen.shows = true;
    size_t last = open, count = 1;
    for (size_t c = open_from(open + 1); c < past && count <= kFew; c = open_from(c + 1))
      last = c, ++count;
    if (count <= kFew && last - open < 2 * kFew && float(last + 1 - open) + 2 < x1 - x0)
      seen.part = std::pair(std::max(x0, left_ + float(open)), std::min(x1, left_ + float(last + 1)));
    const uint8_t weight = opaque ? kHidden : 1;
    for (size_t c = open; c < past; c = open_from(c + 1)) {
      cover_[c] = uint8_t(std::min<int>(cover_[c] + weight, kHidden));
      if (cover_[c] >= kHidden) next_[c] = c + 1;
    }
    return seen;
  }

private:
  static constexpr uint8_t kHidden = 5;
  static constexpr size_t kFew = 3; // columns that show of a box wider than them

  // The number of columns whose centres lie left of x.
  size_t centres_before(float x) const {
    const float c = std::ceil(x - left_ - 0.5f);
    if (!(c > 0)) return 0;
    return std::min(size_t(c), cover_.size());
  }
  // The first column at or after c that still shows (the size: none).
  size_t open_from(size_t c) {
    size_t root = c;
    while (next_[root] != root)
      root = next_[root];
    while (next_[c] != root) {
      const size_t up = next_[c];
      next_[c] = root;
      c = up;
    }
    return root;
  }

  float left_;
  std::vector<uint8_t> cover_;
  std::vector<size_t> next_; // a column's own index while it shows
};

} // namespace

namespace {

// What the drawing leaves to the pointer handling of the same frame.
struct DrawnTimeline {
  ImRect rect;
  ImGuiID id = 0;
  TimelineGeometry g;
  const std::vector<ClipSegment>* clips = nullptr;
  std::optional<size_t> restore_clicked; // a cut clip's restore button
};

// Step 1: the widget's rectangle and background; its clip rectangle stays
// pushed until the widget is drawn.
ImRect timeline_rect(ImGuiWindow* window, ImGuiID id, const Palette& p) {
  const float width = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  const ImVec2 origin = window->DC.CursorPos;
  const ImRect rect(origin, origin + ImVec2(width, kTimelineHeight));
  ImGui::ItemSize(rect.GetSize());
  ImGui::ItemAdd(rect, id);
  ImDrawList* d = window->DrawList;
  d->PushClipRect(rect.Min, rect.Max, true);
  d->AddRectFilled(rect.Min, rect.Max, col(role::timeline(p)));
  d->AddLine({rect.Min.x, rect.Min.y + 0.5f}, {rect.Max.x, rect.Min.y + 0.5f}, col(role::border(p)), 1);
  return rect;
}

// Step 2: the geometry, after the wheel moved the view; the scroll clamped.
TimelineGeometry wheeled_geometry(ImGuiWindow* window, const ImRect& rect, TimelineView& view,
                                  const Edit& edit, int64_t duration, int64_t playhead) {
  ImGuiIO& io = ImGui::GetIO();
  TimelineGeometry g = timeline_geometry(rect, edit, duration, view);
  const bool over = ImGui::IsMouseHoveringRect(rect.Min, rect.Max) && GImGui->HoveredWindow == window;
  const bool has_pointer = ImGui::IsMousePosValid();
  if (over && (io.MouseWheel != 0 || io.MouseWheelH != 0)) {
    const float z = io.KeyCtrl ? std::pow(kWheelZoom, io.MouseWheel + io.MouseWheelH) : 1.0f;
    const ImVec2 scroll =
        io.KeyCtrl ? ImVec2(0, 0) : ImVec2(io.MouseWheelH * kWheelStep, io.MouseWheel * kWheelStep);
    timeline_wheel(view, g, z, scroll, has_pointer ? std::optional<ImVec2>(io.MousePos) : std::nullopt,
                   playhead);
    g = timeline_geometry(rect, edit, duration, view);
  }
  clamp_view_start(view, g);
  return g;
}

// Step 3a: the lanes' icons and backgrounds.
void draw_lanes(const Painter& P, const ImRect& rect) {
  const TimelineGeometry& g = P.g;
  const float icon_x = rect.Min.x + 18;
  paint_icon_at(P.icons, P.d, 15, {icon_x, g.clip.GetCenter().y}, 16, role::muted_text(P.p));
  paint_icon_at(P.icons, P.d, 18, {icon_x, g.zoom.GetCenter().y}, 14, role::muted_text(P.p));
  const std::pair<const std::optional<ImRect>*, uint8_t> optional_lanes[] = {
      {&g.text, 30}, {&g.caption, 31}, {&g.hidden, 33}};
  for (const auto& [lane, icon] : optional_lanes)
    if (*lane) paint_icon_at(P.icons, P.d, icon, {icon_x, (*lane)->GetCenter().y}, 14, role::muted_text(P.p));
  P.d->AddRectFilled(g.zoom.Min, g.zoom.Max, col(role::lane(P.p)), 6);
  for (const auto& [lane, icon] : optional_lanes)
    if (*lane) P.d->AddRectFilled((*lane)->Min, (*lane)->Max, col(role::lane(P.p)), 6);
}

// Step 3b: the clips; only those that reach the content, found by halving.
// Returns the restore buttons of the cut ones.
std::vector<Restore> draw_clips(const Painter& P, const std::vector<ClipSegment>& clips,
                                const Selection& selection, const std::vector<float>* peaks) {
  const TimelineGeometry& g = P.g;
  std::vector<Restore> restores;
  const size_t n = clips.size();
  size_t i =
      size_t(std::partition_point(clips.begin(), clips.end(),
                                  [&](const ClipSegment& c) { return g.x_of(c.end) - 1 < g.content_left; }) -
             clips.begin());
  while (i < n && g.x_of(clips[i].start) + 1 <= g.content_right) {
    // Clips too narrow to show their own box, one after another, are
    // drawn as one stretch, so that thousands of them cost what the pixels
    // they fall on do.
    size_t j = i;
    while (j < n && thin_clip(g, clips[j]) && !is_selected(selection, kTrackClip, j) &&
           g.x_of(clips[j].start) + 1 <= g.content_right)
      ++j;
    if (j - i >= 2) {
      draw_stretch(P, clips, i, j, peaks);
      i = j;
      continue;
    }
    draw_clip(P, clips[i], i, is_selected(selection, kTrackClip, i), peaks, restores);
    ++i;
  }
  return restores;
}

// Step 3c: the restore buttons, widgets of their own, claimed before the
// timeline's own pointer handling so a click on one is theirs alone; the
// index of the clip whose button was clicked.
std::optional<size_t> restore_buttons(const Painter& P, const ImRect& rect,
                                      const std::vector<ClipSegment>& clips,
                                      const std::vector<Restore>& restores) {
  const TimelineGeometry& g = P.g;
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  ImDrawList* d = P.d;
  const float clip_mid = g.clip.GetCenter().y;
  std::optional<size_t> restore_clicked;
  ImGui::PushID("restore");
  for (const Restore& r : restores) {
    const ImGuiID rid = window->GetID(int(r.index));
    const ImRect bb = r.rect;
    bool hovered = false, held = false;
    ImRect sensed = bb;
    sensed.ClipWith(ImRect(g.content_left, rect.Min.y, g.content_right, rect.Max.y));
    if (sensed.GetWidth() > 0 && ImGui::ItemAdd(sensed, rid) &&
        ImGui::ButtonBehavior(sensed, rid, &hovered, &held))
      restore_clicked = r.index;
    paint_shadow(d, bb.Min, bb.Max, 5, role::small_shadow(P.p));
    d->AddRectFilled(bb.Min, bb.Max, col(hovered ? role::raised(P.p) : role::panel(P.p)), 5);
    paint_icon_at(P.icons, d, 17, {bb.Min.x + 12, clip_mid}, 12, role::secondary_text(P.p));
    const std::string label_text =
        fmt::format("{} {:.1f}s", tr("Cut"), double(clips[r.index].end - clips[r.index].start) / 1e6);
    const Galley label = layout_text(label_text, {FontFamily::SansSemibold, 10.5f});
    d->PushClipRect(bb.Min + ImVec2(4, 0), bb.Max - ImVec2(4, 0), true);
    paint_galley(d, label, {bb.Min.x + 22, centred_top(label, clip_mid)}, role::secondary_text(P.p));
    d->PopClipRect();
    if (hovered) {
      Response resp;
      resp.hovered = true;
      resp.rect = bb;
      tooltip(resp, tr("Click to bring this part back"), std::nullopt, P.p);
    }
  }
  ImGui::PopID();
  return restore_clicked;
}

// Step 3d: the trim's overlays and handles.
void draw_trim(const Painter& P, const Edit& edit) {
  const TimelineGeometry& g = P.g;
  ImDrawList* d = P.d;
  const float clip_top = g.clip.Min.y, clip_bottom = g.clip.Max.y, clip_mid = g.clip.GetCenter().y;
  const Span trim = trim_span(edit, g.duration);
  const ImU32 shade = col(Rgba{0, 0, 0, 0x46});
  const float x_zero = g.x_of(0), x_a = g.x_of(trim.start), x_b = g.x_of(trim.end), x_d = g.x_of(g.duration);
  if (x_a > x_zero && shows(g, x_zero, x_a)) {
    const ImRect r = visible_part(g, ImRect(x_zero, clip_top, x_a, clip_bottom));
    d->AddRectFilled(r.Min, r.Max, shade, 7);
  }
  if (x_d > x_b && shows(g, x_b, x_d)) {
    const ImRect r = visible_part(g, ImRect(x_b, clip_top, x_d, clip_bottom));
    d->AddRectFilled(r.Min, r.Max, shade, 7);
  }
  if (edit.trim)
    for (float x : {x_a, x_b})
      if (shows(g, x, x))
        d->AddRectFilled({x - 2.5f, clip_mid - 18}, {x + 2.5f, clip_mid + 18}, col(role::handle(P.p)), 3);
}

Rgba zoom_fill(const Zoom& z, const Palette& p) {
  return z.automatic ? scale_color(role::zoom(p), 0.75f) : role::zoom(p);
}

// An item of a lane to draw; `part`: the only points of its box that show
// through the items over it.
struct ShownItem {
  uint8_t track;
  size_t index;
  std::optional<ImRect> part;
};

// Step 3e: the items of the lanes that reach the content and show through
// the ones drawn after them, gathered from the top down (each lane's items
// are drawn in list order, a later one over those before it), in the order
// they are drawn.
std::vector<ShownItem> shown_items(const TimelineGeometry& g, const Edit& edit, const Selection& selection,
                                   const Palette& p) {
  std::vector<ShownItem> shown;
  auto gather = [&](LaneCover& cover, const ImRect& lane, uint8_t track, const auto& items, auto fill_of) {
    for (size_t k = items.size(); k-- > 0;) {
      const Span& span = items[k].span;
      const float x0 = g.x_of(span.start), x1 = g.x_of(span.end);
      if (!shows(g, std::min(x0, x1) - 1, std::max(x0, x1) + 1)) continue;
      const ImRect box = item_box(g, lane, span);
      const LaneCover::Seen seen = cover.take(box.Min.x, box.Max.x, fill_of(items[k]).a == 255);
      if (is_selected(selection, track, k))
        shown.push_back({track, k, std::nullopt});
      else if (seen.shows)
        shown.push_back({track, k,
                         seen.part ? std::optional<ImRect>(
                                         ImRect(seen.part->first, box.Min.y, seen.part->second, box.Max.y))
                                   : std::nullopt});
    }
  };
  auto fill_with = [](Rgba fill) { return [fill](const auto&) { return fill; }; };
  // From the top down: the last lane first, highlights over zooms.
  if (g.hidden) {
    LaneCover cover(g);
    gather(cover, *g.hidden, kTrackHidden, edit.redactions, fill_with(role::hidden(p)));
  }
  if (g.caption) {
    LaneCover cover(g);
    gather(cover, *g.caption, kTrackCaption, edit.captions, fill_with(role::caption(p)));
  }
  if (g.text) {
    LaneCover cover(g);
    gather(cover, *g.text, kTrackText, edit.texts, fill_with(role::text_item(p)));
  }
  {
    LaneCover cover(g);
    gather(cover, g.zoom, kTrackHighlight, edit.highlights, fill_with(role::highlight(p)));
    gather(cover, g.zoom, kTrackZoom, edit.zooms, [&](const Zoom& z) { return zoom_fill(z, p); });
  }
  std::reverse(shown.begin(), shown.end());
  return shown;
}

// Step 3f: the zoom lane's hint when it is empty, then the items.
void draw_items(const Painter& P, const Edit& edit, const Selection& selection,
                const std::vector<ShownItem>& shown) {
  const TimelineGeometry& g = P.g;
  const Palette& p = P.p;
  ImDrawList* d = P.d;
  const Rgba sel_outline = role::selection(p), sel_handle = role::handle(p);
  struct Run {
    ImRect box;
    Rgba fill;
  };
  std::optional<Run> run;
  auto flush_run = [&] {
    if (run) d->AddRectFilled(run->box.Min, run->box.Max, col(run->fill));
    run.reset();
  };
  // `part`: the only points of the box that show through the items over
  // it, painted plain.
  auto item = [&](const ImRect& lane, const Span& span, Rgba fill, Rgba ink, uint8_t icon,
                  std::string_view label, bool selected, std::optional<ImRect> part = std::nullopt) {
    const ImRect box = part ? *part : item_box(g, lane, span);
    // Boxes too narrow for a label, an icon or rounding, touching each
    // other in one colour, are painted as one: a fitted view of a long
    // recording packs thousands of them into a few hundred points.
    const bool plain = part || (!selected && box.GetWidth() < 6);
    if (plain && run && run->fill == fill && run->box.Min.y == box.Min.y &&
        box.Min.x <= run->box.Max.x + 0.5f && box.Max.x >= run->box.Min.x - 0.5f) {
      run->box.Min.x = std::min(run->box.Min.x, box.Min.x);
      run->box.Max.x = std::max(run->box.Max.x, box.Max.x);
      return;
    }
    flush_run();
    if (plain) {
      run = Run{box, fill};
      return;
    }
    timeline_item(P.icons, box, fill, ink, icon, label, selected, sel_handle, sel_outline);
  };
  if (edit.zooms.empty() && edit.highlights.empty()) {
    const Galley hint = layout_text(tr("Double-click to add a zoom"), {FontFamily::Proportional, 10.5f});
    const ImVec2 c = g.zoom.GetCenter();
    paint_galley(d, hint, {std::floor(c.x - hint.extent.x / 2 + 0.5f), centred_top(hint, c.y)},
                 role::muted_text(p));
  }
  for (const ShownItem& e : shown) {
    const size_t i = e.index;
    const bool selected = is_selected(selection, e.track, i);
    switch (e.track) {
    case kTrackZoom: {
      const Zoom& z = edit.zooms[i];
      item(g.zoom, z.span, zoom_fill(z, p), role::on_zoom(p), 18,
           e.part ? std::string() : fmt::format("{:.1f}×", z.scale), selected, e.part);
      break;
    }
    case kTrackHighlight:
      item(g.zoom, edit.highlights[i].span, role::highlight(p), role::on_highlight(p), 47, tr("Highlight"),
           selected, e.part);
      break;
    case kTrackText: {
      const TextItem& t = edit.texts[i];
      const uint8_t icon = t.style == tavlio::TextStyle::Title   ? 30
                           : t.style == tavlio::TextStyle::Lower ? 54
                                                                 : 53;
      item(*g.text, t.span, role::text_item(p), role::on_text_item(p), icon, t.text, selected, e.part);
      break;
    }
    case kTrackCaption:
      item(*g.caption, edit.captions[i].span, role::caption(p), role::on_caption(p), kNoIcon,
           edit.captions[i].text, selected, e.part);
      break;
    default: {
      const Redaction& r = edit.redactions[i];
      const std::string label =
          e.part ? std::string()
                 : fmt::format("{} · {}", r.found ? tr(*r.found) : tr("Hidden"),
                               r.kind == RedactionKind::Black ? tr("covered") : tr("pixelated"));
      item(*g.hidden, r.span, role::hidden(p), role::on_hidden(p), 33, label, selected, e.part);
      break;
    }
    }
  }
  flush_run();
}

// Step 3g: the playhead, over everything.
void draw_playhead(const Painter& P, const ImRect& rect, int64_t playhead) {
  const TimelineGeometry& g = P.g;
  const float x = g.x_of(playhead);
  if (g.content_left - 1 <= x && x <= g.content_right + 1) {
    const ImU32 ink = col(role::playhead(P.p));
    P.d->AddLine({x, g.top}, {x, rect.Max.y}, ink, 2);
    P.d->PathArcToFast({x - 3, g.top + 3}, 3, 6, 9);
    P.d->PathArcToFast({x + 3, g.top + 3}, 3, 9, 12);
    P.d->PathArcToFast({x, g.top + 8}, 6, 0, 6);
    P.d->PathFillConvex(ink);
  }
}

// Steps 1 to 3: the widget, its lanes and items, and the playhead; the
// wheel moves the view. The restore buttons are widgets of their own,
// claimed here before the timeline's own pointer handling.
DrawnTimeline draw_timeline(IconCache& icons, TimelineView& view, const Edit& edit,
                            const std::vector<ClipSegment>& clips, const Selection& selection,
                            int64_t duration, int64_t playhead, const std::vector<float>* peaks,
                            const Palette& p) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const ImGuiID id = window->GetID("timeline");
  const ImRect rect = timeline_rect(window, id, p);
  const TimelineGeometry g = wheeled_geometry(window, rect, view, edit, duration, playhead);
  ImDrawList* d = window->DrawList;
  const Painter P{icons, g, p, d};
  draw_lanes(P, rect);
  // Everything in time is clipped to the content's width.
  d->PushClipRect({g.content_left, rect.Min.y}, {g.content_right, rect.Max.y}, true);
  draw_ruler(P);
  const std::vector<Restore> restores = draw_clips(P, clips, selection, peaks);
  const std::optional<size_t> restore_clicked = restore_buttons(P, rect, clips, restores);
  draw_trim(P, edit);
  draw_items(P, edit, selection, shown_items(g, edit, selection, p));
  d->PopClipRect();
  draw_playhead(P, rect, playhead);
  d->PopClipRect();
  return DrawnTimeline{rect, id, g, &clips, restore_clicked};
}

// Step 4: the pointer over the drawn widget.
TimelineResult timeline_pointer(TimelineView& view, const DrawnTimeline& drawn, const Edit& edit,
                                Selection& selection, const Palette& p) {
  TimelineResult result;
  ImGuiContext& ctx = *GImGui;
  ImGuiIO& io = ImGui::GetIO();
  const ImRect& rect = drawn.rect;
  const ImGuiID id = drawn.id;
  const TimelineGeometry& g = drawn.g;
  const std::vector<ClipSegment>& clips = *drawn.clips;
  const bool has_pointer = ImGui::IsMousePosValid();
  // 4. The pointer.
  bool hovered = false, held = false;
  const bool released_click =
      ImGui::ButtonBehavior(rect, id, &hovered, &held, ImGuiButtonFlags_PressedOnClickRelease);
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const ImGuiID dragging_key = id + 1, double_key = id + 2;
  bool dragging = storage->GetBool(dragging_key, false);
  const bool was_dragging = dragging;
  if (hovered && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) storage->SetBool(double_key, true);
  if (hovered && has_pointer) {
    const TimelineHit hover = timeline_hit(g, edit, clips, io.MousePos);
    if (hover.handle == kHandleStart || hover.handle == kHandleEnd)
      ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
  }
  if (held && ctx.ActiveId == id) {
    if (!dragging && ImGui::IsMouseDragging(ImGuiMouseButton_Left)) {
      timeline_drag_start(view, g, edit, clips, selection, io.MouseClickedPos[0]);
      dragging = true;
    }
    if (dragging && has_pointer) {
      TimelineDragStep step = timeline_drag(view, g, io.MousePos.x);
      if (step.seek) result.seek = step.seek;
      if (step.move) result.actions.push_back({*step.move});
      if (view.drag_handle == kHandleStart || view.drag_handle == kHandleEnd)
        ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
    }
  } else if (dragging) {
    timeline_drag_stop(view);
    dragging = false;
  }
  storage->SetBool(dragging_key, dragging);
  if (released_click && !was_dragging && has_pointer) {
    if (auto seek = timeline_click(g, edit, clips, selection, io.MousePos)) result.seek = seek;
    if (storage->GetBool(double_key, false))
      if (auto span = timeline_double_click(g, edit, clips, io.MousePos))
        result.actions.push_back({EditorAction::AddZoom{*span}});
  }
  if (!held) storage->SetBool(double_key, false);
  if (drawn.restore_clicked && *drawn.restore_clicked < clips.size()) {
    const ClipSegment& clip = clips[*drawn.restore_clicked];
    result.actions.push_back({EditorAction::SetRangeState{clip.start, clip.end, ClipState::Normal}});
  }
  // The hint waits for the pointer to rest and stands above the timeline
  // and the transport bar on it, so it never covers the clip under the
  // pointer, Play or the time.
  if (hovered && !held && ctx.HoveredId == id) {
    Response resp;
    resp.id = id;
    resp.hovered = true;
    resp.rect = rect;
    const ImRect clear_of(rect.Min - ImVec2(0, kTransportHeight), rect.Max);
    tooltip(resp, trf("Scroll to move, {} + scroll to zoom the timeline", "Ctrl"), std::nullopt, p, clear_of);
  }
  result.dragging = held && ctx.ActiveId == id;
  return result;
}

} // namespace

TimelineResult show_timeline(IconCache& icons, TimelineView& view, const Edit& edit,
                             const std::vector<ClipSegment>& clips, Selection& selection, int64_t duration,
                             int64_t playhead, const std::vector<float>* peaks, const Palette& p) {
  const DrawnTimeline drawn =
      draw_timeline(icons, view, edit, clips, selection, duration, playhead, peaks, p);
  return timeline_pointer(view, drawn, edit, selection, p);
}

} // namespace tavlio::gui
