// Timeline items and look styles: their written forms and reading rules.
#include "edit_samples.h"
#include "json.h"
#include "model/captions.h"
#include "model/items.h"
#include "model/look.h"

#include <gtest/gtest.h>

#include <functional>

using namespace tavlio;
using edit_samples::array_form;

namespace {

// Writes the value in both forms and in the array form, and reads each back.
template <typename T> void expect_round_trips(const T& value) {
  // value() is taken unchecked, so this helper is for values that can be written.
  const std::string pretty = base::json::to_pretty(value).value();
  const std::string compact = base::json::to_compact(value).value();
  for (const std::string& text : {pretty, compact, array_form(value)}) {
    auto back = base::json::from_text<T>(text);
    // In a helper, ASSERT leaves only the helper; the calling test goes on with its next record.
    ASSERT_TRUE(back) << text << "\n" << back.error().line();
    // Relies on the type's own ==, so a value holding NaN would fail here even if it were read
    // correctly.
    EXPECT_TRUE(*back == value) << text;
  }
}

// "ok", or the reading error's text.
template <typename T> std::string outcome(std::string_view text) {
  auto r = base::json::from_text<T>(text);
  return r ? "ok" : r.error().line();
}

// One row of a reading table. The type to read is hidden behind a function, so that one table can
// mix rows for Span, Zoom, Caption and others.
struct ReadCase {
  const char* what;
  std::function<std::string(std::string_view)> read;
  const char* text;
  const char* expected; // "ok" or the start of the error text
};

// Runs each row and compares as many characters as the expected text has. "missing field `auto`"
// therefore matches whatever position follows it, while a row that spells out the position checks
// that as well. A result shorter than expected is a mismatch.
void check_cases(const std::vector<ReadCase>& cases) {
  for (const ReadCase& c : cases) {
    const std::string got = c.read(c.text);
    EXPECT_EQ(got.substr(0, std::string(c.expected).size()), c.expected) << c.what << ": " << c.text;
  }
}

} // namespace

TEST(EditItems, EveryRecordRoundTripsThroughAllForms) {
  // The loops below check only what full_edit contains; an emptied list there would pass without
  // testing anything.
  const Edit e = edit_samples::full_edit();
  for (const Zoom& z : e.zooms)
    expect_round_trips(z);
  for (const Caption& c : e.captions) {
    expect_round_trips(c);
    for (const Word& w : c.words)
      expect_round_trips(w);
  }
  for (const Redaction& r : e.redactions)
    expect_round_trips(r);
  for (const Highlight& h : e.highlights)
    expect_round_trips(h);
  for (const TextItem& t : e.texts)
    expect_round_trips(t);
  // Close to both ends of the signed 64-bit range, which reaches about 9.22 * 10^18, to show that
  // large times keep every digit.
  expect_round_trips(Span{-9'000'000'000'000'000'000, 9'000'000'000'000'000'000});
  expect_round_trips(e.cursor);
  expect_round_trips(e.cam);
  expect_round_trips(e.caption_look);
  // The default styles go through the same check as the filled ones above.
  expect_round_trips(CursorStyle{});
  expect_round_trips(CamStyle{});
  expect_round_trips(CaptionLook{});
}

TEST(EditItems, BackgroundVariantsRoundTripAndAreWrittenTagged) {
  struct Case {
    Background value;
    const char* compact;
  };
  // A variant with data is written as an object whose single key is its name, and the one without
  // data as a bare string. An empty image path is still an Image and must not turn into None.
  const Case cases[] = {
      {Background{}, R"({"Gradient":0})"},
      {Background{Background::Gradient{25}}, R"({"Gradient":25})"},
      {Background{Background::Color{{255, 128, 0}}}, R"({"Color":[255,128,0]})"},
      {Background{Background::Image{"/tmp/a b.png"}}, R"({"Image":"/tmp/a b.png"})"},
      {Background{Background::Image{""}}, R"({"Image":""})"},
      {Background{Background::None{}}, R"("None")"},
  };
  // The compact text serves twice, as the expected output and as the input to read back.
  for (const Case& c : cases) {
    EXPECT_EQ(base::json::to_compact(c.value).value(), c.compact);
    auto back = base::json::from_text<Background>(c.compact);
    ASSERT_TRUE(back) << c.compact;
    EXPECT_TRUE(*back == c.value) << c.compact;
  }
  // The indented form puts each colour component on a line of its own.
  EXPECT_EQ(base::json::to_pretty(Background{Background::Color{{1, 2, 3}}}).value(),
            "{\n  \"Color\": [\n    1,\n    2,\n    3\n  ]\n}");
}

TEST(EditItems, BackgroundReadingRules) {
  // Names the instantiated function, so each row can pass it as its reader.
  auto bg = outcome<Background>;
  // None may also be written as an object with null, but a variant that needs data is refused as a
  // bare string. Names are case-sensitive. A colour that is too short reports its length, while
  // one that is too long reports "trailing characters", because the fourth value stands where the
  // array should end. A second key is an error too, not a later value that wins.
  check_cases({
      {"None as object", bg, R"({"None": null})", "ok"},
      {"unit form of a newtype variant", bg, R"("Gradient")",
       "invalid type: unit variant, expected newtype variant"},
      {"unknown name", bg, R"("Solid")",
       "unknown variant `Solid`, expected one of `Gradient`, `Color`, `Image`, `None`"},
      {"unknown key", bg, R"({"gradient": 1})", "unknown variant `gradient`"},
      {"negative gradient", bg, R"({"Gradient": -1})", "invalid value: integer `-1`, expected u64"},
      {"fractional gradient", bg, R"({"Gradient": 2.5})", "invalid type: floating point `2.5`, expected u64"},
      {"short colour", bg, R"({"Color": [255, 128]})", "invalid length 2, expected an array of length 3"},
      {"long colour", bg, R"({"Color": [255, 128, 0, 0]})", "trailing characters"},
      {"component above 255", bg, R"({"Color": [256, 0, 0]})", "invalid value: integer `256`, expected u8"},
      {"image not text", bg, R"({"Image": 3})", "invalid type: integer `3`, expected path string"},
      {"second key", bg, R"({"Gradient": 1, "Color": [1, 2, 3]})", "expected value"},
      {"number", bg, "7", "expected value"},
      {"null", bg, "null", "expected value"},
  });
}

TEST(EditItems, ItemReadingRules) {
  auto span = outcome<Span>;
  auto zoom = outcome<Zoom>;
  auto redaction = outcome<Redaction>;
  auto text = outcome<TextItem>;
  auto word = outcome<Word>;
  auto caption = outcome<Caption>;
  const std::string s = R"({"start": 1, "end": 2})";
  // An optional member may be left out of the object form, but the array form can need it as null:
  // a Zoom with three values fails, even if the third is valid. Only trailing members with
  // defaults can be dropped, so a TextItem may stop after its fourth value and a Word after its
  // second. When an array is too short the length is reported first: [[0, 1], 2.0, true] gives
  // "invalid length 3", and only with a fourth value does the wrong focus type show.
  check_cases({
      {"span without end", span, R"({"start": 5})", "missing field `end` at line 1 column 12"},
      {"span as array", span, "[5, 9]", "ok"},
      {"span with one value", span, "[5]", "invalid length 1, expected struct Span with 2 elements"},
      {"span with unknown key", span, R"({"start": 5, "end": 9, "x": {"deep": [1, {}]}})", "ok"},
      {"span twice", span, R"({"start": 5, "end": 9, "start": 1})", "duplicate field `start`"},
      {"span as text", span, R"("5")", "invalid type: string \"5\", expected struct Span"},
      {"span fractional", span, R"({"start": 5.5, "end": 9})",
       "invalid type: floating point `5.5`, expected i64"},
      {"zoom without focus", zoom, R"({"span": [0, 1], "scale": 2, "auto": true})", "ok"},
      {"zoom without auto", zoom, R"({"span": [0, 1], "scale": 2})", "missing field `auto`"},
      {"zoom array of 3", zoom, "[[0, 1], 2.0, true]",
       "invalid length 3, expected struct Zoom with 4 elements"},
      {"zoom array short", zoom, "[[0, 1], 2.0, null]",
       "invalid length 3, expected struct Zoom with 4 elements"},
      {"zoom array of 2", zoom, "[[0, 1], 2.0]", "invalid length 2, expected struct Zoom with 4 elements"},
      {"zoom focus not a pair", zoom, "[[0, 1], 2.0, true, true]",
       "invalid type: boolean `true`, expected a tuple of size 2"},
      {"zoom array of 4", zoom, "[[0, 1], 2.0, null, true]", "ok"},
      {"zoom focus short", zoom, R"({"span": [0, 1], "scale": 2, "focus": [1], "auto": true})",
       "invalid length 1, expected a tuple of size 2"},
      {"zoom scale null", zoom, R"({"span": [0, 1], "scale": null, "auto": true})",
       "invalid type: null, expected f32"},
      {"rect of 3", redaction, R"({"span": [0, 1], "rect": [1, 2, 3], "kind": "Black"})",
       "invalid length 3, expected an array of length 4"},
      {"rect of 5", redaction, R"({"span": [0, 1], "rect": [1, 2, 3, 4, 5], "kind": "Black"})",
       "trailing characters"},
      {"kind as object", redaction, R"({"span": [0, 1], "rect": [1, 2, 3, 4], "kind": {"Black": null}})",
       "ok"},
      {"kind lower-case", redaction, R"({"span": [0, 1], "rect": [1, 2, 3, 4], "kind": "black"})",
       "unknown variant `black`, expected `Mosaic` or `Black`"},
      {"kind as number", redaction, R"({"span": [0, 1], "rect": [1, 2, 3, 4], "kind": 1})", "expected value"},
      {"redaction array of 3", redaction, R"([[0, 1], [1, 2, 3, 4], "Black"])",
       "invalid length 3, expected struct Redaction with 4 elements"},
      {"redaction array of 4", redaction, R"([[0, 1], [1, 2, 3, 4], "Black", null])", "ok"},
      {"redaction array of 5", redaction, R"([[0, 1], [1, 2, 3, 4], "Black", null, 1])",
       "trailing characters"},
      {"text item without style", text, R"({"span": [0, 1], "text": "a"})", "missing field `style`"},
      {"text item array to style", text, R"([[0, 1], "a", "", "Label"])", "ok"},
      {"text item array short", text, R"([[0, 1], "a"])",
       "invalid length 2, expected struct TextItem with 8 elements"},
      {"word array without filler", word, R"([[0, 1], "a"])", "ok"},
      {"word text not a string", word, R"({"span": [0, 1], "text": 5})",
       "invalid type: integer `5`, expected a string"},
      {"caption words null", caption, R"({"span": [0, 1], "text": "a", "words": null})",
       "invalid type: null, expected a sequence"},
  });
}

TEST(EditItems, OmittedKeysTakeTheirDefaults) {
  auto t =
      base::json::from_text<TextItem>(R"({"span": {"start": 1, "end": 2}, "text": "x", "style": "Label"})");
  ASSERT_TRUE(t);
  // The keys absent from the text above are expected as an empty string, the point (0.5, 0.5),
  // 1.0, Light and true.
  EXPECT_TRUE(*t == (TextItem{{1, 2}, "x", "", TextStyle::Label, {0.5f, 0.5f}, 1.0f, TextTone::Light, true}));

  // The span is an array inside an object: the two forms may be mixed at each level.
  auto w = base::json::from_text<Word>(R"({"span": [1, 2], "text": "um"})");
  ASSERT_TRUE(w);
  EXPECT_FALSE(w->filler);
  auto c = base::json::from_text<Caption>(R"({"span": [1, 2], "text": "um"})");
  ASSERT_TRUE(c);
  // A missing "words" key gives an empty list, although "words": null is an error in the table
  // above.
  EXPECT_TRUE(c->words.empty());

  // Shows two rules at once: the unknown key is skipped, and the whole number 3 is accepted for a
  // float.
  auto cursor = base::json::from_text<CursorStyle>(R"({"size": 3, "sparkle": true})");
  ASSERT_TRUE(cursor);
  CursorStyle expected;
  expected.size = 3.0f;
  EXPECT_TRUE(*cursor == expected);
  // Styles have a default for each member, so the empty object and the empty array both give the
  // complete default style.
  for (const char* empty : {"{}", "[]"}) {
    EXPECT_TRUE(base::json::from_text<CursorStyle>(empty).value() == CursorStyle{});
    EXPECT_TRUE(base::json::from_text<CamStyle>(empty).value() == CamStyle{});
    EXPECT_TRUE(base::json::from_text<CaptionLook>(empty).value() == CaptionLook{});
  }
  // The array form of a style may end early.
  auto look = base::json::from_text<CaptionLook>(R"(["Clean"])");
  ASSERT_TRUE(look);
  EXPECT_EQ(look->style, CaptionStyle::Clean);
  // The array ended after the style, so the size must still be its default.
  EXPECT_EQ(look->size, 1.0f);
}

TEST(EditItems, StyleReadingRules) {
  auto cursor = outcome<CursorStyle>;
  auto cam = outcome<CamStyle>;
  auto look = outcome<CaptionLook>;
  // A name without data accepts null as its value and nothing else, so {"Ring": 1} fails.
  // CursorStyle has seven members, and the row with eight values stops at the extra one. Names
  // must match exactly: "Centre" is refused because the accepted spelling is "Center". Each entry
  // in "layouts" is a pair of a span and a layout name, and one without the name is too short.
  check_cases({
      {"click as object", cursor, R"({"click": {"Ring": null}})", "ok"},
      {"click in wrong case", cursor, R"({"click": "ring"})",
       "unknown variant `ring`, expected one of `None`, `Ripple`, `Ring`"},
      {"click with data", cursor, R"({"click": {"Ring": 1}})", "invalid type: integer `1`, expected unit"},
      {"cursor twice", cursor, R"({"size": 1, "size": 2})", "duplicate field `size`"},
      {"cursor as number", cursor, "5", "invalid type: integer `5`, expected struct CursorStyle"},
      {"cursor too many values", cursor, "[true, 1, 1, 1, \"None\", 1, false, 0]", "trailing characters"},
      {"layout of one member", cam, R"({"layouts": [[[0, 1]]]})",
       "invalid length 1, expected a tuple of size 2"},
      {"layout not a name", cam, R"({"layouts": [[[0, 1], "Side"]]})",
       "unknown variant `Side`, expected one of `Overlay`, `ScreenOnly`, `CameraOnly`, `Split`"},
      {"layouts as object", cam, R"({"layouts": {}})", "invalid type: map, expected a sequence"},
      {"corner names", cam, R"({"corner": "Centre"})",
       "unknown variant `Centre`, expected one of `BottomRight`, `BottomLeft`, `TopRight`, `TopLeft`, `Top`, "
       "`Bottom`, `Left`, `Right`, `Center`"},
      {"caption look as text", look, R"("Boxed")",
       "invalid type: string \"Boxed\", expected struct CaptionLook"},
  });
  // The object form is accepted when reading but not kept: writing gives the plain name "Ring",
  // with the untouched members at their defaults.
  auto clicked = base::json::from_text<CursorStyle>(R"({"click": {"Ring": null}})");
  EXPECT_EQ(
      base::json::to_compact(clicked.value()).value(),
      R"({"show":true,"size":1.6,"smooth":0.6,"hide_after":2.0,"click":"Ring","blur":0.5,"click_sound":false})");
}

TEST(EditItems, CameraLayoutAtATime) {
  CamStyle cam;
  // The layout for times outside the ranges. It differs from both range layouts, so each
  // expectation below shows which source was used.
  cam.layout = CamLayout::Split;
  // The ranges overlap from 50 to 99, which makes their order in the list matter.
  cam.layouts = {{{0, 100}, CamLayout::CameraOnly}, {{50, 200}, CamLayout::ScreenOnly}};
  // The start of a range belongs to it.
  EXPECT_EQ(cam_layout_at(cam, 0), CamLayout::CameraOnly);
  EXPECT_EQ(cam_layout_at(cam, 99), CamLayout::CameraOnly); // first range wins where they overlap
  // The end does not: 100 is outside the first range and falls to the second, which covers 50 to
  // 199.
  EXPECT_EQ(cam_layout_at(cam, 100), CamLayout::ScreenOnly);
  // Past the end of the last range, so the style's own layout applies again.
  EXPECT_EQ(cam_layout_at(cam, 200), CamLayout::Split);
  // Times before the first range, even negative ones, also get the style's own layout.
  EXPECT_EQ(cam_layout_at(cam, -1), CamLayout::Split);
}

TEST(EditItems, NonFiniteFloatsAreWrittenAsNullAndDoNotReadBack) {
  const float nan = std::numeric_limits<float>::quiet_NaN();
  // One bad component is enough: the record is written, with null only in that place.
  Redaction r{{0, 1}, {nan, 0.0f, 1.0f, 1.0f}, RedactionKind::Mosaic, std::nullopt};
  const std::string text = base::json::to_compact(r).value();
  EXPECT_NE(text.find(R"("rect":[null,0.0,1.0,1.0])"), std::string::npos) << text;
  // A rect component has to be a number, so the null makes the whole record unreadable.
  EXPECT_FALSE(base::json::from_text<Redaction>(text));

  // The focus is present and holds a NaN, so it is written as [null,1.0] and not as null, which
  // would mean no focus.
  Zoom z{{0, 1}, std::numeric_limits<float>::infinity(), Point{nan, 1.0f}, true};
  const std::string ztext = base::json::to_compact(z).value();
  EXPECT_EQ(ztext, R"({"span":{"start":0,"end":1},"scale":null,"focus":[null,1.0],"auto":true})");
  // The null scale alone already prevents reading, as in the "zoom scale null" row above.
  EXPECT_FALSE(base::json::from_text<Zoom>(ztext));
}

TEST(EditCaptionsFile, ReadsTheWorkersDocument) {
  // As the worker writes it: pretty, words without "filler", no final newline.
  const char* text = R"([
  {
    "span": {
      "start": 0,
      "end": 1200000
    },
    "text": "Um, hello there",
    "words": [
      {
        "span": {
          "start": 0,
          "end": 300000
        },
        "text": "Um,"
      },
      {
        "span": {
          "start": 400000,
          "end": 1200000
        },
        "text": "hello there"
      }
    ]
  }
])";
  auto captions = parse_captions(text);
  ASSERT_TRUE(captions) << captions.error().line();
  // Has to stop the test on failure, since front() on an empty list is undefined.
  ASSERT_EQ(captions->size(), 1u);
  const Caption& c = captions->front();
  EXPECT_EQ(c.span, (Span{0, 1'200'000}));
  EXPECT_EQ(c.text, "Um, hello there");
  ASSERT_EQ(c.words.size(), 2u);
  // The word is "Um,", yet it is not a filler: a missing key reads as false, whatever the text
  // says.
  EXPECT_FALSE(c.words[0].filler);
  // A Word may hold more than one spoken word; "hello there" stays a single entry with one span.
  EXPECT_EQ(c.words[1].span, (Span{400'000, 1'200'000}));
}

TEST(EditCaptionsFile, Faults) {
  struct Case {
    const char* text;
    const char* expected; // "" for success with no captions
  };
  // Whitespace around the list is allowed. Column 0 for "{}" shows that the wrong type is noticed
  // before a character is consumed, while in "[] []" column 4 is the second opening bracket,
  // counted from 1. The last row holds a real 0xff byte and must be reported as bad UTF-8, not as
  // a JSON error.
  const Case cases[] = {
      {"[]", ""},
      {" \n[]\n ", ""},
      {"{}", "invalid type: map, expected a sequence at line 1 column 0"},
      {"[] []", "trailing characters at line 1 column 4"},
      {R"([{"span": [0, 1]}])", "missing field `text`"},
      {"", "EOF while parsing a value"},
      {"[\"\xff\"]", "stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    auto r = parse_captions(c.text);
    // An expected text whose first character is the terminator is empty, which marks a row that
    // must succeed.
    if (!*c.expected) {
      ASSERT_TRUE(r) << c.text;
      EXPECT_TRUE(r->empty());
    } else {
      ASSERT_FALSE(r) << c.text;
      // Compares only as far as the expected text goes, so a row may leave out the position.
      EXPECT_EQ(r.error().line().substr(0, strlen(c.expected)), c.expected) << c.text;
    }
  }
  auto missing = read_captions("/nonexistent/captions.json");
  ASSERT_FALSE(missing);
  // The message names the file without its folder. Error 2 is the system's code for a file that
  // does not exist.
  EXPECT_EQ(missing.error().line(), "captions.json: No such file or directory (os error 2)");
}
