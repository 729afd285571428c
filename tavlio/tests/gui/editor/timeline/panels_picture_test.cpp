// The editor's panels drawn in a real window (Xvfb, OpenGL through EGL) in
// both palettes, in Korean and in German, at the usual size and in a small
// window; the pictures are kept in pictures/ of the test folder to be
// looked at, and a few pixels are checked.
#include "../../kit/picture_rig.h"
#include "codec.h"
#include "fixture.h"
#include "gui/editor/editor_panels.h"
#include "gui/editor/logic/job_runs.h"
#include "gui/editor/timeline.h"
#include "gui/inspector/rows.h"
#include "i18n/i18n.h"
#include "testenv.h"

#include <gtest/gtest.h>

#include <cmath>

namespace tavlio::gui::testing {
namespace {

// An edit with something of every kind on a 95 s recording.
std::unique_ptr<Editor> busy_editor() {
  // Every span below is in microseconds of this 95 s recording. The cut and the speed change each
  // begin and end on a split, so they cover whole clips; keep them in step when you move a split.
  auto editor = memory_editor(95 * kSecond);
  Edit& e = editor->edit;
  e.trim = Span{1'500'000, 92 * kSecond};
  e.splits = {12 * kSecond, 18'500'000, 40 * kSecond, 55 * kSecond};
  e.cuts = {{12 * kSecond, 18'500'000}};
  e.speeds = {{{40 * kSecond, 55 * kSecond}, 1.5f}};
  auto z = [](double a, double b, float scale, bool automatic) {
    Zoom zoom;
    zoom.span = {int64_t(a * kSecond), int64_t(b * kSecond)};
    zoom.scale = scale;
    zoom.automatic = automatic;
    return zoom;
  };
  // The order matters: the selection below picks index 1, the 21 to 27.5 s zoom that is not
  // automatic, and the playhead at 24 s stands inside it.
  e.zooms = {z(3, 9, 2, true), z(21, 27.5, 1.8f, false), z(60, 61, 2.5f, true), z(70, 80, 2, false)};
  e.highlights = {Highlight{{30 * kSecond, 36 * kSecond}, {}}};
  e.texts = {
      TextItem{{2 * kSecond, 8 * kSecond}, "Welcome to the quarterly demo", "", tavlio::TextStyle::Title},
      TextItem{{64 * kSecond, 71 * kSecond}, "Ada Lovelace", "", tavlio::TextStyle::Lower}};
  // Captions of 2.5 s start every 3 s, which leaves half a second between neighbours. The last
  // one, i = 29, runs from 87.2 to 89.7 s and so ends before the trim does at 92 s.
  for (int i = 0; i < 30; ++i)
    e.captions.push_back(Caption{{int64_t(i) * 3 * kSecond + 200'000, int64_t(i) * 3 * kSecond + 2'700'000},
                                 i % 3 ? "so this is the part where" : "and then we click Export",
                                 {}});
  e.redactions = {Redaction{{20 * kSecond, 50 * kSecond}, {}, RedactionKind::Mosaic, "E-mail"},
                  Redaction{{66 * kSecond, 75 * kSecond}, {}, RedactionKind::Black, std::nullopt}};
  // A hundred peaks a second for 95 s. The first sine gives 0 to 0.5 and the slower one scales
  // that by 0.4 to 1, so the values stay between 0 and 0.5.
  std::vector<float> peaks(9500);
  for (size_t i = 0; i < peaks.size(); ++i)
    peaks[i] =
        float(0.25 * (1 + std::sin(double(i) / 37.0)) * (0.4 + 0.6 * std::fabs(std::sin(double(i) / 400.0))));
  editor->waveform->peaks = std::make_shared<const std::vector<float>>(peaks);
  editor->playhead = 24 * kSecond;
  editor->selection = Selection::of(SelectionKind::Zoom, 1);
  editor->presets.list = {{"Clean dark", {}}, {"Bright", {}}};
  // The default preset and the current look are different entries, so the pictures can tell the
  // two apart.
  editor->presets.default_name = "Bright";
  editor->current_look_name = "Clean dark";
  // Recorded only once the edit is complete, so the state in the history equals the one on screen.
  editor->history.record(EditState::of(e));
  // Stamped with the editor's own clock, because the top bar shows a status for five seconds only.
  editor->status = StatusMessage{Message::text("Saved preset “{}”", "Clean dark"), editor->now()};
  return editor;
}

// With `press`, the pointer clicks there in the first frames, then moves
// to `pointer`.
brennik_core::Image draw(PictureRig& rig, const std::function<void()>& contents, ImVec2 pointer,
                         std::optional<ImVec2> press = std::nullopt, int frames = 5) {
  // The contents are built anew in each frame; only the input depends on the frame's number.
  return rig.draw(
      frames, [&](int) { contents(); },
      [&](int i, ImGuiIO& io) {
        io.DeltaTime = 1.0f / 60;
        // Frame 0 keeps the pointer in the corner, so the panels are laid out once before it is
        // over one of them.
        io.MousePos = i >= 1 ? pointer : ImVec2(1, 1);
        // The pointer stays on `press` for frames 0 to 2 with the button down in frame 1 alone:
        // hover, press, release. With the default five frames, 3 and 4 are left to draw what the
        // click opened.
        if (press && i < 3) {
          io.MousePos = *press;
          io.MouseDown[0] = i == 1;
        }
      });
}

void save(const brennik_core::Image& image, const std::string& name) { save_png(image, "pictures", name); }

void expect_color(Pixel got, Rgba want, const std::string& where) {
  // Alpha is dropped, so `want` has to be a colour that is opaque on screen. The 2 leaves room for
  // rounding in the drawing.
  expect_near(got, {want.r, want.g, want.b}, 2, where);
}

// The whole editor screen as the frame lays it out, the preview a plain
// backdrop with its header strip.
void editor_screen_of_panels(Editor& editor, const EditorContext& context) {
  whole_window(
      "##screen",
      [&] {
        // The test works out the same layout from the window's size to find its pixels, so this
        // rectangle must start at 0, 0 and fill the window.
        const EditorLayout layout = editor_layout(editor_screen_rect());
        // Made afresh in each frame and never read: leaving the editor plays no part in the
        // pictures.
        EditorExit exit = EditorExit::Stay;
        editor_top_panel(editor, context, layout.top, exit);
        editor_tab_rail_panel(editor, context, layout.rail);
        editor_side_panel(editor, context, layout.side);
        editor_timeline_panel(editor, context, layout.timeline);
        editor_transport_panel(editor, context, layout.transport);
        editor_panel("##preview", layout.central, role::preview_backdrop(*context.palette), {0, 0, 0, 0},
                     false, 0, *context.palette, [&] {
                       editor_preview_header(editor, *context.icons, *context.palette,
                                             ImRect(layout.central.Min + ImVec2(16, 0),
                                                    {layout.central.Max.x - 16, layout.central.Min.y + 44}));
                     });
      },
      ImGuiWindowFlags_NoBackground | ImGuiWindowFlags_NoBringToFrontOnFocus | ImGuiWindowFlags_NoMove,
      false);
}

TEST(PanelPictures, TheEditorScreenInBothPalettesAndLongWords) {
  // Larger than the largest window below, 1280 x 800, so none is cut off by the screen.
  testenv::Display display(1400, 900);
  ASSERT_TRUE(display.ok());
  struct Case {
    Lang lang;
    Theme theme;
    int width, height;
    bool naming;
    bool menu;
    const char* name;
  };
  // `naming` and `menu` are never set together, so the open drop-down cannot cover the name field
  // or the job's card.
  for (const Case& c : {Case{Lang::En, Theme::Dark, 1280, 800, false, false, "en-dark.png"},
                        Case{Lang::En, Theme::Light, 1280, 800, true, false, "en-light-naming.png"},
                        Case{Lang::Ko, Theme::Dark, 1280, 800, true, false, "ko-dark-naming.png"},
                        Case{Lang::De, Theme::Light, 1280, 800, false, true, "de-light-menu.png"},
                        Case{Lang::En, Theme::Dark, 1280, 800, false, true, "en-dark-menu.png"},
                        Case{Lang::De, Theme::Dark, 900, 560, true, false, "de-dark-small.png"}}) {
    PictureRig window(c.width, c.height, "panels");
    ASSERT_TRUE(window.ok());
    const Palette& p = window.style(c.lang, c.theme);
    auto editor = busy_editor();
    editor->manage_looks = c.naming;
    if (c.naming) editor->pending_look_name = unique_look_name(editor->presets.list, std::string(tr("Look")));
    if (c.naming) {
      // A job under way: its card heads the inspector.
      editor->job = make_box<Job>();
      editor->job->label = "Removing noise…";
      // The progress is created before a value is stored in it, and no job runs to change it, so
      // the card shows 42 % in every frame.
      editor->job->progress = std::make_shared<JobProgress>();
      editor->job->progress->store(0.42f);
    }
    EditorContext context;
    context.palette = &p;
    context.icons = &window.icons();
    const EditorLayout layout = editor_layout(ImRect(0, 0, float(c.width), float(c.height)));
    // The pointer over the timeline's zoom lane, for its tooltip.
    const ImVec2 pointer{layout.timeline.Min.x + 300, layout.timeline.Min.y + 91};
    // The drop-down is opened by a real click. The pointer then goes to the zoom lane without
    // pressing again, which leaves the list open for the picture.
    std::optional<ImVec2> press;
    if (c.menu) press = layout.side.Min + ImVec2(60, 26); // the looks drop-down
    const brennik_core::Image shot = draw(
        window, [&] { editor_screen_of_panels(*editor, context); }, pointer, press);
    // Saved ahead of the colour checks, so there is a picture to look at when one of them fails.
    save(shot, c.name);
    const std::string where = c.name;
    // Panel fills where nothing is drawn on them.
    expect_color(at(shot, layout.top.Max.x - 2, layout.top.Min.y + 3), role::panel(p), where + " top bar");
    // These points lie 2 or 3 points inside a panel's corner, clear of its texts and icons.
    // Something new drawn in such a corner breaks the check although the fill is right.
    expect_color(at(shot, layout.rail.Min.x + 3, layout.rail.Max.y - 3), role::raised(p),
                 where + " tab rail");
    expect_color(at(shot, layout.timeline.Min.x + 2, layout.timeline.Max.y - 3), role::timeline(p),
                 where + " timeline");
    // The centre is far below the 44-point header strip, so only the backdrop can be there.
    expect_color(at(shot, layout.central.GetCenter().x, layout.central.GetCenter().y),
                 role::preview_backdrop(p), where + " preview");
    // The playhead at 24 s of the fitted 95 s.
    const float content_w = layout.timeline.GetWidth() - 64;
    // The content starts 36 points in and ends 28 before the right edge, the 64 taken off above.
    // In a timeline 904 wide it has 840 points, so 24 s falls at 36 + 840 * 24 / 95, about 248.
    const float playhead_x = layout.timeline.Min.x + 36 + content_w * 24 / 95;
    // Close to the bottom edge, where the plain fill was checked, so the playhead's line must run
    // down the whole panel.
    expect_color(at(shot, playhead_x, layout.timeline.Max.y - 4), role::playhead(p), where + " playhead");
  }
}

} // namespace
} // namespace tavlio::gui::testing
