#include "text.h"

#include <algorithm>
#include <cmath>
#include <gtest/gtest.h>
#include <span>
#include <thread>

namespace brennik_core {
namespace {

// DejaVu Sans: ascender 1901, descender -483, line gap 0, 2048 units, a "kern" table.
FontFace dejavu() {
  auto face = find_system_font("DejaVu Sans");
  EXPECT_TRUE(face && face->family == "DejaVu Sans");
  return *face;
}

const uint8_t* at(const Image& image, uint32_t x, uint32_t y) {
  return &image.rgba[(size_t(y) * image.width + x) * 4];
}

struct Ink {
  int left = INT32_MAX, right = -1; // first and last column with alpha above half
};

Ink row_ink(const Image& image, uint32_t y0, uint32_t y1) {
  Ink ink;
  for (uint32_t y = y0; y < y1 && y < image.height; ++y)
    for (uint32_t x = 0; x < image.width; ++x)
      if (at(image, x, y)[3] > 128)
        ink.left = std::min(ink.left, int(x)), ink.right = std::max(ink.right, int(x));
  return ink;
}

Image render(TextSpec spec) {
  auto image = render_text_with_face(spec, dejavu());
  EXPECT_TRUE(image) << image.error().line();
  return image ? *image : Image{};
}

TEST(RenderText, SizeRules) {
  TextSpec boxed;
  boxed.size = 28;
  boxed.text = "";
  boxed.background = Color{0, 0, 0, 255};
  // pad 8.4, margin 10.4, line advance 28: W = ceil(20.8 + 0.3 * 28), H = ceil(28 + 20.8).
  Image empty = render(boxed);
  EXPECT_EQ(empty.width, 30u);
  EXPECT_EQ(empty.height, 49u);

  TextSpec plain;
  plain.size = 28;
  plain.text = "A";
  const Image one = render(plain);
  plain.text = "A\n";
  const Image two = render(plain);
  EXPECT_EQ(two.width, one.width);
  EXPECT_EQ(two.height, one.height + 28);
  plain.text = "A\r\n\tB"; // carriage return and tab are drawn like any character
  EXPECT_EQ(render(plain).height, one.height + 28);

  // Sizes below 1 and NaN draw at 1 pixel.
  TextSpec tiny;
  tiny.text = "Tiny";
  tiny.size = 1;
  const Image at_one = render(tiny);
  for (float size : {0.0f, -5.0f, NAN, 0.5f}) {
    tiny.size = size;
    EXPECT_EQ(render(tiny).rgba, at_one.rgba) << size;
  }

  // An invisible outline keeps its room.
  TextSpec outlined = plain;
  outlined.text = "A";
  outlined.outline = 3;
  const Image visible = render(outlined);
  outlined.outline_color.a = 0;
  const Image hidden = render(outlined);
  EXPECT_EQ(hidden.width, visible.width);
  EXPECT_EQ(hidden.width, one.width + 6);
  for (size_t i = 0; i < hidden.rgba.size(); i += 4)
    ASSERT_TRUE(hidden.rgba[i + 3] == 0 || hidden.rgba[i] > 250) << "no dark outline pixels";
}

TEST(RenderText, PixelsAreStraightAlphaAndTransparentIsZero) {
  TextSpec spec;
  spec.text = "Sphinx of black quartz";
  spec.size = 24;
  spec.color = Color{255, 200, 40, 255};
  const Image image = render(spec);
  int partial = 0;
  for (size_t i = 0; i < image.rgba.size(); i += 4) {
    const uint8_t* p = &image.rgba[i];
    if (p[3] == 0) {
      ASSERT_EQ(p[0] | p[1] | p[2], 0);
      continue;
    }
    partial += p[3] < 255;
    // Edge pixels keep the fill colour: they are not premultiplied (the
    // 8-bit premultiplied canvas rounds colour and alpha, each half a step).
    const double slack = 1 + 255.0 / p[3];
    ASSERT_NEAR(p[0], 255, slack);
    ASSERT_NEAR(p[1], 200, slack);
    ASSERT_NEAR(p[2], 40, slack);
  }
  EXPECT_GT(partial, 50); // anti-aliased
}

TEST(RenderText, OutlineBoldAndBox) {
  TextSpec base;
  base.text = "I";
  base.size = 60;
  const Image plain = render(base);
  const uint32_t middle = plain.height / 2;
  const Ink stem = row_ink(plain, middle, middle + 1);
  ASSERT_GT(stem.right, stem.left);

  TextSpec outlined = base;
  outlined.outline = 4;
  outlined.outline_color = Color{255, 0, 0, 255};
  const Image out = render(outlined);
  const Ink band = row_ink(out, middle, middle + 1);
  // The stem moved right by the outline width (the margin grew); 4 red pixels lie each side of it.
  EXPECT_NEAR(band.left, stem.left + 4 - 4, 1);
  EXPECT_NEAR(band.right, stem.right + 4 + 4, 1);
  const uint8_t* edge = at(out, uint32_t(band.left + 1), middle);
  EXPECT_GT(edge[0], 240);
  EXPECT_LT(edge[1], 20);
  const uint8_t* centre = at(out, uint32_t((band.left + band.right) / 2), middle);
  EXPECT_EQ(std::vector<uint8_t>(centre, centre + 4), (std::vector<uint8_t>{255, 255, 255, 255}));

  TextSpec bold = base;
  bold.bold = true; // 0.035 * 60 = 2.1 pixels more on each side
  const Ink thick = row_ink(render(bold), middle, middle + 1);
  EXPECT_NEAR((thick.right - thick.left) - (stem.right - stem.left), 4.2, 1.2);

  TextSpec boxed = base;
  boxed.background = Color{20, 40, 200, 255};
  const Image box = render(boxed);
  EXPECT_EQ(box.width, plain.width + 36); // pad 0.3 * 60 on each side
  EXPECT_EQ(at(box, 0, 0)[3], 0);         // corners rounded by 0.2 * size
  EXPECT_EQ(at(box, box.width - 1, box.height - 1)[3], 0);
  const uint8_t* fill = at(box, box.width / 2, 1);
  EXPECT_EQ(std::vector<uint8_t>(fill, fill + 4), (std::vector<uint8_t>{20, 40, 200, 255}));
  const uint8_t* text = at(box, box.width / 2, box.height / 2);
  EXPECT_EQ(std::vector<uint8_t>(text, text + 4), (std::vector<uint8_t>{255, 255, 255, 255}));
}

TEST(RenderText, AlignmentPlacesEachLine) {
  struct Case {
    TextAlign align;
    const char* name;
  };
  for (const Case& c :
       {Case{TextAlign::Left, "left"}, {TextAlign::Center, "center"}, {TextAlign::Right, "right"}}) {
    SCOPED_TRACE(c.name);
    TextSpec spec;
    spec.text = "I\nIIIIIIII";
    spec.size = 40;
    spec.align = c.align;
    const Image image = render(spec);
    const Ink short_line = row_ink(image, 2, 2 + 40);
    const Ink long_line = row_ink(image, 2 + 40, 2 + 80);
    ASSERT_GT(long_line.right - long_line.left, 4 * (short_line.right - short_line.left));
    if (c.align == TextAlign::Left) {
      EXPECT_NEAR(short_line.left, long_line.left, 1);
    } else if (c.align == TextAlign::Right) {
      EXPECT_NEAR(short_line.right, long_line.right, 1);
    } else {
      EXPECT_NEAR(short_line.left + short_line.right, long_line.left + long_line.right, 2);
    }
  }
  // A line narrower than 0.3 * size is centred in a box that wide.
  TextSpec narrow;
  narrow.text = ".";
  narrow.size = 100;
  narrow.align = TextAlign::Center;
  const Image image = render(narrow);
  EXPECT_EQ(image.width, 4u + 30u); // margin 2 each side
  const Ink dot = row_ink(image, 0, image.height);
  EXPECT_NEAR((dot.left + dot.right + 1) / 2.0, image.width / 2.0, 1.5);
}

TEST(RenderText, Rotation) {
  TextSpec spec;
  spec.text = "Turn me";
  spec.size = 30;
  spec.background = Color{0, 90, 0, 255};
  const Image flat = render(spec);
  const uint32_t w = flat.width, h = flat.height;
  auto turned = [&](float degrees) {
    TextSpec t = spec;
    t.rotation = degrees;
    return render(t);
  };
  auto near = [](const uint8_t* a, const uint8_t* b) {
    for (int c = 0; c < 4; ++c)
      if (std::abs(a[c] - b[c]) > 2) return false;
    return true;
  };
  const Image quarter = turned(90), half = turned(180);
  ASSERT_EQ(quarter.width, h);
  ASSERT_EQ(quarter.height, w);
  ASSERT_EQ(half.width, w);
  ASSERT_EQ(half.height, h);
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x) {
      ASSERT_TRUE(near(at(quarter, h - 1 - y, x), at(flat, x, y)))
          << x << "," << y << ": "
          << testing::PrintToString(
                 std::vector<int>(at(quarter, h - 1 - y, x), at(quarter, h - 1 - y, x) + 4))
          << " vs " << testing::PrintToString(std::vector<int>(at(flat, x, y), at(flat, x, y) + 4));
      ASSERT_TRUE(near(at(half, w - 1 - x, h - 1 - y), at(flat, x, y))) << x << "," << y;
    }
  // Multiples of 360 and NaN leave the image as it is; the tiniest real turn grows it.
  for (float degrees : {360.0f, -720.0f, 0.005f, NAN})
    EXPECT_EQ(turned(degrees).rgba, flat.rgba) << degrees;
  const Image tiny = turned(-0.005f);
  EXPECT_EQ(tiny.width, w + 1);
  EXPECT_EQ(tiny.height, h + 1);
  const Image slanted = turned(30);
  const float c = std::cos(30 * 0.017453292f), s = std::sin(30 * 0.017453292f);
  EXPECT_EQ(slanted.width, uint32_t(std::ceil(c * float(w) + s * float(h) - 0.001f)));
  EXPECT_EQ(slanted.height, uint32_t(std::ceil(s * float(w) + c * float(h) - 0.001f)));
  EXPECT_EQ(at(slanted, 0, 0)[3], 0);
  const uint8_t* centre = at(slanted, slanted.width / 2, slanted.height / 2 + 8);
  EXPECT_GT(centre[3], 200);
}

TEST(BlankText, UnicodeWhiteSpaceOnlyIsBlank) {
  const std::pair<const char*, bool> cases[] = {
      {"", true},
      {" \t\r\n\v\f", true},
      {"\u00a0", true},                   // no-break space
      {"\u3000\u2003\u202f\u2028", true}, // ideographic, em, narrow no-break, line separator
      {"\u0085\u1680\u205f", true},
      {"\u200b", false}, // zero-width space is not white space
      {" a ", false},
      {"\xc2", false}, // a cut-off no-break space
      {"\xa0", false}, // its last byte alone
  };
  for (const auto& [text, blank] : cases)
    EXPECT_EQ(is_blank(text), blank) << text;
  EXPECT_EQ(trim_white_space("\u00a0 x y\u3000\n"), "x y");
  EXPECT_EQ(trim_white_space("x\xc2"), "x\xc2");
  EXPECT_EQ(trim_white_space("\u2003\xe2\x80"), "\xe2\x80");
  EXPECT_EQ(trim_white_space(" "), "");
}

// Big-endian pieces of a font file.
void put16(std::vector<uint8_t>& out, uint32_t v) { out.insert(out.end(), {uint8_t(v >> 8), uint8_t(v)}); }
void put32(std::vector<uint8_t>& out, uint32_t v) {
  put16(out, v >> 16);
  put16(out, v & 0xffff);
}
uint32_t get32(std::span<const uint8_t> b, size_t at) {
  return uint32_t(b[at]) << 24 | uint32_t(b[at + 1]) << 16 | uint32_t(b[at + 2]) << 8 | b[at + 3];
}

// DejaVu Sans made a variable face: one weight axis and metrics variations
// that move the ascender and the line gap by the given font units. Their one
// region has its peak at 0 on the axis, so they apply at every position,
// the default one included.
std::vector<uint8_t> with_metrics_variations(std::span<const uint8_t> font, int16_t ascender,
                                             int16_t line_gap) {
  std::vector<std::pair<uint32_t, std::vector<uint8_t>>> tables;
  const uint32_t count = uint32_t(font[4]) << 8 | font[5];
  for (uint32_t i = 0; i < count; ++i) {
    const size_t record = 12 + 16 * size_t(i);
    const uint32_t offset = get32(font, record + 8), length = get32(font, record + 12);
    tables.emplace_back(get32(font, record),
                        std::vector<uint8_t>(font.begin() + offset, font.begin() + offset + length));
  }
  std::vector<uint8_t> fvar;
  for (uint32_t v : {1u, 0u, 16u, 2u, 1u, 20u, 0u, 8u})
    put16(fvar, v);
  put32(fvar, 0x77676874); // 'wght': 100, 400, 900
  for (uint32_t v : {100u << 16, 400u << 16, 900u << 16})
    put32(fvar, v);
  put16(fvar, 0);
  put16(fvar, 256);
  std::vector<uint8_t> mvar;
  for (uint32_t v : {1u, 0u, 0u, 8u, 2u, 12u + 2 * 8})
    put16(mvar, v);
  put32(mvar, 0x68617363); // 'hasc' -> item 0
  put16(mvar, 0), put16(mvar, 0);
  put32(mvar, 0x686c6770); // 'hlgp' -> item 1
  put16(mvar, 0), put16(mvar, 1);
  put16(mvar, 1);  // variation store: format 1,
  put32(mvar, 12); // its region list,
  put16(mvar, 1);
  put32(mvar, 22); // and one data set
  put16(mvar, 1);  // regions: one axis,
  put16(mvar, 1);  // one region
  put16(mvar, 0);  // start
  put16(mvar, 0);  // peak
  put16(mvar, 0);  // end
  put16(mvar, 2);  // data: two items,
  put16(mvar, 1);  // 16-bit deltas,
  put16(mvar, 1);  // one region:
  put16(mvar, 0);  // region 0
  put16(mvar, uint16_t(ascender));
  put16(mvar, uint16_t(line_gap));
  tables.emplace_back(0x66766172, fvar); // 'fvar'
  tables.emplace_back(0x4d564152, mvar); // 'MVAR'
  std::sort(tables.begin(), tables.end());

  std::vector<uint8_t> out(font.begin(), font.begin() + 4);
  put16(out, uint32_t(tables.size()));
  uint32_t power = 1, log = 0;
  while (power * 2 <= tables.size())
    power *= 2, ++log;
  put16(out, power * 16), put16(out, log), put16(out, uint32_t(tables.size()) * 16 - power * 16);
  uint32_t offset = uint32_t(12 + 16 * tables.size());
  for (const auto& [tag, bytes] : tables) {
    put32(out, tag), put32(out, 0), put32(out, offset), put32(out, uint32_t(bytes.size()));
    offset += (uint32_t(bytes.size()) + 3) & ~3u;
  }
  for (const auto& [tag, bytes] : tables) {
    out.insert(out.end(), bytes.begin(), bytes.end());
    out.resize((out.size() + 3) & ~size_t(3));
  }
  return out;
}

TEST(RenderText, VariableFacesAddTheirMetricsVariations) {
  const FontFace plain = dejavu();
  ASSERT_EQ(plain.index, 0u);
  const std::vector<uint8_t> unmoved = with_metrics_variations(plain.data, 0, 0);
  const std::vector<uint8_t> moved = with_metrics_variations(plain.data, 500, 288);
  TextSpec spec;
  spec.size = 100;
  spec.text = "HHHH";
  auto base = render_text_with_face(spec, plain);
  auto same = render_text_with_face(spec, FontFace{plain.family, unmoved, 0});
  auto varied = render_text_with_face(spec, FontFace{plain.family, moved, 0});
  ASSERT_TRUE(base && same && varied) << "the patched face does not open";
  EXPECT_EQ(same->width, base->width);
  EXPECT_EQ(same->height, base->height);
  EXPECT_EQ(same->rgba, base->rgba);
  // Ascender 1901 + 500 and line gap 0 + 288 over descender -483: the line
  // advance is 100 + 288 * 100 / 2884 pixels, and the glyphs shrink by 2384 / 2884.
  EXPECT_EQ(base->height, 104u);
  EXPECT_EQ(varied->height, 114u);
  const float ink = float(base->width - 4), varied_ink = float(varied->width - 4);
  EXPECT_NEAR(varied_ink, ink * 2384 / 2884, 1.5f);
}

TEST(RenderText, KerningComesFromTheKernTable) {
  TextSpec spec;
  spec.size = 100;
  spec.text = "AVAVAVAVAVAVAVAVAVAV"; // 19 kerned pairs
  const uint32_t alternating = render(spec).width;
  spec.text = "AAAAAAAAAAVVVVVVVVVV"; // the same glyphs, one A-V pair
  const uint32_t grouped = render(spec).width;
  EXPECT_LT(alternating + 50, grouped);

  // The CJK face has no "kern" table: order does not matter (GPOS is not read).
  auto cjk = find_system_font(std::nullopt);
  ASSERT_TRUE(cjk);
  TextSpec other = spec;
  other.text = "AVAVAVAVAVAVAVAVAVAV";
  EXPECT_EQ(render_text_with_face(spec, *cjk)->width, render_text_with_face(other, *cjk)->width);
}

TEST(RenderText, MixedScriptsUseTheFallbackFaceThatHasThem) {
  auto draw = [](const std::string& text, std::optional<std::string> family = std::nullopt) {
    TextSpec spec;
    spec.text = text;
    spec.size = 40;
    spec.family = std::move(family);
    auto image = render_text(spec);
    EXPECT_TRUE(image) << image.error().line();
    return image ? image->rgba : std::vector<uint8_t>{};
  };
  // U+10FFFD is mapped by no face: it draws the face's missing-glyph symbol.
  const auto missing = draw("\xf4\x8f\xbf\xbd");
  for (const char* text : {"A", "\xed\x95\x9c" /* 한 */, "\xe6\xbc\xa2" /* 漢 */, "\xe3\x81\x8b" /* か */}) {
    SCOPED_TRACE(text);
    const auto drawn = draw(text);
    EXPECT_NE(drawn, missing);
    EXPECT_NE(drawn, draw(""));
  }
  // One face for the whole text: what it lacks is drawn as its glyph 0, no other face is tried.
  EXPECT_EQ(draw("\xf0\x9f\x98\x80" /* 😀 */), missing);
  EXPECT_EQ(draw("\xed\x95\x9c", "DejaVu Sans"), draw("\xf4\x8f\xbf\xbd", "DejaVu Sans"));
  // A family that is not installed falls back to the chain.
  EXPECT_EQ(draw("Latin \xed\x95\x9c\xea\xb8\x80 \xe6\xbc\xa2\xe5\xad\x97", "No Such Family"),
            draw("Latin \xed\x95\x9c\xea\xb8\x80 \xe6\xbc\xa2\xe5\xad\x97"));
  // Malformed UTF-8 draws as replacement characters, not a crash.
  EXPECT_FALSE(draw("bad \xff\xfe \xc3").empty());
}

TEST(RenderText, BadInputGivesTheDocumentedErrors) {
  const FontFace good = dejavu();
  auto cjk = find_system_font(std::nullopt);
  ASSERT_TRUE(cjk);
  static const uint8_t garbage[] = "this is not a font at all";
  struct FaceCase {
    const char* name;
    FontFace face;
  };
  const FaceCase faces[] = {
      {"garbage", FontFace{"X", std::span<const uint8_t>(garbage, sizeof garbage), 0}},
      {"empty", FontFace{"X", {}, 0}},
      {"truncated", FontFace{"X", good.data.first(200), 0}},
      {"single font, index 1", FontFace{good.family, good.data, 1}},
      {"collection, index past its faces", FontFace{cjk->family, cjk->data, 99}},
      {"named-instance index", FontFace{good.family, good.data, 0x10000}},
  };
  for (const FaceCase& c : faces) {
    SCOPED_TRACE(c.name);
    auto image = render_text_with_face(TextSpec{}, c.face);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().line(), "InvalidFont");
  }

  struct SpecCase {
    const char* name;
    TextSpec spec;
  };
  TextSpec huge, infinite, wide;
  huge.size = 1e6f;
  infinite.size = INFINITY;
  wide.text = std::string(300000, 'W');
  wide.size = 3000;
  for (const SpecCase& c : {SpecCase{"huge size", huge}, {"infinite size", infinite}, {"very wide", wide}}) {
    SCOPED_TRACE(c.name);
    auto image = render_text_with_face(c.spec, good);
    ASSERT_FALSE(image);
    EXPECT_EQ(image.error().line(), "text too large");
  }

  // Text made only of characters the face lacks still renders (glyph 0 boxes).
  TextSpec unsupported;
  unsupported.text = "\xf4\x8f\xbf\xbd\xf4\x8f\xbf\xbd";
  auto boxes = render_text_with_face(unsupported, good);
  ASSERT_TRUE(boxes);
  EXPECT_TRUE(std::any_of(boxes->rgba.begin(), boxes->rgba.end(), [](uint8_t v) { return v != 0; }));
  // Empty text: a transparent image of the minimum size.
  TextSpec empty;
  empty.text = "";
  auto blank = render_text_with_face(empty, good);
  ASSERT_TRUE(blank);
  EXPECT_TRUE(std::all_of(blank->rgba.begin(), blank->rgba.end(), [](uint8_t v) { return v == 0; }));
}

TEST(RenderText, ThreadsRenderTheSameImages) {
  TextSpec spec;
  spec.text = "Caption \xed\x95\x9c\xea\xb8\x80\nsecond line";
  spec.size = 48;
  spec.outline = 2;
  spec.bold = true;
  spec.rotation = 12;
  const auto expected = render_text(spec)->rgba;
  std::vector<std::thread> threads;
  std::vector<bool> same(6);
  for (size_t i = 0; i < same.size(); ++i)
    threads.emplace_back([&, i] {
      bool all = true;
      for (int k = 0; k < 5; ++k)
        all = all && render_text(spec)->rgba == expected;
      same[i] = all;
    });
  for (auto& t : threads)
    t.join();
  for (bool s : same)
    EXPECT_TRUE(s);
}

} // namespace
} // namespace brennik_core
