#include "compose/zoom.h"

#include <algorithm>
#include <limits>
#include <optional>
#include <utility>

namespace tavlio {

namespace {

// Tuned so that a zoom opens a little before the work starts and holds a
// moment after it ends: activities closer than the gap make one burst, and
// zooms that would only briefly open between two bursts are joined.
constexpr int64_t burst_gap = 2'500'000;
constexpr int64_t lead_in = 450'000;
constexpr int64_t hold_out = 1'600'000;
constexpr int64_t shortest_zoom = 1'400'000;
constexpr int64_t join_gap = 1'000'000;
// Part of the zoomed view the burst may fill.
constexpr float view_share = 0.9f;

struct Activity {
  int64_t t;
  int32_t x;
  int32_t y;
};

// Times come from a file and may be anything: saturate instead of wrapping.
int64_t add(int64_t a, int64_t b) {
  int64_t out;
  if (!__builtin_add_overflow(a, b, &out)) return out;
  return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
}

std::vector<Activity> activities(std::span<const Event> events) {
  std::vector<Activity> out;
  std::optional<std::pair<int32_t, int32_t>> last_click;
  for (const Event& e : events) {
    if (const auto* down = e.as<Event::Down>()) {
      if (down->b != MouseButton::Left) continue;
      last_click = {down->x, down->y};
      out.push_back({down->t, down->x, down->y});
    } else if (e.is<Event::Shortcut>() || e.is<Event::Typing>()) {
      // Keys count at the place of the latest click; before any click they
      // say nothing about where to look.
      if (last_click) out.push_back({e.t(), last_click->first, last_click->second});
    }
  }
  return out;
}

} // namespace

std::vector<Zoom> auto_zooms(std::span<const Event> events, int64_t duration, uint32_t width, uint32_t height,
                             float scale) {
  const std::vector<Activity> acts = activities(events);
  const float limit_x = view_share * float(width) / scale;
  const float limit_y = view_share * float(height) / scale;

  std::vector<Zoom> zooms;
  for (size_t first = 0; first < acts.size();) {
    size_t last = first;
    int32_t min_x = acts[first].x, max_x = acts[first].x;
    int32_t min_y = acts[first].y, max_y = acts[first].y;
    while (last + 1 < acts.size() && __int128(acts[last + 1].t) - acts[last].t < burst_gap) {
      ++last;
      min_x = std::min(min_x, acts[last].x);
      max_x = std::max(max_x, acts[last].x);
      min_y = std::min(min_y, acts[last].y);
      max_y = std::max(max_y, acts[last].y);
    }
    const int64_t first_t = acts[first].t;
    const int64_t last_t = acts[last].t;
    first = last + 1;

    // Work spread wider than one zoomed view gets no zoom.
    if (float(int64_t(max_x) - min_x) > limit_x || float(int64_t(max_y) - min_y) > limit_y) continue;

    const int64_t e = std::max<int64_t>(add(first_t, -lead_in), 0);
    const int64_t f = std::min(add(last_t, hold_out), duration);
    const int64_t start = std::min(e, f);
    const __int128 length = __int128(f) - e;
    const int64_t end = (length < shortest_zoom && length > -shortest_zoom)
                            ? std::min(add(start, shortest_zoom), duration)
                            : std::max(e, f);

    if (!zooms.empty() && __int128(start) < __int128(zooms.back().span.end) + join_gap) {
      zooms.back().span.end = std::max(zooms.back().span.end, end);
      continue;
    }
    zooms.push_back({Span{start, end}, scale, std::nullopt, true});
  }
  std::erase_if(zooms, [](const Zoom& z) { return z.span.end <= z.span.start; });
  return zooms;
}

void refresh_auto_zooms(Edit& edit, const Recording& recording) {
  std::erase_if(edit.zooms, [](const Zoom& z) { return z.automatic; });
  if (edit.auto_zoom) {
    const size_t manual = edit.zooms.size();
    for (Zoom& z : auto_zooms(recording.events, recording.meta.duration_us, recording.meta.width,
                              recording.meta.height, edit.zoom_scale)) {
      const bool free = std::none_of(edit.zooms.begin(), edit.zooms.begin() + std::ptrdiff_t(manual),
                                     [&](const Zoom& kept) { return kept.span.overlaps(z.span); });
      if (free) edit.zooms.push_back(std::move(z));
    }
  }
  std::stable_sort(edit.zooms.begin(), edit.zooms.end(),
                   [](const Zoom& a, const Zoom& b) { return a.span.start < b.span.start; });
}

} // namespace tavlio
