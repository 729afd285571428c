/*
 * Reads a byte-level BPE tokenizer from JSON and turns text into token ids and back. A streaming
 * reader gathers the document's lists, which are then built into lookup maps; encoding, decoding
 * and the token searches only read those maps. Vocabulary strings are written in a byte alphabet
 * with one character for each byte value, so encoding translates text into it before merging
 * symbols, and decoding translates back before reading the bytes as UTF-8.
 */
#include "tokenizer.h"

#include "fileio.h"
#include "json.h"

#include <algorithm>
#include <limits>

namespace tavlio_stt {

namespace {

// Gives each of the 256 byte values a character of its own. The 188 values in the three ranges
// stand for themselves; the other 68 take the code points from 256 upwards in byte order. Byte 0
// becomes 256, for example, and the space, byte 32, becomes 288. No two bytes share a character,
// so the mapping can be reversed.
void build_byte_alphabet(BpeTokenizer& t) {
  std::vector<int> bytes, chars;
  auto add_range = [&](int a, int b) {
    for (int i = a; i <= b; ++i) {
      bytes.push_back(i);
      chars.push_back(i);
    }
  };
  add_range(33, 126);
  add_range(161, 172);
  add_range(174, 255);
  int n = 0;
  for (int b = 0; b < 256; ++b) {
    if (std::find(bytes.begin(), bytes.end(), b) != bytes.end()) continue;
    bytes.push_back(b);
    chars.push_back(256 + n++);
  }
  for (size_t i = 0; i < bytes.size(); ++i) {
    t.char_to_byte[char32_t(chars[i])] = uint8_t(bytes[i]);
    t.byte_to_char[uint8_t(bytes[i])] = char32_t(chars[i]);
  }
}

} // namespace

std::u32string utf8_to_chars(std::string_view s) {
  std::u32string out;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  size_t i = 0;
  while (i < n) {
    const unsigned char b = p[i];
    if (b < 0x80) {
      out.push_back(b);
      ++i;
      continue;
    }
    size_t length;
    char32_t c;
    // These bounds apply to the second byte only. After E0 and F0 the raised lower bound refuses
    // overlong forms; after ED the lowered upper bound refuses surrogates, and after F4 it refuses
    // values above U+10FFFF.
    unsigned char lo = 0x80, hi = 0xBF;
    if (b >= 0xC2 && b <= 0xDF) {
      length = 2;
      c = b & 0x1F;
    } else if (b >= 0xE0 && b <= 0xEF) {
      length = 3;
      c = b & 0x0F;
      if (b == 0xE0) lo = 0xA0;
      if (b == 0xED) hi = 0x9F;
    } else if (b >= 0xF0 && b <= 0xF4) {
      length = 4;
      c = b & 0x07;
      if (b == 0xF0) lo = 0x90;
      if (b == 0xF4) hi = 0x8F;
    } else {
      // A stray continuation byte, C0 or C1 (which could only begin overlong forms), or a byte
      // above F4.
      out.push_back(0xFFFD);
      ++i;
      continue;
    }
    // Take continuation bytes while they are valid; a broken sequence is one
    // replacement character for the bytes that were valid so far.
    size_t j = 1;
    for (; j < length; ++j) {
      if (i + j >= n) break;
      const unsigned char cb = p[i + j];
      const unsigned char l = j == 1 ? lo : 0x80, h = j == 1 ? hi : 0xBF;
      if (cb < l || cb > h) break;
      c = (c << 6) | (cb & 0x3F);
    }
    if (j == length)
      out.push_back(c);
    else
      out.push_back(0xFFFD);
    // The byte that broke the sequence is not consumed and is read again as a start. E2 82 41
    // gives one U+FFFD for the first two bytes, then "A". As j is at least 1, the loop moves on
    // each time.
    i += j;
  }
  return out;
}

namespace {

// The document read in one pass: the lists are taken as they come, so that
// memory follows what is kept, and a list longer than the limit is refused
// where it passes the limit. A key given twice counts by its last value,
// as a tree's lookup would have it.
class TokenizerReader {
public:
  TokenizerReader(std::string_view text, size_t entry_limit) : r_(text), limit_(entry_limit) {}

  base::Status read() {
    // Any other kind of value is passed over whole, leaving the lists empty and both flags false.
    // Whether that is an error is left to the caller.
    if (r_.peek() != '{') {
      TRY_STATUS(r_.skip_value());
      return r_.finish();
    }
    TRY_STATUS(r_.begin_object("a map"));
    while (auto key = TRY(r_.next_key_view())) {
      if (*key == "model") {
        TRY_STATUS(read_model());
      } else if (*key == "added_tokens") {
        TRY_STATUS(read_added_tokens());
      } else {
        TRY_STATUS(r_.skip_value());
      }
    }
    TRY_STATUS(r_.end_object());
    return r_.finish();
  }

  bool has_vocab = false, has_added_tokens = false;
  std::vector<std::pair<std::string, TokenId>> vocab;
  std::vector<std::pair<std::pair<std::string, std::string>, size_t>> merges;
  std::vector<std::pair<std::string, TokenId>> added_tokens;

private:
  base::Status too_many(std::string_view list) {
    return base::fail(r_.error(
        fmt::format("\"{}\" lists more than the {} entries of the model's vocab_size", list, limit_)));
  }

  // A non-negative integer truncated to 32 bits; anything else is passed by.
  base::Result<std::optional<TokenId>> read_id() {
    // Whatever the value is, it is consumed, so that the caller can go on with the next key.
    const char c = r_.peek();
    if (c != '-' && (c < '0' || c > '9')) {
      TRY_STATUS(r_.skip_value());
      return std::optional<TokenId>();
    }
    const base::json::Value v = TRY(r_.read_value());
    if (!v.is_integer()) return std::optional<TokenId>();
    const auto u = v.as_uint64();
    if (!u) return std::optional<TokenId>();
    // An id of 4294967296, for example, wraps to 0.
    return std::optional<TokenId>(TokenId(*u));
  }

  // A half of a pair that is not a string becomes empty instead of ending the read, so the pair
  // still counts as having two halves.
  base::Result<std::string> read_text_or_empty() {
    if (r_.peek() != '"') {
      TRY_STATUS(r_.skip_value());
      return std::string();
    }
    return r_.read_string();
  }

  base::Status read_model() {
    // A repeated "model" replaces the earlier one entirely, even when the later value is not an
    // object, so everything taken from the earlier one is dropped first.
    has_vocab = false;
    vocab.clear();
    merges.clear();
    if (r_.peek() != '{') return r_.skip_value();
    TRY_STATUS(r_.begin_object("a map"));
    while (auto key = TRY(r_.next_key_view())) {
      if (*key == "vocab") {
        TRY_STATUS(read_vocab());
      } else if (*key == "merges") {
        TRY_STATUS(read_merges());
      } else {
        TRY_STATUS(r_.skip_value());
      }
    }
    return r_.end_object();
  }

  base::Status read_vocab() {
    vocab.clear();
    // Records only that the value is an object; an empty vocabulary counts as present.
    has_vocab = r_.peek() == '{';
    if (!has_vocab) return r_.skip_value();
    TRY_STATUS(r_.begin_object("a map"));
    while (auto key = TRY(r_.next_key_view())) {
      std::string name(*key);
      const std::optional<TokenId> id = TRY(read_id());
      if (!id) continue;
      // Tested after the id, so members without a usable id do not count towards the limit. With a
      // limit of 3, the fourth usable member is refused.
      if (vocab.size() >= limit_) return too_many("vocab");
      vocab.emplace_back(std::move(name), *id);
    }
    return r_.end_object();
  }

  // Every element takes a rank, also one that is passed by.
  base::Status read_merges() {
    merges.clear();
    if (r_.peek() != '[') return r_.skip_value();
    TRY_STATUS(r_.begin_array("a sequence"));
    for (size_t rank = 0; TRY(r_.next_element()); ++rank) {
      // Here the limit covers elements that are passed by as well, since the rank counts them too.
      if (rank >= limit_) return too_many("merges");
      const char c = r_.peek();
      if (c == '"') {
        const std::string s = TRY(r_.read_string());
        // Splits at the first space: "a b" gives "a" and "b", while "a b c" gives "a" and "b c". A
        // string without a space adds no merge but still uses up its rank.
        const size_t space = s.find(' ');
        if (space != std::string::npos) merges.push_back({{s.substr(0, space), s.substr(space + 1)}, rank});
      } else if (c == '[') {
        TRY_STATUS(r_.begin_array("a sequence"));
        std::pair<std::string, std::string> pair;
        // Counts past two, so that a longer array is read to its end and then dropped, not cut
        // down to a pair.
        size_t count = 0;
        for (; TRY(r_.next_element()); ++count) {
          if (count < 2)
            (count == 0 ? pair.first : pair.second) = TRY(read_text_or_empty());
          else
            TRY_STATUS(r_.skip_value());
        }
        TRY_STATUS(r_.end_array());
        if (count == 2) merges.push_back({std::move(pair), rank});
      } else {
        TRY_STATUS(r_.skip_value());
      }
    }
    return r_.end_array();
  }

  base::Status read_added_tokens() {
    added_tokens.clear();
    has_added_tokens = r_.peek() == '[';
    if (!has_added_tokens) return r_.skip_value();
    TRY_STATUS(r_.begin_array("a sequence"));
    while (TRY(r_.next_element())) {
      if (r_.peek() != '{') {
        TRY_STATUS(r_.skip_value());
        continue;
      }
      TRY_STATUS(r_.begin_object("a map"));
      // The two keys may come in either order, so both are held until the object ends.
      std::optional<TokenId> id;
      std::optional<std::string> content;
      while (auto key = TRY(r_.next_key_view())) {
        if (*key == "id") {
          id = TRY(read_id());
        } else if (*key == "content") {
          // A later "content" that is not a string cancels an earlier one, as the last value
          // counts.
          content.reset();
          if (r_.peek() == '"')
            content = TRY(r_.read_string());
          else
            TRY_STATUS(r_.skip_value());
        } else {
          TRY_STATUS(r_.skip_value());
        }
      }
      TRY_STATUS(r_.end_object());
      if (!id || !content) continue;
      if (added_tokens.size() >= limit_) return too_many("added_tokens");
      added_tokens.emplace_back(std::move(*content), *id);
    }
    return r_.end_array();
  }

  base::json::Reader r_;
  size_t limit_;
};

// Moves the strings out of parts, so a reader can be turned into a tokenizer only once.
BpeTokenizer tokenizer_from_parts(TokenizerReader& parts) {
  BpeTokenizer t;
  // Members in the byte order of their names; a later one with the same id
  // replaces the text.
  std::stable_sort(parts.vocab.begin(), parts.vocab.end(),
                   [](const auto& a, const auto& b) { return a.first < b.first; });
  t.vocab.reserve(parts.vocab.size());
  t.id_to_token.reserve(parts.vocab.size());
  // The sort is stable, so equal names keep their file order and the last id wins in vocab. If "a"
  // is listed with 5 and then 7, vocab gives 7, while id_to_token knows both ids as "a".
  for (auto& [name, id] : parts.vocab) {
    t.vocab[name] = id;
    // The name is moved only after it has served as the key above.
    t.id_to_token[id] = std::move(name);
  }
  t.merges.reserve(parts.merges.size());
  for (auto& [pair, rank] : parts.merges)
    t.merges[std::move(pair)] = rank;
  t.added_tokens.reserve(parts.added_tokens.size());
  for (auto& [content, id] : parts.added_tokens)
    t.added_tokens[std::move(content)] = id;
  build_byte_alphabet(t);
  return t;
}

} // namespace

base::Result<BpeTokenizer> tokenizer_from_text(std::string_view text, size_t entry_limit) {
  TokenizerReader parts(text, entry_limit);
  TRY_STATUS(parts.read());
  return tokenizer_from_parts(parts);
}

base::Result<BpeTokenizer> tokenizer_from_file_text(std::string_view text, size_t entry_limit) {
  // Comes before parsing, so that ill-formed text is refused whatever its JSON looks like.
  TRY_STATUS(base::json::check_utf8(text));
  TokenizerReader parts(text, entry_limit);
  TRY_STATUS(parts.read());
  // Any other JSON (an error answer saved in its place, say) would only
  // show later as a special token that is missing.
  if (!parts.has_vocab) return base::fail("not a tokenizer: no \"model\" with a \"vocab\" object");
  if (!parts.has_added_tokens) return base::fail("not a tokenizer: no \"added_tokens\" list");
  return tokenizer_from_parts(parts);
}

base::Result<BpeTokenizer> load_tokenizer(const std::filesystem::path& path, size_t entry_limit) {
  auto text = base::read_regular_file(path);
  if (!text) return base::fail(std::move(text.error()).context(path.string()));
  return base::with_context(tokenizer_from_file_text(*text, entry_limit), path.string());
}

// The position is handed back unchanged, so that the caller can keep the best rank and its place
// in one value.
std::optional<std::pair<size_t, size_t>> bpe_pair_rank(const BpeTokenizer& t, size_t position,
                                                       const std::pair<std::string, std::string>& pair) {
  auto it = t.merges.find(pair);
  if (it == t.merges.end()) return std::nullopt;
  return std::make_pair(it->second, position);
}

// Cuts the text at spaces, merges each word's symbols by rank and looks up what remains. A word
// after the first piece carries one leading space, and empty pieces are dropped: "hi  you" with
// two spaces becomes "hi" and " you", and a leading space stays with the first word.
std::vector<TokenId> encode_text(const BpeTokenizer& t, std::string_view text) {
  std::vector<std::string> words;
  size_t piece = 0, start = 0;
  // The last piece sets start one past the size, which ends the loop. Empty text gives a single
  // empty piece and so no words.
  while (start <= text.size()) {
    size_t space = text.find(' ', start);
    if (space == std::string_view::npos) space = text.size();
    std::string_view part = text.substr(start, space - start);
    if (!part.empty()) words.push_back(piece == 0 ? std::string(part) : " " + std::string(part));
    ++piece;
    start = space + 1;
  }
  std::vector<TokenId> ids;
  for (const std::string& word : words) {
    std::vector<std::string> symbols;
    for (unsigned char b : word) {
      std::string s;
      // The lookup throws for a byte without an entry, so the tokenizer must have its full byte
      // alphabet.
      append_utf8(s, t.byte_to_char.at(b));
      symbols.push_back(std::move(s));
    }
    // Each round joins the adjacent pair of lowest rank, the leftmost on a tie because the
    // comparison is strict. With (b, c) at rank 0 and (a, b) at rank 1, the symbols a b c become a
    // bc, and (a, b) can no longer apply. Each join removes one symbol, so the loop ends.
    while (symbols.size() >= 2) {
      std::optional<std::pair<size_t, size_t>> best;
      for (size_t i = 0; i + 1 < symbols.size(); ++i) {
        auto r = bpe_pair_rank(t, i, {symbols[i], symbols[i + 1]});
        if (r && (!best || r->first < best->first)) best = r;
      }
      if (!best) break;
      const size_t at = best->second;
      symbols[at] += symbols[at + 1];
      symbols.erase(symbols.begin() + std::ptrdiff_t(at) + 1);
    }
    for (const auto& s : symbols) {
      auto it = t.vocab.find(s);
      // A symbol without a vocabulary entry is left out and no error is given.
      if (it != t.vocab.end()) ids.push_back(it->second);
    }
  }
  return ids;
}

// Searches the added tokens only; an ordinary vocabulary entry of the same text is not found.
base::Result<TokenId> token_id(const BpeTokenizer& t, std::string_view text) {
  auto it = t.added_tokens.find(std::string(text));
  if (it == t.added_tokens.end()) return base::failf("token {} missing", text);
  return it->second;
}

// The order of texts is the order of preference.
std::optional<TokenId> first_present_token(const BpeTokenizer& t, const std::vector<std::string>& texts) {
  for (const auto& text : texts)
    if (auto id = token_id(t, text)) return *id;
  return std::nullopt;
}

// Picks out language marks by their form. A length of 6 to 9 leaves two to five characters between
// the two-character ends, and these must be lower-case letters: "<|en|>" has 6 characters and
// fits, while "<|transcribe|>" has 14 and does not. The ids come in the hash map's order, which
// callers cannot rely on.
std::vector<TokenId> language_tokens(const BpeTokenizer& t) {
  std::vector<TokenId> out;
  for (const auto& [text, id] : t.added_tokens) {
    if (text.size() < 6 || text.size() > 9 || text.compare(0, 2, "<|") != 0) continue;
    bool letters = true;
    for (size_t i = 2; i + 2 < text.size(); ++i)
      if (text[i] < 'a' || text[i] > 'z') letters = false;
    if (letters) out.push_back(id);
  }
  return out;
}

// Searches the whole map by value. Should two texts share an id, either may be returned.
std::optional<std::string> added_token_text(const BpeTokenizer& t, TokenId id) {
  for (const auto& [text, value] : t.added_tokens)
    if (value == id) return text;
  return std::nullopt;
}

std::string decode_tokens(const BpeTokenizer& t, const std::vector<TokenId>& ids) {
  // Bytes are gathered from all the tokens before they are read as UTF-8, because one character
  // may be split between tokens. "é" is C3 A9; decoded token by token, the two halves would give
  // two replacement characters.
  std::string bytes;
  for (TokenId id : ids) {
    auto it = t.id_to_token.find(id);
    if (it == t.id_to_token.end()) continue;
    for (char32_t c : utf8_to_chars(it->second)) {
      auto b = t.char_to_byte.find(c);
      if (b != t.char_to_byte.end()) bytes.push_back(char(b->second));
    }
  }
  std::string out;
  // Writing the characters out again turns broken sequences into U+FFFD, so the result is valid
  // UTF-8.
  for (char32_t c : utf8_to_chars(bytes))
    append_utf8(out, c);
  return out;
}

} // namespace tavlio_stt
