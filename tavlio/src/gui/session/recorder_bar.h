// The recorder bar: the small always-on-top window a recording shrinks to,
// with the timer, level meters and the Pause, Stop and Discard controls, the
// discard question, the start-up spinner and what is left after a failure.
#pragma once

#include "gui/kit/kit.h"
#include "gui/session/session.h"

#include <optional>
#include <string>
#include <string_view>

namespace tavlio::gui {

// One frame of the bar over the whole window `region`; sizes and places
// the window through `ask` when its width changed.
SessionAction recorder_bar(SessionState& state, ImRect region, IconCache& icons, const Palette& palette,
                           WindowAsk& ask, std::optional<float> monitor_width = std::nullopt);

// Ends a failed recording: keeps its folder when "meta.json" records time,
// else deletes it (only when this session made it); the phase becomes `Ended`.
void settle_failed_recording(SessionState& state, std::string message);

// A text on one line with its left edge at x, centred on y; x moves past it
// and the gap.
void bar_label(ImDrawList* painter, float centre_y, float& x, std::string_view text, FontId font, Rgba color,
               float gap);

// A 32 x 32 icon button at x (x moves on by 36), its tooltip with the
// optional shortcut.
Response bar_icon_button(ImRect region, IconCache& icons, float& x, float centre_y, uint8_t icon,
                         Rgba icon_color, std::optional<Rgba> fill, std::string_view tooltip_text,
                         std::optional<std::string_view> shortcut, const Palette& palette);

enum class BarTextStyle : uint8_t { Neutral, Danger, Light };
// A 32-point-high text button at x, with an optional icon (kNoIcon for
// none); x moves past it and 6 points.
Response bar_text_button(ImRect region, float& x, float centre_y, IconCache& icons, uint8_t icon,
                         std::string_view text, BarTextStyle style);

} // namespace tavlio::gui
