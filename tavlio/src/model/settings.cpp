/*
 * Turns the user's settings into JSON text and back, and works out from the environment where that
 * text and the recordings live. The specializations at the top tie enumerators and members to
 * their stored names; parse_settings and serialize_settings rest on them, and load_settings and
 * save_settings add the file work. Both of those ask config_dir for the folder on each call, so
 * nothing is cached here and a changed variable takes effect at the next call.
 */
#include "model/settings.h"

#include "fileio.h"
#include "json.h"
#include "log.h"

#include <cstdlib>
#include <pwd.h>
#include <system_error>
#include <unistd.h>

namespace fs = std::filesystem;
namespace json = base::json;

// Names stand in the order of the enumerators, so ZhHans is number 3 in both lists; keep the two
// in step. A specialization must also be declared before the first use that would instantiate it,
// hence its place above the functions.
template <> struct base::json::Enum<tavlio::Lang> {
  static constexpr std::array<const char*, 10> names = {"En", "Ko", "Ja", "ZhHans", "ZhHant",
                                                        "De", "Es", "Fr", "It",     "Pt"};
};
template <> struct base::json::Enum<tavlio::Theme> {
  static constexpr std::array<const char*, 3> names = {"Dark", "Light", "System"};
};
template <> struct base::json::Enum<tavlio::ExportFormat> {
  static constexpr std::array<const char*, 2> names = {"Mp4", "Gif"};
};

template <> struct base::json::Record<tavlio::State> {
  using T = tavlio::State;
  static constexpr const char* name = "State";
  static constexpr auto fields =
      std::make_tuple(optional_field("seen", &T::seen), optional_field("checked", &T::checked),
                      optional_field("latest", &T::latest));
};

// Lists each member of Settings; one added to the struct needs an entry here too, or its value is
// not carried through the file. "update" nests the State record above.
template <> struct base::json::Record<tavlio::Settings> {
  using T = tavlio::Settings;
  static constexpr const char* name = "Settings";
  static constexpr auto fields = std::make_tuple(
      optional_field("lang", &T::lang), optional_field("theme", &T::theme),
      optional_field("monitor", &T::monitor), optional_field("system_audio", &T::system_audio),
      optional_field("mic", &T::mic), optional_field("mic_device", &T::mic_device),
      optional_field("camera", &T::camera), optional_field("countdown", &T::countdown),
      optional_field("countdown_secs", &T::countdown_secs), optional_field("fps", &T::fps),
      optional_field("library", &T::library), optional_field("export_format", &T::export_format),
      optional_field("export_short", &T::export_short), optional_field("export_fps", &T::export_fps),
      optional_field("export_quality", &T::export_quality), optional_field("hotkey", &T::hotkey),
      optional_field("update", &T::update));
};

namespace tavlio {
namespace {

// A variable that is set and not empty.
std::optional<std::string> env_text(const char* name) {
  const char* v = std::getenv(name);
  if (!v || !*v) return std::nullopt;
  return std::string(v);
}

// HOME goes first, so a user can redirect it; the password database is asked only when it is unset
// or empty.
std::optional<fs::path> home_dir() {
  if (auto home = env_text("HOME")) return fs::path(*home);
  struct passwd entry {};
  struct passwd* found = nullptr;
  char buf[4096];
  // A return of 0 with a null found means that the user has no entry. pw_dir points into buf, so
  // the path is copied out before returning; an entry too long for buf counts as no home.
  if (getpwuid_r(getuid(), &entry, buf, sizeof buf, &found) == 0 && found && found->pw_dir && *found->pw_dir)
    return fs::path(found->pw_dir);
  return std::nullopt;
}

// $XDG_CONFIG_HOME, which only counts when absolute, else ~/.config.
std::optional<fs::path> xdg_config_home() {
  if (auto v = env_text("XDG_CONFIG_HOME"); v && fs::path(*v).is_absolute()) return fs::path(*v);
  if (auto home = home_dir()) return *home / ".config";
  return std::nullopt;
}

// The error_code overload reports a temporary folder that is not usable instead of throwing, and
// /tmp stands in for it.
fs::path temp_dir() {
  std::error_code ec;
  fs::path t = fs::temp_directory_path(ec);
  if (ec || t.empty()) return "/tmp";
  return t;
}

// XDG_VIDEOS_DIR as xdg-user-dir finds it: user-dirs.dirs first (lines of
// the form XDG_VIDEOS_DIR="$HOME/Videos"), then the environment.
std::optional<fs::path> videos_dir() {
  auto home = home_dir();
  if (auto config = xdg_config_home()) {
    if (auto text = base::read_file(*config / "user-dirs.dirs")) {
      std::optional<fs::path> found;
      std::string_view rest = *text;
      while (!rest.empty()) {
        const size_t nl = rest.find('\n');
        // On a last line without a newline nl is npos, and substr then takes all that is left.
        std::string_view line = rest.substr(0, nl);
        rest = nl == std::string_view::npos ? std::string_view{} : rest.substr(nl + 1);
        while (!line.empty() && (line.front() == ' ' || line.front() == '\t'))
          line.remove_prefix(1);
        constexpr std::string_view key = "XDG_VIDEOS_DIR=";
        if (!line.starts_with(key)) continue;
        line.remove_prefix(key.size());
        while (!line.empty() && (line.back() == ' ' || line.back() == '\t' || line.back() == '\r'))
          line.remove_suffix(1);
        // The length check keeps a lone quote from counting as both the opening and the closing
        // one.
        if (line.size() >= 2 && line.front() == '"' && line.back() == '"')
          line = line.substr(1, line.size() - 2);
        std::string value(line);
        if (value.starts_with("$HOME")) {
          // Without a home this line cannot be resolved; it is skipped and an earlier find stays.
          if (!home) continue;
          // The 5 is the length of "$HOME": with a home of /home/u, "$HOME/Videos" becomes
          // "/home/u/Videos".
          value = home->string() + value.substr(5);
        }
        if (fs::path(value).is_absolute()) found = fs::path(value); // the last assignment wins, as in a shell
      }
      if (found) return found;
    }
  }
  if (auto v = env_text("XDG_VIDEOS_DIR")) return fs::path(*v);
  if (home) return *home / "Videos";
  return std::nullopt;
}

} // namespace

base::Result<Settings> parse_settings(std::string_view text) {
  TRY_STATUS(json::check_utf8(text));
  return json::from_text<Settings>(text);
}

base::Result<std::string> serialize_settings(const Settings& settings) { return json::to_pretty(settings); }

// A missing and a damaged file look alike to the caller. The damaged one is left in place here;
// save_settings sets it aside before writing.
Settings load_settings() {
  auto text = base::read_regular_file(config_dir() / "settings.json", kConfigDocumentLimit);
  if (!text) return Settings{};
  auto settings = parse_settings(*text);
  if (!settings) return Settings{};
  return std::move(*settings);
}

void save_settings(const Settings& settings) {
  const fs::path dir = config_dir();
  std::error_code ec;
  // An empty folder means the current one, which exists.
  if (!dir.empty()) fs::create_directories(dir, ec);
  // The text is made before the old document is touched, so a failure here leaves that document as
  // it was.
  auto text = serialize_settings(settings);
  if (!text) {
    base::logger("tavlio::model")->warn("save settings: {}", text.error().line());
    return;
  }
  const fs::path target = dir / "settings.json", kept = dir / "settings.json.bad";
  // Must run before the replacement below, which would otherwise overwrite the damaged text. The
  // test is the same parser load_settings uses, so what loads is never treated as damaged.
  auto moved = base::keep_damaged(
      target, kept, [](std::string_view bytes) { return bool(parse_settings(bytes)); }, kConfigDocumentLimit);
  if (!moved) {
    // Not written over: the user's choices would be lost without a trace.
    base::logger("tavlio::model")->warn("save settings: keep {}: {}", kept.string(), moved.error().line());
    return;
  }
  if (*moved)
    base::logger("tavlio::model")->warn("settings.json did not read as settings: kept as {}", kept.string());
  // Logged and dropped: the program goes on with the settings it holds.
  if (auto saved = base::replace_by_rename(target, *text); !saved)
    base::logger("tavlio::model")->warn("save settings: {}", saved.error().line());
}

Settings clone_settings(const Settings& settings) { return settings; }

fs::path config_dir() {
  // Read with getenv, not env_text, because a set but empty value counts here: the path is then
  // empty and the file is plain "settings.json" in the current folder.
  if (const char* v = std::getenv("TAVLIO_CONFIG_DIR")) return fs::path(v);
  if (auto config = xdg_config_home()) return *config / "Tavlio";
  return temp_dir() / "Tavlio";
}

fs::path library_dir(const Settings& settings) {
  if (const char* v = std::getenv("TAVLIO_LIBRARY")) return fs::path(v);
  // The user's own choice is used as it stands; "Tavlio" is appended only to the folders found
  // below.
  if (settings.library) return *settings.library;
  if (auto videos = videos_dir()) return *videos / "Tavlio";
  if (auto home = home_dir()) return *home / "Tavlio";
  return temp_dir() / "Tavlio";
}

} // namespace tavlio
