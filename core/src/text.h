// Short, possibly multi-line texts drawn into straight-alpha RGBA images with
// one system face: synthetic bold, outline, rounded background box, per-line
// alignment and rotation. Glyphs are placed by their advances and the face's
// "kern" pairs: no shaping, no hinting, no per-character font fallback.
#pragma once

#include "error.h"
#include "fonts.h"
#include "image.h"
#include "ops.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace brennik_core {

enum class TextAlign : uint8_t { Left = 0, Center = 1, Right = 2 };

struct TextSpec {
  std::string text = "Text";         // UTF-8; a line feed starts a new line
  std::optional<std::string> family; // tried before the fallback chain
  float size = 32;                   // descender to ascender in pixels; below 1 or NaN draws at 1
  Color color{255, 255, 255, 255};
  float outline = 0;                 // band width beyond the glyph edge; 0, below or NaN: none
  Color outline_color{0, 0, 0, 255}; // alpha 0: no outline drawn (its room is kept)
  float rotation = 0;                // degrees, clockwise on screen
  bool bold = false;
  std::optional<Color> background; // rounded box covering the whole image
  TextAlign align = TextAlign::Left;
};

// Error texts of the renderer.
inline constexpr const char* no_font_error = "no system font available";
inline constexpr const char* invalid_font_error = "InvalidFont";
inline constexpr const char* too_large_error = "text too large";

// Picks the face (find_system_font with spec.family, then ui_fallback_font)
// and draws with it.
base::Result<Image> render_text(const TextSpec& spec);

// Lays out and draws with the given face. Fails with "InvalidFont" when the
// bytes do not parse as an OpenType face at its index, and with "text too
// large" when the image would be wider than 536,870,911 pixels or hold more
// than max_text_pixels pixels.
base::Result<Image> render_text_with_face(const TextSpec& spec, const FontFace& face);

// Unicode white space (the White_Space property: tabs, line ends, the no-break
// and ideographic spaces and the rest), as texts are typed in any language.
bool is_white_space(char32_t c);
// The text without white space at either end; bytes that are not valid UTF-8
// are not white space.
std::string_view trim_white_space(std::string_view text);
// Nothing but white space, or empty: the one rule for a blank text.
bool is_blank(std::string_view text);

// The largest canvas a text may need (width * height), so that a huge size
// fails cleanly instead of exhausting memory.
inline constexpr uint64_t max_text_pixels = uint64_t(1) << 26;

} // namespace brennik_core
