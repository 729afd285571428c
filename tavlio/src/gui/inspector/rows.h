// The small building blocks of the editor's side panel: a framed card around
// the selected item, its header, list rows, switch rows, button rows, muted
// notes, empty-state blocks and the titles of the inspector tabs. Each draws
// at the current window's cursor, keeps nothing between frames and returns
// what the caller reacts to. Also the editor's colour roles by name.
#pragma once

#include "gui/kit/kit.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

namespace tavlio::gui {

enum class InspectorTab : uint8_t;

// The editor's colour roles in terms of the palette's fields.
namespace role {
inline Rgba border(const Palette& p) { return p.pressed; }
inline Rgba strong_border(const Palette& p) { return p.border; }
inline Rgba text(const Palette& p) { return p.text; }
inline Rgba secondary_text(const Palette& p) { return p.text_muted; }
inline Rgba muted_text(const Palette& p) { return p.text_faint; }
inline Rgba faint_text(const Palette& p) { return p.text_disabled; }
inline Rgba accent(const Palette& p) { return p.accent; }
inline Rgba accent_text(const Palette& p) { return p.accent_text; }
inline Rgba accent_soft(const Palette& p) { return p.accent_tint; }
inline Rgba panel(const Palette& p) { return p.control; }
inline Rgba raised(const Palette& p) { return p.raised; }
inline Rgba hover(const Palette& p) { return p.hover; }
inline Rgba timeline(const Palette& p) { return p.timeline_bg; }
inline Rgba preview_backdrop(const Palette& p) { return p.sunken; }
// Black at 40 % (dark) or 6 % (light), 2 down, blur 1.
inline Shadow small_shadow(const Palette& p) {
  return {p.light ? Rgba{0, 0, 0, 15} : Rgba{0, 0, 0, 102}, 0, 2, 1, 0};
}
inline Rgba lane(const Palette& p) { return p.timeline_shade_1; }
inline Rgba clip(const Palette& p) { return p.timeline_clip; }
inline Rgba clip_outline(const Palette& p) { return p.timeline_clip_border; }
inline Rgba waveform(const Palette& p) { return p.timeline_clip_text; }
inline Rgba cut_fill(const Palette& p) { return p.timeline_shade_2; }
inline Rgba cut_hatch(const Palette& p) { return p.timeline_shade_3; }
inline Rgba speed(const Palette& p) { return p.amber; }
inline Rgba on_speed(const Palette& p) { return p.on_amber; }
inline Rgba zoom(const Palette& p) { return p.violet; }
inline Rgba on_zoom(const Palette& p) { return p.on_violet; }
inline Rgba highlight(const Palette& p) { return p.yellow; }
inline Rgba on_highlight(const Palette& p) { return p.on_yellow; }
inline Rgba text_item(const Palette& p) { return p.teal; }
inline Rgba on_text_item(const Palette& p) { return p.on_teal; }
inline Rgba caption(const Palette& p) { return p.pink; }
inline Rgba on_caption(const Palette& p) { return p.on_pink; }
inline Rgba hidden(const Palette& p) { return p.timeline_neutral; }
inline Rgba on_hidden(const Palette& p) { return p.on_timeline_neutral; }
inline Rgba playhead(const Palette& p) { return p.timeline_accent; }
inline Rgba handle(const Palette& p) { return p.timeline_contrast; }
inline Rgba selection(const Palette& p) { return p.timeline_accent_2; }
} // namespace role

// One button of `button_row`; the label is already translated.
struct RowButton {
  std::string label;
  uint8_t icon = kNoIcon;
  ButtonKind kind = ButtonKind::Secondary;
};

// The optional button of `empty_state_card`.
struct EmptyStateAction {
  std::string label;
  bool enabled = true;
};

// Inner margins of a frame.
struct Margins {
  float left = 0, right = 0, top = 0, bottom = 0;
};

// Runs `body` in a frame inset by `margins` from the available width, with
// `spacing_y` between its items, then paints the fill and outline (when
// given) behind it. Returns the frame's rectangle.
ImRect framed(Margins margins, std::optional<Rgba> fill, std::optional<Rgba> outline, float radius,
              float spacing_y, const std::function<void()>& body);

// "{}:{:04.1}" of a source time: minutes and seconds rounded to the tenth
// (65.25 s reads 1:05.3); negative times read as 0.
std::string item_time_text(int64_t us);

// The translated title of tab `tab` in the rail order (Background, Cursor,
// Zoom, Camera, Transcript, Text, Captions, Sound, Privacy); any other value
// gives "Background".
std::string_view inspector_tab_title(uint8_t tab);
inline std::string_view inspector_tab_title(InspectorTab tab) { return inspector_tab_title(uint8_t(tab)); }

// A framed card (12 around, none below) holding `body` at full width.
void item_panel(const Palette& palette, const std::function<void()>& body);
// A colour square, the title and "start – end" at the right.
void panel_header(Rgba color, std::string_view title, int64_t start, int64_t end, const Palette& palette);
// A 30-point row with an optional colour chip, an optional icon, a time
// text and a wrapped label; the response of the whole row.
Response item_list_row(IconCache& icons, std::optional<Rgba> chip, uint8_t icon, std::string_view time,
                       std::string_view label, bool selected, const Palette& palette);
// A muted note wrapped at the available width.
void hint_text(std::string_view text, const Palette& palette);
// A label with a switch at the right; true when the switch flipped now.
bool toggle_row(std::string_view label, bool& value, const Palette& palette);
// One or two small buttons sharing the row, the second under the first
// when a label would not fit in half of it; whether each was clicked.
std::pair<bool, bool> button_row(IconCache& icons, const RowButton& first,
                                 const std::optional<RowButton>& second, const Palette& palette);
// An icon tile, a title, a centred body and an optional accent button;
// true when the button was clicked.
bool empty_state_card(IconCache& icons, uint8_t icon, std::string_view title, std::string_view body,
                      const std::optional<EmptyStateAction>& action, const Palette& palette);

// Text wrapped at `wrap_width`, reserved as one item at the cursor; lines
// left-aligned or centred within the wrap width. Returns its rectangle.
ImRect wrapped_label(std::string_view text, FontId font, float wrap_width, Rgba color, bool centred = false);
// The size of a text wrapped at `wrap_width`.
ImVec2 wrapped_extent(std::string_view text, FontId font, float wrap_width);
// Paints a wrapped text from `top`, each line centred on `centre_x`.
void paint_wrapped_centred(ImDrawList* painter, std::string_view text, FontId font, float wrap_width,
                           float centre_x, float top, Rgba color);

} // namespace tavlio::gui
