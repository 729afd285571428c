#include "gui/kit/icons.h"

#include "gui/kit/window.h"

#include "path_data.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

namespace tavlio::gui {

namespace {

using brennik_core::Path;

// The icons' shapes in a 20 x 20 unit box, x right, y down.
constexpr std::array<IconData, kIconCount> kIcons = {{
    {"", "M10 4.5a5.5 5.5 0 1 0 0 11a5.5 5.5 0 1 0 0 -11z"}, // 0 filled disc
    {"", "M6.2 4h1.1a1.2 1.2 0 0 1 1.2 1.2v9.6a1.2 1.2 0 0 1 -1.2 1.2h-1.1a1.2 1.2 0 0 1 -1.2 -1.2v-9.6a1.2 "
         "1.2 0 0 1 1.2 -1.2z M12.7 4h1.1a1.2 1.2 0 0 1 1.2 1.2v9.6a1.2 1.2 0 0 1 -1.2 1.2h-1.1a1.2 1.2 0 0 "
         "1 -1.2 -1.2v-9.6a1.2 1.2 0 0 1 1.2 -1.2z"}, // 1 two filled upright bars
    {"", "M7 4.5h6a2.5 2.5 0 0 1 2.5 2.5v6a2.5 2.5 0 0 1 -2.5 2.5h-6a2.5 2.5 0 0 1 -2.5 -2.5v-6a2.5 2.5 0 0 "
         "1 2.5 -2.5z"}, // 2 filled rounded square
    {"",
     "M6.5 4.6v10.8a1 1 0 0 0 1.5.86l8.6-5.4a1 1 0 0 0 0-1.72L8 3.74a1 1 0 0 0-1.5.86z"}, // 3 filled
                                                                                          // right-pointing
                                                                                          // triangle
    {"M3.5 5.5h13M8 5.5V4h4v1.5M5 5.5l.8 10.1a1 1 0 0 0 1 .9h6.4a1 1 0 0 0 1-.9L15 5.5M8.5 9v4.5M11.5 9v4.5",
     ""}, // 4 waste bin
    {"M4.3 3.5h11.4a1.8 1.8 0 0 1 1.8 1.8v6.4a1.8 1.8 0 0 1 -1.8 1.8h-11.4a1.8 1.8 0 0 1 -1.8 -1.8v-6.4a1.8 "
     "1.8 0 0 1 1.8 -1.8z M7 16.5h6M10 13.5v3",
     ""}, // 5 screen on a stand
    {"M3 7V5a2 2 0 0 1 2-2h2M13 3h2a2 2 0 0 1 2 2v2M17 13v2a2 2 0 0 1-2 2h-2M7 17H5a2 2 0 0 1-2-2v-2 M8 "
     "7h4a1 1 0 0 1 1 1v4a1 1 0 0 1 -1 1h-4a1 1 0 0 1 -1 -1v-4a1 1 0 0 1 1 -1z",
     ""}, // 6 four corner brackets around a small square
    {"M4.3 3.5h11.4a1.8 1.8 0 0 1 1.8 1.8v9.4a1.8 1.8 0 0 1 -1.8 1.8h-11.4a1.8 1.8 0 0 1 -1.8 -1.8v-9.4a1.8 "
     "1.8 0 0 1 1.8 -1.8z M2.5 7.5h15M5.2 5.5h.01M7.4 5.5h.01",
     ""}, // 7 window with a title bar
    {"M10 2.5h0a2.5 2.5 0 0 1 2.5 2.5v4a2.5 2.5 0 0 1 -2.5 2.5h0a2.5 2.5 0 0 1 -2.5 -2.5v-4a2.5 2.5 0 0 1 "
     "2.5 -2.5z M4.5 9.5a5.5 5.5 0 0 0 11 0M10 15v2.5",
     ""}, // 8 microphone
    {"M12.5 8V5a2.5 2.5 0 0 0-4.8-1M7.5 7.5V9a2.5 2.5 0 0 0 4 2M4.5 9.5a5.5 5.5 0 0 0 9 4.2M15.5 9.5c0 .5-.1 "
     "1-.2 1.5M10 15v2.5M3 3l14 14",
     ""}, // 9 crossed-out microphone
    {"M3.5 8v4h3l4 3.5v-11L6.5 8zM13.5 7.5a3.5 3.5 0 0 1 0 5M15.5 5a7 7 0 0 1 0 10",
     ""},                                                       // 10 loudspeaker with two sound waves
    {"M3.5 8v4h3l4 3.5v-11L6.5 8zM13.5 8l4 4M17.5 8l-4 4", ""}, // 11 loudspeaker with a cross
    {"M4.5 5h7a2 2 0 0 1 2 2v6a2 2 0 0 1 -2 2h-7a2 2 0 0 1 -2 -2v-6a2 2 0 0 1 2 -2z M13.5 9l4-2.5v7l-4-2.5",
     ""}, // 12 video camera
    {"M7 5h4.5a2 2 0 0 1 2 2v3M13.5 13v.5M13.5 9l4-2.5v7l-2-1.2M4.5 5.3A2 2 0 0 0 2.5 7v6a2 2 0 0 0 2 2h7a2 "
     "2 0 0 0 1.6-.8M3 3l14 14",
     ""}, // 13 crossed-out video camera
    {"M10 4.5a6.5 6.5 0 1 0 0 13a6.5 6.5 0 1 0 0 -13z M10 7.5V11l2.2 1.5M8 2.5h4", ""}, // 14 stopwatch
    {"M5 3h10a2 2 0 0 1 2 2v10a2 2 0 0 1 -2 2h-10a2 2 0 0 1 -2 -2v-10a2 2 0 0 1 2 -2z M3 7h14M3 13h14M7 "
     "3v4M13 3v4M7 13v4M13 13v4",
     ""},                                               // 15 film strip
    {"M10 2.5v15M6.5 7L3.5 10l3 3M13.5 7l3 3-3 3", ""}, // 16 vertical bar between two outward arrow heads
    {"M5.5 3.5a2.5 2.5 0 1 0 0 5a2.5 2.5 0 1 0 0 -5z M5.5 11.5a2.5 2.5 0 1 0 0 5a2.5 2.5 0 1 0 0 -5z M7.7 "
     "7.2l8.8 7.8M7.7 12.8l8.8-7.8",
     ""}, // 17 scissors
    {"M9 3.5a5.5 5.5 0 1 0 0 11a5.5 5.5 0 1 0 0 -11z M13 13l4 4M9 6.7v4.6M6.7 9h4.6",
     ""},                                                              // 18 magnifier with a plus
    {"M9 3.5a5.5 5.5 0 1 0 0 11a5.5 5.5 0 1 0 0 -11z M13 13l4 4", ""}, // 19 magnifier
    {"M7.5 4.5L4 8l3.5 3.5M4 8h8a4 4 0 0 1 0 8H9", ""},                // 20 arrow turning back to the left
    {"M12.5 4.5L16 8l-3.5 3.5M16 8H8a4 4 0 0 0 0 8h3", ""}, // 21 arrow turning forward to the right
    {"M10 12.5V3M6.5 6.5L10 3l3.5 3.5M3.5 11.5v3a2 2 0 0 0 2 2h9a2 2 0 0 0 2-2v-3",
     ""}, // 22 arrow rising out of a tray
    {"M2.5 6A1.5 1.5 0 0 1 4 4.5h3.4l1.6 2h7a1.5 1.5 0 0 1 1.5 1.5v6.5a1.5 1.5 0 0 1-1.5 1.5H4a1.5 1.5 0 0 "
     "1-1.5-1.5z",
     ""}, // 23 folder
    {"M3.5 6h7M15 6h1.5M3.5 14h1.5M9 14h7.5 M12.8 4a2 2 0 1 0 0 4a2 2 0 1 0 0 -4z M7 12a2 2 0 1 0 0 4a2 2 0 "
     "1 0 0 -4z",
     ""},                                  // 24 two slider bars with knobs
    {"M16 10H4M8.5 5.5L4 10l4.5 4.5", ""}, // 25 left arrow
    {"", "M4.5 8.5a1.5 1.5 0 1 0 0 3a1.5 1.5 0 1 0 0 -3z M10 8.5a1.5 1.5 0 1 0 0 3a1.5 1.5 0 1 0 0 -3z M15.5 "
         "8.5a1.5 1.5 0 1 0 0 3a1.5 1.5 0 1 0 0 -3z"}, // 26 three dots
    {"M5 3.5h10a2.5 2.5 0 0 1 2.5 2.5v8a2.5 2.5 0 0 1 -2.5 2.5h-10a2.5 2.5 0 0 1 -2.5 -2.5v-8a2.5 2.5 0 0 1 "
     "2.5 -2.5z M7.2 7h5.6a1.2 1.2 0 0 1 1.2 1.2v3.6a1.2 1.2 0 0 1 -1.2 1.2h-5.6a1.2 1.2 0 0 1 -1.2 "
     "-1.2v-3.6a1.2 1.2 0 0 1 1.2 -1.2z",
     ""},                                 // 27 rounded frame around a smaller rounded rectangle
    {"M5 3.5l10.5 6-4.6 1.3-2 4.7z", ""}, // 28 mouse pointer
    {"M5.5 2.5h6l3.5 3.5v10a1.5 1.5 0 0 1-1.5 1.5h-8A1.5 1.5 0 0 1 4 16V4a1.5 1.5 0 0 1 1.5-1.5zM7 9.5h6M7 "
     "12.5h4",
     ""},                                          // 29 page with a folded corner and two lines
    {"M4.5 5.5v-2h11v2M10 3.5v13M7.5 16.5h5", ""}, // 30 letter T
    {"M4.5 4.5h11a2 2 0 0 1 2 2v7a2 2 0 0 1 -2 2h-11a2 2 0 0 1 -2 -2v-7a2 2 0 0 1 2 -2z M9 8.6a2 2 0 1 0 0 "
     "2.8M14.5 8.6a2 2 0 1 0 0 2.8",
     ""},                                                      // 31 rounded box with two C marks
    {"M3.5 8.5v3M6.5 6v8M9.5 3.5v13M12.5 6.5v7M15.5 8v4", ""}, // 32 five vertical bars of different heights
    {"M3 3l14 14M8.4 5.2A7.3 7.3 0 0 1 10 5c4.5 0 7 5 7 5a12.4 12.4 0 0 1-2 2.6M12.1 14.6A6.8 6.8 0 0 1 10 "
     "15c-4.5 0-7-5-7-5a12.6 12.6 0 0 1 3-3.6M8.5 8.5a2.1 2.1 0 0 0 3 3",
     ""}, // 33 crossed-out eye
    {"M3 10s2.5-5 7-5 7 5 7 5-2.5 5-7 5-7-5-7-5z M10 7.8a2.2 2.2 0 1 0 0 4.4a2.2 2.2 0 1 0 0 -4.4z",
     ""},                                                                 // 34 eye
    {"M10 3l7 3.5-7 3.5-7-3.5zM3 10l7 3.5 7-3.5M3 13.5l7 3.5 7-3.5", ""}, // 35 three stacked layers
    {"M6 8l4 4 4-4", ""},                                                 // 36 downward chevron
    {"M4.5 10.5l3.5 3.5 7.5-8", ""},                                      // 37 check mark
    {"M5.5 5.5l9 9M14.5 5.5l-9 9", ""},                                   // 38 diagonal cross
    {"M10 4v12M4 10h12", ""},                                             // 39 plus sign
    {"M16 10a6 6 0 1 1-1.8-4.3M16.2 3.5v3h-3", ""},                       // 40 circular arrow
    {"M8.7 3.7a1.5 1.5 0 0 1 2.6 0l6 10.5a1.5 1.5 0 0 1-1.3 2.3H4a1.5 1.5 0 0 1-1.3-2.3zM10 8v3.2M10 "
     "13.8h.01",
     ""}, // 41 triangle with an exclamation mark
    {"M10 3a7 7 0 1 0 0 14a7 7 0 1 0 0 -14z M10 9.2v4.3M10 6.6h.01", ""}, // 42 circle with an i
    {"M8.8 7h5.9a1.8 1.8 0 0 1 1.8 1.8v5.9a1.8 1.8 0 0 1 -1.8 1.8h-5.9a1.8 1.8 0 0 1 -1.8 -1.8v-5.9a1.8 1.8 "
     "0 0 1 1.8 -1.8z M13 7V5a1.5 1.5 0 0 0-1.5-1.5H5A1.5 1.5 0 0 0 3.5 5v6.5A1.5 1.5 0 0 0 5 13h2",
     ""}, // 43 two overlapping rounded squares
    {"M6.5 6.5a3.5 3.5 0 1 0 0 7a3.5 3.5 0 1 0 0 -7z M10 10h7.5M14.5 10v2.5M17 10v2", ""}, // 44 key
    {"M4.5 3.5h11a2 2 0 0 1 2 2v9a2 2 0 0 1 -2 2h-11a2 2 0 0 1 -2 -2v-9a2 2 0 0 1 2 -2z M7.2 6.5a1.5 1.5 0 1 "
     "0 0 3a1.5 1.5 0 1 0 0 -3z M17.5 13l-4-4-8.5 7.5",
     ""},                                                    // 45 picture with a sun and a hill
    {"M3 5.5l6.5 4.5L3 14.5zM10.5 5.5L17 10l-6.5 4.5z", ""}, // 46 two right-pointing triangles (fast forward)
    {"M6.5 6h7a1.5 1.5 0 0 1 1.5 1.5v5a1.5 1.5 0 0 1 -1.5 1.5h-7a1.5 1.5 0 0 1 -1.5 -1.5v-5a1.5 1.5 0 0 1 "
     "1.5 -1.5z M2.5 3l1.8 1.8M17.5 3l-1.8 1.8M2.5 17l1.8-1.8M17.5 17l-1.8-1.8",
     ""}, // 47 rectangle with rays from its corners
    {"M5 4h10a2 2 0 0 1 2 2v8a2 2 0 0 1 -2 2h-10a2 2 0 0 1 -2 -2v-8a2 2 0 0 1 2 -2z M3.5 11.5l7-7M6.5 "
     "15.5l10-10M12 15.5l4.5-4.5",
     ""}, // 48 rectangle with diagonal stripes
    {"M4.5 5h11a2 2 0 0 1 2 2v6a2 2 0 0 1 -2 2h-11a2 2 0 0 1 -2 -2v-6a2 2 0 0 1 2 -2z M6 8.5h.01M10 "
     "8.5h.01M14 8.5h.01M6.5 12h7",
     ""}, // 49 keyboard
    {"M10 7.5a2.5 2.5 0 1 0 0 5a2.5 2.5 0 1 0 0 -5z M10 2.5v2M10 15.5v2M2.5 10h2M15.5 10h2M4.7 4.7l1.4 "
     "1.4M13.9 13.9l1.4 1.4M4.7 15.3l1.4-1.4M13.9 6.1l1.4-1.4",
     ""}, // 50 sun with long rays
    {"M10 2.5a7.5 7.5 0 1 0 0 15a7.5 7.5 0 1 0 0 -15z M2.5 10h15M10 2.5c2 2.2 3 4.7 3 7.5s-1 5.3-3 "
     "7.5c-2-2.2-3-4.7-3-7.5s1-5.3 3-7.5z",
     ""}, // 51 globe
    {"M10 3a7 7 0 1 0 0 14a7 7 0 1 0 0 -14z",
     "M10 3a7 7 0 0 1 0 14z"}, // 52 circle with its right half filled
    {"M3 4.5V9l7.5 7.5a1.4 1.4 0 0 0 2 0l4-4a1.4 1.4 0 0 0 0-2L9 3H4.5A1.5 1.5 0 0 0 3 4.5zM6.5 6.5h.01",
     ""}, // 53 label tag
    {"M10 3.8a3.2 3.2 0 1 0 0 6.4a3.2 3.2 0 1 0 0 -6.4z M3.8 17a6.2 6.2 0 0 1 12.4 0",
     ""}, // 54 head and shoulders
    {"M6.3 8.5h7.4a1.8 1.8 0 0 1 1.8 1.8v4.9a1.8 1.8 0 0 1 -1.8 1.8h-7.4a1.8 1.8 0 0 1 -1.8 -1.8v-4.9a1.8 "
     "1.8 0 0 1 1.8 -1.8z M7 8.5V6.5a3 3 0 0 1 6 0v2",
     ""}, // 55 padlock
    {"M11.5 3.5h5v5M16.5 3.5L9 11M14.5 11.5v3.5a1.5 1.5 0 0 1-1.5 1.5H5A1.5 1.5 0 0 1 3.5 15V7A1.5 1.5 0 0 1 "
     "5 5.5h3.5",
     ""},                                              // 56 box with an arrow leaving it
    {"M2.5 10h2l1.5-4 2 8 2-10 2 12 2-8 1.5 2h2", ""}, // 57 zig-zag pulse line
    {"M2.5 7.5v5M5 5.5v9M15 5.5v9M17.5 7.5v5 M8 10h1M11 10h1",
     ""}, // 58 sound bars at both ends with dots between
    {"M4.8 5h10.4a1.8 1.8 0 0 1 1.8 1.8v6.4a1.8 1.8 0 0 1 -1.8 1.8h-10.4a1.8 1.8 0 0 1 -1.8 -1.8v-6.4a1.8 "
     "1.8 0 0 1 1.8 -1.8z",
     ""}, // 59 empty rounded rectangle
    {"M4.5 4.5h11a2 2 0 0 1 2 2v7a2 2 0 0 1 -2 2h-11a2 2 0 0 1 -2 -2v-7a2 2 0 0 1 2 -2z M8.5 8.2H7a1.2 1.2 0 "
     "0 0-1.2 1.2v1.2A1.2 1.2 0 0 0 7 11.8h1.5V10.2M10.8 8.2v3.6M13.2 11.8V8.2h1.8M13.2 10h1.4",
     ""},                                                     // 60 frame with the letters GIF
    {"M4 10a6 6 0 1 0 1.8-4.3M3.8 3.5v3h3M10 7v3l2 1.5", ""}, // 61 anticlockwise arrow around clock hands
    {"M10 6.8a3.2 3.2 0 1 0 0 6.4a3.2 3.2 0 1 0 0 -6.4z M10 2.5v1.5M10 16v1.5M2.5 10H4M16 10h1.5M4.7 4.7l1 "
     "1M14.3 14.3l1 1M4.7 15.3l1-1M14.3 5.7l1-1",
     ""},                                                            // 62 sun with short rays
    {"M16.5 12.2A6.8 6.8 0 0 1 7.8 3.5a6.8 6.8 0 1 0 8.7 8.7z", ""}, // 63 crescent moon
    {"M4.5 3.5h11a1.5 1.5 0 0 1 1.5 1.5v7.5a1.5 1.5 0 0 1-1.5 1.5H9l-3.5 3v-3h-1A1.5 1.5 0 0 1 3 12.5V5a1.5 "
     "1.5 0 0 1 1.5-1.5z",
     ""}, // 64 speech bubble

}};

// The outline width of every stroked icon, in box units.
constexpr float kStrokeWidth = 1.6f;

Path scaled(const Path& path, float scale) {
  Path out = path;
  for (auto& p : out.points)
    p = {p.x * scale, p.y * scale};
  out.bounds = {path.bounds.left * scale, path.bounds.top * scale, path.bounds.right * scale,
                path.bounds.bottom * scale};
  return out;
}

} // namespace

IconData icon_data(uint8_t id) { return id < kIcons.size() ? kIcons[id] : IconData{}; }

std::optional<Path> icon_path(std::string_view data) {
  auto path = brennik_core::read_path_data(data);
  if (!path) return std::nullopt;
  return std::move(*path);
}

IconMask rasterize_icon(uint8_t id, uint32_t pixel_size) {
  pixel_size = std::max<uint32_t>(pixel_size, 1);
  brennik_core::Canvas canvas = brennik_core::make_canvas(pixel_size, pixel_size);
  const IconData icon = icon_data(id);
  const float scale = float(pixel_size) / 20;
  const brennik_core::Color white{255, 255, 255, 255};
  if (auto fill = icon_path(icon.fill)) brennik_core::fill_path(canvas, scaled(*fill, scale), white);
  if (auto stroke = icon_path(icon.stroke))
    brennik_core::stroke_path(
        canvas, scaled(*stroke, scale), white,
        {kStrokeWidth * scale, brennik_core::LineCap::Round, brennik_core::LineJoin::Round, 4});
  IconMask mask{pixel_size, std::vector<uint8_t>(size_t(pixel_size) * pixel_size)};
  for (size_t i = 0; i < mask.alpha.size(); ++i)
    mask.alpha[i] = canvas.data[i * 4 + 3];
  return mask;
}

ImTextureID upload_icon_texture(const IconMask& mask, const std::string& name) {
  std::vector<uint8_t> rgba(mask.alpha.size() * 4, 255);
  for (size_t i = 0; i < mask.alpha.size(); ++i)
    rgba[i * 4 + 3] = mask.alpha[i];
  return upload_rgba_texture(rgba.data(), mask.size, mask.size, name);
}

IconCache::IconCache(IconUploader upload) : upload_(std::move(upload)) {}

ImTextureID IconCache::texture(uint8_t id, uint32_t pixel_size) {
  if (id >= kIconCount) return nullptr;
  pixel_size = std::max<uint32_t>(pixel_size, 1);
  const auto key = std::pair{id, pixel_size};
  if (auto it = textures_.find(key); it != textures_.end()) return it->second;
  std::string name = fmt::format("icon-{}-{}", id, pixel_size);
  ImTextureID texture = upload_(rasterize_icon(id, pixel_size), name);
  textures_.emplace(key, texture);
  names_.push_back(std::move(name));
  return texture;
}

IconPlacement place_icon(ImVec2 min, ImVec2 max, float pixels_per_point) {
  const float w = max.x - min.x, h = max.y - min.y;
  const float side = std::isnan(h) ? w : std::isnan(w) ? h : std::min(w, h);
  if (!(pixels_per_point > 0)) pixels_per_point = 1;
  const float wanted = std::round(side * pixels_per_point);
  const uint32_t pixels = wanted >= 1 && std::isfinite(wanted) ? uint32_t(std::min(wanted, 65536.0f)) : 1;
  const float points = float(pixels) / pixels_per_point;
  const float cx = (min.x + max.x) / 2, cy = (min.y + max.y) / 2;
  const ImVec2 top_left{std::round((cx - points / 2) * pixels_per_point) / pixels_per_point,
                        std::round((cy - points / 2) * pixels_per_point) / pixels_per_point};
  return {pixels, top_left, {top_left.x + points, top_left.y + points}};
}

void paint_icon(IconCache& icons, ImDrawList* painter, uint8_t id, ImVec2 min, ImVec2 max, ImU32 color) {
  if (id >= kIconCount || !painter) return;
  const IconPlacement place = place_icon(min, max, ImGui::GetIO().DisplayFramebufferScale.x);
  if (ImTextureID texture = icons.texture(id, place.pixel_size))
    painter->AddImage(texture, place.min, place.max, {0, 0}, {1, 1}, color);
}

} // namespace tavlio::gui
