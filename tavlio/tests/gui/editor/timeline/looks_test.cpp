// The looks controls of the side panel driven through toolkit frames: what
// each produces for apply_action, and a round trip through "presets.json"
// in a configuration folder of the test's own.
#include "fixture.h"
#include "gui/editor/looks_menu.h"
#include "i18n/i18n.h"
#include "testenv.h"

#include <gtest/gtest.h>

namespace tavlio::gui::testing {
namespace {

// The side panel of a 1064 x 600 screen spans x 688..988; its header's
// looks row starts at (700, 64) and is 28 high; the menu opens 4 below it
// with entries 28 high from y 100.
constexpr float kRowY = 78, kMenuTop = 100;

struct Looks {
  PanelFrames f;
  std::unique_ptr<Editor> editor = memory_editor();
  std::optional<EditorAction> last;
  int actions = 0;

  ImRect side() const { return editor_layout(ImRect(0, 0, 1064, 600)).side; }
  void frame(ImVec2 pointer, bool down) {
    f.ui().mouse(pointer, down);
    f.frame([&] {
      if (auto a = editor_side_panel(*editor, f.context(), side())) {
        last = std::move(a);
        ++actions;
      }
    });
  }
  void click(ImVec2 at) {
    frame(at, false);
    frame(at, true);
    frame(at, false);
  }
  // The x of the "Save look…" button's middle.
  float save_look_x() const {
    const float save_w = layout_text(tr("Save look…"), {FontFamily::SansMedium, 12}).extent.x + 20;
    return 988 - 12 - save_w / 2;
  }
  void open_menu() { click({760, kRowY}); }
  bool menu_open() { return !f.ui().context()->OpenPopupStack.empty(); }
  void press_keys(std::initializer_list<Key> keys) {
    for (Key k : keys)
      f.ui().io().KeysDown[k] = true;
    frame({2, 590}, false);
    for (Key k : keys)
      f.ui().io().KeysDown[k] = false;
    frame({2, 590}, false);
  }
};

Preset preset(std::string name) { return Preset{std::move(name), {}}; }

TEST(LooksMenu, WithoutLooksTheMenuOffersOnlySaving) {
  Looks l;
  l.frame({2, 590}, false);
  l.open_menu();
  ASSERT_TRUE(l.menu_open());
  // "No looks yet", the separator, then "Save current look…"; where "Manage
  // looks…" would come there is nothing.
  l.click({800, kMenuTop + 28 + 9 + 28 + 14});
  EXPECT_FALSE(l.editor->manage_looks);
  EXPECT_TRUE(l.editor->pending_look_name.empty());
  EXPECT_FALSE(l.menu_open()) << "a click elsewhere closes the menu";
  l.open_menu();
  l.click({800, kMenuTop + 28 + 9 + 14});
  EXPECT_EQ(l.editor->pending_look_name, "Look 1");
  EXPECT_FALSE(l.menu_open());
  EXPECT_EQ(l.actions, 0);
}

TEST(LooksMenu, SaveLookProposesTheFirstFreeNumber) {
  Looks l;
  l.editor->presets.list = {preset("Look 1"), preset("Look 3")};
  l.frame({2, 590}, false);
  l.click({l.save_look_x(), kRowY});
  EXPECT_EQ(l.editor->pending_look_name, "Look 2");
  EXPECT_EQ(l.actions, 0);
}

TEST(LooksMenu, ChoosingALookAppliesItOnceAndCloses) {
  Looks l;
  l.editor->presets.list = {preset("Warm"), preset("Cold")};
  l.frame({2, 590}, false);
  l.open_menu();
  l.click({800, kMenuTop + 28 + 14});
  ASSERT_EQ(l.actions, 1);
  ASSERT_TRUE(std::holds_alternative<EditorAction::ApplyLook>(l.last->value));
  EXPECT_EQ(std::get<EditorAction::ApplyLook>(l.last->value).name, "Cold");
  EXPECT_EQ(l.editor->current_look_name, "Cold");
  EXPECT_FALSE(l.menu_open());
  // "Manage looks…" is there with looks, and flips the rows on.
  l.open_menu();
  l.click({800, kMenuTop + 2 * 28 + 9 + 28 + 14});
  EXPECT_TRUE(l.editor->manage_looks);
  EXPECT_EQ(l.actions, 1);
}

TEST(LooksNaming, EnterSavesTheTrimmedNameAndEscOrEmptyingCloses) {
  Looks l;
  l.frame({2, 590}, false);
  l.editor->pending_look_name = "  Demo look  ";
  // The field takes the keyboard by itself.
  l.frame({2, 590}, false);
  l.frame({2, 590}, false);
  l.press_keys({kEnter});
  ASSERT_EQ(l.actions, 1);
  ASSERT_TRUE(std::holds_alternative<EditorAction::SaveLook>(l.last->value));
  EXPECT_EQ(std::get<EditorAction::SaveLook>(l.last->value).name, "  Demo look  ");
  EXPECT_EQ(l.editor->current_look_name, "Demo look");
  EXPECT_TRUE(l.editor->pending_look_name.empty());
  // A name of white space alone is not saved, and the row stays.
  l.editor->pending_look_name = "   ";
  l.frame({2, 590}, false);
  l.frame({2, 590}, false);
  l.press_keys({kEnter});
  EXPECT_EQ(l.actions, 1);
  EXPECT_EQ(l.editor->pending_look_name, "   ");
  // Esc closes it without saving.
  l.press_keys({kEscape});
  EXPECT_TRUE(l.editor->pending_look_name.empty());
  EXPECT_EQ(l.actions, 1);
}

TEST(LooksManage, TheDefaultPillAndDelete) {
  Looks l;
  l.editor->presets.list = {preset("Warm"), preset("Cold")};
  l.editor->presets.default_name = "Cold";
  l.editor->manage_looks = true;
  l.frame({2, 590}, false);
  const float pill_w = layout_text(tr("New recordings"), {FontFamily::SansMedium, 11}).extent.x + 16;
  const float pill_x = 988 - 12 - 28 - 6 - pill_w / 2, delete_x = 988 - 12 - 14;
  const float warm_y = 100 + 14, cold_y = warm_y + 36;
  l.click({pill_x, cold_y});
  ASSERT_TRUE(std::holds_alternative<EditorAction::SetDefaultLook>(l.last->value));
  EXPECT_EQ(std::get<EditorAction::SetDefaultLook>(l.last->value).name, std::nullopt);
  l.click({pill_x, warm_y});
  EXPECT_EQ(std::get<EditorAction::SetDefaultLook>(l.last->value).name, "Warm");
  l.click({delete_x, warm_y});
  ASSERT_TRUE(std::holds_alternative<EditorAction::DeleteLook>(l.last->value));
  EXPECT_EQ(std::get<EditorAction::DeleteLook>(l.last->value).name, "Warm");
  EXPECT_EQ(l.actions, 3);
}

// The controls' actions carried out by the editor against a configuration
// folder of the test: saved, applied, made default, deleted, read back.
TEST(LooksRoundTrip, PresetsFileFollowsTheControls) {
  testenv::TempDir config;
  Looks l;
  l.editor->config_folder = config.path();
  l.editor->edit.padding = 0.1f;
  l.editor->edit.auto_zoom = true;
  l.frame({2, 590}, false);
  auto carry_out = [&] {
    ASSERT_TRUE(l.last);
    apply_action(*l.editor, std::move(*l.last));
    l.last.reset();
  };
  l.click({l.save_look_x(), kRowY});
  l.frame({2, 590}, false);
  l.press_keys({kEnter});
  carry_out();
  Presets stored = load_presets(config.path());
  ASSERT_EQ(stored.list.size(), 1u);
  EXPECT_EQ(stored.list[0].name, "Look 1");
  EXPECT_FLOAT_EQ(stored.list[0].look.padding, 0.1f);
  // Applying it over another look brings the padding back as one undo step.
  l.editor->edit.padding = 0.3f;
  l.open_menu();
  l.click({800, kMenuTop + 14});
  const size_t undo_before = l.editor->history.undo_steps().size();
  carry_out();
  EXPECT_FLOAT_EQ(l.editor->edit.padding, 0.1f);
  EXPECT_EQ(l.editor->history.undo_steps().size(), undo_before + 1);
  // The same zoom feel keeps the automatic zooms; another one makes them
  // again (from the recording's clicks, of which this one has none).
  Zoom automatic;
  automatic.span = {kSecond, 2 * kSecond};
  automatic.automatic = true;
  l.editor->edit.zooms = {automatic};
  l.open_menu();
  l.click({800, kMenuTop + 14});
  carry_out();
  EXPECT_EQ(l.editor->edit.zooms.size(), 1u);
  l.editor->edit.zoom_scale = 1.5f;
  l.open_menu();
  l.click({800, kMenuTop + 14});
  carry_out();
  EXPECT_TRUE(l.editor->edit.zooms.empty());
  EXPECT_FLOAT_EQ(l.editor->edit.zoom_scale, 2.0f);
  // Made the default, then deleted: the file says so each time.
  l.editor->manage_looks = true;
  l.frame({2, 590}, false);
  const float pill_w = layout_text(tr("New recordings"), {FontFamily::SansMedium, 11}).extent.x + 16;
  l.click({988 - 12 - 28 - 6 - pill_w / 2, 100 + 14});
  carry_out();
  EXPECT_EQ(load_presets(config.path()).default_name, "Look 1");
  l.click({988 - 12 - 14, 100 + 14});
  carry_out();
  stored = load_presets(config.path());
  EXPECT_TRUE(stored.list.empty());
  EXPECT_EQ(stored.default_name, std::nullopt);
}

} // namespace
} // namespace tavlio::gui::testing
