// Reading whole files and saving documents so that a reader never sees half
// of one.
#pragma once

#include "error.h"

#include <cstdint>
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

// Far above any real document, event log or picture a recording holds: what
// is larger is damaged or hostile and would only exhaust memory.
inline constexpr uint64_t kDocumentSizeLimit = uint64_t(256) << 20;

// The whole file as bytes, when it is a regular file (links followed) of at
// most `limit` bytes. A FIFO, device or folder fails at once with "not a
// regular file" instead of blocking or reading forever; a larger file fails
// with "larger than 256 MiB" (the limit in MiB).
Result<std::string> read_regular_file(const std::filesystem::path& path, uint64_t limit = kDocumentSizeLimit);

// Fails unless `path` is absent or a regular file (links followed), without
// ever blocking on it: for readers that open the file by other means.
Status check_regular_file(const std::filesystem::path& path);

// A name a document may give for a file of its folder: not empty, no "/" or
// "\\", not "." or "..", no NUL. Such a name cannot reach outside the folder.
bool is_plain_file_name(std::string_view name);

// Where a program asked to write `path` should write: the end of its chain of
// symbolic links (so the link stays and its target is replaced), refused when
// that exists and is not a regular file (a device, FIFO or folder must never
// be replaced by a file), or when the chain is too long.
Result<std::filesystem::path> output_target(const std::filesystem::path& path);

} // namespace base
