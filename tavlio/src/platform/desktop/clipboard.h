// Putting a file on the desktop's clipboard. X11 keeps no clipboard of its
// own: the program owns the CLIPBOARD selection through a hidden window on a
// connection and thread of this module, and answers each paste with the
// file in the form the asking program wants. When the program ends its data
// is handed to a clipboard manager if one runs; without one the clipboard
// empties with the program.
#pragma once

#include <filesystem>
#include <string>

namespace tavlio::platform {

// Owns the clipboard with one file, offered as "text/uri-list",
// "x-special/gnome-copied-files" and "UTF8_STRING" (the path). False when
// there is no display or the server did not make us the owner.
bool copy_file_to_clipboard(const std::filesystem::path& path);

// Hands the data to a running clipboard manager (SAVE_TARGETS, waiting at
// most a second), gives up the selection and joins the thread. Runs by
// itself at exit; later copies start again.
void stop_clipboard();

// The payloads: the file's URI ended by CRLF, and "copy" with the URI on
// the next line.
std::string clipboard_uri_list(const std::filesystem::path& path);
std::string clipboard_gnome_files(const std::filesystem::path& path);

} // namespace tavlio::platform
