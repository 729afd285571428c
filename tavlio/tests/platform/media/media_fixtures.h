// Small pictures and files for the media tests, and ffprobe/ffmpeg readers
// that check what was written with tools of their own.
#pragma once

#include "testenv.h"

#include <cstdint>
#include <map>
#include <string>
#include <vector>

namespace media_test {

struct Rgb {
  int r, g, b;
};

// A picture of four flat quadrants (top-left red, top-right green,
// bottom-left blue, bottom-right white) with a grey bar whose x position
// follows the frame number: easy to check after lossy coding.
std::vector<uint8_t> quadrants(uint32_t width, uint32_t height, int frame);
Rgb quadrant_colour(int quadrant); // 0..3 in the order above
// The grey bar's left edge and width for a frame.
int bar_x(uint32_t width, int frame);
int bar_width(uint32_t width);

// A smooth colour gradient (no edges, so chroma siting does not matter).
std::vector<uint8_t> gradient(uint32_t width, uint32_t height);

Rgb pixel(const std::vector<uint8_t>& bgra, uint32_t width, int x, int y);
bool near(Rgb a, Rgb b, int tolerance);

// ffprobe of one stream, from the shared test helper.
using testenv::probe_stream;

// Every frame of the file's video decoded by the ffmpeg program as packed BGRA.
inline auto ffmpeg_frames(const std::string& path, uint32_t width, uint32_t height) {
  return testenv::decode_bgra_frames(path, width, height);
}

// Video packet times in seconds, in presentation order, as ffprobe reports.
std::vector<double> frame_times(const std::string& path);

} // namespace media_test

namespace media_test {
// A flat grey picture whose level names the frame (24 + 2 x frame, frames
// 0..100), and the frame number read back from a decoded picture.
std::vector<uint8_t> numbered(uint32_t width, uint32_t height, int frame);
int frame_number(const std::vector<uint8_t>& bgra, uint32_t width, uint32_t height);
// Writes `frames` numbered pictures at `fps` into an MP4 file; false on failure.
bool write_numbered(const std::string& path, uint32_t width, uint32_t height, uint32_t fps, int frames);
long resident_kib();
} // namespace media_test
