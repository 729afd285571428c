// The edit document "edit.json": every change a user makes to a recording,
// applied whenever a frame is drawn or the sound is mixed. The recorded files
// themselves are never changed.
#pragma once

#include "error.h"
#include "json.h"
#include "model/items.h"
#include "model/look.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace tavlio {

// A range of recording time played at a factor (2.0 plays twice as fast).
using SpeedRange = std::pair<Span, float>;

// Field order is key order in the file.
struct Edit {
  uint32_t version = 1;
  std::optional<Span> trim;
  std::vector<Span> cuts;
  std::vector<int64_t> splits;
  std::vector<SpeedRange> speeds;
  std::vector<Zoom> zooms;
  bool auto_zoom = true;
  float zoom_scale = 2.0f;
  float zoom_speed = 0.5f;
  float motion_blur = 0.5f;
  Background background;
  float padding = 0.06f;
  float radius = 0.012f;
  float shadow = 0.6f;
  Aspect aspect = Aspect::Source;
  CursorStyle cursor;
  bool show_keys = true;
  std::vector<Redaction> redactions;
  CamStyle cam;
  std::vector<Caption> captions;
  bool show_captions = true;
  CaptionLook caption_look;
  float mic_gain = 1.0f;
  float system_gain = 0.8f;
  bool denoise = false;
  std::vector<Highlight> highlights;
  float highlight_dim = 0.55f;
  std::vector<TextItem> texts;
  WindowFrame frame = WindowFrame::None;
  std::string frame_url;

  // Every field equal; floats numerically (a NaN equals nothing).
  bool operator==(const Edit&) const = default;
};

// A copy of the whole document; counted, so a benchmark can tell how often
// the interface copies it.
Edit clone_edit(const Edit& edit);
uint64_t edit_clones();
inline bool edit_equals(const Edit& a, const Edit& b) { return a == b; }
// Makes `to` equal to `from` by assigning only the fields that differ, so
// following a change of one look field copies no lists.
void assign_changed(Edit& to, const Edit& from);

inline constexpr const char* edit_file_name = "edit.json";

// The document text as "edit.json" holds it. Fails only for an Image
// background whose path is not valid UTF-8.
base::Result<std::string> edit_document(const Edit& edit);
// Reads a whole document; any fault in it fails the whole of it.
base::Result<Edit> parse_edit(std::string_view text);
// The folder's "edit.json", or none when it is missing or does not read.
std::optional<Edit> read_edit(const std::filesystem::path& folder);
// The same, telling a damaged document from a missing one: none only when
// there is no "edit.json" at all; one that cannot be read (not a regular
// file, too large) or does not parse gives that error.
base::Result<std::optional<Edit>> read_edit_checked(const std::filesystem::path& folder);

// Writes "edit.json" through a temporary file. The first save over a file
// that does not read keeps that file as "edit.json.bad" first, so a damaged
// document the user may still want is never lost.
base::Status save_edit(const std::filesystem::path& folder, const Edit& edit);
// The parts of save_edit for a writer that looks at the folder once: whether
// "edit.json" is there but does not read, moving it aside as "edit.json.bad"
// when it (still) does not read, and writing it through a temporary file
// without looking.
bool edit_is_damaged(const std::filesystem::path& folder);
base::Status keep_damaged_edit(const std::filesystem::path& folder);
base::Status write_edit(const std::filesystem::path& folder, const Edit& edit);

} // namespace tavlio

namespace base::json {

template <> struct Record<tavlio::Edit> {
  using E = tavlio::Edit;
  static constexpr const char* name = "Edit";
  static constexpr auto fields = std::make_tuple(
      optional_field("version", &E::version), optional_field("trim", &E::trim),
      optional_field("cuts", &E::cuts), optional_field("splits", &E::splits),
      optional_field("speeds", &E::speeds), optional_field("zooms", &E::zooms),
      optional_field("auto_zoom", &E::auto_zoom), optional_field("zoom_scale", &E::zoom_scale),
      optional_field("zoom_speed", &E::zoom_speed), optional_field("motion_blur", &E::motion_blur),
      optional_field("background", &E::background), optional_field("padding", &E::padding),
      optional_field("radius", &E::radius), optional_field("shadow", &E::shadow),
      optional_field("aspect", &E::aspect), optional_field("cursor", &E::cursor),
      optional_field("show_keys", &E::show_keys), optional_field("redactions", &E::redactions),
      optional_field("cam", &E::cam), optional_field("captions", &E::captions),
      optional_field("show_captions", &E::show_captions), optional_field("caption_look", &E::caption_look),
      optional_field("mic_gain", &E::mic_gain), optional_field("system_gain", &E::system_gain),
      optional_field("denoise", &E::denoise), optional_field("highlights", &E::highlights),
      optional_field("highlight_dim", &E::highlight_dim), optional_field("texts", &E::texts),
      optional_field("frame", &E::frame), optional_field("frame_url", &E::frame_url));
};

} // namespace base::json
