/*
 * Runs denoise_mic and its helpers on WAV files written to a temporary folder, then reads the
 * cleaned copy back. A scripted suppressor, passed in through the factory argument, makes the
 * expected samples, gate moves and progress exact; the last two tests also run the default
 * suppressor and measure its effect. The sound goes from the recorded track through the
 * suppressor, in frames of kSuppressorFrame samples, to a mono 48 kHz copy beside it. The
 * suppressor's first frame is dropped, so output sample i belongs to input sample i + 480, and the
 * sample checks depend on that shift.
 */
#include "media/denoise.h"
#include "fixture.h"
#include "testenv.h"

#include <cmath>
#include <gtest/gtest.h>
#include <random>

using namespace tavlio;
using namespace soundtest;
using platform::kSuppressorFrame;

namespace {

// A suppressor whose output and voice probability the test chooses per
// frame; it remembers the input it was given.
struct Fake : platform::NoiseSuppressor {
  // Must be set before process runs, since calling an empty std::function throws. It has to fill
  // all kSuppressorFrame samples of out and return the voice probability that drives the gate.
  std::function<float(uint64_t frame, const float* in, float* out)> behave;
  // Borrowed from the test and may be null, in which case nothing is recorded; otherwise the
  // vector must outlive the suppressor.
  std::vector<float>* inputs = nullptr;
  uint64_t frame = 0;
  float process(const float* in, float* out) override {
    // Recorded before behave runs, so the log holds the input as it was handed over.
    if (inputs) inputs->insert(inputs->end(), in, in + kSuppressorFrame);
    return behave(frame++, in, out);
  }
};

// The returned factory captures its arguments by copy, so each call builds a new Fake that counts
// from frame 0. The inputs pointer is shared, though: two runs of one factory would append to the
// same vector.
SuppressorFactory fake(std::function<float(uint64_t, const float*, float*)> behave,
                       std::vector<float>* inputs = nullptr) {
  return [=]() -> base::Result<std::unique_ptr<platform::NoiseSuppressor>> {
    auto f = std::make_unique<Fake>();
    f->behave = behave;
    f->inputs = inputs;
    return f;
  };
}

// Probability 1 on every frame keeps the gate open, so the cleaned copy shows the input itself,
// only shifted and rounded to 16 bits.
float pass_through(uint64_t, const float* in, float* out) {
  std::copy(in, in + kSuppressorFrame, out);
  return 1.0f;
}

// Progress callback that lets the work run to its end; returning false would stop it.
bool go_on(float) { return true; }

// Skips a fixed 44-byte header and takes the rest as 16-bit samples, so 1,999 samples mean a file
// of 4,042 bytes. The bytes are copied rather than cast because a string's buffer is not int16_t
// storage.
std::vector<int16_t> read_clean(const std::filesystem::path& path) {
  std::string bytes = contents(path);
  EXPECT_GE(bytes.size(), 44u);
  std::vector<int16_t> out((bytes.size() - 44) / 2);
  std::memcpy(out.data(), bytes.data() + 44, out.size() * 2);
  return out;
}

} // namespace

TEST(Denoise, PathsOfTheCleanedCopy) {
  testenv::TempDir dir;
  struct Case {
    const char* track;
    const char* clean;
  };
  // Only the last extension gives way to "-clean.wav", a leading dot does not start an extension,
  // and an empty track name falls back to "mic".
  for (Case c : {Case{"mic.wav", "mic-clean.wav"},
                 {"mic.take2.wav", "mic.take2-clean.wav"},
                 {"mic", "mic-clean.wav"},
                 {".mic", ".mic-clean.wav"},
                 {"", "mic-clean.wav"}})
    EXPECT_EQ(clean_path(dir.path(), c.track), dir / c.clean) << c.track;

  EXPECT_EQ(track_path(dir.path(), "mic.wav", true), dir / "mic.wav"); // no copy yet
  write_pcm16_wav(dir / "mic-clean.wav", 48000, 1, {1, 2});
  write_pcm16_wav(dir / "system-clean.wav", 48000, 1, {1, 2});
  EXPECT_EQ(track_path(dir.path(), "mic.wav", true), dir / "mic-clean.wav");
  EXPECT_EQ(track_path(dir.path(), "mic.wav", false), dir / "mic.wav");
  // A cleaned copy of the system track exists by now, yet it is passed over: only the microphone
  // track is ever swapped here.
  EXPECT_EQ(track_path(dir.path(), "system.wav", true), dir / "system.wav");
}

TEST(Denoise, OnlyTheFirstLowerCaseMicTrackIsCleaned) {
  testenv::TempDir dir;
  write_pcm16_wav(dir / "system.wav", 48000, 2, std::vector<int16_t>(2000, 5));
  write_pcm16_wav(dir / "Mic.wav", 48000, 2, std::vector<int16_t>(2000, 5));
  Recording none = recording(dir.path(), {"system.wav", "Mic.wav"});
  EXPECT_FALSE(needs_denoise(none));
  auto result = denoise_mic(none, go_on, fake(pass_through));
  ASSERT_TRUE(result) << result.error().line();
  // Nothing to clean is a success holding an empty optional, not an error.
  EXPECT_FALSE(result->has_value());
  EXPECT_FALSE(std::filesystem::exists(dir / "Mic-clean.wav"));

  write_pcm16_wav(dir / "mic.wav", 48000, 2, std::vector<int16_t>(2000, 5));
  write_pcm16_wav(dir / "mic2.wav", 48000, 2, std::vector<int16_t>(2000, 5));
  Recording two = recording(dir.path(), {"system.wav", "mic.wav", "mic2.wav"});
  EXPECT_TRUE(needs_denoise(two));
  result = denoise_mic(two, go_on, fake(pass_through));
  ASSERT_TRUE(result && result->has_value());
  EXPECT_EQ(**result, dir / "mic-clean.wav");
  EXPECT_FALSE(needs_denoise(two)); // mic2.wav has no copy, but only the first counts
  EXPECT_FALSE(std::filesystem::exists(dir / "mic2-clean.wav"));
}

TEST(Denoise, LengthsFormatAndProgress) {
  struct Case {
    uint32_t rate;
    uint16_t channels;
    uint64_t frames;
    uint64_t clean_frames;
    std::vector<float> progress;
  };
  std::vector<float> tenths;
  // One call is expected per 48,000 output frames, so 10 s give ten. The values are built with
  // float division because the vectors are compared for exact equality.
  for (int k = 1; k <= 10; ++k)
    tenths.push_back(float(k * 48000) / 480000.0f);
  // The lengths cover a recording under one frame long (100 in, 99 out), an exact second, an empty
  // track that gives a valid file but no progress call, and resampling: 441,000 frames at 44.1 kHz
  // are 10 s, hence 480,000 at 48 kHz.
  for (const Case& c : {Case{48000, 2, 100, 99, {1.0f}}, Case{48000, 1, 48000, 48000, {1.0f}},
                        Case{48000, 2, 0, 0, {}}, Case{44100, 2, 441000, 480000, tenths}}) {
    SCOPED_TRACE(testing::Message() << c.rate << " Hz, " << c.frames << " frames");
    testenv::TempDir dir;
    write_pcm16_wav(dir / "mic.wav", c.rate, c.channels, std::vector<int16_t>(c.frames * c.channels, 1000));
    std::string recorded = contents(dir / "mic.wav");
    std::vector<float> seen;
    auto result = denoise_mic(
        recording(dir.path(), {"mic.wav"}), [&](float f) { return seen.push_back(f), true; },
        fake(pass_through));
    ASSERT_TRUE(result) << result.error().line();
    ASSERT_TRUE(result->has_value());
    EXPECT_EQ(seen, c.progress);
    auto clean = WavFile::open(dir / "mic-clean.wav");
    ASSERT_TRUE(clean) << clean.error().line();
    EXPECT_EQ(clean->frames, c.clean_frames);
    EXPECT_EQ(clean->channels, 1u);
    EXPECT_EQ(clean->rate, 48000u);
    EXPECT_EQ(clean->bytes_per_sample, 2u);
    EXPECT_FALSE(clean->is_float);
    EXPECT_EQ(contents(dir / "mic-clean.wav").size(), 44 + 2 * c.clean_frames);
    EXPECT_FALSE(std::filesystem::exists(dir / "mic-clean.wav.tmp"));
    EXPECT_EQ(contents(dir / "mic.wav"), recorded);
  }
}

TEST(Denoise, SuppressorSeesTheChannelAverageAndItsFirstFrameIsDropped) {
  testenv::TempDir dir;
  std::vector<int16_t> samples(2 * 2000);
  // With the right channel silent, the average is half the left: i % 1000, a ramp that tells
  // neighbouring samples apart.
  for (int i = 0; i < 2000; ++i)
    samples[2 * i] = int16_t(i % 1000 * 2), samples[2 * i + 1] = 0;
  write_pcm16_wav(dir / "mic.wav", 48000, 2, samples);
  std::vector<float> inputs;
  auto result = denoise_mic(recording(dir.path(), {"mic.wav"}), go_on, fake(pass_through, &inputs));
  ASSERT_TRUE(result && result->has_value());
  // ceil(2000 / 480) = 5 frames, the last one zero-filled past the end.
  ASSERT_EQ(inputs.size(), 5 * kSuppressorFrame);
  // Samples are scaled down by 32768 and up by 32767, so frame 1500 with 1000 on the left arrives
  // as about 499.98, not 500.
  for (int i : {0, 1, 999, 1500, 1999})
    EXPECT_FLOAT_EQ(inputs[i], (i % 1000 * 2 / 32768.0f + 0.0f) * 0.5f * 32767.0f) << i;
  EXPECT_EQ(inputs[2000], 0.0f);
  auto clean = read_clean(dir / "mic-clean.wav");
  ASSERT_EQ(clean.size(), 1999u); // 2000 frames is not a multiple of 3
  // The conversion to 16 bits cuts off the fraction: output 0 is input 480, about 479.99, stored
  // as 479. Outputs 519 and 520 straddle the point where the ramp restarts.
  for (int i : {0, 1, 519, 520, 1000, 1518})
    EXPECT_EQ(clean[i], int16_t(inputs[i + 480])) << "sample " << i << " is input " << i + 480;
}

TEST(Denoise, GateHoldsAfterSpeechThenClosesToATenth) {
  testenv::TempDir dir;
  write_pcm16_wav(dir / "mic.wav", 48000, 1, std::vector<int16_t>(3 * 48000, 0));
  // Frames 1..20 loud speech; then steady quiet noise with no voice; from
  // frame 250 on voice again.
  auto behave = [](uint64_t frame, const float*, float* out) {
    // Frame 0 counts as speech too but is dropped, so frame k starts at output sample (k - 1) x
    // 480 and frame 20 ends just before sample 9,600.
    bool speech = frame <= 20;
    std::fill(out, out + kSuppressorFrame, speech ? 1000.0f : 100.0f);
    return speech || frame >= 250 ? 1.0f : 0.0f;
  };
  auto result = denoise_mic(recording(dir.path(), {"mic.wav"}), go_on, fake(behave));
  ASSERT_TRUE(result && result->has_value());
  auto clean = read_clean(dir / "mic-clean.wav");
  ASSERT_EQ(clean.size(), 3u * 48000);
  const std::size_t after = 20 * kSuppressorFrame; // first sample after the last open frame
  EXPECT_EQ(clean[after - 1], 1000);
  // The gate stays fully open for 11,999 samples after speech, about a quarter of a second, and
  // the next sample is the first one turned down.
  for (std::size_t m = 0; m < 11999; ++m)
    ASSERT_EQ(clean[after + m], 100) << m;
  EXPECT_EQ(clean[after + 11999], 99); // 100 x (1 - 0.9 / 5,760)
  for (std::size_t m = 12000; m < 100000 && after + m < 249 * kSuppressorFrame; ++m)
    ASSERT_LE(clean[after + m], clean[after + m - 1]) << m;
  // Closed: a tenth of the suppressed sound.
  EXPECT_EQ(clean[249 * kSuppressorFrame - 1], 10);
  // Opening again takes a few milliseconds (1/240 of the way per sample).
  const std::size_t reopen = 249 * kSuppressorFrame;
  EXPECT_LT(clean[reopen + 100], 80);
  EXPECT_GE(clean[reopen + 2000], 99);
}

TEST(Denoise, StopAtTheFirstCallLeavesNoFiles) {
  testenv::TempDir dir;
  write_pcm16_wav(dir / "mic.wav", 48000, 1, std::vector<int16_t>(3 * 48000, 100));
  int calls = 0;
  // Three seconds of sound would bring further progress calls, so a count of 1 shows that the
  // first false ends the work.
  auto result = denoise_mic(
      recording(dir.path(), {"mic.wav"}), [&](float) { return ++calls, false; }, fake(pass_through));
  ASSERT_TRUE(result) << result.error().line();
  EXPECT_FALSE(result->has_value());
  EXPECT_EQ(calls, 1);
  EXPECT_FALSE(std::filesystem::exists(dir / "mic-clean.wav.tmp"));
  EXPECT_FALSE(std::filesystem::exists(dir / "mic-clean.wav"));
  EXPECT_TRUE(needs_denoise(recording(dir.path(), {"mic.wav"})));
}

TEST(Denoise, FailuresGiveErrorsAndNoCleanedFile) {
  testenv::TempDir dir;
  auto missing = denoise_mic(recording(dir.path(), {"mic.wav"}), go_on, fake(pass_through));
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().line().find("mic.wav"), std::string::npos) << missing.error().line();
  EXPECT_FALSE(std::filesystem::exists(dir / "mic-clean.wav"));

  write_pcm16_wav(dir / "mic.wav", 48000, 1, std::vector<int16_t>(1000, 100));
  auto no_suppressor = denoise_mic(recording(dir.path(), {"mic.wav"}), go_on,
                                   []() -> base::Result<std::unique_ptr<platform::NoiseSuppressor>> {
                                     return base::fail("no suppressor here");
                                   });
  ASSERT_FALSE(no_suppressor);
  EXPECT_EQ(no_suppressor.error().line(), "no suppressor here");
  EXPECT_FALSE(std::filesystem::exists(dir / "mic-clean.wav"));

  // The cleaned copy cannot be put in place: a folder holds its name.
  std::filesystem::create_directories(dir / "mic-clean.wav" / "x");
  // The entry inside keeps that folder from being empty, so a plain remove could not clear the way
  // either.
  auto blocked = denoise_mic(recording(dir.path(), {"mic.wav"}), go_on, fake(pass_through));
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(std::filesystem::is_directory(dir / "mic-clean.wav"));
}

TEST(Denoise, BrokenFloatSamplesReachTheSuppressorInRange) {
  testenv::TempDir dir;
  std::vector<float> samples(2 * 4800, 0.1f);
  samples[2 * 1000] = std::nanf("");
  samples[2 * 1001] = 1e30f, samples[2 * 1001 + 1] = 1e30f;
  samples[2 * 1002] = -INFINITY;
  write_float_wav(dir / "mic.wav", 48000, 2, samples);
  std::string recorded = contents(dir / "mic.wav");
  std::vector<float> inputs;
  auto result = denoise_mic(recording(dir.path(), {"mic.wav"}), go_on, fake(pass_through, &inputs));
  ASSERT_TRUE(result && result->has_value());
  for (float v : inputs) {
    ASSERT_TRUE(std::isfinite(v));
    ASSERT_LE(std::fabs(v), 32768.0f);
  }
  // A NaN in one channel silences the whole mixed sample, although the other channel holds 0.1.
  // The limits are those of 16-bit numbers, -32768 and 32767, so they apply after scaling.
  EXPECT_EQ(inputs[1000], 0.0f);
  EXPECT_EQ(inputs[1001], 32767.0f);
  EXPECT_EQ(inputs[1002], -32768.0f);
  EXPECT_EQ(contents(dir / "mic.wav"), recorded);

  // The real suppressor goes on cleaning after them.
  std::filesystem::remove(dir / "mic-clean.wav");
  result = denoise_mic(recording(dir.path(), {"mic.wav"}), go_on);
  ASSERT_TRUE(result && result->has_value());
  auto clean = read_clean(dir / "mic-clean.wav");
  int nonzero = 0;
  // The broken samples land at outputs 520 to 522, so counting from 2000 takes in only sound made
  // well after them.
  for (std::size_t i = 2000; i < clean.size(); ++i)
    nonzero += clean[i] != 0;
  EXPECT_GT(nonzero, 1000);
}

TEST(Denoise, RealSuppressorRemovesSteadyNoiseAndKeepsSpeech) {
  testenv::TempDir dir;
  // 1 s of noise, 1 s of a voiced tone burst over it, 2 s of noise again.
  const int rate = 48000;
  // A fixed seed repeats the same noise on every run.
  std::mt19937 random(3);
  std::normal_distribution<float> noise(0.0f, 0.01f);
  std::vector<float> samples(2 * 4 * rate);
  for (int i = 0; i < 4 * rate; ++i) {
    double t = double(i) / rate;
    float voice = 0;
    if (t >= 1.0 && t < 2.0)
      for (int h = 1; h <= 8; ++h)
        voice += float(0.3 / h * std::sin(2 * M_PI * 150 * h * t));
    // Both channels are equal, so their average is the left one and power_in can read that alone.
    samples[2 * i] = samples[2 * i + 1] = voice + noise(random);
  }
  write_float_wav(dir / "mic.wav", rate, 2, samples);
  auto result = denoise_mic(recording(dir.path(), {"mic.wav"}), go_on);
  ASSERT_TRUE(result) << result.error().line();
  ASSERT_TRUE(result->has_value());
  auto clean = read_clean(dir / "mic-clean.wav");
  ASSERT_EQ(clean.size(), 4u * rate);

  // Power of the input and the output over a range of seconds (the output is
  // one frame early: the suppressor's first frame is dropped).
  auto power_in = [&](double a, double b) {
    double sum = 0;
    for (int i = int(a * rate); i < int(b * rate); ++i)
      sum += std::pow(samples[2 * i] * 32767.0, 2);
    return sum / ((b - a) * rate);
  };
  auto power_out = [&](double a, double b) {
    double sum = 0;
    // Steps back one frame to line up with the input, so a range must not start before 0.01 s.
    for (int i = int(a * rate); i < int(b * rate); ++i)
      sum += std::pow(double(clean[i - 480]), 2);
    return sum / ((b - a) * rate);
  };
  // The last second begins 1 s after the tone ends, long after the gate has held and closed. A
  // gate at a tenth gives -20 dB by itself (10 x log10(0.01)), so passing takes some suppression
  // as well.
  double noise_db = 10 * std::log10(power_out(3.0, 4.0) / power_in(3.0, 4.0));
  // The edges of the tone are left out, which keeps the onset and the end from weighing on the
  // result; -3 dB is about half the power.
  double speech_db = 10 * std::log10(power_out(1.2, 1.9) / power_in(1.2, 1.9));
  EXPECT_LT(noise_db, -20.0); // suppressor plus the closed gate
  EXPECT_GT(speech_db, -3.0);
  EXPECT_FALSE(needs_denoise(recording(dir.path(), {"mic.wav"})));
}
