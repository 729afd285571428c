// The job card's row: its Cancel button in a toolkit context without a
// window, and its pixels in a real window (Xvfb, OpenGL through EGL) in
// both palettes and several scripts. The pictures are kept in job-card/ of
// the test folder.
#include "../../kit/headless.h"
#include "../../kit/picture_rig.h"
#include "codec.h"
#include "gui/editor/job_card.h"
#include "gui/editor/logic/job_runs.h"
#include "gui/kit/kit.h"
#include "gui/kit/style.h"
#include "i18n/i18n.h"
#include "testenv.h"

#include <gtest/gtest.h>

namespace tavlio::gui {
namespace {

using testing::at;
using testing::over;
using testing::Pixel;

// The card row inside a side-panel-wide area; gives the row's rectangle.
ImRect draw_card(std::string_view label, float progress, bool& cancel, IconCache& icons, const Palette& p,
                 float width = 320) {
  ImGui::SetCursorScreenPos({20, 20});
  ImGui::BeginChild("panel", {width, 60});
  job_card(label, progress, cancel, icons, p);
  const ImRect row(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  ImGui::EndChild();
  return row;
}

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
  h.frame(draw);
  EXPECT_FLOAT_EQ(row.GetHeight(), 24);
  EXPECT_FLOAT_EQ(row.GetWidth(), 320);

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

int distance(Pixel a, Pixel b) { return std::abs(a.r - b.r) + std::abs(a.g - b.g) + std::abs(a.b - b.b); }

constexpr int kWidth = 400, kHeight = 120;

// A few frames of `content` in a window over the whole picture.
brennik_core::Image draw(testing::PictureRig& rig, const std::function<void()>& content) {
  return rig.draw(4, [&](int) { testing::whole_window("card", content); });
}

// How far the rectangle's inkiest pixel is from the background (thin
// anti-aliased text seldom reaches its full colour).
int ink(const brennik_core::Image& image, const ImRect& r, Pixel background) {
  int most = 0;
  for (int y = int(r.Min.y); y < int(r.Max.y); ++y)
    for (int x = int(r.Min.x); x < int(r.Max.x); ++x)
      most = std::max(most, distance(at(image, x, y), background));
  return most;
}

TEST(JobCard, TheRowInBothPalettesAndFourLanguages) {
  testenv::Display display(800, 600);
  ASSERT_TRUE(display.ok());
  testing::PictureRig window(kWidth, kHeight, "job card");
  ASSERT_TRUE(window.ok());
  struct Case {
    Lang lang;
    Theme theme;
    const char* label;
    float progress;
    const char* name;
  };
  for (const Case& c : {Case{Lang::En, Theme::Dark, "Removing noise…", 0.257f, "en-dark.png"},
                        Case{Lang::De, Theme::Light, "Removing noise…", 1.5f, "de-light.png"},
                        Case{Lang::Ko, Theme::Dark, "Listening…", 0.0f, "ko-dark.png"},
                        Case{Lang::Ja, Theme::Light, "Finding your face…", 0.99f, "ja-light.png"}}) {
    const Palette& p = window.style(c.lang, c.theme);
    const std::string label(tr(c.label));
    bool cancel = false;
    ImRect row;
    const brennik_core::Image shot =
        draw(window, [&] { row = draw_card(label, c.progress, cancel, window.icons(), p, 360); });
    testing::save_png(shot, "job-card", c.name);

    const Rgba bg = p.window_fill;
    const float label_width = layout_text(label, FontId{FontFamily::SansMedium, 12}).extent.x;
    const ImRect label_box(row.Min, {row.Min.x + label_width, row.Max.y});
    const float percent_left = row.Min.x + label_width + ImGui::GetStyle().ItemSpacing.x;
    const float percent_width =
        layout_text(job_percent(c.progress), FontId{FontFamily::Proportional, 11.5f}).extent.x;
    const ImRect percent_box({percent_left, row.Min.y}, {percent_left + percent_width, row.Max.y});
    const ImRect button({row.Max.x - cancel_width(), row.Min.y}, row.Max);
    const Pixel background = over(bg, bg);
    const int label_ink = ink(shot, label_box, background), percent_ink = ink(shot, percent_box, background);
    EXPECT_GT(label_ink, 150) << c.name << ": the label";
    EXPECT_GT(percent_ink, 60) << c.name << ": the percentage";
    EXPECT_GT(label_ink, percent_ink + 40) << c.name << ": the percentage is muted beside the label";
    EXPECT_GT(ink(shot, button, background), 60) << c.name << ": the button's text";
    EXPECT_EQ(ink(shot, {{percent_box.Max.x + 2, row.Min.y}, {button.Min.x - 1, row.Max.y}}, background), 0)
        << c.name << ": nothing between the percentage and the button";
    EXPECT_EQ(distance(at(shot, int(button.Min.x) + 1, int(button.Min.y) + 1), background), 0)
        << c.name << ": a ghost button has no fill at rest";
  }
}

} // namespace
} // namespace tavlio::gui
