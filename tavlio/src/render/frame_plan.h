// The resolved plan of one output frame (`FramePlan`): where the screen
// picture goes and which part of it shows, the camera, the cursor, clicks,
// keys, captions, texts, hidden areas and highlights, all as plain numbers.
// The scene (scene.h) makes it; the compositor draws it and sees no more of
// the product than this.
#pragma once

#include "model/events.h"
#include "model/items.h"
#include "model/look.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

namespace tavlio {

// Output pixels have their origin at the top left of the output frame, x to
// the right, y downwards. Rectangles are x0, y0, x1, y1.

struct HiddenBox {
  Rect rect{}; // source pixels, as stored
  RedactionKind kind = RedactionKind::Mosaic;
};

struct HighlightBox {
  Rect rect{};    // source pixels
  float fade = 0; // 0 to 1: fades in and out over 250 ms
};

struct TextOverlay {
  std::string text; // as stored
  std::string sub;
  Point pos{0, 0}; // output pixels: centre (Title, Label) or bottom-left (Lower)
  float size = 0;  // output pixels
  float alpha = 0;
  bool pointer = false;
  TextStyle style = TextStyle::Title;
  TextTone tone = TextTone::Light;
};

// The most text overlays a plan holds, the first in the edit's order: each
// draws at least two sprites (its box and its text), so any beyond these
// would go with the sprites past the frame's last (render/sprites.h), and
// laying them out would make a frame's cost grow with every text active.
inline constexpr size_t kMaxPlanTexts = 32;

struct Ripple {
  Point pos{0, 0};  // output pixels
  float radius = 0; // output pixels
  float alpha = 0;
};

struct CaptionWord {
  std::string text;
  bool current = false; // the word being spoken now
};

struct WindowBox {
  std::string url;                           // the edit's frame_url
  Rect win{};                                // output pixels: the screen picture plus the bar above it
  float bar = 0;                             // bar height, output pixels
  WindowFrame frame = WindowFrame::MacLight; // never None
};

struct KeyLabel {
  std::string text; // "Ctrl+S"
  float alpha = 0;
};

namespace cursor_shape {
struct Kind {
  CursorKind kind = CursorKind::Arrow;
  bool operator==(const Kind&) const = default;
};
struct Image {
  uint32_t index = 0; // into the recording's cursor pictures
  bool operator==(const Image&) const = default;
};
} // namespace cursor_shape

// A built-in cursor shape (arrow to not_allowed) or a recorded picture.
struct CursorShape {
  using Kind = cursor_shape::Kind;
  using Image = cursor_shape::Image;
  std::variant<Kind, Image> value;
  bool operator==(const CursorShape&) const = default;
};

struct CursorDraw {
  CursorShape shape;
  Point pos{0, 0}; // output pixels of the hotspot
  float size = 0;  // sprite pixels to output pixels
  float alpha = 0;
  Point blur{0, 0}; // output pixels: the movement over the last frame, scaled
};

struct CamDraw {
  Rect rect{}; // output pixels
  float radius = 0;
  Rect uv{0, 0, 1, 1}; // the part of the camera picture to show, 0 to 1
  bool mirror = false;
};

struct FramePlan {
  std::vector<HiddenBox> hidden;        // active now, edit order
  std::vector<HighlightBox> highlights; // active now, edit order
  std::vector<TextOverlay> texts;       // active now, edit order, kMaxPlanTexts at most
  std::vector<Ripple> ripples;          // oldest click first
  std::vector<CaptionWord> caption_words;
  std::optional<WindowBox> window;
  std::optional<KeyLabel> keys;
  std::optional<std::string> caption;
  Background background;
  CaptionLook caption_look;
  std::optional<CursorDraw> cursor;
  std::optional<CamDraw> camera;
  std::pair<uint32_t, uint32_t> out_size{0, 0};
  Rect view{};      // source pixels shown in `screen`
  Rect view_prev{}; // `view` blended towards the view one frame earlier
  bool has_screen = true;
  Rect screen{};    // output pixels; all zero when has_screen is false
  float radius = 0; // output pixels
  float shadow = 0;
  float dim = 0;
  // The source time shown (which screen and camera pictures to upload) and
  // the recorded picture's size in pixels.
  int64_t source_time = 0;
  std::pair<uint32_t, uint32_t> source_size{0, 0};
};

} // namespace tavlio
