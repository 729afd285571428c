#include "gui/kit/logic/layout_keys.h"

namespace tavlio::gui {

namespace {

// The window library's codes for the keys that type (GLFW_KEY_SPACE …
// GLFW_KEY_WORLD_2), as plain numbers: this module has no window headers.
constexpr int kTypingPlaces[] = {32, 39, 44, 45, 46, 47, 48, 49, 50, 51, 52, 53, 54, 55, 56,  57, 59,
                                 61, 65, 66, 67, 68, 69, 70, 71, 72, 73, 74, 75, 76, 77, 78,  79, 80,
                                 81, 82, 83, 84, 85, 86, 87, 88, 89, 90, 91, 92, 93, 96, 161, 162};
constexpr int kNoKey = -1;

bool is_letter_place(int place) { return place >= 'A' && place <= 'Z'; }

// The letter's key code ('A' to 'Z') when the text is one Latin letter, else 0.
int latin_letter(std::string_view typed) {
  if (typed.size() != 1) return 0;
  const char c = typed[0];
  if (c >= 'a' && c <= 'z') return c - 'a' + 'A';
  if (c >= 'A' && c <= 'Z') return c;
  return 0;
}

// The place of the key that types `letter`, or 0.
int typing_place(int letter, const TypedAt& typed_at) {
  for (int place : kTypingPlaces)
    if (latin_letter(typed_at(place)) == letter) return place;
  return 0;
}

} // namespace

bool is_typing_place(int place) {
  for (int p : kTypingPlaces)
    if (p == place) return true;
  return false;
}

int layout_key(int place, std::string_view typed, const TypedAt& typed_at) {
  if (!is_typing_place(place)) return place;
  if (const int letter = latin_letter(typed)) return letter;
  if (!is_letter_place(place)) return place;
  return typing_place(place, typed_at) == 0 ? place : kNoKey;
}

int place_of_letter(char letter, const TypedAt& typed_at) {
  if (letter >= 'a' && letter <= 'z') letter = char(letter - 'a' + 'A');
  const int found = typing_place(letter, typed_at);
  return found != 0 ? found : letter;
}

} // namespace tavlio::gui
