// Small sound fixtures for the mixer, noise removal and playback tests:
// WAV files written from sample lists, a recording made of them, and a
// capture of what a module logs.
#pragma once

#include "log.h"
#include "model/recording.h"
#include "wav.h"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace soundtest {

namespace fs = std::filesystem;

// A 32-bit float WAV file of interleaved samples.
inline void write_float_wav(const fs::path& path, uint32_t rate, uint16_t channels,
                            const std::vector<float>& samples) {
  std::vector<uint8_t> format(16);
  auto put = [&](std::size_t at, uint32_t v, int bytes) {
    for (int i = 0; i < bytes; ++i)
      format[at + i] = uint8_t(v >> (8 * i));
  };
  put(0, 3, 2), put(2, channels, 2), put(4, rate, 4), put(8, rate * channels * 4, 4),
      put(12, channels * 4, 2), put(14, 32, 2);
  auto writer = tavlio::WavWriter::create(path, format, rate, channels * 4);
  ASSERT_TRUE(writer) << writer.error().line();
  std::vector<uint8_t> bytes(samples.size() * 4);
  if (!bytes.empty()) std::memcpy(bytes.data(), samples.data(), bytes.size()); // data() may be null
  ASSERT_TRUE(writer->write_frames(bytes));
  uint64_t frames = samples.size() / channels;
  ASSERT_TRUE(writer->finish(int64_t(frames * 10'000'000 / rate + (frames * 10'000'000 % rate ? 1 : 0))));
}

// A 16-bit PCM WAV file of interleaved samples on the 16-bit scale.
inline void write_pcm16_wav(const fs::path& path, uint32_t rate, uint16_t channels,
                            const std::vector<int16_t>& samples) {
  auto writer =
      tavlio::WavWriter::create(path, tavlio::pcm16_format_block(channels, rate), rate, channels * 2);
  ASSERT_TRUE(writer) << writer.error().line();
  std::vector<uint8_t> bytes(samples.size() * 2);
  if (!bytes.empty()) std::memcpy(bytes.data(), samples.data(), bytes.size());
  ASSERT_TRUE(writer->write_frames(bytes));
  uint64_t frames = samples.size() / channels;
  ASSERT_TRUE(writer->finish(int64_t(frames * 10'000'000 / rate + (frames * 10'000'000 % rate ? 1 : 0))));
}

// Stereo samples of one constant value per channel.
inline std::vector<float> constant(uint64_t frames, float left, float right) {
  std::vector<float> out(2 * frames);
  for (uint64_t i = 0; i < frames; ++i)
    out[2 * i] = left, out[2 * i + 1] = right;
  return out;
}

// A recording in memory whose sound tracks are the given files of `dir`.
inline tavlio::Recording recording(const fs::path& dir, const std::vector<std::string>& files) {
  tavlio::Recording r;
  r.dir = dir;
  for (const auto& f : files)
    r.meta.audio.push_back(tavlio::AudioTrack{f, 48000, 2, 0});
  return r;
}

// Every byte of a file, to show it was not changed.
inline std::string contents(const fs::path& path) {
  std::string out;
  if (FILE* f = std::fopen(path.c_str(), "rb")) {
    char buffer[65536];
    std::size_t n;
    while ((n = std::fread(buffer, 1, sizeof buffer, f)) > 0)
      out.append(buffer, n);
    std::fclose(f);
  }
  return out;
}

} // namespace soundtest
