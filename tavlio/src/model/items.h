// The timed items of an edit: zooms, captions and their words, hidden areas,
// highlighted boxes and text overlays, all placed on the recording's own
// clock by a `Span`.
#pragma once

#include "json.h"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tavlio {

// A range of recording time in microseconds; t lies in it when
// start <= t < end. Nothing forces start <= end.
struct Span {
  int64_t start = 0;
  int64_t end = 0;

  bool contains(int64_t t) const { return start <= t && t < end; }
  // Each starts before the other ends; spans that only touch do not overlap.
  bool overlaps(const Span& o) const { return start < o.end && o.start < end; }
  bool operator==(const Span&) const = default;
};

// left, top, right, bottom in pixels of the recorded picture.
using Rect = std::array<float, 4>;
// (x, y)
using Point = std::pair<float, float>;

struct Zoom {
  Span span;
  float scale = 2.0f;
  // None: the view follows the cursor; else the source pixel aimed at.
  std::optional<Point> focus;
  // Made by the automatic zoom planner and replaced when it runs again.
  bool automatic = false;
  bool operator==(const Zoom&) const = default;
};

struct Word {
  Span span;
  std::string text;
  bool filler = false;
  bool operator==(const Word&) const = default;
};

struct Caption {
  Span span;
  std::string text;
  std::vector<Word> words;
  bool operator==(const Caption&) const = default;
};

enum class RedactionKind { Mosaic, Black };

struct Redaction {
  Span span;
  Rect rect{};
  RedactionKind kind = RedactionKind::Mosaic;
  // The label of the kind of text the sensitive-text job found; none for
  // areas drawn by hand.
  std::optional<std::string> found;
  bool operator==(const Redaction&) const = default;
};

struct Highlight {
  Span span;
  Rect rect{};
  bool operator==(const Highlight&) const = default;
};

enum class TextStyle { Title, Lower, Label };
enum class TextTone { Light, Dark, Color };

struct TextItem {
  Span span;
  std::string text;
  std::string sub;
  TextStyle style = TextStyle::Title;
  // Where a Label stands, as fractions of the output frame.
  Point pos{0.5f, 0.5f};
  float size = 1.0f;
  TextTone tone = TextTone::Light;
  bool pointer = true;
  bool operator==(const TextItem&) const = default;
};

// Reads a JSON array of captions (the "captions" of an edit and the whole
// captions file).
base::Status deserialize_caption(base::json::Reader& reader, std::vector<Caption>& out);

} // namespace tavlio

namespace base::json {

template <> struct Record<tavlio::Span> {
  static constexpr const char* name = "Span";
  static constexpr auto fields =
      std::make_tuple(required("start", &tavlio::Span::start), required("end", &tavlio::Span::end));
};

template <> struct Record<tavlio::Zoom> {
  static constexpr const char* name = "Zoom";
  static constexpr auto fields = std::make_tuple(
      required("span", &tavlio::Zoom::span), required("scale", &tavlio::Zoom::scale),
      optional_field("focus", &tavlio::Zoom::focus), required("auto", &tavlio::Zoom::automatic));
};

template <> struct Record<tavlio::Word> {
  static constexpr const char* name = "Word";
  static constexpr auto fields =
      std::make_tuple(required("span", &tavlio::Word::span), required("text", &tavlio::Word::text),
                      optional_field("filler", &tavlio::Word::filler));
};

template <> struct Record<tavlio::Caption> {
  static constexpr const char* name = "Caption";
  static constexpr auto fields =
      std::make_tuple(required("span", &tavlio::Caption::span), required("text", &tavlio::Caption::text),
                      optional_field("words", &tavlio::Caption::words));
};

template <> struct Enum<tavlio::RedactionKind> {
  static constexpr std::array<const char*, 2> names{"Mosaic", "Black"};
};

template <> struct Record<tavlio::Redaction> {
  static constexpr const char* name = "Redaction";
  static constexpr auto fields = std::make_tuple(
      required("span", &tavlio::Redaction::span), required("rect", &tavlio::Redaction::rect),
      required("kind", &tavlio::Redaction::kind), optional_field("found", &tavlio::Redaction::found));
};

// "found" may be left out of an object but not out of the array form, which
// the plain record reader would accept with three values.
template <> struct Codec<tavlio::Redaction> {
  static Status read(Reader& r, tavlio::Redaction& v);
  static void write(Writer& w, const tavlio::Redaction& v);
};

template <> struct Record<tavlio::Highlight> {
  static constexpr const char* name = "Highlight";
  static constexpr auto fields =
      std::make_tuple(required("span", &tavlio::Highlight::span), required("rect", &tavlio::Highlight::rect));
};

template <> struct Enum<tavlio::TextStyle> {
  static constexpr std::array<const char*, 3> names{"Title", "Lower", "Label"};
};

template <> struct Enum<tavlio::TextTone> {
  static constexpr std::array<const char*, 3> names{"Light", "Dark", "Color"};
};

template <> struct Record<tavlio::TextItem> {
  static constexpr const char* name = "TextItem";
  static constexpr auto fields = std::make_tuple(
      required("span", &tavlio::TextItem::span), required("text", &tavlio::TextItem::text),
      optional_field("sub", &tavlio::TextItem::sub), required("style", &tavlio::TextItem::style),
      optional_field("pos", &tavlio::TextItem::pos), optional_field("size", &tavlio::TextItem::size),
      optional_field("tone", &tavlio::TextItem::tone), optional_field("pointer", &tavlio::TextItem::pointer));
};

} // namespace base::json
