// An editor over a recording that exists only in memory, with a clock the
// test moves by hand.
#pragma once

#include "gui/editor.h"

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

// One recorded change through the usual pattern.
template <typename F> void change(Editor& editor, F&& f, bool gesture = false) {
  Edit before = clone_edit(editor.edit);
  f(editor.edit);
  if (!edit_equals(editor.edit, before)) push_undo(editor, std::move(before), gesture);
}

} // namespace tavlio::gui::testing
