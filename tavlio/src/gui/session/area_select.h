// The area selection overlay: a frozen still of the monitor over the whole
// window, on which the user drags out, adjusts, moves and ratio-locks the
// area to record, then records it (Enter) or goes back (Escape).
#pragma once

#include "gui/home/logic/home_logic.h"
#include "gui/home/logic/library.h"
#include "gui/kit/kit.h"
#include "gui/session/logic/session_logic.h"
#include "gui/session/window_ask.h"
#include "model/settings.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>
#include <variant>

namespace tavlio::gui {

struct AreaSelectState {
  std::shared_ptr<CardTexture> still; // "area", the monitor's still
  std::optional<AreaDrag> drag;
  uint32_t monitor = 0;
  uint32_t still_width = 0, still_height = 0; // the monitor's size in pixels
  size_t ratio = 0;                           // index into area_ratios
  std::optional<Rect> selection;              // window points
};

namespace area_outcome {
struct Stay {};
struct Cancel {}; // back to the home screen, the window restored
struct Record {   // start the session with this request
  RecordRequest request;
};
} // namespace area_outcome
using AreaOutcome = std::variant<area_outcome::Stay, area_outcome::Cancel, area_outcome::Record>;

// One frame of the overlay over the screen box S (the whole window while it
// is full screen). A confirmed area is written into the home state
// (`chosen_area`, `source` = Area) and the start action of `record_action`
// comes back as Record; without a recording request the overlay stays.
AreaOutcome area_select_screen(AreaSelectState& state, ImRect screen, HomeState& home,
                               const Settings& settings, const Palette& palette, WindowAsk& ask);

// A key badge of the overlay's buttons with its left edge at x, centred on
// y; returns its width.
float paint_key_badge(ImDrawList* painter, float centre_y, std::string_view key, float x, Rgba fill,
                      Rgba text_color);

} // namespace tavlio::gui
