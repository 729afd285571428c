/*
 * Makes small recordings with predictable pictures, and reads exported files back for tests to
 * check. A frame depends only on its spec and number, so a test can redraw what a decoded frame
 * should hold, or read the number back from a grey level. make_recording encodes the frames into
 * segments, adds a tone and metadata, then returns what load_recording reads from the folder.
 * Failures are recorded as gtest expectations or show up as null, empty or extreme values.
 */
#include "export_fixtures.h"

#include "model/meta.h"
#include "platform/media/encode.h"
#include "fileio.h"
#include "wav.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <sstream>

namespace export_test {

std::vector<uint8_t> picture(const RecordingSpec& spec, uint32_t frame) {
  // Filling with 255 makes alpha opaque, as the patterns write only B, G and R. The box patterns
  // need a width above 16 and a height of at least 56.
  std::vector<uint8_t> bgra(size_t(spec.width) * spec.height * 4, 255);
  switch (spec.pattern) {
  case Pattern::Numbered: {
    uint8_t level = uint8_t(30 + 8 * (frame % 25));
    for (size_t k = 0; k < bgra.size(); k += 4)
      bgra[k] = bgra[k + 1] = bgra[k + 2] = level;
    break;
  }
  case Pattern::MovingBox:
  case Pattern::Still: {
    for (size_t k = 0; k < bgra.size(); k += 4) {
      bgra[k] = 90;
      bgra[k + 1] = 30;
      bgra[k + 2] = 20;
    }
    // The remainder keeps the box inside the row: at width 320, frame 73 starts at 300, and frame
    // 74 wraps from 304 to 0.
    uint32_t x0 = spec.pattern == Pattern::Still ? 40 : (8 + 4 * frame) % (spec.width - 16);
    for (uint32_t y = 40; y < 56; ++y)
      for (uint32_t x = x0; x < x0 + 16; ++x)
        std::memset(&bgra[(size_t(y) * spec.width + x) * 4], 255, 3);
    break;
  }
  }
  return bgra;
}

int frame_number(const std::vector<uint8_t>& bgra, uint32_t width, uint32_t height) {
  const uint8_t* p = &bgra[(size_t(height / 2) * width + width / 2) * 4];
  int level = (p[0] + p[1] + p[2]) / 3;
  // Rounding absorbs coding noise of up to 3 levels: 49 gives 19 / 8 = 2.4, so frame 2.
  return int(std::lround((level - 30) / 8.0));
}

std::shared_ptr<const tavlio::Recording> make_recording(const fs::path& dir, const RecordingSpec& spec) {
  fs::create_directories(dir);
  tavlio::Meta meta;
  meta.app = "test";
  meta.width = spec.width;
  meta.height = spec.height;
  meta.fps = spec.fps;
  meta.frames = spec.frames;
  meta.fresh_frames = spec.frames;
  meta.duration_us = int64_t(spec.frames) * 1'000'000 / spec.fps;
  const int64_t frame_100ns = 10'000'000 / spec.fps;
  // Rounded up, so there may be fewer segments than asked: 5 frames over 4 segments give 2, 2 and
  // 1.
  const uint32_t per_segment = (spec.frames + spec.segments - 1) / spec.segments;
  for (uint32_t p = 0, first = 0; first < spec.frames; ++p, first += per_segment) {
    const uint32_t count = std::min(per_segment, spec.frames - first);
    const std::string name = fmt::format("screen-{:03}.mp4", p);
    auto writer = tavlio::platform::open_video_writer(dir / name, spec.width, spec.height, spec.fps,
                                                      1'000'000, tavlio::platform::VideoInput::Bgra,
                                                      tavlio::platform::WithAudio::No);
    // EXPECT and a null return, because gtest's ASSERT macros need a void function.
    EXPECT_TRUE(writer) << writer.error().line();
    if (!writer) return nullptr;
    // Times restart at zero in each file; the metadata holds the segment's start in microseconds,
    // 666'666 for frame 20 at 30 fps.
    for (uint32_t k = 0; k < count; ++k)
      EXPECT_TRUE(writer->write_bgra(picture(spec, first + k), int64_t(k) * frame_100ns, frame_100ns));
    EXPECT_TRUE(writer->finalize());
    meta.segments.push_back(tavlio::Segment{name, int64_t(first) * 1'000'000 / spec.fps, count});
  }
  if (spec.mic) {
    auto format = tavlio::pcm16_format_block(1, 48000);
    auto wav = tavlio::WavWriter::create(dir / "mic.wav", format, 48000, 2);
    EXPECT_TRUE(wav);
    const uint64_t frames = uint64_t(meta.duration_us) * 48 / 1000;
    std::vector<uint8_t> bytes(frames * 2);
    for (uint64_t i = 0; i < frames; ++i) {
      int16_t v = int16_t(8000 * std::sin(2 * M_PI * 440 * double(i) / 48000));
      std::memcpy(&bytes[i * 2], &v, 2);
    }
    EXPECT_TRUE(wav->write_frames(bytes));
    EXPECT_TRUE(wav->finish(meta.duration_us * 10));
    meta.audio.push_back(tavlio::AudioTrack{"mic.wav", 48000, 1, frames});
  }
  EXPECT_TRUE(tavlio::save_meta(dir, meta));
  auto loaded = tavlio::load_recording(dir);
  EXPECT_TRUE(loaded) << loaded.error().line();
  if (!loaded) return nullptr;
  return std::make_shared<const tavlio::Recording>(std::move(*loaded));
}

tavlio::Edit plain_edit() {
  tavlio::Edit edit;
  edit.auto_zoom = false;
  edit.motion_blur = 0;
  edit.padding = 0;
  edit.radius = 0;
  edit.shadow = 0;
  edit.cursor.show = false;
  edit.show_keys = false;
  return edit;
}

double probe_duration(const fs::path& file) {
  auto r = testenv::run({"ffprobe", "-v", "error", "-show_entries", "format=duration", "-of",
                         "default=noprint_wrappers=1:nokey=1", file.string()});
  // atof turns empty output into 0, so a failed probe reads as zero duration.
  return std::atof(r.out.c_str());
}

std::vector<std::string> top_level_boxes(const fs::path& file) {
  std::vector<std::string> types;
  auto bytes = base::read_file(file);
  if (!bytes) return types;
  const std::string& b = *bytes;
  for (uint64_t at = 0; at + 8 <= b.size();) {
    uint64_t size = 0;
    for (size_t i = 0; i < 4; ++i)
      size = size << 8 | uint8_t(b[size_t(at) + i]);
    // Size 1 means that the real size follows the type as 64 bits.
    if (size == 1 && at + 16 <= b.size()) {
      size = 0;
      for (size_t i = 8; i < 16; ++i)
        size = size << 8 | uint8_t(b[size_t(at) + i]);
    }
    types.push_back(b.substr(size_t(at) + 4, 4));
    // Size 0 means a box that runs to the end of the file. The walk could not move on from it, so
    // it stops with the type already kept.
    if (size < 8) break;
    at += size;
  }
  return types;
}

double mean_difference(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  // Far above 255, the largest real mean, so pictures that cannot be compared fail an upper limit.
  if (a.size() != b.size() || a.empty()) return 1e9;
  double sum = 0;
  size_t n = 0;
  for (size_t k = 0; k < a.size(); k += 4)
    for (int c = 0; c < 3; ++c, ++n)
      sum += std::abs(int(a[k + size_t(c)]) - int(b[k + size_t(c)]));
  return sum / double(n);
}

} // namespace export_test
