// The sprite list of a frame, laid out with a stand-in for the text
// rasteriser: a text picture is 10 px per character of its longest line and
// its size in pixels per line.
#include "render/shaders.h"
#include "render/sprites.h"

#include <gtest/gtest.h>

using namespace tavlio;
using namespace tavlio::render;

namespace {

std::pair<uint32_t, uint32_t> fake_measure(const TextKey& key) {
  size_t longest = 0, lines = 1, current = 0;
  for (char c : key.text) {
    if (c == '\n') {
      ++lines;
      current = 0;
    } else {
      longest = std::max(longest, ++current);
    }
  }
  return {uint32_t(10 * longest), uint32_t(key.size * lines)};
}

FramePlan plan_1080() {
  FramePlan plan;
  plan.out_size = {1920, 1080};
  plan.has_screen = true;
  plan.screen = {100, 100, 1820, 1000};
  return plan;
}

SpriteInputs inputs() {
  SpriteInputs in;
  in.measure = fake_measure;
  return in;
}

const TextKey* text_of(const SpriteDraw& d) {
  auto* t = std::get_if<TextSource>(&d.source);
  return t ? &t->key : nullptr;
}

std::array<float, 4> rect(const SpriteDraw& d) {
  return {d.record.rect[0], d.record.rect[1], d.record.rect[2], d.record.rect[3]};
}

} // namespace

TEST(TextOverlays, TitleBoxHugsItsTexts) {
  std::vector<SpriteDraw> out;
  TextOverlay t{"Hello", "", {960, 540}, 100, 1, false, TextStyle::Title, TextTone::Light};
  text_overlay_sprites(std::span(&t, 1), 1920, 1080, fake_measure, out);
  ASSERT_EQ(out.size(), 2u); // box and main text only
  // Text 50 x 100: box (50 + 140) x (100 + 90) centred on pos.
  EXPECT_EQ(rect(out[0]), (std::array<float, 4>{865, 445, 1055, 635}));
  EXPECT_EQ(out[0].record.a[2], 16); // radius 16 u
  EXPECT_EQ(rect(out[1]), (std::array<float, 4>{935, 490, 985, 590}));
  EXPECT_TRUE(text_of(out[1])->bold);
  EXPECT_EQ(text_of(out[1])->align, 1);

  // A sub of spaces is absent; a space and a letter is drawn as it stands.
  out.clear();
  t.sub = "   ";
  text_overlay_sprites(std::span(&t, 1), 1920, 1080, fake_measure, out);
  EXPECT_EQ(out.size(), 2u);
  out.clear();
  t.sub = " x";
  text_overlay_sprites(std::span(&t, 1), 1920, 1080, fake_measure, out);
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(text_of(out[2])->text, "x"); // wrapping drops the space of a title's sub
  EXPECT_EQ(text_of(out[2])->size, 45u);
  EXPECT_EQ(out[2].record.rect[1], out[1].record.rect[3]); // sub right under the main text
  // A lower third's sub is not wrapped: drawn with its leading space.
  out.clear();
  t.style = TextStyle::Lower;
  text_overlay_sprites(std::span(&t, 1), 1920, 1080, fake_measure, out);
  ASSERT_EQ(out.size(), 4u);
  EXPECT_EQ(text_of(out[3])->text, " x");
}

TEST(TextOverlays, ASubOfUnicodeWhiteSpaceIsAbsentInEveryStyle) {
  for (TextStyle style : {TextStyle::Title, TextStyle::Lower, TextStyle::Label}) {
    for (const char* sub : {"\u00a0", " \u3000\u2003 ", "\t\u202f"}) {
      TextOverlay t{"Hello", sub, {960, 540}, 100, 1, false, style, TextTone::Light};
      std::vector<SpriteDraw> out;
      text_overlay_sprites(std::span(&t, 1), 1920, 1080, fake_measure, out);
      size_t texts = 0;
      for (const SpriteDraw& d : out)
        if (const TextKey* k = text_of(d)) {
          ++texts;
          EXPECT_EQ(k->text, "Hello") << int(style);
        }
      EXPECT_EQ(texts, 1u) << int(style) << " sub " << sub;
    }
  }
}

TEST(TextOverlays, LabelStaysInsideTheOutput) {
  struct Case {
    std::string text;
    Point pos;
    float want_x, want_y;
  } cases[] = {
      {"Tip", {0, 0}, 0, 0},
      {"Tip", {1920, 1080}, 1920 - (30 + 44), 1080 - (40 + 24)},
      {std::string(39, 'w'), {100, 500}, 0, 500 - 32},  // 390 + 44 wide: clamped at 0
      {std::string(250, 'w'), {960, 500}, 0, 500 - 32}, // wider than the output: pinned to 0
  };
  for (const Case& c : cases) {
    std::vector<SpriteDraw> out;
    TextOverlay t{c.text, "", c.pos, 40, 1, false, TextStyle::Label, TextTone::Dark};
    text_overlay_sprites(std::span(&t, 1), 1920, 1080, fake_measure, out);
    ASSERT_EQ(out.size(), 2u);
    EXPECT_FLOAT_EQ(out[0].record.rect[0], c.want_x) << c.text.size();
    EXPECT_FLOAT_EQ(out[0].record.rect[1], c.want_y) << c.text.size();
  }
  // The pointer: a shadow stem and a stem 20 u above the box, 18 u from its left.
  std::vector<SpriteDraw> out;
  TextOverlay t{"Tip", "", {500, 500}, 40, 1, true, TextStyle::Label, TextTone::Dark};
  text_overlay_sprites(std::span(&t, 1), 1920, 1080, fake_measure, out);
  ASSERT_EQ(out.size(), 4u);
  float x0 = out[2].record.rect[0], y0 = out[2].record.rect[1];
  EXPECT_EQ(rect(out[1]), (std::array<float, 4>{x0 + 17, y0 - 20, x0 + 19, y0}));
  EXPECT_EQ(rect(out[0]), (std::array<float, 4>{x0 + 16, y0 - 20, x0 + 20, y0}));
}

TEST(TextOverlays, LowerThirdFromItsBottomLeftCorner) {
  std::vector<SpriteDraw> out;
  TextOverlay t{"Name", "Role", {60, 1000}, 100, 0.5f, false, TextStyle::Lower, TextTone::Color};
  text_overlay_sprites(std::span(&t, 1), 1920, 1080, fake_measure, out);
  ASSERT_EQ(out.size(), 4u);
  // Main 40 x 100, sub 40 x 76: box (14 + 110 + 40) x (176 + 80).
  EXPECT_EQ(rect(out[0]), (std::array<float, 4>{60, 1000 - 256, 60 + 164, 1000}));
  EXPECT_FLOAT_EQ(out[1].record.color[0], 1); // tone Color: the accent bar in the text colour
  EXPECT_FLOAT_EQ(out[2].record.rect[0], 60 + 33 + 14 + 38.5f);
  for (const SpriteDraw& d : out)
    EXPECT_EQ(d.record.a[1], 0.5f);
}

TEST(Captions, PlacementAndKeyLine) {
  FramePlan plan = plan_1080();
  plan.caption = "hello world";
  float m = 0.045f * 1080, u = 1;
  struct Case {
    CaptionStyle style;
    bool top;
  } cases[] = {{CaptionStyle::Boxed, false},
               {CaptionStyle::Boxed, true},
               {CaptionStyle::Clean, false},
               {CaptionStyle::Word, false}}; // Word without words: the boxed layout
  for (const Case& c : cases) {
    plan.caption_look = {c.style, 1, c.top};
    std::vector<SpriteDraw> out;
    float key_line = caption_sprites(plan, fake_measure, out);
    const SpriteDraw& first = out[0];
    if (c.style == CaptionStyle::Clean) {
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(text_of(first)->size, 45u);   // 0.042 * 1080
      EXPECT_EQ(text_of(first)->outline, 3u); // 0.08 * 45.36
      EXPECT_FLOAT_EQ(first.record.rect[3], 1000 - m);
      EXPECT_FLOAT_EQ(key_line, first.record.rect[1] - 0.4f * m);
      continue;
    }
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(text_of(out[1])->size, 43u); // 0.04 * 1080
    float bh = 43 + 16 * u, bw = 110 + 28 * u;
    EXPECT_FLOAT_EQ(first.record.rect[0], (1920 - bw) / 2);
    EXPECT_FLOAT_EQ(first.record.a[1], 0.78f);
    if (c.top) {
      EXPECT_FLOAT_EQ(first.record.rect[1], 100 + m);
      EXPECT_FLOAT_EQ(key_line, 1000 - m); // keys stay at the bottom line
    } else {
      EXPECT_FLOAT_EQ(first.record.rect[3], 1000 - m);
      EXPECT_FLOAT_EQ(first.record.rect[1], 1000 - m - bh);
      EXPECT_FLOAT_EQ(key_line, 1000 - m - bh - 0.4f * m);
    }
  }
  // Without a screen the region is the whole output.
  plan.has_screen = false;
  plan.caption_look = {CaptionStyle::Boxed, 1, false};
  std::vector<SpriteDraw> out;
  caption_sprites(plan, fake_measure, out);
  EXPECT_FLOAT_EQ(out[0].record.rect[3], 1080 - m);
}

TEST(Captions, SizeFactorIsClamped) {
  FramePlan plan = plan_1080();
  plan.caption = "x";
  for (auto [size, want] : {std::pair{5.0f, 86u}, {0.1f, 21u}, {1.0f, 43u}}) {
    plan.caption_look = {CaptionStyle::Boxed, size, false};
    std::vector<SpriteDraw> out;
    caption_sprites(plan, fake_measure, out);
    EXPECT_EQ(text_of(out[1])->size, want) << size;
  }
}

TEST(Captions, WordStyleBreaksLinesAndMarksTheCurrentWord) {
  FramePlan plan = plan_1080();
  plan.screen = {0, 0, 500, 1080}; // a narrow region: lines of at most 400 px
  plan.caption = "x";
  plan.caption_look = {CaptionStyle::Word, 1, false};
  std::string a(15, 'a'), b(15, 'b'), c(15, 'c');
  for (const std::string& w : {a, b, c, std::string("dd")})
    plan.caption_words.push_back({w, w == "dd"});
  std::vector<SpriteDraw> out;
  caption_sprites(plan, fake_measure, out);
  ASSERT_EQ(out.size(), 5u);
  // 150 + g + 150 fits in 400; a third word does not: lines (a b) and (c dd).
  float gap = 0.28f * 0.042f * 1080;
  EXPECT_FLOAT_EQ(out[1].record.rect[1], out[2].record.rect[1]);
  EXPECT_GT(out[3].record.rect[1], out[2].record.rect[1]);
  EXPECT_FLOAT_EQ(out[3].record.rect[1], out[4].record.rect[1]);
  EXPECT_FLOAT_EQ(out[1].record.rect[0], (1920 - (300 + gap)) / 2); // each line centred on the output
  EXPECT_FLOAT_EQ(out[3].record.rect[0], (1920 - (170 + gap)) / 2);
  EXPECT_FLOAT_EQ(out[0].record.rect[2] - out[0].record.rect[0], 300 + gap + 28); // widest line + insets
  EXPECT_EQ(text_of(out[4])->background, rgba_bytes(255, 216, 77));
  EXPECT_EQ(text_of(out[4])->color, rgba_bytes(17, 17, 17));
  EXPECT_EQ(text_of(out[1])->background, 0u);
  EXPECT_FLOAT_EQ(out[0].record.a[1], 0.7f);
}

TEST(KeyLabels, CapsPerPart) {
  struct Case {
    std::string text;
    size_t caps;
  } cases[] = {{"Ctrl+Shift+S", 3}, {"A++", 1}, {"+", 0}, {"", 0}};
  for (const Case& c : cases) {
    std::vector<SpriteDraw> out;
    key_sprites({c.text, 0.5f}, 1000, 1920, 1080, fake_measure, out);
    ASSERT_EQ(out.size(), 3 * c.caps) << c.text;
    if (c.caps == 0) continue;
    // Cap, strip, text; K = 42: a one-letter part gets the minimum width K.
    EXPECT_EQ(rect(out[0])[1], 1000 - 42);
    EXPECT_EQ(rect(out[1]), (std::array<float, 4>{out[0].record.rect[0], 998, out[0].record.rect[2], 1000}));
    EXPECT_FLOAT_EQ(out[0].record.a[1], 0.41f);
    EXPECT_FLOAT_EQ(out[2].record.a[1], 0.5f);
  }
  std::vector<SpriteDraw> out;
  key_sprites({"A", 1}, 1000, 1920, 1080, fake_measure, out);
  EXPECT_EQ(rect(out[0]), (std::array<float, 4>{939, 958, 981, 1000}));
}

TEST(FrameSprites, OrderAndTheLimitOfSixtyFour) {
  FramePlan plan = plan_1080();
  for (int i = 0; i < 20; ++i)
    plan.ripples.push_back({{500, 500}, 20, 1});
  for (int i = 0; i < 10; ++i)
    plan.texts.push_back({"t", "", {500, 500}, 40, 1, false, TextStyle::Label, TextTone::Light}); // 2 each
  plan.caption = "words";
  plan.keys = KeyLabel{"A+B+C+D+E", 1}; // 15 sprites: 20 + 20 + 2 + 15 = 57
  EXPECT_EQ(frame_sprites(plan, inputs()).size(), 57u);
  for (int i = 0; i < 13; ++i)
    plan.ripples.push_back({{500, 500}, 20, 1}); // 70 wanted
  std::vector<SpriteDraw> out = frame_sprites(plan, inputs());
  ASSERT_EQ(out.size(), 64u);
  EXPECT_EQ(text_of(out.back())->text, "C"); // the caps D and E are gone
}

TEST(FrameSprites, CursorRectBlurAndFallback) {
  FramePlan plan = plan_1080();
  plan.cursor = CursorDraw{CursorShape{CursorShape::Image{5}}, {400, 300}, 0.5f, 0.8f, {0.8f, 0.5f}};
  SpriteInputs in = inputs();
  in.cursor = [](const CursorDraw&) { return CursorSprite{ShapeSource{CursorKind::Arrow}, 68, 100, {8, 8}}; };
  std::vector<SpriteDraw> out = frame_sprites(plan, in);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(rect(out[0]), (std::array<float, 4>{396, 296, 430, 346}));
  EXPECT_EQ(out[0].record.a[3], 1); // blur shorter than a pixel: one sample
  EXPECT_EQ(out[0].record.a[1], 0.8f);
  plan.cursor->blur = {3, 0};
  out = frame_sprites(plan, in);
  EXPECT_EQ(out[0].record.a[3], 10);
  EXPECT_EQ(out[0].record.b[0], 3);
}

TEST(FrameSprites, WindowButtonsAndAddress) {
  std::vector<SpriteDraw> out;
  window_sprites({"   ", {100, 50, 900, 550}, 40, WindowFrame::Browser}, 1000, 600, fake_measure, out);
  ASSERT_EQ(out.size(), 5u);
  // s = 20, r = 3.8: the first button centred at (112, 60).
  EXPECT_FLOAT_EQ(out[0].record.rect[0], 112 - 3.8f);
  EXPECT_FLOAT_EQ(out[0].record.rect[1], 60 - 3.8f);
  EXPECT_FLOAT_EQ(out[1].record.rect[0] - out[0].record.rect[0], 3.3f * 3.8f);
  EXPECT_EQ(text_of(out[4])->text, "example.com");
  EXPECT_EQ(text_of(out[4])->size, 7u);        // 0.58 * 13.6
  EXPECT_FLOAT_EQ(out[3].record.rect[0], 124); // address field from x0 + 0.6 h
  out.clear();
  window_sprites({"x", {100, 50, 900, 550}, 40, WindowFrame::MacLight}, 1000, 600, fake_measure, out);
  EXPECT_EQ(out.size(), 3u); // no address field on a plain window
}

TEST(FrameSprites, CameraCropFitsTheBubble) {
  std::vector<SpriteDraw> out;
  // A 4:3 camera in a round bubble: the sides are cut, then mirrored.
  camera_sprites({{100, 100, 300, 300}, 100, {0, 0, 1, 1}, true}, {640, 480}, 1920, 1080, out);
  ASSERT_EQ(out.size(), 2u); // ring and bubble
  EXPECT_FLOAT_EQ(out[0].record.rect[0], 97);
  EXPECT_FLOAT_EQ(out[0].record.a[2], 103);
  const float* uv = out[1].record.uv;
  EXPECT_NEAR(uv[0], 0.875f, 1e-6);
  EXPECT_NEAR(uv[2], 0.125f, 1e-6);
  EXPECT_FLOAT_EQ(uv[1], 0);
  EXPECT_FLOAT_EQ(uv[3], 1);
  EXPECT_TRUE(std::holds_alternative<CameraSource>(out[1].source));
  // Filling the output: no ring; a wide bubble cuts top and bottom.
  out.clear();
  camera_sprites({{0, 0, 1920, 1080}, 0, {0, 0, 1, 1}, false}, {640, 480}, 1920, 1080, out);
  ASSERT_EQ(out.size(), 1u);
  EXPECT_NEAR(out[0].record.uv[1], 0.125f, 1e-6);
  EXPECT_NEAR(out[0].record.uv[3], 0.875f, 1e-6);
}

TEST(SpriteShaders, OneVariantPerModeAndSampleCount) {
  // The record's `a`: mode, alpha, radius, blur samples.
  struct Row {
    float a[4];
    SpriteVariant want;
  };
  const Row rows[] = {
      {{0, 1, 0, 1}, {0, 1}},  {{0, 1, 0, 10}, {0, 10}},  // the cursor, still and smeared
      {{0, 1, 0, 0}, {0, 1}},  {{0, 1, 0, 0.5f}, {0, 1}}, // fewer than one sample is one
      {{0, 1, 0, 40}, {0, 0}},                            // too many to unroll: the record's own count
      {{1, 1, 0, 1}, {1, 1}},  {{1.4f, 1, 0, 1}, {1, 1}}, {{2, 1, 5, 1}, {2, 1}}, {{2.5f, 1, 5, 1}, {2, 1}},
      {{3, 1, 5, 1}, {3, 1}},  {{3, 1, 5, 10}, {3, 1}}, // the count only matters to the texture mode
  };
  for (const Row& row : rows) {
    SpriteVariant got = sprite_variant(row.a);
    EXPECT_EQ(got.mode, row.want.mode) << "mode " << row.a[0] << ", samples " << row.a[3];
    EXPECT_EQ(got.samples, row.want.samples) << "mode " << row.a[0] << ", samples " << row.a[3];
  }
}

namespace {

TEST(FrameSprites, HugeTextsAreCutToWhatCanShowBeforeTheyAreDrawn) {
  // A 10 MB shortcut line or a 1 MB caption from a damaged folder: no text
  // handed to the rasteriser may be longer than what the frame can show.
  size_t measured = 0, longest = 0;
  SpriteInputs in;
  in.measure = [&](const TextKey& key) {
    ++measured;
    longest = std::max(longest, key.text.size());
    return fake_measure(key);
  };
  const std::string huge(1'000'000, 'W');
  for (CaptionStyle style : {CaptionStyle::Clean, CaptionStyle::Boxed, CaptionStyle::Word}) {
    FramePlan plan = plan_1080();
    plan.caption = huge;
    plan.caption_look.style = style;
    for (int i = 0; i < 100'000; ++i)
      plan.caption_words.push_back({"word", i == 7});
    for (TextStyle text : {TextStyle::Title, TextStyle::Lower, TextStyle::Label})
      plan.texts.push_back({huge, huge, {500, 500}, 40, 1, false, text, TextTone::Light});
    std::string many_keys;
    for (int i = 0; i < 2'000'000; ++i)
      many_keys += "A+";
    plan.keys = KeyLabel{many_keys, 1};
    plan.window = WindowBox{huge, {100, 50, 900, 550}, 40, WindowFrame::Browser};
    measured = longest = 0;
    frame_sprites(plan, in);
    EXPECT_LE(longest, kMaxShownChars + 1) << int(style); // the label's line feed
    EXPECT_LT(measured, 2000u) << int(style);
  }
  // The caps that fit across the frame are drawn, no more.
  std::vector<SpriteDraw> caps;
  key_sprites({"Ctrl+" + huge, 1}, 1000, 1920, 1080, fake_measure, caps);
  ASSERT_EQ(caps.size(), 6u);
  EXPECT_EQ(text_of(caps[2])->text, "Ctrl");
  EXPECT_LE(text_of(caps[5])->text.size(), chars_that_fit(0.47f * 42, 1920, 42));
  // Short texts are left whole, and a cut never splits a character.
  EXPECT_EQ(cut_text("Ctrl+Shift+K", chars_that_fit(20, 1920, 42)), "Ctrl+Shift+K");
  EXPECT_EQ(cut_text("a\xc3\xa9z", 2), "a\xc3\xa9");
  EXPECT_EQ(cut_text("\xe6\x97\xa5\xe6\x9c\xac", 1), "\xe6\x97\xa5");
  EXPECT_EQ(chars_that_fit(20, 100, 10), 26u);               // 26 per line, one line
  EXPECT_EQ(chars_that_fit(40, 1920, 1080), kMaxShownChars); // 241 x 28 lines, capped
  EXPECT_EQ(chars_that_fit(std::nanf(""), 1920, 1080), kMaxShownChars);
}

} // namespace
