/*
 * Computes the geometry, meter levels, texts and failure outcome of a recording session from plain
 * values. A press becomes a drag in start_drag, and drag_selection then takes that drag and the
 * current selection on later frames; it may rewrite the drag, so the caller must keep the same
 * object until release. Selections stay in window points until recorded_area turns them into
 * monitor pixels. The meters read peaks shared with the recorder through atomics, and reading a
 * peak clears it. settle_failed_recording reads and may delete files, and its Ended supplies
 * failure_texts.
 */
#include "gui/session/logic/session_logic.h"

#include "i18n/i18n.h"
#include "model/meta.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <fmt/format.h>
#include <fstream>
#include <limits>
#include <sstream>
#include <system_error>

namespace tavlio::gui {

namespace {

Point clamp_into(Point p, Rect box) {
  return {std::max(box.min.x, std::min(p.x, box.max.x)), std::max(box.min.y, std::min(p.y, box.max.y))};
}

// P locked to the ratio around the anchor A: the height follows the width,
// on the side of A where P is (not clamped again).
Point lock_to(Point p, Point anchor, float ratio_points) {
  // With the anchor at (100, 100), P at (260, 50) and 16:9, the width 160 gives a height of 90,
  // upwards: (260, 10). The result may lie off the screen even when P did not.
  const float s = p.y >= anchor.y ? 1.0f : -1.0f;
  return {p.x, anchor.y + s * std::fabs(p.x - anchor.x) / ratio_points};
}

int32_t truncate_saturating(float v) {
  if (std::isnan(v)) return 0;
  // The largest int32_t has no exact float, so the test is against 2^31 itself. Values at or past
  // either limit must not reach the cast, which would be undefined.
  if (v >= 2147483648.0f) return std::numeric_limits<int32_t>::max();
  if (v <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
  return int32_t(v); // toward zero
}

int64_t round_saturating(float v) {
  if (std::isnan(v)) return 0;
  // Just below 2^63, so llround stays in range.
  constexpr float limit = 9.2e18f;
  return std::llround(std::max(-limit, std::min(v, limit)));
}

bool is_left_corner(int handle) { return handle == 0 || handle == 6; }
bool is_top_corner(int handle) { return handle == 0 || handle == 2; }

} // namespace

Rect span(Point a, Point b) {
  return {{std::min(a.x, b.x), std::min(a.y, b.y)}, {std::max(a.x, b.x), std::max(a.y, b.y)}};
}

std::array<Rect, 4> dim_rects(Rect o, Rect hole) {
  // A hole reaching past the outer box is cut to it, so that no rectangle
  // grows beyond the outer box.
  const Rect h{clamp_into(hole.min, o), clamp_into(hole.max, o)};
  // Top and bottom take the full width, left and right just the band between them. The four
  // therefore never overlap, and no part of the translucent dim is painted twice.
  const float top = std::max(h.min.y, o.min.y), bottom = std::min(h.max.y, o.max.y);
  return {{
      {o.min, {o.max.x, top}},
      {{o.min.x, bottom}, o.max},
      {{o.min.x, top}, {std::max(h.min.x, o.min.x), bottom}},
      {{std::min(h.max.x, o.max.x), top}, {o.max.x, bottom}},
  }};
}

// Pixels are points times scale, so the scales enter inversely. With sx 2 and sy 1, a 1:1 ratio
// becomes 0.5: 50 x 100 points cover 100 x 100 pixels.
float ratio_in_points(float ratio, PixelScale scale) { return ratio * scale.sy / scale.sx; }

std::array<Point, 8> handle_points(Rect b) {
  const Point c = b.centre();
  return {{{b.min.x, b.min.y},
           {c.x, b.min.y},
           {b.max.x, b.min.y},
           {b.max.x, c.y},
           {b.max.x, b.max.y},
           {c.x, b.max.y},
           {b.min.x, b.max.y},
           {b.min.x, c.y}}};
}

std::optional<int> handle_at(Rect selection, Point p) {
  // On a small selection several handles can be in reach; the lowest index wins, not the nearest.
  const auto points = handle_points(selection);
  for (int i = 0; i < 8; ++i)
    if (std::hypot(points[i].x - p.x, points[i].y - p.y) <= handle_reach) return i;
  return std::nullopt;
}

AreaDrag start_drag(const std::optional<Rect>& selection, Point press) {
  if (selection) {
    // Handles come before the inside test because their reach extends into the box; otherwise a
    // press just inside a corner would move the selection instead of resizing it.
    if (auto handle = handle_at(*selection, press)) return DragResize{*handle};
    if (selection->contains(press)) return DragMove{{press.x - selection->min.x, press.y - selection->min.y}};
  }
  return DragNew{press};
}

Rect keep_inside(Rect box, Rect screen) {
  const float w = box.width(), h = box.height();
  // The lower bound is applied last, so it wins for an oversized box. On a screen from 0 to 1920,
  // a box 200 wide at 1800 moves to 1720.
  const float x = std::max(screen.min.x, std::min(box.min.x, screen.max.x - w));
  const float y = std::max(screen.min.y, std::min(box.min.y, screen.max.y - h));
  return {{x, y}, {x + w, y + h}};
}

Rect drag_selection(AreaDrag& drag, const std::optional<Rect>& selection, Point pointer, Rect screen,
                    std::optional<float> ratio_points) {
  // The pointer is clamped before the ratio lock, so a locked corner keeps its shape but can end
  // outside the screen. A move is brought back by keep_inside.
  Point p = clamp_into(pointer, screen);
  if (auto* fresh = std::get_if<DragNew>(&drag)) {
    if (ratio_points) p = lock_to(p, fresh->anchor, *ratio_points);
    return span(fresh->anchor, p);
  }
  // Moving or resizing needs a selection; without one the result is an empty box at the pointer.
  if (!selection) return span(p, p);
  Rect b = *selection;
  if (auto* move = std::get_if<DragMove>(&drag)) {
    const Point at{p.x - move->offset.x, p.y - move->offset.y};
    return keep_inside({at, {at.x + b.width(), at.y + b.height()}}, screen);
  }
  auto& resize = std::get<DragResize>(drag);
  // An edge drag changes one side, stops 16 points short of the opposite side and does not apply
  // the ratio. Corners fall through to the code below.
  switch (resize.handle) {
  case 7:
    b.min.x = std::min(p.x, b.max.x - min_edge_size);
    return b;
  case 1:
    b.min.y = std::min(p.y, b.max.y - min_edge_size);
    return b;
  case 3:
    b.max.x = std::max(p.x, b.min.x + min_edge_size);
    return b;
  case 5:
    b.max.y = std::max(p.y, b.min.y + min_edge_size);
    return b;
  default:
    break;
  }
  // Opposite corners are four indices apart, wrapping at 8: 6 faces 2.
  const Point opposite = handle_points(b)[(resize.handle + 4) % 8];
  if (ratio_points) p = lock_to(p, opposite, *ratio_points);
  // Past the opposite corner the box flips: the dragged corner becomes
  // another one, so that the opposite corner stays put in later frames.
  const bool left = p.x < opposite.x || (p.x == opposite.x && is_left_corner(resize.handle));
  const bool top = p.y < opposite.y || (p.y == opposite.y && is_top_corner(resize.handle));
  // Dragging corner 4 away from (100, 100) to (60, 140) makes it corner 6. Next frame its opposite
  // is corner 2, again at (100, 100). When the pointer is level with the opposite corner, the old
  // handle decides the side.
  resize.handle = top ? (left ? 0 : 2) : (left ? 6 : 4);
  return span(opposite, p);
}

Rect fit_ratio(Rect selection, float ratio_points, Rect screen) {
  // The tighter side decides: 400 x 300 at 1:1 becomes 300 x 300, at 16:9 it becomes 400 x 225.
  const float w = std::min(selection.width(), selection.height() * ratio_points);
  const float h = w / ratio_points;
  const Point c = selection.centre();
  return keep_inside({{c.x - w / 2, c.y - h / 2}, {c.x + w / 2, c.y + h / 2}}, screen);
}

AreaCursor area_cursor(const std::optional<Rect>& selection, std::optional<Point> pointer) {
  if (!selection || !pointer) return AreaCursor::Crosshair;
  // Tested in the same order as in start_drag, so the cursor shows what a press would do.
  if (auto handle = handle_at(*selection, *pointer)) {
    switch (*handle) {
    case 0:
    case 4:
      return AreaCursor::ResizeNwSe;
    case 2:
    case 6:
      return AreaCursor::ResizeNeSw;
    case 1:
    case 5:
      return AreaCursor::ResizeNs;
    default:
      return AreaCursor::ResizeEw;
    }
  }
  return selection->contains(*pointer) ? AreaCursor::Move : AreaCursor::Crosshair;
}

std::string size_label(Rect selection, PixelScale scale) {
  return fmt::format("{} × {}", round_saturating(selection.width() * scale.sx),
                     round_saturating(selection.height() * scale.sy));
}

std::optional<Area> recorded_area(Rect selection, Rect screen, PixelScale scale) {
  const float w = selection.width() * scale.sx, h = selection.height() * scale.sy;
  // Written as a negated test so that a size that is not a number is refused too. The position
  // below is relative to the screen box, not the window's origin.
  if (!(w >= 16 && h >= 16)) return std::nullopt;
  return Area{truncate_saturating((selection.min.x - screen.min.x) * scale.sx),
              truncate_saturating((selection.min.y - screen.min.y) * scale.sy), truncate_saturating(w),
              truncate_saturating(h)};
}

Rect toolbar_box(Rect selection, Rect screen) {
  // On a screen narrower than the bar and its margins, the left margin wins.
  const float left = std::max(screen.min.x + 12, std::min(selection.centre().x - toolbar_width / 2,
                                                          screen.max.x - 12 - toolbar_width));
  // Below the selection if it fits, otherwise above it. With the screen ending at 1080 and the
  // selection at 1000, the bar would end at 1070, past 1068, so it goes above.
  float top = selection.max.y + 22;
  if (top + toolbar_height > screen.max.y - 12)
    top = std::max(selection.min.y - toolbar_height - 16, screen.min.y + 12);
  return {{left, top}, {left + toolbar_width, top + toolbar_height}};
}

Point size_label_corner(Rect selection, Rect screen) {
  if (selection.min.y - 32 < screen.min.y) return {selection.min.x + 8, selection.min.y + 8};
  return {selection.min.x, selection.min.y - 32};
}

float meter_level(float peak) {
  if (!(peak > 0)) return 0; // silence, and a peak that is not a number
  if (std::isinf(peak)) return 1;
  // A peak of 0.1 is -20 dB, which shows as 40 / 60, about 0.67.
  return std::clamp((20 * std::log10(peak) + 60) / 60, 0.0f, 1.0f);
}

// Reading and clearing are one atomic step, so a peak stored in between is not lost. The bits of 0
// are also those of 0.0f.
float take_peak(std::atomic<uint32_t>& level) { return std::bit_cast<float>(level.exchange(0)); }

void raise_peak(std::atomic<uint32_t>& level, float value) {
  if (!(value > 0)) return; // taken as at least 0: never lowers anything
  // A failed exchange reloads `seen`, so the loop ends once this value is stored or another thread
  // has stored one at least as high.
  uint32_t seen = level.load();
  while (!(std::bit_cast<float>(seen) >= value) &&
         !level.compare_exchange_weak(seen, std::bit_cast<uint32_t>(value))) {
  }
}

bool mic_warning(int64_t now, bool mic_heard) { return now >= mic_warning_after && !mic_heard; }

MeterReading update_meter(MeterState& meter, int index, RecorderState& recorder, bool& mic_heard) {
  // This empties the recorder's peak, so a second call in the same frame would see silence.
  // `mic_heard` is set before the warning is worked out and is never cleared here.
  const float peak = take_peak(recorder.levels[index]);
  if (index == 0 && peak >= mic_heard_peak) mic_heard = true;
  meter.shown = std::max(meter_level(peak), meter.shown * meter_fall_off);
  return {meter.shown, index == 0 && mic_warning(recorder.now.load(), mic_heard)};
}

std::string_view meter_tooltip(int index, bool warning) {
  if (warning) return tr("No sound from the microphone yet");
  return index == 0 ? tr("Microphone") : tr("Computer sound");
}

std::string timer_text(int64_t now) {
  now = std::max<int64_t>(now, 0);
  // Minutes are not split into hours: 75.4 s reads "1:15", an hour "60:00".
  return fmt::format("{}:{:02}", now / 600'000'000, (now / 10'000'000) % 60);
}

std::string duration_text(int64_t duration_us) {
  duration_us = std::max<int64_t>(duration_us, 0);
  return fmt::format("{}:{:02}", duration_us / 60'000'000, (duration_us / 1'000'000) % 60);
}

std::string failure_detail(std::string_view message) {
  std::string_view line = message.substr(0, message.find('\n'));
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  // 80 characters, not bytes: stop before the 81st character's first byte.
  size_t characters = 0, end = 0;
  for (; end < line.size(); ++end)
    if ((static_cast<unsigned char>(line[end]) & 0xC0) != 0x80 && ++characters > 80) break;
  line = line.substr(0, end);
  if (line.empty()) return std::string(tr("The recorder stopped unexpectedly."));
  return std::string(line);
}

uint32_t countdown_length(uint32_t countdown_secs) { return std::clamp<uint32_t>(countdown_secs, 1, 10); }

uint32_t countdown_number(double left) {
  if (!(left > 0)) return 1;
  // Rounded up, so 2.1 s left shows 3. The cap keeps the cast in range.
  return uint32_t(std::max(1.0, std::ceil(std::min(left, 1e9))));
}

float countdown_sweep(double left, uint32_t seconds) {
  const double t = left > 0 ? left : 0;
  return float(std::min(1.0, t / std::max<uint32_t>(seconds, 1)));
}

Ended settle_failed_recording(const std::filesystem::path& folder, std::string message, bool owned) {
  Ended ended;
  ended.message = std::move(message);
  std::ifstream in(folder / "meta.json", std::ios::binary);
  if (in) {
    std::stringstream text;
    text << in.rdbuf();
    // Recorded time decides, not the mere presence of the file: metadata with a zero duration
    // counts as nothing saved.
    if (auto meta = parse_meta(text.str()); meta && meta->duration_us > 0) {
      ended.saved = true;
      ended.duration_us = meta->duration_us;
    }
  }
  if (!ended.saved && owned) {
    std::error_code ignored;
    std::filesystem::remove_all(folder, ignored);
  }
  return ended;
}

FailureTexts failure_texts(const Ended& ended) {
  if (ended.saved)
    return {std::string(tr("Recording stopped unexpectedly.")),
            trf("{} was saved.", duration_text(ended.duration_us))};
  return {std::string(tr("Nothing was recorded.")), failure_detail(error_in_language(ended.message))};
}

Rect still_area(const Area& area, uint32_t still_width, uint32_t still_height) {
  // A size of 0 counts as 1 to avoid dividing by zero. The far edges are summed in 64 bits, where
  // x + width cannot overflow.
  const float w = float(std::max<uint32_t>(still_width, 1)), h = float(std::max<uint32_t>(still_height, 1));
  return {{float(area.x) / w, float(area.y) / h},
          {float(int64_t(area.x) + area.width) / w, float(int64_t(area.y) + area.height) / h}};
}

Rect hole_in(Rect uv, Rect r) {
  auto map = [&](Point p) {
    return Point{r.min.x + (r.max.x - r.min.x) * p.x, r.min.y + (r.max.y - r.min.y) * p.y};
  };
  return {map(uv.min), map(uv.max)};
}

std::optional<BarPlacement> place_bar(float& bar_width, float cursor_x, float region_left,
                                      std::optional<float> monitor_width) {
  // The cursor stands 4 points past the last control; 6 points of margin.
  const float width = std::max(cursor_x - 4 + 6 - region_left, 120.0f);
  // Compared with the last width handed out, not last frame's, so slow growth still adds up to a
  // new placement.
  if (std::fabs(width - bar_width) < 0.5f) return std::nullopt;
  BarPlacement placement;
  // A zero width marks the first frame, so this must be read before `bar_width` is overwritten
  // below.
  placement.first = bar_width == 0;
  placement.width = width;
  bar_width = width;
  const float m = monitor_width && *monitor_width > 0 ? *monitor_width : 1920.0f;
  placement.x = int32_t(std::lround((m - width) / 2));
  return placement;
}

std::string discard_question(int64_t now) { return trf("Throw away this {} recording?", timer_text(now)); }

} // namespace tavlio::gui
