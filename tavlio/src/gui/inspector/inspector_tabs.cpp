// The Background, Cursor, Zoom, Camera, Text, Sound and Privacy tabs.
#include "media/denoise.h"
#include "gui/inspector/inspector.h"
#include "gui/inspector/inspector_parts.h"
#include "gui/inspector/rows.h"
#include "i18n/i18n.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cctype>
#include <cmath>
#include <span>

namespace tavlio::gui {

using namespace inspector_detail;

namespace {

ImDrawList* painter() { return ImGui::GetWindowDrawList(); }
// Content width left in the current window, held at 0 when the cursor already stands at or past
// the right edge of the region.
float available_width() { return std::max(0.0f, ImGui::GetContentRegionAvail().x); }

ImU32 opaque(std::array<uint8_t, 3> c) { return IM_COL32(c[0], c[1], c[2], 255); }
// Splits a 0xRRGGBB number into its three bytes: 0xFF5F57 gives red 255, green 95 and blue 87,
// with alpha fixed at 255.
ImU32 hex(uint32_t rgb) { return IM_COL32((rgb >> 16) & 255, (rgb >> 8) & 255, rgb & 255, 255); }

// A tile of the frame and caption-style grids: the cell, its outline and
// its label under a 30-point preview box. Returns the tile's response and
// the preview box.
std::pair<Response, ImRect> choice_tile(const char* name, size_t index, const ImRect& rect, bool current,
                                        std::string_view label, const Palette& p) {
  // The tile is asked for its response before anything is painted, because the fill depends on
  // whether it is hovered. The current tile keeps its plain fill under the mouse and is told apart
  // by its accent outline.
  const Response r = tile(name, index, rect);
  ImDrawList* d = painter();
  d->AddRectFilled(rect.Min, rect.Max, to_imu32(r.hovered && !current ? role::raised(p) : role::panel(p)), 9);
  if (current)
    d->AddRect(rect.Min, rect.Max, to_imu32(role::accent(p)), 9, 0, 2);
  else
    d->AddRect(rect.Min, rect.Max, to_imu32(role::border(p)), 9, 0, 1);
  // The box is inset by 6 and runs from 6 to 36 below the tile's top, which makes it 30 high. The
  // label starts 6 below that, at 42, so a tile 62 high leaves 20 for it.
  const ImRect box(rect.Min + ImVec2(6, 6), ImVec2(rect.Max.x - 6, rect.Min.y + 36));
  paint_wrapped_centred(d, label, {FontFamily::SansMedium, 11}, rect.GetWidth() - 8, rect.GetCenter().x,
                        box.Max.y + 6, current ? role::accent_text(p) : role::secondary_text(p));
  return {r, box};
}

} // namespace

// ---- Background -------------------------------------------------------------------

void inspector_detail::background_tab(TabArgs& a) {
  // The edit stays as it was while the tab is drawn: a control only queues a function in
  // `a.changes`, and that runs later. Texts and conditions read from `e` therefore show a change
  // once it has been carried out. The queued functions capture by value, since the locals of this
  // call are gone by then.
  const Edit& e = a.edit;
  const Palette& p = a.palette;
  card(p, tr("Fill"), [&] {
    const float w = available_width();
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    // Reserves the room of the whole grid at once, as the tiles are placed by their own
    // coordinates: two rows of 30 with 7 between them make 67. A third row of gradients would need
    // a larger height here.
    ImGui::Dummy({w, 67});
    // Six columns share the width left after five gaps of 7. With w = 275 a tile is 40 wide, and
    // tile 7 falls in column 1 of row 1, at offset (47, 37).
    const float sw = (w - 35) / 6;
    const auto* gradient = std::get_if<Background::Gradient>(&e.background.value);
    for (size_t i = 0; i < builtin_gradients.size(); ++i) {
      const BuiltinGradient& g = builtin_gradients[i];
      const ImVec2 at = origin + ImVec2(float(i % 6) * (sw + 7), float(i / 6) * 37);
      const ImRect rect(at, at + ImVec2(sw, 30));
      const Response r = tile("fill", i, rect);
      std::array<uint8_t, 3> mid = g.mid;
      // A gradient without a middle colour gets the average of its two ends, rounded by the added
      // 0.5: 10 and 21 give 16. Two channels of 255 give 255.5, which truncates to 255 and so
      // still fits the byte.
      if (!g.has_mid)
        for (int c = 0; c < 3; ++c)
          mid[c] = uint8_t(float(g.a[c]) * 0.5f + float(g.b[c]) * 0.5f + 0.5f);
      // Colours go to the corners clockwise from the top left. With the middle colour on both the
      // top right and the bottom left, the blend runs diagonally from `a` to `b`.
      painter()->AddRectFilledMultiColor(rect.Min, rect.Max, opaque(g.a), opaque(mid), opaque(g.b),
                                         opaque(mid));
      painter()->AddRect(rect.Min, rect.Max, IM_COL32(0, 0, 0, 15), 7, 0, 1);
      // The mark of the chosen gradient lies 2 points outside the tile, so it does not cover the
      // colours; the gaps of 7 leave room for it.
      if (gradient && gradient->index == i)
        painter()->AddRect(rect.Min - ImVec2(2, 2), rect.Max + ImVec2(2, 2), to_imu32(role::accent(p)), 9, 0,
                           2);
      if (r.hovered) {
        std::string name = g.name;
        // Upper-cases the first byte of the copy alone. The cast matters: std::toupper is
        // undefined for a negative char, which a non-ASCII byte can be. The check for an empty
        // name guards the access to name[0].
        if (!name.empty()) name[0] = char(std::toupper(static_cast<unsigned char>(name[0])));
        tooltip(r, name, std::nullopt, p);
      }
      if (r.clicked) a.changes.set([i](Edit& e) { e.background.value = Background::Gradient{i}; });
    }
    const bool none = std::holds_alternative<Background::None>(e.background.value);
    const auto [image, clear] = button_row(
        a.icons, {std::string(tr("Image…")), 45, ButtonKind::Secondary},
        RowButton{std::string(tr("None")), 38, none ? ButtonKind::Primary : ButtonKind::Secondary}, p);
    if (image) a.pending.store(EditorAction{EditorAction::PickBackgroundImage{}});
    // The None button works as a toggle. With a background set it removes it; when there is none
    // already, it brings back gradient 0. The image or gradient used before is not remembered.
    if (clear)
      a.changes.set([none](Edit& e) {
        if (none)
          e.background.value = Background::Gradient{0};
        else
          e.background.value = Background::None{};
      });
    if (const auto* img = std::get_if<Background::Image>(&e.background.value))
      hint_text(img->path.filename().string(), p);
  });
  card(p, tr("Frame"), [&] {
    disabled_section(std::holds_alternative<Background::None>(e.background.value), p, [&] {
      // Tightens the slider rows for this section. The matching PopStyleVar has to run in the same
      // body, or the spacing would leak into what is drawn next.
      ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {6, 10});
      // The temporary made by `field` lives until the end of the whole statement. slider_row
      // writes into its copy, and its destructor then queues the change if the value moved, so
      // these rows need no code of their own for that.
      slider_row(tr("Padding"), a.changes.field(&Edit::padding), 0.0f, 0.2f, percent_text(e.padding), p);
      // The radius is kept as a fraction and shown in pixels of a picture 1080 high: 0.02 reads
      // "22 px", and the upper limit of 0.06 reads "65 px".
      slider_row(tr("Corners"), a.changes.field(&Edit::radius), 0.0f, 0.06f,
                 fmt::format("{:.0f} px", e.radius * 1080), p);
      slider_row(tr("Shadow"), a.changes.field(&Edit::shadow), 0.0f, 1.0f, percent_text(e.shadow), p);
      ImGui::PopStyleVar();
    });
  });
  card(p, tr("Window frame"), [&] {
    const float w = available_width();
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    // Room for two rows of tiles 62 high that start 68 apart: 68 + 62 = 130. The five choices fill
    // three columns in the first row and two in the second.
    ImGui::Dummy({w, 130});
    const float cw = (w - 12) / 3;
    const std::array<std::string_view, 5> names{tr("None"), "macOS", tr("macOS dark"), tr("Browser"),
                                                tr("Browser dark")};
    for (size_t i = 0; i < names.size(); ++i) {
      const ImVec2 at = origin + ImVec2(float(i % 3) * (cw + 6), float(i / 3) * 68);
      // The position in `names` is cast straight to the enum, so the names must stay in the order
      // of WindowFrame's values. Reordering either one alone would put labels on the wrong frames.
      const WindowFrame value = WindowFrame(i);
      const auto [r, box] =
          choice_tile("frame", i, ImRect(at, at + ImVec2(cw, 62)), e.frame == value, names[i], p);
      ImDrawList* d = painter();
      // No frame is drawn as a bare outline; the other choices get a small window with a title
      // bar, dark or light.
      if (value == WindowFrame::None) {
        d->AddRect(box.Min, box.Max, to_imu32(role::strong_border(p)), 4, 0, 1);
      } else {
        const bool dark = value == WindowFrame::MacDark || value == WindowFrame::BrowserDark;
        d->AddRectFilled(box.Min, box.Max, hex(dark ? 0x2A2D35 : 0xF1F2F4), 4);
        // The title bar takes the top 8 of the box's 30 points. Its rounding is limited to the top
        // corners so that it meets the window body in a straight edge.
        const ImRect bar(box.Min, ImVec2(box.Max.x, box.Min.y + 8));
        d->AddRectFilled(bar.Min, bar.Max, hex(dark ? 0x3A3E46 : 0xE1E3E7), 4, ImDrawFlags_RoundCornersTop);
        const float cy = bar.GetCenter().y;
        if (value == WindowFrame::MacLight || value == WindowFrame::MacDark) {
          const std::array<uint32_t, 3> dots{0xFF5F57, 0xFEBC2E, 0x28C840};
          for (size_t k = 0; k < 3; ++k)
            d->AddCircleFilled({box.Min.x + 5 + 5 * float(k), cy}, 1.6f, hex(dots[k]), 12);
        } else {
          // A quarter of the box to either side of the centre, so the address pill spans half the
          // width of the bar. It is 4 high, centred on the bar.
          const float half = box.GetWidth() / 4;
          d->AddRectFilled({bar.GetCenter().x - half, cy - 2}, {bar.GetCenter().x + half, cy + 2},
                           dark ? hex(0x2A2D35) : IM_COL32_WHITE, 2);
        }
      }
      // A click on the frame already in use queues nothing, so it does not become an empty change
      // of the edit.
      if (r.clicked && e.frame != value) a.changes.set([value](Edit& e) { e.frame = value; });
    }
    if (e.frame == WindowFrame::Browser || e.frame == WindowFrame::BrowserDark)
      labelled(tr("Address"), p,
               [&] { text_field(a.changes.field(&Edit::frame_url), "example.com", INFINITY, p); });
  });
}

// ---- Cursor -----------------------------------------------------------------------

void inspector_detail::cursor_tab(TabArgs& a) {
  const CursorStyle& c = a.edit.cursor;
  const Palette& p = a.palette;
  // Reaches a member of `e.cursor` by its member pointer, so that the rows below can pass just
  // `&CursorStyle::size` and still get a field that queues its own change on the Edit.
  const auto field = [&](auto member) {
    return a.changes.field([member](auto& e) -> auto& { return e.cursor.*member; });
  };
  // Wraps a change of the cursor style as a change of the whole Edit. It serves the controls whose
  // value is not simply one field, such as the two below that stand for a toggle and a number at
  // once.
  const auto set = [&](std::function<void(CursorStyle&)> f) {
    a.changes.set([f = std::move(f)](Edit& e) { f(e.cursor); });
  };
  card(p, {}, [&] {
    toggle_row(tr("Show cursor"), field(&CursorStyle::show), p);
    disabled_section(!c.show, p, [&] {
      ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {6, 10});
      slider_row(tr("Size"), field(&CursorStyle::size), 0.5f, 4.0f, times_text(c.size), p);
      slider_row(tr("Smoothing"), field(&CursorStyle::smooth), 0.0f, 1.0f, percent_text(c.smooth), p);
      slider_row(tr("Motion blur"), field(&CursorStyle::blur), 0.0f, 1.0f, percent_text(c.blur), p);
      ImGui::PopStyleVar();
    });
  });
  card(p, {}, [&] {
    disabled_section(!c.show, p, [&] {
      ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {6, 10});
      // One number holds both the toggle and the delay: `hide_after` above 0 means on, with that
      // many seconds, and 0 means off. The toggle works on a local copy, and what it means for the
      // number is worked out afterwards.
      bool hide = c.hide_after > 0;
      toggle_row(tr("Hide when still"), hide, p);
      if (hide) {
        // Switching on starts from 2 s, because the stored number is then 0 and holds no earlier
        // delay. In that frame `after` is 2 and differs from the stored 0, so the change is queued
        // even if the slider is not touched.
        float after = c.hide_after <= 0 ? 2.0f : c.hide_after;
        slider_row(tr("After"), after, 0.5f, 10.0f, trf("{} s", fmt::format("{:.1f}", after)), p);
        // Covers both ways to get here with a new value, the toggle just switched on and the
        // slider moved. When neither happened the two are equal and nothing is queued. Switching
        // off takes the other branch, which writes 0 unless it is there already.
        if (after != c.hide_after) set([after](CursorStyle& c) { c.hide_after = after; });
      } else if (c.hide_after != 0) {
        set([](CursorStyle& c) { c.hide_after = 0; });
      }
      // The toggle stands for an enum: on is Ripple, off is None. The comparison after it queues a
      // change when the outcome differs from the stored effect.
      bool effect = c.click != ClickEffect::None;
      toggle_row(tr("Click effect"), effect, p);
      const ClickEffect click = effect ? ClickEffect::Ripple : ClickEffect::None;
      if (click != c.click) set([click](CursorStyle& c) { c.click = click; });
      toggle_row(tr("Click sound"), field(&CursorStyle::click_sound), p);
      ImGui::PopStyleVar();
    });
  });
  card(p, {}, [&] {
    toggle_row(tr("Show shortcuts"), a.changes.field(&Edit::show_keys), p);
    hint_text(
        trf("Shortcuts like {} appear at the bottom of the video. Typed text is never recorded.", "Ctrl+V"),
        p);
  });
}

// ---- Zoom -------------------------------------------------------------------------

std::vector<ZoomListEntry> zoom_list(const Edit& edit) {
  std::vector<ZoomListEntry> list;
  list.reserve(edit.zooms.size() + edit.highlights.size());
  for (size_t i = 0; i < edit.zooms.size(); ++i)
    list.push_back({SelectionKind::Zoom, i, edit.zooms[i].span.start});
  for (size_t i = 0; i < edit.highlights.size(); ++i)
    list.push_back({SelectionKind::Highlight, i, edit.highlights[i].span.start});
  // Entries were added zooms first, so the stable sort keeps a zoom ahead of a highlight with the
  // same start. Zooms at 4 s and 1 s and a highlight at 1 s come out as zoom 1, highlight 0, zoom
  // 0. `index` remains the place in the item's own list, not the row.
  std::stable_sort(list.begin(), list.end(), [](const auto& x, const auto& y) { return x.start < y.start; });
  return list;
}

const std::vector<ZoomListEntry>& cached_zoom_list(ZoomListCache& cache, const Edit& edit) {
  auto same_starts = [](const std::vector<int64_t>& starts, const auto& items) {
    // Compares in the order of the edit's lists. The form of std::equal with both ends also fails
    // on different lengths, so an added or removed item makes the list anew. Changes to an item's
    // end or scale need no new list, as the entries do not hold them.
    return std::equal(starts.begin(), starts.end(), items.begin(), items.end(),
                      [](int64_t t, const auto& item) { return t == item.span.start; });
  };
  if (cache.made && same_starts(cache.zoom_starts, edit.zooms) &&
      same_starts(cache.highlight_starts, edit.highlights))
    return cache.list;
  // The starts saved next are those the list was made from; both must be renewed together, or a
  // later call would match old starts against a new list. The reference returned points into the
  // cache and shows the new content after the next rebuild.
  cache.list = zoom_list(edit);
  cache.zoom_starts.clear();
  for (const Zoom& z : edit.zooms)
    cache.zoom_starts.push_back(z.span.start);
  cache.highlight_starts.clear();
  for (const Highlight& h : edit.highlights)
    cache.highlight_starts.push_back(h.span.start);
  cache.made = true;
  return cache.list;
}

void inspector_detail::zoom_tab(TabArgs& a) {
  const Edit& e = a.edit;
  const Palette& p = a.palette;
  card(p, {}, [&] {
    const bool changed = toggle_row(tr("Zoom on clicks"), a.changes.field(&Edit::auto_zoom), p);
    // A local copy instead of a field, because moving this slider must also start the automatic
    // zooms again, and a field would queue its change without telling this code.
    float amount = e.zoom_scale;
    slider_row(tr("Amount"), amount, 1.2f, 4.0f, times_text(amount), p);
    // Moves of up to about 0.01 are dropped, so a tiny drag does not redo the zooms: from 2.0,
    // 2.005 is ignored and 2.05 is taken. Flipping the toggle redoes them whatever the amount, and
    // then even a small difference in the amount is queued.
    if (changed || std::abs(amount - e.zoom_scale) > 0.01f) {
      if (amount != e.zoom_scale) a.changes.set([amount](Edit& e) { e.zoom_scale = amount; });
      a.pending.store(EditorAction{EditorAction::RedoAutoZooms{}});
    }
    labelled(tr("Speed"), p, [&] {
      const std::array<std::string_view, 3> speeds{tr("Slow"), tr("Normal"), tr("Fast")};
      // The three choices stand for 0, 0.5 and 1, and the stored speed is shown as the nearest of
      // them: 0.6 reads as Normal. A click stores the index times 0.5, so clicking Normal there
      // does change 0.6 to 0.5.
      const size_t selected = e.zoom_speed < 0.25f ? 0 : e.zoom_speed < 0.75f ? 1 : 2;
      if (auto clicked = segmented(speeds, selected, std::nullopt, p);
          clicked && float(*clicked) * 0.5f != e.zoom_speed)
        a.changes.set([speed = float(*clicked) * 0.5f](Edit& e) { e.zoom_speed = speed; });
    });
    slider_row(tr("Motion blur"), a.changes.field(&Edit::motion_blur), 0.0f, 1.0f,
               percent_text(e.motion_blur), p);
    if (button_row(a.icons, {std::string(tr("Redo automatic zooms")), 40, ButtonKind::Secondary},
                   std::nullopt, p)
            .first)
      a.pending.store(EditorAction{EditorAction::RedoAutoZooms{}});
    hint_text(
        tr("Double-click the zoom row to add one; drag its edges to change it. Z adds one at the playhead."),
        p);
  });
  card(p, tr("Highlight"), [&] {
    if (button_row(a.icons, {std::string(tr("Highlight an area…")), 47, ButtonKind::Secondary}, std::nullopt,
                   p)
            .first)
      a.pending.store(EditorAction{EditorAction::HighlightArea{}});
    slider_row(tr("Dim the rest"), a.changes.field(&Edit::highlight_dim), 0.1f, 0.9f,
               percent_text(e.highlight_dim), p);
    hint_text(tr("Keeps a box bright and dims everything else — points at something without zooming."), p);
  });
  if (e.zooms.empty() && e.highlights.empty()) return;
  std::vector<ZoomListEntry> own;
  // The fallback list is declared outside the card because `list` refers to it for as long as the
  // rows are drawn. With a cache it stays empty, and in neither case is the list copied.
  if (!a.context.zoom_list) own = zoom_list(e);
  const std::vector<ZoomListEntry>& list = a.context.zoom_list ? cached_zoom_list(*a.context.zoom_list, e) : own;
  card(p, trf("In this video · {}", list.size()), [&] {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {6, 0});
    ImGuiListClipper clipper;
    // The clipper works out which rows are visible from a fixed height of 30, so the vertical
    // spacing was set to 0 above. Any gap between the rows would shift them against the places it
    // computes.
    clipper.Begin(int(list.size()), 30);
    while (clipper.Step())
      for (int row = clipper.DisplayStart; row < clipper.DisplayEnd; ++row) {
        const ZoomListEntry& item = list[size_t(row)];
        const bool zoom = item.kind == SelectionKind::Zoom;
        const std::string label =
            zoom ? trf("Zoom {}", times_text(e.zooms[item.index].scale)) : std::string(tr("Highlight"));
        // The selection takes the index in the edit's own list, not the row, since the rows are
        // sorted by start. That index is in range because the list was made from, or checked
        // against, lists of the same length.
        const Selection me = Selection::of(item.kind, item.index);
        if (item_list_row(a.icons, zoom ? role::zoom(p) : role::highlight(p), kNoIcon,
                          item_time_text(item.start), label, a.selection == me, p)
                .clicked)
          list_click(a.selection, me, item.start, a.pending);
      }
    ImGui::PopStyleVar();
  });
}

// ---- Camera -----------------------------------------------------------------------

CamCorner camera_cell_corner(size_t k) {
  constexpr std::array<CamCorner, 9> cells{CamCorner::TopLeft,    CamCorner::Top,    CamCorner::TopRight,
                                           CamCorner::Left,       CamCorner::Center, CamCorner::Right,
                                           CamCorner::BottomLeft, CamCorner::Bottom, CamCorner::BottomRight};
  // An index past the last cell gives the last one, BottomRight. Within the grid k is row times 3
  // plus column, so 5 is row 1, column 2: Right.
  return cells[std::min<size_t>(k, 8)];
}

void camera_position_shape(const Palette& p, CamShape& shape, CamCorner& corner) {
  // The horizontal spacing of 16 is the gap SameLine leaves between grid and shapes, the same 16
  // that is subtracted below when testing whether both fit. The two must change together.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {16, ImGui::GetStyle().ItemSpacing.y});
  const std::array<std::string_view, 3> shapes{tr("Circle"), tr("Rounded"), tr("Wide")};
  // Beside the grid when every shape's name fits its segment there, else on
  // a line of its own (long German, Spanish or Korean names).
  const float beside = available_width() - 74 - 16;
  // With 330 points available, 240 remain beside the grid, and after 4 for the edges and two gaps
  // of 2 a segment is 77.3 wide. A name then fits up to 69.3, as 8 are kept free around it.
  const float segment = (beside - 4 - 2 * 2) / 3;
  bool fits = true;
  for (auto name : shapes)
    fits = fits && layout_text(name, {FontFamily::SansMedium, 12}).extent.x <= segment - 8;
  labelled(tr("Position"), p, [&] {
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    ImGui::Dummy({74, 74});
    painter()->AddRectFilled(origin, origin + ImVec2(74, 74), to_imu32(role::hover(p)), 8);
    for (size_t k = 0; k < 9; ++k) {
      // Cells start 22 apart after a margin of 4 and are 18 wide, inset by 2. The middle one, k =
      // 4, spans 28 to 46 both ways, which centres it in the square of 74.
      const ImVec2 at = origin + ImVec2(4 + 22 * float(k % 3), 4 + 22 * float(k / 3));
      const ImRect cell(at + ImVec2(2, 2), at + ImVec2(20, 20));
      const Response r = tile("campos", k, cell);
      const CamCorner place = camera_cell_corner(k);
      // The current place wins over hovering. A click takes effect after its cell is painted, so
      // that cell shows the accent from the next time the grid is drawn.
      const Rgba fill = corner == place ? role::accent(p)
                        : r.hovered     ? role::strong_border(p)
                                        : role::panel(p);
      painter()->AddRectFilled(cell.Min, cell.Max, to_imu32(fill), 4);
      if (r.clicked) corner = place;
    }
  });
  if (fits) ImGui::SameLine();
  labelled(tr("Shape"), p, [&] {
    // The shape is cast to an index and back, so `shapes` must list its names in the order of
    // CamShape's values.
    if (auto clicked = segmented(shapes, size_t(shape), available_width(), p)) shape = CamShape(*clicked);
  });
  ImGui::PopStyleVar();
}

namespace {

// One row of segments when every name fits its segment there, else rows of
// two (long English, German or Spanish names).
std::optional<size_t> wrapping_segments(std::span<const std::string_view> names, size_t selected,
                                        const Palette& p) {
  const float width = available_width();
  const float n = float(names.size());
  // The width of a segment if all names share one row: four names in 300 points leave 72.5 each
  // after 4 for the edges and three gaps of 2. One name wider than that less 8 sends them all to
  // rows of two.
  const float segment = (width - 4 - (n - 1) * 2) / n;
  bool fits = true;
  for (auto name : names)
    fits = fits && layout_text(name, {FontFamily::SansMedium, 12}).extent.x <= segment - 8;
  if (fits) return segmented(names, selected, std::nullopt, p);
  std::optional<size_t> clicked;
  for (size_t first = 0; first < names.size(); first += 2) {
    const auto row = names.subspan(first, std::min<size_t>(2, names.size() - first));
    // The selected index within this row, or the row's size when the selection lies elsewhere,
    // which marks nothing. With index 2 of four, the first row gets 2 (none) and the second gets
    // 0. A `selected` equal to the number of names marks nothing in either row.
    const size_t in_row = selected >= first && selected < first + row.size() ? selected - first : row.size();
    if (auto c = segmented(row, in_row, std::nullopt, p)) clicked = first + *c;
  }
  return clicked;
}

} // namespace

void inspector_detail::camera_tab(TabArgs& a) {
  const Palette& p = a.palette;
  const CamStyle& cam = a.edit.cam;
  const auto set = [&](std::function<void(CamStyle&)> f) {
    a.changes.set([f = std::move(f)](Edit& e) { f(e.cam); });
  };
  const auto field = [&](auto member) {
    return a.changes.field([member](auto& e) -> auto& { return e.cam.*member; });
  };
  const Recording* rec = a.context.recording;
  // Without a recording, or with one that has no webcam, the tab is just the empty-state card; the
  // code after it may rely on a camera being there.
  if (!rec || !rec->meta.webcam) {
    card(p, {}, [&] {
      empty_state_card(a.icons, 13, tr("No camera in this recording"),
                       tr("Pick a camera on the home screen before you record next time."), std::nullopt, p);
    });
    return;
  }
  const std::array<std::string_view, 4> names{tr("Bubble"), tr("Side by side"), tr("Camera only"),
                                              tr("Screen only")};
  // Runs parallel to `names`: an index clicked in either list of segments is looked up here.
  // ScreenOnly must stay last, as the Layout control offers the first three and leaves it to the
  // toggle above them.
  constexpr std::array<CamLayout, 4> layouts{CamLayout::Overlay, CamLayout::Split, CamLayout::CameraOnly,
                                             CamLayout::ScreenOnly};
  card(p, {}, [&] {
    bool shown = cam.layout != CamLayout::ScreenOnly;
    // Hiding the camera is stored as the ScreenOnly layout. That overwrites the layout in use, so
    // showing it again starts from Overlay even if it was Split before.
    if (toggle_row(tr("Show camera"), shown, p))
      set([shown](CamStyle& c) { c.layout = shown ? CamLayout::Overlay : CamLayout::ScreenOnly; });
    if (!shown) return;
    labelled(tr("Layout"), p, [&] {
      // Starts at 0 for the frame in which the toggle is switched on: `cam.layout` is still
      // ScreenOnly then and matches none of the three, while index 0 is the Overlay just asked
      // for.
      size_t selected = 0;
      for (size_t i = 0; i < 3; ++i)
        if (layouts[i] == cam.layout) {
          selected = i;
          break;
        }
      if (auto clicked = segmented(std::span(names.data(), 3), selected, std::nullopt, p);
          clicked && layouts[*clicked] != cam.layout)
        set([layout = layouts[*clicked]](CamStyle& c) { c.layout = layout; });
    });
    if (cam.layout == CamLayout::Overlay) {
      ImGui::BeginGroup();
      camera_position_shape(p, field(&CamStyle::shape), field(&CamStyle::corner));
      ImGui::EndGroup();
      // The size is named by thresholds instead of shown as a number: 0.2 is Small, 0.3 Medium and
      // 0.31 already Large.
      const std::string_view size_text = cam.size < 0.22f   ? tr("Small")
                                         : cam.size < 0.31f ? tr("Medium")
                                                            : tr("Large");
      slider_row(tr("Size"), field(&CamStyle::size), 0.12f, 0.45f, size_text, p);
    }
    toggle_row(tr("Mirror"), field(&CamStyle::mirror), p);
  });
  card(p, {}, [&] {
    // A local copy, so that the old and the new state can be compared below: `cam` keeps the old
    // one until the queued change is carried out.
    bool follow = cam.follow_face;
    toggle_row(tr("Follow my face"), follow, p);
    if (follow != cam.follow_face) set([follow](CamStyle& c) { c.follow_face = follow; });
    // Asks for the face search only in the frame where the toggle goes from off to on, and only if
    // the faces are not ready yet. Without the check of the old state, the action would be stored
    // again in each frame.
    if (!cam.follow_face && follow && !a.context.faces_ready)
      a.pending.store(EditorAction{EditorAction::FindFace{}});
    hint_text(tr("Keeps your face centered in the camera picture when you move."), p);
  });
  card(p, tr("Change the layout for a part"), [&] {
    if (!a.selection.is(SelectionKind::Clip)) {
      hint_text(tr("Select a clip piece, then pick a layout for just that part."), p);
      return;
    }
    std::vector<ClipSegment> own;
    if (!a.context.clips) own = clip_segments(a.edit, a.context.duration());
    const std::vector<ClipSegment>& clips = a.context.clips ? *a.context.clips : own;
    // The selection can point past the clips, for example after their number has shrunk. The card
    // then shows its title alone.
    if (a.selection.index >= clips.size()) return;
    const Span clip{clips[a.selection.index].start, clips[a.selection.index].end};
    // The layout of this part counts as set only when a stored range equals the clip's span
    // exactly. A range that merely overlaps the clip leaves `current` empty, and no segment is
    // marked.
    std::optional<CamLayout> current;
    for (const CamLayoutRange& r : cam.layouts)
      if (r.first == clip) {
        current = r.second;
        break;
      }
    size_t selected = names.size();
    for (size_t i = 0; i < layouts.size(); ++i)
      if (current && layouts[i] == *current) selected = i;
    if (auto clicked = wrapping_segments(names, selected, p))
      set([clip, layout = layouts[*clicked]](CamStyle& c) {
        // Ranges that overlap the clip are removed whole before the new one is added, so no two
        // ranges claim the same part of it. One from 0 to 4 s goes entirely when a clip from 2 to
        // 6 s gets its layout, including its first two seconds.
        std::erase_if(c.layouts, [&](const CamLayoutRange& r) { return r.first.overlaps(clip); });
        c.layouts.push_back({clip, layout});
      });
    // Offered when this clip has a range of its own, and removes just the ranges with that exact
    // span.
    if (current &&
        button_row(a.icons, {std::string(tr("Default")), 20, ButtonKind::Ghost}, std::nullopt, p).first)
      set([clip](CamStyle& c) {
        std::erase_if(c.layouts, [&](const CamLayoutRange& r) { return r.first == clip; });
      });
  });
}

// ---- Text -------------------------------------------------------------------------

Span new_text_span(int64_t playhead, int64_t duration) {
  // In a recording of 60 s, a playhead at 10 s gives 10 to 13 s and one at 58.5 s gives 58.5 to 60
  // s. At 59.8 s the minimum length wins over the end of the recording, and the text runs to 60.3
  // s.
  int64_t end = std::min(playhead + 3'000'000, duration);
  end = std::max(end, playhead + 500'000);
  return {std::min(playhead, end), std::max(playhead, end)};
}

// The starting words are translated when the text is added and stored in the edit, so a later
// change of the interface language leaves them alone. The Lower style is the one that also fills
// `sub`.
size_t add_text_item(Edit& edit, tavlio::TextStyle style, int64_t playhead, int64_t duration) {
  TextItem item;
  item.span = new_text_span(playhead, duration);
  item.style = style;
  switch (style) {
  case tavlio::TextStyle::Title:
    item.text = tr("Title");
    break;
  case tavlio::TextStyle::Lower:
    item.text = tr("Your name");
    item.sub = tr("What you do");
    break;
  case tavlio::TextStyle::Label:
    item.text = tr("Label");
    break;
  }
  item.pos = {0.5f, 0.2f};
  item.size = 1.0f;
  item.tone = TextTone::Light;
  item.pointer = true;
  edit.texts.push_back(std::move(item));
  return edit.texts.size() - 1;
}

namespace {
uint8_t text_icon(tavlio::TextStyle style) {
  return style == tavlio::TextStyle::Title ? 30 : style == tavlio::TextStyle::Lower ? 54 : 53;
}
} // namespace

void inspector_detail::text_tab(TabArgs& a) {
  const Palette& p = a.palette;
  card(p, {}, [&] {
    const float w = available_width();
    const ImVec2 origin = ImGui::GetCursorScreenPos();
    ImGui::Dummy({w, 58});
    // Three tiles and two gaps of 6: with w = 312 a tile is 100 wide, and they start at 0, 106 and
    // 212.
    const float tw = (w - 12) / 3;
    const std::array<std::string_view, 3> labels{tr("Title"), tr("Name tag"), tr("Label")};
    constexpr std::array<tavlio::TextStyle, 3> styles{tavlio::TextStyle::Title, tavlio::TextStyle::Lower,
                                                      tavlio::TextStyle::Label};
    for (size_t i = 0; i < 3; ++i) {
      const ImVec2 at = origin + ImVec2(float(i) * (tw + 6), 0);
      const ImRect rect(at, at + ImVec2(tw, 58));
      const Response r = tile("add-text", i, rect);
      ImDrawList* d = painter();
      d->AddRectFilled(rect.Min, rect.Max, to_imu32(r.hovered ? role::raised(p) : role::panel(p)), 9);
      d->AddRect(rect.Min, rect.Max, to_imu32(role::border(p)), 9, 0, 1);
      const ImVec2 c = rect.GetCenter();
      tavlio::gui::paint_icon(a.icons, d, text_icon(styles[i]), {c.x - 10, c.y - 19}, {c.x + 10, c.y + 1},
                      to_imu32(role::secondary_text(p)));
      paint_wrapped_centred(d, labels[i], {FontFamily::SansMedium, 11}, tw - 8, c.x, c.y + 9,
                            role::secondary_text(p));
      if (r.clicked) {
        // Style, playhead and duration are copied because the function runs after this tab is
        // drawn. The selection set next names an item that does not exist until then: the count
        // before the append is the index the new text will get.
        a.changes.set([style = styles[i], playhead = a.context.playhead, duration = a.context.duration()](
                          Edit& e) { add_text_item(e, style, playhead, duration); });
        // The new text comes last in the list.
        a.selection = Selection::of(SelectionKind::Text, a.edit.texts.size());
      }
    }
    hint_text(tr("Texts start at the playhead. Drag them on the timeline to change when they show."), p);
  });
  if (a.edit.texts.empty()) return;
  card(p, trf("In this video · {}", a.edit.texts.size()), [&] {
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {6, 0});
    ImGuiListClipper clipper;
    clipper.Begin(int(a.edit.texts.size()), 30);
    while (clipper.Step())
      for (int row = clipper.DisplayStart; row < clipper.DisplayEnd; ++row) {
        const TextItem& t = a.edit.texts[size_t(row)];
        // Unlike the Zoom tab's list, texts are shown in the order they are stored, so the row is
        // the index itself.
        const Selection me = Selection::of(SelectionKind::Text, size_t(row));
        if (item_list_row(a.icons, std::nullopt, text_icon(t.style), item_time_text(t.span.start), t.text,
                          a.selection == me, p)
                .clicked)
          list_click(a.selection, me, t.span.start, a.pending);
      }
    ImGui::PopStyleVar();
  });
}

// ---- Sound ------------------------------------------------------------------------

namespace {
bool any_track(const Recording& r, std::string_view prefix) {
  // A match is case-sensitive and at the start of the file name: with the prefix "mic", "mic.wav"
  // matches and "my-mic.wav" does not. No tracks at all gives false.
  return std::any_of(r.meta.audio.begin(), r.meta.audio.end(), [&](const AudioTrack& t) {
    return t.file.size() >= prefix.size() && std::string_view(t.file).substr(0, prefix.size()) == prefix;
  });
}
} // namespace

bool has_microphone(const Recording& recording) { return any_track(recording, "mic"); }
bool has_computer_sound(const Recording& recording) { return any_track(recording, "system"); }

void inspector_detail::sound_tab(TabArgs& a) {
  const Palette& p = a.palette;
  const Edit& e = a.edit;
  const Recording* rec = a.context.recording;
  if (!rec || rec->meta.audio.empty()) {
    card(p, {}, [&] {
      empty_state_card(a.icons, 11, tr("This recording has no sound."),
                       tr("Turn on the microphone or computer sound before you record."), std::nullopt, p);
    });
    return;
  }
  const bool mic = has_microphone(*rec);
  card(p, {}, [&] {
    if (mic)
      slider_row(tr("Microphone"), a.changes.field(&Edit::mic_gain), 0.0f, 2.0f, percent_text(e.mic_gain), p);
    if (has_computer_sound(*rec))
      slider_row(tr("Computer sound"), a.changes.field(&Edit::system_gain), 0.0f, 2.0f,
                 percent_text(e.system_gain), p);
  });
  // Noise removal and the cutting of pauses work on the voice, so neither card appears for a
  // recording with computer sound alone.
  if (!mic) return;
  card(p, {}, [&] {
    // The local copy shows the moment of switching on, while `e.denoise` still holds the old
    // value. The action is stored in that one frame, and only if the recording still needs the
    // work; switching off just changes the field.
    bool denoise = e.denoise;
    toggle_row(tr("Remove noise"), denoise, p);
    if (denoise != e.denoise) a.changes.set([denoise](Edit& e) { e.denoise = denoise; });
    if (!e.denoise && denoise && needs_denoise(*rec))
      a.pending.store(EditorAction{EditorAction::RemoveNoise{}});
    hint_text(tr("Takes out fans, hum and hiss from your microphone. Runs on this computer."), p);
  });
  card(p, tr("Pauses"), [&] {
    disabled_section(a.context.job_running, p, [&] {
      if (button_row(a.icons, {std::string(tr("Cut long silences")), 17, ButtonKind::Secondary}, std::nullopt,
                     p)
              .first)
        a.pending.store(EditorAction{EditorAction::CutSilences{}});
    });
    hint_text(tr("Pauses longer than 1 s in your voice become cut pieces you can bring back."), p);
  });
}

// ---- Privacy ----------------------------------------------------------------------

std::string minutes_seconds(int64_t us) {
  const int64_t t = std::max<int64_t>(us, 0);
  // Whole units by integer division: 125,900,000 µs gives "2:05", with the rest of the second
  // dropped. Minutes are not split into hours, so 3661 s reads "61:01".
  return fmt::format("{}:{:02}", t / 60'000'000, (t / 1'000'000) % 60);
}

void inspector_detail::privacy_tab(TabArgs& a) {
  const Palette& p = a.palette;
  const Edit& e = a.edit;
  // Counts the hidden areas that carry a `found` text. One or more replaces the search button by
  // the status of the check.
  const size_t found = size_t(std::count_if(e.redactions.begin(), e.redactions.end(),
                                            [](const Redaction& r) { return r.found.has_value(); }));
  card(p, {}, [&] {
    if (found > 0) {
      sensitive_check_status(a.icons, found, a.context.job_running, a.pending, p);
    } else {
      disabled_section(a.context.job_running, p, [&] {
        ButtonSpec spec;
        spec.width = ButtonWidth::fixed(INFINITY);
        spec.label = tr("Find sensitive info");
        spec.size = 0;
        spec.kind = ButtonKind::Accent;
        spec.icon = 19;
        if (button(a.icons, spec, p).clicked) a.pending.store(EditorAction{EditorAction::FindSensitive{}});
      });
    }
    hint_text(tr("Reads the screen text and hides keys, tokens, passwords, e-mails, phone and card numbers "
                 "wherever "
                 "they appear."),
              p);
  });
  if (!e.redactions.empty()) {
    card(p, trf("Hidden · {}", e.redactions.size()), [&] {
      // The row to show again is noted here and acted on after the loop, so the selection does not
      // change while the remaining rows are still being painted.
      std::optional<size_t> show_again;
      ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {6, 0});
      ImGuiListClipper clipper;
      clipper.Begin(int(e.redactions.size()), 40);
      while (clipper.Step())
        for (int row = clipper.DisplayStart; row < clipper.DisplayEnd; ++row) {
          const size_t i = size_t(row);
          const Redaction& r = e.redactions[i];
          const float w = available_width();
          const ImVec2 at = ImGui::GetCursorScreenPos();
          const ImRect rect(at, at + ImVec2(w, 40));
          // Gives the id "row" a scope of its own per line; without it all rows would share one id
          // and react together.
          ImGui::PushID(row);
          // The button first, so that the row's own click does not take its press.
          const ImVec2 bc(rect.Max.x - 16, rect.GetCenter().y);
          // A square of 24 whose centre lies 16 from the right edge, so it covers the part from 28
          // to 4 points before that edge.
          const ImRect brect(bc - ImVec2(12, 12), bc + ImVec2(12, 12));
          const Response b = tile("show-again", i, brect);
          // Puts the cursor back to the row's corner, so that the row takes up exactly its 40
          // points from there, whatever the button did to the layout. The clipper counts on that
          // height.
          ImGui::SetCursorScreenPos(at);
          const ImGuiID row_id = ImGui::GetID("row");
          ImGui::ItemSize(rect.GetSize());
          bool hovered = false, held = false;
          // The order of the tests matters. ItemAdd runs first so that the row is registered in
          // any case; ButtonBehavior is skipped while the button is hovered, so a press there is
          // not a click on the row. `hovered` then stays false, which is why the background below
          // also looks at `b.hovered`.
          const bool clicked = ImGui::ItemAdd(rect, row_id) && !b.hovered &&
                               ImGui::ButtonBehavior(rect, row_id, &hovered, &held);
          ImGui::PopID();
          const Selection me = Selection::of(SelectionKind::Hidden, i);
          ImDrawList* d = painter();
          if (a.selection == me)
            d->AddRectFilled(rect.Min, rect.Max, to_imu32(role::accent_soft(p)), 7);
          else if (hovered || b.hovered)
            d->AddRectFilled(rect.Min, rect.Max, to_imu32(role::raised(p)), 7);
          const float cy = rect.GetCenter().y;
          tavlio::gui::paint_icon(a.icons, d, r.found ? 44 : 48, {rect.Min.x + 8, cy - 7}, {rect.Min.x + 22, cy + 7},
                          to_imu32(role::secondary_text(p)));
          // The text starts 30 from the left and leaves 32 for the button: a row of 280 gives it
          // 218. The lower limit keeps the width positive in a very narrow panel.
          const float text_w = std::max(1.0f, w - 30 - 32);
          const Galley first = layout_text(r.found ? std::string_view(*r.found) : tr("Area"),
                                           {FontFamily::SansMedium, 12}, text_w);
          // The first text ends 1 above the row's middle and the second starts 1 below it, so the
          // pair stays centred around a gap of 2.
          paint_galley(d, first, {rect.Min.x + 30, cy - 1 - first.extent.y}, role::text(p));
          const Galley second =
              layout_text(fmt::format("{} – {}", minutes_seconds(r.span.start), minutes_seconds(r.span.end)),
                          {FontFamily::Proportional, 11.5f}, text_w);
          paint_galley(d, second, {rect.Min.x + 30, cy + 1}, role::muted_text(p));
          if (b.hovered) {
            d->AddRectFilled(brect.Min, brect.Max, to_imu32(role::hover(p)), 6);
            tooltip(b, tr("Show this again"), std::nullopt, p);
          }
          tavlio::gui::paint_icon(a.icons, d, 34, bc - ImVec2(7, 7), bc + ImVec2(7, 7),
                          to_imu32(role::secondary_text(p)));
          if (b.clicked)
            show_again = i;
          else if (clicked)
            list_click(a.selection, me, r.span.start, a.pending);
        }
      ImGui::PopStyleVar();
      // DeleteSelected names no item and works on the selection, so the selection must point to
      // this area before the action is stored.
      if (show_again) {
        a.selection = Selection::of(SelectionKind::Hidden, *show_again);
        a.pending.store(EditorAction{EditorAction::DeleteSelected{}});
      }
    });
  }
  card(p, {}, [&] {
    if (button_row(a.icons, {std::string(tr("Hide an area…")), 48, ButtonKind::Secondary}, std::nullopt, p)
            .first)
      a.pending.store(EditorAction{EditorAction::HideArea{}});
    hint_text(tr("Draw a box on the video. It stays hidden for as long as its bar on the timeline."), p);
  });
}

} // namespace tavlio::gui
