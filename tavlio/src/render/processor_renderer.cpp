#include "render/processor_renderer.h"

#include "render/frame_pass.h"
#include "render/frame_work.h"
#include "render/picture.h"
#include "render/shaders.h" // sprite_variant
#include "render/sprites.h"
#include "threads.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstring>
#include <optional>
#include <vector>

namespace tavlio::render {
namespace {

// Rows of a band a worker draws at a time, and the fewest pixels a sprite
// is shared out for: below it a worker's start costs more than it saves.
constexpr int band_rows = 32;
constexpr size_t shared_sprite_pixels = 32 * 1024;
constexpr unsigned workers = 4;
// The GPU renderer's limit on the software rasterizer, its largest texture.
constexpr uint32_t max_output_side = 16384;

// A picture a sprite samples: straight alpha, in RGBA or (the camera) BGRA
// byte order.
struct Picture {
  uint32_t width = 1, height = 1;
  std::vector<uint8_t> bytes; // width x height x 4
  bool bgra = false;
  // Which picture this is: a new one, or new contents, gets a new number.
  uint64_t serial = 0;
};

uint64_t new_serial() {
  static std::atomic<uint64_t> last{0};
  return ++last;
}

Picture clear_picture() { return Picture{1, 1, {0, 0, 0, 0}, false, new_serial()}; }

struct Rgba {
  float r = 0, g = 0, b = 0, a = 0;
};
struct Rgb {
  float r = 0, g = 0, b = 0;
};

Rgb mix(Rgb x, Rgb y, float t) {
  return {x.r * (1 - t) + y.r * t, x.g * (1 - t) + y.g * t, x.b * (1 - t) + y.b * t};
}

uint8_t unorm8(float v) { return uint8_t(std::clamp(v, 0.0f, 1.0f) * 255.0f + 0.5f); }

void store(uint8_t* px, Rgb c) {
  px[0] = unorm8(c.b);
  px[1] = unorm8(c.g);
  px[2] = unorm8(c.r);
  px[3] = 255;
}

// One coordinate of a bilinear read in 256ths of a texel, rounded as the
// sampler does: the first texel and the second's weight in 0..1.
std::pair<int, float> texel_step(float texels_coordinate, uint32_t size) {
  const float s = std::clamp(texels_coordinate - 0.5f, -2.0f, float(size) + 1.0f);
  const int fixed = int(s * 256.0f + 0.5f + 1024.0f) - 1024;
  return {fixed >> 8, float(fixed & 255) / 256.0f};
}

// The bilinear mix of two texels of two rows (bytes c0 and c1 of rows
// row0 and row1) with the second's weights wx and wy; nothing where all four
// are clear, as most of a text's picture is.
Rgba mix_texels(const Picture& p, const uint8_t* row0, const uint8_t* row1, size_t c0, size_t c1, float wx,
                float wy) {
  if ((row0[c0 + 3] | row0[c1 + 3] | row1[c0 + 3] | row1[c1 + 3]) == 0) return {};
  float ch[4];
  for (int k = 0; k < 4; ++k) {
    const float top = float(row0[c0 + k]) * (1 - wx) + float(row0[c1 + k]) * wx;
    const float bottom = float(row1[c0 + k]) * (1 - wx) + float(row1[c1 + k]) * wx;
    ch[k] = (top * (1 - wy) + bottom * wy) / 255.0f;
  }
  return p.bgra ? Rgba{ch[2], ch[1], ch[0], ch[3]} : Rgba{ch[0], ch[1], ch[2], ch[3]};
}

// A bilinear read with clamped edges at normalised (u, v), as the sampler
// takes it; nothing for coordinates that are not numbers.
Rgba sample(const Picture& p, float u, float v) {
  if (!std::isfinite(u) || !std::isfinite(v) || p.bytes.size() < size_t(p.width) * p.height * 4) return {};
  const auto [x0, wx] = texel_step(u * float(p.width), p.width);
  const auto [y0, wy] = texel_step(v * float(p.height), p.height);
  const int last_x = int(p.width) - 1, last_y = int(p.height) - 1;
  const uint8_t* row0 = p.bytes.data() + size_t(std::clamp(y0, 0, last_y)) * p.width * 4;
  const uint8_t* row1 = p.bytes.data() + size_t(std::clamp(y0 + 1, 0, last_y)) * p.width * 4;
  const size_t c0 = size_t(std::clamp(x0, 0, last_x)) * 4, c1 = size_t(std::clamp(x0 + 1, 0, last_x)) * 4;
  return mix_texels(p, row0, row1, c0, c1, wx, wy);
}

// The frame pass's formula outside the screen's inside (shaders.cpp's
// frame fragment shader), one pixel centre at a time.
class FrameFormula {
public:
  FrameFormula(const FrameUniform& u, const PictureBytes& source, const Picture* background)
      : u_(u), source_(source), background_(background), dir_x_(std::cos(u.q[0])), dir_y_(std::sin(u.q[0])) {}

  Rgb at(float px, float py, const FrameVariant& v) const {
    const Rgb colour = behind(px, py, v);
    if (v.region != FrameRegion::Rim) return colour;
    return over(colour, window_cover(px, py), px, py, v);
  }

  // A Rim pixel from what shows behind the window there and how much of it
  // the window covers.
  Rgb over(Rgb colour, float cover, float px, float py, const FrameVariant& v) const {
    if (!(cover > 0)) return colour;
    const Rgb bar{u_.bar[1], u_.bar[2], u_.bar[3]};
    Rgb inside = bar;
    if (v.screen_rows && py >= u_.screen[1])
      inside = screen_at(px, py, v);
    else if (py >= u_.screen[1] - 1)
      inside = {bar.r * 0.82f, bar.g * 0.82f, bar.b * 0.82f};
    return mix(colour, inside, cover);
  }

  // What shows behind the window: the background, shadowed where the
  // variant says.
  Rgb behind(float px, float py, const FrameVariant& v) const {
    const Rgb colour = background_at(px, py, v);
    if (v.region == FrameRegion::ShadowBand || (v.region == FrameRegion::Rim && v.shadow))
      return shadowed(px, py, colour);
    return colour;
  }

  // How much of the pixel the window covers.
  float window_cover(float px, float py) const {
    return std::clamp(0.5f - rounded_box(px, py, u_.win, u_.p[0]), 0.0f, 1.0f);
  }

private:
  Rgb background_at(float px, float py, const FrameVariant& v) const {
    const Rgb a{u_.bg_a[0], u_.bg_a[1], u_.bg_a[2]}, b{u_.bg_b[0], u_.bg_b[1], u_.bg_b[2]};
    switch (v.background) {
    case BackgroundKind::Gradient: {
      const float t = std::clamp(
          (px / u_.out_size[0] - 0.5f) * dir_x_ + (py / u_.out_size[1] - 0.5f) * dir_y_ + 0.5f, 0.0f, 1.0f);
      if (!v.mid_stop) return mix(a, b, t);
      const Rgb c{u_.bg_c[0], u_.bg_c[1], u_.bg_c[2]};
      const float m = u_.bg_c[3];
      return t < m ? mix(a, c, t / m) : mix(c, b, (t - m) / (1 - m));
    }
    case BackgroundKind::Color:
      return a;
    case BackgroundKind::Image: {
      if (!background_) return {1, 1, 1};
      const Rgba c = sample(*background_, (px - u_.bg_img[0]) / (u_.bg_img[2] - u_.bg_img[0]),
                            (py - u_.bg_img[1]) / (u_.bg_img[3] - u_.bg_img[1]));
      return {c.r, c.g, c.b};
    }
    case BackgroundKind::None:
      break;
    }
    return {0, 0, 0};
  }

  Rgb shadowed(float px, float py, Rgb colour) const {
    const float S = std::min(u_.out_size[0], u_.out_size[1]);
    const float blur = 0.04f * S;
    const float d = rounded_box(px, py - 0.014f * S, u_.win, u_.p[0]);
    const float a = u_.p[1] * 0.65f * (1 - smoothstep(-0.6f * blur, blur, d));
    return mix(colour, {0, 0, 0}, a);
  }

  // The recording at source point (X, Y) after the hidden areas.
  Rgb source_at(float X, float Y, int hidden) const {
    for (int i = 0; i < hidden; ++i) {
      const float* r = u_.redact[i];
      if (!(X >= r[0] && X < r[2] && Y >= r[1] && Y < r[3])) continue;
      if (u_.kinds[i / 4][i % 4] > 0.5f) return {0, 0, 0};
      X = (std::floor(X / u_.q[3]) + 0.5f) * u_.q[3];
      Y = (std::floor(Y / u_.q[3]) + 0.5f) * u_.q[3];
    }
    const std::array<float, 3> c = read_source(source_, X, Y);
    return {c[0], c[1], c[2]};
  }

  Rgb screen_at(float px, float py, const FrameVariant& v) const {
    const float ux = std::clamp((px - u_.screen[0]) / (u_.screen[2] - u_.screen[0]), 0.0f, 1.0f);
    const float uy = std::clamp((py - u_.screen[1]) / (u_.screen[3] - u_.screen[1]), 0.0f, 1.0f);
    const int n = std::max(v.blur_samples, 1);
    Rgb sum;
    for (int i = 0; i < n; ++i) {
      const float f = n == 1 ? 0.0f : float(i) / float(n - 1);
      float V[4];
      for (int k = 0; k < 4; ++k)
        V[k] = u_.view[k] * (1 - f) + u_.view_prev[k] * f;
      const Rgb c = source_at(V[0] + ux * (V[2] - V[0]), V[1] + uy * (V[3] - V[1]), v.hidden_areas);
      sum = {sum.r + c.r, sum.g + c.g, sum.b + c.b};
    }
    float k = 1.0f / float(n);
    if (v.highlights > 0)
      k *= 1 - highlight_dimming(u_, v.highlights, u_.view[0] + ux * (u_.view[2] - u_.view[0]),
                                 u_.view[1] + uy * (u_.view[3] - u_.view[1]));
    return {sum.r * k, sum.g * k, sum.b * k};
  }

  const FrameUniform& u_;
  const PictureBytes& source_;
  const Picture* background_;
  float dir_x_, dir_y_;
};

// Draws `area` of a frame-pass draw by the formula, in bands shared out.
void draw_by_formula(const FrameFormula& formula, const FrameVariant& variant, const PixelRect& area,
                     uint8_t* out, size_t stride) {
  const size_t bands = size_t((area.y1 - area.y0 + band_rows - 1) / band_rows);
  base::parallel_for(
      bands,
      [&](size_t k, unsigned) {
        const int y0 = area.y0 + int(k) * band_rows, y1 = std::min(y0 + band_rows, area.y1);
        for (int y = y0; y < y1; ++y) {
          uint8_t* px = out + size_t(y) * stride + size_t(area.x0) * 4;
          for (int x = area.x0; x < area.x1; ++x, px += 4)
            store(px, formula.at(float(x) + 0.5f, float(y) + 0.5f, variant));
        }
      },
      workers);
}

// What a Rim draw shows behind the window and the window's cover at each of
// its pixels: they depend on the backdrop's numbers alone, so frames with the
// same key only read the recording there.
struct RimBehind {
  BackdropKey key{};
  uint64_t background = 0;
  PixelRect area;
  std::vector<Rgb> behind;
  std::vector<float> cover;

  void make(const FrameFormula& formula, const FrameVariant& variant, const PixelRect& r,
            const BackdropKey& k, uint64_t background_id) {
    // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison): bytewise, as the backdrop's record
    if (background == background_id && r == area && std::memcmp(k.data(), key.data(), sizeof k) == 0 &&
        !cover.empty())
      return;
    const size_t count = size_t(r.x1 - r.x0) * size_t(r.y1 - r.y0);
    behind.resize(count);
    cover.resize(count);
    size_t at = 0;
    for (int y = r.y0; y < r.y1; ++y)
      for (int x = r.x0; x < r.x1; ++x, ++at) {
        behind[at] = formula.behind(float(x) + 0.5f, float(y) + 0.5f, variant);
        cover[at] = formula.window_cover(float(x) + 0.5f, float(y) + 0.5f);
      }
    key = k;
    background = background_id;
    area = r;
  }
};

// The window's edge over the screen (a Rim draw with the screen's rows).
// Inside the screen the recording is read as the interior reads it, then
// mixed with what is behind by the window's cover; the pixels around the
// screen (the hairline row, the edge's outer half pixel) by the formula.
void draw_rim(const FrameFormula& formula, const FrameUniform& u, const FrameVariant& variant,
              const PixelRect& area, const RimBehind& cached, const PictureBytes& source, uint8_t* out,
              size_t stride, PictureScratch& scratch) {
  // Pixel centres within the screen.
  auto first = [](float edge, int lo, int hi) { return std::clamp(int(std::ceil(edge - 0.5f)), lo, hi); };
  PixelRect inside{first(u.screen[0], area.x0, area.x1), first(u.screen[1], area.y0, area.y1),
                   first(u.screen[2], area.x0, area.x1), first(u.screen[3], area.y0, area.y1)};
  const bool readable = source.bgra && source.width > 0 && source.height > 0 && std::isfinite(u.screen[0]) &&
                        std::isfinite(u.screen[1]) && std::isfinite(u.screen[2]) &&
                        std::isfinite(u.screen[3]);
  if (!readable) inside = {};
  if (!inside.empty())
    draw_interior(u, inside, variant.blur_samples, variant.hidden_areas, variant.highlights, source, out,
                  stride, scratch);
  size_t at = 0;
  for (int y = area.y0; y < area.y1; ++y) {
    uint8_t* px = out + size_t(y) * stride + size_t(area.x0) * 4;
    const float py = float(y) + 0.5f;
    const bool row_inside = y >= inside.y0 && y < inside.y1;
    for (int x = area.x0; x < area.x1; ++x, px += 4, ++at) {
      const float fx = float(x) + 0.5f;
      const Rgb back = cached.behind[at];
      const float cover = cached.cover[at];
      if (!row_inside || x < inside.x0 || x >= inside.x1) {
        store(px, formula.over(back, cover, fx, py, variant));
        continue;
      }
      if (cover >= 1) continue; // the recording alone, drawn above
      const Rgb screen{float(px[2]) / 255.0f, float(px[1]) / 255.0f, float(px[0]) / 255.0f};
      store(px, mix(back, screen, cover));
    }
  }
}

// One sprite's colour at pixel centre P (sprite_fragment_body) in the modes
// other than a plain picture's (SpriteReads); alpha 0 for a pixel it leaves
// alone.
Rgba sprite_colour(const SpriteRecord& s, const SpriteVariant& v, const Picture& picture, float px,
                   float py) {
  auto lookup = [&](float x, float y) -> Rgba {
    const float tx = (x - s.rect[0]) / (s.rect[2] - s.rect[0]),
                ty = (y - s.rect[1]) / (s.rect[3] - s.rect[1]);
    if (tx < 0 || tx > 1 || ty < 0 || ty > 1 || !std::isfinite(tx) || !std::isfinite(ty)) return {};
    return sample(picture, s.uv[0] * (1 - tx) + s.uv[2] * tx, s.uv[1] * (1 - ty) + s.uv[3] * ty);
  };
  switch (v.mode) {
  case 1: {
    const float cx = (s.rect[0] + s.rect[2]) * 0.5f, cy = (s.rect[1] + s.rect[3]) * 0.5f;
    const float r = (s.rect[2] - s.rect[0]) * 0.5f;
    const float d = std::hypot(px - cx, py - cy);
    const float w = std::max(0.12f * r, 1.5f);
    const float ring = 1 - smoothstep(w / 2, w / 2 + 1, std::fabs(d - (r - w)));
    const float fill = (1 - smoothstep(r - 1, r, d)) * 0.3f;
    const float alpha = std::max(ring, fill) * s.a[1] * s.color[3];
    if (alpha <= 0.001f) return {};
    return {s.color[0], s.color[1], s.color[2], alpha};
  }
  case 3: {
    const float alpha =
        std::clamp(0.5f - rounded_box(px, py, s.rect, s.a[2]), 0.0f, 1.0f) * s.a[1] * s.color[3];
    if (alpha <= 0.001f) return {};
    return {s.color[0], s.color[1], s.color[2], alpha};
  }
  default: {
    const float m = std::clamp(0.5f - rounded_box(px, py, s.rect, s.a[2]), 0.0f, 1.0f);
    const Rgba c = lookup(px, py);
    const float alpha = m * c.a * s.a[1];
    if (alpha <= 0.001f) return {};
    return {c.r, c.g, c.b, alpha};
  }
  }
}

// A sprite in the plain picture's mode (sprite_fragment_body's mode 0) over
// the pixels of `box`: its picture read at each of `n` samples, the mean of
// several weighted by their alpha. The reads of one sample share their
// texel row along a row of pixels and their texel columns down a column,
// so each is found once per layer, not at every pixel.
class SpriteReads {
public:
  SpriteReads(const SpriteRecord& s, const Picture& picture, int n, const PixelRect& box)
      : picture_(picture), n_(n), w_(box.x1 - box.x0), h_(box.y1 - box.y0), alpha_(s.a[1]) {
    const bool readable = picture.bytes.size() >= size_t(picture.width) * picture.height * 4;
    columns_.resize(size_t(n) * size_t(w_));
    rows_.resize(size_t(n) * size_t(h_));
    for (int i = 0; i < n; ++i) {
      // The shader's offsets: none for a single sample.
      const float f = n == 1 ? 0.0f : float(i) / float(n - 1);
      for (int k = 0; k < w_; ++k) {
        const float px = float(box.x0 + k) + 0.5f;
        columns_[size_t(i) * size_t(w_) + size_t(k)] =
            axis(n == 1 ? px : px + s.b[0] * f, s.rect[0], s.rect[2], s.uv[0], s.uv[2], picture.width, 4,
                 readable);
      }
      for (int k = 0; k < h_; ++k) {
        const float py = float(box.y0 + k) + 0.5f;
        rows_[size_t(i) * size_t(h_) + size_t(k)] =
            axis(n == 1 ? py : py + s.b[1] * f, s.rect[1], s.rect[3], s.uv[1], s.uv[3], picture.height,
                 size_t(picture.width) * 4, readable);
      }
    }
  }

  // The colour at the box's pixel (kx, ky); alpha 0 for one left alone.
  Rgba at(int kx, int ky) const {
    if (n_ == 1) {
      const Rgba c = read(0, kx, ky);
      if (c.a <= 0.001f) return {};
      return {c.r, c.g, c.b, c.a * alpha_};
    }
    Rgba sum;
    for (int i = 0; i < n_; ++i) {
      const Rgba c = read(i, kx, ky);
      sum = {sum.r + c.r * c.a, sum.g + c.g * c.a, sum.b + c.b * c.a, sum.a + c.a};
    }
    const float k = 1.0f / float(n_);
    sum = {sum.r * k, sum.g * k, sum.b * k, sum.a * k};
    if (sum.a <= 0.001f) return {};
    return {sum.r / sum.a, sum.g / sum.a, sum.b / sum.a, sum.a * alpha_};
  }

private:
  // One axis of a read: whether the point lies on the sprite and reads a
  // number, the two texels' byte offsets and the second's weight.
  struct Axis {
    bool inside = false;
    size_t first = 0, second = 0;
    float weight = 0;
  };

  // Coordinate `x` through the sprite's edges r0..r1 onto its picture's
  // region uv0..uv1 of `size` texels, `step` bytes apart.
  static Axis axis(float x, float r0, float r1, float uv0, float uv1, uint32_t size, size_t step,
                   bool readable) {
    const float t = (x - r0) / (r1 - r0);
    if (t < 0 || t > 1 || !std::isfinite(t)) return {};
    const float coordinate = uv0 * (1 - t) + uv1 * t;
    if (!std::isfinite(coordinate) || !readable) return {};
    const auto [first, weight] = texel_step(coordinate * float(size), size);
    const int last = int(size) - 1;
    return {true, size_t(std::clamp(first, 0, last)) * step, size_t(std::clamp(first + 1, 0, last)) * step,
            weight};
  }

  Rgba read(int i, int kx, int ky) const {
    const Axis& x = columns_[size_t(i) * size_t(w_) + size_t(kx)];
    const Axis& y = rows_[size_t(i) * size_t(h_) + size_t(ky)];
    if (!x.inside || !y.inside) return {};
    const uint8_t* bytes = picture_.bytes.data();
    return mix_texels(picture_, bytes + y.first, bytes + y.second, x.first, x.second, x.weight, y.weight);
  }

  const Picture& picture_;
  const int n_, w_, h_;
  const float alpha_;
  std::vector<Axis> columns_, rows_;
};

// One sprite as it lands on any frame: its colour and alpha at every pixel
// whose centre lies in its quad (its rectangle grown by the blur offset),
// as 8-bit colour already multiplied by 8-bit alpha, the way the GPU blends
// into an 8-bit target. A sprite that stays put is made once and only
// blended again.
struct SpriteLayer {
  SpriteRecord record{};
  SpriteSource source;
  uint64_t picture = 0; // the serial of the picture it was made from
  PixelRect box;
  std::vector<uint32_t> pixels; // per pixel of box: blue, green, red, alpha bytes
};

void make_layer(SpriteLayer& layer, const SpriteRecord& s, const Picture& picture, uint32_t W, uint32_t H) {
  layer.box = {};
  layer.pixels.clear();
  const SpriteVariant v = sprite_variant(s.a);
  const float gx = std::fabs(s.b[0]), gy = std::fabs(s.b[1]);
  const float qx0 = std::min(s.rect[0] - gx, s.rect[2] + gx), qx1 = std::max(s.rect[0] - gx, s.rect[2] + gx);
  const float qy0 = std::min(s.rect[1] - gy, s.rect[3] + gy), qy1 = std::max(s.rect[1] - gy, s.rect[3] + gy);
  if (!std::isfinite(qx0) || !std::isfinite(qx1) || !std::isfinite(qy0) || !std::isfinite(qy1)) return;
  // Centres x + 0.5 in [qx0, qx1).
  auto first = [](float edge, uint32_t limit) {
    return int(std::clamp(std::ceil(edge - 0.5f), 0.0f, float(limit)));
  };
  const PixelRect box{first(qx0, W), first(qy0, H), first(qx1, W), first(qy1, H)};
  if (box.empty()) return;
  layer.box = box;
  const size_t width = size_t(box.x1 - box.x0);
  layer.pixels.assign(width * size_t(box.y1 - box.y0), 0);
  auto times = [](uint32_t a, uint32_t b) {
    const uint32_t t = a * b + 128;
    return (t + (t >> 8)) >> 8; // a x b / 255, rounded
  };
  std::optional<SpriteReads> reads;
  if (v.mode == 0) reads.emplace(s, picture, v.samples > 0 ? v.samples : std::max(int(s.a[3]), 1), box);
  auto rows = [&](int from, int to) {
    for (int y = from; y < to; ++y) {
      uint32_t* px = layer.pixels.data() + size_t(y - box.y0) * width;
      for (int x = box.x0; x < box.x1; ++x, ++px) {
        const Rgba c = reads ? reads->at(x - box.x0, y - box.y0)
                             : sprite_colour(s, v, picture, float(x) + 0.5f, float(y) + 0.5f);
        if (!(c.a > 0)) continue;
        const uint32_t alpha = unorm8(c.a);
        *px = times(unorm8(c.b), alpha) | times(unorm8(c.g), alpha) << 8 | times(unorm8(c.r), alpha) << 16 |
              alpha << 24;
      }
    }
  };
  if (layer.pixels.size() < shared_sprite_pixels) return rows(box.y0, box.y1);
  const size_t bands = size_t((box.y1 - box.y0 + band_rows - 1) / band_rows);
  base::parallel_for(
      bands,
      [&](size_t k, unsigned) {
        const int from = box.y0 + int(k) * band_rows;
        rows(from, std::min(from + band_rows, box.y1));
      },
      workers);
}

void blend_layer(const SpriteLayer& layer, uint8_t* out, size_t stride) {
  const size_t width = size_t(layer.box.x1 - layer.box.x0);
  for (int y = layer.box.y0; y < layer.box.y1; ++y) {
    const uint32_t* px = layer.pixels.data() + size_t(y - layer.box.y0) * width;
    uint8_t* o = out + size_t(y) * stride + size_t(layer.box.x0) * 4;
    for (size_t k = 0; k < width; ++k, o += 4) {
      const uint32_t p = px[k], alpha = p >> 24;
      if (alpha == 0) continue;
      for (int c = 0; c < 3; ++c) {
        const uint32_t t = uint32_t(o[c]) * (255 - alpha) + 128;
        o[c] = uint8_t(std::min<uint32_t>(((p >> (8 * c)) & 255) + ((t + (t >> 8)) >> 8), 255));
      }
    }
  }
}

Picture rgba_picture(uint32_t width, uint32_t height, std::vector<uint8_t> rgba) {
  if (width == 0 || height == 0 || rgba.size() < size_t(width) * height * 4) return clear_picture();
  rgba.resize(size_t(width) * height * 4);
  return Picture{width, height, std::move(rgba), false, new_serial()};
}

// The background and shadow regions, and the bar's rows: from the cache,
// drawn again when what they depend on changed.
void copy_backdrop(const std::vector<FrameDraw>& draws, const std::vector<uint8_t>& backdrop, uint8_t* out,
                   size_t stride) {
  for (const FrameDraw& d : draws) {
    if (!is_backdrop(d) || d.area.empty()) continue;
    const size_t bytes = size_t(d.area.x1 - d.area.x0) * 4;
    for (int y = d.area.y0; y < d.area.y1; ++y) {
      const size_t at = size_t(y) * stride + size_t(d.area.x0) * 4;
      std::memcpy(out + at, backdrop.data() + at, bytes);
    }
  }
}

} // namespace

struct ProcessorRenderer::State {
  uint32_t source_width = 0, source_height = 0;
  std::shared_ptr<const void> source_owner;
  PictureBytes source_bytes;
  // The source's one-colour blocks, found when a blurred frame first needs
  // them: most frames never do.
  FlatBlocks flat_blocks;
  PixelRect flat_region; // the texels flat_blocks looked at
  bool flat_blocks_pending = false;
  std::vector<PictureScratch> scratch;

  std::optional<Picture> camera;
  const Picture white{1, 1, {255, 255, 255, 255}, false, new_serial()};
  FramePictures<Picture> pictures{
      [](uint32_t w, uint32_t h, std::vector<uint8_t> rgba) -> base::Result<Picture> {
        return rgba_picture(w, h, std::move(rgba));
      }};

  // The background and shadow regions of the frame that last drew them,
  // copied while what they depend on stays the same.
  std::vector<uint8_t> backdrop;
  BackdropRecord backdrop_record;
  // Behind the window's edge, for each Rim draw with the screen's rows.
  std::vector<RimBehind> rims;
  // The sprites of the last frame, by their place in its list.
  std::vector<SpriteLayer> layers;
  // What the last frame was, for render_changes_into.
  DrawnFrame drawn;

  void draw_screen(const FrameUniform& uniform, const std::vector<FrameDraw>& draws, uint8_t* out,
                   size_t stride);
  void draw_sprites(const std::vector<SpriteDraw>& sprites, uint32_t W, uint32_t H, uint8_t* out);
};

ProcessorRenderer::ProcessorRenderer() = default;
ProcessorRenderer::~ProcessorRenderer() = default;
ProcessorRenderer::ProcessorRenderer(ProcessorRenderer&&) noexcept = default;
ProcessorRenderer& ProcessorRenderer::operator=(ProcessorRenderer&&) noexcept = default;

base::Result<ProcessorRenderer>
ProcessorRenderer::create(uint32_t source_width, uint32_t source_height,
                          std::span<const std::optional<RecordedCursor>> cursors) {
  ProcessorRenderer r;
  r.state_ = std::make_unique<State>();
  State& s = *r.state_;
  s.source_width = source_width;
  s.source_height = source_height;
  s.pictures.add_recorded(cursors);
  return r;
}

std::pair<uint32_t, uint32_t> ProcessorRenderer::source_size() const {
  return {state_->source_width, state_->source_height};
}

base::Status ProcessorRenderer::upload_source(std::span<const uint8_t> bgra,
                                              std::shared_ptr<const void> owner) {
  State& s = *state_;
  const uint32_t w = s.source_width, h = s.source_height;
  if (bgra.size() < size_t(w) * 4 * h)
    return base::failf("picture of {} bytes is too small for {}x{}", bgra.size(), std::max(w, 1u),
                       std::max(h, 1u));
  s.drawn.valid = false;
  s.flat_blocks = {};
  s.flat_blocks_pending = true;
  s.source_owner = std::move(owner);
  s.source_bytes = PictureBytes{bgra.data(), size_t(w) * 4, w, h};
  return {};
}

base::Status ProcessorRenderer::upload_source(std::span<const uint8_t> bgra, size_t stride) {
  const State& s = *state_;
  const size_t row = size_t(s.source_width) * 4, pitch = stride ? stride : row;
  if (s.source_height > 0 && (pitch < row || bgra.size() < pitch * (s.source_height - 1) + row))
    return base::failf("picture of {} bytes is too small for {}x{}", bgra.size(),
                       std::max(s.source_width, 1u), std::max(s.source_height, 1u));
  auto copy = std::make_shared<std::vector<uint8_t>>(row * s.source_height);
  for (uint32_t y = 0; y < s.source_height; ++y)
    std::memcpy(copy->data() + y * row, bgra.data() + y * pitch, row);
  const std::span<const uint8_t> bytes(*copy);
  return upload_source(bytes, std::move(copy));
}

base::Status ProcessorRenderer::set_camera_frame(std::span<const uint8_t> bgra, uint32_t width,
                                                 uint32_t height) {
  State& s = *state_;
  s.drawn.valid = false;
  if (width == 0 || height == 0) {
    s.camera = clear_picture();
    return {};
  }
  if (bgra.size() < size_t(width) * height * 4)
    return base::failf("camera picture of {} bytes is too small for {}x{}", bgra.size(), width, height);
  if (!s.camera || s.camera->width != width || s.camera->height != height)
    s.camera = Picture{width, height, {}, true};
  s.camera->serial = new_serial();
  s.camera->bytes.assign(bgra.begin(), bgra.begin() + ptrdiff_t(size_t(width) * height * 4));
  s.camera->bgra = true;
  return {};
}

size_t ProcessorRenderer::text_cache_size() const { return state_->pictures.text_count(); }

base::Result<bool> ProcessorRenderer::render_changes_into(const FramePlan& plan, std::vector<uint8_t>& out) {
  State& s = *state_;
  const uint32_t W = std::max(plan.out_size.first, 1u), H = std::max(plan.out_size.second, 1u);
  if (W > max_output_side || H > max_output_side)
    return base::failf("output of {}x{} is larger than {} pixels a side", W, H, max_output_side);

  s.pictures.read_background(plan);
  std::optional<std::pair<uint32_t, uint32_t>> camera_size;
  if (s.camera) camera_size = {{s.camera->width, s.camera->height}};
  FrameWork work = s.pictures.plan(plan, {s.source_width, s.source_height}, camera_size);
  if (s.drawn.same(work.uniform, work.background, work.sprites)) return false;
  s.drawn.valid = false;

  out.resize(size_t(W) * 4 * H);
  const size_t stride = size_t(W) * 4;
  const std::vector<FrameDraw> draws = frame_draws(work.uniform, W, H);
  const FrameFormula formula(work.uniform, s.source_bytes, s.pictures.background(plan));

  // 1. The background and shadow regions, and the bar's rows: from the
  // cache, drawn again when what they depend on changed.
  const BackdropKey key = backdrop_key(work.uniform);
  if (!s.backdrop_record.holds(key, work.background) || s.backdrop.size() != out.size()) {
    s.backdrop_record.valid = false;
    s.backdrop.resize(out.size());
    for (const FrameDraw& d : draws)
      if (is_backdrop(d)) draw_by_formula(formula, d.variant, d.area, s.backdrop.data(), stride);
    s.backdrop_record.set(key, work.background);
  }
  copy_backdrop(draws, s.backdrop, out.data(), stride);

  // 2. The window's edge over the screen.
  s.scratch.resize(std::max<size_t>(s.scratch.size(), 1));
  size_t rim = 0;
  for (const FrameDraw& d : draws) {
    if (d.variant.region != FrameRegion::Rim || !d.variant.screen_rows || d.area.empty()) continue;
    if (s.rims.size() <= rim) s.rims.resize(rim + 1);
    s.rims[rim].make(formula, d.variant, d.area, key, work.background);
    draw_rim(formula, work.uniform, d.variant, d.area, s.rims[rim], s.source_bytes, out.data(), stride,
             s.scratch[0]);
    ++rim;
  }

  // 3. The screen's inside, 4. the sprites.
  s.draw_screen(work.uniform, draws, out.data(), stride);
  s.draw_sprites(work.sprites, W, H, out.data());
  s.drawn.remember(work.uniform, work.background, std::move(work.sprites));
  return true;
}

// The screen's inside; before any picture came, black.
void ProcessorRenderer::State::draw_screen(const FrameUniform& uniform, const std::vector<FrameDraw>& draws,
                                           uint8_t* out, size_t stride) {
  if (!source_bytes.bgra || source_width == 0 || source_height == 0) {
    for (const FrameDraw& d : draws) {
      if (d.variant.region != FrameRegion::Picture && d.variant.region != FrameRegion::Interior) continue;
      for (int y = d.area.y0; y < d.area.y1; ++y)
        for (int x = d.area.x0; x < d.area.x1; ++x)
          store(out + size_t(y) * stride + size_t(x) * 4, {0, 0, 0});
    }
    return;
  }
  std::vector<std::optional<PictureSplit>> splits(draws.size());
  // The blocks are looked for only where this frame's blurred draws read
  // (a zoomed view reads a part of the picture), again for the same
  // picture when a later view reads beyond them.
  const PictureBytes& b = source_bytes;
  PixelRect reach;
  for (const FrameDraw& d : draws)
    if (d.variant.region == FrameRegion::Picture && d.variant.blur_samples >= 2)
      reach = unite(reach, source_reach(uniform, d.area, b.width, b.height));
  if (!reach.empty() && (flat_blocks_pending || unite(reach, flat_region) != flat_region)) {
    flat_region = flat_blocks_pending ? reach : unite(reach, flat_region);
    flat_blocks = find_flat_blocks(b.bgra, b.stride, b.width, b.height, flat_region);
    flat_blocks_pending = false;
  }
  for (size_t i = 0; i < draws.size(); ++i) {
    if (draws[i].variant.region != FrameRegion::Picture || draws[i].variant.blur_samples < 2) continue;
    PictureSplit split = split_picture(uniform, draws[i].area, flat_blocks);
    if (!split.flat.empty()) splits[i] = std::move(split);
  }
  paint_screen_inside(uniform, draws, splits, source_bytes, out, stride, scratch);
}

// The sprites, in order. Layers are kept up to twice the output's pixels in
// all: beyond that (many large texts at once) one is made, blended and let
// go, so that the memory stays bounded.
void ProcessorRenderer::State::draw_sprites(const std::vector<SpriteDraw>& sprites, uint32_t W, uint32_t H,
                                            uint8_t* out) {
  layers.resize(sprites.size());
  const size_t keep_limit = 2 * size_t(W) * H;
  size_t kept = 0;
  const Picture* camera_picture = camera ? &*camera : nullptr;
  for (size_t i = 0; i < sprites.size(); ++i) {
    const Picture* picture = pictures.find(sprites[i].source, white, camera_picture);
    if (!picture) continue;
    SpriteLayer& layer = layers[i];
    // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison): bytewise, as in same_sprites
    if (layer.picture != picture->serial || !(layer.source == sprites[i].source) ||
        std::memcmp(&layer.record, &sprites[i].record, sizeof(SpriteRecord)) != 0) {
      make_layer(layer, sprites[i].record, *picture, W, H);
      layer.record = sprites[i].record;
      layer.source = sprites[i].source;
      layer.picture = picture->serial;
    }
    blend_layer(layer, out, size_t(W) * 4);
    kept += layer.pixels.size();
    if (kept > keep_limit) {
      kept -= layer.pixels.size();
      layer = SpriteLayer{};
    }
  }
}

} // namespace tavlio::render
