/*
 * Checks that structs turn into JSON text and back, down to the exact output and error lines.
 * Small structs and enums are described by specialisations of Record and Enum, and from_text and
 * the writers work from those descriptions. Tables pair an input with its expected value, text or
 * error, position included. Later tests go to the bounds: number ranges, nesting depth,
 * conformance cases and randomly edited documents. Each specialisation has to stand before the
 * first use of its type and outside the anonymous namespace, which is why that is closed and
 * opened again.
 */
#include "json.h"

#include <gtest/gtest.h>
#include <random>

namespace json = base::json;

namespace {

enum class Theme { Dark, Light, System };
enum class Format { Mp4, Gif };

struct Pair {
  int64_t start = 0;
  int64_t end = 0;
};

// Only `name` and `count` are required, so the other initialisers are what remains when a document
// omits a field: `scale` 2.0, `on` true.
struct Sample {
  std::string name;
  uint32_t count = 0;
  float scale = 2.0f;
  std::optional<std::string> note;
  std::vector<Pair> spans;
  Theme theme = Theme::System;
  std::array<float, 3> color{1.0f, 0.5f, 0.25f};
  bool on = true;
  std::pair<uint32_t, uint32_t> hot{0, 0};
};

struct Defaults {
  int32_t a = 5;
  Format format = Format::Mp4;
};

} // namespace

// Names match enumerators by position alone: Dark is 0, so "Dark" must come first. Reordering one
// list without the other would write wrong names and raise no error.
template <> struct base::json::Enum<Theme> {
  static constexpr std::array names = {"Dark", "Light", "System"};
};
template <> struct base::json::Enum<Format> { static constexpr std::array names = {"Mp4", "Gif"}; };
template <> struct base::json::Record<Pair> {
  static constexpr const char* name = "Pair";
  static constexpr auto fields =
      std::make_tuple(json::required("start", &Pair::start), json::required("end", &Pair::end));
};
template <> struct base::json::Record<Sample> {
  static constexpr const char* name = "Sample";
  // The order here is the order of writing and also the position of each value in the array form,
  // so moving an entry changes both.
  static constexpr auto fields = std::make_tuple(
      json::required("name", &Sample::name), json::required("count", &Sample::count),
      json::optional_field("scale", &Sample::scale), json::optional_field("note", &Sample::note),
      json::optional_field("spans", &Sample::spans), json::optional_field("theme", &Sample::theme),
      json::optional_field("color", &Sample::color), json::optional_field("on", &Sample::on),
      json::optional_field("hot", &Sample::hot));
};
// Without a required field even `{}` reads, leaving 5 and Mp4.
template <> struct base::json::Record<Defaults> {
  static constexpr const char* name = "Defaults";
  static constexpr auto fields = std::make_tuple(json::optional_field("a", &Defaults::a),
                                                 json::optional_field("format", &Defaults::format));
};

namespace {

std::string read_error(std::string_view text) {
  auto r = json::from_text<Sample>(text);
  return r ? std::string("<ok>") : r.error().line();
}

TEST(Json, PrettyFormIsExact) {
  Sample s;
  s.name = "a\"b\\c\n\x01é";
  s.count = 3;
  s.spans = {{1, -2}};
  auto text = json::to_pretty(s);
  ASSERT_TRUE(text);
  // An empty `note` is written as null rather than left out, whole floats keep their `.0`, and the
  // text ends without a newline.
  EXPECT_EQ(*text, R"({
  "name": "a\"b\\c\n\u0001é",
  "count": 3,
  "scale": 2.0,
  "note": null,
  "spans": [
    {
      "start": 1,
      "end": -2
    }
  ],
  "theme": "System",
  "color": [
    1.0,
    0.5,
    0.25
  ],
  "on": true,
  "hot": [
    0,
    0
  ]
})");
  EXPECT_EQ(*json::to_compact(s),
            R"({"name":"a\"b\\c\n\u0001é","count":3,"scale":2.0,"note":null,"spans":[{"start":1,"end":-2}],)"
            R"("theme":"System","color":[1.0,0.5,0.25],"on":true,"hot":[0,0]})");
  Defaults d;
  EXPECT_EQ(*json::to_pretty(std::vector<Defaults>{}), "[]");
  EXPECT_EQ(*json::to_compact(d), R"({"a":5,"format":"Mp4"})");
}

TEST(Json, RoundTripsBothFormsAndArrayForm) {
  Sample s;
  s.name = "x";
  s.count = 7;
  // 0.1 has no exact float, so the equality below holds only if the written digits lead back to
  // the same float.
  s.scale = 0.1f;
  s.note = "n";
  s.spans = {{0, 10}, {20, 30}};
  s.theme = Theme::Dark;
  s.hot = {3, 4};
  for (auto form : {json::Writer::Form::Pretty, json::Writer::Form::Compact}) {
    auto back = json::from_text<Sample>(*json::to_text(s, form));
    ASSERT_TRUE(back) << back.error().line();
    EXPECT_EQ(back->name, "x");
    EXPECT_EQ(back->scale, 0.1f);
    EXPECT_EQ(back->note, "n");
    ASSERT_EQ(back->spans.size(), 2u);
    EXPECT_EQ(back->spans[1].end, 30);
    EXPECT_EQ(back->theme, Theme::Dark);
    EXPECT_EQ(back->hot, std::make_pair(3u, 4u));
  }
  // The array form goes by position: "y" is the name, 9 the count, 1.5 the scale. The six fields
  // after them are optional and keep their initialisers.
  auto arr = json::from_text<Sample>(R"(["y", 9, 1.5])");
  ASSERT_TRUE(arr) << arr.error().line();
  EXPECT_EQ(arr->count, 9u);
  EXPECT_EQ(arr->scale, 1.5f);
  EXPECT_TRUE(arr->on);
  auto defaults = json::from_text<Defaults>("{}");
  ASSERT_TRUE(defaults);
  EXPECT_EQ(defaults->a, 5);
}

TEST(Json, FloatsAreShortestWithFraction) {
  struct Case {
    float in;
    const char* out;
  };
  // Small values stay plain decimals at 1e-6 and take an exponent at 1e-7; large ones have an
  // exponent at 1e20. Whole numbers in plain form get `.0`, so the text still shows a float.
  for (auto c : {Case{1.0f, "1.0"}, Case{0.1f, "0.1"}, Case{1e-7f, "1e-7"}, Case{1e-6f, "0.000001"},
                 Case{-2.5f, "-2.5"}, Case{123456.0f, "123456.0"}, Case{1e20f, "1e20"},
                 Case{3.4028235e38f, "3.4028235e38"}, Case{0.0f, "0.0"}, Case{16777216.0f, "16777216.0"}}) {
    EXPECT_EQ(json::format_f32(c.in), c.out);
  }
  // JSON has no spelling for NaN or infinity.
  EXPECT_EQ(json::format_f32(std::numeric_limits<float>::quiet_NaN()), "null");
  EXPECT_EQ(json::format_f32(-std::numeric_limits<float>::infinity()), "null");
  EXPECT_EQ(json::format_f64(0.30000000000000004), "0.30000000000000004");
}

TEST(Json, ReadingErrorsHaveExactTexts) {
  struct Case {
    const char* text;
    const char* error;
  };
  // Lines and columns count from 1, and a wrong number is reported at its last character: 1.5
  // stands at columns 24 to 26 and gives 26. Empty input has read nothing, so its column is 0. An
  // integer outside u32 is an invalid value, such as 4294967296, which is 2^32. A number with a
  // fraction or exponent is a float and so an invalid type, and so is an integer too large for 64
  // bits, which is read as a float.
  const Case cases[] = {
      {R"({"count": 1})", "missing field `name` at line 1 column 12"},
      {"{\n  \"name\": \"a\"\n}", "missing field `count` at line 3 column 1"},
      {R"({"name": "a", "count": 1, "name": "b"})", "duplicate field `name` at line 1 column 33"},
      {R"({"name": "a", "count": 1.5})",
       "invalid type: floating point `1.5`, expected u32 at line 1 column 26"},
      {R"({"name": "a", "count": -1})", "invalid value: integer `-1`, expected u32 at line 1 column 25"},
      {R"({"name": "a", "count": 4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 33"},
      {R"({"name": "a", "count": 1e3})",
       "invalid type: floating point `1000.0`, expected u32 at line 1 column 26"},
      {R"({"name": "a", "count": 99999999999999999999})",
       "invalid type: floating point `100000000000000000000.0`, expected u32 at line 1 column 43"},
      {R"({"name": 5, "count": 1})", "invalid type: integer `5`, expected a string at line 1 column 10"},
      {R"({"name": "a", "count": 1, "scale": null})", "invalid type: null, expected f32 at line 1 column 39"},
      {R"({"name": "a", "count": 1, "on": "yes"})",
       "invalid type: string \"yes\", expected a boolean at line 1 column 37"},
      {R"({"name": "a", "count": 1, "theme": "dark"})",
       "unknown variant `dark`, expected one of `Dark`, `Light`, `System` at line 1 column 41"},
      {R"({"name": "a", "count": 1, "theme": 3})", "expected value at line 1 column 36"},
      {R"({"name": "a", "count": 1, "spans": [[1]]})",
       "invalid length 1, expected struct Pair with 2 elements at line 1 column 39"},
      {R"({"name": "a", "count": 1, "spans": [[1, 2, 3]]})", "trailing characters at line 1 column 44"},
      {R"({"name": "a", "count": 1, "spans": {}})",
       "invalid type: map, expected a sequence at line 1 column 35"},
      {R"({"name": "a", "count": 1, "color": [1, 2]})",
       "invalid length 2, expected an array of length 3 at line 1 column 41"},
      {R"(["a"])", "invalid length 1, expected struct Sample with 9 elements at line 1 column 5"},
      {R"(["a", 1, 2, 3])", "invalid type: integer `3`, expected a string at line 1 column 13"},
      {"7", "invalid type: integer `7`, expected struct Sample at line 1 column 1"},
      {R"({"name": "a", "count": 1} x)", "trailing characters at line 1 column 27"},
      {R"({"name": "a", "count": 1,})", "trailing comma at line 1 column 26"},
      {R"({"name": "a" "count": 1})", "expected `,` or `}` at line 1 column 14"},
      {R"({"name" "a"})", "expected `:` at line 1 column 9"},
      {R"({name: 1})", "key must be a string at line 1 column 2"},
      {R"({"name": "a)", "EOF while parsing a string at line 1 column 11"},
      {R"({"name": "a", )", "EOF while parsing a value at line 1 column 14"},
      {R"({"name": "a")", "EOF while parsing an object at line 1 column 12"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {R"({"name": "\q"})", "invalid escape at line 1 column 12"},
      {R"({"name": "\ud800x"})", "unexpected end of hex escape at line 1 column 17"},
      {R"({"name": "\udc00"})", "lone leading surrogate in hex escape at line 1 column 16"},
      {"{\"name\": \"a\tb\"}",
       "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 12"},
      {R"({"name": "a", "count": 01})", "invalid number at line 1 column 25"},
      {R"({"name": "a", "count": -})", "invalid number at line 1 column 25"},
      {R"({"x": 1e999})", "number out of range at line 1 column 11"},
      {R"({"x": tru})", "expected ident at line 1 column 10"},
      {"{\"name\": \"\xff\"}", "invalid unicode code point at line 1 column 12"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

// A record with a defaulted field before a required one.
struct Gap {
  int32_t a = 0;
  int32_t b = 7;
  bool c = false;
};
} // namespace
template <> struct base::json::Record<Gap> {
  static constexpr const char* name = "Gap";
  // A two-element array cannot reach `c`, which is required, although `b` before it is not. Such
  // an array has to fail on its length.
  static constexpr auto fields = std::make_tuple(
      json::required("a", &Gap::a), json::optional_field("b", &Gap::b), json::required("c", &Gap::c));
};
namespace {

TEST(Json, ShortArraysFailOnTheirLengthAfterTheClosingBracket) {
  struct Case {
    std::string text, error;
  };
  const Case cases[] = {
      {"[]", "invalid length 0, expected struct Gap with 3 elements at line 1 column 2"},
      {"[ 1 ,\n 2 ]", "invalid length 2, expected struct Gap with 3 elements at line 2 column 4"},
      // The length is checked before the values: `true` is not taken for b.
      {"[1, true]", "invalid length 2, expected struct Gap with 3 elements at line 1 column 9"},
      {"[1, 2, true, 4]", "trailing characters at line 1 column 14"},
      {"[1, 2", "EOF while parsing a list at line 1 column 5"},
      {"[1, x]", "expected value at line 1 column 5"},
  };
  for (const auto& c : cases) {
    auto r = json::from_text<Gap>(c.text);
    EXPECT_EQ(r ? std::string("<ok>") : r.error().line(), c.error) << c.text;
  }
  auto full = json::from_text<Gap>("[1, 2, true]");
  ASSERT_TRUE(full) << full.error().line();
  EXPECT_EQ(full->b, 2);
  auto pair = json::from_text<std::pair<int, int>>("[1]");
  ASSERT_FALSE(pair);
  EXPECT_EQ(pair.error().line(), "invalid length 1, expected a tuple of size 2 at line 1 column 3");
}

TEST(Json, NegativeZeroIsAnIntegerAndHugeFloatsStayFinite) {
  // Minus zero fits an unsigned field because as an integer it is plain 0. Written `-0.0` it is a
  // float and is refused below.
  auto zero = json::from_text<Sample>(R"({"name": "a", "count": -0, "spans": [[-0, 0]]})");
  ASSERT_TRUE(zero) << zero.error().line();
  EXPECT_EQ(zero->count, 0u);
  EXPECT_EQ(zero->spans.at(0).start, 0);
  EXPECT_EQ(read_error(R"({"name": "a", "count": -0.0})"),
            "invalid type: floating point `-0.0`, expected u32 at line 1 column 27");
  EXPECT_EQ(read_error(R"({"name": "a", "count": -01})"), "invalid number at line 1 column 26");

  const float largest = std::numeric_limits<float>::max();
  // A double holds 1e39 and 1e308 but a float does not, so they are clamped to the largest float.
  // 1e-60 is too small and becomes 0. Numbers beyond a double, such as 1e999, are errors instead.
  const std::pair<const char*, float> floats[] = {
      {"1e39", largest},
      {"-1e39", -largest},
      {"3.4028235e38", largest},
      {"3.4028236e38", largest},
      {"1e308", largest},
      {"1e-60", 0.0f},
      {"-0", -0.0f},
      {"0.1", 0.1f},
  };
  for (const auto& [text, want] : floats) {
    auto r = json::from_text<Sample>(std::string(R"({"name": "a", "count": 1, "scale": )") + text + "}");
    ASSERT_TRUE(r) << text << ": " << r.error().line();
    EXPECT_EQ(r->scale, want) << text;
    // What was read writes as a number and reads back the same.
    auto again = json::from_text<Sample>(*json::to_pretty(*r));
    // Without the clamp, infinity would be written as null, and `scale` refuses null, so this
    // second read would fail.
    ASSERT_TRUE(again) << text << ": " << again.error().line();
    EXPECT_EQ(again->scale, want) << text;
  }
  EXPECT_EQ(json::format_f32(largest), "3.4028235e38");
}

TEST(Json, UnknownKeysAreSkippedWhateverTheyHold) {
  auto r =
      json::from_text<Sample>(R"({"extra": {"a": [1, {"b": null}]}, "name": "n", "count": 2, "z": [[]]})");
  ASSERT_TRUE(r) << r.error().line();
  EXPECT_EQ(r->count, 2u);
  auto two = json::from_text<Defaults>(R"({"format": "Webm"})");
  EXPECT_EQ(two.error().line(), "unknown variant `Webm`, expected `Mp4` or `Gif` at line 1 column 17");
  // An enum may also come as an object with the variant as its single key. Gif is not the initial
  // value, so the result must come from the text.
  auto as_object = json::from_text<Defaults>(R"({"format": {"Gif": null}})");
  ASSERT_TRUE(as_object) << as_object.error().line();
  EXPECT_EQ(as_object->format, Format::Gif);
}

TEST(Json, RecursionLimitIs127Levels) {
  auto nested = [](int depth) { return std::string(depth, '[') + std::string(depth, ']'); };
  EXPECT_TRUE(json::parse(nested(127)));
  // The 128th opening bracket is one too many and is where the error points, column 128.
  auto deep = json::parse(nested(128));
  ASSERT_FALSE(deep);
  EXPECT_EQ(deep.error().line(), "recursion limit exceeded at line 1 column 128");
  // Skipped values count too.
  std::string doc = R"({"name":"a","count":1,"x":)" + nested(127) + "}";
  // The object itself is level 1, so the 127 lists inside it reach level 128.
  EXPECT_FALSE(json::from_text<Sample>(doc));
  EXPECT_FALSE(json::parse(std::string(100000, '[')));
}

// Accept and reject cases in the manner of the well-known JSON test suites.
TEST(Json, ConformanceCases) {
  // A repeated key passes here, while a record refuses its repeated `name`. 1e-400 passes although
  // it is too small for a double; 1e999 in the list below fails as too large. Byte 7F is not a
  // control character to JSON.
  const char* accept[] = {"[]",
                          "{}",
                          "[1]",
                          "[-0]",
                          "[-1e+9]",
                          "[1E22]",
                          "[0.5e-3]",
                          "[\"\\u0041\\u00e9\\ud83d\\ude00\"]",
                          "[\"\\\"\\\\\\/\\b\\f\\n\\r\\t\"]",
                          " [ 1 , 2 ] ",
                          "{\"a\":{\"b\":[true,false,null]}}",
                          "123",
                          "\"x\"",
                          "null",
                          "[\"\xe2\x82\xac\"]",
                          "{\"a\":1,\"a\":2}",
                          "[1e-400]",
                          "[\"\x7f\"]",
                          "[123456789012345678901234567890]",
                          "[\"\\u0000\"]",
                          "\t\n\r [1]"};
  // Among the byte cases are an overlong slash (C0 AF) and a surrogate put straight into UTF-8 (ED
  // A0 80); neither is valid UTF-8, though both have the shape of one. `[1] [2]` fails because a
  // text holds a single value.
  const char* reject[] = {"[",
                          "]",
                          "[1,]",
                          "[,1]",
                          "[1 2]",
                          "{\"a\"}",
                          "{\"a\":}",
                          "{1:1}",
                          "{\"a\":1,}",
                          "[01]",
                          "[1.]",
                          "[.5]",
                          "[+1]",
                          "[1e]",
                          "[0x10]",
                          "[NaN]",
                          "[Infinity]",
                          "['a']",
                          "[\"a\nb\"]",
                          "[\"\\x\"]",
                          "[\"\\u12\"]",
                          "[tru]",
                          "[nul]",
                          "[1]x",
                          "[1] [2]",
                          "{\"a\":1}}",
                          "[\"\xc0\xaf\"]",
                          "[\"\xed\xa0\x80\"]",
                          "\"abc",
                          "[1e999]",
                          "[-]",
                          "[\"\\ud800\"]",
                          "",
                          " ",
                          "{\"a\" 1}",
                          "[\x01]",
                          "/**/[]"};
  for (auto t : accept)
    EXPECT_TRUE(json::parse(t)) << t;
  for (auto t : reject)
    EXPECT_FALSE(json::parse(t)) << t;
  // The big number is 2^64 - 1, which a double cannot hold exactly, so it must stay an integer
  // from reading to writing.
  auto v = json::parse("{\"a\": [1, -2, 3.5, \"s\", null, true], \"big\": 18446744073709551615}");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->find("a")->at(1)->as_int64(), -2);
  EXPECT_EQ(v->find("a")->at(2)->as_double(), 3.5);
  EXPECT_EQ(v->find("big")->as_uint64(), 18446744073709551615ull);
  EXPECT_EQ(json::to_compact(*v), "{\"a\":[1,-2,3.5,\"s\",null,true],\"big\":18446744073709551615}");
}

TEST(Json, PathsMustBeUtf8ToBeWritten) {
  struct Holder {
    std::filesystem::path p;
  };
  json::Writer w(json::Writer::Form::Compact);
  json::write(w, std::filesystem::path("ok/é.png"));
  EXPECT_FALSE(w.error());
  EXPECT_EQ(w.text(), "\"ok/é.png\"");
  // A Linux path may hold nearly any byte, while 0xFF occurs in no UTF-8 text.
  auto bad = json::to_compact(std::filesystem::path("bad\xff"));
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().line(), "path contains invalid UTF-8 characters");
  // 0xC3 opens a two-byte character and the second byte is missing.
  EXPECT_FALSE(json::check_utf8("a\xc3"));
  EXPECT_EQ(json::check_utf8("\xff").error().line(), "stream did not contain valid UTF-8");
}

// Mutated documents never crash the reader, and whatever reads writes back
// to text that reads again.
TEST(Json, MutatedDocumentsNeverCrash) {
  Sample s;
  s.name = "fuzz ✓";
  s.count = 42;
  s.spans = {{1, 2}, {3, 4}};
  s.note = "x";
  // The third is the array form, with a list inside standing for a Pair, so the edits reach that
  // path of the reader too.
  const std::string seed_docs[] = {*json::to_pretty(s), *json::to_compact(s),
                                   R"(["a", 1, 2.5, null, [[1,2]]])"};
  // A fixed seed and plain `%`, rather than distributions, whose results differ between libraries,
  // so a failing document comes back on the next run.
  std::mt19937 rng(1234);
  // Mostly characters with a meaning in JSON, so that edits stay near valid text; \xff and \xc3
  // break the UTF-8. The `sizeof alphabet - 1` below leaves out the ending NUL.
  const char alphabet[] = "{}[]\",:0123456789.eE+-nulltruefalse \\u\xff\xc3\n";
  int ok = 0;
  for (int i = 0; i < 4000; ++i) {
    std::string doc = seed_docs[i % 3];
    int edits = 1 + static_cast<int>(rng() % 4);
    // An erase can empty the text, and `rng() % 0` would be undefined.
    for (int e = 0; e < edits && !doc.empty(); ++e) {
      size_t at = rng() % doc.size();
      switch (rng() % 3) {
      case 0:
        doc[at] = alphabet[rng() % (sizeof alphabet - 1)];
        break;
      case 1:
        doc.erase(at, 1 + rng() % 3);
        break;
      default:
        doc.insert(at, 1, alphabet[rng() % (sizeof alphabet - 1)]);
      }
    }
    auto r = json::from_text<Sample>(doc);
    (void)json::parse(doc);
    if (r) {
      ++ok;
      auto again = json::from_text<Sample>(*json::to_pretty(*r));
      EXPECT_TRUE(again) << doc;
    } else {
      EXPECT_NE(r.error().line().find(" at line "), std::string::npos) << r.error().line();
    }
  }
  // If no edited document still read, the round trip above would not have been tried at all.
  EXPECT_GT(ok, 0);
}

} // namespace
