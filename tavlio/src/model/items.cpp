#include "model/items.h"

namespace tavlio {
namespace {
// A record read and written by the plain record codec, for types whose own
// codec adds a rule to one of the two forms.
template <typename T> struct ObjectForm : T {};
} // namespace
} // namespace tavlio

template <typename T> struct base::json::Record<tavlio::ObjectForm<T>> : base::json::Record<T> {};

namespace tavlio {

base::Status deserialize_caption(base::json::Reader& reader, std::vector<Caption>& out) {
  return base::json::read(reader, out);
}

} // namespace tavlio

namespace base::json {

Status Codec<tavlio::Redaction>::read(Reader& r, tavlio::Redaction& v) {
  if (r.peek() != '[') {
    tavlio::ObjectForm<tavlio::Redaction> object{};
    TRY_STATUS(Codec<tavlio::ObjectForm<tavlio::Redaction>>::read(r, object));
    v = object;
    return {};
  }
  TRY_STATUS(r.check_array_length(4, "struct Redaction with 4 elements"));
  TRY_STATUS(r.begin_array("struct Redaction"));
  size_t count = 0;
  auto element = [&](auto& member) -> Status {
    if (!TRY(r.next_element()))
      return tl::unexpected(detail::invalid_length(r, count, "struct Redaction with 4 elements"));
    ++count;
    return json::read(r, member);
  };
  TRY_STATUS(element(v.span));
  TRY_STATUS(element(v.rect));
  TRY_STATUS(element(v.kind));
  TRY_STATUS(element(v.found));
  return r.end_array();
}

void Codec<tavlio::Redaction>::write(Writer& w, const tavlio::Redaction& v) {
  tavlio::ObjectForm<tavlio::Redaction> object{};
  static_cast<tavlio::Redaction&>(object) = v;
  Codec<tavlio::ObjectForm<tavlio::Redaction>>::write(w, object);
}

} // namespace base::json
