// The model's byte-level BPE tokenizer, read from "tokenizer.json".
#pragma once

#include "error.h"
#include "utf8.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tavlio_stt {

using TokenId = uint32_t;

struct PairHash {
  size_t operator()(const std::pair<std::string, std::string>& p) const {
    return std::hash<std::string>()(p.first) * 31 + std::hash<std::string>()(p.second);
  }
};

struct BpeTokenizer {
  std::unordered_map<TokenId, std::string> id_to_token;
  std::unordered_map<std::string, TokenId> vocab;
  std::unordered_map<std::pair<std::string, std::string>, size_t, PairHash> merges;
  std::unordered_map<std::string, TokenId> added_tokens;
  std::unordered_map<char32_t, uint8_t> char_to_byte;
  std::unordered_map<uint8_t, char32_t> byte_to_char;
};

// The tokenizer of a document (missing parts leave maps empty). A model
// has a row for every token, so "vocab", "merges" and "added_tokens" may
// each list at most `entry_limit` entries (the model's vocab_size); a
// longer list is refused where it passes the limit.
inline constexpr size_t kNoEntryLimit = SIZE_MAX;
base::Result<BpeTokenizer> tokenizer_from_text(std::string_view text, size_t entry_limit = kNoEntryLimit);
// As a "tokenizer.json" file must be: UTF-8, one JSON object with a
// "model" holding a "vocab" object, and an "added_tokens" list.
base::Result<BpeTokenizer> tokenizer_from_file_text(std::string_view text, size_t entry_limit);
// The file's tokenizer; its errors name the file.
base::Result<BpeTokenizer> load_tokenizer(const std::filesystem::path& path, size_t entry_limit);

std::vector<TokenId> encode_text(const BpeTokenizer& tokenizer, std::string_view text);
// The rank of the pair at `position` of the symbol list, with that position.
std::optional<std::pair<size_t, size_t>> bpe_pair_rank(const BpeTokenizer& tokenizer, size_t position,
                                                       const std::pair<std::string, std::string>& pair);
base::Result<TokenId> token_id(const BpeTokenizer& tokenizer, std::string_view text);
std::optional<TokenId> first_present_token(const BpeTokenizer& tokenizer,
                                           const std::vector<std::string>& texts);
std::vector<TokenId> language_tokens(const BpeTokenizer& tokenizer);
// The added token whose id this is, if any.
std::optional<std::string> added_token_text(const BpeTokenizer& tokenizer, TokenId id);
std::string decode_tokens(const BpeTokenizer& tokenizer, const std::vector<TokenId>& ids);

// Helpers shared with word splitting: UTF-8 to code points and back, with
// each maximal invalid subsequence becoming one U+FFFD.
std::u32string utf8_to_chars(std::string_view bytes);
using base::append_utf8;

} // namespace tavlio_stt
