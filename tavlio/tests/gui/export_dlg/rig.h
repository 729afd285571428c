// A dialog drawn in a window-less toolkit context, with the places of its
// buttons worked out from the layout, and fake desktop programs.
#pragma once

#include "../kit/headless.h"
#include "gui/export_dlg/export_dlg.h"
#include "i18n/i18n.h"
#include "testenv.h"

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

namespace tavlio::gui::testing {

namespace fs = std::filesystem;

// Fake programs on a PATH of their own (with the few tools they use), and no
// session bus, so no portal or file manager answers.
struct FakeDesktop {
  testenv::TempDir dir;
  testenv::ScopedEnv path{"PATH", make_path(dir.path())};
  testenv::ScopedEnv bus{"DBUS_SESSION_BUS_ADDRESS", "unix:path=" + (dir.path() / "no-bus").string()};
  fs::path bin() const { return dir.path() / "bin"; }
  void write(const std::string& name, const std::string& body) {
    testenv::write_fake_program(bin(), name, body);
  }
  std::vector<std::vector<std::string>> calls(const std::string& name) const {
    return testenv::fake_program_calls(bin(), name);
  }
  static std::string make_path(const fs::path& dir) {
    fs::create_directories(dir / "tools");
    for (const char* tool : {"sleep", "cat", "mkdir"})
      fs::create_symlink(fs::path("/bin") / tool, dir / "tools" / tool);
    return (dir / "bin").string() + ":" + (dir / "tools").string();
  }
};

inline float label_width(std::string_view text) {
  return layout_text(text, {FontFamily::SansMedium, 12}).extent.x + 20;
}

struct DialogRig {
  testenv::TempDir dir;
  testenv::ScopedEnv config{"TAVLIO_CONFIG_DIR", (dir / "config").string()};
  testenv::ScopedEnv no_display{"DISPLAY", std::nullopt};
  Headless ui{Lang::En, 900, 760};
  Settings settings;
  std::shared_ptr<const Recording> recording;
  Edit edit;
  ExportThreads threads;
  ExportDialog dialog{threads};
  ImVec2 origin, end;
  bool closed = false;

  DialogRig() {
    set_current_language(Lang::En);
    Recording r;
    r.dir = dir / "Demo.tavlio";
    r.meta.width = 1920;
    r.meta.height = 1080;
    r.meta.duration_us = 10'000'000;
    recording = std::make_shared<const Recording>(std::move(r));
    edit.aspect = Aspect::Source;
  }

  std::function<void()> draw() {
    return [this] {
      origin = ImGui::GetCursorScreenPos();
      closed = show_export_dialog(dialog, settings, recording, edit, ui.icons(), dark_palette()) || closed;
      end = ImGui::GetItemRectMax();
    };
  }
  void frame() { ui.frame(draw()); }
  void key(Key k) { ui.keys({k}, draw()); }
  // Moves there, presses and lets go: one click.
  void click(ImVec2 at) {
    ui.mouse(at, false);
    frame();
    ui.mouse(at, true);
    frame();
    ui.mouse(at, false);
    frame();
    ui.mouse({-100, -100}, false);
    frame();
  }

  template <typename S> bool is() const { return std::holds_alternative<S>(dialog.stage); }

  // Frames until the stage is no longer `S` (or 60 s pass).
  template <typename S> void frames_while() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (is<S>() && std::chrono::steady_clock::now() < deadline) {
      frame();
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }

  // Where the buttons are: the rows of each stage end 20 points above the
  // bottom, the right edge 20 (24 for Exporting) inside the window.
  float bottom_row_y() const { return end.y - 20 - 14; }
  ImVec2 export_button() const { return {origin.x + 440 - 20 - 8, bottom_row_y()}; }
  ImVec2 cancel_button() const {
    const float export_w = label_width(tr("Export")) + 24;
    return {origin.x + 440 - 20 - export_w - 8 - 8, bottom_row_y()};
  }
  ImVec2 output_box() const { return {origin.x + 40, end.y - 20 - 28 - 16 - 4 - 8}; }
  ImVec2 card(int index) const { return {origin.x + 20 + 98 + float(index) * 204, origin.y + 86}; }
  ImVec2 exporting_cancel() const { return {origin.x + 440 - 24 - 8, end.y - 20 - 14}; }
  ImVec2 try_again() const { return {origin.x + 440 - 20 - 8, bottom_row_y()}; }
  ImVec2 choose_folder() const {
    return {origin.x + 440 - 20 - (label_width(tr("Try again")) + 22) - 8 - 8, bottom_row_y()};
  }
  float action_width() const { return (400 - 16) / 3.3f; }
  ImVec2 copy_file() const { return {origin.x + 20 + 8, bottom_row_y()}; }
  ImVec2 done_close() const { return {origin.x + 20 + action_width() + 8 + 8, bottom_row_y()}; }
  ImVec2 show_in_folder() const { return {origin.x + 440 - 20 - 8, bottom_row_y()}; }
};

// A stage that the test drives in place of an export thread.
inline export_stage::Exporting fake_exporting(const fs::path& out) {
  export_stage::Exporting s;
  s.outcome = std::make_shared<ExportOutcomeChannel>(1);
  s.out = out;
  s.label = "1920 × 1080 · 60 fps";
  s.started = std::chrono::steady_clock::now();
  s.progress = std::make_shared<std::atomic<float>>(0.0f);
  s.cancel = std::make_shared<std::atomic<bool>>(false);
  s.ended = std::make_shared<std::atomic<bool>>(false);
  return s;
}

} // namespace tavlio::gui::testing
