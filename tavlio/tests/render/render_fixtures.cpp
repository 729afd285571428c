/*
 * Builds the input pictures and plans for the compositor tests, draws them and judges the result.
 * Pictures are tightly packed BGRA vectors whose height is worked out from their size, and the
 * painting helpers change them in place. A plan goes through draw, which renders, starts a
 * readback and finishes it, giving a Frame that tests probe by pixel or pass to expect_reference.
 * PNG work uses RGBA, so frames are converted on the way to the encoder and to the comparison.
 */
#include "render_fixtures.h"

#include "codec.h"
#include "testenv.h"
#include "text.h"

#include <cmath>
#include <cstdlib>
#include <gtest/gtest.h>

namespace render_test {

// x and y must lie inside the frame; nothing checks them. In an 80 px wide frame (2, 2) starts at
// byte 648 and returns bytes 650, 649, 648.
std::array<int, 3> Frame::rgb(int x, int y) const {
  size_t i = (size_t(y) * width + size_t(x)) * 4;
  return {bgra[i + 2], bgra[i + 1], bgra[i]};
}

std::vector<uint8_t> solid_bgra(uint32_t w, uint32_t h, std::array<uint8_t, 3> rgb) {
  std::vector<uint8_t> out(size_t(w) * h * 4);
  for (size_t i = 0; i < out.size(); i += 4) {
    out[i] = rgb[2];
    out[i + 1] = rgb[1];
    out[i + 2] = rgb[0];
    out[i + 3] = 255;
  }
  return out;
}

std::vector<uint8_t> checker_bgra(uint32_t w, uint32_t h) {
  std::vector<uint8_t> out(size_t(w) * h * 4);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      // Even sums are black, so a block with an even side averages 127.5, the grey a mosaic over
      // it should show.
      uint8_t v = (x + y) % 2 ? 255 : 0;
      size_t i = (size_t(y) * w + x) * 4;
      out[i] = out[i + 1] = out[i + 2] = v;
      out[i + 3] = 255;
    }
  return out;
}

namespace {

// Paints x0..x1 and y0..y1 without the end pixels, clipped to the picture, so callers may
// overshoot. Alpha keeps its old value, and w must not be 0.
void fill(std::vector<uint8_t>& px, uint32_t w, int x0, int y0, int x1, int y1, std::array<uint8_t, 3> c) {
  uint32_t h = uint32_t(px.size() / 4 / w);
  for (int y = std::max(y0, 0); y < std::min(y1, int(h)); ++y)
    for (int x = std::max(x0, 0); x < std::min(x1, int(w)); ++x) {
      size_t i = (size_t(y) * w + x) * 4;
      px[i] = c[2];
      px[i + 1] = c[1];
      px[i + 2] = c[0];
    }
}

void text(std::vector<uint8_t>& px, uint32_t w, int x0, int y0, const std::string& s, float size,
          std::array<uint8_t, 3> c, bool bold = false) {
  brennik_core::TextSpec spec;
  spec.text = s;
  spec.size = size;
  spec.color = {c[0], c[1], c[2], 255};
  spec.bold = bold;
  auto image = brennik_core::render_text(spec);
  // Text that cannot be rendered is skipped without failing the test.
  if (!image) return;
  uint32_t h = uint32_t(px.size() / 4 / w);
  for (uint32_t y = 0; y < image->height; ++y)
    for (uint32_t x = 0; x < image->width; ++x) {
      int ox = x0 + int(x), oy = y0 + int(y);
      // Checked while still signed: a negative offset cast to size_t would become a huge index.
      if (ox < 0 || oy < 0 || ox >= int(w) || oy >= int(h)) continue;
      const uint8_t* s4 = &image->rgba[(size_t(y) * image->width + x) * 4];
      uint8_t* d = &px[(size_t(oy) * w + ox) * 4];
      // Blends over what is already there, so backgrounds must be filled first. At alpha 128, 40
      // over 250 gives 124.5 + 20.1, cut to 144.
      float a = s4[3] / 255.0f;
      d[0] = uint8_t(d[0] * (1 - a) + s4[2] * a);
      d[1] = uint8_t(d[1] * (1 - a) + s4[1] * a);
      d[2] = uint8_t(d[2] * (1 - a) + s4[0] * a);
    }
}

} // namespace

std::vector<uint8_t> desktop_bgra(uint32_t w, uint32_t h) {
  std::vector<uint8_t> px = solid_bgra(w, h, {250, 250, 252});
  // Both axes scale with the height alone. K cuts to whole pixels, so thin lines can vanish: at h
  // = 100, K(48) and K(49) are both 6 and the toolbar's divider is empty.
  float k = h / 720.0f;
  auto K = [k](float v) { return int(v * k); };
  fill(px, w, 0, 0, w, K(48), {243, 244, 247});
  fill(px, w, 0, K(48), w, K(49), {222, 224, 230});
  fill(px, w, 0, K(49), K(220), h, {237, 239, 244});
  fill(px, w, K(220), K(49), K(221), h, {222, 224, 230});
  text(px, w, K(20), K(14), "Projects", 18 * k, {40, 44, 52}, true);
  const char* items[] = {"Overview", "Release plan", "Design review", "Budget 2026", "Team notes"};
  for (int i = 0; i < 5; ++i) {
    if (i == 1) fill(px, w, K(10), K(70 + 40 * i), K(210), K(102 + 40 * i), {219, 228, 255});
    text(px, w, K(26), K(76 + 40 * i), items[i], 15 * k,
         i == 1 ? std::array<uint8_t, 3>{40, 70, 200} : std::array<uint8_t, 3>{70, 74, 84});
  }
  text(px, w, K(250), K(80), "Release plan", 30 * k, {25, 28, 36}, true);
  text(px, w, K(250), K(125), "Milestones for the spring release and who owns them.", 15 * k,
       {100, 104, 114});
  const std::array<uint8_t, 3> chips[] = {{86, 120, 245}, {46, 180, 120}, {245, 160, 50}};
  const char* rows[] = {"Editor timeline polish", "Export presets", "Caption styles", "Camera layouts",
                        "Cursor smoothing"};
  for (int i = 0; i < 5; ++i) {
    int y = K(175 + 62 * i);
    fill(px, w, K(250), y, int(w) - K(30), y + K(50), {255, 255, 255});
    fill(px, w, K(250), y + K(50), int(w) - K(30), y + K(51), {228, 230, 236});
    // The bar further right uses the next colour, so the two marks of a row always differ.
    fill(px, w, K(266), y + K(17), K(282), y + K(33), chips[i % 3]);
    text(px, w, K(298), y + K(14), rows[i], 16 * k, {40, 44, 52});
    fill(px, w, int(w) - K(200), y + K(18), int(w) - K(200) + K(40 + 25 * i), y + K(32), chips[(i + 1) % 3]);
  }
  return px;
}

FramePlan plain_plan(uint32_t out_w, uint32_t out_h, uint32_t src_w, uint32_t src_h, Rect screen) {
  FramePlan plan;
  plan.out_size = {out_w, out_h};
  plan.background.value = Background::Color{{40, 80, 120}};
  plan.view = {0, 0, float(src_w), float(src_h)};
  // Equal views mean no motion blur unless a test changes one of them.
  plan.view_prev = plan.view;
  plan.has_screen = true;
  plan.screen = screen;
  plan.source_size = {src_w, src_h};
  return plan;
}

Frame draw(Renderer& renderer, const FramePlan& plan) {
  Frame frame;
  auto status = renderer.render(plan);
  // EXPECT with an explicit return, because ASSERT only works in functions returning void. A
  // failed render or start gives back an empty frame.
  EXPECT_TRUE(status.has_value()) << status.error().line();
  if (!status) return frame;
  auto slot = renderer.start_readback();
  EXPECT_TRUE(slot.has_value()) << slot.error().line();
  if (!slot) return frame;
  auto done = renderer.finish_readback(*slot, frame.bgra);
  EXPECT_TRUE(done.has_value()) << done.error().line();
  // Taken from the target, not the plan: a 0 x 0 plan yields a 1 x 1 frame.
  frame.width = renderer.output()->width();
  frame.height = renderer.output()->height();
  return frame;
}

namespace {

brennik_core::Image to_image(const Frame& frame) {
  brennik_core::Image image;
  image.width = frame.width;
  image.height = frame.height;
  image.rgba.resize(frame.bgra.size());
  for (size_t i = 0; i + 3 < frame.bgra.size(); i += 4) {
    image.rgba[i] = frame.bgra[i + 2];
    image.rgba[i + 1] = frame.bgra[i + 1];
    image.rgba[i + 2] = frame.bgra[i];
    image.rgba[i + 3] = frame.bgra[i + 3];
  }
  return image;
}

} // namespace

void save_png(const Frame& frame, const std::filesystem::path& path) {
  auto png = brennik_core::encode_png(to_image(frame));
  ASSERT_TRUE(png.has_value()) << png.error().line();
  FILE* f = std::fopen(path.c_str(), "wb");
  ASSERT_NE(f, nullptr) << path;
  std::fwrite(png->data(), 1, png->size(), f);
  std::fclose(f);
}

void expect_reference(const Frame& frame, const std::string& name, double mean_tolerance) {
  std::filesystem::path path = testenv::source_dir() / "tavlio/tests/data" / (name + ".png");
  const char* update = std::getenv("TAVLIO_UPDATE_REFERENCES");
  // Only the exact value "1" rewrites the reference, and then nothing is compared.
  if (update && std::string(update) == "1") {
    save_png(frame, path);
    return;
  }
  auto reference = brennik_core::read_image_file(path);
  ASSERT_TRUE(reference.has_value()) << reference.error().line()
                                     << " (make it with TAVLIO_UPDATE_REFERENCES=1)";
  // The loop below indexes both pictures with one offset, so sizes must match first.
  ASSERT_EQ(reference->width, frame.width);
  ASSERT_EQ(reference->height, frame.height);
  brennik_core::Image image = to_image(frame);
  double sum = 0;
  size_t far = 0;
  for (size_t i = 0; i < image.rgba.size(); i += 4) {
    int worst = 0;
    for (int c = 0; c < 3; ++c) {
      int d = std::abs(int(image.rgba[i + c]) - int(reference->rgba[i + c]));
      sum += d;
      worst = std::max(worst, d);
    }
    // Counts a pixel once, by its worst channel. This catches small faults the mean hides: in 640
    // x 360, 2000 pixels off by 100 give a mean of only 0.87 but exceed the 1152 allowed.
    if (worst > 48) ++far;
  }
  size_t pixels = image.rgba.size() / 4;
  double mean = sum / (pixels * 3.0);
  EXPECT_LE(mean, mean_tolerance) << name;
  EXPECT_LE(double(far), 0.005 * pixels) << name;
  if (mean > mean_tolerance || double(far) > 0.005 * pixels) {
    std::filesystem::path actual = std::filesystem::temp_directory_path() / (name + ".actual.png");
    save_png(frame, actual);
    ADD_FAILURE() << "rendered picture written to " << actual;
  }
}

// A 160 x 100 source in a framed window with a shadow over a gradient.
FramePlan framed_plan() {
  FramePlan plan = plain_plan(320, 220, 160, 100, {40, 50, 280, 200});
  plan.background.value = Background::Gradient{3};
  plan.shadow = 0.6f;
  plan.radius = 8;
  // The bar fills the 15 px between the window's top at 35 and the screen's at 50.
  plan.window = WindowBox{"", {40, 35, 280, 200}, 15, WindowFrame::MacDark};
  return plan;
}

// The framed plan zoomed in, blurred, with a mosaic and a solid hidden area,
// a highlight, and a cursor, a ripple and `caption` over it.
FramePlan busy_framed_plan(const std::string& caption) {
  FramePlan plan = framed_plan();
  plan.view = {20, 10, 120, 72};
  // 6 and 3 source px from the view, about 14 and 7 output px of blur.
  plan.view_prev = {26, 13, 126, 75};
  plan.hidden.push_back({{30, 20, 70, 40}, RedactionKind::Mosaic});
  plan.hidden.push_back({{90, 50, 110, 60}, RedactionKind::Black});
  plan.highlights.push_back({{40, 15, 100, 45}, 1});
  plan.dim = 0.4f;
  // In output pixels, unlike the areas above. The mosaic lands on about x 64..160, y 74..123, so
  // cursor and ripple are drawn over it.
  plan.cursor = CursorDraw{CursorShape{CursorShape::Kind{CursorKind::Arrow}}, {120, 110}, 0.3f, 1, {-7, 3}};
  plan.ripples.push_back({{150, 120}, 12, 0.7f});
  plan.caption = caption;
  plan.caption_look = {CaptionStyle::Boxed, 1, false};
  return plan;
}

} // namespace render_test
