// The block of atomic cells shared by the caller, the recorder and every
// capture thread while it runs, the recorder clock, and the crop a capture
// is asked for. The capture threads need only this, not the recorder.
#pragma once

#include "clock.h"

#include <atomic>
#include <cstdint>
#include <optional>

namespace tavlio {

// A crop in a monitor's own pixels.
struct Area {
  int32_t x = 0;
  int32_t y = 0;
  int32_t width = 0;
  int32_t height = 0;
  bool operator==(const Area&) const = default;
};

// Shared by the caller, the recorder and every capture thread of one run.
// Times are 100 ns units of the recorder clock.
struct RecorderState {
  std::atomic<int64_t> start{0};         // clock time of media time 0
  std::atomic<int64_t> paused{0};        // total length of the pauses that have ended
  std::atomic<int64_t> now{0};           // media time of the next frame slot
  std::atomic<int64_t> end{0};           // final length, published before the recorder's own stop
  std::atomic<uint32_t> levels[2]{0, 0}; // bits of a float peak: [0] microphone, [1] computer sound
  std::atomic<bool> stop{false};
  std::atomic<bool> pause{false};

  // Beyond the public cells: whether `end` holds the final length, and the
  // clock time at which the running pause began (0: none), guarded by a
  // sequence counter so that readers see it and `paused` as one pair.
  std::atomic<bool> end_published{false};
  std::atomic<int64_t> pause_began{0};
  std::atomic<uint64_t> pause_sequence{0};
  // Whole frame slots skipped because the recorder fell behind or noticed a
  // resume late (never written, never counted in `frames`).
  std::atomic<uint64_t> skipped_slots{0};
  // Over the last few seconds fewer than half the screen's changes were
  // kept: the machine is too busy for this frame rate and size.
  std::atomic<bool> too_busy{false};
  // The recording's figures so far: screen changes seen and kept, seconds
  // found too busy, and the longest a change waited for its picture (100 ns).
  std::atomic<uint64_t> changes_seen{0};
  std::atomic<uint64_t> changes_kept{0};
  std::atomic<uint64_t> busy_seconds{0};
  std::atomic<int64_t> longest_wait{0};
  // Sound sources that gave up before or while recording (kSoundMic,
  // kSoundSystem bits): no sound server, or it refused the source.
  std::atomic<uint32_t> sound_failed{0};
  static constexpr uint32_t kSoundMic = 1, kSoundSystem = 2;
  // The clock every thread of this run reads; none: the recorder clock.
  // Tests give one they move by hand.
  const base::Clock* clock = nullptr;
};

// The recorder clock: CLOCK_MONOTONIC in 100 ns units.
int64_t recorder_clock();
// The run's own clock in the same units.
int64_t recorder_clock(const RecorderState& state);

// Media time now (clock − start − paused, 100 ns). While a pause runs the
// value stands still at the pause's start; the first thread that sees the
// pause flag change accounts for it, so times taken right after a resume
// already leave the pause out even before the recorder's loop runs again.
int64_t media_now(RecorderState& state);

// Accounts a pause that began or ended (any thread may call it; cheap when
// nothing changed). `media_now` calls it.
void settle_pause(RecorderState& state);

// Raises a level cell to `peak` (atomic maximum over the float's bits).
void raise_level(std::atomic<uint32_t>& cell, float peak);
// Empties a level cell and gives its peak.
float take_level(std::atomic<uint32_t>& cell);

// Waits until the recorder has published the final `end` after a stop and
// gives it; gives the current media time instead when nobody publishes it
// within `timeout_seconds` (a recorder that died).
int64_t wait_for_end(RecorderState& state, double timeout_seconds = 10);

} // namespace tavlio
