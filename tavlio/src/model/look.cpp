/*
 * Picks the camera layout for a moment, holds the table of built-in gradients, and converts a
 * Background to and from JSON. Reading accepts either a bare name or a name with data, then fills
 * the matching variant alternative; writing chooses the form from the alternative held.
 */
#include "model/look.h"

#include <limits>

namespace tavlio {

CamLayout cam_layout_at(const CamStyle& cam, int64_t t) {
  // Ranges may overlap: with 0 to 5 s listed before 3 to 8 s, a time of 4 s takes the first and 5
  // s the second, as ends are exclusive.
  for (const auto& [span, layout] : cam.layouts)
    if (span.contains(t)) return layout;
  return cam.layout;
}

// Backgrounds store a position in this table, so reordering entries changes how saved edits look.
// Index 14 gives 14 mod 12 = 2, "ocean".
const std::array<BuiltinGradient, 12> builtin_gradients = {{
    {"harbor", false, {0, 0, 0}, 0, 135, {15, 61, 115}, {30, 154, 160}},
    {"dusk", true, {180, 65, 143}, 0.6f, 135, {67, 56, 202}, {238, 122, 99}},
    {"ocean", true, {44, 121, 211}, 0.6f, 135, {23, 42, 107}, {126, 208, 228}},
    {"meadow", false, {0, 0, 0}, 0, 135, {24, 92, 76}, {143, 196, 106}},
    {"ember", false, {0, 0, 0}, 0, 135, {110, 26, 42}, {232, 116, 58}},
    {"graphite", false, {0, 0, 0}, 0, 160, {43, 47, 56}, {18, 20, 25}},
    {"glacier", false, {0, 0, 0}, 0, 160, {227, 237, 249}, {169, 197, 236}},
    {"lilac", false, {0, 0, 0}, 0, 160, {241, 236, 253}, {195, 177, 241}},
    {"sand", false, {0, 0, 0}, 0, 160, {246, 235, 218}, {221, 190, 147}},
    {"peach", false, {0, 0, 0}, 0, 160, {255, 225, 204}, {255, 156, 138}},
    {"ink", false, {0, 0, 0}, 0, 0, {17, 19, 24}, {17, 19, 24}},
    {"paper", false, {0, 0, 0}, 0, 0, {241, 240, 236}, {241, 240, 236}},
}};

} // namespace tavlio

namespace base::json {

namespace {
// Kept in the same order as the enum in read, which interprets the index of the matched name.
constexpr std::array<const char*, 4> background_names{"Gradient", "Color", "Image", "None"};
}

Status Codec<tavlio::Background>::read(Reader& r, tavlio::Background& v) {
  using B = tavlio::Background;
  const ChoiceStart choice = TRY(begin_choice(r, background_names.data(), background_names.size()));
  enum { gradient, color, image, none };
  if (!choice.has_data) {
    // Only "None" may stand without data; a bare "Gradient" is an error.
    if (choice.index != none)
      return tl::unexpected(r.error("invalid type: unit variant, expected newtype variant"));
    v.value = B::None{};
    return {};
  }
  switch (choice.index) {
  case gradient: {
    B::Gradient g;
    // The full 64-bit range is accepted and kept unreduced, so a large index survives being saved
    // again.
    g.index = TRY(r.read_unsigned("u64", std::numeric_limits<uint64_t>::max()));
    v.value = g;
    break;
  }
  case color: {
    B::Color c;
    TRY_STATUS(json::read(r, c.rgb));
    v.value = c;
    break;
  }
  case image: {
    B::Image i;
    TRY_STATUS(json::read(r, i.path));
    v.value = std::move(i);
    break;
  }
  // Only "None" is left here, given with data, which has to be null; write always produces the
  // bare name instead.
  default:
    TRY_STATUS(r.read_null("unit"));
    v.value = B::None{};
  }
  return end_choice(r);
}

void Codec<tavlio::Background>::write(Writer& w, const tavlio::Background& v) {
  using B = tavlio::Background;
  if (const auto* g = std::get_if<B::Gradient>(&v.value)) {
    write_choice(w, "Gradient", [&] { w.unsigned_integer(g->index); });
  } else if (const auto* color = std::get_if<B::Color>(&v.value)) {
    write_choice(w, "Color", [&] { json::write(w, color->rgb); });
  } else if (const auto* image = std::get_if<B::Image>(&v.value)) {
    write_choice(w, "Image", [&] { json::write(w, image->path); });
  } else {
    w.string("None");
  }
}

} // namespace base::json
