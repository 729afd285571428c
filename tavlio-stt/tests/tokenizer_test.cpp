#include "fileio.h"
#include "fixture.h"
#include "testenv.h"
#include "tokenizer.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <set>

namespace {

using namespace tavlio_stt;
namespace fs = std::filesystem;

BpeTokenizer fixture_tokenizer() { return tokenizer_from_text(fixture::tokenizer_json()).value(); }

TEST(Tokenizer, ByteAlphabetIsABijection) {
  const BpeTokenizer t = fixture_tokenizer();
  EXPECT_EQ(t.byte_to_char.at(32), char32_t(0x120));
  EXPECT_EQ(t.byte_to_char.at(0), char32_t(0x100));
  EXPECT_EQ(t.byte_to_char.at(173), char32_t(0x143));
  EXPECT_EQ(t.byte_to_char.at(127), char32_t(0x121));
  EXPECT_EQ(t.byte_to_char.at(33), char32_t('!'));
  EXPECT_EQ(t.byte_to_char.at(255), char32_t(0xFF));
  std::set<char32_t> chars;
  for (int b = 0; b < 256; ++b) {
    chars.insert(t.byte_to_char.at(uint8_t(b)));
    EXPECT_EQ(t.char_to_byte.at(t.byte_to_char.at(uint8_t(b))), b);
  }
  EXPECT_EQ(chars.size(), 256u);
}

TEST(Tokenizer, EncodeMergesAndRoundTripsMixedScripts) {
  const BpeTokenizer t = fixture_tokenizer();
  EXPECT_EQ(encode_text(t, "Hello world"),
            (std::vector<TokenId>{fixture::ids::hello, fixture::ids::space_world}));
  EXPECT_TRUE(encode_text(t, "").empty());
  EXPECT_TRUE(encode_text(t, "   ").empty());
  // Two spaces: one word with a single leading space.
  // (The fixture's byte tokens have the byte's value as id, and " b" is no merge.)
  EXPECT_EQ(encode_text(t, "a  b"), (std::vector<TokenId>{'a', ' ', 'b'}));
  for (const std::string text :
       {"Hello world, 안녕하세요 — 今日は晴れです。 Ähm… 🎉", " leading and\ttab\nnewline", "<|en|>"}) {
    const auto ids = encode_text(t, text);
    EXPECT_EQ(decode_tokens(t, ids), text);
  }
  // Special-looking text is encoded byte by byte.
  EXPECT_EQ(encode_text(t, "<|en|>").size(), 6u);
}

TEST(Tokenizer, MergeRanksAndOrder) {
  const std::string doc =
      R"({"model": {"vocab": {"a": 0, "b": 1, "c": 2, "ab": 3, "bc": 4, "abc": 5, "x": -1, "y": 1.5},
      "merges": ["b c", "nospace", "a b", ["ab", "c"], ["a", 7], "a b"]},
      "added_tokens": [{"id": 9, "content": "<|startoftranscript|>"}, {"id": -1, "content": "<|bad|>"}, "junk"]})";
  auto t = tokenizer_from_text(doc);
  ASSERT_TRUE(t) << t.error().line();
  // "a b" is listed twice: its later rank (5) loses to "b c" (0).
  EXPECT_EQ(t->merges.at({"a", "b"}), 5u);
  EXPECT_EQ(t->merges.at({"a", ""}), 4u);
  EXPECT_EQ(t->merges.count({"nospace", ""}), 0u);
  EXPECT_EQ(encode_text(*t, "abc"), (std::vector<TokenId>{0, 4}));
  EXPECT_EQ(t->vocab.count("x") + t->vocab.count("y"), 0u);
  EXPECT_EQ(*token_id(*t, "<|startoftranscript|>"), 9u);
  EXPECT_EQ(token_id(*t, "<|bad|>").error().line(), "token <|bad|> missing");
  // Equal ranks: the left pair first.
  auto same = tokenizer_from_text(R"({"model": {"vocab": {"a": 0, "aa": 1}, "merges": ["a a"]}})");
  ASSERT_TRUE(same);
  EXPECT_EQ(encode_text(*same, "aaa"), (std::vector<TokenId>{1, 0}));
  // A document without a model still builds.
  auto bare = tokenizer_from_text("{}");
  ASSERT_TRUE(bare);
  EXPECT_TRUE(encode_text(*bare, "abc").empty());
}

TEST(Tokenizer, SpecialAndLanguageTokens) {
  const BpeTokenizer t = fixture_tokenizer();
  auto langs = language_tokens(t);
  std::sort(langs.begin(), langs.end());
  EXPECT_EQ(langs, (std::vector<TokenId>{fixture::ids::en, fixture::ids::de, fixture::ids::ko,
                                         fixture::ids::sv, fixture::ids::ja}));
  EXPECT_EQ(first_present_token(t, {"<|nocaptions|>", "<|nospeech|>"}), fixture::ids::nospeech);
  EXPECT_EQ(first_present_token(t, {"<|nocaptions|>"}), std::nullopt);
  EXPECT_EQ(added_token_text(t, fixture::ids::ko), "<|ko|>");
  // Language tokens are 6 to 9 bytes of "<|" and lower-case letters.
  auto odd = tokenizer_from_text(
      R"({"added_tokens": [{"id": 1, "content": "<|haw|>"}, {"id": 2, "content": "<|EN|>"},
      {"id": 3, "content": "<|a|>"}, {"id": 4, "content": "<|abcde|>"}, {"id": 5, "content": "<|abcdef|>"}]})");
  ASSERT_TRUE(odd);
  auto ids = language_tokens(*odd);
  std::sort(ids.begin(), ids.end());
  EXPECT_EQ(ids, (std::vector<TokenId>{1, 4}));
}

TEST(Tokenizer, DecodingSkipsSpecialsAndReplacesSplitCharacters) {
  const BpeTokenizer t = fixture_tokenizer();
  EXPECT_EQ(decode_tokens(t, {}), "");
  EXPECT_EQ(decode_tokens(t, {fixture::ids::sot, fixture::ids::ts}), "");
  const auto ids = encode_text(t, "한"); // three byte tokens
  ASSERT_EQ(ids.size(), 3u);
  EXPECT_EQ(decode_tokens(t, {ids[0]}), "\xEF\xBF\xBD");
  EXPECT_EQ(decode_tokens(t, {ids[0], ids[1], 'a'}), "\xEF\xBF\xBD"
                                                     "a");
}

// The file's errors name it; a JSON document that is not a tokenizer says
// so instead of showing later as a missing special token.
TEST(Tokenizer, FileErrorsNameTheFile) {
  testenv::TempDir dir;
  const fs::path file = dir / "tokenizer.json";
  const std::string name = file.string() + ": ";
  auto missing = load_tokenizer(file, fixture::ids::vocab_size);
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().line(), name + "No such file or directory (os error 2)");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"{\"model\": } ", "expected value at line 1 column 11"},
      {"{\"error\": \"Entry not found\"}", "not a tokenizer: no \"model\" with a \"vocab\" object"},
      {"{\"model\": {\"vocab\": {}}}", "not a tokenizer: no \"added_tokens\" list"},
      {"[]", "not a tokenizer: no \"model\" with a \"vocab\" object"},
      {"{\"model\": {\"vocab\": {\"\xff\": 1}}, \"added_tokens\": []}", "stream did not contain valid UTF-8"},
  };
  for (const auto& [text, expected] : cases) {
    ASSERT_TRUE(base::write_file(file, text));
    auto bad = load_tokenizer(file, fixture::ids::vocab_size);
    ASSERT_FALSE(bad) << text;
    EXPECT_EQ(bad.error().line().substr(0, name.size() + expected.size()), name + expected) << text;
  }
  ASSERT_TRUE(base::write_file(file, "{\"model\": {\"vocab\": {\"a\": 0}}, \"added_tokens\": []}"));
  auto least = load_tokenizer(file, fixture::ids::vocab_size);
  ASSERT_TRUE(least) << least.error().line();
  EXPECT_EQ(least->vocab.at("a"), 0u);
}

// A model has a row for every token: lists longer than its vocab_size are
// refused where they pass it, a tokenizer of the real size is accepted.
TEST(Tokenizer, ListsAreBoundByTheVocabularySize) {
  const size_t limit = 51865; // the published models' vocab_size
  auto document = [](size_t vocab, size_t merges, size_t added, const std::string& skipped = "") {
    std::string d = "{\"model\": {\"vocab\": {" + skipped;
    for (size_t i = 0; i < vocab; ++i)
      d += fmt::format("{}\"t{}\": {}", i ? ", " : "", i, i);
    d += "}, \"merges\": [";
    for (size_t i = 0; i < merges; ++i)
      d += fmt::format("{}\"a{} b{}\"", i ? ", " : "", i, i);
    d += "]}, \"added_tokens\": [";
    for (size_t i = 0; i < added; ++i)
      d += fmt::format("{}{{\"id\": {}, \"content\": \"<|x{}|>\"}}", i ? ", " : "", limit - 1 - i, i);
    return d + "]}";
  };
  struct Case {
    const char* name;
    std::string text;
    std::string error; // empty: accepted
  };
  const std::vector<Case> cases = {
      {"every list at the bound", document(limit, limit, limit), ""},
      // Members that give no id are passed by and do not count.
      {"skipped members beside a full vocab", document(limit, 0, 0, "\"x\": -1, \"y\": \"z\", "), ""},
      {"vocab one past", document(limit + 1, 0, 0), "\"vocab\" lists more than the 51865 entries"},
      {"merges one past", document(0, limit + 1, 0), "\"merges\" lists more than the 51865 entries"},
      {"added tokens one past", document(0, 0, limit + 1),
       "\"added_tokens\" lists more than the 51865 entries"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto t = tokenizer_from_file_text(c.text, limit);
    if (c.error.empty()) {
      ASSERT_TRUE(t) << t.error().line();
      EXPECT_EQ(t->vocab.at("t51864"), 51864u);
      continue;
    }
    ASSERT_FALSE(t);
    EXPECT_EQ(t.error().line().substr(0, c.error.size()), c.error) << t.error().line();
  }
  auto full = tokenizer_from_file_text(document(limit, limit, limit), limit);
  ASSERT_TRUE(full);
  EXPECT_EQ(full->id_to_token.size(), limit);
  EXPECT_EQ(full->merges.size(), limit);
  EXPECT_EQ(full->added_tokens.size(), limit);
  EXPECT_EQ(*token_id(*full, "<|x0|>"), limit - 1);

  // Twenty times the bound is refused where the bound is passed, not after
  // the whole list has been read.
  const std::string huge = document(20 * limit, 0, 0);
  auto refused = tokenizer_from_file_text(huge, limit);
  ASSERT_FALSE(refused);
  const std::string line = refused.error().line();
  const size_t column = std::stoul(line.substr(line.rfind(' ') + 1));
  EXPECT_LT(column, huge.size() / 10) << line;
}

} // namespace
