// The export dialog in the real program under a test script: "export"
// opens it over the editor of a synthetic recording, Enter exports with the
// remembered choices, and the shots show Choosing, Exporting and Done; a
// Cancel midway (the dialog opened with Ctrl+E) leaves nothing behind; Show
// in folder reaches the desktop.
#include "codec.h"
#include "record/synth.h"
#include "testenv.h"
#include <fmt/format.h>

#include <gtest/gtest.h>

#include <fstream>

namespace {

namespace fs = std::filesystem;

// The window is 1280 x 800 without a window manager; the dialog is centred.
constexpr float kCentreX = 640, kCentreY = 400;

// Whether a shot shows the dark window fill (#16171B) at a point.
bool panel_at(const fs::path& shot, uint32_t x, uint32_t y) {
  auto image = brennik_core::read_image_file(shot);
  if (!image || x >= image->width || y >= image->height) return false;
  const uint8_t* p = &image->rgba[(size_t(y) * image->width + x) * 4];
  return std::abs(p[0] - 22) <= 2 && std::abs(p[1] - 23) <= 2 && std::abs(p[2] - 27) <= 2;
}

struct ExportQa : ::testing::Test {
  static void SetUpTestSuite() {
    made = std::make_unique<testenv::TempDir>();
    ASSERT_TRUE(tavlio::write_synth_recording(made->path() / "Demo.tavlio", 2.0));
  }
  static void TearDownTestSuite() { made.reset(); }
  fs::path copy_into(const fs::path& dir) {
    fs::copy(made->path() / "Demo.tavlio", dir / "Demo.tavlio", fs::copy_options::recursive);
    return dir / "Demo.tavlio";
  }
  // The remembered choices the dialog starts with.
  void remember(const testenv::QaEnv& env, const std::string& theme, uint32_t side) {
    fs::create_directories(env.config_dir());
    std::ofstream(env.config_dir() / "settings.json")
        << "{\"theme\": \"" << theme << "\", \"export_format\": \"Mp4\", \"export_short\": " << side
        << ", \"export_fps\": 30, \"hotkey\": false}";
  }
  static inline std::unique_ptr<testenv::TempDir> made;
};

TEST_F(ExportQa, ExportsFromTheEditorToDoneAndShowsTheFileInItsFolder) {
  for (const char* theme : {"Dark", "Light"}) {
    testenv::QaEnv env;
    ASSERT_TRUE(env.ok());
    testenv::write_fake_program(env.bin(), "xdg-open", "");
    remember(env, theme, 720);
    const fs::path folder = copy_into(env.library_dir());
    // Show in folder: the Done stage is 243 points high.
    const std::string show = fmt::format("{},{}", kCentreX + 160, kCentreY - 121.5f + 191 + 4 + 14);
    const std::string script = "wait:30; export; wait:20; shot:choosing.png; key:Enter; wait:3; "
                               "shot:exporting.png; idle; wait:10; shot:done.png; click:" +
                               show + "; wait:30; quit";
    const testenv::QaRun run = env.run(script, {folder.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(run.shots.size(), 3u) << run.err;
    // Keep the pictures to look at.
    const fs::path kept = fs::path("export_qa") / theme;
    fs::create_directories(kept);
    for (const fs::path& shot : run.shots)
      fs::copy_file(shot, kept / shot.filename(), fs::copy_options::overwrite_existing);
    const fs::path out = env.library_dir() / "Demo.mp4";
    ASSERT_TRUE(fs::exists(out)) << run.err;
    EXPECT_FALSE(fs::exists(fs::path(out.string() + ".part")));
    auto v = testenv::probe_stream(out, "v:0");
    EXPECT_EQ(v["codec_name"], "h264");
    EXPECT_EQ(v["profile"], "High");
    EXPECT_EQ(v["width"], "1280");
    EXPECT_EQ(v["height"], "720");
    const auto calls = testenv::fake_program_calls(env.bin(), "xdg-open");
    ASSERT_EQ(calls.size(), 1u) << run.err;
    EXPECT_EQ(calls[0], std::vector<std::string>{env.library_dir().string()});
  }
}

TEST_F(ExportQa, CancelMidwayLeavesNoFileAndReturnsToChoosing) {
  testenv::QaEnv env;
  ASSERT_TRUE(env.ok());
  remember(env, "Dark", 1080);
  // Long enough that the export is still running when Cancel is clicked.
  const fs::path folder = env.library_dir() / "Demo.tavlio";
  ASSERT_TRUE(tavlio::write_synth_recording(folder, 8.0));
  // Cancel in the Exporting stage (152 points high), right-aligned.
  const std::string cancel =
      fmt::format("{},{}", kCentreX + 220 - 24 - 12, kCentreY - 76 + 24 + 41.5f + 38 + 14);
  const std::string script =
      "wait:30; key:cmd+E; wait:10; key:Enter; wait:6; shot:running.png; click:" + cancel +
      "; idle; wait:10; shot:after.png; quit";
  const testenv::QaRun run = env.run(script, {folder.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(fs::exists(env.library_dir() / "Demo.mp4"));
  EXPECT_FALSE(fs::exists(env.library_dir() / "Demo.mp4.part"));
  fs::create_directories("export_qa");
  ASSERT_EQ(run.shots.size(), 2u) << run.err;
  // Exporting is 152 points high, Choosing much taller: their top margins.
  EXPECT_TRUE(panel_at(run.shots[0], 640, 335)) << "the export was running";
  EXPECT_FALSE(panel_at(run.shots[0], 450, 230));
  EXPECT_TRUE(panel_at(run.shots[1], 450, 230)) << "back in Choosing";
  fs::copy_file(run.shots[0], "export_qa/running.png", fs::copy_options::overwrite_existing);
  fs::copy_file(run.shots[1], "export_qa/cancelled.png", fs::copy_options::overwrite_existing);
}

} // namespace
