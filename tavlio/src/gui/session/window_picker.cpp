/*
 * Fills and draws the dialog for choosing a window to record. A refresh lists the windows and
 * makes one picture slot for each in the same order, so one index stands for a window, its
 * picture, its tile and the selection. The grid and the footer change the selection or start a
 * recording by filling `action` and setting `close`. `window_picker_parts` wraps these functions
 * as callbacks, whose requests and chosen action go back to the caller.
 */
#include "gui/session/window_picker.h"

#include "gui/home/logic/library.h"
#include "i18n/i18n.h"

#include <algorithm>
#include <cmath>
#include <fmt/format.h>
#include <map>

namespace tavlio::gui {

namespace {

constexpr Rgba kWhite{255, 255, 255, 255};

// The width `button` gives an automatic-width spec (the kit's own rule).
float auto_button_width(const ButtonSpec& spec) {
  // Both tables are indexed by the button's size, and sizes above 3 use the last entry.
  // Right-aligned buttons need this width before they are drawn: at size 1, a label 80 wide with
  // an icon gives 80 + 20 + 22 = 122.
  constexpr float padding[4] = {8, 10, 12, 14}, label[4] = {11.5f, 12, 12, 13};
  const uint8_t size = std::min<uint8_t>(spec.size, 3);
  float width = layout_text(spec.label, {FontFamily::SansMedium, label[size]}).extent.x + 2 * padding[size];
  if (spec.icon != kNoIcon) width += 22;
  // The key cap is at least 18 wide, with 6 before it: a shortcut text 12 wide adds 22 + 6 = 28,
  // one 5 wide adds 18 + 6 = 24.
  if (spec.shortcut) width += std::max(small_label_galley(*spec.shortcut).extent.x + 10, 18.0f) + 6;
  return width;
}

// Copies row by row, four bytes a pixel. The crop must lie inside the image, as nothing is checked
// here. In an image 1920 wide, a crop at x 10, y 20 starts at byte (20 × 1920 + 10) × 4 = 153640.
RgbaImage crop_image(const RgbaImage& image, const Crop& crop) {
  RgbaImage out;
  out.width = crop.width;
  out.height = crop.height;
  out.pixels.resize(size_t(crop.width) * crop.height * 4);
  for (uint32_t y = 0; y < crop.height; ++y) {
    const uint8_t* from = &image.pixels[(size_t(crop.y + y) * image.width + crop.x) * 4];
    std::copy(from, from + size_t(crop.width) * 4, &out.pixels[size_t(y) * crop.width * 4]);
  }
  return out;
}

// The source is set before `record_action` gets the state. The selected window must already be
// right as well, so callers set it first.
void start_window(HomeState& home, const Settings& settings, std::optional<HomeAction>& action, bool& close) {
  home.source = RecordSource::Window;
  action = record_action(home, settings);
  close = true;
}

} // namespace

void list_windows(HomeState& home, const ListWindows& list) {
  auto listed = list();
  // A failed listing is treated as an empty one, so the picker shows no tiles instead of old ones.
  home.windows = offered_windows(listed ? std::move(*listed) : std::vector<platform::WindowInfo>{});
  // The selection is a position in the list, and the new list may be shorter than the last one.
  home.selected_window = uint32_t(clamp_selection(home.selected_window, home.windows.size()));
}

void refresh_window_picker(HomeState& home, const MakeCardTexture& make_texture, const GrabStill& grab,
                           const ListWindows& list) {
  list_windows(home, list);
  std::map<uint32_t, std::optional<RgbaImage>> stills; // one grab per monitor, failed ones remembered
  std::vector<std::shared_ptr<CardTexture>> fresh;
  const auto monitors = platform::list_monitors();
  for (size_t i = 0; i < home.windows.size(); ++i) {
    const auto& w = home.windows[i];
    std::shared_ptr<CardTexture> picture;
    // Without a list of monitors no window gets an area, and all tiles fall back to the plain box.
    const auto area =
        monitors ? platform::monitor_for_rect(*monitors, {w.left, w.top, w.right, w.bottom}) : std::nullopt;
    if (area) {
      // The entry is inserted empty before the grab. Three windows on one monitor thus cause one
      // grab, and if it fails the entry stays empty and the other two do not try again.
      auto [at, inserted] = stills.try_emplace(area->monitor);
      if (inserted) {
        if (auto still = grab(area->monitor); still && still->width > 0 && still->height > 0)
          at->second = bgra_to_rgba(still->bgra, still->width, still->height);
      }
      if (at->second) {
        // The picture is cut from the monitor's still, not taken from the window itself. When no
        // crop results, the slot stays null.
        if (auto crop = picture_crop(*area, at->second->width, at->second->height)) {
          const RgbaImage cut = crop_image(*at->second, *crop);
          picture =
              make_texture(fmt::format("win-{}", i),
                           scale_area_average(cut, picture_width, picture_height(crop->width, crop->height)));
        }
      }
    }
    // Pushed even when null: the slots must keep the same positions as `home.windows`.
    fresh.push_back(std::move(picture));
  }
  home.window_picker = std::move(fresh); // the previous pictures go with their handles
}

// Three columns with two gaps of 12 fill the width. For 660 available: the tile is 636 / 3 = 212
// wide, its box 200 by 125 (16:10), its height 173 with 48 for the text, and the pitches are 224
// and 185.
TileGeometry tile_geometry(float available) {
  TileGeometry g;
  g.width = std::floor((available - 24) / 3);
  g.box_width = g.width - 12;
  g.box_height = std::round(g.box_width * 10 / 16);
  g.height = g.box_height + 48;
  g.column_pitch = g.width + 12;
  g.row_pitch = g.height + 12;
  return g;
}

void window_picker_header(IconCache& icons, const Palette& p, bool& close, bool& refresh) {
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float width = std::max(0.0f, ImGui::GetContentRegionAvail().x);
  constexpr float row = 28;
  const Galley title = layout_text(tr("Choose a window"), {FontFamily::SansSemibold, 15});
  paint_galley(ImGui::GetWindowDrawList(), title,
               {start.x, std::floor(start.y + row / 2 - title.extent.y / 2 + 0.5f)}, p.text);
  const float close_left = start.x + width - 28;
  ImGui::SetCursorScreenPos({close_left, start.y});
  // The flags are only ever set here, never cleared, so the caller must reset them between frames.
  if (icon_button(icons, 38, tr("Close"), "Esc", true, p).clicked) close = true;
  ButtonSpec spec;
  spec.label = tr("Refresh");
  spec.size = 0;
  spec.kind = ButtonKind::Ghost;
  spec.icon = 40;
  // The row is laid out from the right: Close has a fixed width, and Refresh needs its computed
  // width to end 8 points before it.
  ImGui::SetCursorScreenPos({close_left - 8 - auto_button_width(spec), start.y + 2});
  if (button(icons, spec, p).clicked) refresh = true;
  // Placing the buttons moved the cursor. Going back and reserving the whole row makes the next
  // content start below it, whatever was placed inside.
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy({width, row});
}

void window_picker_grid(HomeState& home, const Palette& p, const Settings& settings,
                        std::optional<HomeAction>& action, bool& close) {
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const float available = std::max(0.0f, ImGui::GetContentRegionAvail().x);
  const TileGeometry g = tile_geometry(available);
  const size_t n = home.windows.size();
  // The last row has no gap below it: 7 windows make 3 rows, and with a pitch of 185 the block is
  // 3 × 185 - 12 = 543 high. An empty list needs its own case, or the height would be -12.
  const float block = n == 0 ? 0 : std::ceil(float(n) / 3) * g.row_pitch - 12;
  // Reserves the room for all tiles at once, since the tiles are placed by coordinates and do not
  // move the cursor themselves.
  ImGui::Dummy({available, block});
  ImDrawList* d = ImGui::GetWindowDrawList();
  for (size_t i = 0; i < n; ++i) {
    const platform::WindowInfo& w = home.windows[i];
    // Fills row by row: the fifth window, i = 4, lands in column 1 of row 1, both counted from 0.
    const ImVec2 min{origin.x + float(i % 3) * g.column_pitch, origin.y + float(i / 3) * g.row_pitch};
    const ImRect tile(min, {min.x + g.width, min.y + g.height});
    const ImGuiID id = ImGui::GetID(("win" + std::to_string(i)).c_str());
    bool hovered = false, held = false;
    bool clicked = false;
    // A tile scrolled out of view is not asked for input, and hovered and clicked stay false.
    if (ImGui::ItemAdd(tile, id)) clicked = ImGui::ButtonBehavior(tile, id, &hovered, &held);
    const bool selected = home.selected_window == i;
    if (selected) {
      d->AddRectFilled(tile.Min, tile.Max, to_imu32(p.accent_tint), 12);
      d->AddRect(tile.Min + ImVec2(1, 1), tile.Max - ImVec2(1, 1), to_imu32(p.accent), 11, 0, 2);
    } else {
      d->AddRectFilled(tile.Min, tile.Max, to_imu32(hovered ? p.control_hover : p.control), 12);
      d->AddRect(tile.Min + ImVec2(0.5f, 0.5f), tile.Max - ImVec2(0.5f, 0.5f),
                 to_imu32(hovered ? p.border : p.pressed), 11.5f, 0, 1);
    }
    const ImVec2 box_min{min.x + 6, min.y + 6};
    const ImVec2 box_max{box_min.x + g.box_width, box_min.y + g.box_height};
    // `list_windows` can replace the list without renewing the pictures, so there may be none or
    // fewer than windows; such a tile gets the plain box.
    const CardTexture* picture =
        home.window_picker && i < home.window_picker->size() ? (*home.window_picker)[i].get() : nullptr;
    const ImTextureID picture_id = card_texture_id(picture);
    if (picture_id && picture->width > 0 && picture->height > 0) {
      const auto uv = cover_uv(g.box_width, g.box_height, float(picture->width), float(picture->height));
      d->AddImageRounded(picture_id, box_min, box_max, {uv[0], uv[1]}, {uv[2], uv[3]}, IM_COL32_WHITE, 7);
    } else {
      d->AddRectFilled(box_min, box_max, to_imu32(p.hover), 7);
    }
    d->AddRect(box_min, box_max, to_imu32({0, 0, 0, 15}), 7, 0, 1);

    const float badge_top = box_max.y + 13;
    const ImVec2 badge_min{min.x + 10, badge_top};
    const auto& colour = title_colours[title_colour_index(w.title)];
    d->AddRectFilled(badge_min, badge_min + ImVec2(20, 20), to_imu32({colour[0], colour[1], colour[2], 255}),
                     5);
    const std::string letter = badge_letter(w.title);
    if (!letter.empty()) {
      const Galley l = layout_text(letter, {FontFamily::SansSemibold, 11});
      paint_galley(d, l,
                   {std::floor(badge_min.x + 10 - l.extent.x / 2 + 0.5f),
                    std::floor(badge_top + 10 - l.extent.y / 2 + 0.5f)},
                   kWhite);
    }
    // The title starts 38 points into the tile, so a limit of the width less 48 leaves 10 free on
    // the right.
    const Galley title = layout_text(w.title, {FontFamily::SansMedium, 12}, g.width - 48);
    paint_galley(d, title, {min.x + 38, badge_top - 3}, p.text);
    // Widened to 64 bits before the subtraction, so extreme coordinates cannot overflow: left -8
    // and right 1928 give 1936.
    const Galley size =
        layout_text(fmt::format("{}×{}", int64_t(w.right) - w.left, int64_t(w.bottom) - w.top),
                    {FontFamily::Proportional, 11.5f});
    paint_galley(d, size, {min.x + 38, badge_top + 13}, p.text_faint);

    if (clicked) home.selected_window = uint32_t(i);
    // The double click is seen on the second press, before `clicked` comes with the release. So
    // the tile is selected here too, or another window could be recorded.
    if (hovered && ImGui::IsMouseDoubleClicked(ImGuiMouseButton_Left)) {
      home.selected_window = uint32_t(i);
      start_window(home, settings, action, close);
    }
  }
}

void window_picker_footer(HomeState& home, IconCache& icons, const Palette& p, const Settings& settings,
                          std::optional<HomeAction>& action, bool& close) {
  const ImVec2 start = ImGui::GetCursorScreenPos();
  const float width = std::max(0.0f, ImGui::GetContentRegionAvail().x);
  constexpr float row = 28;
  const Galley note = layout_text(tr("Minimized windows and Tavlio itself aren't listed."),
                                  {FontFamily::Proportional, 11.5f});
  paint_galley(ImGui::GetWindowDrawList(), note,
               {start.x, std::floor(start.y + row / 2 - note.extent.y / 2 + 0.5f)}, p.text_faint);
  const bool any = !home.windows.empty();
  ButtonSpec record;
  record.label = tr("Record window");
  record.shortcut = "⏎";
  record.enabled = any;
  record.size = 1;
  record.kind = ButtonKind::Danger;
  record.icon = 0;
  // Record is measured first because it stands at the right edge; Cancel is then placed 8 points
  // to its left, though it is drawn later.
  const float record_left = start.x + width - auto_button_width(record);
  ImGui::SetCursorScreenPos({record_left, start.y});
  const bool record_clicked = button(icons, record, p).clicked;
  ButtonSpec cancel;
  cancel.label = tr("Cancel");
  cancel.size = 1;
  cancel.kind = ButtonKind::Secondary;
  ImGui::SetCursorScreenPos({record_left - 8 - auto_button_width(cancel), start.y});
  if (button(icons, cancel, p).clicked) close = true;
  ImGui::SetCursorScreenPos(start);
  ImGui::Dummy({width, row});
  // Enter works wherever the keyboard focus is. Key repeat is off, so holding the key down does
  // not start again and again.
  const bool enter =
      ImGui::IsKeyPressedMap(ImGuiKey_Enter, false) || ImGui::IsKeyPressedMap(ImGuiKey_KeyPadEnter, false);
  // `any` is tested here as well, because Enter does not pass through the disabled button.
  if (any && (record_clicked || enter)) start_window(home, settings, action, close);
}

std::shared_ptr<WindowPickerParts> window_picker_parts(MakeCardTexture make_texture) {
  auto parts = std::make_shared<WindowPickerParts>();
  parts->header = [](HomeState&, const Palette& p, IconCache& icons, PickerRequests& requests) {
    window_picker_header(icons, p, requests.close, requests.refresh);
  };
  // Writes the slot only when something was chosen, so a frame without a choice leaves the
  // caller's action as it was. The callbacks capture it by value because they outlive this
  // function.
  auto chosen = [](std::optional<HomeAction>& action, HomeAction& slot) {
    if (action) slot = std::move(*action);
  };
  parts->grid = [chosen](HomeState& home, Settings& settings, const Palette& p, IconCache&,
                         PickerRequests& requests, HomeAction& slot) {
    std::optional<HomeAction> action;
    window_picker_grid(home, p, settings, action, requests.close);
    chosen(action, slot);
  };
  parts->footer = [chosen](HomeState& home, Settings& settings, const Palette& p, IconCache& icons,
                           PickerRequests& requests, HomeAction& slot) {
    std::optional<HomeAction> action;
    window_picker_footer(home, icons, p, settings, action, requests.close);
    chosen(action, slot);
  };
  // Keeps its own copy of the texture maker, while the grab and the window list come from the
  // default arguments.
  parts->refresh = [make_texture](HomeState& home) { refresh_window_picker(home, make_texture); };
  parts->list_windows = [](HomeState& home) { list_windows(home); };
  return parts;
}

} // namespace tavlio::gui
