// Face detection in camera pictures: OpenCV's frontal-face Haar cascade on
// the grey picture. Only this file sees OpenCV.
#pragma once

#include "error.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

namespace tavlio {

// A detected face box in pixels of the picture.
struct DetectedFace {
  float x = 0, y = 0, width = 0, height = 0;
};

inline constexpr const char* face_unsupported_error = "face detection is not supported on this PC";

// Where Debian's opencv-data puts the cascade.
std::filesystem::path default_face_cascade();

struct FaceDetectorState;
struct FaceDetector {
  FaceDetector();
  ~FaceDetector();
  FaceDetector(FaceDetector&&) noexcept;
  FaceDetector& operator=(FaceDetector&&) noexcept;
  std::unique_ptr<FaceDetectorState> state;
};

// Loads the cascade; a missing or unreadable one is face_unsupported_error.
base::Result<FaceDetector> open_face_detector(const std::filesystem::path& cascade = default_face_cascade());

// The faces in one packed top-down BGRA picture (width * height * 4 bytes),
// in the detector's order, with no minimum or maximum face size.
base::Result<std::vector<DetectedFace>> detect_faces(FaceDetector& detector, const uint8_t* bgra,
                                                     uint32_t width, uint32_t height);

} // namespace tavlio
