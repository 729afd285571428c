// The recorder's frame slots on their way into the segment files. The slot
// loop only takes a picture (or marks a repeat) per slot and hands it over;
// a thread of the pipeline's own ("rec-frames") converts new pictures to
// NV12 and feeds the current segment's writer, which encodes on a thread of
// its own. Slots are written in the order they were handed over, across
// segment changes, so the loop keeps its slot clock however long a picture
// takes to convert or encode.
//
// A repeat is not encoded: the picture before it simply lasts longer in the
// file, whose frames carry their own times. Only a repeat at a key slot (the
// first slot of each second, so that every second of a segment begins a
// fragment) and the last slot of a segment (so that the file lasts to its
// end) are written. A new picture is taken only while the encoder has
// nothing waiting, so the picture it takes next is always the newest one
// captured, and a slower encoder lowers the rate of new pictures, never
// their freshness. A key slot takes one even while the encoder is busy: its
// key frame costs the same whatever it shows, and spent on a repeat it
// would hold the next new picture back by the dearest frame of the second.
#pragma once

#include "error.h"
#include "platform/media/convert.h"
#include "platform/media/encode.h"

#include <cstdint>
#include <functional>
#include <future>
#include <memory>
#include <optional>

namespace tavlio {

// A finished segment as the pipeline lets go of it: its writer with every slot
// of the segment handed to it, and whether all of them were written.
struct FinishedSegment {
  platform::VideoWriter writer;
  base::Status written;
};

// The slot loop's account of the screen's changes: which slots begin a key
// frame, how many changes were kept, and whether the machine keeps fewer
// than half of them over the last few seconds (too busy).
class SlotCounts {
public:
  explicit SlotCounts(uint32_t fps);
  // Whether the slot at `pos` (100 ns into its segment) is the first of a
  // second of the segment; a smaller `pos` than the one before starts a
  // new segment.
  bool key_slot(int64_t pos);
  // The slot at media time `t`: whether the screen changed since the slot
  // before, whether a change waited for a picture at this slot, and
  // whether this slot kept a new picture.
  void slot(int64_t t, bool changed, bool wanted, bool kept);

  static constexpr int kWindow = 3; // seconds looked back on
  bool busy() const { return busy_; }
  bool busy_ever() const { return busy_ever_; }
  uint64_t busy_seconds() const { return busy_seconds_; }
  uint64_t changes() const { return changes_; }
  uint64_t kept() const { return kept_; }
  // The longest a change waited for its picture (100 ns), its own slot
  // included: one slot when every change is kept at once.
  int64_t longest_wait() const { return longest_wait_; }

private:
  struct Second {
    uint64_t changes = 0, kept = 0;
  };
  uint32_t fps_;
  int64_t key_second_ = -1;
  int64_t last_pos_ = INT64_MAX;
  int64_t second_ = 0;
  Second current_;
  Second window_[kWindow];
  bool busy_ = false, busy_ever_ = false;
  uint64_t busy_seconds_ = 0, changes_ = 0, kept_ = 0;
  bool waiting_ = false;
  int64_t waiting_since_ = 0, longest_wait_ = 0;
};

class SlotPipeline {
public:
  // `first` takes the first slots; new pictures are converted on the
  // pipeline's thread, by `converter` or else by one on the processor.
  // Repeats that must be written wait while `backlog` slots do.
  SlotPipeline(platform::VideoWriter first, std::optional<platform::Nv12Converter> converter,
               int64_t duration, size_t backlog);
  ~SlotPipeline(); // what was not written yet is dropped
  SlotPipeline(const SlotPipeline&) = delete;
  SlotPipeline& operator=(const SlotPipeline&) = delete;

  // A new picture for the slot at `time` (packed top-down BGRA of the
  // writer's size, held until it is converted), or with null the latest
  // picture again. `key`: the slot begins a key frame, a repeat included.
  // A repeat that is not key is only noted; a key repeat while a picture
  // still waits makes that picture the key frame instead. Fails with the
  // pipeline's error once it has one.
  base::Status push(std::shared_ptr<const uint8_t> picture, int64_t time, bool key = false);

  // Whether a new picture would go to the encoder next: no picture waits,
  // none is being converted and the encoder has taken every one before.
  // At a key slot (`key`) it is enough that no picture waits: the picture
  // then waits only for the one being converted or encoded. Only the thread
  // that pushes adds pictures, so a yes holds until it pushes.
  bool takes_picture(bool key = false) const;

  // Ends the current segment after the slots handed over so far; `next` takes
  // the following ones and goes on from the last picture. The finished
  // segment comes out of the future once its slots are all written.
  base::Result<std::future<FinishedSegment>> change_segment(platform::VideoWriter next);

  // Writes everything handed over, ends the thread and gives the current
  // segment (with the pipeline's error when a slot of it was not written).
  FinishedSegment finish();

  // The thread's first error: every later slot is dropped.
  std::optional<base::Error> failure() const;

  // Called on the pipeline's thread before each slot is written, with its
  // time and whether it is a new picture: a test holds the writing back
  // with it, as a slow encoder would.
  using WriteHook = std::function<void(int64_t time, bool picture)>;
  void set_before_write(WriteHook hook);

private:
  struct State;
  std::shared_ptr<State> state_;
};

} // namespace tavlio
