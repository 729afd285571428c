// Every stage of the export dialog in a real window (Xvfb, OpenGL through
// EGL) over a stand-in editor, in both palettes and in English, Korean and
// German; the pictures are kept in export_gallery/ of the test folder.
#include "../kit/picture_rig.h"
#include "codec.h"
#include "gui/export_dlg/export_dlg.h"
#include "gui/kit/style.h"
#include "i18n/i18n.h"
#include "testenv.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <fstream>

namespace tavlio::gui {
namespace {

namespace fs = std::filesystem;
using namespace export_stage;
using testing::at;
using testing::over;
using testing::Pixel;

// Renders the export dialog stage by stage and checks a few pixels of each picture. For each
// language and palette the test sets the dialog's stage by hand, draws some frames over a painted
// editor, and saves the result for a person to look at. The checks compare sampled colours with
// the palette's own, so they hold in both themes and do not depend on the text.
constexpr int kWidth = 1000, kHeight = 760;

// A stand-in for the editor below the dialog's layer, with the dialog drawn
// over it.
brennik_core::Image draw(testing::PictureRig& rig, const Palette& p, const std::function<void()>& dialog,
                         int frames = 6) {
  return rig.draw(frames, [&](int) {
    testing::whole_window("editor", [&] {
      // The shapes go into the window's draw list before dialog() runs, so the dialog covers them.
      // The top bar at y 0–52 is the one sampled later for the backdrop.
      ImDrawList* d = ImGui::GetWindowDrawList();
      d->AddRectFilled({0, 0}, {float(kWidth), float(kHeight)}, to_imu32(p.page_fill));
      d->AddRectFilled({0, 0}, {float(kWidth), 52}, to_imu32(p.control));
      d->AddRectFilled({120, 90}, {880, 520}, to_imu32(p.sunken), 8);
      d->AddRectFilled({0, 556}, {float(kWidth), float(kHeight)}, to_imu32(p.timeline_bg));
      dialog();
    });
  });
}

void save(const brennik_core::Image& image, const std::string& name) {
  testing::save_png(image, "export_gallery", name);
}

// The longest run of rows in column x that show `want`.
int longest_run(const brennik_core::Image& image, int x, Pixel want) {
  int best = 0, run = 0;
  for (int y = 0; y < kHeight; ++y) {
    const Pixel got = at(image, x, y);
    // Two steps of tolerance per channel absorb rounding in blending; any larger difference ends
    // the run.
    const bool same =
        std::abs(got.r - want.r) <= 2 && std::abs(got.g - want.g) <= 2 && std::abs(got.b - want.b) <= 2;
    run = same ? run + 1 : 0;
    best = std::max(best, run);
  }
  return best;
}

TEST(ExportGallery, EveryStageInBothPalettesInThreeLanguages) {
  testenv::Display display(1280, 1024);
  ASSERT_TRUE(display.ok());
  testenv::TempDir dir;
  // Settings and home folder point into the temporary folder while the test runs, so the user's
  // own are not used.
  testenv::ScopedEnv config("TAVLIO_CONFIG_DIR", (dir / "config").string());
  testenv::ScopedEnv home("HOME", dir.path().string());
  testing::PictureRig window(kWidth, kHeight, "export");
  ASSERT_TRUE(window.ok());

  Recording r;
  r.dir = dir / "Videos" / "Recording 2026-12-16 09.15.00.tavlio";
  r.meta.width = 1920;
  r.meta.height = 1080;
  r.meta.duration_us = 83'400'000;
  // Also creates the Videos folder, which the output file below needs.
  fs::create_directories(r.dir);
  auto recording = std::make_shared<const Recording>(r);
  Edit edit;
  const fs::path out = dir / "Videos" / "Recording 2026-12-16 09.15.00.mp4";
  std::ofstream(out).close();
  // Gives the empty file a definite length without writing that many bytes.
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
    auto shoot = [&](ExportDialog& dialog, const std::string& stage) {
      const auto shot = draw(window, p, [&] {
        (void)export_dialog_layer(dialog, settings, recording, edit, window.icons(), p);
      });
      save(shot, std::string(c.name) + "-" + stage + ".png");
      const std::string where = std::string(c.name) + " " + stage;
      // The backdrop over the editor's top bar, and the window's fill down
      // its left margin.
      const Pixel backdrop = at(shot, 10, 10), want = over(p.scrim, p.control);
      EXPECT_NEAR(backdrop.r, want.r, 2) << where;
      EXPECT_NEAR(backdrop.g, want.g, 2) << where;
      EXPECT_NEAR(backdrop.b, want.b, 2) << where;
      // x is 500 - 220 + 8 = 288, just inside the dialog's left edge, where no text interrupts the
      // fill. The bound of 120 rows is well above the 52 of the top bar.
      EXPECT_GT(longest_run(shot, kWidth / 2 - 220 + 8, over(p.control, p.control)), 120) << where;
      return shot;
    };
    // Declared before the dialog built from it, so it is destroyed after it.
    ExportThreads threads;
    ExportDialog dialog{threads};
    shoot(dialog, "choosing");
    settings.export_format = ExportFormat::Gif;
    shoot(dialog, "choosing-gif");
    // The same settings serve the later stages, so the format is put back.
    settings.export_format = ExportFormat::Mp4;

    // Filled in by hand with no export behind it: progress stays at 0.42 and `ended` stays false,
    // so the stage holds still while the frames are drawn. The start lies 12 s back to give the
    // dialog some elapsed time.
    Exporting exporting;
    exporting.outcome = std::make_shared<ExportOutcomeChannel>(1);
    exporting.out = out;
    exporting.label = "1920 × 1080 · 60 fps";
    exporting.started = std::chrono::steady_clock::now() - std::chrono::seconds(12);
    exporting.progress = std::make_shared<std::atomic<float>>(0.42f);
    exporting.cancel = std::make_shared<std::atomic<bool>>(false);
    exporting.ended = std::make_shared<std::atomic<bool>>(false);
    dialog.stage = exporting;
    const auto progress = shoot(dialog, "exporting");
    // The bar: accent from its left end to 42 %, the track beyond.
    bool accent_seen = false;
    // Looks down x 324, 40 points past the dialog's 24-point margin and well within the filled
    // part. The whole column is searched because the bar's height on the screen depends on the
    // layout.
    for (int y = 0; y < kHeight && !accent_seen; ++y)
      accent_seen = at(progress, kWidth / 2 - 220 + 24 + 40, y) == over(p.accent, p.control);
    EXPECT_TRUE(accent_seen) << c.name << ": the progress fill";

    dialog.stage = Done{out};
    shoot(dialog, "done");
    dialog.copied = true;
    shoot(dialog, "done-copied");
    // The flag belongs to the dialog, not to the stage, so it would otherwise carry over into the
    // next one.
    dialog.copied = false;
    dialog.stage = Failed{"open output: Permission denied (os error 13)\nsecond line"};
    shoot(dialog, "failed");
  }
}

} // namespace
} // namespace tavlio::gui
