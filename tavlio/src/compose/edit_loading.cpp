/*
 * Picks the edit to start from: the stored one if it reads, else a fresh one with zooms made from
 * the recorded events, with the loaders differing in how they treat an unreadable file.
 */
#include "compose/edit_loading.h"

#include "compose/zoom.h"

#include <system_error>

namespace tavlio {

namespace fs = std::filesystem;

namespace {
// The scale that a new edit's automatic zooms are made at.
constexpr float new_edit_zoom_scale = 2.0f;

Edit new_edit(const Recording& recording) {
  Edit edit;
  edit.zooms = auto_zooms(recording.events, recording.meta.duration_us, recording.meta.width,
                          recording.meta.height, new_edit_zoom_scale);
  return edit;
}

} // namespace

Edit load_edit(const Recording& recording) {
  if (auto stored = read_edit(recording.dir)) return std::move(*stored);
  return new_edit(recording);
}

base::Result<Edit> load_edit_strict(const Recording& recording) {
  auto stored = read_edit_checked(recording.dir);
  // Two layers: an error means the read failed, while a success holding nothing falls through to
  // the new edit.
  if (!stored)
    return base::failf("{}: {}\nTo export without the edit, remove or rename {}.", edit_file_name,
                       stored.error().line(), (recording.dir / edit_file_name).string());
  if (*stored) return std::move(**stored);
  return new_edit(recording);
}

Edit open_edit(const Recording& recording, const Presets& presets) {
  std::error_code ec;
  // Asked separately because load_edit's result doesn't tell a stored edit from a new one; a
  // failed status query fills `ec` instead of throwing.
  const bool had_file = fs::exists(fs::status(recording.dir / edit_file_name, ec));
  Edit edit = load_edit(recording);
  if (had_file) return edit;
  // The zooms already exist at new_edit_zoom_scale here, so they are remade only if apply_look
  // returns true.
  if (const Preset* preset = default_preset(presets))
    if (apply_look(edit, preset->look)) refresh_auto_zooms(edit, recording);
  return edit;
}

} // namespace tavlio
