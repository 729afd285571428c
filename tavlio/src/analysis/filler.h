// The filler-word test of the captions job: hesitation sounds ("um", "えー",
// "嗯") are flagged so the editor can cut them in one go.
#pragma once

#include <string>
#include <string_view>

namespace tavlio {

// The word's letters (Unicode Alphabetic) in lower case; digits,
// punctuation, symbols and spaces are dropped.
std::string filler_letters(std::string_view word);

// True when the word's letters, as they are or with every run of one
// repeated character collapsed to one ("UMMM" gives "um"), are a filler of
// the table. A word without letters is never a filler.
bool is_filler_word(std::string_view word);

} // namespace tavlio
