// The editor in the real program through what a user does to it while it
// works: Space plays the recording on the sound server, the window closes
// while a job runs, and the recording's folder goes away while it is open.
#include "synth.h"
#include "testenv.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <thread>

namespace tavlio::gui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

struct EditorLifecycle : ::testing::Test {
  static void SetUpTestSuite() {
    made = std::make_unique<testenv::TempDir>();
    ASSERT_TRUE(write_synth_recording(made->path() / "demo.tavlio", 3.0));
  }
  static void TearDownTestSuite() { made.reset(); }
  static fs::path copy_into(const fs::path& dir) {
    fs::copy(made->path() / "demo.tavlio", dir / "demo.tavlio", fs::copy_options::recursive);
    return dir / "demo.tavlio";
  }
  static void keep_shot(const fs::path& shot) {
    fs::create_directories(testenv::binary_dir() / "tavlio" / "editor_ui");
    fs::copy_file(shot, testenv::binary_dir() / "tavlio" / "editor_ui" / ("life-" + shot.filename().string()),
                  fs::copy_options::overwrite_existing);
  }
  static inline std::unique_ptr<testenv::TempDir> made;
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

} // namespace
} // namespace tavlio::gui
