/*
 * Draws toolkit frames into a real OpenGL window and reads the pixels back, so that tests can
 * compare colours instead of draw commands. The constructor makes the window, its GL context and
 * the toolkit's context; style() then sets language, palette and fonts, and draw() runs the frames
 * and hands back the last one. The font atlas in memory and its texture on the GPU are separate
 * things, so a rebuild of the first is followed by reupload(). If no window could be made, window_
 * stays null and the rest is left unset, so check ok() before drawing.
 */
#include "picture_rig.h"

#include "libraries.h"

#include <epoxy/gl.h>

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <fstream>

namespace tavlio::gui::testing {

Pixel over(Rgba c, Rgba background) {
  // The colour is premultiplied, so it is added whole and only the background is scaled. A channel
  // of 18 at alpha 41 over 100 gives 18 + 100 * 214 / 255 = 101; the division drops the fraction.
  auto mix = [&](int s, int d) { return s + d * (255 - c.a) / 255; };
  return {mix(c.r, background.r), mix(c.g, background.g), mix(c.b, background.b)};
}

Pixel at(const brennik_core::Image& image, float x, float y) {
  // Fractions of x and y are cut off: (2.9, 1) in a picture 100 wide starts at byte (100 + 2) * 4
  // = 408. The point must lie inside the picture.
  const uint8_t* p = &image.rgba[(size_t(y) * image.width + size_t(x)) * 4];
  return {p[0], p[1], p[2]};
}

void expect_near(Pixel got, Pixel want, int tolerance, const std::string& where) {
  EXPECT_NEAR(got.r, want.r, tolerance) << where;
  EXPECT_NEAR(got.g, want.g, tolerance) << where;
  EXPECT_NEAR(got.b, want.b, tolerance) << where;
}

void save_png(const brennik_core::Image& image, const std::filesystem::path& folder,
              const std::string& name) {
  std::filesystem::create_directories(folder);
  auto png = brennik_core::encode_png(image);
  // A failed assertion returns from this function alone; the calling test is marked failed but
  // runs on.
  ASSERT_TRUE(png);
  std::ofstream(folder / name, std::ios::binary).write(png->data(), std::streamsize(png->size()));
}

void whole_window(const char* name, const std::function<void()>& body, ImGuiWindowFlags extra, bool padded) {
  ImGui::SetNextWindowPos({0, 0});
  ImGui::SetNextWindowSize(ImGui::GetIO().DisplaySize);
  // Begin() reads the padding, so it is popped right after and windows opened inside `body` keep
  // the normal one.
  if (!padded) ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  ImGui::Begin(name, nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings | extra);
  if (!padded) ImGui::PopStyleVar();
  body();
  ImGui::End();
}

PictureRig::PictureRig(int width, int height, const char* title) : width_(width), height_(height) {
  glfwInit();
  glfwWindowHint(GLFW_CONTEXT_CREATION_API, GLFW_EGL_CONTEXT_API);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  window_ = glfwCreateWindow(width, height, title, nullptr, nullptr);
  if (!window_) return;
  glfwMakeContextCurrent(window_);
  // This window's driver, kept as the program's own windows keep theirs, so
  // that its leaks under LeakSanitizer still name it.
  base::keep_loaded_libraries();
  context_ = ImGui::CreateContext();
  // No ini file: window layout is neither loaded nor saved, so one run cannot change the next.
  ImGui::GetIO().IniFilename = nullptr;
  // False installs no GLFW callbacks, which leaves the input to what draw() writes.
  ImGui_ImplGlfw_InitForOpenGL(window_, false);
  ImGui_ImplOpenGL3_Init("#version 330");
  icons_ = std::make_unique<IconCache>();
}

PictureRig::~PictureRig() {
  if (!window_) return;
  // The icons' textures go while their context is still there.
  icons_.reset();
  // The renderer frees GL objects, so it shuts down before the window and its GL context go.
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  forget_fonts(context_);
  ImGui::DestroyContext(context_);
  glfwDestroyWindow(window_);
  glfwTerminate();
}

const Palette& PictureRig::style(Lang lang, Theme theme, bool all_fonts) {
  set_current_language(lang);
  Settings settings;
  settings.lang = lang;
  settings.theme = theme;
  bool rebuilt = false;
  const Palette& p = apply_style(context_, settings, all_fonts, &rebuilt);
  if (rebuilt) reupload();
  return p;
}

brennik_core::Image PictureRig::draw(int frames, const std::function<void(int)>& contents,
                                     const std::function<void(int, ImGuiIO&)>& input, Rgba clear) {
  brennik_core::Image shot{uint32_t(width_), uint32_t(height_),
                           std::vector<uint8_t>(size_t(width_) * height_ * 4)};
  const ImVec4 fill = to_imvec4(clear);
  for (int i = 0; i < frames; ++i) {
    // Fonts may be rebuilt only between frames, as the toolkit locks the atlas once NewFrame() has
    // run.
    if (refresh_fonts()) reupload();
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGuiIO& io = ImGui::GetIO();
    // The GLFW backend has just filled in the real window's state. Overwriting it here, before
    // ImGui::NewFrame(), keeps size, scale and pointer the same on any display.
    io.DisplaySize = {float(width_), float(height_)};
    io.DisplayFramebufferScale = {1, 1};
    io.MousePos = ImVec2(-FLT_MAX, -FLT_MAX);
    std::fill(std::begin(io.MouseDown), std::end(io.MouseDown), false);
    std::fill(std::begin(io.KeysDown), std::end(io.KeysDown), false);
    if (input) input(i, io);
    ImGui::NewFrame();
    contents(i);
    ImGui::Render();
    glViewport(0, 0, width_, height_);
    glClearColor(fill.x, fill.y, fill.z, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    // Read before the swap, after which the back buffer's contents are undefined.
    glReadPixels(0, 0, width_, height_, GL_RGBA, GL_UNSIGNED_BYTE, shot.rgba.data());
    glfwSwapBuffers(window_);
  }
  // GL rows run bottom up.
  const size_t row = size_t(width_) * 4;
  std::vector<uint8_t> tmp(row);
  // Swaps rows from both ends inwards. With five rows, 0 and 4 then 1 and 3 change places, and the
  // middle one stays.
  for (int y = 0; y < height_ / 2; ++y) {
    uint8_t* a = &shot.rgba[size_t(y) * row];
    uint8_t* b = &shot.rgba[size_t(height_ - 1 - y) * row];
    std::copy(a, a + row, tmp.data());
    std::copy(b, b + row, a);
    std::copy(tmp.data(), tmp.data() + row, b);
  }
  return shot;
}

void PictureRig::reupload() {
  ImGui_ImplOpenGL3_DestroyFontsTexture();
  ImGui_ImplOpenGL3_CreateFontsTexture();
}

} // namespace tavlio::gui::testing
