/*
 * Moves video writing off the caller's thread. push, change_piece and finish put slots into a
 * bounded queue, and one thread takes them out in order and owns the current VideoWriter and the
 * converter. A piece ends when its NewPiece or End slot is reached, and its writer comes back
 * through that slot's promise with the status of its frames. The first write error is kept for
 * good: later pushes return it, while slots that end a piece still go through so that each writer
 * can be handed back. One mutex and one condition variable guard the shared state.
 */
#include "record_pipeline.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <pthread.h>
#include <span>
#include <thread>

namespace tavlio {

using namespace platform;

namespace {

// One queue entry. The promise is fulfilled for NewPiece and End; `picture` is set for Picture
// alone and keeps the pixels alive until they are written.
struct Slot {
  enum class Kind { Picture, Repeat, NewPiece, End };
  Kind kind = Kind::Repeat;
  std::shared_ptr<const uint8_t> picture;
  int64_t time = 0;
  VideoWriter next;                     // NewPiece
  std::promise<FinishedPiece> finished; // NewPiece, End
};

} // namespace

struct SlotPipeline::State {
  int64_t duration = 0;
  size_t capacity = 0;
  std::thread thread;

  std::mutex lock;
  std::condition_variable changed;
  std::deque<Slot> slots;
  std::optional<base::Error> failure;
  bool abandoned = false; // the owner is gone: drop what waits
  bool ended = false;     // the End slot is queued

  // Waits for room if asked, but a failure also ends the wait. NewPiece and End are accepted even
  // after a failure, because they carry the promise that returns the writer.
  base::Status add(Slot slot, bool wait_for_room) {
    std::unique_lock<std::mutex> held(lock);
    if (ended) return base::fail("the frame pipeline has ended");
    if (wait_for_room) changed.wait(held, [&] { return slots.size() < capacity || failure.has_value(); });
    if (failure && slot.kind != Slot::Kind::NewPiece && slot.kind != Slot::Kind::End)
      return base::fail(*failure);
    if (slot.kind == Slot::Kind::End) ended = true;
    slots.push_back(std::move(slot));
    // Producers and the pipeline thread wait on the same condition variable, so waking just one
    // could pick the wrong side.
    changed.notify_all();
    return {};
  }

  // The pipeline's thread. The converter lives and dies here, with the GL
  // context it draws in.
  void run(VideoWriter writer, std::optional<Nv12Converter> converter) {
    pthread_setname_np(pthread_self(), "rec-frames");
    base::Status written; // the current piece's
    for (;;) {
      Slot slot;
      bool skip;
      {
        std::unique_lock<std::mutex> held(lock);
        // Wakes for slots alone; the thread leaves through an End slot, so one must be queued
        // before it is joined.
        changed.wait(held, [&] { return !slots.empty(); });
        slot = std::move(slots.front());
        slots.pop_front();
        skip = failure.has_value() || abandoned;
        changed.notify_all();
      }
      base::Status r;
      // Only these kinds carry a frame. A piece begun after the failure is marked incomplete once
      // it loses a frame, but not if it had none. `failure` is set on this thread alone, which is
      // why it is read here without the lock.
      const bool carries_slot = slot.kind == Slot::Kind::Picture || slot.kind == Slot::Kind::Repeat;
      // A slot dropped after an error leaves its piece incomplete.
      if (carries_slot && skip && written && failure) written = base::fail(*failure);
      switch (slot.kind) {
      case Slot::Kind::Picture:
        if (skip) break;
        {
          // The picture must hold width x height x 4 bytes with no padding between rows.
          std::span<const uint8_t> bgra(slot.picture.get(), size_t(writer.width()) * 4 * writer.height());
          if (converter)
            r = writer.write_planes([&](const Nv12Planes& p) { return converter->convert(bgra, p); },
                                    slot.time, duration);
          else
            r = writer.write_bgra(bgra, slot.time, duration);
        }
        break;
      case Slot::Kind::Repeat:
        if (!skip) r = writer.write_buffer(slot.time, duration);
        break;
      case Slot::Kind::NewPiece: {
        (void)slot.next.continue_from(writer); // same size: cannot fail
        // The old writer is moved out here, so continue_from has to run before this line.
        FinishedPiece done{std::move(writer), written};
        writer = std::move(slot.next);
        written = {};
        slot.finished.set_value(std::move(done));
        break;
      }
      case Slot::Kind::End:
        slot.finished.set_value(FinishedPiece{std::move(writer), written});
        return;
      }
      // The picture goes back to the capture's pool before the next wait.
      slot.picture.reset();
      if (!r) {
        // `written` keeps the first error of this piece, `failure` the first of the whole
        // pipeline.
        if (written) written = r;
        std::lock_guard<std::mutex> held(lock);
        if (!failure) failure = r.error();
        changed.notify_all();
      }
    }
  }
};

// The thread shares ownership of the state and starts last, because it reads `duration` without
// the lock.
SlotPipeline::SlotPipeline(VideoWriter first, std::optional<Nv12Converter> converter, int64_t duration,
                           size_t capacity)
    : state_(std::make_shared<State>()) {
  state_->duration = duration;
  // With a capacity of 0 there would never be room and push would block.
  state_->capacity = std::max<size_t>(capacity, 1);
  state_->thread =
      std::thread([state = state_, writer = std::move(first), converter = std::move(converter)]() mutable {
        state->run(std::move(writer), std::move(converter));
      });
}

// After finish() the thread is already joined and nothing is left to do. Otherwise waiting frames
// are dropped instead of written, and the End slot behind them stops the thread.
SlotPipeline::~SlotPipeline() {
  if (!state_ || !state_->thread.joinable()) return;
  {
    std::lock_guard<std::mutex> held(state_->lock);
    state_->abandoned = true;
  }
  Slot end;
  end.kind = Slot::Kind::End;
  (void)state_->add(std::move(end), false);
  state_->thread.join();
}

// No picture means a Repeat slot. Blocks while the queue is full: at capacity 3 with three slots
// waiting, a fourth push waits until one is taken. Success means queued, not written; a write
// error shows up in a later push.
base::Status SlotPipeline::push(std::shared_ptr<const uint8_t> picture, int64_t time) {
  Slot slot;
  slot.kind = picture ? Slot::Kind::Picture : Slot::Kind::Repeat;
  slot.picture = std::move(picture);
  slot.time = time;
  return state_->add(std::move(slot), true);
}

base::Result<std::future<FinishedPiece>> SlotPipeline::change_piece(VideoWriter next) {
  Slot slot;
  slot.kind = Slot::Kind::NewPiece;
  slot.next = std::move(next);
  // Taken before the slot is moved into the queue, since the promise goes with it.
  auto finished = slot.finished.get_future();
  TRY_STATUS(state_->add(std::move(slot), true));
  return finished;
}

// Waits until everything queued is written, then joins. A second call finds the pipeline ended and
// gives an empty writer with that error.
FinishedPiece SlotPipeline::finish() {
  Slot end;
  end.kind = Slot::Kind::End;
  auto finished = end.finished.get_future();
  if (auto added = state_->add(std::move(end), false); !added) return FinishedPiece{VideoWriter(), added};
  FinishedPiece last = finished.get();
  state_->thread.join();
  return last;
}

std::optional<base::Error> SlotPipeline::failure() const {
  std::lock_guard<std::mutex> held(state_->lock);
  return state_->failure;
}

} // namespace tavlio
