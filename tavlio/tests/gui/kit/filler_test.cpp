/*
 * Checks which single words count as fillers across several languages, and which lower-case
 * letters remain of a word.
 */
#include "analysis/filler.h"

#include <gtest/gtest.h>
#include <string>
#include <utility>
#include <vector>

namespace tavlio {
namespace {

TEST(FillerWord, Table) {
  // The false cases are near misses: "umbrella" only starts like a filler, "mum" only uses the
  // same letters, and える only shares its first character with えー.
  const std::vector<std::pair<std::string, bool>> cases = {
      {"Um,", true},       {"um", true},         {"UMMM", true},   {"ummm", true},  {"hmmm", true},
      {"HMMM!", true},     {"Uh...", true},      {"erm", true},    {"Äh", true},    {"ÄHM", true},
      {"é", true},         {"É.", true},         {"음", true},     {"으음", true},  {"えー", true},
      {"えーーー", true},  {"えっと", true},     {"嗯", true},     {"那个", true},  {"Este", true},
      {"えっっと", true}, // collapsing the doubled っ gives the table's えっと
      {"", false},         {"123", false},       {"1", false},     {"...", false},  {"?!", false},
      {"umbrella", false}, {"hum2", true},       {"u m", true}, // digits and spaces are dropped
      {"mum", false},      {"uuummmhhh", false}, {"Hello", false}, {"える", false}, {"えーっと", false},
  };
  for (const auto& [word, filler] : cases)
    EXPECT_EQ(is_filler_word(word), filler) << "word: " << word;
}

TEST(FillerWord, LettersAreUnicodeLowerCase) {
  EXPECT_EQ(filler_letters("ÄHM, 42"), "ähm");
  EXPECT_EQ(filler_letters("ΣΟΦΙΑ"), "σοφια");
  // One capital becomes two code points, a plain i and the combining dot U+0307, so the mark has
  // to survive although it is no letter itself.
  EXPECT_EQ(filler_letters("İ"), "i\u0307");
  EXPECT_EQ(filler_letters("１２３"), ""); // full-width digits are not letters
  EXPECT_EQ(filler_letters("\xff"), "");   // not UTF-8
}

} // namespace
} // namespace tavlio
