// Small helpers of the session screens' headless tests.
#pragma once

#include "../kit/headless.h"
#include "platform/desktop/desktop.h"

#include <functional>
#include <memory>
#include <vector>

namespace tavlio::gui::testing {

// Presses and releases the primary button at a point, drawing a frame at
// each step; gives whether `draw` reported true in any of them.
inline bool click(Headless& h, ImVec2 at, const std::function<bool()>& draw) {
  bool seen = false;
  auto frame = [&] { h.frame([&] { seen = draw() || seen; }); };
  h.mouse(at, false);
  frame();
  h.mouse(at, true);
  frame();
  h.mouse(at, false);
  frame();
  return seen;
}

// Holds the keys down for one frame, then lets them go for another.
inline void press(Headless& h, const std::vector<Key>& keys, const std::function<void()>& draw) {
  for (Key k : keys)
    h.io().KeysDown[k] = true;
  h.frame(draw);
  for (Key k : keys)
    h.io().KeysDown[k] = false;
  h.frame(draw);
}

// One 1920 x 1080 monitor (or the given ones) instead of the X server's.
class FakeMonitors : public platform::MonitorSource {
public:
  explicit FakeMonitors(std::vector<platform::Monitor> list = {{"TEST-1", 0, 0, 0, 1920, 1080, true}})
      : list_(std::move(list)) {}
  base::Result<std::vector<platform::Monitor>> monitors() override { return list_; }

private:
  std::vector<platform::Monitor> list_;
};

struct InstallMonitors {
  explicit InstallMonitors(std::vector<platform::Monitor> list = {{"TEST-1", 0, 0, 0, 1920, 1080, true}}) {
    platform::set_monitor_source(std::make_shared<FakeMonitors>(std::move(list)));
  }
  ~InstallMonitors() { platform::set_monitor_source(nullptr); }
};

} // namespace tavlio::gui::testing
