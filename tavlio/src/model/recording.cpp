/*
 * Loads a recording folder into memory and writes the cursor pictures of a new one. Loading is
 * strict about "meta.json", whose names and numbers are checked before events and cursors are
 * read, and lenient about those two. save_cursor_images and load_cursors share one layout: entry n
 * of "hotspots.json" belongs to the picture "n.png".
 */
#include "model/recording.h"

#include "codec.h"
#include "fileio.h"
#include "json.h"
#include "log.h"
#include "model/segments.h"

#include <algorithm>
#include <cerrno>
#include <limits>
#include <sys/stat.h>
#include <system_error>

namespace fs = std::filesystem;
namespace json = base::json;

namespace tavlio {
namespace {

using Hotspots = std::vector<std::pair<uint32_t, uint32_t>>;

// A file read whole that must be UTF-8 text.
base::Result<std::string> read_text(const fs::path& path) {
  std::string text = TRY(base::read_regular_file(path));
  TRY_STATUS(json::check_utf8(text));
  return text;
}

// A missing file or one without the PNG signature is passed over silently; one that has the
// signature but does not decode, or is too large, is logged.
std::optional<RecordedCursor> read_cursor(const fs::path& file, std::pair<uint32_t, uint32_t> hotspot) {
  auto bytes = base::read_regular_file(file);
  constexpr std::string_view png_signature = "\x89PNG\r\n\x1a\n";
  if (!bytes || !std::string_view(*bytes).starts_with(png_signature)) return std::nullopt;
  // A cursor is captured at most kMaxCursorSide a side: a larger picture is
  // not one the recorder wrote, and would cost its size on every frame.
  auto image = brennik_core::decode_image(*bytes, uint64_t(kMaxCursorSide) * kMaxCursorSide);
  // The limit given to the decoder is a product, 256 * 256 = 65536, which a picture of 1024 x 64
  // also meets, so each side is checked here. Putting the error into `image` sends both failures
  // through the same warning.
  if (image && (image->width > kMaxCursorSide || image->height > kMaxCursorSide))
    image = base::failf("image of {} x {} pixels is beyond {} a side", image->width, image->height,
                        kMaxCursorSide);
  if (!image) {
    static const auto log = base::logger("tavlio::recording");
    log->warn("cursor picture left out: cursors/{}: {}", file.filename().string(), image.error().line());
    return std::nullopt;
  }
  return RecordedCursor{std::move(image->rgba), hotspot, image->width, image->height};
}

std::vector<std::optional<RecordedCursor>> load_cursors(const fs::path& folder) {
  std::vector<std::optional<RecordedCursor>> cursors;
  auto text = read_text(folder / "cursors" / "hotspots.json");
  if (!text) return cursors;
  auto hotspots = json::from_text<Hotspots>(*text);
  if (!hotspots) return cursors;
  cursors.reserve(hotspots->size());
  // The hotspot list sets the count: a picture numbered past its end is not looked for. Each entry
  // adds exactly one position, filled or empty.
  for (size_t k = 0; k < hotspots->size(); ++k)
    cursors.push_back(read_cursor(folder / "cursors" / (std::to_string(k) + ".png"), (*hotspots)[k]));
  return cursors;
}

} // namespace

bool is_recording_name(std::string_view folder_name) {
  // The last dot decides: "a.b.tavlio" passes, while "a.tavlio.bak" and a bare ".tavlio" do not.
  const size_t dot = folder_name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  return folder_name.substr(dot + 1) == "tavlio";
}

bool is_recording_folder(const fs::path& path) {
  // With an error code, a path that cannot be examined gives false instead of an exception.
  std::error_code ec;
  return is_recording_name(path.filename().native()) && fs::is_directory(path, ec);
}

base::Result<Recording> load_recording(const fs::path& folder) {
  Recording rec;
  rec.dir = folder;
  const std::string meta_text = TRY_CTX(read_text(folder / "meta.json"), "meta.json");
  rec.meta = TRY(parse_meta(meta_text));
  // Must come before hold_to_files, which opens the files the document names. That call also
  // corrects rec.meta in place, cutting counts and lengths to what the files hold.
  TRY_STATUS(check_file_names(rec.meta));
  TRY_STATUS(hold_to_files(folder, rec.meta));

  if (auto text = read_text(folder / "events.jsonl")) {
    rec.events = parse_event_lines(*text);
    // An unstable sort could swap events of equal time and break the order Recording promises.
    std::stable_sort(rec.events.begin(), rec.events.end(),
                     [](const Event& a, const Event& b) { return a.t() < b.t(); });
  }

  // A recording cut short: every second its files still hold.
  if (!rec.meta.complete) recover_incomplete(folder, rec.meta);
  rec.cursors = load_cursors(folder);
  return rec;
}

base::Status save_cursor_images(const fs::path& folder, std::span<const CursorImage> images) {
  if (images.empty()) return {};
  const fs::path dir = folder / "cursors";
  // Made here, never taken over: a "cursors" already there (a link to
  // another folder, say) is an error, and so is any picture name in it.
  if (::mkdir(dir.c_str(), 0755) != 0)
    return base::failf("create {}: {}", dir.string(), base::os_error(errno));

  // Grows along with the pictures into the list of pairs load_cursors parses: hotspots (3, 4) and
  // (0, 0) give [[3,4],[0,0]].
  std::string hotspots = "[";
  for (size_t i = 0; i < images.size(); ++i) {
    const CursorImage& c = images[i];
    const std::string name = std::to_string(i) + ".png";
    const std::string png =
        TRY_CTX(brennik_core::encode_png(brennik_core::Image{c.width, c.height, c.rgba}), "cursors/" + name);
    TRY_STATUS_CTX(base::write_file(dir / name, png, base::Creation::Exclusive), "cursors/" + name);
    if (i > 0) hotspots += ',';
    hotspots += '[' + std::to_string(c.hotspot.first) + ',' + std::to_string(c.hotspot.second) + ']';
  }
  hotspots += ']';
  // Written last, so when a picture fails there is no list yet, and load_cursors finds no cursors
  // at all instead of a partial set.
  TRY_STATUS_CTX(base::write_file(dir / "hotspots.json", hotspots, base::Creation::Exclusive),
                 "cursors/hotspots.json");
  return {};
}

} // namespace tavlio
