#include "render/picture.h"

#include "render/picture_loops.h"
#include "threads.h"

#include <algorithm>
#include <atomic>
#include <bit>
#include <cmath>
#include <cstring>

namespace tavlio::render {

using namespace picture_loops;

namespace {

// Per output pixel k of [from, to): the texel pair a bilinear read at the
// pixel's centre takes along one axis through the view edges v0..v1 shown
// on the screen edges s0..s1, clamped to the edge as the sampler does, and
// the second texel's weight.
__attribute__((always_inline)) inline void axis_table_body(float v0, float v1, float s0, float s1, int from,
                                                           int to, uint32_t texels, int32_t* first,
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

#if defined(__x86_64__)
// The same loop in AVX2's wider vectors: the same double steps, so the same
// tables.
__attribute__((target("avx2"))) void axis_table_avx2(float v0, float v1, float s0, float s1, int from, int to,
                                                     uint32_t texels, int32_t* first, int32_t* second,
                                                     uint32_t* weight) {
  axis_table_body(v0, v1, s0, s1, from, to, texels, first, second, weight);
}
#endif

// Which loops run: the widest this processor has, unless a test asks for
// narrower ones.
std::atomic<PictureLoops> loops_wanted{PictureLoops::Avx512};

PictureLoops loops() {
  return std::min(widest_picture_loops(), loops_wanted.load(std::memory_order_relaxed));
}

void axis_table(float v0, float v1, float s0, float s1, int from, int to, uint32_t texels, int32_t* first,
                int32_t* second, uint32_t* weight) {
#if defined(__x86_64__)
  if (loops() != PictureLoops::Plain)
    return axis_table_avx2(v0, v1, s0, s1, from, to, texels, first, second, weight);
#endif
  axis_table_body(v0, v1, s0, s1, from, to, texels, first, second, weight);
}

void vertical(const uint8_t* top, const uint8_t* bottom, uint32_t w, size_t bytes, uint8_t* out) {
#if defined(__x86_64__)
  if (const PictureLoops level = loops(); level != PictureLoops::Plain)
    return x86::vertical(level, top, bottom, w, bytes, out);
#endif
  vertical_plain(top, bottom, w, bytes, out);
}

// One row of a sample into `rb` and `ga`, or added to them.
void horizontal(bool add, const uint8_t* row, const int32_t* first, const int32_t* second,
                const uint32_t* weight, int n, int32_t texels, uint32_t* rb, uint32_t* ga) {
#if defined(__x86_64__)
  if (const PictureLoops level = loops(); level != PictureLoops::Plain)
    return x86::horizontal(level, add, row, first, second, weight, n, texels, rb, ga);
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
    // Plain reductions rather than min_element, which does not run in vectors.
    int32_t lo = INT32_MAX, hi = INT32_MIN;
    for (int k = 0; k < w; ++k) {
      lo = std::min(lo, std::min(first[k], second[k]));
      hi = std::max(hi, std::max(first[k], second[k]));
    }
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
  x86::blurred_row(loops(), rows, s, n, w, span_texels, scale, out, rb, ga);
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

// One call of draw_interior, in its steps: every sample's source points,
// the mosaic blocks' reads, which areas hold a row's run alone; then row by
// row each sample through the areas, their mean and the highlights'
// dimming.
class InteriorPass {
public:
  InteriorPass(const FrameUniform& u, const PixelRect& area, int samples, int hidden_areas, int highlights,
               const PictureBytes& source, PictureScratch& s)
      : u_(u), source_(source), s_(s), w_(area.x1 - area.x0), h_(area.y1 - area.y0),
        n_(std::clamp(samples, 1, 16)), areas_(std::clamp(hidden_areas, 0, int(max_hidden_areas))),
        lights_(std::clamp(highlights, 0, int(max_highlights))), block_(u.q[3]) {
    prepare(u, area, n_, source, s, span_start_, span_texels_);
    find_source_points(area);
    cache_blocks();
    find_lone_areas();
#if defined(__x86_64__)
    fused_ = fused_rows(n_);
    widest_ = fused_ ? prepare_fused(s, n_, span_texels_) : 0;
#endif
  }

  void draw_row(int y, uint8_t* row_out) {
    std::optional<HighlightRow> lit;
    if (lights_ > 0) lit.emplace(u_, lights_, s_.fy[size_t(y)]);
    bool summed = false;
#if defined(__x86_64__)
    if (fused_ && !meets_areas(y)) {
      // No area on any sample's row: the plain picture's reads, dimmed alike
      // throughout where no highlight comes near.
      const uint8_t* rows[16];
      sample_rows(source_, s_, h_, n_, y, span_start_, span_texels_, widest_, rows);
      if (!lit || lit->count == 0) {
        blurred_row(rows, s_, n_, w_, span_texels_, lit ? dimming_scale(lit->far) : 256, row_out, nullptr,
                    nullptr);
        return;
      }
      blurred_row(rows, s_, n_, w_, span_texels_, 256, nullptr, s_.sum[0].data(), s_.sum[1].data());
      summed = true;
    }
#endif
    if (!summed) {
      for (int i = 0; i < n_; ++i)
        add_sample(i, y);
      mean_lanes(s_.sum, n_, w_);
    }
    if (lit) dim_row(y, *lit);
    store(s_.sum[0].data(), s_.sum[1].data(), w_, row_out);
  }

private:
  // The areas a sample's row meets: their left and right edges, and the
  // last of them.
  struct RowAreas {
    float x0[max_hidden_areas], x1[max_hidden_areas];
    int count = 0, last = 0;
  };

  // Every sample's source point, in the shader's own float steps, for the
  // hidden areas' edges and the highlights.
  void find_source_points(const PixelRect& area) {
    s_.fx.resize(size_t(n_) * size_t(w_));
    s_.fy.resize(size_t(n_) * size_t(h_));
    const float sw = u_.screen[2] - u_.screen[0], sh = u_.screen[3] - u_.screen[1];
    for (int i = 0; i < n_; ++i) {
      const float f = n_ == 1 ? 0.0f : float(i) / float(n_ - 1);
      float V[4];
      for (int e = 0; e < 4; ++e)
        V[e] = u_.view[e] + (u_.view_prev[e] - u_.view[e]) * f;
      for (int k = 0; k < w_; ++k)
        s_.fx[size_t(i) * size_t(w_) + size_t(k)] =
            V[0] + std::clamp((float(area.x0 + k) + 0.5f - u_.screen[0]) / sw, 0.0f, 1.0f) * (V[2] - V[0]);
      for (int k = 0; k < h_; ++k)
        s_.fy[size_t(i) * size_t(h_) + size_t(k)] =
            V[1] + std::clamp((float(area.y0 + k) + 0.5f - u_.screen[1]) / sh, 0.0f, 1.0f) * (V[3] - V[1]);
    }
    // Each column's mosaic block as the first area to hit it sees it, the
    // same for every row.
    if (areas_ > 0) {
      s_.block_x.resize(s_.fx.size());
      s_.block_run_end.resize(s_.fx.size());
      for (size_t k = 0; k < s_.fx.size(); ++k)
        s_.block_x[k] = floor_exact(s_.fx[k] / block_);
      // Columns that read one block fill together (a block that is not a
      // number stands alone).
      for (int i = 0; i < n_; ++i) {
        const float* bx = &s_.block_x[size_t(i) * size_t(w_)];
        int32_t* end = &s_.block_run_end[size_t(i) * size_t(w_)];
        for (int k = w_ - 1; k >= 0; --k)
          end[k] = k + 1 < w_ && bx[k] == bx[k + 1] ? end[k + 1] : k + 1;
      }
    }
  }

  // A mosaic sample reads its block's centre: once per block and call.
  void cache_blocks() {
    blocks_usable_ = std::isfinite(block_) && block_ >= 1;
    columns_ = blocks_usable_ ? int64_t(float(source_.width) / block_) + 3 : 0;
    rows_ = blocks_usable_ ? int64_t(float(source_.height) / block_) + 3 : 0;
    cached_ = blocks_usable_ && columns_ * rows_ <= (int64_t(1) << 22);
    if (!cached_) return;
    const size_t count = size_t(columns_ * rows_);
    if (s_.block_stamp.size() < count) {
      s_.block_stamp.assign(count, 0);
      s_.block_rb.resize(count);
      s_.block_ga.resize(count);
    }
    if (++s_.stamp == 0) {
      std::fill(s_.block_stamp.begin(), s_.block_stamp.end(), 0u);
      s_.stamp = 1;
    }
  }

  void read_block(float X, float Y, float bx, float by, uint32_t& rb, uint32_t& ga) {
    const int64_t cx = int64_t(bx) + 1, cy = int64_t(by) + 1;
    if (!cached_ || cx < 0 || cy < 0 || cx >= columns_ || cy >= rows_) return read_at(source_, X, Y, rb, ga);
    const size_t k = size_t(cy * columns_ + cx);
    if (s_.block_stamp[k] != s_.stamp) {
      read_at(source_, X, Y, s_.block_rb[k], s_.block_ga[k]);
      s_.block_stamp[k] = s_.stamp;
    }
    rb = s_.block_rb[k];
    ga = s_.block_ga[k];
  }

  // A row of a sample that meets one area, whose points and block centres
  // can meet no other, is held over one run of columns when the points go
  // left to right: the block colours fill the run and only the columns
  // outside it are read.
  void find_lone_areas() {
    bool ordered = interior_runs.load(std::memory_order_relaxed);
    for (int i = 0; i < n_ && ordered; ++i)
      for (int k = 0; k + 1 < w_ && ordered; ++k)
        ordered = s_.fx[size_t(i) * size_t(w_) + size_t(k)] <= s_.fx[size_t(i) * size_t(w_) + size_t(k) + 1];
    for (int a = 0; a < areas_ && ordered; ++a) {
      const float* r = u_.redact[a];
      const bool solid = u_.kinds[a / 4][a % 4] > 0.5f;
      alone_[a] = (solid || blocks_usable_) && r[0] <= r[2];
      const float m = solid ? 0.0f : block_;
      for (int b = 0; b < areas_ && alone_[a]; ++b) {
        const float* o = u_.redact[b];
        alone_[a] = b == a || !(o[0] < r[2] + m && o[2] > r[0] - m && o[1] < r[3] + m && o[3] > r[1] - m);
      }
    }
  }

  // Whether any sample's row y meets an area's rows.
  bool meets_areas(int y) const {
    bool hits = false;
    for (int i = 0; i < n_; ++i) {
      const float Y0 = s_.fy[size_t(i) * size_t(h_) + size_t(y)];
      for (int a = 0; a < areas_; ++a)
        hits |= Y0 >= u_.redact[a][1] && Y0 < u_.redact[a][3];
    }
    return hits;
  }

  // Sample i of row y added to the sums (or, the first, put there).
  void add_sample(int i, int y) {
    const float Y0 = s_.fy[size_t(i) * size_t(h_) + size_t(y)];
    // A point that no area holds as it is stays where it is: the first
    // area to hit a point sees it unmoved. A row whose points miss every
    // area's rows is summed as the plain picture's are.
    RowAreas held;
    for (int a = 0; a < areas_; ++a)
      if (Y0 >= u_.redact[a][1] && Y0 < u_.redact[a][3]) {
        held.x0[held.count] = u_.redact[a][0];
        held.x1[held.count] = u_.redact[a][2];
        held.last = a;
        ++held.count;
      }
    if (held.count == 0) {
      sample_row(source_, s_, w_, h_, i, y, span_start_, span_texels_, i > 0, s_.sum[0].data(),
                 s_.sum[1].data());
      return;
    }
    uint32_t* rb = s_.one[0].data();
    uint32_t* ga = s_.one[1].data();
    const float row_by = floor_exact(Y0 / block_);
    if (held.count == 1 && alone_[held.last]) {
      fill_run(i, y, held, row_by, rb, ga);
    } else {
      sample_row(source_, s_, w_, h_, i, y, span_start_, span_texels_, false, rb, ga);
      move_points(i, Y0, row_by, held, rb, ga);
    }
    // The width held in a local and the rows apart, so that the sums run in
    // vectors (a store through a lane could otherwise change w_).
    const int w = w_;
    for (int lane = 0; lane < 2; ++lane) {
      uint32_t* __restrict sum = s_.sum[lane].data();
      const uint32_t* __restrict one = s_.one[lane].data();
      if (i == 0)
        std::copy(one, one + w, sum);
      else
        for (int k = 0; k < w; ++k)
          sum[k] += one[k];
    }
  }

  // Sample i of row y through the one area that holds its run: the columns
  // outside the run read, those inside filled with black or their blocks'
  // colours (`row_by` the row's block).
  void fill_run(int i, int y, const RowAreas& held, float row_by, uint32_t* rb, uint32_t* ga) {
    const float* X0s = &s_.fx[size_t(i) * size_t(w_)];
    const int k0 = int(std::lower_bound(X0s, X0s + w_, held.x0[0]) - X0s);
    const int k1 = std::max(k0, int(std::lower_bound(X0s, X0s + w_, held.x1[0]) - X0s));
    sample_columns(source_, s_, w_, h_, i, y, span_start_, span_texels_, 0, k0, rb, ga);
    sample_columns(source_, s_, w_, h_, i, y, span_start_, span_texels_, k1, w_, rb, ga);
    const int hit = held.last;
    if (u_.kinds[hit / 4][hit % 4] > 0.5f) {
      std::fill(rb + k0, rb + k1, 0u);
      std::fill(ga + k0, ga + k1, 0u);
      return;
    }
    // Each run of columns in one block: read once, filled.
    const float Y = (row_by + 0.5f) * block_;
    const float* block_x = &s_.block_x[size_t(i) * size_t(w_)];
    const int32_t* run_end = &s_.block_run_end[size_t(i) * size_t(w_)];
    for (int k = k0; k < k1;) {
      const int end = std::min(k1, int(run_end[k]));
      uint32_t block_rb = 0, block_ga = 0;
      read_block((block_x[k] + 0.5f) * block_, Y, block_x[k], row_by, block_rb, block_ga);
      std::fill(rb + k, rb + end, block_rb);
      std::fill(ga + k, ga + end, block_ga);
      k = end;
    }
  }

  // Sample i's points (its row at Y0, of block `row_by`) that the areas
  // hold, each through every area in turn: black under a solid one, its
  // block's centre under a mosaic. The others keep their reads.
  void move_points(int i, float Y0, float row_by, const RowAreas& held, uint32_t* rb, uint32_t* ga) {
    // Neighbours mostly read the same block: its read kept for the next.
    float last_bx = NAN, last_by = NAN;
    uint32_t last_rb = 0, last_ga = 0;
    for (int k = 0; k < w_; ++k) {
      const size_t at = size_t(i) * size_t(w_) + size_t(k);
      const float X0 = s_.fx[at];
      float X = X0, Y = Y0;
      bool inside = false;
      for (int a = 0; a < held.count; ++a)
        inside |= X >= held.x0[a] && X < held.x1[a];
      if (!inside) continue;
      float bx = 0, by = 0;
      bool moved = false, covered = false;
      for (int a = 0; a < areas_ && !covered; ++a) {
        const float* r = u_.redact[a];
        if (!(X >= r[0] && X < r[2] && Y >= r[1] && Y < r[3])) continue;
        if (u_.kinds[a / 4][a % 4] > 0.5f) {
          covered = true;
        } else {
          bx = X == X0 ? s_.block_x[at] : floor_exact(X / block_);
          by = Y == Y0 ? row_by : floor_exact(Y / block_);
          X = (bx + 0.5f) * block_;
          Y = (by + 0.5f) * block_;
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
  }

  // The sums of row y dimmed by the highlights.
  void dim_row(int y, const HighlightRow& lit) {
    const float Y = s_.fy[size_t(y)];
    const uint32_t far_scale = dimming_scale(lit.far);
    const uint32_t inside_scale = std::isnan(lit.inside) ? 256 : dimming_scale(lit.inside);
    for (int k = 0; k < w_; ++k) {
      const float X = s_.fx[size_t(k)];
      const uint32_t scale = !lit.near(X)       ? far_scale
                             : lit.fully_lit(X) ? inside_scale
                                                : dimming_scale(highlight_dimming(u_, lights_, X, Y));
      if (scale == 256) continue;
      s_.sum[0][size_t(k)] = ((s_.sum[0][size_t(k)] * scale + kHalf) >> 8) & kLanes;
      s_.sum[1][size_t(k)] = ((s_.sum[1][size_t(k)] * scale + kHalf) >> 8) & kLanes;
    }
  }

  const FrameUniform& u_;
  const PictureBytes& source_;
  PictureScratch& s_;
  const int w_, h_, n_, areas_, lights_;
  const float block_; // the mosaic's
  int32_t span_start_[16] = {}, span_texels_[16] = {};
  // The block reads' cache: its columns and rows, when it is used.
  bool blocks_usable_ = false, cached_ = false;
  int64_t columns_ = 0, rows_ = 0;
  bool alone_[max_hidden_areas] = {};
#if defined(__x86_64__)
  bool fused_ = false;
  size_t widest_ = 0;
#endif
};

} // namespace

void draw_interior(const FrameUniform& u, const PixelRect& area, int samples, int hidden_areas,
                   int highlights, const PictureBytes& source, uint8_t* out, size_t out_stride,
                   PictureScratch& s) {
  const int w = area.x1 - area.x0, h = area.y1 - area.y0;
  if (w <= 0 || h <= 0 || !source.bgra || source.width == 0 || source.height == 0) return;
  InteriorPass pass(u, area, samples, hidden_areas, highlights, source, s);
  for (int y = 0; y < h; ++y)
    pass.draw_row(y, out + size_t(area.y0 + y) * out_stride + size_t(area.x0) * 4);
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

PictureLoops widest_picture_loops() { return base::cpu_level(); }

void use_picture_loops(PictureLoops wanted) { loops_wanted = wanted; }

} // namespace tavlio::render
