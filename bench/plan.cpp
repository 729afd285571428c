// Frame plans for every frame of a long, busy recording: microseconds per
// plan beside the 50 µs budget, and how the cost grows with the recording's
// length (items scale with it, so a linear search would show up here). Then
// the scene rebuilt after one change of each kind, beside a full build and
// the editor's budgets (2 ms for the look or an item, 50 ms for the cursor
// smoothing or the zooms).
#include "compose/scene.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <memory>
#include <random>

using namespace tavlio;

namespace {

// Times here are whole microseconds, so `5 * sec` is 5,000,000.
constexpr int64_t sec = 1'000'000;

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

struct Inputs {
  std::shared_ptr<Recording> recording;
  Edit edit;
  FaceFile faces;
};

// A recording of `minutes` with 100,000 events, 500 zooms and 2,000
// captions per hour, and a few hundred of each other timed item.
Inputs busy(int64_t minutes) {
  const int64_t duration = minutes * 60 * sec;
  // The share of an hour: one minute gives 1/60, hence 1,666 events, 8 zooms and 33 captions after
  // truncation.
  const double per_hour = double(minutes) / 60.0;
  // The fixed seed makes equal lengths give equal inputs, so both measurements of 60 minutes see
  // the same data. An extra draw anywhere shifts every value drawn after it.
  std::mt19937 random(7);
  auto uniform = [&](int64_t lo, int64_t hi) {
    return std::uniform_int_distribution<int64_t>(lo, hi)(random);
  };

  Inputs in;
  auto rec = std::make_shared<Recording>();
  rec->meta.width = 2560;
  rec->meta.height = 1440;
  rec->meta.fps = 60;
  rec->meta.duration_us = duration;
  rec->meta.webcam = WebcamTrack{"webcam.mp4", 1280, 720};
  const int64_t events = int64_t(100'000 * per_hour);
  int32_t x = 1280, y = 720;
  for (int64_t i = 0; i < events; ++i) {
    // Multiplying before dividing keeps the spacing from drifting. At one hour the events stand 36
    // ms apart, and the largest product, about 3.6e14, fits in 64 bits.
    const int64_t t = duration * i / events;
    const int64_t kind = uniform(0, 99);
    // Out of 100 draws, about 85 are moves, 7 clicks, 4 shortcuts, 2 cursor changes and 2 typing.
    if (kind < 85) {
      x = int32_t(std::clamp<int64_t>(x + uniform(-40, 40), 0, 2559));
      y = int32_t(std::clamp<int64_t>(y + uniform(-40, 40), 0, 1439));
      rec->events.push_back(Event::Move{t, x, y});
    } else if (kind < 92) {
      rec->events.push_back(Event::Down{t, x, y, MouseButton::Left});
      rec->events.push_back(Event::Up{t + 90'000, x, y, MouseButton::Left});
    } else if (kind < 96) {
      rec->events.push_back(Event::Shortcut{t, "Ctrl+Shift+S"});
    } else if (kind < 98) {
      rec->events.push_back(Event::Cursor{t, CursorKind(uniform(0, 10)), std::nullopt});
    } else {
      rec->events.push_back(Event::Typing{t});
    }
  }
  // An Up is stamped 90 ms after its Down but pushed at once, ahead of later events 36 and 72 ms
  // after the Down, so the list is out of order until here. The stable sort keeps events of equal
  // time in the order they were pushed.
  std::stable_sort(rec->events.begin(), rec->events.end(),
                   [](const Event& a, const Event& b) { return a.t() < b.t(); });
  in.recording = rec;

  Edit& e = in.edit;
  e.background.value = Background::Gradient{4};
  e.frame = WindowFrame::MacDark;
  e.cam.follow_face = true;
  const int64_t zooms = int64_t(500 * per_hour);
  for (int64_t i = 0; i < zooms; ++i) {
    // At 500 an hour the starts are 7.2 s apart and a zoom lasts at most 5 s, so zooms never
    // overlap.
    const int64_t start = duration * i / zooms;
    std::optional<Point> focus;
    // Every third zoom gets a fixed point; the others leave it empty and set the last field to
    // true instead.
    if (i % 3 == 0) focus = Point{float(uniform(0, 2559)), float(uniform(0, 1439))};
    e.zooms.push_back({{start, start + uniform(1, 5) * sec}, 2.0f, focus, !focus});
  }
  const int64_t captions = int64_t(2000 * per_hour);
  for (int64_t i = 0; i < captions; ++i) {
    // Starts are 1.8 s apart at one hour and a caption lasts 1.5 s, which leaves a gap of 0.3 s.
    const int64_t start = duration * i / captions;
    const int64_t length = 1500'000;
    Caption c{{start, start + length}, "four words said here", {}};
    // Each word takes 375 ms and ends exactly where the next begins.
    for (int64_t w = 0; w < 4; ++w)
      c.words.push_back({{start + w * length / 4, start + (w + 1) * length / 4}, "word"});
    e.captions.push_back(std::move(c));
  }
  for (int64_t i = 0; i < int64_t(300 * per_hour); ++i) {
    const int64_t start = uniform(0, duration);
    e.redactions.push_back({{start, start + 10 * sec}, {100, 100, 400, 160}, RedactionKind::Mosaic, {}});
    e.highlights.push_back({{start, start + 4 * sec}, {500, 500, 900, 700}});
    e.texts.push_back(
        {{start, start + 3 * sec}, "Title", "sub", TextStyle::Label, {0.3f, 0.3f}, 1, TextTone::Dark, true});
    // At one hour this makes 100 cuts and 60 speed ranges, in no order of time.
    if (i % 3 == 0) e.cuts.push_back({start, start + 2 * sec});
    if (i % 5 == 0) e.speeds.push_back({{start + 3 * sec, start + 9 * sec}, 2.0f});
  }
  in.faces = {1280, 720, {}};
  // One face every 200 ms, 18,000 an hour, its first coordinate jumping between 0.4, 0.5 and 0.6.
  for (int64_t t = 0; t < duration; t += 200'000)
    in.faces.faces.push_back({t, 0.5f + 0.1f * float(uniform(-1, 1)), 0.45f, 0.3f});
  return in;
}

struct Result {
  double build_ms = 0;
  double us_per_plan = 0;
  size_t plans = 0;
  size_t drawn_items = 0; // keeps the plans from being optimised away
};

// Times the build and the plans separately, asking for the plans in order as playback would.
Result measure(int64_t minutes) {
  const Inputs in = busy(minutes);
  Result r;
  auto t0 = std::chrono::steady_clock::now();
  const Scene scene = Scene::build(in.recording, in.edit, 1080, 60, in.faces);
  r.build_ms = seconds_since(t0) * 1e3;
  // Truncated to 16,666 µs, so slightly more than 60 plans cover each second.
  const int64_t frame_us = 1'000'000 / 60;
  t0 = std::chrono::steady_clock::now();
  // The bound is the scene's own duration from its time map, not the recording's length.
  for (int64_t t = 0; t < scene.time_map.duration; t += frame_us) {
    const FramePlan plan = scene.frame_plan(t);
    r.drawn_items += plan.ripples.size() + plan.texts.size() + plan.hidden.size() +
                     plan.caption_words.size() + (plan.cursor ? 1 : 0) + (plan.keys ? 1 : 0);
    ++r.plans;
  }
  // The time includes the loop and the summing, so the figure is slightly above the cost of a plan
  // alone.
  r.us_per_plan = seconds_since(t0) * 1e6 / double(r.plans);
  return r;
}

// Best of a few runs: the machine is shared, and the least disturbed run is
// the one that measures the code.
double best_ms(int runs, const std::function<void()>& work) {
  // Larger than any real time, so the first run replaces it; `runs` must be at least 1.
  double best = 1e300;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = std::chrono::steady_clock::now();
    work();
    best = std::min(best, seconds_since(t0) * 1e3);
  }
  return best;
}

// One row of the rebuild table; `apply` alters the edit it is given in place.
struct Change {
  const char* name;
  double budget_ms;
  std::function<void(Edit&)> apply;
};

void measure_rebuilds(int64_t minutes) {
  const Inputs in = busy(minutes);
  // The common starting point of every rebuild below, built once outside the timing.
  const Scene old = Scene::build(in.recording, in.edit, 1080, 60, in.faces);
  // The scene is discarded inside the lambda, so destroying it counts in the time, as it does for
  // the rebuilds.
  const double full = best_ms(7, [&] { Scene::build(in.recording, in.edit, 1080, 60, in.faces); });
  // Several changes index the middle or first item of a list, so the recording must be long enough
  // to have some; an hour gives 2,000 captions, 500 zooms and 300 texts.
  const std::vector<Change> changes = {
      {"background", 2,
       [](Edit& e) {
         e.background.value = Background::Color{{20, 30, 40}};
       }},
      {"padding and corners", 2, [](Edit& e) { e.padding = 0.1f, e.radius = 0.03f; }},
      {"one caption's text", 2, [](Edit& e) { e.captions[e.captions.size() / 2].text = "changed"; }},
      {"one text item moved", 2, [](Edit& e) { e.texts[e.texts.size() / 2].span.start += 100'000; }},
      {"one hidden area", 2, [](Edit& e) { e.redactions[0].rect[2] += 10; }},
      {"one cut added", 2,
       [](Edit& e) {
         e.cuts.push_back({7 * sec, 8 * sec});
       }},
      {"cursor idle time", 50, [](Edit& e) { e.cursor.hide_after = 3; }},
      {"one zoom moved", 50, [](Edit& e) { e.zooms[e.zooms.size() / 2].span.end += 200'000; }},
      {"zoom speed", 50, [](Edit& e) { e.zoom_speed = 0.8f; }},
      {"cursor smoothing", 50, [](Edit& e) { e.cursor.smooth = 0.3f; }},
  };
  std::printf("\nscene rebuilt after one change, %lld minutes (full build: %.1f ms)\n", (long long)minutes,
              full);
  std::printf("%-22s %12s %12s %10s\n", "change", "rebuild ms", "budget ms", "x faster");
  for (const Change& change : changes) {
    // A fresh clone for each row keeps changes from adding up, and `old` still matches the
    // unchanged edit.
    Edit edit = clone_edit(in.edit);
    change.apply(edit);
    const double ms = best_ms(11, [&] { Scene::rebuild(old, edit); });
    // The floor of 1e-6 ms avoids dividing by zero when a rebuild is too quick for the clock.
    std::printf("%-22s %12.2f %12.0f %10.1f\n", change.name, ms, change.budget_ms, full / std::max(ms, 1e-6));
  }
}

} // namespace

int main() {
  std::printf("frame plans at 60 fps, 1080p output; per hour: 100,000 events, 500 zooms, 2,000 captions\n");
  std::printf("%8s %10s %12s %12s %14s\n", "minutes", "plans", "build ms", "us/plan", "items drawn");
  double first = 0;
  for (int64_t minutes : {1, 6, 60}) {
    const Result r = measure(minutes);
    // Zero means not set yet, so the first length becomes the baseline for the growth; the
    // shortest must stay first in the list.
    if (first == 0) first = r.us_per_plan;
    std::printf("%8lld %10zu %12.1f %12.3f %14zu\n", (long long)minutes, r.plans, r.build_ms, r.us_per_plan,
                r.drawn_items);
    if (minutes == 60) {
      std::printf("\none hour: %.3f us per plan   (budget: 50 us)\n", r.us_per_plan);
      std::printf("growth, 1 min -> 60 min: x%.2f per plan   (reference: x1 for constant, x60 for linear; "
                  "log2 60 = 5.9)\n",
                  r.us_per_plan / first);
    }
  }
  measure_rebuilds(60);
  return 0;
}
