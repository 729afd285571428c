// The editor's own threads as the editor drives them: playing is heard on
// the null sink's monitor, noise removal runs as a job, and closing the
// editor while both run leaves no thread behind.
#include "gui/editor/editor.h"
#include "gui/editor/logic/job_runs.h"
#include "i18n/i18n.h"
#include "record/synth.h"
#include "testenv.h"
#include "wav.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <fstream>
#include <thread>

namespace tavlio::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

struct EditorThreads : ::testing::Test {
  static void SetUpTestSuite() {
    made = std::make_unique<testenv::TempDir>();
    ASSERT_TRUE(write_synth_recording(made->path() / "synth.tavlio", 2.0));
  }
  static void TearDownTestSuite() { made.reset(); }
  std::unique_ptr<Editor> open() {
    fs::copy(made->path() / "synth.tavlio", folder, fs::copy_options::recursive);
    OpenOptions options;
    options.config_folder = dir / "config";
    options.jobs = &jobs;
    auto opened = open_editor(folder, options);
    EXPECT_TRUE(opened) << opened.error().line();
    return opened ? std::move(*opened) : nullptr;
  }
  static inline std::unique_ptr<testenv::TempDir> made;
  testenv::TempDir dir;
  fs::path folder = dir / "synth.tavlio";
  JobKeeper jobs; // the application's, in the program
};

// The RMS of the loudest 10 ms block of raw stereo floats.
double loudest(const std::string& raw) {
  std::vector<float> s(raw.size() / 4);
  std::memcpy(s.data(), raw.data(), s.size() * 4);
  double best = 0;
  for (size_t at = 0; at + 960 <= s.size(); at += 960) {
    double sum = 0;
    for (size_t i = at; i < at + 960; ++i)
      sum += double(s[i]) * s[i];
    best = std::max(best, std::sqrt(sum / 960));
  }
  return best;
}

TEST_F(EditorThreads, PlayingIsHeardOnTheDefaultSink) {
  testenv::Sound sound;
  ASSERT_TRUE(sound.ok());
  auto editor = open();
  ASSERT_TRUE(editor);
  editor->scene = Scene::build(editor->recording, editor->edit, 360, 30);
  const fs::path raw = dir / "monitor.raw";
  std::string heard;
  {
    testenv::Background monitor({"parec", "-d", "tavlio_sink.monitor", "--raw", "--format=float32le",
                                 "--rate=48000", "--channels=2", "--latency-msec=10", raw.string()});
    ASSERT_TRUE(testenv::wait_until([&] { return fs::exists(raw); }));
    toggle_play(*editor); // Space
    ASSERT_TRUE(editor->playing());
    // The sound's mix opens on a task; the frame takes it when it has started.
    ASSERT_TRUE(testenv::wait_until([&] { return poll_sound(*editor); }))
        << "the synthetic recording has sound to play";
    std::this_thread::sleep_for(2500ms);
    toggle_play(*editor);
    EXPECT_FALSE(editor->audio);
    monitor.stop();
    std::ifstream in(raw, std::ios::binary);
    heard.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }
  ASSERT_GT(heard.size(), size_t(48000 * 8 / 5)) << "the monitor recorded too little";
  EXPECT_GT(loudest(heard), 0.01) << "nothing was heard";
}

TEST_F(EditorThreads, RemoveNoiseWritesTheCleanedFileAndSaysSo) {
  set_current_language(Lang::En);
  auto editor = open();
  ASSERT_TRUE(editor);
  apply_action(*editor, EditorAction{EditorAction::RemoveNoise{}});
  ASSERT_TRUE(editor->job);
  EXPECT_EQ(editor->job->label, "Removing noise…");
  Job* first = editor->job.get();
  apply_action(*editor, EditorAction{EditorAction::FindFace{}});
  EXPECT_EQ(editor->job.get(), first) << "a second job while one runs is ignored";
  ASSERT_TRUE(testenv::wait_until([&] { return poll_job(*editor); }));
  EXPECT_FALSE(editor->job);
  ASSERT_TRUE(editor->status);
  EXPECT_EQ(editor->status->message.said(), "Noise removed");
  auto cleaned = WavFile::open(folder / "mic-clean.wav");
  ASSERT_TRUE(cleaned) << cleaned.error().line();
}

TEST_F(EditorThreads, ClosingWhileAJobRunsAndPlayingLeavesNoThreadBehind) {
  auto editor = open();
  ASSERT_TRUE(editor);
  editor->scene = Scene::build(editor->recording, editor->edit, 360, 30);
  toggle_play(*editor);
  apply_action(*editor, EditorAction{EditorAction::RemoveNoise{}});
  ASSERT_TRUE(editor->job);
  editor.reset(); // the job runs on, unwaited
  // It still writes its file, and its thread is joined once it has ended.
  ASSERT_TRUE(testenv::wait_until([&] { return jobs.running() == 0; }));
  EXPECT_TRUE(WavFile::open(folder / "mic-clean.wav"));
}

} // namespace
} // namespace tavlio::gui
