// GLSL 330 sources of the compositor's two passes. Output pixels have their
// origin at the top left: the target's row 0 is the picture's top row, so a
// fragment's gl_FragCoord is its output pixel position as it stands.
#pragma once

namespace tavlio::render {

// Uniform block bindings and texture units the sources expect.
inline constexpr unsigned frame_block_binding = 0;  // "Frame", the 608-byte record
inline constexpr unsigned sprite_block_binding = 1; // "Sprite", one 80-byte record per draw
inline constexpr unsigned source_unit = 0;          // frame pass: the recording
inline constexpr unsigned background_unit = 1;      // frame pass: the background picture
inline constexpr unsigned sprite_unit = 0;          // sprite pass: the sprite's texture

extern const char* const frame_vertex_shader;
extern const char* const frame_fragment_shader;
extern const char* const sprite_vertex_shader;
extern const char* const sprite_fragment_shader;

} // namespace tavlio::render
