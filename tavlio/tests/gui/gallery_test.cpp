// Every widget drawn in a real window (Xvfb, OpenGL through EGL) in both
// palettes and in Korean, Japanese and Chinese, read back and checked at
// chosen pixels. The pictures are kept in gallery/ of the test folder.
#include "codec.h"
#include "gui/kit.h"
#include "gui/style.h"
#include "i18n.h"
#include "testenv.h"

#include <epoxy/gl.h>

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <filesystem>
#include <fstream>
#include <map>

namespace tavlio::gui {
namespace {

namespace fs = std::filesystem;

// The tests draw all widgets with one call per frame, read the framebuffer back and compare single
// pixels with colours computed from the palette. Window, display and framebuffer share this size
// at a scale of 1, so a point of the layout is a pixel of the picture and a widget's rectangle can
// be used to index it. For each language and theme the order is style, draw, then the checks, as
// style picks the palette and fonts and draw fills in the rectangles that the checks use.
constexpr int kWidth = 1000, kHeight = 760;

// Signed numbers, so that colours can be subtracted when they are compared.
struct Pixel {
  int r, g, b;
};

// The colour a premultiplied colour gives over an opaque background.
Pixel over(Rgba c, Rgba background) {
  // The source is already multiplied by its alpha, so only the background is scaled. With s = 50,
  // a = 128 and d = 100 the result is 50 + 100 * 127 / 255 = 99. The division truncates, which is
  // one reason the checks allow a difference of 1.
  auto mix = [&](int s, int d) { return s + d * (255 - c.a) / 255; };
  return {mix(c.r, background.r), mix(c.g, background.g), mix(c.b, background.b)};
}

// Where the gallery put the widgets a test looks at.
struct Marks {
  // Screen rectangles, written anew in every frame; after a draw they are those of the last one.
  ImRect primary, disabled, secondary, focused, segment, toggle_on, icon_enabled;
};

// Owns the window with its GL context, the toolkit context and the icon cache. A display must be
// there before it is made, and ok() must be true before style or draw is called.
class Gallery {
public:
  Gallery() {
    glfwInit();
    glfwWindowHint(GLFW_CONTEXT_CREATION_API, GLFW_EGL_CONTEXT_API);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    window_ = glfwCreateWindow(kWidth, kHeight, "gallery", nullptr, nullptr);
    // Nothing else has been set up at this point, and the destructor checks the same pointer
    // before it takes anything down.
    if (!window_) return;
    glfwMakeContextCurrent(window_);
    context_ = ImGui::CreateContext();
    // Keeps the toolkit from reading or writing an imgui.ini in the working folder.
    ImGui::GetIO().IniFilename = nullptr;
    // With false no input callbacks are installed; draw sets the pointer and keys itself.
    ImGui_ImplGlfw_InitForOpenGL(window_, false);
    ImGui_ImplOpenGL3_Init("#version 330");
    icons_ = std::make_unique<app::IconCache>();
  }
  ~Gallery() {
    if (!window_) return;
    // The reverse of the setup. The renderer deletes its GL objects while the GL context still
    // exists, and the fonts are forgotten while the toolkit context they belong to is still alive.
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
    // A rebuilt font atlas no longer matches the texture on the GPU, so text would be drawn from
    // the wrong places until it is uploaded again.
    if (rebuilt) reupload();
    return p;
  }

  // Draws the gallery `frames` times (fonts met on the way are baked in
  // between) and reads the last picture back. Without a pointer position the
  // first button has the keyboard focus from the second frame on; with one
  // the pointer moves there from the third frame on.
  brennik_core::Image draw(const Palette& p, Marks& marks, std::optional<ImVec2> pointer = std::nullopt,
                           int frames = 5) {
    brennik_core::Image shot{kWidth, kHeight, std::vector<uint8_t>(size_t(kWidth) * kHeight * 4)};
    GImGui->NavId = 0; // each picture starts without a focused widget
    for (int i = 0; i < frames; ++i) {
      // Must come before NewFrame: the toolkit locks the font atlas for the length of a frame.
      if (refresh_fonts()) reupload();
      ImGui_ImplOpenGL3_NewFrame();
      ImGui_ImplGlfw_NewFrame();
      ImGuiIO& io = ImGui::GetIO();
      // These go after the GLFW backend's NewFrame, which fills in the same fields from the real
      // window and clock. The fixed time step keeps the pictures independent of the machine's
      // speed.
      io.DisplaySize = {float(kWidth), float(kHeight)};
      io.DisplayFramebufferScale = {1, 1};
      io.DeltaTime = 1.0f / 60;
      // The pointer must move to count as used again after keyboard moves.
      io.MousePos = !pointer ? ImVec2(-FLT_MAX, -FLT_MAX) : i >= 2 ? *pointer : ImVec2(1, 1);
      std::fill(std::begin(io.MouseDown), std::end(io.MouseDown), false);
      std::fill(std::begin(io.KeysDown), std::end(io.KeysDown), false);
      // True for the second frame only; the focus then stays for the frames after it.
      focus_first_ = !pointer && i == 1;
      ImGui::NewFrame();
      widgets(p, marks);
      ImGui::Render();
      glViewport(0, 0, kWidth, kHeight);
      glClearColor(0, 0, 0, 1);
      glClear(GL_COLOR_BUFFER_BIT);
      ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
      glPixelStorei(GL_PACK_ALIGNMENT, 1);
      // Read before the swap, because the contents of the back buffer are undefined afterwards.
      // Every frame overwrites the same picture, so the last one remains.
      glReadPixels(0, 0, kWidth, kHeight, GL_RGBA, GL_UNSIGNED_BYTE, shot.rgba.data());
      glfwSwapBuffers(window_);
    }
    // GL rows run bottom up.
    std::vector<uint8_t> row(size_t(kWidth) * 4);
    // Swaps row 0 with row 759 and so on up to 379 with 380. Going past the middle would swap the
    // rows back.
    for (int y = 0; y < kHeight / 2; ++y) {
      uint8_t* a = &shot.rgba[size_t(y) * kWidth * 4];
      uint8_t* b = &shot.rgba[size_t(kHeight - 1 - y) * kWidth * 4];
      std::copy(a, a + row.size(), row.data());
      std::copy(b, b + row.size(), a);
      std::copy(row.data(), row.data() + row.size(), b);
    }
    return shot;
  }

private:
  void reupload() {
    // The old texture has to go first, or creating the new one would leak it.
    ImGui_ImplOpenGL3_DestroyFontsTexture();
    ImGui_ImplOpenGL3_CreateFontsTexture();
  }

  void widgets(const Palette& p, Marks& m) {
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize({float(kWidth), float(kHeight)});
    ImGui::Begin("gallery", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoSavedSettings);
    ImGui::PushFont(font(TextStyle::Heading));
    ImGui::TextUnformatted(std::string(tr("Settings")).c_str());
    ImGui::PopFont();
    auto spec = [](std::string_view label, ButtonKind kind, uint8_t icon = kNoIcon,
                   std::optional<std::string_view> shortcut = std::nullopt) {
      ButtonSpec s;
      s.label = label, s.kind = kind, s.icon = icon, s.shortcut = shortcut;
      return s;
    };
    auto& icons = *icons_;
    // Buttons of every kind, the first one taking the keyboard focus.
    m.focused = ImRect();
    // Passes the rectangle on and remembers the widget that reports the focus. Only widgets drawn
    // through it can become `focused`.
    auto seen = [&](const Response& r) {
      if (r.focus) m.focused = r.rect;
      return r.rect;
    };
    const Response first = button(icons, spec(tr("Start recording"), ButtonKind::Contrast, 0, "R"), p);
    seen(first);
    if (focus_first_) {
      // The state a keyboard move to it leaves (the kit tests press the keys).
      ImGui::SetFocusID(first.id, ImGui::GetCurrentWindow());
      // The toolkit hides the focus highlight until the keyboard is used, so a bare focus id would
      // show no ring.
      GImGui->NavDisableHighlight = false;
      GImGui->NavDisableMouseHover = true;
    }
    ImGui::SameLine();
    m.secondary = seen(button(icons, spec(tr("Open folder"), ButtonKind::Secondary, 23), p));
    ImGui::SameLine();
    button(icons, spec(tr("Undo"), ButtonKind::Ghost, 20, "Ctrl+Z"), p);
    ImGui::SameLine();
    m.primary = seen(button(icons, spec(tr("Export"), ButtonKind::Primary, 22, "E"), p));
    ImGui::SameLine();
    button(icons, spec(tr("Delete"), ButtonKind::Danger, 4, "Del"), p);
    ButtonSpec disabled = spec(tr("Export"), ButtonKind::Primary, 22);
    // The same label, kind and icon as the primary button, so just the fading differs between the
    // two.
    disabled.enabled = false;
    m.disabled = button(icons, disabled, p).rect;
    ImGui::SameLine();
    ButtonSpec narrow = spec(tr("The recorder stopped unexpectedly."), ButtonKind::Secondary, 40);
    // A long text in a fixed width of 150, to see how a label that needs more room is drawn.
    narrow.width = ButtonWidth::fixed(150);
    button(icons, narrow, p);
    for (uint8_t size = 0; size < 4; ++size) {
      ImGui::SameLine();
      ButtonSpec s = spec(tr("Done"), size % 2 ? ButtonKind::Secondary : ButtonKind::Primary);
      s.size = size;
      seen(button(icons, s, p));
    }
    // Labels, badges and the file mark.
    pill(icons, 37, tr("Done"), PillTone::Success, p);
    ImGui::SameLine();
    pill(icons, 41, tr("Hidden"), PillTone::Warning, p);
    ImGui::SameLine();
    pill(icons, 42, tr("Captions"), PillTone::Accent, p);
    ImGui::SameLine();
    pill(icons, kNoIcon, tr("Off"), PillTone::Neutral, p);
    ImGui::SameLine();
    brand_gradient(22, 28);
    ImGui::SameLine();
    m.icon_enabled = seen(icon_button(icons, 20, tr("Undo"), "Ctrl+Z", true, p));
    ImGui::SameLine();
    icon_button(icons, 21, tr("Redo"), "Ctrl+Y", false, p);
    // Choices.
    const std::string dark(tr("Dark")), light(tr("Light")), system(tr("Use system setting"));
    const std::string_view labels[] = {dark, light, system};
    // Taken before the call, which moves the cursor down to the next line. The x can be read
    // afterwards because the cursor returns to the start of the line.
    const float seg_top = ImGui::GetCursorScreenPos().y;
    segmented(labels, 0, 302.0f, p);
    // The inside of the first segment, the selected one: 2 points in from the control's edge and
    // 98 wide, about a third of the 302.
    m.segment = ImRect({ImGui::GetCursorScreenPos().x + 2, seg_top + 2},
                       {ImGui::GetCursorScreenPos().x + 100, seg_top + 26});
    ImGui::SameLine();
    // Local values start afresh in every frame, so each picture shows the same state.
    bool on = true, off = false;
    m.toggle_on = toggle(on, p).rect;
    ImGui::SameLine();
    toggle(off, p);
    float value = 0.3f;
    slider(value, 0, 1, 240, p);
    ImGui::PushItemWidth(300);
    ImGui::BeginGroup();
    float quality = 0.75f;
    ImGui::BeginChild("row", {320, 60});
    slider_row(tr("Quality"), quality, 0, 1, "75%", p);
    ImGui::EndChild();
    ImGui::EndGroup();
    ImGui::PopItemWidth();
    dropdown_button(icons, 51, tr("Language"), "English", 260, p);
    ImGui::SameLine();
    dropdown_button(icons, kNoIcon, tr("Default microphone"), std::nullopt, 200, p);
    ImGui::BeginChild("menu", {200, 64});
    menu_item(icons, 3, tr("Open"), "⏎", false, p);
    menu_item(icons, 4, tr("Delete…"), "Del", true, p);
    ImGui::EndChild();
    ImGui::SameLine();
    ImGui::BeginGroup();
    // The fields edit these strings in place, so they live on between frames. The empty one makes
    // its field show the placeholder.
    static std::string empty, named = "Demo 2026-12-16";
    text_field(empty, tr("Recordings folder"), 240, p);
    text_field(named, "", 240, p);
    ImGui::EndGroup();
    // Every icon at 16 and at 24 points.
    for (int side : {16, 24}) {
      ImDrawList* d = ImGui::GetWindowDrawList();
      const ImVec2 at = ImGui::GetCursorScreenPos();
      for (uint8_t id = 0; id < app::kIconCount; ++id) {
        // 33 icons to a row with 6 points between them. At 16 points a cell is 22 wide, so icon 34
        // lands in the second row, 22 to the right of the start.
        const ImVec2 min{at.x + float(id % 33) * float(side + 6), at.y + float(id / 33) * float(side + 6)};
        app::paint_icon(icons, d, id, min, {min.x + float(side), min.y + float(side)}, to_imu32(p.text));
      }
      // Painting into the draw list does not move the cursor, so the room for two rows is reserved
      // by hand.
      ImGui::Dummy({1, 2 * float(side + 6)});
    }
    ImGui::End();
  }

  GLFWwindow* window_ = nullptr;
  ImGuiContext* context_ = nullptr;
  bool focus_first_ = false;
  std::unique_ptr<app::IconCache> icons_;
};

Pixel at(const brennik_core::Image& image, float x, float y) {
  // Coordinates are truncated to whole pixels and not checked, so the point must lie inside the
  // picture.
  const uint8_t* p = &image.rgba[(size_t(y) * image.width + size_t(x)) * 4];
  return {p[0], p[1], p[2]};
}

void expect_near(Pixel got, Pixel want, int tolerance, const std::string& where) {
  EXPECT_NEAR(got.r, want.r, tolerance) << where;
  EXPECT_NEAR(got.g, want.g, tolerance) << where;
  EXPECT_NEAR(got.b, want.b, tolerance) << where;
}

void save(const brennik_core::Image& image, const std::string& name) {
  fs::create_directories("gallery");
  auto png = brennik_core::encode_png(image);
  // ASSERT leaves only this function: the test is marked as failed, but its caller carries on with
  // the checks.
  ASSERT_TRUE(png);
  std::ofstream("gallery/" + name, std::ios::binary).write(png->data(), std::streamsize(png->size()));
}

TEST(Gallery, EveryWidgetInBothPalettesAndThreeScripts) {
  // Declared before the gallery, so it is there when GLFW connects and is destroyed after the
  // window.
  testenv::Display display(1280, 1024);
  ASSERT_TRUE(display.ok());
  Gallery gallery;
  ASSERT_TRUE(gallery.ok());
  struct Case {
    Lang lang;
    Theme theme;
    const char* name;
  };
  for (const Case& c :
       {Case{Lang::En, Theme::Dark, "en-dark.png"}, Case{Lang::En, Theme::Light, "en-light.png"},
        Case{Lang::Ko, Theme::Dark, "ko-dark.png"}, Case{Lang::Ja, Theme::Light, "ja-light.png"},
        Case{Lang::ZhHans, Theme::Dark, "zh-hans-dark.png"},
        Case{Lang::ZhHant, Theme::Light, "zh-hant-light.png"}}) {
    const Palette& p = gallery.style(c.lang, c.theme);
    Marks marks;
    const brennik_core::Image shot = gallery.draw(p, marks);
    save(shot, c.name);
    const Rgba bg = p.window_fill;
    const std::string where = c.name;
    // An empty rectangle has area 0. Without a focused widget the ring checks below would look at
    // meaningless places.
    ASSERT_GT(marks.focused.GetArea(), 0) << where << ": no widget took the keyboard focus ";
    // Fills: the primary button, its disabled twin at 0.42, a secondary's border.
    const float cy = marks.primary.GetCenter().y;
    // 4 pixels in from the left edge is past the border and still short of the icon and label, so
    // the plain fill is read.
    expect_near(at(shot, marks.primary.Min.x + 4, cy), over(p.accent, bg), 1, where + " primary");
    expect_near(at(shot, marks.disabled.Min.x + 4, marks.disabled.GetCenter().y), over(fade(p.accent), bg), 2,
                where + " disabled primary");
    // The leftmost column of pixels is the border itself.
    expect_near(at(shot, marks.secondary.Min.x, marks.secondary.GetCenter().y), over(p.border, bg), 1,
                where + " secondary border");
    expect_near(at(shot, marks.secondary.Min.x + 4, marks.secondary.GetCenter().y), over(p.control, bg), 1,
                where + " secondary fill");
    // The keyboard focus ring: 2 pixels of accent from 2 to 4 outside the button.
    const float fy = marks.focused.GetCenter().y;
    // Going outwards, pixel -1 lies in the gap, -3 and -4 are the two pixels of the ring, and -6
    // is background again. Together they pin down both the width and the place of the ring.
    expect_near(at(shot, marks.focused.Min.x - 1, fy), over(bg, bg), 1, where + " gap inside the ring");
    expect_near(at(shot, marks.focused.Min.x - 3, fy), over(p.accent, bg), 2, where + " ring");
    expect_near(at(shot, marks.focused.Min.x - 4, fy), over(p.accent, bg), 2, where + " ring");
    expect_near(at(shot, marks.focused.Min.x - 6, fy), over(bg, bg), 1, where + " outside the ring");
    expect_near(at(shot, marks.focused.GetCenter().x, marks.focused.Max.y + 3), over(p.accent, bg), 2,
                where + " ring below");
    // The selected segment and a switch that is on.
    expect_near(at(shot, marks.segment.Min.x + 3, marks.segment.Min.y + 3), over(p.segment_selected, bg), 1,
                where + " selected segment");
    // The left part of the track, away from the knob of a switch that is on.
    expect_near(at(shot, marks.toggle_on.Min.x + 9, marks.toggle_on.GetCenter().y), over(p.accent, bg), 1,
                where + " switch track");
    // The pointer on an icon button: its hover fill and its tooltip.
    const brennik_core::Image hovered = gallery.draw(p, marks, marks.icon_enabled.GetCenter());
    // The prefix keeps it from overwriting the first picture of the same case.
    save(hovered, std::string("hover-") + c.name);
    // Near the edge, clear of the icon. The pointer rests on the button in the last three of the
    // five frames. Only the fill is compared; the tooltip is there to be seen in the saved
    // picture.
    expect_near(at(hovered, marks.icon_enabled.Min.x + 2, marks.icon_enabled.GetCenter().y),
                over(p.hover, bg), 1, where + " icon button hover");
  }
}

} // namespace
} // namespace tavlio::gui
