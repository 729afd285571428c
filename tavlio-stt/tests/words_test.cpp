#include "captions.h"
#include "words.h"

#include <gtest/gtest.h>

namespace {

using namespace tavlio_stt;

TEST(Words, SplittingSpacedAndUnspacedText) {
  const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
      {"  Hello,\tworld. ", {"Hello,", "world."}},
      {"今日は晴れです。", {"今", "日", "は", "晴", "れ", "で", "す。"}},
      {"「今日」", {"「", "今", "日」"}},
      {"안녕하세요", {"안녕하세요"}},
      {"OK", {"OK"}},
      {"今日\u3000は", {"今日", "は"}}, // ideographic space splits, then two words stay whole
      {"", {}},
  };
  for (const auto& [text, expected] : cases)
    EXPECT_EQ(split_words(text), expected) << text;
}

TEST(Words, TimingsFollowProportionsAndQuietPlaces) {
  // On digital silence the first candidate wins: 1.35 + 0.005.
  const std::vector<float> silence(16000 * 3, 0.0f);
  auto w = word_timings({"Hello,", "world."}, 1.0f, 2.0f, silence);
  ASSERT_EQ(w.size(), 2u);
  EXPECT_EQ(w[0].span.start, 1000000);
  EXPECT_NEAR(double(w[0].span.end), 1355000.0, 2.0);
  EXPECT_EQ(w[0].span.end, w[1].span.start);
  EXPECT_EQ(w[1].span.end, 2000000);

  // A loud signal with one quiet 10 ms at 1.6 s: the boundary moves there.
  std::vector<float> loud(16000 * 3, 0.5f);
  for (size_t i = 25600; i < 25760; ++i)
    loud[i] = 0.0f;
  w = word_timings({"Hello,", "world."}, 1.0f, 2.0f, loud);
  EXPECT_NEAR(double(w[0].span.end), 1605000.0, 2.0);

  EXPECT_TRUE(word_timings({"a"}, 2.0f, 2.0f, silence).empty());
  w = word_timings({"one"}, 0.5f, 0.75f, silence);
  ASSERT_EQ(w.size(), 1u);
  EXPECT_EQ(w[0].span.start, 500000);
  EXPECT_EQ(w[0].span.end, 750000);
  // Many words in a short segment keep their order and bounds.
  w = word_timings({"a", "b", "c", "d", "e", "f"}, 0.0f, 0.3f, loud);
  for (size_t i = 1; i < w.size(); ++i)
    EXPECT_LE(w[i - 1].span.end, w[i].span.end);
  EXPECT_EQ(w.back().span.end, 300000);
  // Past the end of the signal the energy is 0.
  w = word_timings({"ab", "cd"}, 2.8f, 3.2f, loud);
  EXPECT_EQ(w.size(), 2u);
}

TEST(Words, MicrosecondConversionSaturates) {
  EXPECT_EQ(to_microseconds(std::nanf("")), 0);
  EXPECT_EQ(to_microseconds(1e30f), INT64_MAX);
  EXPECT_EQ(to_microseconds(-1e30f), INT64_MIN);
  EXPECT_EQ(to_microseconds(-0.5f), -500000);
}

std::vector<Word> timed(const std::vector<std::string>& texts, int64_t step = 100000) {
  std::vector<Word> w;
  for (size_t i = 0; i < texts.size(); ++i)
    w.push_back({{int64_t(i) * step, int64_t(i + 1) * step}, texts[i]});
  return w;
}

TEST(Captions, GroupingByLengthTimeAndSentence) {
  // Five-letter words: seven fit in 42 characters (41 of text).
  auto c = split_captions("abcde abcde", timed(std::vector<std::string>(9, "abcde")));
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].words.size(), 7u);
  EXPECT_EQ(c[0].text.size(), 41u);
  EXPECT_EQ(c[0].span.start, 0);
  EXPECT_EQ(c[0].span.end, 700000);

  // A sentence end closes a caption only from the third word on.
  c = split_captions("So, we, begin. Next", timed({"So,", "we", "begin.", "Next"}));
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].text, "So, we begin.");
  c = split_captions("Hi. You? There！ go", timed({"Hi.", "You?", "There！", "go"}));
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].text, "Hi. You? There！");
  c = split_captions("at 3.5 so", timed({"at", "3.5", "so"}));
  EXPECT_EQ(c.size(), 1u);

  // More than 4 s from the caption's first word starts a new one.
  c = split_captions("a b c", timed({"a", "b", "c"}, 1500000));
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[1].text, "c");

  // Unspaced one-character words: at most ten per caption, joined without spaces.
  c = split_captions("今日は", timed(std::vector<std::string>(12, "今")));
  ASSERT_EQ(c.size(), 2u);
  EXPECT_EQ(c[0].text, "今今今今今今今今今今");
  EXPECT_EQ(c[0].words.size(), 10u);

  // A long word stands alone; no words, no captions.
  c = split_captions("x y", timed({"ab", std::string(50, 'x'), "cd"}));
  EXPECT_EQ(c.size(), 3u);
  EXPECT_TRUE(split_captions("text", {}).empty());
}

TEST(Captions, WriterBytes) {
  EXPECT_EQ(*write_captions({}), "[]");
  Caption okay{{0, 750}, "Okay", {{{0, 750}, "Okay"}}};
  const std::string expected =
      "[\n  {\n    \"span\": {\n      \"start\": 0,\n      \"end\": 750\n    },\n    \"text\": \"Okay\",\n"
      "    \"words\": [\n      {\n        \"span\": {\n          \"start\": 0,\n          \"end\": 750\n     "
      "   },\n"
      "        \"text\": \"Okay\"\n      }\n    ]\n  }\n]";
  EXPECT_EQ(*write_captions({okay}), expected);
  Caption odd{{-5, INT64_MAX}, "a\"b\\c\td\ne\x1b 한 \xEF\xBF\xBD", {}};
  const std::string text = *write_captions({odd, okay});
  EXPECT_NE(text.find("\"start\": -5,"), std::string::npos);
  EXPECT_NE(text.find("\"end\": 9223372036854775807"), std::string::npos);
  EXPECT_NE(text.find(R"("text": "a\"b\\c\td\ne\u001b 한 )"
                      "\xEF\xBF\xBD\""),
            std::string::npos);
  EXPECT_NE(text.find("\"words\": []"), std::string::npos);
  EXPECT_NE(text.find("  },\n  {\n"), std::string::npos);
}

} // namespace
