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
  const char c = r.peek();
  if (c == '"') {
    const std::string name = TRY(r.read_string("variant identifier"));
    if (name == "None") {
      v.value = B::None{};
      return {};
    }
    for (size_t i = 0; i < 3; ++i)
      if (name == background_names[i])
        return tl::unexpected(r.error("invalid type: unit variant, expected newtype variant"));
    return tl::unexpected(
        r.error(detail::unknown_variant(name, background_names.data(), background_names.size())));
  }
  if (c != '{') return tl::unexpected(r.expected_value_error());

  TRY_STATUS(r.begin_object("enum Background"));
  const std::optional<std::string> key = TRY(r.next_key());
  if (!key) return tl::unexpected(r.error("expected value"));
  if (*key == "Gradient") {
    B::Gradient g;
    g.index = TRY(r.read_unsigned("u64", std::numeric_limits<uint64_t>::max()));
    v.value = g;
  } else if (*key == "Color") {
    B::Color color;
    TRY_STATUS(json::read(r, color.rgb));
    v.value = color;
  } else if (*key == "Image") {
    B::Image image;
    TRY_STATUS(json::read(r, image.path));
    v.value = std::move(image);
  } else if (*key == "None") {
    TRY_STATUS(r.read_null("unit variant"));
    v.value = B::None{};
  } else {
    return tl::unexpected(
        r.error(detail::unknown_variant(*key, background_names.data(), background_names.size())));
  }
  // Exactly one member: the variant.
  if (r.peek() != '}') return tl::unexpected(r.peek_error("expected value"));
  if (TRY(r.next_key())) return tl::unexpected(r.error("expected value"));
  return r.end_object();
}

void Codec<tavlio::Background>::write(Writer& w, const tavlio::Background& v) {
  using B = tavlio::Background;
  if (const auto* g = std::get_if<B::Gradient>(&v.value)) {
    w.begin_object();
    w.key("Gradient");
    w.unsigned_integer(g->index);
    w.end_object();
  } else if (const auto* color = std::get_if<B::Color>(&v.value)) {
    w.begin_object();
    w.key("Color");
    json::write(w, color->rgb);
    w.end_object();
  } else if (const auto* image = std::get_if<B::Image>(&v.value)) {
    w.begin_object();
    w.key("Image");
    json::write(w, image->path);
    w.end_object();
  } else {
    w.string("None");
  }
}

} // namespace base::json
