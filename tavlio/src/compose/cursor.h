// The cursor of an edited recording: the recorded moves eased by a spring and
// sampled 240 times a second, with its shapes, clicks and held buttons, so
// that any frame reads it with index arithmetic alone.
#pragma once

#include "model/events.h"
#include "model/items.h"
#include "model/look.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <vector>

namespace tavlio {

// Every track of a scene runs on this clock: sample k stands for source time
// k * track_step_us (240 a second, rounded down to whole microseconds).
inline constexpr int64_t track_step_us = 4166;

// Samples of a track for a recording of this length: at least one past its
// end, and never fewer than 2 (a negative length counts as 0).
size_t track_samples(int64_t duration_us);

// Where a source time falls on a track of n samples: sample i, the next one j
// (both capped at n - 1) and the fraction f from i to j, clamped to [0, 1].
struct TrackPoint {
  size_t i = 0;
  size_t j = 0;
  float f = 0;
};
TrackPoint track_point(size_t n, int64_t t);

// Linear interpolation of a track at a point.
Point track_position(std::span<const Point> track, TrackPoint at);

// The last-move time of a sample before the first move (so the cursor counts
// as idle from the start).
inline constexpr int64_t never_moved = -(int64_t(1) << 62);
// The idle threshold when the cursor never hides.
inline constexpr int64_t never_hide = (int64_t(1) << 61) - 1;

struct ShapeChange {
  int64_t t = 0;
  CursorKind kind = CursorKind::Arrow;
  std::optional<uint32_t> image; // index into the recording's cursor pictures
  bool operator==(const ShapeChange&) const = default;
};

struct Click {
  int64_t t = 0;
  Point pos{0, 0}; // source pixels
  MouseButton button = MouseButton::Left;
  bool operator==(const Click&) const = default;
};

// The cursor at one source time.
struct CursorSample {
  std::optional<uint32_t> image;
  Point pos{0, 0}; // source pixels
  float alpha = 1; // 0 hidden; fades out over 0.3 s once idle too long
  float press = 1; // 0.85 while a button is held or just clicked
  CursorKind kind = CursorKind::Arrow;
};

struct CursorTrack {
  // One entry per track sample: the smoothed position (source pixels) and
  // the time of the latest move at or before it (never_moved before the first).
  std::vector<Point> positions;
  std::vector<int64_t> moved;
  std::vector<ShapeChange> shapes; // event order
  std::vector<Click> clicks;       // one per button press, event order
  // (down, up) of each press paired with the next release of its button, in
  // the order of the releases.
  std::vector<std::pair<int64_t, int64_t>> presses;
  // Idle microseconds after which the cursor fades out.
  int64_t hide_after = never_hide;

  // `presses` sorted by down time, and the latest release among the first i
  // of them: whether any interval holds a time is then one halving search.
  std::vector<std::pair<int64_t, int64_t>> held_by_down;
  std::vector<int64_t> held_reach;

  // Never fails; an empty track gives an arrow at (0, 0).
  CursorSample sample(int64_t t) const;
};

// The cursor track of a recording of `duration_us`. `events` must be sorted by
// time. The spring follows `style.smooth` and the idle threshold
// `style.hide_after`.
CursorTrack build_cursor_track(std::span<const Event> events, const CursorStyle& style, int64_t duration_us);
// The same track made in `track` (an empty one) while another thread reads
// its positions: they get their full size first and are then filled in
// order, and `ready` counts the leading ones that are final (stored with
// release order and a notify; the sample count at the end).
void build_cursor_track(CursorTrack& track, std::span<const Event> events, const CursorStyle& style,
                        int64_t duration_us, std::atomic<size_t>& ready);

} // namespace tavlio
