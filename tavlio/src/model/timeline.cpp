#include "model/timeline.h"

#include "saturating.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tavlio {

namespace {

constexpr float lowest_speed = 0.1f;

float speed_at(const std::vector<SpeedRange>& speeds, int64_t t) {
  for (const auto& [span, factor] : speeds) {
    if (!span.contains(t)) continue;
    // NaN fails the comparison and plays at the lowest speed too.
    return factor >= lowest_speed ? factor : lowest_speed;
  }
  return 1.0f;
}

// The last piece whose key is at most `value`, given that the first one's is.
// Branch-free halving: the comparisons of a lookup are unpredictable, and a
// conditional move costs less than a mispredicted jump.
template <int64_t TimePiece::*Key>
const TimePiece& last_at_or_before(const std::vector<TimePiece>& pieces, int64_t value) {
  const TimePiece* base = pieces.data();
  size_t n = pieces.size();
  while (n > 1) {
    const size_t half = n / 2;
    base = (base[half].*Key <= value) ? base + half : base;
    n -= half;
  }
  return *base;
}

} // namespace

void subtract_span(std::vector<Span>& spans, Span cut) {
  std::vector<Span> out;
  out.reserve(spans.size() + 1);
  for (const Span& s : spans) {
    if (!s.overlaps(cut)) {
      out.push_back(s);
      continue;
    }
    // Compared rather than subtracted, so extreme values cannot overflow.
    if (cut.start > s.start) out.push_back({s.start, std::max(cut.start, s.start)});
    if (cut.end < s.end) out.push_back({std::min(s.end, cut.end), s.end});
  }
  spans = std::move(out);
}

TimeMap build_time_map(const Edit& edit, int64_t source_duration) {
  const int64_t duration = std::max<int64_t>(source_duration, 0);
  const int64_t trim_start = std::clamp<int64_t>(edit.trim ? edit.trim->start : 0, 0, duration);
  const int64_t trim_end = std::clamp<int64_t>(edit.trim ? edit.trim->end : duration, 0, duration);
  std::vector<Span> kept{{std::min(trim_start, trim_end), std::max(trim_start, trim_end)}};
  for (const Span& cut : edit.cuts)
    subtract_span(kept, cut);

  TimeMap map;
  std::vector<int64_t> points;
  for (const Span& span : kept) {
    if (span.end <= span.start) continue;
    points.assign({span.start, span.end});
    for (const auto& [range, factor] : edit.speeds) {
      if (span.start < range.start && range.start < span.end) points.push_back(range.start);
      if (span.start < range.end && range.end < span.end) points.push_back(range.end);
    }
    std::sort(points.begin(), points.end());
    points.erase(std::unique(points.begin(), points.end()), points.end());
    for (size_t i = 0; i + 1 < points.size(); ++i) {
      const int64_t v = points[i];
      const int64_t w = points[i + 1];
      // All points are 0 or more, so this is the midpoint rounded down.
      map.pieces.push_back({v, w, 0, speed_at(edit.speeds, v + (w - v) / 2)});
    }
  }

  int64_t total = 0;
  for (TimePiece& piece : map.pieces) {
    piece.out_start = total;
    const double length = double(piece.end - piece.start) / double(piece.speed);
    total = saturating_add(total, saturate(std::round(length)));
  }
  map.duration = total;
  map.source_ordered = true;
  for (size_t i = 1; i < map.pieces.size(); ++i)
    if (map.pieces[i].start < map.pieces[i - 1].end) map.source_ordered = false;
  return map;
}

int64_t source_time(const TimeMap& map, int64_t t) {
  if (map.pieces.empty()) return 0;
  const int64_t last = std::max<int64_t>(map.duration, 1) - 1;
  const int64_t clamped = std::clamp<int64_t>(t, 0, last);
  // The first piece starts at 0, so one starts at or before the clamped time.
  const TimePiece& p = last_at_or_before<&TimePiece::out_start>(map.pieces, clamped);
  const double into = std::trunc(double(p.speed) * (double(t) - double(p.out_start)));
  return std::min(p.end - 1, saturate(double(p.start) + into));
}

std::optional<int64_t> output_time(const TimeMap& map, int64_t t) {
  const TimePiece* piece = nullptr;
  if (map.source_ordered) {
    if (!map.pieces.empty() && map.pieces.front().start <= t) {
      const TimePiece& p = last_at_or_before<&TimePiece::start>(map.pieces, t);
      if (t < p.end) piece = &p;
    }
  } else {
    for (const TimePiece& p : map.pieces)
      if (p.start <= t && t < p.end) {
        piece = &p;
        break;
      }
  }
  if (!piece) return std::nullopt;
  const double into = std::trunc((double(t) - double(piece->start)) / double(piece->speed));
  return saturating_add(piece->out_start, saturate(into));
}

} // namespace tavlio
