// The layout patterns the inspector's tabs share: cards, labelled controls,
// faded sections, list rows and the tiles of the grids.
#pragma once

#include "gui/inspector/inspector.h"
#include "gui/inspector/rows.h"

#include <functional>
#include <string>
#include <string_view>

namespace tavlio::gui::inspector_detail {

// A card: 16 / 16 / 14 / 14 inside, 10 between items, an optional title in
// upper case, and a hairline along its bottom.
void card(const Palette& palette, std::string_view title, const std::function<void()>& body);
// The label (12 pt, text colour) with the control 6 below it.
void labelled(std::string_view label, const Palette& palette, const std::function<void()>& control);
// A section drawn faded in which no control reacts while `disabled`.
void disabled_section(bool disabled, const Palette& palette, const std::function<void()>& body);
// Full Unicode-style upper casing of the scripts the interface uses.
std::string upper_case(std::string_view text);
// "{:.0}%" of value x 100 and the like, without locale.
std::string percent_text(float value);
std::string times_text(float value); // "{:.1}×"
// A clickable tile of a grid under the id (`name`, index); its rectangle
// is `rect` in screen points. Returns the response of the tile.
Response tile(const char* name, size_t index, const ImRect& rect);
// Selects the item and seeks to its start: a list row's click.
void list_click(Selection& selection, Selection item, int64_t start, PendingAction& pending);

// What every tab is drawn with.
struct TabArgs {
  IconCache& icons;
  const Edit& edit;
  EditChanges& changes;
  Selection& selection;
  WordSelection& words;
  const InspectorContext& context;
  PendingAction& pending;
  const Palette& palette;
};

void background_tab(TabArgs& a);
void cursor_tab(TabArgs& a);
void zoom_tab(TabArgs& a);
void camera_tab(TabArgs& a);
void transcript_tab(TabArgs& a);
void text_tab(TabArgs& a);
void captions_tab(TabArgs& a);
void sound_tab(TabArgs& a);
void privacy_tab(TabArgs& a);

} // namespace tavlio::gui::inspector_detail
