// The export dialog's arithmetic and texts, as tables of cases.
#include "gui/export_dlg/export_dlg.h"
#include "i18n/i18n.h"
#include "testenv.h"

#include <gtest/gtest.h>

#include <fstream>

namespace tavlio::gui {
namespace {

namespace fs = std::filesystem;

// Plain calls into the dialog's helper functions, compared with expected values; no frame is drawn
// and no export thread is started. Most tests loop over a table of cases and stream the case into
// the failure message, so a failing row can be told apart. The helpers are not all pure: the
// output path depends on what is on the disk, the texts on the current language and the displayed
// path on environment variables, so those tests set that state up first.
TEST(ExportOutputPath, BesideTheRecordingNumberedWhenTakenElseTheChosenPath) {
  testenv::TempDir dir;
  // The name has dots of its own, so only the last extension may be dropped: "09.15.00" has to
  // survive whole.
  const fs::path rec = dir / "Recording 2025-03-01 09.15.00.tavlio";
  fs::create_directories(rec);
  ExportThreads threads;
  ExportDialog dialog{threads};
  EXPECT_EQ(export_output_path(dialog, rec, false), dir / "Recording 2025-03-01 09.15.00.mp4");
  // Each step builds on the one before. With the .mp4 taken the answer is " 2", and once that name
  // is taken as well it is " 3".
  std::ofstream(dir / "Recording 2025-03-01 09.15.00.mp4") << "x";
  EXPECT_EQ(export_output_path(dialog, rec, false), dir / "Recording 2025-03-01 09.15.00 2.mp4");
  // A folder of the candidate's name is taken too.
  fs::create_directories(dir / "Recording 2025-03-01 09.15.00 2.mp4");
  EXPECT_EQ(export_output_path(dialog, rec, false), dir / "Recording 2025-03-01 09.15.00 3.mp4");
  // The taken .mp4 names do not count against a GIF, whose own name is still free and so gets no
  // number.
  EXPECT_EQ(export_output_path(dialog, rec, true), dir / "Recording 2025-03-01 09.15.00.gif");
  // A path without a stem and a bare name.
  EXPECT_EQ(export_output_path(dialog, "/", false), fs::path("/Tavlio.mp4"));
  EXPECT_EQ(export_output_path(dialog, "clip.tavlio", true), fs::path("./clip.gif"));

  struct Case {
    fs::path chosen;
    bool gif;
    fs::path want;
  };
  // The extension follows the format, whatever was chosen. It is replaced when there is one, added
  // when there is none, and only the last one goes: "/v/a.b.c" becomes "/v/a.b.mp4".
  for (const Case& c : {Case{"/v/clip.mov", false, "/v/clip.mp4"}, Case{"/v/clip.mp4", true, "/v/clip.gif"},
                        Case{"/v/clip", true, "/v/clip.gif"}, Case{"/v/a.b.c", false, "/v/a.b.mp4"}}) {
    // A chosen path wins over the recording's folder, although `rec` is still passed.
    dialog.chosen = c.chosen;
    // Never numbered: the export replaces what is there.
    EXPECT_EQ(export_output_path(dialog, rec, c.gif), c.want) << c.chosen;
  }
}

// The last input is the short side of the result. The fixed aspects pass a 1 x 1 source to show
// that its size plays no part. Odd results go up to the next even number: 1366 x 768 at 720 gives
// 720 * 1366 / 768 = 1280.6, which rounds to 1281 and then becomes 1282, and a short side of 721
// itself becomes 722.
TEST(ExportFrameSize, EachAspectAndTheSourceRatioMadeEven) {
  struct Case {
    Aspect aspect;
    uint32_t w, h, s;
    std::pair<uint32_t, uint32_t> want;
  };
  for (const Case& c :
       {Case{Aspect::Wide, 1, 1, 1080, {1920, 1080}}, Case{Aspect::Vertical, 1, 1, 1080, {1080, 1920}},
        Case{Aspect::Square, 1, 1, 1080, {1080, 1080}}, Case{Aspect::Classic, 1, 1, 1080, {1440, 1080}},
        Case{Aspect::Source, 1920, 1080, 1080, {1920, 1080}},
        Case{Aspect::Source, 1366, 768, 720, {1282, 720}}, Case{Aspect::Source, 1080, 1920, 720, {720, 1280}},
        Case{Aspect::Source, 640, 0, 100, {64000, 100}}, // height 0 counts as 1
        Case{Aspect::Wide, 1, 1, 721, {1282, 722}}}) {
    EXPECT_EQ(export_frame_size(c.aspect, c.w, c.h, c.s), c.want)
        << int(c.aspect) << " " << c.w << "x" << c.h << " at " << c.s;
  }
}

// An MP4's rate is 0.125 bit per pixel, clamped, and only then multiplied by the clamped quality
// and 0.6, with 128,000 bit/s on top. The first case has 1920 * 1080 * 60 * 0.125 = 15,552,000, so
// (15,552,000 * 0.6 + 128,000) * 10 / 8 = 11,824,000 bytes. A GIF takes 0.04 byte per pixel of
// each frame and adds no constant.
TEST(EstimateExportBytes, Mp4RateClampsAndGifArea) {
  struct Case {
    uint32_t w, h, fps;
    float quality;
    bool gif;
    double seconds;
    double want;
    const char* shown;
  };
  for (const Case& c : {
           Case{1920, 1080, 60, 1.0f, false, 10, 11'824'000, "12 MB"},
           Case{1920, 1080, 60, 1.0f, false, 5, 5'912'000, "5.9 MB"},
           Case{1280, 720, 20, 1.0f, true, 10, 7'372'800, "7.4 MB"},
           Case{1920, 1080, 60, 1.0f, false, 0, 0, "0.0 MB"},
           // The rate's floor of 4 Mbit/s and the quality's floor of 0.25.
           Case{320, 180, 30, 0.1f, false, 8, (0.25 * 4e6 * 0.6 + 128e3) * 8 * 0.125, "0.7 MB"},
           // The ceiling of 80 Mbit/s and quality 3.
           Case{7680, 4320, 60, 9.0f, false, 1, (3.0 * 8e7 * 0.6 + 128e3) * 0.125, "18 MB"},
       }) {
    const double got = estimate_export_bytes(c.w, c.h, c.fps, c.quality, c.gif, c.seconds);
    // The tolerance is relative, with a tiny absolute part for the case whose expected size is 0.
    EXPECT_NEAR(got, c.want, 1e-6 * c.want + 1e-9) << c.w << "x" << c.h << " " << c.seconds;
    EXPECT_EQ(megabytes_text(got), c.shown);
  }
  // The number of decimals is picked from the unrounded size: just below ten million there is
  // still one, and rounding then makes it "10.0".
  EXPECT_EQ(megabytes_text(9'999'999), "10.0 MB");
  EXPECT_EQ(megabytes_text(10'000'000), "10 MB");
}

TEST(ExportTexts, TimeLeftSubtitleFirstLineAndSegments) {
  // The expected texts are English, and the language is state shared by the whole program.
  set_current_language(Lang::En);
  EXPECT_EQ(export_time_left_text(5, 0.0f), "Starting…");
  EXPECT_EQ(export_time_left_text(5, 0.02f), "Starting…");
  // The time left is elapsed * (1 - fraction) / fraction, here 30 * 0.75 / 0.25 = 90. At 0.02 and
  // below no estimate is shown yet.
  EXPECT_EQ(export_time_left_text(30, 0.25f), "About 90 s left. You can keep editing.");
  EXPECT_EQ(export_time_left_text(30, 1.0f), "About 0 s left. You can keep editing.");
  EXPECT_EQ(export_time_left_text(10, 0.3f), "About 23 s left. You can keep editing."); // 23.3 truncated

  // Seconds are rounded before they are split, so 59.5 turns into 1:00 and not 0:60. Minutes do
  // not roll over into hours: 3725 s is 62:05.
  EXPECT_EQ(export_subtitle("/lib/Demo.tavlio", 59.5), "Demo · 1:00");
  EXPECT_EQ(export_subtitle("/lib/Demo.tavlio", 0), "Demo · 0:00");
  EXPECT_EQ(export_subtitle("/lib/Demo.tavlio", 3725.4), "Demo · 62:05");
  EXPECT_EQ(export_subtitle("/", 1), " · 0:01");

  EXPECT_EQ(first_line("open output: No space left on device"), "open output: No space left on device");
  EXPECT_EQ(first_line("first\nsecond"), "first");
  EXPECT_EQ(first_line("first\r\nsecond"), "first");
  EXPECT_EQ(first_line(""), "");

  Settings s;
  // 900 matches no segment and falls back to the one of 1080.
  for (auto [side, want] : {std::pair{720u, 0u}, {1080u, 1u}, {1440u, 2u}, {2160u, 3u}, {900u, 1u}}) {
    s.export_short = side;
    EXPECT_EQ(size_segment(s), want) << side;
  }
  s.export_format = ExportFormat::Gif;
  EXPECT_EQ(size_segment(s), 0u) << "GIF shows 720p";
  // This is not a search for the nearest value: 1.7 lies closer to 1.76 than to 1.0 and still
  // gives the middle segment, as does 0.9.
  for (auto [q, want] : {std::pair{0.62f, 0u}, {0.9f, 1u}, {1.0f, 1u}, {1.76f, 2u}, {1.7f, 1u}})
    EXPECT_EQ(quality_segment(q), want) << q;
}

// USERPROFILE counts only when HOME is not set at all. The comparison is case sensitive, and the
// rest of the path keeps its own separators.
TEST(DisplayPath, HomeThenUserProfileShownAsTilde) {
  struct Case {
    std::optional<std::string> home, profile;
    fs::path path;
    std::string want;
  };
  for (const Case& c : {
           Case{"/home/ann", std::nullopt, "/home/ann/Videos/clip.mp4", "~/Videos/clip.mp4"},
           Case{"/home/ann", "/other", "/srv/clip.mp4", "/srv/clip.mp4"},
           Case{std::nullopt, "C:\\Users\\ann", "C:\\Users\\ann\\Videos\\clip.mp4", "~\\Videos\\clip.mp4"},
           Case{"", "/home/bob", "/home/bob/x",
                "/home/bob/x"}, // an empty HOME is a home, and it matches nothing
           Case{"/home/Ann", std::nullopt, "/home/ann/x", "/home/ann/x"},
           Case{std::nullopt, std::nullopt, "/home/ann/x", "/home/ann/x"},
       }) {
    // Both variables are replaced for every case, so the environment of whoever runs the tests
    // cannot change a result.
    testenv::ScopedEnv home("HOME", c.home), profile("USERPROFILE", c.profile);
    EXPECT_EQ(display_path(c.path), c.want) << c.path;
  }
}

TEST(ReportExportProgress, StoresTheFractionAndAnswersTheCancelFlag) {
  ExportProgressCells cells{std::make_shared<std::atomic<float>>(0.0f),
                            std::make_shared<std::atomic<bool>>(false)};
  EXPECT_TRUE(report_export_progress(cells, 0.25f));
  EXPECT_EQ(cells.progress->load(), 0.25f);
  cells.cancel->store(true);
  // The answer false asks the exporter to stop, yet the fraction of that last report is stored all
  // the same.
  EXPECT_FALSE(report_export_progress(cells, 0.5f));
  EXPECT_EQ(cells.progress->load(), 0.5f);
}

} // namespace
} // namespace tavlio::gui
