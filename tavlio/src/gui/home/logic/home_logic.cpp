/*
 * Works out what the home screen and the settings window show, and what starting a recording leads
 * to, without drawing anything. The library and the devices are listed in a background task that
 * works on copies; its lists reach HomeState when poll_home_refresh or finish_home_refresh takes
 * them, so the poll has to be called repeatedly for them to appear. Folder reads that a listing
 * hands back unfinished wait in late_reads and join the cards one by one. One refresh task runs at
 * a time, and a request made meanwhile is kept in refresh_again and started after it. The confirm
 * functions empty the dialog's pending value before acting on it, then ask for a refresh.
 */
#include "gui/home/logic/home_logic.h"

#include "i18n/i18n.h"
#include "log.h"
#include "platform/capture/camera.h"
#include "platform/desktop/trash.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <ctime>
#include <fmt/format.h>
#include <sys/stat.h>

namespace tavlio::gui {

namespace fs = std::filesystem;

// Turns the monitor's edges into a position and a size: left 1920 and right 3840 give a width of
// 1920.
MonitorChoice monitor_choice(const platform::Monitor& m) {
  return MonitorChoice{m.name, {m.left, m.top}, {m.right - m.left, m.bottom - m.top}};
}

DeviceLists list_devices() {
  DeviceLists lists;
  // When the monitors cannot be listed their list stays empty and the other devices are still
  // listed; record_action and target_line both cope with an empty monitor list.
  if (auto monitors = platform::list_monitors())
    for (const auto& m : *monitors)
      lists.monitors.push_back(monitor_choice(m));
  lists.microphones = platform::list_microphones();
  lists.cameras = platform::list_cameras();
  return lists;
}

// ---- Starting a recording.

LocalTime local_time(std::chrono::system_clock::time_point when) {
  std::time_t t = std::chrono::system_clock::to_time_t(when);
  std::tm tm{};
  // localtime_r fills the caller's own tm, so calls on different threads share no buffer.
  localtime_r(&t, &tm);
  // tm counts years from 1900 and months from 0, while LocalTime holds the calendar's numbers.
  return LocalTime{tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec};
}

// Attempts 0 and 1 give the plain name, later ones add their number: in English, attempt 2 at
// 09:05:07 gives "Recording 2025-03-04 09.05.07 (2).tavlio". The zero padding makes stamps of
// equal wording sort by time.
std::string recording_folder_name(const LocalTime& when, unsigned attempt) {
  const std::string stamp = fmt::format("{:04}-{:02}-{:02} {:02}.{:02}.{:02}", when.year, when.month,
                                        when.day, when.hour, when.minute, when.second);
  if (attempt <= 1) return fmt::format("{} {}.tavlio", tr("Recording"), stamp);
  return fmt::format("{} {} ({}).tavlio", tr("Recording"), stamp, attempt);
}

namespace {

// Anything at the path, a dangling link too.
bool something_at(const fs::path& path) {
  struct stat st {};
  // lstat examines a link itself; stat would follow it and report a dangling link as missing, and
  // its name would then be taken as free.
  return ::lstat(path.c_str(), &st) == 0;
}

// The settings keep the camera by name, the request carries its position in home.cameras. A camera
// that is no longer listed gives no index, so the recording is requested without one; of two
// cameras with the same name the first is taken.
std::optional<uint32_t> camera_index(const HomeState& home, const Settings& settings) {
  if (!settings.camera) return std::nullopt;
  auto it = std::find(home.cameras.begin(), home.cameras.end(), *settings.camera);
  if (it == home.cameras.end()) return std::nullopt;
  return uint32_t(it - home.cameras.begin());
}

} // namespace

// Tries the names in order and returns the first free one: with the plain name and "(2)" taken, it
// returns "(3)". The folder is not created here, so the name is not reserved.
fs::path new_recording_folder(const fs::path& library, const LocalTime& when) {
  for (unsigned attempt = 1;; ++attempt) {
    fs::path folder = library / recording_folder_name(when, attempt);
    if (!something_at(folder)) return folder;
  }
}

// Gives a Record action only when the target is fully known. Otherwise it gives the action that
// lets the user choose an area or a window, and the half-filled request is dropped.
HomeAction record_action(const HomeState& home, const Settings& settings, const LocalTime& now) {
  RecordRequest request;
  request.camera = camera_index(home, settings);
  request.mic_device = settings.mic_device;
  request.fps = settings.fps;
  request.system_audio = settings.system_audio;
  request.mic = settings.mic;
  switch (home.source) {
  case RecordSource::Area:
    if (!home.chosen_area) return home_action::ChooseArea{uint32_t(settings.monitor)};
    request.monitor = home.chosen_area->monitor;
    request.area = home.chosen_area->area;
    break;
  case RecordSource::Window: {
    // An empty window list ends up here as well, since no index is below a size of 0.
    if (home.selected_window >= home.windows.size()) return home_action::PickWindow{};
    const auto& w = home.windows[home.selected_window];
    // Looked up again: the listing may be minutes old.
    const auto frame = home.window_frame ? home.window_frame(w.window) : std::nullopt;
    // No frame means that no look-up function is set or that it found nothing for this window; the
    // user then picks again instead of recording the old place.
    if (!frame) return home_action::PickWindow{};
    auto on = platform::monitor_for_rect(*frame);
    if (!on) return home_action::PickWindow{};
    request.window = w.window;
    request.monitor = on->monitor;
    // The area comes from monitor_for_rect's answer and goes together with the monitor it names;
    // the rectangle in the window listing is not used.
    request.area = Area{on->x, on->y, on->width, on->height};
    break;
  }
  case RecordSource::Screen:
  default: {
    // The size is tested first because 0 - 1 would wrap to a huge unsigned number. With two
    // monitors a saved 5 becomes 1; the setting itself is left as it is.
    const uint64_t last = home.monitors.empty() ? 0 : home.monitors.size() - 1;
    request.monitor = uint32_t(std::min(settings.monitor, last));
    break;
  }
  }
  // The name is looked for last, once no early return can follow, as it may take several file
  // system checks.
  request.out = new_recording_folder(library_dir(settings), now);
  return home_action::Record{std::move(request)};
}

HomeAction record_action(const HomeState& home, const Settings& settings) {
  return record_action(home, settings, local_time(std::chrono::system_clock::now()));
}

namespace {

// Runs on the refresh task as well as directly from refresh_home, so it works from its arguments
// alone and must not reach into HomeState. Without a devices function the device lists come back
// empty.
HomeLists list_home(const fs::path& library, const std::function<DeviceLists()>& devices,
                    const ListingOptions& options) {
  LibraryListing listing = list_library(library, options);
  return HomeLists{std::move(listing.entries), std::move(listing.late), devices ? devices() : DeviceLists{}};
}

// Replaces the shown lists, but adds to late_reads: reads from earlier listings may still be
// waiting there, and their folders were skipped by this one. listed_library is kept so that
// take_late can tell whether a card still belongs to the list.
void put_lists(HomeState& home, HomeLists lists, fs::path library) {
  home.recordings = std::move(lists.recordings);
  sort_recordings(home.recordings, home.sort);
  home.listed_library = std::move(library);
  for (LateEntry& late : lists.late)
    home.late_reads.push_back(std::move(late));
  home.monitors = std::move(lists.devices.monitors);
  home.microphones = std::move(lists.devices.microphones);
  home.cameras = std::move(lists.devices.cameras);
  home.screen_allowed = home.input_allowed = home.mic_allowed = true;
  // The variable counts by being set, whatever its value, and leaves mic_allowed true.
  if (std::getenv("TAVLIO_QA_NO_PERMS")) home.screen_allowed = home.input_allowed = false;
}

// Folders whose read is still waiting in late_reads are skipped, so that they are not read a
// second time; take_late adds their cards.
ListingOptions listing_options(const HomeState& home) {
  ListingOptions options;
  options.read = home.read_entry;
  for (const LateEntry& late : home.late_reads)
    options.skip.push_back(late.path());
  return options;
}

void start_refresh(HomeState& home, fs::path library) {
  // Must come before the task is made, because the lambda's capture moves `library` away.
  home.refreshing_library = library;
  home.refresh_task = base::Task<HomeLists>(
      "home-refresh", "home refresh",
      [library = std::move(library), devices = home.devices, options = listing_options(home)] {
        return list_home(library, devices, options);
      });
}

} // namespace

// Lists on the calling thread and returns with the new lists in place. It clears `patience`, which
// the background refresh leaves at its default.
void refresh_home(HomeState& home, const Settings& settings) {
  ListingOptions options = listing_options(home);
  options.patience.reset();
  const fs::path library = library_dir(settings);
  put_lists(home, list_home(library, home.devices, options), library);
}

void request_home_refresh(HomeState& home, const Settings& settings) {
  if (home.refresh_task.started()) {
    // Overwrites an earlier waiting request, so several requests during one refresh lead to a
    // single further one, for the library asked for last.
    home.refresh_again = library_dir(settings);
    return;
  }
  start_refresh(home, library_dir(settings));
}

namespace {

// Joins the refresh (waiting when it has not ended) and puts its lists in.
void take_refresh(HomeState& home) {
  auto lists = home.refresh_task.join();
  // The field is emptied before a follow-up, because start_refresh puts its new task into the same
  // place.
  home.refresh_task = {};
  // A refresh that could not run keeps the lists shown.
  if (lists) put_lists(home, std::move(*lists), home.refreshing_library);
  if (home.refresh_again) {
    start_refresh(home, std::move(*home.refresh_again));
    // Moving the path out leaves the optional engaged; without the reset each finished refresh
    // would start another.
    home.refresh_again.reset();
  }
}

// A late read that ended: its card joins the list of its library.
void take_late(HomeState& home, std::vector<LateEntry>::iterator late) {
  // The entry and the path are taken out first, since the erase below destroys the late read and
  // invalidates the iterator.
  std::optional<LibraryEntry> entry = late->take();
  const fs::path folder = late->path();
  home.late_reads.erase(late);
  // A listing under way left the folder out: it is listed again after.
  if (home.refresh_task.started() && !home.refresh_again) home.refresh_again = home.refreshing_library;
  // A read without an entry, or one from a library no longer shown, adds no card, though it has
  // already left late_reads.
  if (!entry || folder.parent_path() != home.listed_library) return;
  // Removes a card already shown for this folder, so that it does not appear twice.
  std::erase_if(home.recordings, [&](const LibraryEntry& e) { return e.path == folder; });
  home.recordings.push_back(std::move(*entry));
  // Newest first is applied before the chosen order, so entries that the chosen order ranks equal
  // reach it newest first.
  sort_recordings(home.recordings, uint8_t(LibrarySort::NewestFirst));
  sort_recordings(home.recordings, home.sort);
}

} // namespace

// Takes in whatever has ended and does not touch reads still running. True means something was
// taken, even if it brought no new card.
bool poll_home_refresh(HomeState& home) {
  bool changed = false;
  for (auto late = home.late_reads.begin(); late != home.late_reads.end();) {
    if (!late->ended()) {
      ++late;
      continue;
    }
    // take_late erases from late_reads, which invalidates the iterator, so the place is kept as an
    // index. After the erase the same index holds the next read, hence no step forward.
    const size_t at = size_t(late - home.late_reads.begin());
    take_late(home, late);
    late = home.late_reads.begin() + ptrdiff_t(at);
    changed = true;
  }
  if (!home.refresh_task.finished()) return changed;
  take_refresh(home);
  return true;
}

// Loops because taking a refresh can start a follow-up and can bring new late reads. The refresh
// goes first: a late read taken while one is under way would queue yet another listing.
void finish_home_refresh(HomeState& home) {
  while (home.refresh_task.started() || !home.late_reads.empty()) {
    if (home.refresh_task.started())
      take_refresh(home);
    else
      take_late(home, home.late_reads.begin());
  }
}

// Compares the options of the record card, as settings_window_changed does for the settings
// window; a change in a field that neither names goes unnoticed by both.
bool recording_options_changed(const Settings& a, const Settings& b) {
  return a.mic != b.mic || a.mic_device != b.mic_device || a.system_audio != b.system_audio ||
         a.camera != b.camera || a.countdown != b.countdown || a.countdown_secs != b.countdown_secs ||
         a.fps != b.fps || a.monitor != b.monitor;
}

void keep_monitor_in_range(Settings& settings, size_t monitors) {
  // Goes back to the first monitor, where record_action would take the last: with two monitors a
  // saved 5 becomes 0 here. No monitors count as one, so 0 stays valid.
  if (settings.monitor >= std::max<size_t>(monitors, 1)) settings.monitor = 0;
}

// ---- Texts of the record card and the options.

std::string description_text(RecordSource source, const Settings& settings) {
  // The subject is translated by itself and put into one of eight whole sentences, chosen by the
  // two sound options and the camera. A window with only the microphone on reads "Records one
  // window and the microphone."
  std::string_view subject = source == RecordSource::Window ? "one window"
                             : source == RecordSource::Area ? "an area of the screen"
                                                            : "the screen";
  const bool camera = settings.camera.has_value();
  std::string_view tmpl;
  if (settings.mic && settings.system_audio)
    tmpl = camera ? "Records {}, camera, microphone and computer sound."
                  : "Records {}, microphone and computer sound.";
  else if (settings.mic)
    tmpl = camera ? "Records {}, camera and microphone." : "Records {} and the microphone.";
  else if (settings.system_audio)
    tmpl = camera ? "Records {}, camera and computer sound." : "Records {} and computer sound.";
  else
    tmpl = camera ? "Records {} and the camera, without sound." : "Records {}, without sound.";
  return trf(tmpl, tr(subject));
}

namespace {
std::string size_text(int64_t width, int64_t height) { return fmt::format("{}×{}", width, height); }
} // namespace

// Each source has a text for when its target is not known, and then no size. The window's size is
// the one from the listing, while record_action asks for the frame anew.
TargetLine target_line(const HomeState& home, const Settings& settings) {
  switch (home.source) {
  case RecordSource::Area:
    if (home.chosen_area)
      return {std::string(tr("Area")),
              size_text(home.chosen_area->area.width, home.chosen_area->area.height)};
    return {std::string(tr("Choose an area when you start")), std::nullopt};
  case RecordSource::Window:
    if (home.selected_window < home.windows.size()) {
      const auto& w = home.windows[home.selected_window];
      // The edges are widened before the subtraction so that extreme coordinates cannot overflow.
      return {w.title, size_text(int64_t(w.right) - w.left, int64_t(w.bottom) - w.top)};
    }
    return {std::string(tr("Choose a window")), std::nullopt};
  case RecordSource::Screen:
  default:
    if (settings.monitor < home.monitors.size()) {
      const auto& m = home.monitors[settings.monitor];
      return {m.name, size_text(m.size.first, m.size.second)};
    }
    return {std::string(tr("Main display")), std::nullopt};
  }
}

std::string monitor_menu_text(const MonitorChoice& m) {
  return fmt::format("{} · {}×{}", m.name, m.size.first, m.size.second);
}

std::string camera_face_text(const Settings& settings) {
  return settings.camera ? *settings.camera : std::string(tr("Off"));
}

std::string microphone_face_text(const HomeState& home, const Settings& settings) {
  // The setting holds an id, the face shows a name; an id that is not in the list reads as the
  // default microphone.
  if (settings.mic_device)
    for (const auto& mic : home.microphones)
      if (mic.id == *settings.mic_device) return mic.name;
  return std::string(tr("Default microphone"));
}

// The order is the segment numbering that countdown_segment and set_countdown_segment use, so the
// three must change together.
std::array<std::string, 3> countdown_labels() {
  return {std::string(tr("Off")), trf("{} s", 3), trf("{} s", 5)};
}

int countdown_segment(const Settings& settings) {
  if (!settings.countdown) return 0;
  // Lengths the control does not offer show as a neighbour: 4 lights "3 s" and 10 lights "5 s".
  return settings.countdown_secs < 5 ? 1 : 2;
}

// Off also puts the length back to 3, and a segment outside 0 to 2 counts as off.
void set_countdown_segment(Settings& settings, int segment) {
  settings.countdown = segment == 1 || segment == 2;
  settings.countdown_secs = segment == 2 ? 5 : 3;
}

// Rates between the two choices show as the lower one: 50 gives segment 0.
int frame_rate_segment(const Settings& settings) { return settings.fps >= 60 ? 1 : 0; }

void set_frame_rate_segment(Settings& settings, int segment) { settings.fps = segment == 1 ? 60 : 30; }

// ---- Texts of the recordings panel.

std::string age_text(std::chrono::system_clock::time_point now,
                     std::chrono::system_clock::time_point modified) {
  using namespace std::chrono;
  const auto d = now - modified;
  // Ages are counted in spans of 24 hours, not calendar days: 23 hours is "Today", 47 is
  // "Yesterday", 48 is "2 days ago". A time in the future gives a negative age and also reads
  // "Today".
  if (d < hours(24)) return std::string(tr("Today"));
  const auto days = duration_cast<hours>(d).count() / 24;
  if (days == 1) return std::string(tr("Yesterday"));
  return trf("{} days ago", days);
}

std::string length_badge(int64_t duration_us) {
  // A damaged document's negative length shows as 0:00 rather than "0:-5".
  const int64_t s = std::max<int64_t>(duration_us, 0) / 1'000'000;
  // Hours appear from one full hour on, and part seconds are cut off: 59,900,000 gives "0:59" and
  // 3,725,000,000 gives "1:02:05".
  if (duration_us < 3'600'000'000) return fmt::format("{}:{:02}", s / 60, s % 60);
  return fmt::format("{}:{:02}:{:02}", s / 3600, (s / 60) % 60, s % 60);
}

std::string card_subtitle(const Meta& meta, std::string_view age) {
  return fmt::format("{}×{} · {}", meta.width, meta.height, age);
}

// The 40 is the two 20-wide gaps between three columns. For 1000 available the card is 320 wide
// with a 180-high picture and 225 high in all, and the pitches are 340 and 249. A space narrower
// than the gaps gives width 0, not a negative one.
CardGeometry card_geometry(float available) {
  CardGeometry g;
  g.width = std::max(0.0f, std::floor((available - 40.0f) / 3.0f));
  g.picture_height = std::round(g.width * 9.0f / 16.0f);
  g.height = g.picture_height + 45.0f;
  g.column_pitch = g.width + 20.0f;
  g.row_pitch = g.height + 24.0f;
  return g;
}

// Three cards to a row, filled from the left: index 4 is column 1 of row 1, at 340 and 249 in the
// example above.
std::pair<float, float> card_offset(const CardGeometry& g, size_t index) {
  return {float(index % 3) * g.column_pitch, float(index / 3) * g.row_pitch};
}

// Adding 2 before the whole-number division rounds the rows up: 4 cards take 2 rows, none take 0.
// The gap under the last row is included.
float grid_height(const CardGeometry& g, size_t count) { return float((count + 2) / 3) * g.row_pitch; }

std::array<float, 4> cover_uv(float width, float height, float tw, float th) {
  if (tw <= 0 || th <= 0 || width <= 0 || height <= 0) return {0, 0, 1, 1};
  // The larger ratio makes the picture fill the box in both directions, and the overhang is cut
  // equally from both sides. A 400×400 picture in a 320×180 box has scale 0.8 and shows 225 of its
  // 400 rows, so v runs from 0.21875 to 0.78125.
  const float s = std::max(width / tw, height / th);
  const float du = (width / s) / tw, dv = (height / s) / th;
  return {(1 - du) / 2, (1 - dv) / 2, (1 + du) / 2, (1 + dv) / 2};
}

std::string empty_library_hint(const fs::path& folder) {
  return trf("Press {} or Start recording. Videos are saved in {}.", "Ctrl+Shift+R",
             lossy_text(folder.string()));
}

// ---- The delete and rename dialogs.

namespace {

// The error for the notice, said in the user's language when drawn; its own
// words go to the log.
Message shown_error(const base::Error& error) {
  base::logger("tavlio::gui::home")->warn("{}", error.line());
  return Message::error(error.line());
}

} // namespace

std::string delete_title(const fs::path& folder) { return trf("Delete “{}”?", recording_name(folder)); }

// The pending path is cleared whatever the outcome, so a failure shows as a notice and not as an
// open dialog. The thumbnail is forgotten and the lists are refreshed after a failure too.
void confirm_delete(HomeState& home, const Settings& settings) {
  if (!home.pending_delete) return;
  const fs::path folder = std::move(*home.pending_delete);
  home.pending_delete.reset();
  if (auto moved = platform::move_to_trash(folder); !moved)
    home.notice = Message::text("“{}” could not be moved to the Trash: {}", recording_name(folder),
                                shown_error(moved.error()));
  home.thumbnails.forget(folder);
  request_home_refresh(home, settings);
}

namespace {

// White space by Unicode's White_Space property.
bool is_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// The code point starting at byte i of valid UTF-8 and its length.
std::pair<char32_t, size_t> code_point_at(std::string_view s, size_t i) {
  // Goes through unsigned char because a signed char would turn bytes from 0x80 up into huge
  // values.
  const auto b = [&](size_t k) { return char32_t(static_cast<unsigned char>(s[k])); };
  const char32_t c = b(i);
  // The first byte gives the length and the later ones add six bits each: E3 80 80 is 3 shifted by
  // 12, the ideographic space U+3000.
  if (c < 0x80) return {c, 1};
  if (c < 0xE0 && i + 1 < s.size()) return {((c & 0x1F) << 6) | (b(i + 1) & 0x3F), 2};
  if (c < 0xF0 && i + 2 < s.size())
    return {((c & 0x0F) << 12) | ((b(i + 1) & 0x3F) << 6) | (b(i + 2) & 0x3F), 3};
  if (i + 3 < s.size())
    return {((c & 0x07) << 18) | ((b(i + 1) & 0x3F) << 12) | ((b(i + 2) & 0x3F) << 6) | (b(i + 3) & 0x3F), 4};
  // A sequence cut short uses up the rest of the text. As i must lie inside the text, the length
  // is at least 1 and the callers' loops end.
  return {0xFFFD, s.size() - i};
}

} // namespace

// Trims both ends and replaces the separators: "  a/b: c " becomes "a-b- c". lossy_text comes
// first because code_point_at expects valid UTF-8.
std::string rename_new_name(std::string_view input) {
  const std::string text = lossy_text(input);
  std::string_view s = text;
  while (!s.empty()) {
    auto [c, n] = code_point_at(s, 0);
    if (!is_space(c)) break;
    s.remove_prefix(n);
  }
  // Trailing white space: find where the last non-space code point ends.
  size_t end = 0;
  for (size_t i = 0; i < s.size();) {
    auto [c, n] = code_point_at(s, i);
    i += n;
    if (!is_space(c)) end = i;
  }
  std::string out(s.substr(0, end));
  // Working byte by byte is enough, since bytes of longer UTF-8 characters are all 0x80 or above.
  // A slash left in would make rename_target point into another folder.
  std::replace_if(
      out.begin(), out.end(), [](char c) { return c == '/' || c == ':' || c == '\\'; }, '-');
  return out;
}

std::optional<fs::path> rename_target(const fs::path& folder, std::string_view text) {
  const std::string name = rename_new_name(text);
  if (name.empty()) return std::nullopt;
  return folder.parent_path() / fmt::format("{}.tavlio", name);
}

bool rename_allowed(const fs::path& folder, std::string_view text) {
  auto target = rename_target(folder, text);
  if (!target) return false;
  // The recording's present name is allowed although something is there; confirm_rename then
  // changes nothing.
  return *target == folder || !something_at(*target);
}

void confirm_rename(HomeState& home, const Settings& settings) {
  if (!home.pending_rename) return;
  auto [folder, text] = std::move(*home.pending_rename);
  home.pending_rename.reset();
  auto target = rename_target(folder, text);
  // An empty or unchanged name closes the dialog without a notice, as the pending value is already
  // cleared.
  if (!target || *target == folder) return;
  if (auto moved = platform::rename_no_replace(folder, *target); !moved)
    home.notice =
        Message::text("“{}” could not be renamed: {}", recording_name(folder), shown_error(moved.error()));
  home.thumbnails.forget(folder);
  request_home_refresh(home, settings);
}

// ---- The settings window.

const std::array<std::string_view, 10>& language_names() {
  // The names stand in the order of Lang's values, which index this table and the codes in
  // language_code; a new language needs the same place in both.
  static const std::array<std::string_view, 10> names = {
      "English", "한국어",  "日本語",   "简体中文", "繁體中文",
      "Deutsch", "Español", "Français", "Italiano", "Português (Brasil)"};
  return names;
}

std::string_view language_code(Lang lang) {
  static const std::array<std::string_view, 10> codes = {"en", "ko", "ja", "zh-Hans", "zh-Hant",
                                                         "de", "es", "fr", "it",      "pt-BR"};
  const size_t i = size_t(lang);
  return i < codes.size() ? codes[i] : "en";
}

// With no language chosen, or one beyond the table, it names the system's language, falling back
// to English.
std::string language_face_text(std::optional<Lang> lang) {
  const auto& names = language_names();
  if (lang && size_t(*lang) < names.size()) return std::string(names[size_t(*lang)]);
  const size_t system = size_t(system_language());
  return trf("Use system ({})", system < names.size() ? names[system] : names[0]);
}

int theme_segment(Theme theme) {
  switch (theme) {
  case Theme::System:
    return 0;
  case Theme::Light:
    return 1;
  case Theme::Dark:
    return 2;
  }
  // Reached only by a value that is none of the three themes, which then counts as System, as
  // theme_for_segment does with unknown segments.
  return 0;
}

Theme theme_for_segment(int segment) {
  return segment == 1 ? Theme::Light : segment == 2 ? Theme::Dark : Theme::System;
}

std::string more_apps_query(Lang lang) { return fmt::format("from=tavlio&lang={}", language_code(lang)); }

std::string version_label(bool copied) {
  if (copied) return std::string(tr("Version copied"));
  return fmt::format("Tavlio {} ({})", kVersion, kBuild);
}

std::string version_clipboard_text(bool packaged) {
  // Unlike version_label's copied notice, this text is not translated, so it reads the same in
  // each language.
  return fmt::format("Tavlio {} ({}) · Linux · {}", kVersion, kBuild, packaged ? "Flatpak" : "direct");
}

bool settings_window_changed(const Settings& a, const Settings& b) {
  return a.lang != b.lang || a.theme != b.theme || a.hotkey != b.hotkey || a.library != b.library;
}

} // namespace tavlio::gui
