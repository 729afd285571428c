// Texts of an output frame as pictures: the key a text picture is cached by,
// the rasteriser request it stands for, and the line breaker used before a
// text is drawn.
#pragma once

#include "text.h" // brennik_core

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace tavlio::render {

// Everything that decides how a text picture looks; equal keys give equal
// pictures.
struct TextKey {
  std::string text;        // line feeds start new lines
  uint32_t size = 0;       // pixels
  uint32_t background = 0; // RGBA bytes in memory order; alpha byte 0: no box
  uint32_t color = 0;      // RGBA bytes in memory order
  uint32_t outline = 0;    // pixels, 0 for none
  bool bold = false;
  uint8_t align = 0; // 0 left, 1 centred
  bool operator==(const TextKey&) const = default;
};

struct TextKeyHash {
  size_t operator()(const TextKey& key) const;
};

// Packs colour bytes in memory order r, g, b, a.
constexpr uint32_t rgba_bytes(uint8_t r, uint8_t g, uint8_t b, uint8_t a = 255) {
  return uint32_t(r) | uint32_t(g) << 8 | uint32_t(b) << 16 | uint32_t(a) << 24;
}

// The rasteriser request for a key: the default font chain, a translucent
// black outline, no rotation.
brennik_core::TextSpec text_spec(const TextKey& key);

// The text with line feeds inserted so that no line is longer than `max`
// characters (Unicode scalar values) where words allow: words are split at
// white space and never broken, except runs of CJK-range characters longer
// than a line. Existing line feeds are kept (a carriage return before one is
// dropped) and each line is wrapped by itself.
std::string wrap_lines(std::string_view text, size_t max);

// The most characters a text drawn at `size` pixels can show in `width` x
// `height` pixels: as many lines as fit the height, each as long as the
// narrowest glyphs allow across the width, and never more than
// `kMaxShownChars`. Laying out more would only cost time and memory.
inline constexpr size_t kMaxShownChars = 4000;
size_t chars_that_fit(float size, float width, float height);

// The text cut after `max` characters (never inside a UTF-8 sequence).
std::string cut_text(std::string_view text, size_t max);

} // namespace tavlio::render
