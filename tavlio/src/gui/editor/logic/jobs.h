// The editor's analysis jobs (captions, face, sensitive text, noise
// removal): each runs on a Task of its own over the shared read-only
// Recording, publishes a progress fraction, and ends by sending one
// JobOutcome that the editor frame polls. The editor holds at most one Job;
// dropping it (Cancel, closing the editor) does not stop the thread: it runs
// to its natural end, its files are still written, and its outcome is
// discarded.
#pragma once

#include "gui/kit/kit.h"
#include "gui/kit/style.h"
#include "model/edit.h"
#include "model/recording.h"
#include "threads.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavlio::gui {

// The fraction of a job's work done; written by the job thread, read by the
// card each frame, both relaxed. Not clamped: the job decides the values.
struct JobProgress {
  std::atomic<float> fraction{0.0f};
  void store(float value) { fraction.store(value, std::memory_order_relaxed); }
  float load() const { return fraction.load(std::memory_order_relaxed); }
};

namespace job_outcome {
struct Captions {
  std::vector<Caption> captions; // with their words, filler flags set
};
struct Hidden {
  std::vector<Redaction> redactions;
};
struct Denoised {};
struct Faces {
  uint64_t count = 0; // face samples written
};
struct Failed {
  std::string message; // shown to the user
};
// The long quiet stretches of the microphone, to become cuts.
struct Silences {
  std::vector<Span> cuts;
  bool speech = false; // a usable microphone track with speech in it
};
} // namespace job_outcome
using JobOutcome = std::variant<job_outcome::Captions, job_outcome::Hidden, job_outcome::Denoised,
                                job_outcome::Faces, job_outcome::Failed, job_outcome::Silences>;

using JobChannel = base::Channel<JobOutcome>;

// The receiving end of a job's channel; dropping it closes the channel, so
// the thread's late outcome is discarded.
class JobReceiver {
public:
  JobReceiver() = default;
  explicit JobReceiver(std::shared_ptr<JobChannel> channel) : channel_(std::move(channel)) {}
  JobReceiver(JobReceiver&&) noexcept = default;
  JobReceiver& operator=(JobReceiver&& other) noexcept;
  ~JobReceiver() { close(); }
  // The outcome once sent; nothing while the job runs, and nothing for ever
  // after a thread that ended without one (the card stays until Cancel).
  std::optional<JobOutcome> try_receive();

private:
  void close();
  std::shared_ptr<JobChannel> channel_;
};

// A job's thread. Nobody waits for a cancelled job: dropping a running one
// hands it to a process-wide keeper that joins it once it has ended (and,
// at exit, cancels and joins what is left).
class JobThread {
public:
  JobThread() = default;
  explicit JobThread(base::Task<void> task) : task_(std::move(task)) {}
  JobThread(JobThread&&) noexcept = default;
  JobThread& operator=(JobThread&& other) noexcept;
  ~JobThread() { release(); }
  bool finished() const { return !task_.started() || task_.finished(); }

private:
  void release();
  base::Task<void> task_;
};

// The keeper of threads nobody waits for (cancelled jobs, the waveform
// loader): it joins each once it has ended, so no thread is left unjoined,
// and at exit cancels and joins what is left.
void join_when_ended(base::Task<void> task);
// How many of them still run (after joining those that ended).
size_t tasks_left_running();
// Cancels and joins them all now: the end of the windowed program calls it
// while everything the jobs use is still alive (the keeper's own teardown
// at exit comes after other statics may be gone).
void finish_background_tasks();

// The running job, owned by the Editor.
struct Job {
  JobReceiver receiver;
  std::string label; // translated, shown on the card
  std::shared_ptr<JobProgress> progress;
  JobThread thread;
};

// The work of one job on its thread: the recording, its progress cell, and
// the task's cells (cancelled only when the program ends, so a long job may
// stop early then). Errors become job_outcome::Failed.
using JobWork = std::function<JobOutcome(const Recording&, JobProgress&, const base::TaskControl&)>;

// The frame every job runs in: a progress cell at 0, a channel, and a Task
// named `name` that does the work, drops its recording reference, sends the
// outcome (discarded when the Job is gone) and wakes the frame loop.
// `label` is the English text; the Job holds its translation.
Job start_job(base::ThreadName name, std::string_view label, std::shared_ptr<const Recording> recording,
              JobWork work);

// Noise removal ("Removing noise…", thread "job-denoise"). The captions,
// face and sensitive-text starters are made the same way beside their
// bodies (analysis_jobs.h).
Job start_denoise_job(std::shared_ptr<const Recording> recording);

// Stores the fraction into the cell; always goes on.
bool store_job_progress(JobProgress& cell, float fraction);

// Writes the cleaned microphone file; Denoised also when there is no
// microphone track, Failed with the error chain on one line.
JobOutcome run_denoise_job(const Recording& recording, JobProgress& progress,
                           const base::TaskControl* control = nullptr);

// The job row of the side panel: label, percentage and a ghost Cancel
// button at the right end; a click on Cancel sets `cancel_pressed`.
void job_card(std::string_view label, float progress, bool& cancel_pressed, IconCache& icons,
              const Palette& palette);

// A failed job's card: the warning icon and its message, wrapped, and a
// ghost "Dismiss" at the right end; true when that was clicked.
bool job_failure_card(std::string_view message, IconCache& icons, const Palette& palette);

// The card's percentage: progress x 100 with no decimals and no clamping.
std::string job_percent(float progress);

} // namespace tavlio::gui
