// The recording session end to end: the windowed program under a private
// display with openbox and a sound server playing a tone, driven as a user
// would (the global hotkey, the pointer and keys through the X server),
// its window inspected with xprop and its recordings with ffprobe.
#include "codec.h"
#include "gui/kit/style.h"
#include "model/meta.h"
#include "printed_numbers.h"
#include "testenv.h"

#include <algorithm>
#include <chrono>
#include <csignal>
#include <fstream>
#include <gtest/gtest.h>
#include <regex>
#include <sstream>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Settings for a recording of the screen with both sound sources.
void write_settings(const testenv::QaEnv& env, bool countdown) {
  fs::create_directories(env.config_dir());
  std::ofstream(env.config_dir() / "settings.json")
      << R"({"countdown": )" << (countdown ? "true" : "false")
      << R"(, "countdown_secs": 3, "fps": 30, "mic": true, "system_audio": true, "hotkey": true, "library": ")"
      << env.library_dir().string() << "\"}";
}

void xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  testenv::run(argv);
}

// A key held as a person holds it: long enough for a frame to see it.
void press_key(const std::string& key) {
  xdotool({"keydown", key});
  std::this_thread::sleep_for(120ms);
  xdotool({"keyup", key});
}

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};
Geometry geometry_of_window(uint64_t window) {
  const std::string info = testenv::xwininfo(window);
  auto number = [&](const char* key) {
    std::smatch m;
    const std::regex re(std::string(key) + R"(\s+(-?\d+))");
    return std::regex_search(info, m, re) ? testenv::integer_in<int>(m[1].str(), -1) : -1;
  };
  return {number("Absolute upper-left X:"), number("Absolute upper-left Y:"), number("Width:"),
          number("Height:")};
}

bool fullscreen(uint64_t window) {
  return testenv::xprop(window, {"_NET_WM_STATE"}).find("_NET_WM_STATE_FULLSCREEN") != std::string::npos;
}
bool is_bar(uint64_t window) { return geometry_of_window(window).height == 44 && !fullscreen(window); }

std::vector<fs::path> recordings(const fs::path& library) {
  std::vector<fs::path> out;
  if (fs::exists(library))
    for (const auto& e : fs::directory_iterator(library))
      if (e.path().extension() == ".tavlio") out.push_back(e.path());
  return out;
}

std::optional<tavlio::Meta> meta_of(const fs::path& folder) {
  std::ifstream in(folder / "meta.json");
  std::stringstream text;
  text << in.rdbuf();
  auto meta = tavlio::parse_meta(text.str());
  if (!meta) return std::nullopt;
  return *meta;
}

// The desktop as the user sees it.
fs::path shoot(const std::string& name) {
  fs::create_directories("session-shots");
  const fs::path file = fs::absolute("session-shots") / name;
  testenv::run({"import", "-window", "root", file.string()});
  return file;
}

// Until the recording in the folder holds pictures: its first segment has a
// fragment beyond the file's header.
bool has_pictures(const fs::path& library) {
  const auto folders = recordings(library);
  std::error_code ec;
  return folders.size() == 1 && fs::file_size(folders[0] / "screen-000.mp4", ec) > 4096 && !ec;
}

// The program on the home screen, its window found, the script running. The
// script holds the program's clock, so a countdown lasts until Space ends it
// however slowly the test looks at it.
struct Program {
  explicit Program(testenv::QaEnv& env, const std::string& script = "clock:hold; wait:1000000")
      : process(env.start(script)) {
    window = testenv::find_window_by_class("tavlio");
  }
  testenv::QaProcess process;
  uint64_t window = 0;
};

} // namespace

TEST(SessionQa, HotkeyCountdownBarStopAndTheRecordingOpens) {
  testenv::QaEnv env({.width = 1600, .height = 1000, .window_manager = true});
  ASSERT_TRUE(env.ok());
  testenv::Sound sound;
  ASSERT_TRUE(sound.ok());
  testenv::Background tone(
      {"sh", "-c", "sox -q -n -r 48000 -c 2 -t wav - synth 60 sine 440 | paplay -d tavlio_sink"});
  write_settings(env, true);
  Program p(env);
  ASSERT_NE(p.window, 0u) << p.process.err_so_far();
  ASSERT_TRUE(p.process.wait_for_output("qa: wait:1000000"));

  xdotool({"key", "ctrl+shift+r"});
  ASSERT_TRUE(testenv::wait_until([&] { return fullscreen(p.window); })) << "the countdown covers the monitor";
  const Geometry countdown = geometry_of_window(p.window);
  EXPECT_EQ(countdown.width, 1600);
  EXPECT_EQ(countdown.height, 1000);
  shoot("countdown.png");

  press_key("space");
  ASSERT_TRUE(testenv::wait_until([&] { return is_bar(p.window); })) << p.process.err_so_far();
  ASSERT_TRUE(testenv::wait_until([&] { return has_pictures(env.library_dir()); })) << p.process.err_so_far();
  shoot("bar.png");
  const Geometry bar = geometry_of_window(p.window);
  EXPECT_EQ(bar.y, 12);
  EXPECT_NEAR(bar.x, (1600 - bar.width) / 2, 1) << "centred";
  const std::string state = testenv::xprop(p.window, {"_NET_WM_STATE"});
  EXPECT_NE(state.find("_NET_WM_STATE_ABOVE"), std::string::npos) << state;
  const std::string motif = testenv::xprop(p.window, {"_MOTIF_WM_HINTS"});
  EXPECT_NE(motif.find("0x2, 0x0, 0x0"), std::string::npos) << "undecorated: " << motif;

  xdotool({"key", "ctrl+shift+r"});
  ASSERT_TRUE(testenv::wait_until([&] { return geometry_of_window(p.window).height > 44; }))
      << "the editor in a normal window";
  shoot("editor.png");
  const auto folders = recordings(env.library_dir());
  ASSERT_EQ(folders.size(), 1u);
  auto meta = meta_of(folders[0]);
  ASSERT_TRUE(meta);
  EXPECT_GT(meta->duration_us, 0);
  EXPECT_TRUE(fs::exists(folders[0] / "screen-000.mp4"));
  EXPECT_TRUE(fs::exists(folders[0] / "mic.wav"));
  EXPECT_TRUE(fs::exists(folders[0] / "system.wav"));
  const auto video = testenv::probe_stream(folders[0] / "screen-000.mp4", "v:0");
  EXPECT_EQ(video.at("width"), "1600");
  p.process.signal(SIGTERM);
  EXPECT_EQ(p.process.wait().status, 0);
}

// The countdown over the whole of a monitor larger than the window was: the
// still fills the window to its far corners (the desktop's own colour there,
// not the page's) and the dial sits in the middle, both in the picture the
// program drew and in the one the X server shows.
TEST(SessionQa, CountdownFillsAMonitorLargerThanTheWindow) {
  testenv::QaEnv env({.width = 1920, .height = 1080, .window_manager = true});
  ASSERT_TRUE(env.ok());
  // A desktop colour that neither theme's page has.
  ASSERT_EQ(testenv::run({"xsetroot", "-solid", "#ff00ff"}).status, 0);
  fs::create_directories(env.config_dir());
  std::ofstream(env.config_dir() / "settings.json")
      << R"({"countdown": true, "countdown_secs": 3, "mic": false, "system_audio": false, "hotkey": true, )"
      << R"("library": ")" << env.library_dir().string() << "\"}";
  Program p(env, "clock:hold; until:countdown; wait:10; shot:countdown.png; wait:1000000");
  ASSERT_NE(p.window, 0u) << p.process.err_so_far();
  ASSERT_TRUE(p.process.wait_for_output("qa: until:countdown"));
  ASSERT_EQ(geometry_of_window(p.window).width, 1280) << "the window starts smaller than the monitor";
  xdotool({"key", "ctrl+shift+r"});
  ASSERT_TRUE(p.process.wait_for_output("qa: shot countdown.png")) << p.process.err_so_far();
  const fs::path drawn = env.work() / "countdown.png";
  const fs::path shown = shoot("countdown-1920.png");

  for (const fs::path& file : {drawn, shown}) {
    SCOPED_TRACE(file.string());
    auto shot = brennik_core::read_image_file(file);
    ASSERT_TRUE(shot);
    ASSERT_EQ(shot->width, 1920u);
    ASSERT_EQ(shot->height, 1080u);
    auto at = [&](int x, int y) { return &shot->rgba[(size_t(y) * shot->width + size_t(x)) * 4]; };
    // The corners and the middles of the edges: the desktop in the still.
    const int right = 1915, bottom = 1075;
    for (auto [x, y] : {std::pair{4, 4},
                        {right, 4},
                        {4, bottom},
                        {right, bottom},
                        {960, 4},
                        {960, bottom},
                        {4, 540},
                        {right, 540}}) {
      SCOPED_TRACE(::testing::Message() << x << "," << y);
      const uint8_t* px = at(x, y);
      EXPECT_GT(int(px[0]), 240);
      EXPECT_LT(int(px[1]), 15);
      EXPECT_GT(int(px[2]), 240);
    }
    // The dial's dark disc 60 points left of the monitor's middle.
    const uint8_t* disc = at(960 - 60, 540 - 22);
    EXPECT_LT(int(std::max({disc[0], disc[1], disc[2]})), 90);
  }
  press_key("Escape");
  ASSERT_TRUE(testenv::wait_until([&] { return !fullscreen(p.window); }));
  EXPECT_TRUE(recordings(env.library_dir()).empty());
  p.process.signal(SIGTERM);
  EXPECT_EQ(p.process.wait().status, 0);
}

TEST(SessionQa, AreaDragEnterRecordsThatArea) {
  testenv::QaEnv env({.width = 1600, .height = 1000, .window_manager = true});
  ASSERT_TRUE(env.ok());
  write_settings(env, false);
  Program p(env, "source:area; wait:1000000");
  ASSERT_NE(p.window, 0u);
  ASSERT_TRUE(p.process.wait_for_output("qa: wait:1000000"));
  xdotool({"key", "ctrl+shift+r"});
  ASSERT_TRUE(testenv::wait_until([&] { return fullscreen(p.window); })) << "the area overlay";
  std::this_thread::sleep_for(500ms);
  // Moved as a hand moves, with time for frames between the steps (the
  // toolkit reads the pointer once a frame).
  xdotool({"mousemove", "200", "150"});
  std::this_thread::sleep_for(300ms);
  xdotool({"mousedown", "1"});
  std::this_thread::sleep_for(300ms);
  for (int k = 1; k <= 8; ++k) {
    xdotool({"mousemove", std::to_string(200 + 641 * k / 8), std::to_string(150 + 481 * k / 8)});
    std::this_thread::sleep_for(k == 8 ? 300ms : 50ms);
  }
  xdotool({"mouseup", "1"});
  std::this_thread::sleep_for(500ms);
  shoot("area.png");
  press_key("Return");
  ASSERT_TRUE(testenv::wait_until([&] { return is_bar(p.window); })) << p.process.err_so_far();
  ASSERT_TRUE(testenv::wait_until([&] { return has_pictures(env.library_dir()); })) << p.process.err_so_far();
  xdotool({"key", "ctrl+shift+r"});
  ASSERT_TRUE(testenv::wait_until([&] { return geometry_of_window(p.window).height > 44; }));
  const auto folders = recordings(env.library_dir());
  ASSERT_EQ(folders.size(), 1u);
  const auto video = testenv::probe_stream(folders[0] / "screen-000.mp4", "v:0");
  // 641 x 481 pixels chosen; the recorder keeps even sizes.
  EXPECT_EQ(video.at("width"), "640");
  EXPECT_EQ(video.at("height"), "480");
  p.process.signal(SIGTERM);
  p.process.wait();
}

TEST(SessionQa, DiscardDeletesTheFolderAndTheHotkeyInTheCountdownRecordsNothing) {
  testenv::QaEnv env({.width = 1600, .height = 1000, .window_manager = true});
  ASSERT_TRUE(env.ok());
  write_settings(env, true);
  Program p(env);
  ASSERT_NE(p.window, 0u);
  ASSERT_TRUE(p.process.wait_for_output("qa: wait:1000000"));

  // The hotkey twice within the countdown (held until Space): back home,
  // nothing recorded.
  xdotool({"key", "ctrl+shift+r"});
  ASSERT_TRUE(testenv::wait_until([&] { return fullscreen(p.window); }));
  xdotool({"key", "ctrl+shift+r"});
  ASSERT_TRUE(testenv::wait_until([&] { return !fullscreen(p.window) && geometry_of_window(p.window).height > 44; }));
  EXPECT_TRUE(recordings(env.library_dir()).empty());

  // A recording, then Discard and its confirmation on the bar. (Had the
  // first countdown recorded, there would be two folders here.)
  xdotool({"key", "ctrl+shift+r"});
  ASSERT_TRUE(testenv::wait_until([&] { return fullscreen(p.window); }));
  press_key("space");
  ASSERT_TRUE(testenv::wait_until([&] { return is_bar(p.window); }));
  ASSERT_TRUE(testenv::wait_until([&] { return has_pictures(env.library_dir()); })) << p.process.err_so_far();
  ASSERT_EQ(recordings(env.library_dir()).size(), 1u);
  Geometry bar = geometry_of_window(p.window);
  // The bin is the bar's last control, whatever notices stand before it
  // (here no sound server: "No sound").
  xdotool({"mousemove", std::to_string(bar.x + bar.width - 20), std::to_string(bar.y + 22)});
  xdotool({"click", "1"});
  ASSERT_TRUE(testenv::wait_until([&] { return geometry_of_window(p.window).width != bar.width; })) << "the question";
  std::this_thread::sleep_for(300ms);
  shoot("discard.png");
  bar = geometry_of_window(p.window);
  // Discard is the last control: it ends 8 points before the bar's end.
  xdotool({"mousemove", std::to_string(bar.x + bar.width - 20), std::to_string(bar.y + 22)});
  xdotool({"click", "1"});
  ASSERT_TRUE(testenv::wait_until([&] { return geometry_of_window(p.window).height > 44; })) << "back home";
  EXPECT_TRUE(testenv::wait_until([&] { return recordings(env.library_dir()).empty(); })) << "the folder is deleted";
  p.process.signal(SIGTERM);
  p.process.wait();
}

// However the program is ended from outside, a recording in progress is
// finished: complete metadata, its segments listed and readable.
TEST(SessionQa, ExitDuringARecordingFinishesItsFiles) {
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(signal_number);
    testenv::QaEnv env({.width = 1600, .height = 1000, .window_manager = true});
    ASSERT_TRUE(env.ok());
    write_settings(env, false);
    Program p(env);
    ASSERT_NE(p.window, 0u);
    ASSERT_TRUE(p.process.wait_for_output("qa: wait:1000000"));
    xdotool({"key", "ctrl+shift+r"});
    ASSERT_TRUE(testenv::wait_until([&] { return is_bar(p.window); }));
    ASSERT_TRUE(testenv::wait_until([&] { return has_pictures(env.library_dir()); })) << p.process.err_so_far();
    p.process.signal(signal_number);
    EXPECT_EQ(p.process.wait().status, 0);
    const auto folders = recordings(env.library_dir());
    ASSERT_EQ(folders.size(), 1u);
    auto meta = meta_of(folders[0]);
    ASSERT_TRUE(meta);
    EXPECT_TRUE(meta->complete) << "the final metadata was written";
    ASSERT_FALSE(meta->segments.empty());
    EXPECT_GT(meta->segments[0].frames, 0u);
    EXPECT_FALSE(testenv::probe_stream(folders[0] / "screen-000.mp4", "v:0").empty()) << "a finished video";
  }
}

TEST(SessionQa, BarPreviewWithMeters) {
  testenv::QaEnv env({.width = 1600, .height = 1000, .window_manager = true});
  ASSERT_TRUE(env.ok());
  const auto run = env.run("bar:0.5,0.1; wait:20; shot:bar.png");
  ASSERT_EQ(run.shots.size(), 1u) << run.err;
  EXPECT_TRUE(run.said("qa: shot bar.png")) << run.err;
}

// The tile row's top: the first accent pixel down the first tile's column.
int accent_row(const brennik_core::Image& shot, int x) {
  for (const tavlio::gui::Palette* p : {&tavlio::gui::dark_palette(), &tavlio::gui::light_palette()})
    for (uint32_t y = 0; y < shot.height; ++y) {
      const uint8_t* px = &shot.rgba[(size_t(y) * shot.width + size_t(x)) * 4];
      if (std::abs(px[0] - p->accent.r) < 8 && std::abs(px[1] - p->accent.g) < 8 &&
          std::abs(px[2] - p->accent.b) < 8)
        return int(y);
    }
  return -1;
}

TEST(SessionQa, PickerOfThreeWindowsDoubleClickRecordsOne) {
  testenv::QaEnv env({.width = 1600, .height = 1000, .window_manager = true});
  ASSERT_TRUE(env.ok());
  write_settings(env, false);
  std::vector<testenv::Background> windows;
  for (int i = 0; i < 3; ++i)
    windows.emplace_back(std::vector<std::string>{
        "xmessage", "-title", std::string("Test window ") + char('A' + i), "-geometry",
        "300x200+" + std::to_string(100 + 450 * i) + "+600", "a window to record"});
  ASSERT_TRUE(testenv::wait_until([] {
    const auto found = testenv::run({"xdotool", "search", "--onlyvisible", "--name", "^Test window"});
    return std::count(found.out.begin(), found.out.end(), '\n') == 3;
  })) << "the three windows shown";
  // A first run shows where the tiles are: the selected first tile's accent
  // outline gives the row. The dialog is 680 wide plus its margins, centred;
  // tiles are 205 wide, 12 apart.
  const testenv::QaRun look = env.run("windows; wait:20; shot:picker.png");
  ASSERT_EQ(look.shots.size(), 1u) << look.err;
  std::ifstream in(look.shots[0], std::ios::binary);
  std::stringstream bytes;
  bytes << in.rdbuf();
  auto shot = brennik_core::decode_image(bytes.str());
  ASSERT_TRUE(shot);
  const int grid_left = (int(shot->width) - 708) / 2 + 14 + 20;
  const int top = accent_row(*shot, grid_left + 100);
  ASSERT_GT(top, 0) << "the selected first tile";
  // The second run double-clicks the second tile through the script, frame by frame.
  Program p(env, "windows; wait:20; dblclick:" + std::to_string(grid_left + 217 + 100) + "," +
                     std::to_string(top + 60) + "; wait:1000000");
  ASSERT_TRUE(testenv::wait_until([&] { return is_bar(p.window); })) << "recording the second window";
  ASSERT_TRUE(testenv::wait_until([&] { return has_pictures(env.library_dir()); })) << p.process.err_so_far();
  xdotool({"key", "ctrl+shift+r"});
  ASSERT_TRUE(testenv::wait_until([&] { return geometry_of_window(p.window).height > 44; }));
  const auto folders = recordings(env.library_dir());
  ASSERT_EQ(folders.size(), 1u);
  const auto video = testenv::probe_stream(folders[0] / "screen-000.mp4", "v:0");
  // The window's frame: its 300 points and openbox's thin border.
  EXPECT_GE(testenv::integer_in<int>(video.at("width")), 300);
  EXPECT_LE(testenv::integer_in<int>(video.at("width")), 310);
  p.process.signal(SIGTERM);
  p.process.wait();
}
