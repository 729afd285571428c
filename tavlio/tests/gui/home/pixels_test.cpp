// The home screen and the settings window drawn in a real window (Xvfb,
// OpenGL through EGL) in both palettes and in Korean, Japanese, traditional
// Chinese and German, read back and checked at chosen pixels. The pictures
// are kept in home_gallery/ of the test folder to be looked at.
#include "../kit/picture_rig.h"
#include "codec.h"
#include "fixture.h"
#include "gui/home/settings_window.h"
#include "gui/kit/style.h"
#include "i18n/i18n.h"
#include "testenv.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

namespace tavlio::gui {
namespace {

namespace fs = std::filesystem;
using testing::at;
using testing::expect_near;
using testing::HomeFixture;
using testing::make_recording;
using testing::over;
using testing::Pixel;

// The sample points below depend on this size and on the layout: the library begins at x = 368,
// right of the left panel, and its first row of cards at y = 52 + 60 = 112.
constexpr int kWidth = 1280, kHeight = 800;

// The app's window over the page fill, `screen` inside it; `input(i)` sets
// the pointer and keys of frame i.
class Window {
public:
  Window() : rig_(kWidth, kHeight, "home") {}
  bool ok() const { return rig_.ok(); }
  IconCache& icons() { return rig_.icons(); }
  const Palette& style(Lang lang, Theme theme) { return rig_.style(lang, theme, true); }

  // Runs `screen` once per frame inside a host window without a background, so the page fill shows
  // through. That is why the expected colours below are mostly blended over page_fill.
  brennik_core::Image draw(const Palette& p, const std::function<void()>& screen, int frames,
                           const std::function<void(int, ImGuiIO&)>& input = {}) {
    return rig_.draw(
        frames,
        [&](int) {
          testing::whole_window(
              "app", screen, ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoBackground, false);
        },
        [&](int i, ImGuiIO& io) {
          // A fixed step ties animation to the frame count and not to the machine's speed: 14
          // frames are about 0.47 s of interface time.
          io.DeltaTime = 1.0f / 30;
          // An empty std::function throws when called, and `input` is empty by default.
          if (input) input(i, io);
        },
        p.page_fill);
  }

private:
  testing::PictureRig rig_;
};

void save(const brennik_core::Image& image, const std::string& name) {
  testing::save_png(image, "home_gallery", name);
}

// A picture for a card: a diagonal gradient in the folder's own colour.
RgbaImage picture_for(const fs::path& folder) {
  // The hash covers the whole path, temporary directory included, so the colour is not known in
  // advance and the test can only check brightness.
  const size_t h = std::hash<std::string>{}(folder.string());
  RgbaImage image{360, 202, std::vector<uint8_t>(360 * 202 * 4)};
  for (uint32_t y = 0; y < image.height; ++y)
    for (uint32_t x = 0; x < image.width; ++x) {
      uint8_t* px = &image.pixels[(size_t(y) * 360 + x) * 4];
      // No channel wraps around: red reaches at most 127 + 359 / 4 = 216 and green 127 + 201 / 3 =
      // 194. Blue stays between 60 and 187, so even the darkest picture is clearly not black.
      px[0] = uint8_t((h & 0xFF) / 2 + x / 4);
      px[1] = uint8_t(((h >> 8) & 0xFF) / 2 + y / 3);
      px[2] = uint8_t(((h >> 16) & 0xFF) / 2 + 60);
      px[3] = 255;
    }
  return image;
}

// One pass of a test; `name` labels its failures and begins the file names of its pictures, so it
// must be unique.
struct Case {
  Lang lang;
  Theme theme;
  const char* name;
};
const Case kCases[] = {{Lang::En, Theme::Dark, "en-dark"},          {Lang::En, Theme::Light, "en-light"},
                       {Lang::Ko, Theme::Dark, "ko-dark"},          {Lang::Ja, Theme::Light, "ja-light"},
                       {Lang::ZhHant, Theme::Dark, "zh-hant-dark"}, {Lang::De, Theme::Light, "de-light"}};

// Member order matters: the display has to exist before the window is opened on it, and dir_
// before config_env_, whose value is built from its path. Destruction runs the other way round.
class HomePixels : public ::testing::Test {
protected:
  void SetUp() override {
    ASSERT_TRUE(display_.ok());
    ASSERT_TRUE(window_.ok());
  }
  testenv::Display display_{1600, 1000};
  Window window_;
  testenv::TempDir dir_;
  testenv::ScopedEnv library_env_{"TAVLIO_LIBRARY", std::nullopt};
  testenv::ScopedEnv config_env_{"TAVLIO_CONFIG_DIR", (dir_.path() / "config").string()};
};

TEST_F(HomePixels, TheLibraryWithItsCardsMenuAndDialogs) {
  const fs::path library = dir_ / "Videos";
  make_recording(library, "Product walkthrough", 1, 83'000'000);
  make_recording(library, "Bug report — login form", 30, 4'500'000, false);
  make_recording(library, "Quarterly review with a very long name that does not fit on one card line", 50,
                 3'723'000'000);
  make_recording(library, "Demo", 100, 59'900'000);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Palette& p = window_.style(c.lang, c.theme);
    // The recordings on disk are shared by the cases, but each case gets a new fixture, so no
    // dialog or setting carries over in it.
    HomeFixture f(library, gl_card_texture);
    f.settings.lang = c.lang;
    f.settings.theme = c.theme;
    f.settings.camera = "Integrated Camera";
    ASSERT_EQ(f.home.recordings.size(), 4u);
    auto screen = [&] {
      f.answer([](const fs::path& folder) {
        // One recording has no picture: its card keeps the placeholder.
        return folder.filename().string().rfind("Demo", 0) == 0 ? std::nullopt
                                                                : std::optional(picture_for(folder));
      });
      home_screen(f.settings, f.home, p, window_.icons(), f.whats_new);
    };
    // The first card, hovered and with its menu opened by a right click.
    const CardGeometry g = card_geometry(kWidth - 368 - 64);
    // The middle of the first card's picture: 32 pixels of margin after the left panel, then half
    // a card across and half a picture down.
    const ImVec2 first{368 + 32 + g.width / 2, 52 + 60 + g.picture_height / 2};
    const auto shot = window_.draw(p, screen, 8, [&](int i, ImGuiIO& io) {
      io.MousePos = first;
      // The right button is down in frame 5 alone. The earlier frames establish the hover, frame 6
      // sees the release and frame 7 is left to show the menu.
      io.MouseDown[1] = i == 5;
    });
    save(shot, std::string(c.name) + "-library.png");
    // The panels' fills, the record button's red, a card picture and its accent outline.
    expect_near(at(shot, 5, 30), over(p.control, p.page_fill), 2, "top bar");
    expect_near(at(shot, 5, 400), over(p.control, p.page_fill), 2, "left panel");
    expect_near(at(shot, kWidth - 10, 700), over(p.page_fill, p.page_fill), 2, "library fill");
    expect_near(at(shot, 368 + 32 + 1, 52 + 60 + g.picture_height / 2), over(p.accent, p.page_fill), 40,
                "hovered card outline");
    // Cards repeat every width + 20 pixels, so this is 40 pixels inside the third card's right
    // edge. With a width of 200 that card would span 840 to 1040 and the sample would be at x =
    // 1000.
    const Pixel inside = at(shot, 368 + 32 + 3 * (g.width + 20) - 20 - 40, 52 + 60 + 40);
    EXPECT_GT(inside.r + inside.g + inside.b, 30) << "the third card shows its picture";

    // The delete dialog over the library.
    f.home.pending_delete = f.home.recordings[1].path;
    const auto dialog = window_.draw(p, screen, 14);
    save(dialog, std::string(c.name) + "-delete.png");
    // This corner belongs to the left panel, away from the dialog in the middle; a difference in
    // one channel is enough to show the dimming.
    const Pixel corner = at(dialog, 5, kHeight - 5);
    const Pixel bare = over(p.control, p.page_fill);
    EXPECT_TRUE(corner.r != bare.r || corner.g != bare.g || corner.b != bare.b)
        << "the backdrop dims the panel";
    expect_near(at(dialog, kWidth / 2, kHeight / 2), over(p.control, p.page_fill), 60, "the dialog's fill");
    f.home.pending_delete.reset();

    f.home.pending_rename = std::pair{f.home.recordings[0].path, f.home.recordings[0].name};
    save(window_.draw(p, screen, 14), std::string(c.name) + "-rename.png");
    f.home.pending_rename.reset();
    // The window outlives the fixture, so these frames with nothing pending let it settle without
    // the dialog before the next case draws into it.
    window_.draw(p, screen, 3);
  }
}

TEST_F(HomePixels, EmptyLibraryMissingPermissionsAndTheSettingsWindow) {
  // Nothing is recorded into this folder, which gives the empty state.
  const fs::path library = dir_ / "Empty";
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const Palette& p = window_.style(c.lang, c.theme);
    // Held in an optional so that it can end partway through the case. It is set before the
    // fixture is built, and screen_allowed is already false right after that.
    std::optional<testenv::ScopedEnv> no_perms;
    no_perms.emplace("TAVLIO_QA_NO_PERMS", "1");
    HomeFixture f(library, gl_card_texture);
    f.settings.lang = c.lang;
    f.settings.theme = c.theme;
    f.home.notice = Message::text("“{}” could not be moved to the Trash: {}", "Demo", "Permission denied");
    EXPECT_FALSE(f.home.screen_allowed);
    auto screen = [&] { home_screen(f.settings, f.home, p, window_.icons(), f.whats_new); };
    const auto empty = window_.draw(p, screen, 5);
    save(empty, std::string(c.name) + "-empty.png");
    // The empty state's square, centred in the library.
    const float cx = 368 + (kWidth - 368) / 2.0f;
    // The middle of the space between y0 and 60 pixels above the bottom: 112 + (800 - 112 - 60) /
    // 2 = 426. With cx = 824 the sample below is at (798, 380).
    const float y0 = 52 + 60, m = y0 + (kHeight - y0 - 60) / 2;
    expect_near(at(empty, cx - 26, m - 46), over(p.control, p.page_fill), 3, "empty square");
    // The Start button is dimmed: danger at 42 %.
    expect_near(at(empty, 30, kHeight - 18 - 40), over(fade(p.danger), p.control), 40, "dimmed start");
    no_perms.reset();

    std::unique_ptr<tavlio::gui::UpdateReceiver> receiver;
    tavlio::gui::UpdateStatus status = tavlio::gui::UpdateStatus::Idle;
    f.home.settings_open = true;
    // The home screen is drawn first in each frame and the settings window after it. The receiver
    // and status live outside the lambda, so the same ones serve all 14 frames.
    auto with_settings = [&] {
      screen();
      settings_window(f.settings, f.home, window_.icons(), p, UpdateCheck{receiver, f.whats_new, status}, {});
    };
    const auto settings = window_.draw(p, with_settings, 14);
    save(settings, std::string(c.name) + "-settings.png");
    expect_near(at(settings, kWidth / 2, kHeight / 2), over(p.control, p.page_fill), 60, "settings fill");
  }
}

} // namespace
} // namespace tavlio::gui
