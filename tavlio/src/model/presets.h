// Saved looks, "presets.json" in the configuration folder: the look of an
// edit stored under a name, and the one new recordings start with.
#pragma once

#include "json.h"
#include "model/edit.h"
#include "model/look.h"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace tavlio {

// The look part of an edit; the "cam_" values are fields of the edit's camera
// style. Defaults equal those of a new edit.
struct Look {
  Background background;
  float padding = 0.06f;
  float radius = 0.012f;
  float shadow = 0.6f;
  Aspect aspect = Aspect::Source;
  WindowFrame frame = WindowFrame::None;
  std::string frame_url;
  CursorStyle cursor;
  bool show_keys = true;
  bool auto_zoom = true;
  float zoom_scale = 2.0f;
  float zoom_speed = 0.5f;
  float motion_blur = 0.5f;
  CamShape cam_shape = CamShape::Circle;
  CamCorner cam_corner = CamCorner::BottomRight;
  float cam_size = 0.24f;
  CamLayout cam_layout = CamLayout::Overlay;
  bool cam_mirror = true;
  bool cam_follow_face = false;
  bool show_captions = true;
  CaptionLook caption_look;
  float mic_gain = 1.0f;
  float system_gain = 0.8f;
  bool denoise = false;
  bool operator==(const Look&) const = default;
};

struct Preset {
  std::string name;
  Look look;
  bool operator==(const Preset&) const = default;
};

struct Presets {
  std::vector<Preset> list;
  // The name of the preset whose look a recording without an "edit.json" gets.
  std::optional<std::string> default_name;
  bool operator==(const Presets&) const = default;
};

// The 24 look values of an edit.
Look look_of(const Edit& edit);

// Copies the look into the edit, leaving every other field (the camera's
// `layouts` included) as it was. True when the automatic zooms need making
// again: `auto_zoom` changed, or `zoom_scale` by more than 0.01.
bool apply_look(Edit& edit, const Look& look);

// The first preset named `presets.default_name`, if any.
const Preset* default_preset(const Presets& presets);

// Never fails: a missing, unreadable, invalid or too large (over
// kConfigDocumentLimit) file gives no presets.
Presets load_presets(const std::filesystem::path& config_folder);
Presets parse_presets(std::string_view text);
// Writes "presets.json" through a temporary file, creating the folder first;
// the former file stays when the new one cannot be written whole. A former
// file that does not read as presets is first kept as "presets.json.bad"
// (with a warning naming it).
base::Status save_presets(const std::filesystem::path& config_folder, const Presets& presets);

// The same in the configuration folder (`config_dir`). Saving reports to
// nobody; a failure is only logged.
Presets load_presets();
void save_presets(const Presets& presets);

} // namespace tavlio

namespace base::json {

template <> struct Record<tavlio::Look> {
  using L = tavlio::Look;
  static constexpr const char* name = "Look";
  static constexpr auto fields = std::make_tuple(
      optional_field("background", &L::background), optional_field("padding", &L::padding),
      optional_field("radius", &L::radius), optional_field("shadow", &L::shadow),
      optional_field("aspect", &L::aspect), optional_field("frame", &L::frame),
      optional_field("frame_url", &L::frame_url), optional_field("cursor", &L::cursor),
      optional_field("show_keys", &L::show_keys), optional_field("auto_zoom", &L::auto_zoom),
      optional_field("zoom_scale", &L::zoom_scale), optional_field("zoom_speed", &L::zoom_speed),
      optional_field("motion_blur", &L::motion_blur), optional_field("cam_shape", &L::cam_shape),
      optional_field("cam_corner", &L::cam_corner), optional_field("cam_size", &L::cam_size),
      optional_field("cam_layout", &L::cam_layout), optional_field("cam_mirror", &L::cam_mirror),
      optional_field("cam_follow_face", &L::cam_follow_face),
      optional_field("show_captions", &L::show_captions), optional_field("caption_look", &L::caption_look),
      optional_field("mic_gain", &L::mic_gain), optional_field("system_gain", &L::system_gain),
      optional_field("denoise", &L::denoise));
};

template <> struct Record<tavlio::Preset> {
  static constexpr const char* name = "Preset";
  static constexpr auto fields =
      std::make_tuple(required("name", &tavlio::Preset::name), required("look", &tavlio::Preset::look));
};

template <> struct Record<tavlio::Presets> {
  static constexpr const char* name = "Presets";
  static constexpr auto fields = std::make_tuple(optional_field("list", &tavlio::Presets::list),
                                                 optional_field("default", &tavlio::Presets::default_name));
};

} // namespace base::json
