#include "gui/kit/kit.h"

#include <algorithm>
#include <cmath>
#include <imgui_stdlib.h>

namespace tavlio::gui {

ImGuiID next_counted_id(const char* kind, int salt) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  ImGuiStorage& storage = window->StateStorage;
  const ImGuiID frame_key = ImHashStr(kind), count_key = ImHashStr("##count", 0, frame_key);
  const int frame = ImGui::GetFrameCount();
  if (storage.GetInt(frame_key, -1) != frame) {
    storage.SetInt(frame_key, frame);
    storage.SetInt(count_key, 0);
  }
  const int n = storage.GetInt(count_key, 0);
  storage.SetInt(count_key, n + 1);
  return window->GetID(n + salt);
}

namespace {

constexpr Rgba kWhite{255, 255, 255, 255};
constexpr std::string_view kEllipsis = "…";

// The kit's automatic identity for the next widget of the window.
ImGuiID next_id() { return next_counted_id("##kit", 0x4b697400); }

enum class Sense : uint8_t { Hover, Click, Drag };

bool keyboard_focus(ImGuiID id) {
  ImGuiContext& g = *GImGui;
  return id != 0 && g.NavId == id && g.NavWindow == ImGui::GetCurrentWindow() && !g.NavDisableHighlight &&
         g.IO.NavVisible;
}

// Tab and Shift+Tab: 1.86 tabs through text fields only, so the kit keeps
// its own order of the focusable widgets of each top-level window (children
// included), in drawing order, and moves the focus along it. The state
// lives in the top-level window's storage: this frame's widgets so far, and
// the first and last of the frame before (for going round).
struct TabKeys {
  ImGuiID frame, prev, prev_window, take, done, first, first_window, last, last_window, nav_seen,
      nav_seen_before;
};
const TabKeys& tab_keys() {
  static const TabKeys k{
      ImHashStr("##tab-frame"),        ImHashStr("##tab-prev"),           ImHashStr("##tab-prev-window"),
      ImHashStr("##tab-take"),         ImHashStr("##tab-done"),           ImHashStr("##tab-first"),
      ImHashStr("##tab-first-window"), ImHashStr("##tab-last"),           ImHashStr("##tab-last-window"),
      ImHashStr("##tab-nav-seen"),     ImHashStr("##tab-nav-seen-before")};
  return k;
}

void move_focus(ImGuiID id, ImGuiWindow* window) {
  ImGuiContext& g = *GImGui;
  // A text field that has the keyboard lets go of it.
  if (g.ActiveId != 0 && g.ActiveId == g.InputTextState.ID) ImGui::ClearActiveID();
  ImGui::FocusWindow(window);
  ImGui::SetFocusID(id, window);
  g.NavDisableHighlight = false;
  g.NavDisableMouseHover = true;
  g.IO.NavVisible = true;
  // A text field reached this way takes the keyboard when it is drawn next.
  window->RootWindow->StateStorage.SetInt(ImHashStr("##tab-activate"), int(id));
}

// Whether Tab or Shift+Tab moved the focus to the text field `id`; asks once.
bool tabbed_to(ImGuiID id) {
  ImGuiStorage& s = ImGui::GetCurrentWindow()->RootWindow->StateStorage;
  const ImGuiID key = ImHashStr("##tab-activate");
  if (ImGuiID(s.GetInt(key, 0)) != id) return false;
  s.SetInt(key, 0);
  return true;
}

} // namespace

bool tab_stop(ImGuiID id, const ImRect& rect) {
  ImGuiContext& g = *GImGui;
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  ImGuiStorage& s = window->RootWindow->StateStorage;
  const TabKeys& k = tab_keys();
  const int frame = ImGui::GetFrameCount();
  const bool rollover = s.GetInt(k.frame, -1) != frame;
  if (rollover) {
    // The previous frame's order ends here.
    s.SetInt(k.last, s.GetInt(k.prev, 0));
    s.SetVoidPtr(k.last_window, s.GetVoidPtr(k.prev_window));
    s.SetBool(k.nav_seen_before, s.GetBool(k.nav_seen));
    s.SetInt(k.frame, frame);
    s.SetInt(k.prev, 0);
    s.SetBool(k.take, false);
    s.SetBool(k.done, false);
    s.SetBool(k.nav_seen, false);
  }
  const ImGuiID nav = g.NavId;
  const ImGuiID last = ImGuiID(s.GetInt(k.last, 0));
  const ImGuiID first_before = ImGuiID(s.GetInt(k.first, 0));
  auto* last_window = static_cast<ImGuiWindow*>(s.GetVoidPtr(k.last_window));
  const bool ours = g.NavWindow && g.NavWindow->RootWindow == window->RootWindow;
  const bool tab = ours && !g.IO.KeyCtrl && ImGui::IsKeyPressedMap(ImGuiKey_Tab, true);
  const bool back = g.IO.KeyShift;
  bool take = false;
  if (tab && !s.GetBool(k.done)) {
    // Without a ring shown nothing has the focus yet, whatever the toolkit keeps.
    const bool known = s.GetBool(k.nav_seen_before) && !g.NavDisableHighlight;
    if (rollover) {
      if (!back && (!known || nav == last || nav == 0)) {
        take = true;
      } else if (back && (!known || nav == first_before || nav == 0) && last && last_window) {
        move_focus(last, last_window);
        s.SetBool(k.done, true);
      }
    }
    if (!s.GetBool(k.done) && !take) {
      if (!back && s.GetBool(k.take)) {
        take = true;
      } else if (id == nav) {
        if (!back) {
          s.SetBool(k.take, true);
        } else if (const ImGuiID prev = ImGuiID(s.GetInt(k.prev, 0)); prev) {
          move_focus(prev, static_cast<ImGuiWindow*>(s.GetVoidPtr(k.prev_window)));
          s.SetBool(k.done, true);
        }
      }
    }
  }
  if (take) {
    move_focus(id, window);
    ImGui::ScrollToBringRectIntoView(window, rect);
    s.SetBool(k.done, true);
    s.SetBool(k.take, false);
  }
  if (rollover) {
    s.SetInt(k.first, int(id));
    s.SetVoidPtr(k.first_window, window);
  }
  if (id == g.NavId) s.SetBool(k.nav_seen, true);
  s.SetInt(k.prev, int(id));
  s.SetVoidPtr(k.prev_window, window);
  return take;
}

namespace {

// Interaction with an already reserved rectangle.
Response interact(const ImRect& bb, ImGuiID id, Sense sense, bool enabled) {
  Response r;
  r.rect = bb;
  const bool active = enabled && sense != Sense::Hover;
  r.id = active ? id : 0;
  if (!active) ImGui::PushItemFlag(ImGuiItemFlags_Disabled | ImGuiItemFlags_NoNav, true);
  if (active && !(GImGui->CurrentItemFlags & ImGuiItemFlags_Disabled)) tab_stop(id, bb);
  const bool shown = ImGui::ItemAdd(bb, r.id);
  if (active && shown) {
    r.clicked = ImGui::ButtonBehavior(bb, id, &r.hovered, &r.pressed);
    r.focus = keyboard_focus(id);
  } else if (!active) {
    r.hovered = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled);
  }
  if (!active) ImGui::PopItemFlag();
  return r;
}

// Reserves width x height at the cursor and senses it.
Response reserve(ImVec2 size, Sense sense, bool enabled = true) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const ImGuiID id = next_id();
  const ImRect bb(window->DC.CursorPos, window->DC.CursorPos + size);
  ImGui::ItemSize(size);
  return interact(bb, id, sense, enabled);
}

bool visible(const ImRect& bb) { return ImGui::GetCurrentWindow()->ClipRect.Overlaps(bb); }

ImDrawList* painter() { return ImGui::GetWindowDrawList(); }

float available_width() { return std::max(0.0f, ImGui::GetContentRegionAvail().x); }

float resolve_width(float width) { return std::isfinite(width) ? width : available_width(); }

// A text's top so that its line is centred on y, on the pixel grid.
float centred_top(const Galley& g, float centre_y) { return std::floor(centre_y - g.extent.y / 2 + 0.5f); }

void paint_icon_in(IconCache& icons, uint8_t icon, ImVec2 centre, float side, Rgba color) {
  if (icon == kNoIcon) return;
  app::paint_icon(icons, painter(), icon, {centre.x - side / 2, centre.y - side / 2},
                  {centre.x + side / 2, centre.y + side / 2}, to_imu32(color));
}

float text_width(ImFont* font, float size, std::string_view text) {
  // An empty view may have no data at all, which the toolkit reads as "up to
  // the terminating zero".
  if (text.empty()) return 0;
  return font->CalcTextSizeA(size, FLT_MAX, 0, text.data(), text.data() + text.size()).x;
}

struct ButtonSize {
  float height, padding, label, radius;
};
constexpr ButtonSize kButtonSizes[4] = {{24, 8, 11.5f, 6}, {28, 10, 12, 7}, {32, 12, 12, 8}, {36, 14, 13, 9}};

} // namespace

std::string one_line_text(std::string_view text) {
  std::string out(text);
  for (size_t i = 0; i < out.size(); ++i) {
    const auto c = static_cast<unsigned char>(out[i]);
    if (c < 0x20 || c == 0x7f) {
      out[i] = ' ';
    } else if (c == 0xc2 && i + 1 < out.size() && static_cast<unsigned char>(out[i + 1]) >= 0x80 &&
               static_cast<unsigned char>(out[i + 1]) <= 0x9f) {
      // A C1 control (U+0080 to U+009F): two bytes become one space.
      out.replace(i, 2, " ");
    }
  }
  return out;
}

Galley layout_text(std::string_view raw, FontId id, float max_width) {
  const std::string clean = one_line_text(raw);
  const std::string_view text = clean;
  note_text(text);
  Galley g;
  g.font = font(id);
  g.size = id.size;
  g.text = std::string(text);
  g.extent = {text_width(g.font, g.size, text), g.size};
  max_width = std::max(max_width, 1.0f);
  if (g.extent.x <= max_width) return g;
  // The longest prefix that still leaves room for the ellipsis.
  const float room = max_width - text_width(g.font, g.size, kEllipsis);
  const char* s = text.data();
  const char* end = s + text.size();
  const char* cut = s;
  float width = 0;
  while (cut < end) {
    unsigned int c = 0;
    const int n = ImTextCharFromUtf8(&c, cut, end);
    if (n <= 0) break;
    const float advance = g.font->GetCharAdvance(ImWchar(c)) * (g.size / g.font->FontSize);
    if (width + advance > room) break;
    width += advance;
    cut += n;
  }
  g.text = std::string(s, cut) + std::string(kEllipsis);
  g.extent.x = text_width(g.font, g.size, g.text);
  return g;
}

Galley small_label_galley(std::string_view text) {
  return layout_text(text, {FontFamily::SansMedium, 10.5f});
}

void paint_galley(ImDrawList* p, const Galley& g, ImVec2 top_left, Rgba color) {
  if (g.text.empty() || !g.font) return;
  p->AddText(g.font, g.size, top_left, to_imu32(color), g.text.data(), g.text.data() + g.text.size());
}

void focus_ring(const Response& r, float radius, Rgba color) {
  if (!r.focus) return;
  // A 2-pixel line whose inner edge is the rectangle grown by 2: its centre
  // lies 3 outside (the painter adds the half pixel of the line itself).
  painter()->AddRect(r.rect.Min - ImVec2(3.5f, 3.5f), r.rect.Max + ImVec2(3.5f, 3.5f), to_imu32(color),
                     radius + 3, 0, 2);
}

ImRect key_cap(const Galley& galley, float x, float centre_y, bool highlighted, Rgba text, const Palette& p) {
  const float w = std::max(galley.extent.x + 10, 18.0f);
  const ImRect bb({x, centre_y - 9}, {x + w, centre_y + 9});
  ImDrawList* d = painter();
  Rgba text_color = p.text_faint;
  if (highlighted) {
    const Rgba fill = !p.light && text == p.on_contrast ? Rgba{0, 0, 0, 20} : Rgba{41, 41, 41, 41};
    d->AddRectFilled(bb.Min, bb.Max, to_imu32(fill), 5);
    text_color = scale_color(text, 0.85f);
  } else {
    d->AddRectFilled(bb.Min, bb.Max, to_imu32(p.hover), 5);
    d->AddLine({bb.Min.x + 3, bb.Max.y - 0.5f}, {bb.Max.x - 3, bb.Max.y - 0.5f}, to_imu32(p.border), 1);
  }
  paint_galley(d, galley,
               {std::floor(bb.GetCenter().x - galley.extent.x / 2 + 0.5f), centred_top(galley, centre_y)},
               text_color);
  return bb;
}

float button_width(const ButtonSpec& spec) {
  const ButtonSize& sz = kButtonSizes[std::min<uint8_t>(spec.size, 3)];
  float w = layout_text(spec.label, {FontFamily::SansMedium, sz.label}).extent.x + 2 * sz.padding;
  if (spec.icon != kNoIcon) w += 22;
  if (spec.shortcut) w += std::max(small_label_galley(*spec.shortcut).extent.x + 10, 18.0f) + 6;
  return w;
}

Response button(IconCache& icons, const ButtonSpec& spec, const Palette& p) {
  const ButtonSize& sz = kButtonSizes[std::min<uint8_t>(spec.size, 3)];
  const FontId label_font{FontFamily::SansMedium, sz.label};
  Galley label = layout_text(spec.label, label_font);
  const float icon_allowance = spec.icon != kNoIcon ? 22 : 0;
  std::optional<Galley> shortcut;
  float cap_allowance = 0;
  if (spec.shortcut) {
    shortcut = small_label_galley(*spec.shortcut);
    cap_allowance = std::max(shortcut->extent.x + 10, 18.0f) + 6;
  }
  const float content = label.extent.x + 2 * sz.padding + icon_allowance + cap_allowance;
  float width = content;
  bool centred = false;
  if (spec.width.kind == ButtonWidthKind::Fixed) {
    width = resolve_width(spec.width.width);
    if (content > width)
      label = layout_text(spec.label, label_font,
                          std::max(width - 2 * sz.padding - icon_allowance - cap_allowance, 8.0f));
    else
      centred = width > content;
  }
  Response r = reserve({width, sz.height}, Sense::Click, spec.enabled);
  if (!visible(r.rect)) return r;

  Rgba fill{0, 0, 0, 0}, ink = p.text;
  switch (spec.kind) {
  case ButtonKind::Primary:
    fill = r.hovered ? p.contrast_hover : p.contrast, ink = p.on_contrast;
    break;
  case ButtonKind::Secondary:
    fill = r.pressed ? p.pressed : r.hovered ? p.hover : p.control;
    break;
  case ButtonKind::Ghost:
    fill = r.pressed ? p.pressed : r.hovered ? p.hover : Rgba{0, 0, 0, 0};
    ink = r.hovered ? p.text : p.text_muted;
    break;
  case ButtonKind::Accent:
    fill = r.hovered ? p.accent_hover : p.accent, ink = p.on_accent;
    break;
  case ButtonKind::Danger:
    fill = r.hovered ? p.danger_hover : p.danger, ink = kWhite;
    break;
  }
  Rgba border = p.border;
  if (!spec.enabled) fill = fade(fill), ink = fade(ink), border = fade(border);
  ImDrawList* d = painter();
  if (fill.a) d->AddRectFilled(r.rect.Min, r.rect.Max, to_imu32(fill), sz.radius);
  if (spec.kind == ButtonKind::Secondary)
    d->AddRect(r.rect.Min, r.rect.Max, to_imu32(border), sz.radius, 0, 1);

  const float cy = r.rect.GetCenter().y;
  float x = centred ? r.rect.GetCenter().x - content / 2 : r.rect.Min.x;
  x += sz.padding;
  if (spec.icon != kNoIcon) {
    paint_icon_in(icons, spec.icon, {x + 8, cy}, 16, ink);
    x += 22;
  }
  paint_galley(d, label, {std::floor(x + 0.5f), centred_top(label, cy)}, ink);
  if (shortcut) {
    const bool filled = spec.kind == ButtonKind::Primary || spec.kind == ButtonKind::Accent ||
                        spec.kind == ButtonKind::Danger;
    key_cap(*shortcut, std::floor(x + label.extent.x + 6 + 0.5f), cy, filled, ink, p);
  }
  focus_ring(r, sz.radius, p.accent);
  return r;
}

Response pill(IconCache& icons, uint8_t icon, std::string_view text, PillTone tone, const Palette& p) {
  const Galley g = layout_text(text, {FontFamily::SansMedium, 11});
  const bool has_icon = icon != kNoIcon;
  Response r = reserve({g.extent.x + (has_icon ? 35 : 16), 22}, Sense::Click);
  if (!visible(r.rect)) return r;
  Rgba fill = p.hover, ink = p.text_muted;
  switch (tone) {
  case PillTone::Neutral:
    break;
  case PillTone::Warning:
    fill = p.warning_tint, ink = p.warning_text;
    break;
  case PillTone::Success:
    fill = p.success_tint, ink = p.success_text;
    break;
  case PillTone::Accent:
    fill = p.accent_tint, ink = p.accent_text;
    break;
  }
  painter()->AddRectFilled(r.rect.Min, r.rect.Max, to_imu32(fill), 11);
  const float cy = r.rect.GetCenter().y;
  float x = r.rect.Min.x + 8;
  if (has_icon) {
    paint_icon_in(icons, icon, {x + 7, cy}, 14, ink);
    x += 19;
  }
  paint_galley(painter(), g, {x, centred_top(g, cy)}, ink);
  return r;
}

Response tooltip(const Response& r, std::string_view text, std::optional<std::string_view> shortcut,
                 const Palette& p) {
  if (!r.hovered) return r;
  const Galley g = layout_text(text, {FontFamily::SansMedium, 11});
  std::optional<Galley> cap;
  if (shortcut) cap = small_label_galley(*shortcut);
  ImGui::PushStyleColor(ImGuiCol_PopupBg, to_imvec4(p.tooltip_bg));
  ImGui::PushStyleVar(ImGuiStyleVar_WindowRounding, 10);
  ImGui::PushStyleVar(ImGuiStyleVar_PopupRounding, 10);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_PopupBorderSize, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(6, 6));
  ImGui::BeginTooltip();
  const float cap_w = cap ? std::max(cap->extent.x + 10, 18.0f) : 0;
  const float h = std::max(g.extent.y, cap ? 18.0f : 0.0f);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy({g.extent.x + (cap ? 6 + cap_w : 0), h});
  ImDrawList* d = ImGui::GetWindowDrawList();
  const float cy = at.y + h / 2;
  paint_galley(d, g, {at.x, centred_top(g, cy)}, p.tooltip_text);
  if (cap) {
    const ImVec2 min{at.x + g.extent.x + 6, cy - 9};
    d->AddRectFilled(min, {min.x + cap_w, cy + 9}, to_imu32({31, 31, 31, 31}), 5);
    paint_galley(d, *cap, {std::floor(min.x + cap_w / 2 - cap->extent.x / 2 + 0.5f), centred_top(*cap, cy)},
                 {201, 205, 213, 255});
  }
  ImGui::EndTooltip();
  ImGui::PopStyleVar(5);
  ImGui::PopStyleColor();
  return r;
}

Response brand_gradient(float width, float height) {
  Response r = reserve({width, height}, Sense::Hover);
  if (!visible(r.rect)) return r;
  const ImU32 tl = IM_COL32(15, 61, 115, 255), tr = IM_COL32(23, 108, 138, 255),
              br = IM_COL32(30, 154, 160, 255), bl = IM_COL32(23, 108, 138, 255);
  ImDrawList* d = painter();
  d->AddRectFilledMultiColor(r.rect.Min, r.rect.Max, tl, tr, br, bl);
  d->AddRectFilled({r.rect.Min.x + 0.12f * width, r.rect.Min.y + 0.14f * height},
                   {r.rect.Max.x - 0.12f * width, r.rect.Max.y - 0.14f * height}, IM_COL32_WHITE, 2);
  return r;
}

std::optional<size_t> segmented(std::span<const std::string_view> labels, size_t selected,
                                std::optional<float> width, const Palette& p) {
  const float w = width && std::isfinite(*width) ? *width : available_width();
  Response track = reserve({w, 28}, Sense::Hover);
  const bool shown = visible(track.rect);
  if (shown) painter()->AddRectFilled(track.rect.Min, track.rect.Max, to_imu32(p.hover), 8);
  const size_t n = labels.size();
  if (n == 0) return std::nullopt;
  const float seg_w = (w - 4 - float(n - 1) * 2) / float(n);
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  std::optional<size_t> result;
  for (size_t i = 0; i < n; ++i) {
    const ImVec2 min{track.rect.Min.x + 2 + float(i) * (seg_w + 2), track.rect.Min.y + 2};
    const ImRect bb(min, {min.x + seg_w, min.y + 24});
    // The segment's own identity: its index and where the track is.
    const struct {
      uint64_t index;
      float x, y;
    } key{i, track.rect.Min.x, track.rect.Min.y};
    const ImGuiID id = ImHashData(&key, sizeof key, window->IDStack.back());
    Response seg = interact(bb, id, Sense::Click, true);
    if (seg.clicked && i != selected) result = i;
    if (!shown) continue;
    if (i == selected) {
      paint_shadow(painter(), bb.Min, bb.Max, 6, p.shadow_small);
      painter()->AddRectFilled(bb.Min, bb.Max, to_imu32(p.segment_selected), 6);
      painter()->AddRect(bb.Min, bb.Max, to_imu32(p.pressed), 6, 0, 1);
    }
    Galley g = layout_text(labels[i], {FontFamily::SansMedium, 12});
    if (g.extent.x > seg_w - 8) g = layout_text(labels[i], {FontFamily::SansMedium, 12}, seg_w - 8);
    const ImVec2 c = bb.GetCenter();
    paint_galley(painter(), g, {std::floor(c.x - g.extent.x / 2 + 0.5f), centred_top(g, c.y)},
                 i == selected || seg.hovered ? p.text : p.text_muted);
    focus_ring(seg, 6, p.accent);
  }
  return result;
}

Response toggle(bool& on, const Palette& p) {
  Response r = reserve({30, 18}, Sense::Click);
  if (r.clicked) {
    on = !on;
    r.changed = true;
  }
  // The knob's travel, kept by the toolkit under the switch's identity:
  // 0.12 s end to end at constant speed, starting where the value is.
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const float target = on ? 1.0f : 0.0f;
  float* t = storage->GetFloatRef(r.id ? r.id : ImGui::GetCurrentWindow()->GetID("##toggle"), NAN);
  if (std::isnan(*t)) *t = target;
  const float step = ImGui::GetIO().DeltaTime / 0.12f;
  *t = *t < target ? std::min(target, *t + step) : std::max(target, *t - step);
  if (!visible(r.rect)) return r;
  ImDrawList* d = painter();
  d->AddRectFilled(r.rect.Min, r.rect.Max, to_imu32(on ? p.accent : p.border), 9);
  const float cy = r.rect.GetCenter().y;
  const float cx = (1 - *t) * (r.rect.Min.x + 9) + *t * (r.rect.Max.x - 9);
  d->AddCircleFilled({cx, cy + 1}, 7, to_imu32({0, 0, 0, 50}), 24);
  d->AddCircleFilled({cx, cy}, 7, IM_COL32_WHITE, 24);
  focus_ring(r, 9, p.accent);
  return r;
}

Response slider(float& value, float min, float max, float width, const Palette& p) {
  width = resolve_width(width);
  Response r = reserve({width, 16}, Sense::Drag);
  ImGuiContext& g = *GImGui;
  const float left = r.rect.Min.x;
  if (r.pressed && g.ActiveId == r.id && g.ActiveIdSource == ImGuiInputSource_Mouse) {
    const float span = width - 14;
    const float fraction = span > 0 ? std::clamp((g.IO.MousePos.x - left - 7) / span, 0.0f, 1.0f) : 0.0f;
    const float v = min + fraction * (max - min);
    if (v != value) value = v, r.changed = true;
  }
  if (r.focus) {
    // The arrows step the value instead of moving the focus away.
    if (g.NavMoveScoringItems && (g.NavMoveDir == ImGuiDir_Left || g.NavMoveDir == ImGuiDir_Right))
      ImGui::NavMoveRequestCancel();
    const int steps = (ImGui::IsKeyPressedMap(ImGuiKey_RightArrow, false) ? 1 : 0) -
                      (ImGui::IsKeyPressedMap(ImGuiKey_LeftArrow, false) ? 1 : 0);
    if (steps != 0) {
      const float v = std::clamp(value + float(steps) * (max - min) / 20, min, max);
      if (v != value) value = v, r.changed = true;
    }
  }
  if (!visible(r.rect)) return r;
  const float f = max > min ? std::clamp((value - min) / (max - min), 0.0f, 1.0f) : 0.0f;
  const float cy = r.rect.GetCenter().y;
  const float cx = left + 7 + (width - 14) * f;
  ImDrawList* d = painter();
  d->AddRectFilled({left, cy - 2}, {r.rect.Max.x, cy + 2}, to_imu32(p.pressed), 2);
  if (cx > left) d->AddRectFilled({left, cy - 2}, {cx, cy + 2}, to_imu32(p.accent), 2);
  d->AddCircleFilled({cx, cy + 1}, 7.5f, to_imu32({0, 0, 0, 45}), 24);
  d->AddCircleFilled({cx, cy}, 7, IM_COL32_WHITE, 24);
  d->AddCircle({cx, cy}, 6.5f, to_imu32({0, 0, 0, 15}), 24, 1);
  Response knob = r;
  knob.rect = ImRect({cx - 7, cy - 7}, {cx + 7, cy + 7});
  focus_ring(knob, 7, p.accent);
  return r;
}

Response slider_row(std::string_view label, float& value, float min, float max, std::string_view value_text,
                    const Palette& p) {
  const float w = available_width();
  Response row = reserve({w, 28}, Sense::Hover);
  if (visible(row.rect)) {
    const float cy = row.rect.GetCenter().y;
    const Galley l = layout_text(label, {FontFamily::Proportional, 12});
    const Galley v = layout_text(value_text, {FontFamily::Proportional, 11.5f});
    paint_galley(painter(), l, {row.rect.Min.x, centred_top(l, cy)}, p.text);
    paint_galley(painter(), v, {std::floor(row.rect.Max.x - v.extent.x + 0.5f), centred_top(v, cy)},
                 p.text_faint);
  }
  return slider(value, min, max, w, p);
}

Response dropdown_button(IconCache& icons, uint8_t icon, std::string_view value,
                         std::optional<std::string_view> secondary, float width, const Palette& p) {
  width = resolve_width(width);
  Response r = reserve({width, 28}, Sense::Click);
  if (!visible(r.rect)) return r;
  ImDrawList* d = painter();
  d->AddRectFilled(r.rect.Min, r.rect.Max, to_imu32(r.hovered ? p.control_hover : p.control), 7);
  d->AddRect(r.rect.Min, r.rect.Max, to_imu32(p.border), 7, 0, 1);
  const float cy = r.rect.GetCenter().y;
  const float chevron_x = r.rect.Max.x - 15;
  paint_icon_in(icons, 36, {chevron_x, cy}, 14, p.text_faint);
  float x = r.rect.Min.x + 10;
  if (icon != kNoIcon) {
    paint_icon_in(icons, icon, {x + 8, cy}, 16, p.text_muted);
    x += 24;
  }
  std::optional<Galley> second;
  if (secondary) second = layout_text(*secondary, {FontFamily::Proportional, 11.5f});
  const float room = (chevron_x - 7) - 8 - x - (second ? second->extent.x + 8 : 0);
  const Galley v = layout_text(value, {FontFamily::Proportional, 12}, std::max(room, 10.0f));
  paint_galley(d, v, {x, centred_top(v, cy)}, p.text);
  if (second)
    paint_galley(d, *second, {std::floor(x + v.extent.x + 8 + 0.5f), centred_top(*second, cy)}, p.text_faint);
  focus_ring(r, 7, p.accent);
  return r;
}

Response menu_item(IconCache& icons, uint8_t icon, std::string_view text,
                   std::optional<std::string_view> shortcut, bool danger, const Palette& p) {
  Response r = reserve({std::max(available_width(), 172.0f), 28}, Sense::Click);
  if (!visible(r.rect)) return r;
  ImDrawList* d = painter();
  if (r.hovered) d->AddRectFilled(r.rect.Min, r.rect.Max, to_imu32(p.hover), 6);
  const Rgba ink = danger ? p.danger_text : p.text, icon_ink = danger ? p.danger_text : p.text_muted;
  const float cy = r.rect.GetCenter().y;
  float x = r.rect.Min.x + 8;
  if (icon != kNoIcon) {
    paint_icon_in(icons, icon, {x + 8, cy}, 16, icon_ink);
    x += 24;
  }
  const Galley g = layout_text(text, {FontFamily::Proportional, 12.5f});
  paint_galley(d, g, {x, centred_top(g, cy)}, ink);
  if (shortcut) {
    const Galley cap = small_label_galley(*shortcut);
    const float cap_w = std::max(cap.extent.x + 10, 18.0f);
    key_cap(cap, r.rect.Max.x - 6 - cap_w, cy, false, p.text_faint, p);
  }
  focus_ring(r, 7, p.accent);
  return r;
}

Response text_field(std::string& text, std::string_view hint, float width, const Palette& p) {
  width = resolve_width(width);
  const FontId id{FontFamily::Proportional, 12};
  note_text(text);
  note_text(hint);
  ImFont* f = font(id);
  ImGui::PushFont(f);
  // The editor's frame is the field: 28 high with the text centred.
  ImGui::PushStyleVar(ImGuiStyleVar_FramePadding, ImVec2(10, (28 - f->FontSize) / 2));
  ImGui::PushStyleVar(ImGuiStyleVar_FrameBorderSize, 0);
  ImGui::PushStyleColor(ImGuiCol_FrameBg, ImVec4(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_FrameBgHovered, ImVec4(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_FrameBgActive, ImVec4(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_Text, to_imvec4(p.text));
  ImGui::PushStyleColor(ImGuiCol_TextDisabled, to_imvec4(p.text_faint));
  ImGui::SetNextItemWidth(width);
  ImGui::PushID(int(next_id()));
  const std::string hint_text(hint);
  Response r;
  {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    const ImVec2 at = window->DC.CursorPos;
    const ImGuiID field = ImGui::GetID("##field");
    tab_stop(field, ImRect(at, at + ImVec2(width, 28)));
    if (tabbed_to(field)) ImGui::SetKeyboardFocusHere();
  }
  ImGui::PushItemFlag(ImGuiItemFlags_NoTabStop, true);
  r.changed = ImGui::InputTextWithHint("##field", hint_text.c_str(), &text);
  ImGui::PopItemFlag();
  r.id = ImGui::GetItemID();
  r.rect = ImRect(ImGui::GetItemRectMin(), ImGui::GetItemRectMax());
  r.hovered = ImGui::IsItemHovered();
  r.focus = ImGui::IsItemActive();
  r.lost_focus = ImGui::IsItemDeactivated();
  ImGui::PopID();
  ImGui::PopStyleColor(5);
  ImGui::PopStyleVar(2);
  ImGui::PopFont();
  if (visible(r.rect)) {
    if (r.focus)
      painter()->AddRect(r.rect.Min + ImVec2(0.5f, 0.5f), r.rect.Max - ImVec2(0.5f, 0.5f), to_imu32(p.accent),
                         7, 0, 2);
    else
      painter()->AddRect(r.rect.Min, r.rect.Max, to_imu32(p.border), 7, 0, 1);
  }
  return r;
}

void begin_region(const char* id, ImVec2 size, ImGuiWindowFlags flags) {
  ImGui::BeginChild(id, size, false, flags | ImGuiWindowFlags_NavFlattened);
}

void end_region() { ImGui::EndChild(); }

void refocus_text_field(const Response& field) {
  ImGuiContext& g = *GImGui;
  if (field.id == 0 || g.ActiveId != 0 || g.InputTextState.ID != field.id) return;
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  ImGui::SetActiveID(field.id, window);
  ImGui::SetFocusID(field.id, window);
  // What the field claims for itself when it takes the keyboard.
  g.ActiveIdUsingNavDirMask |= (1 << ImGuiDir_Left) | (1 << ImGuiDir_Right);
  g.ActiveIdUsingNavInputMask |= (1 << ImGuiNavInput_Cancel);
  g.ActiveIdUsingKeyInputMask |= (ImU64(1) << ImGuiKey_Home) | (ImU64(1) << ImGuiKey_End);
}

Response icon_button(IconCache& icons, uint8_t icon, std::string_view label,
                     std::optional<std::string_view> shortcut, bool enabled, const Palette& p) {
  Response r = reserve({28, 28}, Sense::Click, enabled);
  if (visible(r.rect)) {
    Rgba fill{0, 0, 0, 0}, ink = p.text_muted;
    if (!enabled)
      ink = p.text_disabled;
    else if (r.pressed)
      fill = p.pressed, ink = p.text;
    else if (r.hovered)
      fill = p.hover, ink = p.text;
    if (fill.a) painter()->AddRectFilled(r.rect.Min, r.rect.Max, to_imu32(fill), 7);
    paint_icon_in(icons, icon, r.rect.GetCenter(), 16, ink);
    focus_ring(r, 7, p.accent);
  }
  return tooltip(r, label, shortcut, p);
}

} // namespace tavlio::gui
