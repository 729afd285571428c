/*
 * Checks the JSON form of a face track in both directions, as text and as faces.json in a folder,
 * and how a sample is made from face boxes. Reading is all or nothing: parse_faces reports where
 * the text went wrong, and load_faces then gives no track.
 */
#include "model/faces.h"

#include "fileio.h"
#include "testenv.h"

#include <gtest/gtest.h>

namespace tavlio {
namespace {

TEST(DocsFaces, CompactFormRoundTrips) {
  // Floats are written in short form: 0.1f becomes 0.1, not the longer digits of its double, and
  // 1.0f keeps its ".0".
  const FaceFile file{1280, 720, {{0, 0.5f, 0.25f, 0.1f}, {200000, 0.15625f, 1.0f, 1e-7f}}};
  const std::string text = serialize_faces(file);
  EXPECT_EQ(text, R"({"width":1280,"height":720,"faces":[{"t":0,"x":0.5,"y":0.25,"h":0.1},)"
                  R"({"t":200000,"x":0.15625,"y":1.0,"h":1e-7}]})");
  EXPECT_EQ(*parse_faces(text), file);

  testenv::TempDir dir;
  ASSERT_TRUE(save_faces(dir.path(), file));
  EXPECT_EQ(*base::read_file(dir / "faces.json"), text);
  EXPECT_EQ(load_faces(dir.path()), file);

  const FaceFile empty{640, 0, {}};
  EXPECT_EQ(serialize_faces(empty), R"({"width":640,"height":0,"faces":[]})");
  EXPECT_EQ(*parse_faces(R"({"width":640,"height":0,"faces":[]})"), empty);
  // A height of 0 counts as 1, so the aspect is 640 and not infinite.
  EXPECT_EQ(face_aspect(empty), 640.0f);
  EXPECT_EQ(face_aspect(file), 1280.0f / 720.0f);
}

TEST(DocsFaces, OneBadSampleSpoilsTheWholeTrack) {
  // The column is where reading stopped. The second "width" ends at column 18 and the error names
  // 19, its colon, so the value is never reached.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {R"({"width":1,"height":1,"faces":[{"t":0,"x":0,"y":0,"h":0},{"t":1,"x":0,"y":0}]})",
       "missing field `h` at line 1 column 76"},
      {R"({"width":1,"height":1,"faces":[{"t":0,"x":0,"y":0,"h":null}]})",
       "invalid type: null, expected f32 at line 1 column 58"},
      {R"({"width":1,"height":1})", "missing field `faces` at line 1 column 22"},
      {R"({"width":1,"width":1,"height":1,"faces":[]})", "duplicate field `width` at line 1 column 19"},
      {R"({"width":1,"height":1,"faces":[]}])", "trailing characters at line 1 column 34"},
      {R"([1, 1, [[5, 0.5, 0.5]]])",
       "invalid length 3, expected struct Face with 4 elements at line 1 column 21"},
  };
  testenv::TempDir dir;
  // Must come before the loop, which creates the file.
  EXPECT_FALSE(load_faces(dir.path())); // no file
  for (const auto& [text, error] : cases) {
    auto f = parse_faces(text);
    ASSERT_FALSE(f) << text;
    EXPECT_EQ(f.error().line(), error);
    ASSERT_TRUE(base::write_file(dir / "faces.json", text));
    EXPECT_FALSE(load_faces(dir.path())) << text;
  }
  ASSERT_TRUE(base::write_file(dir / "faces.json", "{\"width\":1,\"height\":1,\"faces\":[],\"\xff\":1}"));
  EXPECT_FALSE(load_faces(dir.path()));
}

TEST(DocsFaces, TheLargestBoxMakesTheSample) {
  // Boxes are left, top, width, height. The second is largest: x is its centre, (100 + 100) / 1280
  // = 0.15625, y is (50 + 150) / 720, and h is 300 / 720.
  const std::vector<FaceBox> boxes = {{10, 10, 20, 20}, {100, 50, 200, 300}, {600, 300, 100, 100}};
  auto face = face_sample(400000, 1280, 720, boxes);
  ASSERT_TRUE(face);
  EXPECT_EQ(face->t, 400000);
  EXPECT_EQ(face->x, 0.15625f);
  EXPECT_NEAR(face->y, 0.27778f, 1e-5);
  EXPECT_NEAR(face->h, 0.41667f, 1e-5);
  EXPECT_FALSE(face_sample(0, 1280, 720, {}));
}

} // namespace
} // namespace tavlio
