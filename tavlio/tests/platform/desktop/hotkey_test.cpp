/*
 * Checks the global Ctrl+Shift+R hotkey by letting an outside program send keys to a test display.
 * A grab either gives an object or null. While the object lives, key events collect in it until
 * take_events empties them, and a callback announces them. The tests therefore poll with a limit
 * when they expect events, and wait a fixed time when they expect none.
 */
#include "platform/desktop/hotkey.h"

#include "testenv.h"

#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <thread>

namespace {

using namespace tavlio::platform;

// Polls up to 300 times, 10 ms apart, about 3 seconds. It may return fewer events than asked, or
// more if the last batch was larger, so callers compare the whole result.
std::vector<HotkeyEvent> wait_events(GlobalHotkey& hotkey, size_t count) {
  std::vector<HotkeyEvent> all;
  for (int i = 0; i < 300 && all.size() < count; ++i) {
    auto got = hotkey.take_events();
    all.insert(all.end(), got.begin(), got.end());
    if (all.size() < count) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return all;
}

std::vector<HotkeyState> states(const std::vector<HotkeyEvent>& events) {
  std::vector<HotkeyState> out;
  for (const auto& e : events) {
    EXPECT_EQ(e.id, hotkey_id);
    out.push_back(e.state);
  }
  return out;
}

void xdotool(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {"xdotool"};
  argv.insert(argv.end(), args.begin(), args.end());
  // A failure here ends only this helper; the calling test goes on and fails at its own checks.
  ASSERT_EQ(testenv::run(argv).status, 0);
}

TEST(Hotkey, CtrlShiftRFromAnyClient) {
  testenv::Display display;
  ASSERT_TRUE(display.ok());
  std::atomic<int> wakes{0};
  // The counter is atomic because the callback may run on another thread, and it is declared
  // before the hotkey so that it outlives it.
  auto hotkey = GlobalHotkey::grab([&] { ++wakes; });
  ASSERT_NE(hotkey, nullptr);
  EXPECT_EQ(hotkey_id, 34'078'756u);

  xdotool({"key", "ctrl+shift+r"});
  EXPECT_EQ(states(wait_events(*hotkey, 2)), (std::vector{HotkeyState::Pressed, HotkeyState::Released}));
  EXPECT_GE(wakes.load(), 2);

  // Caps Lock on makes no difference.
  xdotool({"key", "Caps_Lock"});
  xdotool({"key", "ctrl+shift+r"});
  xdotool({"key", "Caps_Lock"});
  EXPECT_EQ(states(wait_events(*hotkey, 2)), (std::vector{HotkeyState::Pressed, HotkeyState::Released}));

  // Other combinations are not ours.
  xdotool({"key", "ctrl+r", "shift+r", "r", "ctrl+alt+shift+r"});
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  EXPECT_TRUE(hotkey->take_events().empty());
}

TEST(Hotkey, HeldKeyPressesOnce) {
  testenv::Display display;
  ASSERT_TRUE(display.ok());
  auto hotkey = GlobalHotkey::grab({});
  ASSERT_NE(hotkey, nullptr);
  // Repeat starts after 100 ms at 50 a second, so holding for 700 ms gives about 30 repeats that
  // must not show up as presses.
  ASSERT_EQ(testenv::run({"xset", "r", "rate", "100", "50"}).status, 0);
  xdotool({"keydown", "ctrl+shift+r"});
  std::this_thread::sleep_for(std::chrono::milliseconds(700));
  xdotool({"keyup", "r"});
  xdotool({"keyup", "ctrl+shift"});
  auto events = wait_events(*hotkey, 2);
  // wait_events stops at two, so wait a little longer to catch any surplus event.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  auto more = hotkey->take_events();
  events.insert(events.end(), more.begin(), more.end());
  EXPECT_EQ(states(events), (std::vector{HotkeyState::Pressed, HotkeyState::Released}));
}

TEST(Hotkey, HeldByAnotherClientMeansNoHotkey) {
  testenv::Display display;
  ASSERT_TRUE(display.ok());
  auto first = GlobalHotkey::grab({});
  ASSERT_NE(first, nullptr);
  // X lets one client at a time grab a key combination, so the second attempt must yield null.
  EXPECT_EQ(GlobalHotkey::grab({}), nullptr);
  // Released with its owner: the next registration is the only one.
  first.reset();
  auto again = GlobalHotkey::grab({});
  ASSERT_NE(again, nullptr);
  xdotool({"key", "ctrl+shift+r"});
  EXPECT_EQ(wait_events(*again, 2).size(), 2u);
}

TEST(Hotkey, ApplyFollowsTheSwitch) {
  testenv::Display display;
  ASSERT_TRUE(display.ok());
  std::unique_ptr<GlobalHotkey> registration;
  apply_hotkey(registration, false, {});
  EXPECT_EQ(registration, nullptr);
  apply_hotkey(registration, true, {});
  ASSERT_NE(registration, nullptr);
  // Again: the old grab goes first, or the new one would fail.
  apply_hotkey(registration, true, {});
  ASSERT_NE(registration, nullptr);
  xdotool({"key", "ctrl+shift+r"});
  auto events = wait_events(*registration, 2);
  EXPECT_TRUE(hotkey_pressed(events));
  // A press counts only with this hotkey's id: here one event has the right id but is a release,
  // the other is a press with id 7.
  EXPECT_FALSE(hotkey_pressed({{hotkey_id, HotkeyState::Released}, {7, HotkeyState::Pressed}}));
  apply_hotkey(registration, false, {});
  EXPECT_EQ(registration, nullptr);
}

TEST(Hotkey, NoDisplayMeansNoHotkey) {
  testenv::ScopedEnv unset("DISPLAY", std::nullopt);
  EXPECT_EQ(GlobalHotkey::grab({}), nullptr);
  testenv::ScopedEnv nobody("DISPLAY", ":987");
  EXPECT_EQ(GlobalHotkey::grab({}), nullptr);
}

} // namespace
