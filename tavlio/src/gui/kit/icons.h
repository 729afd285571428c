// The interface's 65 built-in pictograms: SVG path data in a 20-unit box,
// rasterised once per id and pixel size into a white coverage mask, kept as
// a GPU texture and drawn tinted in any colour.
#pragma once

#include "ops.h"

#include <imgui.h>

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavlio::gui {

inline constexpr uint8_t kIconCount = 65;
inline constexpr uint8_t kNoIcon = 255; // "no icon" in widget arguments

// The two path texts of one icon; either may be empty.
struct IconData {
  std::string_view stroke; // drawn as outlines
  std::string_view fill;   // drawn filled
};

// The table entry of `id`; ids outside 0..64 give two empty texts.
IconData icon_data(uint8_t id);

// The path data as a path for the rasteriser; nothing when the data are
// malformed or draw nothing.
std::optional<brennik_core::Path> icon_path(std::string_view data);

// A size x size coverage mask, rows top to bottom, one alpha byte a pixel.
struct IconMask {
  uint32_t size = 0;
  std::vector<uint8_t> alpha;
};

// Draws icon `id` scaled from its 20-unit box to `pixel_size` (at least 1):
// the fill paths filled, then the stroke paths stroked 1.6 units wide with
// round caps and joins. An unknown id gives an empty (transparent) mask.
IconMask rasterize_icon(uint8_t id, uint32_t pixel_size);

// Turns a mask into a texture of white pixels carrying the mask as alpha;
// `name` is the texture's name ("icon-23-24").
using IconUploader = std::function<ImTextureID(const IconMask& mask, const std::string& name)>;

// The uploader of the windowed program: an OpenGL texture on the current
// context, its name as the object label.
ImTextureID upload_icon_texture(const IconMask& mask, const std::string& name);

// Textures by (icon id, pixel size); entries are added and never removed.
class IconCache {
public:
  explicit IconCache(IconUploader upload = upload_icon_texture);
  // The texture of the icon at that pixel size, made on first use; null for
  // an id outside the table.
  ImTextureID texture(uint8_t id, uint32_t pixel_size);
  size_t size() const { return textures_.size(); }
  // Names of the textures made so far, in the order they were made.
  const std::vector<std::string>& names() const { return names_; }

private:
  IconUploader upload_;
  std::map<std::pair<uint8_t, uint32_t>, ImTextureID> textures_;
  std::vector<std::string> names_;
};

// The pixel size and the drawn square (in points) of an icon painted into
// the rectangle at the given pixels per point: the shorter side rounded to
// whole pixels (at least 1), centred, its top-left corner on the pixel grid.
struct IconPlacement {
  uint32_t pixel_size = 1;
  ImVec2 min, max;
};
IconPlacement place_icon(ImVec2 min, ImVec2 max, float pixels_per_point);

// Paints icon `id` into the rectangle on `painter`, tinted with `color`
// (a toolkit colour), at the context's framebuffer scale.
void paint_icon(IconCache& icons, ImDrawList* painter, uint8_t id, ImVec2 min, ImVec2 max, ImU32 color);

} // namespace tavlio::gui
