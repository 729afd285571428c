/*
 * Draws the inspector: first a panel for the selected item, then the title and the content of the
 * open tab. Panels read the current Edit and pass alterations through EditChanges, whose recorded
 * functions take() joins into one. One-off requests such as seeking or deleting go into a
 * PendingAction, and show_inspector hands its content back to the caller. A selection is a kind
 * and an index, looked up anew each frame, so one that points past its list draws no item panel.
 */
#include "gui/inspector/inspector.h"

#include "gui/inspector/inspector_parts.h"
#include "gui/inspector/rows.h"
#include "i18n/i18n.h"

#include <fmt/format.h>
#include <imgui_stdlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <tuple>

namespace tavlio::gui {

namespace inspector_detail {

void card(const Palette& p, std::string_view title, const std::function<void()>& body) {
  const ImRect r = framed({16, 16, 14, 14}, std::nullopt, std::nullopt, 0, 10, [&] {
    if (!title.empty()) {
      const Galley g = layout_text(upper_case(title), {FontFamily::SansSemibold, 11});
      const ImVec2 at = ImGui::GetCursorScreenPos();
      ImGui::Dummy(g.extent);
      paint_galley(ImGui::GetWindowDrawList(), g, at, role::muted_text(p));
    }
    body();
  });
  // Drawn after the body, since the card's height is known only then; the half pixel puts the line
  // of width 1 onto the card's last row of pixels.
  ImGui::GetWindowDrawList()->AddLine({r.Min.x, r.Max.y - 0.5f}, {r.Max.x, r.Max.y - 0.5f},
                                      to_imu32(role::border(p)), 1);
}

void labelled(std::string_view label, const Palette& p, const std::function<void()>& control) {
  ImGui::BeginGroup();
  // The gap of 6 also holds between items that the control draws, because the style is popped only
  // after it; the horizontal spacing is passed through unchanged.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {ImGui::GetStyle().ItemSpacing.x, 6});
  const Galley g =
      layout_text(label, {FontFamily::Proportional, 12}, std::max(1.0f, ImGui::GetContentRegionAvail().x));
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy(g.extent);
  paint_galley(ImGui::GetWindowDrawList(), g, at, role::text(p));
  control();
  ImGui::PopStyleVar();
  ImGui::EndGroup();
}

void disabled_section(bool disabled, const Palette& p, const std::function<void()>& body) {
  ImGui::BeginDisabled(disabled);
  ImGui::BeginGroup();
  body();
  ImGui::EndGroup();
  ImGui::EndDisabled();
  if (disabled) {
    // The kit paints with the palette's own colours, so the fading is a veil
    // of the panel colour over the section.
    ImVec4 veil = to_imvec4(role::panel(p));
    // The veil has to be painted after the body to lie over it, and the group's rectangle tells
    // how far it reaches, with 2 more on each side.
    veil.w = 0.55f;
    ImGui::GetWindowDrawList()->AddRectFilled(ImGui::GetItemRectMin() - ImVec2(2, 2),
                                              ImGui::GetItemRectMax() + ImVec2(2, 2),
                                              ImGui::ColorConvertFloat4ToU32(veil));
  }
}

namespace {
// Covers ASCII, Latin-1, Latin Extended-A, basic Greek and Cyrillic by ranges, without a locale. A
// code point outside them comes back unchanged, which upper_case uses as the sign that there is
// nothing to convert.
unsigned upper_of(unsigned c) {
  if (c >= 'a' && c <= 'z') return c - 32;
  if (c < 0x80) return c;
  // Upper and lower case lie 32 apart here, 0xE9 giving 0xC9; 0xF7 is the division sign and has no
  // case.
  if ((c >= 0xE0 && c <= 0xFE && c != 0xF7)) return c - 32;
  if (c == 0xFF) return 0x178;
  // Pairs of neighbours with the capital on the even code: 0x101 gives 0x100, and 0x100 stays.
  if ((c >= 0x100 && c <= 0x137) || (c >= 0x14A && c <= 0x177)) return (c & 1) ? c - 1 : c;
  // Here the capital is the odd one of the pair, so 0x13A gives 0x139.
  if ((c >= 0x139 && c <= 0x148) || (c >= 0x179 && c <= 0x17E)) return (c & 1) ? c : c - 1;
  // The final sigma 0x3C2 would land on the unassigned 0x3A2, so it takes the common capital sigma
  // 0x3A3.
  if (c >= 0x3B1 && c <= 0x3C9) return c == 0x3C2 ? 0x3A3 : c - 32;
  if (c >= 0x430 && c <= 0x44F) return c - 32;
  // This second Cyrillic range is 80 away from its capitals: 0x451 gives 0x401.
  if (c >= 0x450 && c <= 0x45F) return c - 80;
  return c;
}
} // namespace

std::string upper_case(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const char* s = text.data();
  const char* end = s + text.size();
  while (s < end) {
    unsigned int c = 0;
    const int n = ImTextCharFromUtf8(&c, s, end);
    if (n <= 0) break;
    // The sharp s becomes two letters, "Straße" giving "STRASSE", so the result can have more
    // characters than the input.
    if (c == 0xDF) {
      out += "SS";
    } else if (c < 0x80) {
      out += char(upper_of(c));
    } else if (upper_of(c) == c) {
      out.append(s, size_t(n));
    } else {
      char buf[5];
      out += ImTextCharToUtf8(buf, upper_of(c));
    }
    s += n;
  }
  return out;
}

std::string percent_text(float value) { return fmt::format("{:.0f}%", value * 100); }
std::string times_text(float value) { return fmt::format("{:.1f}×", value); }

// Makes a rectangle of the caller's choice clickable without painting it or moving the layout
// cursor, so the caller has to draw it and reserve its space.
Response tile(const char* name, size_t index, const ImRect& rect) {
  Response r;
  ImGui::PushID(name);
  // Name and index together form the id, so two lists can both count from zero.
  r.id = ImGui::GetCurrentWindow()->GetID(int(index));
  ImGui::PopID();
  r.rect = rect;
  // ItemAdd returns false for a clipped rectangle; the response then carries the id and the
  // rectangle, and no click is looked for.
  if (!ImGui::ItemAdd(rect, r.id)) return r;
  r.clicked = ImGui::ButtonBehavior(rect, r.id, &r.hovered, &r.pressed);
  return r;
}

void list_click(Selection& selection, Selection item, int64_t start, PendingAction& pending) {
  selection = item;
  pending.store(EditorAction{EditorAction::Seek{start}});
}

} // namespace inspector_detail

using namespace inspector_detail;

// ---- Item panels ------------------------------------------------------------------

namespace {
void header(const PanelHead& head, std::string_view title, const Palette& p) {
  panel_header(head.color, title, head.start, head.end, p);
}
} // namespace

void zoom_panel(size_t index, EditChanges& changes, uint32_t picture_width, uint32_t picture_height,
                const PanelHead& head, PendingAction& pending, IconCache& icons, const Palette& p) {
  const Zoom& zoom = changes.edit.zooms[index];
  // A zoom changed by hand is no longer an automatic one.
  const auto change = [&](std::function<void(Zoom&)> f) {
    // The change is recorded to run later, so it captures the index and owns the function instead
    // of referring to the zoom or to anything on the stack.
    changes.set([index, f = std::move(f)](Edit& e) {
      f(e.zooms[index]);
      e.zooms[index].automatic = false;
    });
  };
  header(head, tr("Selected zoom"), p);
  // The slider works on a copy, and only a real difference is recorded. Recording every frame
  // would turn each automatic zoom that is merely selected into a manual one.
  float scale = zoom.scale;
  slider_row(tr("Amount"), scale, 1.1f, 5.0f, times_text(zoom.scale), p);
  if (scale != zoom.scale) change([scale](Zoom& z) { z.scale = scale; });
  const std::array<std::string_view, 2> modes{tr("Follow cursor"), tr("Fixed point")};
  if (auto clicked = segmented(modes, zoom.focus ? 1 : 0, std::nullopt, p)) {
    if (*clicked == 0) {
      if (zoom.focus) change([](Zoom& z) { z.focus.reset(); });
    } else {
      // A fixed zoom starts at the centre, (960, 540) for a 1920 by 1080 picture, and a request to
      // aim it follows. Clicking "Fixed point" again moves an aimed zoom back to the centre.
      const Point centre{float(picture_width) * 0.5f, float(picture_height) * 0.5f};
      if (zoom.focus != centre) change([centre](Zoom& z) { z.focus = centre; });
      pending.store(EditorAction{EditorAction::AimZoom{}});
    }
  }
  const auto [pick, del] = button_row(icons, {std::string(tr("Pick point")), 28, ButtonKind::Secondary},
                                      RowButton{std::string(tr("Delete")), 4, ButtonKind::Ghost}, p);
  if (pick) pending.store(EditorAction{EditorAction::AimZoom{}});
  if (del) pending.store(EditorAction{EditorAction::DeleteSelected{}});
}

void caption_panel(size_t index, EditChanges& changes, const PanelHead& head, PendingAction& pending,
                   IconCache& icons, const Palette& p) {
  header(head, tr("Selected caption"), p);
  ImGui::PushFont(font({FontFamily::Proportional, 12.5f}));
  ImGui::PushStyleColor(ImGuiCol_FrameBg, to_imvec4(role::raised(p)));
  ImGui::PushStyleColor(ImGuiCol_Text, to_imvec4(role::text(p)));
  const float rows = 2;
  const float height = ImGui::GetTextLineHeight() * rows + ImGui::GetStyle().FramePadding.y * 2;
  // The field is fetched inside the call itself, so whatever changes.field returns lives until the
  // widget has finished with the string.
  ImGui::InputTextMultiline(
      "##caption-text",
      &static_cast<std::string&>(changes.field([index](auto& e) -> auto& { return e.captions[index].text; })),
      {ImGui::GetContentRegionAvail().x, height});
  ImGui::PopStyleColor(2);
  ImGui::PopFont();
  if (button_row(icons, {std::string(tr("Delete caption")), 4, ButtonKind::Ghost}, std::nullopt, p).first)
    pending.store(EditorAction{EditorAction::DeleteSelected{}});
}

void text_panel(size_t index, EditChanges& changes, const PanelHead& head, PendingAction& pending,
                IconCache& icons, const Palette& p) {
  const TextItem& item = changes.edit.texts[index];
  const std::string_view title = item.style == tavlio::TextStyle::Title   ? tr("Selected title")
                                 : item.style == tavlio::TextStyle::Lower ? tr("Selected name tag")
                                                                          : tr("Selected label");
  header(head, title, p);
  ImGui::PushID("text-panel");
  labelled(tr("Text"), p, [&] {
    text_field(changes.field([index](auto& e) -> auto& { return e.texts[index].text; }), tr("Text"), INFINITY,
               p);
  });
  if (item.style != tavlio::TextStyle::Label)
    labelled(tr("Second line"), p, [&] {
      text_field(changes.field([index](auto& e) -> auto& { return e.texts[index].sub; }), tr("Optional"),
                 INFINITY, p);
    });
  ImGui::PopID();
  slider_row(tr("Size"), changes.field([index](auto& e) -> auto& { return e.texts[index].size; }), 0.5f, 2.5f,
             times_text(item.size), p);
  labelled(tr("Style"), p, [&] {
    // The segment number is cast to TextTone, so the labels have to keep the enumerator order.
    // Clicking the current tone records nothing.
    const std::array<std::string_view, 3> tones{tr("Light"), tr("Dark"), tr("Color")};
    if (auto clicked = segmented(tones, size_t(item.tone), std::nullopt, p);
        clicked && TextTone(*clicked) != item.tone)
      changes.set([index, tone = TextTone(*clicked)](Edit& e) { e.texts[index].tone = tone; });
  });
  if (item.style == tavlio::TextStyle::Label) {
    toggle_row(tr("Pointer line"),
               changes.field([index](auto& e) -> auto& { return e.texts[index].pointer; }), p);
    const RowButton place_button{std::string(tr("Place it on the preview")), 28, ButtonKind::Secondary};
    const RowButton delete_button{std::string(tr("Delete")), 4, ButtonKind::Ghost};
    // Side by side when the longer label fits half the row, else one above the other.
    ButtonSpec widest;
    widest.label = place_button.label;
    widest.icon = place_button.icon;
    widest.size = 0;
    // Each button gets half of what the gap of 6 leaves: with 306 available, a button up to 150
    // wide still fits beside the other.
    const bool side_by_side = button_width(widest) <= (ImGui::GetContentRegionAvail().x - 6) / 2;
    bool place = false, del = false;
    if (side_by_side) {
      std::tie(place, del) = button_row(icons, place_button, delete_button, p);
    } else {
      place = button_row(icons, place_button, std::nullopt, p).first;
      del = button_row(icons, delete_button, std::nullopt, p).first;
    }
    if (place) pending.store(EditorAction{EditorAction::PlaceText{index}});
    if (del) pending.store(EditorAction{EditorAction::DeleteSelected{}});
  } else if (button_row(icons, {std::string(tr("Delete")), 4, ButtonKind::Ghost}, std::nullopt, p).first) {
    pending.store(EditorAction{EditorAction::DeleteSelected{}});
  }
}

void highlight_panel(EditChanges& changes, const PanelHead& head, PendingAction& pending, IconCache& icons,
                     const Palette& p) {
  header(head, tr("Selected highlight"), p);
  // The dimming is a value of the whole Edit, not of one highlight, so the slider affects all of
  // them and the panel needs no index.
  slider_row(tr("Dim the rest"), changes.field(&Edit::highlight_dim), 0.1f, 0.9f,
             percent_text(changes.edit.highlight_dim), p);
  if (button_row(icons, {std::string(tr("Delete")), 4, ButtonKind::Ghost}, std::nullopt, p).first)
    pending.store(EditorAction{EditorAction::DeleteSelected{}});
}

void hidden_area_panel(size_t index, EditChanges& changes, const PanelHead& head, PendingAction& pending,
                       IconCache& icons, const Palette& p) {
  const Redaction& area = changes.edit.redactions[index];
  header(head, tr("Selected hidden area"), p);
  if (area.found) hint_text(trf("Found: {}", tr(*area.found)), p);
  labelled(tr("Hide with"), p, [&] {
    const std::array<std::string_view, 2> kinds{tr("Pixels"), tr("Solid")};
    if (auto clicked = segmented(kinds, area.kind == RedactionKind::Mosaic ? 0 : 1, std::nullopt, p)) {
      const RedactionKind kind = *clicked == 0 ? RedactionKind::Mosaic : RedactionKind::Black;
      if (kind != area.kind) changes.set([index, kind](Edit& e) { e.redactions[index].kind = kind; });
    }
  });
  if (button_row(icons, {std::string(tr("Show this area")), 34, ButtonKind::Ghost}, std::nullopt, p).first)
    pending.store(EditorAction{EditorAction::DeleteSelected{}});
}

std::optional<size_t> clip_speed_segment(const ClipSegment& clip) {
  // Normal counts as 1× whatever speed the clip holds; a cut clip has no segment.
  if (clip.state == ClipState::Normal) return 0;
  if (clip.state != ClipState::Speed) return std::nullopt;
  constexpr std::array<float, 4> factors{1.0f, 1.5f, 2.0f, 4.0f};
  // The tolerance absorbs small deviations: 1.505 still selects 1.5×, while 3.0 matches none and
  // gives an empty result.
  for (size_t i = 0; i < factors.size(); ++i)
    if (std::abs(clip.speed - factors[i]) <= 0.01f) return i;
  return std::nullopt;
}

void clip_panel(const ClipSegment& clip, EditChanges& changes, bool has_next, const PanelHead& head,
                PendingAction& pending, IconCache& icons, const Palette& p) {
  // The change names the clip by its time range, because clips are derived from the Edit by
  // clip_segments and have no stored entry to index; the times are copied since the function runs
  // later.
  const auto set_state = [&](ClipState state, float speed = 1.0f) {
    changes.set(
        [a = clip.start, b = clip.end, state, speed](Edit& e) { set_range_state(e, a, b, state, speed); });
  };
  header(head, tr("Selected clip"), p);
  const std::optional<RowButton> join =
      has_next ? std::optional<RowButton>(RowButton{std::string(tr("Join with next")), 39, ButtonKind::Ghost})
               : std::nullopt;
  if (clip.state == ClipState::Cut) {
    const auto [back, joined] =
        button_row(icons, {std::string(tr("Bring back")), 20, ButtonKind::Secondary}, join, p);
    if (back) set_state(ClipState::Normal);
    if (joined) pending.store(EditorAction{EditorAction::JoinWithNext{}});
    return;
  }
  labelled(tr("Speed"), p, [&] {
    const std::array<std::string_view, 4> speeds{"1×", "1.5×", "2×", "4×"};
    const std::optional<size_t> selected = clip_speed_segment(clip);
    // For a speed outside the list the number 4 is passed, one past the last segment, so none is
    // marked.
    if (auto clicked = segmented(speeds, selected.value_or(speeds.size()), std::nullopt, p)) {
      // Has to match the labels above and the table in clip_speed_segment, or a click would set
      // one speed and mark another.
      constexpr std::array<float, 4> factors{1.0f, 1.5f, 2.0f, 4.0f};
      if (*clicked == 0)
        set_state(ClipState::Normal);
      else if (*clicked < factors.size())
        set_state(ClipState::Speed, factors[*clicked]);
    }
  });
  if (clip.state == ClipState::Speed) hint_text(tr("Sped-up parts play without sound."), p);
  const auto [cut, joined] =
      button_row(icons, {std::string(tr("Cut this part")), 17, ButtonKind::Secondary}, join, p);
  if (cut) set_state(ClipState::Cut);
  if (joined) pending.store(EditorAction{EditorAction::JoinWithNext{}});
}

// ---- The inspector ------------------------------------------------------------------

namespace {

template <typename T> const T* item_at(const std::vector<T>& list, size_t i) {
  return i < list.size() ? &list[i] : nullptr;
}

void selected_item_panel(IconCache& icons, EditChanges& changes, const Selection& selection,
                         const InspectorContext& c, PendingAction& pending) {
  const Edit& edit = changes.edit;
  const Palette& p = *c.palette;
  const int64_t duration = c.duration();
  const auto panel = [&](const std::function<void()>& body) { item_panel(p, body); };
  const size_t i = selection.index;
  switch (selection.kind) {
  case SelectionKind::None:
    return;
  case SelectionKind::Clip: {
    std::vector<ClipSegment> own;
    // Clips handed in by the context are reused; otherwise they're computed into a local list that
    // outlives the reference bound to it.
    if (!c.clips) own = clip_segments(edit, duration);
    const std::vector<ClipSegment>& clips = c.clips ? *c.clips : own;
    if (i >= clips.size()) return;
    const ClipSegment clip = clips[i];
    const Rgba color = clip.state == ClipState::Speed ? role::speed(p) : role::clip_outline(p);
    panel([&] {
      clip_panel(clip, changes, i + 1 < clips.size(), {color, clip.start, clip.end}, pending, icons, p);
    });
    return;
  }
  case SelectionKind::Zoom: {
    const Zoom* z = item_at(edit.zooms, i);
    if (!z) return;
    const uint32_t w = c.recording ? c.recording->meta.width : 0,
                   h = c.recording ? c.recording->meta.height : 0;
    panel([&] {
      zoom_panel(i, changes, w, h, {role::zoom(p), z->span.start, z->span.end}, pending, icons, p);
    });
    // A span stored reversed or past the recording comes out ordered and inside it.
    const int64_t a = std::clamp<int64_t>(z->span.start, 0, std::max<int64_t>(duration, 0));
    // With a duration of 10000, a span from 12000 to 3000 is clamped to 10000 and 3000 and then
    // ordered to 3000..10000. The inner max keeps the upper limit from falling below 0, which
    // std::clamp doesn't allow.
    const int64_t b = std::clamp<int64_t>(z->span.end, 0, std::max<int64_t>(duration, 0));
    const Span inside{std::min(a, b), std::max(a, b)};
    // Recorded only on a difference, so a proper span causes no change per frame. It bypasses the
    // helper in zoom_panel, so an automatic zoom stays automatic.
    if (!(inside == z->span)) changes.set([i, inside](Edit& e) { e.zooms[i].span = inside; });
    return;
  }
  case SelectionKind::Caption: {
    const Caption* cap = item_at(edit.captions, i);
    if (!cap) return;
    panel([&] {
      caption_panel(i, changes, {role::caption(p), cap->span.start, cap->span.end}, pending, icons, p);
    });
    return;
  }
  case SelectionKind::Hidden: {
    const Redaction* r = item_at(edit.redactions, i);
    if (!r) return;
    panel([&] {
      hidden_area_panel(i, changes, {role::hidden(p), r->span.start, r->span.end}, pending, icons, p);
    });
    return;
  }
  case SelectionKind::Text: {
    const TextItem* t = item_at(edit.texts, i);
    if (!t) return;
    panel([&] {
      text_panel(i, changes, {role::text_item(p), t->span.start, t->span.end}, pending, icons, p);
    });
    return;
  }
  case SelectionKind::Highlight: {
    const Highlight* h = item_at(edit.highlights, i);
    if (!h) return;
    panel([&] {
      highlight_panel(changes, {role::highlight(p), h->span.start, h->span.end}, pending, icons, p);
    });
    return;
  }
  }
}

} // namespace

std::function<void(Edit&)> EditChanges::take() {
  // An empty std::function stands for no change; callers have to test it, since calling it throws.
  if (changes_.empty()) return {};
  if (changes_.size() == 1) return std::move(changes_.front());
  // The recorded changes run in the order they were made, so a later one to the same field wins.
  // Moving the list into the closure makes the result independent of this object.
  return [changes = std::exchange(changes_, {})](Edit& e) {
    for (const auto& change : changes)
      change(e);
  };
}

std::optional<EditorAction> show_inspector(IconCache& icons, InspectorTab tab, WordSelection& word_selection,
                                           EditChanges& changes, Selection& selection,
                                           const InspectorContext& context) {
  const Palette& p = *context.palette;
  PendingAction pending;
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {6, 0});
  ImGui::PushID("inspector");
  selected_item_panel(icons, changes, selection, context, pending);
  framed({16, 16, 14, 2}, std::nullopt, std::nullopt, 0, 0, [&] {
    const Galley title = layout_text(inspector_tab_title(tab), {FontFamily::SansSemibold, 15},
                                     std::max(1.0f, ImGui::GetContentRegionAvail().x));
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::Dummy(title.extent);
    paint_galley(ImGui::GetWindowDrawList(), title, at, role::text(p));
  });
  TabArgs args{icons, changes.edit, changes, selection, word_selection, context, pending, p};
  // Keeps widgets with the same label in different tabs from sharing an id and with it their
  // state.
  ImGui::PushID(int(tab));
  switch (tab) {
  case InspectorTab::Background:
    background_tab(args);
    break;
  case InspectorTab::Cursor:
    cursor_tab(args);
    break;
  case InspectorTab::Zoom:
    zoom_tab(args);
    break;
  case InspectorTab::Camera:
    camera_tab(args);
    break;
  case InspectorTab::Transcript:
    transcript_tab(args);
    break;
  case InspectorTab::Text:
    text_tab(args);
    break;
  case InspectorTab::Captions:
    captions_tab(args);
    break;
  case InspectorTab::Sound:
    sound_tab(args);
    break;
  case InspectorTab::Privacy:
    privacy_tab(args);
    break;
  }
  ImGui::PopID();
  ImGui::PopID();
  ImGui::PopStyleVar();
  // The slot is a member, so it wouldn't be moved implicitly; it's empty when nothing was
  // requested.
  return std::move(pending.slot);
}

} // namespace tavlio::gui
