// The second pass of every output frame: the list of sprites drawn over the
// frame pass (window buttons and address, camera ring and bubble, ripples,
// the cursor, texts, captions and key labels), each a rectangle with a
// drawing mode and the texture it samples. Building the list is pure
// layout; text pictures are measured through a callback so that the list can
// be built and checked without a GPU.
#pragma once

#include "render/frame_plan.h"
#include "render/texts.h"

#include <cstdint>
#include <functional>
#include <span>
#include <utility>
#include <variant>
#include <vector>

namespace tavlio::render {

// One sprite's uniform record (std140, 80 bytes at the start of a 256-byte
// slot). Rectangles in output pixels.
struct SpriteRecord {
  float rect[4];  // x0, y0, x1, y1
  float uv[4];    // the texture region mapped onto rect
  float color[4]; // r, g, b, a in 0..1 (box and ripple modes)
  float a[4];     // mode, alpha, corner radius, blur samples
  float b[4];     // blur offset x, y, output width, height
};
static_assert(sizeof(SpriteRecord) == 80);

enum class SpriteMode { Texture = 0, Ripple = 1, MaskedTexture = 2, RoundedBox = 3 };

// The texture a sprite samples.
struct WhiteSource {
  bool operator==(const WhiteSource&) const = default;
};
struct ShapeSource {
  CursorKind kind = CursorKind::Arrow;
  bool operator==(const ShapeSource&) const = default;
};
struct RecordedSource {
  uint32_t index = 0;
  bool operator==(const RecordedSource&) const = default;
};
struct TextSource {
  TextKey key;
  bool operator==(const TextSource&) const = default;
};
struct CameraSource {
  bool operator==(const CameraSource&) const = default;
};
using SpriteSource = std::variant<WhiteSource, ShapeSource, RecordedSource, TextSource, CameraSource>;

struct SpriteDraw {
  SpriteRecord record;
  SpriteSource source;
};

// Most sprites one frame draws; later ones are dropped.
inline constexpr size_t max_sprites = 64;
static_assert(2 * kMaxPlanTexts >= max_sprites, "a plan's texts fill the sprites a frame draws");

// The size in pixels of the picture of a text key.
using TextMeasure = std::function<std::pair<uint32_t, uint32_t>(const TextKey&)>;

// The picture a cursor is drawn from and its hotspot in its pixels.
struct CursorSprite {
  SpriteSource source;
  uint32_t width = 1;
  uint32_t height = 1;
  std::pair<float, float> hotspot{0, 0};
};

// What the list builder needs of the renderer beyond the plan.
struct SpriteInputs {
  TextMeasure measure;
  // The camera texture's size when one exists (no camera sprites otherwise).
  std::optional<std::pair<uint32_t, uint32_t>> camera;
  // The picture for the plan's cursor (recorded, or the built-in shape).
  std::function<CursorSprite(const CursorDraw&)> cursor;
};

// Whether two lists draw alike: the same records, byte for byte, and
// sources.
bool same_sprites(const std::vector<SpriteDraw>& a, const std::vector<SpriteDraw>& b);

// The picture a plan's cursor is drawn from: its recorded picture when
// `recorded` says that one exists, else a built-in shape (the arrow for a
// missing picture and for the hidden and other kinds).
using CursorChoice = std::variant<RecordedSource, ShapeSource>;
CursorChoice cursor_choice(const CursorDraw& cursor, const std::function<bool(uint32_t)>& recorded);

// The whole list in drawing order, at most max_sprites entries.
std::vector<SpriteDraw> frame_sprites(const FramePlan& plan, const SpriteInputs& inputs);

// The parts, each appending to `out`; W x H is the output size.
void window_sprites(const WindowBox& window, float W, float H, const TextMeasure& measure,
                    std::vector<SpriteDraw>& out);
void camera_sprites(const CamDraw& camera, std::pair<uint32_t, uint32_t> camera_size, float W, float H,
                    std::vector<SpriteDraw>& out);
void ripple_sprites(std::span<const Ripple> ripples, float W, float H, std::vector<SpriteDraw>& out);
void cursor_sprite(const CursorDraw& cursor, const CursorSprite& picture, float W, float H,
                   std::vector<SpriteDraw>& out);
void text_overlay_sprites(std::span<const TextOverlay> texts, float W, float H, const TextMeasure& measure,
                          std::vector<SpriteDraw>& out);
// Returns the bottom line of the key labels.
float caption_sprites(const FramePlan& plan, const TextMeasure& measure, std::vector<SpriteDraw>& out);
void key_sprites(const KeyLabel& keys, float bottom_line, float W, float H, const TextMeasure& measure,
                 std::vector<SpriteDraw>& out);

} // namespace tavlio::render
