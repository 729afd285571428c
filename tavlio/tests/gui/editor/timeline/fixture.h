// An editor over a recording that exists only in memory (no folder, no
// player), and the frames that drive its panels from the headless toolkit.
#pragma once

#include "../../kit/headless.h"
#include "gui/editor/editor.h"
#include "gui/editor/editor_panels.h"

#include <functional>
#include <memory>

namespace tavlio::gui::testing {

inline constexpr int64_t kSecond = 1'000'000;

inline std::unique_ptr<Editor> memory_editor(int64_t duration = 10 * kSecond) {
  auto editor = std::make_unique<Editor>();
  auto recording = std::make_shared<Recording>();
  recording->dir = "/nowhere/Demo 2026-12-16 09.12.44.tavlio";
  recording->meta.width = 1920;
  recording->meta.height = 1080;
  recording->meta.duration_us = duration;
  editor->recording = recording;
  editor->edit.auto_zoom = false;
  return editor;
}

// A toolkit frame whose draw lists may pass 65,535 vertices, as the OpenGL
// backend allows.
class PanelFrames {
public:
  explicit PanelFrames(Lang lang = Lang::En, float width = 1064, float height = 600)
      : ui_(lang, width, height) {
    ui_.io().BackendFlags |= ImGuiBackendFlags_RendererHasVtxOffset;
    context_.palette = &dark_palette();
    context_.icons = &ui_.icons();
    context_.repaint = [this](std::chrono::milliseconds ms) { repaints_.push_back(ms); };
  }
  Headless& ui() { return ui_; }
  EditorContext& context() { return context_; }
  std::vector<std::chrono::milliseconds>& repaints() { return repaints_; }
  // The timeline panel along the bottom 204 points.
  ImRect timeline_rect() const {
    const ImVec2 size = ui_.context()->IO.DisplaySize;
    return ImRect(0, size.y - 204, size.x, size.y);
  }
  // One toolkit frame inside a window over the whole display.
  void frame(const std::function<void()>& draw) {
    ImGui::SetCurrentContext(ui_.context());
    if (refresh_fonts()) {
      unsigned char* pixels = nullptr;
      int w = 0, h = 0;
      ui_.io().Fonts->GetTexDataAsAlpha8(&pixels, &w, &h);
    }
    ImGui::NewFrame();
    // The screen's window, as the application gives every screen.
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize(ui_.io().DisplaySize);
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
    ImGui::Begin("##screen", nullptr,
                 ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground |
                     ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoBringToFrontOnFocus |
                     ImGuiWindowFlags_NoMove);
    ImGui::PopStyleVar();
    draw();
    ImGui::End();
    ImGui::Render();
  }
  void timeline(Editor& editor) {
    frame([&] { editor_timeline_panel(editor, context_, timeline_rect()); });
  }
  // The pointer at `at` (down or up) for one timeline frame.
  void timeline_at(Editor& editor, ImVec2 at, bool down) {
    ui_.mouse(at, down);
    timeline(editor);
  }

private:
  Headless ui_;
  EditorContext context_;
  std::vector<std::chrono::milliseconds> repaints_;
};

} // namespace tavlio::gui::testing
