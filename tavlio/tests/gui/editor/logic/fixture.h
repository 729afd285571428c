// An editor over a recording that exists only in memory, with a clock the
// test moves by hand.
#pragma once

#include "gui/editor/editor.h"

#include <chrono>
#include <memory>

namespace tavlio::gui::testing {

struct ManualClock {
  Instant now = Instant{} + std::chrono::hours(1);
  void advance(std::chrono::milliseconds d) { now += d; }
};

inline std::unique_ptr<Editor> memory_editor(int64_t duration_us, std::shared_ptr<ManualClock> clock,
                                             std::filesystem::path dir = {}) {
  auto recording = std::make_shared<Recording>();
  recording->dir = std::move(dir);
  recording->meta.width = 1280;
  recording->meta.height = 720;
  recording->meta.duration_us = duration_us;
  auto editor = std::make_unique<Editor>();
  editor->recording = recording;
  editor->clock = [clock] { return clock->now; };
  editor->changed_at = clock->now;
  return editor;
}

// One change through apply_action, as a control makes it: only when it
// moves something, as part of `gesture` (0: a step of its own).
template <typename F> void change(Editor& editor, F&& f, uint64_t gesture = 0) {
  Edit after = editor.edit;
  f(after);
  if (edit_equals(after, editor.edit)) return;
  apply_action(editor, {EditorAction::ChangeEdit{[after](Edit& e) { e = after; }}, gesture});
}

// Undo and redo as the top bar's buttons send them; false when there was
// nothing to take back or do again.
inline bool undo_step(Editor& editor) {
  if (editor.history.undo_steps().empty()) return false;
  apply_action(editor, {EditorAction::Undo{}});
  return true;
}
inline bool redo_step(Editor& editor) {
  if (editor.history.redo_steps().empty()) return false;
  apply_action(editor, {EditorAction::Redo{}});
  return true;
}

} // namespace tavlio::gui::testing
