/*
 * Makes test pictures whose content tells which frame they are, and reads facts back from
 * pictures, files and the running process. Pictures are BGRA, top row first, with no padding
 * between rows. Quadrant pictures mark the frame by a moving bar, numbered ones by their grey
 * level, which frame_number turns back into an index.
 */
#include "media_fixtures.h"

#include "printed_numbers.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <sstream>

namespace media_test {

// Bit 0 of q picks the right half and bit 1 the bottom half, so q must be 0 to 3.
Rgb quadrant_colour(int q) {
  static const Rgb colours[4] = {{220, 30, 30}, {30, 200, 40}, {40, 50, 210}, {240, 240, 240}};
  return colours[q];
}

int bar_width(uint32_t width) { return int(width / 8); }
// At width 64 the bar is 8 wide and wraps after 56 pixels: frame 5 puts it at 10, and frame 28 is
// back at 0.
int bar_x(uint32_t width, int frame) { return (frame * 2) % int(width - bar_width(width)); }

std::vector<uint8_t> quadrants(uint32_t width, uint32_t height, int frame) {
  std::vector<uint8_t> p(size_t(width) * height * 4);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      int q = (y >= height / 2 ? 2 : 0) + (x >= width / 2 ? 1 : 0);
      Rgb c = quadrant_colour(q);
      // the bar runs through the top 8th of the picture only
      if (y < height / 8 && int(x) >= bar_x(width, frame) && int(x) < bar_x(width, frame) + bar_width(width))
        c = {128, 128, 128};
      uint8_t* px = &p[(size_t(y) * width + x) * 4];
      px[0] = uint8_t(c.b);
      px[1] = uint8_t(c.g);
      px[2] = uint8_t(c.r);
      px[3] = 255;
    }
  return p;
}

std::vector<uint8_t> gradient(uint32_t width, uint32_t height) {
  std::vector<uint8_t> p(size_t(width) * height * 4);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      uint8_t* px = &p[(size_t(y) * width + x) * 4];
      // The quotients stay below 150, 150 and 100, so blue runs within 40 to 189, green 51 to 200
      // and red 60 to 159, with no wrapping.
      px[0] = uint8_t(40 + 150 * x / width);
      px[1] = uint8_t(200 - 150 * y / height);
      px[2] = uint8_t(60 + 100 * (x + y) / (width + height));
      px[3] = 255;
    }
  return p;
}

Rgb pixel(const std::vector<uint8_t>& bgra, uint32_t width, int x, int y) {
  // Nothing checks the bounds, so x and y must lie inside the picture.
  const uint8_t* px = &bgra[(size_t(y) * width + x) * 4];
  return {px[2], px[1], px[0]};
}

bool near(Rgb a, Rgb b, int t) {
  return std::abs(a.r - b.r) <= t && std::abs(a.g - b.g) <= t && std::abs(a.b - b.b) <= t;
}

std::vector<double> frame_times(const std::string& path) {
  // The csv=p=0 format drops the section name, leaving one bare time per line for atof.
  auto r = testenv::run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                         "frame=pts_time", "-of", "csv=p=0", path});
  std::vector<double> times;
  std::istringstream lines(r.out);
  std::string line;
  while (std::getline(lines, line))
    if (!line.empty()) times.push_back(std::atof(line.c_str()));
  std::sort(times.begin(), times.end());
  return times;
}

} // namespace media_test

#include "platform/media/sink.h"

#include <fstream>

namespace media_test {

std::vector<uint8_t> numbered(uint32_t width, uint32_t height, int frame) {
  // Frame 15 gets level 54. Levels stay distinct up to frame 115, at 254; frame 116 would wrap to
  // 0.
  std::vector<uint8_t> p(size_t(width) * height * 4, uint8_t(24 + 2 * frame));
  for (size_t i = 3; i < p.size(); i += 4)
    p[i] = 255;
  return p;
}

int frame_number(const std::vector<uint8_t>& bgra, uint32_t width, uint32_t height) {
  Rgb c = pixel(bgra, width, int(width / 2), int(height / 2));
  // Inverts the level set by numbered: (54 - 24) / 2 = 15.
  return int(std::lround((c.g - 24) / 2.0));
}

bool write_numbered(const std::string& path, uint32_t width, uint32_t height, uint32_t fps, int frames) {
  using namespace tavlio::platform;
  auto sink = Sink::create(path, width, height, fps, 4'000'000, WithAudio::No, Encoding::Processor);
  if (!sink) return false;
  // Times count 10,000,000 units to the second, so 30 fps gives 333,333 after truncation. A fps of
  // 0 would divide by zero.
  const int64_t duration = 10'000'000 / fps;
  for (int i = 0; i < frames; ++i)
    if (!sink->write_frame(numbered(width, height, i), i * duration, duration)) return false;
  return bool(sink->finish());
}

long resident_kib() {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind("VmRSS:", 0) == 0) {
      // "VmRSS:     1234 kB"
      const std::string_view value = std::string_view(line).substr(6);
      return testenv::integer_in<long>(value.substr(0, value.rfind(" kB")));
    }
  // Reached when no VmRSS line was found.
  return 0;
}

} // namespace media_test

#if defined(__SANITIZE_ADDRESS__)
// The resident-memory tests measure growth: under AddressSanitizer freed
// blocks would wait in its quarantine and count as growth.
extern "C" const char* __asan_default_options() { return "quarantine_size_mb=0"; }
#endif
