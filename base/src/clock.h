// Where code that measures time reads "now": the machine's monotonic clock in
// the program, a clock the test moves by hand in tests, so that nothing a
// test checks depends on how fast the machine runs.
#pragma once

#include <atomic>
#include <chrono>

namespace base {

using Instant = std::chrono::steady_clock::time_point;

class Clock {
public:
  virtual ~Clock() = default;
  virtual Instant now() const = 0;
};

// std::chrono::steady_clock.
const Clock& steady_clock();

// Stands still until moved; readable from any thread.
class ManualClock final : public Clock {
public:
  // Starts at the steady clock's present reading, so that instants from
  // either compare sensibly.
  ManualClock();
  explicit ManualClock(Instant start) : now_(start.time_since_epoch().count()) {}
  Instant now() const override { return Instant(Instant::duration(now_.load(std::memory_order_acquire))); }
  void advance(std::chrono::nanoseconds by) {
    now_.fetch_add(std::chrono::duration_cast<Instant::duration>(by).count(), std::memory_order_acq_rel);
  }
  void set(Instant at) { now_.store(at.time_since_epoch().count(), std::memory_order_release); }

private:
  std::atomic<Instant::rep> now_;
};

} // namespace base
