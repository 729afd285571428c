// What the home screen, its record card, its recordings panel, its dialogs
// and the settings window decide, as plain functions of their state: the
// drawing code only shows these values and passes the user's choices back.
#pragma once

#include "gui/home/logic/library.h"
#include "gui/kit/logic/file_dialog.h"
#include "i18n/message.h"
#include "model/meta.h"
#include "model/settings.h"
#include "platform/capture/audio.h"
#include "platform/desktop/desktop.h"
#include "record/record.h"
#include "threads.h"

#include <array>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace tavlio::gui {

enum class RecordSource : uint8_t { Screen = 0, Area = 1, Window = 2 };

struct MonitorChoice {
  std::string name;                   // XRandR's output name as it is
  std::pair<int32_t, int32_t> origin; // left, top on the desktop
  std::pair<int32_t, int32_t> size;   // width, height
};
MonitorChoice monitor_choice(const platform::Monitor& monitor);

// An area confirmed in the area selection, in pixels of its monitor.
struct ChosenArea {
  uint32_t monitor = 0;
  Area area;
};

// The devices a refresh lists; a test passes its own.
struct DeviceLists {
  std::vector<MonitorChoice> monitors;
  std::vector<platform::AudioDevice> microphones;
  std::vector<std::string> cameras;
};
// The monitors, microphones and cameras of this machine (empty lists where a
// listing fails).
DeviceLists list_devices();

// What a refresh of the home screen lists, on a task.
struct HomeLists {
  std::vector<LibraryEntry> recordings; // newest first
  // Folders whose read outlasted the listing's patience, still being read.
  std::vector<LateEntry> late;
  DeviceLists devices;
};

// The window picker's header, grid and footer, drawn by the home screen's
// picker frame (see gui/home/home.h); none until the picker's module sets them.
struct WindowPickerParts;

struct HomeState {
  std::optional<ChosenArea> chosen_area;
  ThumbnailCache thumbnails;
  std::vector<LibraryEntry> recordings;
  std::vector<MonitorChoice> monitors;
  std::vector<platform::WindowInfo> windows;
  std::vector<platform::AudioDevice> microphones;
  std::vector<std::string> cameras;
  std::optional<std::filesystem::path> pending_delete;
  std::optional<std::pair<std::filesystem::path, std::string>> pending_rename;
  // Present while the window picker is open: one picture per entry of
  // `windows` (null when none could be made).
  std::optional<std::vector<std::shared_ptr<CardTexture>>> window_picker;
  std::optional<Message> notice; // said when drawn
  uint32_t selected_window = 0;
  // The settings window's pending "Recordings folder" chooser.
  tavlio::gui::DialogSlot folder_dialog;
  // The recordings folder typed as text, while no folder chooser can be shown.
  std::optional<std::string> typed_folder;
  bool screen_allowed = true;
  bool input_allowed = true;
  bool mic_allowed = true;
  bool settings_open = false;
  bool version_copied = false;
  RecordSource source = RecordSource::Screen;
  uint8_t sort = uint8_t(LibrarySort::NewestFirst);
  // Where refresh_home takes its device lists from.
  std::function<DeviceLists()> devices = list_devices;
  // The refresh under way: the lists shown keep their last values until
  // it answers. Asked again meanwhile, it runs once more after (for the
  // folder last asked for).
  base::Task<HomeLists> refresh_task;
  std::optional<std::filesystem::path> refresh_again;
  // Folders of the listed library still being read after their listing
  // answered: each card joins the list when its read ends, and later
  // listings leave the folder to it meanwhile.
  std::vector<LateEntry> late_reads;
  std::filesystem::path listed_library, refreshing_library;
  // Where a refresh reads each folder's entry; a test passes its own.
  EntryReader read_entry;
  // The chosen window's frame as it is now (none when it was closed or
  // minimised since the listing); a test passes its own.
  std::function<std::optional<platform::Rect>(uint64_t)> window_frame = platform::window_frame;
  std::shared_ptr<WindowPickerParts> picker_parts;
};

namespace home_action {
struct None {};
struct Record {
  RecordRequest request;
};
struct ChooseArea {
  uint32_t monitor = 0;
};
struct PickWindow {};
struct Open {
  std::filesystem::path folder;
};
} // namespace home_action
using HomeAction = std::variant<home_action::None, home_action::Record, home_action::ChooseArea,
                                home_action::PickWindow, home_action::Open>;

// ---- Starting a recording.

struct LocalTime {
  int year = 1970, month = 1, day = 1, hour = 0, minute = 0, second = 0;
};
LocalTime local_time(std::chrono::system_clock::time_point when);

// "Recording 2026-03-05 09.07.02.tavlio", with " (N)" before the extension
// from the second try on ("Recording" translated).
std::string recording_folder_name(const LocalTime& when, unsigned attempt = 1);
// The first of those names at which nothing exists in `library` (not created).
std::filesystem::path new_recording_folder(const std::filesystem::path& library, const LocalTime& when);

// The Start button's and the hotkey's result for the current options:
// Record, or ChooseArea / PickWindow when the area or the window is missing.
// Reads the file system and the monitors, changes nothing.
HomeAction record_action(const HomeState& home, const Settings& settings, const LocalTime& now);
HomeAction record_action(const HomeState& home, const Settings& settings);

// Rescans the library into `recordings` (newest first, then the chosen
// order), fills the device lists from `home.devices` and sets the permission
// flags (all true unless TAVLIO_QA_NO_PERMS exists). Reports nothing.
void refresh_home(HomeState& home, const Settings& settings);
// The same on a task (the library's documents and the device servers may
// take seconds to answer): poll_home_refresh puts the lists in once it has
// answered, and finish_home_refresh waits for it.
void request_home_refresh(HomeState& home, const Settings& settings);
// True when a refresh answered this time, or a late folder's card joined
// the list.
bool poll_home_refresh(HomeState& home);
void finish_home_refresh(HomeState& home);

// Whether a change between the two copies must be saved by the record card.
bool recording_options_changed(const Settings& before, const Settings& after);
// A monitor setting past the list (taking at least one monitor) becomes 0.
void keep_monitor_in_range(Settings& settings, size_t monitors);

// ---- Texts of the record card and the options.

// "Records the screen, microphone and computer sound." and its seven siblings.
std::string description_text(RecordSource source, const Settings& settings);

struct TargetLine {
  std::string main;
  std::optional<std::string> secondary; // "1920×1080"
};
TargetLine target_line(const HomeState& home, const Settings& settings);
// A monitor menu entry: "HDMI-1 · 1920×1080".
std::string monitor_menu_text(const MonitorChoice& monitor);
// The camera face: the stored name, present or not, or "Off".
std::string camera_face_text(const Settings& settings);
// The microphone face: the stored device's name, or "Default microphone".
std::string microphone_face_text(const HomeState& home, const Settings& settings);

// The countdown control: 0 "Off", 1 "3 s", 2 "5 s".
std::array<std::string, 3> countdown_labels();
int countdown_segment(const Settings& settings);
void set_countdown_segment(Settings& settings, int segment);
// The frame-rate control: 0 "30", 1 "60".
int frame_rate_segment(const Settings& settings);
void set_frame_rate_segment(Settings& settings, int segment);

// ---- Texts of the recordings panel.

// "Today", "Yesterday" or "N days ago": whole 24-hour periods since `modified`.
std::string age_text(std::chrono::system_clock::time_point now,
                     std::chrono::system_clock::time_point modified);
// "0:59", "59:59", "1:00:00" (whole seconds; not translated).
std::string length_badge(int64_t duration_us);
// "1920×1080 · Today".
std::string card_subtitle(const Meta& meta, std::string_view age);
// Whether the card shows the "Recovered" badge.
inline bool shows_recovered_badge(const LibraryEntry& entry) { return !entry.meta.complete; }
// The grid's card layout for an available width, in points.
struct CardGeometry {
  float width = 0;          // floor((A − 40) / 3)
  float picture_height = 0; // width × 9 / 16, rounded
  float height = 0;         // picture + 45
  float column_pitch = 0;   // width + 20
  float row_pitch = 0;      // height + 24
};
CardGeometry card_geometry(float available_width);
// Card i's top-left corner relative to the grid's, three to a row.
std::pair<float, float> card_offset(const CardGeometry& geometry, size_t index);
// The grid block's height for `count` cards.
float grid_height(const CardGeometry& geometry, size_t count);
// The texture region that covers a w × h picture rectangle without
// distortion, centred: u0, v0, u1, v1.
std::array<float, 4> cover_uv(float width, float height, float texture_width, float texture_height);
// The empty library's hint, naming the recordings folder.
std::string empty_library_hint(const std::filesystem::path& folder);

// ---- The delete and rename dialogs.

// "Delete “Demo”?".
std::string delete_title(const std::filesystem::path& folder);
// Moves the pending folder to the trash; on failure the notice reads
// "“Name” could not be moved to the Trash: …". In every case the folder's picture is
// forgotten, the home lists are refreshed and the dialog closes.
void confirm_delete(HomeState& home, const Settings& settings);

// The edited text trimmed of white space, "/", ":" and "\" made "-".
std::string rename_new_name(std::string_view text);
// The sibling "NAME.tavlio"; none when the new name is empty.
std::optional<std::filesystem::path> rename_target(const std::filesystem::path& folder,
                                                   std::string_view text);
// Allowed when the new name is not empty and the target is the folder itself
// or nothing exists there. Names are case-sensitive here, so changing only
// the letter case is allowed.
bool rename_allowed(const std::filesystem::path& folder, std::string_view text);
// Renames the pending folder to the edited name (never replacing anything);
// a failure becomes the notice. Forgets the old picture and refreshes,
// unless the target is the folder itself. The dialog closes.
void confirm_rename(HomeState& home, const Settings& settings);

// ---- The settings window.

// Each language in its own name, in `Lang` order.
const std::array<std::string_view, 10>& language_names();
// The links' language codes ("en", "zh-Hant", "pt-BR").
std::string_view language_code(Lang lang);
// The language face: the chosen language's name or "Use system (日本語)".
std::string language_face_text(std::optional<Lang> lang);
// The appearance control lists System, Light, Dark (the reverse of `Theme`).
int theme_segment(Theme theme);
Theme theme_for_segment(int segment);
// The query of "More from Quillmark": "from=tavlio&lang=pt-BR".
std::string more_apps_query(Lang lang);

inline constexpr std::string_view kVersion = "1.1.0";
inline constexpr std::string_view kBuild = "161";
// "Tavlio 1.1.0 (161)", or "Version copied" once copied.
std::string version_label(bool copied);
// What the version line puts on the clipboard:
// "Tavlio 1.1.0 (161) · Linux · direct" ("Flatpak" when packaged).
std::string version_clipboard_text(bool packaged);
// Whether the settings window changed what must be saved.
bool settings_window_changed(const Settings& before, const Settings& after);

} // namespace tavlio::gui
