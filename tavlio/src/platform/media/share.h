// Handing pictures between threads of the shared GPU device without going
// through memory. Every context lives in one share group, so a shared
// texture is simply a texture both sides can name, and a shared fence is a
// counter whose values are GL sync objects: a value is reached once the GPU
// has done the work submitted before it was signalled.
#pragma once

#include "error.h"
#include "platform/media/gpu.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

namespace tavlio::platform {

// How long a wait for the GPU may take before the GPU counts as hung.
constexpr std::chrono::milliseconds kFenceTimeout{20'000};

struct FenceState;

// A fence at value 0, shared by every thread that holds a copy.
struct SharedFence {
  std::shared_ptr<FenceState> state;
};

base::Result<SharedFence> create_shared_fence();

// Marks `value` on the calling thread's context: reached once the GPU has
// finished every command issued on this context before the call.
base::Status signal_fence(const SharedFence& fence, uint64_t value);

// Blocks the calling thread until the fence has reached `value`, at most
// `timeout`; then "the GPU stopped answering". A value reached already
// returns at once.
base::Status wait_fence(const SharedFence& fence, uint64_t value,
                        std::chrono::milliseconds timeout = kFenceTimeout);

// The fence's highest value known to be reached.
uint64_t completed_value(const SharedFence& fence);

struct FenceValue {
  SharedFence fence;
  uint64_t value = 0;
};

// The renderer's submission point: waits and signals registered for its
// next submission, each list under its own lock.
class GpuQueue {
public:
  void add_wait(FenceValue wait);
  void add_signal(FenceValue signal);
  // Before the submission's commands: makes the GPU wait (glWaitSync) for
  // every registered wait; the fence values must be signalled within the
  // fence timeout.
  base::Status begin_submission();
  // After them: signals every registered value on the calling context.
  base::Status end_submission();

private:
  std::mutex waits_lock_, signals_lock_;
  std::vector<FenceValue> waits_, signals_;
};

// Registers, for the queue's next submission, a wait (when given) and then a
// signal. A missing queue fails with "not a DX12 queue".
base::Status queue_fence_ops(GpuQueue* queue, std::optional<FenceValue> wait, FenceValue signal);

// A BGRA texture of width x height that every context of the device can use.
struct SharedTexture {
  std::shared_ptr<Texture> texture;
};

base::Result<SharedTexture> create_shared_texture(uint32_t width, uint32_t height);

} // namespace tavlio::platform
