/*
 * Opens a synthetic recording in the editor and checks what its background work delivers and how
 * quickly it shuts down. The recording is written once for the suite; each test opens its own
 * copy, so one can delete its folder without harming the other. Results arrive asynchronously, so
 * the first test polls for them, while the second times the destruction of the editor.
 */
#include "gui/editor/editor.h"

#include "record/synth.h"
#include "testenv.h"

#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace tavlio::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Tries up to 1000 times, 10 ms apart, so a result that never comes fails after roughly ten
// seconds instead of hanging.
template <typename F> bool wait_for(F&& ready) {
  for (int i = 0; i < 1000; ++i) {
    if (ready()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return false;
}

// One synthetic recording for the suite: writing it is most of the time.
struct EditorPlayer : ::testing::Test {
  static void SetUpTestSuite() {
    made = std::make_unique<testenv::TempDir>();
    ASSERT_TRUE(write_synth_recording(made->path() / "synth.tavlio", 2.0));
  }
  static void TearDownTestSuite() { made.reset(); }
  // A copy of it of the test's own.
  fs::path copy() {
    fs::copy(made->path() / "synth.tavlio", dir / "synth.tavlio", fs::copy_options::recursive);
    return dir / "synth.tavlio";
  }
  static inline std::unique_ptr<testenv::TempDir> made;
  testenv::TempDir dir;
};

TEST_F(EditorPlayer, AnOpenedRecordingDeliversItsFirstPictureAndPeaks) {
  const fs::path folder = copy();
  OpenOptions options;
  options.config_folder = dir / "config";
  auto opened = open_editor(folder, options);
  ASSERT_TRUE(opened) << opened.error().line();
  Editor& ed = **opened;
  std::optional<std::vector<uint8_t>> picture;
  ASSERT_TRUE(wait_for([&] { return (picture = ed.player->picture.take()).has_value(); }))
      << ed.player->error.peek().value_or("no error");
  EXPECT_EQ(picture->size(), size_t(ed.recording->meta.width) * ed.recording->meta.height * 4);
  EXPECT_TRUE(wait_for([&] {
    // Locked anew on each poll, so the lock is free during the sleeps for the peaks to be filled
    // in.
    std::lock_guard held(ed.waveform->lock);
    return ed.waveform->peaks != nullptr;
  }));
  std::lock_guard held(ed.waveform->lock);
  // 2.0 s of recording at 10 ms a peak gives 200, give or take two.
  EXPECT_NEAR(double(ed.waveform->peaks->size()), 200.0, 2.0) << "one peak per 10 ms";
}

TEST_F(EditorPlayer, ClosingWhilePlayingAndAfterTheFolderWentAway) {
  const fs::path folder = copy();
  OpenOptions options;
  options.config_folder = dir / "config";
  auto opened = open_editor(folder, options);
  ASSERT_TRUE(opened);
  Editor& ed = **opened;
  ed.scene = Scene::build(ed.recording, ed.edit, 360, 60);
  toggle_play(ed);
  EXPECT_TRUE(ed.playing());
  fs::remove_all(folder);
  // The player reports what it cannot read; seeks are still taken.
  seek_to(ed, 1'500'000);
  seek_to(ed, 500'000);
  // Taken after the seeks, so only the teardown counts towards the 3 s.
  const auto started = std::chrono::steady_clock::now();
  opened->reset(); // the player and the sound stop and are joined
  EXPECT_LT(std::chrono::steady_clock::now() - started, 3s);
}

} // namespace
} // namespace tavlio::gui
