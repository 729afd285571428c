// The inspector in the real program: every tab pictured in both themes, in
// Korean and German, on a recording with a camera, captions and items of
// every kind; and a selected item's panel above the tab.
#include "model/edit.h"
#include "model/meta.h"
#include "model/recording.h"
#include "synth.h"
#include "testenv.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace tavlio {
namespace {

namespace fs = std::filesystem;

// A 6-second synthetic recording with a camera (the screen video stands in
// for it), two captions with words (one a filler), a cut, and one zoom,
// highlight, text, found and hand-drawn hidden area each.
bool make_fixture(const fs::path& folder) {
  auto meta = write_synth_recording(folder, 6.0);
  if (!meta) return false;
  fs::copy_file(folder / "screen.mp4", folder / "webcam.mp4");
  meta->webcam = WebcamTrack{"webcam.mp4", meta->width, meta->height};
  if (!save_meta(folder, *meta)) return false;
  Edit e;
  const auto word = [](int64_t a, int64_t b, const char* t, bool filler = false) {
    return Word{{a, b}, t, filler};
  };
  e.captions.push_back({{500'000, 2'400'000},
                        "So here is how the export works",
                        {word(500'000, 700'000, "So"), word(700'000, 900'000, "here"),
                         word(900'000, 1'100'000, "is"), word(1'100'000, 1'300'000, "how"),
                         word(1'300'000, 1'500'000, "um", true), word(1'500'000, 1'700'000, "the"),
                         word(1'700'000, 2'000'000, "export"), word(2'000'000, 2'400'000, "works")}});
  e.captions.push_back({{3'000'000, 4'500'000},
                        "and then you save it",
                        {word(3'000'000, 3'300'000, "and"), word(3'300'000, 3'600'000, "then"),
                         word(3'600'000, 3'800'000, "you"), word(3'800'000, 4'100'000, "save"),
                         word(4'100'000, 4'500'000, "it")}});
  e.cuts.push_back({3'000'000, 3'600'000});
  e.zooms.push_back({{1'000'000, 2'500'000}, 2.0f, std::nullopt, true});
  e.highlights.push_back({{1'000'000, 2'000'000}, {0.2f, 0.2f, 0.3f, 0.2f}});
  TextItem t;
  t.span = {2'000'000, 5'000'000};
  t.text = "Welcome to the demo";
  e.texts.push_back(t);
  e.redactions.push_back(
      {{1'000'000, 5'500'000}, {0.1f, 0.1f, 0.2f, 0.05f}, RedactionKind::Mosaic, std::string("API key")});
  e.redactions.push_back({{65'000'000, 125'500'000}, {0.5f, 0.5f, 0.2f, 0.05f}, RedactionKind::Black, {}});
  return bool(save_edit(folder, e));
}

struct InspectorQa : ::testing::TestWithParam<int> {
  static void SetUpTestSuite() {
    made = std::make_unique<testenv::TempDir>();
    ASSERT_TRUE(make_fixture(made->path() / "demo.tavlio"));
  }
  static void TearDownTestSuite() { made.reset(); }
  static inline std::unique_ptr<testenv::TempDir> made;
};

// Where the shots are kept for looking at, when asked.
void keep(const testenv::QaRun& run) {
  const char* dir = std::getenv("TAVLIO_KEEP_SHOTS");
  if (!dir) return;
  for (const fs::path& shot : run.shots)
    fs::copy_file(shot, fs::path(dir) / shot.filename(), fs::copy_options::overwrite_existing);
}

TEST_P(InspectorQa, TabInBothThemesAndTwoLanguages) {
  testenv::QaEnv env;
  ASSERT_TRUE(env.ok());
  const fs::path folder = env.library_dir() / "demo.tavlio";
  fs::copy(made->path() / "demo.tavlio", folder, fs::copy_options::recursive);
  const int tab = GetParam();
  const std::string script =
      fmt::format("lang:ko; theme:dark; wait:20; tab:{0}; wait:10; shot:tab{0}-dark-ko.png; lang:de; "
                  "theme:light; wait:10; shot:tab{0}-light-de.png",
                  tab);
  const testenv::QaRun run = env.run(script, {folder.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(run.shots.size(), 2u) << run.err;
  keep(run);
  for (const fs::path& shot : run.shots)
    EXPECT_GT(fs::file_size(shot), 1000u) << shot;
}

INSTANTIATE_TEST_SUITE_P(Tabs, InspectorQa, ::testing::Range(0, 9));

// Each kind of item selected from its tab's list, its panel pictured above
// the tab, Esc letting go of it between (a window of 1280 x 800: the side panel
// spans 904 to 1204).
TEST_F(InspectorQa, SelectedItemPanels) {
  testenv::QaEnv env;
  ASSERT_TRUE(env.ok());
  const fs::path folder = env.library_dir() / "demo.tavlio";
  fs::copy(made->path() / "demo.tavlio", folder, fs::copy_options::recursive);
  const std::string script = "lang:de; theme:dark; wait:20; "
                             "tab:2; wait:5; click:1050,687; wait:10; shot:zoom.png; key:Escape; wait:5; "
                             "click:1050,717; wait:10; shot:highlight.png; key:Escape; wait:5; "
                             "tab:5; wait:5; click:1050,316; wait:10; shot:text.png; key:Escape; wait:5; "
                             "tab:6; wait:5; click:1050,520; wait:10; shot:caption.png; key:Escape; wait:5; "
                             "theme:light; lang:ko; tab:8; wait:10; click:1050,280; wait:10; shot:hidden.png";
  const testenv::QaRun run = env.run(script, {folder.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(run.shots.size(), 5u) << run.err;
  keep(run);
  // The selections went into the edit only as selections: nothing changed.
  auto after = read_edit(folder);
  ASSERT_TRUE(after);
  EXPECT_EQ(after->zooms.size(), 1u);
  EXPECT_EQ(after->redactions.size(), 2u);
}

// Image… through a stand-in chooser: the chosen picture becomes the
// background (stored with its absolute path) and the tab names its file.
TEST_F(InspectorQa, BackgroundImageFromTheChooser) {
  testenv::QaEnv env;
  ASSERT_TRUE(env.ok());
  const fs::path folder = env.library_dir() / "demo.tavlio";
  fs::copy(made->path() / "demo.tavlio", folder, fs::copy_options::recursive);
  const fs::path picture = env.work() / "backdrop.png";
  const auto made_png = testenv::run(
      {testenv::program("tavlio").string(), "probe", folder.string(), "--png", "10", picture.string()});
  ASSERT_EQ(made_png.status, 0) << made_png.err;
  testenv::write_fake_program(env.bin(), "zenity", "echo '" + picture.string() + "'");
  const testenv::QaRun run =
      env.run("wait:20; tab:0; wait:5; click:985,270; wait:90; shot:image.png", {folder.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  keep(run);
  auto after = read_edit(folder);
  ASSERT_TRUE(after);
  const auto* image = std::get_if<Background::Image>(&after->background.value);
  ASSERT_TRUE(image) << run.err;
  EXPECT_EQ(image->path, picture);
}

// Find sensitive info started from its button: the scan reads the screen
// through the text-recognition hook and its hidden areas come back found.
TEST_F(InspectorQa, FindSensitiveInfoButtonRunsTheScan) {
  testenv::QaEnv env;
  ASSERT_TRUE(env.ok());
  const fs::path folder = env.library_dir() / "demo.tavlio";
  fs::copy(made->path() / "demo.tavlio", folder, fs::copy_options::recursive);
  auto edit = read_edit(folder);
  ASSERT_TRUE(edit);
  edit->redactions.clear();
  ASSERT_TRUE(save_edit(folder, *edit));
  env.env["SORVEL_QA_OCR"] = "100,200,400,20=mail ann@example.org";
  const testenv::QaRun run = env.run(
      "wait:20; tab:8; wait:5; shot:before.png; click:1050,172; wait:240; shot:found.png", {folder.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  keep(run);
  auto after = read_edit(folder);
  ASSERT_TRUE(after);
  ASSERT_FALSE(after->redactions.empty()) << run.err;
  EXPECT_TRUE(after->redactions[0].found);
}

} // namespace
} // namespace tavlio
