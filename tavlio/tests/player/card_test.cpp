// The job card's row: its Cancel button in a toolkit context without a
// window, and its pixels in a real window (Xvfb, OpenGL through EGL) in
// both palettes and several scripts. The pictures are kept in job-card/ of
// the test folder.
#include "../gui/headless.h"
#include "codec.h"
#include "gui/jobs.h"
#include "gui/kit.h"
#include "gui/style.h"
#include "i18n.h"
#include "testenv.h"

#include <epoxy/gl.h>

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace tavlio::gui {
namespace {

namespace fs = std::filesystem;

// The card row inside a side-panel-wide area; gives the row's rectangle.
ImRect draw_card(std::string_view label, float progress, bool& cancel, IconCache& icons, const Palette& p,
                 float width = 320) {
  // The rectangle returned is in screen coordinates. In the real window these are also picture
  // coordinates, because the host window starts at (0, 0) and the scale is 1.
  ImGui::SetCursorScreenPos({20, 20});
  ImGui::BeginChild("panel", {width, 60});
  job_card(label, progress, cancel, icons, p);
  // Must be read before EndChild, which makes the panel itself the last item. It relies on
  // job_card leaving an item that spans the whole row.
  const ImRect row(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  ImGui::EndChild();
  return row;
}

// The button's expected width: its text plus 16 pixels. Font, size and padding must match what
// job_card draws, since the tests find the button's left edge with this.
float cancel_width() {
  return layout_text(tr("Cancel"), FontId{FontFamily::SansMedium, 11.5f}).extent.x + 16;
}

TEST(JobCard, CancelIsTheButtonAtTheRightEndOfTheRow) {
  set_current_language(Lang::En);
  testing::Headless h;
  const Palette& p = dark_palette();
  bool cancel = false;
  ImRect row;
  auto draw = [&] { row = draw_card("Removing noise…", 0.4f, cancel, h.icons(), p); };
  // The clicks below are placed from row, which is empty until one frame has been drawn.
  h.frame(draw);
  EXPECT_FLOAT_EQ(row.GetHeight(), 24);
  EXPECT_FLOAT_EQ(row.GetWidth(), 320);

  // Hover, press and release each get a frame of their own, because a Dear ImGui button by default
  // acts on the release and only if the press began on it.
  auto click = [&](ImVec2 at) {
    h.mouse(at, false);
    h.frame(draw);
    h.mouse(at, true);
    h.frame(draw);
    h.mouse(at, false);
    h.frame(draw);
  };
  // On the label: nothing.
  click({row.Min.x + 10, row.GetCenter().y});
  EXPECT_FALSE(cancel);
  // Just left of where the button begins: nothing either.
  click({row.Max.x - cancel_width() - 3, row.GetCenter().y});
  EXPECT_FALSE(cancel);
  click({row.Max.x - 4, row.GetCenter().y});
  EXPECT_TRUE(cancel);
}

struct Pixel {
  int r, g, b;
};

// Expects c with its alpha already multiplied in, so only the background is scaled. For c.r = 40,
// alpha 128 and a background of 100 it gives 40 + 100 * 127 / 255 = 89, rounded down.
Pixel over(Rgba c, Rgba background) {
  auto mix = [&](int s, int d) { return s + d * (255 - c.a) / 255; };
  return {mix(c.r, background.r), mix(c.g, background.g), mix(c.b, background.b)};
}

// The sum over three channels: 0 for equal colours, 765 between black and white.
int distance(Pixel a, Pixel b) { return std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b); }

constexpr int kWidth = 400, kHeight = 120;

// Owns the GLFW window, the ImGui context and the icon cache. If the window cannot be made the
// constructor stops early, so check ok() before calling anything else.
class Window {
public:
  Window() {
    glfwInit();
    // Hints apply only to windows created after them. The 3.3 core context matches the "#version
    // 330" given to the renderer below.
    glfwWindowHint(GLFW_CONTEXT_CREATION_API, GLFW_EGL_CONTEXT_API);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    window_ = glfwCreateWindow(kWidth, kHeight, "job card", nullptr, nullptr);
    if (!window_) return;
    glfwMakeContextCurrent(window_);
    context_ = ImGui::CreateContext();
    // Keeps ImGui from loading or saving a layout file, which could carry state from one run to
    // the next.
    ImGui::GetIO().IniFilename = nullptr;
    // With false no GLFW callbacks are installed, so window input events are not passed on to
    // ImGui.
    ImGui_ImplGlfw_InitForOpenGL(window_, false);
    ImGui_ImplOpenGL3_Init("#version 330");
    icons_ = std::make_unique<app::IconCache>();
  }
  ~Window() {
    if (!window_) return;
    // Left to itself this member would be destroyed after the destructor's body, when the window
    // and its OpenGL context are already gone.
    icons_.reset();
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    forget_fonts(context_);
    ImGui::DestroyContext(context_);
    glfwDestroyWindow(window_);
    glfwTerminate();
  }
  bool ok() const { return window_ != nullptr; }

  const Palette& style(Lang lang, Theme theme) {
    set_current_language(lang);
    Settings settings;
    settings.lang = lang;
    settings.theme = theme;
    bool rebuilt = false;
    const Palette& p = apply_style(context_, settings, false, &rebuilt);
    // A rebuilt font atlas makes the texture on the GPU stale: glyphs would be drawn from wrong
    // places.
    if (rebuilt) reupload();
    return p;
  }

  // A few frames (fonts met on the way are baked in between); the last
  // picture read back, rows top-down.
  brennik_core::Image draw(const std::function<void()>& content) {
    brennik_core::Image shot{kWidth, kHeight, std::vector<uint8_t>(size_t(kWidth) * kHeight * 4)};
    for (int i = 0; i < 4; ++i) {
      // Has to happen between frames, as ImGui locks the font atlas from NewFrame until the frame
      // ends.
      if (refresh_fonts()) reupload();
      ImGui_ImplOpenGL3_NewFrame();
      ImGui_ImplGlfw_NewFrame();
      ImGuiIO& io = ImGui::GetIO();
      // Set after the GLFW backend's NewFrame, which writes the window's own size here. Fixed
      // values keep one ImGui unit equal to one pixel of the picture.
      io.DisplaySize = {float(kWidth), float(kHeight)};
      io.DisplayFramebufferScale = {1, 1};
      // ImGui's value for no mouse, so that nothing is drawn in its hovered state.
      io.MousePos = {-FLT_MAX, -FLT_MAX};
      ImGui::NewFrame();
      ImGui::SetNextWindowPos({0, 0});
      ImGui::SetNextWindowSize({float(kWidth), float(kHeight)});
      ImGui::Begin("card", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
      content();
      ImGui::End();
      ImGui::Render();
      glViewport(0, 0, kWidth, kHeight);
      glClearColor(0, 0, 0, 1);
      glClear(GL_COLOR_BUFFER_BIT);
      ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
      glPixelStorei(GL_PACK_ALIGNMENT, 1);
      // Read before the swap, after which the back buffer's content is undefined. Each pass
      // overwrites the last, so the fourth picture is the one kept.
      glReadPixels(0, 0, kWidth, kHeight, GL_RGBA, GL_UNSIGNED_BYTE, shot.rgba.data());
      glfwSwapBuffers(window_);
    }
    std::vector<uint8_t> row(size_t(kWidth) * 4);
    // OpenGL delivers the bottom row first. Row 0 changes places with row 119, and so on up to
    // rows 59 and 60.
    for (int y = 0; y < kHeight / 2; ++y) {
      uint8_t* a = &shot.rgba[size_t(y) * kWidth * 4];
      uint8_t* b = &shot.rgba[size_t(kHeight - 1 - y) * kWidth * 4];
      std::copy(a, a + row.size(), row.data());
      std::copy(b, b + row.size(), a);
      std::copy(row.data(), row.data() + row.size(), b);
    }
    return shot;
  }
  IconCache& icons() { return *icons_; }

private:
  void reupload() {
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    ImGui_ImplOpenGL3_CreateFontsTexture();
  }
  GLFWwindow* window_ = nullptr;
  ImGuiContext* context_ = nullptr;
  std::unique_ptr<app::IconCache> icons_;
};

Pixel at(const brennik_core::Image& image, int x, int y) {
  const uint8_t* p = &image.rgba[(size_t(y) * image.width + size_t(x)) * 4];
  return {p[0], p[1], p[2]};
}

// How far the rectangle's inkiest pixel is from the background (thin
// anti-aliased text seldom reaches its full colour).
int ink(const brennik_core::Image& image, const ImRect& r, Pixel background) {
  // Edges are cut to whole pixels, with right and bottom exclusive. An empty rectangle gives 0,
  // and one reaching outside the picture is not caught.
  int most = 0;
  for (int y = int(r.Min.y); y < int(r.Max.y); ++y)
    for (int x = int(r.Min.x); x < int(r.Max.x); ++x)
      most = std::max(most, distance(at(image, x, y), background));
  return most;
}

TEST(JobCard, TheRowInBothPalettesAndFourLanguages) {
  // Declared before the window so that the display is there for glfwInit and is destroyed only
  // after the window.
  testenv::Display display(800, 600);
  ASSERT_TRUE(display.ok());
  Window window;
  ASSERT_TRUE(window.ok());
  fs::create_directories("job-card");
  struct Case {
    Lang lang;
    Theme theme;
    const char* label;
    float progress;
    const char* name;
  };
  // The progress values take in zero, just under one, and 1.5, which lies past the end.
  for (const Case& c : {Case{Lang::En, Theme::Dark, "Removing noise…", 0.257f, "en-dark.png"},
                        Case{Lang::De, Theme::Light, "Removing noise…", 1.5f, "de-light.png"},
                        Case{Lang::Ko, Theme::Dark, "Listening…", 0.0f, "ko-dark.png"},
                        Case{Lang::Ja, Theme::Light, "Finding your face…", 0.99f, "ja-light.png"}}) {
    // Also sets the current language, so it must come before tr() here and in cancel_width().
    const Palette& p = window.style(c.lang, c.theme);
    const std::string label(tr(c.label));
    bool cancel = false;
    ImRect row;
    const brennik_core::Image shot =
        window.draw([&] { row = draw_card(label, c.progress, cancel, window.icons(), p, 360); });
    auto png = brennik_core::encode_png(shot);
    ASSERT_TRUE(png);
    // Saved before the colour checks, so a case that fails them still leaves its picture.
    std::ofstream(fs::path("job-card") / c.name, std::ios::binary)
        .write(png->data(), std::streamsize(png->size()));

    const Rgba bg = p.window_fill;
    const float label_width = layout_text(label, FontId{FontFamily::SansMedium, 12}).extent.x;
    const ImRect label_box(row.Min, {row.Min.x + label_width, row.Max.y});
    // These boxes rebuild the row's layout: label, one item spacing, percentage, and the button at
    // the right end. A change to fonts or spacing in job_card has to be repeated here.
    const float percent_left = row.Min.x + label_width + ImGui::GetStyle().ItemSpacing.x;
    const float percent_width =
        layout_text(job_percent(c.progress), FontId{FontFamily::Proportional, 11.5f}).extent.x;
    const ImRect percent_box({percent_left, row.Min.y}, {percent_left + percent_width, row.Max.y});
    const ImRect button({row.Max.x - cancel_width(), row.Min.y}, row.Max);
    // For an opaque fill this is the fill itself, as over() then adds nothing of the background.
    const Pixel background = over(bg, bg);
    const int label_ink = ink(shot, label_box, background), percent_ink = ink(shot, percent_box, background);
    EXPECT_GT(label_ink, 150) << c.name << ": the label";
    EXPECT_GT(percent_ink, 60) << c.name << ": the percentage";
    EXPECT_GT(label_ink, percent_ink + 40) << c.name << ": the percentage is muted beside the label";
    EXPECT_GT(ink(shot, button, background), 60) << c.name << ": the button's text";
    // The margins of 2 and 1 pixels keep the soft edges of the neighbouring glyphs out of an area
    // that must match the background exactly.
    EXPECT_EQ(ink(shot, {{percent_box.Max.x + 2, row.Min.y}, {button.Min.x - 1, row.Max.y}}, background), 0)
        << c.name << ": nothing between the percentage and the button";
    EXPECT_EQ(distance(at(shot, int(button.Min.x) + 1, int(button.Min.y) + 1), background), 0)
        << c.name << ": a ghost button has no fill at rest";
  }
}

} // namespace
} // namespace tavlio::gui
