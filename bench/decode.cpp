// Decodes a 60 s 1080p60 segment (written by our own writer, as the recorder
// writes it) sequentially through FrameSource and with 100 random seeks,
// beside the ffmpeg program decoding the same file to BGRA.
// Usage: bench_decode [seconds]
#include "numbers.h"
#include "media/frames.h"
#include "platform/media/encode.h"
#include "platform/media/sink.h"

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fmt/format.h>
#include <random>
#include <vector>

using namespace tavlio;
using namespace tavlio::platform;
namespace fs = std::filesystem;

namespace {
constexpr uint32_t W = 1920, H = 1080, kFps = 60;

// For any i from zero up the bright window stays inside the picture: wx is at most 1199 and wy at
// most 499, so its edges reach 1899 of 1920 and 999 of 1080.
std::vector<uint8_t> make_frame(int i) {
  std::vector<uint8_t> p(size_t(W) * H * 4);
  const int wx = 300 + (i * 7) % 900, wy = 200 + (i * 3) % 300;
  for (uint32_t y = 0; y < H; ++y)
    for (uint32_t x = 0; x < W; ++x) {
      uint8_t* px = &p[(size_t(y) * W + x) * 4];
      uint8_t v = (int(x) >= wx && int(x) < wx + 700 && int(y) >= wy && int(y) < wy + 500) ? 240 : 50;
      // The test for 240 comes first because y is unsigned: inside the window y is at least wy, so
      // y - wy cannot wrap. Dark specks fill ten rows of every twenty, and i shifts them from
      // picture to picture.
      if (v == 240 && (y - wy) % 20 < 10 && (x * 5 + y + i) % 9 < 4) v = 20;
      px[0] = v;
      px[1] = uint8_t(v / 2 + 20);
      px[2] = uint8_t(255 - v);
      px[3] = 255;
    }
  return p;
}

// Seconds on the steady clock, which a change of the system time does not disturb.
double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}
} // namespace

int main(int argc, char** argv) {
  const int seconds = argc > 1 ? base::parse_decimal<int>(argv[1]).value_or(0) : 60;
  const int frames = seconds * int(kFps);
  const fs::path dir = fs::temp_directory_path() / "tavlio-bench-decode";
  fs::create_directories(dir);
  const fs::path file = dir / "screen-000.mp4";

  fmt::print("writing a {} s {}x{} {} fps segment...\n", seconds, W, H, kFps);
  {
    // Thirty pictures of 8,294,400 bytes each, about 249 MB, are made up front and freed with the
    // sink at the end of this block, before any decoding is timed.
    std::vector<std::vector<uint8_t>> distinct;
    for (int i = 0; i < 30; ++i)
      distinct.push_back(make_frame(i));
    auto sink =
        Sink::create(file, W, H, kFps, recording_bitrate(W, H, kFps), WithAudio::No, Encoding::Processor);
    if (!sink) return fmt::print(stderr, "{}\n", sink.error().line()), 1;
    // Slot times count ten million to the second, while frame_at below is asked in microseconds.
    // At 60 fps the division truncates to 166,666.
    const int64_t d = 10'000'000 / kFps;
    for (int i = 0; i < frames; ++i)
      // every other slot repeats the picture, as a recording of a calm screen does
      if (auto r = i % 2 ? sink->video.write_buffer(i * d, d)
                         : sink->write_frame(distinct[(i / 2) % 30], i * d, d);
          !r)
        return fmt::print(stderr, "{}\n", r.error().line()), 1;
    if (auto r = sink->finish(); !r) return fmt::print(stderr, "{}\n", r.error().line()), 1;
  }

  auto start = std::chrono::steady_clock::now();
  const std::string command =
      fmt::format("ffmpeg -v error -threads 0 -i {} -pix_fmt bgra -f null -", file.string());
  if (std::system(command.c_str()) != 0) fmt::print(stderr, "ffmpeg failed\n");
  // This time includes starting the program and opening the file; the FrameSource timing begins
  // after its open.
  const double reference = frames / since(start);

  auto source = FrameSource::open({{file, 0}});
  if (!source) return fmt::print(stderr, "{}\n", source.error().line()), 1;
  start = std::chrono::steady_clock::now();
  uint64_t last_serial = 0, shown = 0;
  for (int i = 0; i < frames; ++i) {
    // Multiplying before dividing keeps the truncation under a microsecond at every i: 1 gives
    // 16,666 and 60 gives exactly 1,000,000.
    auto at = source->frame_at(int64_t(i) * 1'000'000 / kFps);
    if (!at) return fmt::print(stderr, "{}\n", at.error().line()), 1;
    if (at->serial != last_serial) ++shown;
    last_serial = at->serial;
  }
  const double sequential = frames / since(start);

  std::mt19937 random(7);
  // Both bounds are inclusive, hence the -1: 60 seconds gives 0 to 59,999,999.
  std::uniform_int_distribution<int64_t> when(0, int64_t(seconds) * 1'000'000 - 1);
  // The sequential pass used the same source, so only the growth from here belongs to the random
  // times.
  const uint64_t seeks_before = source->seeks;
  start = std::chrono::steady_clock::now();
  for (int i = 0; i < 100; ++i)
    if (auto at = source->frame_at(when(random)); !at)
      return fmt::print(stderr, "{}\n", at.error().line()), 1;
  // The mean covers all 100 requests, also those answered without a seek.
  const double per_seek_ms = since(start) * 1000 / 100;

  fmt::print("{:<40} {:>8.1f} frames/s\n", "ffmpeg program to BGRA (reference)", reference);
  fmt::print("{:<40} {:>8.1f} frames/s  ({:.2f}x), {} pictures changed\n", "FrameSource sequential",
             sequential, sequential / reference, shown);
  fmt::print("{:<40} {:>8.1f} ms per seek ({} of 100 seeked; key frame every 1 s)\n",
             "FrameSource 100 random times", per_seek_ms, source->seeks - seeks_before);
  fs::remove_all(dir);
}
