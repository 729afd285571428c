/*
 * Lays out and paints the side panel's pieces directly on ImGui's window internals. The usual path
 * is to measure text through the kit, reserve a rectangle at the cursor, then paint into that
 * rectangle through the window's draw list. The cursor is the shared state: positions are read
 * before the item that advances it, and rows assembled from several parts finish with one Dummy
 * covering the whole row. framed is the container; it narrows the window's content width while its
 * body runs, so pieces that ask for the available width fit inside the margins, and frames can be
 * nested.
 */
#include "gui/inspector/rows.h"

#include "i18n/i18n.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

namespace tavlio::gui {

namespace {

// Looked up at each call because the draw list belongs to whichever window is current.
ImDrawList* painter() { return ImGui::GetWindowDrawList(); }

// Clamped because the remaining width turns negative once the cursor is past the right edge.
float available_width() { return std::max(0.0f, ImGui::GetContentRegionAvail().x); }

// A text's top so that its line is centred on y, on the pixel grid.
float centred_top(const Galley& g, float centre_y) { return std::floor(centre_y - g.extent.y / 2 + 0.5f); }

void paint_icon_at(IconCache& icons, uint8_t icon, ImVec2 centre, float side, Rgba color) {
  if (icon == kNoIcon) return;
  tavlio::gui::paint_icon(icons, painter(), icon, {centre.x - side / 2, centre.y - side / 2},
                  {centre.x + side / 2, centre.y + side / 2}, to_imu32(color));
}

// An identity for the next sensing row (rows have no names of their own).
ImGuiID next_row_id() { return next_counted_id("##rows", 0x526f7700); }

// Reserves an item of the given size and reads the mouse and keyboard state over it. The rectangle
// is taken before ItemSize, which moves the cursor to the next line.
Response sense(ImVec2 size) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const ImGuiID id = next_row_id();
  Response r;
  r.id = id;
  r.rect = ImRect(window->DC.CursorPos, window->DC.CursorPos + size);
  ImGui::ItemSize(size);
  // A clipped row still takes its space and reports its rectangle and id, but no hover, press or
  // click.
  if (!ImGui::ItemAdd(r.rect, id)) return r;
  r.clicked = ImGui::ButtonBehavior(r.rect, id, &r.hovered, &r.pressed);
  ImGuiContext& g = *GImGui;
  // Focus is reported only while keyboard or gamepad navigation is showing its highlight, so a
  // plain mouse click does not bring up the ring.
  r.focus = g.NavId == id && g.NavWindow == window && !g.NavDisableHighlight && g.IO.NavVisible;
  return r;
}

// One wrapped line. The pointers own nothing and are good only while the characters they point
// into live.
struct Line {
  const char* begin;
  const char* end;
  float width;
};

// The lines of a text wrapped at `width` (the kit's wrapping).
std::vector<Line> wrap_lines(FontId id, std::string_view text, float width) {
  std::vector<Line> lines;
  for (const TextLine& l : wrap_text(text, id, width))
    lines.push_back({l.text.data(), l.text.data() + l.text.size(), l.width});
  return lines;
}

} // namespace

// The height is known only after the body has run, yet the background must lie beneath it. The
// body is therefore drawn into channel 1, the fill and outline go into channel 0 afterwards, and
// the merge puts channel 0 first.
ImRect framed(Margins m, std::optional<Rgba> fill, std::optional<Rgba> outline, float radius, float spacing_y,
              const std::function<void()>& body) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  ImDrawList* d = window->DrawList;
  const ImVec2 origin = window->DC.CursorPos;
  const float width = available_width();
  const bool painted = fill || outline;
  // A local splitter, because the draw list's built-in channels cannot be nested and a body may
  // itself call framed.
  ImDrawListSplitter splitter;
  if (painted) {
    splitter.Split(d, 2);
    splitter.SetCurrentChannel(d, 1);
  }
  // The body's "available width" ends at the right margin.
  const float saved_work = window->WorkRect.Max.x, saved_content = window->ContentRegionRect.Max.x;
  // With the origin at x 100, 300 available and margins of 12, this edge is 388 and the body sees
  // 276. Both rectangles are narrowed because ImGui measures against WorkRect inside columns and
  // tables and against ContentRegionRect elsewhere.
  const float inner_right = origin.x + width - m.right;
  window->WorkRect.Max.x = inner_right;
  window->ContentRegionRect.Max.x = inner_right;
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {ImGui::GetStyle().ItemSpacing.x, spacing_y});
  ImGui::SetCursorScreenPos({origin.x + m.left, origin.y + m.top});
  // The group makes later lines of the body start at the left margin too, and lets GetItemRectMax
  // below report the extent of the whole body.
  ImGui::BeginGroup();
  body();
  ImGui::EndGroup();
  // Keeps an empty body from pulling the bottom above the top margin.
  const float inner_bottom = std::max(ImGui::GetItemRectMax().y, origin.y + m.top);
  ImGui::PopStyleVar();
  window->WorkRect.Max.x = saved_work;
  window->ContentRegionRect.Max.x = saved_content;
  const ImRect box(origin, {origin.x + width, inner_bottom + m.bottom});
  if (painted) {
    splitter.SetCurrentChannel(d, 0);
    if (fill) d->AddRectFilled(box.Min, box.Max, to_imu32(*fill), radius);
    if (outline)
      d->AddRect(box.Min + ImVec2(0.5f, 0.5f), box.Max - ImVec2(0.5f, 0.5f), to_imu32(*outline), radius, 0,
                 1);
    splitter.Merge(d);
  }
  // Going back to the origin and reserving the full box makes the frame, margins included, the
  // last item. The style was popped earlier, so the gap after it is the caller's spacing.
  ImGui::SetCursorScreenPos(origin);
  ImGui::Dummy(box.GetSize());
  return box;
}

std::string item_time_text(int64_t us) {
  // Rounding to whole tenths before splitting carries into the minutes: 59.96 s becomes 600 tenths
  // and reads 1:00.0, not 0:60.0. Halving first keeps the added rounding term from overflowing
  // near the top of the range.
  const int64_t tenths = us <= 0 ? 0 : (us / 2 + 25'000) / 50'000; // rounded, without overflow
  char buf[48];
  std::snprintf(buf, sizeof buf, "%lld:%04.1f", static_cast<long long>(tenths / 600),
                static_cast<double>(tenths % 600) / 10.0);
  return buf;
}

std::string_view inspector_tab_title(uint8_t tab) {
  // Indexed by the tab's value, so the order here must follow the enum. The entries are keys for
  // tr, looked up at each call.
  static constexpr std::string_view titles[] = {"Background", "Cursor",   "Zoom",  "Camera", "Transcript",
                                                "Text",       "Captions", "Sound", "Privacy"};
  return tr(tab < std::size(titles) ? titles[tab] : titles[0]);
}

ImRect wrapped_label(std::string_view text, FontId id, float wrap_width, Rgba color, bool centred) {
  note_text(text);
  ImFont* f = font(id);
  const std::vector<Line> lines = wrap_lines(id, text, wrap_width);
  float width = 0;
  for (const Line& l : lines)
    width = std::max(width, l.width);
  const float line_height = id.size;
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const ImVec2 at = window->DC.CursorPos;
  const ImVec2 size{centred ? width : std::min(width, std::max(wrap_width, 1.0f)),
                    line_height * float(std::max<size_t>(lines.size(), 1))};
  ImGui::ItemSize(size);
  const ImRect bb(at, at + size);
  // Id 0 marks an item that takes no input. When it is clipped the space is already reserved, so
  // only the painting is skipped.
  if (!ImGui::ItemAdd(bb, 0)) return bb;
  float y = at.y;
  for (const Line& l : lines) {
    const float x = centred ? at.x + (size.x - l.width) / 2 : at.x;
    // A blank line draws nothing but still advances y.
    if (l.end > l.begin)
      painter()->AddText(f, id.size, {std::floor(x + 0.5f), y}, to_imu32(color), l.begin, l.end);
    y += line_height;
  }
  return bb;
}

// Measures as wrapped_label does, with the same line height and one-line minimum, but reserves
// nothing and does not cap the width at wrap_width.
ImVec2 wrapped_extent(std::string_view text, FontId id, float wrap_width) {
  note_text(text);
  const std::vector<Line> lines = wrap_lines(id, text, wrap_width);
  float width = 0;
  for (const Line& l : lines)
    width = std::max(width, l.width);
  return {width, id.size * float(std::max<size_t>(lines.size(), 1))};
}

// Only paints: the cursor does not move, so the caller must reserve the room, for which
// wrapped_extent gives the matching height.
void paint_wrapped_centred(ImDrawList* d, std::string_view text, FontId id, float wrap_width, float centre_x,
                           float top, Rgba color) {
  note_text(text);
  ImFont* f = font(id);
  float y = top;
  for (const Line& l : wrap_lines(id, text, wrap_width)) {
    if (l.end > l.begin)
      d->AddText(f, id.size, {std::floor(centre_x - l.width / 2 + 0.5f), y}, to_imu32(color), l.begin, l.end);
    y += id.size;
  }
}

void item_panel(const Palette& p, const std::function<void()>& body) {
  // The outer, unpainted frame supplies the space around the card and the inner one is the card.
  // From 300 available the card gets 276 and the body 252.
  framed({12, 12, 12, 0}, std::nullopt, std::nullopt, 0, ImGui::GetStyle().ItemSpacing.y, [&] {
    framed({12, 12, 10, 10}, role::raised(p), role::border(p), 10, 10, body);
  });
}

void panel_header(Rgba color, std::string_view title, int64_t start, int64_t end, const Palette& p) {
  const float width = available_width();
  const Galley t = layout_text(title, {FontFamily::SansMedium, 12});
  const std::string range = item_time_text(start) + " – " + item_time_text(end);
  const Galley r = layout_text(range, {FontFamily::Proportional, 11.5f});
  const float height = std::max({8.0f, t.extent.y, r.extent.y});
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // One item covers the whole header; the square and both texts are then painted over it from the
  // position saved above.
  ImGui::Dummy({width, height});
  const float cy = at.y + height / 2;
  ImDrawList* d = painter();
  d->AddRectFilled({at.x, cy - 4}, {at.x + 8, cy + 4}, to_imu32(color), 2);
  paint_galley(d, t, {at.x + 16, centred_top(t, cy)}, role::text(p));
  paint_galley(d, r, {std::floor(at.x + width - r.extent.x + 0.5f), centred_top(r, cy)}, role::muted_text(p));
}

Response item_list_row(IconCache& icons, std::optional<Rgba> chip, uint8_t icon, std::string_view time,
                       std::string_view label, bool selected, const Palette& p) {
  const float width = available_width();
  Response r = sense({width, 30});
  // A row outside the clip rectangle can still be sensed, for instance while it holds the
  // navigation focus, so painting is skipped separately here.
  if (!ImGui::GetCurrentWindow()->ClipRect.Overlaps(r.rect)) return r;
  ImDrawList* d = painter();
  if (selected)
    d->AddRectFilled(r.rect.Min, r.rect.Max, to_imu32(role::accent_soft(p)), 7);
  else if (r.hovered)
    d->AddRectFilled(r.rect.Min, r.rect.Max, to_imu32(role::raised(p)), 7);
  const float cy = r.rect.GetCenter().y;
  // The pen moves right past each part that is present, so a missing chip or icon leaves no gap.
  float pen = r.rect.Min.x + 8;
  if (chip) {
    d->AddRectFilled({pen, cy - 4}, {pen + 8, cy + 4}, to_imu32(*chip), 2);
    pen += 16;
  }
  if (icon != kNoIcon) {
    paint_icon_at(icons, icon, {pen + 7, cy}, 14, selected ? role::accent_text(p) : role::secondary_text(p));
    pen += 22;
  }
  const Galley t = layout_text(time, {FontFamily::SansMedium, 12});
  paint_galley(d, t, {pen, centred_top(t, cy)}, role::muted_text(p));
  // Times narrower than 38 take 38, which lines up the labels of rows with the same parts. With
  // chip and icon the label then starts 92 from the row's left edge (8 + 16 + 22 + 38 + 8).
  pen += std::max(t.extent.x, 38.0f) + 8;
  // The label wraps at the row's right edge less 8, centred on the row.
  const FontId id{FontFamily::Proportional, 12};
  note_text(label);
  ImFont* f = font(id);
  const std::vector<Line> lines = wrap_lines(id, label, r.rect.Max.x - 8 - pen);
  const Rgba ink = selected ? role::accent_text(p) : role::text(p);
  float y = std::floor(cy - id.size * float(lines.size()) / 2 + 0.5f);
  // The row stays 30 high however many lines the label has. Two lines take 24 and fit; three take
  // 36 and would stick out by 3 above and below without this clip.
  d->PushClipRect(r.rect.Min, r.rect.Max, true);
  for (const Line& l : lines) {
    if (l.end > l.begin) d->AddText(f, id.size, {pen, y}, to_imu32(ink), l.begin, l.end);
    y += id.size;
  }
  d->PopClipRect();
  // Drawn last so that the ring lies over the fill and the text.
  focus_ring(r, 7, p.accent);
  return r;
}

void hint_text(std::string_view text, const Palette& p) {
  wrapped_label(text, {FontFamily::Proportional, 11.5f}, available_width(), role::muted_text(p));
}

bool toggle_row(std::string_view label, bool& value, const Palette& p) {
  const float width = available_width();
  // Leaves 30 for the switch and 8 between, so a row 300 wide wraps its label at 262. A tall label
  // makes the row grow beyond 30.
  const Galley l = layout_text(label, {FontFamily::Proportional, 12.5f}, std::max(width - 30 - 8, 1.0f));
  const float height = std::max(30.0f, l.extent.y);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float cy = at.y + height / 2;
  paint_galley(painter(), l, {at.x, centred_top(l, cy)}, role::text(p));
  ImGui::SetCursorScreenPos({at.x + width - 30, std::floor(cy - 9)});
  const bool flipped = toggle(value, p).changed;
  // Back to the row's start, so that the Dummy covers label and switch together and the next item
  // begins below the taller of them.
  ImGui::SetCursorScreenPos(at);
  ImGui::Dummy({width, height});
  return flipped;
}

std::pair<bool, bool> button_row(IconCache& icons, const RowButton& first,
                                 const std::optional<RowButton>& second, const Palette& p) {
  const float avail = available_width();
  auto spec_of = [&](const RowButton& b) {
    ButtonSpec spec;
    spec.label = b.label;
    spec.icon = b.icon;
    spec.kind = b.kind;
    spec.size = 0;
    return spec;
  };
  // Side by side when both labels fit in half the row (German and French
  // ones often do not), else one above the other at the full width.
  const bool stacked = second && std::max(button_width(spec_of(first)), button_width(spec_of(*second))) >
                                     (avail - 6) / 2;
  // With 300 available each half is 147. If either label needs more, both buttons take the full
  // 300.
  const float w = second && !stacked ? (avail - 6) / 2 : avail;
  auto one = [&](const RowButton& b) {
    ButtonSpec spec = spec_of(b);
    spec.width = ButtonWidth::fixed(w);
    return button(icons, spec, p).clicked;
  };
  const bool a = one(first);
  bool b = false;
  if (second) {
    if (stacked) {
      // Measured from the first button's bottom edge, because the cursor already includes the
      // style's item spacing; this gives the same gap of 6 as side by side. No other item may come
      // between the two buttons, or the rectangle read here would be the wrong one.
      ImGui::SetCursorScreenPos({ImGui::GetCursorScreenPos().x, ImGui::GetItemRectMax().y + 6});
    } else {
      ImGui::SameLine(0, 6);
    }
    b = one(*second);
  }
  return {a, b};
}

bool empty_state_card(IconCache& icons, uint8_t icon, std::string_view title, std::string_view body,
                      const std::optional<EmptyStateAction>& action, const Palette& p) {
  bool clicked = false;
  // The body runs before framed returns, so clicked is already set when it is read at the end.
  framed({16, 16, 24, 24}, std::nullopt, std::nullopt, 0, 8, [&] {
    const float avail = available_width();
    const float left = ImGui::GetCursorScreenPos().x;
    // Moves the cursor so that an item w wide sits centred; it must be called again before each
    // item, since the cursor returns to the left edge after every one.
    auto centre_next = [&](float w) {
      ImGui::SetCursorScreenPos({std::floor(left + (avail - w) / 2 + 0.5f), ImGui::GetCursorScreenPos().y});
    };
    centre_next(44);
    const ImVec2 tile = ImGui::GetCursorScreenPos();
    ImGui::Dummy({44, 44});
    painter()->AddRectFilled(tile, tile + ImVec2(44, 44), to_imu32(role::hover(p)), 12);
    paint_icon_at(icons, icon, tile + ImVec2(22, 22), 20, role::muted_text(p));
    const Galley t = layout_text(title, {FontFamily::SansSemibold, 13}, avail);
    centre_next(t.extent.x);
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::Dummy(t.extent);
    paint_galley(painter(), t, at, role::text(p));
    const FontId body_font{FontFamily::Proportional, 11.5f};
    const float wrap = std::min(avail, 240.0f);
    // The body's own width is that of its longest line.
    note_text(body);
    float body_w = 0;
    // Must use the same font and wrap width as the wrapped_label call below, or the block would
    // sit off centre.
    for (const Line& l : wrap_lines(body_font, body, wrap))
      body_w = std::max(body_w, l.width);
    centre_next(body_w);
    wrapped_label(body, body_font, wrap, role::secondary_text(p), true);
    if (action) {
      ButtonSpec spec;
      spec.label = action->label;
      spec.size = 0;
      spec.kind = ButtonKind::Accent;
      spec.enabled = action->enabled;
      // Measured as the kit measures an automatic button: label plus padding.
      const Galley g = layout_text(action->label, {FontFamily::SansMedium, 11.5f});
      centre_next(g.extent.x + 16);
      // A disabled button never counts as clicked, whatever the kit reports.
      clicked = button(icons, spec, p).clicked && action->enabled;
    }
  });
  return clicked;
}

} // namespace tavlio::gui
