// The GIF writer's work over rows: a pool that runs a loop over rows in
// blocks on helper threads, and the loops over one row that the compiler
// vectorises (what changed since the frame before, whether a row shows a
// pixel far off its source, how far off LZW may show each pixel).
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <functional>

// Loops worth vectorising: at -O2 GCC vectorises only loops it is sure pay
// off, and baseline x86-64 has no AVX2, so these ask for both. The integer
// results are the same on every path.
// Under a sanitizer only the plain loops: the clones' resolver runs before
// the sanitizer's runtime has started. On definitions only: on a
// declaration it would make each caller a resolver of its own.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_ADDRESS__) &&     \
    !defined(__SANITIZE_THREAD__)
#define GIF_VECTOR_LOOP __attribute__((optimize("vect-cost-model=dynamic"), target_clones("avx2", "default")))
#else
#define GIF_VECTOR_LOOP
#endif

namespace tavlio::gif {

// A change smaller than this (sum of the three channel differences) is
// quantization noise, not a new picture.
constexpr int kChangeThreshold = 6;
// A palette already in the file is reused for a frame when its colours are
// on average within this of the frame's (the change threshold and a half:
// what the eye sees as the same colour on a screen picture)...
constexpr int kReuseMeanError = 9;
// ...and no more than one pixel in a hundred is further off than this (a
// colour the palette lacks, such as a new red button). A pixel shown this
// far off its source is written again in a later frame, whose palette is
// learnt from such pixels and fits them better.
constexpr int kFarError = 36;
// LZW may show a pixel up to this far off its source when that continues
// a string, and no further than the pixel differs from a neighbour: among
// text and edges such an error hides (in the bench's busy screen, a third
// less data at a structural similarity still above ffmpeg's default
// recipe), while flat areas keep their nearest colour.
constexpr int kLossyError = 24;

// The sum of the three channels' differences.
inline int colour_distance(const uint8_t* a, const uint8_t* b) {
  return std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]) + std::abs(a[2] - b[2]);
}

// Runs loops over independent rows in blocks on the shared pool, with at
// most `helpers` threads beside the caller. Without helpers (or for a small
// loop) the caller runs the whole loop as one block.
class RowPool {
public:
  // body(worker, first row, end row): worker (below workers()) picks the
  // scratch of the thread running the block, as memos are not shared.
  using Body = std::function<void(unsigned, uint32_t, uint32_t)>;

  explicit RowPool(unsigned helpers);

  unsigned workers() const { return workers_; }

  // Returns once every row is done.
  void run(uint32_t rows, uint32_t row_pixels, const Body& body);

private:
  // Waking a helper costs more than a few thousand pixels of work.
  static constexpr uint32_t kBlockPixels = 8192;

  unsigned cap_, workers_;
};

// Does a row hold a pixel shown (`rgba`) further than kFarError off its
// source (`bgra`)?
bool row_has_far(const uint8_t* __restrict bgra, const uint8_t* __restrict rgba, uint32_t n);

// One row of the changed box: a pixel has changed when it is shown far off
// its new colour, or a little off it while it moved away from its colour as
// last written. Changed pixels get their RGBA colour (alpha 255) in `box`
// and their received bytes in `sent`; the others are transparent (0, 0, 0,
// 0). Returns the changed pixels.
uint32_t build_box_row(const uint8_t* __restrict bgra, const uint8_t* __restrict canvas,
                       uint8_t* __restrict sent, uint8_t* __restrict box, uint32_t n);

// How far off LZW may show each pixel of a row: errors hide among edges
// and text, not on flat areas, so the tolerance follows the pixel's largest
// difference from its four neighbours (`row` holds pixels -1 to n, `above`
// and `below` 0 to n - 1).
void row_tolerances(const uint8_t* __restrict row, const uint8_t* __restrict above,
                    const uint8_t* __restrict below, uint8_t* __restrict out, uint32_t n);

} // namespace tavlio::gif
