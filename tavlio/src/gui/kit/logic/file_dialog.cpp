/*
 * Runs a desktop file chooser on a background thread for each PendingDialog and hands its result
 * to an owner that polls for it. The two sides meet only in Shared: its lock guards paths, done
 * and wake, while cancel is atomic. The pick_ functions that return a slot fill in a request and
 * start it; poll_dialog then asks for the answer and empties the slot once it is there.
 */
#include "gui/kit/logic/file_dialog.h"

#include <atomic>
#include <mutex>

namespace tavlio::gui {

struct PendingDialog::Shared {
  std::mutex lock;
  bool done = false;
  Paths paths;
  RepaintWaker wake;
  std::atomic<bool> cancel{false};
};

PendingDialog::PendingDialog(DialogSettings settings) : shared_(std::make_shared<Shared>()) {
  // The thread holds its own reference, so the state lives until both sides have let go of it.
  auto shared = shared_;
  auto body = [shared, settings = std::move(settings)] {
    Paths paths = pick_files_task(tavlio::platform::choose_file(settings, shared->cancel));
    RepaintWaker wake;
    {
      std::lock_guard held(shared->lock);
      shared->paths = std::move(paths);
      shared->done = true;
      // Copied under the lock but called after its release: a waker that led straight back into
      // poll would otherwise deadlock on the mutex.
      wake = shared->wake;
    }
    if (wake) wake();
  };
  task_ = base::Task<void>("file-dialog", std::move(body));
  // No thread, no dialog: an empty answer (the body sets `done` when it ran).
  if (task_.finished()) {
    std::lock_guard held(shared_->lock);
    shared_->done = true;
  }
}

PendingDialog::~PendingDialog() {
  // Raised before the join, which would otherwise wait for the user to answer the dialog.
  shared_->cancel.store(true);
  if (task_.started()) (void)task_.join();
}

std::optional<Paths> PendingDialog::poll(const RepaintWaker& wake) {
  std::lock_guard held(shared_->lock);
  if (!shared_->done) {
    // Stored under the lock that guards done, so an answer cannot slip in between the check and
    // this line without calling the waker.
    shared_->wake = wake;
    return std::nullopt;
  }
  return std::move(shared_->paths);
}

Paths pick_files_task(std::optional<std::filesystem::path> answer) {
  if (!answer) return {};
  return {std::move(*answer)};
}

DialogSlot start_dialog(DialogSettings settings) {
  return std::make_unique<PendingDialog>(std::move(settings));
}

DialogSlot pick_image(std::string filter_name) {
  DialogSettings settings;
  settings.kind = DialogKind::OpenFile;
  settings.filters.push_back({std::move(filter_name), {"png", "jpg", "jpeg", "webp"}});
  return start_dialog(std::move(settings));
}

DialogSlot pick_folder(std::optional<std::filesystem::path> start) {
  DialogSettings settings;
  settings.kind = DialogKind::Folder;
  settings.folder = std::move(start);
  return start_dialog(std::move(settings));
}

DialogSlot pick_save_file(std::optional<std::filesystem::path> folder, std::string name,
                          std::vector<tavlio::platform::ChooserFilter> filters) {
  DialogSettings settings;
  settings.kind = DialogKind::SaveFile;
  settings.folder = std::move(folder);
  settings.file_name = std::move(name);
  settings.filters = std::move(filters);
  return start_dialog(std::move(settings));
}

std::optional<Paths> poll_dialog(DialogSlot& slot, const RepaintWaker& wake) {
  if (!slot) return std::nullopt;
  auto answer = slot->poll(wake);
  if (answer) slot.reset();
  return answer;
}

} // namespace tavlio::gui
