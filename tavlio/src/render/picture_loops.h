// The picture's loops over one row, shared by the plain loops
// (picture.cpp) and the AVX2 and AVX-512 ones (picture_x86.cpp): the lane
// arithmetic, the plain loops the wider ones finish a row with, and the
// wider ones' entry points.
#pragma once

#include "render/picture.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace tavlio::render::picture_loops {

// Two 8-bit channels in the low bytes of a word's halves: blue and red, or
// (shifted down by 8) green and alpha. Weighted sums of two such words with
// weights adding up to 256 stay inside their halves.
constexpr uint32_t kLanes = 0x00ff00ffu;
constexpr uint32_t kHalf = 0x00800080u;

inline uint32_t lerp_lanes(uint32_t a, uint32_t b, uint32_t w) {
  return ((a * (256 - w) + b * w + kHalf) >> 8) & kLanes;
}

// Two source rows interpolated, byte by byte, over `bytes` bytes.
inline void vertical_plain(const uint8_t* top, const uint8_t* bottom, uint32_t w, size_t bytes,
                           uint8_t* out) {
  for (size_t k = 0; k < bytes; ++k)
    out[k] = uint8_t((top[k] * (256 - w) + bottom[k] * w + 128) >> 8);
}

// The blended row interpolated at every output column, or added to what
// `rb` and `ga` hold; `first` and `second` count texels from its start.
template <bool Add>
__attribute__((always_inline)) inline void horizontal_plain(const uint8_t* row, const int32_t* first,
                                                            const int32_t* second, const uint32_t* weight,
                                                            int n, uint32_t* rb, uint32_t* ga) {
  for (int k = 0; k < n; ++k) {
    uint32_t a, b;
    std::memcpy(&a, row + size_t(first[k]) * 4, 4);
    std::memcpy(&b, row + size_t(second[k]) * 4, 4);
    const uint32_t v_rb = lerp_lanes(a & kLanes, b & kLanes, weight[k]);
    const uint32_t v_ga = lerp_lanes((a >> 8) & kLanes, (b >> 8) & kLanes, weight[k]);
    rb[k] = Add ? rb[k] + v_rb : v_rb;
    ga[k] = Add ? ga[k] + v_ga : v_ga;
  }
}

#if defined(__x86_64__)
namespace x86 {

// Two source rows interpolated, as vertical_plain, with the loops of
// `level` (Avx2 or Avx512).
void vertical(PictureLoops level, const uint8_t* top, const uint8_t* bottom, uint32_t w, size_t bytes,
              uint8_t* out);

// horizontal_plain<add> with the loops of `level`; `texels` is the row's
// length.
void horizontal(PictureLoops level, bool add, const uint8_t* row, const int32_t* first, const int32_t* second,
                const uint32_t* weight, int n, int32_t texels, uint32_t* rb, uint32_t* ga);

// One output row of n samples, n a power of two: every sample's read of
// the columns summed where it is made, then the mean and the factor
// (`scale`, 256ths) with draw_picture's own roundings; opaque pixels into
// `out`, or the two lanes into `rb` and `ga` when `out` is none. Row i of
// `rows` is sample i's two source rows already interpolated.
void blurred_row(PictureLoops level, const uint8_t* const* rows, const PictureScratch& s, int n, int w,
                 const int32_t* span_texels, uint32_t scale, uint8_t* out, uint32_t* rb, uint32_t* ga);

} // namespace x86
#endif

} // namespace tavlio::render::picture_loops
