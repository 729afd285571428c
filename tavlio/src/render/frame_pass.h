// The first pass of every output frame: background, drop shadow, window bar
// and the zoomed, motion-blurred recording with hidden areas and highlights.
// This module fills the pass's uniform record from a frame plan and splits
// the output into the rectangles that need each part of the work; the
// shaders live in shaders.cpp.
//
// The split exists for the software rasterizer, which runs every branch of
// a shader for every pixel: the background far from the window needs no
// shadow or picture, the screen's inside no background, and each draw gets
// a shader compiled for what the plan uses.
#pragma once

#include "render/frame_plan.h"

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

namespace tavlio::render {

// The frame uniform block (std140, 608 bytes). Rectangles are x0, y0, x1, y1;
// screen, win, bar and bg_img in output pixels, the rest in source pixels.
struct FrameUniform {
  float out_size[2];
  float src_size[2];
  float screen[4];
  float view[4];
  float view_prev[4];
  float bg_a[4];
  float bg_b[4];
  float bg_c[4];   // middle stop colour, its position in the fourth component
  float bg_img[4]; // where the background picture covers the output
  float p[4];      // radius, shadow, background kind, screen present
  float q[4];      // gradient angle (radians), blur samples, hidden areas, mosaic block
  float redact[16][4];
  float kinds[4][4]; // 1 solid cover, 0 mosaic; area i at [i / 4][i % 4]
  float win[4];
  float bar[4]; // bar height, then its colour
  float hl[4][4];
  float hlp[4]; // highlight count, dim amount, edge softness, 0
  float hla[4]; // each highlight's fade
};
static_assert(sizeof(FrameUniform) == 608);
static_assert(offsetof(FrameUniform, bg_a) == 64);
static_assert(offsetof(FrameUniform, p) == 128);
static_assert(offsetof(FrameUniform, redact) == 160);
static_assert(offsetof(FrameUniform, kinds) == 416);
static_assert(offsetof(FrameUniform, win) == 480);
static_assert(offsetof(FrameUniform, hl) == 512);
static_assert(offsetof(FrameUniform, hla) == 592);

// Background kinds of the uniform's p[2].
enum class BackgroundKind { Gradient = 0, Color = 1, Image = 2, None = 3 };

// The bar colour of a window frame (black for None).
std::array<uint8_t, 3> window_bar_color(WindowFrame frame);

// Most hidden areas and highlights a frame applies.
inline constexpr size_t max_hidden_areas = 16;
inline constexpr size_t max_highlights = 4;

// The uniform for a plan. `source_size` is the recording's size as given to
// the renderer; `background_picture` the size of the cached background
// picture when one is loaded.
FrameUniform frame_uniform(const FramePlan& plan, std::pair<uint32_t, uint32_t> source_size,
                           std::optional<std::pair<uint32_t, uint32_t>> background_picture);

// Which part of the formula a draw evaluates. Outside the window box grown
// by the shadow's reach only the background shows; outside the window grown
// by a pixel the coverage is zero; well inside the screen it is one.
enum class FrameRegion {
  Backdrop,   // background only
  ShadowBand, // background and shadow
  Rim,        // the whole formula: window edge, corners, bar and hairline
  Interior,   // the recording only
  // The recording away from hidden areas and highlights' edges: a mean of
  // plain scaled copies, each source coordinate interpolated from the
  // corners; with one sample the software rasterizer runs it on its much
  // faster fixed-point path (see picture_fragment_source).
  Picture,
};

// What a frame-pass shader is compiled for. Fields a region does not use
// stay at their defaults, so equal work shares one program.
struct FrameVariant {
  FrameRegion region = FrameRegion::Backdrop;
  BackgroundKind background = BackgroundKind::None;
  bool mid_stop = false;   // a gradient with a middle stop
  bool shadow = false;     // Rim: the shadow term
  bool screen_rows = true; // Rim: rows on or below the screen's top edge
  int blur_samples = 1;    // Rim, Interior
  int hidden_areas = 0;    // Rim, Interior: 0..16
  int highlights = 0;      // Rim, Interior: 0..4
  // Picture with blur: the tiles where every sample reads one colour, read
  // once and summed as often (see split_picture).
  bool one_read = false;
  auto operator<=>(const FrameVariant&) const = default;
};

// A rectangle of whole output pixels: x0, y0 inclusive, x1, y1 exclusive.
struct PixelRect {
  int x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool empty() const { return x1 <= x0 || y1 <= y0; }
  auto operator<=>(const PixelRect&) const = default;
};

// What two rectangles share; empty when nothing.
PixelRect intersect(const PixelRect& a, const PixelRect& b);
// The smallest rectangle holding both (an empty one adds nothing).
PixelRect unite(const PixelRect& a, const PixelRect& b);

struct FrameDraw {
  FrameVariant variant;
  PixelRect area;
  float factor = 1; // Picture: what the picture is multiplied by (one less the dimming)
};

// The blocks of a source picture that are one colour throughout. A
// blurred picture averages many reads per pixel; where every read falls in
// blocks of one colour, one read gives the same sum.
inline constexpr uint32_t flat_block_size = 8; // source texels a side
struct FlatBlocks {
  uint32_t width = 0, height = 0; // the picture, texels
  uint32_t columns = 0, rows = 0; // blocks, the last ones partly outside
  std::vector<uint8_t> flat;      // per block, row by row
  std::vector<uint32_t> colour;   // the block's texel, when flat
};

// The one-colour blocks of a BGRA picture (rows `stride` bytes apart).
// With a region (texels), only the blocks it touches are looked at and the
// others count as not flat.
FlatBlocks find_flat_blocks(const uint8_t* bgra, size_t stride, uint32_t width, uint32_t height,
                            std::optional<PixelRect> region = std::nullopt);

// The source texels a frame-pass draw over `area` can read, at any blur
// step, moved to a mosaic block's centre and with the bilinear reads'
// neighbours, in a w x h picture; the whole picture when the numbers say
// nothing.
PixelRect source_reach(const FrameUniform& u, const PixelRect& area, uint32_t w, uint32_t h);

// A Picture draw's area split in whole tiles of output pixels: those whose
// every sample, at every blur step, reads texels of one colour, and the rest.
struct PictureSplit {
  std::vector<PixelRect> flat;
  std::vector<PixelRect> rest;
};
inline constexpr int flat_tile_size = 8; // output pixels a side
PictureSplit split_picture(const FrameUniform& u, const PixelRect& area, const FlatBlocks& blocks);

// What the background and shadow regions and the window bar's rows depend
// on (beside the background picture): frames with equal keys may copy them.
using BackdropKey = std::array<float, 38>;
BackdropKey backdrop_key(const FrameUniform& u);

// The draws of the frame pass for `u` into a width x height target: disjoint
// rectangles that together cover every pixel once.
std::vector<FrameDraw> frame_draws(const FrameUniform& u, uint32_t width, uint32_t height);

} // namespace tavlio::render
