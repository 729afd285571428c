// Opening a recording into an Editor: loading on a task, then the editor's
// threads started on the interface thread.
#include "gui/editor/editor.h"

#include "gui/home/logic/library.h"
#include "i18n/i18n.h"
#include "log.h"

namespace tavlio::gui {

namespace fs = std::filesystem;

Editor::~Editor() {
  // The player first, then the sound (the core's); the waveform loader is
  // cancelled as its task goes.
  player_thread.stop();
  stop_sound(*this);
}

// ---- Opening ---------------------------------------------------------------------------

std::unique_ptr<Editor> make_editor(LoadedRecording loaded, const OpenOptions& options) {
  auto editor = std::make_unique<Editor>();
  editor->job_keeper = options.jobs;
  editor->folder_lock = std::move(loaded.folder_lock);
  adopt_loaded(*editor, loaded);
  if (options.start_player) {
    editor->player = std::make_shared<PlayerShared>();
    editor->player_thread = start_player(editor->recording, editor->player);
    post_playhead(*editor);
    // The player's loader fills a slot of its own; the timeline reads the
    // peaks under their lock.
    editor->waveform_thread =
        base::Task<void>("editor-waveform", [edit = clone_edit(editor->edit), recording = editor->recording,
                                             peaks = editor->waveform](base::TaskControl& control) {
          WaveformSlot slot;
          run_waveform_loader(edit, recording, slot, &control);
          if (auto levels = slot.take()) {
            std::lock_guard held(peaks->lock);
            peaks->peaks = std::make_shared<const std::vector<float>>(std::move(*levels));
          }
        });
  }
  return editor;
}

base::Result<std::unique_ptr<Editor>> open_editor(const fs::path& folder, const OpenOptions& options) {
  // Tests without a player build the scene as the preview would.
  auto loaded = load_for_editor(folder, options.config_folder, false);
  if (!loaded) return base::fail(std::move(loaded).error());
  return make_editor(std::move(*loaded), options);
}

Message open_failure_notice(const fs::path& folder, const base::Error& error) {
  base::logger("tavlio::gui::editor")->warn("open {}: {}", folder.string(), error.line());
  return Message::text("“{}” could not be opened: {}", lossy_text(folder.string()),
                       Message::error(error.line()));
}

EditorLeftovers close_editor(std::unique_ptr<Editor> editor, JobKeeper& keeper,
                             std::shared_ptr<std::latch> done) {
  EditorLeftovers left;
  if (!editor) {
    if (done) done->count_down();
    return left;
  }
  left.renderer = std::move(editor->renderer);
  left.image_dialog = std::move(editor->image_dialog);
  editor->renderer.reset();
  editor->preview_texture.reset();
  keeper.keep(base::Task<void>("editor-close", [editor = std::move(editor), done]() mutable {
    save_and_wait(*editor);
    editor.reset();
    if (done) done->count_down();
  }));
  return left;
}

} // namespace tavlio::gui
