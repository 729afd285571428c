/*
 * Measures and paints text and outlines, and builds the frames of menus and modal windows. Text is
 * painted with the wrapping and pitch it was measured with, so reserved space and picture agree.
 * For both kinds of window the toolkit's own background and border are off during the begin call,
 * then shadow, fill and border are painted before any content. begin_menu and toggle_menu share a
 * frame number in the current window's storage: call both from the same window, toggle_menu first.
 */
#include "gui/kit/widgets.h"

#include <imgui_internal.h>

#include <algorithm>
#include <cfloat>
#include <cmath>

namespace tavlio::gui {

namespace text_paint {

float text_width(FontId id, std::string_view text) {
  if (text.empty()) return 0;
  note_text(text);
  return font(id)->CalcTextSizeA(id.size, FLT_MAX, 0, text.data(), text.data() + text.size()).x;
}

float centred_top(float size, float centre_y) { return std::floor(centre_y - size / 2 + 0.5f); }

void paint_text(ImDrawList* d, FontId id, std::string_view text, ImVec2 at, Rgba color) {
  if (text.empty()) return;
  note_text(text);
  d->AddText(font(id), id.size, at, to_imu32(color), text.data(), text.data() + text.size());
}

} // namespace text_paint

void stroke_rect(ImDrawList* d, ImVec2 min, ImVec2 max, Rgba color, float radius, float width) {
  if (width <= 0 || color.a == 0) return;
  // The stroke spreads to both sides of its path, so path and radius shrink by half the width:
  // radius 10 and width 2 give radius 9, 1 further in.
  const float h = width / 2;
  d->AddRect({min.x + h, min.y + h}, {max.x - h, max.y - h}, to_imu32(color), std::max(0.0f, radius - h), 0,
             width);
}

namespace {

using namespace text_paint;

ImDrawList* painter() { return ImGui::GetWindowDrawList(); }

} // namespace

std::vector<std::string> wrap_lines(std::string_view text, FontId id, float width) {
  std::vector<std::string> lines;
  for (const TextLine& line : wrap_text(text, id, width))
    lines.emplace_back(line.text);
  return lines;
}

float wrapped_line_height(FontId id) { return std::round(id.size * 1.3f); }

// Only the steps between lines use the pitch: three lines at size 20 take 2 * 26 + 20 = 72. The
// unsigned n - 1 needs at least one line.
float wrapped_height(std::string_view text, FontId id, float width) {
  if (text.empty()) return 0;
  const size_t n = wrap_lines(text, id, width).size();
  return float(n - 1) * wrapped_line_height(id) + id.size;
}

float paint_wrapped(ImDrawList* d, std::string_view text, FontId id, float width, ImVec2 at, Rgba color) {
  if (text.empty()) return 0;
  const auto lines = wrap_lines(text, id, width);
  const float pitch = wrapped_line_height(id);
  for (size_t k = 0; k < lines.size(); ++k)
    paint_text(d, id, lines[k], {std::floor(at.x + 0.5f), std::floor(at.y + float(k) * pitch + 0.5f)}, color);
  return float(lines.size() - 1) * pitch + id.size;
}

void wrapped_label(std::string_view text, FontId id, float width, Rgba color) {
  // Taken before Dummy, which moves the cursor past the reserved space.
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float h = wrapped_height(text, id, width);
  ImGui::Dummy({width, h});
  if (ImGui::IsItemVisible()) paint_wrapped(painter(), text, id, width, at, color);
}

namespace {

constexpr ImGuiWindowFlags kPopupFlags = ImGuiWindowFlags_NoTitleBar | ImGuiWindowFlags_NoResize |
                                         ImGuiWindowFlags_NoMove | ImGuiWindowFlags_NoSavedSettings |
                                         ImGuiWindowFlags_NoScrollbar | ImGuiWindowFlags_NoScrollWithMouse;

// The frame of a pop-up or a modal window, painted first thing in it: the
// window itself is transparent so the shadow can lie under the fill.
void paint_window_frame(float radius, const Palette& p) {
  ImGuiWindow* w = ImGui::GetCurrentWindow();
  ImDrawList* d = w->DrawList;
  const ImVec2 min = w->Pos, max = w->Pos + w->Size;
  // The window's own clip rectangle would cut off a shadow reaching past its edges.
  d->PushClipRectFullScreen();
  paint_shadow(d, min, max, radius, p.popup_shadow);
  d->AddRectFilled(min, max, to_imu32(p.control), radius);
  stroke_rect(d, min, max, p.popup_border.color, radius, p.popup_border.width);
  d->PopClipRect();
}

void push_frame_style(ImVec2 padding) {
  ImGui::PushStyleColor(ImGuiCol_PopupBg, ImVec4(0, 0, 0, 0));
  ImGui::PushStyleColor(ImGuiCol_WindowBg, ImVec4(0, 0, 0, 0));
  // Menus take their border from this entry, modal windows from the next. The counts in
  // pop_frame_style must match these pushes.
  ImGui::PushStyleVar(ImGuiStyleVar_PopupBorderSize, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowBorderSize, 0);
  ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, padding);
}
void pop_frame_style() {
  ImGui::PopStyleVar(3);
  ImGui::PopStyleColor(2);
}

// Per pop-up: whether it was open when the last frame ended.
ImGuiID open_key(ImGuiID id) { return ImHashStr("##was-open", 0, id); }

} // namespace

bool begin_menu(ImGuiID id, ImVec2 at, float width, const Palette& p) {
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const bool open = ImGui::IsPopupOpen(id, ImGuiPopupFlags_None);
  storage->SetInt(open_key(id), open ? ImGui::GetFrameCount() : -1);
  if (!open) return false;
  ImGui::SetNextWindowPos(at);
  ImGui::SetNextWindowSize({width, 0});
  push_frame_style({4, 4});
  const bool shown = ImGui::BeginPopupEx(id, kPopupFlags);
  pop_frame_style();
  if (!shown) return false;
  // Popped by end_menu, which must therefore run only when this function returned true.
  ImGui::PushStyleVar(ImGuiStyleVar_ItemSpacing, ImVec2(0, 0));
  paint_window_frame(10, p);
  return true;
}

void end_menu() {
  ImGui::PopStyleVar();
  ImGui::EndPopup();
}

void toggle_menu(ImGuiID id) {
  ImGuiStorage* storage = ImGui::GetStateStorage();
  const int was = storage->GetInt(open_key(id), -1);
  // If begin_menu stored 100 and a click has closed the menu by frame 101, 100 >= 101 - 1 holds
  // and the menu stays shut instead of opening again. Had begin_menu already run in frame 101, it
  // would have stored -1 and lost this.
  const bool open_before = was >= 0 && was >= ImGui::GetFrameCount() - 1;
  ImGuiContext& g = *GImGui;
  bool closed = false;
  for (int i = 0; i < g.OpenPopupStack.Size; ++i)
    if (g.OpenPopupStack[i].PopupId == id) {
      ImGui::ClosePopupToLevel(i, true);
      closed = true;
      break;
    }
  if (!closed && !open_before) ImGui::OpenPopupEx(id, ImGuiPopupFlags_None);
  storage->SetInt(open_key(id), -1);
}

void menu_separator(const Palette& p) {
  const ImVec2 at = ImGui::GetCursorScreenPos();
  const float w = std::max(ImGui::GetContentRegionAvail().x, 172.0f);
  ImGui::Dummy({w, 9});
  // The strip's 9 rows split into 4 above the line, the line, and 4 below.
  painter()->AddRectFilled({at.x, at.y + 4}, {at.x + w, at.y + 5}, to_imu32(p.pressed));
}

bool begin_modal(const char* id, float width, ImVec2 padding, float radius, const Palette& p) {
  // A call after the pop-up was closed opens it again, so to dismiss the dialog the caller must
  // also stop calling this.
  if (!ImGui::IsPopupOpen(id)) ImGui::OpenPopup(id);
  const ImVec2 display = ImGui::GetIO().DisplaySize;
  // The height follows the content, so a pivot of one half does the centring: on 1280 x 800 the
  // window's middle sits at (640, 400).
  ImGui::SetNextWindowPos({display.x / 2, display.y / 2}, ImGuiCond_Always, {0.5f, 0.5f});
  ImGui::SetNextWindowSize({width, 0});
  push_frame_style(padding);
  ImGui::PushStyleColor(ImGuiCol_ModalWindowDimBg, to_imvec4(p.scrim));
  const bool shown = ImGui::BeginPopupModal(id, nullptr, kPopupFlags);
  ImGui::PopStyleColor();
  pop_frame_style();
  if (shown) paint_window_frame(radius, p);
  return shown;
}

void end_modal() { ImGui::EndPopup(); }

bool enter_pressed() {
  return ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Enter), false) ||
         ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_KeyPadEnter), false);
}

bool escape_pressed() { return ImGui::IsKeyPressed(ImGui::GetKeyIndex(ImGuiKey_Escape), false); }

bool text_field_focused() {
  ImGuiContext& g = *GImGui;
  // The text state keeps the last edited field's ID after that field loses the keyboard, so only a
  // match with the active item counts.
  return g.ActiveId != 0 && g.ActiveId == g.InputTextState.ID;
}

} // namespace tavlio::gui
