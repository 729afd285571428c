/*
 * Orders GPU work between threads with counters backed by GL sync objects. signal_fence stores a
 * sync under its value; wait_fence and begin_submission look one up through sync_for, sleeping
 * until one is signalled if there is none yet. wait_fence then blocks the processor and records
 * the value as completed, while begin_submission only queues a wait on the GPU and leaves the
 * count alone. A submission runs begin_submission, its own commands, then end_submission, with the
 * same context current.
 */
#include "platform/media/share.h"

#include <condition_variable>
#include <map>

namespace tavlio::platform {

struct FenceState {
  std::mutex lock;
  std::condition_variable signalled;
  std::map<uint64_t, GLsync> syncs; // value -> sync object, pending only
  uint64_t completed = 0;

  ~FenceState() {
    // Sync objects are shared; any context of the group may delete them.
    if (syncs.empty() || !make_gpu_current()) return;
    for (auto& [value, sync] : syncs)
      glDeleteSync(sync);
  }

  // Drops pending syncs up to `value`, which the GPU has now reached.
  void reached(uint64_t value) {
    completed = std::max(completed, value);
    for (auto it = syncs.begin(); it != syncs.end() && it->first <= value;) {
      glDeleteSync(it->second);
      it = syncs.erase(it);
    }
  }
};

namespace {
// The sync of the first value at or above `value`, waiting for one to be
// signalled until `deadline`; null when none came.
GLsync sync_for(FenceState& f, std::unique_lock<std::mutex>& held, uint64_t value,
                std::chrono::steady_clock::time_point deadline) {
  // A later value stands in for an earlier one: with 3 and 5 pending, a wait for 4 gets the sync
  // of 5. Null means either completed or timed out, so callers test completed first. wait_until
  // releases the lock while it sleeps, which lets signal_fence in.
  for (;;) {
    if (f.completed >= value) return nullptr;
    auto it = f.syncs.lower_bound(value);
    if (it != f.syncs.end()) return it->second;
    if (f.signalled.wait_until(held, deadline) == std::cv_status::timeout) {
      it = f.syncs.lower_bound(value);
      return it != f.syncs.end() ? it->second : nullptr;
    }
  }
}
} // namespace

base::Result<SharedFence> create_shared_fence() {
  TRY_STATUS_CTX(make_gpu_current(), "no shared fence");
  return SharedFence{std::make_shared<FenceState>()};
}

base::Status signal_fence(const SharedFence& fence, uint64_t value) {
  if (!fence.state) return base::fail("no shared fence");
  TRY_STATUS(make_gpu_current());
  GLsync sync = glFenceSync(GL_SYNC_GPU_COMMANDS_COMPLETE, 0);
  if (!sync) return base::fail("glFenceSync failed");
  glFlush(); // other contexts only see a sync whose commands were flushed
  std::lock_guard<std::mutex> held(fence.state->lock);
  auto [it, inserted] = fence.state->syncs.emplace(value, sync);
  // Signalling a pending value again replaces its sync, so later lookups wait for the newer
  // commands.
  if (!inserted) {
    glDeleteSync(it->second);
    it->second = sync;
  }
  fence.state->signalled.notify_all();
  return {};
}

uint64_t completed_value(const SharedFence& fence) {
  if (!fence.state) return 0;
  std::lock_guard<std::mutex> held(fence.state->lock);
  return fence.state->completed;
}

base::Status wait_fence(const SharedFence& fence, uint64_t value, std::chrono::milliseconds timeout) {
  if (!fence.state) return base::fail("no shared fence");
  FenceState& f = *fence.state;
  std::unique_lock<std::mutex> held(f.lock);
  if (f.completed >= value) return {};
  TRY_STATUS(make_gpu_current());
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  GLsync sync = sync_for(f, held, value, deadline);
  if (f.completed >= value) return {};
  if (!sync) return base::fail("the GPU stopped answering");
  auto left =
      std::chrono::duration_cast<std::chrono::nanoseconds>(deadline - std::chrono::steady_clock::now());
  // The lock stays held, so no other thread can delete the sync during the wait. The time left is
  // negative once the deadline has passed; unclamped, it would turn into a huge unsigned timeout.
  GLenum r = glClientWaitSync(sync, GL_SYNC_FLUSH_COMMANDS_BIT, GLuint64(std::max<int64_t>(left.count(), 0)));
  if (r == GL_ALREADY_SIGNALED || r == GL_CONDITION_SATISFIED) {
    // Finds the value this sync belongs to, which can be above the one asked for: with 3 and 5
    // pending, waiting for 4 sets completed to 5 and drops both syncs.
    for (auto& [v, s] : f.syncs)
      if (s == sync) {
        f.reached(v);
        break;
      }
    return {};
  }
  if (r == GL_WAIT_FAILED) return base::fail("glClientWaitSync failed");
  return base::fail("the GPU stopped answering");
}

void GpuQueue::add_wait(FenceValue wait) {
  std::lock_guard<std::mutex> held(waits_lock_);
  waits_.push_back(std::move(wait));
}

void GpuQueue::add_signal(FenceValue signal) {
  std::lock_guard<std::mutex> held(signals_lock_);
  signals_.push_back(std::move(signal));
}

base::Status GpuQueue::begin_submission() {
  std::vector<FenceValue> waits;
  {
    // Taken in one swap, so a wait added from here on belongs to the next submission and add_wait
    // is not held up by the fence waits below.
    std::lock_guard<std::mutex> held(waits_lock_);
    waits.swap(waits_);
  }
  TRY_STATUS(make_gpu_current());
  for (auto& w : waits) {
    FenceState& f = *w.fence.state;
    // Held until glWaitSync is issued, so the sync cannot be deleted between lookup and use. After
    // that GL itself keeps a deleted sync alive while a wait on it is pending.
    std::unique_lock<std::mutex> held(f.lock);
    GLsync sync = sync_for(f, held, w.value, std::chrono::steady_clock::now() + kFenceTimeout);
    if (f.completed >= w.value) continue;
    if (!sync) return base::fail("the GPU stopped answering");
    glWaitSync(sync, 0, GL_TIMEOUT_IGNORED); // the GPU waits, this thread goes on
  }
  return {};
}

base::Status GpuQueue::end_submission() {
  std::vector<FenceValue> signals;
  {
    std::lock_guard<std::mutex> held(signals_lock_);
    signals.swap(signals_);
  }
  for (auto& s : signals)
    TRY_STATUS(signal_fence(s.fence, s.value));
  return {};
}

base::Status queue_fence_ops(GpuQueue* queue, std::optional<FenceValue> wait, FenceValue signal) {
  if (!queue) return base::fail("not a DX12 queue");
  if (wait) queue->add_wait(std::move(*wait));
  queue->add_signal(std::move(signal));
  return {};
}

base::Result<SharedTexture> create_shared_texture(uint32_t width, uint32_t height) {
  auto texture = create_texture(TextureFormat::Bgra8, width, height);
  if (!texture) return base::fail(std::move(texture.error()).context("CreateCommittedResource"));
  if (!*texture) return base::fail("no shared texture");
  glFlush(); // the name must reach the other contexts
  // The GL name lives until the last holder lets go, and that thread needs a context of the group
  // current for the name to be deleted.
  return SharedTexture{std::make_shared<Texture>(std::move(*texture))};
}

} // namespace tavlio::platform
