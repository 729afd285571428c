/*
 * Draws the saved-look controls with Dear ImGui and reports choices through `action`. Choosing or
 * saving a look also updates the editor's current look name at once, while the stored presets are
 * only read. A pending look name that is not empty is the signal for the naming row: both save
 * entries fill it, and saving or cancelling empties it. The widgets are rebuilt each frame, so
 * pushed IDs, styles and popups must be closed in matching order.
 */
#include "gui/editor/looks_menu.h"

#include "gui/inspector/rows.h"
#include "i18n/i18n.h"

#include <algorithm>
#include <cmath>

namespace tavlio::gui {

namespace {

// Tab to carriage return also takes in newline, vertical tab and form feed. Bytes of a multi-byte
// UTF-8 letter are 0x80 or above and do not match, so trimming cannot split one.
bool blank(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

// Rounds to a whole coordinate: centre 20 and height 15 give floor(12.5 + 0.5) = 13.
float centred_top(const Galley& g, float centre_y) { return std::floor(centre_y - g.extent.y / 2 + 0.5f); }

// A label on the current line, `height` high with the text centred.
void label_row(std::string_view text, float size, Rgba color, float width, float height) {
  const Galley g = layout_text(text, {FontFamily::Proportional, size}, width);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy({g.extent.x, height});
  paint_galley(ImGui::GetWindowDrawList(), g, {at.x, centred_top(g, at.y + height / 2)}, color);
}

void open_naming_row(Editor& editor) {
  editor.pending_look_name = unique_look_name(editor.presets.list, std::string(tr("Look")));
}

} // namespace

// Moves both ends inward and keeps blanks inside the name. Two spaces, "My look" and a tab give a
// = 2 and b = 9, so 7 characters from index 2. A name of blanks only ends with a == b and gives an
// empty string.
std::string trimmed_look_name(std::string_view name) {
  size_t a = 0, b = name.size();
  while (a < b && blank(static_cast<unsigned char>(name[a])))
    ++a;
  while (b > a && blank(static_cast<unsigned char>(name[b - 1])))
    --b;
  return std::string(name.substr(a, b - a));
}

Response look_menu_item(Editor& editor, IconCache& icons, float width, const Palette& p) {
  const std::string face =
      editor.current_look_name ? trf("Look: {}", *editor.current_look_name) : std::string(tr("Look"));
  return dropdown_button(icons, 35, face, std::nullopt, width, p);
}

void look_menu(Editor& editor, IconCache& icons, const Palette& p, std::optional<EditorAction>& action) {
  const std::string_view save_label = tr("Save look…");
  // Measured first, since the drop-down takes what is left: with 260 available and a label 70
  // wide, save_w is 90 and the face gets 260 - 6 - 90 = 164.
  const float save_w = layout_text(save_label, {FontFamily::SansMedium, 12}).extent.x + 20;
  const float face_w = std::max(ImGui::GetContentRegionAvail().x - 6 - save_w, 40.0f);
  const Response face = look_menu_item(editor, icons, face_w, p);
  const ImGuiID popup_id = ImGui::GetID("looks-menu");
  if (face.clicked) ImGui::OpenPopupEx(popup_id);
  ImGui::SameLine(0, 6);
  ButtonSpec save;
  save.label = save_label;
  save.kind = ButtonKind::Secondary;
  save.size = 1;
  if (button(icons, save, p).clicked) open_naming_row(editor);

  ImGui::SetNextWindowPos({face.rect.Min.x, face.rect.Max.y + 4});
  ImGui::SetNextWindowSize({240, 0});
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, {4, 4});
  ImGui::PushStyleVar(ImGuiStyleVar_PopupRounding, 10);
  ImGui::PushStyleVar(ImGuiStyleVar_PopupBorderSize, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {0, 0});
  // The card (fill, outline, shadow) is painted by hand below.
  ImGui::PushStyleColor(ImGuiCol_PopupBg, ImVec4(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_Border, ImVec4(0, 0, 0, 0));
  const bool open =
      ImGui::BeginPopupEx(popup_id, ImGuiWindowFlags_AlwaysAutoResize | ImGuiWindowFlags_NoTitleBar |
                                        ImGuiWindowFlags_NoSavedSettings | ImGuiWindowFlags_NoMove);
  // The popup window has read these styles by now. They come off before the early return, which
  // would otherwise leave the stacks unbalanced.
  ImGui::PopStyleColor(2);
  ImGui::PopStyleVar(4);
  if (!open) return;
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, {0, 0});
  {
    // The size the card had in the last frame, which is the one it keeps.
    ImGuiWindow* card = ImGui::GetCurrentWindow();
    const ImRect r = card->Rect();
    ImDrawList* d = card->DrawList;
    // Widened by 96 on each side and not intersected with the window's own clip, or the shadow
    // outside the card would be cut off.
    d->PushClipRect(r.Min - ImVec2(96, 96), r.Max + ImVec2(96, 96), false);
    paint_shadow(d, r.Min, r.Max, 10, p.popup_shadow);
    d->AddRectFilled(r.Min, r.Max, to_imu32(role::panel(p)), 10);
    if (p.popup_border.width > 0)
      d->AddRect(r.Min + ImVec2(0.5f, 0.5f), r.Max - ImVec2(0.5f, 0.5f), to_imu32(p.popup_border.color), 10,
                 0, p.popup_border.width);
    d->PopClipRect();
  }
  // The card's content is 232 wide whatever the entries need.
  ImGui::Dummy({232, 0});
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  // Widgets that fill the available width now stop at 232, the 240 of the window less 4 of padding
  // on either side.
  window->ContentRegionRect.Max.x = window->ContentRegionRect.Min.x + 232;
  window->WorkRect.Max.x = window->ContentRegionRect.Max.x;
  bool close = false;
  for (const Preset& preset : editor.presets.list) {
    // The address tells apart presets that share a name.
    ImGui::PushID(&preset);
    if (menu_item(icons, kNoIcon, preset.name, std::nullopt, false, p).clicked) {
      editor.current_look_name = preset.name;
      action = EditorAction{EditorAction::ApplyLook{preset.name}};
      close = true;
    }
    ImGui::PopID();
    if (close) break;
  }
  if (editor.presets.list.empty()) {
    ImGui::SetCursorScreenPos(ImGui::GetCursorScreenPos() + ImVec2(8, 0));
    label_row(tr("No looks yet"), 12.5f, role::muted_text(p), 216, 28);
  }
  {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::Dummy({232, 9});
    ImGui::GetWindowDrawList()->AddLine({at.x, at.y + 4.5f}, {at.x + 232, at.y + 4.5f},
                                        to_imu32(role::border(p)), 1);
  }
  if (menu_item(icons, kNoIcon, tr("Save current look…"), std::nullopt, false, p).clicked) {
    open_naming_row(editor);
    close = true;
  }
  if (!editor.presets.list.empty() &&
      menu_item(icons, kNoIcon, tr("Manage looks…"), std::nullopt, false, p).clicked) {
    editor.manage_looks = !editor.manage_looks;
    close = true;
  }
  if (ImGui::IsKeyPressedMap(ImGuiKey_Escape, false)) close = true;
  // Closing waits until here, still inside the popup, because the call acts on the popup being
  // drawn.
  if (close) ImGui::CloseCurrentPopup();
  ImGui::PopStyleVar();
  ImGui::EndPopup();
}

void save_look_dialog(Editor& editor, IconCache& icons, const Palette& p,
                      std::optional<EditorAction>& action) {
  const float field_w = std::max(ImGui::GetContentRegionAvail().x - 120, 40.0f);
  // The field takes the keyboard while nothing else has it, so the name can
  // be typed at once.
  if (!ImGui::IsAnyItemActive()) ImGui::SetKeyboardFocusHere();
  const Response field = text_field(editor.pending_look_name, tr("Name"), field_w, p);
  const bool enter = ImGui::IsKeyPressedMap(ImGuiKey_Enter, false) ||
                     ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), false);
  ImGui::SameLine(0, 6);
  const std::string name = trimmed_look_name(editor.pending_look_name);
  ButtonSpec save;
  save.label = tr("Save");
  save.kind = ButtonKind::Primary;
  save.size = 1;
  save.enabled = !name.empty();
  const bool save_clicked = button(icons, save, p).clicked;
  ImGui::SameLine(0, 6);
  const bool cancel = icon_button(icons, 38, tr("Cancel"), "Esc", true, p).clicked;
  // Enter saves only in the frame the field loses focus, so Enter pressed elsewhere does nothing.
  // A blank name is not saved either way and the row stays open.
  if (!name.empty() && (save_clicked || (field.lost_focus && enter))) {
    // The action carries the text as typed, while current_look_name gets the trimmed form. The
    // explicit clear closes the row, as a moved-from string need not be empty.
    std::string typed = std::move(editor.pending_look_name);
    editor.pending_look_name.clear();
    editor.current_look_name = name;
    action = EditorAction{EditorAction::SaveLook{std::move(typed)}};
    return;
  }
  if (cancel || ImGui::IsKeyPressedMap(ImGuiKey_Escape, false)) editor.pending_look_name.clear();
}

void manage_looks(Editor& editor, IconCache& icons, const Palette& p, std::optional<EditorAction>& action) {
  for (const Preset& preset : editor.presets.list) {
    ImGui::PushID(&preset);
    const float width = ImGui::GetContentRegionAvail().x;
    const ImVec2 at = ImGui::GetCursorScreenPos();
    const bool is_default = editor.presets.default_name && *editor.presets.default_name == preset.name;
    const std::string_view pill_text = tr("New recordings");
    const float pill_w = layout_text(pill_text, {FontFamily::SansMedium, 11}).extent.x + 16;
    // Right to left: Delete at the right end, the pill left of it.
    const float row_h = 28, cy = at.y + row_h / 2;
    // With at.x 0, width 260 and pill_w 100, delete_x is 232, pill_x is 232 - 6 - 100 = 126 and
    // the name may use 126 - 6 = 120.
    const float delete_x = at.x + width - 28, pill_x = delete_x - 6 - pill_w;
    const Galley name =
        layout_text(preset.name, {FontFamily::Proportional, 12.5f}, std::max(pill_x - at.x - 6, 1.0f));
    paint_galley(ImGui::GetWindowDrawList(), name, {at.x, centred_top(name, cy)}, role::text(p));
    ImGui::SetCursorScreenPos({pill_x, cy - 11});
    const Response pill_r =
        tooltip(pill(icons, kNoIcon, pill_text, is_default ? PillTone::Accent : PillTone::Neutral, p),
                tr("New recordings start with this look"), std::nullopt, p);
    // Clicking the pill of the current default sends no name and so asks for no default; on
    // another row it sends that row's name.
    if (pill_r.clicked)
      action = EditorAction{
          EditorAction::SetDefaultLook{is_default ? std::nullopt : std::optional<std::string>(preset.name)}};
    ImGui::SetCursorScreenPos({delete_x, at.y});
    if (icon_button(icons, 4, tr("Delete"), std::nullopt, true, p).clicked)
      action = EditorAction{EditorAction::DeleteLook{preset.name}};
    // The widgets above were placed by absolute position. Going back to the row's start and
    // reserving its full size puts the next row directly below.
    ImGui::SetCursorScreenPos(at);
    ImGui::Dummy({width, row_h});
    ImGui::PopID();
  }
}

} // namespace tavlio::gui
