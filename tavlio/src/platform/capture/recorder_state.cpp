// The recorder clock, media time and the shared cells of a running recording.
#include "platform/capture/recorder_state.h"

#include <bit>
#include <chrono>
#include <ctime>
#include <thread>

namespace tavlio {

int64_t recorder_clock() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return int64_t(ts.tv_sec) * 10'000'000 + ts.tv_nsec / 100;
}

// The sequence count works as a try-lock: odd while one thread books a pause change, even
// otherwise. A thread that finds it odd, or loses the exchange, returns at once, so a caller that
// needs settled values must itself wait for an even count, as media_now does.
void settle_pause(RecorderState& state) {
  bool pause = state.pause.load();
  int64_t began = state.pause_began.load();
  if (pause == (began != 0)) return;
  uint64_t seq = state.pause_sequence.load();
  if (seq & 1) return; // another thread is settling it right now
  if (!state.pause_sequence.compare_exchange_strong(seq, seq + 1)) return;
  // Read again under the claim, since another thread may have settled the change after the first
  // reads.
  pause = state.pause.load();
  began = state.pause_began.load();
  int64_t clock = recorder_clock();
  if (pause && began == 0) {
    state.pause_began.store(clock);
  } else if (!pause && began != 0) {
    // A pause from clock 5000 to 8000 adds 3000.
    state.paused.fetch_add(clock - began);
    state.pause_began.store(0);
  }
  state.pause_sequence.store(seq + 2);
}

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
    // A moved count means the three cells may mix two states, so they are read again.
    if (state.pause_sequence.load() != before) continue;
    // With start 1000, paused 3000 and a pause running since 9000 this stays at 5000; with none
    // running, clock 9500 gives 5500.
    return (began != 0 ? began : clock) - (start + paused);
  }
}

void raise_level(std::atomic<uint32_t>& cell, float peak) {
  // Written this way round so that NaN is turned away along with zero and negatives.
  if (!(peak > 0)) return;
  uint32_t bits = std::bit_cast<uint32_t>(peak);
  uint32_t current = cell.load();
  // Non-negative floats order like their bits read as unsigned integers.
  while (current < bits && !cell.compare_exchange_weak(current, bits)) {
  }
}

// Reading and clearing in one exchange loses no peak raised in between; zero bits are 0.0f.
float take_level(std::atomic<uint32_t>& cell) { return std::bit_cast<float>(cell.exchange(0)); }

int64_t wait_for_end(RecorderState& state, double timeout_seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(timeout_seconds);
  while (!state.end_published.load()) {
    if (std::chrono::steady_clock::now() > deadline) return media_now(state);
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return state.end.load();
}

} // namespace tavlio
