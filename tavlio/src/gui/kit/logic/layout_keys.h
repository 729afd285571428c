// Letter shortcuts follow the keyboard layout: the key that types "z" is Z,
// wherever it sits. The window library names keys by their place on a US
// keyboard (its key codes, which are the letters' ASCII codes); these turn
// a place into the key the toolkit is told about, and back.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace tavlio::gui {

// What the layout types on the key at a place (level 0 of the active group,
// UTF-8), empty where the keyboard has no such key or it types nothing.
using TypedAt = std::function<std::string(int place)>;

// The places of the keys that type characters, in the window library's
// key codes: space, the punctuation, the digits, the letters and the two
// keys of non-US keyboards.
bool is_typing_place(int place);

// The key code the toolkit is told for the key at `place` that types `typed`:
// - a key that types a Latin letter is that letter's key;
// - a letter's place whose key types no Latin letter keeps its letter when
//   no key of the layout types that letter (Cyrillic, Greek: the keycaps
//   carry the Latin letters at their US places);
// - otherwise a letter's place is no key at all (-1), as its letter is
//   typed elsewhere and a shortcut must not fire twice;
// - every other key stays as it is.
int layout_key(int place, std::string_view typed, const TypedAt& typed_at);

// The place of the key a keyboard with this layout sends for `letter`
// ('A' to 'Z'): the key that types it, or the letter's own place when no
// key does.
int place_of_letter(char letter, const TypedAt& typed_at);

} // namespace tavlio::gui
