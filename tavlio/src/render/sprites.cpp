/*
 * Turns one frame's plan into a flat list of sprite draws, each pairing a shader record with the
 * source of its texture. frame_sprites runs the builders in a fixed order, and each appends to the
 * same vector, backing boxes before the text they carry. Text goes through one path: cut to what
 * can show, made into a key, measured, then placed at its measured size, so the key that is
 * measured must be the key that is drawn. caption_sprites also returns the line on which the key
 * caps stand, so it has to run before key_sprites.
 */
#include "render/sprites.h"

#include <algorithm>
#include <cstring>
#include <cmath>

namespace tavlio::render {
namespace {

struct Rgb {
  uint8_t r, g, b;
};

// Shared by the Color tone's box, the lower third's bar and the ripples, so a change here
// recolours all three.
constexpr Rgb accent{55, 86, 245};
constexpr Rgb white{255, 255, 255};

// Neutral starting record: whole texture, white tint, full alpha, one sample, with mode, radius
// and blur left at zero. The builders override only what differs. b[2] and b[3] carry the frame
// size, while b[0] and b[1] are the blur that only cursor_sprite fills in.
SpriteRecord base_record(float W, float H) {
  SpriteRecord s{};
  s.uv[2] = 1;
  s.uv[3] = 1;
  s.color[0] = s.color[1] = s.color[2] = s.color[3] = 1;
  s.a[1] = 1;
  s.a[3] = 1;
  s.b[2] = W;
  s.b[3] = H;
  return s;
}

// A filled rounded box from (x0, y0) to (x1, y1).
SpriteDraw box(float x0, float y0, float x1, float y1, Rgb c, float colour_alpha, float alpha, float radius,
               float W, float H) {
  SpriteRecord s = base_record(W, H);
  s.rect[0] = x0;
  s.rect[1] = y0;
  s.rect[2] = x1;
  s.rect[3] = y1;
  s.color[0] = c.r / 255.0f;
  s.color[1] = c.g / 255.0f;
  s.color[2] = c.b / 255.0f;
  // Two opacities stay apart: color[3] belongs to the colour itself, such as a tone's 235/255,
  // while a[1] carries the fade of the whole element. Text has no colour opacity here, so passing
  // the same alpha to box and text fades them together.
  s.color[3] = colour_alpha;
  s.a[0] = float(int(SpriteMode::RoundedBox));
  s.a[1] = alpha;
  s.a[2] = radius;
  return {s, WhiteSource{}};
}

// A text picture at its own pixel size with its top-left at (x, y).
SpriteDraw text_at(const TextKey& key, std::pair<uint32_t, uint32_t> size, float x, float y, float alpha,
                   float W, float H) {
  SpriteRecord s = base_record(W, H);
  // The rectangle is exactly the measured size, so the picture is not rescaled. A size measured
  // from a different key would stretch the text.
  s.rect[0] = x;
  s.rect[1] = y;
  s.rect[2] = x + float(size.first);
  s.rect[3] = y + float(size.second);
  s.a[0] = float(int(SpriteMode::Texture));
  s.a[1] = alpha;
  return {s, TextSource{key}};
}

// Whole pixels, at least 6: 45.36 becomes 45 and 2.5 becomes 6.
uint32_t text_size(float value) { return uint32_t(std::max(value, 6.0f)); }

// Leaves the key's outline and background at their defaults. Callers that want them set them
// before measuring, so that the measured size belongs to the finished key.
TextKey key(std::string text, float size, Rgb colour, bool bold, uint8_t align) {
  TextKey k;
  k.text = std::move(text);
  k.size = text_size(size);
  k.color = rgba_bytes(colour.r, colour.g, colour.b);
  k.bold = bold;
  k.align = align;
  return k;
}

// The part of a text that can show in the frame, before it is laid out.
std::string fitting(std::string_view text, float size, float W, float H) {
  // Uses the same floor of 6 as text_size; with a smaller size the estimate would let through more
  // characters than the laid-out text can show.
  return cut_text(text, chars_that_fit(std::max(size, 6.0f), W, H));
}

// `secondary` colours the smaller second line, and `box_opacity` becomes the box's colour opacity,
// separate from the overlay's fade.
struct Tone {
  Rgb text, secondary, box;
  float box_opacity;
};

Tone tone_colours(TextTone tone) {
  switch (tone) {
  case TextTone::Dark:
    return {{255, 255, 255}, {200, 204, 212}, {21, 23, 28}, 235 / 255.0f};
  case TextTone::Color:
    return {{255, 255, 255}, {225, 230, 255}, accent, 1};
  case TextTone::Light:
    // Light leaves the switch and shares the return below with any value that matches no case, so
    // the function always yields a tone.
    break;
  }
  return {{21, 23, 28}, {79, 85, 98}, {255, 255, 255}, 245 / 255.0f};
}

// Centres a box on the overlay's position and stacks the main text over an optional second line at
// 0.45 of its size. A blank second line leaves `sm` at zero, so it adds neither width nor height.
void title_sprites(const TextOverlay& t, float u, float W, float H, const TextMeasure& measure,
                   std::vector<SpriteDraw>& out) {
  Tone tone = tone_colours(t.tone);
  float S = t.size;
  TextKey main = key(wrap_lines(fitting(t.text, S, W, H), 28), S, tone.text, true, 1);
  auto m = measure(main);
  std::optional<TextKey> sub;
  std::pair<uint32_t, uint32_t> sm{0, 0};
  if (!brennik_core::is_blank(t.sub)) {
    sub = key(wrap_lines(fitting(t.sub, 0.45f * S, W, H), 48), 0.45f * S, tone.secondary, false, 1);
    sm = measure(*sub);
  }
  float wt = float(std::max(m.first, sm.first)), ht = float(m.second + sm.second);
  // The padding is shared by both sides: with S = 100 the box is 140 wider and 90 taller than the
  // text, and the main text starts 45 below the top.
  float bw = wt + 1.4f * S, bh = ht + 0.9f * S;
  float x0 = t.pos.first - bw / 2, y0 = t.pos.second - bh / 2;
  out.push_back(box(x0, y0, x0 + bw, y0 + bh, tone.box, tone.box_opacity, t.alpha, 16 * u, W, H));
  float main_top = y0 + 0.45f * S;
  out.push_back(text_at(main, m, t.pos.first - m.first / 2.0f, main_top, t.alpha, W, H));
  if (sub)
    out.push_back(text_at(*sub, sm, t.pos.first - sm.first / 2.0f, main_top + m.second, t.alpha, W, H));
}

// Here the position is the box's bottom left corner, so the box grows up and to the right as the
// text gets larger. Lines are not wrapped, unlike in the title and label styles.
void lower_sprites(const TextOverlay& t, float u, float W, float H, const TextMeasure& measure,
                   std::vector<SpriteDraw>& out) {
  Tone tone = tone_colours(t.tone);
  float S = t.size;
  TextKey main = key(fitting(t.text, S, W, H), S, tone.text, true, 0);
  auto m = measure(main);
  std::optional<TextKey> sub;
  std::pair<uint32_t, uint32_t> sm{0, 0};
  if (!brennik_core::is_blank(t.sub)) {
    sub = key(fitting(t.sub, 0.76f * S, W, H), 0.76f * S, tone.secondary, false, 0);
    sm = measure(*sub);
  }
  float aw = std::max(0.14f * S, 2.0f), px = 0.55f * S, py = 0.4f * S;
  float wt = float(std::max(m.first, sm.first)), ht = float(m.second + sm.second);
  float x0 = t.pos.first, y1 = t.pos.second;
  // The 2 * px is spent as 0.6 before the bar, 0.7 between bar and text, and the remaining 0.7
  // after the widest line. Changing one of those shares below shifts the right margin.
  float y0 = y1 - (ht + 2 * py), x1 = x0 + aw + 2 * px + wt;
  out.push_back(box(x0, y0, x1, y1, tone.box, tone.box_opacity, t.alpha, 10 * u, W, H));
  float ax0 = x0 + 0.6f * px;
  // In the Color tone the box is already the accent colour, so an accent bar would vanish into it;
  // the text colour is used instead.
  Rgb bar = t.tone == TextTone::Color ? tone.text : accent;
  out.push_back(box(ax0, y0 + py, ax0 + aw, y1 - py, bar, 1, t.alpha, aw / 2, W, H));
  float tx = ax0 + aw + 0.7f * px;
  out.push_back(text_at(main, m, tx, y0 + py, t.alpha, W, H));
  if (sub) out.push_back(text_at(*sub, sm, tx, y0 + py + m.second, t.alpha, W, H));
}

void label_sprites(const TextOverlay& t, float u, float W, float H, const TextMeasure& measure,
                   std::vector<SpriteDraw>& out) {
  Tone tone = tone_colours(t.tone);
  float S = t.size;
  // Each part cut before they are joined, so a huge text is never copied.
  std::string text = fitting(t.text, S, W, H);
  // The joined text is cut again because each part was allowed a full frame's worth on its own.
  if (!brennik_core::is_blank(t.sub)) text = fitting(text + "\n" + fitting(t.sub, S, W, H), S, W, H);
  TextKey k = key(wrap_lines(text, 40), S, tone.text, true, 0);
  auto m = measure(k);
  float bw = m.first + 1.1f * S, bh = m.second + 0.6f * S;
  // Keeps the box inside the frame. The inner max matters when the box is wider than the frame: W
  // - bw is then negative, and the box is pinned to the left edge instead of starting outside it.
  // The next line does the same vertically.
  float x0 = std::min(std::max(t.pos.first - bw / 2, 0.0f), std::max(W - bw, 0.0f));
  float y0 = std::min(std::max(t.pos.second - bh / 2, 0.0f), std::max(H - bh, 0.0f));
  if (t.pointer) {
    // The stem hangs off the clamped box, not the original position, so it stays attached when the
    // box is pushed inwards. At u = 1 it is 2 wide and 20 tall, over a faint black strip 4 wide
    // that shows as a 1 pixel edge on each side.
    float pw = std::max(u, 0.5f), cx = x0 + 18 * u;
    out.push_back(box(cx - pw - u, y0 - 20 * u, cx + pw + u, y0, {0, 0, 0}, 20 / 255.0f, t.alpha, 0, W, H));
    out.push_back(box(cx - pw, y0 - 20 * u, cx + pw, y0, tone.box, tone.box_opacity, t.alpha, 0, W, H));
  }
  out.push_back(box(x0, y0, x0 + bw, y0 + bh, tone.box, tone.box_opacity, t.alpha, 9 * u, W, H));
  out.push_back(text_at(k, m, x0 + 0.55f * S, y0 + 0.3f * S, t.alpha, W, H));
}

} // namespace

void window_sprites(const WindowBox& window, float W, float H, const TextMeasure& measure,
                    std::vector<SpriteDraw>& out) {
  const Rect& win = window.win;
  float h = window.bar;
  bool browser = window.frame == WindowFrame::Browser || window.frame == WindowFrame::BrowserDark;
  // A browser bar holds two rows, so the buttons are sized and centred within its upper half;
  // other frames give them the full height. With h = 80, s is 40, the radius 7.6 and the first
  // centre 24 from the left edge.
  float s = browser ? h / 2 : h;
  float r = 0.19f * s;
  const Rgb buttons[3] = {{255, 95, 87}, {254, 188, 46}, {40, 200, 64}};
  for (int i = 0; i < 3; ++i) {
    float cx = win[0] + 0.6f * s + i * 3.3f * r, cy = win[1] + 0.5f * s;
    out.push_back(box(cx - r, cy - r, cx + r, cy + r, buttons[i], 1, 1, r, W, H));
  }
  if (!browser) return;
  bool dark = window.frame == WindowFrame::BrowserDark;
  // The address field is centred at 0.7 of the bar, below the buttons. For h = 80 it is 27.2 tall
  // and runs from 42.4 to 69.6; its radius of 0.17 * h is half that height, which gives round
  // ends.
  float fh = 0.34f * h, fx0 = win[0] + 0.6f * h, fx1 = win[2] - 0.6f * h;
  float fy0 = win[1] + 0.7f * h - fh / 2;
  out.push_back(box(fx0, fy0, fx1, fy0 + fh, dark ? Rgb{32, 33, 36} : white, 1, 1, 0.17f * h, W, H));
  std::string_view url = brennik_core::trim_white_space(window.url);
  TextKey k = key(url.empty() ? std::string("example.com") : fitting(url, 0.58f * fh, W, fh), 0.58f * fh,
                  dark ? Rgb{190, 190, 196} : Rgb{90, 90, 96}, false, 0);
  auto m = measure(k);
  out.push_back(text_at(k, m, fx0 + 0.6f * fh, fy0 + (fh - float(m.second)) / 2, 1, W, H));
}

// Fills the camera rectangle without distortion by trimming the source crop around its centre, on
// whichever axis has too much picture.
void camera_sprites(const CamDraw& camera, std::pair<uint32_t, uint32_t> camera_size, float W, float H,
                    std::vector<SpriteDraw>& out) {
  const Rect& rect = camera.rect;
  float L = camera.uv[0], T = camera.uv[1], R = camera.uv[2], B = camera.uv[3];
  // The floor keeps an empty or reversed crop from giving a zero or negative size in the aspect
  // ratio below.
  float cx = std::max(R - L, 0.01f), cy = std::max(B - T, 0.01f);
  float rw = rect[2] - rect[0], rh = rect[3] - rect[1];
  float ab = rw / rh;
  float ac = (cx * float(camera_size.first)) / (cy * float(camera_size.second));
  // The source is wider than the box, so its sides are trimmed. A full 1280x720 picture in a
  // square box has ac = 1.778 and ab = 1, so half is 0.28125 and u runs from 0.21875 to 0.78125.
  if (ac > ab) {
    float mid = (L + R) / 2, half = cx * (ab / ac) / 2;
    L = mid - half;
    R = mid + half;
  } else {
    float mid = (T + B) / 2, half = cy * (ac / ab) / 2;
    T = mid - half;
    B = mid + half;
  }
  // Swapping the edges flips the picture. It comes after the trim, which needs R - L to be
  // positive.
  if (camera.mirror) std::swap(L, R);
  // A white border, 3 pixels at a short side of 1080, is drawn as a larger box underneath. It is
  // left out when the camera covers at least 98% of the frame both ways. Adding d to the radius
  // keeps the two corner curves concentric.
  if (rw < 0.98f * W || rh < 0.98f * H) {
    float d = 3 * std::min(W, H) / 1080;
    out.push_back(
        box(rect[0] - d, rect[1] - d, rect[2] + d, rect[3] + d, white, 1, 1, camera.radius + d, W, H));
  }
  SpriteRecord s = base_record(W, H);
  std::copy(rect.begin(), rect.end(), s.rect);
  s.uv[0] = L;
  s.uv[1] = T;
  s.uv[2] = R;
  s.uv[3] = B;
  s.a[0] = float(int(SpriteMode::MaskedTexture));
  s.a[2] = camera.radius;
  out.push_back({s, CameraSource{}});
}

void ripple_sprites(std::span<const Ripple> ripples, float W, float H, std::vector<SpriteDraw>& out) {
  for (const Ripple& r : ripples) {
    SpriteDraw d = box(r.pos.first - r.radius, r.pos.second - r.radius, r.pos.first + r.radius,
                       r.pos.second + r.radius, accent, 0.55f, r.alpha, 0, W, H);
    // Only the mode differs from a box; the rectangle is the square around the ripple's circle.
    d.record.a[0] = float(int(SpriteMode::Ripple));
    out.push_back(d);
  }
}

void cursor_sprite(const CursorDraw& cursor, const CursorSprite& picture, float W, float H,
                   std::vector<SpriteDraw>& out) {
  SpriteRecord s = base_record(W, H);
  // Puts the hotspot, not the picture's corner, on the cursor position. The hotspot is in picture
  // pixels, so it is scaled like the width and height.
  s.rect[0] = cursor.pos.first - picture.hotspot.first * cursor.size;
  s.rect[1] = cursor.pos.second - picture.hotspot.second * cursor.size;
  s.rect[2] = s.rect[0] + float(picture.width) * cursor.size;
  s.rect[3] = s.rect[1] + float(picture.height) * cursor.size;
  s.a[0] = float(int(SpriteMode::Texture));
  s.a[1] = cursor.alpha;
  s.b[0] = cursor.blur.first;
  s.b[1] = cursor.blur.second;
  // A blur of length 1 or less is drawn with a single sample: (1, 0) gives 1, (3, 4) has length 5
  // and gives 10.
  s.a[3] = std::hypot(cursor.blur.first, cursor.blur.second) > 1 ? 10 : 1;
  out.push_back({s, picture.source});
}

void text_overlay_sprites(std::span<const TextOverlay> texts, float W, float H, const TextMeasure& measure,
                          std::vector<SpriteDraw>& out) {
  // Layout unit: 1 when the short side is 1080, two thirds at 720. It scales radii and the
  // pointer, while text sizes come from the overlay as they are.
  float u = std::min(W, H) / 1080;
  for (const TextOverlay& t : texts) {
    switch (t.style) {
    case TextStyle::Title:
      title_sprites(t, u, W, H, measure, out);
      break;
    case TextStyle::Lower:
      lower_sprites(t, u, W, H, measure, out);
      break;
    case TextStyle::Label:
      label_sprites(t, u, W, H, measure, out);
      break;
    }
  }
}

// Draws the caption in one of three styles and returns the bottom line for the key caps. The
// margins are taken from the recording's rectangle when there is one, otherwise from the frame: at
// 1920x1080 without a screen the lines are 48.6 and 1031.4.
float caption_sprites(const FramePlan& plan, const TextMeasure& measure, std::vector<SpriteDraw>& out) {
  float W = float(std::max(plan.out_size.first, 1u)), H = float(std::max(plan.out_size.second, 1u));
  float short_side = std::min(W, H), u = short_side / 1080;
  float m = 0.045f * short_side;
  float top_line = m, bottom_line = H - m;
  if (plan.has_screen) {
    top_line = plan.screen[1] + m;
    bottom_line = plan.screen[3] - m;
  }
  float region_width = plan.has_screen ? plan.screen[2] - plan.screen[0] : W;
  if (!plan.caption) return bottom_line;
  const CaptionLook& look = plan.caption_look;
  float k = std::clamp(look.size, 0.5f, 2.0f);
  // std::clamp hands a NaN back unchanged, so it needs its own fallback.
  if (std::isnan(look.size)) k = 1;
  float ix = 14 * u * k, iy = 8 * u * k;
  const Rgb caption_box{12, 14, 18};
  float caption_top = 0;

  if (look.style == CaptionStyle::Clean) {
    float size = 0.042f * short_side * k;
    TextKey tk = key(wrap_lines(fitting(*plan.caption, size, W, H), 46), size, white, true, 1);
    tk.outline = uint32_t(std::max(0.08f * size, 1.0f));
    auto sz = measure(tk);
    float y = look.top ? top_line : bottom_line - float(sz.second);
    out.push_back(text_at(tk, sz, (W - float(sz.first)) / 2, y, 1, W, H));
    // Also the boxed fallback for a word style that arrives without words. (placeholder)
    caption_top = y;
  } else if (look.style == CaptionStyle::Boxed || plan.caption_words.empty()) {
    const float size = 0.04f * short_side * k;
    TextKey tk = key(wrap_lines(fitting(*plan.caption, size, W, H), 46), size, white, true, 1);
    auto sz = measure(tk);
    float bw = float(sz.first) + 2 * ix, bh = float(sz.second) + 2 * iy;
    float x = (W - bw) / 2, y = look.top ? top_line : bottom_line - bh;
    out.push_back(box(x, y, x + bw, y + bh, caption_box, 1, 0.78f, iy, W, H));
    out.push_back(text_at(tk, sz, x + ix, y + iy, 1, W, H));
    caption_top = y;
  } else {
    // Word by word style: words are wrapped greedily into lines by measured width, then the box is
    // sized from the lines, so nothing can be pushed until every word is placed.
    float size = 0.042f * short_side * k, gap = 0.28f * size, max_width = 0.8f * region_width;
    struct Placed {
      TextKey key;
      std::pair<uint32_t, uint32_t> size;
    };
    struct Line {
      std::vector<Placed> words;
      float width = 0, height = 0;
    };
    std::vector<Line> lines(1);
    // Each word is a picture of its own: only as many as can show.
    size_t room = chars_that_fit(size, region_width, H);
    for (const CaptionWord& w : plan.caption_words) {
      if (room == 0) break;
      TextKey tk = key(cut_text(w.text, room), size, w.current ? Rgb{17, 17, 17} : white, true, 0);
      // An empty word still costs 1, so a long run of them also uses up the room. The min keeps
      // the unsigned count from wrapping below zero.
      room -= std::min(room, std::max<size_t>(tk.text.size(), 1));
      if (w.current) tk.background = rgba_bytes(255, 216, 77);
      auto sz = measure(tk);
      Line* line = &lines.back();
      // An empty line accepts a word of any width, so an overlong word gets a line to itself
      // instead of leaving a blank one. With a limit of 1536 and a gap of 12.7, a line of 1400
      // cannot take a word of 130, as that makes 1542.7.
      if (line->width > 0 && line->width + gap + float(sz.first) > max_width) {
        lines.emplace_back();
        // Fetched again because growing the vector may move the lines and leave the old pointer
        // dangling.
        line = &lines.back();
      }
      if (!line->words.empty()) line->width += gap;
      line->width += float(sz.first);
      line->height = std::max(line->height, float(sz.second));
      line->words.push_back({std::move(tk), sz});
    }
    float widest = 0, total = 0;
    for (const Line& l : lines) {
      widest = std::max(widest, l.width);
      total += l.height;
    }
    float bw = widest + 2 * ix, bh = total + 2 * iy;
    float x = (W - bw) / 2, y = look.top ? top_line : bottom_line - bh;
    out.push_back(box(x, y, x + bw, y + bh, caption_box, 1, 0.7f, iy, W, H));
    float line_top = y + iy;
    for (const Line& l : lines) {
      float wx = (W - l.width) / 2;
      for (const Placed& p : l.words) {
        out.push_back(text_at(p.key, p.size, wx, line_top + (l.height - float(p.size.second)) / 2, 1, W, H));
        wx += float(p.size.first) + gap;
      }
      line_top += l.height;
    }
    caption_top = y;
  }
  // A caption at the bottom pushes the key caps above it; one at the top leaves them the normal
  // bottom line.
  return look.top ? bottom_line : caption_top - 0.4f * m;
}

void key_sprites(const KeyLabel& keys, float bottom_line, float W, float H, const TextMeasure& measure,
                 std::vector<SpriteDraw>& out) {
  float u = std::min(W, H) / 1080, K = 42 * u, a = keys.alpha;
  std::vector<std::pair<TextKey, std::pair<uint32_t, uint32_t>>> parts;
  // Caps are at least K wide: more than fit across cannot show.
  const std::string shown = fitting(keys.text, 0.47f * K, W, K);
  // Bounds the number of measured parts: at 1920x1080, K is 42 and the limit is 45 + 1 = 46.
  const size_t most_parts = size_t(std::max(W, 0.0f) / std::max(K, 1.0f)) + 1;
  std::string_view rest = shown;
  while (parts.size() < most_parts) {
    size_t plus = rest.find('+');
    std::string_view part = rest.substr(0, plus);
    // Text between two plus signs may be empty and then gets no cap; "Ctrl+Shift+K" gives three.
    if (!part.empty()) {
      TextKey tk = key(std::string(part), 0.47f * K, white, true, 0);
      auto sz = measure(tk);
      parts.push_back({std::move(tk), sz});
    }
    if (plus == std::string_view::npos) break;
    rest.remove_prefix(plus + 1);
  }
  // Must come before the gap sum, where size() - 1 would wrap around for an empty list.
  if (parts.empty()) return;
  float gap = 8.4f * u, total = gap * float(parts.size() - 1);
  std::vector<float> widths;
  for (const auto& p : parts) {
    // Short labels get a square cap: a text 10 wide at u = 1 would need 35.2 and is raised to 42,
    // while one 60 wide gets 85.2.
    widths.push_back(std::max(float(p.second.first) + 25.2f * u, K));
    total += widths.back();
  }
  float x = (W - total) / 2, top = bottom_line - K;
  for (size_t i = 0; i < parts.size(); ++i) {
    float cw = widths[i];
    out.push_back(box(x, top, x + cw, bottom_line, {17, 19, 24}, 1, 0.82f * a, 11.2f * u, W, H));
    out.push_back(box(x, bottom_line - 2 * u, x + cw, bottom_line, white, 1, 0.12f * a, 0, W, H));
    const auto& [tk, sz] = parts[i];
    out.push_back(text_at(tk, sz, x + (cw - float(sz.first)) / 2, top + (K - float(sz.second)) / 2, a, W, H));
    x += cw + gap;
  }
}

// The order of calls is the stacking order, from window decoration up to key caps. Camera and
// cursor are skipped when the inputs lack their size or picture lookup.
std::vector<SpriteDraw> frame_sprites(const FramePlan& plan, const SpriteInputs& inputs) {
  float W = float(std::max(plan.out_size.first, 1u)), H = float(std::max(plan.out_size.second, 1u));
  std::vector<SpriteDraw> out;
  if (plan.window) window_sprites(*plan.window, W, H, inputs.measure, out);
  if (plan.camera && inputs.camera) camera_sprites(*plan.camera, *inputs.camera, W, H, out);
  ripple_sprites(plan.ripples, W, H, out);
  if (plan.cursor && inputs.cursor) cursor_sprite(*plan.cursor, inputs.cursor(*plan.cursor), W, H, out);
  text_overlay_sprites(plan.texts, W, H, inputs.measure, out);
  // Called even without a caption, since it still supplies the line for the key caps.
  float key_line = caption_sprites(plan, inputs.measure, out);
  if (plan.keys) key_sprites(*plan.keys, key_line, W, H, inputs.measure, out);
  // Cuts from the end, so the sprites added last are the first to go.
  if (out.size() > max_sprites) out.resize(max_sprites);
  return out;
}

// Order counts: the same sprites in another sequence compare as different.
bool same_sprites(const std::vector<SpriteDraw>& a, const std::vector<SpriteDraw>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    // Bytewise on purpose: records that differ only in
    // padding or in the sign of a zero merely cost a redraw.
    // NOLINTNEXTLINE(bugprone-suspicious-memory-comparison)
    if (std::memcmp(&a[i].record, &b[i].record, sizeof(SpriteRecord)) != 0 || !(a[i].source == b[i].source))
      return false;
  return true;
}

// Picks the cursor picture: the recorded image if `recorded` confirms its index, otherwise a drawn
// shape. A missing image, Hidden and Other all become the arrow, so a caller that wants no cursor
// must leave it out of the plan.
CursorChoice cursor_choice(const CursorDraw& cursor, const std::function<bool(uint32_t)>& recorded) {
  if (auto* image = std::get_if<CursorShape::Image>(&cursor.shape.value)) {
    if (recorded(image->index)) return RecordedSource{image->index};
    return ShapeSource{CursorKind::Arrow};
  }
  CursorKind kind = std::get<CursorShape::Kind>(cursor.shape.value).kind;
  if (kind == CursorKind::Hidden || kind == CursorKind::Other) kind = CursorKind::Arrow;
  return ShapeSource{kind};
}

} // namespace tavlio::render
