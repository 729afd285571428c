// A recording folder ("….tavlio") and its in-memory form.
#pragma once

#include "error.h"
#include "model/events.h"
#include "model/meta.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

namespace tavlio {

// A cursor picture of a loaded recording: straight-alpha RGBA, rows top-down.
struct RecordedCursor {
  std::vector<uint8_t> rgba;
  std::pair<uint32_t, uint32_t> hotspot{0, 0}; // from the picture's top-left
  uint32_t width = 0;
  uint32_t height = 0;
  bool operator==(const RecordedCursor&) const = default;
};

// The largest cursor picture side: X11 cursors are at most 256 pixels, and
// a picture beyond it is left out when a recording is loaded.
inline constexpr uint32_t kMaxCursorSide = 256;

// A cursor picture as captured while recording; its number is its position
// in the list. Straight-alpha RGBA, 1 to 256 pixels each way.
struct CursorImage {
  std::vector<uint8_t> rgba;
  uint32_t width = 0;
  uint32_t height = 0;
  std::pair<uint32_t, uint32_t> hotspot{0, 0};
};

// A recording folder loaded into memory; shared read-only between threads.
struct Recording {
  std::filesystem::path dir;
  Meta meta;                 // "duration_us" recomputed when the recording is not complete
  std::vector<Event> events; // ascending "t", equal times in file order
  // Position n holds picture "cursors/{n}.png"; a picture that could not be
  // read leaves its position empty so that later numbers still match.
  std::vector<std::optional<RecordedCursor>> cursors;
};

// Whether a folder name marks a recording: the text after its last dot is
// exactly "tavlio" (a name whose only dot leads has no extension).
bool is_recording_name(std::string_view folder_name);
// A directory with such a name.
bool is_recording_folder(const std::filesystem::path& path);

// Loads a folder (whatever its name). Fails only for "meta.json": a file
// that cannot be read gives its error under the context "meta.json", one that
// does not read gives the reading error as it is. Missing or bad events and
// cursor pictures are left out silently.
base::Result<Recording> load_recording(const std::filesystem::path& folder);

// Makes the folder "cursors" and in it "cursors/{n}.png" and
// "cursors/hotspots.json", each new (a folder or file already there is an
// error); nothing for an empty list. Returns the first failure; what was
// written before it stays.
base::Status save_cursor_images(const std::filesystem::path& folder, std::span<const CursorImage> images);

} // namespace tavlio
