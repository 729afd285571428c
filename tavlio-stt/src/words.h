// Words of a decoded segment and their times, placed from the text's
// proportions and moved to the quietest 10 ms nearby.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace tavlio_stt {

struct Span {
  int64_t start = 0; // microseconds of recording time
  int64_t end = 0;
};

struct Word {
  Span span;
  std::string text;
};

bool is_alphanumeric(char32_t c);
bool is_white_space(char32_t c);

std::vector<std::string> split_words(std::string_view text);
// s and e are the segment's bounds in seconds; signal is the 16 kHz sound.
std::vector<Word> word_timings(const std::vector<std::string>& words, float s, float e,
                               const std::vector<float>& signal);

// Seconds to microseconds, truncated; NaN gives 0, out of range saturates.
int64_t to_microseconds(float seconds);

} // namespace tavlio_stt
