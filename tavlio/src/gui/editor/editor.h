// The editor of one open recording: its state (`Editor`), opening a
// recording, the commands with undo and redo, the clip pieces and range
// edits, saving "edit.json", and the frame with its centre preview.
//
// Everything here lives on the interface thread. The player thread, the
// waveform thread and the sound preview share only what is handed to them
// (`PlayerShared`, `WaveformSlot`, the read-only `Recording`).
#pragma once

#include "gui/kit/logic/file_dialog.h"
#include "gui/editor/logic/edit_saver.h"
#include "gui/editor/logic/jobs.h"
#include "gui/editor/logic/player.h"
#include "gui/kit/kit.h"
#include "gui/kit/style.h"
#include "model/edit.h"
#include "model/presets.h"
#include "model/recording.h"
#include "platform/desktop/folder_lock.h"
#include "render/renderer.h"
#include "compose/scene.h"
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
#include <limits>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tavlio::gui {


using EditorClock = std::chrono::steady_clock;
using Instant = EditorClock::time_point;

// An owning box whose deleter travels with it, so that a header can hold a
// type it only declares. Make one with make_box where the type is complete.
template <typename T> struct BoxDeleter {
  void (*destroy)(T*) = nullptr;
  void operator()(T* p) const {
    if (p && destroy) destroy(p);
  }
};
template <typename T> using Box = std::unique_ptr<T, BoxDeleter<T>>;
template <typename T, typename... A> Box<T> make_box(A&&... args) {
  return Box<T>(new T(std::forward<A>(args)...), BoxDeleter<T>{[](T* p) { delete p; }});
}

// ---- What is selected, and the preview's pointer mode ----------------------

enum class SelectionKind : uint8_t {
  None = 0,
  Clip = 1,
  Zoom = 2,
  Caption = 3,
  Hidden = 4,
  Text = 5,
  Highlight = 6
};

// An index into a list of the edit (for Clip: into clip_segments). It may be
// out of range after an edit; every user treats that as nothing selected.
struct Selection {
  SelectionKind kind = SelectionKind::None;
  size_t index = 0;

  static Selection none() { return {}; }
  static Selection of(SelectionKind kind, size_t index) { return {kind, index}; }
  bool is(SelectionKind k) const { return kind == k; }
  bool operator==(const Selection&) const = default;
};

enum class PickKind : uint8_t { None = 0, AimZoom = 1, HideArea = 2, HighlightArea = 3, PlaceText = 4 };

struct PickMode {
  PickKind kind = PickKind::None;
  size_t index = 0;                 // AimZoom: the zoom; PlaceText: the text
  std::optional<ImVec2> drag_start; // HideArea, HighlightArea: preview points

  static PickMode none() { return {}; }
  static PickMode aim_zoom(size_t zoom) { return {PickKind::AimZoom, zoom, std::nullopt}; }
  static PickMode hide_area() { return {PickKind::HideArea, 0, std::nullopt}; }
  static PickMode highlight_area() { return {PickKind::HighlightArea, 0, std::nullopt}; }
  static PickMode place_text(size_t text) { return {PickKind::PlaceText, text, std::nullopt}; }
};

// ---- Commands the panels hand back -------------------------------------------

enum class ClipState : uint8_t;

namespace editor_action {
struct PickBackgroundImage {};
struct RedoAutoZooms {};
struct AimZoom {};
struct JoinWithNext {};
struct DeleteSelected {};
struct MakeCaptions {};
struct CutSilences {};
struct FindSensitive {};
struct HideArea {};
struct HighlightArea {};
struct PlaceText {
  size_t index = 0;
};
struct RemoveNoise {};
struct FindFace {};
struct SaveLook {
  std::string name; // as typed
};
struct ApplyLook {
  std::string name;
};
struct DeleteLook {
  std::string name;
};
struct SetDefaultLook {
  std::optional<std::string> name;
};
struct Seek {
  int64_t time = 0; // source microseconds
};
struct CancelJob {};
// A change of some fields of the edit, as a control of the inspector or the
// preview made it; sent only when a value moved.
struct ChangeEdit {
  std::function<void(Edit&)> change;
};
// The timeline: an item of a lane (track numbers of the timeline) moved or
// resized, or the trim (the clip track, index -1). A zoom moved by hand is
// no longer an automatic one.
struct SetItemSpan {
  uint8_t track = 0;
  int64_t index = -1;
  Span span;
};
// A zoom made by double-clicking the zoom lane; it becomes the selection.
struct AddZoom {
  Span span;
};
// [start, end) ends up in one state (a cut brought back, a speed chosen).
struct SetRangeState {
  int64_t start = 0;
  int64_t end = 0;
  ClipState state{};
  float speed = 1.0f;
};
struct AddSplit {
  int64_t time = 0; // source microseconds
};
struct AddZoomAtPlayhead {};
struct CutFillerWords {};
// A finished job's outcome, applied as one step.
struct FinishJob {
  JobOutcome outcome;
};
} // namespace editor_action

// One command for apply_action; at most one per panel per frame.
struct EditorAction {
  using PickBackgroundImage = editor_action::PickBackgroundImage;
  using RedoAutoZooms = editor_action::RedoAutoZooms;
  using AimZoom = editor_action::AimZoom;
  using JoinWithNext = editor_action::JoinWithNext;
  using DeleteSelected = editor_action::DeleteSelected;
  using MakeCaptions = editor_action::MakeCaptions;
  using CutSilences = editor_action::CutSilences;
  using FindSensitive = editor_action::FindSensitive;
  using HideArea = editor_action::HideArea;
  using HighlightArea = editor_action::HighlightArea;
  using PlaceText = editor_action::PlaceText;
  using RemoveNoise = editor_action::RemoveNoise;
  using FindFace = editor_action::FindFace;
  using SaveLook = editor_action::SaveLook;
  using ApplyLook = editor_action::ApplyLook;
  using DeleteLook = editor_action::DeleteLook;
  using SetDefaultLook = editor_action::SetDefaultLook;
  using Seek = editor_action::Seek;
  using CancelJob = editor_action::CancelJob;
  using ChangeEdit = editor_action::ChangeEdit;
  using SetItemSpan = editor_action::SetItemSpan;
  using AddZoom = editor_action::AddZoom;
  using SetRangeState = editor_action::SetRangeState;
  using AddSplit = editor_action::AddSplit;
  using AddZoomAtPlayhead = editor_action::AddZoomAtPlayhead;
  using CutFillerWords = editor_action::CutFillerWords;
  using FinishJob = editor_action::FinishJob;

  std::variant<PickBackgroundImage, RedoAutoZooms, AimZoom, JoinWithNext, DeleteSelected, MakeCaptions,
               CutSilences, FindSensitive, HideArea, HighlightArea, PlaceText, RemoveNoise, FindFace,
               SaveLook, ApplyLook, DeleteLook, SetDefaultLook, Seek, CancelJob, ChangeEdit, SetItemSpan,
               AddZoom, SetRangeState, AddSplit, AddZoomAtPlayhead, CutFillerWords, FinishJob>
      value;
  // The gesture it belongs to: the changes of one gesture (a press, drag
  // and release; the keys of one frame) make one undo step, whichever panel
  // they come from. 0: a step of its own.
  uint64_t gesture = 0;
};

// What the frame asks the application to do afterwards.
enum class EditorExit : uint8_t { Stay = 0, Back = 1, Export = 2 };

// The nine inspector tabs, in rail order.
enum class InspectorTab : uint8_t {
  Background = 0,
  Cursor = 1,
  Zoom = 2,
  Camera = 3,
  Transcript = 4,
  Text = 5,
  Captions = 6,
  Sound = 7,
  Privacy = 8,
};
inline constexpr size_t inspector_tab_count = 9;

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

struct StatusMessage {
  std::string text;
  Instant at;
  bool failure = false; // something did not happen: shown as a warning
};

struct ClipSegment;

// The clip pieces of the last edit asked about, made again only when what
// they are made of changes (trim, splits, cuts, speeds, duration): the
// timeline and the preview's summary want them every frame, and an edit
// of many splits and cuts is costly to cut into pieces.
struct ClipSegmentCache {
  std::optional<Span> trim;
  std::vector<int64_t> splits;
  std::vector<Span> cuts;
  std::vector<SpeedRange> speeds;
  int64_t duration = 0;
  bool made = false;
  std::vector<ClipSegment> pieces;
};

// One entry of the Zoom tab's list: zooms, then highlights, stable by start.
struct ZoomListEntry {
  SelectionKind kind = SelectionKind::Zoom;
  size_t index = 0;
  int64_t start = 0;
};

// The Zoom tab's list, sorted again only when a start of a zoom or a
// highlight changes: the tab shows it every frame.
struct ZoomListCache {
  std::vector<int64_t> zoom_starts;
  std::vector<int64_t> highlight_starts;
  bool made = false;
  std::vector<ZoomListEntry> list;
};

// ---- The editor ----------------------------------------------------------------

// Most undo states kept.
inline constexpr size_t undo_limit = 200;

struct Editor {
  Edit edit;
  std::optional<std::pair<size_t, size_t>> word_selection; // anchor, end into transcript_words
  std::string pending_look_name;
  std::optional<std::string> current_look_name;
  bool manage_looks = false;
  InspectorTab tab = InspectorTab::Background;

  std::optional<Scene> scene; // the preview's, rebuilt by the preview
  // The scene's cursor track and zoom camera, made again off the frame
  // thread after a change that reaches them (the scene keeps the old ones
  // until they come).
  base::Task<SceneTracks> tracks_task;
  uint64_t scene_revision = 0;
  uint32_t scene_height = 0;
  std::optional<PreviewTexture> preview_texture;

  Box<Job> job; // at most one running
  // Where a job dropped before its end runs on: the application's; none in
  // tests, where dropping one cancels and joins it.
  JobKeeper* job_keeper = nullptr;
  // The last job's failure, kept on its card until dismissed or the next job.
  std::optional<std::string> job_failure;
  Selection selection;
  std::deque<Edit> undo;  // oldest first, at most undo_limit
  std::vector<Edit> redo; // newest last
  Presets presets;

  std::optional<render::Renderer> renderer; // made on the first frame with a GL context
  std::optional<FramePlan> last_plan;       // of the frame on screen
  // Set when the renderer could not be made: the preview shows "Preview
  // needs a GPU." and the rest of the editor works.
  std::optional<std::string> renderer_error;

  std::optional<StatusMessage> status; // shown for 5 s
  // The last save's failure, kept until a save succeeds: the edits are not
  // on disk, which the top bar says for as long as it holds.
  std::optional<std::string> save_error;
  TimelineView timeline;
  ClipSegmentCache clip_cache; // see editor_clip_segments
  ZoomListCache zoom_list;     // see cached_zoom_list
  PickMode pick;

  Instant changed_at;                  // the last recorded change; drives the autosave
  int64_t play_from = 0;               // output time where the current playback began
  std::optional<Instant> play_started; // present exactly while playing

  std::shared_ptr<const Recording> recording;
  std::filesystem::path config_folder; // where "presets.json" is written
  std::shared_ptr<PlayerShared> player;
  PlayerThread player_thread; // dropping it sets quit, wakes and joins the player
  std::shared_ptr<WaveformPeaks> waveform = std::make_shared<WaveformPeaks>();
  base::Task<void> waveform_thread; // fills `waveform` once; joined when the editor goes

  uint64_t revision = 1;
  uint64_t saved_revision = 1; // the revision last handed to the saver
  // Writes "edit.json" on its own thread; made when the editor opens (or
  // at the first save of an editor built by hand).
  std::unique_ptr<EditSaver> saver;
  // Held while this editor may write the folder. Another editor (in this
  // process or another) holding it makes this one read-only: it shows,
  // plays and exports, and saves nothing.
  platform::FolderLock folder_lock;
  bool read_only = false;
  int64_t playhead = 0; // source time, within 0 .. max(duration - 1, 0)
  // The sound of the current playback; dropping it stops and joins its thread.
  Box<AudioPreview> audio;
  ImRect preview_rect{ImVec2(INFINITY, INFINITY), ImVec2(-INFINITY, -INFINITY)};
  ::app::DialogSlot image_dialog;
  // The gesture whose undo step is open: later changes of it join that step.
  uint64_t open_gesture = 0;
  // The pointer press in progress (0: no button down) and the last id given.
  uint64_t press_gesture = 0;
  uint64_t gestures_made = 0;
  int gesture_frame = -1; // the toolkit frame press_gesture was taken in
  bool needs_frame = true;
  bool have_frame = false;
  bool faces_ready = false;

  // Where "now" comes from; tests drive it by hand.
  std::function<Instant()> clock = [] { return EditorClock::now(); };

  Editor() = default;
  // Stops the player (quit, wake, join) and then the sound preview. Does not save.
  ~Editor();
  Editor(const Editor&) = delete;
  Editor& operator=(const Editor&) = delete;

  int64_t duration() const { return recording ? recording->meta.duration_us : 0; }
  bool playing() const { return play_started.has_value(); }
  Instant now() const { return clock(); }
};

// ---- Opening and closing -----------------------------------------------------------

struct OpenOptions {
  std::filesystem::path config_folder; // where "presets.json" is read
  bool start_player = true;            // tests without a player leave it off
  JobKeeper* jobs = nullptr;           // see Editor::job_keeper
};

// Loads the recording and its edit (the default preset's look only for a
// folder without "edit.json"), the presets, the face flag, and starts the
// player (first seek to 0) and the waveform thread. Fails only when the
// recording folder does not load.
base::Result<std::unique_ptr<Editor>> open_editor(const std::filesystem::path& folder,
                                                  const OpenOptions& options);
// The home notice for a recording folder that did not open: a translated
// sentence naming the folder, then the error chain on one line.
std::string open_failure_notice(const std::filesystem::path& folder, const base::Error& error);

// ---- Commands, undo and redo ---------------------------------------------------

// Records one change of apply_action: `before` is the edit from before it.
// A change of the gesture whose step is open joins that step (`before` is
// then none: nothing was copied).
void push_undo(Editor& editor, std::optional<Edit> before, uint64_t gesture);
// A new gesture id, for the keys of one frame.
uint64_t new_gesture(Editor& editor);
// The id of the pointer press in progress in this toolkit frame (0 while no
// button is down); taken once a frame, so every panel sees the same.
uint64_t pointer_gesture(Editor& editor);
// The newest undo state back (true when there was one); redo the reverse.
bool undo_step(Editor& editor);
bool redo_step(Editor& editor);

// The one place the edit changes: carries out the action and records its
// undo step (joining the open step of its gesture).
void apply_action(Editor& editor, EditorAction action);
void delete_selection(Editor& editor);
void add_zoom_at_playhead(Editor& editor);
void toggle_play(Editor& editor);
// Clamps t into the recording, moves the playhead, posts it to the player,
// asks for a frame and, while playing, restarts the sound from there.
void seek_to(Editor& editor, int64_t t);
// Asks the player for the picture at the playhead (the newest ask wins).
void post_playhead(Editor& editor);
// "{base} {n}" for the first n from 1 that no preset is named.
std::string unique_look_name(const std::vector<Preset>& presets, const std::string& base);

// A finished job's outcome: the job is dropped, the edit changed as one
// undo step, the status message set.
void apply_job_outcome(Editor& editor, JobOutcome outcome);
// Polls the running job once without waiting; true when its outcome came.
bool poll_job(Editor& editor);

// What the top bar of a read-only editor says for as long as it is open.
std::string_view read_only_notice();

// Sets the status message to `text` now.
void set_status(Editor& editor, std::string text);
// The same for a failure (a save that did not happen).
void set_failure_status(Editor& editor, std::string text);

// ---- Time on the edited timeline ---------------------------------------------------

// The playhead's output time as the preview draws it: inside a piece its
// place there; in a gap the start of the next piece; the output duration - 1
// after the last (output_position of the player).
int64_t preview_output_time(const TimeMap& map, int64_t source);
// The source time of an output time: in the last piece starting at or
// before it, min(end - 1, start + trunc(speed x into)); 0 without pieces.
int64_t source_at_output(const TimeMap& map, int64_t t);

// ---- Clip pieces and range edits ----------------------------------------------------

enum class ClipState : uint8_t { Normal = 0, Cut = 1, Speed = 2 };

struct ClipSegment {
  int64_t start = 0;
  int64_t end = 0;
  ClipState state = ClipState::Normal;
  float speed = 1.0f; // read only for Speed pieces
  bool operator==(const ClipSegment&) const = default;
};

struct WordRef {
  size_t caption = 0;
  size_t word = 0;
  const Word* ref = nullptr;
};

std::vector<ClipSegment> clip_segments(const Edit& edit, int64_t duration);
// clip_segments through the cache: the same pieces, made only when their
// inputs differ from the last call's.
const std::vector<ClipSegment>& cached_clip_segments(ClipSegmentCache& cache, const Edit& edit,
                                                     int64_t duration);
// The pieces of the editor's edit, through its cache.
const std::vector<ClipSegment>& editor_clip_segments(Editor& editor);
void add_split(Edit& edit, int64_t t);
void join_at_split(Edit& edit, int64_t t, int64_t duration);
// [a, b) ends up in exactly one state; a factor within 0.01 of 1 is normal.
void set_range_state(Edit& edit, int64_t a, int64_t b, ClipState state, float speed = 1.0f);
// Every word in time order (equal starts keep caption and word order).
std::vector<WordRef> transcript_words(const std::vector<Caption>& captions);
void set_words_cut(Edit& edit, int64_t a, int64_t b, bool cut, int64_t duration);
// Cuts every filler word not more than half cut already.
void cut_filler_words(Edit& edit, int64_t duration);

// ---- Saving ----------------------------------------------------------------------

// Writes "edit.json" through a temporary file when the revision moved since
// the last attempt. A failure is logged once, shown in the status line and
// kept in save_error; it is not retried until the next change.
// Waits for the write, so it is what closing the editor and the program call.
void save_edit(Editor& editor);
// The same without waiting: the saver writes it; poll_saves collects the outcome.
void start_save(Editor& editor);
// Takes the outcomes of finished saves: a failure is logged, shown and kept
// in save_error, a success clears it.
void poll_saves(Editor& editor);
// The autosave rule: unsaved, and strictly more than 0.7 s since the last change.
bool autosave_due(const Editor& editor, Instant now);
// How long until autosave_due holds, by the editor's clock; none when
// nothing waits to be saved.
std::optional<std::chrono::milliseconds> autosave_delay(const Editor& editor, Instant now);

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
