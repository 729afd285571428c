/*
 * Tests the recorder at two levels: small helpers are checked with fixed inputs, then
 * run_recording is run against a temporary X display and, where sound matters, a temporary sound
 * server. run_recording blocks the test thread, so helper threads share its RecorderState, poll
 * now until a chosen media time, and then pause, stop, send input or kill a server. Results are
 * checked in the returned meta, in the files read back from disk and by counting decoded frames
 * with ffprobe. Media times in the state count 100 ns units, while the saved meta and events use
 * microseconds. The crash test starts this same program again as a recorder that can be killed.
 */
#include <gtest/gtest.h>

#include "fileio.h"
#include "model/meta.h"
#include "model/recording.h"
#include "platform/audio.h"
#include "platform/camera.h"
#include "record.h"
#include "testenv.h"
#include "wav.h"
// X11 last: its macros clash with other headers.
#include "xfixture.h"

#include <cmath>
#include <csignal>
#include <cstdlib>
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
  // _Exit ends the child without returning to static initialization or running exit handlers, so
  // main and the test runner never start in it. Status 3 marks a recording that ended with an
  // error.
  std::_Exit(meta ? 0 : 3);
}
// Initializing this constant is what runs the hook before main. Without the variable in the
// environment it just becomes 0 and the tests go on as usual.
const int child_mode = record_child_if_asked();

// Decodes the whole video stream to count its frames instead of trusting the container's own
// count. A file ffprobe cannot read gives 0, which then fails the comparison with the frame count
// in the meta.
uint64_t probe_frames(const fs::path& file) {
  auto r = testenv::run({"ffprobe", "-v", "error", "-count_frames", "-select_streams", "v:0", "-show_entries",
                         "stream=nb_read_frames", "-of", "csv=p=0", file.string()});
  if (r.status != 0) return 0;
  return std::strtoull(r.out.c_str(), nullptr, 10);
}

// A screen that keeps changing, as a user's would.
struct ChangingScreen {
  std::atomic<bool> stop{false};
  std::thread thread;
  ChangingScreen() {
    thread = std::thread([this] {
      // The client is created inside the thread, so the connection is used by this thread alone.
      fixture::XClient x;
      // Each step adds 16 to every colour channel, and the mask drops what overflows 24 bits. At
      // one fill per 30 ms or so, a 100 ms frame slot at 10 fps normally sees about three changes.
      for (unsigned long c = 0; !stop; c += 0x101010) {
        x.fill_root(c & 0xffffff);
        fixture::sleep_ms(30);
      }
    });
  }
  // Tests declare this object after the Display, so it is destroyed first and the thread finishes
  // while the server still runs. The join is required: destroying a joinable std::thread
  // terminates the program.
  ~ChangingScreen() {
    stop = true;
    thread.join();
  }
};

// Root mean square, summed in double to keep precision over many samples. The empty case returns 0
// because 0/0 would give NaN, which fails every comparison.
double rms(const std::vector<float>& samples) {
  double sum = 0;
  for (float s : samples)
    sum += double(s) * s;
  return samples.empty() ? 0 : std::sqrt(sum / samples.size());
}

} // namespace

TEST(RecorderSteps, ClampsLimitsAndPieceLengths) {
  EXPECT_EQ(clamp_fps(0), 1u);
  EXPECT_EQ(clamp_fps(240), 120u);
  // Durations are in 100 ns units and round down: 10'000'000 / 30 is 333'333.3 and 10'000'000 / 24
  // is 416'666.7.
  EXPECT_EQ(frame_duration(30), 333'333u);
  EXPECT_EQ(frame_duration(24), 416'666u);
  EXPECT_EQ(time_limit(2), 20'000'000);
  // NaN and huge values need their own handling, since converting a double that does not fit into
  // int64_t is undefined behaviour.
  EXPECT_EQ(time_limit(std::nan("")), 0);
  EXPECT_EQ(time_limit(1e300), std::numeric_limits<int64_t>::max());
  // Text that is not wholly a number, or does not fit in 64 bits, falls back to 60 seconds. A
  // valid number below 1 is raised to 1 instead.
  struct Case {
    const char* text;
    int64_t seconds;
  } cases[] = {{nullptr, 60}, {"", 60},  {"abc", 60}, {"10s", 60}, {"+", 60}, {"99999999999999999999", 60},
               {"0", 1},      {"-5", 1}, {"+10", 10}, {"1", 1}};
  for (const auto& c : cases)
    EXPECT_EQ(piece_length(c.text), c.seconds * 10'000'000) << (c.text ? c.text : "unset");
  // This is the largest value that still parses, so it is not replaced by 60. Multiplying it by
  // 10'000'000 would overflow, so the result stays at the maximum.
  EXPECT_EQ(piece_length("9223372036854775807"), std::numeric_limits<int64_t>::max());
  // Three digits are a minimum width, not a limit: 7 is padded, 1234 is kept whole.
  EXPECT_EQ(segment_file_name(7), "screen-007.mp4");
  EXPECT_EQ(segment_file_name(1234), "screen-1234.mp4");
}

TEST(RecorderState, PausesAreLeftOutOfMediaTimeForEveryThread) {
  RecorderState s;
  s.start = recorder_clock();
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  s.pause = true;
  int64_t at_pause = media_now(s);
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(media_now(s), at_pause); // stands still while paused
  s.pause = false;
  // Any thread taking a time right after the resume leaves the pause out,
  // before the recorder's loop has run.
  int64_t after = media_now(s);
  EXPECT_GE(after, at_pause);
  // The bound is 200'000 units, or 20 ms. Had the 100 ms pause leaked into media time, the
  // difference would be at least 1'000'000.
  EXPECT_LT(after - at_pause, 20'000 * 10);
  // The pause is already booked here, at 1'000'000 units or more, although no recorder loop runs
  // in this test.
  EXPECT_GE(s.paused.load(), 100 * 10'000);
}

TEST(RecorderState, LevelsKeepTheirPeakUntilTaken) {
  RecorderState s;
  raise_level(s.levels[0], 0.25f);
  raise_level(s.levels[0], 0.5f);
  raise_level(s.levels[0], 0.125f);
  // A NaN must not replace the peak held so far.
  raise_level(s.levels[0], std::nanf(""));
  // Taking a level also resets it, so the second call returns 0.
  EXPECT_EQ(take_level(s.levels[0]), 0.5f);
  EXPECT_EQ(take_level(s.levels[0]), 0.0f);
}

TEST(SoundPlacement, PacketsGoWhereTheyBelongOnTheMediaClock) {
  using platform::place_packet;
  // 48 kHz stereo float: 8 bytes a frame.
  EXPECT_EQ(place_packet(-10'000, 0, 48000, 8, 8 * 480).skip_bytes, 48u * 8); // 1 ms before 0
  // 100 ms before 0 is 4800 frames, or 38'400 bytes, but the packet holds only 800, so the skip is
  // capped at the packet's size.
  EXPECT_EQ(place_packet(-1'000'000, 0, 48000, 8, 800).skip_bytes, 800u);     // wholly before 0
  // 500'000 units are 50 ms, and 48'000 frames a second make that 2400 frames of silence.
  EXPECT_EQ(place_packet(500'000, 0, 48000, 8, 8).silence_frames, 2400u);     // 50 ms gap filled
  EXPECT_EQ(place_packet(100'000, 0, 48000, 8, 8).silence_frames, 0u);        // 10 ms: not
  // The second argument is the frames already written: 9600 is 200 ms, so a packet due at 10 ms is
  // behind the track's end and follows directly, without silence.
  EXPECT_EQ(place_packet(100'000, 9600, 48000, 8, 8).silence_frames, 0u);     // early: at once
  // The peak goes by absolute value, so -0.5 wins, and NaN is passed over.
  EXPECT_EQ(platform::peak_of(std::vector<float>{0.1f, -0.5f, std::nanf(""), 0.2f}), 0.5f);
}

TEST(Recorder, ThreeSecondsInOneSecondPieces) {
  testenv::Display display(320, 240);
  ASSERT_TRUE(display.ok());
  testenv::Sound sound;
  ASSERT_TRUE(sound.ok());
  testenv::TempDir dir;
  // Must be set before run_recording starts; it gives three pieces in a three-second recording.
  testenv::ScopedEnv pieces("TAVLIO_SEGMENT_SECONDS", "1");
  // A tone into the null sink: the computer's sound.
  ASSERT_EQ(testenv::run({"sox", "-n", "-r", "48000", "-c", "2", (dir / "tone.wav").string(), "synth", "10",
                          "sine", "440", "vol", "0.5"})
                .status,
            0);
  testenv::Background tone({"paplay", "-d", "tavlio_sink", (dir / "tone.wav").string()});
  // Waits until the server lists the player's stream, so that the tone is already there when
  // recording begins. The ten-second tone then outlasts the recording.
  for (int i = 0; i < 200 && testenv::run({"pactl", "list", "short", "sink-inputs"}).out.empty(); ++i)
    fixture::sleep_ms(10);
  ChangingScreen screen;
  auto state = std::make_shared<RecorderState>();
  std::thread user([state] {
    fixture::XClient x;
    // 12'000'000 units are 1.2 s of media time, which puts the click inside the window of 1 to 2.5
    // s checked below.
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
  // Join before the first ASSERT: a failing ASSERT returns from the test, and leaving with a
  // joinable thread would terminate the program.
  user.join();
  ASSERT_TRUE(meta) << meta.error().line();

  EXPECT_TRUE(meta->complete);
  EXPECT_EQ(meta->width, 320u);
  EXPECT_EQ(meta->fps, 10u);
  EXPECT_EQ(meta->duration_us, 3'000'000);
  // An ASSERT, because the loop below indexes three segments.
  ASSERT_EQ(meta->segments.size(), 3u);
  uint64_t total = 0;
  for (size_t i = 0; i < 3; ++i) {
    const auto& s = meta->segments[i];
    EXPECT_EQ(s.file, segment_file_name(i));
    EXPECT_EQ(s.start_us, int64_t(i) * 1'000'000);
    EXPECT_LE(s.frames, 10u);
    EXPECT_GE(s.frames, 8u); // a loaded machine may skip a slot, never more
    EXPECT_EQ(probe_frames(request.out / s.file), s.frames) << s.file;
    total += s.frames;
  }
  EXPECT_EQ(meta->frames, total);
  // The screen changes faster than the frame rate, so many of the 30 or so frames must be new
  // pictures and not repeats.
  EXPECT_GT(meta->fresh_frames, 10u);
  EXPECT_FALSE(fs::exists(request.out / "screen-003.mp4")); // the prepared piece is gone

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
  EXPECT_GT(rms(samples), 0.5 * 0.5 / std::sqrt(2.0));
  // A sine of amplitude 0.5 has an RMS of 0.5 / sqrt(2), about 0.354, so the accepted band runs
  // from about 0.177 to 0.424.
  EXPECT_LT(rms(samples), 1.2 * 0.5 / std::sqrt(2.0));

  bool down = false, shortcut = false;
  for (const auto& e : loaded->events) {
    if (auto d = e.as<Event::Down>()) down |= d->t > 1'000'000 && d->t < 2'500'000;
    if (auto s = e.as<Event::Shortcut>()) shortcut |= s->keys == "Ctrl+S";
  }
  EXPECT_TRUE(down);
  EXPECT_TRUE(shortcut);
}

TEST(Recorder, KilledInTheThirdPieceLeavesEveryFinishedPiecePlayable) {
  testenv::Display display(320, 240);
  ASSERT_TRUE(display.ok());
  testenv::Sound sound;
  ASSERT_TRUE(sound.ok());
  testenv::TempDir dir;
  ChangingScreen screen;
  fs::path out = dir / "crash.tavlio";
  // The link resolves to the running test binary, so the child is the same build with the same
  // hook.
  std::string self = fs::read_symlink("/proc/self/exe");
  testenv::Background child;
  {
    // Both variables are set only while the child is started, which inherits them. Later tests in
    // this process see the old environment again.
    testenv::ScopedEnv into("TAVLIO_TEST_RECORD_INTO", out.string());
    testenv::ScopedEnv pieces("TAVLIO_SEGMENT_SECONDS", "1");
    // The filter excludes every test, so a child that got past the hook would run nothing instead
    // of starting this test again.
    child = testenv::Background({self, "--gtest_filter=-*"}, dir / "child.log");
  }
  // Into the third piece: two pieces finished.
  for (int i = 0; i < 200; ++i) {
    fixture::sleep_ms(25);
    // The file may not exist yet on early rounds; a failed read just leads to another try, for at
    // least 5 s in all.
    auto meta = base::read_file(out / "meta.json");
    if (meta && meta->find("screen-001.mp4") != std::string::npos) break;
  }
  // Lets the child get some way into the third piece, so the kill hits an unfinished one.
  fixture::sleep_ms(300);
  // SIGKILL cannot be caught, so the child gets no chance to finish its files.
  child.stop(SIGKILL);

  auto loaded = load_recording(out);
  ASSERT_TRUE(loaded) << loaded.error().line();
  EXPECT_FALSE(loaded->meta.complete);
  // At least two, because a third piece may have been completed before the kill on a slow machine.
  ASSERT_GE(loaded->meta.segments.size(), 2u);
  uint64_t total = 0;
  for (const auto& s : loaded->meta.segments) {
    EXPECT_EQ(probe_frames(out / s.file), s.frames) << s.file;
    total += s.frames;
  }
  EXPECT_EQ(loaded->meta.frames, total);
  EXPECT_GT(loaded->meta.duration_us, 1'900'000);
  // The events of the first seconds were written as the recording ran.
  EXPECT_TRUE(fs::exists(out / "events.jsonl"));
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
    // Media time stands still during the pause, so this point comes about one second after the
    // resume, some three seconds of real time into the recording.
    wait_for_media(20'000'000);
    state->stop = true;
  });
  auto meta = run_recording(request, state);
  caller.join();
  ASSERT_TRUE(meta) << meta.error().line();
  // About two seconds of media time: the pause left no gap.
  EXPECT_NEAR(double(meta->duration_us), 2'000'000, 150'000);
  // One frame per 100'000 µs slot at 10 fps, rounded down: 2'050'000 µs would mean 20 frames.
  EXPECT_EQ(meta->frames, uint64_t(meta->duration_us / 100'000));
  EXPECT_EQ(probe_frames(request.out / "screen-000.mp4"), meta->frames);
  // Dividing by 10 turns 100 ns units into microseconds. The final clock must agree exactly with
  // the saved duration.
  EXPECT_EQ(state->now.load() / 10, meta->duration_us);
  auto loaded = load_recording(request.out);
  ASSERT_TRUE(loaded);
  std::vector<int64_t> marks;
  for (const auto& e : loaded->events)
    if (e.is<Event::Pause>() || e.is<Event::Resume>()) marks.push_back(e.t());
  ASSERT_EQ(marks.size(), 2u);
  EXPECT_NEAR(double(marks[1] - marks[0]), 0, 100'000); // the pause takes no media time
}

TEST(Recorder, ASoundServerThatDiesEndsOnlyItsTrack) {
  testenv::Display display(320, 240);
  ASSERT_TRUE(display.ok());
  testenv::Sound sound;
  ASSERT_TRUE(sound.ok());
  testenv::TempDir dir;
  RecordRequest request;
  request.out = dir / "sound.tavlio";
  request.seconds = 2;
  request.fps = 10;
  request.system_audio = true;
  request.mic = true;
  request.mic_device = "no_such_microphone";
  auto state = std::make_shared<RecorderState>();
  std::thread killer([&] {
    while (state->now.load() < 8'000'000)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    // The server dies at about 0.8 s of a 2 s recording, so the rest of the system track can only
    // be padding.
    sound.kill();
  });
  auto meta = run_recording(request, state);
  killer.join();
  ASSERT_TRUE(meta) << meta.error().line();
  EXPECT_EQ(meta->duration_us, 2'000'000);
  // The microphone that does not exist has no track; the computer's sound
  // keeps what it captured, padded to the video's length.
  ASSERT_EQ(meta->audio.size(), 1u);
  EXPECT_EQ(meta->audio[0].file, "system.wav");
  EXPECT_EQ(meta->audio[0].frames, uint64_t(2 * meta->audio[0].rate));
  EXPECT_FALSE(fs::exists(request.out / "mic.wav"));
}

TEST(Recorder, AMissingCameraIsAWarningNotAFailure) {
  testenv::Display display(320, 240);
  ASSERT_TRUE(display.ok());
  testenv::TempDir dir;
  RecordRequest request;
  request.out = dir / "cam.tavlio";
  request.seconds = 1;
  request.fps = 5;
  // The test expects no webcam in the result, so it needs a machine without a camera at index 0.
  request.camera = 0;
  auto meta = run_recording(request, std::make_shared<RecorderState>());
  ASSERT_TRUE(meta) << meta.error().line();
  EXPECT_FALSE(meta->webcam);
  EXPECT_EQ(meta->frames, 5u);
  // A screen that never changes: one fresh picture, the rest repeated.
  EXPECT_EQ(meta->fresh_frames, 1u);
  EXPECT_EQ(probe_frames(request.out / "screen-000.mp4"), 5u);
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
  // Without a time limit only the lost connection can end this second recording.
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
  RecordRequest request;
  request.out = dir / "x.tavlio";
  request.monitor = 1;
  auto meta = run_recording(request, std::make_shared<RecorderState>());
  ASSERT_FALSE(meta);
  EXPECT_EQ(meta.error().line(), "no monitor #1");
}

TEST(Microphones, ListedWithoutSinkMonitors) {
  testenv::Sound sound;
  ASSERT_TRUE(sound.ok());
  ASSERT_EQ(testenv::run({"pactl", "load-module", "module-null-source", "source_name=test_mic"}).status, 0);
  auto mics = platform::list_microphones();
  // The test server's sink also offers a monitor source; only the null source loaded above may be
  // listed.
  ASSERT_EQ(mics.size(), 1u);
  EXPECT_EQ(mics[0].id, "test_mic");
  sound.kill();
  // With the server gone, the result is an empty list.
  EXPECT_TRUE(platform::list_microphones().empty());
}
