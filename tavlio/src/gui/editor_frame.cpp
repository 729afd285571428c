// The editor's frame: the image dialog's answer, the shortcuts, the
// playback clock, the autosave, and the six panels with the preview in the
// centre.
#include "gui/editor.h"

#include "model/saturating.h"

#include <algorithm>
#include <chrono>

namespace tavlio::gui {

namespace {

constexpr int64_t frame_step_us = 16'666;
constexpr int64_t shift_step_us = 1'000'000;

// Presses of this frame, the key's repeats included. The toolkit gives at
// most one per frame.
int presses(ImGuiKey key) { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(key), true) ? 1 : 0; }
// Letters the toolkit has no name for: the window's key codes of letters
// are their upper-case ASCII codes.
int letter_presses(char upper) { return ImGui::IsKeyPressed(upper, true) ? 1 : 0; }

} // namespace

EditorKeys read_editor_keys() {
  EditorKeys keys;
  // A focused text input keeps every key (typing "s" in a name must not split).
  if (ImGui::GetIO().WantTextInput) return keys;
  const ImGuiIO& io = ImGui::GetIO();
  keys.ctrl = io.KeyCtrl;
  keys.shift = io.KeyShift;
  keys.space = presses(ImGuiKey_Space);
  keys.s = letter_presses('S');
  keys.del = presses(ImGuiKey_Delete) + presses(ImGuiKey_Backspace);
  keys.z = letter_presses('Z');
  keys.left = presses(ImGuiKey_LeftArrow);
  keys.right = presses(ImGuiKey_RightArrow);
  keys.home = presses(ImGuiKey_Home);
  keys.end = presses(ImGuiKey_End);
  keys.escape = presses(ImGuiKey_Escape);
  keys.undo = keys.ctrl && !keys.shift ? keys.z : 0;
  keys.redo = keys.ctrl ? (keys.shift ? keys.z : 0) + letter_presses('Y') : 0;
  keys.export_ = keys.ctrl ? letter_presses('E') : 0;
  return keys;
}

EditorExit apply_editor_keys(Editor& editor, const EditorKeys& keys) {
  EditorExit exit = EditorExit::Stay;
  Edit before = clone_edit(editor.edit);
  for (int i = 0; i < keys.space; ++i)
    toggle_play(editor);
  if (!keys.ctrl)
    for (int i = 0; i < keys.s; ++i)
      add_split(editor.edit, editor.playhead);
  // With words selected in the transcript, Delete belongs to the transcript.
  const bool words_take_delete = editor.tab == InspectorTab::Transcript && editor.word_selection;
  if (!words_take_delete)
    for (int i = 0; i < keys.del; ++i)
      delete_selection(editor);
  if (!keys.ctrl)
    for (int i = 0; i < keys.z; ++i)
      add_zoom_at_playhead(editor);
  const int64_t step = keys.shift ? shift_step_us : frame_step_us;
  // Left wins when both are pressed.
  if (keys.left > 0)
    seek_to(editor, saturating_sub(editor.playhead, step * keys.left));
  else if (keys.right > 0)
    seek_to(editor, saturating_add(editor.playhead, step * keys.right));
  if (keys.home > 0) seek_to(editor, 0);
  if (keys.end > 0) seek_to(editor, editor.duration() < 2 ? 0 : editor.duration() - 1);
  if (keys.escape > 0) {
    editor.pick = PickMode::none();
    editor.selection = Selection::none();
  }
  if (!edit_equals(editor.edit, before)) push_undo(editor, std::move(before), false);
  for (int i = 0; i < keys.undo; ++i)
    undo_step(editor);
  for (int i = 0; i < keys.redo; ++i)
    redo_step(editor);
  if (keys.export_ > 0) exit = EditorExit::Export;
  return exit;
}

void advance_playback(Editor& editor, Instant now) {
  if (!editor.play_started) return;
  const auto since = now - *editor.play_started;
  const int64_t elapsed =
      since.count() < 0 ? 0 : std::chrono::duration_cast<std::chrono::microseconds>(since).count();
  const int64_t o = saturating_add(editor.play_from, elapsed);
  if (editor.scene) {
    const TimeMap& map = editor.scene->time_map;
    const int64_t last = std::max<int64_t>(map.duration - 1, 0);
    if (o >= map.duration) {
      editor.playhead = source_at_output(map, last);
      editor.play_started.reset();
      editor.audio.reset();
    } else {
      editor.playhead = source_at_output(map, std::clamp<int64_t>(o, 0, last));
    }
  }
  post_playhead(editor);
  editor.needs_frame = true;
}

EditorPanels& editor_panels() {
  static EditorPanels panels;
  return panels;
}

} // namespace tavlio::gui
