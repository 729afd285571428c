// Reading whole files and saving documents so that a reader never sees half
// of one.
#pragma once

#include "error.h"

#include <filesystem>
#include <string>
#include <string_view>

namespace base {

// The whole file as bytes.
Result<std::string> read_file(const std::filesystem::path& path);

// Creates or truncates `path` and writes `bytes` into it.
Status write_file(const std::filesystem::path& path, std::string_view bytes);

enum class Durability {
  Synced,   // the file's data before the rename and the folder after it
  Unsynced, // left to the system's write-back (only for measuring the cost)
};

// Writes `bytes` into `temp` and renames it over `target`. On failure the
// target is as it was (a temporary file may be left behind). Synced, the
// new content survives a power cut once this returns.
Status replace_by_rename(const std::filesystem::path& target, const std::filesystem::path& temp,
                         std::string_view bytes, Durability durability = Durability::Synced);

} // namespace base
