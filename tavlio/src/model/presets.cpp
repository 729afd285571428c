/*
 * Moves looks between edits and presets, and presets between memory and "presets.json". One table
 * of member pointers, kCarried, drives both look_of and apply_look, so the two directions cover
 * the same values. Loading turns each failure into empty presets, which a later save would write
 * over the user's file; save_presets therefore tests the file on disk first and sets it aside if
 * it does not read.
 */
#include "model/presets.h"

#include "fileio.h"
#include "log.h"
#include "model/settings.h"

#include <cmath>
#include <system_error>
#include <tuple>
#include <type_traits>

namespace tavlio {

namespace fs = std::filesystem;

namespace {

// A look value and the edit field it carries: a field of the edit itself, or
// one of its camera style.
template <typename T> struct EditField {
  T Look::*look;
  T Edit::*edit;
  // The mutable overload serves apply_look, the const one look_of.
  T& in(Edit& e) const { return e.*edit; }
  const T& in(const Edit& e) const { return e.*edit; }
};
// Has the same `look` and `in` as EditField, so the folds over kCarried need not know which kind
// an entry is; only the member lies one step deeper, in e.cam.
template <typename T> struct CamField {
  T Look::*look;
  T CamStyle::*cam;
  T& in(Edit& e) const { return e.cam.*cam; }
  const T& in(const Edit& e) const { return e.cam.*cam; }
};
// Both pointers share T, so pairing a look value with an edit field of another type does not
// compile.
template <typename T> constexpr EditField<T> carry(T Look::*look, T Edit::*edit) { return {look, edit}; }
template <typename T> constexpr CamField<T> carry_cam(T Look::*look, T CamStyle::*cam) { return {look, cam}; }

// Every value a look carries, in the look's key order.
constexpr auto kCarried = std::make_tuple(
    carry(&Look::background, &Edit::background), carry(&Look::padding, &Edit::padding),
    carry(&Look::radius, &Edit::radius), carry(&Look::shadow, &Edit::shadow),
    carry(&Look::aspect, &Edit::aspect), carry(&Look::frame, &Edit::frame),
    carry(&Look::frame_url, &Edit::frame_url), carry(&Look::cursor, &Edit::cursor),
    carry(&Look::show_keys, &Edit::show_keys), carry(&Look::auto_zoom, &Edit::auto_zoom),
    carry(&Look::zoom_scale, &Edit::zoom_scale), carry(&Look::zoom_speed, &Edit::zoom_speed),
    carry(&Look::motion_blur, &Edit::motion_blur), carry_cam(&Look::cam_shape, &CamStyle::shape),
    carry_cam(&Look::cam_corner, &CamStyle::corner), carry_cam(&Look::cam_size, &CamStyle::size),
    carry_cam(&Look::cam_layout, &CamStyle::layout), carry_cam(&Look::cam_mirror, &CamStyle::mirror),
    carry_cam(&Look::cam_follow_face, &CamStyle::follow_face),
    carry(&Look::show_captions, &Edit::show_captions), carry(&Look::caption_look, &Edit::caption_look),
    carry(&Look::mic_gain, &Edit::mic_gain), carry(&Look::system_gain, &Edit::system_gain),
    carry(&Look::denoise, &Edit::denoise));

// A look field left out of the table would be saved but never applied.
static_assert(std::tuple_size_v<decltype(kCarried)> ==
              std::tuple_size_v<std::remove_const_t<decltype(base::json::Record<Look>::fields)>>);

} // namespace

Look look_of(const Edit& e) {
  Look l;
  // A fold over the comma operator: one assignment for each entry of the table, in table order.
  std::apply([&](const auto&... field) { ((l.*field.look = field.in(e)), ...); }, kCarried);
  return l;
}

bool apply_look(Edit& e, const Look& l) {
  // Must be worked out before the copy below, after which both sides are equal. A scale going from
  // 2.0 to 2.005 gives false, from 2.0 to 2.5 true; the new scale is copied either way.
  const bool zooms_change =
      e.auto_zoom != l.auto_zoom || std::abs(double(e.zoom_scale) - double(l.zoom_scale)) > 0.01;
  std::apply([&](const auto&... field) { ((field.in(e) = l.*field.look), ...); }, kCarried);
  return zooms_change;
}

const Preset* default_preset(const Presets& presets) {
  if (!presets.default_name) return nullptr;
  // The result points into presets.list, so it is good only until that list is changed or
  // destroyed. A default that names no preset in the list gives null, just as having no default
  // does.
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
  // Made before the file on disk is touched, so presets that cannot be turned into text leave the
  // former file where it is.
  const std::string text = TRY(base::json::to_pretty(presets));
  const fs::path target = config_folder / "presets.json", kept = config_folder / "presets.json.bad";
  // The same two checks as parse_presets, which cannot be used here: its empty result looks the
  // same for a damaged file and for one that holds no presets.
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
