/*
 * Gives the program one shared monotonic clock and lets a hand-moved clock start at that clock's
 * current reading.
 */
#include "clock.h"

namespace base {

namespace {
class SteadyClock final : public Clock {
public:
  Instant now() const override { return std::chrono::steady_clock::now(); }
};
} // namespace

const Clock& steady_clock() {
  static const SteadyClock clock;
  return clock;
}

ManualClock::ManualClock() : ManualClock(std::chrono::steady_clock::now()) {}

} // namespace base
