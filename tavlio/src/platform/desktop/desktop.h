// Monitors and recordable windows of the X11 desktop. None of these throws:
// a failure, even of an installed monitor source, comes back as a value.
#pragma once

#include "error.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavlio::platform {

struct Monitor {
  std::string name;
  uint32_t index = 0; // the monitor number used everywhere
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  bool primary = false; // exactly when left and top are both 0
};

struct WindowInfo {
  std::string title;
  int32_t left = 0, top = 0, right = 0, bottom = 0; // visible frame, desktop pixels
  uint64_t window = 0;                              // the X11 window id
};

struct Rect {
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  bool operator==(const Rect&) const = default;
};

// Where the monitor list comes from. The X11 source reads XRandR monitors;
// tests install a fake one, since Xvfb shows a single monitor.
class MonitorSource {
public:
  virtual ~MonitorSource() = default;
  virtual base::Result<std::vector<Monitor>> monitors() = 0;
};
std::shared_ptr<MonitorSource> x11_monitor_source();
// Replaces the source every caller below uses; nullptr restores X11.
void set_monitor_source(std::shared_ptr<MonitorSource> source);

// XRRGetMonitors in its order (the whole screen when RandR lists none).
base::Result<std::vector<Monitor>> list_monitors();

// The monitor a desktop rectangle overlaps most (a tie goes to the later
// one) and the overlap in that monitor's pixels: (number, x, y, w, h).
struct MonitorArea {
  uint32_t monitor = 0;
  int32_t x = 0, y = 0, width = 0, height = 0;
  bool operator==(const MonitorArea&) const = default;
};
std::optional<MonitorArea> monitor_for_rect(const std::vector<Monitor>& monitors, Rect rect);
std::optional<MonitorArea> monitor_for_rect(Rect rect);

// Top-level windows worth recording, in the order the window manager lists
// them (_NET_CLIENT_LIST; without a window manager the mapped children of
// the root, bottom to top). Listed only when viewable, not minimised
// (_NET_WM_STATE_HIDDEN), not skipping the taskbar, of type NORMAL or DIALOG
// (an untyped window counts as NORMAL), on the current desktop or on all of
// them, titled, and with a frame (client plus _NET_FRAME_EXTENTS) of at
// least 80 x 60 pixels.
base::Result<std::vector<WindowInfo>> list_windows();

// The visible frame of a window in desktop pixels; none when it is gone,
// unmapped or minimised. Uses its own connection (for callers without one).
std::optional<Rect> window_frame(uint64_t window);

// A window title as listed: invalid UTF-8 replaced by U+FFFD, cut after
// `max_title_units` UTF-16 units without splitting a character.
inline constexpr size_t max_title_units = 255;
std::string listed_title(std::string_view raw);

} // namespace tavlio::platform
