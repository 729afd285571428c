#include "render/picture.h"

#include <algorithm>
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
  const double span = double(s1) - double(s0);
  const int32_t last = int32_t(texels) - 1;
  for (int k = from; k < to; ++k) {
    const double uv = (double(k) + 0.5 - double(s0)) / span;
    double s = double(v0) + uv * (double(v1) - double(v0)) - 0.5;
    if (!std::isfinite(s)) s = 0;
    s = std::clamp(s, -2.0, double(texels) + 1.0);
    // In 256ths of a texel, rounded: the texel and the weight of the next.
    const int32_t fixed = int32_t(std::floor(s * 256.0 + 0.5));
    const int32_t i = fixed >> 8;
    first[k - from] = std::clamp(i, 0, last);
    second[k - from] = std::clamp(i + 1, 0, last);
    weight[k - from] = uint32_t(fixed & 255);
  }
}

// Two source rows interpolated, byte by byte, over `bytes` bytes.
#define TAVLIO_VERTICAL_BODY                                                                                 \
  const uint16_t a = uint16_t(256 - w), b = uint16_t(w);                                                     \
  for (size_t k = 0; k < bytes; ++k)                                                                         \
    out[k] = uint8_t((top[k] * a + bottom[k] * b + 128) >> 8);

void vertical_plain(const uint8_t* top, const uint8_t* bottom, uint32_t w, size_t bytes, uint8_t* out) {
  TAVLIO_VERTICAL_BODY
}

#if defined(__x86_64__)
__attribute__((target("avx2"))) void vertical_avx2(const uint8_t* top, const uint8_t* bottom, uint32_t w,
                                                   size_t bytes, uint8_t* out) {
  const __m256i a = _mm256_set1_epi16(int16_t(256 - w)), b = _mm256_set1_epi16(int16_t(w));
  const __m256i round = _mm256_set1_epi16(128);
  size_t k = 0;
  for (; k + 32 <= bytes; k += 32) {
    const __m256i t = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(top + k));
    const __m256i d = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(bottom + k));
    const __m256i zero = _mm256_setzero_si256();
    // Within 128-bit halves, as the packing below puts them back.
    const __m256i lo = _mm256_srli_epi16(
        _mm256_add_epi16(_mm256_add_epi16(_mm256_mullo_epi16(_mm256_unpacklo_epi8(t, zero), a),
                                          _mm256_mullo_epi16(_mm256_unpacklo_epi8(d, zero), b)),
                         round),
        8);
    const __m256i hi = _mm256_srli_epi16(
        _mm256_add_epi16(_mm256_add_epi16(_mm256_mullo_epi16(_mm256_unpackhi_epi8(t, zero), a),
                                          _mm256_mullo_epi16(_mm256_unpackhi_epi8(d, zero), b)),
                         round),
        8);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + k), _mm256_packus_epi16(lo, hi));
  }
  for (; k < bytes; ++k)
    out[k] = uint8_t((top[k] * (256 - w) + bottom[k] * w + 128) >> 8);
}

__attribute__((target("avx2"), always_inline)) inline __m256i lerp_avx2(__m256i x, __m256i y, __m256i w,
                                                                        __m256i iw) {
  const __m256i v = _mm256_add_epi32(_mm256_mullo_epi32(x, iw), _mm256_mullo_epi32(y, w));
  return _mm256_and_si256(_mm256_srli_epi32(_mm256_add_epi32(v, _mm256_set1_epi32(int(kHalf))), 8),
                          _mm256_set1_epi32(int(kLanes)));
}

// Eight output columns at a time, the texels gathered.
template <bool Add>
__attribute__((target("avx2"))) void horizontal_avx2(const uint8_t* row, const int32_t* first,
                                                     const int32_t* second, const uint32_t* weight, int n,
                                                     uint32_t* rb, uint32_t* ga) {
  const __m256i lanes = _mm256_set1_epi32(int(kLanes));
  const __m256i full = _mm256_set1_epi32(256);
  const int* base = reinterpret_cast<const int*>(row);
  int k = 0;
  for (; k + 8 <= n; k += 8) {
    const __m256i i0 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(first + k));
    const __m256i i1 = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(second + k));
    const __m256i w = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(weight + k));
    const __m256i iw = _mm256_sub_epi32(full, w);
    const __m256i a = _mm256_i32gather_epi32(base, i0, 4);
    const __m256i b = _mm256_i32gather_epi32(base, i1, 4);
    __m256i v_rb = lerp_avx2(_mm256_and_si256(a, lanes), _mm256_and_si256(b, lanes), w, iw);
    __m256i v_ga = lerp_avx2(_mm256_and_si256(_mm256_srli_epi32(a, 8), lanes),
                             _mm256_and_si256(_mm256_srli_epi32(b, 8), lanes), w, iw);
    auto* out_rb = reinterpret_cast<__m256i*>(rb + k);
    auto* out_ga = reinterpret_cast<__m256i*>(ga + k);
    if constexpr (Add) {
      v_rb = _mm256_add_epi32(v_rb, _mm256_loadu_si256(out_rb));
      v_ga = _mm256_add_epi32(v_ga, _mm256_loadu_si256(out_ga));
    }
    _mm256_storeu_si256(out_rb, v_rb);
    _mm256_storeu_si256(out_ga, v_ga);
  }
  for (; k < n; ++k) {
    uint32_t a, b;
    std::memcpy(&a, row + size_t(first[k]) * 4, 4);
    std::memcpy(&b, row + size_t(second[k]) * 4, 4);
    const uint32_t v_rb = lerp_lanes(a & kLanes, b & kLanes, weight[k]);
    const uint32_t v_ga = lerp_lanes((a >> 8) & kLanes, (b >> 8) & kLanes, weight[k]);
    rb[k] = Add ? rb[k] + v_rb : v_rb;
    ga[k] = Add ? ga[k] + v_ga : v_ga;
  }
}

const bool has_avx2 = __builtin_cpu_supports("avx2");
#else
constexpr bool has_avx2 = false;
#endif

void vertical(const uint8_t* top, const uint8_t* bottom, uint32_t w, size_t bytes, uint8_t* out) {
#if defined(__x86_64__)
  if (has_avx2) return vertical_avx2(top, bottom, w, bytes, out);
#endif
  vertical_plain(top, bottom, w, bytes, out);
}

// The blended row interpolated at every output column; `first` and
// `second` count texels from its start.
void horizontal(const uint8_t* row, const int32_t* first, const int32_t* second, const uint32_t* weight,
                int n, uint32_t* rb, uint32_t* ga) {
#if defined(__x86_64__)
  if (has_avx2) return horizontal_avx2<false>(row, first, second, weight, n, rb, ga);
#endif
  for (int k = 0; k < n; ++k) {
    uint32_t a, b;
    std::memcpy(&a, row + size_t(first[k]) * 4, 4);
    std::memcpy(&b, row + size_t(second[k]) * 4, 4);
    rb[k] = lerp_lanes(a & kLanes, b & kLanes, weight[k]);
    ga[k] = lerp_lanes((a >> 8) & kLanes, (b >> 8) & kLanes, weight[k]);
  }
}

void add_horizontal(const uint8_t* row, const int32_t* first, const int32_t* second, const uint32_t* weight,
                    int n, uint32_t* rb, uint32_t* ga) {
#if defined(__x86_64__)
  if (has_avx2) return horizontal_avx2<true>(row, first, second, weight, n, rb, ga);
#endif
  for (int k = 0; k < n; ++k) {
    uint32_t a, b;
    std::memcpy(&a, row + size_t(first[k]) * 4, 4);
    std::memcpy(&b, row + size_t(second[k]) * 4, 4);
    rb[k] += lerp_lanes(a & kLanes, b & kLanes, weight[k]);
    ga[k] += lerp_lanes((a >> 8) & kLanes, (b >> 8) & kLanes, weight[k]);
  }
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

} // namespace

void draw_picture(const FrameUniform& u, const PixelRect& area, int samples, float factor,
                  const PictureBytes& source, uint8_t* out, size_t out_stride, PictureScratch& s) {
  const int w = area.x1 - area.x0, h = area.y1 - area.y0;
  if (w <= 0 || h <= 0 || !source.bgra || source.width == 0 || source.height == 0) return;
  const int n = std::clamp(samples, 1, 16);
  for (auto* v : {&s.x0, &s.x1, &s.y0, &s.y1})
    v->resize(size_t(n) * size_t(std::max(w, h)));
  for (auto* v : {&s.wx, &s.wy})
    v->resize(size_t(n) * size_t(std::max(w, h)));
  for (int i = 0; i < n; ++i) {
    const float f = n == 1 ? 0.0f : float(i) / float(n - 1);
    float V[4];
    for (int e = 0; e < 4; ++e)
      V[e] = u.view[e] + (u.view_prev[e] - u.view[e]) * f;
    const size_t ox = size_t(i) * size_t(w), oy = size_t(i) * size_t(h);
    axis_table(V[0], V[2], u.screen[0], u.screen[2], area.x0, area.x1, source.width, &s.x0[ox], &s.x1[ox],
               &s.wx[ox]);
    axis_table(V[1], V[3], u.screen[1], u.screen[3], area.y0, area.y1, source.height, &s.y0[oy], &s.y1[oy],
               &s.wy[oy]);
  }
  const uint32_t scale = uint32_t(std::lround(std::clamp(factor, 0.0f, 1.0f) * 256.0f));
  // Each sample's columns, counted from the first texel it reads.
  int32_t span_start[16] = {}, span_texels[16] = {};
  size_t widest = 0;
  for (int i = 0; i < n; ++i) {
    int32_t* first = &s.x0[size_t(i) * size_t(w)];
    int32_t* second = &s.x1[size_t(i) * size_t(w)];
    const int32_t lo = std::min(*std::min_element(first, first + w), *std::min_element(second, second + w));
    const int32_t hi = std::max(*std::max_element(first, first + w), *std::max_element(second, second + w));
    for (int k = 0; k < w; ++k) {
      first[k] -= lo;
      second[k] -= lo;
    }
    span_start[size_t(i)] = lo;
    span_texels[size_t(i)] = hi - lo + 1;
    widest = std::max(widest, size_t(hi - lo + 1));
  }
  s.blended.resize(widest * 4);
  for (auto& lanes : s.sum)
    lanes.resize(size_t(w));

  for (int y = 0; y < h; ++y) {
    uint8_t* target = out + size_t(area.y0 + y) * out_stride + size_t(area.x0) * 4;
    for (int i = 0; i < n; ++i) {
      const size_t ox = size_t(i) * size_t(w), oy = size_t(i) * size_t(h) + size_t(y);
      const size_t from = size_t(span_start[size_t(i)]) * 4;
      const uint8_t* top = source.bgra + size_t(s.y0[oy]) * source.stride + from;
      const uint8_t* bottom = source.bgra + size_t(s.y1[oy]) * source.stride + from;
      const size_t bytes = size_t(span_texels[size_t(i)]) * 4;
      const uint8_t* row = top;
      if (s.wy[oy] != 0 && top != bottom) {
        vertical(top, bottom, s.wy[oy], bytes, s.blended.data());
        row = s.blended.data();
      }
      if (i == 0)
        horizontal(row, &s.x0[ox], &s.x1[ox], &s.wx[ox], w, s.sum[0].data(), s.sum[1].data());
      else
        add_horizontal(row, &s.x0[ox], &s.x1[ox], &s.wx[ox], w, s.sum[0].data(), s.sum[1].data());
    }
    if (n > 1) {
      // The mean, rounded: at most 16 x 255 in each half of a word.
      const uint32_t half = uint32_t(n) / 2 * 0x00010001u;
      if ((n & (n - 1)) == 0) {
        const int shift = std::countr_zero(unsigned(n));
        for (auto& lanes : s.sum)
          for (uint32_t& v : lanes)
            v = ((v + half) >> shift) & kLanes;
      } else {
        for (auto& lanes : s.sum)
          for (uint32_t& v : lanes) {
            const uint32_t lo = v & 0xffffu, hi = v >> 16;
            v = ((lo + uint32_t(n) / 2) / uint32_t(n)) | (((hi + uint32_t(n) / 2) / uint32_t(n)) << 16);
          }
      }
    }
    if (scale != 256) {
      scale_lanes(s.sum[0].data(), scale, w);
      scale_lanes(s.sum[1].data(), scale, w);
    }
    store(s.sum[0].data(), s.sum[1].data(), w, target);
  }
}

} // namespace tavlio::render
