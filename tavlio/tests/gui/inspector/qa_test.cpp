// The inspector in the real program: every tab pictured in both themes, in
// Korean and German, on a recording with a camera, captions and items of
// every kind; and a selected item's panel above the tab.
#include "../kit/headless.h"
#include "codec.h"
#include "gui/inspector/rows.h"
#include "gui/kit/kit.h"
#include "gui/kit/style.h"
#include "i18n/i18n.h"
#include "model/edit.h"
#include "model/meta.h"
#include "model/recording.h"
#include "record/synth.h"
#include "testenv.h"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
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

// A title as the toolkit draws it: each glyph's coverage from the font
// atlas at its pen position, with room on the right so that a shorter
// title is not taken for the start of a longer one.
struct TitleMask {
  int width = 0, height = 0;
  std::vector<float> alpha;
};

// The nine tabs' titles in one language, laid out by the program's own kit.
std::vector<TitleMask> tab_titles(Lang lang) {
  set_current_language(lang);
  gui::testing::Headless ui(lang);
  std::vector<TitleMask> titles;
  auto lay_out = [&] {
    titles.clear();
    unsigned char* atlas = nullptr;
    int aw = 0, ah = 0;
    ImGui::GetIO().Fonts->GetTexDataAsAlpha8(&atlas, &aw, &ah);
    for (uint8_t tab = 0; tab < 9; ++tab) {
      const gui::Galley g =
          gui::layout_text(gui::inspector_tab_title(tab), {gui::FontFamily::SansSemibold, 15});
      TitleMask m;
      m.width = int(std::ceil(g.extent.x)) + 14;
      m.height = int(std::ceil(g.extent.y)) + 2;
      m.alpha.assign(size_t(m.width) * size_t(m.height), 0.0f);
      const float scale = g.size / g.font->FontSize;
      float pen = 0;
      for (const char *c = g.text.data(), *end = c + g.text.size(); c < end;) {
        unsigned int code = 0;
        c += ImTextCharFromUtf8(&code, c, end);
        const ImFontGlyph* glyph = g.font->FindGlyph(ImWchar(code));
        if (!glyph) continue;
        const float x0 = pen + glyph->X0 * scale, x1 = pen + glyph->X1 * scale;
        const float y0 = glyph->Y0 * scale, y1 = glyph->Y1 * scale;
        for (int y = std::max(0, int(y0)); glyph->Visible && y < std::min(m.height, int(std::ceil(y1))); ++y)
          for (int x = std::max(0, int(x0)); x < std::min(m.width, int(std::ceil(x1))); ++x) {
            const float u = glyph->U0 + (float(x) + 0.5f - x0) / (x1 - x0) * (glyph->U1 - glyph->U0);
            const float v = glyph->V0 + (float(y) + 0.5f - y0) / (y1 - y0) * (glyph->V1 - glyph->V0);
            const int tx = std::clamp(int(u * float(aw)), 0, aw - 1),
                      ty = std::clamp(int(v * float(ah)), 0, ah - 1);
            float& a = m.alpha[size_t(y) * size_t(m.width) + size_t(x)];
            a = std::max(a, float(atlas[size_t(ty) * size_t(aw) + size_t(tx)]) / 255.0f);
          }
        pen += glyph->AdvanceX * scale;
      }
      titles.push_back(std::move(m));
    }
  };
  // The first frame meets the titles' characters, the second has them baked.
  ui.frame(lay_out);
  ui.frame(lay_out);
  return titles;
}

// How well the title matches the shot where the side panel puts its heading
// (16 points into the panel at x 904, below the looks menu): the best
// normalised correlation of its coverage with the shot's contrast against
// the panel's fill.
double title_match(const brennik_core::Image& shot, const TitleMask& title, const gui::Palette& p) {
  const gui::Rgba fill = gui::role::panel(p);
  auto contrast = [&](int x, int y) {
    const uint8_t* px = &shot.rgba[(size_t(y) * shot.width + size_t(x)) * 4];
    return (std::abs(px[0] - fill.r) + std::abs(px[1] - fill.g) + std::abs(px[2] - fill.b)) / (3.0 * 255.0);
  };
  double best = 0;
  for (int top = 60; top <= 220; ++top)
    for (int left = 912; left <= 930; ++left) {
      double both = 0, mask = 0, ink = 0;
      for (int y = 0; y < title.height; ++y)
        for (int x = 0; x < title.width; ++x) {
          const double a = title.alpha[size_t(y) * size_t(title.width) + size_t(x)];
          const double c = contrast(left + x, top + y);
          both += a * c;
          mask += a * a;
          ink += c * c;
        }
      if (mask > 0 && ink > 0) best = std::max(best, both / std::sqrt(mask * ink));
    }
  return best;
}

TEST_P(InspectorQa, TabInBothThemesAndTwoLanguages) {
  testenv::QaEnv env;
  ASSERT_TRUE(env.ok());
  const fs::path folder = env.library_dir() / "demo.tavlio";
  fs::copy(made->path() / "demo.tavlio", folder, fs::copy_options::recursive);
  const int tab = GetParam();
  const std::string script =
      fmt::format("lang:ko; theme:dark; until:editor; tab:{0}; wait:10; shot:tab{0}-dark-ko.png; lang:de; "
                  "theme:light; wait:10; shot:tab{0}-light-de.png",
                  tab);
  const testenv::QaRun run = env.run(script, {folder.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(run.shots.size(), 2u) << run.err;
  keep(run);
  const struct {
    Lang lang;
    const gui::Palette* palette;
  } looks[] = {{Lang::Ko, &gui::dark_palette()}, {Lang::De, &gui::light_palette()}};
  for (size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(run.shots[i].string());
    auto shot = brennik_core::read_image_file(run.shots[i]);
    ASSERT_TRUE(shot);
    ASSERT_GE(shot->width, 1280u);
    ASSERT_GE(shot->height, 800u);
    // The side panel in the theme's own fill, beside its heading.
    const uint8_t* blank = &shot->rgba[(size_t(60) * shot->width + 1196) * 4];
    const gui::Rgba fill = gui::role::panel(*looks[i].palette);
    EXPECT_NEAR(blank[0], fill.r, 3);
    EXPECT_NEAR(blank[1], fill.g, 3);
    EXPECT_NEAR(blank[2], fill.b, 3);
    // Its heading is this tab's title in the language, and matches it
    // better than any other tab's.
    const std::vector<TitleMask> titles = tab_titles(looks[i].lang);
    std::vector<double> scores;
    for (const TitleMask& title : titles)
      scores.push_back(title_match(*shot, title, *looks[i].palette));
    const size_t best = size_t(std::max_element(scores.begin(), scores.end()) - scores.begin());
    std::printf("title match of the nine tabs: %s\n", ::testing::PrintToString(scores).c_str());
    EXPECT_EQ(best, size_t(tab)) << ::testing::PrintToString(scores);
    EXPECT_GT(scores[size_t(tab)], 0.8) << ::testing::PrintToString(scores);
  }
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
  const std::string script = "lang:de; theme:dark; until:editor; "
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

// The selected hidden area's outline shows on any picture: a box from the
// dark desktop into the light window of the recording, its white dashes
// seen over the dark part and its dark line over the light one. At 1 s the
// picture spans 105 to 798 across and 122 to 512 down in the 1280 x 800
// window (0.361 points a pixel); the window's light body lies from 236 to
// 540 across and from 212 to 262 down.
TEST_F(InspectorQa, HiddenAreaOutlineShowsOnLightAndDarkPictures) {
  testenv::QaEnv env;
  ASSERT_TRUE(env.ok());
  const fs::path folder = env.library_dir() / "demo.tavlio";
  fs::copy(made->path() / "demo.tavlio", folder, fs::copy_options::recursive);
  auto edit = read_edit(folder);
  ASSERT_TRUE(edit);
  // Source pixels 150 to 700 across (the window's edge at 360), 285 to 355 down.
  edit->redactions.insert(edit->redactions.begin(),
                          Redaction{{1'000'000, 5'000'000}, {150, 285, 700, 355}, RedactionKind::Mosaic, {}});
  ASSERT_TRUE(save_edit(folder, *edit));
  const testenv::QaRun run = env.run(
      "theme:light; until:editor; tab:8; wait:5; click:1050,275; until:editor; wait:5; shot:outline.png",
      {folder.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(run.shots.size(), 1u) << run.err;
  keep(run);
  auto shot = brennik_core::read_image_file(run.shots[0]);
  ASSERT_TRUE(shot);
  auto light = [&](int x, int y) {
    const uint8_t* px = &shot->rgba[(size_t(y) * shot->width + size_t(x)) * 4];
    return (int(px[0]) + int(px[1]) + int(px[2])) / 3;
  };
  // The box's top edge lies near 225 down, 159 to 358 across.
  const int top = 225;
  ASSERT_GT(light(300, 214), 235) << "the window's light body above the box";
  ASSERT_LT(light(190, 214), 90) << "the dark desktop above the box";
  auto darkest = [&](int x) {
    int least = 255;
    for (int y = top - 8; y <= top + 2; ++y)
      least = std::min(least, light(x, y));
    return least;
  };
  auto lightest = [&](int x) {
    int most = 0;
    for (int y = top - 8; y <= top + 2; ++y)
      most = std::max(most, light(x, y));
    return most;
  };
  // Over the light body every column of the edge has the dark line.
  for (int x = 250; x <= 340; x += 3) {
    SCOPED_TRACE(x);
    EXPECT_LT(darkest(x), 130);
  }
  // Over the dark desktop the dashes show white: five points of each eight.
  int white_columns = 0;
  for (int x = 170; x < 226; ++x)
    white_columns += lightest(x) > 200 ? 1 : 0;
  EXPECT_GE(white_columns, 56 * 4 / 8);
  EXPECT_LE(white_columns, 56 * 6 / 8) << "dashed, not a solid line";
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
      env.run("until:editor; tab:0; wait:5; click:985,270; until:editor; shot:image.png", {folder.string()});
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
  const testenv::QaRun run =
      env.run("until:editor; tab:8; wait:5; shot:before.png; click:1050,172; until:editor; shot:found.png",
              {folder.string()});
  ASSERT_EQ(run.status, 0) << run.err;
  keep(run);
  auto after = read_edit(folder);
  ASSERT_TRUE(after);
  ASSERT_FALSE(after->redactions.empty()) << run.err;
  EXPECT_TRUE(after->redactions[0].found);
}

} // namespace
} // namespace tavlio
