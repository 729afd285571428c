// The recording thread of a session and the rules by which it starts, stops
// and ends, without any window: the session screen calls `poll_recording`
// each frame after the countdown and draws the bar while it says `Stay`.
#pragma once

#include "gui/session/logic/session_logic.h"
#include "model/meta.h"
#include "record/request.h"
#include "threads.h"

#include <filesystem>
#include <memory>
#include <optional>
#include <variant>

namespace tavlio::gui {

struct SessionStay {
  bool operator==(const SessionStay&) const = default;
};
struct SessionHome {
  bool operator==(const SessionHome&) const = default;
};
struct SessionOpen {
  std::filesystem::path folder;
  bool operator==(const SessionOpen&) const = default;
};
using SessionAction = std::variant<SessionStay, SessionHome, SessionOpen>;

struct SessionRun {
  std::optional<RecordRequest> request; // until the thread takes it
  std::filesystem::path folder;         // the request's folder, kept after
  // The folder did not exist when the session began: only then may a
  // discarded or failed recording delete it.
  bool owned = false;
  std::shared_ptr<RecorderState> recorder = std::make_shared<RecorderState>();
  base::Task<base::Result<Meta>> thread;
  bool discarded = false;
};

SessionRun new_session_run(RecordRequest request);

// The body of the recording thread.
base::Result<Meta> recording_thread(const RecordRequest& request, std::shared_ptr<RecorderState> recorder);

// The one rule by which anything stops a session: discarding marks it; a
// session whose thread never started drops its request and counts as
// discarded; the recorder is always told to stop.
void stop_session(SessionRun& run, bool discard);

// One frame of a session past its countdown: starts the thread once, and
// once the thread has ended joins it and gives the outcome: `Open` for a
// finished recording, `Home` for a discarded or never started one; a
// failure moves the phase to `Ended` (see settle_failed_recording) and
// stays. `Stay` while the recording goes on.
SessionAction poll_recording(SessionRun& run, SessionPhase& phase);

// Ends a session as the program exits: stops the recorder and waits for its
// files to be finished (a discarded recording is then deleted).
void finish_at_exit(SessionRun& run);

} // namespace tavlio::gui
