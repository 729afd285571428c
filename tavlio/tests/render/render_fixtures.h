// Shared pieces of the compositor tests: plans built by hand, synthetic
// screen pictures, rendering with readback, and reference pictures.
#pragma once

#include "render/renderer.h"
#include "compose/scene.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace render_test {

using namespace tavlio;
using namespace tavlio::render;

// A read-back frame: BGRA rows, top row first.
struct Frame {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> bgra;
  // r, g, b at a pixel.
  std::array<int, 3> rgb(int x, int y) const;
};

// BGRA picture of one colour.
std::vector<uint8_t> solid_bgra(uint32_t w, uint32_t h, std::array<uint8_t, 3> rgb);
// BGRA checkerboard of 1-pixel black and white cells.
std::vector<uint8_t> checker_bgra(uint32_t w, uint32_t h);
// A made-up application window with a sidebar, a toolbar and lines of text.
std::vector<uint8_t> desktop_bgra(uint32_t w, uint32_t h);

// A plan that shows the whole source 1:1 at `screen` over a solid colour.
FramePlan plain_plan(uint32_t out_w, uint32_t out_h, uint32_t src_w, uint32_t src_h, Rect screen);

// A 160 x 100 source in a framed window with a shadow over a gradient.
FramePlan framed_plan();
// The framed plan zoomed in, blurred, with a mosaic and a solid hidden area,
// a highlight, and a cursor, a ripple and `caption` over it.
FramePlan busy_framed_plan(const std::string& caption);

// Renders and reads back; a failure fails the current test.
Frame draw(Renderer& renderer, const FramePlan& plan);

// Writes the frame as a PNG.
void save_png(const Frame& frame, const std::filesystem::path& path);

// Compares with tavlio/tests/data/<name>.png; with TAVLIO_UPDATE_REFERENCES=1
// the reference is written instead. Mean difference per channel at most
// `mean_tolerance`, and at most 0.5 % of the pixels off by more than 48.
void expect_reference(const Frame& frame, const std::string& name, double mean_tolerance = 1.5);

} // namespace render_test
