// The frame pass's plain picture (FrameRegion::Picture) drawn on the
// processor: on a device that draws on the processor anyway, our own
// fixed-point bilinear reads cost a fraction of the rasterizer's, which runs
// a general shader for every pixel.
//
// Each source coordinate depends on one output coordinate only, so every
// read is a vertical interpolation of two source rows, done once for the
// texels an output row reads, followed by a horizontal one. Weights are
// 8-bit, which keeps each sample within one level of the exact formula.
// The plain loops are in picture.cpp, the AVX2 and AVX-512 ones in
// picture_x86.cpp.
#pragma once

#include "render/frame_pass.h"

#include "cpu_level.h"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

namespace tavlio::render {

// A BGRA picture in memory, rows `stride` bytes apart.
struct PictureBytes {
  const uint8_t* bgra = nullptr;
  size_t stride = 0;
  uint32_t width = 0, height = 0;
};

// Buffers reused from frame to frame.
struct PictureScratch {
  std::vector<int32_t> x0, x1, y0, y1; // texel pairs per output column and row
  std::vector<uint32_t> wx, wy;        // the second texel's weight, 0..255
  // What the columns' tables (x0, x1, wx) were made for, and their spans.
  std::array<float, 10> columns_key = {};
  int32_t span_start[16] = {}, span_texels[16] = {};
  std::vector<uint8_t> blended; // two source rows interpolated, BGRA
  std::vector<uint32_t> sum[2]; // one output row: red-blue and green-alpha lanes
  std::vector<uint32_t> one[2]; // one output row: one sample of several
  std::vector<float> fx, fy;    // the interior's source points per column and row
  std::vector<float> block_x;   // the mosaic block column of each of fx
  // Where the run of equal block_x a column starts ends, per sample.
  std::vector<int32_t> block_run_end;
  // Mosaic blocks read so far in one call: their colour lanes, marked with
  // the call's stamp.
  std::vector<uint32_t> block_rb, block_ga, block_stamp;
  uint32_t stamp = 0;
};

// Draws `area` of the frame pass's picture for uniform `u` into `out`
// (BGRA rows `out_stride` bytes apart, the whole output): the mean of
// `samples` reads between the view and the previous view, times `factor`,
// opaque. `area` must lie inside the output and the screen.
void draw_picture(const FrameUniform& u, const PixelRect& area, int samples, float factor,
                  const PictureBytes& source, uint8_t* out, size_t out_stride, PictureScratch& scratch);

// The same as draw_picture with one sample over `area` made of flat tiles of
// split_picture (each of the output's flat_tile_size grid, cut by `area`,
// reading one colour throughout): each tile filled with its colour.
void fill_flat_picture(const FrameUniform& u, const PixelRect& area, float factor, const PictureBytes& source,
                       uint8_t* out, size_t out_stride);

// The same for the screen's interior (FrameRegion::Interior): each sample
// through the first `hidden_areas` hidden areas (a mosaic reads its block's
// centre, a solid area is black), then dimmed by the first `highlights`
// highlights.
void draw_interior(const FrameUniform& u, const PixelRect& area, int samples, int hidden_areas,
                   int highlights, const PictureBytes& source, uint8_t* out, size_t out_stride,
                   PictureScratch& scratch);

// The screen's inside of a frame drawn here: every Interior and Picture draw
// of `draws`, a Picture draw with a split (splits[i], when there is one) by
// its flat and other tiles, in bands of rows shared out among a few workers
// (one scratch each).
void paint_screen_inside(const FrameUniform& u, std::span<const FrameDraw> draws,
                         std::span<const std::optional<PictureSplit>> splits, const PictureBytes& source,
                         uint8_t* out, size_t out_stride, std::vector<PictureScratch>& scratch);

// One bilinear read of the source at (X, Y), source pixels, as the sampler
// takes it: red, green and blue in 0..1.
std::array<float, 3> read_source(const PictureBytes& source, float X, float Y);

// The shaders' own helpers: smoothstep, the signed distance from a rounded
// rectangle (x0, y0, x1, y1) of radius r, and the highlights' dimming at
// source point (X, Y) for the uniform's first `lights` highlights.
float smoothstep(float e0, float e1, float x);
float rounded_box(float px, float py, const float* rect, float r);
float highlight_dimming(const FrameUniform& u, int lights, float X, float Y);

// Which vector loops draw (plain, AVX2 or AVX-512): the widest this
// processor runs, or for tests no wider than asked. Every choice gives the
// same bytes.
using PictureLoops = base::CpuLevel;
PictureLoops widest_picture_loops();
void use_picture_loops(PictureLoops widest);
// Whether the interior fills a row's run held by one hidden area at once
// (the default) or point by point; both give the same bytes.
void use_interior_runs(bool use);

} // namespace tavlio::render
