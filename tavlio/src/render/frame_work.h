// What both executors of a frame plan share (the GL renderer and the
// processor renderer): the pictures a frame's sprites are drawn from and
// their caches, the background picture read once per path, the plan turned
// into its uniform and sprite list, and the record of the last frame drawn
// that tells whether the next would be the same. Each executor only says how
// a picture is made (a texture, or bytes in memory) and draws.
#pragma once

#include "codec.h" // brennik_core
#include "error.h"
#include "model/recording.h"
#include "render/cursors.h"
#include "render/frame_pass.h"
#include "render/frame_plan.h"
#include "render/sprites.h"
#include "render/texts.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <unordered_map>
#include <utility>
#include <vector>

namespace tavlio::render {

// A background picture is never needed larger than the largest output (8K):
// one beyond that is refused before it is decoded.
inline constexpr uint64_t max_background_pixels = uint64_t(7680) * 4320;
// The text cache is emptied between frames once it holds more than this.
inline constexpr size_t text_cache_limit = 48;

// The background and shadow regions, and the window bar's rows, which read
// no source picture: kept from frame to frame while their key stays.
bool is_backdrop(const FrameDraw& d);

// Warns once about a picture that could not be had ("background image",
// "cursor picture 3", "cursor shape").
void warn_picture(const std::string& what, const base::Error& error);

// What the last frame was drawn from; `valid` is false once a picture it
// showed changed, or before the first.
struct DrawnFrame {
  bool valid = false;
  FrameUniform uniform{};
  uint64_t background = 0;
  std::vector<SpriteDraw> sprites;

  // The same frame pass (uniform and background picture), valid or not.
  bool same_pass(const FrameUniform& u, uint64_t background_id) const;
  // The same frame, sprites and all.
  bool same(const FrameUniform& u, uint64_t background_id, const std::vector<SpriteDraw>& list) const;
  void remember(const FrameUniform& u, uint64_t background_id, std::vector<SpriteDraw> list);
};

// Which background and shadow regions a cache holds.
struct BackdropRecord {
  bool valid = false;
  BackdropKey key{};
  uint64_t background = 0;

  bool holds(const BackdropKey& k, uint64_t background_id) const;
  void set(const BackdropKey& k, uint64_t background_id);
};

// A frame's numbers: its uniform and its sprites in drawing order.
struct FrameWork {
  FrameUniform uniform{};
  std::vector<SpriteDraw> sprites;
  // The background picture the frame shows (its serial; 0 for none).
  uint64_t background = 0;
};

// The pictures of one executor, of type P (a `width` and `height` of at least
// 1 each). `make` turns straight-alpha RGBA rows into one.
template <class P> class FramePictures {
public:
  using Make = std::function<base::Result<P>(uint32_t width, uint32_t height, std::vector<uint8_t> rgba)>;

  explicit FramePictures(Make make) : make_(std::move(make)) {}

  // The recording's cursor pictures; an empty slot is one that could not be
  // read or made (a cursor asking for it draws the arrow).
  void add_recorded(std::span<const std::optional<RecordedCursor>> cursors) {
    for (size_t i = 0; i < cursors.size(); ++i) {
      const std::optional<RecordedCursor>& c = cursors[i];
      if (!c || c->width == 0 || c->height == 0 || c->rgba.size() < size_t(c->width) * c->height * 4) {
        recorded_.emplace_back();
        continue;
      }
      auto picture = make_(c->width, c->height, c->rgba);
      if (!picture) {
        warn_picture("cursor picture " + std::to_string(i), picture.error());
        recorded_.emplace_back();
        continue;
      }
      recorded_.push_back(Entry{std::move(*picture), {float(c->hotspot.first), float(c->hotspot.second)}});
    }
  }

  // The cached picture of a text (a transparent 1 x 1 picture when the text
  // cannot be drawn). Never emptied between the layout of a frame and its
  // draw: the frame's list refers to its pictures by key.
  const P& text(const TextKey& key) {
    if (!building_frame_ && texts_.size() > text_cache_limit) texts_.clear();
    if (auto it = texts_.find(key); it != texts_.end()) return it->second;
    auto image = brennik_core::render_text(text_spec(key));
    base::Result<P> picture = base::fail("no picture");
    if (image) picture = make_(image->width, image->height, std::move(image->rgba));
    if (!picture) picture = make_(1, 1, {0, 0, 0, 0});
    P& slot = texts_[key];
    slot = picture ? std::move(*picture) : P{};
    return slot;
  }

  // The picture for a plan's cursor, its built-in shape made on first use.
  CursorSprite cursor(const CursorDraw& cursor) {
    const CursorChoice choice = cursor_choice(
        cursor, [this](uint32_t i) { return i < recorded_.size() && recorded_[i].has_value(); });
    if (auto* recorded = std::get_if<RecordedSource>(&choice)) {
      const Entry& e = *recorded_[recorded->index];
      return CursorSprite{*recorded, e.picture.width, e.picture.height, e.hotspot};
    }
    const CursorKind kind = std::get<ShapeSource>(choice).kind;
    auto it = shapes_.find(kind);
    if (it == shapes_.end()) {
      CursorPicture shape = cursor_shape_picture(kind);
      auto picture = make_(shape.image.width, shape.image.height, std::move(shape.image.rgba));
      if (!picture) warn_picture("cursor shape", picture.error());
      it = shapes_.emplace(kind, Entry{picture ? std::move(*picture) : P{}, shape.hotspot}).first;
    }
    return CursorSprite{ShapeSource{kind}, it->second.picture.width, it->second.picture.height,
                        it->second.hotspot};
  }

  // The picture behind a sprite's source; none draws nothing.
  const P* find(const SpriteSource& source, const P& white, const P* camera) const {
    return std::visit(
        [&](const auto& s) -> const P* {
          using T = std::decay_t<decltype(s)>;
          if constexpr (std::is_same_v<T, WhiteSource>) return &white;
          if constexpr (std::is_same_v<T, ShapeSource>) {
            auto it = shapes_.find(s.kind);
            return it == shapes_.end() ? nullptr : &it->second.picture;
          }
          if constexpr (std::is_same_v<T, RecordedSource>)
            return s.index < recorded_.size() && recorded_[s.index] ? &recorded_[s.index]->picture : nullptr;
          if constexpr (std::is_same_v<T, TextSource>) {
            auto it = texts_.find(s.key);
            return it == texts_.end() ? nullptr : &it->second;
          }
          if constexpr (std::is_same_v<T, CameraSource>) return camera;
          return nullptr;
        },
        source);
  }

  // The plan's background picture: read from its file once per path (a file
  // that cannot be read is warned about once and draws as the default).
  void read_background(const FramePlan& plan) {
    const auto* image = std::get_if<tavlio::Background::Image>(&plan.background.value);
    if (!image || (background_ && background_->path.compare(image->path) == 0)) return;
    background_ = Background{image->path, std::nullopt, ++background_serial_};
    auto decoded = brennik_core::read_image_file(image->path, max_background_pixels);
    base::Result<P> picture = decoded ? make_(decoded->width, decoded->height, std::move(decoded->rgba))
                                      : base::Result<P>(base::fail(std::move(decoded.error())));
    if (!picture) {
      warn_picture("background image " + image->path.string(), picture.error());
      return;
    }
    background_->picture = std::move(*picture);
  }
  // A background picture decoded elsewhere, for plans whose background is
  // the image at `path`.
  base::Status set_background(const std::filesystem::path& path, uint32_t width, uint32_t height,
                              std::span<const uint8_t> rgba) {
    background_.reset();
    auto picture = TRY(make_(width, height, std::vector<uint8_t>(rgba.begin(), rgba.end())));
    background_ = Background{path, std::move(picture), ++background_serial_};
    return {};
  }
  // The plan's background picture when it shows one.
  const P* background(const FramePlan& plan) const {
    if (!std::holds_alternative<tavlio::Background::Image>(plan.background.value)) return nullptr;
    return background_ && background_->picture ? &*background_->picture : nullptr;
  }

  // The plan's uniform and sprite list over a source of `source_size`, with
  // a camera picture of `camera_size` when there is one. The text cache is
  // bounded here, between frames.
  FrameWork plan(const FramePlan& plan, std::pair<uint32_t, uint32_t> source_size,
                 std::optional<std::pair<uint32_t, uint32_t>> camera_size) {
    FrameWork work;
    const P* picture = background(plan);
    std::optional<std::pair<uint32_t, uint32_t>> picture_size;
    if (picture) {
      picture_size = {{picture->width, picture->height}};
      work.background = background_->serial;
    }
    work.uniform = frame_uniform(plan, source_size, picture_size);
    if (texts_.size() > text_cache_limit) texts_.clear();
    SpriteInputs inputs;
    inputs.measure = [this](const TextKey& key) {
      const P& p = text(key);
      return std::pair<uint32_t, uint32_t>{p.width, p.height};
    };
    inputs.camera = camera_size;
    inputs.cursor = [this](const CursorDraw& c) { return cursor(c); };
    building_frame_ = true;
    work.sprites = frame_sprites(plan, inputs);
    building_frame_ = false;
    return work;
  }

  size_t text_count() const { return texts_.size(); }
  size_t shape_count() const { return shapes_.size(); }

private:
  struct Entry {
    P picture;
    std::pair<float, float> hotspot{0, 0};
  };
  struct Background {
    std::filesystem::path path;
    std::optional<P> picture; // none: the file could not be read (said once)
    uint64_t serial = 0;
  };

  Make make_;
  std::vector<std::optional<Entry>> recorded_;
  std::map<CursorKind, Entry> shapes_;
  std::unordered_map<TextKey, P, TextKeyHash> texts_;
  bool building_frame_ = false;
  std::optional<Background> background_;
  uint64_t background_serial_ = 0;
};

} // namespace tavlio::render
