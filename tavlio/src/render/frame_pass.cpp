#include "render/frame_pass.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tavlio::render {

const std::array<BuiltinGradient, 12> builtin_gradients = {{
    {"harbor", false, {0, 0, 0}, 0, 135, {15, 61, 115}, {30, 154, 160}},
    {"dusk", true, {180, 65, 143}, 0.6f, 135, {67, 56, 202}, {238, 122, 99}},
    {"ocean", true, {44, 121, 211}, 0.6f, 135, {23, 42, 107}, {126, 208, 228}},
    {"meadow", false, {0, 0, 0}, 0, 135, {24, 92, 76}, {143, 196, 106}},
    {"ember", false, {0, 0, 0}, 0, 135, {110, 26, 42}, {232, 116, 58}},
    {"graphite", false, {0, 0, 0}, 0, 160, {43, 47, 56}, {18, 20, 25}},
    {"glacier", false, {0, 0, 0}, 0, 160, {227, 237, 249}, {169, 197, 236}},
    {"lilac", false, {0, 0, 0}, 0, 160, {241, 236, 253}, {195, 177, 241}},
    {"sand", false, {0, 0, 0}, 0, 160, {246, 235, 218}, {221, 190, 147}},
    {"peach", false, {0, 0, 0}, 0, 160, {255, 225, 204}, {255, 156, 138}},
    {"ink", false, {0, 0, 0}, 0, 0, {17, 19, 24}, {17, 19, 24}},
    {"paper", false, {0, 0, 0}, 0, 0, {241, 240, 236}, {241, 240, 236}},
}};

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

} // namespace tavlio::render
