// The recorder clock, media time and the shared cells of a running recording.
#include "record.h"

#include <bit>
#include <chrono>
#include <cmath>
#include <ctime>
#include <limits>
#include <thread>

namespace tavlio {

// Monotonic time in 100 ns units, rounded down: 2 s and 350 ns give 20,000,003.
int64_t recorder_clock() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 10'000'000 + ts.tv_nsec / 100;
}

// Brings the bookkeeping in line with the `pause` flag. pause_began is 0 while running; a pause
// seen at clock 500 and its end seen at 800 add 300 to `paused`. The sequence is odd while one
// thread makes the change and even otherwise, so readers can tell a half-made update.
void settle_pause(RecorderState& state) {
  bool pause = state.pause.load();
  int64_t began = state.pause_began.load();
  if (pause == (began != 0)) return;
  uint64_t seq = state.pause_sequence.load();
  if (seq & 1) return; // another thread is settling it right now
  if (!state.pause_sequence.compare_exchange_strong(seq, seq + 1)) return;
  // Read again after winning the exchange, as another thread may have settled the same change in
  // between.
  pause = state.pause.load();
  began = state.pause_began.load();
  int64_t clock = recorder_clock();
  if (pause && began == 0) {
    state.pause_began.store(clock);
  } else if (!pause && began != 0) {
    state.paused.fetch_add(clock - began);
    state.pause_began.store(0);
  }
  state.pause_sequence.store(seq + 2);
}

// Clock minus start and pauses, frozen while paused: start 100, paused 300 and clock 1000 give
// 600, but 500 if a pause began at 900. The loop repeats until the sequence is even and unchanged
// around the reads, so the values belong together.
int64_t media_now(RecorderState& state) {
  settle_pause(state);
  for (;;) {
    uint64_t before = state.pause_sequence.load();
    if (before & 1) {
      std::this_thread::yield();
      continue;
    }
    int64_t start = state.start.load();
    int64_t paused = state.paused.load();
    int64_t began = state.pause_began.load();
    int64_t clock = recorder_clock();
    if (state.pause_sequence.load() != before) continue;
    return (began != 0 ? began : clock) - (start + paused);
  }
}

void raise_level(std::atomic<uint32_t>& cell, float peak) {
  // Drops NaN as well as zero and negative peaks, which the bit comparison below could not order.
  if (!(peak > 0)) return;
  uint32_t bits = std::bit_cast<uint32_t>(peak);
  uint32_t current = cell.load();
  // Non-negative floats order like their bits read as unsigned integers.
  while (current < bits && !cell.compare_exchange_weak(current, bits)) {
  }
}

// Reads and clears in one step, so a peak raised meanwhile counts for the next reading. Zero bits
// are 0.0f.
float take_level(std::atomic<uint32_t>& cell) { return std::bit_cast<float>(cell.exchange(0)); }

// Polls every 2 ms; at the timeout the current media time stands in for the end. `end` must be
// stored before end_published is set.
int64_t wait_for_end(RecorderState& state, double timeout_seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
  while (!state.end_published.load()) {
    if (std::chrono::steady_clock::now() > deadline) return media_now(state);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return state.end.load();
}

uint32_t clamp_fps(uint32_t fps) { return fps == 0 ? 1 : std::min<uint32_t>(fps, 120); }

// Rounded down: 30 fps gives 333,333 units. The clamp also rules out a division by zero.
uint64_t frame_duration(uint32_t fps) { return 10'000'000ull / clamp_fps(fps); }

// Seconds to 100 ns units, cut off at the int64 limits; NaN gives 0.
int64_t time_limit(double seconds) {
  if (std::isnan(seconds)) return 0;
  double v = seconds * 10'000'000.0;
  if (v >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (v <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return int64_t(v);
}

// Parses whole seconds into 100 ns units. Null, empty, malformed or overflowing text gives the
// default of 60 s; "+90" gives 900,000,000, and "0" or "-5" are raised to 1 s.
int64_t piece_length(const char* text) {
  int64_t value = 60;
  if (text != nullptr) {
    std::string_view s(text);
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
      negative = s[0] == '-';
      s.remove_prefix(1);
    }
    bool ok = !s.empty();
    // Accumulate as a negative number so that the most negative value fits too.
    int64_t acc = 0;
    for (char c : s) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      int d = c - '0';
      // Tests before multiplying, since signed overflow is undefined.
      if (acc < (std::numeric_limits<int64_t>::min() + d) / 10) {
        ok = false;
        break;
      }
      acc = acc * 10 - d;
    }
    // 2^63 fits as a negative number but has no positive int64 counterpart.
    if (ok && !negative && acc == std::numeric_limits<int64_t>::min()) ok = false;
    if (ok) value = negative ? acc : -acc;
  }
  value = std::max<int64_t>(value, 1);
  // Beyond about 29,000 years a piece never ends; cap instead of overflowing.
  if (value > std::numeric_limits<int64_t>::max() / 10'000'000) return std::numeric_limits<int64_t>::max();
  return value * 10'000'000;
}

// Three digits at least: 7 gives screen-007.mp4, 1000 gives screen-1000.mp4.
std::string segment_file_name(uint64_t n) { return fmt::format("screen-{:03}.mp4", n); }

} // namespace tavlio
