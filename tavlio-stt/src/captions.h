// Timed words grouped into short captions, and the "captions.json" document.
#pragma once

#include "error.h"
#include "words.h"

#include <string>
#include <string_view>
#include <vector>

namespace tavlio_stt {

struct Caption {
  Span span;
  std::string text;
  std::vector<Word> words;
};

enum class Spacing { Spaced, Unspaced };

std::vector<Caption> split_captions(std::string_view segment_text, std::vector<Word> words);
void flush_caption(Spacing spacing, std::vector<Word>& group, std::vector<Caption>& out);

// The pretty JSON array of captions, keys in record order.
base::Result<std::string> write_captions(const std::vector<Caption>& captions);

} // namespace tavlio_stt
