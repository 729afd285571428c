// Moving a recording to the freedesktop trash and renaming it, both without
// ever replacing or copying anything.
#pragma once

#include "error.h"

#include <chrono>
#include <filesystem>
#include <string>
#include <string_view>

namespace tavlio::platform {

// Moves `item` (a file or a folder) into the trash of its file system: the
// home trash ($XDG_DATA_HOME/Trash, ~/.local/share/Trash) when it lies on the
// same device, else the top directory's ".Trash-$UID". The ".trashinfo" is
// written first (created exclusively; "NAME.2", "NAME.3"… on a clash), then
// the item is renamed into "files/". Nothing is ever copied across devices:
// when no trash can be made on the item's own file system, it stays and the
// call fails. `when` is the deletion date written into the info file.
base::Status move_to_trash(const std::filesystem::path& item,
                           std::chrono::system_clock::time_point when = std::chrono::system_clock::now());

// The home trash folder: $XDG_DATA_HOME/Trash, else ~/.local/share/Trash.
std::filesystem::path home_trash_dir();

// A path in the form of a ".trashinfo" Path= value: every byte outside the
// unreserved URI characters and "/" written as %XX.
std::string percent_encode_path(std::string_view path);

// Renames `from` to `to` and fails, leaving both alone, when anything exists
// at `to` already (renameat2 with RENAME_NOREPLACE), so a folder made
// meanwhile is never replaced. The error is the system's text.
base::Status rename_no_replace(const std::filesystem::path& from, const std::filesystem::path& to);

} // namespace tavlio::platform
