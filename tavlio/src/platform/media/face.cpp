/*
 * Finds faces by turning a BGRA picture grey and running an OpenCV cascade classifier over it.
 * open_face_detector hands out a detector only once its cascade has loaded, and detect_faces
 * refuses one without a cascade, so opening comes first. OpenCV exceptions from loading and
 * detecting are caught here and come back as error results.
 */
#include "platform/media/face.h"

#include <opencv2/core.hpp>
#include <opencv2/imgproc.hpp>
#include <opencv2/objdetect.hpp>

namespace tavlio {

struct FaceDetectorState {
  cv::CascadeClassifier cascade;
};

// Defined here, where FaceDetectorState is complete: the unique_ptr in FaceDetector cannot delete
// an incomplete type.
FaceDetector::FaceDetector() = default;
FaceDetector::~FaceDetector() = default;
FaceDetector::FaceDetector(FaceDetector&&) noexcept = default;
FaceDetector& FaceDetector::operator=(FaceDetector&&) noexcept = default;

std::filesystem::path default_face_cascade() {
  return "/usr/share/opencv4/haarcascades/haarcascade_frontalface_default.xml";
}

base::Result<FaceDetector> open_face_detector(const std::filesystem::path& cascade) {
  FaceDetector detector;
  detector.state = std::make_unique<FaceDetectorState>();
  try {
    // load() reports a bad file by returning false, and some damage by throwing.
    if (!detector.state->cascade.load(cascade.string()) || detector.state->cascade.empty())
      return base::fail(face_unsupported_error);
  } catch (const cv::Exception&) {
    return base::fail(face_unsupported_error);
  }
  return detector;
}

base::Result<std::vector<DetectedFace>> detect_faces(FaceDetector& detector, const uint8_t* bgra,
                                                     uint32_t width, uint32_t height) {
  // A default-made or moved-from detector has a null state and is turned away before it is
  // dereferenced.
  if (!detector.state || detector.state->cascade.empty()) return base::fail(face_unsupported_error);
  std::vector<DetectedFace> faces;
  if (width == 0 || height == 0) return faces;
  try {
    // The Mat wraps the caller's bytes without copying them and is given no stride, so rows must
    // be packed: a width of 640 means 2560 bytes a row. The const_cast is there because Mat takes
    // a mutable pointer; cvtColor only reads from it.
    const cv::Mat picture(static_cast<int>(height), static_cast<int>(width), CV_8UC4,
                          const_cast<uint8_t*>(bgra));
    cv::Mat grey;
    cv::cvtColor(picture, grey, cv::COLOR_BGRA2GRAY);
    std::vector<cv::Rect> found;
    detector.state->cascade.detectMultiScale(grey, found);
    for (const cv::Rect& r : found)
      faces.push_back(DetectedFace{static_cast<float>(r.x), static_cast<float>(r.y),
                                   static_cast<float>(r.width), static_cast<float>(r.height)});
  } catch (const cv::Exception& e) {
    return base::fail(base::Error(e.what()).context("detect faces"));
  }
  return faces;
}

} // namespace tavlio
