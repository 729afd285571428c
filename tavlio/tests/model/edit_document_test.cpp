// The edit document "edit.json": defaults, the written form, the fallback
// for a missing or damaged file, and saving without losing the user's file.
#include "compose/edit_loading.h"
#include "edit_samples.h"
#include "fileio.h"
#include "model/edit.h"
#include "testenv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

using namespace tavlio;
namespace fs = std::filesystem;

namespace {

// A recording with one left click at 1 s: its new edit gets one automatic
// zoom from 0.55 s to 2.6 s.
Recording clicked_recording(const fs::path& dir) {
  // The fallback zoom depends on these events, so changing a time here means changing
  // fallback_edit as well.
  Recording r;
  // The tests put "edit.json" into this same folder, and load_edit is handed only the recording to
  // find it.
  r.dir = dir;
  r.meta.width = 1920;
  r.meta.height = 1080;
  r.meta.duration_us = 10'000'000;
  // Times are in microseconds. The press at 1'000'000 gives the zoom expected in fallback_edit: it
  // starts 450'000 before the press and ends 1'600'000 after it.
  r.events = {Event::Move{500'000, 10, 10}, Event::Down{1'000'000, 800, 600, MouseButton::Left},
              Event::Up{1'050'000, 800, 600, MouseButton::Left}};
  return r;
}

// What load_edit must return for clicked_recording when there is no readable document. The one
// zoom makes it differ from Edit{}, so a test can tell a fallback from a document such as "{}"
// that really was read as all defaults.
Edit fallback_edit() {
  Edit e;
  e.zooms = {{{550'000, 2'600'000}, 2.0f, std::nullopt, true}};
  return e;
}

// Gives the whole file as one string, so tests can compare exact bytes rather than parsed values.
std::string read_text(const fs::path& p) { return base::read_file(p).value(); }

// Compared byte for byte, so key order, two-space indents, the ".0" on whole floats and the absent
// final newline all count. A new field in Edit or a changed default has to be entered here too.
const char* const default_document = R"({
  "version": 1,
  "trim": null,
  "cuts": [],
  "splits": [],
  "speeds": [],
  "zooms": [],
  "auto_zoom": true,
  "zoom_scale": 2.0,
  "zoom_speed": 0.5,
  "motion_blur": 0.5,
  "background": {
    "Gradient": 0
  },
  "padding": 0.06,
  "radius": 0.012,
  "shadow": 0.6,
  "aspect": "Source",
  "cursor": {
    "show": true,
    "size": 1.6,
    "smooth": 0.6,
    "hide_after": 2.0,
    "click": "Ripple",
    "blur": 0.5,
    "click_sound": false
  },
  "show_keys": true,
  "redactions": [],
  "cam": {
    "shape": "Circle",
    "corner": "BottomRight",
    "size": 0.24,
    "layout": "Overlay",
    "layouts": [],
    "mirror": true,
    "follow_face": false
  },
  "captions": [],
  "show_captions": true,
  "caption_look": {
    "style": "Boxed",
    "size": 1.0,
    "top": false
  },
  "mic_gain": 1.0,
  "system_gain": 0.8,
  "denoise": false,
  "highlights": [],
  "highlight_dim": 0.55,
  "texts": [],
  "frame": "None",
  "frame_url": ""
})";

} // namespace

TEST(EditDocument, DefaultEditIsWrittenWithEveryKeyInOrder) {
  // Fixes the written text; the next line checks the other direction, that this text reads back as
  // the defaults.
  EXPECT_EQ(edit_document(Edit{}).value(), default_document);
  EXPECT_TRUE(parse_edit(default_document).value() == Edit{});
}

TEST(EditDocument, FullEditRoundTripsThroughAllForms) {
  const Edit e = edit_samples::full_edit();
  const std::string pretty = edit_document(e).value();
  const std::string compact = base::json::to_compact(e).value();
  // One edit, three spellings: indented, compact, and records written as arrays of values without
  // keys. All must read back to the same edit.
  for (const std::string& text : {pretty, compact, edit_samples::array_form(e)}) {
    auto back = parse_edit(text);
    ASSERT_TRUE(back) << back.error().line();
    EXPECT_TRUE(edit_equals(*back, e)) << text;
  }
  // The pair lists are arrays of two-element arrays.
  EXPECT_NE(compact.find(R"("speeds":[[{"start":3000000,"end":4000000},2.5],[{"start":0,"end":10},0.05]])"),
            std::string::npos);
  // The comma at the end of the pattern means that another layout pair must follow this one.
  EXPECT_NE(compact.find(R"("layouts":[[{"start":0,"end":1000},"CameraOnly"],)"), std::string::npos);
}

// Each document text and whether it reads (as what) or falls back.
TEST(EditDocument, LoadReadsValidDocumentsAndFallsBackOnAnyFault) {
  testenv::TempDir dir;
  const Recording rec = clicked_recording(dir.path());
  // A version number other than 1 is kept as read and does not cause a fallback.
  Edit version7;
  version7.version = 7;
  // Used for the row with "future_key": the unknown key and its nested value are skipped, while
  // the known padding is still read.
  Edit extra;
  extra.padding = 0.5f;
  // The array form may stop early. Its six values fill version, trim, cuts, splits, speeds and
  // zooms in written order, and the remaining fields keep their defaults.
  Edit six;
  six.version = 3;
  six.trim = Span{1, 2};
  six.zooms = {{{0, 1}, 3.0f, std::nullopt, false}};

  struct Case {
    const char* text;
    std::optional<Edit> reads; // none: the fallback
  };
  // One fault anywhere drops the whole document. 4294967296 is 2^32, one more than 32 unsigned
  // bits hold. The "\xff" in the raw string stays a backslash sequence, an escape JSON does not
  // have, whereas "\xEF\xBB\xBF" is a real byte order mark. The last row has 31 values for the 30
  // fields seen in default_document.
  const Case cases[] = {
      {"{}", Edit{}},
      {"[]", Edit{}},
      {" \r\n\t{} \n", Edit{}},
      {R"({"trim": null})", Edit{}},
      {R"({"version": 7})", version7},
      {R"({"padding": 0.5, "future_key": {"nested": [1, 2, {"x": null}]}})", extra},
      {R"([3, {"start": 1, "end": 2}, [], [], [], [{"span": [0, 1], "scale": 3, "auto": false}]])", six},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {R"({"version": 1, "cuts": [)", std::nullopt},
      {"null", std::nullopt},
      {"5", std::nullopt},
      {R"("edit")", std::nullopt},
      {"{} x", std::nullopt},
      {"\xEF\xBB\xBF{}", std::nullopt},
      {R"({"padding": 0.1, "padding": 0.2})", std::nullopt},
      {R"({"zooms": null})", std::nullopt},
      {R"({"splits": [1.5]})", std::nullopt},
      {R"({"version": -1})", std::nullopt},
      {R"({"version": 4294967296})", std::nullopt},
      {R"({"padding": null})", std::nullopt},
      {R"({"speeds": [[{"start": 0, "end": 1}, 2.0, 3]]})", std::nullopt},
      {R"({"speeds": [[{"start": 0, "end": 1}]]})", std::nullopt},
      {R"({"zooms": [{"span": [0, 1], "scale": 2}]})", std::nullopt},
      {R"({"frame_url": "\xff"})", std::nullopt},
      {"[1, null, [], [], [], [], true, 2, 0.5, 0.5, {\"Gradient\": 0}, 0.06, 0.012, 0.6, \"Source\", {}, "
       "true, "
       "[], {}, [], true, {}, 1, 0.8, false, [], 0.55, [], \"None\", \"\", 1]",
       std::nullopt},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(base::write_file(dir / "edit.json", c.text));
    const Edit got = load_edit(rec);
    // load_edit returns a plain Edit and no error, so a fault can only be seen by the result being
    // the fallback.
    const Edit expected = c.reads ? *c.reads : fallback_edit();
    EXPECT_TRUE(edit_equals(got, expected))
        << "document: " << c.text << "\nread: " << edit_document(got).value();
    // Reading never changes the file.
    EXPECT_EQ(read_text(dir / "edit.json"), c.text);
  }
}

TEST(EditDocument, MissingOrUnreadableFileGivesTheFallback) {
  testenv::TempDir dir;
  const Recording rec = clicked_recording(dir.path());
  // The folder is still empty here, so this is the case of a recording that was never edited.
  EXPECT_TRUE(edit_equals(load_edit(rec), fallback_edit()));
  fs::create_directory(dir / "edit.json"); // exists but cannot be read as a file
  EXPECT_TRUE(edit_equals(load_edit(rec), fallback_edit()));
  // A leftover temporary file is not looked at.
  fs::remove(dir / "edit.json");
  // The content is a valid document on purpose: if it were read, padding would be 0.3 and the
  // comparison below would fail.
  ASSERT_TRUE(base::write_file(dir / "edit.json.tmp", R"({"padding": 0.3})"));
  EXPECT_TRUE(edit_equals(load_edit(rec), fallback_edit()));
}

TEST(EditDocument, SaveWritesThroughTheTemporaryFileAndReadsBack) {
  testenv::TempDir dir;
  const Recording rec = clicked_recording(dir.path());
  // A file at the former temporary name is nobody's business but its owner's.
  ASSERT_TRUE(base::write_file(dir / "edit.json.tmp", "left over"));
  const Edit e = edit_samples::full_edit();
  ASSERT_TRUE(save_edit(dir.path(), e));
  EXPECT_EQ(read_text(dir / "edit.json.tmp"), "left over");
  // Nothing was replaced by this first save, so there is nothing to keep aside.
  EXPECT_FALSE(fs::exists(dir / "edit.json.bad"));
  EXPECT_EQ(read_text(dir / "edit.json"), edit_document(e).value());
  EXPECT_TRUE(edit_equals(load_edit(rec), e));

  Edit second;
  second.frame_url = "b";
  ASSERT_TRUE(save_edit(dir.path(), second));
  EXPECT_TRUE(edit_equals(load_edit(rec), second));
  // The second save did replace a document, but a readable one, and only unreadable ones are kept
  // as "edit.json.bad".
  EXPECT_FALSE(fs::exists(dir / "edit.json.bad"));
}

TEST(EditDocument, FailedSavesLeaveTheFormerDocument) {
  testenv::TempDir dir;
  Edit first;
  first.padding = 0.2f;
  ASSERT_TRUE(save_edit(dir.path(), first));
  // Taken before the failing saves, to show afterwards that they left the bytes as they were.
  const std::string before = read_text(dir / "edit.json");

  Edit bad_path = first;
  // The bytes 0xff and 0xfe never occur in UTF-8, so this path cannot be written as JSON text.
  bad_path.background.value = Background::Image{"/tmp/\xff\xfe.png"};
  auto failed = save_edit(dir.path(), bad_path);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().line(), "path contains invalid UTF-8 characters");
  // The folder holds one entry, "edit.json" itself: the failed save left neither a temporary file
  // nor a ".bad" copy.
  EXPECT_EQ(std::distance(fs::directory_iterator(dir.path()), {}), 1);

  // The temporary file cannot be made: a folder stands at every name tried.
  {
    // Makes the temporary name predictable, so that the test can put a folder in its place
    // beforehand.
    testenv::FixedTempNames fixed;
    fs::create_directory(fixed.beside(dir / "edit.json"));
    ASSERT_FALSE(save_edit(dir.path(), Edit{}));
  }
  EXPECT_EQ(read_text(dir / "edit.json"), before);

  // A missing folder makes the save fail.
  EXPECT_FALSE(save_edit(dir / "no such folder", Edit{}));
}

// A damaged "edit.json" is read as a new edit in memory; the first save keeps
// the user's bytes as "edit.json.bad" before the new document takes its place.
TEST(EditDocument, FirstSaveOverADamagedFileKeepsItAside) {
  testenv::TempDir dir;
  const Recording rec = clicked_recording(dir.path());
  // Cut off after a comma inside "cuts". The padding before the cut is well formed, yet it is not
  // rescued: the load below must give the plain fallback.
  const std::string damaged = R"({"padding": 0.3, "cuts": [{"start": 1, "end": 2}, )";
  ASSERT_TRUE(base::write_file(dir / "edit.json", damaged));

  Edit e = load_edit(rec);
  EXPECT_TRUE(edit_equals(e, fallback_edit()));
  // Loading alone neither moves nor repairs the damaged file; that waits for the save.
  EXPECT_EQ(read_text(dir / "edit.json"), damaged);

  // Makes the saved edit differ from the fallback. Without this, the load after the save would
  // pass even if the new document could not be read.
  e.padding = 0.1f;
  ASSERT_TRUE(save_edit(dir.path(), e));
  EXPECT_EQ(read_text(dir / "edit.json.bad"), damaged);
  EXPECT_TRUE(edit_equals(load_edit(rec), e));

  // Later saves replace a readable document and leave the kept copy alone.
  e.padding = 0.2f;
  ASSERT_TRUE(save_edit(dir.path(), e));
  EXPECT_EQ(read_text(dir / "edit.json.bad"), damaged);
  EXPECT_TRUE(edit_equals(load_edit(rec), e));
}

TEST(EditDocument, NonFiniteFloatIsWrittenAsNullAndTheNextLoadFallsBack) {
  testenv::TempDir dir;
  const Recording rec = clicked_recording(dir.path());
  Edit e;
  // JSON has no infinity. The save still succeeds and puts null in its place.
  e.zoom_speed = std::numeric_limits<float>::infinity();
  ASSERT_TRUE(save_edit(dir.path(), e));
  EXPECT_NE(read_text(dir / "edit.json").find(R"("zoom_speed": null,)"), std::string::npos);
  // zoom_speed does not accept null, so the document just written counts as damaged and is dropped
  // as a whole.
  EXPECT_TRUE(edit_equals(load_edit(rec), fallback_edit()));
  // That document is not lost at the next save either.
  ASSERT_TRUE(save_edit(dir.path(), Edit{}));
  EXPECT_NE(read_text(dir / "edit.json.bad").find(R"("zoom_speed": null,)"), std::string::npos);
}

TEST(EditDocument, EqualityAndCopies) {
  const Edit e = edit_samples::full_edit();
  Edit copy = clone_edit(e);
  EXPECT_TRUE(edit_equals(copy, e));
  // Needs a first caption in full_edit with at least two words, the second marked as filler.
  // Changing it in the copy must leave the original alone, which shows that nested lists are
  // copied too.
  copy.captions[0].words[1].filler = false;
  EXPECT_FALSE(edit_equals(copy, e));
  EXPECT_TRUE(e.captions[0].words[1].filler);

  Edit nan;
  nan.texts = {{{0, 1}, "t", "", TextStyle::Title, {std::nanf(""), 0.5f}, 1.0f, TextTone::Light, true}};
  // NaN is unequal to itself, so an edit holding one does not even equal itself.
  EXPECT_FALSE(edit_equals(nan, nan));
  Edit zero, minus_zero;
  zero.shadow = 0.0f;
  minus_zero.shadow = -0.0f;
  // Floats compare by value and not by bits, so the sign of zero makes no difference.
  EXPECT_TRUE(edit_equals(zero, minus_zero));

  Edit a, b;
  // The two paths differ only in a doubled slash and must count as equal, so the raw text is not
  // what decides.
  a.background.value = Background::Image{"/home/u//Pictures/x.png"};
  b.background.value = Background::Image{"/home/u/Pictures/x.png"};
  EXPECT_TRUE(edit_equals(a, b));
  b.background.value = Background::Image{"/home/u/Pictures/y.png"};
  EXPECT_FALSE(edit_equals(a, b));
  b.background.value = Background::Gradient{0};
  EXPECT_FALSE(edit_equals(a, b));

  Edit trimmed, untrimmed;
  // An empty trim range is still a trim: {0, 0} must not be taken for "no trim".
  trimmed.trim = Span{0, 0};
  EXPECT_FALSE(edit_equals(trimmed, untrimmed));
}
