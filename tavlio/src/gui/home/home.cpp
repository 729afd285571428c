/*
 * Lays out and draws the home screen anew each frame and turns clicks and keys into changes of
 * Settings and HomeState or into one returned HomeAction. home_screen splits the window into a top
 * bar, the record card and the recordings panel, then runs the dialogs. The parts talk through
 * HomeState: the grid stores a path in pending_delete or pending_rename, and the dialogs, drawn
 * later in the same frame, pick it up. Positions are mostly computed by hand, so measured heights
 * must match what is drawn, and changed window edges or cursor positions must be put back.
 */
#include "gui/home/home.h"

#include "gui/kit/icons.h"
#include "gui/kit/logic/update.h"
#include "gui/kit/window.h"
#include "i18n/i18n.h"
#include "platform/desktop/shell.h"

#include <imgui_internal.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <system_error>

namespace tavlio::gui {

namespace fs = std::filesystem;

// ---- Card pictures on the GPU.

GuiCardTexture::~GuiCardTexture() {
  // Both checks matter: a texture without an id, or one that was never given a release function,
  // has nothing to free.
  if (release && id) release(id);
}

// The pixels are needed only for the upload, as the image is a local copy that dies on return. The
// result keeps the id, the size and the function that frees the id, so the picture lives as long
// as its last shared_ptr.
std::shared_ptr<CardTexture> gl_card_texture(const std::string& name, RgbaImage image) {
  auto t = std::make_shared<GuiCardTexture>();
  t->width = image.width;
  t->height = image.height;
  t->id = tavlio::gui::upload_rgba_texture(image.pixels.data(), image.width, image.height, name);
  t->release = delete_texture;
  return t;
}

ImTextureID card_texture_id(const CardTexture* texture) {
  auto* gui = dynamic_cast<const GuiCardTexture*>(texture);
  // dynamic_cast gives null both for a null pointer and for another kind of CardTexture. The grid
  // then sees a null id and paints its placeholder instead.
  return gui ? gui->id : nullptr;
}

namespace {

using namespace text_paint;

constexpr Rgba kWhite{255, 255, 255, 255};
constexpr Rgba kClear{0, 0, 0, 0};

// Each ImGui window, child regions and menus included, has its own draw list. A pointer fetched
// before a region begins still paints into the outer window, so fetch it again after entering or
// leaving one.
ImDrawList* painter() { return ImGui::GetWindowDrawList(); }

void paint_icon_box(IconCache& icons, uint8_t icon, ImVec2 min, float side, Rgba color) {
  // Callers may pass kNoIcon freely; nothing is painted, and the space they left for the icon
  // stays empty.
  if (icon == kNoIcon) return;
  tavlio::gui::paint_icon(icons, painter(), icon, min, {min.x + side, min.y + side}, to_imu32(color));
}

// True only when the keyboard navigation rests on this item in the current window and its
// highlight is showing. A mouse click can move NavId too, so the id alone would make rings appear
// for pointer users. Id 0 means no item and never has focus.
bool keyboard_focus(ImGuiID id) {
  ImGuiContext& g = *GImGui;
  return id != 0 && g.NavId == id && g.NavWindow == ImGui::GetCurrentWindow() && !g.NavDisableHighlight &&
         g.IO.NavVisible;
}

// Senses a rectangle that the caller lays out itself.
Response sense(const ImRect& bb, ImGuiID id, bool enabled = true, ImGuiButtonFlags flags = 0) {
  Response r;
  r.rect = bb;
  // A disabled item reports id 0, which ImGui treats as an item without identity: it can't be
  // navigated to or activated. Hovering is still reported, and clicked is never set on this path.
  r.id = enabled ? id : 0;
  if (!enabled) {
    ImGui::ItemAdd(bb, 0);
    r.hovered = ImGui::IsItemHovered(ImGuiHoveredFlags_AllowWhenDisabled);
    return r;
  }
  // In the Tab order with the kit's widgets.
  tab_stop(id, bb);
  // ItemAdd returns false for an item that is clipped away. The response then keeps its defaults
  // apart from rect and id.
  if (ImGui::ItemAdd(bb, id)) {
    r.clicked = ImGui::ButtonBehavior(bb, id, &r.hovered, &r.pressed, flags);
    r.focus = keyboard_focus(id);
  }
  return r;
}

// Reserves a rectangle at `min` for the window's content size without
// moving the layout on.
void extend_content(ImVec2 max) {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  w->DC.CursorMaxPos = ImMax(w->DC.CursorMaxPos, max);
}

// Makes the current window's content end at `right` while it lives, so
// that widgets taking "the available width" stop there.
class RightEdge {
public:
  explicit RightEdge(float right) : window_(ImGui::GetCurrentWindow()) {
    work_ = window_->WorkRect.Max.x;
    content_ = window_->ContentRegionRect.Max.x;
    // Both edges are set because ImGui reads ContentRegionRect for the available width in plain
    // layout and WorkRect inside columns, tables and several widgets. Changing only one would let
    // some widgets run past the margin.
    window_->WorkRect.Max.x = window_->ContentRegionRect.Max.x = right;
  }
  ~RightEdge() {
    window_->WorkRect.Max.x = work_;
    window_->ContentRegionRect.Max.x = content_;
  }
  RightEdge(const RightEdge&) = delete;
  RightEdge& operator=(const RightEdge&) = delete;

private:
  ImGuiWindow* window_;
  float work_, content_;
};

float button_height(uint8_t size) {
  static constexpr float h[4] = {24, 28, 32, 36};
  // Sizes above 3 count as 3, so the table is never read past its end: size 1 gives 28, size 9
  // gives 36.
  return h[std::min<uint8_t>(size, 3)];
}

ButtonSpec spec_of(std::string_view label, ButtonKind kind, uint8_t size = 1, uint8_t icon = kNoIcon) {
  ButtonSpec s;
  s.label = label;
  s.kind = kind;
  s.size = size;
  s.icon = icon;
  return s;
}

// Draws a kit button with its top-left at `at`.
Response button_at(IconCache& icons, const ButtonSpec& spec, ImVec2 at, const Palette& p) {
  ImGui::SetCursorScreenPos(at);
  return button(icons, spec, p);
}

} // namespace

// ---- The top bar.

void paint_app_mark(ImDrawList* d, ImVec2 min, float side, const Palette& p) {
  // The coordinates below are on a 1024 by 1024 grid and are scaled to `side`. At the top bar's 22
  // pixels the outer corner radius becomes 220 * 22 / 1024 = 4.7, rounded to 5.
  const float s = side / 1024;
  auto at = [&](float x, float y) { return ImVec2(min.x + x * s, min.y + y * s); };
  auto radius = [&](float r) { return std::clamp(std::round(r * s), 0.0f, 255.0f); };
  const ImU32 ink = to_imu32({0x1B, 0x1E, 0x2B, 255});
  d->AddRectFilled(at(40, 40), at(984, 984), ink, radius(220));
  // The ink square has the same colour in both themes, so outside the light palette a thin outline
  // sets it off from a dark background.
  if (!p.light) d->AddRect(at(40, 40), at(984, 984), to_imu32({36, 36, 36, 36}), radius(220), 0, 1);
  d->AddRectFilled(at(200, 290), at(824, 730), to_imu32({0xF4, 0xF5, 0xF9, 255}), radius(70));
  // This larger circle has the colour of the ink square and is painted over the pale rectangle's
  // corner. With radius 150 under the red dot's 110 it leaves an even gap of 40 grid units around
  // the dot, so the order of these calls matters.
  d->AddCircleFilled(at(800, 290), 150 * s, ink, 32);
  d->AddCircleFilled(at(800, 290), 110 * s, to_imu32({0xF0, 0x34, 0x3E, 255}), 32);
}

void home_top_bar(const ImRect& rect, Settings& settings, HomeState& home, const Palette& p, IconCache& icons,
                  std::optional<std::string>& whats_new) {
  ImDrawList* d = painter();
  d->AddRectFilled(rect.Min, rect.Max, to_imu32(p.control));
  const float cy = std::floor(rect.GetCenter().y);
  // Left: the mark and the name.
  const float left = rect.Min.x + 16;
  paint_app_mark(d, {left, cy - 11}, 22, p);
  const FontId name_font{FontFamily::SansSemibold, 14};
  paint_text(d, name_font, "Tavlio", {left + 22 + 8, centred_top(14, cy)}, p.text);

  // Right, from the right edge leftwards.
  float x = rect.Max.x - 12;
  // `x` is the right edge still free. With `x` at 988, an 80 wide button starts at 908 and the
  // next one ends at 904. The first call therefore lands furthest right, and a button added
  // between two others shifts the ones placed after it.
  auto place = [&](const ButtonSpec& spec) {
    const float w = button_width(spec);
    x -= w;
    const Response r = button_at(icons, spec, {x, cy - button_height(spec.size) / 2}, p);
    x -= 4;
    return r;
  };
  if (place(spec_of(tr("Settings"), ButtonKind::Ghost, 1, 24)).clicked) home.settings_open = true;
  if (place(spec_of(tr("User guide"), ButtonKind::Ghost, 1, 42)).clicked)
    tavlio::gui::queue_link(tavlio::gui::help_url());
  if (place(spec_of(tr("Open folder"), ButtonKind::Ghost, 1, 23)).clicked) {
    const fs::path folder = library_dir(settings);
    std::error_code ec;
    // The library folder may not exist yet, so it is created before it is shown. The error code
    // form keeps a failure from throwing in the middle of a frame; the folder is passed on either
    // way.
    fs::create_directories(folder, ec);
    platform::reveal_path(folder);
  }
  // The badge takes the space left of the last button, and only in frames where there is one. Its
  // kind picks both the wording and which notes page the click opens.
  if (auto badge = tavlio::gui::update_badge(settings.update, whats_new)) {
    const bool whats = badge->kind == tavlio::gui::Badge::Kind::WhatsNew;
    const std::string text =
        whats ? trf("What's new in {}", badge->version) : trf("Update to {}", badge->version);
    // The width is measured ahead of the call because the pill is placed by its left edge. The 16
    // is its side padding; a change to the pill's font or padding has to be repeated here.
    const float w = text_width({FontFamily::SansMedium, 11}, text) + 16;
    x -= w;
    ImGui::SetCursorScreenPos({x, cy - 11});
    const Response r = pill(icons, kNoIcon, text, PillTone::Accent, p);
    if (r.hovered) ImGui::SetMouseCursor(ImGuiMouseCursor_Hand);
    if (r.clicked) tavlio::gui::queue_link(tavlio::gui::update_notes_url(whats_new, whats));
  }
}

// ---- The record card.

namespace {

constexpr FontId kNoteFont{FontFamily::Proportional, 11.5f};
constexpr FontId kTitleFont{FontFamily::SansSemibold, 15};

std::string note_text_of() {
  return std::string(
      tr("Clicks, cursor and keys are saved separately, so zooms and the cursor can be changed later."));
}

// Heights of the parts of the permission card's content.
struct PermissionLayout {
  float title_h, body_h, rows_h, height;
};

PermissionLayout permission_layout(float width) {
  // 14 is taken off at each side. The body text also stands 24 in from the left, clear of the
  // icon, so a card 328 wide wraps it at 328 - 28 - 24 = 276.
  const float inner = width - 28;
  PermissionLayout l{};
  l.title_h = 13;
  // This text and its wrap width must stay the same as in permission_card. If only one of them
  // changes, the card is reserved at one height and filled at another.
  l.body_h = wrapped_height(
      tr("In System Settings › Privacy & Security, turn on Tavlio under Screen & System Audio Recording and "
         "Input Monitoring, then reopen Tavlio."),
      kNoteFont, inner - 24);
  // Three rows of 16 with two gaps of 4 make 56. A fourth permission needs this sum changed as
  // well as the table in permission_card.
  l.rows_h = 3 * 16 + 2 * 4;
  // From the top: margin 12, title and body but at least the icon's 16, gap 10, the rows, gap 10,
  // the 24 high button, margin 12. With a body 30 high that is 12 + 46 + 10 + 56 + 10 + 24 + 12 =
  // 170.
  l.height = 12 + std::max(16.0f, l.title_h + 3 + l.body_h) + 10 + l.rows_h + 10 + 24 + 12;
  return l;
}

} // namespace

float permission_card_height(float width) { return permission_layout(width).height; }

// Takes the full available width and a fixed height of 48, which record_card also counts on. It
// works only with both screen and input access; a missing microphone permission does not block it.
bool start_recording_button(const HomeState& home, const Settings& settings, const Palette& p) {
  const bool enabled = home.screen_allowed && home.input_allowed;
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float w = std::max(ImGui::GetContentRegionAvail().x, 1.0f);
  const ImRect bb(at, {at.x + w, at.y + 48});
  // ItemSize moves the layout on by the button's size, and sense only tests the rectangle. Both
  // are needed, since neither does the other's part.
  ImGui::ItemSize(bb);
  const Response r = sense(bb, ImGui::GetID("start"), enabled);
  ImDrawList* d = painter();
  const Rgba ring = enabled ? Rgba{230, 230, 230, 230} : Rgba{97, 97, 97, 97};
  const Rgba ink = enabled ? kWhite : Rgba{107, 107, 107, 107};
  if (enabled) {
    paint_shadow(d, bb.Min, bb.Max, 12, Shadow{{60, 12, 15, 71}, 0, 6, 16, 0});
    d->AddRectFilled(bb.Min, bb.Max, to_imu32(r.hovered ? p.danger_hover : p.danger), 12);
  } else {
    d->AddRectFilled(bb.Min, bb.Max, to_imu32(fade(p.danger)), 12);
  }
  const float cy = bb.GetCenter().y;
  d->AddCircle({bb.Min.x + 23, cy}, 10, to_imu32(ring), 32, 2);
  d->AddCircleFilled({bb.Min.x + 23, cy}, 5, to_imu32(ink), 24);
  paint_text(d, {FontFamily::SansSemibold, 14}, tr("Start recording"), {bb.Min.x + 44, centred_top(14, cy)},
             ink);
  if (settings.hotkey) {
    const Galley cap = small_label_galley("Ctrl+Shift+R");
    // The cap is the text plus 10 but never narrower than 18. Its left edge is worked out from
    // that width so that it ends 14 short of the button's right edge.
    const float cap_w = std::max(cap.extent.x + 10, 18.0f);
    key_cap(cap, bb.Max.x - 14 - cap_w, cy, true, ink, p);
  }
  focus_ring(r, 12, p.accent);
  return enabled && r.clicked;
}

float description_row(const HomeState& home, const Settings& settings, IconCache& icons, const Palette& p) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float w = ImGui::GetContentRegionAvail().x;
  const std::string text = description_text(home.source, settings);
  // The 20 is the 14 pixel icon with a gap of 6, and 15 keeps room for the icon, which starts 1
  // down. record_card repeats this formula to find where the block begins, so both must change
  // together.
  const float h = std::max(wrapped_height(text, kNoteFont, w - 20), 15.0f);
  ImGui::Dummy({w, h});
  paint_icon_box(icons, 0, {at.x, at.y + 1}, 14, p.danger);
  paint_wrapped(painter(), text, kNoteFont, w - 20, {at.x + 20, at.y}, p.text_muted);
  return h;
}

void permission_card(const HomeState& home, IconCache& icons, const Palette& p) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float w = ImGui::GetContentRegionAvail().x;
  const PermissionLayout l = permission_layout(w);
  // The full height is reserved first; all that follows is painted at absolute positions inside
  // it.
  ImGui::Dummy({w, l.height});
  ImDrawList* d = painter();
  d->AddRectFilled(at, {at.x + w, at.y + l.height}, to_imu32(p.warning_tint), 12);
  stroke_rect(d, at, {at.x + w, at.y + l.height}, p.warning_border, 12, 1);
  const float left = at.x + 14, inner = w - 28;
  float y = at.y + 12;
  // The title row.
  paint_icon_box(icons, 55, {left, y}, 16, p.warning_text);
  paint_text(d, {FontFamily::SansSemibold, 13}, tr("Tavlio can't see your screen yet"), {left + 24, y},
             p.text);
  paint_wrapped(d,
                tr("In System Settings › Privacy & Security, turn on Tavlio under Screen & System Audio "
                   "Recording and Input Monitoring, then reopen Tavlio."),
                kNoteFont, inner - 24, {left + 24, y + l.title_h + 3}, p.text_muted);
  // Steps past the title and body exactly as permission_layout counted them, with the icon's 16 as
  // the least height.
  y += std::max(16.0f, l.title_h + 3 + l.body_h) + 10;
  // The three permissions.
  struct Row {
    std::string_view name;
    bool allowed;
    std::string_view missing;
  };
  const Row rows[] = {{"Screen recording", home.screen_allowed, "Needed"},
                      {"Input Monitoring", home.input_allowed, "For clicks & keys"},
                      {"Microphone", home.mic_allowed, "Allowed"}};
  for (const Row& row : rows) {
    const float cy = y + 8;
    paint_icon_box(icons, row.allowed ? 37 : 38, {left + 24, cy - 7}, 14,
                   row.allowed ? p.success_text : p.danger_text);
    paint_text(d, {FontFamily::Proportional, 12}, tr(row.name), {left + 24 + 14 + 6, centred_top(12, cy)},
               p.text);
    // An allowed row says so, whatever its own `missing` text is. Both the status and the name go
    // through tr here, so the table holds the untranslated words.
    const std::string_view status = tr(row.allowed ? std::string_view("Allowed") : row.missing);
    paint_text(d, kNoteFont, status, {left + inner - text_width(kNoteFont, status), centred_top(11.5f, cy)},
               p.text_faint);
    y += 16 + 4;
  }
  // The loop left a gap of 4 after the last row too. Taking it off makes the distance to the
  // button 10, as in the height sum: the three rows moved `y` by 60, and 60 + 6 = 56 + 10.
  y += 10 - 4;
  // "Open System Settings" does nothing here: the desktop asks no permissions.
  const ImVec2 back = ImGui::GetCursorScreenPos();
  button_at(icons, spec_of(tr("Open System Settings"), ButtonKind::Secondary, 0, 56), {left + 24, y}, p);
  ImGui::SetCursorScreenPos(back);
}

void record_card(HomeState& home, Settings& settings, IconCache& icons, const Palette& p,
                 HomeAction& action) {
  // Widgets below write straight into `settings`. This copy is what the last step compares
  // against, so the settings are saved only in a frame that changed a recording option, not in
  // every frame.
  const Settings before = clone_settings(settings);
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  // The rectangles come from the current window itself, so this must run inside the card's own
  // region. At 368 wide, margins of 20 leave a content width of 328.
  const ImRect panel(window->Pos, window->Pos + window->Size);
  const ImRect content(panel.Min + ImVec2(20, 20), panel.Max - ImVec2(20, 18));
  const float w = content.GetWidth();
  RightEdge edge(content.Max.x);
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 16));

  // The bottom block's height, from the bottom up.
  const std::string note = note_text_of();
  const float note_h = wrapped_height(note, kNoteFont, w);
  const bool allowed = home.screen_allowed && home.input_allowed;
  // The middle part is either the description or the permission card. It is measured before
  // anything is drawn because the block hangs from the bottom edge and its top has to be known
  // first.
  const float middle_h =
      allowed ? std::max(wrapped_height(description_text(home.source, settings), kNoteFont, w - 20), 15.0f)
              : permission_card_height(w);
  const std::optional<std::string> notice = home.notice ? std::optional(home.notice->said()) : std::nullopt;
  const float notice_h = notice ? wrapped_height(*notice, kNoteFont, w) : 0;
  // Note, gap 10, button 48, gap 16, middle part, and a notice with its own gap of 16 if there is
  // one. The drawing below walks the same parts from the top, so a new part must be added in both
  // places.
  const float block_h = note_h + 10 + 48 + 16 + middle_h + (home.notice ? 16 + notice_h : 0);
  const float block_top = content.Max.y - block_h;

  // The options, scrolling above the block.
  const float scroll_h = std::max(0.0f, content.GetHeight() - block_h - 16);
  ImGui::SetCursorScreenPos(content.Min);
  if (scroll_h > 0) {
    begin_region("options", {w, scroll_h}, ImGuiWindowFlags_NoBackground);
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 16));
    new_recording_panel(icons, p, home, settings, action);
    ImGui::PopStyleVar();
    end_region();
  }
  // Runs after the panel, where the monitor can be picked, and before record_action reads the
  // settings.
  keep_monitor_in_range(settings, home.monitors.size());

  // The block, top down.
  float y = block_top;
  if (home.notice) {
    paint_wrapped(painter(), *notice, kNoteFont, w, {content.Min.x, y}, p.danger_text);
    y += notice_h + 16;
  }
  ImGui::SetCursorScreenPos({content.Min.x, y});
  ImGui::PushItemWidth(w);
  ImGui::BeginGroup();
  if (allowed) {
    description_row(home, settings, icons, p);
  } else {
    permission_card(home, icons, p);
  }
  ImGui::EndGroup();
  ImGui::PopItemWidth();
  y += middle_h + 16;
  ImGui::SetCursorScreenPos({content.Min.x, y});
  // A start request replaces an action the options panel may have set earlier in this frame.
  if (start_recording_button(home, settings, p)) action = record_action(home, settings);
  y += 48 + 10;
  paint_wrapped(painter(), note, kNoteFont, w, {content.Min.x, y}, p.text_faint);
  // The note is only painted, which ImGui does not count as content. This adds its area.
  extend_content({content.Max.x, y + note_h});
  ImGui::PopStyleVar();

  // Comes last so that it sees the options changed by the panel and by the range check above.
  if (recording_options_changed(before, settings)) save_settings(settings);
}

// ---- The new-recording options.

namespace {

constexpr FontId kRowLabelFont{FontFamily::Proportional, 12.5f};

// A row's frame: icon and label at the left; returns the row rectangle.
// The caller draws the control at the right and then ends the row.
ImRect begin_option_row(IconCache& icons, const Palette& p, uint8_t icon, std::string_view label) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float w = ImGui::GetContentRegionAvail().x;
  const ImRect row(at, {at.x + w, at.y + 28});
  const float cy = row.GetCenter().y;
  paint_icon_box(icons, icon, {at.x, cy - 8}, 16, p.text_muted);
  paint_text(painter(), kRowLabelFont, label, {at.x + 16 + 10, centred_top(12.5f, cy)}, p.text);
  return row;
}

void end_option_row(const ImRect& row) {
  // The control drawn in between has moved the cursor by its own size. Going back to the row's
  // start and reserving the whole row makes each row advance the layout by 28, whatever control it
  // holds.
  ImGui::SetCursorScreenPos(row.Min);
  ImGui::Dummy(row.GetSize());
}

// A drop-down face's menu placed below it, right edges lined up.
ImVec2 menu_below(const Response& face, float width) {
  // The larger of the two positions wins. A face from 100 to 250 with a 220 wide menu gives
  // max(100, 30) = 100, so the menu starts at the face's left edge; a menu narrower than the face
  // ends at the right edge.
  return {std::max(face.rect.Min.x, face.rect.Max.x - width), face.rect.Max.y + 4};
}

} // namespace

// The toggle changes `value` in place. The icon was chosen by the caller before that, so an icon
// that depends on the value follows one frame later.
Response option_row(IconCache& icons, const Palette& p, uint8_t icon, std::string_view label, bool& value) {
  const ImRect row = begin_option_row(icons, p, icon, label);
  ImGui::SetCursorScreenPos({row.Max.x - 30, row.GetCenter().y - 9});
  const Response r = toggle(value, p);
  end_option_row(row);
  return r;
}

// Shown only while the microphone is on. It has no label of its own: the button starts 26 in,
// under the label of the row above.
void microphone_row(IconCache& icons, const Palette& p, const HomeState& home, Settings& settings) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float w = ImGui::GetContentRegionAvail().x;
  ImGui::SetCursorScreenPos({at.x + 26, at.y});
  const std::string face_text = microphone_face_text(home, settings);
  const Response face = dropdown_button(icons, kNoIcon, face_text, std::nullopt, w - 26, p);
  const ImGuiID menu = ImGui::GetID("mic-menu");
  if (face.clicked) toggle_menu(menu);
  const float menu_w = std::max(face.rect.GetWidth(), 220.0f);
  if (begin_menu(menu, {face.rect.Min.x, face.rect.Max.y + 4}, menu_w, p)) {
    if (menu_item(icons, kNoIcon, tr("Default microphone"), std::nullopt, false, p).clicked) {
      // An empty mic_device stands for the default microphone; otherwise the device's id is
      // stored, not the name shown in the menu.
      settings.mic_device.reset();
      ImGui::CloseCurrentPopup();
    }
    for (size_t i = 0; i < home.microphones.size(); ++i) {
      // Two devices can share a name. The index keeps their ImGui ids apart, so a click reaches
      // the right one.
      ImGui::PushID(int(i));
      if (menu_item(icons, kNoIcon, home.microphones[i].name, std::nullopt, false, p).clicked) {
        settings.mic_device = home.microphones[i].id;
        ImGui::CloseCurrentPopup();
      }
      ImGui::PopID();
    }
    end_menu();
  }
}

void camera_row(IconCache& icons, const Palette& p, uint8_t icon, std::string_view label,
                const HomeState& home, Settings& settings) {
  const ImRect row = begin_option_row(icons, p, icon, label);
  ImGui::SetCursorScreenPos({row.Max.x - 150, row.Min.y});
  const Response face = dropdown_button(icons, kNoIcon, camera_face_text(settings), std::nullopt, 150, p);
  const ImGuiID menu = ImGui::GetID("camera-menu");
  if (face.clicked) toggle_menu(menu);
  if (begin_menu(menu, menu_below(face, 220), 220, p)) {
    if (menu_item(icons, kNoIcon, tr("Off"), std::nullopt, false, p).clicked) {
      // An empty camera means off, so one field holds both the switch and the choice. Cameras are
      // stored by the name shown in the list.
      settings.camera.reset();
      ImGui::CloseCurrentPopup();
    }
    for (size_t i = 0; i < home.cameras.size(); ++i) {
      ImGui::PushID(int(i));
      if (menu_item(icons, kNoIcon, home.cameras[i], std::nullopt, false, p).clicked) {
        settings.camera = home.cameras[i];
        ImGui::CloseCurrentPopup();
      }
      ImGui::PopID();
    }
    end_menu();
  }
  end_option_row(row);
}

// The timing rows' segmented control at the right of the row: 150 wide, or
// wider where a countdown label would not fit ("Désactivé"), the row's own
// label keeping its room; both rows take the same width.
void timing_choice(const ImRect& row, std::string_view label, std::span<const std::string_view> choices,
                   size_t selected, const std::function<void(size_t)>& chosen, const Palette& p) {
  // The countdown labels are measured even for the frame rate row, whose "30" and "60" are
  // shorter. That is what gives both rows one width.
  const auto countdown = countdown_labels();
  const std::string_view widest[] = {countdown[0], countdown[1], countdown[2]};
  // What is left of the row after the 26 for the icon, the label and a gap of 12. In a row 328
  // wide with a label of 60 that is 328 - 26 - 60 - 12 = 230.
  const float room = row.GetWidth() - 26 - text_width(kRowLabelFont, label) - 12;
  const float w = segmented_width(widest, 150, room);
  ImGui::SetCursorScreenPos({row.Max.x - w, row.Min.y});
  // A result comes back only when a segment was picked in this frame, so the setting is not
  // written in the others.
  if (auto picked = segmented(choices, selected, w, p)) chosen(*picked);
}

void countdown_row(IconCache& icons, const Palette& p, uint8_t icon, std::string_view label,
                   Settings& settings) {
  const ImRect row = begin_option_row(icons, p, icon, label);
  const auto labels = countdown_labels();
  const std::string_view views[] = {labels[0], labels[1], labels[2]};
  timing_choice(
      row, label, views, size_t(countdown_segment(settings)),
      [&](size_t i) { set_countdown_segment(settings, int(i)); }, p);
  end_option_row(row);
}

void frame_rate_row(IconCache& icons, const Palette& p, uint8_t icon, std::string_view label,
                    Settings& settings) {
  const ImRect row = begin_option_row(icons, p, icon, label);
  const std::string_view views[] = {"30", "60"};
  timing_choice(
      row, label, views, size_t(frame_rate_segment(settings)),
      [&](size_t i) { set_frame_rate_segment(settings, int(i)); }, p);
  end_option_row(row);
}

// Draws the target as a field with a main text, an optional fainter second text and a chevron at
// the right. The id "target" is fixed, so two of these in one id scope would clash.
Response choice_item(IconCache& icons, const Palette& p, const TargetLine& line, float width) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  // A caller can pass an infinite width to mean all the room there is.
  if (!std::isfinite(width)) width = ImGui::GetContentRegionAvail().x;
  const ImRect bb(at, {at.x + width, at.y + 32});
  ImGui::ItemSize(bb);
  const Response r = sense(bb, ImGui::GetID("target"));
  ImDrawList* d = painter();
  d->AddRectFilled(bb.Min, bb.Max, to_imu32(r.hovered ? p.control_hover : p.control), 7);
  stroke_rect(d, bb.Min, bb.Max, p.border, 7, 1);
  const float cy = bb.GetCenter().y;
  const float chevron_x = bb.Max.x - 15;
  paint_icon_box(icons, 36, {chevron_x - 7, cy - 7}, 14, p.text_faint);
  const float x = bb.Min.x + 10;
  const FontId main_font{FontFamily::Proportional, 12}, second_font{FontFamily::Proportional, 11.5f};
  const float second_w = line.secondary ? text_width(second_font, *line.secondary) + 8 : 0;
  // The second text keeps its full width and the main text gets the rest. At x 0 and 328 wide the
  // chevron is at 313, so a second text of 60 plus its gap of 8 leaves 313 - 7 - 8 - 10 - 68 =
  // 220. The minimum of 10 keeps the limit positive in a narrow field.
  const Galley main = layout_text(line.main, main_font, std::max(chevron_x - 7 - 8 - x - second_w, 10.0f));
  paint_galley(d, main, {x, centred_top(12, cy)}, p.text);
  if (line.secondary)
    paint_text(d, second_font, *line.secondary,
               {std::floor(x + main.extent.x + 8 + 0.5f), centred_top(11.5f, cy)}, p.text_faint);
  focus_ring(r, 7, p.accent);
  return r;
}

void new_recording_panel(IconCache& icons, const Palette& p, HomeState& home, Settings& settings,
                         HomeAction& action) {
  const float w = ImGui::GetContentRegionAvail().x;
  ImDrawList* d = painter();
  // The title.
  {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::Dummy({w, 15});
    paint_text(d, kTitleFont, tr("New recording"), at, p.text);
  }
  // The source tiles.
  {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::Dummy({w, 68 - 8});
    // The tiles are 68 high and the target line follows 8 below them, closer than the usual
    // spacing of the card. Sensing and painting the tiles does not move the cursor, so it can be
    // set before they are drawn.
    ImGui::SetCursorScreenPos({at.x, at.y + 68 + 8});
    // Three tiles with two gaps of 8. A width of 328 gives tiles of 104 at 0, 112 and 224, and the
    // last one ends exactly at 328.
    const float tile_w = (w - 16) / 3;
    struct Tile {
      RecordSource source;
      uint8_t icon;
      std::string_view label;
    };
    const Tile tiles[] = {{RecordSource::Screen, 5, "Screen"},
                          {RecordSource::Area, 6, "Area"},
                          {RecordSource::Window, 7, "Window"}};
    ImGui::PushID("source");
    for (int i = 0; i < 3; ++i) {
      const ImVec2 min{at.x + float(i) * (tile_w + 8), at.y};
      const ImRect bb(min, {min.x + tile_w, min.y + 68});
      const Response r = sense(bb, ImGui::GetCurrentWindow()->GetID(i));
      const bool selected = home.source == tiles[i].source;
      Rgba fill = r.hovered ? p.control_hover : p.control, border = p.border,
           ink = r.hovered ? p.text : p.text_muted;
      float border_w = 1;
      if (selected) fill = p.accent_tint, border = p.accent, ink = p.accent_text, border_w = 1.5f;
      d->AddRectFilled(bb.Min, bb.Max, to_imu32(fill), 10);
      stroke_rect(d, bb.Min, bb.Max, border, 10, border_w);
      const ImVec2 c = bb.GetCenter();
      paint_icon_box(icons, tiles[i].icon, {c.x - 10, c.y - 20}, 20, ink);
      const FontId label_font{FontFamily::SansMedium, 12};
      const std::string_view label = tr(tiles[i].label);
      const Galley g = layout_text(label, label_font, tile_w - 8);
      paint_galley(d, g, {std::floor(c.x - g.extent.x / 2 + 0.5f), centred_top(12, c.y + 14)}, ink);
      focus_ring(r, 10, p.accent);
      // Only a change of source counts. Pressing the selected tile again does nothing, so the
      // windows are listed once on switching to them and not on each click.
      if (r.clicked && !selected) {
        home.source = tiles[i].source;
        if (home.source == RecordSource::Window && home.picker_parts && home.picker_parts->list_windows)
          home.picker_parts->list_windows(home);
      }
    }
    ImGui::PopID();
    // The Dummy above reserved only 60 of the 68 pixels. This makes the scroll range reach the
    // tiles' lower edge.
    extend_content({at.x + w, at.y + 68});
  }
  // The target line.
  {
    const Response face = choice_item(icons, p, target_line(home, settings), w);
    const ImGuiID menu = ImGui::GetID("monitor-menu");
    if (face.clicked) {
      // One field serves all three sources. An area or a window is chosen outside this panel, so
      // the click becomes an action for the caller; a screen is picked from the menu right here.
      switch (home.source) {
      case RecordSource::Area:
        action = home_action::ChooseArea{uint32_t(settings.monitor)};
        break;
      case RecordSource::Window:
        action = home_action::PickWindow{};
        break;
      case RecordSource::Screen:
      default:
        toggle_menu(menu);
        break;
      }
    }
    if (begin_menu(menu, {face.rect.Min.x, face.rect.Max.y + 4}, face.rect.GetWidth(), p)) {
      for (size_t i = 0; i < home.monitors.size(); ++i) {
        ImGui::PushID(int(i));
        if (menu_item(icons, 5, monitor_menu_text(home.monitors[i]), std::nullopt, false, p).clicked) {
          settings.monitor = i;
          ImGui::CloseCurrentPopup();
        }
        ImGui::PopID();
      }
      end_menu();
    }
  }
  // The options card.
  {
    const ImVec2 at = ImGui::GetCursorScreenPos();
    ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(10, 8));
    ImGui::BeginGroup();
    // Runs `body` with margins of 12 at the sides and the given ones above and below. A 28 high
    // row with margins of 6 starting at y 100 is drawn from 106 to 134, and the cursor ends at
    // 140.
    auto block = [&](float top, float bottom, const std::function<void()>& body) {
      const ImVec2 start = ImGui::GetCursorScreenPos();
      ImGuiWindow* win = ImGui::GetCurrentWindow();
      const float saved = win->WorkRect.Max.x, saved_content = win->ContentRegionRect.Max.x;
      win->WorkRect.Max.x = start.x + w - 12;
      win->ContentRegionRect.Max.x = start.x + w - 12;
      ImGui::SetCursorScreenPos({start.x + 12, start.y + top});
      ImGui::BeginGroup();
      body();
      ImGui::EndGroup();
      win->WorkRect.Max.x = saved;
      win->ContentRegionRect.Max.x = saved_content;
      // EndGroup makes the whole group the last item, so this is the lower edge of all that `body`
      // drew. It must be read before another item is added.
      const float end_y = ImGui::GetItemRectMax().y + bottom;
      ImGui::SetCursorScreenPos({start.x, end_y});
    };
    auto separator = [&] {
      const ImVec2 s = ImGui::GetCursorScreenPos();
      d->AddRectFilled({at.x, s.y}, {at.x + w, s.y + 1}, to_imu32(p.pressed));
      ImGui::SetCursorScreenPos({s.x, s.y + 1});
    };
    block(10, 10, [&] {
      option_row(icons, p, settings.mic ? 8 : 9, tr("Microphone"), settings.mic);
      // The value is read after the toggle has run, so the device row appears in the same frame
      // the microphone is switched on.
      if (settings.mic) microphone_row(icons, p, home, settings);
    });
    separator();
    block(6, 6, [&] {
      option_row(icons, p, settings.system_audio ? 10 : 11, tr("Computer sound"), settings.system_audio);
    });
    separator();
    block(6, 6, [&] { camera_row(icons, p, settings.camera ? 12 : 13, tr("Camera"), home, settings); });
    const float bottom = ImGui::GetCursorScreenPos().y;
    ImGui::Dummy({w, 0});
    ImGui::EndGroup();
    ImGui::PopStyleVar();
    // The card's height is known only now that its rows are laid out, so the outline is painted
    // last, over them.
    stroke_rect(d, at, {at.x + w, bottom}, p.pressed, 12, 1);
    // EndGroup left the cursor one item spacing further down. Going back to the card's lower edge
    // and adding an empty item there leaves one spacing of the outer style before the next group.
    ImGui::SetCursorScreenPos({at.x, bottom});
    ImGui::Dummy({w, 0});
  }
  // The timing group.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(10, 8));
  ImGui::BeginGroup();
  countdown_row(icons, p, 14, tr("Countdown"), settings);
  frame_rate_row(icons, p, 15, tr("Frame rate"), settings);
  ImGui::EndGroup();
  ImGui::PopStyleVar();
}

// ---- The recordings panel.

namespace {

constexpr FontId kBadgeFont{FontFamily::SansSemibold, 10.5f};

std::string_view sort_label(uint8_t sort) {
  return sort == 0 ? tr("Newest first") : sort == 1 ? tr("Oldest first") : tr("Name");
}

} // namespace

void recordings_header(const Palette& p, IconCache& icons, HomeState& home) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float w = ImGui::GetContentRegionAvail().x;
  const float cy = at.y + 14;
  ImGui::Dummy({w, 28});
  // The count and the sort button are placed by hand within the 28 pixels reserved above. This
  // position is restored at the end so that they don't shift what follows.
  const ImVec2 after = ImGui::GetCursorScreenPos();
  const std::string_view title = tr("Recordings");
  paint_text(painter(), kTitleFont, title, {at.x, centred_top(15, cy)}, p.text);
  // An empty library has nothing to count or sort. The cursor already stands below the header
  // here, so leaving early is fine.
  if (home.recordings.empty()) return;
  ImGui::SetCursorScreenPos({at.x + text_width(kTitleFont, title) + 8, cy - 11});
  pill(icons, kNoIcon, std::to_string(home.recordings.size()), PillTone::Neutral, p);
  ImGui::SetCursorScreenPos({at.x + w - 140, cy - 14});
  const Response face = dropdown_button(icons, kNoIcon, sort_label(home.sort), std::nullopt, 140, p);
  const ImGuiID menu = ImGui::GetID("sort-menu");
  if (face.clicked) toggle_menu(menu);
  if (begin_menu(menu, menu_below(face, 160), 160, p)) {
    for (uint8_t s = 0; s < 3; ++s) {
      ImGui::PushID(s);
      if (menu_item(icons, kNoIcon, sort_label(s), std::nullopt, false, p).clicked) {
        home.sort = s;
        // Sorting happens in place and at once. The header is drawn before the grid, so the new
        // order shows in the same frame and no card is being drawn while entries move.
        sort_recordings(home.recordings, s);
        ImGui::CloseCurrentPopup();
      }
      ImGui::PopID();
    }
    end_menu();
  }
  ImGui::SetCursorScreenPos(after);
}

void recordings_grid(std::vector<LibraryEntry>& recordings, ThumbnailCache& thumbnails,
                     std::optional<fs::path>& pending_delete,
                     std::optional<std::pair<fs::path, std::string>>& pending_rename, const Palette& p,
                     IconCache& icons, std::optional<fs::path>& open) {
  const ImVec2 origin = ImGui::GetCursorScreenPos();
  const float available = ImGui::GetContentRegionAvail().x;
  const CardGeometry g = card_geometry(available);
  // Space for every row is reserved, drawn or not. The scroll bar and the scroll range thus cover
  // the whole library.
  ImGui::Dummy({available, grid_height(g, recordings.size())});
  ImDrawList* d = painter();
  const auto now = std::chrono::system_clock::now();
  const ImVec2 mouse = ImGui::GetIO().MousePos;
  const bool window_hovered = ImGui::IsWindowHovered();
  const bool typing = text_field_focused();
  const ImRect clip = ImGui::GetCurrentWindow()->ClipRect;
  // Only the rows in sight are drawn (and their pictures asked for), so a
  // frame costs the same with 5 recordings or 500.
  const float pitch = std::max(g.row_pitch, 1.0f);
  // With a pitch of 200, the grid's origin scrolled to -450 and a clip from 50 to 650, this gives
  // row 2 and the line below row 5, so cards 6 to 17. Negative rows become 0 first, as size_t
  // can't hold them.
  const size_t first_row = size_t(std::max(0.0f, std::floor((clip.Min.y - origin.y) / pitch)));
  const size_t last_row = size_t(std::max(0.0f, std::floor((clip.Max.y - origin.y) / pitch)));
  for (size_t i = 0; i < recordings.size(); ++i) {
    if (i / 3 < first_row || i / 3 > last_row) {
      // A menu left open on a card scrolled away stays open.
      ImGui::PushID("rec");
      ImGui::PushID(int(i));
      const bool keep = ImGui::IsPopupOpen(ImGui::GetID("menu"), ImGuiPopupFlags_None);
      ImGui::PopID();
      ImGui::PopID();
      if (!keep) continue;
    }
    const LibraryEntry& entry = recordings[i];
    const auto [ox, oy] = card_offset(g, i);
    const ImRect card({origin.x + ox, origin.y + oy}, {origin.x + ox + g.width, origin.y + oy + g.height});
    const ImRect picture(card.Min, {card.Max.x, card.Min.y + g.picture_height});
    ImGui::PushID("rec");
    ImGui::PushID(int(i));
    const ImGuiID menu = ImGui::GetID("menu");
    // Read before any click is handled, so for the rest of this card it tells whether the menu was
    // open when its turn came.
    const bool menu_open = ImGui::IsPopupOpen(menu, ImGuiPopupFlags_None);
    const bool inside = window_hovered && card.Contains(mouse);
    // The menu button goes first so that it takes the pointer from the card.
    const ImRect more({picture.Max.x - 8 - 26, picture.Min.y + 8},
                      {picture.Max.x - 8, picture.Min.y + 8 + 26});
    Response more_r;
    const bool show_more = menu_open || inside;
    // The button reacts on the press, while the card below reacts on the release. It exists only
    // with the pointer inside or the menu open; otherwise more_r keeps its defaults and counts as
    // neither hovered nor clicked.
    if (show_more) more_r = sense(more, ImGui::GetID("more"), true, ImGuiButtonFlags_PressedOnClick);
    const Response r = sense(card, ImGui::GetID("card"));
    // Drained before the lookup, so that a picture handed over here can be shown in this frame
    // already.
    thumbnails.drain();
    const std::shared_ptr<CardTexture> texture = thumbnails.lookup(entry.path);
    // The picture, or its placeholder.
    const ImTextureID id = card_texture_id(texture.get());
    if (texture && id) {
      const auto uv = cover_uv(g.width, g.picture_height, float(texture->width), float(texture->height));
      d->AddImageRounded(id, picture.Min, picture.Max, {uv[0], uv[1]}, {uv[2], uv[3]}, IM_COL32_WHITE, 10);
    } else {
      d->AddRectFilled(picture.Min, picture.Max, to_imu32(p.hover), 10);
    }
    // The length.
    {
      const std::string text = length_badge(entry.meta.duration_us);
      const float tw = text_width(kBadgeFont, text);
      const ImVec2 max{picture.Max.x - 8, picture.Max.y - 8};
      // The badge is sized from its text: 6 at each side and 18 high, set 8 in from the picture's
      // corner. A text of 30 makes it 42 wide.
      const ImVec2 min{max.x - tw - 12, max.y - 18};
      d->AddRectFilled(min, max, to_imu32({7, 9, 12, 184}), 5);
      paint_text(d, kBadgeFont, text, {std::floor(min.x + 6 + 0.5f), centred_top(10.5f, min.y + 9)}, kWhite);
    }
    if (shows_recovered_badge(entry)) {
      const std::string_view text = tr("Recovered");
      const float tw = text_width(kBadgeFont, text);
      const ImVec2 min{picture.Min.x + 8, picture.Min.y + 8};
      // The 30 is 7 before the icon, the icon's 12, a gap of 4 and 7 after the text, which is why
      // the text starts at 23.
      const ImVec2 max{min.x + tw + 30, min.y + 20};
      const Rgba ink{122, 71, 0, 255};
      d->AddRectFilled(min, max, to_imu32({255, 243, 223, 255}), 6);
      paint_icon_box(icons, 61, {min.x + 13 - 6, min.y + 10 - 6}, 12, ink);
      paint_text(d, kBadgeFont, text, {min.x + 23, centred_top(10.5f, min.y + 10)}, ink);
    }
    // With the pointer on the menu button the card itself is no longer hovered. show_more keeps
    // the frame and the button visible then, and also while the menu is open.
    if (show_more || r.hovered) {
      stroke_rect(d, picture.Min, picture.Max, p.accent, 10, 2);
      paint_shadow(d, more.Min, more.Max, 6, Shadow{{0, 0, 0, 50}, 0, 1, 3, 0});
      d->AddRectFilled(more.Min, more.Max, to_imu32({235, 235, 235, 235}), 6);
      paint_icon_box(icons, 26, {more.GetCenter().x - 8, more.GetCenter().y - 8}, 16, {21, 23, 28, 255});
      if (show_more) tooltip(more_r, trf("More for {}", entry.name), std::nullopt, p);
    }
    // The right button is tested by position, as sense handles the left one by default. `inside`
    // needs the window to be hovered, so a click on a menu lying over the card does not count.
    const bool right_click = inside && ImGui::IsMouseClicked(ImGuiMouseButton_Right);
    if (more_r.clicked || right_click) toggle_menu(menu);
    if (begin_menu(menu, {more.Min.x, more.Max.y + 4}, 200, p)) {
      if (menu_item(icons, 3, tr("Open"), "⏎", false, p).clicked) {
        open = entry.path;
        ImGui::CloseCurrentPopup();
      }
      if (menu_item(icons, 23, tr("Show in folder"), std::nullopt, false, p).clicked) {
        platform::reveal_path(entry.path);
        ImGui::CloseCurrentPopup();
      }
      if (menu_item(icons, 30, tr("Rename"), std::nullopt, false, p).clicked) {
        // Path and name are copied. The dialog outlives this frame, and a reference into the list
        // would dangle once the list changes.
        pending_rename = std::pair{entry.path, entry.name};
        ImGui::CloseCurrentPopup();
      }
      menu_separator(p);
      if (menu_item(icons, 4, tr("Delete…"), "Del", true, p).clicked) {
        pending_delete = entry.path;
        ImGui::CloseCurrentPopup();
      }
      end_menu();
    }
    // A plain click opens the recording; the right button only toggles the menu.
    if (r.clicked && !menu_open && !more_r.hovered) open = entry.path;
    // Keys act on the card under the pointer or hovered by navigation. While a text field has the
    // keyboard they are ignored, or Backspace in a name would ask to delete a recording.
    if ((inside || r.hovered) && !typing) {
      if (enter_pressed() && !pending_delete && !pending_rename) open = entry.path;
      // `false` turns key repeat off, so holding the key asks once. Only the request is stored
      // here; delete_dialog does the asking.
      if (ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Delete), false) ||
          ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Backspace), false))
        pending_delete = entry.path;
    }
    // The name and the subtitle.
    const Galley name = layout_text(entry.name, {FontFamily::SansMedium, 13}, g.width - 4);
    paint_galley(d, name, {card.Min.x + 2, picture.Max.y + 9}, p.text);
    paint_text(d, {FontFamily::Proportional, 11.5f}, card_subtitle(entry.meta, age_text(now, entry.modified)),
               {card.Min.x + 2, picture.Max.y + 29}, p.text_faint);
    ImGui::PopID();
    ImGui::PopID();
  }
}

std::optional<fs::path> recordings_panel(const Palette& p, IconCache& icons, HomeState& home,
                                         const Settings& settings) {
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const ImRect region(window->Pos, window->Pos + window->Size);
  painter()->AddRectFilled(region.Min, region.Max, to_imu32(p.page_fill));
  const float left = region.Min.x + 32, width = region.GetWidth() - 64;
  ImGui::SetCursorScreenPos({left, region.Min.y + 20});
  ImGui::PushItemWidth(width);
  ImGui::BeginGroup();
  {
    ImGuiWindow* w = ImGui::GetCurrentWindow();
    const float saved = w->WorkRect.Max.x, saved_content = w->ContentRegionRect.Max.x;
    // The header reads its width from the window, so the right margin is set for it and taken back
    // at once. The grid needs no such step because its region is created with the final width.
    w->WorkRect.Max.x = w->ContentRegionRect.Max.x = left + width;
    recordings_header(p, icons, home);
    w->WorkRect.Max.x = saved;
    w->ContentRegionRect.Max.x = saved_content;
  }
  ImGui::EndGroup();
  ImGui::PopItemWidth();
  // Margin 20, the header's 28 and a gap of 12. The header's height is a fixed number here, so a
  // change in recordings_header must be made here as well.
  const float top = region.Min.y + 20 + 28 + 12;
  std::optional<fs::path> open;
  if (!home.recordings.empty()) {
    ImGui::SetCursorScreenPos({left, top});
    begin_region("grid", {width, std::max(region.Max.y - top, 1.0f)}, ImGuiWindowFlags_NoBackground);
    recordings_grid(home.recordings, home.thumbnails, home.pending_delete, home.pending_rename, p, icons,
                    open);
    end_region();
    return open;
  }
  // The empty state.
  const float x0 = left, x1 = left + width, y0 = top, y1 = region.Max.y;
  // `m` is the line the empty state is hung on. For a space from 112 to 712 it is 112 + (600 - 60)
  // / 2 = 382: the square runs from 304 to 368, the title is centred at 388 and the hint starts at
  // 404.
  const float cx = (x0 + x1) / 2, m = y0 + (y1 - y0 - 60) / 2;
  ImDrawList* d = painter();
  const ImVec2 sq_min{cx - 32, m - 46 - 32}, sq_max{cx + 32, m - 46 + 32};
  paint_shadow(d, sq_min, sq_max, std::min(18.0f + p.card_shadow.spread, 255.0f), p.card_shadow);
  d->AddRectFilled(sq_min, sq_max, to_imu32(p.control), 18);
  stroke_rect(d, sq_min, sq_max, p.card_border.color, 18, p.card_border.width);
  paint_icon_box(icons, 5, {cx - 16, m - 46 - 16}, 32, p.text_faint);
  const std::string_view title = tr("No recordings yet");
  paint_text(d, kTitleFont, title,
             {std::floor(cx - text_width(kTitleFont, title) / 2 + 0.5f), centred_top(15, m + 6)}, p.text);
  const FontId hint_font{FontFamily::Proportional, 13};
  const std::string hint = empty_library_hint(library_dir(settings));
  const auto lines = wrap_lines(hint, hint_font, 340);
  // The hint is centred as one block by its widest line. The wrap width of 340 must be the same in
  // the measuring and the painting call.
  float block_w = 0;
  for (const auto& line : lines)
    block_w = std::max(block_w, text_width(hint_font, line));
  paint_wrapped(d, hint, hint_font, 340, {std::floor(cx - block_w / 2 + 0.5f), m + 22}, p.text_muted);
  return open;
}

// ---- The dialogs.

namespace {

// The content width is the dialog's less the padding of 20 at each side that both dialogs pass to
// begin_modal.
constexpr float kDialogWidth = 360, kDialogContent = 320;

// "Cancel" and the confirming button, right to left at the dialog's right
// edge; returns (confirm clicked, cancel clicked).
std::pair<bool, bool> dialog_buttons(IconCache& icons, const ButtonSpec& confirm, const Palette& p) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const ButtonSpec cancel = spec_of(tr("Cancel"), ButtonKind::Secondary);
  const float cw = button_width(confirm), xw = button_width(cancel);
  // Positions count back from the right edge. With a confirm button of 70 and a cancel button of
  // 72 they start at 320 - 70 = 250 and 320 - 70 - 8 - 72 = 170.
  const Response ok = button_at(icons, confirm, {at.x + kDialogContent - cw, at.y}, p);
  const Response no = button_at(icons, cancel, {at.x + kDialogContent - cw - 8 - xw, at.y}, p);
  ImGui::SetCursorScreenPos(at);
  ImGui::Dummy({kDialogContent, button_height(1)});
  return {ok.clicked, no.clicked};
}

} // namespace

// Drawn as long as pending_delete holds a path. Each way of closing must end with it empty, or the
// dialog would be there again in the next frame.
void delete_dialog(HomeState& home, const Settings& settings, const Palette& p, IconCache& icons) {
  if (!home.pending_delete) return;
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 8));
  if (begin_modal("##delete", kDialogWidth, {20, 20}, 14, p)) {
    wrapped_label(delete_title(*home.pending_delete), kTitleFont, kDialogContent, p.text);
    wrapped_label(tr("The video and its edits move to the Trash. Exported files stay."),
                  {FontFamily::Proportional, 13}, kDialogContent, p.text_muted);
    // An empty item still adds the item spacing, so the gap above the buttons is 16 and not 8.
    ImGui::Dummy({0, 0});
    ButtonSpec confirm = spec_of(tr("Delete"), ButtonKind::Danger);
    const auto [yes, no] = dialog_buttons(icons, confirm, p);
    bool close = false;
    if (yes || enter_pressed()) {
      // The path is left set here because confirm_delete gets nothing but `home` and the settings.
      // Only the cancel branch clears it directly.
      confirm_delete(home, settings);
      close = true;
    } else if (no || escape_pressed()) {
      home.pending_delete.reset();
      close = true;
    }
    if (close) ImGui::CloseCurrentPopup();
    end_modal();
  }
  ImGui::PopStyleVar();
}

void rename_dialog(HomeState& home, const Settings& settings, const Palette& p, IconCache& icons) {
  if (!home.pending_rename) return;
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(8, 8));
  if (begin_modal("##rename", kDialogWidth, {20, 20}, 14, p)) {
    // The request is taken out of `home` while the name is edited. Each branch below decides
    // whether it goes back: for confirm_rename, for the next frame, or not at all when the dialog
    // is cancelled.
    auto pending = std::move(*home.pending_rename);
    home.pending_rename.reset();
    wrapped_label(tr("Rename"), kTitleFont, kDialogContent, p.text);
    // Applies to the next item, so it must stand right before the field. Doing it only in the
    // first frame lets the user move the focus elsewhere later.
    if (ImGui::IsWindowAppearing()) ImGui::SetKeyboardFocusHere();
    const Response field = text_field(pending.second, "", kDialogContent, p);
    // Checked after the field has taken this frame's typing, so the button and Enter both go by
    // the name now on screen.
    const bool allowed = rename_allowed(pending.first, pending.second);
    // The toolkit's field lets go of the keyboard on Enter; a refused name
    // keeps it, so that typing goes on.
    if (field.lost_focus && !allowed && enter_pressed()) refocus_text_field(field);
    ImGui::Dummy({0, 0});
    ButtonSpec confirm = spec_of(tr("Rename"), ButtonKind::Primary);
    confirm.enabled = allowed;
    const auto [yes, no] = dialog_buttons(icons, confirm, p);
    bool close = false;
    if (yes || (allowed && enter_pressed())) {
      // confirm_rename finds the path and the new name in `home`, so the request has to be put
      // back before the call.
      home.pending_rename = std::move(pending);
      confirm_rename(home, settings);
      close = true;
    } else if (no || escape_pressed()) {
      close = true;
    } else {
      // Nothing was decided in this frame. Without this the typed text would be lost and the
      // dialog would vanish.
      home.pending_rename = std::move(pending);
    }
    if (close) ImGui::CloseCurrentPopup();
    end_modal();
  }
  ImGui::PopStyleVar();
}

namespace {

// Lays out the next items inside margins of the current window.
class Inset {
public:
  Inset(float left, float right, float top) : window_(ImGui::GetCurrentWindow()) {
    saved_work_ = window_->WorkRect.Max.x;
    saved_content_ = window_->ContentRegionRect.Max.x;
    window_->WorkRect.Max.x -= right;
    window_->ContentRegionRect.Max.x -= right;
    ImGui::Indent(left);
    ImGui::SetCursorPosY(ImGui::GetCursorPosY() + top);
    left_ = left;
  }
  void end(float bottom) {
    // The bottom margin is added while the indent still holds; Unindent then takes off exactly the
    // amount given to Indent.
    ImGui::Dummy({0, bottom});
    ImGui::Unindent(left_);
    window_->WorkRect.Max.x = saved_work_;
    window_->ContentRegionRect.Max.x = saved_content_;
  }

private:
  ImGuiWindow* window_;
  float saved_work_ = 0, saved_content_ = 0, left_ = 0;
};

} // namespace

void window_picker_frame(HomeState& home, Settings& settings, const Palette& p, IconCache& icons,
                         HomeAction& action) {
  if (!home.window_picker) return;
  // The picker's parts don't close or refresh anything themselves. They record it here, and it is
  // carried out once the window has been drawn.
  PickerRequests requests;
  Palette backdrop = p;
  backdrop.scrim = Rgba{4, 5, 7, 128};
  // With no automatic spacing, the gaps in the picker are just the margins given to each Inset.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  if (begin_modal("##window-picker", 680, {0, 0}, 14, backdrop)) {
    const WindowPickerParts* parts = home.picker_parts.get();
    Inset header(20, 16, 16);
    // The picker's contents are supplied as optional functions. Any of them may be unset, so each
    // is checked and its place simply stays empty.
    if (parts && parts->header) parts->header(home, p, icons, requests);
    header.end(12);
    Inset body(20, 20, 4);
    if (!home.windows.empty()) {
      const float avail = ImGui::GetContentRegionAvail().x;
      ImGui::BeginChild("picker-grid", {std::max(avail, 64.0f), 440}, false, ImGuiWindowFlags_NoBackground);
      if (parts && parts->grid) parts->grid(home, settings, p, icons, requests, action);
      // ImGui wants EndChild after each BeginChild, whatever that call returned, so it stands
      // outside the check for the grid.
      ImGui::EndChild();
    } else {
      const float w = ImGui::GetContentRegionAvail().x;
      const ImVec2 at = ImGui::GetCursorScreenPos();
      const float cx = at.x + w / 2;
      ImDrawList* d = painter();
      paint_icon_box(icons, 7, {cx - 16, at.y + 36}, 32, p.text_faint);
      const std::string_view title = tr("No windows to record");
      paint_text(d, kTitleFont, title,
                 {std::floor(cx - text_width(kTitleFont, title) / 2), at.y + 36 + 32 + 8}, p.text);
      const FontId hint_font{FontFamily::Proportional, 13};
      const std::string_view hint = tr("Open the app you want to record, then press Refresh.");
      const auto lines = wrap_lines(hint, hint_font, w);
      const float pitch = wrapped_line_height(hint_font);
      float y = at.y + 36 + 32 + 8 + 15 + 4;
      for (const auto& line : lines) {
        paint_text(d, hint_font, line, {std::floor(cx - text_width(hint_font, line) / 2), y}, p.text_muted);
        y += pitch;
      }
      // The last line counts with 13 and not with a full line pitch, and 36 follows as the lower
      // margin, like above the icon. One line of hint gives 95 + 13 + 36 = 144.
      ImGui::Dummy({w, y - pitch + 13 + 36 - at.y});
    }
    body.end(16);
    {
      const ImVec2 at = ImGui::GetCursorScreenPos();
      ImGuiWindow* win = ImGui::GetCurrentWindow();
      // The line runs across the whole window, beyond the insets, so it takes its ends from the
      // window's position and size.
      painter()->AddRectFilled({win->Pos.x, at.y}, {win->Pos.x + win->Size.x, at.y + 1}, to_imu32(p.pressed));
      ImGui::Dummy({1, 1});
    }
    Inset footer(20, 16, 12);
    if (parts && parts->footer) parts->footer(home, settings, p, icons, requests, action);
    footer.end(16);
    if (escape_pressed()) requests.close = true;
    if (requests.close) ImGui::CloseCurrentPopup();
    end_modal();
  }
  ImGui::PopStyleVar();
  // Runs after end_modal because a refresh may replace the windows the grid was just drawing. If
  // both requests are set, the refresh comes first and the picker closes after it.
  if (requests.refresh && home.picker_parts && home.picker_parts->refresh) home.picker_parts->refresh(home);
  if (requests.close) home.window_picker.reset();
}

// ---- The screen.

HomeAction home_screen(Settings& settings, HomeState& home, const Palette& p, IconCache& icons,
                       std::optional<std::string>& whats_new) {
  // One action is returned per frame, and a later part overwrites an earlier one. An opened
  // recording thus wins over a request from the record card, and the window picker has the last
  // word.
  HomeAction action = home_action::None{};
  ImGuiWindow* window = ImGui::GetCurrentWindow();
  const ImRect area = window->InnerRect;
  // The regions are placed at absolute positions. The cursor is put back afterwards, so the
  // caller's layout does not depend on them.
  const ImVec2 back = ImGui::GetCursorScreenPos();
  const ImRect top(area.Min, {area.Max.x, area.Min.y + 52});
  home_top_bar(top, settings, home, p, icons, whats_new);

  const float body_h = std::max(area.Max.y - top.Max.y, 1.0f);
  // The two panels themselves never scroll. Only the options and the grid inside them do, so the
  // record button and the headers stay in place.
  const ImGuiWindowFlags panel_flags =
      ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse | ImGuiWindowFlags_NoBackground;
  ImGui::SetCursorScreenPos({area.Min.x, top.Max.y});
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
  begin_region("home-card", {368, body_h}, panel_flags);
  {
    ImGuiWindow* w = ImGui::GetCurrentWindow();
    w->DrawList->AddRectFilled(w->Pos, w->Pos + w->Size, to_imu32(p.control));
  }
  record_card(home, settings, icons, p, action);
  end_region();
  ImGui::SetCursorScreenPos({area.Min.x + 368, top.Max.y});
  // The card is always 368 wide and the library takes the rest: in an area of 1200 by 800 that is
  // 832 by 748. The minimum of 1 keeps the size positive in a tiny window.
  begin_region("home-library", {std::max(area.Max.x - area.Min.x - 368, 1.0f), body_h}, panel_flags);
  if (auto open = recordings_panel(p, icons, home, settings)) action = home_action::Open{std::move(*open)};
  end_region();
  ImGui::PopStyleVar();
  ImGui::SetCursorScreenPos(back);

  // The dialogs come after the panels, so a request made in the grid opens its dialog in the same
  // frame. They also stand after PopStyleVar, as the zero padding is meant for the panels.
  delete_dialog(home, settings, p, icons);
  rename_dialog(home, settings, p, icons);
  window_picker_frame(home, settings, p, icons, action);
  return action;
}

} // namespace tavlio::gui
