// The job frame (outcome, cancel, a thread that ends without an outcome),
// the noise-removal job and the card's percentage.
#include "gui/editor/job_card.h"
#include "gui/editor/logic/job_runs.h"
#include "i18n/i18n.h"
#include "media/denoise.h"
#include "record/synth.h"
#include "testenv.h"
#include "wav.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace tavlio::gui {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// A door the work waits at until the test opens it.
struct Door {
  // Guards open. Both sides touch the flag only while holding it, so a let_through that comes
  // before the wait is still seen.
  std::mutex lock;
  std::condition_variable opened;
  bool open = false;
  void let_through() {
    {
      std::lock_guard held(lock);
      open = true;
    }
    // Wakes all waiters, not one: two jobs can stand at the same door, as when a second job starts
    // while a cancelled one still runs.
    opened.notify_all();
  }
  void wait() {
    std::unique_lock held(lock);
    // The condition covers a spurious wakeup and a door already opened. Nothing shuts the door
    // again, so later waits return at once.
    opened.wait(held, [&] { return open; });
  }
};

// A recording with a folder and no audio tracks, enough for work that ignores its recording or
// finds no sound in it.
std::shared_ptr<const Recording> empty_recording(const fs::path& dir) {
  auto r = std::make_shared<Recording>();
  r->dir = dir;
  return r;
}

TEST(JobFrame, TheOutcomeArrivesOnceWithItsProgressAndTheRecordingIsLetGo) {
  set_current_language(Lang::En);
  testenv::TempDir dir;
  auto recording = empty_recording(dir.path());
  // Shared and captured by value, so the door lives as long as the last work that may still wait
  // at it.
  auto door = std::make_shared<Door>();
  Job job =
      start_job("job-test", "Removing noise…", recording,
                [door](const Recording&, JobProgress& progress, const base::TaskControl&) -> JobOutcome {
                  // 0.25 is exact in binary, so the test can compare the progress with == from its
                  // own thread.
                  progress.store(0.25f);
                  door->wait();
                  return job_outcome::Faces{3, std::nullopt};
                });
  EXPECT_EQ(job.label, "Removing noise…");
  ASSERT_TRUE(testenv::wait_until([&] { return job.progress->load() == 0.25f; }));
  EXPECT_FALSE(job.receiver.try_receive()) << "no outcome while it runs";
  door->let_through();
  std::optional<JobOutcome> outcome;
  // The poll stores what it receives: try_receive hands the outcome out once, so a condition that
  // only tested it would lose it.
  ASSERT_TRUE(testenv::wait_until([&] { return (outcome = job.receiver.try_receive()).has_value(); }));
  ASSERT_TRUE(std::holds_alternative<job_outcome::Faces>(*outcome));
  EXPECT_EQ(std::get<job_outcome::Faces>(*outcome).count, 3u);
  EXPECT_FALSE(job.receiver.try_receive());
  // The outcome can arrive before the thread has ended, so the use count is read only after that.
  // One owner is then left, the local variable, although the Job itself still exists.
  ASSERT_TRUE(testenv::wait_until([&] { return job.thread.finished(); }));
  EXPECT_EQ(recording.use_count(), 1) << "the job thread kept the recording";
}

// The card's label is the English text, said in the language each time the
// card is drawn: a switch while the job runs changes it too.
TEST(JobFrame, TheLabelIsKeptInEnglishAndSaidWhenDrawn) {
  set_current_language(Lang::De);
  testenv::TempDir dir;
  Job job = start_denoise_job(empty_recording(dir.path()));
  EXPECT_EQ(job.label, "Removing noise…");
  EXPECT_NE(tr(job.label), job.label);
  // The language is shared by the whole program, so it is put back for tests that compare English
  // text.
  set_current_language(Lang::En);
}

TEST(JobFrame, ACancelledJobRunsToItsEndUnwaitedAndItsOutcomeIsDropped) {
  testenv::TempDir dir;
  auto door = std::make_shared<Door>();
  auto finished = std::make_shared<std::atomic<bool>>(false);
  JobKeeper keeper;
  {
    Job job = start_job("job-test", "Listening…", empty_recording(dir.path()),
                        [door, finished, path = dir / "written"](const Recording&, JobProgress&,
                                                                 const base::TaskControl&) -> JobOutcome {
                          door->wait();
                          // The unnamed stream is closed at the end of this statement, so the file
                          // is complete before finished is set.
                          std::ofstream(path) << "still written";
                          finished->store(true);
                          return job_outcome::Denoised{};
                        });
    // Must come before the drop. Without a keeper the drop joins the thread, and with the door
    // still shut the test would hang there.
    job.thread.kept_by(&keeper);
    // Dropping the Job is the Cancel: it must not wait for the work.
  }
  // Certain rather than a matter of timing: the work cannot pass the door yet.
  EXPECT_EQ(keeper.running(), 1u);
  door->let_through();
  ASSERT_TRUE(testenv::wait_until([&] { return finished->load(); }));
  EXPECT_TRUE(fs::exists(dir / "written")) << "work after a cancel still writes its file";
  ASSERT_TRUE(testenv::wait_until([&] { return keeper.running() == 0; })) << "the ended thread was not joined";
}

TEST(JobFrame, AThreadThatEndsWithoutAnOutcomeLeavesTheJobWaitingUntilCancelled) {
  testenv::TempDir dir;
  testenv::LogCapture log("base::threads");
  Job job = start_job("job-test", "Finding your face…", empty_recording(dir.path()),
                      [](const Recording&, JobProgress&, const base::TaskControl&) -> JobOutcome {
                        // The exception leaves the work before there is an outcome to send. It has
                        // to be caught on the job's thread, as one that escapes a thread's entry
                        // function ends the program.
                        throw std::runtime_error("lost its way");
                      });
  // Waiting for the end first makes the polls below read a channel that nothing can write to any
  // more, not one whose outcome is merely late.
  ASSERT_TRUE(testenv::wait_until([&] { return job.thread.finished(); }));
  for (int i = 0; i < 3; ++i)
    EXPECT_FALSE(job.receiver.try_receive()) << "a closed channel reads like an empty one";
  job = Job{}; // Cancel
  EXPECT_FALSE(job.receiver.try_receive());
}

TEST(JobFrame, ASecondJobCanStartWhileACancelledOneStillRuns) {
  testenv::TempDir dir;
  auto door = std::make_shared<Door>();
  // Both jobs run copies of this work and wait at the same door, so neither can end before the
  // second has been started.
  auto work = [door](const Recording&, JobProgress&, const base::TaskControl&) -> JobOutcome {
    door->wait();
    return job_outcome::Denoised{};
  };
  JobKeeper keeper;
  Job job = start_job("job-test", "Listening…", empty_recording(dir.path()), work);
  // Assigning over the running job drops it. The keeper takes its thread, where a join would wait
  // for a door that is opened only afterwards.
  job.thread.kept_by(&keeper);
  job = start_job("job-test", "Listening…", empty_recording(dir.path()), work);
  door->let_through();
  std::optional<JobOutcome> outcome;
  // The receiver came with the second job; the first one's went away with the assignment.
  ASSERT_TRUE(testenv::wait_until([&] { return (outcome = job.receiver.try_receive()).has_value(); }));
  EXPECT_TRUE(std::holds_alternative<job_outcome::Denoised>(*outcome));
  ASSERT_TRUE(testenv::wait_until([&] { return keeper.running() == 0; }));
}

// Work that runs until its task is cancelled, then says so.
JobWork until_cancelled(std::shared_ptr<std::atomic<bool>> saw_cancel) {
  // Ends only by being cancelled, so a finish or a drop that joined without cancelling first would
  // show as a hang.
  return [saw_cancel](const Recording&, JobProgress&, const base::TaskControl& control) -> JobOutcome {
    while (!control.cancelled())
      std::this_thread::sleep_for(1ms);
    saw_cancel->store(true);
    return job_outcome::Denoised{};
  };
}

TEST(JobFrame, FinishingCancelsAndJoinsWhatIsLeft) {
  testenv::TempDir dir;
  auto saw_cancel = std::make_shared<std::atomic<bool>>(false);
  JobKeeper keeper;
  {
    Job job = start_job("job-test", "Listening…", empty_recording(dir.path()), until_cancelled(saw_cancel));
    job.thread.kept_by(&keeper);
  }
  EXPECT_EQ(keeper.running(), 1u);
  keeper.finish(); // as the program ends
  // Read without polling: the flag is set before the thread ends, and finish() returns after the
  // join.
  EXPECT_TRUE(saw_cancel->load());
  EXPECT_EQ(keeper.running(), 0u);
}

// Without a keeper nobody would join it later, so the drop itself does.
TEST(JobFrame, DroppingARunningJobWithoutAKeeperCancelsAndJoinsIt) {
  testenv::TempDir dir;
  auto saw_cancel = std::make_shared<std::atomic<bool>>(false);
  { Job job = start_job("job-test", "Listening…", empty_recording(dir.path()), until_cancelled(saw_cancel)); }
  EXPECT_TRUE(saw_cancel->load()) << "the drop returned before the thread ended";
}

TEST(DenoiseJob, WritesTheCleanedFileAndEndsAtFullProgress) {
  testenv::TempDir dir;
  const fs::path folder = dir / "r.tavlio";
  ASSERT_TRUE(write_synth_recording(folder, 2.0));
  auto loaded = load_recording(folder);
  ASSERT_TRUE(loaded);
  auto recording = std::make_shared<const Recording>(std::move(*loaded));
  // Cancelled only as the program ends: it stops early and leaves nothing.
  base::TaskControl ending;
  // Cancelled before the run starts, so the early stop does not depend on timing.
  ending.cancel();
  JobProgress stopped;
  // The outcome is Denoised here too, although no file was written: that outcome alone does not
  // prove there is a cleaned file.
  EXPECT_TRUE(std::holds_alternative<job_outcome::Denoised>(run_denoise_job(*recording, stopped, &ending)));
  EXPECT_FALSE(fs::exists(folder / "mic-clean.wav"));
  EXPECT_FALSE(fs::exists(folder / "mic-clean.wav.tmp"));

  Job job = start_denoise_job(recording);
  std::optional<JobOutcome> outcome;
  ASSERT_TRUE(testenv::wait_until([&] { return (outcome = job.receiver.try_receive()).has_value(); }));
  // The text after << is evaluated only when the assertion fails, so a Denoised outcome never
  // reaches the get of Failed.
  ASSERT_TRUE(std::holds_alternative<job_outcome::Denoised>(*outcome))
      << std::get<job_outcome::Failed>(*outcome).detail;
  EXPECT_FLOAT_EQ(job.progress->load(), 1.0f);
  auto cleaned = WavFile::open(folder / "mic-clean.wav");
  ASSERT_TRUE(cleaned) << cleaned.error().line();
  auto original = WavFile::open(folder / "mic.wav");
  ASSERT_TRUE(original);
  // The same number of frames, so the cleaned sound stays in step with the original.
  EXPECT_EQ(cleaned->frames, original->frames);
  EXPECT_FALSE(fs::exists(folder / "mic-clean.wav.tmp"));
  EXPECT_FALSE(fs::exists(folder / "mic-clean.tmp"));
}

TEST(DenoiseJob, NoMicrophoneIsDenoisedAndAFailureIsItsWholeChain) {
  testenv::TempDir dir;
  JobProgress progress;
  Recording none;
  none.dir = dir.path();
  // Listed but never created on disk: the run succeeds because a recording without a microphone
  // has nothing to clean.
  none.meta.audio.push_back(AudioTrack{"system.wav", 48000, 2, 0});
  EXPECT_TRUE(std::holds_alternative<job_outcome::Denoised>(run_denoise_job(none, progress)));
  EXPECT_FALSE(fs::exists(dir / "system-clean.wav"));

  Recording broken = none;
  broken.meta.audio = {AudioTrack{"mic.wav", 48000, 1, 0}};
  // The file exists but holds plain text, so the failure comes from reading it as a wave file, not
  // from its absence.
  std::ofstream(dir / "mic.wav") << "not a wave file";
  JobOutcome failed = run_denoise_job(broken, progress);
  ASSERT_TRUE(std::holds_alternative<job_outcome::Failed>(failed));
  // The same failure is provoked directly, so the expected text is the real error chain and not a
  // copy written into the test.
  auto direct = denoise_mic(broken, [](float) { return true; });
  ASSERT_FALSE(direct);
  EXPECT_EQ(std::get<job_outcome::Failed>(failed).detail, direct.error().line());
  EXPECT_NE(direct.error().line().find("mic.wav"), std::string::npos);
  EXPECT_FALSE(fs::exists(dir / "mic-clean.wav"));
}

TEST(JobCard, ThePercentageIsShownUnclampedWithoutDecimals) {
  struct Case {
    float progress;
    const char* shown;
  };
  // 0.257 is 25.7 and rounds up to 26, where cutting off would give 25; 0.994 is 99.4 and must not
  // show as 100 before the end.
  for (Case c : {Case{0.0f, "0%"}, Case{0.257f, "26%"}, Case{0.994f, "99%"}, Case{1.0f, "100%"},
                 Case{1.5f, "150%"}, Case{-0.1f, "-10%"}})
    EXPECT_EQ(job_percent(c.progress), c.shown) << c.progress;
}

} // namespace
} // namespace tavlio::gui
