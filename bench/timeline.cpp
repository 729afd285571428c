// The timeline's cost per frame on software GL (llvmpipe), beside the same
// frame with an empty edit: building the widget (show_timeline inside its
// panel, the waveform copied out of its slot) and rendering its draw lists
// into a 1280 x 204 framebuffer, for a 1-hour recording with 2,000 captions,
// 500 zooms and the full waveform, fitted and zoomed in to 2000 px/s. The
// goal is under 4 ms of the 16 ms frame; the vertices of each frame are
// printed too.
#include "gui/editor/timeline.h"
#include "gui/editor/editor.h"
#include "gui/editor/editor_panels.h"
#include "gui/kit/style.h"
#include "platform/media/gpu.h"

#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <memory>
#include <vector>

using namespace tavlio;
using namespace tavlio::gui;
using Clock = std::chrono::steady_clock;

namespace {

// Times are in microseconds, so kHour is 3,600,000,000 and needs 64 bits.
constexpr int64_t kSecond = 1'000'000, kHour = 3600 * kSecond;
constexpr int kWidth = 1280, kHeight = 204;

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Both variants get the same recording, waveform and playhead, so a difference between their
// figures comes from the captions, zooms, splits and cuts alone.
std::unique_ptr<Editor> editor_of(bool busy) {
  auto editor = std::make_unique<Editor>();
  auto recording = std::make_shared<Recording>();
  recording->meta.width = 1920;
  recording->meta.height = 1080;
  recording->meta.duration_us = kHour;
  editor->recording = recording;
  Edit& e = editor->edit;
  e.zooms.clear();
  if (busy) {
    // One caption every 1.8 s, each 1.5 s long, fills the hour: the last runs from 3598.2 s to
    // 3599.7 s. The zooms below do the same with 500 steps of 7.2 s.
    for (int i = 0; i < 2000; ++i)
      e.captions.push_back(Caption{{int64_t(i) * 1'800'000, int64_t(i) * 1'800'000 + 1'500'000},
                                   "and this is where we open the settings",
                                   {}});
    for (int i = 0; i < 500; ++i) {
      Zoom z;
      z.span = {int64_t(i) * 7'200'000, int64_t(i) * 7'200'000 + 3'000'000};
      z.automatic = i % 2 == 0;
      e.zooms.push_back(z);
    }
    // Splits fall on minutes 1 to 59, leaving out both ends of the recording.
    for (int i = 1; i < 60; ++i)
      e.splits.push_back(int64_t(i) * 60 * kSecond);
    // Each cut takes the first minute of every three, so 20 of the 60 minutes are cut.
    for (int i = 0; i < 20; ++i)
      e.cuts.push_back({int64_t(i) * 180 * kSecond, int64_t(i) * 180 * kSecond + 60 * kSecond});
  }
  // One peak per 10 ms makes 360,000 for the hour, with values swinging between 0 and 0.6.
  std::vector<float> peaks(size_t(kHour / 10'000));
  for (size_t i = 0; i < peaks.size(); ++i)
    peaks[i] = float(0.3 * (1 + std::sin(double(i) * 0.05)));
  editor->waveform->peaks = std::make_shared<const std::vector<float>>(std::move(peaks));
  editor->playhead = kHour / 2;
  return editor;
}

// The times are medians over the kept frames; the vertex and command counts come from the last
// frame.
struct Figures {
  double build_ms = 0, render_ms = 0;
  int vertices = 0;
  int commands = 0;
};

// Draws the same view frames + 3 times and times building and rendering apart. An empty zoom gives
// the fitted view; bare draws an empty panel in place of the timeline. It needs a current GL
// context, a bound framebuffer and an initialised ImGui backend, and frames must be at least 1 for
// the medians to exist.
Figures measure(Editor& editor, const EditorContext& context, std::optional<float> zoom, int frames,
                bool bare = false) {
  ImGuiIO& io = ImGui::GetIO();
  std::vector<double> build, render;
  int vertices = 0, commands = 0;
  for (int i = 0; i < frames + 3; ++i) {
    // Set again before each frame so that all frames start from the same view.
    editor.timeline.zoom = zoom;
    if (zoom) editor.timeline.view_start = kHour / 2;
    io.DisplaySize = {float(kWidth), float(kHeight)};
    io.DeltaTime = 1.0f / 60;
    // ImGui takes this position as no mouse, which keeps hover effects out of the figures.
    io.MousePos = {-FLT_MAX, -FLT_MAX};
    // The font texture has to match the atlas before the frame starts. Its upload happens before
    // t0, so it is not counted as build time.
    if (refresh_fonts()) {
      ImGui_ImplOpenGL3_DestroyFontsTexture();
      ImGui_ImplOpenGL3_CreateFontsTexture();
    }
    ImGui_ImplOpenGL3_NewFrame();
    const auto t0 = Clock::now();
    ImGui::NewFrame();
    if (bare)
      editor_panel("##bare", ImRect(0, 0, float(kWidth), float(kHeight)), context.palette->timeline_bg,
                   {0, 0, 0, 0}, false, 2, *context.palette, [] {});
    else
      editor_timeline_panel(editor, context, ImRect(0, 0, float(kWidth), float(kHeight)));
    // Render closes the frame and completes the draw data, so it belongs to the build time and
    // must come before GetDrawData.
    ImGui::Render();
    const double b = ms_since(t0);
    const auto t1 = Clock::now();
    glViewport(0, 0, kWidth, kHeight);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    // GL may queue work and return early; waiting here makes the time cover the drawing itself and
    // not just its submission.
    glFinish();
    const double r = ms_since(t1);
    vertices = ImGui::GetDrawData()->TotalVtxCount;
    commands = 0;
    for (int l = 0; l < ImGui::GetDrawData()->CmdListsCount; ++l)
      commands += ImGui::GetDrawData()->CmdLists[l]->CmdBuffer.Size;
    // The first three frames are dropped as warm-up. With 60 kept, the median below is element 30
    // of the sorted times, the upper of the two middle ones.
    if (i >= 3) build.push_back(b), render.push_back(r);
  }
  std::sort(build.begin(), build.end());
  std::sort(render.begin(), render.end());
  return {build[build.size() / 2], render[render.size() / 2], vertices, commands};
}

} // namespace

int main() {
  if (auto ok = platform::make_gpu_current(); !ok) {
    std::fprintf(stderr, "no GL device: %s\n", ok.error().line().c_str());
    return 1;
  }
  // There is no window: frames go to this texture through the framebuffer, which stays bound for
  // all the measurements.
  GLuint texture = 0, fbo = 0;
  glGenTextures(1, &texture);
  glBindTexture(GL_TEXTURE_2D, texture);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, kWidth, kHeight, 0, GL_RGBA, GL_UNSIGNED_BYTE, nullptr);
  glGenFramebuffers(1, &fbo);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, texture, 0);

  ImGuiContext* imgui = ImGui::CreateContext();
  // Without a file name ImGui neither loads nor saves window settings, so runs do not affect each
  // other.
  ImGui::GetIO().IniFilename = nullptr;
  ImGui::GetIO().KeyMap[ImGuiKey_Space] = 1;
  Settings settings;
  settings.theme = Theme::Dark;
  const Palette& palette = apply_style(imgui, settings, false);
  ImGui_ImplOpenGL3_Init("#version 330");
  tavlio::gui::IconCache icons;
  EditorContext context;
  // The context holds plain pointers, so palette and icons must stay alive through the last
  // measure call.
  context.palette = &palette;
  context.icons = &icons;

  auto busy = editor_of(true);
  auto empty = editor_of(false);
  const int frames = 60;
  std::printf("timeline frame, 1 h recording, %dx%d, median of %d frames on %s\n", kWidth, kHeight, frames,
              platform::gpu_description() ? platform::gpu_description()->c_str() : "?");
  // At 2000 px/s the 1280 pixels span 0.64 s, starting at 1800 s. Caption 1000, zoom 250 and cut
  // 10 all begin there and last longer than that, so the close view lies inside all three.
  for (std::optional<float> zoom : {std::optional<float>(), std::optional<float>(2000.0f)}) {
    const Figures ours = measure(*busy, context, zoom, frames);
    const Figures reference = measure(*empty, context, zoom, frames);
    std::printf("%-10s 2000 captions, 500 zooms: build %6.2f ms  render %6.2f ms  total %6.2f ms  %7d "
                "vertices %4d draws"
                "   empty edit: build %6.2f ms  render %6.2f ms  total %6.2f ms  %7d vertices %4d draws\n",
                zoom ? "2000 px/s" : "fitted", ours.build_ms, ours.render_ms, ours.build_ms + ours.render_ms,
                ours.vertices, ours.commands, reference.build_ms, reference.render_ms,
                reference.build_ms + reference.render_ms, reference.vertices, reference.commands);
  }
  const Figures bare = measure(*empty, context, std::nullopt, frames, true);
  std::printf("the panel alone (the renderer's fixed cost): build %.2f ms  render %.2f ms  %d vertices\n",
              bare.build_ms, bare.render_ms, bare.vertices);
  // The backend shuts down while its ImGui context still exists, and the GL objects go last, with
  // the GL context still current.
  ImGui_ImplOpenGL3_Shutdown();
  forget_fonts(imgui);
  ImGui::DestroyContext(imgui);
  glDeleteFramebuffers(1, &fbo);
  glDeleteTextures(1, &texture);
}
