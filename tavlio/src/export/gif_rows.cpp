/*
 * Splits row loops into blocks for the shared workers and holds the per-pixel arithmetic they run.
 * Source rows are B, G, R, A and shown rows R, G, B, A, so the channels are paired crosswise. For
 * each new frame build_box_row picks the pixels to write again, row_tolerances bounds the error
 * LZW may add, and row_has_far then marks rows that must be examined again even if their source
 * bytes stay the same.
 */
#include "export/gif_rows.h"

#include "threads.h"

#include <algorithm>
#include <bit>
#include <cstring>

namespace tavlio::gif {

// The calling thread counts as one worker, hence the extra one; cap_ is declared before workers_,
// which is computed from it.
RowPool::RowPool(unsigned helpers) : cap_(helpers + 1), workers_(base::parallel_workers(cap_)) {}

void RowPool::run(uint32_t rows, uint32_t row_pixels, const Body& body) {
  if (rows == 0) return;
  // Rows of 1920 pixels go 4 to a block (8192 / 1920). The inner maximum avoids dividing by zero,
  // the outer keeps wide rows at one per block; encode passes UINT32_MAX to get that.
  const uint32_t block = std::max<uint32_t>(1, kBlockPixels / std::max<uint32_t>(row_pixels, 1));
  if (workers_ == 1 || rows <= block) {
    body(0, 0, rows);
    return;
  }
  base::parallel_for_blocks(
      rows, block,
      [&](size_t first, size_t end, unsigned worker) { body(worker, uint32_t(first), uint32_t(end)); }, cap_);
}

// A stretch at a time without branches, which the compiler vectorises.
GIF_VECTOR_LOOP bool row_has_far(const uint8_t* __restrict bgra, const uint8_t* __restrict rgba, uint32_t n) {
  // The early exit is tested only between stretches, which keeps the inner loop free of branches.
  constexpr uint32_t kStretch = 64;
  for (uint32_t start = 0; start < n; start += kStretch) {
    const uint32_t end = std::min(n, start + kStretch);
    int worst = 0;
    for (uint32_t x = start; x < end; ++x) {
      const uint8_t* in = bgra + size_t(x) * 4;
      const uint8_t* shown = rgba + size_t(x) * 4;
      const int d = std::abs(in[2] - shown[0]) + std::abs(in[1] - shown[1]) + std::abs(in[0] - shown[2]);
      worst = std::max(worst, d);
    }
    if (worst > kFarError) return true;
  }
  return false;
}

// Without branches, so that the compiler vectorises it.
GIF_VECTOR_LOOP uint32_t build_box_row(const uint8_t* __restrict bgra, const uint8_t* __restrict canvas,
                                       uint8_t* __restrict sent, uint8_t* __restrict box, uint32_t n) {
  static_assert(std::endian::native == std::endian::little, "pixels are read as little-endian words");
  uint32_t changed = 0;
  for (uint32_t x = 0; x < n; ++x) {
    uint32_t p, shown, last;
    std::memcpy(&p, bgra + size_t(x) * 4, 4);
    std::memcpy(&shown, canvas + size_t(x) * 4, 4);
    std::memcpy(&last, sent + size_t(x) * 4, 4);
    const int b = int(p & 255), g = int(p >> 8 & 255), r = int(p >> 16 & 255);
    const int off = std::abs(r - int(shown & 255)) + std::abs(g - int(shown >> 8 & 255)) +
                    std::abs(b - int(shown >> 16 & 255));
    const int moved = std::abs(b - int(last & 255)) + std::abs(g - int(last >> 8 & 255)) +
                      std::abs(r - int(last >> 16 & 255));
    // With off 10 and moved 0 the pixel is left alone, as only its palette colour is inexact; with
    // moved 8 it is written again, and with off 40 it is whatever moved says.
    const uint32_t is_changed =
        uint32_t(off > kFarError) | (uint32_t(off > kChangeThreshold) & uint32_t(moved > kChangeThreshold));
    const uint32_t mask = 0u - is_changed;
    const uint32_t rgba = (uint32_t(r) | uint32_t(g) << 8 | uint32_t(b) << 16 | 0xFF000000u) & mask;
    // Unchanged pixels keep their old reference, so slow drift adds up: at 2 per frame, moved
    // passes the threshold of 6 on the fourth frame.
    last = (p & mask) | (last & ~mask);
    std::memcpy(box + size_t(x) * 4, &rgba, 4);
    std::memcpy(sent + size_t(x) * 4, &last, 4);
    changed += is_changed;
  }
  return changed;
}

// Without branches, so that the compiler vectorises it.
GIF_VECTOR_LOOP void row_tolerances(const uint8_t* __restrict row, const uint8_t* __restrict above,
                                    const uint8_t* __restrict below, uint8_t* __restrict out, uint32_t n) {
  for (uint32_t x = 0; x < n; ++x) {
    uint32_t p, l, r, a, b;
    std::memcpy(&p, row + size_t(x) * 4, 4);
    // Reads pixel -1 when x is 0, so set_targets leaves out the picture's edge columns and works
    // those out itself.
    std::memcpy(&l, row + size_t(x) * 4 - 4, 4);
    std::memcpy(&r, row + size_t(x) * 4 + 4, 4);
    std::memcpy(&a, above + size_t(x) * 4, 4);
    std::memcpy(&b, below + size_t(x) * 4, 4);
    // Written out: a lambda would not take this function's vector target.
    const int pr = int(p & 255), pg = int(p >> 8 & 255), pb = int(p >> 16 & 255);
    const int dl =
        std::abs(pr - int(l & 255)) + std::abs(pg - int(l >> 8 & 255)) + std::abs(pb - int(l >> 16 & 255));
    const int dr =
        std::abs(pr - int(r & 255)) + std::abs(pg - int(r >> 8 & 255)) + std::abs(pb - int(r >> 16 & 255));
    const int da =
        std::abs(pr - int(a & 255)) + std::abs(pg - int(a >> 8 & 255)) + std::abs(pb - int(a >> 16 & 255));
    const int db =
        std::abs(pr - int(b & 255)) + std::abs(pg - int(b >> 8 & 255)) + std::abs(pb - int(b >> 16 & 255));
    const int d = std::max(std::max(dl, dr), std::max(da, db));
    // Neighbour differences of 3, 0, 10 and 5 give 10; a 40 among them gives 24, and a flat area
    // 0.
    out[x] = uint8_t(std::min(kLossyError, d));
  }
}

} // namespace tavlio::gif
