/*
 * Reduces the face boxes found in one picture to a single sample in picture fractions, and moves
 * the collected samples between memory, JSON text and disk. The two Record tables drive both
 * parsing and serializing, so a key changed there changes both directions. Saving serializes and
 * then writes; loading reads and then parses, and turns an error from either step into an empty
 * result, while parse_faces itself passes the error on.
 */
#include "model/faces.h"

#include "fileio.h"
#include "json.h"

namespace json = base::json;

template <> struct base::json::Record<tavlio::Face> {
  using T = tavlio::Face;
  static constexpr const char* name = "Face";
  static constexpr auto fields =
      std::make_tuple(required("t", &T::t), required("x", &T::x), required("y", &T::y), required("h", &T::h));
};

template <> struct base::json::Record<tavlio::FaceFile> {
  using T = tavlio::FaceFile;
  static constexpr const char* name = "FaceFile";
  static constexpr auto fields = std::make_tuple(required("width", &T::width), required("height", &T::height),
                                                 required("faces", &T::faces));
};

namespace tavlio {

float face_aspect(const FaceFile& file) {
  return static_cast<float>(file.width) / static_cast<float>(file.height == 0 ? 1 : file.height);
}

std::optional<Face> face_sample(int64_t t, uint32_t picture_width, uint32_t picture_height,
                                std::span<const FaceBox> boxes) {
  // Both sizes are divisors below, so an empty picture gives no sample.
  if (picture_width == 0 || picture_height == 0) return std::nullopt;
  const float pw = static_cast<float>(picture_width);
  const float ph = static_cast<float>(picture_height);
  std::optional<Face> best;
  // Starting below zero lets a box of zero area still be picked; the strict comparison below keeps
  // the earlier of two equal boxes.
  float best_area = -1;
  for (const FaceBox& b : boxes) {
    const float x0 = static_cast<float>(b.left) / pw;
    const float y0 = static_cast<float>(b.top) / ph;
    // Added in 64 bits, since left plus width can exceed the int32_t range.
    const float x1 = static_cast<float>(int64_t(b.left) + b.width) / pw;
    const float y1 = static_cast<float>(int64_t(b.top) + b.height) / ph;
    const float area = (x1 - x0) * (y1 - y0);
    if (area > best_area) {
      best_area = area;
      // In a 400 x 200 picture, a box at left 100, top 50 of size 200 x 100 spans 0.25 to 0.75
      // both ways, giving centre (0.5, 0.5) and height 0.5.
      best = Face{t, (x0 + x1) / 2, (y0 + y1) / 2, y1 - y0};
    }
  }
  return best;
}

base::Result<FaceFile> parse_faces(std::string_view text) {
  TRY_STATUS(json::check_utf8(text));
  return json::from_text<FaceFile>(text);
}

std::string serialize_faces(const FaceFile& file) {
  // No file paths in this record, so writing cannot fail.
  return json::to_compact(file).value();
}

std::optional<FaceFile> load_faces(const std::filesystem::path& folder) {
  auto text = base::read_regular_file(folder / "faces.json");
  if (!text) return std::nullopt;
  auto file = parse_faces(*text);
  if (!file) return std::nullopt;
  return std::move(*file);
}

base::Status save_faces(const std::filesystem::path& folder, const FaceFile& file) {
  return base::write_file(folder / "faces.json", serialize_faces(file));
}

} // namespace tavlio
