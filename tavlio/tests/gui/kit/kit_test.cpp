#include "headless.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace tavlio::gui {
namespace {

using testing::Headless;
using testing::kDown;
using testing::kLeft;
using testing::kRight;
using testing::kSpace;
using testing::kTab;

// A button spec with the fields a case sets.
ButtonSpec spec(std::string_view label, ButtonWidth width = ButtonWidth::automatic(),
                std::optional<std::string_view> shortcut = std::nullopt, uint8_t icon = kNoIcon,
                bool enabled = true, ButtonKind kind = ButtonKind::Secondary) {
  ButtonSpec s;
  s.label = label, s.width = width, s.shortcut = shortcut, s.icon = icon, s.enabled = enabled, s.kind = kind;
  return s;
}

// The content of the test window starts at its 16-point margin.
constexpr float kLeftEdge = 16, kTopEdge = 16;

// Moves the pointer to `at`, presses and releases, a frame each; `draw`
// returns whether this frame's widget reported what the test looks for.
struct Clicked {
  bool on_hover = false, on_press = false, on_release = false;
};
Clicked click(Headless& h, ImVec2 at, const std::function<bool()>& draw) {
  Clicked c;
  h.mouse(at, false);
  h.frame([&] { c.on_hover = draw(); });
  h.mouse(at, true);
  h.frame([&] { c.on_press = draw(); });
  h.mouse(at, false);
  h.frame([&] { c.on_release = draw(); });
  return c;
}

TEST(Segmented, EqualSegmentsAndTheIndexOfAnotherOneClicked) {
  Headless h;
  const std::string_view labels[] = {"One", "Two", "Three"};
  // A 302-point track: segments 98 wide at 2, 102 and 202 from its left edge.
  struct Case {
    float x;
    size_t selected;
    std::optional<size_t> result;
  };
  const Case cases[] = {
      {2.5f, 1, 0},           {99.5f, 1, 0},                             // first segment, both ends
      {101, 0, std::nullopt},                                            // the gap between two segments
      {102.5f, 0, 1},         {199.5f, 0, 1}, {102.5f, 1, std::nullopt}, // the selected one gives nothing
      {202.5f, 0, 2},         {299.5f, 1, 2}, {301, 0, std::nullopt},    // the track's inner margin
  };
  for (const Case& c : cases) {
    std::optional<size_t> got;
    const Clicked result = click(h, {kLeftEdge + c.x, kTopEdge + 14}, [&] {
      got = segmented(labels, c.selected, 302.0f, dark_palette());
      return got.has_value();
    });
    EXPECT_FALSE(result.on_press) << c.x;
    EXPECT_EQ(result.on_release, c.result.has_value()) << c.x;
    if (c.result && result.on_release) {
      EXPECT_EQ(got, c.result);
    }
  }
  // No labels: only the track, never a result.
  h.frame([&] { EXPECT_FALSE(segmented({}, 0, std::nullopt, dark_palette())); });
}

TEST(Button, ClicksOnReleaseOverItOnly) {
  Headless h;
  const ButtonSpec record = spec("Record");
  Response r;
  const Clicked inside = click(h, {kLeftEdge + 5, kTopEdge + 5}, [&] {
    r = button(h.icons(), record, dark_palette());
    return r.clicked;
  });
  EXPECT_FALSE(inside.on_hover);
  EXPECT_FALSE(inside.on_press);
  EXPECT_TRUE(inside.on_release);

  // Pressed on it, released elsewhere: no click.
  bool clicked = false, pressed = false;
  auto draw = [&] {
    r = button(h.icons(), record, dark_palette());
    clicked |= r.clicked;
    pressed |= r.pressed;
  };
  h.mouse({kLeftEdge + 5, kTopEdge + 5}, false);
  h.frame(draw);
  h.mouse({kLeftEdge + 5, kTopEdge + 5}, true);
  h.frame(draw);
  h.mouse({500, 500}, true);
  h.frame(draw);
  h.mouse({500, 500}, false);
  h.frame(draw);
  EXPECT_TRUE(pressed);
  EXPECT_FALSE(clicked);
}

TEST(Button, WidthsFollowContentOrTheFixedWidth) {
  Headless h;
  const Galley label = layout_text("Export", {FontFamily::SansMedium, 12});
  const Galley cap = small_label_galley("Ctrl");
  const float cap_allowance = std::max(cap.extent.x + 10, 18.0f) + 6;
  struct Case {
    ButtonSpec spec;
    float width;
  };
  const Case cases[] = {
      {spec("Export"), label.extent.x + 20},                  // size 1: padding 10
      {spec("Export", {}, {}, 22), label.extent.x + 20 + 22}, // an icon adds 22
      {spec("Export", {}, "Ctrl"), label.extent.x + 20 + cap_allowance},
      {spec("Export", ButtonWidth::fixed(300)), 300},
      {spec("Export", ButtonWidth::fixed(20)), 20},                 // narrower than its content
      {spec("Export", ButtonWidth::fixed(INFINITY)), 800 - 2 * 16}, // the available width
      {spec(""), 20},                                               // empty label: only the padding
  };
  for (const Case& c : cases) {
    Response r;
    h.frame([&] { r = button(h.icons(), c.spec, dark_palette()); });
    EXPECT_FLOAT_EQ(r.rect.GetWidth(), c.width) << c.spec.label;
    EXPECT_FLOAT_EQ(r.rect.GetHeight(), 28);
  }
}

TEST(LayoutText, CutsWithAnEllipsisAtTheWidth) {
  Headless h;
  const FontId id{FontFamily::Proportional, 12};
  const Galley whole = layout_text("A rather long recording title", id);
  struct Case {
    float max;
    bool cut;
  };
  for (const Case c : {Case{1000, false}, Case{whole.extent.x, false}, Case{80, true}, Case{0, true}}) {
    const Galley g = layout_text("A rather long recording title", id, c.max);
    const bool ends_cut = g.text.size() >= 3 && g.text.substr(g.text.size() - 3) == "…";
    EXPECT_EQ(ends_cut, c.cut) << c.max << " " << g.text;
    if (c.cut && c.max >= 10) {
      EXPECT_LE(g.extent.x, c.max);
    }
  }
  // A cut button label keeps at least 8 points of room.
  const Galley narrow = layout_text("Export", {FontFamily::SansMedium, 12}, 8);
  EXPECT_EQ(narrow.text.substr(narrow.text.size() - 3), "…");
  EXPECT_EQ(layout_text("", id).extent.x, 0);
}

TEST(KeyCapAndPill, SizesFromTheirTexts) {
  Headless h;
  h.frame([&] {
    const Galley one = small_label_galley("K");
    EXPECT_FLOAT_EQ(key_cap(one, 10, 50, false, dark_palette().text, dark_palette()).GetWidth(), 18);
    const Galley longer = small_label_galley("Ctrl+Shift");
    const ImRect cap = key_cap(longer, 10, 50, true, dark_palette().on_accent, dark_palette());
    EXPECT_FLOAT_EQ(cap.GetWidth(), longer.extent.x + 10);
    EXPECT_FLOAT_EQ(cap.Min.y, 41);
    EXPECT_FLOAT_EQ(cap.GetHeight(), 18);

    const Galley text = layout_text("Saved", {FontFamily::SansMedium, 11});
    EXPECT_FLOAT_EQ(pill(h.icons(), kNoIcon, "Saved", PillTone::Success, dark_palette()).rect.GetWidth(),
                    text.extent.x + 16);
    EXPECT_FLOAT_EQ(pill(h.icons(), 37, "Saved", PillTone::Success, dark_palette()).rect.GetWidth(),
                    text.extent.x + 35);
  });
}

TEST(MenuItem, NeverNarrowerThan172) {
  Headless h;
  Response wide, narrow;
  h.frame([&] {
    wide = menu_item(h.icons(), 4, "Delete", "Del", true, dark_palette());
    ImGui::BeginChild("narrow", {100, 100});
    narrow = menu_item(h.icons(), 3, "Open", std::nullopt, false, dark_palette());
    ImGui::EndChild();
  });
  EXPECT_FLOAT_EQ(wide.rect.GetWidth(), 800 - 32);
  EXPECT_FLOAT_EQ(narrow.rect.GetWidth(), 172);
}

TEST(Slider, ValueFromThePointer) {
  Headless h;
  // 214 wide: the knob's centre runs over the 200 points from left + 7.
  struct Case {
    float x;
    float value;
  };
  const Case cases[] = {{7, 0}, {57, 25}, {107, 50}, {207, 100}, {-50, 0}, {400, 100}, {3, 0}, {211, 100}};
  for (const Case& c : cases) {
    float value = 60;
    bool changed = false;
    auto draw = [&] { changed |= slider(value, 0, 100, 214, dark_palette()).changed; };
    // Pressed on the track, then dragged to x.
    h.mouse({kLeftEdge + 100, kTopEdge + 8}, false);
    h.frame(draw);
    h.mouse({kLeftEdge + 100, kTopEdge + 8}, true);
    h.frame(draw);
    h.mouse({kLeftEdge + c.x, kTopEdge + 300}, true);
    h.frame(draw);
    h.mouse({kLeftEdge + c.x, kTopEdge + 300}, false);
    h.frame(draw);
    EXPECT_NEAR(value, c.value, 1e-4) << c.x;
    EXPECT_TRUE(changed);
  }
}

// Moves the keyboard focus down until the widget with `id` has it.
bool focus_by_keyboard(Headless& h, const std::function<Response()>& draw, int tries = 8) {
  h.mouse({-100, -100}, false);
  Response r;
  for (int i = 0; i < tries; ++i) {
    h.keys({kDown}, [&] { r = draw(); });
    if (r.focus) return true;
  }
  return false;
}

TEST(Slider, ArrowsStepATwentiethWithFocus) {
  Headless h;
  float value = 50;
  Response r;
  auto draw = [&] {
    r = slider(value, 0, 100, 214, dark_palette());
    return r;
  };
  ASSERT_TRUE(focus_by_keyboard(h, draw));
  h.keys({kRight}, draw);
  EXPECT_FLOAT_EQ(value, 55);
  EXPECT_TRUE(r.focus); // the arrow did not move the focus away
  h.keys({kLeft}, draw);
  h.keys({kLeft}, draw);
  EXPECT_FLOAT_EQ(value, 45);
  h.keys({kLeft, kRight}, draw); // both in one frame cancel out
  EXPECT_FLOAT_EQ(value, 45);
  value = 98;
  h.keys({kRight}, draw); // never beyond max
  EXPECT_FLOAT_EQ(value, 100);
  // Without focus the arrows do nothing: the focus stays with the first
  // widget, now a button.
  float other = 50;
  h.keys({kRight}, [&] {
    button(h.icons(), spec("Before"), dark_palette());
    slider(other, 0, 100, 214, dark_palette());
  });
  EXPECT_FLOAT_EQ(other, 50);
}

TEST(Toggle, FlipsOnClickAndItsKnobTravelsInAFixedTime) {
  Headless h;
  bool on = false;
  float knob = -1;
  Response r;
  auto draw = [&] {
    r = toggle(on, dark_palette());
    knob = ImGui::GetStateStorage()->GetFloat(r.id, -1);
    return r.changed;
  };
  const Clicked c = click(h, {kLeftEdge + 15, kTopEdge + 9}, draw);
  EXPECT_TRUE(c.on_release);
  EXPECT_TRUE(on);
  // 1/60 s a frame: 0.12 s is 7.2 frames at constant speed.
  EXPECT_NEAR(knob, 1 / (60 * 0.12f), 1e-4);
  h.mouse({-100, -100}, false);
  h.frame(draw);
  h.frame(draw);
  EXPECT_NEAR(knob, 3 / (60 * 0.12f), 1e-4);
  for (int i = 0; i < 6; ++i)
    h.frame(draw);
  EXPECT_FLOAT_EQ(knob, 1);
}

TEST(Disabled, SensesNoClickAndTakesNoFocus) {
  Headless h;
  bool clicked = false, focused = false, tooltip_hovered = false;
  auto draw = [&] {
    Response b =
        button(h.icons(), spec("Export", {}, {}, kNoIcon, false, ButtonKind::Accent), dark_palette());
    Response i = icon_button(h.icons(), 20, "Undo", "Ctrl+Z", false, dark_palette());
    clicked |= b.clicked || i.clicked;
    focused |= b.focus || i.focus;
    tooltip_hovered = i.hovered;
    return b.clicked;
  };
  EXPECT_FALSE(click(h, {kLeftEdge + 5, kTopEdge + 5}, draw).on_release);
  // The icon button sits below the button (28 high, 6 apart).
  click(h, {kLeftEdge + 14, kTopEdge + 28 + 6 + 14}, draw);
  EXPECT_TRUE(tooltip_hovered); // a disabled icon button still shows its tooltip, once the pointer rests
  for (int i = 0; i < 40; ++i)
    h.frame(draw);
  EXPECT_NE(ImGui::FindWindowByName("##Tooltip_00"), nullptr);
  for (int i = 0; i < 4; ++i)
    h.keys({kDown}, draw);
  h.keys({kSpace}, draw);
  EXPECT_FALSE(clicked);
  EXPECT_FALSE(focused);
}

TEST(Keyboard, FocusMovesToAButtonAndSpaceActivatesIt) {
  Headless h;
  int clicks = 0;
  Response first, second;
  auto draw = [&] {
    first = button(h.icons(), spec("One"), dark_palette());
    second = button(h.icons(), spec("Two"), dark_palette());
    clicks += second.clicked;
    return second;
  };
  ASSERT_TRUE(focus_by_keyboard(h, draw));
  EXPECT_FALSE(first.focus);
  h.keys({kSpace}, draw);
  EXPECT_EQ(clicks, 1);
  // Hover alone is not focus.
  Headless fresh;
  Response hovered;
  fresh.mouse({kLeftEdge + 5, kTopEdge + 5}, false);
  fresh.frame([&] { hovered = button(fresh.icons(), spec("One"), dark_palette()); });
  fresh.frame([&] { hovered = button(fresh.icons(), spec("One"), dark_palette()); });
  EXPECT_TRUE(hovered.hovered);
  EXPECT_FALSE(hovered.focus);
}

TEST(LayoutText, ControlCharactersAreDrawnAsSpaces) {
  Headless h;
  h.frame([] {
    const FontId font{FontFamily::SansMedium, 13};
    EXPECT_EQ(layout_text("Take\none\tof\r\x7f two", font).text, "Take one of   two");
    EXPECT_EQ(layout_text("C1\u0085end", font).text, "C1 end");
    // The same width as the text with spaces, so a cut falls where it would.
    const Galley with_feed = layout_text("First line\nSecond line", font, 60);
    EXPECT_EQ(with_feed.text, layout_text("First line Second line", font, 60).text);
    EXPECT_EQ(with_feed.text.find('\n'), std::string::npos);
  });
}

TEST(Keyboard, TabAndShiftTabMoveTheFocusInDrawingOrderAndGoRound) {
  Headless h;
  h.mouse({-100, -100}, false);
  std::string text = "ab";
  std::array<Response, 4> r;
  auto draw = [&] {
    r[0] = button(h.icons(), spec("One"), dark_palette());
    r[1] = button(h.icons(), spec("Two"), dark_palette());
    r[2] = text_field(text, "Name", 200, dark_palette());
    r[3] = button(h.icons(), spec("Four"), dark_palette());
  };
  auto focused = [&] {
    // The field shows the keyboard by being active; the others by the ring.
    int at = -1;
    for (int i = 0; i < 4; ++i)
      if (r[i].focus) at = at == -1 ? i : 99;
    return at;
  };
  h.frame(draw);
  auto tab = [&](bool shift) {
    h.io().KeyShift = shift;
    h.keys({kTab}, draw);
    h.io().KeyShift = false;
    h.frame(draw);
    return focused();
  };
  EXPECT_EQ(tab(false), 0);
  EXPECT_EQ(tab(false), 1);
  EXPECT_EQ(tab(false), 2); // the field takes the keyboard, its text selected
  h.io().AddInputCharacter('c');
  h.frame(draw);
  EXPECT_EQ(text, "c");
  EXPECT_EQ(tab(false), 3); // and gives it up again
  EXPECT_EQ(tab(false), 0); // round to the first
  EXPECT_EQ(tab(true), 3);  // and back round to the last
  EXPECT_EQ(tab(true), 2);
  EXPECT_EQ(tab(true), 1);
}

TEST(Keyboard, DownMovesBetweenTheWidgetsOfARegionNotToTheRegion) {
  // A fixed panel holding a scrolled one, as the home screen's library.
  Headless h;
  h.mouse({-100, -100}, false);
  std::array<Response, 5> r;
  auto draw = [&] {
    r[0] = button(h.icons(), spec("Top"), dark_palette());
    begin_region("panel", {300, 200});
    r[1] = button(h.icons(), spec("Sort"), dark_palette());
    begin_region("grid", {300, 120});
    for (size_t i = 2; i < r.size(); ++i)
      r[i] = button(h.icons(), spec("Card"), dark_palette());
    ImGui::Dummy({10, 400});
    end_region();
    end_region();
  };
  h.frame(draw);
  std::vector<int> order;
  for (int step = 0; step < 6; ++step) {
    h.keys({kDown}, draw);
    h.frame(draw);
    int at = -1;
    for (size_t i = 0; i < r.size(); ++i)
      if (r[i].focus) at = int(i);
    ASSERT_NE(at, -1) << "after Down " << step + 1 << " the ring is on no widget";
    if (order.empty() || order.back() != at) order.push_back(at);
  }
  // Each Down goes one widget further (the first may pass over "Top"), into
  // the scrolled grid too.
  EXPECT_TRUE(std::is_sorted(order.begin(), order.end()));
  EXPECT_LE(order.front(), 1);
  EXPECT_EQ(order.back(), 4);
  EXPECT_EQ(order.back() - order.front() + 1, int(order.size()));
}

TEST(TextField, EditsTheCallersTextAndReportsFocus) {
  Headless h;
  std::string text = "ab";
  Response r;
  auto draw = [&] {
    r = text_field(text, "Name", 200, dark_palette());
    return r.focus;
  };
  EXPECT_TRUE(click(h, {kLeftEdge + 50, kTopEdge + 14}, draw).on_release);
  EXPECT_FLOAT_EQ(r.rect.GetHeight(), 28);
  EXPECT_FLOAT_EQ(r.rect.GetWidth(), 200);
  h.io().AddInputCharacter('c');
  h.frame(draw);
  EXPECT_EQ(text, "abc");
  EXPECT_TRUE(r.changed);
}

} // namespace
} // namespace tavlio::gui

namespace tavlio::gui {
namespace {

using testing::Headless;
using testing::kTab;

TEST(ReadingOrder, LinesTopToBottomEachLeftToRight) {
  struct Case {
    const char* name;
    std::vector<ImRect> boxes;
    std::vector<size_t> order;
  };
  const std::vector<Case> cases = {
      {"a row placed from the right", {{300, 10, 360, 38}, {200, 10, 260, 38}, {100, 10, 160, 38}}, {2, 1, 0}},
      // A switch 18 high centred on a 28-high row still belongs to it.
      {"a switch beside a drop-down", {{200, 105, 230, 123}, {10, 100, 150, 128}}, {1, 0}},
      {"a column", {{10, 200, 50, 220}, {10, 100, 50, 120}, {10, 150, 50, 170}}, {1, 2, 0}},
      // Two panels side by side under a top bar: the top bar first, then
      // the panels left to right, whatever their heights.
      {"panels under a bar", {{368, 52, 1280, 800}, {1100, 12, 1200, 40}, {0, 52, 368, 800}}, {1, 2, 0}},
      // A box below the first line's box is a line of its own.
      {"a grid", {{10, 10, 90, 90}, {100, 10, 180, 90}, {10, 100, 90, 180}, {100, 100, 180, 180}}, {0, 1, 2, 3}},
      {"nothing", {}, {}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(reading_order(c.boxes), c.order) << c.name;
}

TEST(Keyboard, TabGoesInReadingOrderThroughRegionsWhateverTheDrawingOrder) {
  // The home screen's shape: a top bar placed from its right edge, a left
  // panel whose lower button is drawn before its top row, and a right panel
  // drawn first, holding a scrolled grid.
  Headless h(Lang::En, 800, 500);
  h.mouse({-100, -100}, false);
  std::array<Response, 10> r;
  auto at = [&](float x, float y, size_t i, const char* label) {
    ImGui::SetCursorScreenPos({x, y});
    r[i] = button(h.icons(), spec(label), dark_palette());
  };
  auto draw = [&] {
    at(700, 10, 2, "C");
    at(600, 10, 1, "B");
    at(500, 10, 0, "A");
    ImGui::SetCursorScreenPos({400, 60});
    begin_region("right", {380, 420});
    at(410, 70, 6, "Sort");
    ImGui::SetCursorScreenPos({410, 110});
    begin_region("grid", {360, 300});
    at(420, 120, 7, "G1");
    at(520, 120, 8, "G2");
    at(420, 170, 9, "G3");
    ImGui::Dummy({10, 600}); // it scrolls
    end_region();
    end_region();
    ImGui::SetCursorScreenPos({10, 60});
    begin_region("left", {380, 420});
    at(20, 400, 5, "Start");
    at(20, 80, 3, "Screen");
    at(120, 80, 4, "Area");
    end_region();
  };
  auto focused = [&] {
    int at = -1;
    for (int i = 0; i < int(r.size()); ++i)
      if (r[i].focus) at = at == -1 ? i : 99;
    return at;
  };
  auto tab = [&](bool shift) {
    h.io().KeyShift = shift;
    h.keys({kTab}, draw);
    h.io().KeyShift = false;
    h.frame(draw);
    return focused();
  };
  h.frame(draw);
  std::vector<int> forward, back;
  for (size_t i = 0; i < r.size() + 1; ++i)
    forward.push_back(tab(false));
  EXPECT_EQ(forward, (std::vector<int>{0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 0}));
  for (size_t i = 0; i < r.size(); ++i)
    back.push_back(tab(true));
  EXPECT_EQ(back, (std::vector<int>{9, 8, 7, 6, 5, 4, 3, 2, 1, 0}));
}

// The lines of a wrapped text as texts.
std::vector<std::string> lines_of(std::string_view text, float width) {
  std::vector<std::string> out;
  for (const TextLine& l : wrap_text(text, {FontFamily::Proportional, 12}, width))
    out.emplace_back(l.text);
  return out;
}

float width_of(std::string_view text) {
  return layout_text(text, {FontFamily::Proportional, 12}).extent.x;
}

TEST(WrapText, SpacesSlashesAndCharactersOfChineseAndJapanese) {
  Headless h(Lang::Ja);
  h.frame([] {
    // Spaces: as many words as fit, the space left out.
    EXPECT_EQ(lines_of("one two three", width_of("one two") + 1), (std::vector<std::string>{"one two", "three"}));
    EXPECT_EQ(lines_of("first\nsecond", 500), (std::vector<std::string>{"first", "second"}));
    EXPECT_EQ(lines_of("", 100), (std::vector<std::string>{""}));
    // An address breaks after its slashes, never inside a name and never
    // between the two slashes of "https://".
    const std::string address = "https://huggingface.co/openai/whisper-base/resolve/main/config.json";
    const std::vector<std::string> parts = lines_of(address, width_of("https://huggingface.co/openai/") + 1);
    std::string joined;
    for (const std::string& line : parts)
      joined += line;
    EXPECT_EQ(joined, address);
    ASSERT_GT(parts.size(), 2u);
    EXPECT_EQ(parts[0], "https://huggingface.co/openai/");
    for (size_t i = 0; i + 1 < parts.size(); ++i)
      EXPECT_EQ(parts[i].back(), '/') << parts[i];
    EXPECT_EQ(parts.back(), "config.json");
    // In a sentence the address goes on after the words before it.
    const std::vector<std::string> sentence =
        lines_of("could not be fetched: " + address, width_of("could not be fetched: https://") + 1);
    EXPECT_EQ(sentence[0], "could not be fetched:");
    // A word wider than the line is cut where the line is full.
    const std::vector<std::string> cut = lines_of("Donaudampfschifffahrt", width_of("Donau") + 1);
    EXPECT_EQ(cut.front(), "Donau");
    for (const std::string& line : cut)
      EXPECT_LE(width_of(line), width_of("Donau") + 1) << line;
    // Japanese breaks between characters; a closing mark stays behind.
    const std::string ja = "録画を保存しました。編集できます";
    const std::vector<std::string> ja_lines = lines_of(ja, width_of("録画を保存しました") + 1);
    EXPECT_EQ(ja_lines[0], "録画を保存しまし");
    EXPECT_EQ(ja_lines[1].rfind("た。", 0), 0u) << ja_lines[1];
    // A typographic apostrophe is no place to break.
    EXPECT_EQ(lines_of("Fréquence d’images", width_of("Fréquence d’") + 1),
              (std::vector<std::string>{"Fréquence", "d’images"}));
    // Korean breaks at its spaces only.
    EXPECT_EQ(lines_of("녹화를 저장했습니다", width_of("저장했습니다") + 1),
              (std::vector<std::string>{"녹화를", "저장했습니다"}));
  });
}

TEST(Tooltip, ShowsOnceThePointerRestsAndKeepsClearOfARectangle) {
  Headless h;
  Response over;
  over.id = 77;
  over.hovered = true;
  over.rect = ImRect(0, 300, 800, 500);
  const ImRect timeline = over.rect;
  h.mouse({400, 400}, false);
  auto shown = [] {
    ImGuiWindow* w = ImGui::FindWindowByName("##Tooltip_00");
    return w && w->Active;
  };
  auto draw = [&] { tooltip(over, "Scroll to move", std::nullopt, dark_palette(), timeline); };
  int frames = 0;
  std::optional<float> wish;
  while (!shown() && frames < 120) {
    (void)take_frame_wish();
    h.frame(draw);
    wish = take_frame_wish();
    ++frames;
    if (!shown()) {
      ASSERT_TRUE(wish) << "a resting pointer must get its frame";
      EXPECT_NEAR(*wish, kTooltipDelay - float(frames - 1) / 60, 1e-3);
    }
  }
  // Half a second at 60 frames a second: the 31st frame shows it.
  EXPECT_EQ(frames, 31);
  h.frame(draw); // the toolkit measures a new tooltip in its first frame
  ImGuiWindow* tip = ImGui::FindWindowByName("##Tooltip_00");
  ASSERT_NE(tip, nullptr);
  EXPECT_LE(tip->Pos.y + tip->Size.y, timeline.Min.y) << "above the rectangle, not under the pointer";
  EXPECT_NEAR(tip->Pos.x + tip->Size.x / 2, 400, 1);
  // The pointer leaving and coming back waits again.
  Response away = over;
  away.hovered = false;
  h.frame([&] { tooltip(away, "Scroll to move", std::nullopt, dark_palette(), timeline); });
  h.frame(draw);
  EXPECT_FALSE(shown());
}

} // namespace
} // namespace tavlio::gui
