/*
 * Checks the headless GL device: its context, texture upload and read-back, sharing between
 * threads, and turns on a device drawn by the processor. Textures pass between threads only after
 * the thread that filled them has called glFinish and been joined. The pixel patterns give
 * neighbouring bytes different values, so shifted rows or swapped channels show up in a plain
 * comparison.
 */
#include "platform/media/gpu.h"

#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

using namespace tavlio::platform;

namespace {
std::vector<uint8_t> gradient(uint32_t w, uint32_t h, int channels) {
  std::vector<uint8_t> p(size_t(w) * h * channels);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      for (int c = 0; c < channels; ++c)
        p[(size_t(y) * w + x) * channels + c] = uint8_t(x * 3 + y * 7 + c * 50);
  return p;
}
} // namespace

TEST(Gpu, HeadlessCoreContext) {
  auto description = gpu_description();
  ASSERT_TRUE(description) << description.error().line();
  EXPECT_FALSE(description->empty());
  GLint major = 0;
  // This query needs a current context, and only gpu_description can have made one on this thread.
  // If it fails, major stays 0 and the check below fails.
  glGetIntegerv(GL_MAJOR_VERSION, &major);
  EXPECT_GE(major, 3);
}

TEST(Gpu, UploadAndReadBackEveryFormatTopDown) {
  for (auto format : {TextureFormat::Bgra8, TextureFormat::Rgba8, TextureFormat::R8, TextureFormat::Rg8}) {
    int bpp = bytes_per_pixel(format);
    auto pixels = gradient(7, 5, bpp); // odd width: rows not 4-byte aligned
    auto texture = create_texture(format, 7, 5);
    ASSERT_TRUE(texture) << texture.error().line();
    ASSERT_TRUE(upload_texture(*texture, pixels));
    std::vector<uint8_t> back(pixels.size());
    ASSERT_TRUE(read_texture(*texture, back));
    EXPECT_EQ(back, pixels) << "format " << int(format);
  }
}

TEST(Gpu, UploadHonoursStrideAndRejectsShortInput) {
  auto texture = create_texture(TextureFormat::Bgra8, 4, 3);
  ASSERT_TRUE(texture);
  std::vector<uint8_t> padded(3 * 20, 0xEE); // 16 bytes of pixels, 4 of padding per row
  for (int y = 0; y < 3; ++y)
    for (int i = 0; i < 16; ++i)
      padded[y * 20 + i] = uint8_t(y * 16 + i);
  ASSERT_TRUE(upload_texture(*texture, padded, 20));
  std::vector<uint8_t> back(48);
  ASSERT_TRUE(read_texture(*texture, back));
  // The pixel bytes count from 0 to 47 across the rows. Had the stride been ignored, back[16]
  // would hold the padding value 0xEE.
  for (int i = 0; i < 48; ++i)
    EXPECT_EQ(back[i], i);

  // 4 x 3 pixels of 4 bytes need 48 bytes, so 47 is one short.
  EXPECT_FALSE(upload_texture(*texture, std::span(padded).first(47)));
  EXPECT_FALSE(create_texture(TextureFormat::Bgra8, 0, 4));
  EXPECT_FALSE(create_texture(TextureFormat::Bgra8, 1u << 20, 4));
}

TEST(Gpu, ThreadsShareTextures) {
  auto pixels = gradient(16, 8, 4);
  Texture made;
  std::thread writer([&] {
    auto t = create_texture(TextureFormat::Bgra8, 16, 8);
    ASSERT_TRUE(t);
    ASSERT_TRUE(upload_texture(*t, pixels));
    glFinish();
    made = std::move(*t);
  });
  writer.join();
  std::vector<uint8_t> back(pixels.size());
  ASSERT_TRUE(read_texture(made, back));
  EXPECT_EQ(back, pixels);

  auto own = GpuContext::create();
  ASSERT_TRUE(own);
  ASSERT_TRUE(own->make_current());
  // Cleared so that the bytes of the first read cannot make the second one pass.
  std::fill(back.begin(), back.end(), 0);
  ASSERT_TRUE(read_texture(made, back));
  EXPECT_EQ(back, pixels);
}

// On the processor-drawn device the tests run on, a thread asking for a turn
// while another holds one draws only once that one has ended.
TEST(Gpu, OnAProcessorDrawnDeviceOneThreadDrawsAtATime) {
  auto description = gpu_description();
  ASSERT_TRUE(description) << description.error().line();
  if (!software_renderer(*description)) GTEST_SKIP() << "a GPU takes no turns: " << *description;

  // Both threads append to order, so note takes this lock.
  std::mutex lock;
  std::vector<std::string> order;
  auto note = [&](const char* what) {
    std::lock_guard held(lock);
    order.push_back(what);
  };
  // Taken before the second thread starts, so that thread cannot draw first.
  GpuTurn first = take_gpu_turn();
  ASSERT_TRUE(first.held());
  std::atomic<bool> asking{false};
  std::thread second([&] {
    asking = true;
    GpuTurn turn = take_gpu_turn();
    note("second");
  });
  // This shows only that the thread is about to ask, not that it already waits. The order holds
  // either way, as "first" is noted before the turn is released.
  while (!asking.load())
    std::this_thread::yield();
  note("first");
  first.release();
  first.release(); // a second release gives no turn away
  second.join();
  GpuTurn again = take_gpu_turn();
  EXPECT_TRUE(again.held());
  EXPECT_EQ(order, (std::vector<std::string>{"first", "second"}));
}
