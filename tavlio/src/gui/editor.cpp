// Opening a recording into an Editor, the commands that change the edit or
// the playback, undo and redo, and saving "edit.json".
#include "gui/editor.h"

#include "denoise.h"
#include "edit_loading.h"
#include "gui/analysis_jobs.h"
#include "gui/app.h"
#include "gui/library.h"
#include "i18n.h"
#include "log.h"
#include "mix.h"
#include "model/saturating.h"
#include "model/settings.h"
#include "zoom.h"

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

// Uses the overloads that take an error code, so a path that cannot be examined does not throw
// here; a missing file simply gives false.
bool exists_quietly(const fs::path& path) {
  std::error_code ec;
  return fs::exists(fs::status(path, ec));
}

// ---- The player and the sound preview ------------------------------------------

// Dropping the preview sets its stop flag and joins its thread.
void stop_sound(Editor& editor) { editor.audio.reset(); }

// ---- Jobs ------------------------------------------------------------------------

bool job_running(const Editor& editor) { return editor.job != nullptr; }

enum class JobKind { Captions, Sensitive, Denoise, Face };

// One job at a time: a request while one runs is ignored.
void start_job(Editor& editor, JobKind kind) {
  if (job_running(editor)) return;
  switch (kind) {
  case JobKind::Denoise:
    editor.job = make_box<Job>(start_denoise_job(editor.recording));
    return;
  case JobKind::Captions:
    editor.job = make_box<Job>(start_captions_job(editor.recording, editor.edit.denoise));
    return;
  case JobKind::Sensitive:
    editor.job = make_box<Job>(start_sensitive_scan(editor.recording));
    return;
  case JobKind::Face:
    editor.job = make_box<Job>(start_face_job(editor.recording));
    return;
  }
}

// ---- Cut silences ------------------------------------------------------------------

// Quiet windows of at least one second become cuts, 0.25 s inside each end,
// when at least 0.5 s is left.
constexpr size_t min_quiet_windows = 100;
// Levels are counted in windows of 10 ms, so the 100 quiet windows above make one second.
constexpr int64_t window_us = 10'000;
constexpr int64_t quiet_margin_us = 250'000;
// Compared with a strict "greater than", so a cut of exactly 500'000 µs still counts. A run of
// exactly 100 windows leaves 1'000'000 - 2 * 250'000 = 500'000 and is cut.
constexpr int64_t min_silence_cut_us = 499'999;

// Scans the microphone's level windows for long quiet runs, gathers them as source time ranges and
// only then changes the edit. It records no undo step itself: apply_action compares the edit
// before and after and does that.
void cut_silences(Editor& editor) {
  const Recording& recording = *editor.recording;
  const int64_t duration = editor.duration();
  const AudioTrack* mic = nullptr;
  // The first track whose file name begins with "mic" is used; later ones are ignored.
  for (const AudioTrack& track : recording.meta.audio)
    if (track.file.size() >= 3 && track.file.compare(0, 3, "mic") == 0) {
      mic = &track;
      break;
    }
  // Shared by the three early exits: no microphone track, a sound file that does not open, and a
  // track too quiet to hold speech.
  const std::string no_speech(tr("No speech found in the microphone sound."));
  if (!mic) return set_status(editor, no_speech);
  auto wav = WavFile::open(track_path(recording.dir, mic->file, editor.edit.denoise));
  if (!wav) return set_status(editor, no_speech);
  std::vector<MixTrack> tracks;
  tracks.push_back({std::move(*wav), 1.0f});
  const std::vector<float> levels = mix_levels(tracks);

  std::vector<std::pair<int64_t, int64_t>> cuts;
  if (!levels.empty()) {
    std::vector<float> sorted;
    // Non-finite levels stay out of the sorted copy: a NaN has no place in the order std::sort
    // relies on.
    for (float v : levels)
      if (std::isfinite(v)) sorted.push_back(v);
    std::sort(sorted.begin(), sorted.end());
    const size_t n = sorted.size();
    // The level that about 95 % of the windows do not exceed stands for loud speech, so a few
    // clicks do not set the scale. With 200 finite levels it is sorted[190]; with none it is 0,
    // which ends in the message below.
    const float p95 = n == 0 ? 0.0f : sorted[std::min(n - 1, n * 95 / 100)];
    if (!(p95 >= 0.01f)) return set_status(editor, no_speech);
    // Quiet is relative to the speaker but has a floor. A p95 of 0.2 gives 0.016; a p95 of 0.03
    // would give 0.0024, so 0.004 is used instead.
    const float threshold = std::max(0.08f * p95, 0.004f);

    std::optional<size_t> quiet_from;
    for (size_t k = 0; k <= levels.size(); ++k) {
      // One loud window past the end closes a run that lasts to the end.
      const float level = k < levels.size() ? levels[k] : std::numeric_limits<float>::max();
      // A NaN level fails this comparison and so counts as loud: it ends a quiet run instead of
      // prolonging it.
      if (level < threshold) {
        if (!quiet_from) quiet_from = k;
        continue;
      }
      // k is the first loud window after the run, so the run covers quiet_from up to but not
      // including k. Quiet windows 300 to 449 end at k = 450: the silence is 3.0 s to 4.5 s and
      // the cut 3.25 s to 4.25 s.
      if (quiet_from && k - *quiet_from >= min_quiet_windows) {
        // Both ends are limited to the recording's duration, since the sound may run longer than
        // it. A run wholly past the end collapses to a length of 0 and is dropped by the check
        // below.
        const int64_t a = std::min(int64_t(*quiet_from) * window_us + quiet_margin_us, duration);
        const int64_t b = std::min(int64_t(k) * window_us - quiet_margin_us, duration);
        if (b - a > min_silence_cut_us) cuts.push_back({a, b});
      }
      quiet_from.reset();
    }
  }
  for (const auto& [a, b] : cuts) {
    add_split(editor.edit, a);
    add_split(editor.edit, b);
    set_range_state(editor.edit, a, b, ClipState::Cut);
  }
  // The number is that of the silences found in this scan, whether or not a range was cut before.
  set_status(editor,
             cuts.empty() ? std::string(tr("No long silences found.")) : trf("Cut {} silences", cuts.size()));
}

// ---- Looks -------------------------------------------------------------------------

Preset* find_preset(Presets& presets, const std::string& name) {
  // The pointer refers into presets.list, so it must not be kept across an insertion or removal
  // there. When two looks share a name the first one is found.
  for (Preset& p : presets.list)
    if (p.name == name) return &p;
  return nullptr;
}

// False when "presets.json" could not be written: logged, and the status
// line says so (the looks in memory keep the change).
bool store_presets(Editor& editor, std::optional<std::string_view> look) {
  // `look` only chooses the wording of the failure message; the whole list is written either way.
  auto saved = save_presets(editor.config_folder, editor.presets);
  if (saved) return true;
  const std::string text = saved.error().line();
  base::logger("tavlio::gui::editor")->warn("save presets: {}", text);
  set_failure_status(editor, look ? trf("The look “{}” could not be saved: {}", *look, text)
                                  : trf("The looks could not be saved: {}", text));
  return false;
}

// Strips spaces and the control characters from tab to carriage return at both ends. Blanks inside
// stay, and a text of blanks alone becomes empty because `a` then reaches `b` and the second loop
// does not run.
std::string trimmed(const std::string& text) {
  const auto blank = [](unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
  size_t a = 0, b = text.size();
  while (a < b && blank(text[a]))
    ++a;
  while (b > a && blank(text[b - 1]))
    --b;
  return text.substr(a, b - a);
}

} // namespace

Editor::~Editor() {
  // The player first, then the sound; the waveform loader is cancelled as
  // its task goes.
  player_thread.stop();
  stop_sound(*this);
}

// ---- Opening ---------------------------------------------------------------------------

base::Result<std::unique_ptr<Editor>> open_editor(const fs::path& folder, const OpenOptions& options) {
  // A recording that does not load returns its error before an Editor exists, so no thread has
  // been started that would need stopping.
  auto loaded = load_recording(folder);
  if (!loaded) return base::fail(std::move(loaded).error());
  auto editor = std::make_unique<Editor>();
  editor->config_folder = options.config_folder.empty() ? config_dir() : options.config_folder;
  // The presets are loaded before the edit because open_edit takes them as well as the recording.
  editor->presets = load_presets(editor->config_folder);
  // Shared and const: the player, the waveform task and the jobs are handed the same recording,
  // and those holding a share keep it alive without copying it.
  editor->recording = std::make_shared<const Recording>(std::move(*loaded));
  editor->edit = open_edit(*editor->recording, editor->presets);
  editor->faces_ready = exists_quietly(folder / "faces.json");
  // Without this option the player stays null and post_playhead does nothing; the waveform is not
  // loaded either.
  if (options.start_player) {
    editor->player = std::make_shared<PlayerShared>();
    editor->player_thread = start_player(editor->recording, editor->player);
    post_playhead(*editor);
    // The player's loader fills a slot of its own; the timeline reads the
    // peaks under their lock.
    editor->waveform_thread =
        base::Task<void>("editor-waveform", [edit = editor->edit, recording = editor->recording,
                                             peaks = editor->waveform](base::TaskControl& control) {
          WaveformSlot slot;
          run_waveform_loader(edit, recording, slot, &control);
          // An empty slot leaves the shared peaks as they were. The lock is taken only once the
          // levels are ready, so the timeline does not wait while they are computed.
          if (auto levels = slot.take()) {
            std::lock_guard held(peaks->lock);
            peaks->peaks = std::move(*levels);
          }
        });
  }
  editor->changed_at = editor->now();
  return editor;
}

std::string open_failure_notice(const fs::path& folder, const base::Error& error) {
  return trf("“{}” could not be opened: {}", lossy_text(folder.string()), error.line());
}

void open_recording(App& app, const fs::path& folder) {
  auto editor = open_editor(folder, OpenOptions{});
  if (!editor) {
    app.home.notice = open_failure_notice(folder, editor.error());
    return;
  }
  // The previous screen (another editor among them) goes first.
  app.screen = screen::Home{};
  app.screen = screen::Editor{std::move(*editor)};
}

// ---- Undo and redo ------------------------------------------------------------------------

void push_undo(Editor& editor, Edit before, bool gesture) {
  // Only the first change of a gesture stores a state. Calls with gesture true, true, false make a
  // single undo entry holding the edit before the first; the last call closes the gesture, and the
  // next change stores again.
  if (!editor.gesture_open) {
    editor.undo.push_back(std::move(before));
    // The oldest states are at the front and go first. This is a loop because redo_step can leave
    // the history longer than the limit.
    while (editor.undo.size() > undo_limit)
      editor.undo.pop_front();
    // The redo states followed from the edit that has just been changed, so they no longer apply.
    editor.redo.clear();
  }
  editor.gesture_open = gesture;
  // A revision that differs from saved_revision is what makes the edit due for saving; the new
  // changed_at restarts the autosave delay, also for the later changes of a gesture.
  editor.revision += 1;
  editor.changed_at = editor.now();
  editor.needs_frame = true;
}

namespace {

// The selection is an index into lists that may differ in the restored edit, so it is dropped. The
// revision goes up even for an undo, because the restored state differs from what was last saved
// and has to be written too.
void after_history_step(Editor& editor) {
  editor.selection = Selection::none();
  editor.revision += 1;
  editor.changed_at = editor.now();
  editor.needs_frame = true;
}

} // namespace

// Moves the newest stored state into the edit and the replaced edit onto the redo list, so nothing
// is cloned. The entry left at the back is moved-from and must be popped. Returns false when there
// is nothing to undo.
bool undo_step(Editor& editor) {
  if (editor.undo.empty()) return false;
  editor.redo.push_back(std::exchange(editor.edit, std::move(editor.undo.back())));
  editor.undo.pop_back();
  after_history_step(editor);
  return true;
}

// The mirror of undo_step. It does not go through push_undo, which would clear the redo states
// still waiting.
bool redo_step(Editor& editor) {
  if (editor.redo.empty()) return false;
  // Redo may take the history past the limit; the next change trims it.
  editor.undo.push_back(std::exchange(editor.edit, std::move(editor.redo.back())));
  editor.redo.pop_back();
  after_history_step(editor);
  return true;
}

// ---- Commands --------------------------------------------------------------------------------

void post_playhead(Editor& editor) {
  if (editor.player) player_seek(*editor.player, editor.playhead);
}

// Starts or restarts playback from the playhead. The start position and time are set even when no
// sound could be started, so the picture can play without it.
void start_audio_preview(Editor& editor) {
  // The old preview's thread is joined before a new one is started, so two previews do not sound
  // at once.
  stop_sound(editor);
  SoundStart start =
      start_sound(editor.recording, editor.edit, editor.scene ? &*editor.scene : nullptr, editor.playhead);
  if (start.audio) editor.audio = make_box<AudioPreview>(std::move(*start.audio));
  // A position on the edited timeline, where cuts and speeds are already applied, unlike the
  // playhead, which is a time in the source.
  editor.play_from = start.output;
  editor.play_started = editor.now();
}

void set_status(Editor& editor, std::string text) {
  editor.status = StatusMessage{std::move(text), editor.now()};
}

void set_failure_status(Editor& editor, std::string text) {
  editor.status = StatusMessage{std::move(text), editor.now(), true};
}

// Runs one command and records its effect on the edit as a single undo step. The branches do not
// report whether they changed anything: a copy taken first is compared afterwards. A `return`
// inside a branch leaves only the visitor, so the comparison still runs.
void apply_action(Editor& editor, EditorAction action) {
  namespace a = editor_action;
  Edit before = clone_edit(editor.edit);
  const int64_t duration = editor.duration();
  std::visit(
      [&](auto& act) {
        using A = std::decay_t<decltype(act)>;
        if constexpr (std::is_same_v<A, a::PickBackgroundImage>) {
          // A dialog already open is kept, so a second request does not open another.
          if (!editor.image_dialog) editor.image_dialog = ::app::pick_image(std::string(tr("Images")));
        } else if constexpr (std::is_same_v<A, a::RedoAutoZooms>) {
          refresh_auto_zooms(editor.edit, *editor.recording);
          // The zoom list has just been rebuilt, so a selected index could now mean another zoom.
          editor.selection = Selection::none();
        } else if constexpr (std::is_same_v<A, a::AimZoom>) {
          if (!editor.selection.is(SelectionKind::Zoom)) return;
          const size_t i = editor.selection.index;
          editor.pick = PickMode::aim_zoom(i);
          if (i < editor.edit.zooms.size()) {
            const Span s = editor.edit.zooms[i].span;
            // Shows the middle of the zoom while it is aimed: a span of 2'000'000 to 4'500'000
            // seeks to 3'250'000. The sum is made in 128 bits so that two large times cannot
            // overflow.
            seek_to(editor, int64_t((__int128(s.start) + s.end) / 2));
          }
        } else if constexpr (std::is_same_v<A, a::JoinWithNext>) {
          if (!editor.selection.is(SelectionKind::Clip)) return;
          // The selection counts pieces, not splits; the end of the selected piece is the split to
          // remove.
          const auto pieces = clip_segments(editor.edit, duration);
          if (editor.selection.index < pieces.size())
            join_at_split(editor.edit, pieces[editor.selection.index].end, duration);
        } else if constexpr (std::is_same_v<A, a::DeleteSelected>) {
          delete_selection(editor);
        } else if constexpr (std::is_same_v<A, a::MakeCaptions>) {
          start_job(editor, JobKind::Captions);
        } else if constexpr (std::is_same_v<A, a::CutSilences>) {
          cut_silences(editor);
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
          // The success message is shown only after the file was written; otherwise store_presets
          // has already put its failure in the status line, which must not be covered.
          if (store_presets(editor, name)) set_status(editor, trf("Saved preset “{}”", name));
        } else if constexpr (std::is_same_v<A, a::ApplyLook>) {
          const Preset* found = find_preset(editor.presets, act.name);
          if (!found) return;
          // The automatic zooms are computed again only when apply_look reports that this is
          // needed.
          if (apply_look(editor.edit, found->look)) refresh_auto_zooms(editor.edit, *editor.recording);
          // A look can switch noise removal on for a recording that still needs the job. The
          // request is ignored if another job is running.
          if (editor.edit.denoise && needs_denoise(*editor.recording)) start_job(editor, JobKind::Denoise);
        } else if constexpr (std::is_same_v<A, a::DeleteLook>) {
          std::erase_if(editor.presets.list, [&](const Preset& p) { return p.name == act.name; });
          // Keeps the default from naming a look that is no longer in the list.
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
        }
      },
      action.value);
  // Looks, jobs, pick modes and seeking are not part of the edit, so commands that touch only
  // those leave no undo step.
  if (!edit_equals(editor.edit, before)) push_undo(editor, std::move(before), false);
}

// Takes a finished job's result into the editor. As in apply_action, the edit is compared with a
// copy, so captions or hidden areas can be undone in one step while a failure adds none.
void apply_job_outcome(Editor& editor, JobOutcome outcome) {
  namespace o = job_outcome;
  // Frees the single job slot, so start_job accepts requests again. The outcome was passed by
  // value and does not depend on the job.
  editor.job.reset();
  Edit before = clone_edit(editor.edit);
  std::visit(
      [&](auto& got) {
        using O = std::decay_t<decltype(got)>;
        if constexpr (std::is_same_v<O, o::Captions>) {
          // Counted before the list is moved away. The new captions replace all earlier ones,
          // those changed by hand included; undo brings them back.
          const size_t count = got.captions.size();
          editor.edit.captions = std::move(got.captions);
          editor.edit.show_captions = true;
          set_status(editor, count > 0 ? trf("Made {} captions", count)
                                       : std::string(tr("No speech found in the microphone sound.")));
        } else if constexpr (std::is_same_v<O, o::Hidden>) {
          // Areas found before give way to the new ones; areas drawn by hand stay.
          std::erase_if(editor.edit.redactions, [](const Redaction& r) { return r.found.has_value(); });
          const size_t count = got.redactions.size();
          for (Redaction& r : got.redactions)
            editor.edit.redactions.push_back(std::move(r));
          set_status(editor,
                     count > 0 ? trf("Hid {} places", count) : std::string(tr("Nothing sensitive found.")));
        } else if constexpr (std::is_same_v<O, o::Denoised>) {
          // The running sound was started before the cleaned file was there, so it is started
          // again from the playhead. The edit itself does not change here.
          if (editor.playing()) start_audio_preview(editor);
          set_status(editor, std::string(tr("Noise removed")));
        } else if constexpr (std::is_same_v<O, o::Faces>) {
          editor.faces_ready = got.count > 0;
          if (got.count == 0) {
            // Following a face makes no sense without one. This changes the edit, so it becomes an
            // undo step if the setting was on.
            editor.edit.cam.follow_face = false;
            set_status(editor, std::string(tr("No face found in the camera video.")));
          }
          // The preview builds the scene again and reads the new face file.
          editor.scene.reset();
          editor.needs_frame = true;
        } else if constexpr (std::is_same_v<O, o::Failed>) {
          // The status line gets a copy first; the move into job_failure below empties the
          // message.
          set_failure_status(editor, got.message);
          editor.job_failure = std::move(got.message);
        }
      },
      outcome);
  if (!edit_equals(editor.edit, before)) push_undo(editor, std::move(before), false);
}

// Meant to be called repeatedly: false means there is no job or no outcome yet, true that an
// outcome was just applied and the job is gone.
bool poll_job(Editor& editor) {
  if (!editor.job) return false;
  auto outcome = editor.job->receiver.try_receive();
  if (!outcome) return false;
  apply_job_outcome(editor, std::move(*outcome));
  return true;
}

// Deletes what is selected, by its kind. No undo step is recorded here; apply_action does that for
// the DeleteSelected command.
void delete_selection(Editor& editor) {
  const size_t i = editor.selection.index;
  auto remove = [&](auto& list) {
    // An index past the end removes nothing.
    if (i >= list.size()) return;
    list.erase(list.begin() + std::ptrdiff_t(i));
    editor.selection = Selection::none();
  };
  Edit& edit = editor.edit;
  switch (editor.selection.kind) {
  case SelectionKind::None:
    return;
  case SelectionKind::Clip: {
    const auto pieces = clip_segments(edit, editor.duration());
    if (i >= pieces.size()) {
      editor.selection = Selection::none();
      return;
    }
    const ClipSegment& p = pieces[i];
    // A clip is not erased but marked as cut, and deleting a piece that is already cut brings it
    // back as normal. The selection stays, so the same command toggles it.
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

// Adds a zoom by hand and selects it. The caller has to record the undo step, as nothing here
// calls push_undo.
void add_zoom_at_playhead(Editor& editor) {
  const int64_t p = editor.playhead;
  // With a duration of 10'000'000 and the playhead at 9'000'000 the zoom ends at 10'000'000 and
  // lasts one second. The saturating sum keeps a very late playhead from overflowing.
  const int64_t e = std::min(editor.duration(), saturating_add(p, new_zoom_us));
  const Span span{std::min(p, e), std::max(p, e)};
  auto& zooms = editor.edit.zooms;
  // Automatic zooms that overlap the new one give way to it; zooms made by hand stay even where
  // they overlap.
  std::erase_if(zooms, [&](const Zoom& z) { return z.automatic && z.span.overlaps(span); });
  zooms.push_back(Zoom{span, editor.edit.zoom_scale, std::nullopt, false});
  std::stable_sort(zooms.begin(), zooms.end(),
                   [](const Zoom& x, const Zoom& y) { return x.span.start < y.span.start; });
  size_t selected = 0;
  // Sorting may have moved the new zoom from the back of the list, so the index to select is
  // looked up by its start.
  for (size_t i = 0; i < zooms.size(); ++i)
    if (zooms[i].span.start == p) {
      selected = i;
      break;
    }
  editor.selection = Selection::of(SelectionKind::Zoom, selected);
}

void toggle_play(Editor& editor) {
  if (editor.playing()) {
    editor.play_started.reset();
    stop_sound(editor);
    return;
  }
  if (editor.scene) {
    // Compared in output time, so cuts after the playhead do not count as something left to play.
    // With an output of 8'000'000 a position of 7'960'000 is past 7'950'000 and playback starts
    // from the top.
    const TimeMap& map = editor.scene->time_map;
    // After the last kept piece the position is the last output time, which
    // is within the margin too.
    if (output_position(map, editor.playhead) >= map.duration - replay_margin_us)
      editor.playhead = source_at_output(map, 0);
  }
  start_audio_preview(editor);
}

// Keeps the playhead on an existing instant: with a duration of 10'000'000 the last one is
// 9'999'999, and an empty recording gives 0. Sound already playing is restarted, since it runs on
// from the old position.
void seek_to(Editor& editor, int64_t t) {
  editor.playhead = std::clamp<int64_t>(t, 0, std::max<int64_t>(editor.duration() - 1, 0));
  post_playhead(editor);
  editor.needs_frame = true;
  if (editor.playing()) start_audio_preview(editor);
}

// Returns the lowest free number, so gaps are filled: with "Look 1" and "Look 3" present the base
// "Look" gives "Look 2". The loop ends because the list is finite.
std::string unique_look_name(const std::vector<Preset>& presets, const std::string& base) {
  for (uint64_t n = 1;; ++n) {
    std::string name = fmt::format("{} {}", base, n);
    if (std::none_of(presets.begin(), presets.end(), [&](const Preset& p) { return p.name == name; }))
      return name;
  }
}

// ---- Time on the edited timeline --------------------------------------------------------------

int64_t preview_output_time(const TimeMap& map, int64_t source) { return output_position(map, source); }

// Maps a time on the edited timeline back to the source. Needs the pieces in ascending order of
// out_start for the binary search; with no pieces the answer is 0.
int64_t source_at_output(const TimeMap& map, int64_t t) {
  if (map.pieces.empty()) return 0;
  const auto after = std::upper_bound(map.pieces.begin(), map.pieces.end(), t,
                                      [](int64_t v, const TimePiece& p) { return v < p.out_start; });
  // The piece before the first one that starts later than `t` contains it; a time before every
  // piece uses the first.
  const TimePiece& p = after == map.pieces.begin() ? map.pieces.front() : *(after - 1);
  // For a piece from source 4'000'000, out_start 2'000'000 and speed 2, t = 2'500'000 is 1'000'000
  // into the source and gives 5'000'000.
  const double into = std::trunc(double(p.speed) * (double(t) - double(p.out_start)));
  // The end of a piece is exclusive, so rounding or a time past the last piece stops at its last
  // microsecond.
  return std::min(p.end - 1, saturate(double(p.start) + into));
}

// ---- Saving -------------------------------------------------------------------------------------

void save_edit(Editor& editor) {
  // Cheap to call when nothing has changed: the file is written only for a revision not yet tried.
  if (editor.revision == editor.saved_revision) return;
  // Not retried: the next change makes the next attempt.
  editor.saved_revision = editor.revision;
  if (!editor.recording) return;
  auto saved = tavlio::save_edit(editor.recording->dir, editor.edit);
  if (saved) {
    editor.save_error.reset();
    return;
  }
  const std::string text = saved.error().line();
  base::logger("tavlio::gui::editor")->warn("save edit: {}", text);
  // Stays set until a later save succeeds, while the status line may be replaced by the next
  // message.
  editor.save_error = text;
  set_failure_status(editor, trf("The edit could not be saved: {}", text));
}

// True once the edit has been left alone for more than 700 ms. Each change moves changed_at, so a
// long drag is saved after it pauses, not during it: a change at 10.0 s is not yet due at 10.7 s,
// but is just after.
bool autosave_due(const Editor& editor, Instant now) {
  if (editor.revision == editor.saved_revision) return false;
  // A clock that went backwards counts as no time.
  return now > editor.changed_at && now - editor.changed_at > std::chrono::milliseconds(700);
}

} // namespace tavlio::gui
