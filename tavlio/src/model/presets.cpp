#include "model/presets.h"

#include "fileio.h"
#include "log.h"
#include "model/settings.h"

#include <cmath>
#include <system_error>

namespace tavlio {

namespace fs = std::filesystem;

Look look_of(const Edit& e) {
  Look l;
  l.background = e.background;
  l.padding = e.padding;
  l.radius = e.radius;
  l.shadow = e.shadow;
  l.aspect = e.aspect;
  l.frame = e.frame;
  l.frame_url = e.frame_url;
  l.cursor = e.cursor;
  l.show_keys = e.show_keys;
  l.auto_zoom = e.auto_zoom;
  l.zoom_scale = e.zoom_scale;
  l.zoom_speed = e.zoom_speed;
  l.motion_blur = e.motion_blur;
  l.cam_shape = e.cam.shape;
  l.cam_corner = e.cam.corner;
  l.cam_size = e.cam.size;
  l.cam_layout = e.cam.layout;
  l.cam_mirror = e.cam.mirror;
  l.cam_follow_face = e.cam.follow_face;
  l.show_captions = e.show_captions;
  l.caption_look = e.caption_look;
  l.mic_gain = e.mic_gain;
  l.system_gain = e.system_gain;
  l.denoise = e.denoise;
  return l;
}

bool apply_look(Edit& e, const Look& l) {
  const bool zooms_change =
      e.auto_zoom != l.auto_zoom || std::abs(double(e.zoom_scale) - double(l.zoom_scale)) > 0.01;
  e.background = l.background;
  e.padding = l.padding;
  e.radius = l.radius;
  e.shadow = l.shadow;
  e.aspect = l.aspect;
  e.frame = l.frame;
  e.frame_url = l.frame_url;
  e.cursor = l.cursor;
  e.show_keys = l.show_keys;
  e.auto_zoom = l.auto_zoom;
  e.zoom_scale = l.zoom_scale;
  e.zoom_speed = l.zoom_speed;
  e.motion_blur = l.motion_blur;
  e.cam.shape = l.cam_shape;
  e.cam.corner = l.cam_corner;
  e.cam.size = l.cam_size;
  e.cam.layout = l.cam_layout;
  e.cam.mirror = l.cam_mirror;
  e.cam.follow_face = l.cam_follow_face;
  e.show_captions = l.show_captions;
  e.caption_look = l.caption_look;
  e.mic_gain = l.mic_gain;
  e.system_gain = l.system_gain;
  e.denoise = l.denoise;
  return zooms_change;
}

const Preset* default_preset(const Presets& presets) {
  if (!presets.default_name) return nullptr;
  for (const Preset& p : presets.list)
    if (p.name == *presets.default_name) return &p;
  return nullptr;
}

Presets parse_presets(std::string_view text) {
  if (!base::json::check_utf8(text)) return {};
  auto presets = base::json::from_text<Presets>(text);
  if (!presets) return {};
  return std::move(*presets);
}

Presets load_presets(const fs::path& config_folder) {
  auto bytes = base::read_regular_file(config_folder / "presets.json", kConfigDocumentLimit);
  if (!bytes) return {};
  return parse_presets(*bytes);
}

base::Status save_presets(const fs::path& config_folder, const Presets& presets) {
  std::error_code ignored;
  fs::create_directories(config_folder, ignored);
  const std::string text = TRY(base::json::to_pretty(presets));
  const fs::path target = config_folder / "presets.json", kept = config_folder / "presets.json.bad";
  auto reads = [](std::string_view bytes) {
    return base::json::check_utf8(bytes) && base::json::from_text<Presets>(bytes).has_value();
  };
  // Never written over while it holds looks the user may want back.
  const bool moved =
      TRY_CTX(base::keep_damaged(target, kept, reads, kConfigDocumentLimit), "keep " + kept.string());
  if (moved)
    base::logger("tavlio::model")->warn("presets.json did not read as presets: kept as {}", kept.string());
  return base::replace_by_rename(target, text);
}

Presets load_presets() { return load_presets(config_dir()); }

void save_presets(const Presets& presets) {
  // Nobody is told; the log keeps a trace of a look that was not saved.
  if (auto saved = save_presets(config_dir(), presets); !saved)
    base::logger("tavlio::model")->warn("save presets: {}", saved.error().line());
}

} // namespace tavlio
