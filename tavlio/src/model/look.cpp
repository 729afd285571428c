#include "model/look.h"

#include <limits>

namespace tavlio {

CamLayout cam_layout_at(const CamStyle& cam, int64_t t) {
  for (const auto& [span, layout] : cam.layouts)
    if (span.contains(t)) return layout;
  return cam.layout;
}

} // namespace tavlio

namespace base::json {

namespace {
constexpr std::array<const char*, 4> background_names{"Gradient", "Color", "Image", "None"};
}

Status Codec<tavlio::Background>::read(Reader& r, tavlio::Background& v) {
  using B = tavlio::Background;
  const ChoiceStart choice = TRY(begin_choice(r, background_names.data(), background_names.size()));
  enum { gradient, color, image, none };
  if (!choice.has_data) {
    if (choice.index != none)
      return tl::unexpected(r.error("invalid type: unit variant, expected newtype variant"));
    v.value = B::None{};
    return {};
  }
  switch (choice.index) {
  case gradient: {
    B::Gradient g;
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
