// The home screen and the settings window driven through the toolkit
// without a window: pointer and keys set by hand, positions taken from the
// layout the screens promise.
#include "fixture.h"
#include "gui/home/settings_window.h"
#include "headless.h"
#include "i18n/i18n.h"
#include "testenv.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <fstream>

namespace tavlio::gui {
namespace {

namespace fs = std::filesystem;
using testing::Headless;
using testing::HomeFixture;
using testing::make_recording;

constexpr float kW = 1280, kH = 800;
// Key indexes the fake keyboard adds beyond the harness's own.
enum ExtraKey { kDelete = 20, kBackspace = 21 };

template <typename T> const T* as(const HomeAction& a) { return std::get_if<T>(&a); }

std::vector<std::string> names(const std::vector<LibraryEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries)
    out.push_back(e.name);
  return out;
}

class HomeUi : public ::testing::Test {
protected:
  void SetUp() override {
    set_current_language(Lang::En);
    h_.io().KeyMap[ImGuiKey_Delete] = kDelete;
    h_.io().KeyMap[ImGuiKey_Backspace] = kBackspace;
    make_recording(library_, "Alpha", 1, 61'000'000);
    make_recording(library_, "beta", 30, 4'500'000, false);
    make_recording(library_, "Gamma", 60, 3'600'000'000);
    f_.emplace(library_);
  }

  // One frame of the home screen; the action it gave.
  HomeAction frame() {
    HomeAction action;
    h_.frame(
        [&] { action = home_screen(f_->settings, f_->home, dark_palette(), h_.icons(), f_->whats_new); });
    return action;
  }
  // Frames until the pointer rests at `at`, then a click; the click's action.
  HomeAction click(ImVec2 at, int button = 0) {
    h_.io().MousePos = at;
    frame();
    h_.io().MouseDown[button] = true;
    HomeAction pressed = frame();
    h_.io().MouseDown[button] = false;
    HomeAction released = frame();
    return std::holds_alternative<home_action::None>(released) ? pressed : released;
  }
  HomeAction key(int k) {
    h_.io().KeysDown[k] = true;
    HomeAction a = frame();
    h_.io().KeysDown[k] = false;
    HomeAction b = frame();
    return std::holds_alternative<home_action::None>(a) ? b : a;
  }
  // The top-left corner of the modal window showing.
  ImVec2 modal_origin() const {
    for (int i = GImGui->OpenPopupStack.Size - 1; i >= 0; --i)
      if (ImGuiWindow* w = GImGui->OpenPopupStack[i].Window; w && (w->Flags & ImGuiWindowFlags_Modal))
        return w->Pos;
    return {};
  }
  void settle(int frames = 3) {
    for (int i = 0; i < frames; ++i)
      frame();
  }

  // The centre of card i's picture and its menu entries, from the layout.
  CardGeometry geometry() const { return card_geometry(kW - 368 - 64); }
  ImVec2 card_centre(size_t i) const {
    const CardGeometry g = geometry();
    const auto [x, y] = card_offset(g, i);
    return {368 + 32 + x + g.width / 2, 52 + 60 + y + g.picture_height / 2};
  }
  ImVec2 menu_entry(size_t card, int entry) const {
    const CardGeometry g = geometry();
    const auto [x, y] = card_offset(g, card);
    const float left = 368 + 32 + x + g.width - 8 - 26, top = 52 + 60 + y + 8 + 26 + 4;
    // Open, Show in folder, Rename, the 9-high separator, Delete…
    const float offsets[] = {4 + 14, 32 + 14, 60 + 14, 97 + 14};
    return {left + 100, top + offsets[entry]};
  }

  testenv::TempDir dir_;
  fs::path library_ = dir_ / "Videos";
  testenv::ScopedEnv no_library_env_{"TAVLIO_LIBRARY", std::nullopt};
  testenv::ScopedEnv no_perms_{"TAVLIO_QA_NO_PERMS", std::nullopt};
  testenv::ScopedEnv config_{"TAVLIO_CONFIG_DIR", (dir_ / "config").string()};
  testenv::ScopedEnv data_{"XDG_DATA_HOME", (dir_ / "share").string()};
  Headless h_{Lang::En, kW, kH};
  std::optional<HomeFixture> f_;
};

TEST_F(HomeUi, RightClickOpensTheCardMenuDeleteAsksAndEnterMovesToTheTrash) {
  settle();
  ASSERT_EQ(names(f_->home.recordings), (std::vector<std::string>{"Alpha", "beta", "Gamma"}));
  const fs::path alpha = f_->home.recordings[0].path;
  // Right click: the menu opens; a second right click closes it.
  click(card_centre(0), 1);
  EXPECT_EQ(GImGui->OpenPopupStack.Size, 1);
  click(card_centre(0), 1);
  EXPECT_EQ(GImGui->OpenPopupStack.Size, 0);
  // The "more" button in the picture's corner toggles it too, and opens nothing.
  const CardGeometry g = geometry();
  const ImVec2 more{368 + 32 + g.width - 8 - 13, 52 + 60 + 8 + 13};
  EXPECT_TRUE(std::holds_alternative<home_action::None>(click(more)));
  EXPECT_EQ(GImGui->OpenPopupStack.Size, 1);
  click(more);
  EXPECT_EQ(GImGui->OpenPopupStack.Size, 0);
  click(card_centre(0), 1);
  ASSERT_EQ(GImGui->OpenPopupStack.Size, 1);
  click(menu_entry(0, 3));
  ASSERT_EQ(f_->home.pending_delete, alpha);
  settle(4);
  // A click on the backdrop does nothing; Escape would cancel, Enter deletes.
  click({40, 700});
  EXPECT_EQ(f_->home.pending_delete, alpha);
  EXPECT_TRUE(fs::exists(alpha));
  key(testing::kEnter);
  EXPECT_FALSE(f_->home.pending_delete);
  EXPECT_FALSE(fs::exists(alpha));
  // The library is listed again on a task; the window takes it when it answers.
  finish_home_refresh(f_->home);
  EXPECT_TRUE(fs::exists(dir_ / "share" / "Trash" / "files" / "Alpha.tavlio"));
  EXPECT_EQ(names(f_->home.recordings), (std::vector<std::string>{"beta", "Gamma"}));
  EXPECT_FALSE(f_->home.notice);

  // Escape cancels and keeps the folder.
  f_->home.pending_delete = f_->home.recordings[0].path;
  settle(4);
  key(testing::kEscape);
  EXPECT_FALSE(f_->home.pending_delete);
  EXPECT_EQ(f_->home.recordings.size(), 2u);
}

TEST_F(HomeUi, KeysOverACardOpenOrAskToDeleteButNotWhileADialogIsPending) {
  settle();
  h_.io().MousePos = card_centre(1);
  settle(2);
  const HomeAction opened = key(testing::kEnter);
  ASSERT_TRUE(as<home_action::Open>(opened));
  EXPECT_EQ(as<home_action::Open>(opened)->folder, f_->home.recordings[1].path);
  key(kBackspace);
  EXPECT_EQ(f_->home.pending_delete, f_->home.recordings[1].path);
  key(testing::kEscape);
  key(kDelete);
  EXPECT_EQ(f_->home.pending_delete, f_->home.recordings[1].path);
  key(testing::kEscape);
  ASSERT_FALSE(f_->home.pending_delete);

  // With the rename dialog up the card is covered: Enter renames nothing
  // (the name is unchanged) and opens nothing.
  f_->home.pending_rename = std::pair{f_->home.recordings[1].path, f_->home.recordings[1].name};
  settle(3);
  h_.io().MousePos = card_centre(1);
  EXPECT_TRUE(std::holds_alternative<home_action::None>(key(testing::kEnter)));
  EXPECT_FALSE(f_->home.pending_rename);
  EXPECT_EQ(names(f_->home.recordings), (std::vector<std::string>{"Alpha", "beta", "Gamma"}));

  // The menu's Open entry opens it too.
  click(card_centre(0), 1);
  const HomeAction from_menu = click(menu_entry(0, 0));
  ASSERT_TRUE(as<home_action::Open>(from_menu));
  EXPECT_EQ(as<home_action::Open>(from_menu)->folder, f_->home.recordings[0].path);
  settle(2);
  EXPECT_EQ(GImGui->OpenPopupStack.Size, 0);
  // A plain click on a card opens it.
  const HomeAction clicked = click(card_centre(2));
  ASSERT_TRUE(as<home_action::Open>(clicked));
  EXPECT_EQ(as<home_action::Open>(clicked)->folder, f_->home.recordings[2].path);
}

TEST_F(HomeUi, RenameByKeys) {
  settle();
  const fs::path beta = f_->home.recordings[1].path;
  click(card_centre(1), 1);
  click(menu_entry(1, 2));
  ASSERT_TRUE(f_->home.pending_rename);
  EXPECT_EQ(f_->home.pending_rename->second, "beta");
  settle(3);
  // The field has the keyboard: select all and type over it.
  EXPECT_TRUE(text_field_focused());
  // Each try: into the field, the old text erased, new text typed, Enter.
  auto type = [&](const char* text) {
    if (!text_field_focused()) click(modal_origin() + ImVec2(20 + 300, 20 + 15 + 8 + 14));
    EXPECT_TRUE(text_field_focused());
    for (int i = 0; i < 8; ++i)
      key(kBackspace);
    h_.io().AddInputCharactersUTF8(text);
    settle(1);
    h_.io().MousePos = {-100, -100};
  };
  // Only spaces: Enter is ignored and the dialog stays.
  type("   ");
  EXPECT_EQ(f_->home.pending_rename->second, "   ");
  key(testing::kEnter);
  ASSERT_TRUE(f_->home.pending_rename) << "a blank name is refused";
  // The name of another recording is refused too.
  type("Gamma");
  EXPECT_EQ(f_->home.pending_rename->second, "Gamma");
  key(testing::kEnter);
  ASSERT_TRUE(f_->home.pending_rename);
  EXPECT_TRUE(fs::exists(beta));
  // Slashes and colons become dashes, outer spaces go.
  type("  a/b:c ");
  key(testing::kEnter);
  EXPECT_FALSE(f_->home.pending_rename);
  EXPECT_FALSE(f_->home.notice) << f_->home.notice->said();
  EXPECT_FALSE(fs::exists(beta));
  EXPECT_TRUE(fs::exists(library_ / "a-b-c.tavlio"));
  finish_home_refresh(f_->home);
  EXPECT_EQ(names(f_->home.recordings), (std::vector<std::string>{"Alpha", "a-b-c", "Gamma"}));
}

TEST_F(HomeUi, SortMenuAndEmptyLibrary) {
  settle();
  // The sort face at the header's right end, its menu below it.
  const float face_right = kW - 32, face_y = 52 + 20 + 14;
  click({face_right - 70, face_y});
  ASSERT_EQ(GImGui->OpenPopupStack.Size, 1);
  const float menu_top = face_y + 14 + 4;
  click({face_right - 80, menu_top + 4 + 28 * 2 + 14}); // Name
  EXPECT_EQ(f_->home.sort, 2);
  EXPECT_EQ(names(f_->home.recordings), (std::vector<std::string>{"Alpha", "beta", "Gamma"}));
  click({face_right - 70, face_y});
  click({face_right - 80, menu_top + 4 + 28 * 1 + 14}); // Oldest first
  EXPECT_EQ(names(f_->home.recordings), (std::vector<std::string>{"Gamma", "beta", "Alpha"}));

  // The folder vanishes: the next refresh shows the empty state, the one
  // after the folder is back recovers.
  fs::rename(library_, dir_ / "away");
  refresh_home(f_->home, f_->settings);
  settle();
  EXPECT_TRUE(f_->home.recordings.empty());
  fs::rename(dir_ / "away", library_);
  refresh_home(f_->home, f_->settings);
  settle();
  EXPECT_EQ(f_->home.recordings.size(), 3u);
}

TEST_F(HomeUi, OptionsBindAtOnceAndAreSavedOnce) {
  settle();
  const fs::path saved = dir_ / "config" / "settings.json";
  EXPECT_FALSE(fs::exists(saved));
  // The options' layout from the top of the card: title 15 + 16, tiles 68 + 8,
  // target 32 + 16, then the options card.
  const float top = 52 + 20, tiles = top + 31, target = tiles + 76, card = target + 48;
  // The Area tile, then the target line asks for the area on the stored monitor.
  f_->settings.monitor = 1;
  click({20 + 164, tiles + 34});
  EXPECT_EQ(f_->home.source, RecordSource::Area);
  const HomeAction area = click({184, target + 16});
  ASSERT_TRUE(as<home_action::ChooseArea>(area));
  EXPECT_EQ(as<home_action::ChooseArea>(area)->monitor, 1u);
  // The Window tile lists the windows, once: clicking it again does nothing.
  int listed = 0;
  f_->home.picker_parts = std::make_shared<WindowPickerParts>();
  f_->home.picker_parts->list_windows = [&](HomeState&) { ++listed; };
  click({20 + 280, tiles + 34});
  EXPECT_EQ(f_->home.source, RecordSource::Window);
  click({20 + 280, tiles + 34});
  EXPECT_EQ(listed, 1);
  // Its target line asks for the picker.
  EXPECT_TRUE(as<home_action::PickWindow>(click({184, target + 16})));
  click({40, tiles + 34});
  EXPECT_EQ(f_->home.source, RecordSource::Screen);
  EXPECT_FALSE(fs::exists(saved)) << "the source is no setting";

  // The microphone switch at the right of its row hides the picker at once.
  const float mic_row = card + 10 + 14;
  click({348 - 12 - 15, mic_row});
  EXPECT_FALSE(f_->settings.mic);
  ASSERT_TRUE(fs::exists(saved));
  fs::remove(saved);
  settle(2);
  EXPECT_FALSE(fs::exists(saved)) << "frames without a change write nothing";
  // Computer sound is now right below the microphone row.
  click({348 - 12 - 15, card + 48 + 1 + 6 + 14});
  EXPECT_FALSE(f_->settings.system_audio);

  // The countdown and the frame rate, below the options card (mic block 48,
  // the two rows of 40 and their lines).
  const float timing = card + 48 + 1 + 40 + 1 + 40 + 16;
  click({348 - 25, timing + 14}); // 5 s
  EXPECT_TRUE(f_->settings.countdown);
  EXPECT_EQ(f_->settings.countdown_secs, 5u);
  click({348 - 125, timing + 14}); // Off
  EXPECT_FALSE(f_->settings.countdown);
  EXPECT_EQ(f_->settings.countdown_secs, 3u);
  click({348 - 110, timing + 28 + 8 + 14}); // 30
  EXPECT_EQ(f_->settings.fps, 30u);
  const auto stored = load_settings();
  EXPECT_FALSE(stored.countdown);
  EXPECT_EQ(stored.fps, 30u);
  EXPECT_FALSE(stored.mic);
}

TEST_F(HomeUi, MissingPermissionsDimTheStartButton) {
  settle();
  const float start_y = kH - 18 -
                        wrapped_height(tr("Clicks, cursor and keys are saved separately, so zooms and "
                                          "the cursor can be changed later."),
                                       {FontFamily::Proportional, 11.5f}, 328) -
                        10 - 24;
  const HomeAction started = click({150, start_y});
  ASSERT_TRUE(as<home_action::Record>(started));
  EXPECT_EQ(as<home_action::Record>(started)->request.out.parent_path(), library_);
  {
    testenv::ScopedEnv no_perms("TAVLIO_QA_NO_PERMS", "");
    refresh_home(f_->home, f_->settings);
    settle(2);
    EXPECT_TRUE(std::holds_alternative<home_action::None>(click({150, start_y})));
  }
}

TEST_F(HomeUi, PicturesAreAskedForAsTheirRowsComeIntoSight) {
  for (int i = 0; i < 27; ++i)
    make_recording(library_, "Take " + std::to_string(i), 100 + i);
  refresh_home(f_->home, f_->settings);
  ASSERT_EQ(f_->home.recordings.size(), 30u);
  settle(2);
  auto asked = [&] {
    size_t n = 0;
    while (f_->requests.try_receive())
      ++n;
    return n;
  };
  // 800 points show three rows of the ten.
  const size_t first = asked();
  EXPECT_GE(first, 6u);
  EXPECT_LE(first, 12u);
  // Scrolling to the end asks for the rest, each once.
  h_.io().MousePos = card_centre(0);
  size_t later = 0;
  for (int i = 0; i < 30; ++i) {
    h_.io().MouseWheel = -5;
    frame();
    later += asked();
  }
  h_.io().MouseWheel = 0;
  EXPECT_EQ(first + later, 30u);
}

TEST_F(HomeUi, TheWindowPickerFrameCarriesOutItsPartsRequests) {
  settle();
  // No windows: the empty state, and Escape closes the picker and drops its pictures.
  auto picture = std::make_shared<MemoryCardTexture>();
  std::weak_ptr<CardTexture> kept = picture;
  f_->home.window_picker = std::vector<std::shared_ptr<CardTexture>>{picture};
  picture.reset();
  settle(3);
  EXPECT_EQ(GImGui->OpenPopupStack.Size, 1);
  key(testing::kEscape);
  EXPECT_FALSE(f_->home.window_picker);
  EXPECT_TRUE(kept.expired());
  // The parts' requests: a refresh, then an action from the footer that
  // replaces the frame's, and a close.
  int refreshed = 0;
  auto parts = std::make_shared<WindowPickerParts>();
  parts->header = [&](HomeState&, const Palette&, IconCache&, PickerRequests& r) {
    r.refresh = refreshed == 0;
  };
  parts->refresh = [&](HomeState&) { ++refreshed; };
  parts->footer = [&](HomeState&, Settings&, const Palette&, IconCache&, PickerRequests& r, HomeAction& a) {
    if (refreshed > 0) a = home_action::PickWindow{}, r.close = true;
  };
  f_->home.picker_parts = parts;
  f_->home.window_picker.emplace();
  HomeAction got;
  for (int i = 0; i < 4 && std::holds_alternative<home_action::None>(got); ++i)
    got = frame();
  EXPECT_EQ(refreshed, 1);
  EXPECT_TRUE(as<home_action::PickWindow>(got));
  EXPECT_FALSE(f_->home.window_picker);
}

TEST(HomeWrap, BreaksAtSpacesBetweenCjkCharactersAndInsideLongWords) {
  Headless h(Lang::Ja);
  const FontId id{FontFamily::Proportional, 12};
  h.frame([&] {
    const std::string de = "Konnte nicht in den Papierkorb verschoben werden (Permission denied)";
    const auto lines = wrap_lines(de, id, 160);
    EXPECT_GT(lines.size(), 2u);
    std::string joined;
    for (const auto& line : lines) {
      EXPECT_LE(font(id)->CalcTextSizeA(12, FLT_MAX, 0, line.c_str()).x, 160.5f) << line;
      joined += (joined.empty() ? "" : " ") + line;
    }
    EXPECT_EQ(joined, de);
    // Japanese has no spaces: it breaks between characters, never before "。".
    const auto ja = wrap_lines(
        "クリック、カーソル、キー入力は別々に保存されるため、ズームは後から変更できます。", id, 100);
    EXPECT_GT(ja.size(), 2u);
    for (const auto& line : ja)
      EXPECT_NE(line.rfind("。", 0), 0u) << line;
    // One word longer than the line is cut where it overflows.
    EXPECT_GT(wrap_lines(std::string(80, 'x'), id, 100).size(), 3u);
    // Korean breaks at spaces only.
    for (const auto& line : wrap_lines("입력 모니터링 화면 및 시스템 오디오 녹음과 입력 모니터링", id, 90))
      EXPECT_TRUE(line.rfind("링", 0) != 0) << line;
    EXPECT_EQ(wrap_lines("a\nb", id, 100), (std::vector<std::string>{"a", "b"}));
  });
}

// ---- The settings window.

class SettingsUi : public HomeUi {
protected:
  HomeAction frame_with_settings() {
    HomeAction action;
    h_.frame([&] {
      action = home_screen(f_->settings, f_->home, dark_palette(), h_.icons(), f_->whats_new);
      settings_window(f_->settings, f_->home, h_.icons(), dark_palette(),
                      UpdateCheck{receiver_, f_->whats_new, status_}, [] {});
    });
    return action;
  }
  void click_settings(ImVec2 at) {
    h_.io().MousePos = at;
    frame_with_settings();
    h_.io().MouseDown[0] = true;
    frame_with_settings();
    h_.io().MouseDown[0] = false;
    frame_with_settings();
  }
  // Row r's content at x offset dx from where the content starts.
  ImVec2 row(int r, float dx) const {
    return modal_origin() + ImVec2(24 + 158 + dx, 60 + 40 * float(r) + 14);
  }

  std::unique_ptr<tavlio::gui::UpdateReceiver> receiver_;
  tavlio::gui::UpdateStatus status_ = tavlio::gui::UpdateStatus::Idle;
};

TEST_F(SettingsUi, ThemeLanguageHotkeyAndClosing) {
  f_->home.settings_open = true;
  for (int i = 0; i < 4; ++i)
    frame_with_settings();
  const fs::path saved = dir_ / "config" / "settings.json";
  // Appearance: System, Light, Dark.
  const float seg = (300 - 4 - 4) / 3.0f;
  click_settings(row(1, 2 + 2 * (seg + 2) + seg / 2));
  EXPECT_EQ(f_->settings.theme, Theme::Dark);
  ASSERT_TRUE(fs::exists(saved));
  EXPECT_EQ(load_settings().theme, Theme::Dark);
  click_settings(row(1, 2 + seg / 2));
  EXPECT_EQ(f_->settings.theme, Theme::System);
  // Language: the menu below the face; "Use system setting", the separator,
  // then the languages in order.
  click_settings(row(0, 120));
  ASSERT_EQ(GImGui->OpenPopupStack.Size, 2);
  const ImVec2 menu = row(0, 120) + ImVec2(0, 14 + 4);
  click_settings(menu + ImVec2(0, 4 + 28 + 9 + 28 * 1 + 14)); // 한국어
  EXPECT_EQ(f_->settings.lang, Lang::Ko);
  EXPECT_EQ(load_settings().lang, Lang::Ko);
  // The hotkey switch at the right end of its row.
  click_settings(row(2, 560 - 158 - 15));
  EXPECT_FALSE(f_->settings.hotkey);
  EXPECT_FALSE(load_settings().hotkey);
  // The version line copies once and then says so.
  EXPECT_FALSE(f_->home.version_copied);
  // Escape closes the window.
  h_.io().KeysDown[testing::kEscape] = true;
  frame_with_settings();
  h_.io().KeysDown[testing::kEscape] = false;
  frame_with_settings();
  EXPECT_FALSE(f_->home.settings_open);
}

TEST_F(SettingsUi, TheFooterCopiesTheVersionChecksForUpdatesAndCloses) {
  testenv::ScopedEnv latest("TAVLIO_QA_LATEST", "1.1.0");
  testenv::ScopedEnv no_flatpak("FLATPAK_ID", std::nullopt);
  f_->home.settings_open = true;
  for (int i = 0; i < 4; ++i)
    frame_with_settings();
  // The footer row, right to left: Done, the version line, the update line.
  const float y = modal_origin().y + 60 + 4 * 40 + 1 + 12 + 28 + 12 + 14;
  const float right = modal_origin().x + 24 + 560;
  const float done_w = font({FontFamily::SansMedium, 12})->CalcTextSizeA(12, FLT_MAX, 0, "Done").x + 20;
  const float version_w =
      font({FontFamily::Proportional, 11.5f})->CalcTextSizeA(11.5f, FLT_MAX, 0, "Tavlio 1.1.0 (161)").x;
  click_settings({right - done_w - 8 - version_w / 2, y});
  EXPECT_TRUE(f_->home.version_copied);
  EXPECT_STREQ(ImGui::GetClipboardText(), "Tavlio 1.1.0 (161) · Linux · direct");
  // The line now reads "Version copied"; the update line sits left of it.
  const float copied_w =
      font({FontFamily::Proportional, 11.5f})->CalcTextSizeA(11.5f, FLT_MAX, 0, "Version copied").x;
  click_settings({right - done_w - 8 - copied_w - 8 - 20, y});
  EXPECT_EQ(status_, tavlio::gui::UpdateStatus::Checking);
  ASSERT_TRUE(receiver_);
  // A second click while the check runs starts nothing new.
  auto* running = receiver_.get();
  click_settings({right - done_w - 8 - copied_w - 8 - 20, y});
  EXPECT_EQ(receiver_.get(), running);
  // Done closes the window.
  click_settings({right - done_w / 2, y});
  EXPECT_FALSE(f_->home.settings_open);
}

TEST_F(SettingsUi, ChangingTheFolderRescansTheLibrary) {
  // A stand-in chooser: no portal on a private bus, so the fallback runs.
  testenv::SessionBus bus;
  ASSERT_TRUE(bus.ok());
  const fs::path other = dir_ / "Other";
  make_recording(other, "Elsewhere", 2);
  const fs::path bin = dir_ / "bin";
  testenv::write_fake_program(bin, "zenity", "echo '" + other.string() + "'");
  testenv::ScopedEnv path("PATH", bin.string() + ":" + std::string(getenv("PATH")));
  f_->home.settings_open = true;
  for (int i = 0; i < 4; ++i)
    frame_with_settings();
  // "Change…" sits right of the folder box (the content width less 116).
  const ImVec2 change = row(3, (560 - 158 - 116) + 6 + 20);
  click_settings(change);
  ASSERT_TRUE(f_->home.folder_dialog);
  const auto* first = f_->home.folder_dialog.get();
  click_settings(change);
  EXPECT_TRUE(!f_->home.folder_dialog || f_->home.folder_dialog.get() == first) << "one chooser at a time";
  for (int i = 0; i < 200 && f_->settings.library != other; ++i) {
    frame_with_settings();
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(f_->settings.library, other);
  finish_home_refresh(f_->home);
  EXPECT_EQ(names(f_->home.recordings), (std::vector<std::string>{"Elsewhere"}));
  EXPECT_EQ(load_settings().library, other);
  EXPECT_EQ(testenv::fake_program_calls(bin, "zenity").size(), 1u);
}

} // namespace
} // namespace tavlio::gui
