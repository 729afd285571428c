/*
 * Draws the editor's panels anew each frame with Dear ImGui, from state kept in Editor. The frame
 * calls the hooks built at the end; apart from the preview strip, which is handed its rectangle,
 * each hook works out the layout from the current work area and opens a child region over its own
 * part. Inside a panel, items are placed by hand along a row, often right-hand group first so the
 * left side knows its limit. Results leave in three ways: edits go through apply_action at once,
 * the side panel returns a single action for its caller to run, and leaving the screen is written
 * to the exit argument.
 */
#include "gui/editor/editor_panels.h"
#include "gui/editor/job_card.h"

#include "gui/editor/logic/job_runs.h"
#include "gui/editor/looks_menu.h"
#include "gui/editor/timeline.h"
#include "gui/inspector/inspector.h"
#include "gui/inspector/rows.h"
#include "i18n/i18n.h"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tavlio::gui {

namespace {

using namespace std::chrono_literals;

constexpr float kTopHeight = 52, kRailWidth = 76, kSideWidth = 300;

// Items of one row placed left to right (or right to left from an edge),
// each centred vertically on the row's middle.
struct Row {
  // Left edge of the next item. Callers also shift it directly for odd gaps, and right-to-left
  // rows subtract widths from it by hand because next() only moves right.
  float x;
  float cy;
  float spacing;

  // Puts the cursor where an item `height` high starts.
  void at(float height) const { ImGui::SetCursorScreenPos({x, std::floor(cy - height / 2 + 0.5f)}); }
  // After an item: the next one starts a spacing further.
  void next() { x = ImGui::GetItemRectMax().x + spacing; }
};

// A line of text as an item of a row.
void row_text(Row& row, const Galley& g, Rgba color) {
  row.at(g.extent.y);
  // Read before Dummy, which moves the cursor on. The Dummy is needed because painting on the draw
  // list registers no item, and next() measures from the last item's rectangle.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(g.extent);
  paint_galley(ImGui::GetWindowDrawList(), g, at, color);
  row.next();
}

// A 1 x 20 cell with a line through its middle.
void row_separator(Row& row, const Palette& p) {
  row.at(20);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy({1, 20});
  ImGui::GetWindowDrawList()->AddLine({at.x + 0.5f, at.y}, {at.x + 0.5f, at.y + 20},
                                      to_imu32(role::border(p)), 1);
  row.next();
}

// A status stamped later than now counts as fresh. Otherwise it shows for less than five seconds,
// so at exactly 5 s it is gone.
bool status_showing(const Editor& editor, Instant now) {
  if (!editor.status) return false;
  if (editor.status->at > now) return true;
  return now - editor.status->at < 5s;
}

// The seek rule, through the editor's own command.
void seek_from_timeline(Editor& editor, int64_t t) { seek_to(editor, t); }

} // namespace

// Each cut is clamped against the one before it, so no rectangle turns inside out in a small
// window. A screen 1280 wide gives a rail from 1204 and a side panel from 904. At 300 wide the
// rail starts at 224, the side panel's left edge is clamped from -76 to 0, and the timeline,
// transport and preview are left with no width.
EditorLayout editor_layout(const ImRect& s) {
  EditorLayout l;
  const float top_bottom = std::min(s.Min.y + kTopHeight, s.Max.y);
  l.top = ImRect(s.Min.x, s.Min.y, s.Max.x, top_bottom);
  const float rail_left = std::max(s.Max.x - kRailWidth, s.Min.x);
  l.rail = ImRect(rail_left, top_bottom, s.Max.x, s.Max.y);
  const float side_left = std::max(rail_left - kSideWidth, s.Min.x);
  l.side = ImRect(side_left, top_bottom, rail_left, s.Max.y);
  const float timeline_top = std::max(s.Max.y - kTimelineHeight, top_bottom);
  l.timeline = ImRect(s.Min.x, timeline_top, side_left, s.Max.y);
  const float transport_top = std::max(timeline_top - kTransportHeight, top_bottom);
  l.transport = ImRect(s.Min.x, transport_top, side_left, timeline_top);
  l.central = ImRect(s.Min.x, top_bottom, side_left, transport_top);
  return l;
}

ImRect editor_screen_rect() {
  const ImGuiViewport* v = ImGui::GetMainViewport();
  return ImRect(v->WorkPos, v->WorkPos + v->WorkSize);
}

// Margins are ordered left, right, top, bottom. Window padding is the same on opposite sides, so x
// and z are the ones read and callers pass equal pairs.
void editor_panel(const char* name, const ImRect& rect, Rgba fill, ImVec4 margins, bool separator,
                  uint8_t edge, const Palette& p, const std::function<void()>& contents) {
  // A child region of the screen's window, so the panels share its place in
  // the window order and the pointer reaches them. Flattened for keyboard
  // navigation: a panel is never a navigation target of its own, which the
  // toolkit would frame in its highlight after a key.
  ImGui::SetCursorScreenPos(rect.Min);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {margins.x, margins.z});
  ImGui::PushStyleVar(ImGuiStyleVar_ChildBorderSize, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_ChildRounding, 0);
  ImGui::PushStyleColor(ImGuiCol_ChildBg, to_imvec4(fill));
  // AlwaysUseWindowPadding is needed because ImGui otherwise ignores the padding of a child
  // without a border.
  const bool shown = ImGui::BeginChild(name, rect.GetSize(), false,
                                       ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse |
                                           ImGuiWindowFlags_AlwaysUseWindowPadding |
                                           ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NavFlattened);
  // Popped straight after BeginChild, which has already taken these values, so the contents and
  // any child they open do not inherit the panel's fill or padding.
  ImGui::PopStyleColor();
  ImGui::PopStyleVar(3);
  if (shown) {
    contents();
    if (separator) {
      ImDrawList* d = ImGui::GetWindowDrawList();
      // False replaces the current clip rectangle instead of narrowing it, so the line can reach
      // the panel's edge whatever clip the child has set. Being drawn after the contents, it also
      // lies over them.
      d->PushClipRect(rect.Min, rect.Max, false);
      const ImU32 line = to_imu32(role::border(p));
      // The line goes on the side facing the middle of the screen: bottom for the top panel, left
      // for a right-hand one, top for a bottom one. Its coordinate is half a pixel inside the
      // rectangle, 51.5 for a panel that ends at 52.
      if (edge == 0)
        d->AddLine({rect.Min.x, rect.Max.y - 0.5f}, {rect.Max.x, rect.Max.y - 0.5f}, line, 1);
      else if (edge == 1)
        d->AddLine({rect.Min.x + 0.5f, rect.Min.y}, {rect.Min.x + 0.5f, rect.Max.y}, line, 1);
      else
        d->AddLine({rect.Min.x, rect.Min.y + 0.5f}, {rect.Max.x, rect.Min.y + 0.5f}, line, 1);
      d->PopClipRect();
    }
  }
  // ImGui wants EndChild whatever BeginChild returned, so it stays outside the test.
  ImGui::EndChild();
}

std::string recording_title(const std::filesystem::path& folder) {
  // The folder's own name even when the path ends in a separator.
  std::filesystem::path name = folder.filename();
  if (name.empty()) name = folder.parent_path().filename();
  // Takes off the last extension alone: "demo.rec" gives "demo" and "talk.v2.rec" gives "talk.v2".
  // A trailing separator makes filename() empty, and the parent path then supplies the same folder
  // name.
  return name.stem().string();
}

void editor_top_panel(Editor& editor, const EditorContext& context, const ImRect& rect, EditorExit& exit) {
  editor_panel("##editor-top", rect, role::panel(*context.palette), {12, 12, 0, 0}, true, 0, *context.palette,
               [&] { editor_top_bar(editor, context, exit); });
}

// Measures the export button and status pill, draws the left-hand items in the room that remains,
// then draws the right-hand group. The exit argument is written on a click and otherwise keeps the
// caller's value.
void editor_top_bar(Editor& editor, const EditorContext& context, EditorExit& exit) {
  const Palette& p = *context.palette;
  IconCache& icons = *context.icons;
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const float left = window->InnerRect.Min.x + window->WindowPadding.x;
  const float right = window->InnerRect.Max.x - window->WindowPadding.x;
  const float cy = window->Rect().GetCenter().y;

  // The right-hand group first, so the title knows its room.
  ButtonSpec export_spec;
  export_spec.label = tr("Export");
  export_spec.kind = ButtonKind::Primary;
  export_spec.size = 2;
  export_spec.icon = 22;
  export_spec.shortcut = "Ctrl+E";
  const float export_w = button_width(export_spec);
  const Instant now = editor.now();
  std::optional<Galley> pill_text;
  PillTone tone = PillTone::Neutral;
  uint8_t pill_icon = 37;
  // One pill at most, by priority: a recent status hides a save error, and a save error hides the
  // read-only notice. The hidden one comes back once the status has run out.
  if (status_showing(editor, now)) {
    pill_text = layout_text(editor.status->message.said(), {FontFamily::SansMedium, 11}, 420);
    if (editor.status->failure) {
      tone = PillTone::Warning;
      pill_icon = 41;
    }
    // The status ends by the clock and not by any input, so a repaint is asked for to let a later
    // frame drop the pill. The callback may be empty.
    if (context.repaint) context.repaint(500ms);
  } else if (editor.save_error) {
    pill_text = layout_text(error_in_language(*editor.save_error), {FontFamily::SansMedium, 11}, 420);
    tone = PillTone::Warning;
    pill_icon = 41;
  } else if (editor.read_only) {
    pill_text = layout_text(std::string(read_only_notice()), {FontFamily::SansMedium, 11}, 420);
    tone = PillTone::Warning;
    pill_icon = 41;
  }

  Row row{left, cy, 8};
  ButtonSpec back;
  back.label = tr("Recordings");
  back.kind = ButtonKind::Ghost;
  back.size = 1;
  back.icon = 25;
  // The height must be known before the item is drawn. This code passes 24, 28 and 32 for button
  // sizes 0, 1 and 2; a height that differs from the item's own would set it off the middle.
  row.at(28);
  if (button(icons, back, p).clicked) exit = EditorExit::Back;
  row.next();
  row_separator(row, p);
  row.x += 4;

  const Meta* meta = editor.recording ? &editor.recording->meta : nullptr;
  // Whole seconds, cut and not rounded, with a negative duration taken as 0. 125,900,000 µs gives
  // 125 and reads 2:05. Hours are not split off, so 3,725 s reads 62:05.
  const int64_t seconds = meta ? std::max<int64_t>(meta->duration_us, 0) / 1'000'000 : 0;
  const std::string info = fmt::format("{}:{:02} · {}×{}", seconds / 60, seconds % 60, meta ? meta->width : 0,
                                       meta ? meta->height : 0);
  const Galley info_g = layout_text(info, {FontFamily::Proportional, 11.5f});
  // What follows the title: its spacing, the info line, 4, and the two
  // icon buttons 2 apart; then the right-hand group.
  const float after_title = 8 + info_g.extent.x + 4 + 2 + 28 + 2 + 28;
  float right_group = export_w;
  // 8 is the gap to the export button and 35 is the pill's width beyond its text. The same 35 is
  // used where the text is cut and where the pill is placed, so the three must change together.
  if (pill_text) right_group += 8 + pill_text->extent.x + 35;
  float room = right - right_group - 8 - after_title - row.x;
  // A narrow window shortens the status first, then the title.
  if (pill_text && room < 60) {
    // Takes from the status what the title lacks to reach 60, but leaves the status 20. With 200
    // of text and a room of 10 the cut is 50; with a room of -200 it stops at 180. A text of 20 or
    // less is not cut.
    const float cut = std::min(pill_text->extent.x - 20, 60 - room);
    if (cut > 0) {
      pill_text = layout_text(pill_text->text, {FontFamily::SansMedium, 11}, pill_text->extent.x - cut);
      // Worked out again from the new galley, whose real width can be less than the limit it was
      // given.
      right_group = export_w + 8 + pill_text->extent.x + 35;
      room = right - right_group - 8 - after_title - row.x;
    }
  }
  const std::string title = editor.recording ? recording_title(editor.recording->dir) : std::string();
  // Room can be negative here, so the layout width is held at 1 or more. The title is then drawn
  // only when there is more than 8 to put it in.
  const Galley title_g = layout_text(title, {FontFamily::SansSemibold, 13}, std::max(room, 1.0f));
  if (!title.empty() && room > 8) row_text(row, title_g, role::text(p));
  row_text(row, info_g, role::muted_text(p));
  // row_text has already added the spacing of 8. Taking it back and adding 4 + 2 leaves the Undo
  // button 6 after the info line, which is the gap after_title counted.
  row.x += 4 - row.spacing + 2;
  row.spacing = 2;
  row.at(28);
  if (icon_button(icons, 20, tr("Undo"), "Ctrl+Z", !editor.history.undo_steps().empty(), p).clicked)
    apply_action(editor, {EditorAction::Undo{}});
  row.next();
  row.at(28);
  if (icon_button(icons, 21, tr("Redo"), "Ctrl+Y", !editor.history.redo_steps().empty(), p).clicked)
    apply_action(editor, {EditorAction::Redo{}});
  row.next();

  Row rtl{right - export_w, cy, 8};
  rtl.at(32);
  if (button(icons, export_spec, p).clicked) exit = EditorExit::Export;
  if (pill_text) {
    const float w = pill_text->extent.x + 35;
    rtl.x = rtl.x - 8 - w;
    // Even after the cut the pill may not fit. It is then left out and does not cover the Redo
    // button.
    if (rtl.x >= row.x) {
      rtl.at(22);
      pill(icons, pill_icon, pill_text->text, tone, p);
    }
  }
}

void editor_tab_rail_panel(Editor& editor, const EditorContext& context, const ImRect& rect) {
  editor_panel("##editor-rail", rect, role::raised(*context.palette), {6, 6, 8, 8}, true, 1, *context.palette,
               [&] { inspector_tab_rail(editor, *context.icons, *context.palette); });
}

void inspector_tab_rail(Editor& editor, IconCache& icons, const Palette& p) {
  // Indexed by tab number, so it needs an entry for every tab below inspector_tab_count, in the
  // same order as the titles.
  static constexpr uint8_t rail_icons[] = {27, 28, 18, 12, 29, 30, 31, 32, 33};
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  ImDrawList* d = window->DrawList;
  const FontId title_font{FontFamily::SansMedium, 10.5f};
  for (uint8_t tab = 0; tab < inspector_tab_count; ++tab) {
    const std::string_view title = inspector_tab_title(tab);
    const ImVec2 title_size = wrapped_extent(title, title_font, 60);
    // The title starts 32 below the top and keeps 7 under it, hence 39. A title 11 high still gets
    // the minimum of 50, while one 26 high makes the tab 65.
    const ImVec2 size{64, std::max(50.0f, title_size.y + 39)};
    const ImVec2 at = window->DC.CursorPos;
    const ImRect bb(at, at + size);
    const ImGuiID id = window->GetID(int(tab) + 0x7261);
    ImGui::ItemSize(size);
    // Overrides the advance made by ItemSize, so tabs sit 2 apart whatever item spacing is in
    // force.
    ImGui::SetCursorScreenPos({at.x, bb.Max.y + 2});
    Response r;
    r.id = id;
    r.rect = bb;
    // ItemAdd is false for a tab that is clipped away. The response then keeps its defaults, so
    // the tab cannot be clicked.
    if (ImGui::ItemAdd(bb, id)) {
      r.clicked = ImGui::ButtonBehavior(bb, id, &r.hovered, &r.pressed);
      ImGuiContext& g = *GImGui;
      // Focus counts only while ImGui's navigation highlight is visible, so the ring belongs to
      // keyboard use and a mouse click does not bring it up.
      r.focus = g.NavId == id && g.NavWindow == window && !g.NavDisableHighlight && g.IO.NavVisible;
    }
    // Set before the comparison below, so the clicked tab is painted as current in the same frame.
    // The cast relies on InspectorTab values running in tab order from 0.
    if (r.clicked) editor.tab = InspectorTab(tab);
    const bool current = uint8_t(editor.tab) == tab;
    Rgba ink = role::secondary_text(p);
    if (current) {
      d->AddRectFilled(bb.Min, bb.Max, to_imu32(role::accent_soft(p)), 9);
      ink = role::accent_text(p);
    } else if (r.hovered) {
      d->AddRectFilled(bb.Min, bb.Max, to_imu32(role::hover(p)), 9);
      ink = role::text(p);
    }
    const float cx = bb.GetCenter().x;
    tavlio::gui::paint_icon(icons, d, rail_icons[tab], {cx - 10, bb.Min.y + 8}, {cx + 10, bb.Min.y + 28},
                            to_imu32(ink));
    paint_wrapped_centred(d, title, title_font, 60, cx, bb.Min.y + 32, ink);
    focus_ring(r, 9, p.accent);
  }
}

// Looks header on top, inspector below in the rest of the height. Only one action can be returned,
// so one from the inspector replaces one the header set in the same frame.
std::optional<EditorAction> editor_side_panel(Editor& editor, const EditorContext& context,
                                              const ImRect& rect) {
  std::optional<EditorAction> action;
  const Palette& p = *context.palette;
  IconCache& icons = *context.icons;
  editor_panel("##editor-side", rect, role::panel(p), {0, 0, 0, 0}, true, 1, p, [&] {
    // Two spacings are stacked. The header uses the inner one with its gap of 8 and drops it when
    // done, which leaves this one, without a vertical gap, for the inspector.
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {6, 0});
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {6, 8});
    const ImRect header = framed({12, 12, 12, 12}, std::nullopt, std::nullopt, 0, 8, [&] {
      look_menu(editor, icons, p, action);
      // The pending name doubles as the open flag: the dialog is drawn for as long as the name is
      // not empty.
      if (!editor.pending_look_name.empty()) {
        save_look_dialog(editor, icons, p, action);
        hint_text(
            tr("A look stores background, frame, cursor, zoom feel, captions style and camera shape — never "
               "content."),
            p);
      }
      if (editor.manage_looks) manage_looks(editor, icons, p, action);
    });
    ImGui::PopStyleVar();
    ImGui::GetWindowDrawList()->AddLine({header.Min.x, header.Max.y - 0.5f},
                                        {header.Max.x, header.Max.y - 0.5f}, to_imu32(role::border(p)), 1);
    // A clear background lets the panel's own fill show through the inspector's child region.
    ImGui::PushStyleColor(ImGuiCol_ChildBg, ImVec4(0, 0, 0, 0));
    ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {0, 0});
    // Placed from the header's measured rectangle, so the inspector starts right under the
    // separator however tall the header has grown. Unlike the outer panels, this child is allowed
    // to scroll.
    ImGui::SetCursorScreenPos({header.Min.x, header.Max.y});
    // Flattened as the panels are: no highlight frames the whole inspector.
    if (ImGui::BeginChild("##inspector", {0, 0}, false,
                          ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NavFlattened)) {
      if (auto host = editor_inspector_host(editor, icons, p)) action = std::move(host);
    }
    ImGui::EndChild();
    ImGui::PopStyleVar();
    ImGui::PopStyleColor();
    ImGui::PopStyleVar();
  });
  return action;
}

// Shows the job card or the failure card, then the inspector's current tab. Changes to the edit
// are applied here, while commands are returned; one from the inspector replaces one from a card.
std::optional<EditorAction> editor_inspector_host(Editor& editor, IconCache& icons, const Palette& p) {
  std::optional<EditorAction> action;
  if (editor.job) {
    framed({12, 12, 12, 0}, std::nullopt, std::nullopt, 0, 8, [&] {
      framed({12, 12, 10, 10}, role::raised(p), role::border(p), 10, 8, [&] {
        // Loaded once, so the card and the bar below show the same value even if the job moves on
        // during the frame. A job without a progress counter reads as 0.
        const float progress = editor.job->progress ? editor.job->progress->load() : 0.0f;
        bool cancel = false;
        job_card(tr(editor.job->label), progress, cancel, icons, p);
        if (cancel) action = EditorAction{EditorAction::CancelJob{}};
        // The bar: a 4-point track and its filled part.
        const float width = ImGui::GetContentRegionAvail().x;
        const ImVec2 at = ImGui::GetCursorScreenPos();
        ImGui::Dummy({width, 4});
        ImDrawList* d = ImGui::GetWindowDrawList();
        d->AddRectFilled(at, at + ImVec2(width, 4), to_imu32(role::border(p)), 2);
        // The finite test comes first because clamp lets NaN through. NaN gives an empty bar, 1.3
        // a full one, and 0.4 on a track 250 wide fills 100.
        const float fraction = std::isfinite(progress) ? std::clamp(progress, 0.0f, 1.0f) : 0.0f;
        if (fraction > 0)
          d->AddRectFilled(at, at + ImVec2(width * fraction, 4), to_imu32(role::accent(p)), 2);
        hint_text(tr("On this computer. Keep editing meanwhile."), p);
      });
    });
    // A running job clears the previous failure, so the old card does not return when this job
    // ends.
    editor.job_failure.reset();
  } else if (editor.job_failure) {
    framed({12, 12, 12, 0}, std::nullopt, std::nullopt, 0, 8, [&] {
      framed({12, 12, 10, 10}, p.warning_tint, p.warning_border, 10, 8, [&] {
        // The message is read from job_failure, so the reset waits until the card has been drawn.
        // Try again leaves the failure in place; the branch above removes it once a job is
        // running.
        switch (job_failure_card(editor.job_failure->said(), editor.job_failure_try_again, icons, p)) {
        case FailureChoice::None:
          break;
        case FailureChoice::Dismiss:
          editor.job_failure.reset();
          break;
        case FailureChoice::TryAgain:
          action = EditorAction{EditorAction::MakeCaptions{}};
          break;
        }
      });
    });
  }
  // Holds pointers into the editor and is meant for this one call. It must not be kept past the
  // frame.
  const InspectorContext context{editor.playhead,       editor.recording.get(), &p,
                                 editor.job != nullptr, editor.faces_ready,     &editor_clip_segments(editor),
                                 &editor.zoom_list};
  EditChanges changes(editor.edit);
  if (auto inspected =
          show_inspector(icons, editor.tab, editor.word_selection, changes, editor.selection, context))
    action = std::move(inspected);
  // The controls' changes first, so a command of the same frame sees them.
  if (auto change = changes.take())
    apply_action(editor, {EditorAction::ChangeEdit{std::move(change)}, pointer_gesture(editor)});
  // Marked with the pointer gesture like the edit change just applied, so both carry the gesture
  // they came from.
  if (action) action->gesture = pointer_gesture(editor);
  return action;
}

void editor_timeline_panel(Editor& editor, const EditorContext& context, const ImRect& rect) {
  editor_panel("##editor-timeline", rect, role::timeline(*context.palette), {0, 0, 0, 0}, false, 2,
               *context.palette, [&] {
                 std::shared_ptr<const std::vector<float>> peaks;
                 // The lock covers only the copy of the shared pointer. Drawing then runs without
                 // it, and the copy keeps these peaks alive if another thread puts new ones in
                 // place. Without a waveform the timeline gets null.
                 if (editor.waveform) {
                   std::lock_guard<std::mutex> lock(editor.waveform->lock);
                   peaks = editor.waveform->peaks;
                 }
                 TimelineResult r = show_timeline(
                     *context.icons, editor.timeline, editor.edit, editor_clip_segments(editor),
                     editor.selection, editor.duration(), editor.playhead, peaks.get(), *context.palette);
                 const uint64_t gesture = pointer_gesture(editor);
                 // Actions run after the timeline has been drawn, in the order it gave them, so
                 // none changes the edit while it is being read. The seek comes last and therefore
                 // acts on the edited result.
                 for (EditorAction& action : r.actions) {
                   action.gesture = gesture;
                   apply_action(editor, std::move(action));
                 }
                 if (r.seek) seek_from_timeline(editor, *r.seek);
               });
}

// Rounds to hundredths before splitting off minutes, so 59,996,000 µs becomes 6000 hundredths and
// reads 1:00.00, not 0:60.00. Halving first keeps the rounding term from overflowing near the
// largest time. Zero and negative times read 0:00.00.
std::string transport_time_text(int64_t us) {
  const int64_t hundredths = us <= 0 ? 0 : (us / 2 + 2'500) / 5'000;
  char buf[48];
  std::snprintf(buf, sizeof buf, "%lld:%05.2f", static_cast<long long>(hundredths / 6000),
                static_cast<double>(hundredths % 6000) / 100.0);
  return buf;
}

// The playhead goes through the scene's time map, so both numbers are in output time. Without a
// scene both are 0, and negative values are raised to 0.
std::pair<int64_t, int64_t> transport_times(const Editor& editor) {
  if (!editor.scene) return {0, 0};
  const TimeMap& map = editor.scene->time_map;
  const int64_t at = preview_output_time(map, editor.playhead);
  return {std::max<int64_t>(at, 0), std::max<int64_t>(map.duration, 0)};
}

// The scale is logarithmic, so equal slider steps multiply the zoom by equal factors. If the
// maximum is 100 times the fit, a zoom of 10 times the fit sits at 0.5. The floor of 1.0001 keeps
// the divisor above zero when the fit reaches the maximum.
float timeline_zoom_position(const TimelineView& view, bool fit_clicked) {
  const float fit = std::max(view.fit, 0.001f);
  float z = view.zoom ? std::max(*view.zoom, fit) : fit;
  if (fit_clicked) z = fit;
  const double pos = std::log(double(z) / fit) / std::log(std::max(double(kTimelineMaxZoom) / fit, 1.0001));
  return float(std::clamp(std::isfinite(pos) ? pos : 0.0, 0.0, 1.0));
}

std::optional<float> timeline_zoom_for(const TimelineView& view, float v) {
  // Written as a negated test so that NaN also means fit. Storing no zoom, and not the present fit
  // value, lets the view follow the fit when that changes.
  if (!(v > 0.001f)) return std::nullopt;
  const float fit = std::max(view.fit, 0.001f);
  // Inverse of timeline_zoom_position: with a maximum of 100 times the fit, 0.5 gives back 10
  // times the fit.
  return fit * float(std::pow(std::max(double(kTimelineMaxZoom) / fit, 1.0), double(v)));
}

bool timeline_zoom_slider(TimelineView& view, bool fit_clicked, const Palette& p) {
  float v = timeline_zoom_position(view, fit_clicked);
  const Response r = tooltip(slider(v, 0, 1, 96, p), tr("Timeline zoom"), std::nullopt, p);
  // The position is derived from the view each frame. Writing back only on a change keeps the trip
  // through log and pow from altering a zoom nobody touched.
  if (!r.changed) return false;
  view.zoom = timeline_zoom_for(view, v);
  return true;
}

void editor_transport_panel(Editor& editor, const EditorContext& context, const ImRect& rect) {
  editor_panel("##editor-transport", rect, role::panel(*context.palette), {10, 10, 0, 0}, true, 2,
               *context.palette, [&] { editor_transport_bar(editor, *context.icons, *context.palette); });
}

void editor_transport_bar(Editor& editor, IconCache& icons, const Palette& p) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const float left = window->InnerRect.Min.x + window->WindowPadding.x;
  const float right = window->InnerRect.Max.x - window->WindowPadding.x;
  const float cy = window->Rect().GetCenter().y;

  // Right to left from the edge: Fit, the zoom slider, the magnifier.
  ButtonSpec fit;
  fit.label = tr("Fit");
  fit.kind = ButtonKind::Ghost;
  fit.size = 0;
  Row rtl{right - button_width(fit), cy, 6};
  rtl.at(24);
  const bool fit_clicked = button(icons, fit, p).clicked;
  // Reset ahead of the slider, which is also told of the click, so it is drawn at the fitted end
  // in this same frame.
  if (fit_clicked) editor.timeline.zoom.reset();
  // Steps left by the gap and the slider's width of 96, which must match the width
  // timeline_zoom_slider asks for. The magnifier below does the same with 14.
  rtl.x -= 6 + 96;
  rtl.at(16);
  timeline_zoom_slider(editor.timeline, fit_clicked, p);
  rtl.x -= 6 + 14;
  tavlio::gui::paint_icon(icons, window->DrawList, 19, {rtl.x, cy - 7}, {rtl.x + 14, cy + 7},
                          to_imu32(role::muted_text(p)));
  // Left limit of the right-hand group, less a gap. Split and Add zoom have to end before it.
  const float right_group = rtl.x - 6;

  Row row{left, cy, 6};
  ButtonSpec play;
  play.label = editor.playing() ? tr("Pause") : tr("Play");
  play.icon = editor.playing() ? 1 : 3;
  play.kind = ButtonKind::Ghost;
  play.size = 1;
  play.shortcut = "Space";
  row.at(28);
  if (button(icons, play, p).clicked) toggle_play(editor);
  row.next();
  const auto [now, total] = transport_times(editor);
  row_text(row, layout_text(transport_time_text(now), {FontFamily::SansMedium, 12}), role::text(p));
  row_text(row, layout_text("/ " + transport_time_text(total), {FontFamily::SansMedium, 12}),
           role::muted_text(p));
  row.x += 6;
  row_separator(row, p);

  ButtonSpec split;
  split.label = tr("Split");
  split.icon = 16;
  split.kind = ButtonKind::Ghost;
  split.size = 1;
  split.shortcut = "S";
  ButtonSpec zoom;
  zoom.label = tr("Add zoom");
  zoom.icon = 18;
  zoom.kind = ButtonKind::Ghost;
  zoom.size = 1;
  zoom.shortcut = "Z";
  // A window too narrow for both keeps the buttons whole and leaves them out.
  if (row.x + button_width(split) <= right_group) {
    row.at(28);
    const Response r = tooltip(button(icons, split, p), tr("Split the clip at the playhead"), "S", p);
    if (r.clicked) apply_action(editor, {EditorAction::AddSplit{editor.playhead}});
    row.next();
  }
  // Tested separately from Split. If Split was left out, row.x has not moved, and this button may
  // still fit in its place.
  if (row.x + button_width(zoom) <= right_group) {
    row.at(28);
    if (button(icons, zoom, p).clicked) apply_action(editor, {EditorAction::AddZoomAtPlayhead{}});
    row.next();
  }
}

// Counts automatic zooms only, not ones placed by hand, along with cut clips and a smoothed
// visible cursor. Two such zooms, smoothing and one cut give "Auto: 2 zooms · smooth cursor · 1
// pause cut". One and many use separate texts so each can be translated whole.
std::string preview_summary(Editor& editor) {
  const Edit& edit = editor.edit;
  std::vector<std::string> parts;
  const size_t zooms =
      size_t(std::count_if(edit.zooms.begin(), edit.zooms.end(), [](const Zoom& z) { return z.automatic; }));
  if (zooms == 1)
    parts.emplace_back(tr("1 zoom"));
  else if (zooms > 1)
    parts.push_back(trf("{} zooms", zooms));
  if (edit.cursor.show && edit.cursor.smooth > 0) parts.emplace_back(tr("smooth cursor"));
  const auto& clips = editor_clip_segments(editor);
  const size_t cuts = size_t(std::count_if(clips.begin(), clips.end(),
                                           [](const ClipSegment& c) { return c.state == ClipState::Cut; }));
  if (cuts == 1)
    parts.emplace_back(tr("1 pause cut"));
  else if (cuts > 1)
    parts.push_back(trf("{} pause cuts", cuts));
  if (parts.empty()) return {};
  std::string joined;
  for (const std::string& part : parts) {
    if (!joined.empty()) joined += " · ";
    joined += part;
  }
  return trf("Auto: {}", joined);
}

void editor_preview_header(Editor& editor, IconCache& icons, const Palette& p, const ImRect& strip) {
  const float left = strip.Min.x, right = strip.Max.x, cy = strip.GetCenter().y;
  // A named string, because the labels below are views and need its text to stay alive until they
  // are drawn.
  const std::string original(tr("Original"));
  // The index is cast to and from Aspect, so the order must follow that enum's values.
  const std::string_view labels[] = {original, "16:9", "9:16", "1:1", "4:3"};
  const float seg_w = std::min(300.0f, std::max(right - left, 100.0f));
  ImGui::SetCursorScreenPos({left, std::floor(cy - 14)});
  ImGui::PushID("##aspect");
  // Choosing the aspect already in use sends no change. The command captures the new aspect by
  // value, so it does not depend on this local choice.
  if (auto choice = segmented(labels, size_t(editor.edit.aspect), seg_w, p);
      choice && Aspect(*choice) != editor.edit.aspect)
    apply_action(editor,
                 {EditorAction::ChangeEdit{[aspect = Aspect(*choice)](Edit& e) { e.aspect = aspect; }}});
  ImGui::PopID();
  std::string text;
  uint8_t icon = 37;
  // An active pick mode shows its instruction in place of the automatic summary. With no pick and
  // an empty summary there is no pill at all.
  switch (editor.pick.kind) {
  case PickKind::AimZoom:
    text = tr("Click the preview where the zoom should aim · Esc to stop"), icon = 42;
    break;
  case PickKind::HideArea:
    text = tr("Drag on the preview over what to hide · Esc to stop"), icon = 42;
    break;
  case PickKind::HighlightArea:
    text = tr("Drag on the preview over what to highlight · Esc to stop"), icon = 42;
    break;
  case PickKind::PlaceText:
    text = tr("Click the preview where the label goes · Esc to stop"), icon = 42;
    break;
  case PickKind::None:
    text = preview_summary(editor);
    break;
  }
  if (text.empty()) return;
  // The pill keeps to the room right of the aspect choice.
  const float room = right - (left + seg_w) - 12 - 35;
  if (room < 24) return;
  const Galley g = layout_text(text, {FontFamily::SansMedium, 11}, room);
  const float w = g.extent.x + 35;
  ImGui::SetCursorScreenPos({right - w, std::floor(cy - 11)});
  pill(icons, icon, g.text, PillTone::Accent, p);
}

// The hooks capture nothing and take their rectangle from the work area on each call, so a resized
// window needs no notice. The preview header gets its strip from the caller instead.
EditorPanels make_editor_panels() {
  EditorPanels panels;
  panels.top = [](Editor& e, const EditorContext& c, EditorExit& exit) {
    editor_top_panel(e, c, editor_layout(editor_screen_rect()).top, exit);
  };
  panels.tab_rail = [](Editor& e, const EditorContext& c) {
    editor_tab_rail_panel(e, c, editor_layout(editor_screen_rect()).rail);
  };
  panels.side = [](Editor& e, const EditorContext& c) {
    return editor_side_panel(e, c, editor_layout(editor_screen_rect()).side);
  };
  panels.timeline = [](Editor& e, const EditorContext& c) {
    editor_timeline_panel(e, c, editor_layout(editor_screen_rect()).timeline);
  };
  panels.transport = [](Editor& e, const EditorContext& c) {
    editor_transport_panel(e, c, editor_layout(editor_screen_rect()).transport);
  };
  panels.preview_header = [](Editor& e, const EditorContext& c, const ImRect& strip) {
    editor_preview_header(e, *c.icons, *c.palette, strip);
  };
  return panels;
}

} // namespace tavlio::gui
