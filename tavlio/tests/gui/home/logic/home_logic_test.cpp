/*
 * Checks the decisions behind the home window without drawing it: what pressing record asks for,
 * how the library is listed, renamed and trashed, and which texts and segments the settings turn
 * into. The tests fill a HomeState and a Settings by hand, call the functions under test and
 * compare the returned action, the text or the changed fields. Renaming and deleting can start a
 * library refresh, so their tests call finish_home_refresh before looking at the recordings.
 * Environment variables, the language and the monitor source outlive a single call, so a test that
 * changes one puts it back for the tests after it.
 */
#include "gui/home/logic/home_logic.h"

#include "fileio.h"
#include "i18n/i18n.h"
#include "testenv.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <gtest/gtest.h>
#include <mutex>
#include <thread>

#include <map>

using namespace tavlio;
using namespace tavlio::gui;
namespace fs = std::filesystem;
using std::chrono::hours;
using std::chrono::system_clock;

namespace {

// Answers with a fixed list, so the window case gets the same monitors on every machine. It is
// separate from home.monitors, which a test fills by hand.
class FakeMonitors : public platform::MonitorSource {
public:
  explicit FakeMonitors(std::vector<platform::Monitor> list) : list_(std::move(list)) {}
  base::Result<std::vector<platform::Monitor>> monitors() override { return list_; }

private:
  std::vector<platform::Monitor> list_;
};

// Month, day, hour, minute and second are all single digits, so a missing zero pad shows in the
// expected name: 3, 5, 9, 7, 2 must become 03-05 09.07.02.
const LocalTime kWhen{2026, 3, 5, 9, 7, 2};

// Gives the action as a T, or nothing when the variant holds another kind, so a check on the
// result also checks which action was chosen. The move empties only the by-value parameter, not
// the caller's object.
template <typename T> std::optional<T> as(HomeAction a) {
  if (auto* p = std::get_if<T>(&a)) return std::move(*p);
  return std::nullopt;
}

} // namespace

TEST(RecordAction, FolderNamesCountUpOnAClash) {
  testenv::TempDir dir;
  EXPECT_EQ(recording_folder_name(kWhen), "Recording 2026-03-05 09.07.02.tavlio");
  // The year is padded to four digits, and the counter goes before the extension, so the folder
  // still ends in ".tavlio" and can be listed.
  EXPECT_EQ(recording_folder_name({999, 12, 31, 23, 59, 59}, 3), "Recording 0999-12-31 23.59.59 (3).tavlio");
  EXPECT_EQ(new_recording_folder(dir.path(), kWhen), dir / "Recording 2026-03-05 09.07.02.tavlio");
  fs::create_directory(dir / "Recording 2026-03-05 09.07.02.tavlio");
  // Counting starts at 2, because the name without a number is the first.
  EXPECT_EQ(new_recording_folder(dir.path(), kWhen), dir / "Recording 2026-03-05 09.07.02 (2).tavlio");
  // A file or a dangling link holds a name as much as a folder does.
  fs::create_symlink(dir / "nowhere", dir / "Recording 2026-03-05 09.07.02 (2).tavlio");
  // A check that follows links, as fs::exists does, would call the dangling link absent and offer
  // (2) again. The link itself has to count.
  EXPECT_EQ(new_recording_folder(dir.path(), kWhen), dir / "Recording 2026-03-05 09.07.02 (3).tavlio");
  // A recordings folder that does not exist yet has every name free.
  EXPECT_EQ(new_recording_folder(dir / "later", kWhen),
            dir / "later" / "Recording 2026-03-05 09.07.02.tavlio");

  // The first word of the name follows the language while date and extension do not. The
  // inequality below makes sure German really differs; without it, a missing translation would
  // pass unnoticed.
  set_current_language(Lang::De);
  EXPECT_EQ(recording_folder_name(kWhen), fmt::format("{} 2026-03-05 09.07.02.tavlio", tr("Recording")));
  EXPECT_NE(tr("Recording"), "Recording");
  set_current_language(Lang::En);

  // The expected hour holds only in UTC. tzset makes the C library take up the changed TZ before
  // local_time converts the time.
  testenv::ScopedEnv tz("TZ", "UTC");
  tzset();
  auto t = local_time(system_clock::from_time_t(1'772'701'622)); // 2026-03-05 09:07:02 UTC
  EXPECT_EQ(recording_folder_name(t), "Recording 2026-03-05 09.07.02.tavlio");
}

TEST(RecordAction, RequestsFollowTheSourceAndTheSettings) {
  testenv::TempDir dir;
  testenv::ScopedEnv library("TAVLIO_LIBRARY", dir.path().string());
  // The last four numbers are edges, not a size: HDMI-1 runs from x 1920 to 4480, so it is 2560
  // wide, matching the entry put into home.monitors further down.
  platform::set_monitor_source(std::make_shared<FakeMonitors>(std::vector<platform::Monitor>{
      {"DP-1", 0, 0, 0, 1920, 1080, true}, {"HDMI-1", 1, 1920, 0, 4480, 1440, false}}));

  HomeState home;
  Settings settings;
  settings.camera = "Webcam B";
  settings.mic_device = "alsa_input.usb";
  settings.fps = 30;
  settings.mic = false;
  settings.system_audio = true;
  // Deliberately past any monitor listed in this test, to show the limiting: with none listed the
  // request says 0, with two it says 1.
  settings.monitor = 5;
  // The name appears twice, and the request must carry the index of the first match, 1. Settings
  // keep a camera by name, while the request wants its position in this list.
  home.cameras = {"Webcam A", "Webcam B", "Webcam B"};

  // Screen: no monitors listed still asks for monitor 0; otherwise the
  // setting, limited to the last monitor.
  auto screen = as<home_action::Record>(record_action(home, settings, kWhen));
  ASSERT_TRUE(screen);
  EXPECT_EQ(screen->request.monitor, 0u);
  EXPECT_EQ(screen->request.camera, 1u);
  EXPECT_EQ(screen->request.mic_device, "alsa_input.usb");
  EXPECT_EQ(screen->request.fps, 30u);
  EXPECT_FALSE(screen->request.mic);
  EXPECT_TRUE(screen->request.system_audio);
  EXPECT_FALSE(screen->request.area);
  EXPECT_FALSE(screen->request.window);
  EXPECT_FALSE(screen->request.seconds);
  EXPECT_EQ(screen->request.out, dir / "Recording 2026-03-05 09.07.02.tavlio");
  home.monitors = {{"DP-1", {0, 0}, {1920, 1080}}, {"HDMI-1", {1920, 0}, {2560, 1440}}};
  EXPECT_EQ(as<home_action::Record>(record_action(home, settings, kWhen))->request.monitor, 1u);

  // A camera name no present camera has: no camera.
  settings.camera = "Gone";
  EXPECT_FALSE(as<home_action::Record>(record_action(home, settings, kWhen))->request.camera);

  // Area: asks for the area first, then reuses it.
  home.source = RecordSource::Area;
  // Differs from the chosen area's monitor below. Choosing an area starts on the monitor from the
  // settings, 1, but once an area exists its own monitor, 0, is the one recorded.
  settings.monitor = 1;
  auto choose = as<home_action::ChooseArea>(record_action(home, settings, kWhen));
  ASSERT_TRUE(choose);
  EXPECT_EQ(choose->monitor, 1u);
  home.chosen_area = ChosenArea{0, Area{10, 20, 640, 480}};
  auto area = as<home_action::Record>(record_action(home, settings, kWhen));
  ASSERT_TRUE(area);
  EXPECT_EQ(area->request.monitor, 0u);
  EXPECT_EQ(area->request.area, (Area{10, 20, 640, 480}));

  // Window: the overlap of its frame as it is now with the monitor it lies
  // on most; a window closed since the listing is picked again.
  std::map<uint64_t, platform::Rect> alive = {{0x4200001, {1800, 100, 2920, 900}},
                                              {7, {-5000, 0, -4000, 600}}};
  // Reads `alive` by reference, so each edit of the map below changes what the next record_action
  // call sees. An id missing from the map stands for a window that has been closed.
  home.window_frame = [&](uint64_t id) -> std::optional<platform::Rect> {
    auto it = alive.find(id);
    if (it == alive.end()) return std::nullopt;
    return it->second;
  };
  home.source = RecordSource::Window;
  home.selected_window = 0;
  // The selection is 0 but home.windows is still empty, so the index must be checked against the
  // list before it is used.
  EXPECT_TRUE(as<home_action::PickWindow>(record_action(home, settings, kWhen)));
  // The listed frame of "Editor" differs on purpose from its live one, 1800, 100 to 2920, 900.
  // Using the listed one would give an area starting at y 0 and 900 wide.
  home.windows = {{"Editor", 1700, 0, 2820, 800, 0x4200001}, {"Off screen", -5000, 0, -4000, 600, 7}};
  auto window = as<home_action::Record>(record_action(home, settings, kWhen));
  ASSERT_TRUE(window);
  EXPECT_EQ(window->request.window, 0x4200001u);
  EXPECT_EQ(window->request.monitor, 1u);
  // The live frame spans x 1800 to 2920. 120 of those columns lie on DP-1 and 1000 on HDMI-1, both
  // 800 high, so monitor 1 wins. The area is relative to that monitor: x is 1920 - 1920 = 0, y is
  // 100, and the width is 2920 - 1920 = 1000.
  EXPECT_EQ(window->request.area, (Area{0, 100, 1000, 800}));
  alive.erase(0x4200001);
  EXPECT_TRUE(as<home_action::PickWindow>(record_action(home, settings, kWhen)));
  alive[0x4200001] = {1800, 100, 2920, 900};
  // This window is alive, but its frame ends at x -4000, left of both monitors. With no overlap
  // there is nothing to record, so the user picks again.
  home.selected_window = 1;
  EXPECT_TRUE(as<home_action::PickWindow>(record_action(home, settings, kWhen)));
  // One past the last of the two windows, the nearest index that is out of range.
  home.selected_window = 2;
  EXPECT_TRUE(as<home_action::PickWindow>(record_action(home, settings, kWhen)));
  // Takes the fake out again, so later tests do not get its two monitors.
  platform::set_monitor_source(nullptr);
}

TEST(RefreshHome, ListsTheLibrarySortsAndSetsThePermissionFlags) {
  testenv::TempDir dir;
  testenv::ScopedEnv library("TAVLIO_LIBRARY", (dir / "lib").string());
  HomeState home;
  // Stands in for the real device query, so the result does not depend on the hardware. The lists
  // come in the order monitors, microphones, cameras.
  home.devices = [] {
    return DeviceLists{{{"DP-1", {0, 0}, {1920, 1080}}}, {{"mic-id", "USB mic"}}, {"Cam"}};
  };
  Settings settings;
  refresh_home(home, settings);
  // The "lib" folder has not been made yet. A missing library counts as an empty one.
  EXPECT_TRUE(home.recordings.empty());
  EXPECT_EQ(home.monitors.size(), 1u);
  EXPECT_EQ(home.cameras, (std::vector<std::string>{"Cam"}));
  EXPECT_TRUE(home.screen_allowed && home.input_allowed && home.mic_allowed);

  Meta meta;
  meta.width = 1280;
  meta.height = 720;
  for (const char* name : {"b.tavlio", "A.tavlio"}) {
    fs::create_directories(dir / "lib" / name);
    ASSERT_TRUE(base::write_file(dir / "lib" / name / "meta.json", serialize_meta(meta)));
  }
  // Sort 2 goes by name, so "A" comes first whatever the two files' times are, and those may well
  // be equal.
  home.sort = 2;
  // From here to the end of the test the screen and input flags must turn false while the
  // microphone stays allowed. The first refresh above ran before this was set.
  testenv::ScopedEnv perms("TAVLIO_QA_NO_PERMS", "");
  refresh_home(home, settings);
  ASSERT_EQ(home.recordings.size(), 2u);
  EXPECT_EQ(home.recordings[0].name, "A");
  EXPECT_FALSE(home.screen_allowed);
  EXPECT_FALSE(home.input_allowed);
  EXPECT_TRUE(home.mic_allowed);
}

TEST(RecordCard, DescriptionsAndTargetLines) {
  struct Case {
    bool mic, system, camera;
    RecordSource source;
    std::string text;
  } cases[] = {
      {true, true, false, RecordSource::Screen, "Records the screen, microphone and computer sound."},
      {true, true, true, RecordSource::Screen, "Records the screen, camera, microphone and computer sound."},
      {true, false, false, RecordSource::Area, "Records an area of the screen and the microphone."},
      {true, false, true, RecordSource::Area, "Records an area of the screen, camera and microphone."},
      {false, true, false, RecordSource::Window, "Records one window and computer sound."},
      {false, true, true, RecordSource::Window, "Records one window, camera and computer sound."},
      {false, false, false, RecordSource::Screen, "Records the screen, without sound."},
      {false, false, true, RecordSource::Screen, "Records the screen and the camera, without sound."},
  };
  for (const auto& c : cases) {
    Settings s;
    s.mic = c.mic;
    s.system_audio = c.system;
    // The text depends only on whether a camera name is set, as description_text gets no list of
    // cameras. record_action, in contrast, drops a camera that is not present.
    if (c.camera) s.camera = "A camera that is not there";
    EXPECT_EQ(description_text(c.source, s), c.text);
  }

  HomeState home;
  Settings settings;
  // Joins both parts of the target line, with "-" for a missing second part. It captures home and
  // settings by reference, so each call shows the changes made just before it.
  const auto line = [&] {
    auto t = target_line(home, settings);
    return t.main + "|" + t.secondary.value_or("-");
  };
  EXPECT_EQ(line(), "Main display|-");
  home.monitors = {{"DP-1", {0, 0}, {1920, 1080}}, {"HDMI-1", {1920, 0}, {2560, 1440}}};
  settings.monitor = 1;
  EXPECT_EQ(line(), "HDMI-1|2560×1440");
  EXPECT_EQ(monitor_menu_text(home.monitors[0]), "DP-1 · 1920×1080");
  home.source = RecordSource::Area;
  EXPECT_EQ(line(), "Choose an area when you start|-");
  home.chosen_area = ChosenArea{0, Area{0, 0, 800, 600}};
  EXPECT_EQ(line(), "Area|800×600");
  home.source = RecordSource::Window;
  EXPECT_EQ(line(), "Choose a window|-");
  // The four numbers are edges, so the size shown is 810 - 10 by 510 - 10, that is 800×500.
  home.windows = {{"Terminal", 10, 10, 810, 510, 1}};
  EXPECT_EQ(line(), "Terminal|800×500");

  EXPECT_EQ(camera_face_text(settings), "Off");
  settings.camera = "Gone camera";
  // A saved camera name is shown even when no such camera is listed. The microphone below behaves
  // differently: settings hold its id, and an id without an entry in the list has no name to show,
  // so the text falls back to the default.
  EXPECT_EQ(camera_face_text(settings), "Gone camera");
  home.microphones = {{"a", "Built-in"}, {"b", "USB"}};
  EXPECT_EQ(microphone_face_text(home, settings), "Default microphone");
  settings.mic_device = "b";
  EXPECT_EQ(microphone_face_text(home, settings), "USB");
  settings.mic_device = "unplugged";
  EXPECT_EQ(microphone_face_text(home, settings), "Default microphone");
}

TEST(RecordCard, OptionBindingsAndWhatIsSaved) {
  Settings s;
  EXPECT_EQ(countdown_labels(), (std::array<std::string, 3>{"Off", "3 s", "5 s"}));
  // Off wins over any number of seconds. When on, values below 5 show as the 3 s segment and
  // values from 5 up as the 5 s one, so a stored 4 or 10 still lights a segment.
  struct Countdown {
    bool on;
    uint32_t secs;
    int segment;
  } shown[] = {{false, 5, 0}, {true, 0, 1}, {true, 3, 1}, {true, 4, 1}, {true, 5, 2}, {true, 10, 2}};
  for (const auto& c : shown) {
    s.countdown = c.on;
    s.countdown_secs = c.secs;
    EXPECT_EQ(countdown_segment(s), c.segment) << c.on << " " << c.secs;
  }
  s.countdown_secs = 10;
  // Choosing Off also resets the seconds: the 10 stored above becomes 3 instead of waiting for the
  // next time the countdown is turned on.
  set_countdown_segment(s, 0);
  EXPECT_FALSE(s.countdown);
  EXPECT_EQ(s.countdown_secs, 3u);
  set_countdown_segment(s, 1);
  EXPECT_TRUE(s.countdown);
  EXPECT_EQ(s.countdown_secs, 3u);
  set_countdown_segment(s, 2);
  EXPECT_EQ(s.countdown_secs, 5u);

  // The border lies at 60: 59 still shows the first segment, and 120 shows the second. Showing a
  // rate does not change it; only picking a segment writes exactly 30 or 60.
  struct Rate {
    uint32_t fps;
    int segment;
  } rates[] = {{0, 0}, {30, 0}, {45, 0}, {59, 0}, {60, 1}, {120, 1}};
  for (const auto& r : rates) {
    s.fps = r.fps;
    EXPECT_EQ(frame_rate_segment(s), r.segment) << r.fps;
  }
  set_frame_rate_segment(s, 0);
  EXPECT_EQ(s.fps, 30u);
  set_frame_rate_segment(s, 1);
  EXPECT_EQ(s.fps, 60u);

  Settings before;
  // The two change checks split the settings between them, so a theme change must not count as a
  // change of recording options. The last check also relies on the default countdown_secs not
  // being 5.
  Settings after = clone_settings(before);
  EXPECT_FALSE(recording_options_changed(before, after));
  after.theme = Theme::Dark; // the settings window's, not the card's
  EXPECT_FALSE(recording_options_changed(before, after));
  EXPECT_TRUE(settings_window_changed(before, after));
  after.countdown_secs = 5;
  EXPECT_TRUE(recording_options_changed(before, after));

  s.monitor = 2;
  // An index out of range goes back to 0, not to the last monitor as record_action does for its
  // request: 2 with two monitors becomes 0, not 1. With no monitors the result is 0 too.
  keep_monitor_in_range(s, 2);
  EXPECT_EQ(s.monitor, 0u);
  s.monitor = 1;
  keep_monitor_in_range(s, 2);
  EXPECT_EQ(s.monitor, 1u);
  keep_monitor_in_range(s, 0);
  EXPECT_EQ(s.monitor, 0u);
}

TEST(RecordingsPanel, AgesLengthsAndTexts) {
  const auto now = system_clock::from_time_t(1'800'000'000);
  // Ages count whole 24-hour spans, not calendar days: `now` is 08:00 UTC, so 23 hours ago is the
  // previous date yet reads "Today", and 47 hours is still one span. A time in the future, as
  // after a clock change, also reads "Today".
  struct Age {
    std::chrono::system_clock::duration ago;
    std::string text;
  } ages[] = {
      {hours(0), "Today"},       {hours(23), "Today"},      {hours(-5), "Today"},
      {hours(24), "Yesterday"},  {hours(25), "Yesterday"},  {hours(47), "Yesterday"},
      {hours(48), "2 days ago"}, {hours(49), "2 days ago"}, {hours(24 * 400), "400 days ago"},
  };
  for (const auto& a : ages)
    EXPECT_EQ(age_text(now, now - a.ago), a.text);
  // The epoch itself: 1,800,000,000 s / 86,400 s is 20833.3, cut to whole days.
  EXPECT_EQ(age_text(now, system_clock::time_point{}), "20833 days ago");

  // Fractions of a second are dropped, so 59.9 s is 0:59 and not 1:00. Hours appear from 3600 s
  // on, and only then are minutes padded: 36,061 s is 10 h, 1 min, 1 s. A negative length shows as
  // zero.
  struct Length {
    int64_t us;
    std::string badge;
  } lengths[] = {{0, "0:00"},
                 {59'900'000, "0:59"},
                 {61'000'000, "1:01"},
                 {599'000'000, "9:59"},
                 {3'599'900'000, "59:59"},
                 {3'600'000'000, "1:00:00"},
                 {36'061'000'000, "10:01:01"},
                 {-5'000'000, "0:00"}};
  for (const auto& l : lengths)
    EXPECT_EQ(length_badge(l.us), l.badge) << l.us;

  Meta meta;
  meta.width = 1920;
  meta.height = 1080;
  EXPECT_EQ(card_subtitle(meta, "Today"), "1920×1080 · Today");
  EXPECT_EQ(empty_library_hint("/home/me/Videos/Tavlio"),
            "Press Ctrl+Shift+R or Start recording. Videos are saved in /home/me/Videos/Tavlio.");
  // Only the final ".tavlio" is cut off; the earlier dot belongs to the name.
  EXPECT_EQ(delete_title("/v/My.demo.tavlio"), "Delete “My.demo”?");
  // Cards for an available width of 1000 points; four cards take two rows.
  auto g = card_geometry(1000);
  // Three cards of 320 and two gaps of 20 fill the 1000 points, and a pitch is a card plus its
  // gap: 340 across, 225 + 24 = 249 down. The picture is 16:9, so 320 wide gives 180 high.
  EXPECT_EQ(g.width, 320);
  EXPECT_EQ(g.picture_height, 180);
  EXPECT_EQ(g.height, 225);
  EXPECT_EQ(g.column_pitch, 340);
  EXPECT_EQ(g.row_pitch, 249);
  // Each row counts with its full pitch, the last one included: three cards need 249, and a fourth
  // opens a second row, 2 × 249 = 498.
  EXPECT_EQ(grid_height(g, 3), 249);
  EXPECT_EQ(grid_height(g, 4), 498);
  EXPECT_EQ(card_offset(g, 3), (std::pair<float, float>{0, 249}));
  // Index 5 is row 1, column 2 in three columns, so x is 2 × 340 = 680 and y is 249.
  EXPECT_EQ(card_offset(g, 5), (std::pair<float, float>{680, 249}));
  EXPECT_EQ(card_geometry(1001).picture_height, 180); // 320.x is floored first
  // The gaps alone need 40 points, so without a lower bound the width would come out negative.
  EXPECT_EQ(card_geometry(0).width, 0);
  // A 360 x 202 picture covering a 320 x 180 card is cut at the sides only.
  auto uv = cover_uv(320, 180, 360, 202);
  EXPECT_NEAR(uv[1], 0.0f, 1e-6);
  EXPECT_NEAR(uv[3], 1.0f, 1e-6);
  // The larger of the two scales, 320/360 and 180/202, has to be used or the card would not be
  // covered. 180/202 is slightly larger, so all rows show and about 359.1 of the 360 columns do.
  // The next check holds the cut equal on both sides.
  EXPECT_NEAR(uv[2] - uv[0], (320.0f / (180.0f / 202.0f)) / 360.0f, 1e-6);
  EXPECT_NEAR(uv[0] + uv[2], 1.0f, 1e-6);

  LibraryEntry entry;
  EXPECT_FALSE(shows_recovered_badge(entry));
  entry.meta.complete = false;
  EXPECT_TRUE(shows_recovered_badge(entry));

  set_current_language(Lang::Ko);
  EXPECT_EQ(age_text(now, now - hours(49)), trf("{} days ago", 2));
  EXPECT_NE(age_text(now, now - hours(49)), "2 days ago");
  set_current_language(Lang::En);
}

TEST(RenameDialog, TargetsAndWhatIsAllowed) {
  testenv::TempDir dir;
  const fs::path folder = dir / "Demo.tavlio";
  fs::create_directory(folder);
  fs::create_directory(dir / "Other.tavlio");
  ASSERT_TRUE(base::write_file(dir / "File.tavlio", ""));

  // `target` is the path a text leads to and is empty when trimming leaves nothing; `allowed` says
  // whether that path may be taken. "Other" has a target and is still refused, so the two need
  // separate columns.
  struct Case {
    std::string text;
    std::optional<std::string> target;
    bool allowed;
  } cases[] = {
      {"a/b:c", "a-b-c.tavlio", true},
      {"back\\slash", "back-slash.tavlio", true},
      {"  spaced  name \t", "spaced  name.tavlio", true},
      {"\u3000名前\u00a0", "名前.tavlio", true},
      {"   ", std::nullopt, false},
      {"", std::nullopt, false},
      {"Demo", "Demo.tavlio", true},    // the folder itself
      {" Demo ", "Demo.tavlio", true},  // the same after trimming
      {"demo", "demo.tavlio", true},    // only the case: allowed on Linux
      {"Other", "Other.tavlio", false}, // another recording
      {"File", "File.tavlio", false},   // a file is in the way too
      {"My.demo", "My.demo.tavlio", true},
  };
  for (const auto& c : cases) {
    auto target = rename_target(folder, c.text);
    // Has to stop the test on a mismatch, because *c.target below is read whenever `target` is
    // set.
    ASSERT_EQ(target.has_value(), c.target.has_value()) << c.text;
    if (target) {
      EXPECT_EQ(*target, dir / *c.target) << c.text;
    }
    EXPECT_EQ(rename_allowed(folder, c.text), c.allowed) << c.text;
  }
}

TEST(RenameDialog, ConfirmRenamesNeverReplacesAndReportsFailures) {
  testenv::TempDir dir;
  testenv::ScopedEnv library("TAVLIO_LIBRARY", dir.path().string());
  Meta meta;
  for (const char* name : {"Demo.tavlio", "Keep.tavlio"}) {
    fs::create_directory(dir / name);
    ASSERT_TRUE(base::write_file(dir / name / "meta.json", serialize_meta(meta)));
  }
  HomeState home;
  // Counts refreshes through the device query. It is compared only after finish_home_refresh, when
  // a refresh that was started is over.
  int refreshes = 0;
  home.devices = [&] {
    ++refreshes;
    return DeviceLists{};
  };
  Settings settings;

  // Case only: renamed, the library rescanned.
  home.pending_rename = {dir / "Demo.tavlio", "demo"};
  confirm_rename(home, settings);
  finish_home_refresh(home);
  EXPECT_FALSE(home.pending_rename);
  EXPECT_TRUE(fs::exists(dir / "demo.tavlio" / "meta.json"));
  EXPECT_FALSE(home.notice);
  EXPECT_EQ(refreshes, 1);
  EXPECT_EQ(home.recordings.size(), 2u);

  // The same name: nothing moves and nothing is rescanned.
  home.pending_rename = {dir / "demo.tavlio", " demo "};
  // Trimmed, the text equals the current name, so the count stays at 1. finish_home_refresh may
  // also be called when no refresh was started.
  confirm_rename(home, settings);
  finish_home_refresh(home);
  EXPECT_EQ(refreshes, 1);

  // A folder made at the target after the dialog checked: never replaced.
  home.pending_rename = {dir / "demo.tavlio", "Keep"};
  // The rename itself has to refuse an existing target, as a check beforehand could be out of date
  // by then. Both folders survive, and the library is still rescanned, which brings the count to
  // 2.
  confirm_rename(home, settings);
  finish_home_refresh(home);
  EXPECT_TRUE(fs::exists(dir / "demo.tavlio"));
  EXPECT_TRUE(fs::exists(dir / "Keep.tavlio" / "meta.json"));
  ASSERT_TRUE(home.notice);
  EXPECT_EQ(home.notice->said(), "“demo” could not be renamed: File exists (os error 17)");
  EXPECT_EQ(refreshes, 2);

  // The notice stays through a later success.
  home.pending_rename = {dir / "demo.tavlio", "Fine"};
  confirm_rename(home, settings);
  finish_home_refresh(home);
  EXPECT_TRUE(fs::exists(dir / "Fine.tavlio"));
  EXPECT_EQ(home.notice->said(), "“demo” could not be renamed: File exists (os error 17)");
}

TEST(DeleteDialog, MovesToTheTrashOrSaysWhyNot) {
  testenv::TempDir dir;
  testenv::ScopedEnv library("TAVLIO_LIBRARY", (dir / "lib").string());
  Meta meta;
  fs::create_directories(dir / "lib" / "Demo.tavlio");
  ASSERT_TRUE(base::write_file(dir / "lib" / "Demo.tavlio" / "meta.json", serialize_meta(meta)));
  HomeState home;
  home.devices = [] { return DeviceLists{}; };
  Settings settings;

  // A trash that cannot be made: the folder stays, the notice says why.
  ASSERT_TRUE(base::write_file(dir / "data", ""));
  {
    // "data" is a plain file, so no folder can be made below it, and the system answers with error
    // 20. The block ends the override, so the later delete can use a path that works.
    testenv::ScopedEnv data("XDG_DATA_HOME", (dir / "data" / "share").string());
    home.pending_delete = dir / "lib" / "Demo.tavlio";
    confirm_delete(home, settings);
    finish_home_refresh(home);
  }
  // The question is closed on failure as well; the notice takes over telling the user.
  EXPECT_FALSE(home.pending_delete);
  ASSERT_TRUE(home.notice);
  EXPECT_EQ(home.notice->said(),
            "“Demo” could not be moved to the Trash: make the trash folder: Not a directory (os error 20)");
  EXPECT_EQ(home.recordings.size(), 1u);
  // In another language the sentence is translated; the system's reason follows it.
  {
    testenv::ScopedEnv data("XDG_DATA_HOME", (dir / "data" / "share").string());
    set_current_language(Lang::Ko);
    home.pending_delete = dir / "lib" / "Demo.tavlio";
    confirm_delete(home, settings);
    finish_home_refresh(home);
    // The notice must keep what happened rather than a finished sentence, because said() gives
    // Korean here and English for this same notice after the switch back.
    EXPECT_EQ(
        home.notice->said(),
        "“Demo”을(를) 휴지통으로 옮기지 못했습니다: make the trash folder: Not a directory (os error 20)");
    set_current_language(Lang::En);
  }
  // Drawn after a switch back, the same notice reads in English.
  EXPECT_EQ(home.notice->said(),
            "“Demo” could not be moved to the Trash: make the trash folder: Not a directory (os error 20)");

  // Below this path folders can be made, so the delete goes through. Finding "meta.json" under
  // Trash/files shows that the folder was moved with its contents.
  testenv::ScopedEnv data("XDG_DATA_HOME", (dir / "share").string());
  home.pending_delete = dir / "lib" / "Demo.tavlio";
  confirm_delete(home, settings);
  finish_home_refresh(home);
  EXPECT_TRUE(home.recordings.empty());
  EXPECT_TRUE(fs::exists(dir / "share" / "Trash" / "files" / "Demo.tavlio" / "meta.json"));
}

TEST(SettingsWindow, ChoicesLinksAndVersion) {
  EXPECT_EQ(theme_segment(Theme::System), 0);
  EXPECT_EQ(theme_segment(Theme::Light), 1);
  EXPECT_EQ(theme_segment(Theme::Dark), 2);
  // The segments run System, Light, Dark while the stored numbers run the other way, Dark 0, Light
  // 1, System 2. A plain cast between the two would swap System and Dark, so both directions go
  // through these functions.
  EXPECT_EQ(int(theme_for_segment(2)), 0); // Dark is stored as 0
  EXPECT_EQ(int(theme_for_segment(0)), 2); // System as 2
  EXPECT_EQ(theme_for_segment(1), Theme::Light);

  EXPECT_EQ(language_face_text(Lang::Ko), "한국어");
  EXPECT_EQ(language_face_text(Lang::Pt), "Português (Brasil)");
  {
    // LC_ALL and LC_MESSAGES come before LANG when a locale is chosen, so both are cleared or the
    // machine's own settings could hide the ja_JP below.
    testenv::ScopedEnv all("LC_ALL", std::nullopt);
    testenv::ScopedEnv messages("LC_MESSAGES", std::nullopt);
    testenv::ScopedEnv lang("LANG", "ja_JP.UTF-8");
    EXPECT_EQ(language_face_text(std::nullopt), "Use system (日本語)");
  }
  EXPECT_EQ(more_apps_query(Lang::Pt), "from=tavlio&lang=pt-BR");
  EXPECT_EQ(more_apps_query(Lang::ZhHant), "from=tavlio&lang=zh-Hant");
  // A number that matches no language falls back to English instead of giving an empty code.
  EXPECT_EQ(more_apps_query(Lang(42)), "from=tavlio&lang=en");

  // The number and build are written out here, so these literals have to follow the app's version.
  EXPECT_EQ(version_label(false), "Tavlio 1.1.0 (161)");
  EXPECT_EQ(version_label(true), "Version copied");
  EXPECT_EQ(version_clipboard_text(false), "Tavlio 1.1.0 (161) · Linux · direct");
  EXPECT_EQ(version_clipboard_text(true), "Tavlio 1.1.0 (161) · Linux · Flatpak");
}

// A folder whose read does not return holds back its own card only: the
// refresh answers with the others, and the card joins them when its read
// ends; a refresh meanwhile does not read it a second time.
TEST(HomeRefresh, AFolderStillBeingReadJoinsTheListWhenItsReadEnds) {
  testenv::TempDir dir;
  testenv::ScopedEnv library("TAVLIO_LIBRARY", dir.path().string());
  Meta meta;
  for (const char* name : {"Stuck.tavlio", "Other.tavlio"}) {
    fs::create_directory(dir / name);
    ASSERT_TRUE(base::write_file(dir / name / "meta.json", serialize_meta(meta)));
  }
  // Guards `released` and `stuck_reads`, which the reading thread and the test thread share.
  std::mutex lock;
  std::condition_variable changed;
  bool released = false;
  int stuck_reads = 0;
  HomeState home;
  home.devices = [] { return DeviceLists{}; };
  home.read_entry = [&](const fs::path& folder) {
    if (folder.filename() == "Stuck.tavlio") {
      std::unique_lock held(lock);
      ++stuck_reads;
      // Waiting gives up the lock, so let_go can take it. The condition on `released` also covers
      // a release that comes before the wait starts and a wake-up without cause.
      changed.wait(held, [&] { return released; });
    }
    return read_library_entry(folder);
  };
  const auto let_go = [&] {
    std::lock_guard held(lock);
    released = true;
    changed.notify_all();
  };
  Settings settings;

  request_home_refresh(home, settings);
  // Polls instead of calling finish_home_refresh, which also waits for late reads: the stuck one
  // ends only after let_go, so that call would not return here.
  while (home.refresh_task.started())
    if (!poll_home_refresh(home)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(home.recordings.size(), 1u);
  EXPECT_EQ(home.recordings[0].name, "Other");
  ASSERT_EQ(home.late_reads.size(), 1u);

  // Another refresh lists the rest and leaves the folder to its read.
  request_home_refresh(home, settings);
  while (home.refresh_task.started())
    if (!poll_home_refresh(home)) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(home.recordings.size(), 1u);
  // Still one late read: the second refresh neither dropped the pending one nor added another for
  // the same folder.
  EXPECT_EQ(home.late_reads.size(), 1u);

  // Must come before finish_home_refresh, which now waits for the held read and adds its card to
  // the list.
  let_go();
  finish_home_refresh(home);
  EXPECT_TRUE(home.late_reads.empty());
  std::vector<std::string> names;
  for (const LibraryEntry& e : home.recordings)
    names.push_back(e.name);
  // Sorted here so the check does not depend on home.sort or on the two files' times.
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"Other", "Stuck"}));
  // Needs no lock, as the held read has ended by now. The count of 1 shows that neither the second
  // refresh nor the finish read the folder again.
  EXPECT_EQ(stuck_reads, 1);
}
