/*
 * Pins down the metadata document from both sides: the exact text written, the texts accepted, and
 * the message given for each refusal. full_meta and full_text are the same document as a value and
 * as text, so a test can compare either one with what the serializer, the parser or a save
 * produced. The last tests run save_meta in a temporary folder and compare file contents, covering
 * a replaced document and two kinds of failed save.
 */
#include "model/meta.h"

#include "fileio.h"
#include "testenv.h"

#include <gtest/gtest.h>

namespace tavlio {
namespace {

// The numbers agree with each other: 180 frames at 60 fps last 3,000,000 us, 120 + 60 segment
// frames make 180, and 144000 sound frames at 48000 Hz are 3 s too. The version is not set, so the
// 1 in full_text is what a fresh Meta brings along.
Meta full_meta() {
  Meta m;
  m.app = "tavlio 1.1.0";
  m.width = 1920;
  m.height = 1080;
  m.fps = 60;
  m.origin = {-1920, 0};
  m.duration_us = 3'000'000;
  m.frames = 180;
  m.fresh_frames = 97;
  m.audio = {{"mic.wav", 48000, 2, 144000}};
  m.segments = {{"screen-000.mp4", 0, 120}, {"screen-001.mp4", 2'000'000, 60}};
  m.webcam = WebcamTrack{"webcam.mp4", 1280, 720};
  m.complete = true;
  return m;
}

// Compared byte for byte, so key order, the two-space indent and the missing newline after the
// last brace all count. A new or moved field has to change here and in full_meta together.
constexpr std::string_view full_text = R"({
  "version": 1,
  "app": "tavlio 1.1.0",
  "width": 1920,
  "height": 1080,
  "fps": 60,
  "origin": [
    -1920,
    0
  ],
  "duration_us": 3000000,
  "frames": 180,
  "fresh_frames": 97,
  "audio": [
    {
      "file": "mic.wav",
      "rate": 48000,
      "channels": 2,
      "frames": 144000
    }
  ],
  "segments": [
    {
      "file": "screen-000.mp4",
      "start_us": 0,
      "frames": 120
    },
    {
      "file": "screen-001.mp4",
      "start_us": 2000000,
      "frames": 60
    }
  ],
  "webcam": {
    "file": "webcam.mp4",
    "width": 1280,
    "height": 720
  },
  "complete": true
})";

TEST(DocsMeta, WritesEveryKeyInOrderAndReadsItBack) {
  EXPECT_EQ(serialize_meta(full_meta()), full_text);
  auto back = parse_meta(full_text);
  // Stops the test on a refusal, since the next line dereferences the result.
  ASSERT_TRUE(back) << back.error().line();
  EXPECT_EQ(*back, full_meta());
}

TEST(DocsMeta, EmptyListsAndAbsentCameraAreWrittenNotLeftOut) {
  Meta m;
  m.app = "tavlio 1.1.0";
  m.fps = 30;
  // A missing key reads as true, so false comes back from the round trip only if the key was
  // really written.
  m.complete = false;
  EXPECT_EQ(serialize_meta(m), R"({
  "version": 1,
  "app": "tavlio 1.1.0",
  "width": 0,
  "height": 0,
  "fps": 30,
  "origin": [
    0,
    0
  ],
  "duration_us": 0,
  "frames": 0,
  "fresh_frames": 0,
  "audio": [],
  "segments": [],
  "webcam": null,
  "complete": false
})");
  EXPECT_EQ(*parse_meta(serialize_meta(m)), m);
}

// Leaves out segments, webcam and complete, which then read as empty, absent and true. Version 7
// is taken as it stands rather than refused.
TEST(DocsMeta, DefaultedKeysMayBeMissing) {
  auto m = parse_meta(R"({"version": 7, "app": "x", "width": 8, "height": 6, "fps": 1,
    "origin": [-5, -7], "duration_us": 10, "frames": 1, "fresh_frames": 1, "audio": []})");
  ASSERT_TRUE(m) << m.error().line();
  EXPECT_EQ(m->version, 7u);
  EXPECT_EQ(m->origin, std::make_pair(-5, -7));
  EXPECT_TRUE(m->segments.empty());
  EXPECT_FALSE(m->webcam);
  EXPECT_TRUE(m->complete);
}

TEST(DocsMeta, ArrayFormReadsLikeTheObject) {
  // Values are matched by position alone, in the order of the keys in full_text, and the nested
  // tracks and segments may be arrays as well.
  auto m = parse_meta(R"([1, "tavlio 1.1.0", 1920, 1080, 60, [-1920, 0], 3000000, 180, 97,
    [["mic.wav", 48000, 2, 144000]],
    [["screen-000.mp4", 0, 120], ["screen-001.mp4", 2000000, 60]],
    ["webcam.mp4", 1280, 720], true])");
  ASSERT_TRUE(m) << m.error().line();
  EXPECT_EQ(*m, full_meta());
}

// The reading errors reach the user as they stand, so their texts matter.
TEST(DocsMeta, ReadingErrorsNameTheProblemAndItsPlace) {
  struct Case {
    std::string text;
    std::string error;
  };
  const std::vector<Case> cases = {
      {"{\n  \"version\": 1,\n  \"app\": \"a\",\n  \"width\": 1,\n  \"height\": 1,\n  \"fps\": 1,\n"
       "  \"origin\": [0, 0],\n  \"duration_us\": 0,\n  \"frames\": 0,\n  \"audio\": []\n}",
       "missing field `fresh_frames` at line 11 column 1"},
      {R"({"version":1,"app":"a","width":1,"height":1,"origin":[0,0],"duration_us":0,"frames":0,"fresh_frames":0,"audio":[]})",
       "missing field `fps` at line 1 column 114"},
      {R"({"version":1,"version":1})", "duplicate field `version` at line 1 column 23"},
      {R"([1, "a", 1])", "invalid length 3, expected struct Meta with 13 elements at line 1 column 11"},
      {"[]", "invalid length 0, expected struct Meta with 13 elements at line 1 column 2"},
      {"42", "invalid type: integer `42`, expected struct Meta at line 1 column 2"},
      {R"({"version":1,"app":"a","width":1,"height":1,"fps":1,"origin":[0,0],"duration_us":0,"frames":0,"fresh_frames":0,)"
       R"("audio":[{"file":"m","rate":1,"channels":65536,"frames":0}]})",
       "invalid value: integer `65536`, expected u16 at line 1 column 157"},
      {R"({"audio":[{"file":"m","rate":-1,"channels":2,"frames":0}]})",
       "invalid value: integer `-1`, expected u32 at line 1 column 31"},
      {R"({"fps":60.0})", "invalid type: floating point `60.0`, expected u32 at line 1 column 11"},
      {R"({"origin":[1]})", "invalid length 1, expected a tuple of size 2 at line 1 column 13"},
      {R"({"version":-0})", "missing field `app` at line 1 column 14"},
      {serialize_meta(Meta{}) + "\n {}", "trailing characters at line 19 column 2"},
      {"{\"app\": \"a", "EOF while parsing a string at line 1 column 10"},
      {"", "EOF while parsing a value at line 1 column 0"},
      {"{\"app\": \"\xff\"}", "stream did not contain valid UTF-8"},
  };
  for (const Case& c : cases) {
    auto m = parse_meta(c.text);
    ASSERT_FALSE(m) << c.text;
    EXPECT_EQ(m.error().line(), c.error) << c.text;
  }
}

TEST(DocsMeta, SaveReplacesTheDocumentAndLeavesAStaleTemporaryAlone) {
  testenv::TempDir dir;
  // A save that used this plain name for its own temporary would overwrite the file or rename it
  // away, and the check below would fail.
  ASSERT_TRUE(base::write_file(dir / "meta.json.tmp", "half a docu"));
  ASSERT_TRUE(save_meta(dir.path(), full_meta()));
  EXPECT_EQ(*base::read_file(dir / "meta.json"), full_text);
  EXPECT_EQ(*base::read_file(dir / "meta.json.tmp"), "half a docu");

  Meta next = full_meta();
  next.complete = false;
  ASSERT_TRUE(save_meta(dir.path(), next));
  EXPECT_EQ(*parse_meta(*base::read_file(dir / "meta.json")), next);
}

TEST(DocsMeta, FailedSaveLeavesTheFormerDocument) {
  testenv::TempDir dir;
  ASSERT_TRUE(save_meta(dir.path(), full_meta()));
  // The temporary cannot be created: a folder stands at every name tried.
  Meta next = full_meta();
  // Makes the new document differ from full_text, so a save that got through despite the failure
  // would show.
  next.frames = 1;
  {
    testenv::FixedTempNames fixed;
    std::filesystem::create_directory(fixed.beside(dir / "meta.json"));
    EXPECT_FALSE(save_meta(dir.path(), next));
  }
  EXPECT_EQ(*base::read_file(dir / "meta.json"), full_text);

  // A folder that does not exist fails too, and creates nothing.
  EXPECT_FALSE(save_meta(dir / "missing", next));
  EXPECT_FALSE(std::filesystem::exists(dir / "missing"));
}

} // namespace
} // namespace tavlio
