// The application object of the windowed program: the settings, the screen
// that fills the window, the application-wide services (update check,
// hotkey, links, test scripts) and the per-frame loop over the screens.
#pragma once

#include "gui/editor/editor.h"
#include "gui/export_dlg/export_dlg.h"
#include "gui/home/logic/home_logic.h"
#include "gui/home/logic/library.h"
#include "gui/kit/icons.h"
#include "gui/kit/logic/placement.h"
#include "gui/kit/logic/update.h"
#include "gui/kit/style.h"
#include "gui/kit/window.h"
#include "gui/qa/qa.h"
#include "gui/session/area_select.h"
#include "gui/session/session.h"
#include "model/settings.h"
#include "platform/desktop/hotkey.h"
#include "threads.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <latch>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

struct ImGuiContext;

namespace tavlio::gui {

// What fills the window; exactly one at a time. Each screen adds its
// variant here, its branch in App::update and its test commands in
// App::run_qa_step.
namespace screen {
struct Home {};
// Dropping it shuts the editor down (the edit is saved before).
struct Editor {
  std::unique_ptr<gui::Editor> editor;
};
} // namespace screen
using Screen = std::variant<screen::Home, screen::Editor, SessionState, AreaSelectState>;

class App final : public WindowApp {
public:
  // Once the window exists: style, update bookkeeping, the library loader,
  // the home state, the test script, the hotkey, then the recording folder
  // to open. `window` outlives the App.
  static std::unique_ptr<App> create(ImGuiContext* context, Window& window, Settings settings,
                                     std::optional<std::filesystem::path> open,
                                     std::optional<std::string> qa);
  ~App() override;

  void raw_input_hook(RawInput& input) override;
  void update(Window& window, const RawInput& input) override;
  std::array<float, 4> clear_color() const override;
  void on_exit() override;

  bool hotkey_registered() const { return hotkey != nullptr; }

  // ---- state, touched on the GUI thread only
  Settings settings;
  HomeState home;
  std::unique_ptr<platform::GlobalHotkey> hotkey; // present while registered
  uint32_t hotkey_id = platform::hotkey_id;
  std::unique_ptr<tavlio::gui::UpdateReceiver> update_rx;
  std::optional<std::string> whats_new;
  tavlio::gui::UpdateStatus update_status = tavlio::gui::UpdateStatus::Idle;
  // The editors' jobs that were dropped before their end (Cancel, a closed
  // editor): they run on, joined as they end; cancelled and joined when the
  // application goes. Before the screen, so it outlives every editor.
  JobKeeper jobs;
  Screen screen;
  // The panels around the editor's preview.
  EditorPanels editor_panels;
  // The dialog's exports, which may outlive it; joined at exit.
  ExportThreads export_threads;
  // Drawn over the editor while open; kept (undrawn) on other screens.
  std::optional<ExportDialog> export_dialog;
  tavlio::qa::QaScript qa;
  // Where the countdown and the editor's playback read the time; a test
  // script's "clock:" step holds it and moves it by hand.
  const base::Clock* clock = &base::steady_clock();
  base::ManualClock held_clock;
  const Palette* palette = nullptr;
  tavlio::gui::IconCache icons;
  Size2 saved_size = kStartSize;
  uint32_t frame_count = 0;
  std::optional<Lang> applied_lang;
  Theme applied_theme = Theme::System;
  // The desktop's colour scheme, asked on a thread of its own (the session
  // bus may take half a second to answer) and applied when it answers.
  base::Task<std::optional<SystemTheme>> theme_query;
  std::optional<SystemTheme> system_theme_known;
  bool all_fonts = false;
  // Set by the frame's hotkey step, read by the screens' branches.
  bool hotkey_pressed = false;
  // What an editor left during this frame keeps of the window's: the
  // frame's draw lists still name its preview texture, and its GL objects
  // go on this thread, so they go at the start of the next one. The rest of
  // the editor is closed on a task (its save written, its threads joined).
  std::optional<EditorLeftovers> retired_view;
  // Each editor being closed counts its latch down once its edit is on
  // disk and its lock let go; an open waits for them first, so reopening
  // a recording reads what was just saved.
  std::vector<std::shared_ptr<std::latch>> closing;
  // A recording being opened: loaded on a task while the window says so.
  struct Opening {
    std::filesystem::path folder;
    base::Task<base::Result<LoadedRecording>> task;
  };
  std::optional<Opening> opening;
  // For test scripts: a frame was drawn while an open or a home refresh
  // ran (see qa_state).
  bool drew_while_opening = false;
  bool drew_while_listing = false;

  // Loads `folder` on a task (a running open is given up); the editor
  // becomes the screen when it has loaded (poll_opening).
  void start_opening(const std::filesystem::path& folder);
  // Gives up the open under way, if any: its task ends off the frame.
  void cancel_opening();
  // Hands the open editor over to be closed: the newest edit to its saver,
  // its view's GL objects to retired_view, the rest to a task that waits
  // for the save and joins its threads. The screen is not changed.
  void close_editor();

  Window* window = nullptr;
  ImGuiContext* context = nullptr;
  // Armed by on_exit once the user's work is saved: the threads left are
  // joined within kExitPatience or the process ends without them.
  base::ExitDeadline* exit_deadline = nullptr;
  static constexpr std::chrono::milliseconds kExitPatience{1500};

private:
  App() = default;
  // The screen branches of the frame loop.
  void update_home();
  void update_editor(gui::Editor& editor);
  // The open editor, when the editor is the screen.
  gui::Editor* open_editor();
  // Takes a finished open: the editor becomes the screen, or the home
  // notice says why it did not open.
  void poll_opening();
  // The "Loading…" card over the screen while an open is under way.
  void draw_opening();
  // Asks the desktop for its colour scheme when the setting follows it.
  void ask_system_theme();
  // A test script's step that needs the program (after the script's own part in gui/qa).
  void run_qa_step(const std::string& step, const tavlio::qa::QaAction& action);
  // Whether the state a script's "until:" names holds; nothing for a name
  // it does not know.
  std::optional<bool> qa_state(const std::string& name);

  std::unique_ptr<LibraryLoader> library_loader_;
};

// Keeps the global hotkey registered exactly while the setting is on; the
// reading thread wakes the frame loop.
// Opens a recording in the editor: the folder is loaded on a task while the
// window shows that it is opening (App::opening); once it has loaded the
// editor becomes the current screen; on failure the home notice says why
// and the screen stays as it was.
void open_recording(App& app, const std::filesystem::path& folder);
void apply_hotkey(App& app);

// The windowed program: reads the settings, opens the window and runs it
// until it closes. Fails before the first frame when there is no display
// or no OpenGL context.
base::Status run_gui(std::optional<std::filesystem::path> open, std::optional<std::string> qa);

// The modal frame of the settings window and the export dialog: a scrim
// over everything, the window filled with `control`, bordered with
// `popup_border`, shadowed with `popup_shadow`, 14 points of margin.
// `content` draws inside; `width` 0 lets the content decide.
void modal_window(const char* id, const Palette& palette, float width, const std::function<void()>& content);

// Seconds since 1970 by the wall clock; 0 before 1970.
uint64_t wall_clock_seconds();

} // namespace tavlio::gui
