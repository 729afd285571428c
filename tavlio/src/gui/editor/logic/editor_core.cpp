// The editor's commands, undo and redo, the sound preview, saving
// "edit.json" and loading a recording for the editor: the core, without a
// window.
#include "gui/editor/logic/editor_core.h"

#include "compose/edit_loading.h"
#include "compose/zoom.h"
#include "export/export.h"
#include "gui/editor/logic/job_words.h"
#include "i18n/i18n.h"
#include "log.h"
#include "media/denoise.h"
#include "model/saturating.h"
#include "model/settings.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <system_error>
#include <type_traits>

namespace tavlio::gui {

namespace fs = std::filesystem;

namespace {

// Playback that would start this close to the end starts from the top.
constexpr int64_t replay_margin_us = 50'000;
// A zoom added at the playhead lasts this long, cut short at the end.
constexpr int64_t new_zoom_us = 2'500'000;
// The preview's height a scene is first built for, before the window
// says; the first frame fits it to the window for little.
constexpr uint32_t first_scene_height = 720;

bool exists_quietly(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::status(path, ec));
}

// ---- Jobs ------------------------------------------------------------------------

bool job_running(const EditorCore& editor) { return editor.job != nullptr; }

enum class JobKind { Captions, Sensitive, Denoise, Face, Silences };

// One job at a time: a request while one runs is ignored.
void start_job(EditorCore& editor, JobKind kind) {
  if (job_running(editor)) return;
  switch (kind) {
  case JobKind::Denoise:
    editor.job = make_box<Job>(start_denoise_job(editor.recording));
    break;
  case JobKind::Captions:
    editor.job = make_box<Job>(start_captions_job(editor.recording, editor.edit.denoise));
    break;
  case JobKind::Sensitive:
    editor.job = make_box<Job>(start_sensitive_scan(editor.recording));
    break;
  case JobKind::Face:
    editor.job = make_box<Job>(start_face_job(editor.recording));
    break;
  case JobKind::Silences:
    editor.job = make_box<Job>(start_silences_job(editor.recording, editor.edit.denoise));
    break;
  }
  // A job dropped before its end runs on with the application's keeper.
  if (editor.job) editor.job->thread.kept_by(editor.job_keeper);
}

// ---- Looks -------------------------------------------------------------------------

Preset* find_preset(Presets& presets, const std::string& name) {
  for (Preset& p : presets.list)
    if (p.name == name) return &p;
  return nullptr;
}

// False when "presets.json" could not be written: logged, and the status
// line says so (the looks in memory keep the change).
bool store_presets(EditorCore& editor, std::optional<std::string_view> look) {
  auto saved = save_presets(editor.config_folder, editor.presets);
  if (saved) return true;
  const std::string text = saved.error().line();
  base::logger("tavlio::gui::editor")->warn("save presets: {}", text);
  const Message why = Message::error(text);
  set_failure_status(editor,
                     look ? Message::text("The look “{}” could not be saved: {}", std::string(*look), why)
                          : Message::text("The looks could not be saved: {}", why));
  return false;
}

std::string trimmed(const std::string& text) {
  const auto blank = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  size_t a = 0, b = text.size();
  while (a < b && blank(text[a]))
    ++a;
  while (b > a && blank(text[b - 1]))
    --b;
  return text.substr(a, b - a);
}

// Where a thread being stopped is joined: the keeper, or here without one.
template <typename R> void end_off_frame(EditorCore& editor, base::Task<R> task) {
  if (!task.started()) return;
  if (!editor.job_keeper) return;
  editor.job_keeper->keep(
      base::Task<void>("editor-ending", [task = std::move(task)]() mutable { (void)task.join(); }));
}

} // namespace

EditorCore::~EditorCore() { stop_sound(*this); }

// ---- Undo and redo ------------------------------------------------------------------------

namespace {

// Records one change: `before` is the edit's state from before it. A
// change of the gesture whose step is open joins that step (`before` is
// then none: nothing was taken).
void push_undo(EditorCore& editor, std::optional<EditState> before, uint64_t gesture) {
  const bool joins = gesture != 0 && gesture == editor.open_gesture;
  if (!joins && before) editor.history.record(std::move(*before));
  editor.open_gesture = gesture;
  editor.revision += 1;
  editor.changed_at = editor.now();
  editor.needs_frame = true;
}

void after_history_step(EditorCore& editor) {
  // Changes after it, even of a drag still going on, make a step of their own.
  editor.open_gesture = 0;
  editor.selection = Selection::none();
  editor.revision += 1;
  editor.changed_at = editor.now();
  editor.needs_frame = true;
}

void undo_step(EditorCore& editor) {
  if (editor.history.undo(editor.edit)) after_history_step(editor);
}

void redo_step(EditorCore& editor) {
  if (editor.history.redo(editor.edit)) after_history_step(editor);
}

} // namespace

uint64_t new_gesture(EditorCore& editor) { return ++editor.gestures_made; }

// ---- Commands --------------------------------------------------------------------------------

void post_playhead(EditorCore& editor) {
  if (editor.player) player_seek(*editor.player, editor.playhead);
}

void stop_sound(EditorCore& editor) {
  // Silent at once; the joins (a sound server that answers slowly may hold
  // them) happen off the interface thread.
  if (editor.audio) {
    if (const auto& stop = editor.audio->stop_flag()) stop->store(true);
    if (editor.job_keeper)
      editor.job_keeper->keep(
          base::Task<void>("editor-ending", [audio = std::move(editor.audio)]() mutable { audio.reset(); }));
    editor.audio.reset();
  }
  if (editor.sound_start.started()) {
    editor.sound_start.cancel();
    end_off_frame(editor, std::move(editor.sound_start));
    editor.sound_start = {};
  }
}

bool poll_sound(EditorCore& editor) {
  if (!editor.sound_start.finished()) return false;
  auto started = editor.sound_start.join();
  editor.sound_start = {};
  // Stopped or replaced meanwhile, the task was handed away: this one is
  // the playback's, or nothing to hear.
  if (!started || !*started) return false;
  editor.audio = make_box<AudioPreview>(std::move(**started));
  return true;
}

void start_audio_preview(EditorCore& editor) {
  stop_sound(editor);
  editor.play_from = editor.scene ? output_position(editor.scene->time_map, editor.playhead) : 0;
  editor.play_started = editor.now();
  if (!editor.scene || !editor.recording) return;
  // Only what the mix reads, so the task copies no captions.
  Edit sound;
  sound.mic_gain = editor.edit.mic_gain;
  sound.system_gain = editor.edit.system_gain;
  sound.denoise = editor.edit.denoise;
  sound.cursor.click_sound = editor.edit.cursor.click_sound;
  editor.sound_start = base::Task<std::optional<AudioPreview>>(
      "editor-sound-go",
      [recording = editor.recording, sound = std::move(sound), map = editor.scene->time_map,
       clicks = editor.scene->tracks.cursor,
       playhead = editor.playhead](base::TaskControl& control) -> std::optional<AudioPreview> {
        if (control.cancelled()) return std::nullopt;
        SoundStart start = start_sound(recording, sound, map, clicks ? &clicks->clicks : nullptr, playhead);
        if (control.cancelled()) return std::nullopt;
        return std::move(start.audio);
      });
}

std::string_view read_only_notice() { return tr("Open in another window: changes made here are not saved."); }

void set_status(EditorCore& editor, Message message) {
  editor.status = StatusMessage{std::move(message), editor.now()};
}

void set_failure_status(EditorCore& editor, Message message) {
  editor.status = StatusMessage{std::move(message), editor.now(), true};
}

namespace {

void delete_selection(EditorCore& editor) {
  const size_t i = editor.selection.index;
  auto remove = [&](auto& list) {
    if (i >= list.size()) return;
    list.erase(list.begin() + std::ptrdiff_t(i));
    editor.selection = Selection::none();
  };
  Edit& edit = editor.edit;
  switch (editor.selection.kind) {
  case SelectionKind::None:
    return;
  case SelectionKind::Clip: {
    const auto clips = clip_segments(edit, editor.duration());
    if (i >= clips.size()) {
      editor.selection = Selection::none();
      return;
    }
    const ClipSegment& p = clips[i];
    set_range_state(edit, p.start, p.end, p.state == ClipState::Cut ? ClipState::Normal : ClipState::Cut);
    return;
  }
  case SelectionKind::Zoom:
    return remove(edit.zooms);
  case SelectionKind::Caption:
    return remove(edit.captions);
  case SelectionKind::Hidden:
    return remove(edit.redactions);
  case SelectionKind::Text:
    return remove(edit.texts);
  case SelectionKind::Highlight:
    return remove(edit.highlights);
  }
}

void add_zoom_at_playhead(EditorCore& editor) {
  const int64_t p = editor.playhead;
  const int64_t e = std::min(editor.duration(), saturating_add(p, new_zoom_us));
  const Span span{std::min(p, e), std::max(p, e)};
  editor.selection = Selection::of(SelectionKind::Zoom, add_zoom_over_automatic(editor.edit, span));
}

// What an action does to the editor; for the edit it tells how: not at
// all, a change it knows it made, one that must be compared to know, or a
// step through the history (which records no step of its own).
enum class EditEffect { None, Changes, MayChange, History };

template <typename A> constexpr EditEffect effect_of() {
  namespace a = editor_action;
  if constexpr (std::is_same_v<A, a::ChangeEdit> || std::is_same_v<A, a::SetItemSpan> ||
                std::is_same_v<A, a::AddZoom>)
    return EditEffect::Changes;
  else if constexpr (std::is_same_v<A, a::RedoAutoZooms> || std::is_same_v<A, a::JoinWithNext> ||
                     std::is_same_v<A, a::DeleteSelected> || std::is_same_v<A, a::ApplyLook> ||
                     std::is_same_v<A, a::SetRangeState> || std::is_same_v<A, a::AddSplit> ||
                     std::is_same_v<A, a::AddZoomAtPlayhead> || std::is_same_v<A, a::CutFillerWords> ||
                     std::is_same_v<A, a::FinishJob>)
    return EditEffect::MayChange;
  else if constexpr (std::is_same_v<A, a::Undo> || std::is_same_v<A, a::Redo>)
    return EditEffect::History;
  else
    return EditEffect::None;
}

void finish_job(EditorCore& editor, JobOutcome outcome) {
  namespace o = job_outcome;
  editor.job.reset();
  std::visit(
      [&](auto& got) {
        using O = std::decay_t<decltype(got)>;
        if constexpr (std::is_same_v<O, o::Captions>) {
          const size_t count = got.captions.size();
          editor.edit.captions = std::move(got.captions);
          editor.edit.show_captions = true;
          set_status(editor, count > 0 ? Message::text("Made {} captions", count)
                                       : Message::text("No speech found in the microphone sound."));
        } else if constexpr (std::is_same_v<O, o::Hidden>) {
          // Areas found before give way to the new ones; areas drawn by hand stay.
          std::erase_if(editor.edit.redactions, [](const Redaction& r) { return r.found.has_value(); });
          const size_t count = got.redactions.size();
          for (Redaction& r : got.redactions)
            editor.edit.redactions.push_back(std::move(r));
          set_status(editor, count > 0 ? Message::text("Hid {} places", count)
                                       : Message::text("Nothing sensitive found."));
        } else if constexpr (std::is_same_v<O, o::Denoised>) {
          if (editor.playing()) start_audio_preview(editor);
          set_status(editor, Message::text("Noise removed"));
        } else if constexpr (std::is_same_v<O, o::Faces>) {
          editor.faces_ready = got.count > 0;
          editor.faces = std::move(got.file);
          if (got.count == 0) {
            editor.edit.cam.follow_face = false;
            set_status(editor, Message::text("No face found in the camera video."));
          }
          // The preview's scene takes the new faces.
          if (editor.scene) set_scene_faces(*editor.scene, editor.faces);
          editor.needs_frame = true;
        } else if constexpr (std::is_same_v<O, o::Failed>) {
          base::logger("tavlio::gui::editor")->warn("job: {}", job_failure_text(got));
          set_failure_status(editor, job_failure_message(got));
          editor.job_failure = job_failure_message(got);
          editor.job_failure_try_again = got.try_again;
        } else if constexpr (std::is_same_v<O, o::Silences>) {
          if (!got.speech)
            return set_status(editor, Message::text("No speech found in the microphone sound."));
          cut_ranges(editor.edit, got.cuts);
          set_status(editor, got.cuts.empty() ? Message::text("No long silences found.")
                                              : Message::text("Cut {} silences", got.cuts.size()));
        }
      },
      outcome);
}

} // namespace

const std::vector<ClipSegment>& editor_clip_segments(EditorCore& editor) {
  return cached_clip_segments(editor.clip_cache, editor.edit, editor.duration());
}

void apply_action(EditorCore& editor, EditorAction action) {
  namespace a = editor_action;
  const int64_t duration = editor.duration();
  const uint64_t gesture = action.gesture;
  const bool joins = gesture != 0 && gesture == editor.open_gesture;
  std::visit(
      [&](auto& act) {
        using A = std::decay_t<decltype(act)>;
        constexpr EditEffect effect = effect_of<A>();
        // The state from before goes into the undo history; a change that
        // joins an open step needs none, so a drag takes it once.
        std::optional<EditState> before;
        if constexpr (effect == EditEffect::Changes || effect == EditEffect::MayChange)
          if (!joins) before = editor.history.before(editor.edit);
        if constexpr (std::is_same_v<A, a::PickBackgroundImage>) {
          if (!editor.image_dialog) editor.image_dialog = tavlio::gui::pick_image(std::string(tr("Images")));
        } else if constexpr (std::is_same_v<A, a::RedoAutoZooms>) {
          refresh_auto_zooms(editor.edit, *editor.recording);
          editor.selection = Selection::none();
        } else if constexpr (std::is_same_v<A, a::AimZoom>) {
          if (!editor.selection.is(SelectionKind::Zoom)) return;
          const size_t i = editor.selection.index;
          editor.pick = PickMode::aim_zoom(i);
          if (i < editor.edit.zooms.size()) {
            const Span s = editor.edit.zooms[i].span;
            seek_to(editor, int64_t((__int128(s.start) + s.end) / 2));
          }
        } else if constexpr (std::is_same_v<A, a::JoinWithNext>) {
          if (!editor.selection.is(SelectionKind::Clip)) return;
          const auto clips = clip_segments(editor.edit, duration);
          if (editor.selection.index < clips.size())
            join_at_split(editor.edit, clips[editor.selection.index].end, duration);
        } else if constexpr (std::is_same_v<A, a::DeleteSelected>) {
          delete_selection(editor);
        } else if constexpr (std::is_same_v<A, a::MakeCaptions>) {
          start_job(editor, JobKind::Captions);
        } else if constexpr (std::is_same_v<A, a::CutSilences>) {
          start_job(editor, JobKind::Silences);
        } else if constexpr (std::is_same_v<A, a::FindSensitive>) {
          start_job(editor, JobKind::Sensitive);
        } else if constexpr (std::is_same_v<A, a::HideArea>) {
          editor.pick = PickMode::hide_area();
        } else if constexpr (std::is_same_v<A, a::HighlightArea>) {
          editor.pick = PickMode::highlight_area();
        } else if constexpr (std::is_same_v<A, a::PlaceText>) {
          editor.pick = PickMode::place_text(act.index);
        } else if constexpr (std::is_same_v<A, a::RemoveNoise>) {
          start_job(editor, JobKind::Denoise);
        } else if constexpr (std::is_same_v<A, a::FindFace>) {
          start_job(editor, JobKind::Face);
        } else if constexpr (std::is_same_v<A, a::SaveLook>) {
          const std::string name = trimmed(act.name);
          const Look look = look_of(editor.edit);
          if (Preset* found = find_preset(editor.presets, name))
            found->look = look;
          else
            editor.presets.list.push_back({name, look});
          if (store_presets(editor, name)) set_status(editor, Message::text("Saved preset “{}”", name));
        } else if constexpr (std::is_same_v<A, a::ApplyLook>) {
          const Preset* found = find_preset(editor.presets, act.name);
          if (!found) return;
          if (apply_look(editor.edit, found->look)) refresh_auto_zooms(editor.edit, *editor.recording);
          if (editor.edit.denoise && needs_denoise(*editor.recording)) start_job(editor, JobKind::Denoise);
        } else if constexpr (std::is_same_v<A, a::DeleteLook>) {
          std::erase_if(editor.presets.list, [&](const Preset& p) { return p.name == act.name; });
          if (editor.presets.default_name == act.name) editor.presets.default_name.reset();
          store_presets(editor, std::nullopt);
        } else if constexpr (std::is_same_v<A, a::SetDefaultLook>) {
          editor.presets.default_name = act.name;
          store_presets(editor, std::nullopt);
        } else if constexpr (std::is_same_v<A, a::Seek>) {
          seek_to(editor, act.time);
        } else if constexpr (std::is_same_v<A, a::CancelJob>) {
          // The thread runs to its end; its outcome goes nowhere.
          editor.job.reset();
        } else if constexpr (std::is_same_v<A, a::ChangeEdit>) {
          if (!act.change) return;
          act.change(editor.edit);
        } else if constexpr (std::is_same_v<A, a::SetItemSpan>) {
          if (!set_item_span(editor.edit, act.track, act.index, act.span)) return;
        } else if constexpr (std::is_same_v<A, a::AddZoom>) {
          editor.selection = Selection::of(SelectionKind::Zoom, add_zoom(editor.edit, act.span));
        } else if constexpr (std::is_same_v<A, a::SetRangeState>) {
          set_range_state(editor.edit, act.start, act.end, act.state, act.speed);
        } else if constexpr (std::is_same_v<A, a::AddSplit>) {
          add_split(editor.edit, act.time);
        } else if constexpr (std::is_same_v<A, a::AddZoomAtPlayhead>) {
          add_zoom_at_playhead(editor);
        } else if constexpr (std::is_same_v<A, a::CutFillerWords>) {
          cut_filler_words(editor.edit, duration);
        } else if constexpr (std::is_same_v<A, a::FinishJob>) {
          finish_job(editor, std::move(act.outcome));
        } else if constexpr (std::is_same_v<A, a::Undo>) {
          undo_step(editor);
        } else if constexpr (std::is_same_v<A, a::Redo>) {
          redo_step(editor);
        }
        if constexpr (effect == EditEffect::Changes) {
          push_undo(editor, std::move(before), gesture);
        } else if constexpr (effect == EditEffect::MayChange) {
          // A command runs once per click or key: comparing here costs
          // nothing per frame. Joining an open step it has no copy to
          // compare with, and counts as a change.
          if (!before || !before->equals(editor.edit)) push_undo(editor, std::move(before), gesture);
        }
      },
      action.value);
}

void apply_job_outcome(EditorCore& editor, JobOutcome outcome) {
  apply_action(editor, {EditorAction::FinishJob{std::move(outcome)}});
}

bool poll_job(EditorCore& editor) {
  if (!editor.job) return false;
  auto outcome = editor.job->receiver.try_receive();
  if (!outcome) return false;
  apply_job_outcome(editor, std::move(*outcome));
  return true;
}

void toggle_play(EditorCore& editor) {
  if (editor.playing()) {
    editor.play_started.reset();
    stop_sound(editor);
    return;
  }
  if (editor.scene) {
    const TimeMap& map = editor.scene->time_map;
    // After the last kept piece the position is the last output time, which
    // is within the margin too.
    if (output_position(map, editor.playhead) >= map.duration - replay_margin_us)
      editor.playhead = source_at_output(map, 0);
  }
  start_audio_preview(editor);
}

void seek_to(EditorCore& editor, int64_t t) {
  editor.playhead = std::clamp<int64_t>(t, 0, std::max<int64_t>(editor.duration() - 1, 0));
  post_playhead(editor);
  editor.needs_frame = true;
  if (editor.playing()) start_audio_preview(editor);
}

std::string unique_look_name(const std::vector<Preset>& presets, const std::string& base) {
  for (uint64_t n = 1;; ++n) {
    std::string name = fmt::format("{} {}", base, n);
    if (std::none_of(presets.begin(), presets.end(), [&](const Preset& p) { return p.name == name; }))
      return name;
  }
}

// ---- Time on the edited timeline --------------------------------------------------------------

int64_t preview_output_time(const TimeMap& map, int64_t source) { return output_position(map, source); }

int64_t source_at_output(const TimeMap& map, int64_t t) {
  if (map.pieces.empty()) return 0;
  const auto after = std::upper_bound(map.pieces.begin(), map.pieces.end(), t,
                                      [](int64_t v, const TimePiece& p) { return v < p.out_start; });
  const TimePiece& p = after == map.pieces.begin() ? map.pieces.front() : *(after - 1);
  const double into = std::trunc(double(p.speed) * (double(t) - double(p.out_start)));
  return std::min(p.end - 1, saturate(double(p.start) + into));
}

// ---- Saving -------------------------------------------------------------------------------------

namespace {

EditSaver* saver_of(EditorCore& editor) {
  if (editor.read_only) return nullptr;
  if (!editor.saver && editor.recording && !editor.recording->dir.empty())
    editor.saver = std::make_unique<EditSaver>(editor.recording->dir, edit_is_damaged(editor.recording->dir));
  return editor.saver.get();
}

// Hands the edit over when the revision moved since the last attempt.
bool hand_edit(EditorCore& editor) {
  if (editor.revision == editor.saved_revision) return false;
  // Not retried: the next change makes the next attempt.
  editor.saved_revision = editor.revision;
  EditSaver* saver = saver_of(editor);
  if (!saver) return false;
  saver->hand(clone_edit(editor.edit), editor.revision);
  return true;
}

} // namespace

void save_and_wait(EditorCore& editor) {
  hand_edit(editor);
  if (!editor.saver) return;
  editor.saver->flush();
  poll_saves(editor);
}

void start_save(EditorCore& editor) { hand_edit(editor); }

void poll_saves(EditorCore& editor) {
  if (!editor.saver) return;
  for (EditSaver::Outcome& outcome : editor.saver->take_outcomes()) {
    if (outcome.status) {
      editor.save_error.reset();
      continue;
    }
    const std::string text = outcome.status.error().line();
    base::logger("tavlio::gui::editor")->warn("save edit: {}", text);
    editor.save_error = text;
    set_failure_status(editor, Message::text("The edit could not be saved: {}", Message::error(text)));
  }
}

bool autosave_due(const EditorCore& editor, Instant now) {
  if (editor.revision == editor.saved_revision) return false;
  // A clock that went backwards counts as no time.
  return now > editor.changed_at && now - editor.changed_at > kAutosaveQuiet;
}

std::optional<std::chrono::milliseconds> autosave_delay(const EditorCore& editor, Instant now) {
  if (editor.revision == editor.saved_revision) return std::nullopt;
  const auto since = now > editor.changed_at ? now - editor.changed_at : EditorClock::duration::zero();
  if (since > kAutosaveQuiet) return std::chrono::milliseconds(0);
  // Rounded up and one more: the rule wants strictly more than the quiet time.
  return std::chrono::ceil<std::chrono::milliseconds>(kAutosaveQuiet - since) + std::chrono::milliseconds(1);
}

// ---- Loading ---------------------------------------------------------------------------------

base::Result<LoadedRecording> load_for_editor(const fs::path& folder, const fs::path& config_folder,
                                              bool make_scene, const base::TaskControl* control) {
  auto cancelled = [&] { return control && control->cancelled(); };
  auto loaded = load_recording(folder);
  if (!loaded) return base::fail(std::move(loaded).error());
  // Nothing could be drawn of it: say so rather than show an empty editor.
  TRY_STATUS(check_source_size(loaded->meta));
  if (cancelled()) return base::fail("opening cancelled");
  LoadedRecording out;
  out.config_folder = config_folder.empty() ? config_dir() : config_folder;
  out.presets = load_presets(out.config_folder);
  out.recording = std::make_shared<const Recording>(std::move(*loaded));
  out.edit = open_edit(*out.recording, out.presets);
  out.faces_ready = exists_quietly(folder / "faces.json");
  if (out.faces_ready && out.recording->meta.webcam) out.faces = load_faces(folder);
  if (auto locked = platform::FolderLock::try_lock(folder); !locked) {
    // A folder that cannot be locked (a file system without locks) is
    // edited as before.
    base::logger("tavlio::gui::editor")->warn("lock {}: {}", folder.string(), locked.error().line());
  } else if (locked->second == platform::LockOutcome::HeldElsewhere) {
    base::logger("tavlio::gui::editor")->info("open read-only: another editor has {}", folder.string());
    out.read_only = true;
  } else {
    out.folder_lock = std::move(locked->first);
  }
  if (!out.read_only) out.edit_damaged = edit_is_damaged(folder);
  if (cancelled()) return base::fail("opening cancelled");
  if (make_scene) out.scene = Scene::build(out.recording, out.edit, first_scene_height, 60, out.faces);
  return out;
}

void adopt_loaded(EditorCore& editor, LoadedRecording& loaded) {
  editor.config_folder = std::move(loaded.config_folder);
  editor.presets = std::move(loaded.presets);
  editor.recording = std::move(loaded.recording);
  editor.edit = std::move(loaded.edit);
  editor.faces = std::move(loaded.faces);
  editor.faces_ready = loaded.faces_ready;
  editor.read_only = loaded.read_only;
  editor.scene = std::move(loaded.scene);
  if (!editor.read_only && editor.recording)
    editor.saver = std::make_unique<EditSaver>(editor.recording->dir, loaded.edit_damaged);
  editor.changed_at = editor.now();
}

} // namespace tavlio::gui
