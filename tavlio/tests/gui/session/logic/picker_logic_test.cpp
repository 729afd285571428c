/*
 * Checks the window picker's plain functions, with no display: which windows are offered, which
 * part of a still image becomes a window's picture, and which letter and colour stand for a title.
 * The tables concentrate on limits, such as empty lists, areas partly off the still and sizes too
 * large for 32 bits.
 */
#include "gui/session/logic/picker_logic.h"

#include <gtest/gtest.h>

using namespace tavlio;
using namespace tavlio::gui;

TEST(WindowPicker, OwnWindowsAreDroppedAndTheSelectionClamped) {
  std::vector<platform::WindowInfo> listed;
  // Titles that start with the exact word are dropped. Another case, or the word further on, keeps
  // the window.
  for (const char* t : {"Tavlio", "Tavlio — recorder bar", "tavlio notes", "Notes about Tavlio", "Terminal"})
    listed.push_back({t, 0, 0, 100, 100, 1});
  std::vector<std::string> offered;
  for (const auto& w : offered_windows(listed))
    offered.push_back(w.title);
  EXPECT_EQ(offered, (std::vector<std::string>{"tavlio notes", "Notes about Tavlio", "Terminal"}));

  struct Case {
    size_t selected, count, kept;
  } cases[] = {{5, 3, 2}, {5, 0, 0}, {1, 3, 1}, {0, 0, 0}};
  // An empty list gives 0, since count - 1 would wrap around in size_t.
  for (const auto& c : cases)
    EXPECT_EQ(clamp_selection(c.selected, c.count), c.kept);
}

// At least 8 pixels must remain each way. A negative corner moves to 0 and the size stays 100 x
// 100.
TEST(WindowPicker, PicturesAreCutFromTheStillAnd360Wide) {
  struct Case {
    platform::MonitorArea area;
    std::optional<Crop> crop;
    uint32_t height; // of the picture, when there is one
  } cases[] = {
      {{0, 0, 0, 1280, 720}, Crop{0, 0, 1280, 720}, 203}, // 202.5 goes up
      {{0, 100, 50, 1000, 100}, Crop{100, 50, 1000, 100}, 36},
      {{0, 1900, 0, 100, 100}, Crop{1900, 0, 20, 100}, 1800}, // cut at the still's edge
      {{0, 1913, 0, 100, 100}, std::nullopt, 0},              // 7 pixels left
      {{0, 0, 0, 7, 100}, std::nullopt, 0},
      {{0, 0, 1076, 100, 100}, std::nullopt, 0},
      {{0, 0, 0, 8, 8}, Crop{0, 0, 8, 8}, 360},
      {{0, -20, -10, 100, 100}, Crop{0, 0, 100, 100}, 360},
      {{0, 5000, 0, 100, 100}, std::nullopt, 0}, // past the still
      {{0, 0, 0, 0, 0}, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    auto crop = picture_crop(c.area, 1920, 1080);
    EXPECT_EQ(crop, c.crop) << c.area.x << "," << c.area.y << " " << c.area.width << "x" << c.area.height;
    if (crop && c.crop) {
      EXPECT_EQ(picture_height(crop->width, crop->height), c.height);
    }
  }
  // 360 times 20,000,000 exceeds 32 bits and saturates; a very flat crop still gets one row.
  EXPECT_EQ(picture_height(1, 20'000'000), UINT32_MAX);
  EXPECT_EQ(picture_height(100000, 1), 1u);
}

// The letter is the first letter or digit, in upper case, and stays empty if there is none. The
// colour never depends on finding one.
TEST(WindowPicker, TitleBadges) {
  struct Case {
    const char* title;
    size_t colour;
    const char* letter;
  } cases[] = {
      {"A", 5, "A"},
      {"B", 0, "B"},
      {"- 2 notes", 0, "2"},
      {"!!!", 3, ""},
      {"élan vital", 5, "É"},
      {"日本語", 0, "日"},
      {"", 0, ""},
      {"\xFF"
       "x",
       3, "X"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(badge_letter(c.title), c.letter) << c.title;
    EXPECT_EQ(title_colour_index(c.title), c.colour) << c.title;
  }
  EXPECT_EQ(title_colours[5], (std::array<uint8_t, 3>{154, 91, 0}));
  EXPECT_EQ(title_colour_index("Terminal"), title_colour_index("Terminal"));
}
