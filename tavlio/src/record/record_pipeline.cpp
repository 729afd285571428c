#include "record/record_pipeline.h"

#include "threads.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <span>

namespace tavlio {

using namespace platform;

namespace {

struct Slot {
  enum class Kind { Picture, Repeat, NewSegment, End };
  Kind kind = Kind::Repeat;
  std::shared_ptr<const uint8_t> picture;
  int64_t time = 0;
  bool overdue = false;                 // Picture: may queue behind other slots
  VideoWriter next;                     // NewSegment
  std::promise<FinishedSegment> finished; // NewSegment, End
};

} // namespace

struct SlotPipeline::State {
  int64_t duration = 0;
  size_t capacity = 0; // slots waiting, beyond which a new picture waits
  size_t backlog = 0;  // slots waiting, beyond which anything waits
  std::function<void()> before_write;
  base::Task<void> thread;
  bool no_thread = false; // it could not start: every call fails with `failure`

  std::mutex lock;
  std::condition_variable changed;
  std::deque<Slot> slots;
  std::optional<base::Error> failure;
  bool abandoned = false; // the owner is gone: drop what waits
  bool ended = false;     // the End slot is queued

  // Whether a slot of this kind has room now (the lock held).
  bool has_room(Slot::Kind kind, bool overdue) const {
    if (kind != Slot::Kind::Picture) return slots.size() < backlog;
    if (!overdue) return slots.size() < capacity;
    const auto pictures = std::count_if(slots.begin(), slots.end(),
                                        [](const Slot& s) { return s.kind == Slot::Kind::Picture; });
    return slots.size() < backlog && size_t(pictures) < capacity;
  }

  base::Status add(Slot slot, bool wait_for_room) {
    std::unique_lock<std::mutex> held(lock);
    if (no_thread) return base::fail(*failure);
    if (ended) return base::fail("the frame pipeline has ended");
    if (wait_for_room)
      changed.wait(held, [&] { return has_room(slot.kind, slot.overdue) || failure.has_value(); });
    if (failure && slot.kind != Slot::Kind::NewSegment && slot.kind != Slot::Kind::End)
      return base::fail(*failure);
    if (slot.kind == Slot::Kind::End) ended = true;
    slots.push_back(std::move(slot));
    changed.notify_all();
    return {};
  }

  base::Status write(VideoWriter& writer, std::optional<Nv12Converter>& converter, Slot& slot) {
    if (slot.kind == Slot::Kind::Repeat) return writer.write_buffer(slot.time, duration);
    std::span<const uint8_t> bgra(slot.picture.get(), size_t(writer.width()) * 4 * writer.height());
    return writer.write_planes(
        [&](const Nv12Planes& p) -> base::Status {
          if (!converter)
            converter =
                TRY(Nv12Converter::create(writer.width(), writer.height(), writer.fps(), ConvertOn::Cpu));
          base::Status converted = converter->convert(bgra, p);
          // Back to the capture's pool once converted, not once the
          // encoder has room for the frame: a busy encoder would otherwise
          // keep the capture from taking the next new picture.
          slot.picture.reset();
          return converted;
        },
        slot.time, duration);
  }

  // The pipeline's thread. The converter lives and dies here, with the GL
  // context it draws in.
  void run(VideoWriter writer, std::optional<Nv12Converter> converter) {
    base::Status written; // the current segment's
    for (;;) {
      Slot slot;
      bool skip;
      std::function<void()> hook;
      {
        std::unique_lock<std::mutex> held(lock);
        changed.wait(held, [&] { return !slots.empty(); });
        slot = std::move(slots.front());
        skip = failure.has_value() || abandoned;
        hook = before_write;
        slots.pop_front();
        changed.notify_all();
      }
      base::Status r;
      const bool carries_slot = slot.kind == Slot::Kind::Picture || slot.kind == Slot::Kind::Repeat;
      // A slot dropped after an error leaves its segment incomplete.
      if (carries_slot && skip && written && failure) written = base::fail(*failure);
      switch (slot.kind) {
      case Slot::Kind::Picture:
      case Slot::Kind::Repeat:
        if (skip) break;
        if (hook) hook();
        // A write that throws fails like one that returns an error, so the
        // segments still waiting for this thread are handed on.
        try {
          r = write(writer, converter, slot);
        } catch (const std::exception& e) {
          r = base::fail(base::Error(e.what()).context("frame thread panicked"));
        }
        break;
      case Slot::Kind::NewSegment: {
        (void)slot.next.continue_from(writer); // same size: cannot fail
        FinishedSegment done{std::move(writer), written};
        writer = std::move(slot.next);
        written = {};
        slot.finished.set_value(std::move(done));
        break;
      }
      case Slot::Kind::End:
        slot.finished.set_value(FinishedSegment{std::move(writer), written});
        return;
      }
      // The picture goes back to the capture's pool before the next wait.
      slot.picture.reset();
      if (!r) {
        if (written) written = r;
        std::lock_guard<std::mutex> held(lock);
        if (!failure) failure = r.error();
        changed.notify_all();
      }
    }
  }
};

SlotPipeline::SlotPipeline(VideoWriter first, std::optional<Nv12Converter> converter, int64_t duration,
                           size_t capacity, size_t backlog)
    : state_(std::make_shared<State>()) {
  state_->duration = duration;
  state_->capacity = std::max<size_t>(capacity, 1);
  state_->backlog = std::max(backlog, state_->capacity);
  // The thread may use the state as is: the pipeline joins it before the
  // state goes.
  state_->thread = base::Task<void>(
      "rec-frames", "frame",
      [state = state_.get(), writer = std::move(first), converter = std::move(converter)]() mutable {
        state->run(std::move(writer), std::move(converter));
      });
  if (state_->thread.finished()) { // it never started: nothing will be written
    auto started = state_->thread.join();
    state_->failure = started ? base::Error("the frame thread ended at once") : started.error();
    state_->no_thread = true;
  }
}

SlotPipeline::~SlotPipeline() {
  if (!state_ || state_->no_thread || state_->thread.finished()) return;
  {
    std::lock_guard<std::mutex> held(state_->lock);
    state_->abandoned = true;
  }
  Slot end;
  end.kind = Slot::Kind::End;
  (void)state_->add(std::move(end), false);
  (void)state_->thread.join();
}

base::Status SlotPipeline::push(std::shared_ptr<const uint8_t> picture, int64_t time, bool overdue) {
  Slot slot;
  slot.kind = picture ? Slot::Kind::Picture : Slot::Kind::Repeat;
  slot.picture = std::move(picture);
  slot.time = time;
  slot.overdue = overdue;
  return state_->add(std::move(slot), true);
}

base::Result<std::future<FinishedSegment>> SlotPipeline::change_segment(VideoWriter next) {
  Slot slot;
  slot.kind = Slot::Kind::NewSegment;
  slot.next = std::move(next);
  auto finished = slot.finished.get_future();
  TRY_STATUS(state_->add(std::move(slot), true));
  return finished;
}

FinishedSegment SlotPipeline::finish() {
  Slot end;
  end.kind = Slot::Kind::End;
  auto finished = end.finished.get_future();
  if (auto added = state_->add(std::move(end), false); !added) return FinishedSegment{VideoWriter(), added};
  FinishedSegment last = finished.get();
  (void)state_->thread.join();
  return last;
}

bool SlotPipeline::takes_picture(bool overdue) const {
  std::lock_guard<std::mutex> held(state_->lock);
  return state_->has_room(Slot::Kind::Picture, overdue);
}

void SlotPipeline::set_before_write(std::function<void()> hook) {
  std::lock_guard<std::mutex> held(state_->lock);
  state_->before_write = std::move(hook);
}

std::optional<base::Error> SlotPipeline::failure() const {
  std::lock_guard<std::mutex> held(state_->lock);
  return state_->failure;
}

} // namespace tavlio
