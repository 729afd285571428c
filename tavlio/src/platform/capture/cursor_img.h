// The shape and picture of the X11 cursor, through XFixes.
#pragma once

#include "model/events.h"
#include "model/recording.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace tavlio::platform {

class XConnection;

// A cursor name of the X cursor themes ("left_ptr", "xterm", "hand2") as a
// kind; an unknown or empty name is Other.
CursorKind kind_for_cursor_name(std::string_view name);

// XFixes pixels (premultiplied ARGB in the low 32 bits of each item) to
// straight-alpha RGBA.
std::vector<uint8_t> argb_to_rgba(const unsigned long* pixels, size_t count);

// The shape logged for a cursor: a kind, and for Other the picture number.
struct PointerShape {
  CursorKind kind = CursorKind::Arrow;
  std::optional<uint32_t> image;
  bool operator==(const PointerShape&) const = default;
};

// Reads the current cursor on one connection and keeps the pictures of the
// cursors that are not standard shapes, each captured once.
class CursorPictures {
public:
  // Asks the server for cursor change notifications on the root window.
  explicit CursorPictures(XConnection& connection);

  // The current shape; none when XFixes cannot tell.
  std::optional<PointerShape> current();

  std::vector<CursorImage> images;

private:
  XConnection& connection_;
  // cursor serial → picture number, or none when it could not be captured
  std::unordered_map<uint64_t, std::optional<uint32_t>> cache_;
};

} // namespace tavlio::platform
