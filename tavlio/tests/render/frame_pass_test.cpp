// The frame pass against the drawing rules evaluated on the CPU for every
// pixel: whichever way the renderer splits the output into draws, each pixel
// must come out as the formula gives it.
#include "render_fixtures.h"

#include "render/frame_pass.h"
#include "render/picture.h"
#include "render/processor_renderer.h"
#include "render/shaders.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <map>
#include <set>

using namespace render_test;

namespace {

struct Vec2 {
  float x, y;
};
struct Colour {
  float r, g, b;
};

Colour mix(Colour a, Colour b, float t) {
  return {a.r + (b.r - a.r) * t, a.g + (b.g - a.g) * t, a.b + (b.b - a.b) * t};
}
Colour scale(Colour c, float k) { return {c.r * k, c.g * k, c.b * k}; }

float smoothstep(float e0, float e1, float x) {
  float t = std::clamp((x - e0) / (e1 - e0), 0.0f, 1.0f);
  return t * t * (3 - 2 * t);
}

float rounded_box(Vec2 p, const float* rect, float r) {
  float cx = (rect[0] + rect[2]) / 2, cy = (rect[1] + rect[3]) / 2;
  float hx = (rect[2] - rect[0]) / 2 - r, hy = (rect[3] - rect[1]) / 2 - r;
  float qx = std::fabs(p.x - cx) - hx, qy = std::fabs(p.y - cy) - hy;
  float ox = std::max(qx, 0.0f), oy = std::max(qy, 0.0f);
  return std::sqrt(ox * ox + oy * oy) + std::min(std::max(qx, qy), 0.0f) - r;
}

// The frame pass of one pixel centre, as the drawing rules state it.
class Formula {
public:
  Formula(const FrameUniform& u, const std::vector<uint8_t>& bgra, uint32_t w, uint32_t h)
      : u_(u), bgra_(bgra), w_(w), h_(h) {}

  Colour at(Vec2 P) const {
    Colour colour = background(P);
    if (u_.p[3] <= 0.5f) return colour;
    float S = std::min(u_.out_size[0], u_.out_size[1]);
    if (u_.p[1] > 0) {
      float blur = 0.04f * S;
      float d = rounded_box({P.x, P.y - 0.014f * S}, u_.win, u_.p[0]);
      float a = u_.p[1] * 0.65f * (1 - smoothstep(-0.6f * blur, blur, d));
      colour = mix(colour, {0, 0, 0}, a);
    }
    float cover = std::clamp(0.5f - rounded_box(P, u_.win, u_.p[0]), 0.0f, 1.0f);
    if (cover <= 0) return colour;
    Colour inside{u_.bar[1], u_.bar[2], u_.bar[3]};
    if (P.y >= u_.screen[1]) {
      Vec2 uv{std::clamp((P.x - u_.screen[0]) / (u_.screen[2] - u_.screen[0]), 0.0f, 1.0f),
              std::clamp((P.y - u_.screen[1]) / (u_.screen[3] - u_.screen[1]), 0.0f, 1.0f)};
      int n = std::max(int(u_.q[1]), 1);
      Colour sum{0, 0, 0};
      for (int i = 0; i < n; ++i) {
        float f = n == 1 ? 0 : float(i) / float(n - 1);
        float V[4];
        for (int k = 0; k < 4; ++k)
          V[k] = u_.view[k] + (u_.view_prev[k] - u_.view[k]) * f;
        Colour c = source_at({V[0] + uv.x * (V[2] - V[0]), V[1] + uv.y * (V[3] - V[1])});
        sum = {sum.r + c.r, sum.g + c.g, sum.b + c.b};
      }
      inside = scale(sum, 1.0f / float(n));
      if (u_.hlp[0] > 0.5f)
        inside = scale(inside, 1 - dimming({u_.view[0] + uv.x * (u_.view[2] - u_.view[0]),
                                            u_.view[1] + uv.y * (u_.view[3] - u_.view[1])}));
    } else if (P.y >= u_.screen[1] - 1) {
      inside = scale(inside, 0.82f);
    }
    return mix(colour, inside, cover);
  }

private:
  Colour background(Vec2 P) const {
    Colour a{u_.bg_a[0], u_.bg_a[1], u_.bg_a[2]}, b{u_.bg_b[0], u_.bg_b[1], u_.bg_b[2]};
    Colour c{u_.bg_c[0], u_.bg_c[1], u_.bg_c[2]};
    float kind = u_.p[2];
    if (kind >= 0.5f) return kind < 1.5f ? a : Colour{0, 0, 0}; // no picture in these plans
    float dx = std::cos(u_.q[0]), dy = std::sin(u_.q[0]);
    float t = std::clamp((P.x / u_.out_size[0] - 0.5f) * dx + (P.y / u_.out_size[1] - 0.5f) * dy + 0.5f, 0.0f,
                         1.0f);
    float m = u_.bg_c[3];
    if (m > 0) return t < m ? mix(a, c, t / m) : mix(c, b, (t - m) / (1 - m));
    return mix(a, b, t);
  }

  // Bilinear with clamped edges, as the sampler does.
  Colour texel(int x, int y) const {
    x = std::clamp(x, 0, int(w_) - 1);
    y = std::clamp(y, 0, int(h_) - 1);
    const uint8_t* p = &bgra_[(size_t(y) * w_ + x) * 4];
    return {p[2] / 255.0f, p[1] / 255.0f, p[0] / 255.0f};
  }
  Colour sample(Vec2 X) const {
    float x = X.x - 0.5f, y = X.y - 0.5f;
    int x0 = int(std::floor(x)), y0 = int(std::floor(y));
    float fx = x - x0, fy = y - y0;
    Colour top = mix(texel(x0, y0), texel(x0 + 1, y0), fx);
    Colour bottom = mix(texel(x0, y0 + 1), texel(x0 + 1, y0 + 1), fx);
    return mix(top, bottom, fy);
  }

  Colour source_at(Vec2 X) const {
    int n = int(u_.q[2]);
    for (int i = 0; i < n; ++i) {
      const float* r = u_.redact[i];
      if (X.x >= r[0] && X.x < r[2] && X.y >= r[1] && X.y < r[3]) {
        if (u_.kinds[i / 4][i % 4] > 0.5f) return {0, 0, 0};
        float b = u_.q[3];
        X = {(std::floor(X.x / b) + 0.5f) * b, (std::floor(X.y / b) + 0.5f) * b};
      }
    }
    return sample(X);
  }

public:
  float dimming(Vec2 X) const {
    int n = int(u_.hlp[0]);
    float soft = u_.hlp[2], any = 0, lit = 0;
    for (int i = 0; i < n; ++i) {
      float fade = u_.hla[i];
      any = std::max(any, fade);
      const float* r = u_.hl[i];
      float grown[4] = {r[0] - soft, r[1] - soft, r[2] + soft, r[3] + soft};
      float d = rounded_box(X, grown, 2 * soft);
      lit = std::max(lit, fade * (1 - smoothstep(-soft, soft, d)));
    }
    return u_.hlp[1] * std::clamp(any - lit, 0.0f, 1.0f);
  }

private:
  FrameUniform u_;
  const std::vector<uint8_t>& bgra_;
  uint32_t w_, h_;
};

// The window buttons, which the sprite pass draws over the bar.
bool under_buttons(const FramePlan& plan, float x, float y) {
  if (!plan.window) return false;
  const Rect& win = plan.window->win;
  float h = plan.window->bar;
  return x >= win[0] && x < win[0] + 2.2f * h && y >= win[1] && y < win[1] + h;
}

struct Case {
  const char* name;
  FramePlan plan;
};

// A window of a 160 x 100 source in a 320 x 200 output, then each case
// changes what it is about.
std::vector<Case> cases() {
  const uint32_t W = 320, H = 200;
  FramePlan base = plain_plan(W, H, 160, 100, {40.3f, 36.6f, 280.3f, 186.6f});
  base.window = WindowBox{"", {40.3f, 20.1f, 280.3f, 186.6f}, 16.5f, WindowFrame::MacLight};
  base.radius = 9.5f;
  base.shadow = 0.7f;
  base.background.value = Background::Gradient{1}; // with a middle stop

  std::vector<Case> out;
  out.push_back({"gradient, window, shadow", base});

  FramePlan moving = base;
  moving.background.value = Background::Gradient{5}; // two stops, another angle
  moving.view = {30.2f, 20.7f, 110.2f, 70.7f};
  moving.view_prev = {27.1f, 19.2f, 107.1f, 69.2f};
  out.push_back({"zoomed and blurred", moving});

  FramePlan hidden = base;
  hidden.background.value = Background::Color{{30, 90, 60}};
  hidden.shadow = 0;
  hidden.radius = 0;
  hidden.window.reset();
  hidden.hidden.push_back({{10, 10, 70, 50}, RedactionKind::Mosaic});
  hidden.hidden.push_back({{50, 30, 90, 60}, RedactionKind::Black});
  hidden.hidden.push_back({{100, 60, 150, 90}, RedactionKind::Mosaic});
  hidden.highlights.push_back({{20, 20, 80, 70}, 1});
  hidden.highlights.push_back({{90, 10, 140, 40}, 0.5f});
  hidden.dim = 0.6f;
  out.push_back({"hidden areas and highlights, no frame", hidden});

  FramePlan both = moving;
  both.hidden = hidden.hidden;
  both.highlights = hidden.highlights;
  both.dim = 0.4f;
  out.push_back({"everything at once", both});

  FramePlan edge = base;
  edge.background.value = Background::None{};
  edge.screen = {-20, 60, 340, 230}; // past the output's edges
  edge.window = WindowBox{"", {-20, 40, 340, 230}, 20, WindowFrame::MacDark};
  edge.radius = 60;
  out.push_back({"window past the output, large radius", edge});

  FramePlan camera_only = base;
  camera_only.has_screen = false;
  camera_only.screen = {0, 0, 0, 0};
  camera_only.window.reset();
  out.push_back({"no screen", camera_only});
  return out;
}

} // namespace

// Every way of drawing: on the GPU, and by the processor renderer (the
// export on a processor-drawn device), with the processor's widest vector
// loops, the AVX2 ones and the plain ones, which give the same bytes.
TEST(FramePass, EveryPixelFollowsTheFormula) {
  const uint32_t src_w = 160, src_h = 100;
  auto held = std::make_shared<const std::vector<uint8_t>>(desktop_bgra(src_w, src_h));
  const std::vector<uint8_t>& source = *held;
  const char* const ways[] = {"on the GPU", "on the processor", "on the processor, plain loops",
                              "on the processor, AVX2 loops"};
  const PictureLoops loops[] = {widest_picture_loops(), widest_picture_loops(), PictureLoops::Plain,
                                PictureLoops::Avx2};
  std::vector<std::vector<uint8_t>> vector_loops;
  for (int way = 0; way < 4; ++way)
    for (size_t k = 0; k < cases().size(); ++k) {
      const Case c = cases()[k];
      SCOPED_TRACE(std::string(c.name) + ", " + ways[way]);
      const bool in_memory = way > 0;
      use_picture_loops(loops[way]);
      Frame f;
      if (in_memory) {
        auto r = ProcessorRenderer::create(src_w, src_h, {});
        ASSERT_TRUE(r.has_value()) << r.error().line();
        ASSERT_TRUE(r->upload_source(source, held));
        auto drew = r->render_changes_into(c.plan, f.bgra);
        ASSERT_TRUE(drew.has_value()) << drew.error().line();
        f.width = c.plan.out_size.first;
        f.height = c.plan.out_size.second;
        if (way == 1) vector_loops.push_back(f.bgra);
        if (way >= 2) {
          EXPECT_TRUE(f.bgra == vector_loops.at(k)) << "the widest loops' bytes differ";
        }
      } else {
        auto r = Renderer::create(src_w, src_h, {});
        ASSERT_TRUE(r.has_value()) << r.error().line();
        ASSERT_TRUE(r->upload_source(source));
        f = draw(*r, c.plan);
      }
      ASSERT_EQ(f.width, c.plan.out_size.first);
      const FrameUniform u = frame_uniform(c.plan, {src_w, src_h}, {});
      Formula formula(u, source, src_w, src_h);
      // Rounding and the sampler's fixed-point weights allow a level or two;
      // the plain picture's reads, in fixed point through and through, three
      // where both coordinates fall on a sharp edge.
      std::vector<int> limit(size_t(f.width) * f.height, 2);
      for (const FrameDraw& d : frame_draws(u, f.width, f.height))
        if (d.variant.region == FrameRegion::Picture)
          for (int y = d.area.y0; y < d.area.y1; ++y)
            for (int x = d.area.x0; x < d.area.x1; ++x)
              limit[size_t(y) * f.width + x] = 3;
      int worst = 0, off = 0;
      for (uint32_t y = 0; y < f.height; ++y)
        for (uint32_t x = 0; x < f.width; ++x) {
          if (under_buttons(c.plan, x + 0.5f, y + 0.5f)) continue;
          Colour want = formula.at({x + 0.5f, y + 0.5f});
          auto got = f.rgb(int(x), int(y));
          int d = std::max({std::abs(got[0] - int(std::lround(want.r * 255))),
                            std::abs(got[1] - int(std::lround(want.g * 255))),
                            std::abs(got[2] - int(std::lround(want.b * 255)))});
          worst = std::max(worst, d);
          if (d > limit[size_t(y) * f.width + x]) {
            if (++off <= 3) ADD_FAILURE() << "pixel (" << x << ", " << y << ") off by " << d;
          }
        }
      EXPECT_EQ(off, 0) << "worst difference " << worst;
    }
  use_picture_loops(widest_picture_loops());
}

// Every width of vector loops the processor has gives the plain loops'
// bytes exactly, whether the picture is shown enlarged (texels loaded in
// rows), at its size or reduced (picked from a few loads, or gathered past
// that), over the edges (clamped), sharp or blurred.
TEST(FramePass, PictureLoopsAgreeByteForByte) {
  const uint32_t src_w = 160, src_h = 100;
  std::vector<uint8_t> noise(size_t(src_w) * src_h * 4);
  uint32_t seed = 12345;
  for (uint8_t& b : noise) {
    seed = seed * 1664525u + 1013904223u;
    b = uint8_t(seed >> 24);
  }
  const PictureBytes source{noise.data(), size_t(src_w) * 4, src_w, src_h};
  const int W = 331, H = 203;
  struct View {
    const char* name;
    float view[4], prev[4];
    int samples;
    int width = W - 8; // of the screen, from x = 3
  };
  const View views[] = {
      {"enlarged 3.3x", {40.3f, 20.7f, 140.6f, 82.2f}, {40.3f, 20.7f, 140.6f, 82.2f}, 1},
      {"enlarged 1.1x", {0.2f, 0.4f, 300.1f, 185.5f}, {0.2f, 0.4f, 300.1f, 185.5f}, 1},
      {"its size", {0, 0, 331, 203}, {0, 0, 331, 203}, 1},
      {"enlarged 1.8x", {-7.5f, -3.25f, 170.2f, 104.9f}, {-7.5f, -3.25f, 170.2f, 104.9f}, 1},
      {"reduced 1.6x", {0.4f, 0, 159.6f, 100}, {0.4f, 0, 159.6f, 100}, 1, 100},
      {"reduced 2.3x", {0.4f, 0, 159.6f, 100}, {0.4f, 0, 159.6f, 100}, 1, 69},
      {"past every edge", {-30, -20, 190, 120}, {-30, -20, 190, 120}, 1},
      {"zooming in, blurred", {30, 15, 110, 64}, {0, 0, 160, 100}, 8},
      {"zooming out, blurred", {-10, 0, 150, 100}, {35, 22, 95, 61}, 8},
      {"zooming out reduced, blurred", {0, 0, 160, 100}, {20, 12, 140, 88}, 8, 87},
  };
  const PictureLoops widths[] = {PictureLoops::Plain, PictureLoops::Avx2, PictureLoops::Avx512};
  for (const View& v : views) {
    SCOPED_TRACE(v.name);
    FrameUniform u{};
    const float screen[4] = {3, 2, float(3 + v.width), float(H) - 1};
    std::copy(screen, screen + 4, u.screen);
    std::copy(v.view, v.view + 4, u.view);
    std::copy(v.prev, v.prev + 4, u.view_prev);
    const PixelRect area{3, 2, 3 + v.width, H - 1};
    std::vector<uint8_t> out[3];
    for (int k = 0; k < 3; ++k) {
      use_picture_loops(widths[k]);
      out[k].assign(size_t(W) * H * 4, 0);
      PictureScratch scratch;
      draw_picture(u, area, v.samples, 0.8f, source, out[k].data(), size_t(W) * 4, scratch);
    }
    EXPECT_TRUE(out[1] == out[0]) << "AVX2";
    EXPECT_TRUE(out[2] == out[0]) << "AVX-512";
  }
  use_picture_loops(widest_picture_loops());
}

// The tests of the picture loops ask for AVX2 and AVX-512 and get no wider
// than this processor runs: without AVX-512 (or AVX2) they compare a
// narrower level with itself, which is said here instead of passing over
// it in silence.
TEST(FramePass, WidestPictureLoopsAreComparedHere) {
  const PictureLoops widest = widest_picture_loops();
  if (widest != PictureLoops::Avx512)
    GTEST_SKIP() << "this processor has no AVX-512" << (widest == PictureLoops::Plain ? " and no AVX2" : "")
                 << ": the picture loops' tests compare the "
                 << (widest == PictureLoops::Plain ? "plain" : "AVX2")
                 << " loops with themselves in their place";
}

// A blurred picture's flat tiles filled with their colour give the bytes of
// one read a pixel, tile by tile, whatever colour each tile has.
TEST(FramePass, FlatTilesFilledGiveTheOneReadBytes) {
  const uint32_t src_w = 160, src_h = 100;
  std::vector<uint8_t> picture(size_t(src_w) * src_h * 4);
  uint32_t seed = 99;
  for (uint32_t y = 0; y < src_h; ++y)
    for (uint32_t x = 0; x < src_w; ++x) {
      uint8_t* p = &picture[(size_t(y) * src_w + x) * 4];
      seed = seed * 1664525u + 1013904223u;
      // Blocks of four colours with a band of noise through them.
      const bool noisy = x >= 70 && x < 90;
      p[0] = noisy ? uint8_t(seed >> 24) : uint8_t(x < 80 ? 30 : 200);
      p[1] = noisy ? uint8_t(seed >> 16) : uint8_t(y < 50 ? 90 : 10);
      p[2] = uint8_t(x < 80 ? 250 : 5);
      p[3] = 255;
    }
  const PictureBytes source{picture.data(), size_t(src_w) * 4, src_w, src_h};
  const FlatBlocks blocks = find_flat_blocks(picture.data(), size_t(src_w) * 4, src_w, src_h);
  const int W = 320, H = 200;
  FrameUniform u{};
  const float screen[4] = {4, 3, 316, 197}, view[4] = {10, 5, 150, 95}, prev[4] = {0, 0, 160, 100};
  std::copy(screen, screen + 4, u.screen);
  std::copy(view, view + 4, u.view);
  std::copy(prev, prev + 4, u.view_prev);
  u.src_size[0] = float(src_w);
  u.src_size[1] = float(src_h);
  const PictureSplit split = split_picture(u, {4, 3, 316, 197}, blocks);
  ASSERT_GT(split.flat.size(), 2u);
  std::vector<uint8_t> read(size_t(W) * H * 4, 0), filled = read;
  PictureScratch scratch;
  for (const PixelRect& r : split.flat) {
    draw_picture(u, r, 1, 0.7f, source, read.data(), size_t(W) * 4, scratch);
    fill_flat_picture(u, r, 0.7f, source, filled.data(), size_t(W) * 4);
  }
  EXPECT_TRUE(read == filled);
}

// The interior's rows held by one hidden area, filled a run at a time with
// only the columns outside read, give the bytes of the point by point loop:
// mosaic and solid areas, sharp and blurred, zoomed in and out, areas apart
// or meeting (where the point by point loop runs anyway), with a highlight,
// on every width of vector loops.
TEST(FramePass, InteriorRunsGiveThePointByPointBytes) {
  const uint32_t src_w = 160, src_h = 100;
  std::vector<uint8_t> noise(size_t(src_w) * src_h * 4);
  uint32_t seed = 777;
  for (uint8_t& b : noise) {
    seed = seed * 1664525u + 1013904223u;
    b = uint8_t(seed >> 24);
  }
  const PictureBytes source{noise.data(), size_t(src_w) * 4, src_w, src_h};
  const int W = 331, H = 203;
  struct Area {
    float rect[4];
    bool solid;
  };
  struct Case {
    const char* name;
    float view[4], prev[4];
    int samples;
    std::vector<Area> areas;
    bool lit = false;
  };
  const Area mosaic{{20.5f, 10.25f, 120.75f, 60.5f}, false}, solid{{30, 70, 150, 95}, true};
  const Case cases[] = {
      {"one mosaic, sharp", {0, 0, 160, 100}, {0, 0, 160, 100}, 1, {mosaic}},
      {"one mosaic, zooming in", {30, 15, 110, 64}, {0, 0, 160, 100}, 8, {mosaic}},
      {"one mosaic, zooming out, reduced", {-10, 0, 150, 100}, {35, 22, 95, 61}, 6, {mosaic}},
      {"mosaic and solid apart, blurred", {5, 3, 150, 97}, {0, 0, 160, 100}, 4, {mosaic, solid}, true},
      {"areas meeting",
       {0, 0, 160, 100},
       {10, 5, 140, 90},
       8,
       {mosaic, {{100, 40, 140, 80}, false}, {{110, 50, 130, 90}, true}},
       true},
      {"area past the picture", {-20, -10, 180, 110}, {-20, -10, 180, 110}, 1, {{{-30, -5, 60, 40}, false}}},
  };
  const PictureLoops widths[] = {PictureLoops::Plain, PictureLoops::Avx2, PictureLoops::Avx512};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FrameUniform u{};
    const float screen[4] = {3, 2, float(W) - 5, float(H) - 1};
    std::copy(screen, screen + 4, u.screen);
    std::copy(c.view, c.view + 4, u.view);
    std::copy(c.prev, c.prev + 4, u.view_prev);
    u.q[3] = 9.5f; // the mosaic's block
    for (size_t a = 0; a < c.areas.size(); ++a) {
      std::copy(c.areas[a].rect, c.areas[a].rect + 4, u.redact[a]);
      u.kinds[a / 4][a % 4] = c.areas[a].solid ? 1.0f : 0.0f;
    }
    int lights = 0;
    if (c.lit) {
      const float hl[4] = {40, 20, 130, 80};
      std::copy(hl, hl + 4, u.hl[0]);
      u.hla[0] = 1;
      u.hlp[0] = 1;
      u.hlp[1] = 0.5f;
      u.hlp[2] = 6;
      lights = 1;
    }
    const PixelRect area{3, 2, W - 5, H - 1};
    for (PictureLoops width : widths) {
      use_picture_loops(width);
      std::vector<uint8_t> out[2];
      for (int runs = 0; runs < 2; ++runs) {
        use_interior_runs(runs == 1);
        out[runs].assign(size_t(W) * H * 4, 0);
        PictureScratch scratch;
        draw_interior(u, area, c.samples, int(c.areas.size()), lights, source, out[runs].data(),
                      size_t(W) * 4, scratch);
      }
      EXPECT_TRUE(out[1] == out[0]) << "loops " << int(width);
    }
  }
  use_interior_runs(true);
  use_picture_loops(widest_picture_loops());
}

namespace {

// Every pixel of a width x height target is drawn by exactly one draw, and
// each draw's region only holds pixels where the parts it leaves out of the
// formula are exactly zero or one.
void expect_sound_split(const FrameUniform& u, uint32_t width, uint32_t height) {
  std::vector<FrameDraw> draws = frame_draws(u, width, height);
  std::vector<int> drawn(size_t(width) * height, 0);
  float S = std::min(u.out_size[0], u.out_size[1]);
  float drop = 0.014f * S, blur = 0.04f * S;
  int bad = 0;
  for (const FrameDraw& d : draws) {
    ASSERT_FALSE(d.area.empty());
    ASSERT_GE(d.area.x0, 0);
    ASSERT_GE(d.area.y0, 0);
    ASSERT_LE(d.area.x1, int(width));
    ASSERT_LE(d.area.y1, int(height));
    for (int y = d.area.y0; y < d.area.y1; ++y)
      for (int x = d.area.x0; x < d.area.x1; ++x) {
        ++drawn[size_t(y) * width + x];
        Vec2 P{x + 0.5f, y + 0.5f};
        if (u.p[3] <= 0.5f) continue; // no screen: background everywhere
        float to_window = rounded_box(P, u.win, u.p[0]);
        float to_shadow = rounded_box({P.x, P.y - drop}, u.win, u.p[0]);
        bool ok = true;
        switch (d.variant.region) {
        case FrameRegion::Backdrop:
          ok = to_window >= 0.5f && (u.p[1] <= 0 || to_shadow >= blur);
          break;
        case FrameRegion::ShadowBand:
          ok = to_window >= 0.5f;
          break;
        case FrameRegion::Rim:
          ok = d.variant.screen_rows || P.y < u.screen[1];
          break;
        case FrameRegion::Interior:
          ok = to_window <= -0.5f && P.y >= u.screen[1] && P.x >= u.screen[0] && P.x <= u.screen[2] &&
               P.y <= u.screen[3];
          break;
        case FrameRegion::Picture: {
          // The interior's conditions, and the formula reduced to plain
          // reads: every sample's source point in no hidden area, and the
          // draw's factor the dimming there.
          ok = to_window <= -0.5f && P.y >= u.screen[1] && P.x >= u.screen[0] && P.x <= u.screen[2] &&
               P.y <= u.screen[3] && d.variant.blur_samples == std::max(int(u.q[1]), 1);
          const int n = std::max(int(u.q[1]), 1);
          for (int k = 0; k < n; ++k) {
            const float f = n == 1 ? 0.0f : float(k) / float(n - 1);
            float V[4];
            for (int e = 0; e < 4; ++e)
              V[e] = u.view[e] + (u.view_prev[e] - u.view[e]) * f;
            float X = V[0] + (P.x - u.screen[0]) / (u.screen[2] - u.screen[0]) * (V[2] - V[0]);
            float Y = V[1] + (P.y - u.screen[1]) / (u.screen[3] - u.screen[1]) * (V[3] - V[1]);
            for (int i = 0; i < int(u.q[2]); ++i) {
              const float* r = u.redact[i];
              if (X >= r[0] && X < r[2] && Y >= r[1] && Y < r[3]) ok = false;
            }
          }
          float sx = u.view[0] + (P.x - u.screen[0]) / (u.screen[2] - u.screen[0]) * (u.view[2] - u.view[0]);
          float sy = u.view[1] + (P.y - u.screen[1]) / (u.screen[3] - u.screen[1]) * (u.view[3] - u.view[1]);
          const std::vector<uint8_t> none;
          const float dim = u.hlp[0] > 0.5f ? Formula(u, none, 0, 0).dimming({sx, sy}) : 0.0f;
          if (std::fabs(d.factor - (1 - dim)) > 1e-4f) ok = false;
          break;
        }
        }
        if (!ok && ++bad <= 3)
          ADD_FAILURE() << "pixel (" << x << ", " << y << ") in region " << int(d.variant.region);
      }
  }
  int gaps = 0, overlaps = 0;
  for (int n : drawn) {
    gaps += n == 0;
    overlaps += n > 1;
  }
  EXPECT_EQ(gaps, 0);
  EXPECT_EQ(overlaps, 0);
}

} // namespace

TEST(FramePass, SplitCoversEveryPixelOnceAndSkipsOnlyExactTerms) {
  for (const Case& c : cases()) {
    SCOPED_TRACE(c.name);
    FrameUniform u = frame_uniform(c.plan, {160, 100}, {});
    expect_sound_split(u, c.plan.out_size.first, c.plan.out_size.second);
  }
  // A window wider than the output, one outside it, a zero output (drawn as
  // a 1 x 1 target) and a radius beyond half the window.
  FramePlan plan = plain_plan(200, 120, 100, 60, {-50, 10, 260, 110});
  plan.shadow = 1;
  plan.radius = 12;
  expect_sound_split(frame_uniform(plan, {100, 60}, {}), 200, 120);
  plan.screen = {300, 200, 400, 260};
  expect_sound_split(frame_uniform(plan, {100, 60}, {}), 200, 120);
  plan.screen = {20, 20, 60, 40};
  plan.radius = 30;
  expect_sound_split(frame_uniform(plan, {100, 60}, {}), 200, 120);
  plan.out_size = {0, 0};
  expect_sound_split(frame_uniform(plan, {100, 60}, {}), 1, 1);
}

TEST(FramePass, SplitPicksTheWorkThePlanNeeds) {
  auto regions = [](const std::vector<FrameDraw>& draws) {
    std::map<FrameRegion, std::vector<FrameVariant>> out;
    for (const FrameDraw& d : draws)
      out[d.variant.region].push_back(d.variant);
    return out;
  };
  // Camera only: one backdrop draw of the gradient.
  FramePlan plan = cases().back().plan;
  std::vector<FrameDraw> draws = frame_draws(frame_uniform(plan, {160, 100}, {}), 320, 200);
  ASSERT_EQ(draws.size(), 1u);
  EXPECT_EQ(draws[0].variant.region, FrameRegion::Backdrop);
  EXPECT_EQ(draws[0].variant.background, BackgroundKind::Gradient);
  EXPECT_TRUE(draws[0].variant.mid_stop);
  EXPECT_EQ(draws[0].area, (PixelRect{0, 0, 320, 200}));

  // Everything at once: the interior samples eight times through three
  // hidden areas and two highlights; the bar rows sample nothing.
  plan = cases()[3].plan;
  auto by_region = regions(frame_draws(frame_uniform(plan, {160, 100}, {}), 320, 200));
  ASSERT_FALSE(by_region[FrameRegion::Interior].empty());
  for (const FrameVariant& inside : by_region[FrameRegion::Interior]) {
    EXPECT_EQ(inside.blur_samples, 8);
    EXPECT_EQ(inside.hidden_areas, 3);
    EXPECT_EQ(inside.highlights, 2);
    EXPECT_EQ(inside.background, BackgroundKind::None); // not drawn there
  }
  ASSERT_FALSE(by_region[FrameRegion::Picture].empty());
  for (const FrameVariant& picture : by_region[FrameRegion::Picture])
    EXPECT_EQ(picture.blur_samples, 8);
  EXPECT_FALSE(by_region[FrameRegion::ShadowBand].empty());
  bool bar_rows = false;
  for (const FrameVariant& v : by_region[FrameRegion::Rim]) {
    EXPECT_TRUE(v.shadow);
    if (!v.screen_rows) {
      bar_rows = true;
      EXPECT_EQ(v.blur_samples, 1);
    }
  }
  EXPECT_TRUE(bar_rows);

  // One sample through hidden areas and highlights: the plain picture
  // covers most of the screen, dimmed by a constant outside the boxes and
  // not at all inside the fully lit one.
  plan = cases()[2].plan;
  ASSERT_EQ(frame_uniform(plan, {160, 100}, {}).q[1], 1.0f);
  std::set<float> factors;
  long picture_pixels = 0, formula_pixels = 0;
  for (const FrameDraw& d : frame_draws(frame_uniform(plan, {160, 100}, {}), 320, 200)) {
    const long pixels = long(d.area.x1 - d.area.x0) * (d.area.y1 - d.area.y0);
    if (d.variant.region == FrameRegion::Picture) {
      factors.insert(d.factor);
      picture_pixels += pixels;
    } else if (d.variant.region == FrameRegion::Interior) {
      formula_pixels += pixels;
    }
  }
  EXPECT_GT(picture_pixels, formula_pixels);
  EXPECT_TRUE(factors.count(1.0f));
  EXPECT_GE(factors.size(), 2u);

  // No shadow: no shadow band, and the rim leaves the term out.
  plan.shadow = 0;
  by_region = regions(frame_draws(frame_uniform(plan, {160, 100}, {}), 320, 200));
  EXPECT_TRUE(by_region[FrameRegion::ShadowBand].empty());
  for (const FrameVariant& v : by_region[FrameRegion::Rim])
    EXPECT_FALSE(v.shadow);

  // A window that is not a number anywhere: the whole formula everywhere.
  FrameUniform u = frame_uniform(plan, {160, 100}, {});
  u.win[2] = std::nanf("");
  draws = frame_draws(u, 320, 200);
  ASSERT_EQ(draws.size(), 1u);
  EXPECT_EQ(draws[0].variant.region, FrameRegion::Rim);
  EXPECT_EQ(draws[0].area, (PixelRect{0, 0, 320, 200}));
}

// Shader variants that the pixel tests above may not reach must compile too.
TEST(FramePass, EveryKindOfVariantCompiles) {
  ASSERT_TRUE(create_render_device().has_value());
  std::vector<FrameVariant> variants;
  for (FrameRegion region :
       {FrameRegion::Backdrop, FrameRegion::ShadowBand, FrameRegion::Rim, FrameRegion::Interior})
    for (BackgroundKind background :
         {BackgroundKind::Gradient, BackgroundKind::Color, BackgroundKind::Image, BackgroundKind::None})
      for (bool rich : {false, true}) {
        FrameVariant v;
        v.region = region;
        v.background = background;
        v.mid_stop = rich && background == BackgroundKind::Gradient;
        v.shadow = rich;
        v.screen_rows = !rich;
        v.blur_samples = rich ? 8 : 1;
        v.hidden_areas = rich ? int(max_hidden_areas) : 1;
        v.highlights = rich ? int(max_highlights) : 1;
        variants.push_back(v);
      }
  for (const FrameVariant& v : variants) {
    std::string source = frame_fragment_source(v);
    auto program = platform::build_program(frame_vertex_shader, source.c_str());
    ASSERT_TRUE(program.has_value()) << program.error().line() << "\n" << source;
    glDeleteProgram(*program);
  }
  for (int samples : {1, 8, 16})
    for (bool one_read : {false, true}) {
      std::string vertex = picture_vertex_source(samples);
      std::string fragment = picture_fragment_source(samples, one_read);
      auto program = platform::build_program(vertex.c_str(), fragment.c_str());
      ASSERT_TRUE(program.has_value()) << program.error().line() << "\n" << fragment;
      glDeleteProgram(*program);
    }
  for (int mode = 0; mode < 4; ++mode)
    for (int samples : {0, 1, 10}) {
      std::string source = sprite_fragment_source({mode, samples});
      auto program = platform::build_program(sprite_vertex_shader, source.c_str());
      ASSERT_TRUE(program.has_value()) << program.error().line() << "\n" << source;
      glDeleteProgram(*program);
    }
}

namespace {

// BGRA rows `stride` bytes apart, of one colour, the padding past each row
// filled with noise.
std::vector<uint8_t> padded_picture(uint32_t w, uint32_t h, size_t stride, uint32_t colour) {
  std::vector<uint8_t> px(stride * h);
  for (size_t i = 0; i < px.size(); ++i)
    px[i] = uint8_t(i * 37 + 11);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      std::memcpy(&px[y * stride + x * 4], &colour, 4);
  return px;
}

void put_texel(std::vector<uint8_t>& px, size_t stride, uint32_t x, uint32_t y, uint32_t colour) {
  std::memcpy(&px[y * stride + x * 4], &colour, 4);
}

} // namespace

TEST(FlatBlocks, OneColourBlocksAndTheirColour) {
  // 20 x 10 texels: 3 x 2 blocks, the last column 4 texels wide and the
  // last row 2 high; the rows' padding never counts.
  const size_t stride = 20 * 4 + 12;
  std::vector<uint8_t> px = padded_picture(20, 10, stride, 0xff405060);
  put_texel(px, stride, 13, 7, 0xff405061); // block (1, 0)
  for (uint32_t y = 8; y < 10; ++y)
    for (uint32_t x = 16; x < 20; ++x)
      put_texel(px, stride, x, y, 0xff102030); // block (2, 1), all of it
  FlatBlocks b = find_flat_blocks(px.data(), stride, 20, 10);
  ASSERT_EQ(b.columns, 3u);
  ASSERT_EQ(b.rows, 2u);
  const std::vector<uint8_t> flat = {1, 0, 1, 1, 1, 1};
  EXPECT_EQ(b.flat, flat);
  EXPECT_EQ(b.colour[0], 0xff405060u);
  EXPECT_EQ(b.colour[5], 0xff102030u);
  // Read 19 wide, the last column is 3 texels: the one past the last pair
  // still counts.
  put_texel(px, stride, 18, 1, 0xff405061);
  EXPECT_EQ(find_flat_blocks(px.data(), stride, 19, 10).flat, (std::vector<uint8_t>{1, 0, 0, 1, 1, 1}));
  // Within a region only the blocks it touches are looked at.
  EXPECT_EQ(find_flat_blocks(px.data(), stride, 20, 10, PixelRect{9, 2, 17, 9}).flat,
            (std::vector<uint8_t>{0, 0, 0, 0, 1, 1}));
  // Without a picture nothing is known to be flat.
  FlatBlocks none = find_flat_blocks(nullptr, 0, 20, 10);
  EXPECT_EQ(std::count(none.flat.begin(), none.flat.end(), 1), 0);
}

TEST(FlatBlocks, PictureTilesReadOneColourAtEveryBlurStep) {
  // A 256 x 128 source shown twice its size, the previous view 40 texels
  // to the right: the left half one colour, the right half another, and
  // one odd block at texels (160..167, 40..47).
  const size_t stride = 256 * 4;
  std::vector<uint8_t> px = padded_picture(256, 128, stride, 0xff204080);
  for (uint32_t y = 0; y < 128; ++y)
    for (uint32_t x = 128; x < 256; ++x)
      put_texel(px, stride, x, y, 0xff802040);
  put_texel(px, stride, 163, 44, 0xffffffff);
  FlatBlocks blocks = find_flat_blocks(px.data(), stride, 256, 128);
  FramePlan plan = plain_plan(512, 256, 256, 128, {0, 0, 512, 256});
  plan.view = {0, 0, 256, 128};
  plan.view_prev = {40, 0, 296, 128};
  FrameUniform u = frame_uniform(plan, {256, 128}, {});
  const PixelRect area{0, 0, 512, 256};
  PictureSplit split = split_picture(u, area, blocks);

  // The parts cover the area once.
  std::vector<int> cover(512 * 256, 0);
  for (const auto* parts : {&split.flat, &split.rest})
    for (const PixelRect& r : *parts)
      for (int y = r.y0; y < r.y1; ++y)
        for (int x = r.x0; x < r.x1; ++x)
          ++cover[size_t(y) * 512 + x];
  EXPECT_EQ(std::count(cover.begin(), cover.end(), 1), 512 * 256);
  auto is_flat = [&](int x, int y) {
    return std::any_of(split.flat.begin(), split.flat.end(),
                       [&](const PixelRect& r) { return x >= r.x0 && x < r.x1 && y >= r.y0 && y < r.y1; });
  };
  // Output x of source x through the view and through the previous view.
  auto now = [](float sx) { return int(sx * 2); };
  auto before = [](float sx) { return int((sx - 40) * 2); };
  struct Case {
    int x, y;
    bool flat;
    const char* what;
  };
  const Case cases[] = {
      {now(20), 30, true, "far from every edge"},
      {now(163), now(44), false, "the odd texel through the view"},
      {before(163), now(44), false, "the odd texel through the previous view"},
      {now(128), 100, false, "the colour edge through the view"},
      {before(128), 100, false, "the colour edge through the previous view"},
      {now(200), 200, true, "within the other colour"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(is_flat(c.x, c.y), c.flat) << c.what << " at (" << c.x << ", " << c.y << ")";
  EXPECT_GT(split.flat.size(), 0u);
  EXPECT_LT(split.flat.size() + split.rest.size(), 64u) << "tiles are joined into runs";

  // Blocks of another picture, or none, leave the whole area to be read in full.
  for (const FlatBlocks& other : {FlatBlocks{}, find_flat_blocks(px.data(), stride, 128, 128)}) {
    PictureSplit whole = split_picture(u, area, other);
    EXPECT_TRUE(whole.flat.empty());
    ASSERT_EQ(whole.rest.size(), 1u);
    EXPECT_EQ(whole.rest[0], area);
  }
}
