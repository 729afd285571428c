// The home screen: the top bar, the record card, the recordings panel and
// the home dialogs, drawn in one frame.
#pragma once

#include "gui/home_logic.h"
#include "gui/style.h"
#include "icons.h"
#include "model/settings.h"

#include <optional>
#include <string>

namespace tavlio::gui {

// One frame of the home screen in the toolkit's current window; the
// action the user asked for, None most frames.
HomeAction home_screen(Settings& settings, HomeState& home, app::IconCache& icons,
                       std::optional<std::string>& whats_new, const Palette& palette);

} // namespace tavlio::gui
