// Time map lookups: 10 million output-to-source and source-to-output
// mappings through maps of growing piece counts. The reference is a plain
// walk over the pieces, as a first version without searching would do it.
#include "model/time_map.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <random>
#include <vector>

using namespace tavlio;

namespace {

// In microseconds: 3,600 seconds times 1,000,000.
constexpr int64_t hour = 3'600'000'000;

// About `pieces` pieces: half from cuts, half from speed ranges in between.
Edit edit_with_pieces(int pieces) {
  Edit e;
  // Each round covers two steps, so pieces / 2 rounds fill the hour. With 10 pieces a step is
  // 360,000,000: round 0 cuts 180,000,000 to 216,000,000 and gives 450,000,000 to 540,000,000 its
  // own speed, so the two never overlap. Speeds run from 1 to 7 and then repeat.
  const int64_t step = hour / pieces;
  for (int i = 0; i < pieces / 2; ++i) {
    const int64_t at = int64_t(i) * 2 * step;
    e.cuts.push_back({at + step / 2, at + step / 2 + step / 10});
    e.speeds.push_back({{at + step + step / 4, at + step + step / 2}, 1.0f + float(i % 7)});
  }
  return e;
}

TimeMap contiguous_map(int pieces) {
  TimeMap map;
  const int64_t step = hour / pieces;
  for (int i = 0; i < pieces; ++i) {
    const float speed = i % 3 ? 1.0f : 2.0f;
    // The source keeps nine tenths of each step and leaves a gap, while out_start takes the
    // running duration, so the output has no gaps. For 100,000 pieces a step is 36,000: piece 0
    // covers source 0 to 32,400 at speed 2 and fills output 0 to 16,200, where piece 1 starts.
    map.pieces.push_back({int64_t(i) * step, int64_t(i) * step + step * 9 / 10, map.duration, speed});
    map.duration += std::llround(double(step * 9 / 10) / speed);
  }
  map.source_ordered = true;
  return map;
}

// The mask replaces a modulo and works only when times.size() is a power of two: with 65,536
// entries, call 65,536 wraps to index 0. The times are drawn beforehand, so the random generator
// is not part of the figure.
template <typename F> double ns_per_call(int64_t calls, const std::vector<int64_t>& times, F&& f) {
  int64_t sink = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (int64_t i = 0; i < calls; ++i)
    sink += f(times[size_t(i) & (times.size() - 1)]);
  const auto t1 = std::chrono::steady_clock::now();
  if (sink == 42) std::puts(""); // keeps the loop
  return std::chrono::duration<double, std::nano>(t1 - t0).count() / double(calls);
}

// Needs at least one piece, and pieces in rising out_start order, since the walk stops at the
// first one that starts after the time. The cap at end - 1 keeps the result inside the piece
// found.
int64_t walk_source_time(const TimeMap& map, int64_t t) {
  const int64_t clamped = std::clamp<int64_t>(t, 0, std::max<int64_t>(map.duration, 1) - 1);
  const TimePiece* last = &map.pieces.front();
  for (const TimePiece& p : map.pieces) {
    if (p.out_start > clamped) break;
    last = &p;
  }
  return std::min(last->end - 1, last->start + int64_t(double(last->speed) * double(t - last->out_start)));
}

// Spans are half-open, so a time equal to end belongs to the next piece or to a cut. A cut time
// passes over all the pieces before it gives -1.
int64_t walk_output_time(const TimeMap& map, int64_t t) {
  for (const TimePiece& p : map.pieces)
    if (p.start <= t && t < p.end) return p.out_start + int64_t(double(t - p.start) / double(p.speed));
  return -1;
}

} // namespace

int main() {
  constexpr int64_t lookups = 10'000'000;
  // The fixed seed draws the same times on every run.
  std::mt19937_64 rng(1);
  std::vector<int64_t> times(1 << 16);

  std::printf("%8s %10s %12s %12s %14s %14s %12s\n", "pieces", "build", "out->src", "src->out",
              "walk out->src", "walk src->out", "vs 10 pieces");
  double first = 0;
  for (int n : {10, 100, 1'000, 10'000, 100'000}) {
    // Building takes a pass over the kept spans per cut, so the largest map
    // is laid out directly.
    const bool built = n <= 10'000;
    const auto b0 = std::chrono::steady_clock::now();
    const TimeMap map = built ? build_time_map(edit_with_pieces(n), hour) : contiguous_map(n);
    const auto b1 = std::chrono::steady_clock::now();

    for (auto& t : times)
      t = int64_t(rng() % uint64_t(map.duration));
    const double to_source = ns_per_call(lookups, times, [&](int64_t t) { return source_time(map, t); });
    for (auto& t : times)
      t = int64_t(rng() % uint64_t(hour));
    const double to_output =
        ns_per_call(lookups, times, [&](int64_t t) { return output_time(map, t).value_or(-1); });

    // The walks are slow: fewer calls give the same per-call figure.
    const int64_t walk_calls = std::max<int64_t>(10'000, lookups / std::max(1, n / 10));
    for (auto& t : times)
      t = int64_t(rng() % uint64_t(map.duration));
    const double walk_source =
        ns_per_call(walk_calls, times, [&](int64_t t) { return walk_source_time(map, t); });
    for (auto& t : times)
      t = int64_t(rng() % uint64_t(hour));
    const double walk_output =
        ns_per_call(walk_calls, times, [&](int64_t t) { return walk_output_time(map, t); });

    // The sizes have to start with 10, because each row divides by this figure; the first row
    // therefore shows 1.00x.
    if (n == 10) first = (to_source + to_output) / 2;
    char build[32] = "(laid out)";
    if (built)
      std::snprintf(build, sizeof build, "%.2f ms",
                    std::chrono::duration<double, std::milli>(b1 - b0).count());
    std::printf("%8zu %10s %9.1f ns %9.1f ns %11.1f ns %11.1f ns %11.2fx\n", map.pieces.size(), build,
                to_source, to_output, walk_source, walk_output, (to_source + to_output) / 2 / first);
  }
  std::printf(
      "(%lld lookups per direction; log2 growth from 10 to 100,000 pieces would be %.1fx the steps)\n",
      (long long)lookups, std::log2(100'000.0) / std::log2(10.0));
}
