// The looks controls at the top of the editor's side panel: the drop-down
// of saved looks with "Save look…", the naming row of a new look and the
// rows that delete looks or choose the one new recordings start with. None
// of them changes the edit or the stored presets: each hands back an
// `EditorAction` for `apply_action`.
#pragma once

#include "gui/editor/editor.h"
#include "gui/kit/kit.h"

#include <optional>

namespace tavlio::gui {

// The looks row: the drop-down face with its menu, then "Save look…".
void look_menu(Editor& editor, IconCache& icons, const Palette& palette, std::optional<EditorAction>& action);
// The drop-down's face in `width`: "Look" or "Look: {name}".
Response look_menu_item(Editor& editor, IconCache& icons, float width, const Palette& palette);
// The naming row, shown while the pending look name is not empty.
void save_look_dialog(Editor& editor, IconCache& icons, const Palette& palette,
                      std::optional<EditorAction>& action);
// One row per preset: its name, "New recordings" and Delete.
void manage_looks(Editor& editor, IconCache& icons, const Palette& palette,
                  std::optional<EditorAction>& action);

// The name with white space removed at both ends.
std::string trimmed_look_name(std::string_view name);

} // namespace tavlio::gui
