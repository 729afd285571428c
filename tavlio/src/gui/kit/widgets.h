// The kit's frames and text helpers above its controls: wrapped text,
// the pop-up menu and modal window frames, and the key checks the screens'
// dialogs share. Each draws into the toolkit's current window.
#pragma once

#include "gui/kit/kit.h"

#include <imgui.h>

#include <string>
#include <string_view>
#include <vector>

namespace tavlio::gui {

// ---- Plain text.

namespace text_paint {
// The width of one line of `text` (noted for the font atlas).
float text_width(FontId id, std::string_view text);
// A text's top so that its line is centred on centre_y, on the pixel grid.
float centred_top(float size, float centre_y);
void paint_text(ImDrawList* d, FontId id, std::string_view text, ImVec2 at, Rgba color);
} // namespace text_paint

// A rectangle outline of `width` lying inside [min, max].
void stroke_rect(ImDrawList* d, ImVec2 min, ImVec2 max, Rgba color, float radius, float width);

// ---- Wrapped text.

// The lines of a text wrapped to `width` as the kit's `wrap_text` wraps them.
std::vector<std::string> wrap_lines(std::string_view text, FontId font, float width);
// The distance between the tops of two wrapped lines.
float wrapped_line_height(FontId font);
// The height `wrap_lines` takes when painted.
float wrapped_height(std::string_view text, FontId font, float width);
// Paints the wrapped lines with their top-left at `at`; returns the height.
float paint_wrapped(ImDrawList* painter, std::string_view text, FontId font, float width, ImVec2 at,
                    Rgba color);
// Reserves the wrapped text at the cursor (as wide as given) and paints it.
void wrapped_label(std::string_view text, FontId font, float width, Rgba color);

// ---- Menus and modal windows.

// The pop-up frame of menus: fill `control`, border `popup_border`, shadow
// `popup_shadow`, corner radius 10, inner margin 4; `width` wide, placed with
// its top-left at `at`. Begins the pop-up when it is open.
bool begin_menu(ImGuiID id, ImVec2 at, float width, const Palette& palette);
void end_menu();
// Opens the pop-up, or closes it when it was open in the frame before (a
// click outside a pop-up closes it before the click is seen).
void toggle_menu(ImGuiID id);
// The menus' separator: a strip 9 high with a 1-point line in `pressed`.
void menu_separator(const Palette& palette);

// A modal window over a backdrop in `scrim`: filled `control`, bordered
// `popup_border`, shadowed `popup_shadow`, centred in the display; `width`
// wide in all, with `padding` inside. Input to every other window is
// blocked while it shows. Begins it (opening it first); end with end_modal.
bool begin_modal(const char* id, float width, ImVec2 padding, float radius, const Palette& palette);
void end_modal();

// ---- Keys.

// Whether a key went down this frame (Enter counts the keypad's too).
bool enter_pressed();
bool escape_pressed();
// Whether a text field has the keyboard.
bool text_field_focused();

} // namespace tavlio::gui
