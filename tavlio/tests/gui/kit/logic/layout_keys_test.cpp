#include "gui/kit/logic/layout_keys.h"

#include <gtest/gtest.h>

#include <map>

namespace {

using tavlio::gui::layout_key;
using tavlio::gui::place_of_letter;
using tavlio::gui::TypedAt;

// A layout as the keys at US places type it: the US letters, with the
// changes listed.
TypedAt layout(std::map<int, std::string> changes) {
  return [changes = std::move(changes)](int place) -> std::string {
    if (auto it = changes.find(place); it != changes.end()) return it->second;
    if (place >= 'A' && place <= 'Z') return std::string(1, char(place - 'A' + 'a'));
    if (place >= 32 && place < 127) return std::string(1, char(place));
    return "";
  };
}

const TypedAt us = layout({});
// AZERTY: A and Q, Z and W change places; M sits where US has ";", and the
// US place of M types ",".
const TypedAt fr =
    layout({{'A', "q"}, {'Q', "a"}, {'Z', "w"}, {'W', "z"}, {';', "m"}, {'M', ","}, {'1', "&"}});
// QWERTZ: Y and Z change places.
const TypedAt de = layout({{'Y', "z"}, {'Z', "y"}, {';', "ö"}});
// A Cyrillic layout: no key types a Latin letter.
const TypedAt ru =
    layout({{'Q', "й"}, {'W', "ц"}, {'Y', "н"}, {'Z', "я"}, {'E', "у"}, {'A', "ф"}, {'M', "ь"}});

TEST(LayoutKeys, LettersFollowWhatTheKeyTypes) {
  struct Case {
    const char* layout;
    const TypedAt* typed;
    int place;
    int key;
  } cases[] = {
      {"us", &us, 'Z', 'Z'}, {"us", &us, 'Y', 'Y'}, {"fr", &fr, 'W', 'Z'}, // the key labelled Z
      {"fr", &fr, 'Z', 'W'}, {"fr", &fr, ';', 'M'},                        // M off the letters' places
      {"fr", &fr, 'M', -1},                                                // types ",": not M as well
      {"fr", &fr, '1', '1'},                                               // digits' places stay
      {"de", &de, 'Y', 'Z'}, {"de", &de, 'Z', 'Y'}, {"de", &de, ';', ';'}, // ö: no letter of ours
      {"ru", &ru, 'Z', 'Z'},                                               // no Latin letters: the US places
      {"ru", &ru, 'Y', 'Y'}, {"us", &us, 257, 257}, // Enter and the arrows are no typing keys
      {"fr", &fr, 262, 262},
  };
  for (const Case& c : cases)
    EXPECT_EQ(layout_key(c.place, (*c.typed)(c.place), *c.typed), c.key) << c.layout << " place " << c.place;
}

TEST(LayoutKeys, ALetterIsSentFromTheKeyThatTypesIt) {
  EXPECT_EQ(place_of_letter('Z', us), 'Z');
  EXPECT_EQ(place_of_letter('z', fr), 'W');
  EXPECT_EQ(place_of_letter('M', fr), ';');
  EXPECT_EQ(place_of_letter('Z', de), 'Y');
  EXPECT_EQ(place_of_letter('Y', de), 'Z');
  EXPECT_EQ(place_of_letter('Z', ru), 'Z');
  // What the sent key then counts as is the letter again, on every layout.
  for (const TypedAt* typed : {&us, &fr, &de, &ru})
    for (char letter = 'A'; letter <= 'Z'; ++letter) {
      const int place = place_of_letter(letter, *typed);
      EXPECT_EQ(layout_key(place, (*typed)(place), *typed), letter) << letter;
    }
}

} // namespace
