/*
 * Runs face detection on a photograph, a flat grey picture, an empty picture and cascades that
 * cannot be loaded. A detector has to be opened before detect_faces can use it, and the pixels go
 * in as BGRA, so the photograph passes through to_bgra first.
 */
#include "platform/media/face.h"

#include "codec.h"
#include "testenv.h"

#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <unistd.h>
#include <vector>

namespace tavlio {
namespace {

namespace fs = std::filesystem;

std::vector<uint8_t> to_bgra(const brennik_core::Image& image) {
  std::vector<uint8_t> bgra = image.rgba;
  // Bytes 0 and 2 of each pixel change places, so {10, 20, 30, 255} becomes {30, 20, 10, 255}. The
  // length must be a multiple of 4, since i + 2 is read unchecked.
  for (size_t i = 0; i < bgra.size(); i += 4)
    std::swap(bgra[i], bgra[i + 2]);
  return bgra;
}

TEST(FaceDetector, FindsTheAstronautsFace) {
  auto image = brennik_core::read_image_file(testenv::source_dir() / "tavlio/tests/data/astronaut_256.jpg");
  ASSERT_TRUE(image) << image.error().line();
  auto detector = open_face_detector();
  ASSERT_TRUE(detector) << detector.error().line();
  auto bgra = to_bgra(*image);
  auto faces = detect_faces(*detector, bgra.data(), image->width, image->height);
  ASSERT_TRUE(faces) << faces.error().line();
  ASSERT_FALSE(faces->empty());
  // The largest box holds the face, whose centre is about (112, 55).
  const DetectedFace* largest = &faces->front();
  for (const DetectedFace& f : *faces)
    if (f.width * f.height > largest->width * largest->height) largest = &f;
  const float cx = largest->x + largest->width / 2, cy = largest->y + largest->height / 2;
  EXPECT_GT(cx, 90);
  EXPECT_LT(cx, 135);
  EXPECT_GT(cy, 30);
  EXPECT_LT(cy, 85);
  EXPECT_GT(largest->height, 30);
  EXPECT_LT(largest->height, 110);
}

TEST(FaceDetector, NoFaceAndEmptyPictures) {
  auto detector = open_face_detector();
  ASSERT_TRUE(detector) << detector.error().line();
  std::vector<uint8_t> grey(320 * 240 * 4, 128);
  auto faces = detect_faces(*detector, grey.data(), 320, 240);
  ASSERT_TRUE(faces) << faces.error().line();
  EXPECT_TRUE(faces->empty());
  // With both sides 0 the null pointer is accepted, and the result is an empty list, not an error.
  auto none = detect_faces(*detector, nullptr, 0, 0);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
}

TEST(FaceDetector, MissingOrDamagedCascadeIsUnsupported) {
  const fs::path dir = fs::temp_directory_path() / ("face-cascade-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::ofstream(dir / "damaged.xml") << "<?xml version=\"1.0\"?><opencv_storage><cascade>oops";
  // Each temporary stream closes at the end of its statement, so both files are on disk before a
  // detector opens them.
  std::ofstream(dir / "empty.xml");
  for (const fs::path& path : {dir / "missing.xml", dir / "damaged.xml", dir / "empty.xml", dir}) {
    auto detector = open_face_detector(path);
    ASSERT_FALSE(detector) << path;
    EXPECT_EQ(detector.error().line(), "face detection is not supported on this PC");
  }
  // A detector that was never opened gives the error, so callers can tell it from a picture with
  // no faces.
  FaceDetector unopened;
  std::vector<uint8_t> pixel(4, 0);
  auto faces = detect_faces(unopened, pixel.data(), 1, 1);
  ASSERT_FALSE(faces);
  EXPECT_EQ(faces.error().line(), face_unsupported_error);
  fs::remove_all(dir);
}

} // namespace
} // namespace tavlio
