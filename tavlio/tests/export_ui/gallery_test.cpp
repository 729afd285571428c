// Every stage of the export dialog in a real window (Xvfb, OpenGL through
// EGL) over a stand-in editor, in both palettes and in English, Korean and
// German; the pictures are kept in export_gallery/ of the test folder.
#include "codec.h"
#include "gui/export_dlg.h"
#include "gui/style.h"
#include "i18n.h"
#include "testenv.h"

#include <epoxy/gl.h>

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <fstream>

namespace tavlio::gui {
namespace {

namespace fs = std::filesystem;
using namespace export_stage;

// Used as the window size, ImGui's display size and the size of the picture read back, with a
// framebuffer scale of 1, so one layout unit is one pixel. The sampling positions in the test are
// worked out from kWidth.
constexpr int kWidth = 1000, kHeight = 760;

struct Pixel {
  int r, g, b;
  bool operator==(const Pixel&) const = default;
};

// Colour of `c` laid over an opaque background. The source channels are added without being scaled
// by alpha, so `c` has to be premultiplied. With s = 0, a = 128 and d = 100 the result is 100 *
// 127 / 255 = 49, rounded down; with a = 255 it is `c` itself.
Pixel over(Rgba c, Rgba background) {
  auto mix = [&](int s, int d) { return s + d * (255 - c.a) / 255; };
  return {mix(c.r, background.r), mix(c.g, background.g), mix(c.b, background.b)};
}

// Owns the GLFW window, the ImGui context and the icon cache. A display has to be up before it is
// built. Callers check ok() first, then take a palette from style() and hand it to draw(). GLFW is
// started and shut down here for the whole process, so two of these must not overlap.
class Window {
public:
  // When no window can be made, window_ stays null and the rest is skipped; ok() and the
  // destructor both go by that. The OpenGL context must be current before the ImGui renderer is
  // set up.
  Window() {
    glfwInit();
    glfwWindowHint(GLFW_CONTEXT_CREATION_API, GLFW_EGL_CONTEXT_API);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    window_ = glfwCreateWindow(kWidth, kHeight, "export", nullptr, nullptr);
    if (!window_) return;
    glfwMakeContextCurrent(window_);
    context_ = ImGui::CreateContext();
    // Keeps ImGui from loading or saving window positions in an ini file, which would carry layout
    // from one run to the next.
    ImGui::GetIO().IniFilename = nullptr;
    // With false, ImGui installs no GLFW callbacks, so input events do not reach the dialog
    // through them.
    ImGui_ImplGlfw_InitForOpenGL(window_, false);
    ImGui_ImplOpenGL3_Init("#version 330");
    icons_ = std::make_unique<app::IconCache>();
  }
  ~Window() {
    if (!window_) return;
    // Members are destroyed only after this body ends, when the OpenGL context is already gone, so
    // the cache is dropped by hand first.
    icons_.reset();
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    forget_fonts(context_);
    ImGui::DestroyContext(context_);
    glfwDestroyWindow(window_);
    glfwTerminate();
  }
  bool ok() const { return window_ != nullptr; }

  // The language is set globally as well as in the settings. When the fonts were rebuilt, their
  // texture is uploaded again before anything is drawn with them.
  const Palette& style(Lang lang, Theme theme) {
    set_current_language(lang);
    Settings settings;
    settings.lang = lang;
    settings.theme = theme;
    bool rebuilt = false;
    const Palette& p = apply_style(context_, settings, false, &rebuilt);
    if (rebuilt) reupload();
    return p;
  }

  // Draws the same content `frames` times and returns the last picture, each frame overwriting the
  // one before. ImGui fits a window to its contents using sizes measured in the previous frame, so
  // a single frame may not show the settled layout.
  brennik_core::Image draw(const Palette& p, const std::function<void()>& dialog, int frames = 6) {
    brennik_core::Image shot{kWidth, kHeight, std::vector<uint8_t>(size_t(kWidth) * kHeight * 4)};
    for (int i = 0; i < frames; ++i) {
      // Has to come before NewFrame, because ImGui locks the font atlas while a frame is being
      // built.
      if (refresh_fonts()) reupload();
      ImGui_ImplOpenGL3_NewFrame();
      ImGui_ImplGlfw_NewFrame();
      ImGuiIO& io = ImGui::GetIO();
      // Set after the GLFW backend's NewFrame, which fills in the display size and scale from the
      // real window and would overwrite these.
      io.DisplaySize = {float(kWidth), float(kHeight)};
      io.DisplayFramebufferScale = {1, 1};
      // ImGui reads this position as no mouse at all, so nothing appears hovered.
      io.MousePos = {-FLT_MAX, -FLT_MAX};
      ImGui::NewFrame();
      // A stand-in for the editor below the layer.
      ImGui::SetNextWindowPos({0, 0});
      ImGui::SetNextWindowSize({float(kWidth), float(kHeight)});
      ImGui::Begin("editor", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
      ImDrawList* d = ImGui::GetWindowDrawList();
      d->AddRectFilled({0, 0}, {float(kWidth), float(kHeight)}, to_imu32(p.page_fill));
      // This 52-pixel bar is what the backdrop check samples at (10, 10), so its colour and place
      // are tied to that check.
      d->AddRectFilled({0, 0}, {float(kWidth), 52}, to_imu32(p.control));
      d->AddRectFilled({120, 90}, {880, 520}, to_imu32(p.sunken), 8);
      d->AddRectFilled({0, 556}, {float(kWidth), float(kHeight)}, to_imu32(p.timeline_bg));
      dialog();
      ImGui::End();
      ImGui::Render();
      glViewport(0, 0, kWidth, kHeight);
      glClearColor(0, 0, 0, 1);
      glClear(GL_COLOR_BUFFER_BIT);
      ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
      glPixelStorei(GL_PACK_ALIGNMENT, 1);
      // Read before the swap, since the back buffer's contents are undefined after it.
      glReadPixels(0, 0, kWidth, kHeight, GL_RGBA, GL_UNSIGNED_BYTE, shot.rgba.data());
      glfwSwapBuffers(window_);
    }
    // OpenGL returns the bottom row first, so rows are swapped in pairs, 0 with 759 and so on, to
    // put the top row first.
    std::vector<uint8_t> row(size_t(kWidth) * 4);
    for (int y = 0; y < kHeight / 2; ++y) {
      uint8_t* a = &shot.rgba[size_t(y) * kWidth * 4];
      uint8_t* b = &shot.rgba[size_t(kHeight - 1 - y) * kWidth * 4];
      std::copy(a, a + row.size(), row.data());
      std::copy(b, b + row.size(), a);
      std::copy(row.data(), row.data() + row.size(), b);
    }
    return shot;
  }
  app::IconCache& icons() { return *icons_; }

private:
  void reupload() {
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    ImGui_ImplOpenGL3_CreateFontsTexture();
  }
  GLFWwindow* window_ = nullptr;
  ImGuiContext* context_ = nullptr;
  std::unique_ptr<app::IconCache> icons_;
};

// Alpha is dropped. The position must lie inside the picture: (10, 10) reads from byte (10 * 1000
// + 10) * 4 = 40040.
Pixel at(const brennik_core::Image& image, int x, int y) {
  const uint8_t* p = &image.rgba[(size_t(y) * image.width + size_t(x)) * 4];
  return {p[0], p[1], p[2]};
}

// The folder is relative to the working directory, and a picture of the same name is overwritten.
// A failed ASSERT ends only this function, so the caller's colour checks still run.
void save(const brennik_core::Image& image, const std::string& name) {
  fs::create_directories("export_gallery");
  auto png = brennik_core::encode_png(image);
  ASSERT_TRUE(png);
  std::ofstream("export_gallery/" + name, std::ios::binary).write(png->data(), std::streamsize(png->size()));
}

// The longest run of rows in column x that show `want`.
int longest_run(const brennik_core::Image& image, int x, Pixel want) {
  // Each channel may differ by 2, which absorbs rounding in blending. A mismatch resets the run
  // but not the best, so match, match, miss, match gives 2.
  int best = 0, run = 0;
  for (int y = 0; y < kHeight; ++y) {
    const Pixel got = at(image, x, y);
    const bool same =
        std::abs(got.r - want.r) <= 2 && std::abs(got.g - want.g) <= 2 && std::abs(got.b - want.b) <= 2;
    run = same ? run + 1 : 0;
    best = std::max(best, run);
  }
  return best;
}

// Six pairs of language and theme with six pictures each give 36 files. The stages are set
// directly on the dialog, so no export runs.
TEST(ExportGallery, EveryStageInBothPalettesInThreeLanguages) {
  testenv::Display display(1280, 1024);
  ASSERT_TRUE(display.ok());
  testenv::TempDir dir;
  testenv::ScopedEnv config("TAVLIO_CONFIG_DIR", (dir / "config").string());
  testenv::ScopedEnv home("HOME", dir.path().string());
  Window window;
  ASSERT_TRUE(window.ok());

  Recording r;
  // The recording exists only as these fields and an empty folder. Creating that folder also
  // creates Videos, which the output file below needs.
  r.dir = dir / "Videos" / "Recording 2026-12-16 09.15.00.tavlio";
  r.meta.width = 1920;
  r.meta.height = 1080;
  r.meta.duration_us = 83'400'000;
  fs::create_directories(r.dir);
  auto recording = std::make_shared<const Recording>(r);
  Edit edit;
  const fs::path out = dir / "Videos" / "Recording 2026-12-16 09.15.00.mp4";
  std::ofstream(out).close();
  // Gives the empty file a length without writing any content.
  fs::resize_file(out, 12'345'678);

  struct Case {
    Lang lang;
    Theme theme;
    const char* name;
  };
  for (const Case& c : {Case{Lang::En, Theme::Dark, "en-dark"}, Case{Lang::En, Theme::Light, "en-light"},
                        Case{Lang::Ko, Theme::Dark, "ko-dark"}, Case{Lang::Ko, Theme::Light, "ko-light"},
                        Case{Lang::De, Theme::Light, "de-light"}, Case{Lang::De, Theme::Dark, "de-dark"}}) {
    const Palette& p = window.style(c.lang, c.theme);
    Settings settings;
    // Takes the dialog by reference, so its state carries over from one stage to the next.
    auto shoot = [&](ExportDialog& dialog, const std::string& stage) {
      const auto shot = window.draw(
          p, [&] { (void)export_dialog_layer(dialog, settings, recording, edit, window.icons(), p); });
      save(shot, std::string(c.name) + "-" + stage + ".png");
      const std::string where = std::string(c.name) + " " + stage;
      // The backdrop over the editor's top bar, and the window's fill down
      // its left margin.
      const Pixel backdrop = at(shot, 10, 10), want = over(p.scrim, p.control);
      EXPECT_NEAR(backdrop.r, want.r, 2) << where;
      EXPECT_NEAR(backdrop.g, want.g, 2) << where;
      EXPECT_NEAR(backdrop.b, want.b, 2) << where;
      // Column 500 - 220 + 8 = 288 must show more than 120 unbroken rows of the fill.
      EXPECT_GT(longest_run(shot, kWidth / 2 - 220 + 8, over(p.control, p.control)), 120) << where;
      return shot;
    };
    ExportDialog dialog;
    shoot(dialog, "choosing");
    settings.export_format = ExportFormat::Gif;
    shoot(dialog, "choosing-gif");
    settings.export_format = ExportFormat::Mp4;

    Exporting exporting;
    exporting.outcome = std::make_shared<ExportOutcomeChannel>(1);
    exporting.out = out;
    exporting.label = "1920 × 1080 · 60 fps";
    exporting.started = std::chrono::steady_clock::now() - std::chrono::seconds(12);
    // With no worker behind it, the progress stays at 0.42 through all the frames drawn.
    exporting.progress = std::make_shared<std::atomic<float>>(0.42f);
    exporting.cancel = std::make_shared<std::atomic<bool>>(false);
    exporting.ended = std::make_shared<std::atomic<bool>>(false);
    dialog.stage = exporting;
    const auto progress = shoot(dialog, "exporting");
    // The bar: accent from its left end to 42 %, the track beyond.
    bool accent_seen = false;
    // Looks down column 500 - 220 + 24 + 40 = 344 for the accent colour, so the bar's height on
    // screen does not matter. Unlike the other checks, the match is exact.
    for (int y = 0; y < kHeight && !accent_seen; ++y)
      accent_seen = at(progress, kWidth / 2 - 220 + 24 + 40, y) == over(p.accent, p.control);
    EXPECT_TRUE(accent_seen) << c.name << ": the progress fill";

    dialog.stage = Done{out};
    shoot(dialog, "done");
    dialog.copied = true;
    shoot(dialog, "done-copied");
    // Reset so that the failed stage is not drawn with the copied state.
    dialog.copied = false;
    dialog.stage = Failed{"open output: Permission denied (os error 13)\nsecond line"};
    shoot(dialog, "failed");
  }
}

} // namespace
} // namespace tavlio::gui
