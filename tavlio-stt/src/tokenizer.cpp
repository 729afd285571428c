#include "tokenizer.h"

#include "fileio.h"
#include "json.h"

#include <algorithm>
#include <limits>

namespace tavlio_stt {

namespace {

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

std::optional<TokenId> non_negative_id(const base::json::Value& v) {
  if (!v.is_integer()) return std::nullopt;
  auto u = v.as_uint64();
  if (!u) return std::nullopt;
  return TokenId(*u); // truncated to 32 bits
}

std::string text_or_empty(const base::json::Value& v) {
  return v.is_string() ? v.as_string() : std::string();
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
    i += j;
  }
  return out;
}

namespace {

BpeTokenizer tokenizer_from_document(const base::json::Value& doc) {
  BpeTokenizer t;
  const base::json::Value* model = doc.find("model");
  const base::json::Value* vocab = model ? model->find("vocab") : nullptr;
  if (vocab && vocab->is_object()) {
    std::vector<const std::pair<std::string, base::json::Value>*> members;
    for (const auto& m : vocab->as_object())
      members.push_back(&m);
    std::stable_sort(members.begin(), members.end(), [](auto* a, auto* b) { return a->first < b->first; });
    for (const auto* m : members) {
      auto id = non_negative_id(m->second);
      if (!id) continue;
      t.id_to_token[*id] = m->first;
      t.vocab[m->first] = *id;
    }
  }
  const base::json::Value* merges = model ? model->find("merges") : nullptr;
  if (merges && merges->is_array()) {
    const auto& list = merges->as_array();
    for (size_t rank = 0; rank < list.size(); ++rank) {
      const auto& e = list[rank];
      if (e.is_string()) {
        const std::string& s = e.as_string();
        const size_t space = s.find(' ');
        if (space == std::string::npos) continue;
        t.merges[{s.substr(0, space), s.substr(space + 1)}] = rank;
      } else if (e.is_array() && e.as_array().size() == 2) {
        t.merges[{text_or_empty(e.as_array()[0]), text_or_empty(e.as_array()[1])}] = rank;
      }
    }
  }
  const base::json::Value* added = doc.find("added_tokens");
  if (added && added->is_array()) {
    for (const auto& e : added->as_array()) {
      if (!e.is_object()) continue;
      const base::json::Value* id = e.find("id");
      const base::json::Value* content = e.find("content");
      if (!id || !content || !content->is_string()) continue;
      auto value = non_negative_id(*id);
      if (!value) continue;
      t.added_tokens[content->as_string()] = *value;
    }
  }
  build_byte_alphabet(t);
  return t;
}

} // namespace

base::Result<BpeTokenizer> tokenizer_from_text(std::string_view text) {
  const base::json::Value doc = TRY(base::json::parse(text));
  return tokenizer_from_document(doc);
}

base::Result<BpeTokenizer> tokenizer_from_file_text(std::string_view text) {
  TRY_STATUS(base::json::check_utf8(text));
  const base::json::Value doc = TRY(base::json::parse(text));
  // Any other JSON (an error answer saved in its place, say) would only
  // show later as a special token that is missing.
  const base::json::Value* model = doc.find("model");
  const base::json::Value* vocab = model ? model->find("vocab") : nullptr;
  if (!vocab || !vocab->is_object())
    return base::fail("not a tokenizer: no \"model\" with a \"vocab\" object");
  const base::json::Value* added = doc.find("added_tokens");
  if (!added || !added->is_array()) return base::fail("not a tokenizer: no \"added_tokens\" list");
  return tokenizer_from_document(doc);
}

base::Result<BpeTokenizer> load_tokenizer(const std::filesystem::path& path) {
  auto text = base::read_regular_file(path);
  if (!text) return base::fail(std::move(text.error()).context(path.string()));
  return base::with_context(tokenizer_from_file_text(*text), path.string());
}

std::optional<std::pair<size_t, size_t>> bpe_pair_rank(const BpeTokenizer& t, size_t position,
                                                       const std::pair<std::string, std::string>& pair) {
  auto it = t.merges.find(pair);
  if (it == t.merges.end()) return std::nullopt;
  return std::make_pair(it->second, position);
}

std::vector<TokenId> encode_text(const BpeTokenizer& t, std::string_view text) {
  std::vector<std::string> words;
  size_t piece = 0, start = 0;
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
      append_utf8(s, t.byte_to_char.at(b));
      symbols.push_back(std::move(s));
    }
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
      if (it != t.vocab.end()) ids.push_back(it->second);
    }
  }
  return ids;
}

base::Result<TokenId> token_id(const BpeTokenizer& t, std::string_view text) {
  auto it = t.added_tokens.find(std::string(text));
  if (it == t.added_tokens.end()) return base::failf("token {} missing", text);
  return it->second;
}

std::optional<TokenId> first_present_token(const BpeTokenizer& t, const std::vector<std::string>& texts) {
  for (const auto& text : texts)
    if (auto id = token_id(t, text)) return *id;
  return std::nullopt;
}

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

std::optional<std::string> added_token_text(const BpeTokenizer& t, TokenId id) {
  for (const auto& [text, value] : t.added_tokens)
    if (value == id) return text;
  return std::nullopt;
}

std::string decode_tokens(const BpeTokenizer& t, const std::vector<TokenId>& ids) {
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
  for (char32_t c : utf8_to_chars(bytes))
    append_utf8(out, c);
  return out;
}

} // namespace tavlio_stt
