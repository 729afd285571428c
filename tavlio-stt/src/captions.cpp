/*
 * Groups the timed words of one segment into short captions and turns captions into JSON.
 * split_captions judges from the segment text whether words are joined with spaces, then gathers
 * words in order and hands each full group to flush_caption, which empties it for the next. The
 * Record specialisations name the JSON keys that write_captions relies on.
 */
#include "captions.h"

#include "json.h"
#include "tokenizer.h"

template <> struct base::json::Record<tavlio_stt::Span> {
  static constexpr const char* name = "Span";
  static constexpr auto fields = std::make_tuple(base::json::required("start", &tavlio_stt::Span::start),
                                                 base::json::required("end", &tavlio_stt::Span::end));
};
template <> struct base::json::Record<tavlio_stt::Word> {
  static constexpr const char* name = "Word";
  static constexpr auto fields = std::make_tuple(base::json::required("span", &tavlio_stt::Word::span),
                                                 base::json::required("text", &tavlio_stt::Word::text));
};
template <> struct base::json::Record<tavlio_stt::Caption> {
  static constexpr const char* name = "Caption";
  static constexpr auto fields = std::make_tuple(base::json::required("span", &tavlio_stt::Caption::span),
                                                 base::json::required("text", &tavlio_stt::Caption::text),
                                                 base::json::required("words", &tavlio_stt::Caption::words));
};

namespace tavlio_stt {

namespace {

constexpr size_t spaced_limit = 42;
constexpr size_t unspaced_limit = 20;
constexpr int64_t longest_caption_us = 4000000;

size_t char_count(std::string_view s) { return utf8_to_chars(s).size(); }

bool ends_sentence(std::string_view text) {
  const std::u32string chars = utf8_to_chars(text);
  if (chars.empty()) return false;
  const char32_t c = chars.back();
  return c == U'.' || c == U'?' || c == U'!' || c == 0x3002 || c == 0xFF01 || c == 0xFF1F;
}

} // namespace

void flush_caption(Spacing spacing, std::vector<Word>& group, std::vector<Caption>& out) {
  if (group.empty()) return;
  Caption c;
  for (size_t i = 0; i < group.size(); ++i) {
    if (i && spacing == Spacing::Spaced) c.text += ' ';
    c.text += group[i].text;
  }
  c.span = {group.front().span.start, group.back().span.end};
  c.words = std::move(group);
  // A moved-from vector has no promised content, so it is cleared before the caller fills it
  // again.
  group.clear();
  out.push_back(std::move(c));
}

std::vector<Caption> split_captions(std::string_view segment_text, std::vector<Word> words) {
  size_t pieces = 0;
  bool in_piece = false;
  // Counts runs of non-space characters: "two words" gives 2 and is Spaced, while a lone word or
  // unbroken text gives 1 and is Unspaced.
  for (char32_t c : utf8_to_chars(segment_text)) {
    const bool space = is_white_space(c);
    if (!space && !in_piece) ++pieces;
    in_piece = !space;
  }
  const Spacing spacing = pieces >= 2 ? Spacing::Spaced : Spacing::Unspaced;
  const size_t limit = spacing == Spacing::Spaced ? spaced_limit : unspaced_limit;

  std::vector<Caption> out;
  std::vector<Word> group;
  size_t group_length = 0; // Σ (length + 1) over the group
  for (Word& w : words) {
    const size_t length = char_count(w.text);
    // With spaces, group_length + length is the joined length: words of 20 and 21 characters give
    // 21 + 21 = 42 and still fit. Unspaced text counts the extra 1 too, so ten one-character words
    // fill a caption. An overlong word still gets a caption of its own, since an empty group is
    // never flushed.
    if (!group.empty() &&
        (group_length + length > limit || w.span.end - group.front().span.start > longest_caption_us)) {
      flush_caption(spacing, group, out);
      group_length = 0;
    }
    // Read before the move below, which may leave w.text empty.
    const bool sentence_end = ends_sentence(w.text);
    group.push_back(std::move(w));
    group_length += length + 1;
    // The count includes this word, so "Yes." alone does not end a caption.
    if (sentence_end && group.size() >= 3) {
      flush_caption(spacing, group, out);
      group_length = 0;
    }
  }
  flush_caption(spacing, group, out);
  return out;
}

base::Result<std::string> write_captions(const std::vector<Caption>& captions) {
  return base::json::to_pretty(captions);
}

} // namespace tavlio_stt
