#include "compose/scene.h"

#include "model/saturating.h"
#include "text.h" // brennik_core
#include "threads.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <exception>
#include <iterator>
#include <limits>
#include <system_error>
#include <thread>

namespace tavlio {

namespace {

// std::fmax and std::fmin, written out so that they inline: as library calls
// they were most of the zoom camera's cost. A NaN gives the other argument;
// a tie of -0 and +0 gives the second, as the C library does.
inline float max_of(float x, float y) {
  if (std::isnan(x)) return y;
  if (std::isnan(y)) return x;
  return x > y ? x : y;
}
inline float min_of(float x, float y) {
  if (std::isnan(x)) return y;
  if (std::isnan(y)) return x;
  return x < y ? x : y;
}

// Clamps with NaN taken as the lower bound and without the precondition of
// std::clamp, so a broken edit value can never spread NaN into a plan.
float clampf(float v, float lo, float hi) { return min_of(max_of(v, lo), hi); }
float finite_or(float v, float fallback) { return std::isfinite(v) ? v : fallback; }

// Zooms further in than this would shrink the view to a speck whose mapping
// overflows; no view of a screen recording needs more.
constexpr float max_zoom_scale = 1000.0f;
// Follow-zooms aim at where the cursor is this long after they start.
constexpr int64_t zoom_aim_delay_us = 450'000;
// The cursor moves inside this share of the half-view before the camera follows.
constexpr float follow_dead_zone = 0.55f;
constexpr int64_t ripple_life_us = 450'000;
constexpr int64_t key_label_life_us = 1'399'999;
constexpr double item_fade_us = 250'000.0;

// Fades in and out over 250 ms at both ends of a span.
float span_fade(const Span& span, int64_t s) {
  const double edge = double(std::min(saturating_sub(s, span.start), saturating_sub(span.end, s)));
  return static_cast<float>(std::clamp(edge / item_fade_us, 0.0, 1.0));
}

uint32_t even_side(float v) {
  if (!(v >= 0)) return 0; // negative or NaN
  uint32_t u = v >= 4294967296.0f ? std::numeric_limits<uint32_t>::max() : static_cast<uint32_t>(v);
  if (u & 1) u = u == std::numeric_limits<uint32_t>::max() ? u - 1 : u + 1;
  return u;
}

// First and last zoom-path sample a span holds: [first, last).
size_t first_sample_at_or_after(int64_t t, size_t n) {
  if (t <= 0) return 0;
  const uint64_t k = (static_cast<uint64_t>(t) + track_step_us - 1) / track_step_us;
  return static_cast<size_t>(std::min<uint64_t>(k, n));
}

const Recording& empty_recording() {
  static const Recording recording;
  return recording;
}

// How much of any time range the cuts cover, counted once per cut as a
// cut laid over another covers twice: built once per scene, so a caption's
// words are each looked up in the sorted cuts rather than checked against
// every one of them.
class CutCover {
public:
  explicit CutCover(std::span<const Span> cuts) {
    std::vector<std::pair<int64_t, int>> edges;
    edges.reserve(cuts.size() * 2);
    for (const Span& cut : cuts) {
      if (cut.end <= cut.start) continue;
      edges.emplace_back(cut.start, 1);
      edges.emplace_back(cut.end, -1);
    }
    std::sort(edges.begin(), edges.end());
    __int128 covered = 0;
    int64_t depth = 0;
    for (size_t i = 0; i < edges.size();) {
      const int64_t t = edges[i].first;
      if (!points_.empty()) covered += __int128(depth) * (__int128(t) - points_.back().time);
      for (; i < edges.size() && edges[i].first == t; ++i)
        depth += edges[i].second;
      points_.push_back({t, covered, depth});
    }
  }

  // Wide: the sum over cuts from a file can pass the int64 range.
  __int128 within(int64_t from, int64_t to) const {
    if (to <= from) return 0;
    return before(to) - before(from);
  }

private:
  struct Point {
    int64_t time;
    __int128 covered; // by the cuts before `time`
    int64_t depth;    // cuts holding [time, next point)
  };

  __int128 before(int64_t t) const {
    auto after = std::upper_bound(points_.begin(), points_.end(), t,
                                  [](int64_t x, const Point& p) { return x < p.time; });
    if (after == points_.begin()) return 0;
    const Point& p = *std::prev(after);
    return p.covered + __int128(p.depth) * (__int128(t) - p.time);
  }

  std::vector<Point> points_;
};

CaptionLine caption_line(const Caption& caption, const CutCover& cuts) {
  CaptionLine line;
  for (uint32_t i = 0; i < caption.words.size(); ++i) {
    const Span& w = caption.words[i].span;
    // A word more than half cut is left out; 2 * overlap <= length, without
    // the doubling overflowing.
    const int64_t length = std::max<int64_t>(saturating_sub(w.end, w.start), 1);
    if (cuts.within(w.start, w.end) <= length / 2) line.words.push_back(i);
  }
  std::string text;
  if (line.words.size() == caption.words.size()) {
    text = caption.text;
  } else {
    for (size_t n = 0; n < line.words.size(); ++n) {
      if (n > 0) text += ' ';
      text += caption.words[line.words[n]].text;
    }
  }
  if (brennik_core::is_blank(text)) {
    line.words.clear();
    return line;
  }
  line.text = std::move(text);
  return line;
}

std::vector<Span> spans_of(const auto& items) {
  std::vector<Span> spans;
  spans.reserve(items.size());
  for (const auto& item : items)
    spans.push_back(item.span);
  return spans;
}

} // namespace

// ---- SpanIndex ------------------------------------------------------------------

SpanIndex::SpanIndex(std::span<const Span> spans) {
  for (const Span& s : spans) {
    if (s.start >= s.end) continue;
    points_.push_back(s.start);
    points_.push_back(s.end);
  }
  std::sort(points_.begin(), points_.end());
  points_.erase(std::unique(points_.begin(), points_.end()), points_.end());
  if (points_.size() < 2) {
    points_.clear();
    return;
  }
  leaves_ = std::bit_ceil(points_.size() - 1);

  // Each span covers the elementary slots between its end points, which a
  // segment tree spells with O(log n) nodes.
  auto for_each_node = [&](const Span& s, auto&& visit) {
    size_t lo =
        static_cast<size_t>(std::lower_bound(points_.begin(), points_.end(), s.start) - points_.begin());
    size_t hi =
        static_cast<size_t>(std::lower_bound(points_.begin(), points_.end(), s.end) - points_.begin());
    for (lo += leaves_, hi += leaves_; lo < hi; lo >>= 1, hi >>= 1) {
      if (lo & 1) visit(lo++);
      if (hi & 1) visit(--hi);
    }
  };
  std::vector<uint32_t> count(2 * leaves_, 0);
  for (const Span& s : spans)
    if (s.start < s.end) for_each_node(s, [&](size_t node) { ++count[node]; });
  node_from_.assign(2 * leaves_ + 1, 0);
  for (size_t n = 0; n < 2 * leaves_; ++n)
    node_from_[n + 1] = node_from_[n] + count[n];
  items_.resize(node_from_.back());
  std::vector<uint32_t> fill(node_from_.begin(), node_from_.end() - 1);
  for (uint32_t i = 0; i < spans.size(); ++i)
    if (spans[i].start < spans[i].end)
      for_each_node(spans[i], [&](size_t node) { items_[fill[node]++] = i; });
}

void SpanIndex::holding(int64_t t, std::vector<uint32_t>& out) const {
  out.clear();
  if (points_.empty() || t < points_.front() || t >= points_.back()) return;
  const size_t slot =
      static_cast<size_t>(std::upper_bound(points_.begin(), points_.end(), t) - points_.begin()) - 1;
  for (size_t node = slot + leaves_; node >= 1; node >>= 1)
    out.insert(out.end(), items_.begin() + node_from_[node], items_.begin() + node_from_[node + 1]);
  std::sort(out.begin(), out.end());
}

std::optional<uint32_t> SpanIndex::first_holding(int64_t t) const {
  if (points_.empty() || t < points_.front() || t >= points_.back()) return std::nullopt;
  const size_t slot =
      static_cast<size_t>(std::upper_bound(points_.begin(), points_.end(), t) - points_.begin()) - 1;
  std::optional<uint32_t> first;
  for (size_t node = slot + leaves_; node >= 1; node >>= 1)
    if (node_from_[node] < node_from_[node + 1]) {
      // Each node lists its items in list order, so its front is its first.
      const uint32_t candidate = items_[node_from_[node]];
      if (!first || candidate < *first) first = candidate;
    }
  return first;
}

// ---- Building -------------------------------------------------------------------

std::pair<uint32_t, uint32_t> output_size(Aspect aspect, uint32_t short_side, uint32_t source_width,
                                          uint32_t source_height) {
  const float s = static_cast<float>(short_side);
  switch (aspect) {
  case Aspect::Wide:
    return {even_side(std::round(16.0f / 9.0f * s)), even_side(s)};
  case Aspect::Vertical:
    return {even_side(s), even_side(std::round(s / 0.5625f))};
  case Aspect::Square:
    return {even_side(s), even_side(s)};
  case Aspect::Classic:
    return {even_side(std::round(4.0f / 3.0f * s)), even_side(s)};
  case Aspect::Source:
    break;
  }
  // A source without width counts as one pixel wide, so the ratio stays finite.
  const float r = float(std::max<uint32_t>(source_width, 1)) / float(std::max<uint32_t>(source_height, 1));
  if (r >= 1) return {even_side(std::round(r * s)), even_side(s)};
  return {even_side(s), even_side(std::round(s / r))};
}

namespace {

// The zoom camera over positions that may still be being made: `wait_for(m)`
// returns once the first m positions are final.
template <typename WaitFor>
ZoomPath zoom_path_of(std::span<const Zoom> zooms, float zoom_speed, std::span<const Point> cursor_positions,
                      uint32_t source_width, uint32_t source_height, WaitFor&& wait_for) {
  const size_t n = cursor_positions.size();
  const float w = float(std::max<uint32_t>(source_width, 1));
  const float h = float(std::max<uint32_t>(source_height, 1));

  // Which zoom is active at each sample: the first in list order holding it.
  // A sweep over the samples with a heap of started zooms (smallest index on
  // top; ended ones leave once they reach the top) finds it in O(log n).
  std::vector<size_t> first(zooms.size()), past(zooms.size()), by_start;
  for (size_t z = 0; z < zooms.size(); ++z) {
    first[z] = first_sample_at_or_after(zooms[z].span.start, n);
    past[z] = first_sample_at_or_after(zooms[z].span.end, n);
    if (first[z] < past[z]) by_start.push_back(z);
  }
  std::stable_sort(by_start.begin(), by_start.end(), [&](size_t a, size_t b) { return first[a] < first[b]; });
  std::vector<size_t> started; // a min-heap of zoom indices
  auto later = [](size_t a, size_t b) { return a > b; };
  size_t next_start = 0;

  const float omega = 3.5f + 8.0f * clampf(zoom_speed, 0, 1);
  float scale = 1, scale_v = 0;
  float cx = w / 2, cy = h / 2, vx = 0, vy = 0;
  float fx = 0, fy = 0;                                      // follow centre
  size_t followed = std::numeric_limits<size_t>::max();      // zoom the previous sample followed
  size_t target_of = std::numeric_limits<size_t>::max() - 1; // zoom whose target log_target is
  float log_target = 0;
  constexpr float half_step = 0.002083f, step = 0.004166f; // seconds

  ZoomPath path;
  path.reserve(n);
  for (size_t k = 0; k < n; ++k) {
    while (next_start < by_start.size() && first[by_start[next_start]] <= k) {
      started.push_back(by_start[next_start++]);
      std::push_heap(started.begin(), started.end(), later);
    }
    while (!started.empty() && past[started.front()] <= k) {
      std::pop_heap(started.begin(), started.end(), later);
      started.pop_back();
    }

    float target_scale = 1, tx = w / 2, ty = h / 2;
    size_t following = std::numeric_limits<size_t>::max();
    size_t active = std::numeric_limits<size_t>::max();
    if (!started.empty()) {
      const size_t z = started.front();
      const Zoom& zoom = zooms[z];
      active = z;
      target_scale = clampf(zoom.scale, 1, max_zoom_scale);
      const float hx = w / (2 * target_scale), hy = h / (2 * target_scale);
      if (zoom.focus) {
        tx = clampf(zoom.focus->first, hx, w - hx);
        ty = clampf(zoom.focus->second, hy, h - hy);
      } else {
        if (followed != z) {
          const int64_t aim = std::max<int64_t>(
              0, std::min(zoom.span.end, saturating_add(zoom.span.start, zoom_aim_delay_us)));
          const TrackPoint at = track_point(n, aim);
          wait_for(std::max(at.i, at.j) + 1);
          std::tie(fx, fy) = track_position(cursor_positions, at);
        }
        wait_for(k + 1);
        const auto [px, py] = cursor_positions[k];
        fx = clampf(fx, px - follow_dead_zone * hx, px + follow_dead_zone * hx);
        fy = clampf(fy, py - follow_dead_zone * hy, py + follow_dead_zone * hy);
        tx = clampf(fx, hx, w - hx);
        ty = clampf(fy, hy, h - hy);
        following = z;
      }
    }
    followed = following;

    // The scale eases in log space, so zooming in and out feel alike. The
    // logarithms and the exponential are most of the path's cost; each
    // short cut below gives exactly the value the call would: log 1 is 0,
    // a zoom's target stays while it is active, and the exponential of a
    // number at most 0 is at most 1, which the floor of 1 then replaces.
    if (active != target_of) {
      target_of = active;
      log_target = target_scale == 1.0f ? 0.0f : std::log(target_scale);
    }
    const float x = scale == 1.0f ? 0.0f : std::log(scale);
    const float a = omega * omega * (log_target - x);
    scale_v += (a - 2 * omega * scale_v) * half_step;
    scale_v += (a - 2 * omega * scale_v) * half_step;
    const float log_scale = x + scale_v * step;
    scale = log_scale <= 0 ? 1.0f : max_of(std::exp(log_scale), 1.0f);

    auto ease = [&](float& c, float& v, float target, float size) {
      const float acc = omega * omega * (target - c);
      v += (acc - 2 * omega * v) * half_step;
      v += (acc - 2 * omega * v) * half_step;
      c += v * step;
      const float half = size / (2 * scale);
      c = clampf(c, half, size - half);
    };
    ease(cx, vx, tx, w);
    ease(cy, vy, ty, h);
    path.push_back({{cx, cy}, scale});
  }
  return path;
}

} // namespace

ZoomPath build_zoom_path(std::span<const Zoom> zooms, float zoom_speed,
                         std::span<const Point> cursor_positions, uint32_t source_width,
                         uint32_t source_height) {
  return zoom_path_of(zooms, zoom_speed, cursor_positions, source_width, source_height, [](size_t) {});
}

std::vector<FaceSample> smooth_faces(std::span<const Face> faces) {
  std::vector<FaceSample> out;
  out.reserve(faces.size());
  for (const Face& face : faces) {
    // A sample that is not a number would poison every later one.
    if (!std::isfinite(face.x) || !std::isfinite(face.y) || !std::isfinite(face.h)) continue;
    if (out.empty()) {
      out.push_back({face.t, face.x, face.y, face.h});
      continue;
    }
    const FaceSample& prev = out.back();
    const double dt = double(std::max<int64_t>(saturating_sub(face.t, prev.t), 0)) / 1'000'000.0;
    const float alpha = static_cast<float>(1.0 - std::exp(-std::min(dt, 1.0) / 0.35));
    out.push_back({face.t, prev.x + alpha * (face.x - prev.x), prev.y + alpha * (face.y - prev.y),
                   prev.h + alpha * (face.h - prev.h)});
  }
  return out;
}

namespace {

// Bit for bit: the same bits give the same track, and a NaN is then never
// taken for a change on every rebuild.
bool same(float a, float b) { return std::bit_cast<uint32_t>(a) == std::bit_cast<uint32_t>(b); }

// The events in time order: a loaded log is sorted; one made elsewhere may
// not be, and is then sorted into `storage`.
std::span<const Event> events_in_order(const Recording& rec, std::vector<Event>& storage) {
  std::span<const Event> events = rec.events;
  auto by_time = [](const Event& a, const Event& b) { return a.t() < b.t(); };
  if (std::is_sorted(events.begin(), events.end(), by_time)) return events;
  storage = rec.events;
  std::stable_sort(storage.begin(), storage.end(), by_time);
  return storage;
}

std::vector<std::pair<int64_t, std::string>> shortcuts_of(const Recording& rec) {
  std::vector<Event> storage;
  std::vector<std::pair<int64_t, std::string>> shortcuts;
  for (const Event& event : events_in_order(rec, storage))
    if (const auto* shortcut = event.as<Event::Shortcut>())
      shortcuts.emplace_back(shortcut->t, shortcut->keys);
  return shortcuts;
}

void set_faces(Scene& scene, const Edit& edit, const Recording& rec, const std::optional<FaceFile>& faces) {
  if (!edit.cam.follow_face || !rec.meta.webcam || !faces) return;
  std::vector<FaceSample> smoothed = smooth_faces(faces->faces);
  if (smoothed.empty()) return;
  scene.faces = std::make_shared<const std::vector<FaceSample>>(std::move(smoothed));
  scene.face_aspect = float(faces->width) / float(std::max<uint32_t>(faces->height, 1));
}

// The cursor track made on a thread of its own while this one makes the
// zoom camera from its positions as they become final. Without a thread
// the two are made one after the other.
std::pair<std::shared_ptr<const CursorTrack>, std::shared_ptr<const ZoomPath>>
cursor_and_zoom_path(std::span<const Event> events, const Edit& edit, const Recording& rec) {
  const int64_t duration = rec.meta.duration_us;
  auto track = std::make_shared<CursorTrack>();
  std::atomic<size_t> ready{0};
  std::exception_ptr failure;
  constexpr size_t failed = std::numeric_limits<size_t>::max();
  base::Task<void> maker("scene-cursor", [&] {
    try {
      build_cursor_track(*track, events, edit.cursor, duration, ready);
    } catch (...) {
      failure = std::current_exception();
      ready.store(failed, std::memory_order_release);
      ready.notify_all();
    }
  });
  // No thread to be had: the body never ran, so nothing was published.
  if (maker.finished() && ready.load(std::memory_order_acquire) == 0) {
    (void)maker.join();
    *track = build_cursor_track(events, edit.cursor, duration);
    auto path =
        build_zoom_path(edit.zooms, edit.zoom_speed, track->positions, rec.meta.width, rec.meta.height);
    return {std::move(track), std::make_shared<const ZoomPath>(std::move(path))};
  }
  auto wait_for = [&](size_t count) {
    for (size_t have = ready.load(std::memory_order_acquire); have < count;
         have = ready.load(std::memory_order_acquire))
      ready.wait(have, std::memory_order_acquire);
  };
  // The task's destructor joins it on every way out, exceptions included.

  // The positions have their full size once the first of them are final.
  wait_for(1);
  if (failure) std::rethrow_exception(failure);
  const std::span<const Point> positions(track->positions.data(), track_samples(duration));
  auto path = std::make_shared<const ZoomPath>(
      zoom_path_of(edit.zooms, edit.zoom_speed, positions, rec.meta.width, rec.meta.height, wait_for));
  wait_for(positions.size());
  if (failure) std::rethrow_exception(failure);
  return {std::move(track), std::move(path)};
}

// The spans in one list and not the other (counting repeats), in any order.
std::vector<Span> changed_spans(std::vector<Span> a, std::vector<Span> b) {
  auto order = [](const Span& x, const Span& y) {
    return std::pair(x.start, x.end) < std::pair(y.start, y.end);
  };
  std::sort(a.begin(), a.end(), order);
  std::sort(b.begin(), b.end(), order);
  std::vector<Span> changed;
  std::set_symmetric_difference(a.begin(), a.end(), b.begin(), b.end(), std::back_inserter(changed), order);
  return changed;
}

template <typename Item> bool same_spans(const std::vector<Item>& a, const std::vector<Item>& b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(),
                    [](const Item& x, const Item& y) { return x.span == y.span; });
}

} // namespace

bool SceneTracks::fit(const Recording* rec, const Edit& edit) const {
  return cursor && zoom_path && recording.get() == rec && same(smooth, edit.cursor.smooth) &&
         same(hide_after, edit.cursor.hide_after) && same(zoom_speed, edit.zoom_speed) && zooms == edit.zooms;
}

SceneTracks build_scene_tracks(std::shared_ptr<const Recording> recording, const Edit& edit,
                               const SceneTracks& reuse) {
  if (!recording) recording = std::make_shared<const Recording>();
  const Recording& rec = *recording;
  SceneTracks tracks;
  tracks.smooth = edit.cursor.smooth;
  tracks.hide_after = edit.cursor.hide_after;
  tracks.zooms = edit.zooms;
  tracks.zoom_speed = edit.zoom_speed;

  const bool same_positions =
      reuse.cursor && reuse.recording == recording && same(reuse.smooth, tracks.smooth);
  if (same_positions && same(reuse.hide_after, tracks.hide_after)) {
    tracks.cursor = reuse.cursor;
  } else if (same_positions) {
    // The idle time only sets a threshold: the same rule as a fresh track's,
    // taken from a track of no events.
    auto copy = std::make_shared<CursorTrack>(*reuse.cursor);
    copy->hide_after = build_cursor_track({}, edit.cursor, 0).hide_after;
    tracks.cursor = std::move(copy);
  } else {
    // Both tracks are made anew: the zoom camera follows the cursor track
    // while it is being made, so the two take about as long as the longer.
    std::vector<Event> storage;
    std::tie(tracks.cursor, tracks.zoom_path) =
        cursor_and_zoom_path(events_in_order(rec, storage), edit, rec);
    tracks.recording = std::move(recording);
    return tracks;
  }

  if (same_positions && reuse.zoom_path && same(reuse.zoom_speed, tracks.zoom_speed) &&
      reuse.zooms == edit.zooms)
    tracks.zoom_path = reuse.zoom_path;
  else
    tracks.zoom_path = std::make_shared<const ZoomPath>(build_zoom_path(
        edit.zooms, edit.zoom_speed, tracks.cursor->positions, rec.meta.width, rec.meta.height));
  tracks.recording = std::move(recording);
  return tracks;
}

Scene Scene::build(std::shared_ptr<const Recording> recording, const Edit& edit, uint32_t short_side,
                   uint32_t fps, const std::optional<FaceFile>& faces) {
  if (!recording) recording = std::make_shared<const Recording>();
  const Recording& rec = *recording;
  Scene scene;
  scene.edit = clone_edit(edit);
  scene.fps = fps;
  scene.short_side = short_side;
  scene.tracks = build_scene_tracks(recording, edit);
  scene.shortcuts = shortcuts_of(rec);
  scene.time_map = build_time_map(edit, rec.meta.duration_us);
  std::tie(scene.width, scene.height) = output_size(edit.aspect, short_side, rec.meta.width, rec.meta.height);
  set_faces(scene, edit, rec, faces);

  scene.caption_lines.reserve(edit.captions.size());
  const CutCover cover(edit.cuts);
  for (const Caption& caption : edit.captions)
    scene.caption_lines.push_back(caption_line(caption, cover));
  scene.caption_spans = SpanIndex(spans_of(edit.captions));
  scene.redaction_spans = SpanIndex(spans_of(edit.redactions));
  scene.highlight_spans = SpanIndex(spans_of(edit.highlights));
  scene.text_spans = SpanIndex(spans_of(edit.texts));
  scene.recording = std::move(recording);
  return scene;
}

Scene Scene::rebuild(const Scene& old, const Edit& edit, const std::optional<FaceFile>& faces) {
  return rebuild(old, edit, old.short_side, old.fps, faces);
}

Scene Scene::rebuild(const Scene& old, const Edit& edit, uint32_t short_side, uint32_t fps,
                     const std::optional<FaceFile>& faces) {
  if (!old.recording) return build(nullptr, edit, short_side, fps, faces);
  SceneTracks tracks = old.tracks.fit(old.recording.get(), edit)
                           ? old.tracks
                           : build_scene_tracks(old.recording, edit, old.tracks);
  return rebuild(old, edit, short_side, fps, std::move(tracks), faces);
}

namespace {

// Every part of a rebuilt scene but its own edit, from `old` (whose edit is
// the one before the change). With `spare` (old itself, about to go) the
// parts kept are moved out of it instead of copied.
void rebuild_parts(Scene& scene, const Scene& old, Scene* spare, const Edit& edit, uint32_t short_side,
                   uint32_t fps, SceneTracks tracks, const std::optional<FaceFile>& faces) {
  const Recording& rec = *old.recording;
  scene.fps = fps;
  scene.short_side = short_side;
  scene.tracks = std::move(tracks);
  if (!scene.tracks.cursor || !scene.tracks.zoom_path) scene.tracks = build_scene_tracks(old.recording, edit);
  if (spare)
    scene.shortcuts = std::move(spare->shortcuts);
  else
    scene.shortcuts = old.shortcuts;
  // Both cost microseconds: not worth a key.
  scene.time_map = build_time_map(edit, rec.meta.duration_us);
  std::tie(scene.width, scene.height) = output_size(edit.aspect, short_side, rec.meta.width, rec.meta.height);

  if (edit.cam.follow_face == old.edit.cam.follow_face) {
    scene.faces = old.faces;
    scene.face_aspect = old.face_aspect;
  } else if (edit.cam.follow_face && rec.meta.webcam) {
    set_faces(scene, edit, rec, faces);
  }

  // A caption's line depends on it and on the cuts that overlap its words:
  // it is kept when no added or removed cut touches a word of it.
  // An empty or reversed cut changes no line.
  const CutCover changed_cuts(changed_spans(old.edit.cuts, edit.cuts));
  auto touched = [&](const Caption& caption) {
    for (const Word& word : caption.words)
      if (changed_cuts.within(word.span.start, word.span.end) > 0) return true;
    return false;
  };
  const size_t old_lines = old.caption_lines.size();
  scene.caption_lines.reserve(edit.captions.size());
  std::optional<CutCover> cover; // made only when a line is
  for (size_t i = 0; i < edit.captions.size(); ++i) {
    const bool kept = i < old.edit.captions.size() && i < old_lines &&
                      edit.captions[i] == old.edit.captions[i] && !touched(edit.captions[i]);
    if (!kept) {
      if (!cover) cover.emplace(edit.cuts);
      scene.caption_lines.push_back(caption_line(edit.captions[i], *cover));
    } else if (spare)
      scene.caption_lines.push_back(std::move(spare->caption_lines[i]));
    else
      scene.caption_lines.push_back(old.caption_lines[i]);
  }
  auto index = [&](const auto& items, const auto& old_items, const SpanIndex& old_index,
                   SpanIndex* spare_index) {
    if (!same_spans(items, old_items)) return SpanIndex(spans_of(items));
    if (spare_index) return SpanIndex(std::move(*spare_index));
    return old_index;
  };
  scene.caption_spans =
      index(edit.captions, old.edit.captions, old.caption_spans, spare ? &spare->caption_spans : nullptr);
  scene.redaction_spans = index(edit.redactions, old.edit.redactions, old.redaction_spans,
                                spare ? &spare->redaction_spans : nullptr);
  scene.highlight_spans = index(edit.highlights, old.edit.highlights, old.highlight_spans,
                                spare ? &spare->highlight_spans : nullptr);
  scene.text_spans = index(edit.texts, old.edit.texts, old.text_spans, spare ? &spare->text_spans : nullptr);
  scene.recording = old.recording;
}

} // namespace

Scene Scene::rebuild(const Scene& old, const Edit& edit, uint32_t short_side, uint32_t fps,
                     SceneTracks tracks, const std::optional<FaceFile>& faces) {
  if (!old.recording) return build(nullptr, edit, short_side, fps, faces);
  Scene scene;
  scene.edit = clone_edit(edit);
  rebuild_parts(scene, old, nullptr, edit, short_side, fps, std::move(tracks), faces);
  return scene;
}

Scene Scene::rebuild(Scene&& old, const Edit& edit, uint32_t short_side, uint32_t fps, SceneTracks tracks,
                     const std::optional<FaceFile>& faces) {
  if (!old.recording) return build(nullptr, edit, short_side, fps, faces);
  Scene scene;
  rebuild_parts(scene, old, &old, edit, short_side, fps, std::move(tracks), faces);
  // Old's edit becomes this one's: only the fields the change reached are
  // copied, so a slider's step copies no lists.
  scene.edit = std::move(old.edit);
  assign_changed(scene.edit, edit);
  return scene;
}

void set_scene_faces(Scene& scene, const std::optional<FaceFile>& faces) {
  scene.faces.reset();
  scene.face_aspect = 1;
  if (scene.recording) set_faces(scene, scene.edit, *scene.recording, faces);
}

const CursorTrack& Scene::cursor() const {
  static const CursorTrack empty;
  return tracks.cursor ? *tracks.cursor : empty;
}

const ZoomPath& Scene::zoom_path() const {
  static const ZoomPath empty;
  return tracks.zoom_path ? *tracks.zoom_path : empty;
}

// ---- Planning -------------------------------------------------------------------

Point source_to_output(const FramePlan& plan, Point p) {
  const auto& v = plan.view;
  const auto& s = plan.screen;
  const float vw = v[2] - v[0], vh = v[3] - v[1];
  if (!(vw > 0) || !(vh > 0)) return {s[0], s[1]};
  return {(p.first - v[0]) / vw * (s[2] - s[0]) + s[0], (p.second - v[1]) / vh * (s[3] - s[1]) + s[1]};
}

TextOverlay text_overlay(const TextItem& item, int64_t s, float width, float height) {
  const float short_side = std::min(width, height);
  TextOverlay out;
  float base = 0.04f * short_side;
  switch (item.style) {
  case TextStyle::Title:
    out.pos = {width / 2, height / 2};
    base = 0.075f * short_side;
    break;
  case TextStyle::Lower:
    out.pos = {0.06f * short_side, height - 0.08f * short_side};
    break;
  case TextStyle::Label:
    out.pos = {finite_or(item.pos.first, 0.5f) * width, finite_or(item.pos.second, 0.5f) * height};
    break;
  }
  out.size = clampf(item.size, 0.3f, 4.0f) * base;
  out.alpha = span_fade(item.span, s);
  out.text = item.text;
  out.sub = item.sub;
  out.pointer = item.pointer;
  out.style = item.style;
  out.tone = item.tone;
  return out;
}

std::vector<TextOverlay> text_overlays(std::span<const TextItem> items, int64_t s, float width,
                                       float height) {
  std::vector<TextOverlay> out;
  for (const TextItem& item : items)
    if (item.span.contains(s) && !brennik_core::is_blank(item.text))
      out.push_back(text_overlay(item, s, width, height));
  return out;
}

namespace {

// 3. The camera's place, and the screen's area that a split leaves.
void plan_camera(const Recording& rec, const Edit& edit, int64_t s, float W, float H, float pad, Rect& area,
                 FramePlan& plan) {
  const float short_side = std::min(W, H);
  const CamStyle& cam = edit.cam;
  const float aspect = float(rec.meta.webcam->width) / float(std::max<uint32_t>(rec.meta.webcam->height, 1));
  CamDraw draw;
  draw.mirror = cam.mirror;
  switch (cam_layout_at(cam, s)) {
  case CamLayout::Overlay: {
    const float w = clampf(cam.size, 0.05f, 0.6f) * short_side;
    const float bw = cam.shape == CamShape::Circle    ? w
                     : cam.shape == CamShape::Rounded ? std::min(aspect, 1.6f) * w
                                                      : 16.0f / 9.0f * w;
    const float margin = std::max(pad, 0.03f * short_side);
    const float left = margin, right = W - margin - bw, mid_x = (W - bw) / 2;
    const float top = margin, bottom = H - margin - w, mid_y = (H - w) / 2;
    Point at{right, bottom};
    switch (cam.corner) {
    case CamCorner::BottomRight:
      at = {right, bottom};
      break;
    case CamCorner::BottomLeft:
      at = {left, bottom};
      break;
    case CamCorner::TopRight:
      at = {right, top};
      break;
    case CamCorner::TopLeft:
      at = {left, top};
      break;
    case CamCorner::Top:
      at = {mid_x, top};
      break;
    case CamCorner::Bottom:
      at = {mid_x, bottom};
      break;
    case CamCorner::Left:
      at = {left, mid_y};
      break;
    case CamCorner::Right:
      at = {right, mid_y};
      break;
    case CamCorner::Center:
      at = {mid_x, mid_y};
      break;
    }
    draw.rect = {at.first, at.second, at.first + bw, at.second + w};
    draw.radius = cam.shape == CamShape::Circle ? 0.5f * w : 0.12f * w;
    plan.camera = draw;
    break;
  }
  case CamLayout::ScreenOnly:
    break;
  case CamLayout::CameraOnly:
    draw.rect = {0, 0, W, H};
    draw.radius = 0;
    plan.camera = draw;
    plan.has_screen = false;
    break;
  case CamLayout::Split: {
    const float gap = std::max(pad, 0.02f * short_side);
    Rect cam_area{};
    if (W >= H) {
      const float split = pad + 0.7f * (W - 2 * pad);
      area = {pad, pad, split - gap / 2, H - pad};
      cam_area = {split + gap / 2, pad, W - pad, H - pad};
    } else {
      const float split = pad + 0.62f * (H - 2 * pad);
      area = {pad, pad, W - pad, split - gap / 2};
      cam_area = {pad, split + gap / 2, W - pad, H - pad};
    }
    // A camera without width still gets a one-unit-wide natural size.
    const float natural_w = std::max(std::trunc(aspect * 1000.0f), 1.0f);
    const float fit =
        std::min((cam_area[2] - cam_area[0]) / natural_w, (cam_area[3] - cam_area[1]) / 1000.0f);
    const float cw = natural_w * fit, ch = 1000.0f * fit;
    const float x0 = cam_area[0] + ((cam_area[2] - cam_area[0]) - cw) / 2;
    const float y0 = cam_area[1] + ((cam_area[3] - cam_area[1]) - ch) / 2;
    draw.rect = {x0, y0, x0 + cw, y0 + ch};
    draw.radius = finite_or(edit.radius, 0) * short_side;
    plan.camera = draw;
    break;
  }
  }
}

// 4. The screen in its area, in a window frame when the edit asks for one.
void place_screen(const Edit& edit, const Rect& area, float src_w, float src_h, FramePlan& plan) {
  const float vx = area[2] - area[0], vy = area[3] - area[1];
  if (edit.frame != WindowFrame::None) {
    const bool mac = edit.frame == WindowFrame::MacLight || edit.frame == WindowFrame::MacDark;
    const float bar = src_h * (mac ? 0.05f : 0.085f);
    const float framed = std::trunc(src_h + bar);
    const float scale = std::min(vx / src_w, vy / framed);
    const float ww = scale * src_w, wh = scale * framed;
    const float x0 = area[0] + (vx - ww) / 2, y0 = area[1] + (vy - wh) / 2;
    WindowBox box;
    box.url = edit.frame_url;
    box.win = {x0, y0, x0 + ww, y0 + wh};
    box.bar = bar * ww / src_w;
    box.frame = edit.frame;
    plan.screen = {x0, y0 + box.bar, x0 + ww, y0 + wh};
    plan.window = std::move(box);
  } else {
    const float scale = std::min(vx / src_w, vy / src_h);
    const float sw = scale * src_w, sh = scale * src_h;
    const float x0 = area[0] + (vx - sw) / 2, y0 = area[1] + (vy - sh) / 2;
    plan.screen = {x0, y0, x0 + sw, y0 + sh};
  }
}

// 5. The camera's crop around the face at source time `s`.
void crop_to_face(const std::vector<FaceSample>& track, float face_aspect, int64_t s, CamDraw& cam) {
  const float r = (cam.rect[2] - cam.rect[0]) / std::max(cam.rect[3] - cam.rect[1], 1.0f);
  if (!(r > 0 && face_aspect > 0 && std::isfinite(face_aspect))) return;
  auto after =
      std::upper_bound(track.begin(), track.end(), s, [](int64_t v, const FaceSample& f) { return v < f.t; });
  FaceSample face = track.front();
  if (after != track.begin()) {
    face = *std::prev(after);
    if (after != track.end()) {
      const FaceSample& next = *after;
      const float f = static_cast<float>(double(saturating_sub(s, face.t)) /
                                         double(std::max<int64_t>(saturating_sub(next.t, face.t), 1)));
      face.x += (next.x - face.x) * f;
      face.y += (next.y - face.y) * f;
      face.h += (next.h - face.h) * f;
    }
  }
  // Tall enough for the face to fill 40 % of the crop, between 40 % and
  // all of the picture's height.
  const float fill = std::min(std::max(face.h / 0.4f, 0.4f), 1.0f);
  const float cw = std::min(1.0f, fill * r / face_aspect);
  const float ch = std::min(1.0f, face_aspect * cw / r);
  const float x = clampf(face.x, cw / 2, 1 - cw / 2);
  const float y = clampf(face.y + 0.08f * ch, ch / 2, 1 - ch / 2);
  cam.uv = {x - cw / 2, y - ch / 2, x + cw / 2, y + ch / 2};
}

// 6. The view of the source at `time`, from the zoom path.
Rect view_at(const ZoomPath& path, int64_t time, float src_w, float src_h) {
  if (path.empty()) return {0, 0, src_w, src_h};
  const TrackPoint at = track_point(path.size(), time);
  const ZoomSample& a = path[at.i];
  const ZoomSample& b = path[at.j];
  const float cx = a.centre.first + (b.centre.first - a.centre.first) * at.f;
  const float cy = a.centre.second + (b.centre.second - a.centre.second) * at.f;
  const float scale = a.scale + (b.scale - a.scale) * at.f;
  const float hx = src_w / 2 / scale, hy = src_h / 2 / scale;
  return {cx - hx, cy - hy, cx + hx, cy + hy};
}

// 8. The cursor, `k` output pixels per source pixel.
void plan_cursor(const CursorTrack& track, const Recording& rec, const CursorStyle& style, int64_t s,
                 int64_t s_prev, float k, float src_h, FramePlan& plan) {
  const float cursor_size = finite_or(style.size, 1);
  const CursorSample c = track.sample(s);
  if (c.alpha > 0) {
    const CursorSample before = track.sample(s_prev);
    const Point pos = source_to_output(plan, c.pos);
    const Point was = source_to_output(plan, before.pos);
    CursorDraw draw;
    if (c.image && *c.image < rec.cursors.size() && rec.cursors[*c.image]) {
      draw.shape.value = CursorShape::Image{*c.image};
      draw.size = k * cursor_size * c.press;
    } else {
      const CursorKind kind =
          c.kind == CursorKind::Hidden || c.kind == CursorKind::Other ? CursorKind::Arrow : c.kind;
      draw.shape.value = CursorShape::Kind{kind};
      // Built-in shapes are drawn at four times a 1080-line screen's cursor.
      draw.size = src_h / 1080.0f * k * 0.25f * cursor_size * c.press;
    }
    const float blur = clampf(style.blur, 0, 1);
    draw.pos = pos;
    draw.blur = {blur * (pos.first - was.first), blur * (pos.second - was.second)};
    draw.alpha = c.alpha;
    plan.cursor = std::move(draw);
  }
}

// 9. Click ripples, also while the cursor itself has faded out.
void add_ripples(const CursorTrack& track, int64_t s, float k, float src_h, FramePlan& plan) {
  const auto& clicks = track.clicks;
  const int64_t oldest = saturating_sub(s, ripple_life_us);
  auto from = std::lower_bound(clicks.begin(), clicks.end(), oldest,
                               [](const Click& c, int64_t v) { return c.t < v; });
  auto to = std::upper_bound(from, clicks.end(), s, [](int64_t v, const Click& c) { return v < c.t; });
  for (auto it = from; it != to; ++it) {
    if (it->button == MouseButton::Middle) continue;
    const float g = 1.0f - static_cast<float>(double(s - it->t) / double(ripple_life_us));
    Ripple ripple;
    ripple.pos = source_to_output(plan, it->pos);
    ripple.radius = (8 + 22 * (1 - g * g)) * src_h / 1080.0f * k;
    ripple.alpha = 0.85f * g;
    plan.ripples.push_back(ripple);
  }
}

// 10. Key label: the latest shortcut of the last 1.4 s.
void add_key_label(const std::vector<std::pair<int64_t, std::string>>& shortcuts, int64_t s,
                   FramePlan& plan) {
  auto after =
      std::upper_bound(shortcuts.begin(), shortcuts.end(), s,
                       [](int64_t v, const std::pair<int64_t, std::string>& e) { return v < e.first; });
  if (after != shortcuts.begin()) {
    const auto& [when, keys] = *std::prev(after);
    const int64_t age_us = s - when;
    if (age_us <= key_label_life_us) {
      const float age = static_cast<float>(double(age_us) / 1'000'000.0);
      const float alpha = std::clamp(std::min((1.4f - age) / 0.3f, std::min(age / 0.08f, 1.0f)), 0.0f, 1.0f);
      plan.keys = KeyLabel{keys, alpha};
    }
  }
}

} // namespace

FramePlan Scene::frame_plan(int64_t t) const {
  const Recording& rec = recording ? *recording : empty_recording();
  const CursorTrack& track = cursor();
  const ZoomPath& path = zoom_path();
  FramePlan plan;
  const float W = float(width), H = float(height);
  const float short_side = std::min(W, H);
  const float src_w = float(std::max<uint32_t>(rec.meta.width, 1));
  const float src_h = float(std::max<uint32_t>(rec.meta.height, 1));
  plan.out_size = {width, height};
  plan.source_size = {rec.meta.width, rec.meta.height};

  // 1. Source times of this frame and of the one before.
  const int64_t s = source_time(time_map, t);
  const int64_t frame_us =
      fps > 0 ? saturate(std::trunc(1'000'000.0 / fps)) : std::numeric_limits<int64_t>::max();
  const int64_t s_prev = source_time(time_map, std::max<int64_t>(saturating_sub(t, frame_us), 0));
  plan.source_time = s;

  // 2. Padding.
  const bool bare = std::holds_alternative<Background::None>(edit.background.value);
  const float pad = bare ? 0.0f : finite_or(edit.padding, 0) * short_side;
  Rect area{pad, pad, W - pad, H - pad};

  // 3. Camera layout.
  if (rec.meta.webcam) plan_camera(rec, edit, s, W, H, pad, area, plan);

  // 4. Screen placement.
  if (plan.has_screen) place_screen(edit, area, src_w, src_h, plan);

  // 5. Face crop.
  if (plan.camera && faces && !faces->empty()) crop_to_face(*faces, face_aspect, s, *plan.camera);

  // 6. View, from the zoom path.
  plan.view = view_at(path, s, src_w, src_h);
  const Rect previous = view_at(path, s_prev, src_w, src_h);
  const float blend = clampf(edit.motion_blur, 0, 1);
  for (size_t i = 0; i < 4; ++i)
    plan.view_prev[i] = plan.view[i] + (previous[i] - plan.view[i]) * blend;

  // 7. Output pixels per source pixel.
  const float k = plan.has_screen ? (plan.screen[3] - plan.screen[1]) / (plan.view[3] - plan.view[1]) : 0.0f;
  const CursorStyle& style = edit.cursor;

  // 8. Cursor.
  if (plan.has_screen && style.show) plan_cursor(track, rec, style, s, s_prev, k, src_h, plan);

  // 9. Click ripples, also while the cursor itself has faded out.
  if (plan.has_screen && style.show && style.click != ClickEffect::None)
    add_ripples(track, s, k, src_h, plan);

  // 10. Key label: the latest shortcut of the last 1.4 s.
  if (edit.show_keys) add_key_label(shortcuts, s, plan);

  // 11. Caption.
  if (edit.show_captions) {
    if (const auto index = caption_spans.first_holding(s); index && *index < caption_lines.size()) {
      const CaptionLine& line = caption_lines[*index];
      const Caption& caption = edit.captions[*index];
      if (line.text) {
        plan.caption = *line.text;
        plan.caption_words.reserve(line.words.size());
        for (uint32_t w : line.words)
          plan.caption_words.push_back({caption.words[w].text, caption.words[w].span.contains(s)});
      }
    }
  }

  // 12 to 14. Texts, hidden areas, highlights.
  std::vector<uint32_t> hits;
  text_spans.holding(s, hits);
  for (uint32_t i : hits) {
    if (plan.texts.size() == kMaxPlanTexts) break;
    if (!brennik_core::is_blank(edit.texts[i].text))
      plan.texts.push_back(text_overlay(edit.texts[i], s, W, H));
  }
  redaction_spans.holding(s, hits);
  for (uint32_t i : hits)
    plan.hidden.push_back({edit.redactions[i].rect, edit.redactions[i].kind});
  highlight_spans.holding(s, hits);
  for (uint32_t i : hits)
    plan.highlights.push_back({edit.highlights[i].rect, span_fade(edit.highlights[i].span, s)});

  // 15. Look.
  plan.background = edit.background;
  plan.caption_look = edit.caption_look;
  plan.caption_look.size = finite_or(plan.caption_look.size, 1);
  plan.radius = bare ? 0.0f : finite_or(edit.radius, 0) * short_side;
  plan.shadow = bare ? 0.0f : finite_or(edit.shadow, 0);
  plan.dim = clampf(edit.highlight_dim, 0, 0.95f);
  if (!plan.has_screen) plan.screen = {0, 0, 0, 0};
  return plan;
}

} // namespace tavlio
