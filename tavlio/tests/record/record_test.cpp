#include <gtest/gtest.h>

#include "fileio.h"
#include "log.h"
#include "model/meta.h"
#include "model/recording.h"
#include "model/segments.h"
#include "platform/capture/audio.h"
#include "platform/capture/camera.h"
#include "platform/media/convert.h"
#include "platform/media/gpu.h"
#include "printed_numbers.h"
#include "record/record.h"
#include "record/record_pipeline.h"
#include "testenv.h"
#include "wav.h"
// X11 last: its macros clash with other headers.
#include "../platform/capture/xfixture.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <functional>
#include <future>
#include <mutex>
#include <sstream>
#include <sys/resource.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>

using namespace tavlio;
namespace fs = std::filesystem;

namespace {

// The child of the crash test: this same program started with
// TAVLIO_TEST_RECORD_INTO records until it is killed.
int record_child_if_asked() {
  const char* out = std::getenv("TAVLIO_TEST_RECORD_INTO");
  if (out == nullptr) return 0;
  RecordRequest request;
  request.out = out;
  request.fps = 10;
  request.system_audio = true;
  auto state = std::make_shared<RecorderState>();
  auto meta = run_recording(request, state);
  std::_Exit(meta ? 0 : 3);
}
const int child_mode = record_child_if_asked();

// The child of the skipped-slots test: records at 30 fps while pushing its
// clock ahead by 0.3 s after every 0.3 s of media time, so the recorder
// skips about every other slot as a machine too slow for it would; ends
// without finishing anything once 8 s of media time are written, leaving
// that time in "reached".
int skipping_child_if_asked() {
  const char* out = std::getenv("TAVLIO_TEST_SKIPPING_INTO");
  if (out == nullptr) return 0;
  RecordRequest request;
  request.out = out;
  request.fps = 30;
  request.system_audio = true;
  auto state = std::make_shared<RecorderState>();
  auto recorder = Recorder::open(request, state);
  if (!recorder) std::_Exit(3);
  int64_t next_jump = 3'000'000;
  while (recorder->step()) {
    const int64_t now = state->now.load();
    if (now >= 80'000'000) {
      (void)base::write_file(request.out / "reached", std::to_string(now / 10));
      std::_Exit(0);
    }
    if (now >= next_jump) {
      state->start -= 3'000'000;
      next_jump = now + 6'000'000;
    }
  }
  std::_Exit(4);
}
const int skipping_mode = skipping_child_if_asked();

uint64_t probe_frames(const fs::path& file) {
  auto r = testenv::run({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                         "stream=nb_read_frames", "-of", "csv=p=0", file.string()});
  if (r.status != 0) return 0;
  return testenv::integer_in<uint64_t>(r.out);
}

// A screen that keeps changing, as a user's would.
struct ChangingScreen {
  std::atomic<bool> stop{false};
  std::thread thread;
  ChangingScreen() {
    thread = std::thread([this] {
      fixture::XClient x;
      for (unsigned long c = 0; !stop; c += 0x101010) {
        x.fill_root(c & 0xffffff);
        fixture::sleep_ms(30);
      }
    });
  }
  ~ChangingScreen() {
    stop = true;
    thread.join();
  }
};

// The red, green and blue of the middle pixel of every frame of a video.
std::vector<std::array<int, 3>> middle_colours(const fs::path& file, uint32_t width, uint32_t height) {
  auto r = testenv::run({"ffmpeg", "-v", "error", "-i", file.string(), "-fps_mode", "passthrough", "-f",
                         "rawvideo", "-pix_fmt", "rgb24", "-"});
  const size_t frame = size_t(width) * height * 3;
  std::vector<std::array<int, 3>> colours;
  if (r.status != 0) return colours;
  for (size_t f = 0; f + frame <= r.out.size(); f += frame) {
    const size_t at = f + (size_t(height / 2) * width + width / 2) * 3;
    colours.push_back({uint8_t(r.out[at]), uint8_t(r.out[at + 1]), uint8_t(r.out[at + 2])});
  }
  return colours;
}

double rms(const std::vector<float>& samples) {
  double sum = 0;
  for (float s : samples)
    sum += double(s) * s;
  return samples.empty() ? 0 : std::sqrt(sum / samples.size());
}

} // namespace

TEST(RecorderSteps, ClampsLimitsAndSegmentLengths) {
  EXPECT_EQ(clamp_fps(0), 1u);
  EXPECT_EQ(clamp_fps(240), 120u);
  EXPECT_EQ(frame_duration(30), 333'333u);
  EXPECT_EQ(frame_duration(24), 416'666u);
  EXPECT_EQ(time_limit(2), 20'000'000);
  EXPECT_EQ(time_limit(std::nan("")), 0);
  EXPECT_EQ(time_limit(1e300), std::numeric_limits<int64_t>::max());
  struct Case {
    const char* text;
    int64_t seconds;
  } cases[] = {{nullptr, 60}, {"", 60},  {"abc", 60}, {"10s", 60}, {"+", 60}, {"99999999999999999999", 60},
               {"0", 1},      {"-5", 1}, {"+10", 10}, {"1", 1}};
  for (const auto& c : cases)
    EXPECT_EQ(segment_length(c.text), c.seconds * 10'000'000) << (c.text ? c.text : "unset");
  EXPECT_EQ(segment_length("9223372036854775807"), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(segment_file_name(7), "screen-007.mp4");
  EXPECT_EQ(segment_file_name(1234), "screen-1234.mp4");
}

TEST(RecorderState, PausesAreLeftOutOfMediaTimeForEveryThread) {
  using namespace std::chrono_literals;
  base::ManualClock clock;
  RecorderState s;
  s.clock = &clock;
  s.start = recorder_clock(s);
  clock.advance(50ms);
  s.pause = true;
  const int64_t at_pause = media_now(s);
  EXPECT_EQ(at_pause, 50 * 10'000);
  clock.advance(100ms);
  EXPECT_EQ(media_now(s), at_pause); // stands still while paused
  s.pause = false;
  // Any thread taking a time right after the resume leaves the pause out,
  // before the recorder's loop has run.
  int64_t after = 0;
  std::thread([&] { after = media_now(s); }).join();
  EXPECT_EQ(after, at_pause);
  EXPECT_EQ(s.paused.load(), 100 * 10'000);
  clock.advance(30ms);
  EXPECT_EQ(media_now(s), 80 * 10'000);
}

TEST(RecorderState, LevelsKeepTheirPeakUntilTaken) {
  RecorderState s;
  raise_level(s.levels[0], 0.25f);
  raise_level(s.levels[0], 0.5f);
  raise_level(s.levels[0], 0.125f);
  raise_level(s.levels[0], std::nanf(""));
  EXPECT_EQ(take_level(s.levels[0]), 0.5f);
  EXPECT_EQ(take_level(s.levels[0]), 0.0f);
}

TEST(SoundPlacement, PacketsGoWhereTheyBelongOnTheMediaClock) {
  using platform::place_packet;
  // 48 kHz stereo float: 8 bytes a frame.
  EXPECT_EQ(place_packet(-10'000, 0, 48000, 8, 8 * 480).skip_bytes, 48u * 8); // 1 ms before 0
  EXPECT_EQ(place_packet(-1'000'000, 0, 48000, 8, 800).skip_bytes, 800u);     // wholly before 0
  EXPECT_EQ(place_packet(500'000, 0, 48000, 8, 8).silence_frames, 2400u);     // 50 ms gap filled
  EXPECT_EQ(place_packet(100'000, 0, 48000, 8, 8).silence_frames, 0u);        // 10 ms: not
  EXPECT_EQ(place_packet(100'000, 9600, 48000, 8, 8).silence_frames, 0u);     // early: at once
  EXPECT_EQ(platform::peak_of(std::vector<float>{0.1f, -0.5f, std::nanf(""), 0.2f}), 0.5f);
}

TEST(SlotPipeline, AFailedWriteLeavesItsSegmentIncompleteAndRefusesLaterSlots) {
  testenv::TempDir dir;
  // A writer without a file fails every write.
  SlotPipeline pipeline(platform::VideoWriter(), std::nullopt, 100'000, 4);
  ASSERT_TRUE(pipeline.push(nullptr, 0, true));
  (void)pipeline.push(nullptr, 100'000, true); // queued or refused, depending on the race
  for (int i = 0; i < 400 && !pipeline.failure(); ++i)
    fixture::sleep_ms(5);
  ASSERT_TRUE(pipeline.failure());
  auto refused = pipeline.push(nullptr, 200'000, true);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().line(), pipeline.failure()->line());

  // The segment change still goes through, so the finished segment is handed
  // over (and can be closed), but marked as not completely written.
  auto next = platform::open_video_writer(dir / "next.mp4", 64, 32, 10, 4'000'000, platform::VideoInput::Bgra,
                                          platform::WithAudio::No);
  ASSERT_TRUE(next) << next.error().line();
  auto handed = pipeline.change_segment(std::move(*next));
  ASSERT_TRUE(handed) << handed.error().line();
  FinishedSegment first = handed->get();
  ASSERT_FALSE(first.written);
  EXPECT_EQ(first.written.error().line(), "video file already finished");
  // The next segment received nothing it dropped: it closes as a good file.
  FinishedSegment last = pipeline.finish();
  EXPECT_TRUE(last.written);
  EXPECT_TRUE(last.writer.finalize());
}

// A slot loop on a driven clock beside an encoder that finishes one frame
// every three slots: the loop hands over a picture only when the encoder
// takes it next, so every picture encoded is the newest one captured and
// sits at its own slot (no older than it); repeats never reach the encoder
// but at the first slot of each second (a key frame) and at the segment's
// last slot (its end), and the file's frames and times say what the
// folder's reader counts: 30 slots over 3 s.
TEST(SlotPipeline, ASlowEncoderTakesTheNewestPictureAndRepeatsCostNothing) {
  testenv::TempDir dir;
  constexpr uint32_t kWidth = 64, kHeight = 32, kFps = 10, kSlots = 30;
  constexpr int64_t kSlot = 1'000'000;
  auto encoder = platform::open_video_encoder(kWidth, kHeight, kFps, 4'000'000, platform::VideoInput::Bgra);
  ASSERT_TRUE(encoder) << encoder.error().line();
  auto writer =
      platform::open_video_writer(base::OutputFile(dir / "slow.mp4", base::Creation::Exclusive), *encoder);
  ASSERT_TRUE(writer) << writer.error().line();

  std::mutex lock;
  std::condition_variable changed;
  int permits = 0;
  bool all_go = false, blocked = false;
  int64_t newest = -1;                           // the latest picture handed over
  int64_t now = 0;                               // the driven clock: the slot being handed over
  std::vector<std::pair<int64_t, bool>> written; // what reached the encoder
  SlotPipeline pipeline(std::move(*writer), std::nullopt, kSlot, 4 * kFps);
  pipeline.set_before_write([&](int64_t time, bool picture) {
    std::unique_lock<std::mutex> held(lock);
    if (picture) {
      EXPECT_EQ(time, newest) << "an older picture went to the encoder";
      // It waited at most for the one write before it (three slots).
      EXPECT_LE(now - time, 3 * kSlot) << "a picture went to the encoder stale";
    }
    written.emplace_back(time, picture);
    blocked = true;
    changed.wait(held, [&] { return permits > 0 || all_go; });
    if (permits > 0) --permits;
    blocked = false;
  });
  struct GoAtExit { // a failed assertion still lets the pipeline end
    std::function<void()> go;
    ~GoAtExit() { go(); }
  } go_at_exit{[&] {
    std::lock_guard<std::mutex> held(lock);
    all_go = true;
    changed.notify_all();
  }};

  auto picture = [](uint8_t level) {
    auto* bytes = new uint8_t[kWidth * 4 * kHeight];
    std::fill_n(bytes, kWidth * 4 * kHeight, level);
    return std::shared_ptr<const uint8_t>(bytes, std::default_delete<uint8_t[]>());
  };
  auto level = [](int64_t slot) { return uint8_t(8 * slot); };
  SlotCounts counts(kFps);
  std::vector<int64_t> kept;
  for (int64_t i = 0; i < kSlots; ++i) {
    const int64_t t = i * kSlot;
    // The screen changes at every slot.
    const bool key = counts.key_slot(t);
    const bool take = pipeline.takes_picture(key);
    {
      std::lock_guard<std::mutex> held(lock);
      now = t;
      if (take) {
        newest = t;
        kept.push_back(i);
      }
    }
    ASSERT_TRUE(pipeline.push(take ? picture(level(i)) : nullptr, t, key));
    counts.slot(t, true, true, take);
    if (i % 3 == 2) {
      // One frame done; the pipeline goes on to its next write or idles.
      std::unique_lock<std::mutex> held(lock);
      ++permits;
      changed.notify_all();
      held.unlock();
      for (int k = 0; k < 5000; ++k) {
        held.lock();
        const bool done = permits == 0, next = blocked;
        held.unlock();
        if (done && (next || pipeline.takes_picture())) break;
        fixture::sleep_ms(1);
      }
    }
  }
  go_at_exit.go();
  FinishedSegment segment = pipeline.finish();
  ASSERT_TRUE(segment.written) << segment.written.error().line();
  const uint64_t frames = segment.writer.frames_written();
  ASSERT_TRUE(segment.writer.finalize());

  // Fewer than half the changes kept: the encoder is too slow, and it shows.
  EXPECT_GT(kept.size(), 3u);
  EXPECT_LT(kept.size(), kSlots / 2);
  EXPECT_TRUE(counts.busy_ever());
  EXPECT_EQ(counts.changes(), kSlots);
  EXPECT_EQ(counts.kept(), kept.size());
  // A key slot takes the new picture even while the encoder is busy (or
  // makes the one still waiting the key frame), so on a screen that always
  // changes a repeat reaches the encoder only at the last slot, which ends
  // the file.
  std::vector<int64_t> repeats;
  for (const auto& [time, is_picture] : written)
    if (!is_picture) repeats.push_back(time / kSlot);
  for (int64_t r : repeats)
    EXPECT_EQ(r, kSlots - 1) << "a repeat at slot " << r;
  EXPECT_EQ(frames, written.size());
  EXPECT_EQ(kept.size() + repeats.size(), written.size());

  // Each frame shows the picture of its own slot, from its own time on; a
  // second begins with a key frame.
  const auto probed =
      testenv::run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                    "frame=pts_time,key_frame", "-of", "csv=p=0", (dir / "slow.mp4").string()});
  ASSERT_EQ(probed.status, 0);
  std::vector<std::pair<bool, double>> times; // key, time
  std::istringstream lines(probed.out);
  for (std::string line; std::getline(lines, line);) {
    const auto comma = line.find(',');
    if (comma == std::string::npos) continue;
    times.emplace_back(line.substr(0, comma) == "1", std::stod(line.substr(comma + 1)));
  }
  const auto colours = middle_colours(dir / "slow.mp4", kWidth, kHeight);
  ASSERT_EQ(times.size(), written.size());
  ASSERT_EQ(colours.size(), written.size());
  int64_t shown = -1; // the slot whose picture is on screen
  std::vector<int64_t> keys;
  for (size_t f = 0; f < times.size(); ++f) {
    const int64_t slot = std::llround(times[f].second * kFps);
    EXPECT_EQ(slot, written[f].first / kSlot) << "frame " << f;
    if (written[f].second) shown = slot;
    EXPECT_NEAR(colours[f][1], level(shown), 4) << "frame " << f << " at slot " << slot;
    if (slot % kFps == 0) {
      EXPECT_TRUE(times[f].first) << "no key frame at " << slot;
    }
    if (times[f].first) keys.push_back(slot);
  }
  // Each second begins a fragment: a key frame at its first slot or, made
  // of a picture that still waited then, no more than a write before it.
  for (int64_t s = 0; s < kSlots; s += kFps)
    EXPECT_TRUE(std::any_of(keys.begin(), keys.end(), [&](int64_t k) { return k <= s && k >= s - 3; }))
        << "no key frame for the second at slot " << s;
  // The folder's reader finds the segment as long as its 30 slots.
  auto measured = measure_segment(dir / "slow.mp4");
  ASSERT_TRUE(measured);
  EXPECT_EQ(measured->frames, written.size());
  EXPECT_EQ(measured->end_us, int64_t(kSlots) * kSlot / 10);
}

// The account of the screen's changes over a recording: busy once fewer
// than half the changes of the last seconds are kept, not for a lone change
// left out, and the longest wait for a picture counts its own slot.
TEST(SlotCounts, BusyWhenFewerThanHalfTheChangesAreKept) {
  struct Case {
    const char* name;
    int change_every, keep_every; // slots; 0: never
    bool busy;
    int64_t longest_wait; // in slots
  };
  const Case cases[] = {
      {"every change kept", 1, 1, false, 1},
      {"half kept", 1, 2, false, 2},
      {"a third kept", 1, 3, true, 3},
      {"nothing kept", 1, 0, true, 60},
      {"a change a second left out", 10, 0, false, 60},
      {"a still screen", 0, 0, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SlotCounts counts(10);
    bool pending = false;
    for (int i = 0; i < 60; ++i) {
      const bool changed = c.change_every > 0 && i % c.change_every == 0;
      pending |= changed;
      const bool kept = pending && c.keep_every > 0 && i % c.keep_every == 0;
      counts.slot(int64_t(i) * 1'000'000, changed, pending, kept);
      if (kept) pending = false;
    }
    EXPECT_EQ(counts.busy(), c.busy);
    EXPECT_EQ(counts.busy_ever(), c.busy);
    EXPECT_EQ(counts.longest_wait(), c.longest_wait * 1'000'000);
  }
  // Key slots: the first of each second of a segment, and a segment's first.
  SlotCounts keys(10);
  const std::pair<int64_t, bool> slots[] = {{0, true},          {1'000'000, false},  {9'000'000, false},
                                            {10'000'000, true}, {11'000'000, false}, {35'000'000, true},
                                            {0, true},          {1'000'000, false}};
  for (const auto& [pos, key] : slots)
    EXPECT_EQ(keys.key_slot(pos), key) << pos;
}

TEST(Recorder, ThreeSecondsInOneSecondSegments) {
  testenv::Display display(320, 240);
  ASSERT_TRUE(display.ok());
  testenv::Sound sound;
  ASSERT_TRUE(sound.ok());
  testenv::TempDir dir;
  testenv::ScopedEnv segments("TAVLIO_SEGMENT_SECONDS", "1");
  // A tone into the null sink: the computer's sound.
  ASSERT_EQ(testenv::run({"sox", "-n", "-r", "48000", "-c", "2", (dir / "tone.wav").string(), "synth", "10",
                          "sine", "440", "vol", "0.5"})
                .status,
            0);
  testenv::Background tone({"paplay", "--latency-msec=20", "-d", "tavlio_sink", (dir / "tone.wav").string()});
  for (int i = 0; i < 200 && testenv::run({"pactl", "list", "short", "sink-inputs"}).out.empty(); ++i)
    fixture::sleep_ms(10);
  ChangingScreen screen;
  auto state = std::make_shared<RecorderState>();
  std::thread user([state] {
    fixture::XClient x;
    while (state->now.load() < 12'000'000)
      fixture::sleep_ms(5);
    x.move(15, 10);
    x.click(1);
    x.key(XK_Control_L, true);
    x.tap(XK_s);
    x.key(XK_Control_L, false);
  });

  RecordRequest request;
  request.out = dir / "rec.tavlio";
  request.seconds = 3;
  request.fps = 10;
  request.system_audio = true;
  auto meta = run_recording(request, state);
  user.join();
  ASSERT_TRUE(meta) << meta.error().line();

  EXPECT_TRUE(meta->complete);
  EXPECT_EQ(meta->width, 320u);
  EXPECT_EQ(meta->fps, 10u);
  EXPECT_EQ(meta->duration_us, 3'000'000);
  // A segment changes at the first slot written at or past its length, so
  // a starved machine that skipped every slot of a second (counted below)
  // leaves the segment before it that much longer: one segment a second,
  // less one for each second skipped whole.
  const size_t count = meta->segments.size();
  ASSERT_GE(count, 1u);
  ASSERT_LE(count, 3u);
  EXPECT_GE(state->skipped_slots.load(), 10 * (3 - count));
  uint64_t total = 0;
  for (size_t i = 0; i < count; ++i) {
    const auto& s = meta->segments[i];
    EXPECT_EQ(s.file, segment_file_name(i));
    const int64_t end_us = i + 1 < count ? meta->segments[i + 1].start_us : meta->duration_us;
    // The first at 0, each later one at a slot a second or more after the one before.
    EXPECT_EQ(s.start_us % 100'000, 0) << s.file;
    EXPECT_GE(s.start_us, int64_t(i) * 1'000'000) << s.file;
    EXPECT_TRUE(i + 1 == count || end_us - s.start_us >= 1'000'000) << s.file;
    // At most a slot each 0.1 s it covers, and every segment starts with a
    // written slot.
    EXPECT_LE(int64_t(s.frames) * 100'000, end_us - s.start_us) << s.file;
    EXPECT_GE(s.frames, 1u);
    // A repeated slot only lengthens the picture before it: a segment holds
    // at most a sample a slot, and lasts through every slot written.
    EXPECT_LE(probe_frames(request.out / s.file), s.frames) << s.file;
    auto measured = measure_segment(request.out / s.file);
    ASSERT_TRUE(measured) << s.file;
    EXPECT_GE(measured->end_us, int64_t(s.frames) * 100'000) << s.file;
    // Every finished segment decodes whole without a complaint.
    auto decoded =
        testenv::run({"ffmpeg", "-v", "error", "-i", (request.out / s.file).string(), "-f", "null", "-"});
    EXPECT_EQ(decoded.status, 0) << s.file;
    EXPECT_EQ(decoded.err, "") << s.file;
    total += s.frames;
  }
  EXPECT_EQ(meta->frames, total);
  EXPECT_EQ(total + state->skipped_slots.load(), 30u);
  // The screen changes at every slot: most written slots hold a new picture.
  EXPECT_GT(2 * meta->fresh_frames, total);
  EXPECT_FALSE(fs::exists(request.out / segment_file_name(count))); // the prepared segment is gone

  auto loaded = load_recording(request.out);
  ASSERT_TRUE(loaded) << loaded.error().line();
  EXPECT_EQ(loaded->meta, *meta);

  // The sound track is as long as the video and holds the tone throughout.
  ASSERT_EQ(meta->audio.size(), 1u);
  EXPECT_EQ(meta->audio[0].file, "system.wav");
  EXPECT_EQ(meta->audio[0].frames, uint64_t(3 * meta->audio[0].rate));
  auto wav = WavFile::open(request.out / "system.wav");
  ASSERT_TRUE(wav);
  EXPECT_EQ(wav->frames, meta->audio[0].frames);
  std::vector<float> samples;
  ASSERT_TRUE(wav->read_48k(48000, 48000, samples));
  // The tone's level, with room for the drop-outs of a player starved by a
  // busy machine; silence or a misplaced track falls far below.
  EXPECT_GT(rms(samples), 0.35 * 0.5 / std::sqrt(2.0));
  EXPECT_LT(rms(samples), 1.2 * 0.5 / std::sqrt(2.0));

  bool down = false, shortcut = false;
  for (const auto& e : loaded->events) {
    if (auto d = e.as<Event::Down>()) down |= d->t > 1'000'000 && d->t < 2'500'000;
    if (auto s = e.as<Event::Shortcut>()) shortcut |= s->keys == "Ctrl+S";
  }
  EXPECT_TRUE(down);
  EXPECT_TRUE(shortcut);
}

// A recording killed at any moment keeps all but its last second or so:
// the segments are fragmented, "meta.json" exists from the start, and the
// loader takes what the files hold. Killed inside the first segment, right at
// a segment change (the segment before it not yet listed) and in the third segment.
TEST(Recorder, KilledAtAnyMomentLeavesAllButTheLastSecond) {
  testenv::Display display(320, 240);
  ASSERT_TRUE(display.ok());
  testenv::Sound sound;
  ASSERT_TRUE(sound.ok());
  testenv::TempDir dir;
  std::string self = fs::read_symlink("/proc/self/exe");
  ChangingScreen screen;
  struct Moment {
    const char* name;
    std::function<bool(const fs::path&)> reached; // polled every 10 ms
    int then_ms;
  };
  const Moment moments[] = {
      {"in the first segment", [](const fs::path&) { return true; }, 1600},
      {"at a segment change", [](const fs::path& out) { return fs::exists(out / "screen-002.mp4"); }, 20},
      {"in the third segment",
       [](const fs::path& out) {
         auto meta = base::read_file(out / "meta.json");
         return meta && meta->find("screen-001.mp4") != std::string::npos;
       },
       1300},
  };
  for (const Moment& m : moments) {
    SCOPED_TRACE(m.name);
    fs::path out = dir / (std::string(m.name) + ".tavlio");
    testenv::Background child;
    {
      // Before any other thread of this scope starts: changing the
      // environment while another thread reads it can crash.
      testenv::ScopedEnv into("TAVLIO_TEST_RECORD_INTO", out.string());
      testenv::ScopedEnv segments("TAVLIO_SEGMENT_SECONDS", "2");
      child = testenv::Background({self, "--gtest_filter=-*"}, dir / "child.log");
    }
    // The sound file appears right after the recording's start.
    for (int i = 0; i < 1000 && !fs::exists(out / "system.wav"); ++i)
      fixture::sleep_ms(10);
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < 1000 && !m.reached(out); ++i)
      fixture::sleep_ms(10);
    fixture::sleep_ms(m.then_ms);
    const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    child.stop(SIGKILL);

    auto loaded = load_recording(out);
    ASSERT_TRUE(loaded) << loaded.error().line();
    const Meta& meta = loaded->meta;
    EXPECT_FALSE(meta.complete);
    EXPECT_GE(double(meta.duration_us) / 1e6, elapsed - 1.5) << "killed after " << elapsed << " s";
    ASSERT_FALSE(meta.segments.empty());
    uint64_t total = 0;
    for (size_t i = 0; i < meta.segments.size(); ++i) {
      const Segment& s = meta.segments[i];
      EXPECT_EQ(s.file, segment_file_name(i));
      // A repeated slot only lengthens the picture before it, so the file
      // lasts through every slot counted; a fragment cut off by the kill may
      // still give ffprobe a few frames more than the whole ones hold.
      auto measured = measure_segment(out / s.file);
      ASSERT_TRUE(measured) << s.file;
      EXPECT_GE(measured->end_us, int64_t(s.frames) * 100'000) << s.file;
      EXPECT_GE(probe_frames(out / s.file), measured->frames) << s.file;
      total += s.frames;
    }
    EXPECT_EQ(meta.frames, total);
    // The sound is cut to the picture's length (the test server may have
    // sent less: it starts a monitor late).
    ASSERT_EQ(meta.audio.size(), 1u);
    EXPECT_EQ(meta.audio[0].rate, 48000u);
    EXPECT_EQ(meta.audio[0].channels, 2u);
    auto wav = WavFile::open(out / "system.wav");
    ASSERT_TRUE(wav);
    EXPECT_EQ(meta.audio[0].frames,
              std::min<uint64_t>(wav->frames, uint64_t(meta.duration_us) * 48000 / 1'000'000));

    // What is left reads with the command-line verbs as any recording does.
    auto probe = testenv::run({testenv::program("tavlio").string(), "probe", out.string()});
    EXPECT_EQ(probe.status, 0) << probe.err;
    EXPECT_NE(probe.out.find(": 320x240, "), std::string::npos) << probe.out;
    const double middle = double(meta.duration_us) / 2e6;
    auto still =
        testenv::run({testenv::program("tavlio").string(), "still", out.string(),
                      fmt::format("{:.2f}", middle), (dir / "still.png").string(), "--height", "240"});
    EXPECT_EQ(still.status, 0) << still.err;
    EXPECT_TRUE(fs::exists(dir / "still.png"));
    const fs::path video = dir / "export.mp4";
    auto exported = testenv::run({testenv::program("tavlio").string(), "export", out.string(), "--out",
                                  video.string(), "--height", "240", "--fps", "10"});
    ASSERT_EQ(exported.status, 0) << exported.err;
    auto stream = testenv::probe_stream(video, "v:0");
    ASSERT_FALSE(stream.empty());
    EXPECT_NEAR(std::stod(stream["duration"]), double(meta.duration_us) / 1e6, 0.25);
    fs::remove(video);
    fs::remove(dir / "still.png");
  }
}

// Skipped slots write nothing and count nowhere, so a recording cut short
// gets its length from the times its fragments hold, not from its frame
// count: a recorder that skipped half its slots keeps its whole length,
// and its sound with it.
TEST(Recorder, CutShortAfterSkippingSlotsKeepsItsWholeLength) {
  testenv::Display display(320, 240);
  ASSERT_TRUE(display.ok());
  testenv::Sound sound;
  ASSERT_TRUE(sound.ok());
  testenv::TempDir dir;
  const fs::path out = dir / "skipping.tavlio";
  testenv::ProcessResult child;
  {
    testenv::ScopedEnv into("TAVLIO_TEST_SKIPPING_INTO", out.string());
    child = testenv::run({fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=-*"});
  }
  ASSERT_EQ(child.status, 0) << child.err;
  const int64_t reached_us = testenv::integer_in<int64_t>(base::read_file(out / "reached").value_or(""));
  ASSERT_GE(reached_us, 8'000'000);

  auto loaded = load_recording(out);
  ASSERT_TRUE(loaded) << loaded.error().line();
  const Meta& meta = loaded->meta;
  EXPECT_FALSE(meta.complete);
  ASSERT_EQ(meta.segments.size(), 1u);
  // About half the slots were skipped: the frames cover half the time.
  EXPECT_LT(double(meta.frames) / 30, 0.7 * double(reached_us) / 1e6);
  // All but the fragment being filled (a key frame every 30 frames, so at
  // most 2 s of media time here) is kept; never more than was recorded.
  EXPECT_GE(meta.duration_us, reached_us - 2'100'000);
  EXPECT_LE(meta.duration_us, reached_us);
  // The same end as the decoder reads from the segment: its last picture
  // lasts until the next key slot, a second later, which was cut off; when
  // that slot fell in a jump of the clock (0.3 s here) and was skipped, until
  // the next slot written after the jump.
  auto last = testenv::run({"ffprobe", "-v", "error", "-select_streams", "v:0", "-show_entries",
                            "packet=pts_time", "-of", "csv=p=0", (out / "screen-000.mp4").string()});
  ASSERT_EQ(last.status, 0) << last.err;
  double last_pts = 0;
  std::istringstream lines(last.out);
  for (std::string line; std::getline(lines, line);)
    if (!line.empty()) last_pts = std::max(last_pts, std::stod(line));
  // ffprobe may read a few frames of the cut fragment too.
  EXPECT_LE(double(meta.duration_us) / 1e6, last_pts + 1.0 + 0.3 + 0.001);
  EXPECT_GE(double(meta.duration_us) / 1e6, last_pts - 1.1);

  // The sound goes on as long as the picture.
  ASSERT_EQ(meta.audio.size(), 1u);
  auto wav = WavFile::open(out / "system.wav");
  ASSERT_TRUE(wav);
  EXPECT_EQ(meta.audio[0].frames,
            std::min<uint64_t>(wav->frames, uint64_t(meta.duration_us) * 48000 / 1'000'000));
  EXPECT_GE(meta.audio[0].frames, uint64_t(reached_us - 2'100'000) * 48000 / 1'000'000);
}

// A disk that fills up ends the recording with the system's word for it,
// and every fragment that was whole on the disk by then stays readable.
TEST(Recorder, AFullDiskEndsTheRecordingWithItsErrorAndKeepsTheWrittenFragments) {
  testenv::Display display(320, 240);
  ASSERT_TRUE(display.ok());
  testenv::TempDir dir;
  ChangingScreen screen;
  const fs::path out = dir / "full.tavlio";
  // No file of the program may grow past 20 kB: a write beyond it fails
  // (EFBIG) as a write to a full disk does, once the program ignores the
  // signal that would otherwise end it. 120 s only catches a recorder that
  // never fails.
  auto child =
      testenv::run({"prlimit", "--fsize=20000", "--", testenv::program("tavlio").string(), "record", "--out",
                    out.string(), "--fps", "10", "--seconds", "120", "--no-mic", "--no-system"});
  ASSERT_EQ(child.status, 1) << child.err;
  EXPECT_NE(child.err.find("Error: "), std::string::npos) << child.err;
  EXPECT_NE(child.err.find("File too large"), std::string::npos) << child.err;

  auto loaded = load_recording(out);
  ASSERT_TRUE(loaded) << loaded.error().line();
  const Meta& meta = loaded->meta;
  EXPECT_FALSE(meta.complete);
  ASSERT_FALSE(meta.segments.empty());
  EXPECT_GT(meta.frames, 0u);
  EXPECT_GT(meta.duration_us, 0);
  for (const Segment& s : meta.segments)
    // A fragment cut off by the failed write may still give ffprobe a few frames.
    EXPECT_GE(probe_frames(out / s.file), s.frames) << s.file;
  // What is left exports as any recording does.
  const fs::path video = dir / "export.mp4";
  auto exported = testenv::run({testenv::program("tavlio").string(), "export", out.string(), "--out",
                                video.string(), "--height", "240", "--fps", "10"});
  ASSERT_EQ(exported.status, 0) << exported.err;
  auto stream = testenv::probe_stream(video, "v:0");
  ASSERT_FALSE(stream.empty());
  EXPECT_NEAR(std::stod(stream["duration"]), double(meta.duration_us) / 1e6, 0.25);
}

TEST(Recorder, StopAndPauseFromAnotherThread) {
  testenv::Display display(320, 240);
  ASSERT_TRUE(display.ok());
  testenv::TempDir dir;
  ChangingScreen screen;
  RecordRequest request;
  request.out = dir / "a" / "b" / "pause.tavlio"; // missing parents are made
  request.fps = 10;
  auto state = std::make_shared<RecorderState>();
  auto wait_for_media = [&](int64_t t) {
    while (state->now.load() < t)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  };
  std::thread caller([&] {
    wait_for_media(10'000'000);
    state->pause = true;
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    state->pause = false;
    wait_for_media(20'000'000);
    state->stop = true;
  });
  auto meta = run_recording(request, state);
  caller.join();
  ASSERT_TRUE(meta) << meta.error().line();
  // About two seconds of media time: the pause left no gap.
  EXPECT_NEAR(double(meta->duration_us), 2'000'000, 150'000);
  // Every slot of the media time is written, except those a starved machine
  // made the recorder skip, which it counts.
  EXPECT_EQ(meta->frames + state->skipped_slots.load(), uint64_t(meta->duration_us / 100'000));
  EXPECT_LE(state->skipped_slots.load(), 5u);
  // A repeated slot only lengthens the picture before it: the file holds at
  // most a sample a slot, and lasts through every slot written.
  EXPECT_LE(probe_frames(request.out / "screen-000.mp4"), meta->frames);
  auto measured = measure_segment(request.out / "screen-000.mp4");
  ASSERT_TRUE(measured);
  EXPECT_GE(measured->end_us, int64_t(meta->frames) * 100'000);
  EXPECT_LE(measured->end_us, meta->duration_us);
  EXPECT_EQ(state->now.load() / 10, meta->duration_us);
  auto loaded = load_recording(request.out);
  ASSERT_TRUE(loaded);
  std::vector<int64_t> marks;
  for (const auto& e : loaded->events)
    if (e.is<Event::Pause>() || e.is<Event::Resume>()) marks.push_back(e.t());
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_NEAR(double(marks[1] - marks[0]), 0, 100'000); // the pause takes no media time
}

TEST(Recorder, BothConversionsCarryTheLastPictureIntoEverySegment) {
  testenv::Display display(320, 240);
  ASSERT_TRUE(display.ok());
  fixture::XClient x;
  x.fill_root(0x3366cc); // a screen that never changes
  auto device = platform::gpu_description();
  ASSERT_TRUE(device) << device.error().line();
  // A GPU that draws on the processor is passed over unless asked for.
  const std::string by_default = platform::software_renderer(*device) ? "(CPU)" : "(GPU)";
  struct Case {
    const char* name;
    const char* cpu;
    const char* gpu;
    std::string path;
  } cases[] = {{"default", nullptr, nullptr, by_default},
               {"GPU asked for", nullptr, "1", "(GPU)"},
               {"TAVLIO_CPU wins", "", "1", "(CPU)"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testenv::TempDir dir;
    testenv::ScopedEnv segments("TAVLIO_SEGMENT_SECONDS", "1");
    testenv::ScopedEnv cpu("TAVLIO_CPU", c.cpu ? std::optional<std::string>(c.cpu) : std::nullopt);
    testenv::ScopedEnv gpu("TAVLIO_GPU", c.gpu ? std::optional<std::string>(c.gpu) : std::nullopt);
    testenv::LogCapture lines("tavlio::record");
    RecordRequest request;
    request.out = dir / "still.tavlio";
    request.seconds = 1.2;
    request.fps = 10;
    auto state = std::make_shared<RecorderState>();
    auto meta = run_recording(request, state);
    ASSERT_TRUE(meta) << meta.error().line();
    EXPECT_NE(lines.text().find("recording monitor 0 at 320x240 10 fps " + c.path), std::string::npos)
        << lines.text();
    EXPECT_EQ(meta->fresh_frames, 1u);
    EXPECT_EQ(meta->frames + state->skipped_slots.load(), 12u);
    ASSERT_EQ(meta->segments.size(), 2u);
    // The later segments got no new picture, yet every slot of theirs shows
    // the screen.
    for (const auto& s : meta->segments) {
      auto colours = middle_colours(request.out / s.file, 320, 240);
      // A repeat is the picture before lasting longer: a segment holds its
      // first slot and its last, and lasts through every slot between.
      EXPECT_EQ(colours.size(), std::min<uint64_t>(s.frames, 2)) << s.file;
      auto measured = measure_segment(request.out / s.file);
      ASSERT_TRUE(measured) << s.file;
      EXPECT_GE(measured->end_us, int64_t(s.frames) * 100'000) << s.file;
      for (const auto& rgb : colours) {
        EXPECT_NEAR(rgb[0], 0x33, 6) << s.file;
        EXPECT_NEAR(rgb[1], 0x66, 6) << s.file;
        EXPECT_NEAR(rgb[2], 0xcc, 6) << s.file;
      }
    }
  }
}

// A recorder behind near the end skips slots up to the asked length and no
// further: the recording is as long as asked, every slot of it counted once.
TEST(Recorder, SlotsSkippedAtTheEndStayWithinTheAskedLength) {
  testenv::Display display(320, 240);
  ASSERT_TRUE(display.ok());
  testenv::TempDir dir;
  RecordRequest request;
  request.out = dir / "late.tavlio";
  request.seconds = 1.2;
  request.fps = 10;
  auto state = std::make_shared<RecorderState>();
  auto recorder = Recorder::open(request, state);
  ASSERT_TRUE(recorder) << recorder.error().line();
  bool pushed = false;
  while (recorder->step())
    if (!pushed && state->now.load() >= 10'000'000) {
      // Half a second behind two slots before the end.
      state->start -= 5'000'000;
      pushed = true;
    }
  ASSERT_TRUE(pushed);
  auto meta = recorder->finish();
  ASSERT_TRUE(meta) << meta.error().line();
  EXPECT_EQ(meta->duration_us, 1'200'000);
  EXPECT_EQ(meta->frames + state->skipped_slots.load(), 12u);
  EXPECT_GE(state->skipped_slots.load(), 1u);
}

TEST(Recorder, ASoundServerThatDiesEndsOnlyItsTrack) {
  testenv::Display display(320, 240);
  ASSERT_TRUE(display.ok());
  testenv::Sound sound;
  ASSERT_TRUE(sound.ok());
  testenv::TempDir dir;
  // The server is killed once the computer's sound has written something,
  // and the recording stopped half a second of media time later. A loaded
  // machine (a sanitizer build) can keep the test's own server from
  // answering within the recorder's answer time: the source then gives up
  // at the start, which is not what this test is about, so that recording
  // is stopped and another one made.
  std::optional<Meta> meta;
  RecordRequest request;
  int64_t killed_at = 0;
  for (int attempt = 0; attempt < 5 && !meta; ++attempt) {
    request = RecordRequest();
    request.out = dir / ("sound-" + std::to_string(attempt) + ".tavlio");
    request.fps = 10;
    request.system_audio = true;
    request.mic = true;
    request.mic_device = "no_such_microphone";
    auto state = std::make_shared<RecorderState>();
    const fs::path system_wav = request.out / "system.wav";
    bool gave_up = false;
    std::thread killer([&] {
      testenv::wait_until([&] {
        std::error_code ec;
        gave_up = (state->sound_failed.load() & RecorderState::kSoundSystem) != 0;
        return gave_up || (state->now.load() >= 8'000'000 && fs::file_size(system_wav, ec) > 44 && !ec);
      });
      if (!gave_up) {
        killed_at = state->now.load();
        sound.kill();
        testenv::wait_until([&] { return state->now.load() >= killed_at + 5'000'000; });
      }
      state->stop = true;
    });
    auto recorded = run_recording(request, state);
    killer.join();
    ASSERT_TRUE(recorded) << recorded.error().line();
    if (!gave_up) meta = *recorded;
  }
  ASSERT_TRUE(meta) << "the test's sound server never answered in time";
  // The picture went on after the server died.
  EXPECT_GE(meta->duration_us, (killed_at + 5'000'000) / 10);
  // The microphone that does not exist has no track; the computer's sound
  // keeps what it captured, padded to the video's length.
  ASSERT_EQ(meta->audio.size(), 1u);
  EXPECT_EQ(meta->audio[0].file, "system.wav");
  EXPECT_EQ(meta->audio[0].frames, uint64_t(meta->duration_us) * meta->audio[0].rate / 1'000'000);
  EXPECT_FALSE(fs::exists(request.out / "mic.wav"));
}

// A server that stops answering (SIGSTOP) ends its tracks with a warning
// while the recording goes on; one frozen from the start is given up on, and
// a stop meanwhile is seen at once.
// A sound source that gives up at the start is said while the recording
// runs (the bar and the command line show it then), and only once.
TEST(Recorder, ASoundSourceThatGivesUpIsSaidAtOnce) {
  testenv::Display display(320, 240);
  ASSERT_TRUE(display.ok());
  testenv::TempDir dir;
  testenv::LogCapture lines("tavlio::record");
  CaptureBodies bodies;
  bodies.audio = [](const fs::path&, std::optional<std::string>, std::shared_ptr<RecorderState>,
                    platform::AudioSource) -> base::Result<std::optional<platform::CapturedAudio>> {
    return base::fail("connect to the sound server: it does not answer");
  };
  RecordRequest request;
  request.out = dir / "quiet.tavlio";
  request.seconds = 5;
  request.fps = 10;
  request.system_audio = true;
  auto state = std::make_shared<RecorderState>();
  auto recorder = Recorder::open(request, state, bodies);
  ASSERT_TRUE(recorder) << recorder.error().line();
  while (state->sound_failed.load() == 0 && recorder->step()) {
  }
  EXPECT_EQ(state->sound_failed.load(), RecorderState::kSoundSystem);
  EXPECT_LT(state->now.load(), 50'000'000) << "said only at the end";
  state->stop = true;
  auto meta = recorder->finish();
  ASSERT_TRUE(meta) << meta.error().line();
  EXPECT_TRUE(meta->audio.empty());
  const std::string log = lines.text();
  EXPECT_NE(log.find("system.wav: no sound: connect to the sound server: it does not answer"),
            std::string::npos)
      << log;
  EXPECT_EQ(log.find("it does not answer"), log.rfind("it does not answer")) << log;
}

TEST(Recorder, AFrozenSoundServerNeitherHangsNorEndsTheRecording) {
  testenv::Display display(320, 240);
  ASSERT_TRUE(display.ok());
  testenv::Sound sound;
  ASSERT_TRUE(sound.ok());
  testenv::TempDir dir;
  struct Case {
    const char* name;
    int64_t freeze_at; // media time, 100 ns; -1: before the recording
    int64_t stop_at;   // media time at which another thread stops it; 0: once both tracks have ended
  };
  const Case cases[] = {
      {"frozen while recording", 8'000'000, 0},
      {"frozen from the start", -1, 10'000'000},
  };
  const std::string ended_system = "System: capture ended: the sound server stopped answering";
  const std::string ended_mic = "Mic: capture ended: the sound server stopped answering";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testenv::LogCapture audio_lines("tavlio::platform::audio");
    testenv::LogCapture record_lines("tavlio::record");
    if (c.freeze_at < 0) sound.freeze();
    RecordRequest request;
    request.out = dir / (std::string(c.name) + ".tavlio");
    request.fps = 10;
    request.system_audio = true;
    request.mic = true;
    auto state = std::make_shared<RecorderState>();
    // A loaded machine can take a while to deliver the first packets: the
    // server freezes once both files hold sound, and the recording stops
    // once both tracks have said they ended, so each step waits for a state.
    auto has_sound = [&](const char* file) {
      std::error_code ec;
      return fs::file_size(request.out / file, ec) > 44 && !ec;
    };
    std::atomic<bool> done = false;
    int64_t frozen_at = 0;
    std::thread other([&] {
      if (c.freeze_at >= 0) {
        while (!done &&
               (state->now.load() < c.freeze_at || !has_sound("mic.wav") || !has_sound("system.wav")))
          fixture::sleep_ms(5);
        frozen_at = state->now.load();
        sound.freeze();
      }
      while (!done && c.stop_at > 0 && state->now.load() < c.stop_at)
        fixture::sleep_ms(5);
      while (!done && c.stop_at == 0 &&
             (audio_lines.text().find(ended_system) == std::string::npos ||
              audio_lines.text().find(ended_mic) == std::string::npos))
        fixture::sleep_ms(5);
      state->stop = true;
    });
    auto recording = std::async(std::launch::async, [&] { return run_recording(request, state); });
    const bool ended =
        recording.wait_for(std::chrono::duration<double>(testenv::kHangSeconds)) == std::future_status::ready;
    done = true;
    sound.resume(); // lets a hung recorder go, so that the test ends either way
    other.join();
    ASSERT_TRUE(ended) << "the recorder hung on a frozen sound server";
    auto meta = recording.get();
    ASSERT_TRUE(meta) << meta.error().line();
    if (c.freeze_at >= 0) {
      // The picture went on after the freeze until the stop.
      EXPECT_GT(meta->duration_us, frozen_at / 10);
      // Both tracks keep what came before the freeze, padded to the end.
      ASSERT_EQ(meta->audio.size(), 2u);
      for (const AudioTrack& track : meta->audio)
        EXPECT_EQ(track.frames, uint64_t(meta->duration_us) * track.rate / 1'000'000) << track.file;
      EXPECT_NE(audio_lines.text().find(ended_system), std::string::npos) << audio_lines.text();
      EXPECT_NE(audio_lines.text().find(ended_mic), std::string::npos) << audio_lines.text();
    } else {
      EXPECT_GE(meta->duration_us, 1'000'000);
      EXPECT_TRUE(meta->audio.empty());
      EXPECT_NE(record_lines.text().find("system.wav: "), std::string::npos) << record_lines.text();
      EXPECT_NE(record_lines.text().find("mic.wav: "), std::string::npos) << record_lines.text();
    }
  }
}

// Both sound sources connect at once in every recording; the client
// library's set-up must never leave the process with its own private umask.
TEST(Recorder, EveryFileHonoursTheUmaskWithBothSoundSources) {
  testenv::Display display(320, 240);
  ASSERT_TRUE(display.ok());
  testenv::Sound sound;
  ASSERT_TRUE(sound.ok());
  testenv::TempDir dir;
  const mode_t before = ::umask(022);
  int with_both = 0;
  for (int i = 0; i < 20; ++i) {
    RecordRequest request;
    request.out = dir / fmt::format("r{}.tavlio", i);
    request.seconds = 0.3;
    request.fps = 10;
    request.system_audio = true;
    request.mic = true;
    auto state = std::make_shared<RecorderState>();
    auto meta = run_recording(request, state);
    ASSERT_TRUE(meta) << meta.error().line();
    // A source that delivered nothing in 0.3 s (a loaded machine) leaves no
    // file; the sound files must still be checked at least once.
    if (meta->audio.size() == 2) ++with_both;
    for (const auto& entry : fs::recursive_directory_iterator(request.out)) {
      const fs::perms p = entry.status().permissions();
      EXPECT_NE(p & fs::perms::group_read, fs::perms::none) << entry.path();
      EXPECT_NE(p & fs::perms::others_read, fs::perms::none) << entry.path();
    }
    const mode_t now = ::umask(022);
    ASSERT_EQ(now, mode_t(022)) << "after recording " << i;
  }
  ::umask(before);
  EXPECT_GT(with_both, 0);
}

TEST(Recorder, AMissingCameraIsAWarningNotAFailure) {
  testenv::Display display(320, 240);
  ASSERT_TRUE(display.ok());
  testenv::TempDir dir;
  RecordRequest request;
  request.out = dir / "cam.tavlio";
  request.seconds = 1;
  request.fps = 5;
  request.camera = 0;
  auto state = std::make_shared<RecorderState>();
  auto meta = run_recording(request, state);
  ASSERT_TRUE(meta) << meta.error().line();
  EXPECT_FALSE(meta->webcam);
  // Every slot is written but those a starved machine made the recorder skip.
  EXPECT_EQ(meta->frames + state->skipped_slots.load(), 5u);
  // A screen that never changes: one fresh picture, the rest repeated.
  EXPECT_EQ(meta->fresh_frames, 1u);
  // The picture and the repeat at the last slot, which ends the file there.
  EXPECT_EQ(probe_frames(request.out / "screen-000.mp4"), 2u);
}

TEST(Recorder, WithoutAScreenItFailsAtOnce) {
  testenv::TempDir dir;
  RecordRequest request;
  request.out = dir / "none.tavlio";
  request.seconds = 5;
  {
    testenv::ScopedEnv no_display("DISPLAY", std::nullopt);
    auto meta = run_recording(request, std::make_shared<RecorderState>());
    ASSERT_FALSE(meta);
    EXPECT_EQ(meta.error().line(), "cannot open the X display (DISPLAY is not set)");
  }
  // The X server going away mid-recording ends it with an error, no hang.
  testenv::Display display(320, 240);
  ASSERT_TRUE(display.ok());
  request.seconds.reset();
  auto state = std::make_shared<RecorderState>();
  std::thread killer([&] {
    // Kill the server only once the recording runs, however slow the start.
    for (int i = 0; i < 1000 && state->now.load() < 2'000'000; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    display.kill();
  });
  auto meta = run_recording(request, state);
  killer.join();
  ASSERT_FALSE(meta);
  EXPECT_EQ(meta.error().line(), "the X server connection was lost");
}

TEST(Recorder, NoMonitorOfThatNumber) {
  testenv::Display display(320, 240);
  ASSERT_TRUE(display.ok());
  testenv::TempDir dir;
  // One past the list, and one that a 32-bit index would have wrapped to 0.
  for (uint64_t monitor : {uint64_t(1), uint64_t(1) << 32}) {
    RecordRequest request;
    request.out = dir / "x.tavlio";
    request.monitor = monitor;
    auto meta = run_recording(request, std::make_shared<RecorderState>());
    ASSERT_FALSE(meta);
    EXPECT_EQ(meta.error().line(), fmt::format("no monitor #{}", monitor));
  }
}

TEST(Microphones, ListedWithoutSinkMonitors) {
  testenv::Sound sound;
  ASSERT_TRUE(sound.ok());
  ASSERT_EQ(testenv::run({"pactl", "load-module", "module-null-source", "source_name=test_mic"}).status, 0);
  auto mics = platform::list_microphones();
  ASSERT_EQ(mics.size(), 1u);
  EXPECT_EQ(mics[0].id, "test_mic");
  sound.kill();
  EXPECT_TRUE(platform::list_microphones().empty());
}

TEST(Recorder, AFailingInputThreadEndsTheRecordingOnceEveryFileIsComplete) {
  testenv::Display display(320, 240);
  ASSERT_TRUE(display.ok());
  testenv::Sound sound;
  ASSERT_TRUE(sound.ok());
  testenv::TempDir dir;
  testenv::ScopedEnv segments("TAVLIO_SEGMENT_SECONDS", "1");
  ChangingScreen screen;
  RecordRequest request;
  request.out = dir / "failed.tavlio";
  request.seconds = 60;
  request.fps = 10;
  request.system_audio = true;
  auto state = std::make_shared<RecorderState>();
  CaptureBodies bodies;
  bodies.input = [](const fs::path&, std::shared_ptr<std::atomic<uint64_t>>,
                    std::shared_ptr<RecorderState> state) -> platform::InputCapture {
    while (state->now.load() < 15'000'000)
      fixture::sleep_ms(5);
    throw std::runtime_error("lost the X connection");
  };
  auto recorder = Recorder::open(request, state, bodies);
  ASSERT_TRUE(recorder) << recorder.error().line();
  recorder->run();
  auto meta = recorder->finish();
  ASSERT_FALSE(meta);
  EXPECT_EQ(meta.error().line(), "input thread panicked");
  // The failure ended the recording at once, not at its limit.
  EXPECT_LT(state->now.load(), 40'000'000);
  EXPECT_TRUE(state->stop.load());
  // Both segments are complete files and the sound file's header holds its
  // final length: the sound thread finished before the error came back.
  for (const char* segment : {"screen-000.mp4", "screen-001.mp4"})
    EXPECT_GT(probe_frames(request.out / segment), 0u) << segment;
  auto wav = WavFile::open(request.out / "system.wav");
  ASSERT_TRUE(wav) << wav.error().line();
  EXPECT_EQ(wav->frames, uint64_t(state->end.load() * wav->rate / 10'000'000));
}

TEST(Recorder, ThreadsOfOptionalPartsThatThrowCostOnlyTheirTracks) {
  testenv::Display display(320, 240);
  ASSERT_TRUE(display.ok());
  testenv::TempDir dir;
  testenv::LogCapture lines("tavlio::record");
  RecordRequest request;
  request.out = dir / "optional.tavlio";
  request.seconds = 1;
  request.fps = 5;
  request.system_audio = true;
  request.mic = true;
  request.camera = 0;
  CaptureBodies bodies;
  bodies.audio = [](const fs::path&, std::optional<std::string>, std::shared_ptr<RecorderState> state,
                    platform::AudioSource source) -> base::Result<std::optional<platform::CapturedAudio>> {
    if (source == platform::AudioSource::Mic) throw std::bad_alloc();
    while (!state->stop.load())
      fixture::sleep_ms(5);
    return platform::CapturedAudio{48000, 48000, 2};
  };
  bodies.camera = [](const fs::path&, std::shared_ptr<RecorderState>,
                     uint32_t) -> base::Result<std::optional<WebcamTrack>> {
    throw std::runtime_error("V4L2");
  };
  auto recorder = Recorder::open(request, std::make_shared<RecorderState>(), bodies);
  ASSERT_TRUE(recorder) << recorder.error().line();
  recorder->run();
  auto meta = recorder->finish();
  ASSERT_TRUE(meta) << meta.error().line();
  ASSERT_EQ(meta->audio.size(), 1u);
  EXPECT_EQ(meta->audio[0], (AudioTrack{"system.wav", 48000, 2, 48000}));
  EXPECT_FALSE(meta->webcam);
  const std::string log = lines.text();
  EXPECT_NE(log.find("mic.wav: not enough memory"), std::string::npos) << log;
  EXPECT_NE(log.find("webcam: thread panicked"), std::string::npos) << log;
  EXPECT_FALSE(recorder->finish()); // only once
}

TEST(Recorder, ACallerDrivesTheSlotLoopAndADroppedRecorderStillJoinsEverything) {
  testenv::Display display(320, 240);
  ASSERT_TRUE(display.ok());
  testenv::TempDir dir;
  std::atomic<int> sound_ended{0};
  CaptureBodies bodies;
  bodies.audio = [&](const fs::path&, std::optional<std::string>, std::shared_ptr<RecorderState> state,
                     platform::AudioSource) -> base::Result<std::optional<platform::CapturedAudio>> {
    int64_t end = wait_for_end(*state);
    fixture::sleep_ms(50); // a slow finish must still be waited for
    ++sound_ended;
    return platform::CapturedAudio{uint64_t(end * 48000 / 10'000'000), 48000, 2};
  };
  RecordRequest request;
  request.fps = 10;
  request.system_audio = true;

  // Driven step by step, stopped from outside, then collected.
  request.out = dir / "driven.tavlio";
  auto state = std::make_shared<RecorderState>();
  auto recorder = Recorder::open(request, state, bodies);
  ASSERT_TRUE(recorder) << recorder.error().line();
  uint64_t steps = 0;
  while (state->now.load() < 5'000'000) {
    ASSERT_TRUE(recorder->step());
    ++steps;
  }
  state->stop = true;
  EXPECT_FALSE(recorder->step());
  EXPECT_FALSE(recorder->step()); // stays over
  auto meta = recorder->finish();
  ASSERT_TRUE(meta) << meta.error().line();
  EXPECT_GE(steps, meta->frames);
  EXPECT_EQ(meta->duration_us, state->end.load() / 10);
  ASSERT_EQ(meta->audio.size(), 1u);
  EXPECT_EQ(meta->audio[0].frames, uint64_t(state->end.load() * 48000 / 10'000'000));
  EXPECT_EQ(sound_ended.load(), 1);

  // Dropped half way: the destructor stops, joins and completes the folder.
  request.out = dir / "dropped.tavlio";
  state = std::make_shared<RecorderState>();
  {
    auto dropped = Recorder::open(request, state, bodies);
    ASSERT_TRUE(dropped) << dropped.error().line();
    while (state->now.load() < 5'000'000)
      ASSERT_TRUE(dropped->step());
  }
  EXPECT_TRUE(state->stop.load());
  EXPECT_EQ(sound_ended.load(), 2);
  EXPECT_GT(probe_frames(request.out / "screen-000.mp4"), 0u);
  auto loaded = load_recording(request.out);
  ASSERT_TRUE(loaded) << loaded.error().line();
  EXPECT_TRUE(loaded->meta.complete);
}
