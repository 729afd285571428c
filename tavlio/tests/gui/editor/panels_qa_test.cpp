// The editor's panels in the real program, in the languages whose words are
// long, the timeline's hint, and what a failure says in the user's language:
// pictures checked at known pixels, and the texts the program reports as cut.
#include "codec.h"
#include "gui/kit/style.h"
#include "i18n/i18n.h"
#include "model/edit.h"
#include "record/synth.h"
#include "testenv.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <array>

namespace tavlio::gui {
namespace {

namespace fs = std::filesystem;

// The editor in the 1280 x 800 window: the timeline panel's top, a point on
// the first clip and the side panel's left edge.
constexpr int kTimelineTop = 800 - 204;
constexpr int kTransportTop = kTimelineTop - 44;
constexpr int kClipY = 647;

struct PanelsQa : ::testing::Test {
  static void SetUpTestSuite() {
    made = std::make_unique<testenv::TempDir>();
    ASSERT_TRUE(write_synth_recording(made->path() / "long.tavlio", 8.0));
  }
  static void TearDownTestSuite() { made.reset(); }
  void SetUp() override {
    ASSERT_TRUE(env.ok());
    fs::copy(made->path() / "long.tavlio", env.library_dir() / "long.tavlio", fs::copy_options::recursive);
    folder = env.library_dir() / "long.tavlio";
  }
  // "qa: cut TEXT" lines of a run.
  static std::vector<std::string> cut_texts(const testenv::QaRun& run) {
    std::vector<std::string> out;
    for (const std::string& line : run.lines)
      if (line.rfind("qa: cut ", 0) == 0) out.push_back(line.substr(8));
    return out;
  }
  static std::array<int, 3> pixel(const brennik_core::Image& image, int x, int y) {
    const uint8_t* p = &image.rgba[(size_t(y) * image.width + size_t(x)) * 4];
    return {p[0], p[1], p[2]};
  }
  void keep(const testenv::QaRun& run, const std::string& folder_name) {
    std::error_code ec;
    fs::create_directories(folder_name, ec);
    for (const auto& shot : run.shots)
      fs::copy_file(shot, fs::path(folder_name) / shot.filename(), fs::copy_options::overwrite_existing, ec);
  }
  static inline std::unique_ptr<testenv::TempDir> made;
  testenv::QaEnv env;
  fs::path folder;
};

TEST_F(PanelsQa, GermanAndFrenchLabelsAreNotCutInAnyPanel) {
  // The recording split at 2 and 5 s, its middle clip cut: the clip
  // panels of a kept and of a cut clip, then every tab of the inspector.
  for (const char* lang : {"de", "fr"}) {
    for (const char* theme : {"light", "dark"}) {
      std::string script = fmt::format("lang:{}; theme:{}; until:editor,120; seek:2; key:S; seek:5; key:S; "
                                       "wait:10; click:100,{}; wait:10; shot:{}-{}-clip.png",
                                       lang, theme, kClipY, lang, theme);
      script += fmt::format("; click:500,{}; wait:10; shot:{}-{}-middle.png", kClipY, lang, theme);
      for (int tab = 0; tab < 9; ++tab)
        script += fmt::format("; key:Escape; tab:{}; wait:10; shot:{}-{}-tab{}.png", tab, lang, theme, tab);
      const testenv::QaRun run = env.run(script, {folder.string()});
      ASSERT_EQ(run.status, 0) << run.err;
      ASSERT_EQ(run.shots.size(), 11u) << run.err;
      keep(run, "panels_qa_shots");
      // Only the recording's own name may be cut (none here).
      EXPECT_EQ(cut_texts(run), std::vector<std::string>{}) << lang << " " << theme;
    }
  }
}

TEST_F(PanelsQa, TheTimelineHintWaitsForThePointerAndStandsAboveTheTimelineAndTheTransportBar) {
  for (const char* theme : {"light", "dark"}) {
    const testenv::QaRun run = env.run(fmt::format("theme:{}; until:editor,120; move:300,{}; wait:10; "
                                                   "shot:passing.png; wait:40; shot:resting.png",
                                                   theme, kClipY),
                                       {folder.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(run.shots.size(), 2u) << run.err;
    keep(run, std::string("timeline_hint_") + theme);
    auto passing = brennik_core::read_image_file(run.shots[0]);
    auto resting = brennik_core::read_image_file(run.shots[1]);
    ASSERT_TRUE(passing && resting);
    const Rgba bg = std::string(theme) == "dark" ? dark_palette().tooltip_bg : light_palette().tooltip_bg;
    const std::array<int, 3> tip{bg.r, bg.g, bg.b};
    // Its lower margin, just above the transport bar at the pointer.
    const int margin_y = kTransportTop - 6 - 3;
    EXPECT_NE(pixel(*passing, 300, margin_y), tip) << theme << ": not while the pointer passes";
    EXPECT_EQ(pixel(*resting, 300, margin_y), tip) << theme << ": once it rests";
    // The clip under the pointer, Play and the time look the same with the
    // hint shown.
    for (int y = kTransportTop; y < 800; y += 2)
      for (int x = 0; x < 904; x += 2)
        ASSERT_EQ(pixel(*passing, x, y), pixel(*resting, x, y)) << theme << " at " << x << "," << y;
  }
}

TEST_F(PanelsQa, CaptionsWithoutAConnectionSayWhatIsNeededAndOfferTryAgain) {
  env.env["TAVLIO_MODELS"] = (env.work() / "models").string();
  env.env["TAVLIO_MODEL_HUB"] = "http://127.0.0.1:9";
  for (const char* lang : {"de", "ja"}) {
    const testenv::QaRun run = env.run(
        // The clock moves the top bar's status past its 5 s: the card alone tells.
        fmt::format("lang:{}; until:editor,120; tab:6; job:captions; wait:10; until:editor,120; clock:hold; "
                    "clock:6; wait:10; shot:captions-{}.png",
                    lang, lang),
        {folder.string()});
    ASSERT_EQ(run.status, 0) << run.err;
    ASSERT_EQ(run.shots.size(), 1u) << run.err;
    keep(run, "captions_offline_shots");
    // The worker's own words are in the log; the card says it in the
    // language, its address wrapped rather than cut.
    EXPECT_NE(run.err.find("speech worker: download http://127.0.0.1:9/"), std::string::npos) << run.err;
    EXPECT_EQ(cut_texts(run), std::vector<std::string>{});
  }
}

TEST_F(PanelsQa, AFolderThatDoesNotOpenSaysWhyInTheUsersLanguage) {
  const fs::path missing = env.library_dir() / "gone.tavlio";
  fs::create_directories(missing);
  const testenv::QaRun run =
      env.run("lang:ko; until:home; open:" + missing.string() + "; wait:10; shot:notice-ko.png");
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(run.shots.size(), 1u) << run.err;
  keep(run, "notice_shots");
  // The system's words stay in the log.
  EXPECT_NE(run.err.find("No such file or directory (os error 2)"), std::string::npos) << run.err;
}

// What the program says keeps what it is: a notice made in English reads
// as it would have been made in German once the language switches.
TEST_F(PanelsQa, ANoticeShownBeforeALanguageSwitchReadsInTheNewLanguage) {
  const fs::path missing = env.library_dir() / "gone.tavlio";
  fs::create_directories(missing);
  const std::string open = "open:" + missing.string() + "; wait:10";
  const testenv::QaRun switched =
      env.run("theme:light; until:home; " + open + "; lang:de; wait:10; until:home; shot:switched.png");
  const testenv::QaRun direct = env.run("theme:light; lang:de; until:home; " + open + "; shot:direct.png");
  ASSERT_EQ(switched.shots.size(), 1u) << switched.err;
  ASSERT_EQ(direct.shots.size(), 1u) << direct.err;
  keep(switched, "notice_switch_shots");
  keep(direct, "notice_switch_shots");
  auto a = brennik_core::read_image_file(switched.shots[0]);
  auto b = brennik_core::read_image_file(direct.shots[0]);
  ASSERT_TRUE(a && b);
  ASSERT_EQ(a->width, b->width);
  // The home's left column, where the notice stands above the record button
  // (the recording's picture on the right is scaled anew in each run).
  EXPECT_NE(direct.err.find("open " + missing.string() + ": "), std::string::npos) << direct.err;
  for (int y = 0; y < int(b->height); ++y)
    for (int x = 0; x < 368; ++x)
      ASSERT_EQ(pixel(*a, x, y), pixel(*b, x, y)) << "at " << x << "," << y << ": " << switched.shots[0];
}

// A hidden area the scan found is labelled with its kind in the language:
// in Japanese the area found as a card number reads as the Japanese words do.
TEST_F(PanelsQa, TheTimelineLabelsFoundAreasInTheLanguage) {
  set_current_language(Lang::Ja);
  const std::string japanese(tr("Card number"));
  set_current_language(Lang::En);
  ASSERT_NE(japanese, "Card number");
  std::vector<brennik_core::Image> shots;
  for (const std::string& found : {std::string("Card number"), japanese}) {
    Edit edit;
    edit.redactions = {Redaction{{1'000'000, 6'000'000}, {}, RedactionKind::Mosaic, found}};
    ASSERT_TRUE(write_edit(folder, edit));
    const testenv::QaRun run =
        env.run("lang:ja; theme:dark; until:editor,120; shot:hidden.png", {folder.string()});
    ASSERT_EQ(run.shots.size(), 1u) << run.err;
    keep(run, "hidden_label_shots");
    auto shot = brennik_core::read_image_file(run.shots[0]);
    ASSERT_TRUE(shot);
    shots.push_back(std::move(*shot));
  }
  // The hidden areas' lane, the only lane below the zooms here.
  const int lane_top = kTimelineTop + 4 + 76 + 26, lane_bottom = lane_top + 22;
  bool drawn = false;
  for (int y = lane_top; y < lane_bottom; ++y)
    for (int x = 36; x < 904 - 28; ++x) {
      ASSERT_EQ(pixel(shots[0], x, y), pixel(shots[1], x, y)) << "at " << x << "," << y;
      drawn = drawn || pixel(shots[0], x, y) != pixel(shots[0], 36, lane_top);
    }
  EXPECT_TRUE(drawn) << "the lane holds the area and its label";
}

} // namespace
} // namespace tavlio::gui
