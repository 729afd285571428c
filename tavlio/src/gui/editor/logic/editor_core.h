// The editor's command core, without a window: the state of one open
// recording that the commands work on (`EditorCore`), the actions the
// panels send, `apply_action` (the one place the edit changes, undo and
// redo among its actions), the playback and sound preview, saving "edit.json", and loading a
// recording folder for the editor off the interface thread.
//
// The drawing side (gui/editor/editor.h) adds the view's state to this
// (`Editor`) and only sends actions; it never changes the edit itself.
// The edits themselves are the model's (model/edit_ops.h), and so is the
// history that keeps their undo steps (model/history.h).
// Everything here lives on the interface thread; the player, waveform,
// sound and saver threads share only what is handed to them.
#pragma once

#include "compose/scene.h"
#include "gui/editor/logic/edit_saver.h"
#include "gui/editor/logic/job_runs.h"
#include "gui/editor/logic/player.h"
#include "gui/kit/logic/file_dialog.h"
#include "i18n/message.h"
#include "model/edit.h"
#include "model/edit_ops.h"
#include "model/faces.h"
#include "model/history.h"
#include "model/presets.h"
#include "model/recording.h"
#include "platform/desktop/folder_lock.h"
#include "threads.h"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// A point on the preview, in the toolkit's points.
struct PreviewPoint {
  float x = 0;
  float y = 0;
};

struct PickMode {
  PickKind kind = PickKind::None;
  size_t index = 0;                       // AimZoom: the zoom; PlaceText: the text
  std::optional<PreviewPoint> drag_start; // HideArea, HighlightArea

  static PickMode none() { return {}; }
  static PickMode aim_zoom(size_t zoom) { return {PickKind::AimZoom, zoom, std::nullopt}; }
  static PickMode hide_area() { return {PickKind::HideArea, 0, std::nullopt}; }
  static PickMode highlight_area() { return {PickKind::HighlightArea, 0, std::nullopt}; }
  static PickMode place_text(size_t text) { return {PickKind::PlaceText, text, std::nullopt}; }
};

// ---- Commands the panels hand back -------------------------------------------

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
// The timeline: an item of a lane (kTrack numbers) moved or resized, or
// the trim (the clip track, index -1). A zoom moved by hand is no longer an
// automatic one.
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
// The newest undo state back; Redo the reverse.
struct Undo {};
struct Redo {};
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
  using Undo = editor_action::Undo;
  using Redo = editor_action::Redo;

  std::variant<PickBackgroundImage, RedoAutoZooms, AimZoom, JoinWithNext, DeleteSelected, MakeCaptions,
               CutSilences, FindSensitive, HideArea, HighlightArea, PlaceText, RemoveNoise, FindFace,
               SaveLook, ApplyLook, DeleteLook, SetDefaultLook, Seek, CancelJob, ChangeEdit, SetItemSpan,
               AddZoom, SetRangeState, AddSplit, AddZoomAtPlayhead, CutFillerWords, FinishJob, Undo, Redo>
      value;
  // The gesture it belongs to: the changes of one gesture (a press, drag
  // and release; the keys of one frame) make one undo step, whichever panel
  // they come from. 0: a step of its own.
  uint64_t gesture = 0;
};

struct StatusMessage {
  Message message; // said when drawn, in the language of that moment
  Instant at;
  bool failure = false; // something did not happen: shown as a warning
};

// ---- The core's state ----------------------------------------------------------

struct EditorCore {
  Edit edit;
  Selection selection;
  PickMode pick;
  ClipSegmentCache clip_cache; // see editor_clip_segments
  EditHistory history;         // the edit's undo and redo states
  // The gesture whose undo step is open: later changes of it join that step.
  uint64_t open_gesture = 0;
  uint64_t gestures_made = 0;
  uint64_t revision = 1;
  uint64_t saved_revision = 1; // the revision last handed to the saver
  Instant changed_at;          // the last recorded change; drives the autosave

  Presets presets;
  std::filesystem::path config_folder; // where "presets.json" is written
  std::optional<std::string> current_look_name;

  std::shared_ptr<const Recording> recording;
  // The recording's "faces.json" as last read (on opening, or handed back by
  // the face job): the scene is built from it, never reading the file.
  std::optional<FaceFile> faces;
  bool faces_ready = false;
  std::optional<Scene> scene; // the preview's, built by the preview

  Box<Job> job; // at most one running
  // Where a job dropped before its end runs on, and where threads that
  // are being stopped are joined: the application's; none in tests, where
  // dropping one cancels and joins it.
  JobKeeper* job_keeper = nullptr;
  // The last job's failure, kept on its card until dismissed or the next job.
  std::optional<Message> job_failure;
  // Its card offers "Try again", which makes the captions again (a model download failed).
  bool job_failure_try_again = false;

  std::optional<StatusMessage> status; // shown for 5 s
  // The last save's failure, kept until a save succeeds: the edits are not
  // on disk, which the top bar says for as long as it holds.
  std::optional<std::string> save_error;
  // Writes "edit.json" on its own thread; made when the editor opens (or
  // at the first save of an editor built by hand).
  std::unique_ptr<EditSaver> saver;
  bool read_only = false;

  std::shared_ptr<PlayerShared> player;
  int64_t playhead = 0;                // source time, within 0 .. max(duration - 1, 0)
  int64_t play_from = 0;               // output time where the current playback began
  std::optional<Instant> play_started; // present exactly while playing
  // The sound of the current playback; dropping it stops and joins its thread.
  Box<AudioPreview> audio;
  // The sound being started (its mix opens the sound files) off the
  // interface thread; it becomes `audio` when it comes.
  base::Task<std::optional<AudioPreview>> sound_start;
  tavlio::gui::DialogSlot image_dialog;
  bool needs_frame = true;

  // Where "now" comes from; tests drive it by hand.
  std::function<Instant()> clock = [] { return EditorClock::now(); };

  EditorCore() = default;
  // Stops the sound preview. Does not save.
  ~EditorCore();
  EditorCore(const EditorCore&) = delete;
  EditorCore& operator=(const EditorCore&) = delete;

  int64_t duration() const { return recording ? recording->meta.duration_us : 0; }
  bool playing() const { return play_started.has_value(); }
  Instant now() const { return clock(); }
};

// ---- Commands, undo and redo ---------------------------------------------------

// The one place the edit changes: carries out the action and records its
// undo step (joining the open step of its gesture). Undo and Redo swap in
// a state of the history, drop the selection and close the open step.
void apply_action(EditorCore& editor, EditorAction action);
// A new gesture id, for the keys of one frame.
uint64_t new_gesture(EditorCore& editor);

void toggle_play(EditorCore& editor);
// Clamps t into the recording, moves the playhead, posts it to the player,
// asks for a frame and, while playing, restarts the sound from there.
void seek_to(EditorCore& editor, int64_t t);
// Asks the player for the picture at the playhead (the newest ask wins).
void post_playhead(EditorCore& editor);
// (Re)starts playback: play_from and play_started at once, the sound's mix
// opened and started on a task (poll_sound takes it); the sound it
// replaces is stopped at once and joined off the interface thread.
void start_audio_preview(EditorCore& editor);
// Stops the sound now (its thread is joined off the interface thread).
void stop_sound(EditorCore& editor);
// Takes a sound that finished starting; true when one came.
bool poll_sound(EditorCore& editor);
// "{base} {n}" for the first n from 1 that no preset is named.
std::string unique_look_name(const std::vector<Preset>& presets, const std::string& base);

// A finished job's outcome: the job is dropped, the edit changed as one
// undo step, the status message set.
void apply_job_outcome(EditorCore& editor, JobOutcome outcome);
// Polls the running job once without waiting; true when its outcome came.
bool poll_job(EditorCore& editor);

// What the top bar of a read-only editor says for as long as it is open.
std::string_view read_only_notice();

// Sets the status message to `message` now.
void set_status(EditorCore& editor, Message message);
// The same for a failure (a save that did not happen).
void set_failure_status(EditorCore& editor, Message message);

// ---- Time on the edited timeline ---------------------------------------------------

// The playhead's output time as the preview draws it: inside a piece its
// place there; in a gap the start of the next piece; the output duration - 1
// after the last (output_position of the player).
int64_t preview_output_time(const TimeMap& map, int64_t source);
// The source time of an output time: in the last piece starting at or
// before it, min(end - 1, start + trunc(speed x into)); 0 without pieces.
int64_t source_at_output(const TimeMap& map, int64_t t);

// ---- Clips ---------------------------------------------------------------------------

// The clips of the editor's edit, through its cache (the edits on the clips
// are in model/edit_ops.h).
const std::vector<ClipSegment>& editor_clip_segments(EditorCore& editor);

// ---- Saving ----------------------------------------------------------------------

// Writes "edit.json" through a temporary file when the revision moved since
// the last attempt. A failure is logged once, shown in the status line and
// kept in save_error; it is not retried until the next change.
// Waits for the write: for tests and for threads other than the interface's.
void save_and_wait(EditorCore& editor);
// The same without waiting: the saver writes it; poll_saves collects the outcome.
void start_save(EditorCore& editor);
// Takes the outcomes of finished saves: a failure is logged, shown and kept
// in save_error, a success clears it.
void poll_saves(EditorCore& editor);
// How long the edit stays unchanged before it is saved.
inline constexpr std::chrono::milliseconds kAutosaveQuiet{700};
// The autosave rule: unsaved, and strictly more than kAutosaveQuiet since the last change.
bool autosave_due(const EditorCore& editor, Instant now);
// How long until autosave_due holds, by the editor's clock; none when
// nothing waits to be saved.
std::optional<std::chrono::milliseconds> autosave_delay(const EditorCore& editor, Instant now);

// ---- Loading a recording for the editor --------------------------------------------

// All that opening a recording reads: made on a task, so the window keeps
// drawing while a long recording's events load.
struct LoadedRecording {
  std::shared_ptr<const Recording> recording;
  Edit edit;
  Presets presets;
  std::filesystem::path config_folder;
  std::optional<FaceFile> faces;
  bool faces_ready = false;
  // The folder's lock, when this editor may write it.
  platform::FolderLock folder_lock;
  bool read_only = false;
  bool edit_damaged = false; // looked at once: a damaged document is kept aside by the first save
  // The preview scene of the edit as opened, at a first guess of the
  // preview's height (the first frame fits it for little).
  std::optional<Scene> scene;
};

// Reads the recording and its edit (the default preset's look only for a
// folder without "edit.json"), the presets, the face file and takes the
// folder's lock; builds the first scene when `make_scene`. Fails only when
// the recording folder does not load. Stops early with an error once
// `control` is cancelled.
base::Result<LoadedRecording> load_for_editor(const std::filesystem::path& folder,
                                              const std::filesystem::path& config_folder, bool make_scene,
                                              const base::TaskControl* control = nullptr);

// The loaded state handed to a core: no thread is started here.
void adopt_loaded(EditorCore& editor, LoadedRecording& loaded);

} // namespace tavlio::gui
