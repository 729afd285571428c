// The mouse and keyboard during a recording: XInput2 raw events on the root
// window, the pointer and cursor shape polled about every 16 ms, all logged
// as events relative to the capture origin.
#pragma once

#include "model/events.h"
#include "model/recording.h"
#include "platform/capture/cursor_img.h"
#include "platform/capture/recorder_state.h"

#include <array>
#include <atomic>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavlio::platform {

// The label of a key (an X keysym): "Backspace", "Enter", "F5"…; none for
// keys shown as plain typing.
std::optional<std::string> key_name(uint64_t keysym);
// "Ctrl+", "Alt+", "Shift+", "Win+" as held, then the key.
std::string key_combo(bool ctrl, bool alt, bool shift, bool win, std::string_view key);

enum class KeyRole { Plain, Shift, Ctrl, Alt, Win, OtherModifier };
KeyRole key_role(uint64_t keysym);

// The log of one recording's input, fed by the input thread (and by tests
// directly). Positions are already relative to the capture origin.
class InputLog {
public:
  // Starts with a Move at t = 0 at the pointer's position.
  InputLog(int32_t x, int32_t y);

  // A key already held when the recording starts logs nothing until it is
  // released and pressed again.
  void mark_held(uint32_t keycode, uint64_t keysym);
  // Logs Pause or Resume when the flag differs from the last one seen.
  void pause_flag(int64_t t, bool paused);
  // Raw motion: at most one Move per 4 ms, none without a change.
  void motion(int64_t t, int32_t x, int32_t y, bool paused);
  // A button press or release, after a Move when the pointer moved.
  void button(int64_t t, int32_t x, int32_t y, MouseButton b, bool down, bool paused);
  // A key press or release (auto-repeat and modifiers alone log nothing).
  void key(int64_t t, uint32_t keycode, uint64_t keysym, bool down, bool paused);
  // The polled pointer and shape (not called while paused).
  void poll_position(int64_t t, int32_t x, int32_t y);
  void poll_shape(int64_t t, const PointerShape& shape);

  std::vector<Event> events;

private:
  bool held(KeyRole role) const;
  std::array<bool, 256> key_down_{};
  std::array<KeyRole, 256> key_roles_{};
  int32_t last_x_ = 0, last_y_ = 0;
  int64_t last_move_t_ = 0;
  std::optional<PointerShape> last_shape_;
  bool last_pause_ = false;
};

struct InputCapture {
  std::vector<Event> events; // sorted by time
  std::vector<CursorImage> cursors;
};

// The input thread's body: runs until `state.stop`, writing the events into
// `events_path` about once a second as it goes. Never fails; without an X
// connection it logs a warning and gives the first Move only.
InputCapture record_input(const std::filesystem::path& events_path,
                          std::shared_ptr<std::atomic<uint64_t>> origin,
                          std::shared_ptr<RecorderState> state);

} // namespace tavlio::platform
