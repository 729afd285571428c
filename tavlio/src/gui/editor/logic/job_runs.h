// The editor's analysis jobs (captions, face, sensitive text, noise
// removal, long silences): each runs on a Task of its own over the shared
// read-only Recording, publishes a progress fraction, and ends by sending
// one JobOutcome that the editor frame polls. The editor holds at most one Job;
// dropping it (Cancel, closing the editor) does not stop the thread: it runs
// to its natural end, its files are still written, and its outcome is
// discarded.
#pragma once

#include "analysis/outcome.h"
#include "model/edit.h"
#include "model/recording.h"
#include "threads.h"

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tavlio::gui {

// The outcomes are the engine's; the editor names them as its own.
using analysis::JobOutcome;
using analysis::JobProgress;
namespace job_outcome = analysis::job_outcome;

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

// The keeper of threads nobody waits for (cancelled jobs, those of a closed
// editor): it joins each once it has ended, so no thread is left unjoined,
// and when it goes (or finish() is called) it cancels and joins what is
// left. The application owns one and lends it to its editors.
class JobKeeper {
public:
  JobKeeper() = default;
  ~JobKeeper() { finish(); }
  JobKeeper(const JobKeeper&) = delete;
  JobKeeper& operator=(const JobKeeper&) = delete;

  void keep(base::Task<void> task);
  // How many of them still run (after joining those that ended).
  size_t running();
  // Cancels and joins them all now.
  void finish();

private:
  // Those that ended, taken out to be joined (which does not wait) once
  // the lock is let go.
  std::vector<base::Task<void>> take_ended();

  std::mutex lock_;
  std::vector<base::Task<void>> tasks_;
};

// A job's thread. Nobody waits for a cancelled job: dropping a running one
// hands it to its keeper, which joins it once it has ended. Without a
// keeper, dropping it cancels and joins it.
class JobThread {
public:
  JobThread() = default;
  explicit JobThread(base::Task<void> task) : task_(std::move(task)) {}
  JobThread(JobThread&&) noexcept = default;
  JobThread& operator=(JobThread&& other) noexcept;
  ~JobThread() { release(); }
  bool finished() const { return !task_.started() || task_.finished(); }
  // Where the thread goes when it is dropped before its end.
  void kept_by(JobKeeper* keeper) { keeper_ = keeper; }

private:
  void release();
  base::Task<void> task_;
  JobKeeper* keeper_ = nullptr;
};

// The running job, owned by the Editor.
struct Job {
  JobReceiver receiver;
  std::string label; // the English text, said on the card when drawn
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
// `label` is the English text of the card.
Job start_job(base::ThreadName name, std::string_view label, std::shared_ptr<const Recording> recording,
              JobWork work);

// Noise removal ("Removing noise…", thread "job-denoise").
Job start_denoise_job(std::shared_ptr<const Recording> recording);

// The analysis jobs' starters (bodies in analysis/: captions_job.h,
// face_job.h, sensitive_scan.h, silences.h): "Listening…"
// (thread "job-captions"), "Finding your face…" ("job-face"), "Reading the
// screen…" ("job-scan") and "Finding long silences…" ("job-silences").
Job start_captions_job(std::shared_ptr<const Recording> recording, bool denoise);
Job start_face_job(std::shared_ptr<const Recording> recording);
Job start_sensitive_scan(std::shared_ptr<const Recording> recording);
Job start_silences_job(std::shared_ptr<const Recording> recording, bool denoise);

// Stores the fraction into the cell; always goes on.
bool store_job_progress(JobProgress& cell, float fraction);

// Writes the cleaned microphone file; Denoised also when there is no
// microphone track, Failed with the error chain on one line.
JobOutcome run_denoise_job(const Recording& recording, JobProgress& progress,
                           const base::TaskControl* control = nullptr);

} // namespace tavlio::gui
