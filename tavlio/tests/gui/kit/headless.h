// A toolkit context without a window: fonts built, input set by hand
// through the toolkit's input fields, one window covering the display.
#pragma once

#include "gui/kit/kit.h"
#include "gui/kit/style.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <functional>

namespace tavlio::gui::testing {

// Key indexes of the fake keyboard.
enum Key { kTab = 1, kLeft, kRight, kUp, kDown, kSpace, kEnter, kEscape };

ImTextureID fake_texture(const uint8_t*, uint32_t, uint32_t);

class Headless {
public:
  explicit Headless(Lang lang = Lang::En, float width = 800, float height = 600);
  ~Headless();
  Headless(const Headless&) = delete;
  Headless& operator=(const Headless&) = delete;

  // One frame: `draw` runs inside the full-display window.
  void frame(const std::function<void()>& draw);
  void mouse(ImVec2 at, bool down) {
    io().MousePos = at;
    io().MouseDown[0] = down;
  }
  // Holds the keys down for one frame, then lets them go.
  void keys(std::initializer_list<Key> keys, const std::function<void()>& draw);
  ImGuiIO& io() { return context_->IO; }
  ImGuiContext* context() const { return context_; }
  tavlio::gui::IconCache& icons() { return icons_; }
  int uploads() const { return uploads_; }

private:
  ImGuiContext* context_;
  tavlio::gui::IconCache icons_;
  int uploads_ = 0;
};

} // namespace tavlio::gui::testing
