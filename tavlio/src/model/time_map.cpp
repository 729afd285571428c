#include "model/time_map.h"

#include "saturating.h"

#include <algorithm>
#include <cmath>
#include <functional>
#include <limits>

namespace tavlio {

namespace {

constexpr float lowest_speed = 0.1f;

float speed_of(const std::vector<SpeedRange>& speeds, std::optional<size_t> holding) {
  if (!holding) return 1.0f;
  const float factor = speeds[*holding].second;
  // NaN fails the comparison and plays at the lowest speed too.
  return factor >= lowest_speed ? factor : lowest_speed;
}

// The kept range without the cuts, in list order of the cuts. With every
// cut stored forwards the order does not matter: the range less the cuts'
// union, split where an empty cut lies strictly inside what is left; one
// sorted sweep instead of a pass over the kept spans per cut.
std::vector<Span> kept_spans(Span range, const std::vector<Span>& cuts) {
  const bool forwards = std::all_of(cuts.begin(), cuts.end(), [](const Span& c) { return c.start <= c.end; });
  if (!forwards) {
    std::vector<Span> kept{range};
    for (const Span& cut : cuts)
      subtract_span(kept, cut);
    return kept;
  }
  std::vector<Span> removed;
  std::vector<int64_t> points;
  for (const Span& c : cuts)
    if (c.start < c.end)
      removed.push_back(c);
    else
      points.push_back(c.start);
  std::sort(removed.begin(), removed.end(), [](const Span& a, const Span& b) { return a.start < b.start; });
  std::sort(points.begin(), points.end());
  std::vector<Span> kept;
  if (range.start >= range.end) return kept; // gives no piece, whatever the cuts
  int64_t from = range.start;
  auto keep_to = [&](int64_t to) {
    // Split at the empty cuts strictly inside [from, to).
    auto p = std::upper_bound(points.begin(), points.end(), from);
    for (; p != points.end() && *p < to; ++p) {
      kept.push_back({from, *p});
      from = *p;
    }
    kept.push_back({from, to});
  };
  for (const Span& c : removed) {
    if (c.start >= range.end) break;
    if (c.end <= from) continue;
    if (c.start > from) keep_to(c.start);
    from = std::max(from, c.end);
  }
  if (from < range.end) keep_to(range.end);
  return kept;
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

FirstHolding::FirstHolding(std::vector<Span> spans) : spans_(std::move(spans)) {
  for (size_t i = 0; i < spans_.size(); ++i)
    if (spans_[i].start < spans_[i].end) by_start_.push_back(i);
  std::stable_sort(by_start_.begin(), by_start_.end(),
                   [&](size_t a, size_t b) { return spans_[a].start < spans_[b].start; });
}

std::optional<size_t> FirstHolding::at(int64_t t) {
  if (t < last_) {
    next_ = 0;
    begun_.clear();
  }
  last_ = t;
  const auto later = std::greater<size_t>(); // so the heap's top is the smallest index
  for (; next_ < by_start_.size() && spans_[by_start_[next_]].start <= t; ++next_) {
    begun_.push_back(by_start_[next_]);
    std::push_heap(begun_.begin(), begun_.end(), later);
  }
  // A span ended before t ends before every later time too.
  while (!begun_.empty() && spans_[begun_.front()].end <= t) {
    std::pop_heap(begun_.begin(), begun_.end(), later);
    begun_.pop_back();
  }
  if (begun_.empty()) return std::nullopt;
  return begun_.front();
}

TimeMap build_time_map(const Edit& edit, int64_t source_duration) {
  const int64_t duration = std::max<int64_t>(source_duration, 0);
  const int64_t trim_start = std::clamp<int64_t>(edit.trim ? edit.trim->start : 0, 0, duration);
  const int64_t trim_end = std::clamp<int64_t>(edit.trim ? edit.trim->end : duration, 0, duration);
  const std::vector<Span> kept =
      kept_spans({std::min(trim_start, trim_end), std::max(trim_start, trim_end)}, edit.cuts);

  TimeMap map;
  // Every edge of a speed range, sorted once: the ones inside a kept span
  // are found by halving.
  std::vector<int64_t> edges;
  std::vector<Span> speed_spans;
  for (const auto& [range, factor] : edit.speeds) {
    edges.push_back(range.start);
    edges.push_back(range.end);
    speed_spans.push_back(range);
  }
  std::sort(edges.begin(), edges.end());
  edges.erase(std::unique(edges.begin(), edges.end()), edges.end());
  FirstHolding speeds(std::move(speed_spans));
  std::vector<int64_t> points;
  for (const Span& span : kept) {
    if (span.end <= span.start) continue;
    points.assign(1, span.start);
    points.insert(points.end(), std::upper_bound(edges.begin(), edges.end(), span.start),
                  std::lower_bound(edges.begin(), edges.end(), span.end));
    points.push_back(span.end);
    for (size_t i = 0; i + 1 < points.size(); ++i) {
      const int64_t v = points[i];
      const int64_t w = points[i + 1];
      // All points are 0 or more, so this is the midpoint rounded down.
      map.pieces.push_back({v, w, 0, speed_of(edit.speeds, speeds.at(v + (w - v) / 2))});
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
