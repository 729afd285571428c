// Where the main window goes when it becomes a normal window again after
// the full-screen area selection or the recorder bar.
#pragma once

#include <optional>
#include <variant>
#include <vector>

namespace tavlio::gui {

struct Size2 {
  float width = 0, height = 0;
  bool operator==(const Size2&) const = default;
};

// The window commands, as the window layer carries them out.
namespace window_command {
struct FullScreen {
  bool on = false;
  bool operator==(const FullScreen&) const = default;
};
enum class Level { Normal, AlwaysOnTop };
struct WindowLevel {
  Level level = Level::Normal;
  bool operator==(const WindowLevel&) const = default;
};
struct Decorations {
  bool on = true;
  bool operator==(const Decorations&) const = default;
};
struct InnerSize {
  Size2 size;
  bool operator==(const InnerSize&) const = default;
};
struct OuterPosition {
  float x = 0, y = 0;
  bool operator==(const OuterPosition&) const = default;
};
struct Focus {
  bool operator==(const Focus&) const = default;
};
} // namespace window_command

using WindowCommand =
    std::variant<window_command::FullScreen, window_command::WindowLevel, window_command::Decorations,
                 window_command::InnerSize, window_command::OuterPosition, window_command::Focus>;

// The size assumed for a monitor the window layer cannot tell.
inline constexpr Size2 fallback_monitor_size{1920, 1080};

// In order: full screen off, normal level, decorations on, the inner size,
// the outer position centring that size on the window's monitor (1920 x
// 1080 when unknown; never left of or above its corner), focus.
std::vector<WindowCommand> restore_main_window(Size2 size, std::optional<Size2> monitor);

} // namespace tavlio::gui
