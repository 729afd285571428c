// The global shortcut Ctrl+Shift+R: a passive key grab on the root window,
// held on a connection of its own and read by a small thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

namespace tavlio::platform {

// The id every registration and event carries: the modifier bits of Control
// and Shift (0x208) shifted left by 16, ORed with the key code of R (0x24).
constexpr uint32_t hotkey_id = 0x2080024;

enum class HotkeyState { Pressed, Released };

struct HotkeyEvent {
  uint32_t id = hotkey_id;
  HotkeyState state = HotkeyState::Pressed;
};

class GlobalHotkey {
public:
  // Grabs Ctrl+Shift+R (with and without Caps Lock and Num Lock) on
  // $DISPLAY's root window. Nothing when there is no display or another
  // client holds the combination; the caller then simply has no hotkey.
  // `wake` is called on the reading thread after each queued event.
  static std::unique_ptr<GlobalHotkey> grab(std::function<void()> wake);

  // Releases the grab, stops the thread and joins it.
  ~GlobalHotkey();
  GlobalHotkey(const GlobalHotkey&) = delete;
  GlobalHotkey& operator=(const GlobalHotkey&) = delete;

  // Every event since the last call, oldest first. A held key gives one
  // press however long the keyboard repeats it.
  std::vector<HotkeyEvent> take_events();

private:
  struct State;
  explicit GlobalHotkey(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

// Keeps the registration in step with the settings' switch: any earlier
// one is released first, then with `enabled` the shortcut is grabbed again
// (the slot stays empty when that fails).
void apply_hotkey(std::unique_ptr<GlobalHotkey>& registration, bool enabled, std::function<void()> wake);

// Whether a frame's events hold a press of the shortcut.
bool hotkey_pressed(const std::vector<HotkeyEvent>& events);

} // namespace tavlio::platform
