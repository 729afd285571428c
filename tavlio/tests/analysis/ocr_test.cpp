#include "analysis/ocr.h"

#include "i18n/i18n.h"
#include "analysis/redact.h"
#include "text.h"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace tavlio::analysis {
namespace {

namespace fs = std::filesystem;
using brennik_core::Image;

TEST(QaOcrHook, WordsShareTheLineBoxByCharacters) {
  auto lines = qa_ocr_lines("10,20,100,10=ab cd");
  ASSERT_EQ(lines.size(), 1u);
  ASSERT_EQ(lines[0].words.size(), 2u);
  const float unit = 100.0f / 6;
  EXPECT_EQ(lines[0].words[0], (OcrWord{"ab", {10, 20, unit * 2, 10}}));
  EXPECT_EQ(lines[0].words[1], (OcrWord{"cd", {10 + unit * 3, 20, unit * 2, 10}}));
}

TEST(QaOcrHook, MalformedLineSpecsAreSkipped) {
  struct Case {
    std::string value;
    std::vector<size_t> words_per_line;
  };
  const std::vector<Case> cases = {
      {"", {}},
      {"1,2,3=abc", {}},                              // three numbers
      {"1,2,3,4", {}},                                // no "="
      {"1,2,3=x|0,0,10,10=one two|5,5,5,5=", {2, 0}}, // a bad one among good ones; an empty text
      {" 1 , 2 ,x, 3 ,4 =a\u3000b\tc", {3}},          // unreadable pieces skipped; Unicode spaces split
      {"1,2,3,4,5=a", {}},                            // five numbers
      {"0,0,10,10=a=b", {1}},                         // only the first "=" splits
      {"\xff", {}},                                   // not UTF-8: empty
  };
  for (const Case& c : cases) {
    auto lines = qa_ocr_lines(c.value);
    std::vector<size_t> counts;
    for (const OcrLine& l : lines)
      counts.push_back(l.words.size());
    EXPECT_EQ(counts, c.words_per_line) << "value: " << c.value;
  }
  EXPECT_EQ(qa_ocr_lines("0,0,10,10=a=b")[0].words[0].text, "a=b");
  // Characters, not bytes, share the box.
  auto wide = qa_ocr_lines("0,0,30,5=가나 x");
  EXPECT_FLOAT_EQ(wide[0].words[1].rect.x, 18); // unit 30 / 5, after 2 + 1 characters
}

TEST(QaOcrHook, RecognizeTextUsesItWithoutAnEngine) {
  setenv("TESSDATA_PREFIX", "/nonexistent", 1);
  setenv("SORVEL_QA_OCR", "", 1);
  OcrEngine engine;
  auto empty = recognize_text(engine, Image{4, 4, std::vector<uint8_t>(64, 255)});
  ASSERT_TRUE(empty) << empty.error().line();
  EXPECT_TRUE(empty->empty());
  setenv("SORVEL_QA_OCR", "0,0,40,10=pass word", 1);
  auto lines = recognize_text(engine, Image{});
  ASSERT_TRUE(lines);
  ASSERT_EQ(lines->size(), 1u);
  EXPECT_EQ((*lines)[0].words[1].text, "word");
}

TEST(OcrInput, ScalePlan) {
  EXPECT_EQ(plan_ocr_input(1920, 1080), (OcrInputSize{3840, 2160, 2.0f}));
  EXPECT_EQ(plan_ocr_input(2560, 1440), (OcrInputSize{2560, 1440, 1.0f}));
  EXPECT_EQ(plan_ocr_input(5000, 500), (OcrInputSize{10000, 1000, 2.0f}));
  EXPECT_EQ(plan_ocr_input(5001, 100), (OcrInputSize{5001, 100, 1.0f}));
  const float f = 10000.0f / 12000.0f;
  EXPECT_EQ(plan_ocr_input(12000, 600), (OcrInputSize{10000, 500, f}));
  EXPECT_EQ(plan_ocr_input(20000, 1), (OcrInputSize{10000, 1, 0.5f})); // at least one pixel
  EXPECT_EQ(plan_ocr_input(0, 0), (OcrInputSize{0, 0, 2.0f}));
}

Image filled(uint32_t w, uint32_t h, uint8_t value) {
  return Image{w, h, std::vector<uint8_t>(size_t(w) * h * 4, value)};
}

TEST(OcrInput, Resizes) {
  for (ResizeFilter filter : {ResizeFilter::CatmullRom, ResizeFilter::Triangle}) {
    // Flat stays flat at every size (weights sum to one, edges included).
    for (auto [w, h] : {std::pair{14u, 6u}, std::pair{3u, 2u}, std::pair{1u, 1u}}) {
      Image out = resize_image(filled(7, 3, 200), w, h, filter);
      ASSERT_EQ(out.rgba.size(), size_t(w) * h * 4);
      for (uint8_t v : out.rgba)
        ASSERT_EQ(v, 200);
    }
  }
  // A black-white edge doubled: black and white far from it, grey between,
  // and Catmull-Rom's overshoot clamped.
  Image edge = filled(8, 1, 0);
  for (uint32_t x = 4; x < 8; ++x)
    for (int c = 0; c < 4; ++c)
      edge.rgba[x * 4 + c] = 255;
  Image up = resize_image(edge, 16, 2, ResizeFilter::CatmullRom);
  EXPECT_EQ(up.rgba[0], 0);
  EXPECT_EQ(up.rgba[15 * 4], 255);
  EXPECT_GT(up.rgba[8 * 4], 128);
  EXPECT_LT(up.rgba[7 * 4], 128);
  // A shrink by four averages every input pixel.
  Image stripes = filled(8, 1, 0);
  for (uint32_t x = 0; x < 8; x += 2)
    stripes.rgba[x * 4] = 255;
  Image down = resize_image(stripes, 2, 1, ResizeFilter::Triangle);
  EXPECT_NEAR(down.rgba[0], 128, 20);
}

fs::path empty_dir(const std::string& name) {
  fs::path dir = fs::temp_directory_path() / (name + "-" + std::to_string(getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir;
}

TEST(OcrEngine, NoTrainedDataIsTheLanguageError) {
  unsetenv("SORVEL_QA_OCR");
  fs::path dir = empty_dir("no-tessdata");
  setenv("TESSDATA_PREFIX", dir.c_str(), 1);
  EXPECT_TRUE(ocr_languages(tavlio::Lang::En).empty());
  OcrEngine engine;
  for (int call = 0; call < 2; ++call) {
    auto lines = recognize_text(engine, filled(40, 20, 255));
    ASSERT_FALSE(lines);
    EXPECT_EQ(lines.error().line(), "No text recognition language is installed.");
  }
  tavlio::set_current_language(tavlio::Lang::De);
  // Kept in English, said in the language where it is shown.
  const std::string shown = tavlio::error_in_language(no_ocr_language_error().line());
  EXPECT_EQ(shown, tavlio::tr("No text recognition language is installed."));
  EXPECT_NE(shown, "No text recognition language is installed.");
  tavlio::set_current_language(tavlio::Lang::En);
  fs::remove_all(dir);
}

TEST(OcrEngine, LanguagesFollowTheInterfaceThenEnglish) {
  fs::path dir = empty_dir("tessdata-langs");
  setenv("TESSDATA_PREFIX", dir.c_str(), 1);
  std::ofstream(dir / "eng.traineddata") << "x";
  std::ofstream(dir / "kor.traineddata") << "x";
  EXPECT_EQ(ocr_languages(tavlio::Lang::Ko), (std::vector<std::string>{"kor", "eng"}));
  EXPECT_EQ(ocr_languages(tavlio::Lang::ZhHant), (std::vector<std::string>{"eng"}));
  EXPECT_EQ(ocr_languages(tavlio::Lang::En), (std::vector<std::string>{"eng"}));
  fs::remove(dir / "eng.traineddata");
  EXPECT_TRUE(ocr_languages(tavlio::Lang::Ja).empty());
  fs::remove_all(dir);
}

// Text drawn dark on a light screen at (x, y); returns the text's box.
OcrRect draw_text(Image& screen, const std::string& text, uint32_t x, uint32_t y) {
  brennik_core::TextSpec spec;
  spec.text = text;
  spec.size = 26;
  spec.color = {20, 20, 20, 255};
  auto drawn = brennik_core::render_text(spec);
  EXPECT_TRUE(drawn) << drawn.error().line();
  for (uint32_t row = 0; row < drawn->height && y + row < screen.height; ++row)
    for (uint32_t col = 0; col < drawn->width && x + col < screen.width; ++col) {
      const uint8_t* s = &drawn->rgba[(size_t(row) * drawn->width + col) * 4];
      uint8_t* d = &screen.rgba[((size_t(y) + row) * screen.width + x + col) * 4];
      for (int c = 0; c < 3; ++c)
        d[c] = static_cast<uint8_t>((s[c] * s[3] + d[c] * (255 - s[3])) / 255);
    }
  return OcrRect{float(x), float(y), float(drawn->width), float(drawn->height)};
}

bool inside(const OcrRect& word, const OcrRect& box) {
  const float slack = 4;
  return word.x >= box.x - slack && word.y >= box.y - slack && word.x + word.w <= box.x + box.w + slack &&
         word.y + word.h <= box.y + box.h + slack && word.w > 0 && word.h > 0;
}

TEST(OcrEngine, ReadsDrawnCardNumbersAndEmails) {
  unsetenv("SORVEL_QA_OCR");
  unsetenv("TESSDATA_PREFIX");
  tavlio::set_current_language(tavlio::Lang::En);
  Image screen = filled(900, 260, 245);
  const OcrRect card = draw_text(screen, "Card 4111 1111 1111 1111", 40, 40);
  const OcrRect mail = draw_text(screen, "Mail john.doe@example.com", 40, 150);

  OcrEngine engine;
  // Twice on one engine: the second call reuses the started engine.
  for (int call = 0; call < 2; ++call) {
    auto lines = recognize_text(engine, screen);
    ASSERT_TRUE(lines) << lines.error().line();
    ASSERT_EQ(lines->size(), 2u);
    std::vector<std::string> texts;
    for (const OcrLine& line : *lines) {
      std::string joined;
      for (const OcrWord& w : line.words)
        joined += (joined.empty() ? "" : " ") + w.text;
      texts.push_back(joined);
    }
    // The engine may join digit groups that a narrow space separates.
    auto without_spaces = [](std::string s) {
      std::erase(s, ' ');
      return s;
    };
    ASSERT_EQ(texts.size(), 2u);
    EXPECT_EQ(without_spaces(texts[0]), "Card4111111111111111") << texts[0];
    EXPECT_EQ(texts[1], "Mail john.doe@example.com");
    EXPECT_EQ((*lines)[0].words[0].text, "Card");
    for (const OcrWord& w : (*lines)[0].words)
      EXPECT_TRUE(inside(w.rect, card)) << w.text;
    for (const OcrWord& w : (*lines)[1].words)
      EXPECT_TRUE(inside(w.rect, mail)) << w.text;
    // Words left to right without overlapping.
    const auto& words = (*lines)[0].words;
    for (size_t i = 1; i < words.size(); ++i)
      EXPECT_GE(words[i].rect.x, words[i - 1].rect.x + words[i - 1].rect.w);

    auto card_spans = find_sensitive_spans(texts[0]);
    ASSERT_EQ(card_spans.size(), 1u);
    EXPECT_EQ(card_spans[0].kind, SensitiveKind::CardNumber);
    auto mail_spans = find_sensitive_spans(texts[1]);
    ASSERT_EQ(mail_spans.size(), 1u);
    EXPECT_EQ(mail_spans[0].kind, SensitiveKind::Email);
  }
}

TEST(OcrEngine, BlankPictureHasNoLines) {
  unsetenv("SORVEL_QA_OCR");
  unsetenv("TESSDATA_PREFIX");
  OcrEngine engine;
  auto lines = recognize_text(engine, filled(320, 200, 255));
  ASSERT_TRUE(lines) << lines.error().line();
  EXPECT_TRUE(lines->empty());
}

// A screen full of words: a read that takes a while.
Image page_of_text(uint32_t width, uint32_t height) {
  Image screen = filled(width, height, 245);
  for (uint32_t y = 20, k = 0; y + 40 < height; y += 44, ++k)
    draw_text(screen, "Line " + std::to_string(k) + " of the notes: review captions, export and zoom", 20, y);
  return screen;
}

// The threads of this process whose name is `name` (the engine's helpers
// take the name of the thread that started them).
size_t threads_named(const std::string& name) {
  size_t n = 0;
  for (const auto& task : fs::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  return n;
}

TEST(OcrEngine, CancelStopsTheCallBetweenWords) {
  unsetenv("SORVEL_QA_OCR");
  unsetenv("TESSDATA_PREFIX");
  tavlio::set_current_language(tavlio::Lang::En);
  const Image page = page_of_text(1200, 700);
  OcrEngine engine;

  // Stopped at its third question: the call gives up there.
  int asked = 0;
  auto stopped = recognize_text(engine, page, [&] { return ++asked == 3; });
  ASSERT_FALSE(stopped);
  EXPECT_EQ(stopped.error().line(), ocr_cancelled_error().line());
  EXPECT_EQ(asked, 3);

  // The same engine reads the whole page afterwards, asking many more times:
  // the stop above came in the middle of the picture.
  int asked_whole = 0;
  size_t most_threads = 0;
  auto whole = recognize_text(engine, page, [&] {
    ++asked_whole;
    most_threads = std::max(most_threads, threads_named("ocr"));
    return false;
  });
  ASSERT_TRUE(whole) << whole.error().line();
  EXPECT_GE(whole->size(), 12u);
  EXPECT_GE(asked_whole, 12); // about once a line
  // Single-threaded: the engine started no helper threads of its own (left
  // to the library, the same read shows several).
  EXPECT_EQ(most_threads, 1u);

  // Cancelled before it starts: not a single word is read.
  auto never = recognize_text(engine, page, [] { return true; });
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().line(), ocr_cancelled_error().line());
}

} // namespace
} // namespace tavlio::analysis
