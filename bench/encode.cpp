// Encodes the same 600 BGRA 1920x1080 frames into H.264 High at the
// recorder's bit rate through the GPU path (GL NV12 pass) and the processor
// path (processor conversion), beside the ffmpeg program with libx264 at the same
// settings reading the same raw frames from a pipe.
#include "platform/media/encode.h"
#include "platform/media/sink.h"

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fmt/format.h>
#include <vector>

using namespace tavlio::platform;
namespace fs = std::filesystem;

namespace {
constexpr uint32_t W = 1920, H = 1080, kFps = 60;
constexpr int kFrames = 600;
// One frame is 1920 * 1080 * 4 = 8,294,400 bytes, so 24 take about 199 MB where 600 would take
// about 5 GB.
constexpr int kDistinct = 24; // cycled, so memory stays small

// A desktop-like picture: flat areas, a moving window and some text-like stripes.
std::vector<uint8_t> make_frame(int i) {
  std::vector<uint8_t> p(size_t(W) * H * 4);
  // The window moves 17 right and 5 down per frame. At the last distinct frame, i = 23, it starts
  // at (691, 315) and ends at (1591, 915), still inside the picture; the next frame in the cycle
  // jumps back to (300, 200).
  const int wx = 300 + i * 17, wy = 200 + i * 5;
  for (uint32_t y = 0; y < H; ++y)
    for (uint32_t x = 0; x < W; ++x) {
      uint8_t* px = &p[(size_t(y) * W + x) * 4];
      uint8_t r = 36, g = 52, b = 78;
      if (int(x) >= wx && int(x) < wx + 900 && int(y) >= wy && int(y) < wy + 600) {
        r = g = b = 250;
        // Of each 24 rows the first 12 carry the pattern, with 6 of every 11 neighbouring pixels
        // dark; adding i shifts it from frame to frame. The subtraction is unsigned, and the
        // bounds test above keeps it from wrapping.
        if ((y - wy) % 24 < 12 && (x * 7 + y * 3 + i) % 11 < 6) r = g = b = 30;
      }
      px[0] = b;
      px[1] = g;
      px[2] = r;
      px[3] = 255;
    }
  return p;
}

double seconds_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double run_sink(const std::vector<std::vector<uint8_t>>& frames, Encoding encoding, const fs::path& out) {
  // Counts 10,000,000 units to the second. The division truncates to 166,666, so timestamps built
  // as i * duration stay evenly spaced and 600 frames end 400 units short of ten seconds.
  const int64_t duration = 10'000'000 / kFps;
  // Started before the sink is created and read after finish(), so setup and finalizing count, as
  // launching and closing ffmpeg do in run_ffmpeg.
  auto start = std::chrono::steady_clock::now();
  auto sink = Sink::create(out, W, H, kFps, recording_bitrate(W, H, kFps), WithAudio::No, encoding);
  if (!sink) {
    fmt::print(stderr, "sink: {}\n", sink.error().line());
    return 0;
  }
  for (int i = 0; i < kFrames; ++i)
    if (auto r = sink->write_frame(frames[i % kDistinct], i * duration, duration); !r) {
      fmt::print(stderr, "write: {}\n", r.error().line());
      return 0;
    }
  if (auto r = sink->finish(); !r) fmt::print(stderr, "finish: {}\n", r.error().line());
  return kFrames / seconds_since(start);
}

double run_ffmpeg(const std::vector<std::vector<uint8_t>>& frames, const fs::path& out) {
  const std::string command = fmt::format(
      "ffmpeg -y -v error -f rawvideo -pix_fmt bgra -s {}x{} -r {} -i - -c:v libx264 -preset veryfast "
      "-profile:v high -pix_fmt yuv420p -b:v {} -g {} -colorspace bt709 -color_primaries bt709 -color_trc "
      "bt709 {}",
      W, H, kFps, recording_bitrate(W, H, kFps), kFps, out.string());
  auto start = std::chrono::steady_clock::now();
  FILE* pipe = popen(command.c_str(), "w");
  if (!pipe) return 0;
  for (int i = 0; i < kFrames; ++i)
    fwrite(frames[i % kDistinct].data(), 1, frames[i % kDistinct].size(), pipe);
  // pclose waits for ffmpeg to exit, so the rate below includes the frames it was still encoding
  // after the last write.
  if (pclose(pipe) != 0) fmt::print(stderr, "ffmpeg failed\n");
  return kFrames / seconds_since(start);
}
} // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / "tavlio-bench-encode";
  fs::create_directories(dir);
  std::vector<std::vector<uint8_t>> frames;
  // All pictures are built before any run starts its clock, so their cost is in none of the rates.
  for (int i = 0; i < kDistinct; ++i)
    frames.push_back(make_frame(i));
  fmt::print("encode {} frames {}x{} at {} fps, {} bit/s, H.264 High (libx264 veryfast)\n", kFrames, W, H,
             kFps, recording_bitrate(W, H, kFps));
  const double reference = run_ffmpeg(frames, dir / "ffmpeg.mp4");
  const double gpu = run_sink(frames, Encoding::Gpu, dir / "gpu.mp4");
  const double cpu = run_sink(frames, Encoding::Processor, dir / "cpu.mp4");
  fmt::print("{:<28} {:>8.1f} frames/s\n", "ffmpeg program (reference)", reference);
  // The ratio is relative to the ffmpeg rate, so above 1 means faster: 300 frames/s against 200
  // prints 1.50x.
  fmt::print("{:<28} {:>8.1f} frames/s  ({:.2f}x)\n", "Sink, GPU NV12 pass", gpu, gpu / reference);
  fmt::print("{:<28} {:>8.1f} frames/s  ({:.2f}x)\n", "Sink, TAVLIO_CPU", cpu, cpu / reference);
  for (const char* name : {"ffmpeg.mp4", "gpu.mp4", "cpu.mp4"})
    fmt::print("{:<12} {:>6.1f} MB\n", name, double(fs::file_size(dir / name)) / 1e6);
  fs::remove_all(dir);
}
