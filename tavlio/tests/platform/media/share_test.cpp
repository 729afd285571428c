/*
 * Checks that a texture and a fence pass a picture whole from one thread to another, that a wait
 * ends at its time limit, and that a queue applies registered fence operations to its next
 * submission. Each hand-over follows one pattern: one side does its work and signals a number, the
 * other waits until the fence has reached it.
 */
#include "platform/media/share.h"

#include <gtest/gtest.h>
#include <thread>

using namespace tavlio::platform;
using namespace std::chrono_literals;

TEST(Share, TextureAndFenceHandAPictureBetweenThreads) {
  auto shared = create_shared_texture(32, 16);
  ASSERT_TRUE(shared) << shared.error().line();
  auto ready = create_shared_fence();
  ASSERT_TRUE(ready);
  EXPECT_EQ(completed_value(*ready), 0u);
  ASSERT_TRUE(wait_fence(*ready, 0)); // reached at once

  std::vector<uint8_t> picture(32 * 16 * 4);
  // Byte i holds 7i modulo 256, so byte 37 is 259 - 256 = 3. Neighbouring bytes differ, so swapped
  // channels or shifted rows fail the comparison.
  for (size_t i = 0; i < picture.size(); ++i)
    picture[i] = uint8_t(i * 7);
  std::thread producer([&] {
    std::this_thread::sleep_for(50ms); // the consumer waits before the signal exists
    // The upload must come before the signal: value 1 is all that tells the consumer the texture
    // is filled.
    ASSERT_TRUE(upload_texture(*shared->texture, picture));
    ASSERT_TRUE(signal_fence(*ready, 1));
  });
  ASSERT_TRUE(wait_fence(*ready, 1, 5000ms));
  EXPECT_GE(completed_value(*ready), 1u);
  std::vector<uint8_t> back(picture.size());
  ASSERT_TRUE(read_texture(*shared->texture, back));
  EXPECT_EQ(back, picture);
  producer.join();
}

TEST(Share, WaitForAValueNeverSignalledGivesUp) {
  auto fence = create_shared_fence();
  ASSERT_TRUE(fence);
  ASSERT_TRUE(signal_fence(*fence, 1));
  auto start = std::chrono::steady_clock::now();
  auto r = wait_fence(*fence, 2, 200ms);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "the GPU stopped answering");
  // The lower bound shows that the call waited its full limit instead of failing at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 200ms);
  // A wait that ran out leaves the fence usable: value 1, reached earlier, still counts.
  EXPECT_TRUE(wait_fence(*fence, 1, 200ms));
  EXPECT_FALSE(wait_fence(SharedFence{}, 1));
}

TEST(Share, QueueRegistersWaitsAndSignalsForItsNextSubmission) {
  GpuQueue queue;
  auto source_ready = create_shared_fence();
  auto frame_done = create_shared_fence();
  ASSERT_TRUE(source_ready && frame_done);

  auto r = queue_fence_ops(nullptr, {}, FenceValue{*frame_done, 1});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "not a DX12 queue");

  // Without a wait only the signal is registered.
  ASSERT_TRUE(queue_fence_ops(&queue, {}, FenceValue{*frame_done, 1}));
  ASSERT_TRUE(queue.begin_submission());
  ASSERT_TRUE(queue.end_submission());
  ASSERT_TRUE(wait_fence(*frame_done, 1, 1000ms));

  // With a wait: the submission waits on the GPU for a value signalled by another thread.
  ASSERT_TRUE(queue_fence_ops(&queue, FenceValue{*source_ready, 3}, FenceValue{*frame_done, 2}));
  std::thread other([&] { ASSERT_TRUE(signal_fence(*source_ready, 3)); });
  ASSERT_TRUE(queue.begin_submission());
  other.join();
  glClear(GL_COLOR_BUFFER_BIT);
  ASSERT_TRUE(queue.end_submission());
  ASSERT_TRUE(wait_fence(*frame_done, 2, 1000ms));
  // The registrations applied to that submission only.
  ASSERT_TRUE(queue.end_submission());
  EXPECT_FALSE(wait_fence(*frame_done, 3, 50ms));
}
