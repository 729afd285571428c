// The desktop's file dialogs, run away from the interface thread and
// polled once per frame by whoever started them.
#pragma once

#include "platform/desktop/file_chooser.h"
#include "threads.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tavlio::gui {

using Paths = std::vector<std::filesystem::path>;
using DialogSettings = tavlio::platform::ChooserRequest;
using DialogKind = tavlio::platform::ChooserKind;
// Asks the interface for another frame; any thread may call it.
using RepaintWaker = std::function<void()>;

// One dialog that has been started and not yet answered. Its owner keeps
// it in a slot; emptying the slot abandons the answer: the dialog is closed
// and its thread joined.
class PendingDialog {
public:
  explicit PendingDialog(DialogSettings settings);
  ~PendingDialog();
  PendingDialog(const PendingDialog&) = delete;
  PendingDialog& operator=(const PendingDialog&) = delete;

  // Nothing while the dialog is open (`wake` is then called once it is
  // answered); the answer once.
  std::optional<Paths> poll(const RepaintWaker& wake);

private:
  struct Shared;
  std::shared_ptr<Shared> shared_;
  base::Task<void> task_;
};

using DialogSlot = std::unique_ptr<PendingDialog>;

// An empty list for a cancelled (or failed) dialog, else the one path.
Paths pick_files_task(std::optional<std::filesystem::path> answer);

// Starts a dialog with its caller's settings.
DialogSlot start_dialog(DialogSettings settings);
// Open one picture: one filter with the given display name over png, jpg,
// jpeg and webp.
DialogSlot pick_image(std::string filter_name);
// Choose one folder, starting in `start` when given.
DialogSlot pick_folder(std::optional<std::filesystem::path> start);
// Save one file, suggesting `name` in `folder`.
DialogSlot pick_save_file(std::optional<std::filesystem::path> folder, std::string name,
                          std::vector<tavlio::platform::ChooserFilter> filters);

// Nothing when the slot is empty or its dialog is still open; the answer
// when it has been given, emptying the slot.
std::optional<Paths> poll_dialog(DialogSlot& slot, const RepaintWaker& wake);

} // namespace tavlio::gui
