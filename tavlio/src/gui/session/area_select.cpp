/*
 * Shows a still of the screen on which the user drags out an area, and turns each frame's mouse
 * and keys into a new selection and an outcome. area_select_screen updates the drag and selection
 * first, then paints the dimming, handles, size label and tool bar from them, and reads Cancel and
 * Record last. Selection, drag and ratio persist in AreaSelectState between frames. Drawing order
 * matters, since later shapes cover earlier ones.
 */
#include "gui/session/area_select.h"

#include "gui/home/home.h"
#include "gui/session/session.h"
#include "i18n/i18n.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace tavlio::gui {

namespace {

constexpr Rgba kWhite{255, 255, 255, 255};
constexpr Rgba kPanel{23, 24, 29, 255};
constexpr Rgba kLabelText{242, 243, 245, 255};
constexpr Rgba kSoftText{226, 228, 233, 255};
constexpr Rgba kIdleText{179, 184, 194, 255};

ImVec2 to_vec(Point p) { return {p.x, p.y}; }
Point to_point(ImVec2 v) { return {v.x, v.y}; }
Rect to_box(ImRect r) { return {to_point(r.Min), to_point(r.Max)}; }
ImRect to_rect(Rect b) { return {to_vec(b.min), to_vec(b.max)}; }

// The top that centres the text on cy, rounded to a whole point: cy 50 and a height of 13 give
// floor(50 - 6.5 + 0.5) = 44.
float top_for(const Galley& g, float cy) { return std::floor(cy - g.extent.y / 2 + 0.5f); }

// The index goes into the id, so the four "ratio" areas do not share one. When ItemAdd reports the
// area as clipped, the response keeps its defaults and reads as not clicked.
Response click_area(const ImRect& bb, const char* label, int index = 0) {
  Response r;
  r.rect = bb;
  r.id = ImGui::GetID((std::string(label) + std::to_string(index)).c_str());
  if (ImGui::ItemAdd(bb, r.id)) r.clicked = ImGui::ButtonBehavior(bb, r.id, &r.hovered, &r.pressed);
  return r;
}

void paint_handles(ImDrawList* d, Rect selection) {
  for (Point p : handle_points(selection)) {
    paint_shadow(d, {p.x - 5, p.y - 4}, {p.x + 5, p.y + 6}, 2, Shadow{{0, 0, 0, 102}, 0, 0, 3, 0});
    d->AddRectFilled({p.x - 5, p.y - 5}, {p.x + 5, p.y + 5}, to_imu32(kWhite), 2);
  }
}

// The box leaves 8 points on both sides of the text and is 22 high, so its middle lies at 11.
void paint_size_label(ImDrawList* d, Rect selection, Rect screen, PixelScale scale) {
  const Galley g = layout_text(size_label(selection, scale), {FontFamily::SansSemibold, 11.5f});
  const Point at = size_label_corner(selection, screen);
  const ImVec2 max{at.x + g.extent.x + 16, at.y + 22};
  d->AddRectFilled(to_vec(at), max, to_imu32(kPanel), 6);
  paint_galley(d, g, {std::floor(at.x + 8), top_for(g, at.y + 11)}, kLabelText);
}

// The ratio is set only by a click on an option that is not already chosen.
struct ToolBarResult {
  std::optional<size_t> ratio;
  bool record = false, cancel = false;
};

// Paints and reads the bar in one pass without touching the selection state. The caller applies
// the result, so a newly clicked ratio is highlighted from the next frame on.
ToolBarResult tool_bar(ImDrawList* d, Rect bar_box, size_t chosen, const Palette& palette) {
  ToolBarResult result;
  const ImRect bar = to_rect(bar_box);
  // Presses on the bar belong to it, not to the selection.
  ImGui::ItemAdd(bar, ImGui::GetID("area-toolbar"), nullptr, ImGuiItemFlags_NoNav);
  paint_shadow(d, bar.Min, bar.Max, 14, Shadow{{0, 0, 0, 102}, 0, 12, 32, 0});
  d->AddRectFilled(bar.Min, bar.Max, to_imu32(kPanel), 14);
  // Half a point inside the edge, so that the line one point wide fills whole points; the radius
  // shrinks by the same half.
  d->AddRect(bar.Min + ImVec2(0.5f, 0.5f), bar.Max - ImVec2(0.5f, 0.5f), to_imu32({20, 20, 20, 20}), 13.5f, 0,
             1);
  const float cy = std::floor(bar.GetCenter().y);

  // The ratio chooser.
  const FontId option_font{FontFamily::SansMedium, 12};
  Galley labels[4];
  float options = 0;
  // All labels are measured before any is painted, because the track behind them needs their total
  // width.
  for (size_t i = 0; i < 4; ++i) {
    const std::string_view text = i == 0 ? tr(area_ratios[i].label) : area_ratios[i].label;
    labels[i] = layout_text(text, option_font);
    options += labels[i].extent.x + 20;
  }
  const float track_left = bar.Min.x + 8;
  // Four options of 40 points each make 160 + 10 = 170: the ten are 2 at both ends and three gaps
  // of 2.
  const float track_right = track_left + options + 10; // 2 in, 2 between, 2 out
  d->AddRectFilled({track_left, cy - 16}, {track_right, cy + 16}, to_imu32({20, 20, 20, 20}), 8);
  float x = track_left + 2;
  for (size_t i = 0; i < 4; ++i) {
    const float w = labels[i].extent.x + 20;
    const ImRect bb({x, cy - 14}, {x + w, cy + 14});
    const Response r = click_area(bb, "ratio", int(i));
    if (i == chosen) d->AddRectFilled(bb.Min, bb.Max, to_imu32({41, 41, 41, 41}), 6);
    paint_galley(d, labels[i],
                 {std::floor(x + w / 2 - labels[i].extent.x / 2 + 0.5f), top_for(labels[i], cy)},
                 i == chosen || r.hovered ? kWhite : kIdleText);
    if (r.clicked && i != chosen) result.ratio = i;
    x += w + 2;
  }
  d->AddLine({track_right + 8.5f, cy - 11}, {track_right + 8.5f, cy + 11}, to_imu32({31, 31, 31, 31}), 1);

  // Record, then Cancel to its left.
  const Galley record = layout_text(tr("Record"), {FontFamily::SansSemibold, 12.5f});
  // 31 points lead up to the text and 7 separate it from the badge. The other 28 hold the badge,
  // at least 18 wide, and the margin after it.
  const float record_w = record.extent.x + 66;
  const float record_left = bar.Max.x - 8 - record_w;
  const Response rec = click_area({{record_left, cy - 14}, {record_left + record_w, cy + 14}}, "area-record");
  d->AddRectFilled(rec.rect.Min, rec.rect.Max,
                   to_imu32(rec.hovered ? palette.danger_hover : Rgba{220, 47, 56, 255}), 8);
  d->AddCircleFilled({record_left + 17, cy}, 4, to_imu32(kWhite), 16);
  paint_galley(d, record, {record_left + 31, top_for(record, cy)}, kWhite);
  paint_key_badge(d, cy, "⏎", record_left + 31 + record.extent.x + 7, {46, 46, 46, 46}, kWhite);
  result.record = rec.clicked;

  const Galley cancel = layout_text(tr("Cancel"), {FontFamily::SansMedium, 12.5f});
  const float cancel_w = cancel.extent.x + 56;
  // Both buttons are placed from the right edge, so a longer translation grows towards the ratio
  // chooser.
  const float cancel_left = record_left - 6 - cancel_w;
  const Response can = click_area({{cancel_left, cy - 14}, {cancel_left + cancel_w, cy + 14}}, "area-cancel");
  if (can.hovered) d->AddRectFilled(can.rect.Min, can.rect.Max, to_imu32({20, 20, 20, 20}), 8);
  paint_galley(d, cancel, {cancel_left + 10, top_for(cancel, cy)}, kSoftText);
  paint_key_badge(d, cy, "Esc", cancel_left + 10 + cancel.extent.x + 6, {26, 26, 26, 26}, kIdleText);
  result.cancel = can.clicked;
  return result;
}

void paint_hint(ImDrawList* d, Rect screen) {
  const Galley g =
      layout_text(tr("Drag to choose an area. Drag the edges to adjust."), {FontFamily::Proportional, 12});
  const float w = g.extent.x + 24;
  const float left = std::floor((screen.min.x + screen.max.x) / 2 - w / 2 + 0.5f);
  const float top = screen.min.y + 50;
  d->AddRectFilled({left, top}, {left + w, top + 28}, to_imu32({20, 20, 25, 217}), 14);
  paint_galley(d, g, {left + 12, top_for(g, top + 14)}, kSoftText);
}

} // namespace

// x is the left edge and cy the vertical middle. The badge is 18 high and at least 18 wide, so a
// single narrow sign gets a square. The width is returned for callers that place something after
// it.
float paint_key_badge(ImDrawList* d, float cy, std::string_view key, float x, Rgba fill, Rgba text_color) {
  const Galley g = layout_text(key, {FontFamily::SansMedium, 10.5f});
  const float w = std::max(g.extent.x + 10, 18.0f);
  d->AddRectFilled({x, cy - 9}, {x + w, cy + 9}, to_imu32(fill), 5);
  paint_galley(d, g, {std::floor(x + w / 2 - g.extent.x / 2 + 0.5f), top_for(g, cy)}, text_color);
  return w;
}

// Gives Stay until the user cancels or a recording can start. home is written only once there is a
// valid area to record.
AreaOutcome area_select_screen(AreaSelectState& state, ImRect screen_rect, HomeState& home,
                               const Settings& settings, const Palette& palette, WindowAsk& ask) {
  ImDrawList* d = ImGui::GetWindowDrawList();
  const Rect s = to_box(screen_rect);
  // Pixels of the still per point on the screen: 3840 pixels across 1920 points give 2. An empty
  // screen gives 1 instead of dividing by zero.
  const PixelScale scale{s.width() > 0 ? float(state.still_width) / s.width() : 1,
                         s.height() > 0 ? float(state.still_height) / s.height() : 1};
  // The ratio converted for a selection measured in points; nothing leaves the drag free.
  const std::optional<float> rp = area_ratios[state.ratio].ratio
                                      ? std::optional(ratio_in_points(*area_ratios[state.ratio].ratio, scale))
                                      : std::nullopt;
  if (ImTextureID id = card_texture_id(state.still.get())) d->AddImage(id, screen_rect.Min, screen_rect.Max);

  // A selection narrower or lower than 2 points counts as absent: it gets no handles and no bar,
  // and Enter does nothing.
  auto shown = [](const std::optional<Rect>& b) { return b && b->width() >= 2 && b->height() >= 2; };
  // The tool bar as it stands at the press: presses on it are its own.
  const bool had_bar = shown(state.selection);
  // Taken before the drag below changes the selection, because the bar's place follows from it.
  const Rect bar_before = had_bar ? toolbar_box(*state.selection, s) : Rect{};
  const ImGuiIO& io = ImGui::GetIO();
  const bool pointer_known = ImGui::IsMousePosValid();
  const Point pointer = to_point(io.MousePos);
  if (ImGui::IsMouseClicked(ImGuiMouseButton_Left)) {
    // Where the button went down; the pointer may have moved on within the same frame.
    const Point press = to_point(io.MouseClickedPos[0]);
    if (s.contains(press) && !(had_bar && bar_before.contains(press)))
      state.drag = start_drag(state.selection, press);
  }
  if (state.drag && pointer_known)
    state.selection = drag_selection(*state.drag, state.selection, pointer, s, rp);
  // Comes after the selection is updated, so the pointer's position in the frame of the release
  // still counts.
  if (state.drag && !ImGui::IsMouseDown(ImGuiMouseButton_Left)) state.drag.reset();

  ask.cursor = area_cursor(state.selection, pointer_known ? std::optional(pointer) : std::nullopt);

  // False turns key repeat off, so holding the key down counts as one press.
  const bool escape = ImGui::IsKeyPressedMap(ImGuiKey_Escape, false);
  const bool enter =
      ImGui::IsKeyPressedMap(ImGuiKey_Enter, false) || ImGui::IsKeyPressedMap(ImGuiKey_KeyPadEnter, false);
  bool cancel = escape, record = false;
  if (shown(state.selection)) {
    // A copy, which this frame is painted from. A ratio clicked below changes state.selection, and
    // that shows in the next frame.
    const Rect sel = *state.selection;
    dim_around(d, screen_rect, to_rect(sel));
    d->AddRect(to_vec(sel.min) - ImVec2(0.75f, 0.75f), to_vec(sel.max) + ImVec2(0.75f, 0.75f),
               to_imu32(kWhite), 0, 0, 1.5f);
    paint_handles(d, sel);
    paint_size_label(d, sel, s, scale);
    const ToolBarResult bar = tool_bar(d, toolbar_box(sel, s), state.ratio, palette);
    if (bar.ratio) {
      state.ratio = *bar.ratio;
      // An option without a ratio leaves the selection as it is.
      if (auto ratio = area_ratios[state.ratio].ratio)
        state.selection = fit_ratio(sel, ratio_in_points(*ratio, scale), s);
    }
    cancel = cancel || bar.cancel;
    // Enter is heeded only in this branch, while Escape cancels without a selection as well.
    record = bar.record || enter;
  } else {
    d->AddRectFilled(screen_rect.Min, screen_rect.Max,
                     to_imu32({dim_colour[0], dim_colour[1], dim_colour[2], dim_colour[3]}));
  }
  paint_hint(d, s);

  // Cancel is tested first, so it wins over Record in the same frame and leaves home untouched.
  if (cancel) return area_outcome::Cancel{};
  if (!record || !state.selection) return area_outcome::Stay{};
  const std::optional<Area> area = recorded_area(*state.selection, s, scale);
  if (!area) return area_outcome::Stay{};
  // The area and the source have to be in home before record_action is called with it. If that
  // gives something other than a Record action, the screen stays open and home keeps both.
  home.chosen_area = ChosenArea{state.monitor, *area};
  home.source = RecordSource::Area;
  HomeAction action = record_action(home, settings);
  if (auto* start = std::get_if<home_action::Record>(&action))
    return area_outcome::Record{std::move(start->request)};
  return area_outcome::Stay{};
}

} // namespace tavlio::gui
