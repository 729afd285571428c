// Handing things to the desktop: opening a folder or a web address with
// xdg-open and showing a file selected in the file manager.
#pragma once

#include "error.h"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavlio::platform {

// Starts `xdg-open target` (an argument, never a shell line). The program
// is waited for by a background thread of this module, so the caller never
// waits; the error is the failure to start it.
base::Status open_with_desktop(const std::string& target);

// A folder (not a link to one) opens with xdg-open; anything else is shown
// selected in its folder through the file manager's ShowItems call on the
// session bus, or when that fails, its folder opens with xdg-open. Returns
// at once and never reports failure.
void reveal_path(const std::filesystem::path& path);

// "file://" and the absolute path, percent-encoded but for unreserved
// characters and "/".
std::string file_uri(const std::filesystem::path& path);
// The path of a "file://" address (with an empty or "localhost" host);
// nothing for any other address.
std::optional<std::filesystem::path> path_from_file_uri(std::string_view uri);

// Stops the background thread of this module (after the call it is working
// on) and joins it; later calls start it again. Runs by itself at exit.
void stop_desktop_helpers();

} // namespace tavlio::platform
