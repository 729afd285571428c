// The recording session screen: the countdown over a still of the monitor,
// then the recorder bar while the recording thread runs, until the session
// hands back to the home screen or opens the finished recording.
#pragma once

#include "clock.h"
#include "error.h"
#include "gui/home/logic/library.h"
#include "gui/kit/kit.h"
#include "gui/session/logic/session_logic.h"
#include "gui/session/logic/session_run.h"
#include "gui/session/window_ask.h"
#include "model/settings.h"
#include "platform/capture/capture.h"
#include "record/request.h"

#include <array>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

namespace tavlio::gui {

struct SessionState {
  // The request until the thread takes it, the folder, whether this session
  // made the folder, the shared recorder cells, the thread and `discarded`.
  SessionRun run;
  std::shared_ptr<CardTexture> countdown_still;
  SessionPhase phase = Running{};
  std::array<MeterState, 2> meters;                       // [0] microphone, [1] computer sound
  std::optional<Rect> still_area;                         // the area as a part of the still (0..1)
  std::optional<std::pair<float, float>> injected_levels; // the test automation's fixed levels
  float bar_width = 0;                                    // 0 until the bar sized the window once
  bool mic_heard = false;
  const base::Clock* clock = &base::steady_clock(); // the countdown's; tests drive their own
};

// Where the session's still comes from: the monitor's picture by default.
using GrabStill = std::function<base::Result<platform::Picture>(uint64_t monitor)>;

// A new session for the request: creates the recordings folder (ignoring
// errors), takes the countdown still when the settings want a countdown
// (none when the grab fails: the recording starts at once) and, with a
// still, asks for a full-screen window on top. The caller keeps the
// window's size to return to and saves an open edit first.
SessionState start_session(RecordRequest request, const Settings& settings, WindowAsk& ask,
                           const MakeCardTexture& make_texture = memory_card_texture,
                           const GrabStill& grab = platform::grab_still,
                           const base::Clock& clock = base::steady_clock());

// The one rule by which anything stops a session (see session_run.h).
void stop_session(SessionState& state, bool discard);

// Ends a session as the program exits: stops the recorder and waits for
// its files to be finished (a discarded recording is then deleted).
void finish_at_exit(SessionState& state);

// One frame of the session over the whole window `region`. `monitor_width`
// is the width in points of the monitor the window is on, when known.
SessionAction session_screen(SessionState& state, ImRect region, IconCache& icons, const Palette& palette,
                             WindowAsk& ask, std::optional<float> monitor_width = std::nullopt);

// Dims the outer rectangle outside the hole.
void dim_around(ImDrawList* painter, ImRect outer, ImRect hole);

// The countdown overlay of one frame: the still, the dimmed area, the ring
// and the hint pill (drawn while the phase is `Countdown`).
void paint_countdown(ImDrawList* painter, const SessionState& state, ImRect region, double left,
                     uint32_t seconds);

// A session showing the bar without recording (the test automation's
// "bar" step): running, 12 s recorded, the given levels, a meter shown for
// each level that is at least 0.
SessionState bar_preview_session(float mic_level, float system_level);

} // namespace tavlio::gui
