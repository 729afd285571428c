// The panels around the editor's preview: the top bar, the inspector's tab
// rail, the side panel (looks header and the inspector host), the timeline
// panel, the transport bar, and the strip along the top of the preview.
// Each draws with the widget kit and either changes the editor directly,
// hands back one `EditorAction`, or sets the frame's `EditorExit`.
#pragma once

#include "gui/editor/editor.h"
#include "gui/kit/kit.h"

#include <cstdint>
#include <optional>
#include <string>

namespace tavlio::gui {

// The six rectangles of the editor screen, cut in the order the panels are
// added: top, tab rail (right edge), side panel, timeline (bottom),
// transport, and the preview in what is left.
struct EditorLayout {
  ImRect top, rail, side, timeline, transport, central;
};
EditorLayout editor_layout(const ImRect& screen);
// The editor screen's rectangle: the main viewport's work area.
ImRect editor_screen_rect();

// A panel: a fixed child region of the current window over `rect` (no
// decoration, no scrolling) filled with `fill`, the contents inset by the
// margins, with a 1-px separator along its inner edge when `separator` is
// set. `edge` names the side the panel sits on: 0 top, 1 right, 2 bottom.
void editor_panel(const char* name, const ImRect& rect, Rgba fill, ImVec4 margins, bool separator,
                  uint8_t edge, const Palette& palette, const std::function<void()>& contents);

void editor_top_panel(Editor& editor, const EditorContext& context, const ImRect& rect, EditorExit& exit);
void editor_top_bar(Editor& editor, const EditorContext& context, EditorExit& exit);
void editor_tab_rail_panel(Editor& editor, const EditorContext& context, const ImRect& rect);
void inspector_tab_rail(Editor& editor, IconCache& icons, const Palette& palette);
std::optional<EditorAction> editor_side_panel(Editor& editor, const EditorContext& context,
                                              const ImRect& rect);
std::optional<EditorAction> editor_inspector_host(Editor& editor, IconCache& icons, const Palette& palette);
void editor_timeline_panel(Editor& editor, const EditorContext& context, const ImRect& rect);
void editor_transport_panel(Editor& editor, const EditorContext& context, const ImRect& rect);
void editor_transport_bar(Editor& editor, IconCache& icons, const Palette& palette);
// The kit slider over 0..1 bound to the timeline's zoom; `fit_clicked`
// reads the position as fitted. True when the user moved it.
bool timeline_zoom_slider(TimelineView& view, bool fit_clicked, const Palette& palette);
// The strip along the top of the preview (44 high, the preview inset by 16
// at both sides): the aspect choice and the automatic or pick-mode line.
void editor_preview_header(Editor& editor, IconCache& icons, const Palette& palette, const ImRect& strip);

// "{}:{:05.2}" of a time: minutes and seconds rounded to the hundredth.
std::string transport_time_text(int64_t us);
// The transport's output time of the playhead and the output duration.
std::pair<int64_t, int64_t> transport_times(const Editor& editor);
// The slider position of a view, and the zoom a position gives (none: fit).
float timeline_zoom_position(const TimelineView& view, bool fit_clicked);
std::optional<float> timeline_zoom_for(const TimelineView& view, float position);
// "Auto: …" of what the edit does by itself; empty when nothing.
std::string preview_summary(Editor& editor);
// The title of the top bar: the folder's name without its last extension.
std::string recording_title(const std::filesystem::path& folder);

// The panels above as the editor frame's panel hooks.
EditorPanels make_editor_panels();

} // namespace tavlio::gui
