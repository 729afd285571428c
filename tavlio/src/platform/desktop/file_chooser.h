// The desktop's file chooser: the portal's FileChooser on the session bus,
// without a portal `zenity`, then `kdialog`. Each call blocks until the
// user answers, so callers run it away from the interface thread.
#pragma once

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavlio::platform {

enum class ChooserKind { OpenFile, SaveFile, Folder };

struct ChooserFilter {
  std::string name;
  std::vector<std::string> extensions; // without dots: "png"
};

struct ChooserRequest {
  ChooserKind kind = ChooserKind::OpenFile;
  std::string title; // empty: the chooser's own
  std::vector<ChooserFilter> filters;
  std::optional<std::filesystem::path> folder; // starting folder
  std::string file_name;                       // suggested name when saving
};

// The chosen path, or nothing when the user cancelled, no chooser could be
// started, or the chooser failed or crashed. When `cancel` turns true the
// dialog is closed and nothing is returned.
std::optional<std::filesystem::path> choose_file(const ChooserRequest& request,
                                                 const std::atomic<bool>& cancel);

// Whether `choose_file` can show anything: the portal is on the session bus
// (running or startable), or `zenity` or `kdialog` is on PATH.
bool file_chooser_available();

// The argument lists of the two fallback choosers (for their tests).
std::vector<std::string> zenity_arguments(const ChooserRequest& request);
std::vector<std::string> kdialog_arguments(const ChooserRequest& request);

} // namespace tavlio::platform
