// The picture's AVX2 and AVX-512 loops, each function compiled for its own
// instructions: picture.cpp runs the widest this processor has
// (PictureLoops), and every level gives the plain loops' bytes.
#include "render/picture_loops.h"

#if defined(__x86_64__)

#include <bit>
#include <immintrin.h>

namespace tavlio::render::picture_loops::x86 {
namespace {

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

// blurred_row sixteen columns at a time, every sample's read of them summed
// where it is made.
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

// blurred_row eight columns at a time, the last few one by one.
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

} // namespace

void vertical(PictureLoops level, const uint8_t* top, const uint8_t* bottom, uint32_t w, size_t bytes,
              uint8_t* out) {
  if (level == PictureLoops::Avx512) return vertical_avx512(top, bottom, w, bytes, out);
  vertical_avx2(top, bottom, w, bytes, out);
}

void horizontal(PictureLoops level, bool add, const uint8_t* row, const int32_t* first, const int32_t* second,
                const uint32_t* weight, int n, int32_t texels, uint32_t* rb, uint32_t* ga) {
  if (level == PictureLoops::Avx512)
    return add ? horizontal_avx512<true>(row, first, second, weight, n, texels, rb, ga)
               : horizontal_avx512<false>(row, first, second, weight, n, texels, rb, ga);
  return add ? horizontal_avx2<true>(row, first, second, weight, n, texels, rb, ga)
             : horizontal_avx2<false>(row, first, second, weight, n, texels, rb, ga);
}

void blurred_row(PictureLoops level, const uint8_t* const* rows, const PictureScratch& s, int n, int w,
                 const int32_t* span_texels, uint32_t scale, uint8_t* out, uint32_t* rb, uint32_t* ga) {
  if (level == PictureLoops::Avx512)
    blurred_row_avx512(rows, s, n, w, span_texels, scale, out, rb, ga);
  else
    blurred_row_avx2(rows, s, n, w, span_texels, scale, out, rb, ga);
}

} // namespace tavlio::render::picture_loops::x86

#endif
