// The window picker: a grid of the open windows, each with a picture cut
// from a still of its monitor, its title and size, to pick the window to
// record. The home screen draws the dialog around these three sections.
#pragma once

#include "gui/home/home.h"
#include "gui/home/logic/home_logic.h"
#include "gui/kit/kit.h"
#include "gui/session/logic/picker_logic.h"
#include "gui/session/session.h"
#include "model/settings.h"

#include <functional>
#include <memory>
#include <optional>
#include <vector>

namespace tavlio::gui {

using ListWindows = std::function<base::Result<std::vector<platform::WindowInfo>>()>;

// Lists the windows into the home state (without the program's own) and
// keeps the selection on the list; a failed listing lists nothing.
void list_windows(HomeState& home, const ListWindows& list = platform::list_windows);

// Lists the windows again and makes their pictures ("win-{i}"), one still
// per monitor that shows any of them, then opens the picker (or refreshes
// it): `home.window_picker` holds one picture per window, null where none
// could be made.
void refresh_window_picker(HomeState& home, const MakeCardTexture& make_texture = memory_card_texture,
                           const GrabStill& grab = platform::grab_still,
                           const ListWindows& list = platform::list_windows);

// The tile layout for an available width, in points.
struct TileGeometry {
  float width = 0;      // floor((A − 24) / 3)
  float box_width = 0;  // width − 12
  float box_height = 0; // box width × 10 / 16, rounded
  float height = 0;     // box height + 48
  float column_pitch = 0, row_pitch = 0;
};
TileGeometry tile_geometry(float available_width);

// The title row: Refresh and Close set their flags.
void window_picker_header(IconCache& icons, const Palette& palette, bool& close, bool& refresh);
// The tiles at the cursor, as wide as the available width: a click selects
// one, a double-click also stores the start action for it and closes.
void window_picker_grid(HomeState& home, const Palette& palette, const Settings& settings,
                        std::optional<HomeAction>& action, bool& close);
// The note, Cancel and Record window (also Enter while windows are listed).
void window_picker_footer(HomeState& home, IconCache& icons, const Palette& palette, const Settings& settings,
                          std::optional<HomeAction>& action, bool& close);

// The picker's parts as the home screen's picker frame calls them, with the
// pictures made by `make_texture`.
std::shared_ptr<WindowPickerParts> window_picker_parts(MakeCardTexture make_texture = memory_card_texture);

} // namespace tavlio::gui
