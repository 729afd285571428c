// "faces.json": where the face is in the camera video, five samples a second.
#pragma once

#include "error.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavlio {

// One sample: the face's box centre and height as fractions of the camera
// picture as stored (before any mirroring).
struct Face {
  int64_t t = 0; // recording time of the analysed picture
  float x = 0;
  float y = 0;
  float h = 0;
  bool operator==(const Face&) const = default;
};

struct FaceFile {
  uint32_t width = 0; // size of the analysed pictures
  uint32_t height = 0;
  std::vector<Face> faces; // ascending t; times without a face are left out
  bool operator==(const FaceFile&) const = default;
};

// One sample every 200 ms.
constexpr int64_t face_sample_interval_us = 200'000;

// The camera picture's aspect ratio, a height of 0 counting as 1.
float face_aspect(const FaceFile& file);

// A detected face box in pixels.
struct FaceBox {
  int32_t left = 0;
  int32_t top = 0;
  int32_t width = 0;
  int32_t height = 0;
};

// The sample at time t from the boxes found in one picture: the box with the
// largest area, or nothing when there is none.
std::optional<Face> face_sample(int64_t t, uint32_t picture_width, uint32_t picture_height,
                                std::span<const FaceBox> boxes);

base::Result<FaceFile> parse_faces(std::string_view text);
// The compact form, no line break at the end.
std::string serialize_faces(const FaceFile& file);

// folder/"faces.json" read whole; any failure gives no face track.
std::optional<FaceFile> load_faces(const std::filesystem::path& folder);
// Writes folder/"faces.json" in place.
base::Status save_faces(const std::filesystem::path& folder, const FaceFile& file);

} // namespace tavlio
