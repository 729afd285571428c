/*
 * Runs wrap_lines over a table of texts and limits and compares each result with the exact string
 * wanted, covering word wrap, white space, line breaks and long runs.
 */
#include "render/texts.h"

#include <gtest/gtest.h>

using tavlio::render::wrap_lines;

TEST(WrapLines, Cases) {
  std::string latin60(60, 'a');
  std::string cjk;
  for (int i = 0; i < 50; ++i)
    cjk += "\xE5\xAD\x97"; // U+5B57
  // 46 + 4 = 50, so these are the two pieces cjk should split into at a limit of 46, each
  // ideograph counting as one although it takes three bytes.
  std::string cjk46, cjk4;
  for (int i = 0; i < 46; ++i)
    cjk46 += "\xE5\xAD\x97";
  for (int i = 0; i < 4; ++i)
    cjk4 += "\xE5\xAD\x97";
  struct Case {
    std::string text;
    size_t max;
    std::string want;
  } cases[] = {
      {"one two three", 7, "one two\nthree"}, // 3 + 1 + 3 fills the line exactly
      {"one two three", 6, "one\ntwo\nthree"},
      {"  spaced \t out  ", 40, "spaced out"},
      {"", 10, ""},
      {"   ", 10, ""},
      {"short " + latin60 + " end", 40, "short\n" + latin60 + "\nend"}, // never broken
      {cjk, 46, cjk46 + "\n" + cjk4},
      {"ab " + cjk, 46, "ab\n" + cjk46 + "\n" + cjk4}, // the run starts a line of its own
      {"left side\r\nright side", 4, "left\nside\nright\nside"},
      {"a\n\nb", 10, "a\n\nb"},
      {"last\n", 10, "last"},
      {"wide\xE3\x80\x80space", 40, "wide space"},             // U+3000 is white space
      {"caf\xC3\xA9 ol\xC3\xA9", 8, "caf\xC3\xA9 ol\xC3\xA9"}, // characters, not bytes
  };
  // EXPECT_EQ lets the loop go on after a mismatch, so the message carries the text and limit to
  // tell the cases apart.
  for (const Case& c : cases)
    EXPECT_EQ(wrap_lines(c.text, c.max), c.want) << c.text << " / " << c.max;
}
