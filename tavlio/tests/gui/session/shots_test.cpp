// The session screens drawn in a real window (Xvfb, OpenGL through EGL) in
// both palettes and in Korean, Japanese and German, read back, checked at a
// few pixels and kept as pictures in shots/ of the test folder.
#include "../kit/picture_rig.h"
#include "codec.h"
#include "gui/home/home.h"
#include "gui/session/area_select.h"
#include "gui/session/recorder_bar.h"
#include "gui/session/session.h"
#include "gui/session/window_picker.h"
#include "i18n/i18n.h"
#include "testenv.h"
#include "ui.h"

#include <gtest/gtest.h>

namespace tavlio::gui {
namespace {

namespace fs = std::filesystem;
// The display, the rig and the made-up monitor share this size, and the pixel positions checked
// below are worked out for it.
constexpr int kWidth = 1280, kHeight = 800;
using testing::at;
using testing::expect_near;
using testing::Pixel;

// A made-up desktop: a blue-grey gradient with two "windows".
platform::Picture desktop_still(uint32_t width, uint32_t height) {
  platform::Picture p;
  p.width = width, p.height = height;
  p.bgra.resize(size_t(width) * height * 4);
  for (uint32_t y = 0; y < height; ++y)
    for (uint32_t x = 0; x < width; ++x) {
      // Bytes run blue, green, red, alpha. The sums multiply before dividing, and stay within a
      // byte: the blue of the last row of 1600 is 120 + 100 * 1599 / 1600 = 219.
      uint8_t* px = &p.bgra[(size_t(y) * width + x) * 4];
      const bool window1 = x > width / 10 && x < width / 2 && y > height / 8 && y < height / 2;
      const bool window2 = x > width / 2 && x < width * 9 / 10 && y > height / 3 && y < height * 8 / 10;
      px[0] = window1 ? 240 : window2 ? 60 : uint8_t(120 + 100 * y / height);
      px[1] = window1 ? 240 : window2 ? 140 : uint8_t(80 + 60 * x / width);
      px[2] = window1 ? 240 : window2 ? 220 : 50;
      px[3] = 255;
    }
  return p;
}

// Keeps one window and GL context for the whole run of cases. style gives the palette of a
// language and theme, and draw turns a drawing function into an image that can be sampled and
// saved.
class Shots {
public:
  // rig_ is a member, so it is fully built before the uploader is reset to null here.
  Shots() : rig_(kWidth, kHeight, "session shots") { set_texture_uploader(nullptr); }
  bool ok() const { return rig_.ok(); }
  IconCache& icons() { return rig_.icons(); }
  const Palette& style(Lang lang, Theme theme) { return rig_.style(lang, theme); }

  // Draws `frames` frames of `draw` in a window over the whole display
  // (no padding, the page fill behind) and reads the last one back.
  brennik_core::Image draw(const Palette& p, const std::function<void()>& draw, ImVec2 pointer = {-1, -1},
                           int frames = 4) {
    return rig_.draw(
        frames, [&](int) { testing::whole_window("shots", draw, ImGuiWindowFlags_NoBackground, false); },
        [&](int, ImGuiIO& io) {
          // A negative x, the default, means no pointer: the position is then left as the rig has
          // it.
          if (pointer.x >= 0) io.MousePos = pointer;
        },
        p.page_fill);
  }

private:
  testing::PictureRig rig_;
};

void save(const brennik_core::Image& image, const std::string& name) {
  testing::save_png(image, "shots", name);
}

// The bars of every layout stacked down the window.
std::vector<SessionState> every_bar(const fs::path& folder) {
  // The order fixes the rows of the picture. The first entry has to stay a plain running bar with
  // a level of 0.5, because the pixel checks for the dot, the stop button and the meter look at
  // the top row.
  std::vector<SessionState> bars;
  bars.push_back(bar_preview_session(0.5f, 0.1f));
  bars.push_back(bar_preview_session(0.5f, 0.1f));
  bars.back().run.recorder->pause = true;
  bars.push_back(bar_preview_session(0.0f, 0.3f));
  bars.back().run.recorder->now = 61'000'000;
  bars.push_back(bar_preview_session(0.2f, -1));
  bars.back().phase = ConfirmDiscard{};
  bars.push_back(bar_preview_session(-1, -1));
  bars.back().run.recorder->start = 0;
  bars.push_back(bar_preview_session(-1, -1));
  bars.back().run.folder = folder;
  // A recording can be saved and still carry a message, here that the disk filled up.
  bars.back().phase = Ended{true, 61'500'000, "disk full"};
  bars.push_back(bar_preview_session(-1, -1));
  // A long system message with a line break at its end, to show how the failure layout copes with
  // text wider than the bar.
  bars.back().phase = Ended{
      false, 0, "create the recording folder: /media/usb/Recordings: Read-only file system (os error 30)\n"};
  bars.push_back(bar_preview_session(-1, -1));
  // The failure layout also has to hold up with no message to show.
  bars.back().phase = Ended{false, 0, ""};
  return bars;
}

void draw_bars(std::vector<SessionState>& bars, IconCache& icons, const Palette& p) {
  for (size_t i = 0; i < bars.size(); ++i) {
    // The bars repeat the same widgets, so each row needs an ID scope of its own or their ImGui
    // IDs would clash.
    ImGui::PushID(int(i));
    // Until a bar has a width of its own it gets 600 to lay itself out in; later frames use the
    // width found in its state.
    const float width = bars[i].bar_width > 0 ? bars[i].bar_width : 600;
    // Rows are 64 apart for bars 44 high, leaving gaps of 20. The eighth bar starts at 20 + 64 * 7
    // = 468 and ends at 512, well inside the 800 of the window.
    const ImVec2 min{20, 20 + 64.0f * float(i)};
    WindowAsk ask;
    recorder_bar(bars[i], {min, {min.x + width, min.y + 44}}, icons, p, ask);
    ImGui::PopID();
  }
}

struct Case {
  Lang lang;
  Theme theme;
  const char* name;
};
// English comes in both palettes to compare them directly; the names end up in the file names, as
// in bars-en-dark.png, and so must differ.
constexpr Case kCases[] = {{Lang::En, Theme::Dark, "en-dark"},
                           {Lang::En, Theme::Light, "en-light"},
                           {Lang::Ko, Theme::Dark, "ko-dark"},
                           {Lang::Ja, Theme::Light, "ja-light"},
                           {Lang::De, Theme::Dark, "de-dark"}};

} // namespace

TEST(SessionShots, BarsCountdownAreaAndPickerInBothPalettesAndThreeScripts) {
  testenv::Display display(kWidth, kHeight);
  ASSERT_TRUE(display.ok());
  // Stays in force until the test returns, when its destructor removes the monitor source again.
  gui::testing::InstallMonitors monitors({{"TEST-1", 0, 0, 0, kWidth, kHeight, true}});
  Shots shots;
  ASSERT_TRUE(shots.ok());
  testenv::TempDir dir;
  for (const Case& c : kCases) {
    const Palette& p = shots.style(c.lang, c.theme);
    const std::string name = c.name;

    // The bars, over the page fill.
    std::vector<SessionState> bars = every_bar(dir.path());
    const auto bar_shot = shots.draw(p, [&] { draw_bars(bars, shots.icons(), p); });
    save(bar_shot, "bars-" + name + ".png");
    // The top bar begins at (20, 20) and is 44 high, so y = 20 + 22 is its middle line; 4 to the
    // right of its edge there is nothing but fill.
    expect_near(at(bar_shot, 20 + 4, 20 + 22), {0x17, 0x18, 0x1D}, 2, name + " bar fill");
    expect_near(at(bar_shot, 20 + 14 + 5, 20 + 22), {0xF0, 0x34, 0x3E}, 2, name + " red dot");
    // Adds up the widths left of the stop button: 217. The same sum serves every language, so
    // nothing before the button may change its width with the translation.
    const float stop_x = 20 + 14 + 22 + 48 + 4 + 60 + 13 + 36;
    expect_near(at(bar_shot, stop_x + 3, 20 + 22), {0xF0, 0x34, 0x3E}, 2, name + " stop button");
    // The microphone meter at 0.9 of its height (a peak of 0.5 is -6 dB).
    expect_near(at(bar_shot, 20 + 88 + 20, 20 + 22 + 5), {0x4A, 0xDE, 0x80}, 2, name + " meter");
    for (const SessionState& bar : bars)
      EXPECT_GE(bar.bar_width, 120) << name;

    // The countdown over a still with an area, 2.4 s of 3 left.
    WindowAsk ask;
    Settings settings;
    settings.library = dir.path();
    RecordRequest request;
    request.out = dir / "rec.tavlio";
    // A quarter in from each side of the 2560 x 1600 still. In the window, half that size, the
    // area runs from (320, 200) to (960, 600).
    request.area = Area{640, 400, 1280, 800};
    SessionState countdown = start_session(request, settings, ask, gl_card_texture, [](uint32_t) {
      return base::Result<platform::Picture>(desktop_still(2560, 1600));
    });
    ASSERT_TRUE(countdown.countdown_still);
    const auto countdown_shot = shots.draw(p, [&] {
      // The remaining and total seconds are passed in directly, so the arc shows 2.4 / 3 = 0.8 of
      // the ring however long the frames take.
      paint_countdown(ImGui::GetWindowDrawList(), countdown, {{0, 0}, {float(kWidth), float(kHeight)}}, 2.4,
                      3);
    });
    save(countdown_shot, "countdown-" + name + ".png");
    // Dimmed outside the area, the still itself inside it, the arc's start at twelve o'clock.
    const Pixel inside = at(countdown_shot, 330, 210), outside = at(countdown_shot, 100, 100);
    EXPECT_LT(outside.r + outside.g + outside.b, 200) << name;
    EXPECT_GT(inside.r + inside.g + inside.b, 300) << name;
    expect_near(at(countdown_shot, 640, 400 - 22 - 70), {240, 52, 62}, 30, name + " ring");

    // The area overlay with a selection, the pointer inside it.
    AreaSelectState area;
    // Uses the countdown's still again, so its size must be given as 2560 x 1600 and not as the
    // window's.
    area.still = countdown.countdown_still;
    area.still_width = 2560, area.still_height = 1600;
    // In window coordinates, not in pixels of the still: the handle is looked for at (300, 200)
    // itself. The pointer at (500, 300) is inside.
    area.selection = Rect{{300, 200}, {800, 480}};
    area.ratio = 1;
    HomeState home;
    const auto area_shot = shots.draw(
        p,
        [&] {
          area_select_screen(area, {{0, 0}, {float(kWidth), float(kHeight)}}, home, settings, p, ask);
        },
        {500, 300});
    save(area_shot, "area-" + name + ".png");
    expect_near(at(area_shot, 300 - 5 + 5, 200), {255, 255, 255}, 2, name + " handle");

    // The picker's sections in a 680-point dialog.
    HomeState picks;
    // Titles in several scripts, one that starts with a dash and one without a letter. The last
    // window spans 5000 to 5300, outside the 1280 of the monitor.
    std::vector<platform::WindowInfo> windows = {
        {"Notes — draft", 0, 0, 640, 400, 1},        {"Terminal", 640, 0, 1280, 400, 2},
        {"제목 없음 - 메모장", 0, 400, 640, 800, 3}, {"ドキュメント", 640, 400, 1280, 800, 4},
        {"- 2nd try", 100, 100, 500, 400, 5},        {"!!!", 5000, 0, 5300, 300, 6}};
    // The stills and the list of windows come from these functions, so the picker shows the same
    // windows whatever runs on the display.
    refresh_window_picker(
        picks, gl_card_texture,
        [](uint32_t) { return base::Result<platform::Picture>(desktop_still(kWidth, kHeight)); },
        [&] { return base::Result<std::vector<platform::WindowInfo>>(windows); });
    picks.selected_window = 1;
    const auto picker_shot =
        shots.draw(p,
                   [&] {
                     ImDrawList* d = ImGui::GetWindowDrawList();
                     d->AddRectFilled({0, 0}, {float(kWidth), float(kHeight)}, to_imu32(p.scrim));
                     const ImVec2 min{290, 40};
                     // Stands in for the dialog's frame: 708 is the 680 of the content with 14 on
                     // either side.
                     d->AddRectFilled(min, {min.x + 708, min.y + 720}, to_imu32(p.control), 12);
                     // Made anew each frame and then dropped, since the drawing is wanted here and
                     // not the picker's answers.
                     bool close = false, refresh = false;
                     std::optional<HomeAction> action;
                     ImGui::SetCursorScreenPos({min.x + 14, min.y + 14});
                     ImGui::BeginGroup();
                     ImGui::PushItemWidth(680);
                     ImGui::BeginChild("picker", {680, 690});
                     window_picker_header(shots.icons(), p, close, refresh);
                     // The grid is a child of its own inside the picker, 440 of its 690 high,
                     // which leaves 250 for the header and the footer. Every BeginChild needs its
                     // EndChild, whatever it returned.
                     ImGui::BeginChild("grid", {680, 440});
                     window_picker_grid(picks, p, settings, action, close);
                     ImGui::EndChild();
                     window_picker_footer(picks, shots.icons(), p, settings, action, close);
                     ImGui::EndChild();
                     ImGui::EndGroup();
                   },
                   {400, 200});
    save(picker_shot, "picker-" + name + ".png");
  }
}

} // namespace tavlio::gui
