/*
 * Runs the editor's background jobs and carries each result back to the frame that polls for it. A
 * starter wraps its engine call in a JobWork and passes it to start_job, which builds the progress
 * cell, a channel for one outcome and the task, and returns them together as a Job. The thread has
 * its own references to the cell and the channel, so the Job may go first. Dropping a Job closes
 * its channel and passes a running thread to the JobKeeper it was given, whose list is guarded by
 * a mutex.
 */
#include "gui/editor/logic/job_runs.h"

#include "analysis/captions_job.h"
#include "analysis/face_job.h"
#include "analysis/sensitive_scan.h"
#include "analysis/silences.h"
#include "i18n/i18n.h"
#include "media/denoise.h"

namespace tavlio::gui {

JobReceiver& JobReceiver::operator=(JobReceiver&& other) noexcept {
  if (this != &other) {
    // The old job's thread holds the channel too, so replacing the pointer alone would leave it
    // open for an outcome nobody reads.
    close();
    channel_ = std::move(other.channel_);
  }
  return *this;
}

std::optional<JobOutcome> JobReceiver::try_receive() {
  if (!channel_) return std::nullopt;
  return channel_->try_receive();
}

void JobReceiver::close() {
  if (channel_) channel_->close_receiver();
  channel_.reset();
}

JobThread& JobThread::operator=(JobThread&& other) noexcept {
  if (this != &other) {
    // Comes before keeper_ is overwritten, so a task still running here goes to its own keeper and
    // not to the incoming one.
    release();
    task_ = std::move(other.task_);
    keeper_ = other.keeper_;
  }
  return *this;
}

void JobThread::release() {
  if (!task_.started()) return;
  if (task_.finished()) {
    (void)task_.join();
  } else if (keeper_) {
    keeper_->keep(std::move(task_));
  }
  task_ = {}; // without a keeper: cancels and joins
}

void JobKeeper::keep(base::Task<void> task) {
  if (!task.started()) return;
  // Declared before the guard and so destroyed after it: the ended tasks are joined with the lock
  // already free.
  std::vector<base::Task<void>> ended;
  std::lock_guard held(lock_);
  tasks_.push_back(std::move(task));
  ended = take_ended();
}

size_t JobKeeper::running() {
  std::vector<base::Task<void>> ended;
  std::lock_guard held(lock_);
  ended = take_ended();
  return tasks_.size();
}

// At the end a job may stop early: its task is cancelled before it is joined.
void JobKeeper::finish() {
  std::vector<base::Task<void>> left;
  {
    std::lock_guard held(lock_);
    left.swap(tasks_);
  }
  // All are cancelled before the first join, so they wind down side by side. The list was swapped
  // out under the lock, so keep() and running() are not held up by the wait, and a second call
  // finds nothing left.
  for (base::Task<void>& task : left)
    task.cancel();
  // Each task's destructor joins it.
}

// The caller must hold lock_. The index stays put after an erase because the next task slides into
// its place: with running, ended, ended, index 1 is taken twice and one task remains.
std::vector<base::Task<void>> JobKeeper::take_ended() {
  std::vector<base::Task<void>> ended;
  for (size_t i = 0; i < tasks_.size();) {
    if (tasks_[i].finished()) {
      ended.push_back(std::move(tasks_[i]));
      tasks_.erase(tasks_.begin() + std::ptrdiff_t(i));
    } else {
      ++i;
    }
  }
  return ended;
}

Job start_job(base::ThreadName name, std::string_view label, std::shared_ptr<const Recording> recording,
              JobWork work) {
  auto progress = std::make_shared<JobProgress>();
  // A job sends one outcome, so one place is enough for it to wait in until a frame polls.
  auto channel = std::make_shared<JobChannel>(1);
  std::string text(label);
  base::Task<void> task(name, std::string(name.c_str()),
                        [channel, progress, recording = std::move(recording),
                         work = std::move(work)](base::TaskControl& control) mutable {
                          JobOutcome outcome = work(*recording, *progress, control);
                          // Let go before the send, so that whoever receives the outcome finds
                          // this thread no longer holding the recording.
                          recording.reset();
                          // False when the Job was dropped: the outcome is discarded.
                          channel->try_send(std::move(outcome));
                          base::wake();
                        });
  return Job{JobReceiver(std::move(channel)), std::move(text), std::move(progress),
             JobThread(std::move(task))};
}

bool store_job_progress(JobProgress& cell, float fraction) {
  cell.store(fraction);
  return true;
}

// A null control means that nothing can stop the run early.
JobOutcome run_denoise_job(const Recording& recording, JobProgress& progress,
                           const base::TaskControl* control) {
  auto cleaned = denoise_mic(recording, [&](float fraction) {
    store_job_progress(progress, fraction);
    // Only the end of the program stops it; a Cancel in the editor does not.
    return !control || !control->cancelled();
  });
  if (!cleaned) return job_outcome::Failed{cleaned.error().line()};
  return job_outcome::Denoised{};
}

Job start_denoise_job(std::shared_ptr<const Recording> recording) {
  return start_job("job-denoise", "Removing noise…", std::move(recording),
                   [](const Recording& recording, JobProgress& progress, const base::TaskControl& control) {
                     return run_denoise_job(recording, progress, &control);
                   });
}

Job start_captions_job(std::shared_ptr<const Recording> recording, bool denoise) {
  return start_job(
      "job-captions", "Listening…", std::move(recording),
      [denoise](const Recording& recording, JobProgress& progress, const base::TaskControl& control) {
        return analysis::run_captions_job(recording, denoise, progress, analysis::speech_worker_path(),
                                          &control);
      });
}

Job start_face_job(std::shared_ptr<const Recording> recording) {
  return start_job("job-face", "Finding your face…", std::move(recording),
                   [](const Recording& recording, JobProgress& progress, const base::TaskControl& control) {
                     return analysis::run_face_job(recording, progress, {}, &control);
                   });
}

Job start_sensitive_scan(std::shared_ptr<const Recording> recording) {
  return start_job("job-scan", "Reading the screen…", std::move(recording),
                   [language = current_language()](const Recording& recording, JobProgress& progress,
                                                   const base::TaskControl& control) {
                     analysis::ScanOptions options;
                     options.language = language;
                     return analysis::run_sensitive_scan(recording, progress, {}, &control, options);
                   });
}

Job start_silences_job(std::shared_ptr<const Recording> recording, bool denoise) {
  return start_job(
      "job-silences", "Finding long silences…", std::move(recording),
      [denoise](const Recording& recording, JobProgress&, const base::TaskControl&) -> JobOutcome {
        // Neither the progress cell nor the control is passed on, so the fraction stays at 0 and a
        // cancel does not shorten this job.
        return analysis::find_long_silences(recording, denoise);
      });
}

} // namespace tavlio::gui
