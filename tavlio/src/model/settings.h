// "settings.json" in the configuration folder, and the two folders every
// part of the program finds its documents in.
#pragma once

#include "error.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace tavlio {

// Interface languages, in their stored order.
enum class Lang { En, Ko, Ja, ZhHans, ZhHant, De, Es, Fr, It, Pt };

enum class Theme { Dark, Light, System };

enum class ExportFormat { Mp4, Gif };

// Bookkeeping of the update check.
struct State {
  std::optional<std::string> seen;   // version that last started ("1.1.0")
  uint64_t checked = 0;              // Unix seconds of the last check that returned a version
  std::optional<std::string> latest; // newest version the last check reported
  bool operator==(const State&) const = default;
};

struct Settings {
  std::optional<Lang> lang; // absent: follow the system locale
  Theme theme = Theme::System;
  uint64_t monitor = 0;
  bool system_audio = true;
  bool mic = true;
  std::optional<std::string> mic_device; // absent: the default microphone
  std::optional<std::string> camera;     // absent: no camera
  bool countdown = true;
  uint32_t countdown_secs = 3;
  uint32_t fps = 60;
  std::optional<std::filesystem::path> library; // absent: the default of library_dir
  ExportFormat export_format = ExportFormat::Mp4;
  uint32_t export_short = 1080;
  uint32_t export_fps = 60;
  float export_quality = 1.0f;
  bool hotkey = true;
  State update;
  bool operator==(const Settings&) const = default;
};

// Larger settings or presets are damaged: never read whole.
inline constexpr uint64_t kConfigDocumentLimit = uint64_t(1) << 20;

// config_dir()/"settings.json", or the defaults when it is missing, larger
// than kConfigDocumentLimit or does not read in any way. Never fails, says
// nothing.
Settings load_settings();

// Writes config_dir()/"settings.json" through a temporary file; a failure is
// logged as a warning (tavlio::model) and the former document stays whole.
// A former document that does not read as settings is first kept as
// "settings.json.bad" (with a warning naming it), so the choices it holds
// can still be recovered by hand.
void save_settings(const Settings& settings);

// An independent copy (the record owns all its texts).
Settings clone_settings(const Settings& settings);

// The configuration folder: TAVLIO_CONFIG_DIR when set (even empty), else
// $XDG_CONFIG_HOME/Tavlio (~/.config/Tavlio), else the temporary folder's
// "Tavlio". Not created here.
std::filesystem::path config_dir();

// The recordings folder: TAVLIO_LIBRARY when set (even empty), else the
// "library" setting, else the videos folder's "Tavlio" (XDG_VIDEOS_DIR of
// user-dirs.dirs, ~/Videos), else the home folder's "Tavlio", else the
// temporary folder's "Tavlio". Not created here.
std::filesystem::path library_dir(const Settings& settings);

// The reader and writer behind load_settings and save_settings, for callers
// that hold the text themselves.
base::Result<Settings> parse_settings(std::string_view text);
// Fails only for a "library" path that is not valid UTF-8.
base::Result<std::string> serialize_settings(const Settings& settings);

} // namespace tavlio
