// The style values of an edited recording: background, proportions, window
// frame, cursor, camera and captions. The edit document and the saved looks
// store them in the same forms.
#pragma once

#include "json.h"
#include "model/items.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <utility>
#include <variant>
#include <vector>

namespace tavlio {

enum class Aspect { Source, Wide, Vertical, Square, Classic };
enum class WindowFrame { None, MacLight, MacDark, Browser, BrowserDark };
enum class ClickEffect { None, Ripple, Ring };
enum class CamShape { Circle, Rounded, Wide };
enum class CamCorner { BottomRight, BottomLeft, TopRight, TopLeft, Top, Bottom, Left, Right, Center };
enum class CamLayout { Overlay, ScreenOnly, CameraOnly, Split };
enum class CaptionStyle { Clean, Boxed, Word };

// The kinds of background, named as Background::Gradient and so on.
namespace background {
// One of the 12 built-in gradients; a larger index is taken modulo 12 when drawn.
struct Gradient {
  uint64_t index = 0;
  bool operator==(const Gradient&) const = default;
};
struct Color {
  std::array<uint8_t, 3> rgb{};
  bool operator==(const Color&) const = default;
};
struct Image {
  std::filesystem::path path;
  // By path components, so repeated separators do not matter.
  bool operator==(const Image& o) const { return path.compare(o.path) == 0; }
};
struct None {
  bool operator==(const None&) const = default;
};
} // namespace background

// What fills the output frame around the screen picture.
struct Background {
  using Gradient = background::Gradient;
  using Color = background::Color;
  using Image = background::Image;
  using None = background::None;

  std::variant<Gradient, Color, Image, None> value;
  bool operator==(const Background&) const = default;
};

struct CursorStyle {
  bool show = true;
  float size = 1.6f;
  float smooth = 0.6f;
  // Seconds without movement before the cursor hides; 0 or less never hides.
  float hide_after = 2.0f;
  ClickEffect click = ClickEffect::Ripple;
  float blur = 0.5f;
  bool click_sound = false;
  bool operator==(const CursorStyle&) const = default;
};

// A range of recording time with its own camera layout.
using CamLayoutRange = std::pair<Span, CamLayout>;

struct CamStyle {
  CamShape shape = CamShape::Circle;
  CamCorner corner = CamCorner::BottomRight;
  float size = 0.24f;
  // Used wherever no range of `layouts` holds the time.
  CamLayout layout = CamLayout::Overlay;
  // The first range in list order that holds a time gives its layout.
  std::vector<CamLayoutRange> layouts;
  bool mirror = true;
  bool follow_face = false;
  bool operator==(const CamStyle&) const = default;
};

struct CaptionLook {
  CaptionStyle style = CaptionStyle::Boxed;
  float size = 1.0f;
  bool top = false;
  bool operator==(const CaptionLook&) const = default;
};

// The layout at a recording time: the first range holding it, else `layout`.
CamLayout cam_layout_at(const CamStyle& cam, int64_t t);

struct BuiltinGradient {
  const char* name;
  bool has_mid;
  std::array<uint8_t, 3> mid;
  float mid_position;
  float angle_degrees;
  std::array<uint8_t, 3> a;
  std::array<uint8_t, 3> b;
};

// The 12 built-in gradients; Gradient n draws entry n mod 12.
extern const std::array<BuiltinGradient, 12> builtin_gradients;

} // namespace tavlio

namespace base::json {

template <> struct Enum<tavlio::Aspect> {
  static constexpr std::array<const char*, 5> names{"Source", "Wide", "Vertical", "Square", "Classic"};
};
template <> struct Enum<tavlio::WindowFrame> {
  static constexpr std::array<const char*, 5> names{"None", "MacLight", "MacDark", "Browser", "BrowserDark"};
};
template <> struct Enum<tavlio::ClickEffect> {
  static constexpr std::array<const char*, 3> names{"None", "Ripple", "Ring"};
};
template <> struct Enum<tavlio::CamShape> {
  static constexpr std::array<const char*, 3> names{"Circle", "Rounded", "Wide"};
};
template <> struct Enum<tavlio::CamCorner> {
  static constexpr std::array<const char*, 9> names{"BottomRight", "BottomLeft", "TopRight", "TopLeft", "Top",
                                                    "Bottom",      "Left",       "Right",    "Center"};
};
template <> struct Enum<tavlio::CamLayout> {
  static constexpr std::array<const char*, 4> names{"Overlay", "ScreenOnly", "CameraOnly", "Split"};
};
template <> struct Enum<tavlio::CaptionStyle> {
  static constexpr std::array<const char*, 3> names{"Clean", "Boxed", "Word"};
};

// {"Gradient": 3}, {"Color": [r, g, b]}, {"Image": "path"} or "None".
template <> struct Codec<tavlio::Background> {
  static Status read(Reader& r, tavlio::Background& v);
  static void write(Writer& w, const tavlio::Background& v);
};

template <> struct Record<tavlio::CursorStyle> {
  static constexpr const char* name = "CursorStyle";
  static constexpr auto fields = std::make_tuple(
      optional_field("show", &tavlio::CursorStyle::show), optional_field("size", &tavlio::CursorStyle::size),
      optional_field("smooth", &tavlio::CursorStyle::smooth),
      optional_field("hide_after", &tavlio::CursorStyle::hide_after),
      optional_field("click", &tavlio::CursorStyle::click),
      optional_field("blur", &tavlio::CursorStyle::blur),
      optional_field("click_sound", &tavlio::CursorStyle::click_sound));
};

template <> struct Record<tavlio::CamStyle> {
  static constexpr const char* name = "CamStyle";
  static constexpr auto fields = std::make_tuple(
      optional_field("shape", &tavlio::CamStyle::shape), optional_field("corner", &tavlio::CamStyle::corner),
      optional_field("size", &tavlio::CamStyle::size), optional_field("layout", &tavlio::CamStyle::layout),
      optional_field("layouts", &tavlio::CamStyle::layouts),
      optional_field("mirror", &tavlio::CamStyle::mirror),
      optional_field("follow_face", &tavlio::CamStyle::follow_face));
};

template <> struct Record<tavlio::CaptionLook> {
  static constexpr const char* name = "CaptionLook";
  static constexpr auto fields = std::make_tuple(optional_field("style", &tavlio::CaptionLook::style),
                                                 optional_field("size", &tavlio::CaptionLook::size),
                                                 optional_field("top", &tavlio::CaptionLook::top));
};

} // namespace base::json
