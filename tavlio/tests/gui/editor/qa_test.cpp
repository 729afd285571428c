// The editor in the real program under a test script: a recording named on
// the command line opens in the editor, "seek" moves the preview to the
// still of that time, and "job:denoise" writes the cleaned microphone file.
#include "codec.h"
#include "demo_recording.h"
#include "gui/editor/editor.h"
#include "media/denoise.h"
#include "model/recording.h"
#include "record/synth.h"
#include "testenv.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tavlio::gui {
namespace {

namespace fs = std::filesystem;

// Where the editor lays out its picture in a window of this size (one
// pixel per point, the panels at their fixed sizes).
ImRect picture_in_window(uint32_t width, uint32_t height, const Recording& recording) {
  // The program runs as its own process, so its preview rectangle can't be read and is rebuilt
  // here. These numbers must follow the editor's layout. A window of 1280 x 800 gives a centre
  // from (0, 52) to (904, 552) and an area from (16, 96) to (888, 540).
  const ImRect centre(ImVec2(0, 52), ImVec2(float(width) - 376, float(height) - 248));
  const ImRect area(ImVec2(centre.Min.x + 16, centre.Min.y + 44),
                    ImVec2(centre.Max.x - 16, centre.Max.y - 12));
  return preview_picture_rect(area,
                              preview_aspect(Aspect::Source, recording.meta.width, recording.meta.height));
}

// The same measure as in preview_window_test.cpp; the unnamed namespace keeps the two definitions
// apart, and a change to one does not reach the other. Without any pixel to compare it returns
// 255, which fails an upper bound.
double mean_difference(const brennik_core::Image& shot, const ImRect& picture,
                       const brennik_core::Image& still) {
  const int inset = 6;
  double sum = 0;
  uint64_t n = 0;
  // Skips 6 pixels at each edge, which leaves out rounded corners and shadow. A picture from 16.4
  // to 888 is compared from x = 23 to x = 881.
  for (int y = int(std::ceil(picture.Min.y)) + inset; y < int(picture.Max.y) - inset; ++y)
    for (int x = int(std::ceil(picture.Min.x)) + inset; x < int(picture.Max.x) - inset; ++x) {
      const float u = (float(x) + 0.5f - picture.Min.x) / picture.GetWidth();
      const float v = (float(y) + 0.5f - picture.Min.y) / picture.GetHeight();
      // Picks the still's pixel at the same fraction of the width, so shot and still may differ in
      // size; min() holds the index to the last column.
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

using EditorQa = DemoRecordingTest;

TEST_F(EditorQa, SeekShowsTheStillOfThatTime) {
  testenv::QaEnv env;
  ASSERT_TRUE(env.ok());
  const fs::path folder = copy_into(env.library_dir());
  // The second "until:editor" stands between the seek and the shot, so the picture is not taken
  // while the old time is still shown.
  const testenv::QaRun run = env.run("until:editor; seek:1.5; until:editor; shot:p.png", {folder.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  // Must hold before shots[0] is used below.
  ASSERT_EQ(run.shots.size(), 1u) << run.err;
  auto shot = brennik_core::read_image_file(run.shots[0]);
  ASSERT_TRUE(shot);
  auto recording = load_recording(folder);
  ASSERT_TRUE(recording);
  const ImRect picture = picture_in_window(shot->width, shot->height, *recording);
  // The height the preview composites at for this rectangle at a scale of 1, so the still is asked
  // for in the size the program drew.
  const uint32_t h = preview_output_height(picture, 1.0f);

  const fs::path still_png = env.work() / "still.png";
  const auto still_run = testenv::run({testenv::program("tavlio").string(), "still", folder.string(), "1.5",
                                       still_png.string(), "--height", std::to_string(h)});
  ASSERT_EQ(still_run.status, 0) << still_run.err;
  auto still = brennik_core::read_image_file(still_png);
  ASSERT_TRUE(still);
  const double diff = mean_difference(*shot, picture, *still);
  EXPECT_LT(diff, 8.0) << "mean difference per channel; shot " << run.shots[0];
  std::printf("preview in the program against still: %.2f per channel\n", diff);
  fs::copy_file(run.shots[0], testenv::binary_dir() / "tavlio" / "editor_ui" / "qa-seek-1.5.png",
                fs::copy_options::overwrite_existing);
  EXPECT_FALSE(fs::exists(folder / "edit.json")) << "nothing changed, nothing written";
}

TEST_F(EditorQa, NoiseRemovalWritesTheCleanedFileAndFillersCutNothingWithoutCaptions) {
  testenv::QaEnv env;
  ASSERT_TRUE(env.ok());
  const fs::path folder = copy_into(env.library_dir());
  // Loaded once, before the run, and used for both checks of needs_denoise(). The program works in
  // another process, so the answer can change from true to false only through what it wrote to the
  // folder.
  auto recording = load_recording(folder);
  ASSERT_TRUE(recording);
  ASSERT_TRUE(needs_denoise(*recording));
  const testenv::QaRun run =
      env.run("until:editor; job:denoise; until:editor; job:fillers; tab:8; wait:5", {folder.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(needs_denoise(*recording)) << run.err;
  // The cleaned sound is a file of its own and not part of the edit, and without captions there
  // are no filler words to cut, so no edit is written.
  EXPECT_FALSE(fs::exists(folder / "edit.json"));
}

TEST_F(EditorQa, TheSettingsWindowShowsOverTheEditor) {
  testenv::QaEnv env;
  ASSERT_TRUE(env.ok());
  const fs::path folder = copy_into(env.library_dir());
  // The script sets the light theme itself, because the colour checked below belongs to that
  // palette.
  const testenv::QaRun run =
      env.run("wait:30; theme:light; settings; wait:20; shot:settings.png", {folder.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(run.shots.size(), 1u) << run.err;
  auto shot = brennik_core::read_image_file(run.shots[0]);
  ASSERT_TRUE(shot);
  // The modal window's plain fill beside its rows, centred in the window:
  // white on the light palette, where the editor has its preview.
  const uint32_t x = shot->width / 2 - 608 / 2 + 10, y = shot->height / 2;
  // The window is 608 wide and centred, so the sample lies 10 pixels inside its left edge: in a
  // shot of 1280 x 800 at x = 640 - 304 + 10 = 346, y = 400.
  const uint8_t* p = &shot->rgba[(size_t(y) * shot->width + x) * 4];
  // Widened to int so that a failure prints the channels as plain numbers.
  EXPECT_EQ((std::array<int, 3>{p[0], p[1], p[2]}), (std::array<int, 3>{255, 255, 255}));
}

TEST_F(EditorQa, AFolderThatDoesNotOpenStaysOnTheHomeScreen) {
  testenv::QaEnv env;
  ASSERT_TRUE(env.ok());
  // The seek, tab and job commands need an open editor and there is none here; the run must still
  // end with status 0 and take its shot.
  const testenv::QaRun run = env.run("wait:10; seek:1; tab:3; job:fillers; shot:home.png",
                                     {(env.library_dir() / "missing.tavlio").string()});
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.shots.size(), 1u) << run.err;
}

} // namespace
} // namespace tavlio::gui

namespace tavlio::gui {
namespace {

TEST_F(EditorQa, ASensitiveTextScanHidesWhatItFoundAndTheEditIsSaved) {
  testenv::QaEnv env;
  ASSERT_TRUE(env.ok());
  // Hands the program one piece of recognised text that holds a mail address, so the scan's result
  // does not depend on the video. It has to be set before env.run() starts the program.
  env.env["SORVEL_QA_OCR"] = "100,200,300,20=write to ann@example.org";
  const fs::path folder = copy_into(env.library_dir());
  const testenv::QaRun run = env.run(
      "until:editor; job:scan; until:editor; tab:8; theme:dark; lang:de; wait:10; shot:scan.png; lang:ko; "
      "wait:10; shot:scan-ko.png",
      {folder.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  // Read from the folder after the program has ended, so this checks what reached the disk and not
  // the editor's state in memory.
  auto edit = read_edit(folder);
  ASSERT_TRUE(edit) << "saved after the change, or at exit";
  // Guards the access to redactions[0] on the next line.
  ASSERT_FALSE(edit->redactions.empty()) << run.err;
  // Tells an area made by the scan from one drawn by hand, where the field stays empty.
  EXPECT_TRUE(edit->redactions[0].found.has_value());
  // One shot in German and one in Korean, both with the scan's result in the edit.
  ASSERT_EQ(run.shots.size(), 2u) << run.err;
  for (const fs::path& shot : run.shots)
    fs::copy_file(shot, testenv::binary_dir() / "tavlio" / "editor_ui" / ("qa-" + shot.filename().string()),
                  fs::copy_options::overwrite_existing);
}

} // namespace
} // namespace tavlio::gui
