/*
 * Builds WAV files byte by byte and holds the reader to the samples or the error line each must
 * give. Small helpers return chunks as strings, which the tests join into whole files, so a size,
 * an order or a field can be set wrong on purpose. read_wav decodes such a string in memory and
 * resample_16k brings samples to 16 kHz; read_wav_16k does both from a path in blocks and must
 * give exactly what the two give together. The last test puts the same bytes before the recorder's
 * reader and compares frames, samples and refusals.
 */
#include "wav_input.h"
#include "wav.h" // the recorder side's reader, over the same chunk walk

#include "fileio.h"
#include "testenv.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <sys/stat.h>

namespace {

using namespace tavlio_stt;
namespace fs = std::filesystem;

// Copies the value's bytes in host order, which on a little-endian machine is the order WAV files
// use.
std::string u16(uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); }
std::string u32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

// The plain body is 16 bytes: 2 + 2 + 4 + 4 + 2 + 2. The byte rate and the block size are written
// as 0, so a reader can pass these tests only if it works out the frame size from channels and
// bits.
std::string fmt_chunk(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits,
                      uint16_t sub_format = 0) {
  std::string body = u16(format) + u16(channels) + u32(rate) + u32(0) + u16(0) + u16(bits);
  // The extensible form adds a length of 22 and that many bytes: 2 for the valid bits, 4 for the
  // speaker mask and 16 for the sub-format, whose first two bytes carry the actual format number.
  // The body is then 40 bytes.
  if (format == 0xFFFE) body += u16(22) + u16(bits) + u32(0) + u16(sub_format) + std::string(14, '\0');
  return "fmt " + u32(uint32_t(body.size())) + body;
}

// The RIFF size is left at 0, so files are accepted without regard to it.
std::string riff(const std::string& chunks) { return "RIFF" + u32(0) + "WAVE" + chunks; }
// size overrides the length the chunk declares, to make it disagree with the bytes that follow. No
// pad byte is added after an odd length.
std::string data_chunk(const std::string& bytes, std::optional<uint32_t> size = {}) {
  return "data" + u32(size.value_or(uint32_t(bytes.size()))) + bytes;
}

TEST(Wav, SampleFormatsDecodeToTheSameValues) {
  auto f32 = [](float f) { return std::string(reinterpret_cast<const char*>(&f), 4); };
  struct Case {
    const char* name;
    std::string file;
    std::vector<float> expected;
  };
  // Integers are scaled by half their range. 8-bit samples are unsigned around 128: 0xC0 gives
  // (192 - 128) / 128 = 0.5. The others are signed: 0x4000 gives 16384 / 32768 = 0.5, and the
  // 24-bit bytes 00 00 40 are 0x400000, again 0.5. Floats pass unchanged, even -2. Literals with
  // zero bytes inside need their explicit length.
  const std::vector<Case> cases = {
      {"8-bit",
       riff(fmt_chunk(1, 1, 16000, 8) + data_chunk(std::string("\x80\xc0\x00", 3))),
       {0.0f, 0.5f, -1.0f}},
      {"16-bit", riff(fmt_chunk(1, 1, 16000, 16) + data_chunk(u16(0x4000) + u16(0x8000))), {0.5f, -1.0f}},
      {"24-bit",
       riff(fmt_chunk(1, 1, 16000, 24) + data_chunk(std::string("\x00\x00\x40\x00\x00\xc0", 6))),
       {0.5f, -0.5f}},
      {"32-bit integer", riff(fmt_chunk(1, 1, 16000, 32) + data_chunk(u32(0x40000000))), {0.5f}},
      {"32-bit float",
       riff(fmt_chunk(3, 1, 16000, 32) + data_chunk(f32(0.25f) + f32(-2.0f))),
       {0.25f, -2.0f}},
      {"extensible float", riff(fmt_chunk(0xFFFE, 1, 16000, 32, 3) + data_chunk(f32(0.25f))), {0.25f}},
      {"extensible PCM", riff(fmt_chunk(0xFFFE, 1, 16000, 32, 1) + data_chunk(u32(0x40000000))), {0.5f}},
      {"stereo mixes",
       riff(fmt_chunk(1, 2, 16000, 16) + data_chunk(u16(0x4000) + u16(0) + u16(0x8000) + u16(0x8000))),
       {0.25f, -1.0f}},
      {"0 channels is mono", riff(fmt_chunk(1, 0, 16000, 16) + data_chunk(u16(0x4000))), {0.5f}},
      {"LIST and odd chunk skipped",
       riff(fmt_chunk(1, 1, 16000, 16) + "LIST" + u32(3) + "abc" + std::string(1, '\0') +
            data_chunk(u16(0x4000))),
       {0.5f}},
      {"size 0 runs to the end",
       riff(fmt_chunk(1, 1, 16000, 16) + data_chunk(u16(0x4000) + u16(0x4000), 0)),
       {0.5f, 0.5f}},
      {"size past the end", riff(fmt_chunk(1, 1, 16000, 16) + data_chunk(u16(0x4000), 1000)), {0.5f}},
      {"partial frame dropped",
       riff(fmt_chunk(1, 2, 16000, 16) + data_chunk(u16(0x4000) + u16(0x4000) + u16(1))),
       {0.5f}},
      {"no frames", riff(fmt_chunk(1, 1, 16000, 16) + data_chunk("")), {}},
  };
  for (const Case& c : cases) {
    auto wav = read_wav(c.file);
    ASSERT_TRUE(wav) << c.name << ": " << wav.error().line();
    // Exact comparison works because the expected values are binary fractions that a float holds
    // exactly. Stereo frames become their mean: (0.5 + 0) / 2 = 0.25. In the partial frame case, 6
    // bytes hold one 4-byte frame and the last 2 are dropped.
    EXPECT_EQ(wav->samples, c.expected) << c.name;
  }
}

TEST(Wav, DamagedFilesGiveTheirErrors) {
  // The walk needs fmt before data, so a data chunk in front of it ends in the fmt error. A bare
  // "fmt " without its size is no chunk yet, and a chunk that claims 1000 bytes past the end
  // leaves nothing to find after it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", "not a WAV file"},
      {"RIFF\0\0\0\0WAV", "not a WAV file"},
      {"RIFX" + u32(0) + "WAVE" + fmt_chunk(1, 1, 16000, 16), "not a WAV file"},
      {riff("fmt "), "no fmt chunk"},
      {riff(data_chunk(u16(1)) + fmt_chunk(1, 1, 16000, 16)), "no fmt chunk"},
      {riff("JUNK" + u32(4) + "abcd"), "no fmt chunk"},
      {riff(fmt_chunk(1, 1, 16000, 16)), "no data chunk"},
      {riff(fmt_chunk(1, 1, 16000, 16) + "JUNK" + u32(1000)), "no data chunk"},
      {riff("fmt " + u32(4) + "abcd" + data_chunk(u16(1))), "fmt chunk too short"},
  };
  for (const auto& [bytes, expected] : cases) {
    auto wav = read_wav(bytes);
    ASSERT_FALSE(wav) << expected;
    EXPECT_EQ(wav.error().line(), expected);
  }
}

// At 48 kHz the seventh sample has no partners left and is averaged alone, so it stays 7.
TEST(Wav, ResamplingByRate) {
  // 48 kHz: means of three.
  EXPECT_EQ(resample_16k({1, 2, 3, 4, 5, 6, 7}, 48000), (std::vector<float>{2, 5, 7}));
  // 16 kHz and a rate of 0 pass through.
  EXPECT_EQ(resample_16k({1, 2}, 16000), (std::vector<float>{1, 2}));
  EXPECT_EQ(resample_16k({1, 2}, 0), (std::vector<float>{1, 2}));
  // 44.1 kHz: 44,100 frames give 16,000; sample 1 lies between 2 and 3.
  std::vector<float> ramp(44100);
  // Each sample equals its index, so an output value reads as the source position it was taken
  // from: output 1 lies at 44100 / 16000 = 2.75625.
  for (size_t i = 0; i < ramp.size(); ++i)
    ramp[i] = float(i);
  auto out = resample_16k(ramp, 44100);
  ASSERT_EQ(out.size(), 16000u);
  EXPECT_NEAR(out[1], 2.75625f, 1e-5f);
  // 8 kHz doubles, and the end repeats the last sample.
  out = resample_16k({0, 1, 2}, 8000);
  // Each output moves half a source sample on: 0, 0.5, 1, 1.5, 2, 2.5. The last position has no
  // right neighbour, so sample 2 is held.
  EXPECT_EQ(out, (std::vector<float>{0, 0.5f, 1, 1.5f, 2, 2}));
  // One frame at 44.1 kHz is worth 16000 / 44100, about 0.36 of a sample, which rounds down to
  // none.
  EXPECT_TRUE(resample_16k({1}, 44100).empty());
}

TEST(Wav, FilesReadInBlocksGiveTheSamplesOfTheWholeFile) {
  testenv::TempDir dir;
  // Repeatable noise, interleaved by channel. The 32-bit product wraps around, which is defined
  // for unsigned numbers, and the upper half is used because the low bits of such a generator
  // repeat quickly.
  auto noise = [](size_t n, size_t channels) {
    std::string bytes;
    uint32_t x = 12345;
    for (size_t i = 0; i < n * channels; ++i) {
      x = x * 1664525u + 1013904223u;
      bytes += u16(uint16_t(x >> 16));
    }
    return bytes;
  };
  struct Case {
    uint32_t rate;
    uint16_t channels;
    size_t frames;
  };
  // Every kind of conversion, with lengths that end inside a block and
  // inside a group of averaged samples.
  const Case cases[] = {{16000, 1, 5003}, {0, 2, 999},       {48000, 2, 7001}, {96000, 3, 4099},
                        {44100, 2, 9001}, {8000, 1, 3001},   {22050, 1, 1},    {11025, 2, 0},
                        {1000, 1, 257},   {768000, 1, 50001}};
  for (const Case& c : cases) {
    const std::string file =
        riff(fmt_chunk(1, c.channels, c.rate, 16) + data_chunk(noise(c.frames, c.channels)));
    const fs::path path = dir / "in.wav";
    ASSERT_TRUE(base::write_file(path, file));
    const auto whole = read_wav(file).value();
    // The whole file in memory, then one call over all its samples: the result that every block
    // size has to reproduce.
    const std::vector<float> expected = resample_16k(whole.samples, whole.sample_rate);
    // Blocks of 1 and 7 cut through the groups of three at 48 kHz, so a group has to be carried
    // from one block to the next. The largest size exceeds every file here and takes each in one
    // piece.
    for (size_t block : {size_t(1), size_t(7), size_t(1000), size_t(1) << 20}) {
      auto streamed = read_wav_16k(path, block);
      ASSERT_TRUE(streamed) << c.rate << ": " << streamed.error().line();
      ASSERT_EQ(streamed->size(), expected.size()) << c.rate << " in blocks of " << block;
      // Equal to the last bit, not merely close: where a block ends must not change how any sample
      // is computed.
      EXPECT_TRUE(*streamed == expected) << c.rate << " in blocks of " << block;
    }
  }
}

TEST(Wav, FilesThatCannotBeReadOrAskForTooManySamples) {
  testenv::TempDir dir;
  // No writer ever opens this fifo, so an ordinary open for reading would wait forever instead of
  // giving an error.
  ASSERT_EQ(::mkfifo((dir / "fifo.wav").c_str(), 0644), 0);
  const fs::path huge_rate = dir / "rate.wav";
  // The largest rate the 32-bit field can hold.
  ASSERT_TRUE(base::write_file(huge_rate, riff(fmt_chunk(1, 1, 4294967295u, 16) + data_chunk(u16(1)))));
  const fs::path slow_rate = dir / "slow.wav";
  // One below the lower limit. A low rate multiplies the output: at 1,000 Hz each frame already
  // becomes 16 samples.
  ASSERT_TRUE(base::write_file(slow_rate, riff(fmt_chunk(1, 1, 999, 16) + data_chunk(u16(1)))));
  const fs::path text = dir / "text.wav";
  ASSERT_TRUE(base::write_file(text, "hello"));
  const std::pair<fs::path, std::string> cases[] = {
      {dir / "fifo.wav", (dir / "fifo.wav").string() + ": not a regular file"},
      {"/dev/zero", "/dev/zero: not a regular file"},
      {dir / "none.wav", (dir / "none.wav").string() + ": No such file or directory (os error 2)"},
      {huge_rate, "a sample rate of 4294967295 Hz is outside 1,000 to 768,000 Hz"},
      {slow_rate, "a sample rate of 999 Hz is outside 1,000 to 768,000 Hz"},
      {text, "not a WAV file"},
  };
  for (const auto& [path, expected] : cases) {
    auto r = read_wav_16k(path);
    ASSERT_FALSE(r) << path;
    EXPECT_EQ(r.error().line(), expected);
  }
}

// The worker and the recording's own reader share one chunk walk: every
// file one accepts the other accepts, with the same frames and samples, and
// each refuses the same files in its own words.
TEST(Wav, BothProgramsReadTheSameFilesAlike) {
  // Both errors are set or neither is: worker_error alone decides which half of the loop runs.
  struct Case {
    const char* name;
    std::string file;
    const char* worker_error;   // none: both read it
    const char* recording_error;
  };
  // The float case's bytes 00 00 80 3E are 0x3E800000, which is 0.25. Their length is given
  // because the literal starts with zero bytes.
  const std::vector<Case> cases = {
      {"stereo 16-bit", riff(fmt_chunk(1, 2, 16000, 16) + data_chunk(u16(0x4000) + u16(0x8000))), nullptr, nullptr},
      {"float", riff(fmt_chunk(3, 1, 16000, 32) + data_chunk(std::string("\0\0\x80\x3e", 4))), nullptr, nullptr},
      {"zero size runs to the end", riff(fmt_chunk(1, 1, 16000, 16) + data_chunk(u16(1) + u16(2), 0)), nullptr,
       nullptr},
      {"format claims past the end", riff("fmt " + u32(4000) + u16(1) + u16(1)), "no data chunk",
       "unexpected end of file"},
      {"not RIFF", "RIFX" + u32(0) + "WAVE" + fmt_chunk(1, 1, 16000, 16), "not a WAV file", "is not a WAV file"},
      {"data before fmt", riff(data_chunk(u16(1)) + fmt_chunk(1, 1, 16000, 16)), "no fmt chunk", "missing fmt"},
      {"no data", riff(fmt_chunk(1, 1, 16000, 16)), "no data chunk", "missing data"},
      {"short fmt", riff("fmt " + u32(4) + "abcd" + data_chunk(u16(1))), "fmt chunk too short", "missing fmt"},
  };
  testenv::TempDir dir;
  for (const Case& c : cases) {
    const fs::path path = dir / "case.wav";
    ASSERT_TRUE(base::write_file(path, c.file)) << c.name;
    auto worker = read_wav(c.file);
    auto recording = tavlio::WavFile::open(path);
    if (!c.worker_error) {
      ASSERT_TRUE(worker) << c.name << ": " << worker.error().line();
      ASSERT_TRUE(recording) << c.name << ": " << recording.error().line();
      std::vector<float> stereo;
      // The recorder's reader gives two values per frame even for a mono file, while the worker
      // gives one mixed sample. The mean of each pair is therefore what the two can be compared
      // by.
      ASSERT_TRUE(recording->read_frames(0, recording->frames, stereo)) << c.name;
      ASSERT_EQ(worker->samples.size(), recording->frames) << c.name;
      for (size_t i = 0; i < worker->samples.size(); ++i)
        EXPECT_FLOAT_EQ(worker->samples[i], (stereo[2 * i] + stereo[2 * i + 1]) / 2) << c.name << " frame " << i;
      continue;
    }
    ASSERT_FALSE(worker) << c.name;
    EXPECT_EQ(worker.error().line(), c.worker_error) << c.name;
    ASSERT_FALSE(recording) << c.name;
    // Only a part of the recorder's line is looked for, while the worker's must match in full.
    EXPECT_NE(recording.error().line().find(c.recording_error), std::string::npos)
        << c.name << ": " << recording.error().line();
  }
}

} // namespace
