/*
 * Checks the conversion of BGRA pictures to NV12 with BT.709 limited-range values, on the GPU and
 * on the processor. convert_with makes a converter for one of the two and returns both planes with
 * padded rows. The tests compare these planes with each other, with the formula worked out in
 * floating point, or between the plain and vector loops. The rest covers refused input, textures
 * as the source and one converter used from two threads.
 */
#include "platform/media/convert.h"

#include "media_fixtures.h"

#include <cmath>
#include <gtest/gtest.h>
#include <thread>

using namespace tavlio::platform;

namespace {

// y has one byte per pixel and uv one Cb, Cr pair per 2 x 2 block, so a uv row is as long as a y
// row but there are half as many. The row stride is not stored: it is w + 16 from convert_with and
// w where a test fills the planes itself.
struct Picture {
  std::vector<uint8_t> y, uv;
};

Picture convert_with(ConvertOn where, const std::vector<uint8_t>& bgra, uint32_t w, uint32_t h) {
  auto c = Nv12Converter::create(w, h, 30, where);
  EXPECT_TRUE(c) << c.error().line();
  // Strides wider than the picture, as the encoder's frames have.
  Picture p{std::vector<uint8_t>((w + 16) * h, 0), std::vector<uint8_t>((w + 16) * h / 2, 0)};
  EXPECT_TRUE(c->convert(bgra, {p.y.data(), w + 16, p.uv.data(), w + 16}));
  return p;
}

// BT.709, 16-235.
int expected_y(int r, int g, int b) {
  // Black gives 16, white 16 + 219 = 235, and pure red 16 + 219 * 0.2126 = 62.56, rounded to 63.
  return int(std::lround(16 + 219 * (0.2126 * r + 0.7152 * g + 0.0722 * b) / 255));
}

} // namespace

TEST(Nv12Converter, GpuAndProcessorGiveTheSamePicture) {
  // The stride must match the padding convert_with adds, here 80 bytes a row.
  constexpr uint32_t w = 64, h = 48, stride = w + 16;
  for (auto picture : {media_test::gradient(w, h), media_test::quadrants(w, h, 3)}) {
    Picture gpu = convert_with(ConvertOn::Gpu, picture, w, h);
    Picture cpu = convert_with(ConvertOn::Processor, picture, w, h);
    int worst_y = 0, worst_uv = 0;
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x)
        worst_y = std::max(worst_y, std::abs(gpu.y[y * stride + x] - cpu.y[y * stride + x]));
    // Chroma compared away from edges: the two average a block slightly differently there.
    for (uint32_t y = 0; y < h / 2; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        int d = std::abs(gpu.uv[y * stride + x] - cpu.uv[y * stride + x]);
        // x counts bytes, so x / 2 is the block and Cb and Cr are treated alike. For the quadrants
        // this leaves out block columns 0, 15, 16 and 31 and chroma rows 0 to 4, 11, 12 and 23.
        bool flat = picture == media_test::gradient(w, h) ||
                    ((x / 2) % 16 != 15 && (x / 2) % 16 != 0 && y % 12 != 11 && y % 12 != 0 && y > 4);
        if (flat) worst_uv = std::max(worst_uv, d);
      }
    EXPECT_LE(worst_y, 2);
    EXPECT_LE(worst_uv, 3);
    // And both are BT.709 limited range: red quadrant / gradient corner.
    auto px = media_test::pixel(picture, w, 10, 30);
    EXPECT_NEAR(gpu.y[30 * stride + 10], expected_y(px.r, px.g, px.b), 1);
    EXPECT_NEAR(cpu.y[30 * stride + 10], expected_y(px.r, px.g, px.b), 2);
  }
}

// The processor pass against the shader's formula on noise, at widths that
// leave a tail after any vector length, every pixel and every 2 x 2 block.
TEST(Nv12Converter, ProcessorPassFollowsTheShaderOnEveryBlock) {
  for (uint32_t w : {70u, 2u, 1922u}) {
    const uint32_t h = 6, stride = w + 16;
    std::vector<uint8_t> noise(size_t(w) * 4 * h);
    // A fixed seed repeats the same noise on every run. The unsigned product wraps by definition,
    // and the shift takes high bits because the low ones of such a generator repeat quickly.
    uint32_t seed = 12345;
    for (auto& b : noise)
      b = uint8_t((seed = seed * 1103515245u + 12345u) >> 23);
    Picture cpu = convert_with(ConvertOn::Processor, noise, w, h);
    int worst_y = 0, worst_uv = 0;
    for (uint32_t y = 0; y < h; ++y)
      for (uint32_t x = 0; x < w; ++x) {
        auto p = media_test::pixel(noise, w, int(x), int(y));
        worst_y = std::max(worst_y, std::abs(cpu.y[y * stride + x] - expected_y(p.r, p.g, p.b)));
      }
    for (uint32_t y = 0; y < h / 2; ++y)
      for (uint32_t x = 0; x < w / 2; ++x) {
        // The expected chroma comes from the mean colour of the block: k % 2 picks the column and
        // k / 2 the row, so k = 3 is the lower right pixel.
        double r = 0, g = 0, b = 0;
        for (uint32_t k = 0; k < 4; ++k) {
          auto p = media_test::pixel(noise, w, int(2 * x + k % 2), int(2 * y + k / 2));
          r += p.r / 4.0, g += p.g / 4.0, b += p.b / 4.0;
        }
        const double luma = 0.2126 * r + 0.7152 * g + 0.0722 * b;
        // 1.8556 is 2 * (1 - 0.0722) and 1.5748 is 2 * (1 - 0.2126), which bring the differences
        // to -0.5 to 0.5. Pure blue thus gives Cb = 128 + 112 = 240.
        const int cb = int(std::lround(128 + 224 * (b - luma) / 1.8556 / 255));
        const int cr = int(std::lround(128 + 224 * (r - luma) / 1.5748 / 255));
        worst_uv = std::max(worst_uv, std::abs(cpu.uv[y * stride + 2 * x] - cb));
        worst_uv = std::max(worst_uv, std::abs(cpu.uv[y * stride + 2 * x + 1] - cr));
      }
    EXPECT_LE(worst_y, 1) << w;
    EXPECT_LE(worst_uv, 1) << w;
  }
}

// The vector loops give the plain loops' bytes exactly, with and without a
// tail after the last whole vector.
TEST(Nv12Converter, ProcessorLoopsAgreeByteForByte) {
  for (uint32_t w : {64u, 1920u, 1922u, 30u}) {
    const uint32_t h = 4;
    std::vector<uint8_t> noise(size_t(w) * 4 * h);
    uint32_t seed = 777;
    for (auto& b : noise)
      b = uint8_t((seed = seed * 1103515245u + 12345u) >> 23);
    // The extremes too: white and black blocks.
    std::fill(noise.begin(), noise.begin() + 32, uint8_t(255));
    std::fill(noise.end() - 32, noise.end(), uint8_t(0));
    // This switch is global, not part of a converter, so it has to be set before the conversion
    // and put back for the second one and for later tests.
    use_plain_nv12_loops(true);
    Picture plain = convert_with(ConvertOn::Processor, noise, w, h);
    use_plain_nv12_loops(false);
    Picture vector = convert_with(ConvertOn::Processor, noise, w, h);
    // Compared inside EXPECT_TRUE so that a mismatch prints the width, not two whole planes.
    EXPECT_TRUE(plain.y == vector.y) << w;
    EXPECT_TRUE(plain.uv == vector.uv) << w;
  }
}

TEST(Nv12Converter, ExtremesAndBadInput) {
  constexpr uint32_t w = 4, h = 2;
  std::vector<uint8_t> black_white(w * h * 4, 0);
  for (size_t i = w * 4; i < black_white.size(); ++i)
    black_white[i] = 255; // bottom row white
  for (ConvertOn where : {ConvertOn::Gpu, ConvertOn::Processor}) {
    Picture p = convert_with(where, black_white, w, h);
    EXPECT_NEAR(p.y[0], 16, 1);
    EXPECT_NEAR(p.y[(w + 16) + 1], 235, 1);
    // The single chroma block covers two black and two white pixels. Their mean is grey, so both
    // chroma values sit at the neutral 128.
    EXPECT_NEAR(p.uv[0], 128, 1);
    EXPECT_NEAR(p.uv[1], 128, 1);

    auto c = Nv12Converter::create(w, h, 30, where);
    ASSERT_TRUE(c);
    std::vector<uint8_t> y(8), uv(4);
    // A 4 x 2 picture needs 4 * 2 * 4 = 32 bytes, so 31 is one short. The sizes below fail already
    // in create: an odd width cannot be split into 2 x 2 blocks, and a zero width has no pixels.
    EXPECT_FALSE(c->convert(std::span(black_white).first(31), {y.data(), 4, uv.data(), 4}));
    EXPECT_FALSE(Nv12Converter::create(5, 4, 30, where));
    EXPECT_FALSE(Nv12Converter::create(0, 4, 30, where));
  }
  auto cpu = Nv12Converter::create(w, h, 30, ConvertOn::Processor);
  auto texture = create_texture(TextureFormat::Bgra8, w, h);
  ASSERT_TRUE(texture);
  std::vector<uint8_t> y(8), uv(4);
  auto r = cpu->convert(*texture, {y.data(), 4, uv.data(), 4});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "no GPU converter");
}

TEST(Nv12Converter, ConvertsAGivenTextureAndMovesBetweenThreads) {
  constexpr uint32_t w = 64, h = 48;
  auto picture = media_test::gradient(w, h);
  auto texture = create_texture(TextureFormat::Bgra8, w, h);
  ASSERT_TRUE(texture);
  ASSERT_TRUE(upload_texture(*texture, picture));
  auto c = Nv12Converter::create(w, h, 30, ConvertOn::Gpu);
  ASSERT_TRUE(c);
  Picture from_texture{std::vector<uint8_t>(w * h), std::vector<uint8_t>(w * h / 2)};
  ASSERT_TRUE(c->convert(*texture, {from_texture.y.data(), w, from_texture.uv.data(), w}));
  // Waits until this thread's GL commands are complete before another thread takes up the
  // converter.
  glFinish();
  Picture other_thread{std::vector<uint8_t>(w * h), std::vector<uint8_t>(w * h / 2)};
  std::thread t([&] {
    // A failed ASSERT leaves only this lambda. The planes would then stay zero and the comparisons
    // after the join would fail as well.
    ASSERT_TRUE(c->convert(picture, {other_thread.y.data(), w, other_thread.uv.data(), w}));
  });
  t.join();
  EXPECT_EQ(from_texture.y, other_thread.y);
  EXPECT_EQ(from_texture.uv, other_thread.uv);
}
