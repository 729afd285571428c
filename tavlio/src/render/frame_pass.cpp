#include "render/frame_pass.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tavlio::render {

std::array<uint8_t, 3> window_bar_color(WindowFrame frame) {
  switch (frame) {
  case WindowFrame::MacLight:
    return {236, 236, 238};
  case WindowFrame::MacDark:
    return {44, 44, 46};
  case WindowFrame::Browser:
    return {222, 225, 230};
  case WindowFrame::BrowserDark:
    return {53, 54, 58};
  case WindowFrame::None:
    break;
  }
  return {0, 0, 0};
}

namespace {

void put_rect(float* out, const Rect& r) { std::copy(r.begin(), r.end(), out); }

void put_color(float* out, const std::array<uint8_t, 3>& c, float fourth) {
  out[0] = c[0] / 255.0f;
  out[1] = c[1] / 255.0f;
  out[2] = c[2] / 255.0f;
  out[3] = fourth;
}

} // namespace

FrameUniform frame_uniform(const FramePlan& plan, std::pair<uint32_t, uint32_t> source_size,
                           std::optional<std::pair<uint32_t, uint32_t>> background_picture) {
  FrameUniform u;
  std::memset(&u, 0, sizeof u);
  float W = float(plan.out_size.first), H = float(plan.out_size.second);
  u.out_size[0] = W;
  u.out_size[1] = H;
  u.src_size[0] = float(source_size.first);
  u.src_size[1] = float(source_size.second);
  if (plan.has_screen) put_rect(u.screen, plan.screen);
  put_rect(u.view, plan.view);
  put_rect(u.view_prev, plan.view_prev);

  BackgroundKind kind = BackgroundKind::None;
  float angle = 0;
  if (auto* g = std::get_if<Background::Gradient>(&plan.background.value)) {
    const BuiltinGradient& e = builtin_gradients[g->index % builtin_gradients.size()];
    put_color(u.bg_a, e.a, 1);
    put_color(u.bg_b, e.b, 1);
    if (e.has_mid) put_color(u.bg_c, e.mid, e.mid_position);
    angle = (e.angle_degrees - 90) * 0.017453292f;
    kind = BackgroundKind::Gradient;
  } else if (auto* c = std::get_if<Background::Color>(&plan.background.value)) {
    put_color(u.bg_a, c->rgb, 1);
    put_color(u.bg_b, c->rgb, 1);
    kind = BackgroundKind::Color;
  } else if (std::holds_alternative<Background::Image>(plan.background.value) && background_picture) {
    kind = BackgroundKind::Image;
  }
  if (kind == BackgroundKind::Image) {
    float iw = float(std::max(background_picture->first, 1u));
    float ih = float(std::max(background_picture->second, 1u));
    float s = std::max(W / iw, H / ih);
    u.bg_img[0] = (W - iw * s) / 2;
    u.bg_img[1] = (H - ih * s) / 2;
    u.bg_img[2] = (W + iw * s) / 2;
    u.bg_img[3] = (H + ih * s) / 2;
  } else {
    u.bg_img[2] = 1;
    u.bg_img[3] = 1;
  }

  u.p[0] = plan.radius;
  u.p[1] = plan.shadow;
  u.p[2] = float(int(kind));
  u.p[3] = plan.has_screen ? 1 : 0;

  bool moved = false;
  for (int i = 0; i < 4; ++i)
    moved = moved || std::fabs(plan.view[i] - plan.view_prev[i]) > 0.5f;
  u.q[0] = angle;
  u.q[1] = moved ? 8 : 1;
  size_t hidden = std::min(plan.hidden.size(), max_hidden_areas);
  u.q[2] = float(hidden);
  u.q[3] = std::max(float(source_size.first) / 90.0f, 4.0f);
  for (size_t i = 0; i < hidden; ++i) {
    put_rect(u.redact[i], plan.hidden[i].rect);
    u.kinds[i / 4][i % 4] = plan.hidden[i].kind == RedactionKind::Black ? 1.0f : 0.0f;
  }

  if (plan.window) {
    put_rect(u.win, plan.window->win);
    u.bar[0] = plan.window->bar;
    auto c = window_bar_color(plan.window->frame);
    for (int i = 0; i < 3; ++i)
      u.bar[1 + i] = c[i] / 255.0f;
  } else if (plan.has_screen) {
    put_rect(u.win, plan.screen);
  }

  size_t lights = std::min(plan.highlights.size(), max_highlights);
  for (size_t i = 0; i < lights; ++i) {
    put_rect(u.hl[i], plan.highlights[i].rect);
    u.hla[i] = plan.highlights[i].fade;
  }
  u.hlp[0] = float(lights);
  u.hlp[1] = plan.dim;
  u.hlp[2] = std::max(float(source_size.second) / 150.0f, 2.0f);
  return u;
}

PixelRect intersect(const PixelRect& a, const PixelRect& b) {
  PixelRect r{std::max(a.x0, b.x0), std::max(a.y0, b.y0), std::min(a.x1, b.x1), std::min(a.y1, b.y1)};
  return r.empty() ? PixelRect{} : r;
}

PixelRect unite(const PixelRect& a, const PixelRect& b) {
  if (a.empty()) return b;
  if (b.empty()) return a;
  return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

namespace {

BackgroundKind background_kind(float kind) {
  if (kind < 0.5f) return BackgroundKind::Gradient;
  if (kind < 1.5f) return BackgroundKind::Color;
  if (kind < 2.5f) return BackgroundKind::Image;
  return BackgroundKind::None;
}

bool all_finite(const float* values, int n) {
  return std::all_of(values, values + n, [](float v) { return std::isfinite(v); });
}

// Pixel edges rounded down or up and kept within 0..limit.
int edge_down(float v, int limit) { return int(std::floor(std::clamp(v, 0.0f, float(limit)))); }
int edge_up(float v, int limit) { return int(std::ceil(std::clamp(v, 0.0f, float(limit)))); }

// The whole pixels touching a rectangle grown by `grow`.
PixelRect pixels_around(float x0, float y0, float x1, float y1, float grow, int W, int H) {
  return {edge_down(x0 - grow, W), edge_down(y0 - grow, H), edge_up(x1 + grow, W), edge_up(y1 + grow, H)};
}

// The whole pixels lying within a rectangle.
PixelRect pixels_within(float x0, float y0, float x1, float y1, int W, int H) {
  return {edge_up(x0, W), edge_up(y0, H), edge_down(x1, W), edge_down(y1, H)};
}

// `outer` less `holes`, which lie within it and do not overlap: the cells
// of their edges' grid that no hole covers, joined along each row (one hole
// leaves the bands above and below it and the two beside it).
void add_uncovered(std::vector<FrameDraw>& out, const FrameVariant& variant, const PixelRect& outer,
                   const std::vector<PixelRect>& holes) {
  if (outer.empty()) return;
  std::vector<int> xs{outer.x0, outer.x1}, ys{outer.y0, outer.y1};
  for (const PixelRect& h : holes) {
    if (h.empty()) continue;
    xs.insert(xs.end(), {h.x0, h.x1});
    ys.insert(ys.end(), {h.y0, h.y1});
  }
  for (auto* v : {&xs, &ys}) {
    std::sort(v->begin(), v->end());
    v->erase(std::unique(v->begin(), v->end()), v->end());
  }
  for (size_t k = 0; k + 1 < ys.size(); ++k) {
    std::optional<PixelRect> run;
    for (size_t j = 0; j + 1 < xs.size(); ++j) {
      const PixelRect cell{xs[j], ys[k], xs[j + 1], ys[k + 1]};
      const bool covered = std::any_of(holes.begin(), holes.end(), [&](const PixelRect& h) {
        return !h.empty() && cell.x0 >= h.x0 && cell.x1 <= h.x1 && cell.y0 >= h.y0 && cell.y1 <= h.y1;
      });
      if (!covered && run) {
        run->x1 = cell.x1;
      } else if (!covered) {
        run = cell;
      } else if (run) {
        out.push_back({variant, *run});
        run.reset();
      }
    }
    if (run) out.push_back({variant, *run});
  }
}

// The interior split between the full formula and the plain picture. Each
// sample's source point is affine in the pixel, so the pixels whose points
// may lie in a hidden area or on a highlight's soft edge are known;
// everywhere else the formula is the picture times a constant (one less the
// dimming, which is flat away from the edges).
void add_interior(std::vector<FrameDraw>& out, const FrameVariant& inside, const PixelRect& interior,
                  const FrameUniform& u, int W, int H) {
  if (interior.empty()) return;
  const int lights = inside.highlights;
  const float soft = u.hlp[2];
  const int samples = std::max(inside.blur_samples, 1);
  const bool plain = all_finite(u.view, 4) && all_finite(u.view_prev, 4) && all_finite(u.screen, 4) &&
                     u.view[2] != u.view[0] && u.view[3] != u.view[1] &&
                     (lights == 0 || (std::isfinite(soft) && soft > 0 && all_finite(u.hlp, 4) &&
                                      all_finite(u.hla, 4) && all_finite(&u.hl[0][0], 16)));
  if (!plain) {
    out.push_back({inside, interior});
    return;
  }
  // A source rectangle in output pixels through view V: all pixels touching
  // it grown by a pixel (`outward`), or only those well within it.
  auto mapped_in = [&](const float* V, float x0, float y0, float x1, float y1, bool outward, bool* ok) {
    auto to_x = [&](float x) {
      return u.screen[0] + (x - V[0]) / (V[2] - V[0]) * (u.screen[2] - u.screen[0]);
    };
    auto to_y = [&](float y) {
      return u.screen[1] + (y - V[1]) / (V[3] - V[1]) * (u.screen[3] - u.screen[1]);
    };
    float a = to_x(x0), b = to_x(x1), c = to_y(y0), d = to_y(y1);
    if (!std::isfinite(a) || !std::isfinite(b) || !std::isfinite(c) || !std::isfinite(d)) *ok = false;
    if (!*ok) return PixelRect{};
    if (outward)
      return intersect(pixels_around(std::min(a, b), std::min(c, d), std::max(a, b), std::max(c, d), 1, W, H),
                       interior);
    return intersect(
        pixels_within(std::min(a, b) + 1, std::min(c, d) + 1, std::max(a, b) - 1, std::max(c, d) - 1, W, H),
        interior);
  };
  auto mapped = [&](float x0, float y0, float x1, float y1, bool outward, bool* ok) {
    return mapped_in(u.view, x0, y0, x1, y1, outward, ok);
  };
  bool ok = true;
  // A hidden area as any of the samples' views sees it.
  std::vector<PixelRect> hidden;
  for (int i = 0; i < inside.hidden_areas; ++i) {
    const float* r = u.redact[i];
    PixelRect c;
    for (int k = 0; k < samples; ++k) {
      const float f = samples == 1 ? 0.0f : float(k) / float(samples - 1);
      float V[4];
      for (int e = 0; e < 4; ++e)
        V[e] = u.view[e] + (u.view_prev[e] - u.view[e]) * f;
      c = unite(c, mapped_in(V, r[0], r[1], r[2], r[3], true, &ok));
    }
    if (!c.empty()) hidden.push_back(c);
  }
  // Beyond a highlight grown by 2 soft it is unlit; within it shrunk by
  // soft fully lit (its rounded corners have radius soft there).
  std::vector<PixelRect> reach(static_cast<size_t>(lights)), lit(static_cast<size_t>(lights));
  for (int i = 0; i < lights; ++i) {
    const float* h = u.hl[i];
    reach[i] = mapped(h[0] - 2 * soft, h[1] - 2 * soft, h[2] + 2 * soft, h[3] + 2 * soft, true, &ok);
    lit[i] = mapped(h[0] + soft, h[1] + soft, h[2] - soft, h[3] - soft, false, &ok);
  }
  if (!ok) {
    out.push_back({inside, interior});
    return;
  }
  std::vector<int> xs{interior.x0, interior.x1}, ys{interior.y0, interior.y1};
  auto add_edges = [&](const PixelRect& r) {
    if (r.empty()) return;
    xs.insert(xs.end(), {r.x0, r.x1});
    ys.insert(ys.end(), {r.y0, r.y1});
  };
  for (const PixelRect& r : hidden)
    add_edges(r);
  for (int i = 0; i < lights; ++i) {
    add_edges(reach[i]);
    add_edges(lit[i]);
  }
  for (auto* v : {&xs, &ys}) {
    std::sort(v->begin(), v->end());
    v->erase(std::unique(v->begin(), v->end()), v->end());
  }
  if ((xs.size() - 1) * (ys.size() - 1) > 1024) { // a crowd of areas: not worth splitting
    out.push_back({inside, interior});
    return;
  }
  float any = 0;
  for (int i = 0; i < lights; ++i)
    any = std::max(any, u.hla[i]);
  auto within = [](const PixelRect& cell, const PixelRect& r) {
    return !r.empty() && cell.x0 >= r.x0 && cell.x1 <= r.x1 && cell.y0 >= r.y0 && cell.y1 <= r.y1;
  };
  auto meets = [](const PixelRect& cell, const PixelRect& r) { return !intersect(cell, r).empty(); };
  FrameVariant picture;
  picture.region = FrameRegion::Picture;
  picture.blur_samples = samples;
  for (size_t k = 0; k + 1 < ys.size(); ++k) {
    std::optional<FrameDraw> run; // cells of one kind and factor, left to right
    for (size_t j = 0; j + 1 < xs.size(); ++j) {
      const PixelRect cell{xs[j], ys[k], xs[j + 1], ys[k + 1]};
      bool formula =
          std::any_of(hidden.begin(), hidden.end(), [&](const PixelRect& r) { return meets(cell, r); });
      float brightest = 0; // the largest fade of a highlight lighting the whole cell
      for (int i = 0; i < lights && !formula; ++i) {
        if (within(cell, lit[i]))
          brightest = std::max(brightest, u.hla[i]);
        else if (meets(cell, reach[i]))
          formula = true;
      }
      FrameDraw draw{formula ? inside : picture, cell};
      if (!formula) draw.factor = 1 - u.hlp[1] * std::clamp(any - brightest, 0.0f, 1.0f);
      if (run && run->variant == draw.variant && run->factor == draw.factor) {
        run->area.x1 = cell.x1;
        continue;
      }
      if (run) out.push_back(*run);
      run = draw;
    }
    if (run) out.push_back(*run);
  }
}

} // namespace

BackdropKey backdrop_key(const FrameUniform& u) {
  BackdropKey key{};
  float* k = key.data();
  auto put = [&](const float* v, int n) { k = std::copy(v, v + n, k); };
  put(u.out_size, 2);
  put(u.bg_a, 4);
  put(u.bg_b, 4);
  put(u.bg_c, 4);
  put(u.bg_img, 4);
  put(u.p, 4);
  put(u.q, 1);
  put(u.screen, 4);
  put(u.bar, 4);
  put(u.win, 4);
  return key;
}

std::vector<FrameDraw> frame_draws(const FrameUniform& u, uint32_t width, uint32_t height) {
  const int W = int(width), H = int(height);
  const PixelRect whole{0, 0, W, H};
  std::vector<FrameDraw> draws;

  FrameVariant backdrop;
  backdrop.background = background_kind(u.p[2]);
  backdrop.mid_stop = backdrop.background == BackgroundKind::Gradient && u.bg_c[3] > 0;
  if (!(u.p[3] > 0.5f)) {
    draws.push_back({backdrop, whole});
    return draws;
  }

  FrameVariant rim = backdrop;
  rim.region = FrameRegion::Rim;
  rim.shadow = u.p[1] > 0;
  rim.blur_samples = std::clamp(int(u.q[1]), 1, 16); // 1 or 8 as filled
  rim.hidden_areas = std::clamp(int(u.q[2]), 0, int(max_hidden_areas));
  rim.highlights = u.hlp[0] > 0.5f ? std::clamp(int(u.hlp[0]), 0, int(max_highlights)) : 0;
  const float* win = u.win;
  const float* screen = u.screen;
  if (!all_finite(win, 4) || !all_finite(screen, 4) || !all_finite(u.p, 2) || !all_finite(u.out_size, 2)) {
    draws.push_back({rim, whole}); // nothing to reason about: the whole formula everywhere
    return draws;
  }

  // Coverage is zero from half a pixel outside the window on; one more
  // pixel absorbs rounding.
  PixelRect rim_box = pixels_around(win[0], win[1], win[2], win[3], 1, W, H);
  // The shadow is zero from `blur` outside the dropped window on.
  PixelRect box = rim_box;
  if (rim.shadow) {
    float S = std::min(u.out_size[0], u.out_size[1]);
    float blur = 0.04f * S, drop = 0.014f * S;
    box = unite(box, pixels_around(win[0], win[1] + drop, win[2], win[3] + drop, blur + 1, W, H));
  }
  // Coverage is one from half a pixel inside a straight edge on, and at
  // least max(radius, 0.5) inside a corner; there, on the screen, only the
  // recording shows. One more pixel absorbs rounding. The interior is the
  // columns between the corners, full height, and the rows between them on
  // either side.
  const float m = std::max(u.p[0], 0.5f) + 1, e = 1.5f;
  auto on_screen = [&](float x0, float y0, float x1, float y1) {
    return intersect(pixels_within(std::max(x0, screen[0]), std::max(y0, screen[1]), std::min(x1, screen[2]),
                                   std::min(y1, screen[3]), W, H),
                     rim_box);
  };
  const PixelRect middle = on_screen(win[0] + m, win[1] + e, win[2] - m, win[3] - e);
  PixelRect left = on_screen(win[0] + e, win[1] + m, win[2] - e, win[3] - m);
  PixelRect right = left;
  if (!middle.empty()) {
    left.x1 = std::min(left.x1, middle.x0);
    right.x0 = std::max(right.x0, middle.x1);
  } else {
    right = {};
  }
  std::vector<PixelRect> interior;
  for (const PixelRect& r : {middle, left, right})
    if (!r.empty()) interior.push_back(r);

  FrameVariant band = backdrop;
  band.region = FrameRegion::ShadowBand;
  FrameVariant inside;
  inside.region = FrameRegion::Interior;
  inside.blur_samples = rim.blur_samples;
  inside.hidden_areas = rim.hidden_areas;
  inside.highlights = rim.highlights;

  add_uncovered(draws, backdrop, whole, {box});
  if (rim.shadow) add_uncovered(draws, band, box, {rim_box});
  // Rows above the screen's top edge show the bar: nothing to sample there.
  FrameVariant bar = rim;
  bar.screen_rows = false;
  bar.blur_samples = 1;
  bar.hidden_areas = 0;
  bar.highlights = 0;
  int bar_end = edge_down(screen[1] - 1, H);
  std::vector<FrameDraw> rim_parts;
  add_uncovered(rim_parts, rim, rim_box, interior);
  for (const FrameDraw& part : rim_parts) {
    PixelRect above = part.area, below = part.area;
    above.y1 = std::min(above.y1, bar_end);
    below.y0 = std::max(below.y0, bar_end);
    if (!above.empty()) draws.push_back({bar, above});
    if (!below.empty()) draws.push_back({rim, below});
  }
  for (const PixelRect& r : interior)
    add_interior(draws, inside, r, u, W, H);
  return draws;
}

PixelRect source_reach(const FrameUniform& u, const PixelRect& area, uint32_t w, uint32_t h) {
  const PixelRect whole{0, 0, int(w), int(h)};
  float lo[2], hi[2];
  for (int axis = 0; axis < 2; ++axis) {
    const float s0 = u.screen[axis], s1 = u.screen[axis + 2];
    const float p0 = float(axis == 0 ? area.x0 : area.y0) + 0.5f, p1 = float(axis == 0 ? area.x1 : area.y1) - 0.5f;
    const float t0 = std::clamp((p0 - s0) / (s1 - s0), 0.0f, 1.0f), t1 = std::clamp((p1 - s0) / (s1 - s0), 0.0f, 1.0f);
    lo[axis] = INFINITY;
    hi[axis] = -INFINITY;
    for (const float* v : {u.view, u.view_prev})
      for (float t : {t0, t1}) {
        const float x = v[axis] + t * (v[axis + 2] - v[axis]);
        lo[axis] = std::min(lo[axis], x);
        hi[axis] = std::max(hi[axis], x);
      }
  }
  const float grow = (u.q[2] > 0.5f ? u.q[3] : 0.0f) + 2.0f;
  const float all[] = {lo[0], lo[1], hi[0], hi[1], grow};
  if (!std::all_of(std::begin(all), std::end(all), [](float v) { return std::isfinite(v); }) ||
      !(u.screen[2] - u.screen[0] > 0) || !(u.screen[3] - u.screen[1] > 0))
    return whole;
  auto edge = [](float v, uint32_t limit) { return int(std::clamp(v, 0.0f, float(limit))); };
  return intersect({edge(std::floor(lo[0] - grow), w), edge(std::floor(lo[1] - grow), h),
                    edge(std::ceil(hi[0] + grow), w), edge(std::ceil(hi[1] + grow), h)},
                   whole);
}

FlatBlocks find_flat_blocks(const uint8_t* bgra, size_t stride, uint32_t width, uint32_t height,
                            std::optional<PixelRect> region) {
  FlatBlocks b;
  b.width = width;
  b.height = height;
  b.columns = (width + flat_block_size - 1) / flat_block_size;
  b.rows = (height + flat_block_size - 1) / flat_block_size;
  b.flat.assign(size_t(b.columns) * b.rows, 1);
  b.colour.assign(size_t(b.columns) * b.rows, 0);
  if (!bgra) {
    std::fill(b.flat.begin(), b.flat.end(), 0);
    return b;
  }
  // Only the blocks the region touches are looked at; the others are not
  // known to be flat.
  uint32_t bx0 = 0, bx1 = b.columns, by0 = 0, by1 = b.rows;
  if (region) {
    const PixelRect r = intersect(*region, {0, 0, int(width), int(height)});
    bx0 = r.empty() ? 0 : uint32_t(r.x0) / flat_block_size;
    bx1 = r.empty() ? 0 : (uint32_t(r.x1) + flat_block_size - 1) / flat_block_size;
    by0 = r.empty() ? 0 : uint32_t(r.y0) / flat_block_size;
    by1 = r.empty() ? 0 : (uint32_t(r.y1) + flat_block_size - 1) / flat_block_size;
    for (uint32_t by = 0; by < b.rows; ++by)
      for (uint32_t bx = 0; bx < b.columns; ++bx)
        if (by < by0 || by >= by1 || bx < bx0 || bx >= bx1) b.flat[size_t(by) * b.columns + bx] = 0;
  }
  for (uint32_t y = by0 * flat_block_size; y < std::min(height, by1 * flat_block_size); ++y) {
    const uint8_t* row = bgra + size_t(y) * stride;
    const size_t by = y / flat_block_size;
    for (uint32_t bx = bx0; bx < bx1; ++bx) {
      const size_t k = by * b.columns + bx;
      if (!b.flat[k]) continue;
      const uint32_t x0 = bx * flat_block_size, x1 = std::min(x0 + flat_block_size, width);
      if (y % flat_block_size == 0) std::memcpy(&b.colour[k], row + size_t(x0) * 4, 4);
      const uint32_t first = b.colour[k];
      bool same = true;
      uint32_t x = x0;
      // Two texels a word where the block has them.
      const uint64_t pair = uint64_t(first) | uint64_t(first) << 32;
      for (; x + 2 <= x1; x += 2) {
        uint64_t texels;
        std::memcpy(&texels, row + size_t(x) * 4, 8);
        same &= texels == pair;
      }
      for (; x < x1; ++x) {
        uint32_t texel;
        std::memcpy(&texel, row + size_t(x) * 4, 4);
        same &= texel == first;
      }
      if (!same) b.flat[k] = 0;
    }
  }
  return b;
}

PictureSplit split_picture(const FrameUniform& u, const PixelRect& area, const FlatBlocks& blocks) {
  PictureSplit out;
  const float sw = u.screen[2] - u.screen[0], sh = u.screen[3] - u.screen[1];
  const bool usable = !area.empty() && blocks.columns > 0 && blocks.rows > 0 &&
                      float(blocks.width) == u.src_size[0] && float(blocks.height) == u.src_size[1] &&
                      all_finite(u.view, 4) && all_finite(u.view_prev, 4) && all_finite(u.screen, 4) &&
                      sw > 0 && sh > 0;
  if (!usable) {
    if (!area.empty()) out.rest.push_back(area);
    return out;
  }
  // Texels a pixel centre at (x, y) reads through view V: the bilinear pair
  // around its source point, and a quarter texel for the rounding of the
  // interpolated coordinates.
  constexpr float slack = 0.25f;
  auto source_x = [&](const float* V, float x) { return V[0] + (x - u.screen[0]) / sw * (V[2] - V[0]); };
  auto source_y = [&](const float* V, float y) { return V[1] + (y - u.screen[1]) / sh * (V[3] - V[1]); };
  // The blocks the pixel centres from c0 to c1 (at .5) read along one axis,
  // if they are known. Each sample's source point is affine in the pixel and
  // lies between its points through the two views: the ends bound them all.
  struct Blocks {
    uint32_t b0 = 0, b1 = 0;
    bool known = false;
  };
  auto blocks_along = [&](auto&& source, float c0, float c1, uint32_t texels) {
    float lo = INFINITY, hi = -INFINITY;
    for (const float* V : {u.view, u.view_prev})
      for (float c : {c0, c1}) {
        const float v = source(V, c);
        lo = std::min(lo, v);
        hi = std::max(hi, v);
      }
    if (!std::isfinite(lo) || !std::isfinite(hi)) return Blocks{};
    auto texel = [](float v, uint32_t n) { return uint32_t(std::clamp(std::floor(v), 0.0f, float(n - 1))); };
    return Blocks{texel(lo - 0.5f - slack, texels) / flat_block_size,
                  texel(hi + 0.5f + slack, texels) / flat_block_size, true};
  };
  const int T = flat_tile_size;
  // The tiles' columns are the same in every row of tiles.
  std::vector<Blocks> tile_columns;
  for (int x0 = area.x0; x0 < area.x1;) {
    const int x1 = std::min((x0 / T + 1) * T, area.x1);
    tile_columns.push_back(blocks_along(source_x, float(x0) + 0.5f, float(x1) - 0.5f, blocks.width));
    x0 = x1;
  }
  auto tile_is_flat = [&](const Blocks& bx, const Blocks& by) {
    if (!bx.known || !by.known) return false;
    const uint32_t colour = blocks.colour[size_t(by.b0) * blocks.columns + bx.b0];
    for (uint32_t y = by.b0; y <= by.b1; ++y)
      for (uint32_t x = bx.b0; x <= bx.b1; ++x) {
        const size_t k = size_t(y) * blocks.columns + x;
        if (!blocks.flat[k] || blocks.colour[k] != colour) return false;
      }
    return true;
  };
  // Runs of tiles of one kind along each row of tiles, joined with the run
  // of the row above when they line up.
  struct Open {
    PixelRect rect;
    bool flat;
  };
  std::vector<Open> above, row;
  auto close = [&](const Open& o) { (o.flat ? out.flat : out.rest).push_back(o.rect); };
  for (int y0 = area.y0; y0 < area.y1;) {
    const int y1 = std::min((y0 / T + 1) * T, area.y1);
    const Blocks by = blocks_along(source_y, float(y0) + 0.5f, float(y1) - 0.5f, blocks.height);
    row.clear();
    size_t column = 0;
    for (int x0 = area.x0; x0 < area.x1; ++column) {
      const int x1 = std::min((x0 / T + 1) * T, area.x1);
      const bool flat = tile_is_flat(tile_columns[column], by);
      if (!row.empty() && row.back().flat == flat)
        row.back().rect.x1 = x1;
      else
        row.push_back({{x0, y0, x1, y1}, flat});
      x0 = x1;
    }
    // Both rows' runs go left to right: the one above that starts where a
    // run starts is found by walking along.
    size_t j = 0;
    for (Open& r : row) {
      while (j < above.size() && (above[j].rect.empty() || above[j].rect.x0 < r.rect.x0))
        ++j;
      if (j == above.size()) break;
      Open& a = above[j];
      if (a.flat == r.flat && a.rect.x0 == r.rect.x0 && a.rect.x1 == r.rect.x1) {
        r.rect.y0 = a.rect.y0;
        a.rect = {};
      }
    }
    for (const Open& a : above)
      if (!a.rect.empty()) close(a);
    std::swap(above, row);
    y0 = y1;
  }
  for (const Open& a : above)
    if (!a.rect.empty()) close(a);
  return out;
}

} // namespace tavlio::render
