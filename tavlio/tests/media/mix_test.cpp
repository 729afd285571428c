/*
 * Writes small WAV files, builds a Mixer or a list of MixTrack over them and compares the
 * resulting numbers with expected ones. A Mixer gets its tracks, gains, time map and clicks at
 * creation; after that, mix can be asked for blocks at any start frame. Sound comes out as
 * interleaved stereo at 48 kHz, so frame f lies at values 2 * f and 2 * f + 1, while the times in
 * the map and of the clicks are microseconds. The last tests cover mix_levels, which gives one RMS
 * value per 10 ms, and the conversion from microseconds to frames.
 */
#include "fixture.h"
#include "media/mix.h"
#include "testenv.h"

#include <cmath>
#include <gtest/gtest.h>

using namespace tavlio;
using namespace soundtest;

namespace {

// One piece at speed 1.0 that starts at 0 on both sides, so source time and output time are equal.
TimeMap one_piece(int64_t duration_us) {
  return TimeMap{{TimePiece{0, duration_us, 0, 1.0f}}, duration_us, true};
}

// The -7 fill lies outside the range of mixed sound, so a value that mix fails to write, or adds
// to instead of replacing, shows up in the comparisons.
std::vector<float> mix_all(Mixer& mixer, uint64_t start, uint64_t frames) {
  std::vector<float> out(2 * frames, -7.0f);
  mixer.mix(start, out);
  return out;
}

// A track whose value changes every frame, so a shifted read shows.
std::vector<float> ramp_signal(uint64_t frames) {
  std::vector<float> out(2 * frames);
  for (uint64_t i = 0; i < frames; ++i) {
    // The two channels differ in shape and rate, so swapped channels show as well.
    out[2 * i] = float(std::sin(double(i) * 0.01)) * 0.5f;
    out[2 * i + 1] = float(std::cos(double(i) * 0.013)) * 0.5f;
  }
  return out;
}

} // namespace

TEST(Mixer, EdgesFadeInAndOutAndNothingSoundsPastTheEnd) {
  testenv::TempDir dir;
  write_float_wav(dir / "mic.wav", 48000, 2, constant(48000, 0.5f, -0.25f));
  Edit edit;
  Mixer mixer = Mixer::create(recording(dir.path(), {"mic.wav"}), edit, one_piece(1'000'000), {});
  EXPECT_EQ(mixer.total(), 48000u);
  EXPECT_EQ(mixer.clips(), (std::vector<MixClip>{{0, 0, 48000}}));

  // Asks for 100 frames more than the total, to see that the rest is filled with silence.
  auto out = mix_all(mixer, 0, 48100);
  // The fades are 240 frames, or 5 ms, long. On the way in the factor is f / 240, on the way out
  // (47999 - f) / 240: frame 47760 gives 239 / 240 and the last frame, 47999, exactly 0.
  struct Case {
    uint64_t frame;
    float factor;
  };
  for (Case c : {Case{0, 0.0f},
                 {1, 1 / 240.0f},
                 {120, 0.5f},
                 {239, 239 / 240.0f},
                 {240, 1.0f},
                 {24000, 1.0f},
                 {47759, 1.0f},
                 {47760, 239 / 240.0f},
                 {47998, 1 / 240.0f},
                 {47999, 0.0f},
                 {48000, 0.0f},
                 {48099, 0.0f}}) {
    EXPECT_FLOAT_EQ(out[2 * c.frame], 0.5f * c.factor) << "frame " << c.frame;
    EXPECT_FLOAT_EQ(out[2 * c.frame + 1], -0.25f * c.factor) << "frame " << c.frame;
  }
}

TEST(Mixer, BlocksJoinWithoutSeamsAtAnyPositionAndOrder) {
  testenv::TempDir dir;
  write_float_wav(dir / "system.wav", 48000, 2, ramp_signal(96000));
  write_float_wav(dir / "mic.wav", 44100, 1, std::vector<float>(88200, 0.125f));
  // Two pieces with a cut between them (0.5 s .. 0.8 s of source removed).
  TimeMap map{
      {TimePiece{0, 500'000, 0, 1.0f}, TimePiece{800'000, 2'000'000, 500'000, 1.0f}}, 1'700'000, true};
  Edit edit;
  // The second click moves from 0.9 s to 0.6 s because of the cut. The third becomes 1,699,999 us,
  // which is frame 81,599, the last one of the mix.
  std::vector<int64_t> clicks{100'000, 900'000, 1'999'999};
  // One call over all 81,600 frames gives the reference. The second mixer gets the same input but
  // is asked in pieces.
  Mixer whole = Mixer::create(recording(dir.path(), {"system.wav", "mic.wav"}), edit, map, clicks);
  auto expected = mix_all(whole, 0, whole.total());

  Mixer pieces = Mixer::create(recording(dir.path(), {"system.wav", "mic.wav"}), edit, map, clicks);
  // Out of order, with odd sizes and a join right at the cut (frame 24000).
  std::vector<std::pair<uint64_t, uint64_t>> blocks{
      {50000, 31600}, {0, 7}, {7, 23993}, {24000, 1}, {24001, 25999}};
  // The five blocks cover all 81,600 frames once, starting with the end and then jumping back to
  // 0. The comparison is exact, so resampling, fades or clicks that depended on the previous call
  // would fail here.
  for (auto [start, frames] : blocks) {
    auto got = mix_all(pieces, start, frames);
    for (uint64_t i = 0; i < 2 * frames; ++i)
      ASSERT_EQ(got[i], expected[2 * start + i]) << "block at " << start << ", value " << i;
  }
}

TEST(Mixer, OnlyNormalSpeedPiecesSoundButClicksSoundEverywhere) {
  testenv::TempDir dir;
  write_float_wav(dir / "mic.wav", 48000, 2, constant(3 * 48000, 0.5f, 0.5f));
  // 0-0.5 s at 1.0, 0.5-1.0 s at 1.005 (still normal), 1.0-2.0 s at 1.5 (silent).
  TimeMap map{{TimePiece{0, 500'000, 0, 1.0f}, TimePiece{500'000, 1'000'000, 500'000, 1.005f},
               TimePiece{1'000'000, 2'000'000, 997'512, 1.5f}},
              997'512 + 666'667,
              true};
  // The second piece fills 500,000 / 1.005 = 497,512 us, which is why the third starts at 997,512.
  // That one lasts 1,000,000 / 1.5 = 666,667 us.
  Edit edit;
  // Given out of order; 2.5 s lies in no piece and is dropped.
  std::vector<int64_t> clicks{1'500'000, 2'500'000, 250'000};
  Mixer mixer = Mixer::create(recording(dir.path(), {"mic.wav"}), edit, map, clicks);

  // A clip is as long as its source piece, even at 1.005x.
  EXPECT_EQ(mixer.clips(), (std::vector<MixClip>{{0, 0, 24000}, {24000, 24000, 24000}}));
  // 997,512 + 500,000 / 1.5 = 1,330,845.3 us -> frame 63,880.
  EXPECT_EQ(mixer.clicks(), (std::vector<uint64_t>{12000, 63880}));

  const auto& wave = click_wave();
  // These 6,000 frames lie wholly in the 1.5x piece, so the track adds nothing and the click at
  // 63,880 is heard alone.
  auto sped_up = mix_all(mixer, 60000, 6000);
  for (uint64_t f = 0; f < 6000; ++f) {
    float want = (60000 + f >= 63880 && 60000 + f < 63880 + kClickFrames) ? wave[60000 + f - 63880] : 0.0f;
    ASSERT_EQ(sped_up[2 * f], want) << "frame " << 60000 + f;
    ASSERT_EQ(sped_up[2 * f + 1], want);
  }
  // The click at 0.25 s sits on the track at full level, whatever the gain.
  auto normal = mix_all(mixer, 12000, 10);
  // Value 6 is the left channel of frame 12,003. The sum stays below 0.9, where the mixer does not
  // bend it.
  EXPECT_FLOAT_EQ(normal[6], 0.5f + wave[3]);
}

TEST(Mixer, ClicksAcrossBlockStartsAndTheEnd) {
  const auto& wave = click_wave();
  // The synthesized blip: silent start, two tones decaying, within about -0.26..0.25.
  EXPECT_EQ(wave[0], 0.0f);
  float low = 0, high = 0;
  for (float v : wave)
    low = std::min(low, v), high = std::max(high, v);
  EXPECT_GT(low, -0.27f);
  EXPECT_LT(high, 0.26f);
  EXPECT_GT(high, 0.2f);

  // No tracks at all: clicks alone make the sound.
  TimeMap map = one_piece(1'000'000); // 48,000 frames
  // Two clicks at the same time are both kept. 999,960 us is 47,998.08 frames, cut down to 47,998.
  std::vector<int64_t> clicks{100'000, 100'000, 999'960};
  Mixer mixer = Mixer::create(std::vector<MixTrack>{}, map, clicks);
  EXPECT_TRUE(mixer.has_sound());
  EXPECT_EQ(mixer.clicks(), (std::vector<uint64_t>{4800, 4800, 47998}));

  // The block starts 100 frames into both clicks, so mix has to find clicks that began before it
  // and go on at wave[100].
  auto after_start = mix_all(mixer, 4900, 2000);
  for (uint64_t f = 0; f < 2000; ++f) {
    float want = f + 100 < kClickFrames ? 2 * wave[f + 100] : 0.0f; // the two clicks add up
    ASSERT_FLOAT_EQ(after_start[2 * f], want) << f;
  }
  // The clicks must be over 1,200 frames after they start.
  auto later = mix_all(mixer, 4800 + 1200, 100);
  for (float v : later)
    ASSERT_EQ(v, 0.0f);

  // The click two frames before the end: its tail past the end is cut off.
  auto end = mix_all(mixer, 47990, 1300);
  // Index 8 is frame 47,998 and holds wave[0], which is 0. Index 9 is the last frame of the mix,
  // and from index 10 on everything lies past the end.
  EXPECT_EQ(end[2 * 9], wave[1]);
  // Makes sure the check above does not pass on silence.
  EXPECT_NE(wave[1], 0.0f);
  for (uint64_t f = 10; f < 1300; ++f)
    ASSERT_EQ(end[2 * f], 0.0f) << f;

  EXPECT_FALSE(Mixer::create(std::vector<MixTrack>{}, map, {}).has_sound());
}

TEST(Mixer, LoudSumsBendUnderOne) {
  testenv::TempDir dir;
  write_float_wav(dir / "a.wav", 48000, 2, constant(48000, 1.0f, -1.0f));
  write_float_wav(dir / "b.wav", 48000, 2, constant(48000, 1.0f, -1.0f));
  write_float_wav(dir / "c.wav", 48000, 2, constant(48000, 1.0f, -1.0f));
  write_float_wav(dir / "quiet.wav", 48000, 2, constant(48000, 0.9f, -0.9f));
  Edit edit;
  // None of these files is called mic.wav, so system_gain sets the level of them all.
  edit.system_gain = 1.0f;
  Mixer loud =
      Mixer::create(recording(dir.path(), {"a.wav", "b.wav", "c.wav"}), edit, one_piece(1'000'000), {});
  auto out = mix_all(loud, 1000, 1);
  // The tracks add up to 3.0. A sum x above 0.9 becomes 0.9 + 0.1 * tanh(x - 0.9), here with 2.1,
  // so it approaches 1 but does not pass it. Negative sums mirror this.
  EXPECT_NEAR(out[0], 0.9f + 0.1f * std::tanh(2.1f), 1e-6);
  EXPECT_NEAR(out[0], 0.997, 1e-3);
  EXPECT_NEAR(out[1], -out[0], 1e-7);

  Mixer quiet = Mixer::create(recording(dir.path(), {"quiet.wav"}), edit, one_piece(1'000'000), {});
  auto passed = mix_all(quiet, 1000, 1);
  // 0.9 sits right where the bend begins and must come through unchanged, hence the exact
  // comparison.
  EXPECT_EQ(passed[0], 0.9f);
  EXPECT_EQ(passed[1], -0.9f);
}

TEST(Mixer, GainsFollowTheTrackNames) {
  testenv::TempDir dir;
  // Each track has its own decimal place: the sum 0.2 + 0.03 + 0.003 = 0.233 tells which gain was
  // used for which track.
  write_float_wav(dir / "mic.wav", 48000, 2, constant(48000, 0.1f, 0.1f));
  write_float_wav(dir / "system.wav", 48000, 2, constant(48000, 0.01f, 0.01f));
  write_float_wav(dir / "Mic.wav", 48000, 2, constant(48000, 0.001f, 0.001f));
  Edit edit;
  edit.mic_gain = 2.0f;
  edit.system_gain = 3.0f;
  Mixer mixer = Mixer::create(recording(dir.path(), {"mic.wav", "system.wav", "Mic.wav"}), edit,
                              one_piece(1'000'000), {});
  EXPECT_FLOAT_EQ(mix_all(mixer, 1000, 1)[0],
                  0.1f * 2 + 0.01f * 3 + 0.001f * 3); // "Mic" is not the microphone

  // A gain of 0 leaves the track out at creation instead of mixing silence, so only the microphone
  // is counted.
  edit.system_gain = 0.0f;
  Mixer mic_only = Mixer::create(recording(dir.path(), {"mic.wav", "system.wav", "Mic.wav"}), edit,
                                 one_piece(1'000'000), {});
  EXPECT_EQ(mic_only.track_count(), 1u);
  EXPECT_FLOAT_EQ(mix_all(mic_only, 1000, 1)[0], 0.2f);
}

TEST(Mixer, BadTracksAreSkippedWithAWarning) {
  testenv::TempDir dir;
  write_float_wav(dir / "mic.wav", 48000, 2, constant(48000, 0.25f, 0.25f));
  write_float_wav(dir / "empty.wav", 48000, 2, {});
  std::filesystem::create_directory(dir / "folder.wav"); // opens, but cannot be read
  {
    // Four bytes can be opened and read, but they are too few for a WAV header.
    FILE* f = std::fopen((dir / "short.wav").c_str(), "wb");
    std::fputs("RIFF", f);
    std::fclose(f);
  }
  testenv::LogCapture log("tavlio::mix");
  Edit edit;
  edit.system_gain = 1.0f;
  Mixer mixer =
      Mixer::create(recording(dir.path(), {"missing.wav", "folder.wav", "short.wav", "empty.wav", "mic.wav"}),
                    edit, one_piece(1'000'000), {});
  EXPECT_EQ(mixer.track_count(), 2u); // the empty track and the microphone
  EXPECT_FLOAT_EQ(mix_all(mixer, 1000, 1)[0], 0.25f);
  auto lines = log.lines();
  // One warning per broken track, in list order; the empty track gives none. Below, rfind with
  // position 0 tests whether a line starts with the file name.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[0].rfind("missing.wav: ", 0), 0u) << lines[0];
  EXPECT_NE(lines[0].find("No such file"), std::string::npos) << lines[0];
  EXPECT_EQ(lines[1].rfind("folder.wav: ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2].rfind("short.wav: ", 0), 0u) << lines[2];

  // At gain 0 a broken track is not even opened: no warning.
  edit.system_gain = 0.0f;
  testenv::LogCapture quiet("tavlio::mix");
  Mixer silent = Mixer::create(recording(dir.path(), {"missing.wav"}), edit, one_piece(1'000'000), {});
  EXPECT_EQ(silent.track_count(), 0u);
  EXPECT_FALSE(silent.has_sound());
  EXPECT_TRUE(quiet.lines().empty());
}

TEST(Mixer, OtherRatesMonoAndTheCleanedCopy) {
  testenv::TempDir dir;
  write_float_wav(dir / "mic.wav", 44100, 1, std::vector<float>(44100, 0.3f));
  Edit edit;
  Mixer mixer = Mixer::create(recording(dir.path(), {"mic.wav"}), edit, one_piece(1'000'000), {});
  // A constant signal keeps its value through the change from 44.1 to 48 kHz, and the mono channel
  // must reach both sides at full level. Frame 20000 is far from the fades.
  auto out = mix_all(mixer, 20000, 2);
  EXPECT_FLOAT_EQ(out[0], 0.3f);
  EXPECT_FLOAT_EQ(out[1], 0.3f);

  // With "denoise" on, the cleaned copy is read once it exists.
  edit.denoise = true;
  // 8192 / 32768 = 0.25, unlike the 0.3 of the recording, so the level shows which of the two
  // files was read.
  write_pcm16_wav(dir / "mic-clean.wav", 48000, 1, std::vector<int16_t>(48000, 8192));
  Mixer cleaned = Mixer::create(recording(dir.path(), {"mic.wav"}), edit, one_piece(1'000'000), {});
  EXPECT_FLOAT_EQ(mix_all(cleaned, 20000, 1)[0], 0.25f);
  // The cleaned copy still lies beside the recording, so the setting alone must decide.
  edit.denoise = false;
  Mixer recorded = Mixer::create(recording(dir.path(), {"mic.wav"}), edit, one_piece(1'000'000), {});
  EXPECT_FLOAT_EQ(mix_all(recorded, 20000, 1)[0], 0.3f);
}

TEST(Mixer, BrokenFloatSamplesNeverLeaveTheRangeAndTheFileStaysAsItWas) {
  testenv::TempDir dir;
  std::vector<float> samples = constant(48000, 0.2f, 0.2f);
  // The bad values sit in separate frames and in one channel each, so a fault that spreads to the
  // other channel can be seen.
  samples[2 * 1000] = std::nanf("");
  samples[2 * 1001 + 1] = 1e30f;
  samples[2 * 1002] = -INFINITY;
  samples[2 * 1003] = 3.0e38f;
  write_float_wav(dir / "system.wav", 48000, 2, samples);
  std::string before = contents(dir / "system.wav");
  Edit edit;
  edit.system_gain = 1.0f;
  // The same file is used twice, so the tracks add: good samples give 0.2 + 0.2 = 0.4, and 3.0e38
  // twice exceeds the float maximum of about 3.4e38.
  Mixer mixer =
      Mixer::create(recording(dir.path(), {"system.wav", "system.wav"}), edit, one_piece(1'000'000), {});
  // Starting at 990 puts frame 1000 of the file at index 10.
  auto out = mix_all(mixer, 990, 20);
  for (float v : out) {
    ASSERT_TRUE(std::isfinite(v));
    ASSERT_LE(std::fabs(v), 1.0f);
  }
  EXPECT_EQ(out[2 * 10], 0.0f);     // NaN becomes silence
  EXPECT_EQ(out[2 * 10 + 1], 0.4f); // its other channel is untouched
  EXPECT_EQ(out[2 * 11 + 1], 1.0f);
  EXPECT_EQ(out[2 * 12], -1.0f);
  EXPECT_EQ(out[2 * 13], 1.0f);
  EXPECT_EQ(contents(dir / "system.wav"), before);
}

TEST(MixLevels, OneValuePerTenMillisecondsOfTheLongestTrack) {
  testenv::TempDir dir;
  write_float_wav(dir / "a.wav", 44100, 1, std::vector<float>(44100, 0.25f));
  write_float_wav(dir / "one.wav", 48000, 2, constant(1, 0.5f, 0.5f));
  write_float_wav(dir / "b.wav", 48000, 2, constant(4800, 0.5f, -0.5f));
  auto open = [&](std::vector<std::pair<std::string, float>> files) {
    std::vector<MixTrack> tracks;
    for (auto& [name, gain] : files)
      tracks.push_back(MixTrack{std::move(WavFile::open(dir / name).value()), gain});
    return tracks;
  };
  auto slow = open({{"a.wav", 1.0f}});
  auto levels = mix_levels(slow);
  ASSERT_EQ(levels.size(), 100u); // 44,100 frames at 44.1 kHz are 48,000 at 48 kHz
  EXPECT_NEAR(levels[50], 0.25f, 1e-6);

  auto single = open({{"one.wav", 1.0f}});
  // A single frame still makes a window, and the mean is taken over the frames present: dividing
  // by 480 would give about 0.023 instead of 0.5.
  ASSERT_EQ(mix_levels(single).size(), 1u);
  EXPECT_NEAR(mix_levels(single)[0], 0.5f, 1e-6);

  // Tracks add with their gains before the RMS; the shorter one ends early.
  auto both = open({{"a.wav", 2.0f}, {"b.wav", 1.0f}});
  levels = mix_levels(both);
  ASSERT_EQ(levels.size(), 100u);
  EXPECT_NEAR(levels[0], std::sqrt((1.0 * 1.0 + 0.0 * 0.0) / 2), 1e-6); // left 0.5+0.5, right 0.5-0.5
  EXPECT_NEAR(levels[20], 0.5f, 1e-6);
}

TEST(MixLevels, LongTracksAreReadInChunksWithoutShift) {
  testenv::TempDir dir;
  // 60 s and a bit, the level of window k being (k mod 7) / 10; the last
  // window is 240 frames long.
  const uint64_t frames = 2'880'000 + 720;
  std::vector<int16_t> samples(frames);
  // Neighbouring windows always differ in level, so reading even one window too early or late
  // gives a wrong value.
  for (uint64_t i = 0; i < frames; ++i)
    samples[i] = int16_t((i / 480 % 7) * 3276);
  write_pcm16_wav(dir / "mic.wav", 48000, 1, samples);
  std::vector<MixTrack> tracks;
  tracks.push_back(MixTrack{std::move(WavFile::open(dir / "mic.wav").value()), 1.0f});
  auto levels = mix_levels(tracks);
  // 2,880,720 / 480 = 6001.5, rounded up to 6002.
  ASSERT_EQ(levels.size(), 6002u);
  // Windows 5999 to 6001 lie around the 60 s mark and expect about 0, 0.1 and 0.2. The last one
  // must be averaged over its own 240 frames.
  for (uint64_t k : {0u, 1u, 5999u, 6000u, 6001u})
    EXPECT_NEAR(levels[k], (k % 7) * 3276 / 32768.0, 1e-6) << "window " << k;
}

TEST(MixFrames, MicrosecondsToFrames) {
  // Negative times count as 0. Other results are cut down, not rounded: 20 us is 0.96 frames and
  // gives 0, 21 us is 1.008 and gives 1.
  EXPECT_EQ(mix_frames(-5), 0u);
  EXPECT_EQ(mix_frames(0), 0u);
  EXPECT_EQ(mix_frames(20), 0u);
  EXPECT_EQ(mix_frames(21), 1u);
  EXPECT_EQ(mix_frames(1'000'000), 48000u);
  // The product does not overflow 64 bits.
  EXPECT_EQ(mix_frames(INT64_MAX), uint64_t((unsigned __int128)INT64_MAX * 48000 / 1'000'000));
}
