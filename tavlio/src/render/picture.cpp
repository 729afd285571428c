#include "render/picture.h"

#include "threads.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace tavlio::render {
namespace {

// Two 8-bit channels in the low bytes of a word's halves: blue and red, or
// (shifted down by 8) green and alpha. Weighted sums of two such words with
// weights adding up to 256 stay inside their halves.
constexpr uint32_t kLanes = 0x00ff00ffu;
constexpr uint32_t kHalf = 0x00800080u;

uint32_t lerp_lanes(uint32_t a, uint32_t b, uint32_t w) {
  return ((a * (256 - w) + b * w + kHalf) >> 8) & kLanes;
}

// Per output pixel k of [from, to): the texel pair a bilinear read at the
// pixel's centre takes along one axis through the view edges v0..v1 shown
// on the screen edges s0..s1, clamped to the edge as the sampler does, and
// the second texel's weight.
void axis_table(float v0, float v1, float s0, float s1, int from, int to, uint32_t texels, int32_t* first,
                int32_t* second, uint32_t* weight) {
  // The source coordinate is affine in the pixel: its texel-space value at
  // the first pixel centre and its step.
  const double step = (double(v1) - double(v0)) / (double(s1) - double(s0));
  const double start = double(v0) + (double(from) + 0.5 - double(s0)) * step - 0.5;
  const bool finite = std::isfinite(start) && std::isfinite(step);
  const int32_t last = int32_t(texels) - 1;
  const double high = double(texels) + 1.0;
  for (int k = 0; k < to - from; ++k) {
    const double s = std::min(std::max(finite ? start + step * double(k) : 0.0, -2.0), high);
    // In 256ths of a texel, rounded (moved up first, so that truncation
    // floors): the texel and the weight of the next.
    const int32_t fixed = int32_t(s * 256.0 + 0.5 + 1024.0) - 1024;
    const int32_t i = fixed >> 8;
    first[k] = std::clamp(i, 0, last);
    second[k] = std::clamp(i + 1, 0, last);
    weight[k] = uint32_t(fixed & 255);
  }
}

// Two source rows interpolated, byte by byte, over `bytes` bytes.
void vertical_plain(const uint8_t* top, const uint8_t* bottom, uint32_t w, size_t bytes, uint8_t* out) {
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
// (t x (256 - w) + d x w + 128) >> 8 is t + ((d - t) x w + 128) >> 8, and
// that is one rounding multiply of the difference by w x 128 (mulhrs takes
// (a x b + 2^14) >> 15): the same bytes as vertical_plain.
__attribute__((target("avx2"))) void vertical_avx2(const uint8_t* top, const uint8_t* bottom, uint32_t w,
                                                   size_t bytes, uint8_t* out) {
  const __m256i weight = _mm256_set1_epi16(int16_t(w << 7));
  const __m256i zero = _mm256_setzero_si256();
  size_t k = 0;
  for (; k + 32 <= bytes; k += 32) {
    const __m256i t = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(top + k));
    const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bottom + k));
    // Within 128-bit halves, as the packing below puts them back.
    const __m256i t_lo = _mm256_unpacklo_epi8(t, zero), t_hi = _mm256_unpackhi_epi8(t, zero);
    const __m256i lo = _mm256_add_epi16(
        t_lo, _mm256_mulhrs_epi16(_mm256_sub_epi16(_mm256_unpacklo_epi8(d, zero), t_lo), weight));
    const __m256i hi = _mm256_add_epi16(
        t_hi, _mm256_mulhrs_epi16(_mm256_sub_epi16(_mm256_unpackhi_epi8(d, zero), t_hi), weight));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k), _mm256_packus_epi16(lo, hi));
  }
  vertical_plain(top + k, bottom + k, w, bytes - k, out + k);
}

// 64 bytes at a time, the last few through masked loads and stores: the
// rows of a picture split around its flat tiles are short.
__attribute__((target("avx512f,avx512bw"), always_inline)) inline __m512i vertical64(__m512i t, __m512i d,
                                                                                     __m512i weight) {
  const __m512i zero = _mm512_setzero_si512();
  const __m512i t_lo = _mm512_unpacklo_epi8(t, zero), t_hi = _mm512_unpackhi_epi8(t, zero);
  const __m512i lo = _mm512_add_epi16(
      t_lo, _mm512_mulhrs_epi16(_mm512_sub_epi16(_mm512_unpacklo_epi8(d, zero), t_lo), weight));
  const __m512i hi = _mm512_add_epi16(
      t_hi, _mm512_mulhrs_epi16(_mm512_sub_epi16(_mm512_unpackhi_epi8(d, zero), t_hi), weight));
  return _mm512_packus_epi16(lo, hi);
}

__attribute__((target("avx512f,avx512bw"))) void vertical_avx512(const uint8_t* top, const uint8_t* bottom,
                                                                 uint32_t w, size_t bytes, uint8_t* out) {
  const __m512i weight = _mm512_set1_epi16(int16_t(w << 7));
  size_t k = 0;
  for (; k + 64 <= bytes; k += 64)
    _mm512_storeu_si512(out + k,
                        vertical64(_mm512_loadu_si512(top + k), _mm512_loadu_si512(bottom + k), weight));
  if (k == bytes) return;
  const __mmask64 rest = (__mmask64(1) << (bytes - k)) - 1;
  _mm512_mask_storeu_epi8(
      out + k, rest,
      vertical64(_mm512_maskz_loadu_epi8(rest, top + k), _mm512_maskz_loadu_epi8(rest, bottom + k), weight));
}

// Both channels of each lane at once, in its 16-bit halves, with the weight
// in both: x (256 - w) + y w + 128 stays below 65536.
__attribute__((target("avx2"), always_inline)) inline __m256i lerp_avx2(__m256i x, __m256i y, __m256i w16,
                                                                        __m256i iw16) {
  const __m256i v = _mm256_add_epi16(_mm256_mullo_epi16(x, iw16), _mm256_mullo_epi16(y, w16));
  return _mm256_srli_epi16(_mm256_add_epi16(v, _mm256_set1_epi16(128)), 8);
}

// Eight texels of the sixteen from `at` on, picked by `index` (0..15).
__attribute__((target("avx2"), always_inline)) inline __m256i pick16(const int* at, __m256i index) {
  const __m256i low =
      _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at)), index);
  const __m256i high =
      _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(at + 8)), index);
  return _mm256_blendv_epi8(low, high, _mm256_cmpgt_epi32(index, _mm256_set1_epi32(7)));
}

// Eight output columns from k on. Where the eight read within nine texels
// in a row (a picture shown at its size or larger), the texels are loaded
// once and moved into place, within seventeen (shown down to half its size)
// from two loads each; elsewhere they are gathered. `texels` is the row's
// length. The red-blue and green-alpha lanes as horizontal_plain makes them.
__attribute__((target("avx2"), always_inline)) inline void
read8_avx2(const int* base, const int32_t* first, const int32_t* second, const uint32_t* weight, int k,
           int32_t texels, __m256i& v_rb, __m256i& v_ga) {
  const __m256i lanes = _mm256_set1_epi32(int(kLanes));
  const __m256i i0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(first + k));
  const __m256i i1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(second + k));
  const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weight + k));
  const __m256i w16 = _mm256_or_si256(w, _mm256_slli_epi32(w, 16));
  const __m256i iw16 = _mm256_sub_epi16(_mm256_set1_epi16(256), w16);
  // Texel i0 is at d0 of the eight from first[k] on, i1 at d1 of the eight
  // from first[k] + 1 on.
  const int32_t from = first[k];
  const __m256i start = _mm256_set1_epi32(from);
  const __m256i d0 = _mm256_sub_epi32(i0, start);
  const __m256i d1 = _mm256_sub_epi32(_mm256_sub_epi32(i1, start), _mm256_set1_epi32(1));
  __m256i a, b;
  if (from >= 0 && from + 8 < texels && _mm256_testz_si256(_mm256_or_si256(d0, d1), _mm256_set1_epi32(~7))) {
    const auto* at = reinterpret_cast<const __m256i*>(base + from);
    a = _mm256_permutevar8x32_epi32(_mm256_loadu_si256(at), d0);
    b = _mm256_permutevar8x32_epi32(_mm256_loadu_si256(reinterpret_cast<const __m256i*>(base + from + 1)),
                                    d1);
  } else if (from >= 0 && from + 16 < texels &&
             _mm256_testz_si256(_mm256_or_si256(d0, d1), _mm256_set1_epi32(~15))) {
    a = pick16(base + from, d0);
    b = pick16(base + from + 1, d1);
  } else {
    a = _mm256_i32gather_epi32(base, i0, 4);
    b = _mm256_i32gather_epi32(base, i1, 4);
  }
  v_rb = lerp_avx2(_mm256_and_si256(a, lanes), _mm256_and_si256(b, lanes), w16, iw16);
  v_ga = lerp_avx2(_mm256_and_si256(_mm256_srli_epi32(a, 8), lanes),
                   _mm256_and_si256(_mm256_srli_epi32(b, 8), lanes), w16, iw16);
}

template <bool Add>
__attribute__((target("avx2"))) void horizontal_avx2(const uint8_t* row, const int32_t* first,
                                                     const int32_t* second, const uint32_t* weight, int n,
                                                     int32_t texels, uint32_t* rb, uint32_t* ga) {
  const int* base = reinterpret_cast<const int*>(row);
  int k = 0;
  for (; k + 8 <= n; k += 8) {
    __m256i v_rb, v_ga;
    read8_avx2(base, first, second, weight, k, texels, v_rb, v_ga);
    auto* out_rb = reinterpret_cast<__m256i*>(rb + k);
    auto* out_ga = reinterpret_cast<__m256i*>(ga + k);
    if constexpr (Add) {
      v_rb = _mm256_add_epi32(v_rb, _mm256_loadu_si256(out_rb));
      v_ga = _mm256_add_epi32(v_ga, _mm256_loadu_si256(out_ga));
    }
    _mm256_storeu_si256(out_rb, v_rb);
    _mm256_storeu_si256(out_ga, v_ga);
  }
  horizontal_plain<Add>(row, first + k, second + k, weight + k, n - k, rb + k, ga + k);
}

// The shift through its masked form with every lane taken: the plain one
// starts from an undefined vector, which GCC 12 warns about.
__attribute__((target("avx512f"), always_inline)) inline __m512i right8_avx512(__m512i v) {
  return _mm512_maskz_srli_epi32(__mmask16(0xffff), v, 8);
}

// Both channels of each lane at once, in its 16-bit halves, with the weight
// in both: x (256 - w) + y w + 128 stays below 65536.
__attribute__((target("avx512f,avx512bw"), always_inline)) inline __m512i
lerp_avx512(__m512i x, __m512i y, __m512i w16, __m512i iw16) {
  const __m512i v = _mm512_add_epi16(_mm512_mullo_epi16(x, iw16), _mm512_mullo_epi16(y, w16));
  return _mm512_maskz_srli_epi16(__mmask32(0xffffffff), _mm512_add_epi16(v, _mm512_set1_epi16(128)), 8);
}

// Sixteen output columns from k on (fewer at the end of the row, by
// `columns`): where the sixteen read within 32 texels (a picture shown down
// to half its size), both texels of each are picked from two loads (masked
// past the row's end); elsewhere they are gathered. The red-blue and
// green-alpha lanes as horizontal_plain makes them.
__attribute__((target("avx512f,avx512bw"), always_inline)) inline void
read16_avx512(const int* base, const int32_t* first, const int32_t* second, const uint32_t* weight, int k,
              __mmask16 columns, int32_t texels, __m512i& v_rb, __m512i& v_ga) {
  const __m512i lanes = _mm512_set1_epi32(int(kLanes));
  const __m512i beyond = _mm512_set1_epi32(~31);
  const __m512i i0 = _mm512_maskz_loadu_epi32(columns, first + k);
  const __m512i i1 = _mm512_maskz_loadu_epi32(columns, second + k);
  const __m512i w = _mm512_maskz_loadu_epi32(columns, weight + k);
  const int32_t from = first[k];
  const __m512i start = _mm512_set1_epi32(from);
  const __m512i d0 = _mm512_sub_epi32(i0, start);
  const __m512i d1 = _mm512_sub_epi32(i1, start);
  __m512i a, b;
  if (from >= 0 && from < texels &&
      _mm512_mask_test_epi32_mask(columns, _mm512_or_si512(d0, d1), beyond) == 0) {
    // Every index read is below `texels`: what lies past it is not loaded.
    const int32_t left = texels - from;
    const __mmask16 low_part = left >= 16 ? __mmask16(0xffff) : __mmask16((1u << left) - 1);
    const __mmask16 high_part = left >= 32  ? __mmask16(0xffff)
                                : left > 16 ? __mmask16((1u << (left - 16)) - 1)
                                            : __mmask16(0);
    const __m512i low = _mm512_maskz_loadu_epi32(low_part, base + from);
    const __m512i high = _mm512_maskz_loadu_epi32(high_part, base + from + 16);
    a = _mm512_permutex2var_epi32(low, d0, high);
    b = _mm512_permutex2var_epi32(low, d1, high);
  } else {
    a = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), columns, i0, base, 4);
    b = _mm512_mask_i32gather_epi32(_mm512_setzero_si512(), columns, i1, base, 4);
  }
  const __m512i w16 = _mm512_or_si512(w, _mm512_maskz_slli_epi32(__mmask16(0xffff), w, 16));
  const __m512i iw16 = _mm512_sub_epi16(_mm512_set1_epi16(256), w16);
  v_rb = lerp_avx512(_mm512_and_si512(a, lanes), _mm512_and_si512(b, lanes), w16, iw16);
  v_ga = lerp_avx512(_mm512_and_si512(right8_avx512(a), lanes), _mm512_and_si512(right8_avx512(b), lanes),
                     w16, iw16);
}

__attribute__((target("avx512f"), always_inline)) inline __mmask16 columns_from(int k, int n) {
  return n - k >= 16 ? __mmask16(0xffff) : __mmask16((1u << (n - k)) - 1);
}

template <bool Add>
__attribute__((target("avx512f,avx512bw"))) void
horizontal_avx512(const uint8_t* row, const int32_t* first, const int32_t* second, const uint32_t* weight,
                  int n, int32_t texels, uint32_t* rb, uint32_t* ga) {
  const int* base = reinterpret_cast<const int*>(row);
  for (int k = 0; k < n; k += 16) {
    const __mmask16 columns = columns_from(k, n);
    __m512i v_rb, v_ga;
    read16_avx512(base, first, second, weight, k, columns, texels, v_rb, v_ga);
    if constexpr (Add) {
      v_rb = _mm512_add_epi32(v_rb, _mm512_maskz_loadu_epi32(columns, rb + k));
      v_ga = _mm512_add_epi32(v_ga, _mm512_maskz_loadu_epi32(columns, ga + k));
    }
    _mm512_mask_storeu_epi32(rb + k, columns, v_rb);
    _mm512_mask_storeu_epi32(ga + k, columns, v_ga);
  }
}

// One output row of n samples, n a power of two: every sample's read of
// sixteen columns summed where it is made, then the mean and the factor with
// draw_picture's own roundings; opaque pixels into `out`, or the two lanes
// into `rb` and `ga` when `out` is none. Row i of `rows` is sample i's two
// source rows already interpolated.
__attribute__((target("avx512f,avx512bw"))) void
blurred_row_avx512(const uint8_t* const* rows, const PictureScratch& s, int n, int w,
                   const int32_t* span_texels, uint32_t scale, uint8_t* out, uint32_t* rb, uint32_t* ga) {
  const __mmask16 all = 0xffff;
  const __m128i shift = _mm_cvtsi32_si128(std::countr_zero(unsigned(n)));
  const __m512i half = _mm512_set1_epi32(int(uint32_t(n) / 2 * 0x00010001u));
  const __m512i lanes = _mm512_set1_epi32(int(kLanes));
  const __m512i factor = _mm512_set1_epi32(int(scale)), round = _mm512_set1_epi32(int(kHalf));
  for (int k = 0; k < w; k += 16) {
    const __mmask16 columns = columns_from(k, w);
    __m512i sum_rb = _mm512_setzero_si512(), sum_ga = _mm512_setzero_si512();
    for (int i = 0; i < n; ++i) {
      const size_t ox = size_t(i) * size_t(w);
      __m512i v_rb, v_ga;
      read16_avx512(reinterpret_cast<const int*>(rows[i]), &s.x0[ox], &s.x1[ox], &s.wx[ox], k, columns,
                    span_texels[i], v_rb, v_ga);
      sum_rb = _mm512_add_epi32(sum_rb, v_rb);
      sum_ga = _mm512_add_epi32(sum_ga, v_ga);
    }
    if (n > 1) {
      sum_rb = _mm512_and_si512(_mm512_maskz_srl_epi32(all, _mm512_add_epi32(sum_rb, half), shift), lanes);
      sum_ga = _mm512_and_si512(_mm512_maskz_srl_epi32(all, _mm512_add_epi32(sum_ga, half), shift), lanes);
    }
    if (scale != 256) {
      sum_rb =
          _mm512_and_si512(right8_avx512(_mm512_add_epi32(_mm512_mullo_epi32(sum_rb, factor), round)), lanes);
      sum_ga =
          _mm512_and_si512(right8_avx512(_mm512_add_epi32(_mm512_mullo_epi32(sum_ga, factor), round)), lanes);
    }
    if (!out) {
      _mm512_mask_storeu_epi32(rb + k, columns, sum_rb);
      _mm512_mask_storeu_epi32(ga + k, columns, sum_ga);
      continue;
    }
    const __m512i green = _mm512_maskz_slli_epi32(all, _mm512_and_si512(sum_ga, _mm512_set1_epi32(0xff)), 8);
    const __m512i px = _mm512_or_si512(_mm512_or_si512(sum_rb, green), _mm512_set1_epi32(int(0xff000000u)));
    _mm512_mask_storeu_epi32(out + size_t(k) * 4, columns, px);
  }
}

// blurred_row_avx512 eight columns at a time, the last few one by one.
__attribute__((target("avx2"))) void blurred_row_avx2(const uint8_t* const* rows, const PictureScratch& s,
                                                      int n, int w, const int32_t* span_texels,
                                                      uint32_t scale, uint8_t* out, uint32_t* rb,
                                                      uint32_t* ga) {
  const int shift = std::countr_zero(unsigned(n));
  const uint32_t half = uint32_t(n) / 2 * 0x00010001u;
  const __m256i lanes = _mm256_set1_epi32(int(kLanes));
  const __m256i halves = _mm256_set1_epi32(int(half));
  const __m256i factor = _mm256_set1_epi32(int(scale)), round = _mm256_set1_epi32(int(kHalf));
  int k = 0;
  for (; k + 8 <= w; k += 8) {
    __m256i sum_rb = _mm256_setzero_si256(), sum_ga = _mm256_setzero_si256();
    for (int i = 0; i < n; ++i) {
      const size_t ox = size_t(i) * size_t(w);
      __m256i v_rb, v_ga;
      read8_avx2(reinterpret_cast<const int*>(rows[i]), &s.x0[ox], &s.x1[ox], &s.wx[ox], k, span_texels[i],
                 v_rb, v_ga);
      sum_rb = _mm256_add_epi32(sum_rb, v_rb);
      sum_ga = _mm256_add_epi32(sum_ga, v_ga);
    }
    if (n > 1) {
      sum_rb = _mm256_and_si256(_mm256_srli_epi32(_mm256_add_epi32(sum_rb, halves), shift), lanes);
      sum_ga = _mm256_and_si256(_mm256_srli_epi32(_mm256_add_epi32(sum_ga, halves), shift), lanes);
    }
    if (scale != 256) {
      sum_rb = _mm256_and_si256(
          _mm256_srli_epi32(_mm256_add_epi32(_mm256_mullo_epi32(sum_rb, factor), round), 8), lanes);
      sum_ga = _mm256_and_si256(
          _mm256_srli_epi32(_mm256_add_epi32(_mm256_mullo_epi32(sum_ga, factor), round), 8), lanes);
    }
    if (!out) {
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(rb + k), sum_rb);
      _mm256_storeu_si256(reinterpret_cast<__m256i*>(ga + k), sum_ga);
      continue;
    }
    const __m256i green = _mm256_slli_epi32(_mm256_and_si256(sum_ga, _mm256_set1_epi32(0xff)), 8);
    const __m256i px = _mm256_or_si256(_mm256_or_si256(sum_rb, green), _mm256_set1_epi32(int(0xff000000u)));
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + size_t(k) * 4), px);
  }
  for (; k < w; ++k) {
    uint32_t sum_rb = 0, sum_ga = 0;
    for (int i = 0; i < n; ++i) {
      const size_t ox = size_t(i) * size_t(w);
      uint32_t v_rb, v_ga;
      horizontal_plain<false>(rows[i], &s.x0[ox + size_t(k)], &s.x1[ox + size_t(k)], &s.wx[ox + size_t(k)], 1,
                              &v_rb, &v_ga);
      sum_rb += v_rb;
      sum_ga += v_ga;
    }
    if (n > 1) {
      sum_rb = ((sum_rb + half) >> shift) & kLanes;
      sum_ga = ((sum_ga + half) >> shift) & kLanes;
    }
    if (scale != 256) {
      sum_rb = ((sum_rb * scale + kHalf) >> 8) & kLanes;
      sum_ga = ((sum_ga * scale + kHalf) >> 8) & kLanes;
    }
    if (!out) {
      rb[k] = sum_rb;
      ga[k] = sum_ga;
      continue;
    }
    const uint32_t px = sum_rb | ((sum_ga & 0xffu) << 8) | 0xff000000u;
    std::memcpy(out + size_t(k) * 4, &px, 4);
  }
}

// Which loops run: the widest this processor has, unless a test asks for
// narrower ones.
std::atomic<PictureLoops> loops_wanted{PictureLoops::Widest};

PictureLoops loops() {
  static const PictureLoops widest = [] {
    __builtin_cpu_init();
    if (__builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw")) return PictureLoops::Widest;
    if (__builtin_cpu_supports("avx2")) return PictureLoops::Avx2;
    return PictureLoops::Plain;
  }();
  return std::max(widest, loops_wanted.load(std::memory_order_relaxed));
}
#else
constexpr PictureLoops loops() { return PictureLoops::Plain; }
#endif

void vertical(const uint8_t* top, const uint8_t* bottom, uint32_t w, size_t bytes, uint8_t* out) {
#if defined(__x86_64__)
  switch (loops()) {
  case PictureLoops::Widest:
    return vertical_avx512(top, bottom, w, bytes, out);
  case PictureLoops::Avx2:
    return vertical_avx2(top, bottom, w, bytes, out);
  case PictureLoops::Plain:
    break;
  }
#endif
  vertical_plain(top, bottom, w, bytes, out);
}

// One row of a sample into `rb` and `ga`, or added to them.
void horizontal(bool add, const uint8_t* row, const int32_t* first, const int32_t* second,
                const uint32_t* weight, int n, int32_t texels, uint32_t* rb, uint32_t* ga) {
#if defined(__x86_64__)
  switch (loops()) {
  case PictureLoops::Widest:
    return add ? horizontal_avx512<true>(row, first, second, weight, n, texels, rb, ga)
               : horizontal_avx512<false>(row, first, second, weight, n, texels, rb, ga);
  case PictureLoops::Avx2:
    return add ? horizontal_avx2<true>(row, first, second, weight, n, texels, rb, ga)
               : horizontal_avx2<false>(row, first, second, weight, n, texels, rb, ga);
  case PictureLoops::Plain:
    break;
  }
#else
  (void)texels;
#endif
  if (add)
    horizontal_plain<true>(row, first, second, weight, n, rb, ga);
  else
    horizontal_plain<false>(row, first, second, weight, n, rb, ga);
}

void scale_lanes(uint32_t* v, uint32_t factor, int n) {
  for (int k = 0; k < n; ++k)
    v[k] = ((v[k] * factor + kHalf) >> 8) & kLanes;
}

// Opaque BGRA pixels from the two lane words, into the output row.
void store(const uint32_t* rb, const uint32_t* ga, int n, uint8_t* out) {
  for (int k = 0; k < n; ++k) {
    const uint32_t px = rb[k] | ((ga[k] & 0xffu) << 8) | 0xff000000u;
    std::memcpy(out + size_t(k) * 4, &px, 4);
  }
}

// Each sample's texel tables over `area`, its columns counted from the
// first texel it reads (`span_start`, `span_texels`).
void prepare(const FrameUniform& u, const PixelRect& area, int n, const PictureBytes& source,
             PictureScratch& s, int32_t* span_start, int32_t* span_texels) {
  const int w = area.x1 - area.x0, h = area.y1 - area.y0;
  for (auto* v : {&s.x0, &s.x1, &s.y0, &s.y1})
    v->resize(size_t(n) * size_t(std::max(w, h)));
  for (auto* v : {&s.wx, &s.wy})
    v->resize(size_t(n) * size_t(std::max(w, h)));
  // The columns' tables depend on the columns alone: a band below the last
  // one of the same columns has them already.
  const std::array<float, 10> columns_key = {u.view[0],   u.view[2],          u.view_prev[0], u.view_prev[2],
                                             u.screen[0], u.screen[2],        float(area.x0), float(area.x1),
                                             float(n),    float(source.width)};
  const bool same_columns = s.columns_key == columns_key; // never for a key that is not a number
  s.columns_key = columns_key;
  size_t widest = 0;
  for (int i = 0; i < n; ++i) {
    const float f = n == 1 ? 0.0f : float(i) / float(n - 1);
    float V[4];
    for (int e = 0; e < 4; ++e)
      V[e] = u.view[e] + (u.view_prev[e] - u.view[e]) * f;
    const size_t ox = size_t(i) * size_t(w), oy = size_t(i) * size_t(h);
    axis_table(V[1], V[3], u.screen[1], u.screen[3], area.y0, area.y1, source.height, &s.y0[oy], &s.y1[oy],
               &s.wy[oy]);
    if (same_columns) {
      span_start[i] = s.span_start[i];
      span_texels[i] = s.span_texels[i];
      widest = std::max(widest, size_t(span_texels[i]));
      continue;
    }
    int32_t* first = &s.x0[ox];
    int32_t* second = &s.x1[ox];
    axis_table(V[0], V[2], u.screen[0], u.screen[2], area.x0, area.x1, source.width, first, second,
               &s.wx[ox]);
    const int32_t lo = std::min(*std::min_element(first, first + w), *std::min_element(second, second + w));
    const int32_t hi = std::max(*std::max_element(first, first + w), *std::max_element(second, second + w));
    for (int k = 0; k < w; ++k) {
      first[k] -= lo;
      second[k] -= lo;
    }
    span_start[i] = s.span_start[i] = lo;
    span_texels[i] = s.span_texels[i] = hi - lo + 1;
    widest = std::max(widest, size_t(hi - lo + 1));
  }
  if (s.blended.size() < widest * 4) s.blended.resize(widest * 4);
  for (auto* v : {&s.sum[0], &s.sum[1], &s.one[0], &s.one[1]})
    v->resize(size_t(w));
}

// Sample i of output row y into the lanes `rb` and `ga`, or added to them.
void sample_row(const PictureBytes& source, PictureScratch& s, int w, int h, int i, int y,
                const int32_t* span_start, const int32_t* span_texels, bool add, uint32_t* rb, uint32_t* ga) {
  const size_t ox = size_t(i) * size_t(w), oy = size_t(i) * size_t(h) + size_t(y);
  const size_t from = size_t(span_start[i]) * 4;
  const uint8_t* top = source.bgra + size_t(s.y0[oy]) * source.stride + from;
  const uint8_t* bottom = source.bgra + size_t(s.y1[oy]) * source.stride + from;
  const uint8_t* row = top;
  if (s.wy[oy] != 0 && top != bottom) {
    vertical(top, bottom, s.wy[oy], size_t(span_texels[i]) * 4, s.blended.data());
    row = s.blended.data();
  }
  horizontal(add, row, &s.x0[ox], &s.x1[ox], &s.wx[ox], w, span_texels[i], rb, ga);
}

// Sample i of output row y at columns [k0, k1) only, into `rb` and `ga` at
// those columns: the same bytes as sample_row there, each column being read
// on its own, with only the texels they read blended.
void sample_columns(const PictureBytes& source, PictureScratch& s, int w, int h, int i, int y,
                    const int32_t* span_start, const int32_t* span_texels, int k0, int k1, uint32_t* rb,
                    uint32_t* ga) {
  if (k1 <= k0) return;
  const size_t ox = size_t(i) * size_t(w), oy = size_t(i) * size_t(h) + size_t(y);
  const int32_t* first = &s.x0[ox];
  const int32_t* second = &s.x1[ox];
  int32_t lo = first[k0], hi = second[k0];
  for (int k = k0; k < k1; ++k) {
    lo = std::min({lo, first[k], second[k]});
    hi = std::max({hi, first[k], second[k]});
  }
  const size_t from = size_t(span_start[i]) * 4;
  const uint8_t* top = source.bgra + size_t(s.y0[oy]) * source.stride + from;
  const uint8_t* bottom = source.bgra + size_t(s.y1[oy]) * source.stride + from;
  const uint8_t* row = top;
  if (s.wy[oy] != 0 && top != bottom) {
    const size_t at = size_t(lo) * 4;
    vertical(top + at, bottom + at, s.wy[oy], size_t(hi - lo + 1) * 4, s.blended.data() + at);
    row = s.blended.data();
  }
  horizontal(false, row, first + k0, second + k0, &s.wx[ox + size_t(k0)], k1 - k0, span_texels[i], rb + k0,
             ga + k0);
}

// The sums of n samples divided by n, rounded: at most 16 x 255 in each half
// of a word.
void mean_lanes(std::vector<uint32_t>* sums, int n, int w) {
  if (n == 1) return;
  const uint32_t half = uint32_t(n) / 2 * 0x00010001u;
  for (int lane = 0; lane < 2; ++lane) {
    uint32_t* v = sums[lane].data();
    if ((n & (n - 1)) == 0) {
      const int shift = std::countr_zero(unsigned(n));
      for (int k = 0; k < w; ++k)
        v[k] = ((v[k] + half) >> shift) & kLanes;
    } else {
      for (int k = 0; k < w; ++k) {
        const uint32_t lo = v[k] & 0xffffu, hi = v[k] >> 16;
        v[k] = ((lo + uint32_t(n) / 2) / uint32_t(n)) | (((hi + uint32_t(n) / 2) / uint32_t(n)) << 16);
      }
    }
  }
}

// One bilinear read at a source point, as the sampler takes it.
void read_at(const PictureBytes& source, float X, float Y, uint32_t& rb, uint32_t& ga) {
  // axis_table's arithmetic for the one pixel centre at X (or Y), without
  // its divisions: the texel pair and the second's weight.
  auto axis = [](float v, uint32_t texels, int32_t& first, int32_t& second, uint32_t& weight) {
    const double s = std::min(std::max(std::isfinite(v) ? double(v) - 0.5 : 0.0, -2.0), double(texels) + 1.0);
    const int32_t fixed = int32_t(s * 256.0 + 0.5 + 1024.0) - 1024;
    const int32_t i = fixed >> 8, last = int32_t(texels) - 1;
    first = std::clamp(i, 0, last);
    second = std::clamp(i + 1, 0, last);
    weight = uint32_t(fixed & 255);
  };
  int32_t x0, x1, y0, y1;
  uint32_t wx, wy;
  axis(X, source.width, x0, x1, wx);
  axis(Y, source.height, y0, y1, wy);
  const uint8_t* r0 = source.bgra + size_t(y0) * source.stride;
  const uint8_t* r1 = source.bgra + size_t(y1) * source.stride;
  auto at = [](const uint8_t* row, int32_t x) {
    uint32_t t;
    std::memcpy(&t, row + size_t(x) * 4, 4);
    return t;
  };
  const uint32_t a = at(r0, x0), b = at(r0, x1), c = at(r1, x0), d = at(r1, x1);
  const uint32_t top_rb = lerp_lanes(a & kLanes, b & kLanes, wx);
  const uint32_t top_ga = lerp_lanes((a >> 8) & kLanes, (b >> 8) & kLanes, wx);
  const uint32_t bottom_rb = lerp_lanes(c & kLanes, d & kLanes, wx);
  const uint32_t bottom_ga = lerp_lanes((c >> 8) & kLanes, (d >> 8) & kLanes, wx);
  rb = lerp_lanes(top_rb, bottom_rb, wy);
  ga = lerp_lanes(top_ga, bottom_ga, wy);
}

} // namespace

float smoothstep(float e0, float e1, float x) {
  const float t = std::clamp((x - e0) / (e1 - e0), 0.0f, 1.0f);
  return t * t * (3 - 2 * t);
}

float rounded_box(float px, float py, const float* R, float r) {
  const float cx = (R[0] + R[2]) * 0.5f, cy = (R[1] + R[3]) * 0.5f;
  const float hx = (R[2] - R[0]) * 0.5f - r, hy = (R[3] - R[1]) * 0.5f - r;
  const float qx = std::fabs(px - cx) - hx, qy = std::fabs(py - cy) - hy;
  const float ox = std::max(qx, 0.0f), oy = std::max(qy, 0.0f);
  return std::sqrt(ox * ox + oy * oy) + std::min(std::max(qx, qy), 0.0f) - r;
}

float highlight_dimming(const FrameUniform& u, int lights, float X, float Y) {
  const float soft = u.hlp[2];
  float any = 0, lit = 0;
  for (int i = 0; i < lights; ++i) {
    const float fade = u.hla[i];
    any = std::max(any, fade);
    const float grown[4] = {u.hl[i][0] - soft, u.hl[i][1] - soft, u.hl[i][2] + soft, u.hl[i][3] + soft};
    // The distance from the rounded box is at least that from its square
    // box: at soft or more away from that the highlight lights nothing.
    const float qx = std::fabs(X - (grown[0] + grown[2]) * 0.5f) - (grown[2] - grown[0]) * 0.5f;
    const float qy = std::fabs(Y - (grown[1] + grown[3]) * 0.5f) - (grown[3] - grown[1]) * 0.5f;
    if (std::max(qx, qy) >= soft) continue;
    // Past the corners' reach inside, the distance is the square box's, and
    // at soft or more inside the highlight lights fully.
    if (std::max(qx, qy) <= -std::max(2 * soft, soft)) {
      lit = std::max(lit, fade);
      continue;
    }
    const float d = rounded_box(X, Y, grown, 2 * soft);
    lit = std::max(lit, fade * (1 - smoothstep(-soft, soft, d)));
  }
  return u.hlp[1] * std::clamp(any - lit, 0.0f, 1.0f);
}

std::array<float, 3> read_source(const PictureBytes& source, float X, float Y) {
  if (!source.bgra || source.width == 0 || source.height == 0) return {0, 0, 0};
  uint32_t rb = 0, ga = 0;
  read_at(source, X, Y, rb, ga);
  return {float((rb >> 16) & 255) / 255.0f, float(ga & 255) / 255.0f, float(rb & 255) / 255.0f};
}

#if defined(__x86_64__)
namespace {

// Whether a row's n samples are read and summed in one pass (blurred_row).
bool fused_rows(int n) { return loops() != PictureLoops::Plain && (n & (n - 1)) == 0; }

void blurred_row(const uint8_t* const* rows, const PictureScratch& s, int n, int w,
                 const int32_t* span_texels, uint32_t scale, uint8_t* out, uint32_t* rb, uint32_t* ga) {
  if (loops() == PictureLoops::Widest)
    blurred_row_avx512(rows, s, n, w, span_texels, scale, out, rb, ga);
  else
    blurred_row_avx2(rows, s, n, w, span_texels, scale, out, rb, ga);
}

// Each of n samples' two source rows for output row y, interpolated where
// they differ (into s.blended, `widest` bytes a sample: prepare_fused).
void sample_rows(const PictureBytes& source, PictureScratch& s, int h, int n, int y,
                 const int32_t* span_start, const int32_t* span_texels, size_t widest, const uint8_t** rows) {
  for (int i = 0; i < n; ++i) {
    const size_t oy = size_t(i) * size_t(h) + size_t(y);
    const uint8_t* top = source.bgra + size_t(s.y0[oy]) * source.stride + size_t(span_start[i]) * 4;
    const uint8_t* bottom = source.bgra + size_t(s.y1[oy]) * source.stride + size_t(span_start[i]) * 4;
    rows[i] = top;
    if (s.wy[oy] != 0 && top != bottom) {
      uint8_t* blended = s.blended.data() + widest * size_t(i);
      vertical(top, bottom, s.wy[oy], size_t(span_texels[i]) * 4, blended);
      rows[i] = blended;
    }
  }
}

size_t prepare_fused(PictureScratch& s, int n, const int32_t* span_texels) {
  size_t widest = 0;
  for (int i = 0; i < n; ++i)
    widest = std::max(widest, size_t(span_texels[i]) * 4);
  if (s.blended.size() < widest * size_t(n)) s.blended.resize(widest * size_t(n));
  return widest;
}

} // namespace
#endif

void draw_picture(const FrameUniform& u, const PixelRect& area, int samples, float factor,
                  const PictureBytes& source, uint8_t* out, size_t out_stride, PictureScratch& s) {
  const int w = area.x1 - area.x0, h = area.y1 - area.y0;
  if (w <= 0 || h <= 0 || !source.bgra || source.width == 0 || source.height == 0) return;
  const int n = std::clamp(samples, 1, 16);
  int32_t span_start[16] = {}, span_texels[16] = {};
  prepare(u, area, n, source, s, span_start, span_texels);
  const uint32_t scale = uint32_t(std::lround(std::clamp(factor, 0.0f, 1.0f) * 256.0f));
#if defined(__x86_64__)
  if (fused_rows(n)) {
    const size_t widest = prepare_fused(s, n, span_texels);
    const uint8_t* rows[16];
    for (int y = 0; y < h; ++y) {
      sample_rows(source, s, h, n, y, span_start, span_texels, widest, rows);
      blurred_row(rows, s, n, w, span_texels, scale,
                  out + size_t(area.y0 + y) * out_stride + size_t(area.x0) * 4, nullptr, nullptr);
    }
    return;
  }
#endif
  for (int y = 0; y < h; ++y) {
    for (int i = 0; i < n; ++i)
      sample_row(source, s, w, h, i, y, span_start, span_texels, i > 0, s.sum[0].data(), s.sum[1].data());
    mean_lanes(s.sum, n, w);
    if (scale != 256) {
      scale_lanes(s.sum[0].data(), scale, w);
      scale_lanes(s.sum[1].data(), scale, w);
    }
    store(s.sum[0].data(), s.sum[1].data(), w, out + size_t(area.y0 + y) * out_stride + size_t(area.x0) * 4);
  }
}

void fill_flat_picture(const FrameUniform& u, const PixelRect& area, float factor, const PictureBytes& source,
                       uint8_t* out, size_t out_stride) {
  if (area.empty() || !source.bgra || source.width == 0 || source.height == 0) return;
  const uint32_t scale = uint32_t(std::lround(std::clamp(factor, 0.0f, 1.0f) * 256.0f));
  constexpr int T = flat_tile_size;
  // Any texel a pixel of the tile reads has the tile's colour: the first
  // texel of its first pixel, found as draw_picture finds it.
  for (int y0 = area.y0; y0 < area.y1;) {
    const int y1 = std::min((y0 / T + 1) * T, area.y1);
    int32_t r0 = 0, r1 = 0;
    uint32_t wy = 0;
    axis_table(u.view[1], u.view[3], u.screen[1], u.screen[3], y0, y0 + 1, source.height, &r0, &r1, &wy);
    const uint8_t* row = source.bgra + size_t(r0) * source.stride;
    for (int x0 = area.x0; x0 < area.x1;) {
      const int x1 = std::min((x0 / T + 1) * T, area.x1);
      int32_t c0 = 0, c1 = 0;
      uint32_t wx = 0;
      axis_table(u.view[0], u.view[2], u.screen[0], u.screen[2], x0, x0 + 1, source.width, &c0, &c1, &wx);
      uint32_t texel;
      std::memcpy(&texel, row + size_t(c0) * 4, 4);
      uint32_t rb = texel & kLanes, ga = (texel >> 8) & kLanes;
      if (scale != 256) {
        scale_lanes(&rb, scale, 1);
        scale_lanes(&ga, scale, 1);
      }
      const uint32_t px = rb | ((ga & 0xffu) << 8) | 0xff000000u;
      for (int y = y0; y < y1; ++y) {
        uint8_t* o = out + size_t(y) * out_stride + size_t(x0) * 4;
        for (int x = x0; x < x1; ++x, o += 4)
          std::memcpy(o, &px, 4);
      }
      x0 = x1;
    }
    y0 = y1;
  }
}

namespace {

// Whether draw_interior fills a held run of columns at once (tests compare
// it with the pixel by pixel loop).
std::atomic<bool> interior_runs{true};

// std::floor without a call where the processor lacks a rounding
// instruction in the baseline: a float of 2^23 or more is whole already.
float floor_exact(float v) {
  if (!(std::fabs(v) < 8388608.0f)) return v; // and not a number stays so
  const float t = float(int32_t(v));
  return t > v ? t - 1 : t;
}

// 256ths of the picture kept under a dimming.
uint32_t dimming_scale(float dimming) {
  return uint32_t(std::lround(std::clamp(1 - dimming, 0.0f, 1.0f) * 256.0f));
}

// The highlights as one row of source points meets them: highlight_dimming
// gives `far` wherever no highlight is within its soft edge's reach, and
// most points of most rows are there.
struct HighlightRow {
  float centre[max_highlights] = {}, half[max_highlights] = {};
  int count = 0;
  float soft = 0, far = 0;
  // Where the one highlight near the row lights fully (past its corners'
  // reach inside), the dimming there; not a number where it does not.
  float inside = NAN;
  float reach = 0;

  HighlightRow(const FrameUniform& u, int lights, float Y)
      : soft(u.hlp[2]), reach(-std::max(2 * soft, soft)) {
    float any = 0, fade = 0, row_q = 0;
    for (int i = 0; i < lights; ++i) {
      any = std::max(any, u.hla[i]);
      // The same sums as highlight_dimming's, so that the reach ends where
      // its own test does.
      const float grown[4] = {u.hl[i][0] - soft, u.hl[i][1] - soft, u.hl[i][2] + soft, u.hl[i][3] + soft};
      const float qy = std::fabs(Y - (grown[1] + grown[3]) * 0.5f) - (grown[3] - grown[1]) * 0.5f;
      if (qy >= soft) continue;
      centre[count] = (grown[0] + grown[2]) * 0.5f;
      half[count] = (grown[2] - grown[0]) * 0.5f;
      fade = u.hla[i];
      row_q = qy;
      ++count;
    }
    far = u.hlp[1] * std::clamp(any, 0.0f, 1.0f);
    if (count == 1 && row_q <= reach) inside = u.hlp[1] * std::clamp(any - std::max(0.0f, fade), 0.0f, 1.0f);
  }

  // Whether X is where the one highlight lights fully, which
  // highlight_dimming finds too.
  bool fully_lit(float X) const {
    if (std::isnan(inside)) return false;
    const float qx = std::fabs(X - centre[0]) - half[0];
    return qx < soft && qx <= reach;
  }

  // Whether a highlight may light X (or X is not a number).
  bool near(float X) const {
    for (int i = 0; i < count; ++i)
      if (!(std::fabs(X - centre[i]) - half[i] >= soft)) return true;
    return false;
  }
};

} // namespace

void draw_interior(const FrameUniform& u, const PixelRect& area, int samples, int hidden_areas,
                   int highlights, const PictureBytes& source, uint8_t* out, size_t out_stride,
                   PictureScratch& s) {
  const int w = area.x1 - area.x0, h = area.y1 - area.y0;
  if (w <= 0 || h <= 0 || !source.bgra || source.width == 0 || source.height == 0) return;
  const int n = std::clamp(samples, 1, 16);
  const int areas = std::clamp(hidden_areas, 0, int(max_hidden_areas));
  const int lights = std::clamp(highlights, 0, int(max_highlights));
  int32_t span_start[16] = {}, span_texels[16] = {};
  prepare(u, area, n, source, s, span_start, span_texels);
  // Every sample's source point, in the shader's own float steps, for the
  // hidden areas' edges and the highlights.
  s.fx.resize(size_t(n) * size_t(w));
  s.fy.resize(size_t(n) * size_t(h));
  const float sw = u.screen[2] - u.screen[0], sh = u.screen[3] - u.screen[1];
  for (int i = 0; i < n; ++i) {
    const float f = n == 1 ? 0.0f : float(i) / float(n - 1);
    float V[4];
    for (int e = 0; e < 4; ++e)
      V[e] = u.view[e] + (u.view_prev[e] - u.view[e]) * f;
    for (int k = 0; k < w; ++k)
      s.fx[size_t(i) * size_t(w) + size_t(k)] =
          V[0] + std::clamp((float(area.x0 + k) + 0.5f - u.screen[0]) / sw, 0.0f, 1.0f) * (V[2] - V[0]);
    for (int k = 0; k < h; ++k)
      s.fy[size_t(i) * size_t(h) + size_t(k)] =
          V[1] + std::clamp((float(area.y0 + k) + 0.5f - u.screen[1]) / sh, 0.0f, 1.0f) * (V[3] - V[1]);
  }
  const float block = u.q[3];
  // Each column's mosaic block as the first area to hit it sees it, the same
  // for every row.
  if (areas > 0) {
    s.block_x.resize(s.fx.size());
    for (size_t k = 0; k < s.fx.size(); ++k)
      s.block_x[k] = floor_exact(s.fx[k] / block);
  }
  // A mosaic sample reads its block's centre: once per block and call.
  const bool blocks_usable = std::isfinite(block) && block >= 1;
  const int64_t columns = blocks_usable ? int64_t(float(source.width) / block) + 3 : 0;
  const int64_t rows = blocks_usable ? int64_t(float(source.height) / block) + 3 : 0;
  const bool cached = blocks_usable && columns * rows <= (int64_t(1) << 22);
  if (cached) {
    const size_t count = size_t(columns * rows);
    if (s.block_stamp.size() < count) {
      s.block_stamp.assign(count, 0);
      s.block_rb.resize(count);
      s.block_ga.resize(count);
    }
    if (++s.stamp == 0) {
      std::fill(s.block_stamp.begin(), s.block_stamp.end(), 0u);
      s.stamp = 1;
    }
  }
  auto read_block = [&](float X, float Y, float bx, float by, uint32_t& rb, uint32_t& ga) {
    const int64_t cx = int64_t(bx) + 1, cy = int64_t(by) + 1;
    if (!cached || cx < 0 || cy < 0 || cx >= columns || cy >= rows) return read_at(source, X, Y, rb, ga);
    const size_t k = size_t(cy * columns + cx);
    if (s.block_stamp[k] != s.stamp) {
      read_at(source, X, Y, s.block_rb[k], s.block_ga[k]);
      s.block_stamp[k] = s.stamp;
    }
    rb = s.block_rb[k];
    ga = s.block_ga[k];
  };
  // A row of a sample that meets one area, whose points and block centres
  // can meet no other, is held over one run of columns when the points go
  // left to right: the block colours fill the run and only the columns
  // outside it are read.
  bool ordered = interior_runs.load(std::memory_order_relaxed);
  for (int i = 0; i < n && ordered; ++i)
    for (int k = 0; k + 1 < w && ordered; ++k)
      ordered = s.fx[size_t(i) * size_t(w) + size_t(k)] <= s.fx[size_t(i) * size_t(w) + size_t(k) + 1];
  bool alone[max_hidden_areas] = {};
  for (int a = 0; a < areas && ordered; ++a) {
    const float* r = u.redact[a];
    const bool solid = u.kinds[a / 4][a % 4] > 0.5f;
    alone[a] = (solid || blocks_usable) && r[0] <= r[2];
    const float m = solid ? 0.0f : block;
    for (int b = 0; b < areas && alone[a]; ++b) {
      const float* o = u.redact[b];
      alone[a] = b == a || !(o[0] < r[2] + m && o[2] > r[0] - m && o[1] < r[3] + m && o[3] > r[1] - m);
    }
  }
#if defined(__x86_64__)
  const bool fused = fused_rows(n);
  const size_t widest = fused ? prepare_fused(s, n, span_texels) : 0;
#endif
  for (int y = 0; y < h; ++y) {
    uint8_t* row_out = out + size_t(area.y0 + y) * out_stride + size_t(area.x0) * 4;
    std::optional<HighlightRow> lit;
    if (lights > 0) lit.emplace(u, lights, s.fy[size_t(y)]);
    bool summed = false;
#if defined(__x86_64__)
    bool row_hits = false;
    for (int i = 0; i < n && fused; ++i) {
      const float Y0 = s.fy[size_t(i) * size_t(h) + size_t(y)];
      for (int a = 0; a < areas; ++a)
        row_hits |= Y0 >= u.redact[a][1] && Y0 < u.redact[a][3];
    }
    if (fused && !row_hits) {
      // No area on any sample's row: the plain picture's reads, dimmed alike
      // throughout where no highlight comes near.
      const uint8_t* rows[16];
      sample_rows(source, s, h, n, y, span_start, span_texels, widest, rows);
      if (!lit || lit->count == 0) {
        blurred_row(rows, s, n, w, span_texels, lit ? dimming_scale(lit->far) : 256, row_out, nullptr,
                    nullptr);
        continue;
      }
      blurred_row(rows, s, n, w, span_texels, 256, nullptr, s.sum[0].data(), s.sum[1].data());
      summed = true;
    }
#endif
    for (int i = 0; i < n && !summed; ++i) {
      const float Y0 = s.fy[size_t(i) * size_t(h) + size_t(y)];
      // A point that no area holds as it is stays where it is: the first
      // area to hit a point sees it unmoved. A row whose points miss every
      // area's rows is summed as the plain picture's are.
      float hit_x0[max_hidden_areas], hit_x1[max_hidden_areas];
      int row_areas = 0, hit = 0;
      for (int a = 0; a < areas; ++a)
        if (Y0 >= u.redact[a][1] && Y0 < u.redact[a][3]) {
          hit_x0[row_areas] = u.redact[a][0];
          hit_x1[row_areas] = u.redact[a][2];
          hit = a;
          ++row_areas;
        }
      if (row_areas == 0) {
        sample_row(source, s, w, h, i, y, span_start, span_texels, i > 0, s.sum[0].data(), s.sum[1].data());
        continue;
      }
      uint32_t* rb = s.one[0].data();
      uint32_t* ga = s.one[1].data();
      // Neighbours mostly read the same block: its read kept for the next.
      float last_bx = NAN, last_by = NAN;
      const float row_by = floor_exact(Y0 / block);
      uint32_t last_rb = 0, last_ga = 0;
      const bool run = row_areas == 1 && alone[hit];
      if (run) {
        const float* X0s = &s.fx[size_t(i) * size_t(w)];
        const int k0 = int(std::lower_bound(X0s, X0s + w, hit_x0[0]) - X0s);
        const int k1 = std::max(k0, int(std::lower_bound(X0s, X0s + w, hit_x1[0]) - X0s));
        sample_columns(source, s, w, h, i, y, span_start, span_texels, 0, k0, rb, ga);
        sample_columns(source, s, w, h, i, y, span_start, span_texels, k1, w, rb, ga);
        if (u.kinds[hit / 4][hit % 4] > 0.5f) {
          std::fill(rb + k0, rb + k1, 0u);
          std::fill(ga + k0, ga + k1, 0u);
        } else {
          const float Y = (row_by + 0.5f) * block;
          for (int k = k0; k < k1; ++k) {
            const float bx = s.block_x[size_t(i) * size_t(w) + size_t(k)];
            if (!(bx == last_bx && row_by == last_by)) {
              read_block((bx + 0.5f) * block, Y, bx, row_by, last_rb, last_ga);
              last_bx = bx;
              last_by = row_by;
            }
            rb[k] = last_rb;
            ga[k] = last_ga;
          }
        }
      } else {
        sample_row(source, s, w, h, i, y, span_start, span_texels, false, rb, ga);
      }
      for (int k = 0; k < w && !run; ++k) {
        const size_t at = size_t(i) * size_t(w) + size_t(k);
        const float X0 = s.fx[at];
        float X = X0, Y = Y0;
        bool held = false;
        for (int a = 0; a < row_areas; ++a)
          held |= X >= hit_x0[a] && X < hit_x1[a];
        if (!held) continue;
        float bx = 0, by = 0;
        bool moved = false, covered = false;
        for (int a = 0; a < areas && !covered; ++a) {
          const float* r = u.redact[a];
          if (!(X >= r[0] && X < r[2] && Y >= r[1] && Y < r[3])) continue;
          if (u.kinds[a / 4][a % 4] > 0.5f) {
            covered = true;
          } else {
            bx = X == X0 ? s.block_x[at] : floor_exact(X / block);
            by = Y == Y0 ? row_by : floor_exact(Y / block);
            X = (bx + 0.5f) * block;
            Y = (by + 0.5f) * block;
            moved = true;
          }
        }
        if (covered) {
          rb[k] = 0;
          ga[k] = 0;
        } else if (moved) {
          if (!(bx == last_bx && by == last_by)) {
            read_block(X, Y, bx, by, last_rb, last_ga);
            last_bx = bx;
            last_by = by;
          }
          rb[k] = last_rb;
          ga[k] = last_ga;
        }
      }
      for (int lane = 0; lane < 2; ++lane) {
        uint32_t* sum = s.sum[lane].data();
        const uint32_t* one = s.one[lane].data();
        if (i == 0)
          std::copy(one, one + w, sum);
        else
          for (int k = 0; k < w; ++k)
            sum[k] += one[k];
      }
    }
    if (!summed) mean_lanes(s.sum, n, w);
    if (lit) {
      const float Y = s.fy[size_t(y)];
      const uint32_t far_scale = dimming_scale(lit->far);
      const uint32_t inside_scale = std::isnan(lit->inside) ? 256 : dimming_scale(lit->inside);
      for (int k = 0; k < w; ++k) {
        const float X = s.fx[size_t(k)];
        const uint32_t scale = !lit->near(X)       ? far_scale
                               : lit->fully_lit(X) ? inside_scale
                                                   : dimming_scale(highlight_dimming(u, lights, X, Y));
        if (scale == 256) continue;
        s.sum[0][size_t(k)] = ((s.sum[0][size_t(k)] * scale + kHalf) >> 8) & kLanes;
        s.sum[1][size_t(k)] = ((s.sum[1][size_t(k)] * scale + kHalf) >> 8) & kLanes;
      }
    }
    store(s.sum[0].data(), s.sum[1].data(), w, row_out);
  }
}

void paint_screen_inside(const FrameUniform& u, std::span<const FrameDraw> draws,
                         std::span<const std::optional<PictureSplit>> splits, const PictureBytes& source,
                         uint8_t* out, size_t out_stride, std::vector<PictureScratch>& scratch) {
  struct Paint {
    PixelRect area;
    int samples; // 0: flat tiles, each one colour throughout
    float factor;
    const FrameVariant* interior; // the interior's variant, or none for the plain picture
  };
  std::vector<Paint> paints;
  auto add = [&](const PixelRect& r, int samples, float factor, const FrameVariant* interior = nullptr) {
    // Bands of rows, shared out among the workers.
    constexpr int band = 64;
    for (int y = r.y0; y < r.y1; y += band)
      paints.push_back({{r.x0, y, r.x1, std::min(y + band, r.y1)}, samples, factor, interior});
  };
  for (size_t i = 0; i < draws.size(); ++i) {
    const FrameDraw& d = draws[i];
    if (d.variant.region == FrameRegion::Interior) add(d.area, d.variant.blur_samples, 1, &d.variant);
    if (d.variant.region != FrameRegion::Picture) continue;
    if (i >= splits.size() || !splits[i]) {
      add(d.area, d.variant.blur_samples, d.factor);
      continue;
    }
    for (const PixelRect& r : splits[i]->flat)
      add(r, 0, d.factor); // every sample reads one colour
    for (const PixelRect& r : splits[i]->rest)
      add(r, d.variant.blur_samples, d.factor);
  }
  constexpr unsigned picture_workers = 4;
  scratch.resize(base::parallel_workers(picture_workers));
  base::parallel_for(
      paints.size(),
      [&](size_t k, unsigned worker) {
        const Paint& p = paints[k];
        if (p.interior)
          draw_interior(u, p.area, p.samples, p.interior->hidden_areas, p.interior->highlights, source, out,
                        out_stride, scratch[worker]);
        else if (p.samples == 0)
          fill_flat_picture(u, p.area, p.factor, source, out, out_stride);
        else
          draw_picture(u, p.area, p.samples, p.factor, source, out, out_stride, scratch[worker]);
      },
      picture_workers);
}

void use_interior_runs(bool use) { interior_runs = use; }

void use_picture_loops(PictureLoops wanted) {
#if defined(__x86_64__)
  loops_wanted = wanted;
#else
  (void)wanted;
#endif
}

} // namespace tavlio::render
