/*
 * Moves the App between its home, area selection and session screens and passes on to the window
 * what those screens ask. Two fields tie the functions together: `app.screen` holds the current
 * screen, and `app.saved_size` keeps the size the window returns to. Each update function draws
 * one frame, sends the filled WindowAsk and only then acts on the outcome, since that may replace
 * the screen. An area selection that ends in a request goes on in begin_session.
 */
#include "gui/session_app.h"

#include "gui/app.h"
#include "gui/editor/editor.h"
#include "gui/home/home.h"
#include "gui/kit/window.h"
#include "gui/session/window_picker.h"
#include "i18n/i18n.h"
#include "media/frames.h"
#include "platform/capture/capture.h"

#include <imgui.h>

#include <cmath>

namespace tavlio::gui {

namespace {

ImRect screen_region() {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  return {viewport->WorkPos,
          {viewport->WorkPos.x + viewport->WorkSize.x, viewport->WorkPos.y + viewport->WorkSize.y}};
}

std::optional<float> monitor_width(const Window& window) {
  if (auto size = window.monitor_size()) return size->width;
  return std::nullopt;
}

} // namespace

void send_window_ask(Window& window, const WindowAsk& ask) {
  using namespace window_command;
  // An empty optional leaves that property alone, while a held false is sent: `on_top` = false
  // returns the window to the normal level.
  if (ask.fullscreen) window.send(FullScreen{*ask.fullscreen});
  if (ask.decorated) window.send(Decorations{*ask.decorated});
  if (ask.on_top) window.send(WindowLevel{*ask.on_top ? Level::AlwaysOnTop : Level::Normal});
  if (ask.inner_size) window.send(InnerSize{{ask.inner_size->x, ask.inner_size->y}});
  if (ask.outer_position) window.send(OuterPosition{ask.outer_position->x, ask.outer_position->y});
  if (ask.start_drag) window.send(StartDrag{});
  if (ask.cursor) {
    switch (*ask.cursor) {
    // ImGui has no crosshair shape, so this one goes through the window.
    case AreaCursor::Crosshair:
      window.set_cursor(CursorShape::Crosshair);
      break;
    case AreaCursor::Move:
      ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeAll);
      break;
    case AreaCursor::ResizeNwSe:
      ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeNWSE);
      break;
    case AreaCursor::ResizeNeSw:
      ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeNESW);
      break;
    case AreaCursor::ResizeNs:
      ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeNS);
      break;
    case AreaCursor::ResizeEw:
      ImGui::SetMouseCursor(ImGuiMouseCursor_ResizeEW);
      break;
    }
  }
  // Rounded to whole milliseconds: 0.25 s gives 250, and 0 s gives 0.
  if (ask.repaint_within)
    window.request_repaint_after(std::chrono::milliseconds(int64_t(std::lround(*ask.repaint_within * 1000))));
}

void begin_session(App& app, RecordRequest request) {
  // The editor's edit is written and its threads joined on a task.
  app.close_editor();
  app.cancel_opening();
  if (!std::holds_alternative<AreaSelectState>(app.screen)) {
    if (auto inner = app.window->inner_rect()) app.saved_size = {inner->width, inner->height};
  }
  WindowAsk ask;
  SessionState state =
      start_session(std::move(request), app.settings, ask, gl_card_texture, platform::grab_still, *app.clock);
  send_window_ask(*app.window, ask);
  app.screen = std::move(state);
}

void choose_area(App& app, uint32_t monitor) {
  // Grabbed before the window goes full screen, so the overlay is not in its own picture; a
  // failure returns with window and screen untouched.
  auto still = platform::grab_still(monitor);
  if (!still) {
    app.home.notice =
        Message::text("The screen could not be captured: {}", Message::error(still.error().line()));
    return;
  }
  AreaSelectState state;
  state.still = gl_card_texture("area", bgra_to_rgba(still->bgra, still->width, still->height));
  state.monitor = monitor;
  state.still_width = still->width;
  state.still_height = still->height;
  if (auto inner = app.window->inner_rect()) app.saved_size = {inner->width, inner->height};
  app.window->send(window_command::FullScreen{true});
  app.window->send(window_command::WindowLevel{window_command::Level::AlwaysOnTop});
  app.screen = std::move(state);
}

void update_session(App& app, SessionState& state) {
  // Comes before drawing, so session_screen already works on the stopped state in this frame.
  if (app.hotkey_pressed) stop_session(state, false);
  WindowAsk ask;
  // Read before session_screen can change it: the shape is sent only on the step from no width to
  // some width, say 0 to 300, not on each frame of the bar.
  const bool was_bar = state.bar_width > 0;
  const SessionAction action =
      session_screen(state, screen_region(), app.icons, *app.palette, ask, monitor_width(*app.window));
  send_window_ask(*app.window, ask);
  // Without a compositor the bar's corners would show black.
  if (!was_bar && state.bar_width > 0) app.window->send(window_command::RoundedShape{13});
  if (std::holds_alternative<SessionHome>(action)) {
    leave_session_window(app);
  } else if (auto* open = std::get_if<SessionOpen>(&action)) {
    const std::filesystem::path folder = open->folder;
    leave_session_window(app);
    request_home_refresh(app.home, app.settings);
    // A folder that does not load leaves the home screen with its notice.
    open_recording(app, folder);
  }
}

void update_area_select(App& app, AreaSelectState& state) {
  WindowAsk ask;
  AreaOutcome outcome = area_select_screen(state, screen_region(), app.home, app.settings, *app.palette, ask);
  send_window_ask(*app.window, ask);
  if (std::holds_alternative<area_outcome::Cancel>(outcome)) {
    leave_session_window(app);
  } else if (auto* record = std::get_if<area_outcome::Record>(&outcome)) {
    // The request is moved out of the local outcome, so it outlives the area state that
    // begin_session replaces.
    begin_session(app, std::move(record->request));
  }
}

void start_bar_preview(App& app, float mic_level, float system_level) {
  // Either of these screens may have resized the window already, so the size saved earlier is
  // kept.
  if (!std::holds_alternative<SessionState>(app.screen) &&
      !std::holds_alternative<AreaSelectState>(app.screen))
    if (auto inner = app.window->inner_rect()) app.saved_size = {inner->width, inner->height};
  app.screen = bar_preview_session(mic_level, system_level);
}

void leave_session_window(App& app) {
  // From other screens this does nothing, so an old saved size is not forced on the window.
  if (!std::holds_alternative<SessionState>(app.screen) &&
      !std::holds_alternative<AreaSelectState>(app.screen))
    return;
  app.window->send(window_command::RoundedShape{0});
  restore_main_window(*app.window, app.saved_size);
  // Assigning destroys the session or area state, so references into it must not be used after
  // this call.
  app.screen = screen::Home{};
}

void end_session_at_exit(App& app) {
  // Only a session can have a recording to finish; other screens are left as they are.
  if (auto* session = std::get_if<SessionState>(&app.screen)) finish_at_exit(*session);
}

bool session_shows_desktop(const App& app) {
  const auto* session = std::get_if<SessionState>(&app.screen);
  return session && !std::holds_alternative<Countdown>(session->phase);
}

} // namespace tavlio::gui
