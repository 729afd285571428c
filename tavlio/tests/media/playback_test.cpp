#include "fixture.h"
#include "media/mix.h"
#include "platform/media/playback.h"
#include "testenv.h"

#include <chrono>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <thread>

using namespace tavlio;
using namespace soundtest;
using namespace std::chrono_literals;

namespace {

TimeMap one_piece(int64_t duration_us) {
  return TimeMap{{TimePiece{0, duration_us, 0, 1.0f}}, duration_us, true};
}

// A rising sweep, different in each channel, so any shift or swap shows.
std::vector<float> sweep(uint64_t frames) {
  std::vector<float> out(2 * frames);
  double phase = 0;
  for (uint64_t i = 0; i < frames; ++i) {
    double f = 200 + 1800 * double(i) / double(frames);
    phase += 2 * M_PI * f / 48000;
    out[2 * i] = float(0.5 * std::sin(phase));
    out[2 * i + 1] = float(0.3 * std::cos(phase * 0.5));
  }
  return out;
}

Mixer sweep_mixer(const std::filesystem::path& dir, double seconds) {
  if (!std::filesystem::exists(dir / "system.wav"))
    write_float_wav(dir / "system.wav", 48000, 2, sweep(uint64_t(seconds * 48000)));
  Edit edit;
  edit.system_gain = 1.0f;
  return Mixer::create(recording(dir, {"system.wav"}), edit, one_piece(int64_t(seconds * 1e6)), {});
}

// Records the null sink's monitor as raw stereo floats while it lives.
class MonitorRecorder {
public:
  explicit MonitorRecorder(const std::filesystem::path& file) : file_(file) {
    process_ = testenv::Background({"parec", "-d", "tavlio_sink.monitor", "--raw", "--format=float32le",
                                    "--rate=48000", "--channels=2", "--latency-msec=10", file.string()});
    const auto limit =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(testenv::kHangSeconds);
    while (size() == 0 && std::chrono::steady_clock::now() < limit)
      std::this_thread::sleep_for(10ms);
  }
  // Waits until the monitor has delivered `frames` of silence after the
  // last sound: what the sink played reaches the file in order, however
  // late a loaded machine lets the recorder run.
  bool wait_for_silence_after_sound(std::size_t frames) const {
    const auto limit =
        std::chrono::steady_clock::now() + std::chrono::duration<double>(testenv::kHangSeconds);
    while (std::chrono::steady_clock::now() < limit) {
      std::string bytes = contents(file_);
      std::size_t samples = bytes.size() / 4, last = samples;
      for (std::size_t i = samples; i-- > 0;) {
        float v;
        std::memcpy(&v, bytes.data() + 4 * i, 4);
        if (v != 0.0f) {
          last = i;
          break;
        }
      }
      if (last < samples && (samples - 1 - last) / 2 >= frames) return true;
      std::this_thread::sleep_for(10ms);
    }
    return false;
  }
  std::size_t size() const {
    std::error_code e;
    auto n = std::filesystem::file_size(file_, e);
    return e ? 0 : n;
  }
  std::vector<float> stop() {
    process_.stop();
    std::string bytes = contents(file_);
    std::vector<float> out(bytes.size() / 4);
    std::memcpy(out.data(), bytes.data(), out.size() * 4);
    return out;
  }

private:
  std::filesystem::path file_;
  testenv::Background process_;
};

// Where in `recorded` the 4,800 frames of `expected` from its frame `from`
// line up best, searching lags lo..hi, and how well (normalised correlation).
struct Alignment {
  std::size_t lag = 0;
  double score = -1;
};
Alignment align(const std::vector<float>& recorded, const std::vector<float>& expected, std::size_t from,
                std::size_t lo, std::size_t hi) {
  const std::size_t n = 4800;
  Alignment best;
  double energy = 0;
  for (std::size_t k = 0; k < 2 * n; ++k)
    energy += double(expected[2 * from + k]) * expected[2 * from + k];
  for (std::size_t lag = lo; lag <= hi && 2 * (lag + n) <= recorded.size(); ++lag) {
    double dot = 0, power = 0;
    for (std::size_t k = 0; k < 2 * n; ++k) {
      dot += double(recorded[2 * lag + k]) * expected[2 * from + k];
      power += double(recorded[2 * lag + k]) * recorded[2 * lag + k];
    }
    double score = power > 0 ? dot / std::sqrt(power * energy) : 0;
    if (score > best.score) best = {lag, score};
  }
  return best;
}

} // namespace

TEST(Playback, PlaysTheMixFromTheStartFrameOnTheDefaultSink) {
  testenv::Sound sound;
  ASSERT_TRUE(sound.ok());
  testenv::TempDir dir;
  Mixer reference = sweep_mixer(dir.path(), 1.5);
  std::vector<float> expected(2 * reference.total());
  reference.mix(0, expected);

  MonitorRecorder recorder(dir / "monitor.raw");
  ASSERT_GT(recorder.size(), 0u);
  std::this_thread::sleep_for(200ms); // silence on the monitor before the sound
  testenv::LogCapture log("tavlio::platform::playback");
  auto stop = std::make_shared<std::atomic<bool>>(false);
  const uint64_t start = 12000; // from 0.25 s
  std::thread player(platform::play_mix,
                     platform::PlaybackInput{sample_source(sweep_mixer(dir.path(), 1.5)), stop, start});
  player.join(); // ends by itself at the end of the sound
  ASSERT_TRUE(recorder.wait_for_silence_after_sound(9600))
      << "the monitor never recorded the end of the sound";
  auto recorded = recorder.stop();
  EXPECT_TRUE(log.lines().empty());
  ASSERT_GT(recorded.size(), 2u * 48000) << "the monitor recorded too little";

  // Windows of 0.1 s from the start frame on, each found in the monitor's
  // sound and compared sample by sample. A late feed on a loaded machine may
  // leave a gap of silence between windows, never other sound. The monitor
  // misses the first few milliseconds of a new stream (the sink had already
  // rendered them), so the first window begins 20 ms in.
  const uint64_t first = start + 960;
  std::size_t first_lag = 0, previous = 0;
  for (uint64_t from : {first, uint64_t(24000), uint64_t(42000), uint64_t(60000)}) {
    SCOPED_TRACE(testing::Message() << "window at frame " << from);
    std::size_t lo = from == first ? 0 : previous + (from - first) - (previous - first_lag);
    std::size_t hi = from == first ? recorded.size() / 2 : lo + 14400;
    Alignment found = align(recorded, expected, from, lo, hi);
    EXPECT_GT(found.score, 0.999);
    double worst = 0;
    for (std::size_t f = 0; f < 4800; ++f)
      for (int c = 0; c < 2; ++c)
        worst = std::max(worst,
                         double(std::fabs(recorded[2 * (found.lag + f) + c] - expected[2 * (from + f) + c])));
    EXPECT_LT(worst, 2e-3);
    if (from == first) first_lag = found.lag;
    previous = found.lag;
  }
  // Nothing before the start frame was played: the 0.1 s before it is silence.
  ASSERT_GE(first_lag, 960u + 4800u);
  for (std::size_t i = 2 * (first_lag - 960 - 4800); i < 2 * (first_lag - 960); ++i)
    ASSERT_EQ(recorded[i], 0.0f) << i / 2;
}

TEST(Playback, StopFlagEndsPlayingWithinACycle) {
  testenv::Sound sound;
  ASSERT_TRUE(sound.ok());
  testenv::TempDir dir;
  MonitorRecorder recorder(dir / "monitor.raw");
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread player(platform::play_mix,
                     platform::PlaybackInput{sample_source(sweep_mixer(dir.path(), 20)), stop, 0});
  std::this_thread::sleep_for(400ms);
  auto asked = std::chrono::steady_clock::now();
  stop->store(true);
  player.join();
  // Far less than the 19 s of sound left; the loop looks at the flag every 10 ms.
  EXPECT_LT(std::chrono::steady_clock::now() - asked, 1s);
  std::this_thread::sleep_for(300ms);
  auto recorded = recorder.stop();
  // Some sound came out, and the last 0.1 s of the monitor is silent again.
  float loudest = 0;
  for (float v : recorded)
    loudest = std::max(loudest, std::fabs(v));
  EXPECT_GT(loudest, 0.2f);
  ASSERT_GT(recorded.size(), 2u * 4800);
  for (std::size_t i = recorded.size() - 2 * 4800; i < recorded.size(); ++i)
    ASSERT_EQ(recorded[i], 0.0f);
}

TEST(Playback, StartAtOrPastTheEndPlaysNothing) {
  testenv::Sound sound;
  ASSERT_TRUE(sound.ok());
  testenv::TempDir dir;
  MonitorRecorder recorder(dir / "monitor.raw");
  testenv::LogCapture log("tavlio::platform::playback");
  for (uint64_t start : {uint64_t(48000), uint64_t(1) << 40}) {
    auto stop = std::make_shared<std::atomic<bool>>(false);
    platform::play_mix(platform::PlaybackInput{sample_source(sweep_mixer(dir.path(), 1.0)), stop, start});
  }
  // A stop flag set before the start plays nothing either.
  platform::play_mix(platform::PlaybackInput{sample_source(sweep_mixer(dir.path(), 1.0)),
                                             std::make_shared<std::atomic<bool>>(true), 0});
  std::this_thread::sleep_for(100ms);
  for (float v : recorder.stop())
    ASSERT_EQ(v, 0.0f);
  EXPECT_TRUE(log.lines().empty());
}

TEST(Playback, WithoutASoundServerItWarnsAndReturns) {
  testenv::TempDir dir;
  testenv::ScopedEnv server("PULSE_SERVER", "unix:" + (dir / "no-such-socket").string());
  testenv::LogCapture log("tavlio::platform::playback");
  auto stop = std::make_shared<std::atomic<bool>>(false);
  platform::play_mix(platform::PlaybackInput{sample_source(sweep_mixer(dir.path(), 1.0)), stop, 0});
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("playback: ", 0), 0u) << lines[0];
}

TEST(Playback, ServerDyingWhilePlayingEndsThePlaybackWithAWarning) {
  testenv::TempDir dir;
  testenv::Sound sound;
  ASSERT_TRUE(sound.ok());
  testenv::LogCapture log("tavlio::platform::playback");
  auto stop = std::make_shared<std::atomic<bool>>(false);
  std::thread player(platform::play_mix,
                     platform::PlaybackInput{sample_source(sweep_mixer(dir.path(), 20)), stop, 0});
  std::this_thread::sleep_for(300ms);
  sound.kill();
  player.join(); // returns without the stop flag
  EXPECT_FALSE(stop->load());
  auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].rfind("playback: ", 0), 0u) << lines[0];
}
