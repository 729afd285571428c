#include "gui/editor/logic/edit_saver.h"

#include <utility>

namespace tavlio::gui {

EditSaver::EditSaver(std::filesystem::path folder, bool damaged) : shared_(std::make_shared<Shared>()) {
  shared_->folder = std::move(folder);
  shared_->damaged = damaged;
  task_ = base::Task<void>("edit-saver", [shared = shared_] { run(*shared); });
}

EditSaver::~EditSaver() {
  {
    std::lock_guard held(shared_->lock);
    shared_->stop = true;
  }
  shared_->changed.notify_all();
  // The task's destructor joins it; it writes what is pending first.
}

void EditSaver::hand(Edit edit, uint64_t revision) {
  {
    std::lock_guard held(shared_->lock);
    shared_->pending.emplace(std::move(edit), revision);
  }
  shared_->changed.notify_all();
}

void EditSaver::flush() {
  std::unique_lock held(shared_->lock);
  // A saver whose thread could not start writes nothing: do not wait for it.
  if (task_.finished()) return;
  shared_->changed.wait(held, [&] { return (!shared_->pending && !shared_->writing) || task_.finished(); });
}

std::vector<EditSaver::Outcome> EditSaver::take_outcomes() {
  std::lock_guard held(shared_->lock);
  return std::exchange(shared_->outcomes, {});
}

void EditSaver::run(Shared& shared) {
  std::unique_lock held(shared.lock);
  while (true) {
    shared.changed.wait(held, [&] { return shared.pending || shared.stop; });
    if (!shared.pending) return;
    auto [edit, revision] = std::move(*shared.pending);
    shared.pending.reset();
    shared.writing = true;
    const bool damaged = shared.damaged;
    held.unlock();

    base::Status status;
    if (damaged) status = keep_damaged_edit(shared.folder);
    if (status) status = write_edit(shared.folder, edit);

    held.lock();
    // The damaged file is kept once; a failed attempt tries again next time.
    if (damaged && status) shared.damaged = false;
    shared.writing = false;
    shared.outcomes.push_back({revision, std::move(status)});
    held.unlock();
    shared.changed.notify_all();
    base::wake();
    held.lock();
  }
}

} // namespace tavlio::gui
