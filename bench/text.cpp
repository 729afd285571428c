// Caption rendering speed: 1,000 caption-sized strings through render_text,
// first in a fresh process (font database and face cache cold), then again
// with everything warm. The reference is FreeType alone rasterising the same
// glyphs into its own bitmaps (no layout, outline, box or compositing).
#include "text.h"

#include <chrono>
#include <cstdio>
#include <ft2build.h>
#include FT_FREETYPE_H
#include <string>
#include <vector>

using namespace brennik_core;
using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// Builds 1000 captions of five words. Both steps, 7 and 5, share no factor with 12, so a caption
// never repeats a word, and the text depends only on i modulo 12: twelve different strings come
// round again and again. Caption 0 takes words 0, 5, 10, 3 and 8; caption 1 takes 7, 0, 5, 10 and
// 3.
std::vector<std::string> captions() {
  const char* words[] = {"the",
                         "quick",
                         "recording",
                         "editor",
                         "\xed\x95\x9c\xea\xb8\x80",
                         "zoom",
                         "cursor",
                         "\xe6\xbc\xa2\xe5\xad\x97",
                         "export",
                         "caption",
                         "timeline",
                         "webcam"};
  std::vector<std::string> out;
  for (int i = 0; i < 1000; ++i) {
    std::string s;
    for (int w = 0; w < 5; ++w)
      s += std::string(w ? " " : "") + words[(i * 7 + w * 5) % 12];
    out.push_back(s);
  }
  return out;
}

// The size of 36 must match the pixel size given to FreeType in main, or the reference would
// rasterise glyphs of another size.
TextSpec caption(const std::string& text) {
  TextSpec spec;
  spec.text = text;
  spec.size = 36;
  spec.outline = 2;
  spec.background = Color{0, 0, 0, 160};
  spec.align = TextAlign::Center;
  return spec;
}

} // namespace

int main() {
  const auto texts = captions();

  // This has to be the first text call of the process, since any earlier one would warm what the
  // cold figure measures. The clock is not restarted before the loop, so the cold time covers all
  // 1000 strings, this one included.
  auto start = Clock::now();
  if (!render_text(caption(texts[0]))) {
    std::fprintf(stderr, "render_text failed\n");
    return 1;
  }
  const double first = seconds_since(start);
  for (size_t i = 1; i < texts.size(); ++i)
    (void)render_text(caption(texts[i]));
  const double cold = seconds_since(start);

  start = Clock::now();
  size_t pixels = 0;
  for (const auto& text : texts)
    pixels += render_text(caption(text))->rgba.size() / 4;
  const double warm = seconds_since(start);

  // The lookup stays outside the timed loop, so the next figure holds rendering alone. The same
  // face then feeds the reference.
  const FontFace face = *find_system_font(std::nullopt);
  start = Clock::now();
  for (const auto& text : texts)
    (void)render_text_with_face(caption(text), face);
  const double with_face = seconds_since(start);

  // Reference: FreeType renders every glyph of the strings at the same size.
  FT_Library library;
  FT_Init_FreeType(&library);
  FT_Face ft_face;
  // FreeType does not copy the font bytes, so face must outlive ft_face.
  FT_New_Memory_Face(library, face.data.data(), FT_Long(face.data.size()), face.index, &ft_face);
  FT_Set_Pixel_Sizes(ft_face, 0, 36);
  start = Clock::now();
  for (const auto& text : texts) {
    for (size_t i = 0; i < text.size();) {
      unsigned char c = text[i];
      char32_t code = c;
      // The lead byte gives the number of continuation bytes, and the shifted mask keeps its
      // payload bits. For the bytes e2 82 ac, extra is 2 and the mask 0x0f, so code goes from 0x2
      // to 0x82 to 0x20ac. The input must be whole, valid UTF-8, because the continuation bytes
      // are read without a length check.
      int extra = c < 0x80 ? 0 : c < 0xe0 ? 1 : c < 0xf0 ? 2 : 3;
      if (extra) code = c & (0x3f >> extra);
      for (int k = 1; k <= extra; ++k)
        code = code << 6 | (text[i + k] & 0x3f);
      i += 1 + extra;
      FT_Load_Char(ft_face, code, FT_LOAD_RENDER | FT_LOAD_NO_HINTING);
    }
  }
  const double reference = seconds_since(start);
  FT_Done_Face(ft_face);
  FT_Done_FreeType(library);

  const double n = double(texts.size());
  std::printf("bench_text: %zu caption strings (size 36, outline, box), mean %.0f pixels each\n",
              texts.size(), double(pixels) / n);
  std::printf("  first call, cold (font database + face mapping): %8.1f ms\n", first * 1000);
  std::printf("  render_text, cache cold (first 1000 of the run): %8.0f strings/s\n", n / cold);
  std::printf("  render_text, cache warm:                         %8.0f strings/s\n", n / warm);
  std::printf("  render_text_with_face (no lookup):               %8.0f strings/s\n", n / with_face);
  std::printf("  reference, FreeType glyph rasterising only:      %8.0f strings/s\n", n / reference);
}
