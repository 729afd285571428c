// Every widget drawn in a real window (Xvfb, OpenGL through EGL) in both
// palettes and in Korean, Japanese and Chinese, read back and checked at
// chosen pixels. The pictures are kept in gallery/ of the test folder.
#include "codec.h"
#include "gui/kit/kit.h"
#include "gui/kit/style.h"
#include "i18n/i18n.h"
#include "picture_rig.h"
#include "testenv.h"

#include <gtest/gtest.h>
#include <imgui_internal.h>

#include <map>

namespace tavlio::gui {
namespace {

using testing::at;
using testing::expect_near;
using testing::over;

constexpr int kWidth = 1000, kHeight = 760;

// Where the gallery put the widgets a test looks at.
struct Marks {
  ImRect primary, disabled, secondary, focused, segment, toggle_on, icon_enabled;
};

class Gallery {
public:
  Gallery() : rig_(kWidth, kHeight, "gallery") {}
  bool ok() const { return rig_.ok(); }
  const Palette& style(Lang lang, Theme theme) { return rig_.style(lang, theme); }

  // Draws the gallery `frames` times and reads the last picture back.
  // Without a pointer position the first button has the keyboard focus from
  // the second frame on; with one the pointer moves there from the third
  // frame on.
  brennik_core::Image draw(const Palette& p, Marks& marks, std::optional<ImVec2> pointer = std::nullopt,
                           int frames = 5) {
    GImGui->NavId = 0; // each picture starts without a focused widget
    return rig_.draw(
        frames, [&](int) { testing::whole_window("gallery", [&] { widgets(p, marks); }); },
        [&](int i, ImGuiIO& io) {
          io.DeltaTime = 1.0f / 60;
          // The pointer must move to count as used again after keyboard moves.
          if (pointer) io.MousePos = i >= 2 ? *pointer : ImVec2(1, 1);
          focus_first_ = !pointer && i == 1;
        });
  }

private:
  void widgets(const Palette& p, Marks& m) {
    ImGui::PushFont(font(TextStyle::Heading));
    ImGui::TextUnformatted(std::string(tr("Settings")).c_str());
    ImGui::PopFont();
    auto spec = [](std::string_view label, ButtonKind kind, uint8_t icon = kNoIcon,
                   std::optional<std::string_view> shortcut = std::nullopt) {
      ButtonSpec s;
      s.label = label, s.kind = kind, s.icon = icon, s.shortcut = shortcut;
      return s;
    };
    auto& icons = rig_.icons();
    // Buttons of every kind, the first one taking the keyboard focus.
    m.focused = ImRect();
    auto seen = [&](const Response& r) {
      if (r.focus) m.focused = r.rect;
      return r.rect;
    };
    const Response first = button(icons, spec(tr("Start recording"), ButtonKind::Primary, 0, "R"), p);
    seen(first);
    if (focus_first_) {
      // The state a keyboard move to it leaves (the kit tests press the keys).
      ImGui::SetFocusID(first.id, ImGui::GetCurrentWindow());
      GImGui->NavDisableHighlight = false;
      GImGui->NavDisableMouseHover = true;
    }
    ImGui::SameLine();
    m.secondary = seen(button(icons, spec(tr("Open folder"), ButtonKind::Secondary, 23), p));
    ImGui::SameLine();
    button(icons, spec(tr("Undo"), ButtonKind::Ghost, 20, "Ctrl+Z"), p);
    ImGui::SameLine();
    m.primary = seen(button(icons, spec(tr("Export"), ButtonKind::Accent, 22, "E"), p));
    ImGui::SameLine();
    button(icons, spec(tr("Delete"), ButtonKind::Danger, 4, "Del"), p);
    ButtonSpec disabled = spec(tr("Export"), ButtonKind::Accent, 22);
    disabled.enabled = false;
    m.disabled = button(icons, disabled, p).rect;
    ImGui::SameLine();
    ButtonSpec narrow = spec(tr("The recorder stopped unexpectedly."), ButtonKind::Secondary, 40);
    narrow.width = ButtonWidth::fixed(150);
    button(icons, narrow, p);
    for (uint8_t size = 0; size < 4; ++size) {
      ImGui::SameLine();
      ButtonSpec s = spec(tr("Done"), size % 2 ? ButtonKind::Secondary : ButtonKind::Accent);
      s.size = size;
      seen(button(icons, s, p));
    }
    // Labels, badges and the file mark.
    pill(icons, 37, tr("Done"), PillTone::Success, p);
    ImGui::SameLine();
    pill(icons, 41, tr("Hidden"), PillTone::Warning, p);
    ImGui::SameLine();
    pill(icons, 42, tr("Captions"), PillTone::Accent, p);
    ImGui::SameLine();
    pill(icons, kNoIcon, tr("Off"), PillTone::Neutral, p);
    ImGui::SameLine();
    brand_gradient(22, 28);
    ImGui::SameLine();
    m.icon_enabled = seen(icon_button(icons, 20, tr("Undo"), "Ctrl+Z", true, p));
    ImGui::SameLine();
    icon_button(icons, 21, tr("Redo"), "Ctrl+Y", false, p);
    // Choices.
    const std::string dark(tr("Dark")), light(tr("Light")), system(tr("Use system setting"));
    const std::string_view labels[] = {dark, light, system};
    const float seg_top = ImGui::GetCursorScreenPos().y;
    segmented(labels, 0, 302.0f, p);
    m.segment = ImRect({ImGui::GetCursorScreenPos().x + 2, seg_top + 2},
                       {ImGui::GetCursorScreenPos().x + 100, seg_top + 26});
    ImGui::SameLine();
    bool on = true, off = false;
    m.toggle_on = toggle(on, p).rect;
    ImGui::SameLine();
    toggle(off, p);
    float value = 0.3f;
    slider(value, 0, 1, 240, p);
    ImGui::PushItemWidth(300);
    ImGui::BeginGroup();
    float quality = 0.75f;
    ImGui::BeginChild("row", {320, 60});
    slider_row(tr("Quality"), quality, 0, 1, "75%", p);
    ImGui::EndChild();
    ImGui::EndGroup();
    ImGui::PopItemWidth();
    dropdown_button(icons, 51, tr("Language"), "English", 260, p);
    ImGui::SameLine();
    dropdown_button(icons, kNoIcon, tr("Default microphone"), std::nullopt, 200, p);
    ImGui::BeginChild("menu", {200, 64});
    menu_item(icons, 3, tr("Open"), "⏎", false, p);
    menu_item(icons, 4, tr("Delete…"), "Del", true, p);
    ImGui::EndChild();
    ImGui::SameLine();
    ImGui::BeginGroup();
    static std::string empty, named = "Demo 2026-12-16";
    text_field(empty, tr("Recordings folder"), 240, p);
    text_field(named, "", 240, p);
    ImGui::EndGroup();
    // Every icon at 16 and at 24 points.
    for (int side : {16, 24}) {
      ImDrawList* d = ImGui::GetWindowDrawList();
      const ImVec2 at = ImGui::GetCursorScreenPos();
      for (uint8_t id = 0; id < tavlio::gui::kIconCount; ++id) {
        const ImVec2 min{at.x + float(id % 33) * float(side + 6), at.y + float(id / 33) * float(side + 6)};
        tavlio::gui::paint_icon(icons, d, id, min, {min.x + float(side), min.y + float(side)}, to_imu32(p.text));
      }
      ImGui::Dummy({1, 2 * float(side + 6)});
    }
  }

  testing::PictureRig rig_;
  bool focus_first_ = false;
};

void save(const brennik_core::Image& image, const std::string& name) {
  testing::save_png(image, "gallery", name);
}

TEST(Gallery, EveryWidgetInBothPalettesAndThreeScripts) {
  testenv::Display display(1280, 1024);
  ASSERT_TRUE(display.ok());
  Gallery gallery;
  ASSERT_TRUE(gallery.ok());
  struct Case {
    Lang lang;
    Theme theme;
    const char* name;
  };
  for (const Case& c :
       {Case{Lang::En, Theme::Dark, "en-dark.png"}, Case{Lang::En, Theme::Light, "en-light.png"},
        Case{Lang::Ko, Theme::Dark, "ko-dark.png"}, Case{Lang::Ja, Theme::Light, "ja-light.png"},
        Case{Lang::ZhHans, Theme::Dark, "zh-hans-dark.png"},
        Case{Lang::ZhHant, Theme::Light, "zh-hant-light.png"}}) {
    const Palette& p = gallery.style(c.lang, c.theme);
    Marks marks;
    const brennik_core::Image shot = gallery.draw(p, marks);
    save(shot, c.name);
    const Rgba bg = p.window_fill;
    const std::string where = c.name;
    ASSERT_GT(marks.focused.GetArea(), 0) << where << ": no widget took the keyboard focus ";
    // Fills: the primary button, its disabled twin at 0.42, a secondary's border.
    const float cy = marks.primary.GetCenter().y;
    expect_near(at(shot, marks.primary.Min.x + 4, cy), over(p.accent, bg), 1, where + " primary");
    expect_near(at(shot, marks.disabled.Min.x + 4, marks.disabled.GetCenter().y), over(fade(p.accent), bg), 2,
                where + " disabled primary");
    expect_near(at(shot, marks.secondary.Min.x, marks.secondary.GetCenter().y), over(p.border, bg), 1,
                where + " secondary border");
    expect_near(at(shot, marks.secondary.Min.x + 4, marks.secondary.GetCenter().y), over(p.control, bg), 1,
                where + " secondary fill");
    // The keyboard focus ring: 2 pixels of accent from 2 to 4 outside the button.
    const float fy = marks.focused.GetCenter().y;
    expect_near(at(shot, marks.focused.Min.x - 1, fy), over(bg, bg), 1, where + " gap inside the ring");
    expect_near(at(shot, marks.focused.Min.x - 3, fy), over(p.accent, bg), 2, where + " ring");
    expect_near(at(shot, marks.focused.Min.x - 4, fy), over(p.accent, bg), 2, where + " ring");
    expect_near(at(shot, marks.focused.Min.x - 6, fy), over(bg, bg), 1, where + " outside the ring");
    expect_near(at(shot, marks.focused.GetCenter().x, marks.focused.Max.y + 3), over(p.accent, bg), 2,
                where + " ring below");
    // The selected segment and a switch that is on.
    expect_near(at(shot, marks.segment.Min.x + 3, marks.segment.Min.y + 3), over(p.segment_selected, bg), 1,
                where + " selected segment");
    expect_near(at(shot, marks.toggle_on.Min.x + 9, marks.toggle_on.GetCenter().y), over(p.accent, bg), 1,
                where + " switch track");
    // The pointer on an icon button: its hover fill and its tooltip.
    const brennik_core::Image hovered = gallery.draw(p, marks, marks.icon_enabled.GetCenter());
    save(hovered, std::string("hover-") + c.name);
    expect_near(at(hovered, marks.icon_enabled.Min.x + 2, marks.icon_enabled.GetCenter().y),
                over(p.hover, bg), 1, where + " icon button hover");
  }
}

} // namespace
} // namespace tavlio::gui
