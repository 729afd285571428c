// Real pixels for drawing tests: a GLFW window with an OpenGL 3.3 context
// through EGL on the test's Xvfb display, the toolkit drawn into it and the
// picture read back, plus the pixel checks and PNG saving the tests share.
#pragma once

#include "codec.h"
#include "gui/kit/kit.h"
#include "gui/kit/style.h"
#include "i18n/i18n.h"

#include <imgui.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <string>

struct GLFWwindow;

namespace tavlio::gui::testing {

struct Pixel {
  int r, g, b;
  bool operator==(const Pixel&) const = default;
};

// The colour a premultiplied colour gives over an opaque background.
Pixel over(Rgba c, Rgba background);
Pixel at(const brennik_core::Image& image, float x, float y);
void expect_near(Pixel got, Pixel want, int tolerance, const std::string& where);
// Writes `image` as folder/name, making the folder.
void save_png(const brennik_core::Image& image, const std::filesystem::path& folder, const std::string& name);

// A window over the whole display around `body`; without padding when
// `padded` is false.
void whole_window(const char* name, const std::function<void()>& body, ImGuiWindowFlags extra = 0,
                  bool padded = true);

class PictureRig {
public:
  PictureRig(int width, int height, const char* title);
  ~PictureRig();
  PictureRig(const PictureRig&) = delete;
  PictureRig& operator=(const PictureRig&) = delete;

  bool ok() const { return window_ != nullptr; }
  int width() const { return width_; }
  int height() const { return height_; }
  IconCache& icons() { return *icons_; }

  const Palette& style(Lang lang, Theme theme, bool all_fonts = false);

  // Draws `frames` frames (fonts met on the way are baked in between) over
  // `clear` and gives the last picture, rows top down. Each frame starts
  // with the pointer off the window and nothing pressed; `input(i, io)`
  // then sets frame i's input and `contents(i)` draws it.
  brennik_core::Image draw(int frames, const std::function<void(int)>& contents,
                           const std::function<void(int, ImGuiIO&)>& input = {}, Rgba clear = {0, 0, 0, 255});

private:
  void reupload();

  int width_, height_;
  GLFWwindow* window_ = nullptr;
  ImGuiContext* context_ = nullptr;
  std::unique_ptr<IconCache> icons_;
};

} // namespace tavlio::gui::testing
