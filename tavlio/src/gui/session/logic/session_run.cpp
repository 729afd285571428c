/*
 * Runs a recording on its own thread and turns its end into the session's next step.
 * poll_recording starts the thread, then checks without blocking whether it has finished;
 * stop_session just raises the shared stop flag, and a later poll collects the result.
 * finish_at_exit is the blocking way out. The folder is deleted after the join, so the thread no
 * longer writes to it.
 */
#include "gui/session/logic/session_run.h"

#include "record/record.h"

#include <system_error>

namespace tavlio::gui {

namespace {

void delete_if_owned(const SessionRun& run) {
  if (!run.owned) return;
  std::error_code ignored;
  std::filesystem::remove_all(run.folder, ignored);
}

// The joined thread's outcome as the session's next step.
SessionAction settle(SessionRun& run, SessionPhase& phase) {
  const bool crashed = run.thread.panicked();
  auto result = run.thread.join();
  run.thread = {};
  // A discard outranks the result: even a successful recording is deleted.
  if (run.discarded) {
    delete_if_owned(run);
    return SessionHome{};
  }
  if (result) return SessionOpen{run.folder};
  // A crash passes an empty message, for which failure_detail has a general text.
  phase = settle_failed_recording(run.folder, crashed ? std::string() : result.error().line(), run.owned);
  return SessionStay{};
}

} // namespace

SessionRun new_session_run(RecordRequest request) {
  SessionRun run;
  run.folder = request.out;
  std::error_code ec;
  // If the check itself fails, the folder counts as not owned and is never deleted.
  run.owned = !std::filesystem::exists(run.folder, ec) && !ec;
  run.request = std::move(request);
  return run;
}

base::Result<Meta> recording_thread(const RecordRequest& request, std::shared_ptr<RecorderState> recorder) {
  return run_recording(request, std::move(recorder));
}

void stop_session(SessionRun& run, bool discard) {
  if (discard) run.discarded = true;
  if (!run.thread.started()) {
    // Dropping the request keeps a later poll from starting the recording.
    run.request.reset();
    run.discarded = true;
  }
  run.recorder->stop = true;
}

SessionAction poll_recording(SessionRun& run, SessionPhase& phase) {
  if (std::holds_alternative<Ended>(phase)) return SessionStay{};
  if (run.request && !run.recorder->stop) {
    run.thread = base::Task<base::Result<Meta>>("rec-session", "recording",
                                                [request = std::move(*run.request), recorder = run.recorder] {
                                                  return recording_thread(request, recorder);
                                                });
    // Moving from the optional's value leaves it engaged, so without this reset the next poll
    // would start a second thread.
    run.request.reset();
  }
  if (run.recorder->stop) {
    if (!run.thread.started()) return SessionHome{}; // stopped before it began: nothing to delete
    if (!run.thread.finished()) return SessionStay{};
    return settle(run, phase);
  }
  if (run.thread.finished()) {
    // Ended on its own: a failure or the time limit.
    run.recorder->stop = true;
    return settle(run, phase);
  }
  return SessionStay{};
}

void finish_at_exit(SessionRun& run) {
  stop_session(run, false);
  if (!run.thread.started()) return;
  // Waits for the recorder to finish; the outcome is not reported.
  run.thread.join();
  run.thread = {};
  if (run.discarded) delete_if_owned(run);
}

} // namespace tavlio::gui
