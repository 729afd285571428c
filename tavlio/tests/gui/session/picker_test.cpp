/*
 * Checks the window picker in two halves. refresh_window_picker fills the window list and a
 * parallel list of optional pictures, with the texture maker, the screen grab and the window
 * listing passed in as functions, so no real desktop is needed. The grid and footer are then drawn
 * in a headless ImGui context and fed pointer and key input. They answer through `action` and
 * `close`, which the caller owns and resets.
 */
#include "gui/session/window_picker.h"

#include "testenv.h"
#include "ui.h"

#include <gtest/gtest.h>

using namespace tavlio;
using namespace tavlio::gui;
using tavlio::gui::testing::Headless;

namespace {

// Takes a size but stores edges: left 1913 and width 300 give right 2213.
platform::WindowInfo window(std::string title, int32_t left, int32_t top, int32_t width, int32_t height,
                            uint64_t id) {
  return {std::move(title), left, top, left + width, top + height, id};
}

std::vector<platform::WindowInfo> desktop() {
  return {window("Editor", 0, 0, 1280, 720, 11), window("Tavlio", 100, 100, 400, 300, 12),
          window("Wide strip", 500, 900, 1000, 100, 13), window("Off screen", 4000, 0, 300, 300, 14),
          window("Sliver", 1913, 500, 300, 300, 15)};
}

} // namespace

TEST(WindowPicker, OneStillPerMonitorAndPicturesOnlyWhereEnoughShows) {
  gui::testing::InstallMonitors monitors;
  HomeState home;
  // Out of range on purpose: with four windows left, the refresh must pull it back to the last
  // index, 3.
  home.selected_window = 9;
  int grabs = 0;
  std::vector<std::string> names;
  auto make = [&](const std::string& name, const RgbaImage& image) {
    names.push_back(name);
    return memory_card_texture(name, image);
  };
  auto grab = [&](uint32_t) -> base::Result<platform::Picture> {
    ++grabs;
    platform::Picture p;
    p.width = 1920, p.height = 1080;
    p.bgra.assign(size_t(p.width) * p.height * 4, 200);
    return p;
  };
  refresh_window_picker(home, make, grab,
                        [] { return base::Result<std::vector<platform::WindowInfo>>(desktop()); });
  ASSERT_EQ(home.windows.size(), 4u) << "the program's own window is not offered";
  EXPECT_EQ(home.selected_window, 3u);
  // Two windows get pictures, yet both are cut from the same still of the one monitor.
  EXPECT_EQ(grabs, 1);
  ASSERT_TRUE(home.window_picker);
  const auto& pictures = *home.window_picker;
  ASSERT_EQ(pictures.size(), 4u);
  ASSERT_TRUE(pictures[0]);
  EXPECT_EQ(pictures[0]->width, 360u);
  // 1280 x 720 scaled to 360 wide is 202.5 high, rounded to 203. The 1000 x 100 strip below gives
  // 36.
  EXPECT_EQ(pictures[0]->height, 203u);
  ASSERT_TRUE(pictures[1]);
  EXPECT_EQ(pictures[1]->height, 36u);
  EXPECT_FALSE(pictures[2]) << "on no monitor";
  // The window starts at 1913 on a monitor 1920 wide, and 1920 - 1913 = 7.
  EXPECT_FALSE(pictures[3]) << "7 pixels visible";
  EXPECT_EQ(names, (std::vector<std::string>{"win-0", "win-1"}));

  // A failed still: no pictures, the tiles stay.
  refresh_window_picker(
      home, make, [](uint32_t) -> base::Result<platform::Picture> { return base::fail("gone"); },
      [] { return base::Result<std::vector<platform::WindowInfo>>(desktop()); });
  // The list keeps one empty entry per window, so indexes still match home.windows.
  ASSERT_EQ(home.window_picker->size(), 4u);
  for (const auto& p : *home.window_picker)
    EXPECT_FALSE(p);
  refresh_window_picker(home, make, grab, [] {
    return base::Result<std::vector<platform::WindowInfo>>(base::fail("no window manager"));
  });
  // When the listing fails, the windows of the previous refresh are dropped and the selection goes
  // back to 0 instead of pointing into an empty list.
  EXPECT_TRUE(home.windows.empty());
  EXPECT_EQ(home.selected_window, 0u);
}

TEST(WindowPicker, TileGeometry) {
  const TileGeometry g = tile_geometry(640);
  // Three tiles of 205 with two gaps of 12 take 639 of the 640.
  EXPECT_EQ(g.width, 205);
  EXPECT_EQ(g.box_width, 193);
  EXPECT_EQ(g.box_height, 121);
  EXPECT_EQ(g.height, 169);
}

TEST(WindowPicker, ClickSelectsDoubleClickAndEnterRecord) {
  gui::testing::InstallMonitors monitors;
  testenv::TempDir dir;
  Settings settings;
  settings.library = dir.path();
  Headless h(Lang::En, 664, 600);
  HomeState home;
  home.windows = {window("One", 0, 0, 800, 600, 21), window("Two", 100, 0, 800, 600, 22),
                  window("Three", 200, 0, 800, 600, 23), window("Four", 0, 500, 640, 480, 24)};
  // The windows are still where they were listed.
  home.window_frame = [&](uint64_t id) -> std::optional<platform::Rect> {
    for (const auto& w : home.windows)
      if (w.window == id) return platform::Rect{w.left, w.top, w.right, w.bottom};
    return std::nullopt;
  };
  // Present but empty: the grid has four windows to draw and no picture for any of them.
  home.window_picker.emplace();
  std::optional<HomeAction> action;
  bool close = false;
  auto draw = [&] {
    ImGui::SetCursorScreenPos({12, 12});
    ImGui::PushItemWidth(640);
    ImGui::BeginChild("grid", {640, 400});
    window_picker_grid(home, dark_palette(), settings, action, close);
    ImGui::EndChild();
    return false;
  };
  const TileGeometry g = tile_geometry(640);
  // With three columns, index 1 is the second tile of the first row and index 3 the first tile of
  // the second row. The extra 50 lands well inside a tile.
  const ImVec2 tile1{12 + g.column_pitch + 50, 12 + 50}, tile3{12 + 50, 12 + g.row_pitch + 50};
  gui::testing::click(h, tile3, draw);
  EXPECT_EQ(home.selected_window, 3u);
  EXPECT_FALSE(action) << "a single click only selects";
  gui::testing::click(h, tile1, draw);
  // The second press on the same spot makes the double click. The earlier click on tile3 cannot
  // count towards it, since ImGui wants both presses close together.
  h.mouse(tile1, true);
  h.frame([&] { draw(); });
  h.mouse(tile1, false);
  h.frame([&] { draw(); });
  EXPECT_EQ(home.selected_window, 1u);
  ASSERT_TRUE(action);
  EXPECT_TRUE(close);
  EXPECT_EQ(home.source, RecordSource::Window);
  auto* record = std::get_if<home_action::Record>(&*action);
  ASSERT_TRUE(record);
  EXPECT_EQ(record->request.window, std::optional<uint64_t>(22));
  // Left, top, width and height, worked out from the frame's edges: 100 to 900 gives 800.
  EXPECT_EQ(record->request.area, std::optional(Area{100, 0, 800, 600}));

  // Enter in the footer records the selection; with no windows it does nothing.
  for (bool any : {true, false}) {
    // Clearing does not touch selected_window, so the footer has to cope with an index that no
    // longer has a window.
    if (!any) home.windows.clear();
    // Both were set by the double click or the previous pass and would hide an Enter that did
    // nothing.
    action.reset();
    close = false;
    gui::testing::press(h, {gui::testing::kEnter}, [&] {
      window_picker_footer(home, h.icons(), dark_palette(), settings, action, close);
    });
    EXPECT_EQ(action.has_value(), any);
    EXPECT_EQ(close, any);
  }
}

TEST(WindowPicker, NoMonitorsListedGivesTilesWithoutPictures) {
  gui::testing::InstallMonitors none(std::vector<platform::Monitor>{});
  HomeState home;
  int grabs = 0;
  refresh_window_picker(
      home, memory_card_texture,
      [&](uint32_t) -> base::Result<platform::Picture> {
        ++grabs;
        return base::fail("no monitor");
      },
      [] { return base::Result<std::vector<platform::WindowInfo>>(desktop()); });
  ASSERT_TRUE(home.window_picker);
  EXPECT_EQ(home.window_picker->size(), 4u);
  for (const auto& p : *home.window_picker)
    EXPECT_FALSE(p);
  // The grab would fail anyway and leave the pictures empty, so only the count shows that it was
  // not tried.
  EXPECT_EQ(grabs, 0);
}
