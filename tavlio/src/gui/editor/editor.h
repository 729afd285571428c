// The editor of one open recording as the window shows it: the view's
// state around the command core (`Editor`, over `EditorCore` of
// gui/editor/logic/editor_core.h), opening a recording, and the frame with
// its centre preview. The panels only send actions to the core's
// apply_action; nothing here changes the edit.
//
// Everything here lives on the interface thread. The player thread, the
// waveform thread and the sound preview share only what is handed to them
// (`PlayerShared`, `WaveformSlot`, the read-only `Recording`).
#pragma once

#include "codec.h" // brennik_core
#include "compose/scene.h"
#include "gui/editor/logic/editor_core.h"
#include "gui/inspector/inspector.h"
#include "gui/kit/kit.h"
#include "gui/kit/style.h"
#include "model/edit.h"
#include "model/presets.h"
#include "model/recording.h"
#include "platform/desktop/folder_lock.h"
#include "render/renderer.h"
#include "threads.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <latch>
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tavlio::gui {

// What the frame asks the application to do afterwards.
enum class EditorExit : uint8_t { Stay = 0, Back = 1, Export = 2 };

// The timeline widget's view state, one per open recording.
struct TimelineView {
  std::optional<float> zoom; // pixels per second; none: fit the whole recording
  float fit = 1.0f;          // pixels per second that fit it; rewritten every frame
  int64_t view_start = 0;    // source time at the content's left edge
  int64_t drag_span_start = 0;
  int64_t drag_span_end = 0;
  int64_t drag_index = 0; // -1 for the trim
  int64_t drag_press_time = 0;
  uint8_t drag_track = 0;
  uint8_t drag_handle = 255; // 0 start edge, 1 end edge, 2 body, 255 no item drag
  bool scrubbing = false;
};

// Sound peaks, one per 10 ms of the recording, written once by the waveform
// thread and never changed after: the timeline shares them, it does not copy.
struct WaveformPeaks {
  std::mutex lock;
  std::shared_ptr<const std::vector<float>> peaks;
};

// The compositor's output as the toolkit shows it.
struct PreviewTexture {
  ImTextureID id = nullptr;
  uint32_t width = 0;
  uint32_t height = 0;
};

// ---- The editor ----------------------------------------------------------------

// The core and what only the window's view of it needs.
struct Editor : EditorCore {
  std::optional<std::pair<size_t, size_t>> word_selection; // anchor, end into transcript_words
  std::string pending_look_name;
  bool manage_looks = false;
  InspectorTab tab = InspectorTab::Background;

  // The scene's cursor track and zoom camera, made again off the frame
  // thread after a change that reaches them (the scene keeps the old ones
  // until they come).
  base::Task<SceneTracks> tracks_task;
  uint64_t scene_revision = 0;
  uint32_t scene_height = 0;
  std::optional<PreviewTexture> preview_texture;

  std::optional<render::Renderer> renderer; // made on the first frame with a GL context
  // The edit's background picture, decoded off the frame thread for the
  // renderer; the path last asked for (decoded or failed).
  base::Task<base::Result<brennik_core::Image>> background_task;
  std::filesystem::path background_asked;
  std::optional<FramePlan> last_plan; // of the frame on screen
  // Set when the renderer could not be made: the preview shows "Preview
  // needs a GPU." and the rest of the editor works.
  std::optional<std::string> renderer_error;

  TimelineView timeline;
  ZoomListCache zoom_list; // see cached_zoom_list

  PlayerThread player_thread; // dropping it sets quit, wakes and joins the player
  std::shared_ptr<WaveformPeaks> waveform = std::make_shared<WaveformPeaks>();
  base::Task<void> waveform_thread; // fills `waveform` once; joined when the editor goes

  // Held while this editor may write the folder. Another editor (in this
  // process or another) holding it makes this one read-only: it shows,
  // plays and exports, and saves nothing.
  platform::FolderLock folder_lock;
  ImRect preview_rect{ImVec2(INFINITY, INFINITY), ImVec2(-INFINITY, -INFINITY)};
  // The pointer press in progress (0: no button down).
  uint64_t press_gesture = 0;
  int gesture_frame = -1; // the toolkit frame press_gesture was taken in
  bool have_frame = false;

  Editor() = default;
  // Stops the player (quit, wake, join) and then the sound preview. Does not save.
  ~Editor();
};

// ---- Opening and closing -----------------------------------------------------------

struct OpenOptions {
  std::filesystem::path config_folder; // where "presets.json" is read
  bool start_player = true;            // tests without a player leave it off
  JobKeeper* jobs = nullptr;           // see Editor::job_keeper
};

// Loads the recording for the editor (load_for_editor, here and now) and
// makes the editor of it (make_editor). Fails only when the recording
// folder does not load. The window opens on a task instead (open_recording).
base::Result<std::unique_ptr<Editor>> open_editor(const std::filesystem::path& folder,
                                                  const OpenOptions& options);
// The editor of a loaded recording: starts the player (first seek to 0)
// and the waveform thread. Takes no time: nothing is read here.
std::unique_ptr<Editor> make_editor(LoadedRecording loaded, const OpenOptions& options);
// The home notice for a recording folder that did not open: a sentence
// naming the folder, then the error chain on one line.
Message open_failure_notice(const std::filesystem::path& folder, const base::Error& error);
// What of a closed editor must go on the interface thread: its GL objects
// (the frame's draw lists may still name its preview texture, so they go
// a frame later) and its pending file dialog.
struct EditorLeftovers {
  std::optional<render::Renderer> renderer;
  tavlio::gui::DialogSlot image_dialog;
};
// Closes an editor off the interface thread: the newest edit is written
// (waiting for the write), then its player, sound, waveform and tracks
// threads are joined, on a task of `keeper`; `done` is counted down once
// that is over. Cancelling the task (at exit) changes nothing: the edit is
// still written.
EditorLeftovers close_editor(std::unique_ptr<Editor> editor, JobKeeper& keeper,
                             std::shared_ptr<std::latch> done);

// ---- The frame ---------------------------------------------------------------------

// What the application hands the editor's frame.
struct EditorPanels;

struct EditorContext {
  const Palette* palette = nullptr;
  IconCache* icons = nullptr;
  // The window draws with OpenGL and its context is current: the preview
  // can composite.
  bool gpu = false;
  float pixels_per_point = 1.0f;
  // Asks for another frame after the delay (zero: at once); may be empty.
  std::function<void(std::chrono::milliseconds)> repaint;
  // Asks for the crosshair pointer over the window this frame; may be empty.
  std::function<void()> crosshair;
  // The panels around the preview, owned by the application; none draws
  // only the preview.
  const EditorPanels* panels = nullptr;
};

// The keys of one frame as the shortcuts read them.
struct EditorKeys {
  int space = 0, s = 0, del = 0, z = 0, left = 0, right = 0, home = 0, end = 0, escape = 0;
  int undo = 0, redo = 0, export_ = 0; // Ctrl+Z; Ctrl+Shift+Z or Ctrl+Y; Ctrl+E
  bool ctrl = false, shift = false;
};
// The toolkit's key presses of this frame (repeats included); all zero
// while a text input has focus.
EditorKeys read_editor_keys();
// Carries out the shortcuts of one frame: one undo step for all key edits.
EditorExit apply_editor_keys(Editor& editor, const EditorKeys& keys);
// Moves the playhead with the playback clock; ends playback at the end.
void advance_playback(Editor& editor, Instant now);
// The id of the pointer press in progress in this toolkit frame (0 while no
// button is down); taken once a frame, so every panel sees the same.
uint64_t pointer_gesture(Editor& editor);

// Hooks for the panels around the preview, drawn by their own modules; an
// empty hook leaves its panel blank.
struct EditorPanels {
  std::function<void(Editor&, const EditorContext&, EditorExit&)> top;
  std::function<void(Editor&, const EditorContext&)> tab_rail;
  std::function<std::optional<EditorAction>(Editor&, const EditorContext&)> side;
  std::function<void(Editor&, const EditorContext&)> timeline;
  std::function<void(Editor&, const EditorContext&)> transport;
  // The strip along the top of the preview (aspect choice, pick line).
  std::function<void(Editor&, const EditorContext&, const ImRect&)> preview_header;
};

EditorExit editor_screen(Editor& editor, const EditorContext& context);
// The centre panel: the edited frame at the playhead, and the pointer modes.
void editor_preview(Editor& editor, const EditorContext& context);

// Width per 1000 of height of the edit's aspect (Source: the recording's).
uint32_t preview_aspect(Aspect aspect, uint32_t source_width, uint32_t source_height);
// The picture's rectangle: that aspect as large as fits, centred in `area`.
ImRect preview_picture_rect(const ImRect& area, uint32_t aspect);
// The output height the scene is built for: the picture's shorter side in
// pixels, 180 to 1080, even.
uint32_t preview_output_height(const ImRect& picture, float pixels_per_point);
// Preview points to source pixels through the plan on screen; none when the
// plan shows no screen picture. `on_screen` tells whether the point lies on it.
struct SourcePoint {
  Point at{0, 0};
  bool on_screen = false;
};
std::optional<SourcePoint> preview_to_source(const FramePlan& plan, const ImRect& picture, ImVec2 q);
ImVec2 source_to_preview(const FramePlan& plan, const ImRect& picture, Point source);

} // namespace tavlio::gui
