// The editor in the real program through what a user does to it while it
// works: Space plays the recording on the sound server, the window closes
// while a job runs, and the recording's folder goes away while it is open.
#include "demo_recording.h"
#include "model/edit.h"
#include "record/synth.h"
#include "testenv.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstring>
#include <fstream>
#include <thread>

namespace tavlio::gui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct EditorLifecycle : DemoRecordingTest {
  static void keep_shot(const fs::path& shot) {
    fs::create_directories(testenv::binary_dir() / "tavlio" / "editor_ui");
    fs::copy_file(shot, testenv::binary_dir() / "tavlio" / "editor_ui" / ("life-" + shot.filename().string()),
                  fs::copy_options::overwrite_existing);
  }
};

TEST_F(EditorLifecycle, SpacePlaysTheRecordingOnTheSoundServerAndClosingStopsIt) {
  testenv::Sound sound; // before the display: the program inherits its server
  ASSERT_TRUE(sound.ok());
  testenv::QaEnv env;
  ASSERT_TRUE(env.ok());
  const fs::path folder = copy_into(env.library_dir());

  // Nothing is heard while the editor only shows the recording.
  {
    testenv::SinkMonitor monitor(env.work() / "still.raw");
    ASSERT_GT(monitor.size(), 0u);
    const testenv::QaRun run = env.run("wait:30; wait:60", {folder.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(testenv::loud_blocks(monitor.stop(), 0.02), 0u) << "sound without Space";
  }

  testenv::SinkMonitor monitor(env.work() / "played.raw");
  ASSERT_GT(monitor.size(), 0u);
  const testenv::QaRun run =
      env.run("wait:30; key:Space; wait:30; shot:playing.png; quit", {folder.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  std::this_thread::sleep_for(400ms);
  const std::vector<float> heard = monitor.stop();
  const size_t loud = testenv::loud_blocks(heard, 0.02);
  // The speech-like microphone track fills most of the first second; the
  // window closes before the recording's end.
  EXPECT_GT(loud, 10u) << "the recording was not heard on the sink's monitor\n" << run.err;
  ASSERT_GT(heard.size(), size_t(2 * 48000 * 3 / 10));
  const std::vector<float> tail(heard.end() - 2 * 48000 * 3 / 10, heard.end());
  EXPECT_EQ(testenv::loud_blocks(tail, 0.02), 0u) << "sound went on after the window closed";
  ASSERT_EQ(run.shots.size(), 1u) << run.err;
  keep_shot(run.shots[0]);
  EXPECT_FALSE(fs::exists(folder / "edit.json")) << "playing changes nothing";
}

TEST_F(EditorLifecycle, ClosingTheWindowWhileNoiseRemovalRunsEndsCleanly) {
  testenv::QaEnv env;
  ASSERT_TRUE(env.ok());
  const fs::path folder = copy_into(env.library_dir());
  // A long microphone track, so the job is still at work when the window goes.
  ASSERT_TRUE(synth_mic_wav(folder / "mic.wav", 240.0));
  const testenv::QaRun run = env.run("wait:20; job:denoise; quit", {folder.string()});
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.said("qa: job:denoise")) << run.err;
  for (const auto& entry : fs::directory_iterator(folder)) {
    const std::string name = entry.path().filename().string();
    EXPECT_EQ(name.find(".tmp"), std::string::npos) << "a partial file was left: " << name;
    EXPECT_NE(name, "mic-clean.wav") << "the job ran to its end before the window closed";
  }
}

TEST_F(EditorLifecycle, AFolderDeletedWhileOpenShowsItsErrorsAndBackStillWorks) {
  testenv::QaEnv env;
  ASSERT_TRUE(env.ok());
  const fs::path folder = copy_into(env.library_dir());
  // The folder goes while the script waits after the first picture; then a
  // seek needs a new frame, a split needs saving, and Back leaves the editor.
  testenv::QaProcess program =
      env.start("wait:30; shot:open.png; wait:200; seek:2.2; wait:60; key:S; wait:120; shot:gone.png; "
                "click:60,26; wait:30; shot:home.png; wait:10",
                {folder.string()});
  ASSERT_TRUE(program.wait_for_output("qa: shot:open.png")) << program.err_so_far();
  fs::remove_all(folder);
  const testenv::QaRun run = program.wait();
  EXPECT_FALSE(run.timed_out);
  ASSERT_EQ(run.status, 0) << run.err;
  for (const fs::path& shot : run.shots)
    keep_shot(shot);
  ASSERT_EQ(run.shots.size(), 3u) << run.err;
  EXPECT_NE(run.err.find("save edit: "), std::string::npos) << "the failed save is logged\n" << run.err;
  EXPECT_FALSE(fs::exists(folder)) << "nothing wrote the folder back";
}

// No script keeps frames coming here: the window sleeps after the key, and
// only the save's own deadline wakes it.
TEST_F(EditorLifecycle, AChangeInAnIdleWindowIsSavedWithoutFurtherInput) {
  testenv::QaEnv env;
  ASSERT_TRUE(env.ok());
  const fs::path folder = copy_into(env.library_dir());
  testenv::QaProcess program = env.start_args({folder.string()});
  const uint64_t window = testenv::find_window_by_class("tavlio", 60);
  ASSERT_NE(window, 0u) << program.err_so_far();
  // The pointer stays off the window, so it sends no motion.
  ASSERT_EQ(testenv::run({"xdotool", "mousemove", "1599", "999"}).status, 0);
  ASSERT_EQ(testenv::run({"xdotool", "windowfocus", "--sync", std::to_string(window)}).status, 0);
  ASSERT_EQ(testenv::run({"xdotool", "key", "z"}).status, 0);

  std::optional<Edit> saved;
  const auto limit = std::chrono::steady_clock::now() + 60s;
  while (!saved && std::chrono::steady_clock::now() < limit) {
    if (auto edit = read_edit(folder); edit && !edit->zooms.empty() && !edit->zooms.back().automatic)
      saved = std::move(edit);
    else
      std::this_thread::sleep_for(50ms);
  }
  EXPECT_TRUE(saved) << "the zoom added with Z was not saved while the window slept\n"
                     << program.err_so_far();
  // Nothing of the exit path wrote it: the program dies here.
  program.signal(SIGKILL);
  program.wait(30);
  EXPECT_TRUE(read_edit(folder)) << "edit.json stays whole";
}

TEST_F(EditorLifecycle, ASecondProgramOnTheRecordingShowsItReadOnlyAndSavesNothing) {
  testenv::QaEnv env;
  ASSERT_TRUE(env.ok());
  const fs::path folder = copy_into(env.library_dir());
  // The first program adds a zoom at the start and keeps the folder.
  testenv::QaProcess first =
      env.start("wait:10; key:Z; wait:60; shot:first.png; wait:100000; quit", {folder.string()});
  ASSERT_TRUE(first.wait_for_output("qa: shot:first.png")) << first.err_so_far();

  // The second adds a split at 1 s and a zoom there; it ends through its
  // exit path, which saves a writable editor.
  const testenv::QaRun second =
      env.run("wait:30; seek:1; key:S; key:Z; wait:90; shot:second.png; quit", {folder.string()});
  ASSERT_EQ(second.status, 0) << second.err;
  EXPECT_NE(second.err.find("open read-only"), std::string::npos) << second.err;
  ASSERT_EQ(second.shots.size(), 1u) << second.err;
  keep_shot(second.shots[0]);
  const std::optional<Edit> kept = read_edit(folder);
  ASSERT_TRUE(kept) << "the first program's autosave";
  EXPECT_TRUE(kept->splits.empty()) << "the second program wrote over the first's edit";
  EXPECT_EQ(std::count_if(kept->zooms.begin(), kept->zooms.end(), [](const Zoom& z) { return !z.automatic; }),
            1);

  // A killed holder leaves no lock behind: the next program edits.
  first.signal(SIGKILL);
  first.wait(30);
  const testenv::QaRun third = env.run("wait:30; seek:1; key:S; wait:30; quit", {folder.string()});
  ASSERT_EQ(third.status, 0) << third.err;
  EXPECT_EQ(third.err.find("open read-only"), std::string::npos) << third.err;
  const std::optional<Edit> after = read_edit(folder);
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->splits.empty()) << "the editor after a killed one could not save";
}

} // namespace
} // namespace tavlio::gui
