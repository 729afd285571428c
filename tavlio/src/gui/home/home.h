// The home screen: the top bar, the record card with the new-recording
// options, the recordings panel with its cards and menus, and the delete,
// rename and window-picker dialogs over them. Each function draws into the
// toolkit's current window at its cursor and hands back what the user asked
// for; the rules behind the texts and choices are in gui/home/logic/home_logic.h.
#pragma once

#include "gui/home/logic/home_logic.h"
#include "gui/kit/kit.h"
#include "gui/kit/widgets.h"

#include <imgui.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tavlio::gui {

// ---- Card pictures on the GPU.

// A library picture uploaded as a toolkit texture, freed with its last handle.
struct GuiCardTexture : CardTexture {
  ImTextureID id = nullptr;
  std::function<void(ImTextureID)> release;
  ~GuiCardTexture() override;
};
// The windowed program's texture maker for the thumbnail cache: an OpenGL
// texture on the current context (linear filtering, clamped edges, no
// mip-maps), named after the folder.
std::shared_ptr<CardTexture> gl_card_texture(const std::string& name, RgbaImage image);
// The toolkit texture of a card picture; null for pictures kept in memory.
ImTextureID card_texture_id(const CardTexture* texture);

// ---- The top bar.

// The app mark: a dark rounded square with a screen and a red dot, drawn
// in a `side` square at `min`.
void paint_app_mark(ImDrawList* painter, ImVec2 min, float side, const Palette& palette);
// The mark, the name, and Settings, User guide, Open folder and the update
// link at the right. `rect` is the bar.
void home_top_bar(const ImRect& rect, Settings& settings, HomeState& home, const Palette& palette,
                  IconCache& icons, std::optional<std::string>& whats_new);

// ---- The record card and its options.

void record_card(HomeState& home, Settings& settings, IconCache& icons, const Palette& palette,
                 HomeAction& action);
// Draws the Start recording button; true when it was activated.
bool start_recording_button(const HomeState& home, const Settings& settings, const Palette& palette);
// The sentence saying what will be recorded, with its icon; returns the
// height it took.
float description_row(const HomeState& home, const Settings& settings, IconCache& icons,
                      const Palette& palette);
// The help card shown when a permission is missing.
void permission_card(const HomeState& home, IconCache& icons, const Palette& palette);
float permission_card_height(float width);

void new_recording_panel(IconCache& icons, const Palette& palette, HomeState& home, Settings& settings,
                         HomeAction& action);
// The rows: an icon, a label and, at the right, the row's control.
Response option_row(IconCache& icons, const Palette& palette, uint8_t icon, std::string_view label,
                    bool& value);
void microphone_row(IconCache& icons, const Palette& palette, const HomeState& home, Settings& settings);
void camera_row(IconCache& icons, const Palette& palette, uint8_t icon, std::string_view label,
                const HomeState& home, Settings& settings);
void countdown_row(IconCache& icons, const Palette& palette, uint8_t icon, std::string_view label,
                   Settings& settings);
void frame_rate_row(IconCache& icons, const Palette& palette, uint8_t icon, std::string_view label,
                    Settings& settings);
// The target line's face: a 32-high drop-down face, `width` wide.
Response choice_item(IconCache& icons, const Palette& palette, const TargetLine& line, float width);

// ---- The recordings panel.

// The whole central area; the folder the user asked to open, if any.
std::optional<std::filesystem::path> recordings_panel(const Palette& palette, IconCache& icons,
                                                      HomeState& home, const Settings& settings);
void recordings_header(const Palette& palette, IconCache& icons, HomeState& home);
void recordings_grid(std::vector<LibraryEntry>& recordings, ThumbnailCache& thumbnails,
                     std::optional<std::filesystem::path>& pending_delete,
                     std::optional<std::pair<std::filesystem::path, std::string>>& pending_rename,
                     const Palette& palette, IconCache& icons, std::optional<std::filesystem::path>& open);

// ---- The dialogs.

void delete_dialog(HomeState& home, const Settings& settings, const Palette& palette, IconCache& icons);
void rename_dialog(HomeState& home, const Settings& settings, const Palette& palette, IconCache& icons);

// What the window picker's parts ask of the frame around them, carried out
// after the dialog is drawn.
struct PickerRequests {
  bool refresh = false;
  bool close = false;
};

// The window picker's own parts, drawn inside the home screen's picker
// frame; each may ask for a refresh or to close, or produce an action.
struct WindowPickerParts {
  std::function<void(HomeState&, const Palette&, IconCache&, PickerRequests&)> header;
  std::function<void(HomeState&, Settings&, const Palette&, IconCache&, PickerRequests&, HomeAction&)> grid;
  std::function<void(HomeState&, Settings&, const Palette&, IconCache&, PickerRequests&, HomeAction&)> footer;
  // Lists the windows again and remakes their pictures (the picker's
  // Refresh; a PickWindow action opens the picker through it too).
  std::function<void(HomeState&)> refresh;
  // Lists the windows again, keeping `selected_window` in range (choosing
  // the Window tile).
  std::function<void(HomeState&)> list_windows;
};
// The picker's frame while `home.window_picker` is present.
void window_picker_frame(HomeState& home, Settings& settings, const Palette& palette, IconCache& icons,
                         HomeAction& action);

// ---- The screen.

// One frame of the home screen in the current window; the action the user
// asked for. `whats_new` is the App's pending what's-new notice.
HomeAction home_screen(Settings& settings, HomeState& home, const Palette& palette, IconCache& icons,
                       std::optional<std::string>& whats_new);

} // namespace tavlio::gui
