// Drives the inspector's host in a toolkit context without a window: an
// editor over an in-memory recording, frames drawn at the side panel's
// width, and the controls found by where the pointer hovers one.
#pragma once

#include "../kit/headless.h"
#include "gui/editor/editor.h"
#include "gui/editor/editor_panels.h"
#include "gui/inspector/inspector.h"
#include "gui/kit/style.h"

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <vector>

namespace tavlio::gui::testing {

// A control the scan found: one point on it and its identity.
struct Found {
  ImGuiID id = 0;
  ImVec2 at;
};

struct Bench {
  Headless ui{Lang::En, 300, 2400};
  std::unique_ptr<Editor> editor = std::make_unique<Editor>();
  const Palette* palette = &dark_palette();
  std::vector<EditorAction> actions; // every action the host returned

  // 10 s, 1920 x 1080, a microphone and a computer-sound track, a camera.
  static std::shared_ptr<Recording> recording(bool camera = true, bool mic = true, bool system = true) {
    auto r = std::make_shared<Recording>();
    r->meta.width = 1920;
    r->meta.height = 1080;
    r->meta.fps = 30;
    r->meta.duration_us = 10'000'000;
    if (mic) r->meta.audio.push_back({"mic.wav", 48000, 1, 480000});
    if (system) r->meta.audio.push_back({"system.wav", 48000, 2, 480000});
    if (camera) r->meta.webcam = WebcamTrack{"webcam.mp4", 640, 480};
    return r;
  }
  explicit Bench(std::shared_ptr<Recording> rec = recording()) { editor->recording = std::move(rec); }

  void frame() {
    ui.frame([&] {
      if (auto a = editor_inspector_host(*editor, ui.icons(), *palette)) actions.push_back(std::move(*a));
    });
  }
  // The controls from top to bottom (then left to right), found by hovering
  // a grid of points.
  std::vector<Found> scan() { return scan(2, 2400, {30.0f, 60.0f, 100.0f, 150.0f, 200.0f, 245.0f, 255.0f}); }
  // Finer, between two heights.
  std::vector<Found> scan(float top, float bottom, float x_step) {
    std::vector<float> xs;
    for (float x = 20; x < 280; x += x_step)
      xs.push_back(x);
    return scan(top, bottom, xs);
  }
  std::vector<Found> scan(float top, float bottom, const std::vector<float>& xs) {
    std::vector<Found> found;
    std::map<ImGuiID, size_t> seen;
    for (float y = top; y < bottom; y += 3)
      for (float x : xs) {
        ui.mouse({x, y}, false);
        frame();
        const ImGuiID id = ui.context()->HoveredId;
        if (id && !seen.count(id)) {
          seen[id] = found.size();
          found.push_back({id, {x, y + 1}});
        }
      }
    ui.mouse({-100, -100}, false);
    frame();
    actions.clear();
    return found;
  }
  void click(ImVec2 at) {
    ui.mouse(at, false);
    frame();
    ui.mouse(at, true);
    frame();
    ui.mouse(at, false);
    frame();
  }
  // Presses at `from`, moves to `to` in `steps` frames, lets go.
  void drag(ImVec2 from, ImVec2 to, int steps = 5) {
    ui.mouse(from, false);
    frame();
    ui.mouse(from, true);
    frame();
    for (int i = 1; i <= steps; ++i) {
      const float f = float(i) / float(steps);
      ui.mouse(from + (to - from) * f, true);
      frame();
    }
    ui.mouse(to, false);
    frame();
  }
};

} // namespace tavlio::gui::testing
