// The recorder's frame slots on their way into the segment files. The slot
// loop only takes a picture (or marks a repeat) per slot and hands it over;
// a thread of the pipeline's own ("rec-frames") converts new pictures to
// NV12 and feeds the current segment's writer, which encodes on a thread of
// its own. Slots are written in the order they were handed over, across
// segment changes, so the loop keeps its slot clock however long a picture
// takes to convert or encode.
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

class SlotPipeline {
public:
  // `first` takes the first slots; new pictures are converted on the
  // pipeline's thread, by `converter` or else by one on the processor.
  // A new picture is taken while fewer than `capacity` slots wait; a repeat
  // (which holds no picture) while fewer than `backlog` do. Beyond that,
  // handing over waits. So an encoder that falls behind is given repeats,
  // which it encodes faster, instead of stalling the slot clock. An overdue
  // picture is taken while fewer than `capacity` of the waiting slots hold
  // pictures and fewer than `backlog` slots wait, so that an encoder that
  // stays behind still gets new pictures now and then.
  SlotPipeline(platform::VideoWriter first, std::optional<platform::Nv12Converter> converter,
               int64_t duration, size_t capacity, size_t backlog);
  ~SlotPipeline(); // what was not written yet is dropped
  SlotPipeline(const SlotPipeline&) = delete;
  SlotPipeline& operator=(const SlotPipeline&) = delete;

  // A new picture for the slot at `time` (packed top-down BGRA of the
  // writer's size, held until it is converted), or with null the latest
  // picture again. Fails with the pipeline's error once it has one.
  base::Status push(std::shared_ptr<const uint8_t> picture, int64_t time, bool overdue = false);

  // Whether a new (or an overdue) picture would be handed over at once.
  // Only the thread that pushes makes slots wait, so the answer holds until
  // it pushes.
  bool takes_picture(bool overdue = false) const;

  // Ends the current segment after the slots handed over so far; `next` takes
  // the following ones and goes on from the last picture. The finished
  // segment comes out of the future once its slots are all written.
  base::Result<std::future<FinishedSegment>> change_segment(platform::VideoWriter next);

  // Writes everything handed over, ends the thread and gives the current
  // segment (with the pipeline's error when a slot of it was not written).
  FinishedSegment finish();

  // The thread's first error: every later slot is dropped.
  std::optional<base::Error> failure() const;

  // Called on the pipeline's thread before each slot is written: a test
  // holds the writing back with it.
  void set_before_write(std::function<void()> hook);

private:
  struct State;
  std::shared_ptr<State> state_;
};

} // namespace tavlio
