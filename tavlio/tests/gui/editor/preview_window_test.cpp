// The editor frame in a real window (Xvfb, OpenGL through EGL): the preview
// composites a synthetic recording on the window's context, and its pixels
// match the command line's still of the same time. The pictures are kept in
// editor_ui/ of the test folder.
#include "clock.h"
#include "codec.h"
#include "gui/editor/editor.h"
#include "gui/kit/style.h"
#include "i18n/i18n.h"
#include "record/synth.h"
#include "testenv.h"

#include <epoxy/gl.h>

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <optional>
#include <thread>

namespace tavlio::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// One size serves the display, the window, ImGui's DisplaySize, the viewport and the read-back.
// With a framebuffer scale of 1, a point of the layout is therefore a pixel of the picture, and
// preview_rect can index a shot directly.
constexpr int kWidth = 1280, kHeight = 800;

// Owns the GLFW window, its GL context and an ImGui context with both backends. Input comes from
// the arguments of frame(), which overwrites what the real window reports, so a test controls
// pointer and time completely.
class Window {
public:
  Window() {
    glfwInit();
    glfwWindowHint(GLFW_CONTEXT_CREATION_API, GLFW_EGL_CONTEXT_API);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    window_ = glfwCreateWindow(kWidth, kHeight, "editor", nullptr, nullptr);
    // After a failure context_ and icons_ stay null. The destructor tests the same pointer and
    // skips the teardown, and a test must check ok() before it calls frame().
    if (!window_) return;
    glfwMakeContextCurrent(window_);
    context_ = ImGui::CreateContext();
    ImGui::GetIO().IniFilename = nullptr;
    // With false the backend installs no GLFW callbacks, so window events do not add input to the
    // scripted pointer.
    ImGui_ImplGlfw_InitForOpenGL(window_, false);
    ImGui_ImplOpenGL3_Init("#version 330");
    icons_ = std::make_unique<tavlio::gui::IconCache>();
    Settings settings;
    palette_ = &apply_style(context_, settings, false);
    // Uploads the font atlas as it stands after apply_style(). Later changes are uploaded by
    // frame() when refresh_fonts() returns true.
    ImGui_ImplOpenGL3_CreateFontsTexture();
  }
  ~Window() {
    if (!window_) return;
    // The order matters: icons and the OpenGL backend go while the GL context is still current,
    // the ImGui context goes after the backends that keep their data in it, and the window goes
    // last because its GL context dies with it.
    icons_.reset();
    ImGui_ImplOpenGL3_Shutdown();
    ImGui_ImplGlfw_Shutdown();
    forget_fonts(context_);
    ImGui::DestroyContext(context_);
    glfwDestroyWindow(window_);
    glfwTerminate();
  }
  bool ok() const { return window_ != nullptr; }
  // When set, moved on by each frame.
  base::ManualClock* clock = nullptr;

  // One editor frame, read back top row first when `read` (reading the
  // software-drawn picture back is most of a frame's cost).
  brennik_core::Image frame(Editor& editor, std::optional<ImVec2> pointer = std::nullopt, bool down = false,
                            bool read = true) {
    // Done before the new ImGui frame starts, so the glyph positions this frame uses belong to the
    // texture it is drawn with.
    if (refresh_fonts()) {
      ImGui_ImplOpenGL3_DestroyFontsTexture();
      ImGui_ImplOpenGL3_CreateFontsTexture();
    }
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGuiIO& io = ImGui::GetIO();
    // These fields are set after the GLFW backend's NewFrame, which fills them from the real
    // window and timer, and before ImGui::NewFrame, which reads them. In another order the real
    // values would win.
    io.DisplaySize = {float(kWidth), float(kHeight)};
    io.DisplayFramebufferScale = {1, 1};
    // ImGui takes -FLT_MAX as "no mouse", so without a pointer nothing is hovered.
    io.MousePos = pointer ? *pointer : ImVec2(-FLT_MAX, -FLT_MAX);
    io.MouseDown[0] = down;
    // A fixed step makes ImGui's click timing depend on the number of frames, not on the speed of
    // the machine: 30 frames are half a second.
    io.DeltaTime = 1.0f / 60;
    // The editor's playback clock moves with the toolkit's, a frame's worth
    // a frame, however long the frame took.
    if (clock) clock->advance(std::chrono::microseconds(1'000'000 / 60));
    ImGui::NewFrame();
    EditorContext context;
    context.palette = palette_;
    context.icons = icons_.get();
    context.gpu = true;
    editor_screen(editor, context);
    ImGui::Render();
    // The preview is composited on this same context inside editor_screen(), so viewport and clear
    // colour are set after it, right before the panels are drawn.
    glViewport(0, 0, kWidth, kHeight);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    if (!read) {
      // The image returned here is empty, with no pixels to index; this path is for frames that
      // only move the editor on.
      glfwSwapBuffers(window_);
      return {};
    }
    brennik_core::Image shot{kWidth, kHeight, std::vector<uint8_t>(size_t(kWidth) * kHeight * 4)};
    glPixelStorei(GL_PACK_ALIGNMENT, 1);
    // Reads the back buffer before the swap, since its contents are undefined afterwards.
    glReadPixels(0, 0, kWidth, kHeight, GL_RGBA, GL_UNSIGNED_BYTE, shot.rgba.data());
    glfwSwapBuffers(window_);
    // OpenGL returns the bottom row first. Row y is taken from row kHeight - 1 - y, so row 0 comes
    // from row 799.
    std::vector<uint8_t> flipped(shot.rgba.size());
    const size_t row = size_t(kWidth) * 4;
    for (int y = 0; y < kHeight; ++y)
      std::copy_n(&shot.rgba[size_t(kHeight - 1 - y) * row], row, &flipped[size_t(y) * row]);
    shot.rgba = std::move(flipped);
    return shot;
  }

private:
  GLFWwindow* window_ = nullptr;
  ImGuiContext* context_ = nullptr;
  std::unique_ptr<tavlio::gui::IconCache> icons_;
  // Not owned: the palette that apply_style() returned, lent to each frame's EditorContext.
  const Palette* palette_ = nullptr;
};

fs::path shots_dir() {
  const fs::path dir = testenv::binary_dir() / "tavlio" / "editor_ui";
  fs::create_directories(dir);
  return dir;
}

// A failed ASSERT_TRUE returns from this helper only; the test is marked as failed but runs on.
void save(const brennik_core::Image& image, const std::string& name) {
  auto png = brennik_core::encode_png(image);
  ASSERT_TRUE(png);
  std::ofstream(shots_dir() / name, std::ios::binary) << *png;
}

// Frames until the player has taken every seek and the preview drew it.
brennik_core::Image settle(Window& window, Editor& editor) {
  // Counts quiet frames in a row; a pending seek or an outdated preview sets it back to 0. An
  // empty request shows only that the seek was taken, not that its picture has arrived, so 20
  // frames with 5 ms pauses, at least 100 ms, must pass without news.
  int quiet = 0;
  // Real time, not the window's manual clock. Running out of it ends the loop without a failure,
  // so callers check have_frame or the picture themselves.
  const auto hang = std::chrono::steady_clock::now() + std::chrono::duration<double>(testenv::kHangSeconds);
  while (quiet < 20 && std::chrono::steady_clock::now() < hang) {
    window.frame(editor, std::nullopt, false, false);
    bool pending;
    {
      // The lock covers just this read and is released before the sleep, so the player can take
      // the request meanwhile.
      std::lock_guard held(editor.player->request_lock);
      pending = editor.player->request.has_value();
    }
    quiet = (!pending && editor.have_frame && !editor.needs_frame) ? quiet + 1 : 0;
    std::this_thread::sleep_for(5ms);
  }
  return window.frame(editor);
}

// Mean absolute difference of red, green and blue on a scale of 0 to 255, with alpha left out. A
// picture too small to leave any pixel inside the inset gives 255, so an upper bound fails instead
// of passing on no data.
double mean_difference(const brennik_core::Image& shot, const ImRect& picture,
                       const brennik_core::Image& still) {
  // Inside the rounded corners and the shadow; each preview pixel against the
  // still's pixel at the same place of the frame.
  const int inset = 6;
  double sum = 0;
  uint64_t n = 0;
  for (int y = int(std::ceil(picture.Min.y)) + inset; y < int(picture.Max.y) - inset; ++y)
    for (int x = int(std::ceil(picture.Min.x)) + inset; x < int(picture.Max.x) - inset; ++x) {
      // Takes the pixel's centre as a fraction of the picture and picks the still's pixel there,
      // so the two sizes may differ. With Min.x 100, a width of 512 and a still 1536 wide, x = 356
      // gives u = 256.5 / 512 and sx = 769. The min() below keeps the index on the last column or
      // row.
      const float u = (float(x) + 0.5f - picture.Min.x) / picture.GetWidth();
      const float v = (float(y) + 0.5f - picture.Min.y) / picture.GetHeight();
      const uint32_t sx = std::min(still.width - 1, uint32_t(u * float(still.width)));
      const uint32_t sy = std::min(still.height - 1, uint32_t(v * float(still.height)));
      const uint8_t* a = &shot.rgba[(size_t(y) * shot.width + x) * 4];
      const uint8_t* b = &still.rgba[(size_t(sy) * still.width + sx) * 4];
      for (int c = 0; c < 3; ++c)
        sum += std::abs(int(a[c]) - int(b[c]));
      n += 3;
    }
  return n ? sum / double(n) : 255.0;
}

// Compares two routes to one moment: the editor's preview after a seek, and the still written by
// the command line program from the same folder.
TEST(EditorWindow, ThePreviewShowsTheStillOfThePlayhead) {
  // Declared first and so destroyed last: the window needs the display, and the editor declared
  // after the window is gone before the GL context is.
  testenv::Display display(kWidth, kHeight);
  ASSERT_TRUE(display.ok());
  testenv::TempDir dir;
  const fs::path folder = dir / "synth.tavlio";
  ASSERT_TRUE(write_synth_recording(folder, 3.0));
  Window window;
  ASSERT_TRUE(window.ok());
  OpenOptions options;
  options.config_folder = dir / "config";
  auto opened = open_editor(folder, options);
  ASSERT_TRUE(opened);
  Editor& editor = **opened;

  settle(window, editor);
  // The editor counts in microseconds, the command line below in seconds: 1'500'000 here is "1.5"
  // there.
  seek_to(editor, 1'500'000);
  const brennik_core::Image shot = settle(window, editor);
  // Saved before the checks, so the picture is there to look at when one of them fails.
  save(shot, "preview-1.5s.png");
  ASSERT_TRUE(editor.have_frame) << editor.player->error.peek().value_or("no error");
  ASSERT_TRUE(editor.last_plan);
  EXPECT_FALSE(editor.renderer_error);

  // Asking for the still at the height the preview was composited at lets the sizes be compared
  // exactly below.
  const uint32_t h = editor.scene_height;
  const fs::path still_png = dir / "still.png";
  const auto still_run = testenv::run({testenv::program("tavlio").string(), "still", folder.string(), "1.5",
                                       still_png.string(), "--height", std::to_string(h)});
  ASSERT_EQ(still_run.status, 0) << still_run.err;
  auto still = brennik_core::read_image_file(still_png);
  ASSERT_TRUE(still);
  EXPECT_EQ(editor.last_plan->out_size, std::make_pair(still->width, still->height));
  const double diff = mean_difference(shot, editor.preview_rect, *still);
  EXPECT_LT(diff, 6.0) << "mean difference per channel";
  std::printf("preview against still: %.2f per channel\n", diff);

  // Another time looks different, so the comparison can fail.
  seek_to(editor, 200'000);
  const brennik_core::Image early = settle(window, editor);
  save(early, "preview-0.2s.png");
  EXPECT_GT(mean_difference(early, editor.preview_rect, *still), diff + 1.0);

  // The picture frames a pick mode; the toolkit's GL state survived the
  // compositor (the panels around still draw).
  editor.pick = PickMode::hide_area();
  editor.tab = InspectorTab::Privacy;
  // The span covers the whole 3 s recording, so the area is active at the playhead's 0.2 s. The
  // rectangle holds left, top, right and bottom in source pixels.
  Redaction area;
  area.span = {0, 3'000'000};
  area.rect = {200, 200, 700, 400};
  apply_action(editor, {EditorAction::ChangeEdit{[area](Edit& e) { e.redactions.push_back(area); }}});
  const brennik_core::Image privacy = settle(window, editor);
  save(privacy, "preview-privacy.png");
  // The mosaic is drawn into the frame: the scene followed the change.
  EXPECT_EQ(editor.scene_revision, editor.revision);
  ASSERT_EQ(editor.last_plan->hidden.size(), 1u);
}

TEST(EditorWindow, ADragInHideModeHidesThoseSourcePixelsAndADoubleClickPlays) {
  testenv::Display display(kWidth, kHeight);
  ASSERT_TRUE(display.ok());
  testenv::TempDir dir;
  const fs::path folder = dir / "synth.tavlio";
  ASSERT_TRUE(write_synth_recording(folder, 6.0));
  Window window;
  ASSERT_TRUE(window.ok());
  OpenOptions options;
  options.config_folder = dir / "config";
  auto opened = open_editor(folder, options);
  ASSERT_TRUE(opened);
  Editor& editor = **opened;
  base::ManualClock clock;
  // Playback reads the same clock that frame() advances by 16,666 microseconds, so the played time
  // follows from the number of frames drawn.
  editor.clock = [&clock] { return clock.now(); };
  window.clock = &clock;
  seek_to(editor, 2'500'000);
  settle(window, editor);
  ASSERT_TRUE(editor.last_plan);
  const ImRect p = editor.preview_rect;
  // The factors apply to each axis: 30 % across and 30 % down the picture, then 60 % and 50 %.
  const ImVec2 a = p.Min + p.GetSize() * ImVec2(0.3f, 0.3f);
  const ImVec2 b = p.Min + p.GetSize() * ImVec2(0.6f, 0.5f);
  // Worked out from the plan of the settled frame, before the drags change the edit. on_screen
  // confirms that both points lie on the recording and not in the padding around it.
  const auto expect_a = preview_to_source(*editor.last_plan, p, a);
  const auto expect_b = preview_to_source(*editor.last_plan, p, b);
  ASSERT_TRUE(expect_a && expect_a->on_screen && expect_b && expect_b->on_screen);

  // The pointer rests on the start for one frame before the press, then moves in eighths: k = 4 is
  // halfway. A second frame after the release lets the editor finish what the release began.
  auto drag = [&](ImVec2 from, ImVec2 to) {
    window.frame(editor, from, false, false);
    window.frame(editor, from, true, false);
    for (int k = 1; k <= 8; ++k)
      window.frame(editor, from + (to - from) * (float(k) / 8), true, false);
    window.frame(editor, to, false, false);
    window.frame(editor, to, false, false);
  };
  apply_action(editor, {EditorAction::HideArea{}});
  drag(a, b);
  ASSERT_EQ(editor.edit.redactions.size(), 1u);
  const Redaction& r = editor.edit.redactions[0];
  EXPECT_NEAR(r.rect[0], expect_a->at.first, 3);
  EXPECT_NEAR(r.rect[1], expect_a->at.second, 3);
  EXPECT_NEAR(r.rect[2], expect_b->at.first, 3);
  EXPECT_NEAR(r.rect[3], expect_b->at.second, 3);
  // 2.5 s plus 5 s would be 7.5 s; the recording ends at 6 s.
  EXPECT_EQ(r.span, (Span{2'500'000, 6'000'000})) << "5 s from the playhead, cut short at the end";
  // No finding is attached to an area drawn by hand; the text scan sets this field.
  EXPECT_FALSE(r.found);
  EXPECT_EQ(editor.selection, Selection::of(SelectionKind::Hidden, 0));
  EXPECT_EQ(editor.pick.kind, PickKind::None);
  // The drag took twelve frames but leaves a single undo step.
  EXPECT_EQ(editor.history.undo_steps().size(), 1u);

  // With a clip selected the highlight takes the clip's span.
  editor.edit.splits = {1'000'000, 2'000'000};
  // Splits at 1 s and 2 s make the clips 0 to 1, 1 to 2 and 2 to 6 s; index 1 is the middle one.
  editor.selection = Selection::of(SelectionKind::Clip, 1);
  apply_action(editor, {EditorAction::HighlightArea{}});
  drag(b, a);
  ASSERT_EQ(editor.edit.highlights.size(), 1u);
  EXPECT_EQ(editor.edit.highlights[0].span, (Span{1'000'000, 2'000'000}));
  EXPECT_NEAR(editor.edit.highlights[0].rect[0], expect_a->at.first, 3) << "corners in either order";

  // A drag that ends in the padding adds nothing and ends the mode.
  apply_action(editor, {EditorAction::HideArea{}});
  drag(a, p.Min + ImVec2(2, 2));
  EXPECT_EQ(editor.edit.redactions.size(), 1u);
  EXPECT_EQ(editor.pick.kind, PickKind::None);

  // A double-click starts playing, another stops it (the pauses play half
  // a second of the six).
  const ImVec2 c = p.GetCenter();
  seek_to(editor, 0);
  auto pause = [&] { // longer than the toolkit's double-click time
    for (int i = 0; i < 30; ++i)
      window.frame(editor, c, false, false);
  };
  // Keeps the click that follows from pairing with the release of the last drag.
  pause();
  window.frame(editor, c, true, false);
  window.frame(editor, c, false, false);
  EXPECT_FALSE(editor.playing()) << "a single click does nothing";
  // Without this gap the next press would make a double-click with the single click above.
  pause();
  // The two presses are two frames apart, about 33 ms, well within the double-click time.
  for (int i = 0; i < 2; ++i) {
    window.frame(editor, c, true, false);
    window.frame(editor, c, false, false);
  }
  EXPECT_TRUE(editor.playing());
  pause();
  for (int i = 0; i < 2; ++i) {
    window.frame(editor, c, true, false);
    window.frame(editor, c, false, false);
  }
  EXPECT_FALSE(editor.playing());
}

} // namespace
} // namespace tavlio::gui
