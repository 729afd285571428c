// The hand-drawn controls every screen is built from. Each is an
// immediate-mode function drawn into the toolkit's current window at its
// cursor: it reserves its rectangle, paints itself with the window's painter
// in the given palette and returns what the pointer and keyboard did to it.
// Nothing is kept between frames except what the toolkit keeps per identity
// (focus, pressed state, the switch's knob position).
#pragma once

#include "gui/kit/style.h"
#include "gui/kit/icons.h"

#include <imgui.h>
#include <imgui_internal.h>

#include <cmath>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavlio::gui {

using tavlio::gui::IconCache;
using tavlio::gui::kNoIcon;

// What happened to a widget this frame.
struct Response {
  ImGuiID id = 0;
  ImRect rect;
  bool hovered = false;    // the pointer is over it
  bool pressed = false;    // a pointer button (or the activation key) is held down on it
  bool clicked = false;    // released over it, or activated from the keyboard
  bool changed = false;    // it changed the caller's value
  bool focus = false;      // it has keyboard focus
  bool lost_focus = false; // a text field stopped editing
};

// An identity for the next unnamed widget of a kind in the current window:
// a count per frame under the window's ID stack. `kind` keeps the counts of
// different kinds apart, `salt` their identities.
ImGuiID next_counted_id(const char* kind, int salt);

// Puts a focusable widget into the Tab order of its top-level window (the
// kit's widgets do so themselves); true when Tab or Shift+Tab gave it the
// keyboard focus this frame. Tab goes in reading order, whatever order the
// widgets are drawn in: a child region is read as one block where it sits,
// its own widgets in reading order inside it.
bool tab_stop(ImGuiID id, const ImRect& rect);

// The order a reader meets boxes in: lines from top to bottom, each from
// left to right. A box joins the line of the topmost box not yet placed
// when its middle lies within that box's height.
std::vector<size_t> reading_order(std::span<const ImRect> boxes);

// A laid-out line of text.
struct Galley {
  std::string text;
  ImFont* font = nullptr;
  float size = 13; // points
  ImVec2 extent;   // width and height
};

// `text` with every control character (line feeds and tabs too) as a space.
std::string one_line_text(std::string_view text);
// The text on one line (control characters drawn as spaces); wider than
// `max_width` (at least 1) it is cut at any character and ends with "…".
Galley layout_text(std::string_view text, FontId font, float max_width = INFINITY);
// Key-cap text: "sans-medium" 10.5, never cut.
Galley small_label_galley(std::string_view text);

// The lines of a text wrapped at `max_width` (at least 1): line feeds end
// lines; lines break at spaces, between Chinese and Japanese characters
// (closing marks stay with the text before them) and after the slashes of
// a path or an address; a word wider than the line is cut at a character.
// Each line is a piece of `text`, without the spaces it broke at.
struct TextLine {
  std::string_view text;
  float width = 0;
};
std::vector<TextLine> wrap_text(std::string_view text, FontId font, float max_width);

// How soon the kit wants a frame drawn without input (a tooltip waiting
// for its delay), in seconds; the window loop asks once a frame, and the
// call forgets the wish.
std::optional<float> take_frame_wish();

// Paints `text` wrapped at `width`, its lines centred together on
// `centre_y` from `left`: a label beside its control, where two lines read
// better than a cut. Returns the height of the lines.
float paint_label_lines(ImDrawList* painter, std::string_view text, FontId font, float width, float left,
                        float centre_y, Rgba color);

// The width a `segmented` control needs for its labels to show whole, at
// least `at_least` and at most `at_most`.
float segmented_width(std::span<const std::string_view> labels, float at_least, float at_most);

// The texts `layout_text` cut short since the last call, each once, for a
// test script to report.
std::vector<std::string> take_cut_texts();
void paint_galley(ImDrawList* painter, const Galley& galley, ImVec2 top_left, Rgba color);

enum class ButtonWidthKind : uint8_t { Auto, Fixed };
struct ButtonWidth {
  ButtonWidthKind kind = ButtonWidthKind::Auto;
  float width = 0; // Fixed: points; infinite for the whole available width
  static ButtonWidth automatic() { return {}; }
  static ButtonWidth fixed(float w) { return {ButtonWidthKind::Fixed, w}; }
};

// The colour schemes: Primary is the contrast fill (the top bar's Export),
// Accent the blue accent fill.
enum class ButtonKind : uint8_t { Primary = 0, Secondary = 1, Ghost = 2, Accent = 3, Danger = 4 };

struct ButtonSpec {
  ButtonWidth width;
  std::string_view label;
  std::optional<std::string_view> shortcut;
  bool enabled = true;
  uint8_t size = 1; // 0..3: height 24, 28, 32, 36
  ButtonKind kind = ButtonKind::Secondary;
  uint8_t icon = kNoIcon;
};

Response button(IconCache& icons, const ButtonSpec& spec, const Palette& palette);
// The width `button` gives `spec` with automatic width.
float button_width(const ButtonSpec& spec);

// A shortcut badge with its left edge at x and its middle at centre_y;
// returns its rectangle.
ImRect key_cap(const Galley& galley, float x, float centre_y, bool highlighted, Rgba text,
               const Palette& palette);

enum class PillTone : uint8_t { Neutral = 0, Warning = 1, Success = 2, Accent = 3 };
Response pill(IconCache& icons, uint8_t icon, std::string_view text, PillTone tone, const Palette& palette);

// The 2-point keyboard-focus ring 2 points outside the widget, only while
// it has keyboard focus.
void focus_ring(const Response& response, float radius, Rgba color);

// How long the pointer rests on a widget before its tooltip shows.
inline constexpr float kTooltipDelay = 0.5f; // seconds

// The kit's hover tooltip on a widget, shown once the pointer has rested
// on it for `kTooltipDelay`; returns the response. With `clear_of` it is
// placed above that rectangle (below it when there is no room above), so
// it never covers what lies under the pointer there.
Response tooltip(const Response& response, std::string_view text, std::optional<std::string_view> shortcut,
                 const Palette& palette, std::optional<ImRect> clear_of = std::nullopt);

// The small diagonal-gradient file mark.
Response brand_gradient(float width, float height);

// ---- choice and input controls

// A row of equal segments; the index of a segment clicked this frame when
// it is not `selected`. No width: the available width.
std::optional<size_t> segmented(std::span<const std::string_view> labels, size_t selected,
                                std::optional<float> width, const Palette& palette);
// An on/off switch; a click flips `on` and marks the response changed.
Response toggle(bool& on, const Palette& palette);
// A horizontal slider over min..max (min <= max); infinite width: available.
Response slider(float& value, float min, float max, float width, const Palette& palette);
// A label and a value text above a full-width slider.
Response slider_row(std::string_view label, float& value, float min, float max, std::string_view value_text,
                    const Palette& palette);
// The closed face of a drop-down; infinite width: available.
Response dropdown_button(IconCache& icons, uint8_t icon, std::string_view value,
                         std::optional<std::string_view> secondary, float width, const Palette& palette);
// One entry of a drop-down or context menu, at least 172 points wide.
Response menu_item(IconCache& icons, uint8_t icon, std::string_view text,
                   std::optional<std::string_view> shortcut, bool danger, const Palette& palette);
// A one-line text input editing `text` in place; infinite width: available.
Response text_field(std::string& text, std::string_view hint, float width, const Palette& palette);
// Gives the keyboard back to a text field that let go of it this frame (the
// toolkit's field does on Enter), its text and cursor as they were.
void refocus_text_field(const Response& field);
// A child region of the window (a panel, a scrolled list) that keyboard
// navigation passes through: Down moves between its widgets rather than
// ringing the region itself.
void begin_region(const char* id, ImVec2 size, ImGuiWindowFlags flags = 0);
void end_region();
// A square button showing an icon, with the label and shortcut as tooltip.
Response icon_button(IconCache& icons, uint8_t icon, std::string_view label,
                     std::optional<std::string_view> shortcut, bool enabled, const Palette& palette);

} // namespace tavlio::gui
