// The map from recording time (source) to the time of the edited video
// (output), made from the edit's trim, cuts and speed ranges.
#pragma once

#include "model/edit.h"
#include "model/items.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace tavlio {

// A kept piece of source time [start, end) that begins at `out_start` in the
// output and plays at `speed` (at least 0.1; 1.0 outside every speed range).
struct TimePiece {
  int64_t start = 0;
  int64_t end = 0;
  int64_t out_start = 0;
  float speed = 1.0f;
  bool operator==(const TimePiece&) const = default;
};

struct TimeMap {
  // Source order, which is also output order; out_start never decreases.
  std::vector<TimePiece> pieces;
  // Length of the edited video: the sum of the pieces' output lengths.
  int64_t duration = 0;
  // The pieces ascend in source time without overlapping (always so unless a
  // cut is stored backwards), which lets `output_time` search by halving.
  bool source_ordered = false;
};

// Never fails; a negative source duration counts as 0.
TimeMap build_time_map(const Edit& edit, int64_t source_duration);

// The source time shown at output time t: in the last piece starting at or
// before t (clamped into the output), start + speed * (t - out_start), kept
// inside the piece. 0 without pieces.
int64_t source_time(const TimeMap& map, int64_t t);

// The output time of a source time: in the first piece that holds it,
// out_start + (t - start) / speed. None when it was trimmed or cut away.
std::optional<int64_t> output_time(const TimeMap& map, int64_t t);

// Which span of a list holds each time of a rising series: the first in
// list order with start <= t < end. A sweep with a heap of the spans begun,
// so asking for every piece of a long edit costs a sort, not the list's
// length per piece. A time below the one before starts the sweep again.
class FirstHolding {
public:
  explicit FirstHolding(std::vector<Span> spans);
  std::optional<size_t> at(int64_t t);

private:
  std::vector<Span> spans_;
  std::vector<size_t> by_start_; // the spans that can hold a time, by start
  std::vector<size_t> begun_;    // a min-heap of indices
  size_t next_ = 0;
  int64_t last_ = 0;
};

// Takes `cut` out of every span of the list, in list order: a span that
// overlaps it gives way to its parts left and right of the cut (each kept
// when at least 1 µs long); spans that only touch it stay as they are.
void subtract_span(std::vector<Span>& spans, Span cut);

} // namespace tavlio
