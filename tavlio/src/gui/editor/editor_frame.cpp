// The editor's frame: the image dialog's answer, the shortcuts, the
// playback clock, the autosave, and the six panels with the preview in the
// centre.
#include "gui/editor/editor.h"
#include "gui/editor/timeline.h"

#include "i18n/i18n.h"
#include "log.h"
#include "model/saturating.h"
#include "threads.h"

#include <algorithm>
#include <chrono>
#include <cmath>

namespace tavlio::gui {

namespace {

constexpr int64_t frame_step_us = 16'666;
constexpr int64_t shift_step_us = 1'000'000;

// Presses of this frame, the key's repeats included. The toolkit gives at
// most one per frame.
int presses(ImGuiKey key) { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(key), true) ? 1 : 0; }
// Letters the toolkit has no name for: the window tells a letter's key by
// its upper-case ASCII code, for the key that types it in the layout.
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
  // All key edits of one frame are one undo step.
  const uint64_t gesture = new_gesture(editor);
  auto act = [&](auto action) { apply_action(editor, EditorAction{std::move(action), gesture}); };
  for (int i = 0; i < keys.space; ++i)
    toggle_play(editor);
  if (!keys.ctrl)
    for (int i = 0; i < keys.s; ++i)
      act(EditorAction::AddSplit{editor.playhead});
  // With words selected in the transcript, Delete belongs to the transcript.
  const bool words_take_delete = editor.tab == InspectorTab::Transcript && editor.word_selection;
  if (!words_take_delete)
    for (int i = 0; i < keys.del; ++i)
      act(EditorAction::DeleteSelected{});
  if (!keys.ctrl)
    for (int i = 0; i < keys.z; ++i)
      act(EditorAction::AddZoomAtPlayhead{});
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
  for (int i = 0; i < keys.undo; ++i)
    apply_action(editor, {EditorAction::Undo{}});
  for (int i = 0; i < keys.redo; ++i)
    apply_action(editor, {EditorAction::Redo{}});
  if (keys.export_ > 0) exit = EditorExit::Export;
  return exit;
}

uint64_t pointer_gesture(Editor& editor) {
  const int frame = ImGui::GetFrameCount();
  if (editor.gesture_frame == frame) return editor.press_gesture;
  editor.gesture_frame = frame;
  const ImGuiIO& io = ImGui::GetIO();
  bool pressed = false, down = false;
  for (int b = 0; b < IM_ARRAYSIZE(io.MouseDown); ++b) {
    pressed = pressed || io.MouseClicked[b];
    down = down || io.MouseDown[b];
  }
  if (!down)
    editor.press_gesture = 0;
  else if (pressed || editor.press_gesture == 0)
    editor.press_gesture = new_gesture(editor);
  return editor.press_gesture;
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
      stop_sound(editor);
    } else {
      editor.playhead = source_at_output(map, std::clamp<int64_t>(o, 0, last));
    }
  }
  post_playhead(editor);
  editor.needs_frame = true;
}

namespace {

void repaint(const EditorContext& context, std::chrono::milliseconds after) {
  if (context.repaint) context.repaint(after);
}

// The panels' sizes, cut from the screen in the order they are added.
constexpr float top_height = 52, rail_width = 76, side_width = 300, timeline_height = kTimelineHeight,
                transport_height = kTransportHeight;

ImRect central_rect() {
  const ImGuiViewport* viewport = ImGui::GetMainViewport();
  ImRect r(viewport->WorkPos, viewport->WorkPos + viewport->WorkSize);
  r.Min.y += top_height;
  r.Max.x -= rail_width + side_width;
  r.Max.y -= timeline_height + transport_height;
  r.Max.x = std::max(r.Max.x, r.Min.x);
  r.Max.y = std::max(r.Max.y, r.Min.y);
  return r;
}

} // namespace

EditorExit editor_screen(Editor& editor, const EditorContext& context) {
  EditorExit exit = EditorExit::Stay;
  // The press of this frame, the same for every panel below.
  pointer_gesture(editor);

  // 1. The background picture chosen in the file dialog.
  if (editor.image_dialog) {
    if (auto chosen = tavlio::gui::poll_dialog(editor.image_dialog, [] { base::wake(); });
        chosen && !chosen->empty())
      apply_action(editor, {EditorAction::ChangeEdit{[path = chosen->front()](Edit& edit) {
                     edit.background.value = Background::Image{path};
                   }}});
  }

  // 2. Shortcuts, one undo step for all their edits.
  if (apply_editor_keys(editor, read_editor_keys()) == EditorExit::Export) exit = EditorExit::Export;

  // 3. The playback clock, and the sound once it has started.
  poll_sound(editor);
  if (editor.playing()) {
    advance_playback(editor, editor.now());
    repaint(context, std::chrono::milliseconds(0));
  }

  // 4. Autosave after a quiet period, written by the saver; the loop sleeps
  // until the deadline, so an idle window saves too.
  poll_saves(editor);
  if (autosave_due(editor, editor.now()))
    start_save(editor);
  else if (auto delay = autosave_delay(editor, editor.now()))
    repaint(context, *delay);

  // 5. A finished job, before the side panel shows its card.
  if (editor.job) {
    repaint(context, std::chrono::milliseconds(200));
    poll_job(editor);
  }

  // 6. The panels, in the order they take their space.
  const EditorPanels none;
  const EditorPanels& panels = context.panels ? *context.panels : none;
  if (panels.top) panels.top(editor, context, exit);
  if (panels.tab_rail) panels.tab_rail(editor, context);
  if (panels.side)
    if (auto action = panels.side(editor, context)) apply_action(editor, std::move(*action));
  if (panels.timeline) panels.timeline(editor, context);
  if (panels.transport) panels.transport(editor, context);

  const ImRect centre = central_rect();
  ImGui::SetNextWindowPos(centre.Min);
  ImGui::SetNextWindowSize(centre.GetSize());
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 0);
  // Not kept at the back: a window made later than the screen's would stay
  // behind it there, and the pointer would never reach the preview.
  const ImGuiWindowFlags flags = ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove |
                                 ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBackground |
                                 ImGuiWindowFlags_NoScrollWithMouse;
  if (ImGui::Begin("##editor-preview", nullptr, flags)) editor_preview(editor, context);
  ImGui::End();
  ImGui::PopStyleVar(3);
  return exit;
}

} // namespace tavlio::gui
