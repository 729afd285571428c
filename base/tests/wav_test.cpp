/*
 * Checks the WAV writer and reader against each other and against files built byte by byte. The
 * helpers assemble little-endian fields into chunks and chunks into a RIFF image, which is written
 * to a temporary directory, opened with WavFile::open and read back as interleaved stereo floats.
 * Writer tests also inspect the raw bytes, so a mistake shared by writer and reader still shows.
 * Broken images are compared by exact error text. Track limits are tested apart from opening,
 * because open accepts formats that check_track_format refuses.
 */
#include "wav.h"

#include "fileio.h"
#include "testenv.h"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>

#include <sys/stat.h>

using namespace tavlio;

namespace {

void put16(std::string& s, uint16_t v) {
  s.push_back(char(v & 0xff));
  s.push_back(char(v >> 8));
}
void put32(std::string& s, uint32_t v) {
  for (int i = 0; i < 4; ++i)
    s.push_back(char(v >> (8 * i)));
}
uint32_t get32(const std::string& s, size_t at) {
  uint32_t v = 0;
  // The uint8_t cast stops sign extension: where char is signed, a byte of 0x80 would otherwise
  // widen to 0xFFFFFF80 and set all the higher bits.
  for (int i = 0; i < 4; ++i)
    v |= uint32_t(uint8_t(s[at + i])) << (8 * i);
  return v;
}

// A given size replaces only the stated length, so a test can make the header lie while the
// payload stays as it is. Padding follows the real payload: "abc" gives 4 + 4 + 3 bytes plus one
// zero, and the stated size stays 3.
std::string chunk(const char* id, const std::string& payload, std::optional<uint32_t> size = {}) {
  std::string s(id, 4);
  put32(s, size.value_or(uint32_t(payload.size())));
  s += payload;
  if (payload.size() & 1) s.push_back('\0');
  return s;
}

std::string fmt_block(uint16_t tag, uint16_t channels, uint32_t rate, uint16_t bits) {
  std::string f;
  put16(f, tag);
  put16(f, channels);
  put32(f, rate);
  // Bytes per second, then bytes per frame: 2 channels of 16 bits at 48,000 Hz give 192,000 and 4.
  put32(f, rate * channels * bits / 8);
  put16(f, uint16_t(channels * bits / 8));
  put16(f, bits);
  return f;
}

std::string extensible(uint16_t channels, uint32_t rate, uint16_t bits, uint16_t sub_tag, size_t length) {
  std::string f = fmt_block(0xFFFE, channels, rate, bits);
  put16(f, 22); // extension size
  put16(f, bits);
  put32(f, 3); // channel mask
  put16(f, sub_tag);
  // The explicit length is needed because the literal starts with a zero byte. With the 16 basic
  // bytes, the 10 added above and these 14, the full block is 40 bytes.
  f += std::string("\x00\x00\x00\x00\x10\x00\x80\x00\x00\xAA\x00\x38\x9B\x71", 14);
  // A length of 22 cuts the block in the middle of the channel mask, so sub_tag is gone while the
  // outer tag still says 0xFFFE.
  f.resize(length);
  return f;
}

// The RIFF size is left at zero, so every image that opens here also shows that the reader does
// not rely on that field.
std::string riff(const std::string& chunks) { return "RIFF" + std::string(4, '\0') + "WAVE" + chunks; }

std::filesystem::path put_file(const testenv::TempDir& dir, const std::string& name,
                               const std::string& bytes) {
  auto p = dir / name;
  // EXPECT rather than ASSERT, since ASSERT returns without a value and cannot be used in a
  // function that returns a path.
  EXPECT_TRUE(base::write_file(p, bytes));
  return p;
}

std::string samples16(std::initializer_list<int16_t> values) {
  std::string s;
  for (int16_t v : values)
    put16(s, uint16_t(v));
  return s;
}

} // namespace

// The end passed to finish counts 100 ns units and rounds down to whole frames: 20,834 * 48,000 /
// 10,000,000 is 100.003, giving 100, while 20,833 gives 99.998 and so 99. With 100 frames written,
// an end of one second pads to 48,000 frames, 12,500 cuts back to 60, and zero or a negative end
// leaves none.
TEST(WavWriter, PatchesSizesPadsAndTruncates) {
  testenv::TempDir dir;
  struct Case {
    int64_t end;
    uint64_t frames;
  } cases[] = {{10'000'000, 48'000}, {0, 0}, {-5, 0}, {20'834, 100}, {20'833, 99}, {12'500, 60}};
  for (const auto& c : cases) {
    auto path = dir / "out.wav";
    auto w = WavWriter::create(path, pcm16_format_block(2, 48'000), 48'000, 4);
    ASSERT_TRUE(w) << w.error().line();
    std::string frames;
    for (int i = 0; i < 100; ++i)
      frames += samples16({int16_t(i * 100), int16_t(-i * 100)});
    ASSERT_TRUE(w->write_frames(std::span(reinterpret_cast<const uint8_t*>(frames.data()), frames.size())));
    auto n = w->finish(c.end);
    ASSERT_TRUE(n) << n.error().line();
    EXPECT_EQ(*n, c.frames) << c.end;

    // The writer is still in scope, so finish itself must have put the samples and patched sizes
    // where another reader sees them.
    auto bytes = *base::read_file(path);
    // The header is 12 bytes of RIFF, 8 + 16 of format chunk and 8 of data chunk header, which
    // puts the data size at offset 40.
    ASSERT_EQ(bytes.size(), 44 + c.frames * 4);
    EXPECT_EQ(get32(bytes, 4), bytes.size() - 8);
    EXPECT_EQ(bytes.substr(36, 4), "data");
    EXPECT_EQ(get32(bytes, 40), c.frames * 4);

    auto f = WavFile::open(path);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->frames, c.frames);
    EXPECT_EQ(f->rate, 48'000u);
    std::vector<float> out;
    ASSERT_TRUE(f->read_frames(0, 2, out));
    // Frame 1 holds 100 and -100, so swapped channels or a shifted start would show. The read
    // above must succeed even when the file has no frames.
    if (c.frames >= 2) {
      EXPECT_FLOAT_EQ(out[2], 100 / 32768.0f);
      EXPECT_FLOAT_EQ(out[3], -100 / 32768.0f);
    }
  }
}

TEST(WavWriter, OddFormatBlockIsPaddedAndUnfinishedFileStillOpens) {
  testenv::TempDir dir;
  auto path = dir / "cut.wav";
  {
    std::vector<uint8_t> block = pcm16_format_block(1, 8'000);
    block.push_back(0x7f); // 17 bytes
    // Exclusive, as the recorder makes its tracks: a crash leaves the file.
    auto w = WavWriter::create(base::OutputFile(path, base::Creation::Exclusive), block, 8'000, 2);
    ASSERT_TRUE(w);
    ASSERT_TRUE(w->write_silence(5000)); // more than one silence block
    std::string s = samples16({1234});
    ASSERT_TRUE(w->write_frames(std::span(reinterpret_cast<const uint8_t*>(s.data()), 2)));
    EXPECT_EQ(w->frames(), 5001u);
    // dropped unfinished, as after a crash
  }
  auto bytes = *base::read_file(path);
  // The stated size leaves out the pad byte. The block fills offsets 20 to 36, the pad sits at 37,
  // and the data chunk starts at 38 with its samples at 46.
  EXPECT_EQ(get32(bytes, 16), 17u);
  EXPECT_EQ(bytes[20 + 17], '\0');
  EXPECT_EQ(bytes.substr(38, 4), "data");
  // Both sizes are still zero because finish never ran. The reader then takes the data as running
  // to the end of the file, which recovers all 5001 frames.
  EXPECT_EQ(get32(bytes, 4), 0u);
  EXPECT_EQ(get32(bytes, 42), 0u);
  auto f = WavFile::open(path);
  ASSERT_TRUE(f) << f.error().line();
  EXPECT_EQ(f->frames, 5001u);
  EXPECT_EQ(f->data_offset, 46u);
  std::vector<float> out;
  ASSERT_TRUE(f->read_frames(5000, 1, out));
  EXPECT_FLOAT_EQ(out[0], 1234 / 32768.0f);
  EXPECT_FLOAT_EQ(out[1], out[0]); // mono reads as two equal channels
}

// The data length is the stated size, limited to what the file holds, with zero meaning the rest
// of the file. A size of 8 gives 2 four-byte frames, and 19 bytes give 4 with the last 3 dropped.
// Odd chunks must be skipped together with their pad byte, or the walk would miss the next header.
TEST(WavFile, ChunkWalkAndDataLength) {
  testenv::TempDir dir;
  const std::string fmt = chunk("fmt ", fmt_block(1, 2, 48'000, 16));
  const std::string four = samples16({1, 2, 3, 4, 5, 6, 7, 8}); // 4 stereo frames
  struct Case {
    const char* name;
    std::string bytes;
    uint64_t frames;
  } cases[] = {
      {"plain", riff(fmt + chunk("data", four)), 4},
      {"size past end", riff(fmt + chunk("data", four, 1'000'000)), 4},
      {"size zero", riff(fmt + chunk("data", four, 0)), 4},
      {"size smaller", riff(fmt + chunk("data", four, 8)), 2},
      {"odd LIST first", riff(chunk("LIST", "abc") + fmt + chunk("data", four)), 4},
      {"second fmt wins", riff(chunk("fmt ", fmt_block(1, 1, 8000, 8)) + fmt + chunk("data", four)), 4},
      {"partial frame dropped", riff(fmt + chunk("data", four + "xyz")), 4},
  };
  for (const auto& c : cases) {
    auto f = WavFile::open(put_file(dir, "a.wav", c.bytes));
    ASSERT_TRUE(f) << c.name << ": " << f.error().line();
    EXPECT_EQ(f->frames, c.frames) << c.name;
    std::vector<float> out;
    ASSERT_TRUE(f->read_frames(0, 1, out));
    // The right sample of the first frame is 2, which fails if the data offset or the chosen
    // format is wrong.
    EXPECT_FLOAT_EQ(out[1], 2 / 32768.0f) << c.name;
  }
}

// A format chunk under 16 bytes counts as missing, as does one that comes after the data. A chunk
// that is merely skipped may claim to run past the end, which just ends the walk, but a format
// chunk that does so is a read error.
TEST(WavFile, BrokenFilesGiveTheirErrors) {
  testenv::TempDir dir;
  const std::string fmt = chunk("fmt ", fmt_block(1, 2, 48'000, 16));
  struct Case {
    const char* name;
    std::string bytes;
    std::string error; // "{}" stands for the path
  } cases[] = {
      {"data before fmt", riff(chunk("data", "abcd") + fmt), "{}: missing fmt"},
      {"no data chunk", riff(fmt), "{}: missing data"},
      {"short fmt", riff(chunk("fmt ", "0123456789") + chunk("data", "abcd")), "{}: missing fmt"},
      {"not RIFF", "RIFX" + std::string(4, '\0') + "WAVE" + fmt, "{} is not a WAV file"},
      {"not WAVE", "RIFF" + std::string(4, '\0') + "AVI " + fmt, "{} is not a WAV file"},
      {"ten bytes", std::string("RIFF\0\0\0\0WA", 10), "{}"},
      {"fmt size lies", riff(chunk("fmt ", "", 0xFFFFFFF0u)), "unexpected end of file"},
      {"skipped chunk runs past the end", riff(fmt + chunk("junk", "", 0x7FFFFFFFu)), "{}: missing data"},
  };
  for (const auto& c : cases) {
    auto path = put_file(dir, "bad.wav", c.bytes);
    auto f = WavFile::open(path);
    ASSERT_FALSE(f) << c.name;
    std::string expected = c.error;
    if (auto at = expected.find("{}"); at != std::string::npos) expected.replace(at, 2, path.string());
    EXPECT_EQ(f.error().message(), expected) << c.name;
  }
  auto ten = WavFile::open(put_file(dir, "ten.wav", std::string("RIFF\0\0\0\0WA", 10)));
  ASSERT_FALSE(ten);
  // For a failed read, message() gives only the path, and the cause has to be taken from root().
  EXPECT_EQ(ten.error().root(), "unexpected end of file");

  auto missing = WavFile::open(dir / "none.wav");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), (dir / "none.wav").string());
  EXPECT_NE(missing.error().root().find("No such file"), std::string::npos);
}

// Samples scale to the range from -1 up to 1. Eight-bit data is unsigned around 128, so 0x80 is
// silence and 0 is -1; wider integers are signed, so 24-bit 0x400000 is 0.5. The cut extensible
// block must read as integer: 0xC0000000 is -0.5 that way but would be -2 as a float.
TEST(WavFile, SampleFormats) {
  testenv::TempDir dir;
  float one_half = 0.5f;
  std::string f32(4, '\0');
  std::memcpy(f32.data(), &one_half, 4);
  struct Case {
    const char* name;
    std::string format;
    std::string sample; // one sample of channel 0, repeated for channel 1
    float expected;
  } cases[] = {
      {"8-bit centre", fmt_block(1, 2, 48'000, 8), "\x80", 0.0f},
      {"8-bit low", fmt_block(1, 2, 48'000, 8), std::string("\x00", 1), -1.0f},
      {"16-bit", fmt_block(1, 2, 48'000, 16), samples16({-16384}), -0.5f},
      {"24-bit min", fmt_block(1, 2, 48'000, 24), std::string("\x00\x00\x80", 3), -1.0f},
      {"24-bit", fmt_block(1, 2, 48'000, 24), std::string("\x00\x00\x40", 3), 0.5f},
      {"32-bit int", fmt_block(1, 2, 48'000, 32), std::string("\x00\x00\x00\xC0", 4), -0.5f},
      {"32-bit float", fmt_block(3, 2, 48'000, 32), f32, 0.5f},
      {"extensible float", extensible(2, 48'000, 32, 3, 40), f32, 0.5f},
      {"extensible 22-byte block reads as int", extensible(2, 48'000, 32, 3, 22),
       std::string("\x00\x00\x00\xC0", 4), -0.5f},
      {"compressed tag read as integers", fmt_block(0x55, 2, 48'000, 16), samples16({16384}), 0.5f},
  };
  for (const auto& c : cases) {
    auto f = WavFile::open(
        put_file(dir, "s.wav", riff(chunk("fmt ", c.format) + chunk("data", c.sample + c.sample))));
    ASSERT_TRUE(f) << c.name;
    EXPECT_EQ(f->frames, 1u) << c.name;
    std::vector<float> out;
    ASSERT_TRUE(f->read_frames(0, 1, out));
    EXPECT_FLOAT_EQ(out[0], c.expected) << c.name;
    EXPECT_FLOAT_EQ(out[1], c.expected) << c.name;
  }
}

// Each sample is 1000 * channel + frame, so a value names its origin. Only the first two of six
// channels come through, without any mixing: frame 2 gives 2 and 1002.
TEST(WavFile, ChannelsAndReadsPastTheEnd) {
  testenv::TempDir dir;
  std::string six;
  for (int frame = 0; frame < 3; ++frame)
    for (int ch = 0; ch < 6; ++ch)
      six += samples16({int16_t(1000 * ch + frame)});
  auto f = WavFile::open(
      put_file(dir, "six.wav", riff(chunk("fmt ", fmt_block(1, 6, 48'000, 16)) + chunk("data", six))));
  ASSERT_TRUE(f);
  EXPECT_EQ(f->frames, 3u);
  std::vector<float> out;
  // One frame is left, so nine silent ones follow. Reading past the end succeeds and still fills
  // the requested count, two floats per frame.
  ASSERT_TRUE(f->read_frames(2, 10, out));
  ASSERT_EQ(out.size(), 20u);
  EXPECT_FLOAT_EQ(out[0], 2 / 32768.0f);
  EXPECT_FLOAT_EQ(out[1], 1002 / 32768.0f);
  for (size_t i = 2; i < out.size(); ++i)
    EXPECT_EQ(out[i], 0.0f);
  ASSERT_TRUE(f->read_frames(3, 10, out));
  EXPECT_EQ(out, std::vector<float>(20, 0.0f));
  // The vector still holds 20 floats from the read before, so this also shows that old contents
  // are dropped.
  ASSERT_TRUE(f->read_frames(0, 0, out));
  EXPECT_TRUE(out.empty());
}

TEST(WavFile, ResamplesTo48kWithoutSeams) {
  testenv::TempDir dir;
  // A ramp: frame n holds n / 32768 in both channels, so the interpolated
  // value names the source position it was taken at.
  const int n = 44'100 + 10;
  std::string data;
  // The wrap at 30,000 keeps the ramp within int16_t, as n is larger than 32,767.
  for (int i = 0; i < n; ++i)
    data += samples16({int16_t(i % 30000), int16_t(i % 30000)});
  auto path = put_file(dir, "r.wav", riff(chunk("fmt ", fmt_block(1, 2, 44'100, 16)) + chunk("data", data)));
  auto f = WavFile::open(path);
  ASSERT_TRUE(f);
  std::vector<float> whole, a, b;
  ASSERT_TRUE(f->read_48k(0, 960, whole));
  ASSERT_TRUE(f->read_48k(0, 480, a));
  // The second half must take its position from the absolute output frame. Frame 480 lies at
  // source 480 * 0.91875 = 441, and restarting or rounding the position at the call boundary would
  // leave a seam.
  ASSERT_TRUE(f->read_48k(480, 480, b));
  a.insert(a.end(), b.begin(), b.end());
  ASSERT_EQ(a.size(), whole.size());
  for (size_t i = 0; i < whole.size(); ++i)
    EXPECT_NEAR(a[i], whole[i], 1e-6) << i;
  const double ratio = 44'100.0 / 48'000.0;
  for (int i : {0, 1, 7, 479, 480, 959})
    EXPECT_NEAR(whole[2 * i] * 32768.0, i * ratio, 2e-3) << i;

  std::vector<float> second;
  ASSERT_TRUE(f->read_48k(0, 48'000, second));
  ASSERT_EQ(second.size(), 96'000u);
  // The last output frame lies at source 44,099.08125, which is 14,099.08125 after the wrap. The
  // ten extra source frames keep the interpolation clear of the end of the file.
  EXPECT_NEAR(second[2 * 47'999] * 32768.0, std::fmod(47'999 * ratio, 30000.0), 2e-2);

  // Rate 0 reads as 48 kHz: no interpolation at all.
  auto zero = WavFile::open(
      put_file(dir, "z.wav", riff(chunk("fmt ", fmt_block(1, 2, 0, 16)) + chunk("data", data))));
  ASSERT_TRUE(zero);
  ASSERT_TRUE(zero->read_48k(10, 1, a));
  EXPECT_FLOAT_EQ(a[0], 10 / 32768.0f);
}

namespace {

namespace fs = std::filesystem;

TEST(WavFile, TrackFormatsTheMixerTakesAndFilesThatAreNotFiles) {
  testenv::TempDir dir;
  struct Case {
    uint16_t channels;
    uint32_t rate;
    std::string refusal; // empty: taken
  };
  const Case cases[] = {
      {2, 48000, ""},
      {1, 1000, ""},
      {32, 768000, ""},
      {2, 999, "t.wav: a sample rate of 999 Hz is outside 1,000 to 768,000 Hz"},
      {2, 768001, "t.wav: a sample rate of 768001 Hz is outside 1,000 to 768,000 Hz"},
      {2, 4294967295u, "t.wav: a sample rate of 4294967295 Hz is outside 1,000 to 768,000 Hz"},
      {2, 0, "t.wav: a sample rate of 0 Hz is outside 1,000 to 768,000 Hz"},
      {0, 48000, "t.wav: 0 channels is outside 1 to 32"},
      {33, 48000, "t.wav: 33 channels is outside 1 to 32"},
  };
  for (const Case& c : cases) {
    auto f = WavFile::open(put_file(
        dir, "t.wav", riff(chunk("fmt ", fmt_block(1, c.channels, c.rate, 16)) + chunk("data", ""))));
    // Opening must succeed even for zero channels or a zero rate; the refusal comes only from the
    // check below, which starts its text with the label passed in rather than the full path.
    ASSERT_TRUE(f) << f.error().line();
    auto checked = check_track_format(*f, "t.wav");
    EXPECT_EQ(checked ? "" : checked.error().line(), c.refusal);
  }
  // Opening never blocks on a FIFO or reads a device.
  ASSERT_EQ(::mkfifo((dir / "fifo.wav").c_str(), 0644), 0);
  // Nothing ever opens the FIFO for writing, so an ordinary blocking open for reading would hang
  // the test here.
  for (const fs::path& path : {dir / "fifo.wav", fs::path("/dev/zero")}) {
    auto f = WavFile::open(path);
    ASSERT_FALSE(f);
    EXPECT_EQ(f.error().line(), path.string() + ": not a regular file");
  }
}

} // namespace
