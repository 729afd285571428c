/*
 * Draws the settings window as an ImGui modal and writes each choice straight into the live
 * Settings. settings_window runs once a frame: it copies the settings, takes in a folder from the
 * chooser, draws the parts from top to bottom, then compares with the copy to decide on saving and
 * rescanning. Parts place items at absolute positions and finish by reserving their area, so the
 * next part starts below it. A new folder comes either from the chooser slot, polled on a later
 * frame, or from the typed path kept between frames.
 */
#include "gui/home/settings_window.h"

#include "gui/home/home.h"
#include "i18n/i18n.h"
#include "platform/desktop/file_chooser.h"
#include "platform/desktop/shell.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <system_error>

namespace tavlio::gui {

namespace fs = std::filesystem;

namespace {

using namespace text_paint;

ImDrawList* painter() { return ImGui::GetWindowDrawList(); }

constexpr float kRowHeight = 28;

// A clickable one-line label at the cursor with the pointing hand over it.
bool link_label(std::string_view text, FontId id, Rgba color) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float w = text_width(id, text);
  // All links share the id "##link", so the label's bytes serve as the scope that tells them
  // apart; two links with equal text under one parent would collide. The two-pointer form is
  // needed because a string_view need not end in a zero byte.
  ImGui::PushID(text.data(), text.data() + text.size());
  const bool clicked = ImGui::InvisibleButton("##link", {std::max(w, 1.0f), kRowHeight});
  const bool hovered = ImGui::IsItemHovered();
  ImGui::PopID();
  if (hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
  paint_text(painter(), id, text, {at.x, centred_top(id.size, at.y + kRowHeight / 2)}, color);
  return clicked;
}

// Multiplies the alpha of every vertex painted since `start` (the toolkit's
// way of showing a disabled group).
void fade_since(ImDrawList* d, int start, float factor) {
  for (int i = start; i < d->VtxBuffer.Size; ++i) {
    ImU32& c = d->VtxBuffer[i].col;
    const ImU32 a = (c >> IM_COL32_A_SHIFT) & 0xFF;
    // Only the alpha bits change: at 0.42 an opaque 255 becomes 107, and the transparent outer
    // vertices of smoothed edges stay 0. The factor has to lie between 0 and 1, or the result
    // could leave its eight bits.
    c = (c & ~IM_COL32_A_MASK) | (ImU32(std::lround(float(a) * factor)) << IM_COL32_A_SHIFT);
  }
}

// No chooser to ask: the reason, and the path as text.
void typed_folder_setting(Settings& settings, const Palette& p, IconCache& icons,
                          std::optional<std::string>& typed, bool appeared) {
  const float w = ImGui::GetContentRegionAvail().x;
  wrapped_label(
      tr("No folder chooser is installed (the desktop portal, zenity or kdialog). Type the folder’s "
         "path instead:"),
      {FontFamily::Proportional, 11.5f}, w, p.warning_text);
  ButtonSpec use;
  use.label = tr("Use this folder");
  use.size = 0;
  use.kind = ButtonKind::Secondary;
  const float use_w = button_width(use);
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // Aimed at the next item, the text field, and only in the frame of the click on "Change…";
  // asking every frame would pull the focus back from any other control.
  if (appeared) ImGui::SetKeyboardFocusHere();
  const Response field = text_field(*typed, "", std::max(w - use_w - 6, 40.0f), p);
  // A click elsewhere also ends the editing, so the lost focus counts as confirmation only
  // together with Enter.
  const bool entered = field.lost_focus && enter_pressed();
  ImGui::SetCursorScreenPos({at.x + w - use_w, at.y + 2});
  const bool used = button(icons, use, p).clicked;
  ImGui::SetCursorScreenPos({at.x, at.y + kRowHeight});
  ImGui::Dummy({w, 0});
  if (!entered && !used) return;
  const fs::path chosen(*typed);
  // An empty or relative path is refused, as a relative one would depend on the working directory.
  // The text stays for correction, and after Enter the field gets its focus back.
  if (!chosen.is_absolute()) {
    if (entered) refocus_text_field(field);
    return;
  }
  // The clean-up is purely textual, "/home/a/../b" becoming "/home/b", so the folder need not
  // exist yet. Clearing the typed text afterwards takes the field away from the next frame on.
  settings.library = chosen.lexically_normal();
  typed.reset();
}

} // namespace

void settings_window_header(IconCache& icons, const Palette& p, bool& close) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float w = ImGui::GetContentRegionAvail().x;
  ImGui::Dummy({w, kRowHeight});
  const ImVec2 after = ImGui::GetCursorScreenPos();
  paint_text(painter(), {FontFamily::SansSemibold, 15}, tr("Settings"), {at.x, centred_top(15, at.y + 14)},
             p.text);
  ImGui::SetCursorScreenPos({at.x + w - 28, at.y});
  if (icon_button(icons, 38, tr("Close"), "Esc", true, p).clicked) close = true;
  ImGui::SetCursorScreenPos(after);
}

void settings_row(std::string_view label, const Palette& p, const std::function<void()>& content) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  ImGui::Dummy({150, kRowHeight});
  // A long label (French, German) takes two lines rather than a cut.
  paint_label_lines(painter(), label, {FontFamily::Proportional, 12.5f}, 150, at.x, at.y + kRowHeight / 2,
                    p.text_muted);
  const ImVec2 after = ImGui::GetCursorScreenPos();
  ImGui::SetCursorScreenPos({at.x + 150 + 8, at.y});
  ImGui::BeginGroup();
  content();
  ImGui::EndGroup();
  // A content taller than the label (the typed folder) pushes the next row down.
  const float bottom = std::max(after.y, ImGui::GetItemRectMax().y + ImGui::GetStyle().ItemSpacing.y);
  // With a vertical spacing of 12, a content 28 high puts the next row 40 below this one; a
  // content 60 high puts it 72 below. The left edge returns to the label's.
  ImGui::SetCursorScreenPos(after);
  ImGui::Dummy({0, 0});
  ImGui::SetCursorScreenPos({after.x, bottom});
}

void language_choice(std::optional<Lang>& lang, IconCache& icons, const Palette& p) {
  const Response face = dropdown_button(icons, 51, language_face_text(lang), std::nullopt, 240, p);
  const ImGuiID menu = ImGui::GetID("language-menu");
  if (face.clicked) toggle_menu(menu);
  if (begin_menu(menu, {face.rect.Min.x, face.rect.Max.y + 4}, 240, p)) {
    if (menu_item(icons, kNoIcon, tr("Use system setting"), std::nullopt, false, p).clicked) {
      lang.reset();
      ImGui::CloseCurrentPopup();
    }
    menu_separator(p);
    const auto& names = language_names();
    for (size_t i = 0; i < names.size(); ++i) {
      ImGui::PushID(int(i));
      if (menu_item(icons, kNoIcon, names[i], std::nullopt, false, p).clicked) {
        // The list position is the enumerator's value, so language_names() has to keep the order
        // of Lang.
        lang = Lang(i);
        ImGui::CloseCurrentPopup();
      }
      ImGui::PopID();
    }
    end_menu();
  }
}

void theme_choice(Theme& theme, const Palette& p) {
  // The order of the labels has to match the segment numbers that theme_segment and
  // theme_for_segment convert to and from.
  const std::string_view labels[] = {tr("System"), tr("Light"), tr("Dark")};
  if (auto chosen = segmented(labels, size_t(theme_segment(theme)), 300.0f, p))
    theme = theme_for_segment(int(*chosen));
}

void hotkey_setting(const Palette& p, bool& hotkey) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float w = ImGui::GetContentRegionAvail().x;
  ImDrawList* d = painter();
  const int start = d->VtxBuffer.Size;
  const Galley caps[] = {small_label_galley("Ctrl"), small_label_galley("Shift"), small_label_galley("R")};
  float x = at.x + 8;
  const float cy = at.y + kRowHeight / 2;
  for (size_t i = 0; i < 3; ++i) {
    if (i) x += 3;
    x = key_cap(caps[i], x, cy, false, p.text_faint, p).Max.x;
  }
  const ImVec2 group_max{x + 8, at.y + kRowHeight};
  d->AddRect({at.x + 0.5f, at.y + 0.5f}, {group_max.x - 0.5f, group_max.y - 0.5f}, to_imu32(p.border), 7, 0,
             1);
  // Has to come before the toggle is drawn, since the fading reaches to the end of the buffer and
  // would dim the switch that turns the hotkey back on.
  if (!hotkey) fade_since(d, start, 0.42f);
  ImGui::Dummy({group_max.x - at.x, kRowHeight});
  ImGui::SetCursorScreenPos({at.x + w - 30, cy - 9});
  toggle(hotkey, p);
  ImGui::SetCursorScreenPos({at.x, at.y});
  ImGui::Dummy({w, kRowHeight});
}

void recordings_folder_setting(Settings& settings, const Palette& p, IconCache& icons,
                               tavlio::gui::DialogSlot& folder_dialog,
                               std::optional<std::string>& typed_folder) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float w = ImGui::GetContentRegionAvail().x;
  const fs::path folder = library_dir(settings);
  const float box_w = std::max(w - 116, 40.0f);
  ImDrawList* d = painter();
  d->AddRectFilled(at, {at.x + box_w, at.y + kRowHeight}, to_imu32(p.hover), 7);
  const float cy = at.y + kRowHeight / 2;
  tavlio::gui::paint_icon(icons, d, 23, {at.x + 10, cy - 7}, {at.x + 24, cy + 7}, to_imu32(p.text_faint));
  const std::string shown = lossy_text(folder.string());
  const Galley g = layout_text(shown, {FontFamily::Proportional, 12}, box_w - 40);
  paint_galley(d, g, {at.x + 30, centred_top(12, cy)}, p.text);
  float x = at.x + box_w + 6;
  ButtonSpec change;
  change.label = tr("Change…");
  change.size = 0;
  change.kind = ButtonKind::Secondary;
  ImGui::SetCursorScreenPos({x, cy - 12});
  const Response r = button(icons, change, p);
  if (r.clicked && !folder_dialog) {
    if (!platform::file_chooser_available()) {
      typed_folder = shown;
    } else {
      std::optional<fs::path> start;
      // A folder name that the text conversion would alter isn't passed on as the starting place;
      // the chooser then gets none.
      if (lossy_text(folder.string()) == folder.string()) start = folder;
      folder_dialog = tavlio::gui::pick_folder(start);
    }
  }
  x = r.rect.Max.x + 6;
  ImGui::SetCursorScreenPos({x, at.y});
  if (icon_button(icons, 56, tr("Open folder"), std::nullopt, true, p).clicked) {
    std::error_code ec;
    // Creates the folder first so that there is something to show; the error_code overload reports
    // a file-system failure as a value instead of throwing in the middle of a frame.
    fs::create_directories(folder, ec);
    platform::reveal_path(folder);
  }
  ImGui::SetCursorScreenPos(at);
  ImGui::Dummy({w, kRowHeight});
  if (typed_folder) typed_folder_setting(settings, p, icons, typed_folder, r.clicked);
}

std::string privacy_address() { return fmt::format("{}/tavlio/privacy", tavlio::gui::site_address); }
std::string terms_address() { return fmt::format("{}/tavlio/terms", tavlio::gui::site_address); }
std::string more_apps_address() {
  return fmt::format("{}/apps?{}", tavlio::gui::site_address, more_apps_query(current_language()));
}

void link_row(const Palette& p, std::string_view label, const std::string& address) {
  if (link_label(label, {FontFamily::Proportional, 12}, p.accent_text)) tavlio::gui::queue_link(address);
}

void settings_links(const Palette& p) {
  const std::pair<std::string_view, std::string> links[] = {
      {tr("User guide"), tavlio::gui::help_url()},
      {tr("Send feedback"), std::string(kFeedbackAddress)},
      {tr("Privacy"), privacy_address()},
      {tr("Terms"), terms_address()},
      {tr("More from Quillmark"), more_apps_address()},
  };
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float right = at.x + ImGui::GetContentRegionAvail().x;
  const FontId id{FontFamily::Proportional, 12};
  float x = at.x, y = at.y;
  for (const auto& [label, address] : links) {
    const float w = text_width(id, label);
    // Wraps only when something already stands on the row, so a label wider than the window
    // doesn't leave an empty row behind. With 560 available, a label 80 wide at 500 ends at 580
    // and wraps.
    if (x > at.x && x + w > right) x = at.x, y += kRowHeight;
    ImGui::SetCursorScreenPos({x, y});
    link_row(p, label, address);
    x += w + 14;
  }
  ImGui::SetCursorScreenPos({at.x, y});
  ImGui::Dummy({right - at.x, kRowHeight});
}

// Lays the footer out from right to left, x moving left by each width: Done, the version, the
// update line. The update check is passed by value, but its members are references, so changes to
// them reach the caller.
void about_section(IconCache& icons, const Palette& p, bool& close, bool& version_copied, UpdateCheck check,
                   const State& update) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float w = ImGui::GetContentRegionAvail().x;
  const float cy = at.y + kRowHeight / 2;
  float x = at.x + w;
  ButtonSpec done;
  done.label = tr("Done");
  done.kind = ButtonKind::Primary;
  // The kit's width of a size-1 button without icon.
  const float done_w = text_width({FontFamily::SansMedium, 12}, done.label) + 20;
  x -= done_w;
  ImGui::SetCursorScreenPos({x, cy - 14});
  if (button(icons, done, p).clicked) close = true;
  x -= 8;

  const FontId line_font{FontFamily::Proportional, 11.5f};
  const std::string version = version_label(version_copied);
  x -= text_width(line_font, version);
  ImGui::SetCursorScreenPos({x, at.y});
  if (link_label(version, line_font, p.text_faint)) {
    ImGui::SetClipboardText(version_clipboard_text(tavlio::gui::is_packaged()).c_str());
    version_copied = true;
  }
  x -= 8;

  std::optional<std::string> line;
  // Both closures below hold a reference to the parameter check, so this has to run within the
  // same call, as it does at the end.
  std::function<void()> act;
  // A badge takes precedence over the manual check; a packaged build without one shows no update
  // line at all.
  if (auto badge = tavlio::gui::update_badge(update, check.whats_new)) {
    const bool whats = badge->kind == tavlio::gui::Badge::Kind::WhatsNew;
    line = whats ? trf("What's new in {}", badge->version) : trf("Update to {}", badge->version);
    act = [&check, whats] { tavlio::gui::queue_link(tavlio::gui::update_notes_url(check.whats_new, whats)); };
  } else if (!tavlio::gui::is_packaged()) {
    switch (check.status) {
    case tavlio::gui::UpdateStatus::Idle:
      line = std::string(tr("Check for updates"));
      break;
    case tavlio::gui::UpdateStatus::Checking:
      line = std::string(tr("Checking…"));
      break;
    case tavlio::gui::UpdateStatus::UpToDate:
      line = std::string(tr("You have the latest version"));
      break;
    case tavlio::gui::UpdateStatus::Failed:
      line = std::string(tr("Couldn't check for updates"));
      break;
    }
    // Set whatever the status is, so clicking a finished or failed result checks again. While a
    // receiver exists, a click is ignored.
    act = [&check] {
      if (check.receiver) return;
      check.status = tavlio::gui::UpdateStatus::Checking;
      tavlio::gui::start_update_check(check.receiver);
    };
  }
  if (line) {
    x -= text_width(line_font, *line);
    ImGui::SetCursorScreenPos({std::max(x, at.x), at.y});
    if (link_label(*line, line_font, p.accent_text) && act) act();
  }
  ImGui::SetCursorScreenPos(at);
  ImGui::Dummy({w, kRowHeight});
}

void settings_window(Settings& settings, HomeState& home, IconCache& icons, const Palette& p,
                     UpdateCheck check, const tavlio::gui::RepaintWaker& wake) {
  if (!home.settings_open) return;
  // Copied before the chooser is polled, so that a folder arriving this frame counts as a change
  // and gets saved.
  const Settings before = clone_settings(settings);
  if (auto chosen = tavlio::gui::poll_dialog(home.folder_dialog, wake); chosen && !chosen->empty())
    settings.library = chosen->front();

  bool close = false;
  constexpr float kContent = 560, kLeft = 24, kRight = 24;
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  if (begin_modal("##settings", kContent + kLeft + kRight, {0, 0}, 14, p)) {
    ImGuiWindow* window = ImGui::GetCurrentWindow();
    // Whether a menu of the window (the language list) was open when the
    // last frame ended: an Escape then closes that menu only.
    const ImGuiID menu_key = window->GetID("##menu-above");
    const bool menu_was_open = window->StateStorage.GetBool(menu_key);
    const float left = window->Pos.x + kLeft;
    // The header.
    ImGui::SetCursorScreenPos({left, window->Pos.y + 16});
    ImGui::BeginGroup();
    {
      // The header reaches to 16 from the window's edge and the body to 24, so the right limit is
      // widened just for this call. The parts measure themselves by GetContentRegionAvail, which
      // follows these rectangles.
      const float saved = window->ContentRegionRect.Max.x;
      window->ContentRegionRect.Max.x = window->WorkRect.Max.x =
          window->Pos.x + kLeft + kContent + kRight - 16;
      settings_window_header(icons, p, close);
      window->ContentRegionRect.Max.x = window->WorkRect.Max.x = saved;
    }
    ImGui::EndGroup();
    // The body.
    const float body_top = ImGui::GetItemRectMax().y + 8 + 8;
    ImGui::SetCursorScreenPos({left, body_top});
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 12));
    const float saved = window->ContentRegionRect.Max.x;
    window->ContentRegionRect.Max.x = window->WorkRect.Max.x = left + kContent;
    ImGui::BeginGroup();
    settings_row(tr("Language"), p, [&] { language_choice(settings.lang, icons, p); });
    settings_row(tr("Appearance"), p, [&] { theme_choice(settings.theme, p); });
    settings_row(tr("Start / stop recording"), p, [&] { hotkey_setting(p, settings.hotkey); });
    settings_row(tr("Recordings folder"), p, [&] {
      recordings_folder_setting(settings, p, icons, home.folder_dialog, home.typed_folder);
    });
    {
      const ImVec2 at = ImGui::GetCursorScreenPos();
      ImGui::Dummy({kContent, 1});
      painter()->AddRectFilled(at, {at.x + kContent, at.y + 1}, to_imu32(p.pressed));
    }
    settings_links(p);
    about_section(icons, p, close, home.version_copied, check, settings.update);
    ImGui::EndGroup();
    window->ContentRegionRect.Max.x = window->WorkRect.Max.x = saved;
    ImGui::PopStyleVar();
    // Ending the group has already moved the cursor down by the 12 of item spacing, so 4 more make
    // a bottom margin of 16.
    ImGui::Dummy({kContent, 16 - 12});
    ImGuiContext& g = *GImGui;
    // BeginPopupStack ends at this modal here, so a longer OpenPopupStack means that a menu is
    // open above it. Closing down to that size removes the menu and keeps the modal.
    if (escape_pressed()) {
      if (!menu_was_open)
        close = true;
      else if (g.OpenPopupStack.Size > g.BeginPopupStack.Size)
        ImGui::ClosePopupToLevel(g.BeginPopupStack.Size, true);
    }
    window->StateStorage.SetBool(menu_key, g.OpenPopupStack.Size > g.BeginPopupStack.Size);
    if (close) ImGui::CloseCurrentPopup();
    end_modal();
  }
  ImGui::PopStyleVar();
  if (close) {
    home.settings_open = false;
    home.typed_folder.reset();
  }
  // Also reached in the frame that closes the window, so a last change isn't lost. Only a new
  // folder costs a rescan.
  if (settings_window_changed(before, settings)) {
    save_settings(settings);
    if (before.library != settings.library) request_home_refresh(home, settings);
  }
}

} // namespace tavlio::gui
