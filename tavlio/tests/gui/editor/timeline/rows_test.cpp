// The inspector's rows and cards: where their parts fall and what they
// report, through toolkit frames in a 270-point wide column.
#include "fixture.h"
#include "gui/inspector/rows.h"

#include <gtest/gtest.h>

namespace tavlio::gui::testing {
namespace {

// A window whose content column starts at (10, 10) and is 270 wide.
struct Column {
  PanelFrames f;
  void frame(ImVec2 pointer, bool down, const std::function<void()>& body) {
    f.ui().mouse(pointer, down);
    f.frame([&] {
      ImGui::SetNextWindowPos({0, 0});
      ImGui::SetNextWindowSize({290, 600});
      ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {10, 10});
      ImGui::Begin("column", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
      ImGui::PopStyleVar();
      body();
      ImGui::End();
    });
  }
  // Frames of a click at `at`; true when `body` reported something in any.
  bool click(ImVec2 at, const std::function<bool()>& body) {
    bool seen = false;
    for (bool down : {false, false, true, false})
      frame(at, down, [&] { seen |= body(); });
    return seen;
  }
};

TEST(ButtonRow, TwoButtonsShareTheWidthWithASixPointGap) {
  Column c;
  std::pair<bool, bool> got;
  auto row = [&] {
    got = {false, false};
    const auto r =
        button_row(c.f.ui().icons(), RowButton{"Cut this part"}, RowButton{"Join with next"}, dark_palette());
    return r.first || r.second ? (got = r, true) : false;
  };
  EXPECT_TRUE(c.click({10 + 131, 20}, row));
  EXPECT_TRUE(got.first && !got.second);
  EXPECT_FALSE(c.click({10 + 135, 20}, row)) << "the gap between them";
  EXPECT_TRUE(c.click({10 + 139, 20}, row));
  EXPECT_TRUE(!got.first && got.second);
  // One button takes the whole row; the absent second reports nothing.
  bool second = true;
  EXPECT_TRUE(c.click({10 + 269, 20}, [&] {
    const auto r = button_row(c.f.ui().icons(), RowButton{"Delete"}, std::nullopt, dark_palette());
    second = r.second;
    return r.first;
  }));
  EXPECT_FALSE(second);
}

TEST(ToggleRow, ReportsOnlyTheFrameOfTheFlip) {
  Column c;
  bool on = true;
  int flips = 0;
  auto row = [&] { return toggle_row("Show captions", on, dark_palette()) ? (++flips, true) : false; };
  for (int i = 0; i < 3; ++i)
    c.frame({2, 590}, false, [&] { row(); });
  EXPECT_EQ(flips, 0);
  EXPECT_TRUE(on);
  // The switch sits at the row's right end.
  c.click({10 + 270 - 15, 10 + 15}, row);
  EXPECT_EQ(flips, 1);
  EXPECT_FALSE(on);
}

TEST(EmptyStateCard, ADisabledButtonNeverReports) {
  Column c;
  auto card = [&](std::optional<EmptyStateAction> action) {
    return [&c, action] {
      return empty_state_card(c.f.ui().icons(), 31, "No captions yet",
                              "Turns your voice into text on this computer.", action, dark_palette());
    };
  };
  // The button is under the tile, title and body, centred: find it by
  // clicking down the middle of the card.
  bool enabled_clicked = false;
  for (float y = 80; y < 200 && !enabled_clicked; y += 4)
    enabled_clicked = c.click({10 + 135, y}, card(EmptyStateAction{"Make captions", true}));
  EXPECT_TRUE(enabled_clicked);
  for (float y = 80; y < 200; y += 4) {
    EXPECT_FALSE(c.click({10 + 135, y}, card(EmptyStateAction{"Make captions", false})));
    EXPECT_FALSE(c.click({10 + 135, y}, card(std::nullopt)));
  }
}

TEST(ItemListRow, TheWholeRowIsTheClick) {
  Column c;
  auto row = [&] {
    return item_list_row(c.f.ui().icons(), role::caption(dark_palette()), kNoIcon, "0:03.0",
                         "a label long enough to wrap onto a second line of the row", true, dark_palette())
        .clicked;
  };
  EXPECT_TRUE(c.click({10 + 268, 10 + 29}, row));
  EXPECT_FALSE(c.click({10 + 100, 10 + 31}, row)) << "below its 30 points";
}

} // namespace
} // namespace tavlio::gui::testing
