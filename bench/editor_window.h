// A bare GLFW window with the toolkit and the program's style on it, for
// the benchmarks that draw the editor: `frame` runs one whole frame,
// finished on the GPU, and gives its milliseconds.
#pragma once

#include "gui/editor/editor.h"
#include "gui/kit/style.h"

#include <epoxy/gl.h>

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include <cfloat>
#include <chrono>
#include <memory>

namespace bench {

using tavlio::gui::EditorContext;

inline constexpr int kWidth = 1280, kHeight = 800;

inline double ms_since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

class Window {
public:
  Window() {
    glfwInit();
    glfwWindowHint(GLFW_CONTEXT_CREATION_API, GLFW_EGL_CONTEXT_API);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    window_ = glfwCreateWindow(kWidth, kHeight, "bench", nullptr, nullptr);
    // A failed creation leaves every member at its null default, which is what ok() reports; check
    // it before calling frame() or context().
    if (!window_) return;
    glfwMakeContextCurrent(window_);
    // With interval 0 the buffer swap does not wait for the display's refresh; otherwise a 3 ms
    // frame could read as about 16.7 ms at 60 Hz.
    glfwSwapInterval(0);
    context_ = ImGui::CreateContext();
    // A null name stops ImGui from loading or saving window layout, so one run cannot change the
    // next.
    ImGui::GetIO().IniFilename = nullptr;
    ImGui_ImplGlfw_InitForOpenGL(window_, false);
    ImGui_ImplOpenGL3_Init("#version 330");
    icons_ = std::make_unique<tavlio::gui::IconCache>();
    palette_ = &tavlio::gui::apply_style(context_, tavlio::Settings{}, false);
    ImGui_ImplOpenGL3_CreateFontsTexture();
  }
  ~Window() {
    if (!window_) return;
    // Left to the member's own destructor, the icons would go only after this body, when the
    // window and its GL context no longer exist.
    icons_.reset();
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    tavlio::gui::forget_fonts(context_);
    ImGui::DestroyContext(context_);
    glfwDestroyWindow(window_);
    glfwTerminate();
  }
  bool ok() const { return window_ != nullptr; }

  // One whole frame, finished on the GPU; milliseconds.
  template <typename F> double frame(F&& draw) {
    const auto start = std::chrono::steady_clock::now();
    // Runs before the frame begins and inside the timed span, so a font rebuild counts towards
    // that frame's milliseconds.
    if (tavlio::gui::refresh_fonts()) {
      ImGui_ImplOpenGL3_DestroyFontsTexture();
      ImGui_ImplOpenGL3_CreateFontsTexture();
    }
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGuiIO& io = ImGui::GetIO();
    // The GLFW backend's NewFrame has just set size and scale from the real window, so these fixed
    // values must follow it and precede ImGui::NewFrame, which reads them.
    io.DisplaySize = {float(kWidth), float(kHeight)};
    io.DisplayFramebufferScale = {1, 1};
    io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
    ImGui::NewFrame();
    draw();
    ImGui::Render();
    glViewport(0, 0, kWidth, kHeight);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(window_);
    // Blocks until the GPU has completed the commands; without it the time could cover little more
    // than submitting them.
    glFinish();
    return ms_since(start);
  }

  // The pointers are borrowed: the icon cache belongs to this Window, so the returned context must
  // not outlive it.
  EditorContext context() {
    EditorContext c;
    c.palette = palette_;
    c.icons = icons_.get();
    c.gpu = true;
    return c;
  }

private:
  GLFWwindow* window_ = nullptr;
  ImGuiContext* context_ = nullptr;
  std::unique_ptr<tavlio::gui::IconCache> icons_;
  const tavlio::gui::Palette* palette_ = nullptr;
};

} // namespace bench
