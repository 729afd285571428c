#include "compose/cursor.h"

#include "model/saturating.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <variant>

namespace tavlio {

namespace {

// NaN counts as the lower bound, so a broken style value cannot spread NaN.
float clamp01(float v) { return std::fmin(std::fmax(v, 0.0f), 1.0f); }

struct MovePoint {
  int64_t t;
  float x;
  float y;
};

// How long after a button press the cursor still shows pressed.
constexpr int64_t click_press_us = 80'000;
// Moves further apart than this are not joined by a line: the cursor holds.
constexpr int64_t longest_glide_us = 99'999;
// Idle fade-out length.
constexpr double hide_fade_us = 300'000.0;

size_t button_slot(MouseButton b) {
  switch (b) {
  case MouseButton::Left:
    return 0;
  case MouseButton::Right:
    return 1;
  case MouseButton::Middle:
    return 2;
  }
  return 0;
}

} // namespace

size_t track_samples(int64_t duration_us) {
  // Twelve hours of samples at most (about 160 MB with the zoom path): a
  // damaged "meta.json" claiming an absurd length must not exhaust memory.
  // Beyond that the cursor and the zoom camera hold their last state.
  constexpr int64_t most_us = int64_t(12) * 3600 * 1'000'000;
  return static_cast<size_t>(std::clamp<int64_t>(duration_us, 0, most_us) / track_step_us) + 2;
}

TrackPoint track_point(size_t n, int64_t t) {
  if (n == 0) return {};
  const uint64_t k = static_cast<uint64_t>(std::max<int64_t>(t, 0) / track_step_us);
  TrackPoint p;
  p.i = static_cast<size_t>(std::min<uint64_t>(k, n - 1));
  p.j = std::min(p.i + 1, n - 1);
  // In double: a float cannot tell neighbouring samples apart an hour in.
  p.f = static_cast<float>(std::clamp(double(t) / double(track_step_us) - double(p.i), 0.0, 1.0));
  return p;
}

Point track_position(std::span<const Point> track, TrackPoint at) {
  if (track.empty()) return {0, 0};
  const Point a = track[at.i];
  const Point b = track[at.j];
  return {a.first + (b.first - a.first) * at.f, a.second + (b.second - a.second) * at.f};
}

CursorSample CursorTrack::sample(int64_t t) const {
  CursorSample out;
  const TrackPoint at = track_point(positions.size(), t);
  out.pos = track_position(positions, at);

  auto shape = std::upper_bound(shapes.begin(), shapes.end(), t,
                                [](int64_t v, const ShapeChange& s) { return v < s.t; });
  if (shape != shapes.begin()) {
    out.kind = std::prev(shape)->kind;
    out.image = std::prev(shape)->image;
  }

  // The latest click at or before t; any click whose press shows at t is
  // shown by this one as well.
  auto click =
      std::upper_bound(clicks.begin(), clicks.end(), t, [](int64_t v, const Click& c) { return v < c.t; });
  const Click* last_click = click != clicks.begin() ? &*std::prev(click) : nullptr;

  auto held = std::upper_bound(held_by_down.begin(), held_by_down.end(), t,
                               [](int64_t v, const std::pair<int64_t, int64_t>& p) { return v < p.first; });
  const size_t downs = static_cast<size_t>(held - held_by_down.begin());
  const bool holding = downs > 0 && downs <= held_reach.size() && held_reach[downs - 1] > t;
  const bool just_clicked = last_click && t < saturating_add(last_click->t, click_press_us);
  out.press = holding || just_clicked ? 0.85f : 1.0f;

  const int64_t last_move = moved.empty() ? never_moved : moved[std::min(at.i, moved.size() - 1)];
  int64_t idle = saturating_sub(t, last_move);
  if (last_click) idle = std::min(idle, saturating_sub(t, last_click->t));
  if (idle > hide_after) {
    const double over = double(saturating_sub(idle, hide_after)) / hide_fade_us;
    out.alpha = 1.0f - static_cast<float>(std::min(over, 1.0));
  }
  if (out.kind == CursorKind::Hidden) out.alpha = 0;
  return out;
}

CursorTrack build_cursor_track(std::span<const Event> events, const CursorStyle& style, int64_t duration_us) {
  CursorTrack track;
  std::atomic<size_t> ready{0};
  build_cursor_track(track, events, style, duration_us, ready);
  return track;
}

void build_cursor_track(CursorTrack& track, std::span<const Event> events, const CursorStyle& style,
                        int64_t duration_us, std::atomic<size_t>& ready) {
  std::vector<MovePoint> moves;
  std::optional<int64_t> held_since[3];
  for (const Event& event : events) {
    if (const auto* m = event.as<Event::Move>()) {
      moves.push_back({m->t, float(m->x), float(m->y)});
    } else if (const auto* c = event.as<Event::Cursor>()) {
      track.shapes.push_back({c->t, c->kind, c->image});
    } else if (const auto* d = event.as<Event::Down>()) {
      track.clicks.push_back({d->t, {float(d->x), float(d->y)}, d->b});
      held_since[button_slot(d->b)] = d->t;
    } else if (const auto* u = event.as<Event::Up>()) {
      auto& slot = held_since[button_slot(u->b)];
      if (slot) track.presses.emplace_back(*slot, u->t);
      slot.reset();
    }
  }

  track.held_by_down = track.presses;
  std::stable_sort(track.held_by_down.begin(), track.held_by_down.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  track.held_reach.reserve(track.held_by_down.size());
  int64_t reach = std::numeric_limits<int64_t>::min();
  for (const auto& [down, up] : track.held_by_down) {
    reach = std::max(reach, up);
    track.held_reach.push_back(reach);
  }

  // The target is the move list read as a polyline. Samples only move
  // forwards, so one pointer over the moves serves every sample.
  size_t passed = 0; // moves at or before the current time
  auto target = [&](int64_t tau) -> std::pair<float, float> {
    while (passed < moves.size() && moves[passed].t <= tau)
      ++passed;
    if (passed == 0) return moves.empty() ? std::pair{0.0f, 0.0f} : std::pair{moves[0].x, moves[0].y};
    const MovePoint& m = moves[passed - 1];
    if (passed < moves.size()) {
      const MovePoint& n = moves[passed];
      const int64_t gap = saturating_sub(n.t, m.t);
      if (gap <= longest_glide_us) {
        const float f = float(saturating_sub(tau, m.t)) / float(std::max<int64_t>(gap, 1));
        return {m.x + f * (n.x - m.x), m.y + f * (n.y - m.y)};
      }
    }
    return {m.x, m.y};
  };

  const size_t n = track_samples(duration_us);
  track.positions.resize(n);
  track.moved.reserve(n);
  // Often enough for a reader to keep up, rarely enough to cost nothing.
  constexpr size_t publish_every = 2048;
  const bool spring = style.smooth > 0; // NaN: no smoothing
  const float omega = 60.0f - 52.0f * clamp01(style.smooth);
  // Four sub-steps per 4.166 ms sample keep the stiffest spring stable.
  constexpr float dt = 0.0010415f;
  auto [px, py] = target(0);
  float vx = 0, vy = 0;
  for (size_t k = 0; k < n; ++k) {
    const int64_t tau = int64_t(k) * track_step_us;
    const auto [tx, ty] = target(tau);
    if (spring) {
      for (int step = 0; step < 4; ++step) {
        vx += (omega * omega * (tx - px) - 2 * omega * vx) * dt;
        vy += (omega * omega * (ty - py) - 2 * omega * vy) * dt;
        px += vx * dt;
        py += vy * dt;
      }
    } else {
      px = tx;
      py = ty;
    }
    track.positions[k] = {px, py};
    track.moved.push_back(passed == 0 ? never_moved : moves[passed - 1].t);
    if ((k + 1) % publish_every == 0) {
      ready.store(k + 1, std::memory_order_release);
      ready.notify_all();
    }
  }
  ready.store(n, std::memory_order_release);
  ready.notify_all();

  if (style.hide_after > 0) track.hide_after = saturate(std::trunc(double(style.hide_after) * 1'000'000.0));
}

} // namespace tavlio
