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
  bool key = false;                       // Picture, Repeat
  int64_t close_at = -1;                  // NewSegment, End: the segment's last slot
  VideoWriter next;                       // NewSegment
  std::promise<FinishedSegment> finished; // NewSegment, End
};

} // namespace

struct SlotPipeline::State {
  int64_t duration = 0;
  size_t backlog = 0; // slots waiting, beyond which a written repeat waits
  WriteHook before_write;
  base::Task<void> thread;
  bool no_thread = false; // it could not start: every call fails with `failure`

  std::mutex lock;
  std::condition_variable changed;
  std::deque<Slot> slots;
  std::optional<base::Error> failure;
  bool abandoned = false;  // the owner is gone: drop what waits
  bool ended = false;      // the End slot is queued
  bool converting = false; // a picture is on its way until the encoder takes it
  int64_t last_slot = -1;  // the latest slot handed over in the current segment

  bool picture_waits() const {
    return std::any_of(slots.begin(), slots.end(),
                       [](const Slot& s) { return s.kind == Slot::Kind::Picture; });
  }

  // Makes the picture handed over last a key frame while it still waits,
  // unless a segment change came after it (the lock held).
  bool key_waiting_picture() {
    if (slots.empty() || slots.back().kind != Slot::Kind::Picture) return false;
    slots.back().key = true;
    return true;
  }

  // Whether a slot of this kind has room now (the lock held). At most one
  // picture waits for the thread.
  bool has_room(Slot::Kind kind) const {
    if (kind == Slot::Kind::Picture) return !picture_waits();
    return slots.size() < backlog;
  }

  base::Status add(Slot slot, bool wait_for_room) {
    std::unique_lock<std::mutex> held(lock);
    if (no_thread) return base::fail(*failure);
    if (ended) return base::fail("the frame pipeline has ended");
    if (wait_for_room) changed.wait(held, [&] { return has_room(slot.kind) || failure.has_value(); });
    if (failure && slot.kind != Slot::Kind::NewSegment && slot.kind != Slot::Kind::End)
      return base::fail(*failure);
    switch (slot.kind) {
    case Slot::Kind::Picture:
    case Slot::Kind::Repeat:
      last_slot = std::max(last_slot, slot.time);
      break;
    case Slot::Kind::End:
      ended = true;
      [[fallthrough]];
    case Slot::Kind::NewSegment:
      slot.close_at = last_slot;
      last_slot = -1;
      break;
    }
    slots.push_back(std::move(slot));
    changed.notify_all();
    return {};
  }

  base::Status write(VideoWriter& writer, std::optional<Nv12Converter>& converter, Slot& slot) {
    if (slot.key) writer.request_key_frame();
    if (slot.kind == Slot::Kind::Repeat) return writer.write_buffer(slot.time, duration);
    std::span<const uint8_t> bgra(slot.picture.get(), size_t(writer.width()) * 4 * writer.height());
    TRY_STATUS(writer.write_planes(
        [&](const Nv12Planes& p) -> base::Status {
          if (!converter)
            converter = TRY(
                Nv12Converter::create(writer.width(), writer.height(), writer.fps(), ConvertOn::Processor));
          base::Status converted = converter->convert(bgra, p);
          // Back to the capture's pool once converted, not once the
          // encoder has room for the frame.
          slot.picture.reset();
          return converted;
        },
        slot.time, duration));
    // Until the encoder takes this picture no newer one is captured, so
    // the one it takes next is the newest.
    writer.wait_for_room();
    return {};
  }

  // The pipeline's thread. The converter lives and dies here, with the GL
  // context it draws in.
  void run(VideoWriter writer, std::optional<Nv12Converter> converter) {
    base::Status written;    // the current segment's
    int64_t written_at = -1; // its latest slot written
    for (;;) {
      Slot slot;
      bool skip;
      WriteHook hook;
      {
        std::unique_lock<std::mutex> held(lock);
        changed.wait(held, [&] { return !slots.empty(); });
        slot = std::move(slots.front());
        skip = failure.has_value() || abandoned;
        hook = before_write;
        slots.pop_front();
        if (slot.kind == Slot::Kind::Picture) converting = true;
        changed.notify_all();
      }
      // The file lasts to the segment's last slot: a repeat there, when
      // that slot was not written, ends it.
      if ((slot.kind == Slot::Kind::NewSegment || slot.kind == Slot::Kind::End) &&
          slot.close_at > written_at) {
        Slot closing;
        closing.kind = Slot::Kind::Repeat;
        closing.time = slot.close_at;
        if (!skip) {
          base::Status r = write_guarded(writer, converter, closing, hook);
          if (!r) record_failure(r, written);
        } else if (written && failure) {
          written = base::fail(*failure);
        }
      }
      base::Status r;
      const bool carries_slot = slot.kind == Slot::Kind::Picture || slot.kind == Slot::Kind::Repeat;
      // A slot dropped after an error leaves its segment incomplete.
      if (carries_slot && skip && written && failure) written = base::fail(*failure);
      switch (slot.kind) {
      case Slot::Kind::Picture:
      case Slot::Kind::Repeat:
        if (skip) break;
        r = write_guarded(writer, converter, slot, hook);
        if (r) written_at = std::max(written_at, slot.time);
        break;
      case Slot::Kind::NewSegment: {
        (void)slot.next.continue_from(writer); // same size: cannot fail
        FinishedSegment done{std::move(writer), written};
        writer = std::move(slot.next);
        written = {};
        written_at = -1;
        slot.finished.set_value(std::move(done));
        break;
      }
      case Slot::Kind::End:
        slot.finished.set_value(FinishedSegment{std::move(writer), written});
        return;
      }
      // The picture goes back to the capture's pool before the next wait.
      slot.picture.reset();
      {
        std::lock_guard<std::mutex> held(lock);
        converting = false;
        changed.notify_all();
      }
      if (!r) record_failure(r, written);
    }
  }

  // A write that throws fails like one that returns an error, so the
  // segments still waiting for this thread are handed on.
  base::Status write_guarded(VideoWriter& writer, std::optional<Nv12Converter>& converter, Slot& slot,
                             const WriteHook& hook) {
    if (hook) hook(slot.time, slot.kind == Slot::Kind::Picture);
    try {
      return write(writer, converter, slot);
    } catch (const std::exception& e) {
      return base::fail(base::Error(e.what()).context("frame thread panicked"));
    }
  }

  void record_failure(const base::Status& r, base::Status& written) {
    if (written) written = r;
    std::lock_guard<std::mutex> held(lock);
    if (!failure) failure = r.error();
    changed.notify_all();
  }
};

SlotPipeline::SlotPipeline(VideoWriter first, std::optional<Nv12Converter> converter, int64_t duration,
                           size_t backlog)
    : state_(std::make_shared<State>()) {
  state_->duration = duration;
  state_->backlog = std::max<size_t>(backlog, 1);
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

base::Status SlotPipeline::push(std::shared_ptr<const uint8_t> picture, int64_t time, bool key) {
  if (!picture) {
    // A repeat costs nothing: the picture before it lasts longer. At a key
    // slot a picture of the segment still waiting for the thread becomes
    // the key frame instead: a key frame all the same, one slot or so
    // early, and it shows a new picture.
    std::lock_guard<std::mutex> held(state_->lock);
    if (state_->no_thread || state_->failure) return base::fail(*state_->failure);
    if (state_->ended) return base::fail("the frame pipeline has ended");
    if (!key || state_->key_waiting_picture()) {
      state_->last_slot = std::max(state_->last_slot, time);
      return {};
    }
  }
  Slot slot;
  slot.kind = picture ? Slot::Kind::Picture : Slot::Kind::Repeat;
  slot.picture = std::move(picture);
  slot.time = time;
  slot.key = key;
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

SlotCounts::SlotCounts(uint32_t fps) : fps_(std::max<uint32_t>(fps, 1)) {}

bool SlotCounts::key_slot(int64_t pos) {
  const int64_t second = pos / 10'000'000;
  const bool key = pos < last_pos_ || second != key_second_;
  last_pos_ = pos;
  key_second_ = second;
  return key;
}

void SlotCounts::slot(int64_t t, bool changed, bool wanted, bool kept) {
  const int64_t second = t / 10'000'000;
  if (second != second_) {
    // The seconds between (a pause, or slots skipped) saw nothing kept.
    for (int64_t s = second_; s < second && s - second_ < kWindow; ++s) {
      window_[size_t(s % kWindow + kWindow) % kWindow] = current_;
      current_ = {};
    }
    second_ = second;
    Second sum;
    for (const Second& s : window_) {
      sum.changes += s.changes;
      sum.kept += s.kept;
    }
    // A few changes a second at least, so that a lone change left out
    // on a quiet screen does not count as a busy machine.
    busy_ = sum.changes >= 2 * kWindow && 2 * sum.kept < sum.changes;
    if (busy_) {
      busy_ever_ = true;
      ++busy_seconds_;
    }
  }
  if (changed) {
    ++current_.changes;
    ++changes_;
  }
  if (kept) {
    ++current_.kept;
    ++kept_;
  }
  if (wanted) {
    if (!waiting_) waiting_since_ = t;
    waiting_ = true;
    longest_wait_ = std::max(longest_wait_, t - waiting_since_ + 10'000'000 / fps_);
  }
  if (kept || !wanted) waiting_ = false;
}

bool SlotPipeline::takes_picture(bool key) const {
  std::lock_guard<std::mutex> held(state_->lock);
  return (key || !state_->converting) && state_->has_room(Slot::Kind::Picture);
}

void SlotPipeline::set_before_write(WriteHook hook) {
  std::lock_guard<std::mutex> held(state_->lock);
  state_->before_write = std::move(hook);
}

std::optional<base::Error> SlotPipeline::failure() const {
  std::lock_guard<std::mutex> held(state_->lock);
  return state_->failure;
}

} // namespace tavlio
