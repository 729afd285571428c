#include "wav.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>

namespace {

using namespace tavlio_stt;

std::string u16(uint16_t v) { return std::string(reinterpret_cast<const char*>(&v), 2); }
std::string u32(uint32_t v) { return std::string(reinterpret_cast<const char*>(&v), 4); }

std::string fmt_chunk(uint16_t format, uint16_t channels, uint32_t rate, uint16_t bits,
                      uint16_t sub_format = 0) {
  std::string body = u16(format) + u16(channels) + u32(rate) + u32(0) + u16(0) + u16(bits);
  if (format == 0xFFFE) body += u16(22) + u16(bits) + u32(0) + u16(sub_format) + std::string(14, '\0');
  return "fmt " + u32(uint32_t(body.size())) + body;
}

std::string riff(const std::string& chunks) { return "RIFF" + u32(0) + "WAVE" + chunks; }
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
    EXPECT_EQ(wav->samples, c.expected) << c.name;
  }
}

TEST(Wav, DamagedFilesGiveTheirErrors) {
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

TEST(Wav, ResamplingByRate) {
  // 48 kHz: means of three.
  EXPECT_EQ(resample_16k({1, 2, 3, 4, 5, 6, 7}, 48000), (std::vector<float>{2, 5, 7}));
  // 16 kHz and a rate of 0 pass through.
  EXPECT_EQ(resample_16k({1, 2}, 16000), (std::vector<float>{1, 2}));
  EXPECT_EQ(resample_16k({1, 2}, 0), (std::vector<float>{1, 2}));
  // 44.1 kHz: 44,100 frames give 16,000; sample 1 lies between 2 and 3.
  std::vector<float> ramp(44100);
  for (size_t i = 0; i < ramp.size(); ++i)
    ramp[i] = float(i);
  auto out = resample_16k(ramp, 44100);
  ASSERT_EQ(out.size(), 16000u);
  EXPECT_NEAR(out[1], 2.75625f, 1e-5f);
  // 8 kHz doubles, and the end repeats the last sample.
  out = resample_16k({0, 1, 2}, 8000);
  EXPECT_EQ(out, (std::vector<float>{0, 0.5f, 1, 1.5f, 2, 2}));
  EXPECT_TRUE(resample_16k({1}, 44100).empty());
}

} // namespace
