// The recording session's screens inside the application: how the frame
// loop starts them, draws them and carries out what they ask of the
// window and of the App.
#pragma once

#include "gui/session/area_select.h"
#include "gui/session/session.h"
#include "gui/session/window_ask.h"
#include "record/request.h"

#include <cstdint>

namespace tavlio::gui {

class App;
class Window;

// Starts a session for the request: saves an open edit, remembers the
// window's size to come back to (not when coming from the area overlay,
// which made the window full screen) and shows the countdown.
void begin_session(App& app, RecordRequest request);
// The area overlay over a still of the monitor, the window full screen and
// on top; a still that cannot be taken becomes the home screen's notice.
void choose_area(App& app, uint32_t monitor);

// One frame of each screen, carrying out its outcome.
void update_session(App& app, SessionState& state);
void update_area_select(App& app, AreaSelectState& state);

// The test automation's "bar" step: the bar without recording.
void start_bar_preview(App& app, float mic_level, float system_level);
// When the session or the area selection is shown: the home screen in a
// window with its shape and the size it had before them.
void leave_session_window(App& app);
// Closing the program during a session stops the recording and waits for
// its files to be finished.
void end_session_at_exit(App& app);
// Whether the window shows the desktop through (the bar after the
// countdown): its clear colour is then fully transparent.
bool session_shows_desktop(const App& app);

// Sends what a screen asked of the window this frame.
void send_window_ask(Window& window, const WindowAsk& ask);

} // namespace tavlio::gui
