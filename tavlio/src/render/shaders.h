// GLSL 330 sources of the compositor's two passes. Output pixels have their
// origin at the top left: the target's row 0 is the picture's top row, so a
// fragment's gl_FragCoord is its output pixel position as it stands.
#pragma once

#include "render/frame_pass.h"

#include <string>

namespace tavlio::render {

// Uniform block bindings and texture units the sources expect.
inline constexpr unsigned frame_block_binding = 0;  // "Frame", the 608-byte record
inline constexpr unsigned sprite_block_binding = 1; // "Sprite", one 80-byte record per draw
inline constexpr unsigned source_unit = 0;          // frame pass: the recording
inline constexpr unsigned background_unit = 1;      // frame pass: the background picture
inline constexpr unsigned sprite_unit = 0;          // sprite pass: the sprite's texture

// The frame pass: the vertex shader draws the rectangle `area` (x0, y0, x1,
// y1 in clip coordinates) as six vertices; each draw's fragment shader is
// compiled for its variant.
extern const char* const frame_vertex_shader;
std::string frame_fragment_source(const FrameVariant& variant);
// The Picture region's own pair: the source coordinate is affine in the
// pixel position there, so it is computed per vertex and interpolated, and
// the fragment shader is a bare texture read.
std::string picture_vertex_source(int samples);
// With `one_read` (and more than one sample) the variant for tiles whose
// samples all read one colour (see split_picture).
std::string picture_fragment_source(int samples, bool one_read = false);

// The sprite pass's fragment shader is compiled per mode, and for the
// texture mode per blur sample count.
struct SpriteVariant {
  int mode = 0;    // 0 texture, 1 ripple, 2 masked texture, 3 box
  int samples = 1; // texture mode: 1..16, or 0 for the record's own count
  auto operator<=>(const SpriteVariant&) const = default;
};
// The variant a sprite record's `a` (mode, alpha, radius, samples) needs.
SpriteVariant sprite_variant(const float a[4]);
extern const char* const sprite_vertex_shader;
std::string sprite_fragment_source(const SpriteVariant& variant);

} // namespace tavlio::render
