// The home screen in the real program under a test script: a private
// display, bus, configuration and library, input injected by `--qa`, and
// the files and pictures it leaves looked at afterwards.
#include "codec.h"
#include "fixture.h"
#include "model/settings.h"
#include "record/synth.h"
#include "testenv.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <cfloat>
#include <imgui.h>
#include <imgui_internal.h>

namespace tavlio::gui {
namespace {

namespace fs = std::filesystem;
using testing::make_recording;

// Where the 1280 x 800 main window puts things: card i's picture centre and
// its menu entries (Open, Show in folder, Rename, Delete…).
const CardGeometry kCards = card_geometry(1280 - 368 - 64);
std::string card(size_t i) {
  const auto [x, y] = card_offset(kCards, i);
  return fmt::format("{},{}", 368 + 32 + x + kCards.width / 2, 52 + 60 + y + kCards.picture_height / 2);
}
std::string menu_entry(size_t i, int entry) {
  const auto [x, y] = card_offset(kCards, i);
  const float left = 368 + 32 + x + kCards.width - 8 - 26, top = 52 + 60 + y + 8 + 26 + 4;
  const float offsets[] = {4 + 14, 32 + 14, 60 + 14, 97 + 14};
  return fmt::format("{},{}", left + 100, top + offsets[entry]);
}

std::vector<std::string> folder_names(const fs::path& dir) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec))
    out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

class HomeQa : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(env_.ok());
    make_recording(env_.library_dir(), "First take", 1, 61'000'000);
    make_recording(env_.library_dir(), "Second take", 20, 4'500'000, false);
    make_recording(env_.library_dir(), "Third take", 50, 125'000'000);
    env_.env["XDG_DATA_HOME"] = (env_.home_dir() / ".local" / "share").string();
  }
  void expect_ran(const testenv::QaRun& run) {
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(run.timed_out) << run.err;
  }
  testenv::QaEnv env_;
};

TEST_F(HomeQa, RightClickACardDeleteAndEnterMovesItToTheTrash) {
  const auto run =
      env_.run(fmt::format("rclick:{}; wait:5; shot:menu.png; click:{}; wait:10; shot:delete.png; "
                           "key:Enter; wait:10; shot:after.png",
                           card(0), menu_entry(0, 3)));
  expect_ran(run);
  EXPECT_EQ(run.shots.size(), 3u) << run.err;
  EXPECT_EQ(folder_names(env_.library_dir()),
            (std::vector<std::string>{"Second take.tavlio", "Third take.tavlio"}));
  const fs::path trash = env_.home_dir() / ".local" / "share" / "Trash";
  EXPECT_TRUE(fs::is_directory(trash / "files" / "First take.tavlio"));
  EXPECT_TRUE(fs::exists(trash / "info" / "First take.tavlio.trashinfo"));
}

TEST_F(HomeQa, RenameByKeys) {
  const auto run = env_.run(fmt::format("rclick:{}; wait:5; click:{}; wait:10; keys:Final cut: v2; wait:3; "
                                        "shot:rename.png; key:Enter; wait:10; shot:renamed.png",
                                        card(1), menu_entry(1, 2)));
  expect_ran(run);
  EXPECT_EQ(folder_names(env_.library_dir()),
            (std::vector<std::string>{"Final cut- v2.tavlio", "First take.tavlio", "Third take.tavlio"}));
}

TEST_F(HomeQa, EnterOnARefusedNameKeepsTheFieldTyping) {
  // "Third take" is taken: Enter does nothing, and what is typed next still
  // goes into the field.
  const auto run = env_.run(fmt::format("rclick:{}; wait:5; click:{}; wait:10; keys:Third take; wait:3; "
                                        "key:Enter; wait:5; keys: 2; wait:3; key:Enter; wait:10",
                                        card(1), menu_entry(1, 2)));
  expect_ran(run);
  EXPECT_EQ(folder_names(env_.library_dir()),
            (std::vector<std::string>{"First take.tavlio", "Third take 2.tavlio", "Third take.tavlio"}));
}

TEST_F(HomeQa, EscapeWithTheLanguageMenuOpenClosesOnlyTheMenu) {
  // The language face is the first row's control, the theme's "Dark" the
  // third segment of the second row; the menu opens below the face.
  const auto run = env_.run("settings; wait:10; click:630,315; wait:5; shot:menu.png; key:Escape; wait:5; "
                            "shot:closed.png; click:767,355; wait:5");
  expect_ran(run);
  testenv::ScopedEnv config("TAVLIO_CONFIG_DIR", env_.config_dir().string());
  EXPECT_EQ(load_settings().theme, Theme::Dark) << "the settings window stayed open";
}

TEST_F(HomeQa, WithoutAFolderChooserTheFolderIsTypedAsText) {
  // Neither a portal on the private bus nor zenity or kdialog on PATH.
  env_.env["TAVLIO_LIBRARY"] = std::nullopt;
  env_.env["PATH"] = env_.bin().string();
  const fs::path other = env_.home_dir() / "Typed";
  make_recording(other, "Typed here", 3);
  const auto run = env_.run("settings; wait:10; click:830,435; wait:10; shot:typed.png; keys:relative; "
                            "key:Enter; wait:5; key:cmd+a; keys:" +
                            other.string() + "; key:Enter; wait:10; shot:taken.png");
  expect_ran(run);
  testenv::ScopedEnv config("TAVLIO_CONFIG_DIR", env_.config_dir().string());
  EXPECT_EQ(load_settings().library, other) << "a relative path is not taken; the field kept the keys";
}

TEST_F(HomeQa, SettingsLanguageThemeAndAnotherFolderRescanned) {
  // The folder comes from the settings here, and the chooser is a stand-in
  // (no portal answers on the private bus, so the fallback is asked).
  env_.env["TAVLIO_LIBRARY"] = std::nullopt;
  {
    testenv::ScopedEnv config("TAVLIO_CONFIG_DIR", env_.config_dir().string());
    Settings s;
    s.library = env_.library_dir();
    save_settings(s);
  }
  const fs::path other = env_.home_dir() / "Elsewhere";
  make_recording(other, "Moved here", 3);
  testenv::write_fake_program(env_.bin(), "zenity", "echo '" + other.string() + "'");
  // The settings window's rows: "Recordings folder" is the fourth; its
  // "Change…" sits right of the folder box.
  const auto run = env_.run(
      "until:home; settings; wait:10; shot:settings-en-light.png; lang:ko; theme:dark; wait:10; "
      "shot:settings-ko-dark.png; click:830,435; until:home; shot:settings-folder.png; "
      "key:Escape; wait:10; shot:home-ko-dark.png; " +
      fmt::format("rclick:{}; wait:5; click:{}; wait:10; key:Enter; wait:10", card(0), menu_entry(0, 3)));
  expect_ran(run);
  EXPECT_EQ(testenv::fake_program_calls(env_.bin(), "zenity").size(), 1u);
  testenv::ScopedEnv config("TAVLIO_CONFIG_DIR", env_.config_dir().string());
  const Settings saved = load_settings();
  EXPECT_EQ(saved.lang, Lang::Ko);
  EXPECT_EQ(saved.theme, Theme::Dark);
  EXPECT_EQ(saved.library, other);
  // The library shown was the new folder's: its one recording went to the trash.
  EXPECT_TRUE(folder_names(other).empty());
  EXPECT_EQ(folder_names(env_.library_dir()).size(), 3u);
}

TEST_F(HomeQa, ShotsInEveryLookToLookAt) {
  // A recording with a video: its card shows the picture the loader makes
  // (and stores), the others keep their placeholders.
  const fs::path synth = env_.library_dir() / "Synth demo.tavlio";
  ASSERT_TRUE(write_synth_recording(synth, 2.0));
  const auto run = env_.run(
      "until:home; shot:home-en-light.png; theme:dark; wait:5; shot:home-en-dark.png; lang:ja; theme:light; "
      "wait:10; "
      "shot:home-ja-light.png; lang:zh-Hant; theme:dark; wait:10; shot:home-zh-hant-dark.png; lang:de; "
      "theme:light; wait:10; shot:home-de-light.png; settings; wait:10; shot:settings-de-light.png");
  expect_ran(run);
  ASSERT_EQ(run.shots.size(), 6u) << run.err;
  EXPECT_TRUE(fs::exists(synth / "thumb.jpg"));
  auto shot = brennik_core::read_image_file(run.shots[0]);
  ASSERT_TRUE(shot);
  auto pixel = [&](const std::string& at) {
    const float x = std::stof(at.substr(0, at.find(','))), y = std::stof(at.substr(at.find(',') + 1));
    const uint8_t* p = &shot->rgba[(size_t(y) * shot->width + size_t(x)) * 4];
    return std::array<int, 3>{p[0], p[1], p[2]};
  };
  // Newest first: the synthetic recording is the first card.
  const auto picture = pixel(card(0)), placeholder = pixel(card(1));
  EXPECT_NE(picture, placeholder) << "the first card shows its picture";
  for (const auto& shot : run.shots) {
    std::error_code ec;
    EXPECT_GT(fs::file_size(shot, ec), 10'000u) << shot;
    fs::create_directories("home_qa_shots");
    fs::copy_file(shot, fs::path("home_qa_shots") / shot.filename(), fs::copy_options::overwrite_existing,
                  ec);
  }
}

// Where two pictures of the same size differ: the box of the pixels that
// changed (empty when none did).
ImRect changed_box(const brennik_core::Image& a, const brennik_core::Image& b) {
  ImRect box(FLT_MAX, FLT_MAX, -FLT_MAX, -FLT_MAX);
  for (uint32_t y = 0; y < a.height; ++y)
    for (uint32_t x = 0; x < a.width; ++x) {
      const size_t i = (size_t(y) * a.width + x) * 4;
      if (std::abs(int(a.rgba[i]) - int(b.rgba[i])) + std::abs(int(a.rgba[i + 1]) - int(b.rgba[i + 1])) +
              std::abs(int(a.rgba[i + 2]) - int(b.rgba[i + 2])) >
          24)
        box.Add(ImVec2(float(x), float(y)));
    }
  return box;
}

TEST_F(HomeQa, TabGoesInReadingOrderAndShiftTabComesBack) {
  // Seven presses forward, six back, a picture after each: the focus ring
  // is what changed from the picture before the first press.
  std::string script = "until:home; move:4,796; wait:5; shot:t00.png";
  for (int i = 1; i <= 7; ++i)
    script += fmt::format("; key:Tab; wait:3; shot:t{:02}.png", i);
  for (int i = 8; i <= 13; ++i)
    script += fmt::format("; key:shift+Tab; wait:3; shot:t{:02}.png", i);
  const auto run = env_.run(script);
  expect_ran(run);
  ASSERT_EQ(run.shots.size(), 14u) << run.err;
  std::vector<brennik_core::Image> shots;
  for (const auto& path : run.shots) {
    auto image = brennik_core::read_image_file(path);
    ASSERT_TRUE(image) << path;
    shots.push_back(std::move(*image));
  }
  std::vector<ImVec2> ring;
  for (size_t i = 1; i < shots.size(); ++i) {
    const ImRect box = changed_box(shots[0], shots[i]);
    ASSERT_LT(box.Min.x, box.Max.x) << "no focus ring after press " << i;
    ring.push_back(box.GetCenter());
  }
  // The top bar's Open folder, User guide and Settings, left to right.
  for (int i = 0; i < 3; ++i) {
    EXPECT_LT(ring[i].y, 52) << i;
    EXPECT_GT(ring[i].x, 368) << i;
  }
  EXPECT_LT(ring[0].x, ring[1].x);
  EXPECT_LT(ring[1].x, ring[2].x);
  // Then the record card: Screen, Area and Window on one line, then the
  // monitor under them.
  for (int i = 3; i < 7; ++i)
    EXPECT_LT(ring[i].x, 368) << i;
  EXPECT_NEAR(ring[3].y, ring[4].y, 1);
  EXPECT_NEAR(ring[4].y, ring[5].y, 1);
  EXPECT_LT(ring[3].x, ring[4].x);
  EXPECT_LT(ring[4].x, ring[5].x);
  EXPECT_GT(ring[3].y, 52);
  EXPECT_GT(ring[6].y, ring[5].y + 20);
  // Shift+Tab the same way back.
  for (int i = 7; i < 13; ++i) {
    EXPECT_NEAR(ring[i].x, ring[12 - i].x, 1) << i;
    EXPECT_NEAR(ring[i].y, ring[12 - i].y, 1) << i;
  }
}

TEST_F(HomeQa, HomeAndOpenAfterTheBarGiveTheWindowItsSizeBack) {
  const fs::path folder = env_.library_dir() / "Synth demo.tavlio";
  ASSERT_TRUE(write_synth_recording(folder, 1.0));
  const auto run = env_.run("wait:5; shot:start.png; bar:0.6,0.3; wait:10; shot:bar.png; home; until:home; "
                            "wait:10; shot:home.png; bar:0.5; wait:10; open:" +
                            folder.string() + "; until:editor; wait:10; shot:editor.png");
  expect_ran(run);
  ASSERT_EQ(run.shots.size(), 4u) << run.err;
  std::vector<std::pair<uint32_t, uint32_t>> sizes;
  for (const auto& path : run.shots) {
    auto image = brennik_core::read_image_file(path);
    ASSERT_TRUE(image) << path;
    sizes.emplace_back(image->width, image->height);
  }
  EXPECT_LT(sizes[1].first, 600u) << "the bar is small";
  EXPECT_EQ(sizes[2], sizes[0]) << "home";
  EXPECT_EQ(sizes[3], sizes[0]) << "open";
}

} // namespace
} // namespace tavlio::gui
