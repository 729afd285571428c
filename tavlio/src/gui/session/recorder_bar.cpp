/*
 * Draws one frame of the recorder bar and turns its clicks into changes of the session. The
 * session's phase picks one layout, and each layout works from left to right by moving a shared
 * `x`; where `x` ends decides the window's width. Pause writes straight to the recorder's shared
 * cells, while stopping goes through `stop_session` and shows its outcome only when
 * `poll_recording` reports it in a later frame. Only the failure layout returns an action that
 * leaves the screen. The drag area comes after the controls, so that they get the pointer first.
 */
#include "gui/session/recorder_bar.h"

#include "i18n/i18n.h"

#include <algorithm>
#include <cmath>
#include <string>

namespace tavlio::gui {

namespace {

constexpr Rgba kWhite{255, 255, 255, 255};
constexpr Rgba kBarFill{0x17, 0x18, 0x1D, 255};
constexpr Rgba kBarOutline{20, 20, 20, 20};
constexpr Rgba kMainText{0xF2, 0xF3, 0xF5, 255};
constexpr Rgba kSecondary{0x9A, 0xA0, 0xAB, 255};
constexpr Rgba kPauseIcon{0xE2, 0xE4, 0xE9, 255};
constexpr Rgba kStarting{0xC9, 0xCD, 0xD5, 255};
constexpr Rgba kRed{0xF0, 0x34, 0x3E, 255};
// The channels are already multiplied by alpha: kRed at 56 of 255 gives 240 × 56 / 255 ≈ 53, and
// likewise 11 and 14. The grey translucent colours, with all four values equal, are white in the
// same form.
constexpr Rgba kRedGlow{53, 11, 14, 56};
constexpr Rgba kAmber{0xF2, 0xB5, 0x4C, 255};
constexpr Rgba kGreen{0x4A, 0xDE, 0x80, 255};
constexpr Rgba kSeparator{31, 31, 31, 31};
constexpr Rgba kDanger{0xDC, 0x2F, 0x38, 255};
constexpr Rgba kLightText{0x15, 0x17, 0x1C, 255};
constexpr Rgba kHoverFill{26, 26, 26, 26};

ImDrawList* painter() { return ImGui::GetWindowDrawList(); }

// Every channel × factor + 0.5, truncated into 0..255 (a hovered fill).
Rgba hovered_fill(Rgba c, float factor) {
  // Alpha is scaled with the rest, so an opaque fill lets a little of the bar through: at 0.85,
  // 255 becomes 216.75 + 0.5 and is cut to 217.
  auto f = [&](uint8_t v) { return uint8_t(std::clamp(v * factor + 0.5f, 0.0f, 255.0f)); };
  return {f(c.r), f(c.g), f(c.b), f(c.a)};
}

// Registers the rectangle with ImGui and reads the pointer for it. When `ItemAdd` reports the item
// as clipped away, the response keeps its defaults for click, hover and focus, and the caller can
// still draw.
Response sense(const ImRect& bb, ImGuiID id) {
  Response r;
  r.id = id;
  r.rect = bb;
  if (ImGui::ItemAdd(bb, id)) {
    r.clicked = ImGui::ButtonBehavior(bb, id, &r.hovered, &r.pressed);
    ImGuiContext& g = *GImGui;
    // The ring is for keyboard users: holding the navigation id is not enough, the navigation
    // highlight must be showing too.
    r.focus = g.NavId == id && !g.NavDisableHighlight && g.IO.NavVisible;
  }
  return r;
}

void icon_in(IconCache& icons, uint8_t icon, ImVec2 min, float side, Rgba color) {
  tavlio::gui::paint_icon(icons, painter(), icon, min, {min.x + side, min.y + side}, to_imu32(color));
}

// One level meter; x moves on by 30.
void meter(IconCache& icons, SessionState& state, int index, float& x, float cy) {
  const MeterReading reading = update_meter(state.meters[index], index, *state.run.recorder, state.mic_heard);
  const Rgba tone = reading.warning ? kAmber : kSecondary;
  icon_in(icons, index == 0 ? 8 : 10, {x, cy - 7}, 14, tone);
  ImDrawList* d = painter();
  d->AddRectFilled({x + 18, cy - 7}, {x + 22, cy + 7}, to_imu32(kSeparator), 2);
  // The level fills the 14-point column from the bottom: a reading of 0.5 gives 7 points, from cy
  // to cy + 7.
  const float h = reading.shown * 14;
  if (h > 0)
    d->AddRectFilled({x + 18, cy + 7 - h}, {x + 22, cy + 7}, to_imu32(reading.warning ? kAmber : kGreen), 2);
  // The icon and the column share one tooltip area, 22 points wide, which leaves 8 of the 30 as a
  // gap. It has no button behaviour, so a press on a meter still reaches the drag area.
  const ImRect hover({x, cy - 9}, {x + 22, cy + 9});
  const ImGuiID id = ImGui::GetID(("meter" + std::to_string(index)).c_str());
  ImGui::ItemAdd(hover, id, nullptr, ImGuiItemFlags_NoNav);
  if (ImGui::IsItemHovered())
    ImGui::SetTooltip("%s", std::string(meter_tooltip(index, reading.warning)).c_str());
  x += 30;
}

SessionAction recording_layout(SessionState& state, ImRect r, IconCache& icons, const Palette& palette,
                               float& x, float cy, const std::string& timer) {
  RecorderState& recorder = *state.run.recorder;
  ImDrawList* d = painter();
  // Read once, so that the label on the left and the button on the right agree within a frame even
  // if the cell changes meanwhile.
  const bool paused = recorder.pause.load();
  if (paused) {
    icon_in(icons, 1, {x, cy - 7}, 14, kAmber);
    x += 20;
    bar_label(d, cy, x, tr("Paused"), {FontFamily::SansSemibold, 13}, kAmber, 6);
    bar_label(d, cy, x, timer, {FontFamily::Proportional, 13}, kSecondary, 6);
  } else {
    d->AddCircleFilled({x + 5, cy}, 9, to_imu32(kRedGlow), 32);
    d->AddCircleFilled({x + 5, cy}, 5, to_imu32(kRed), 24);
    x += 22;
    const Galley g = layout_text(timer, {FontFamily::SansSemibold, 13});
    paint_galley(d, g, {x, std::floor(cy - g.extent.y / 2 + 0.5f)}, kMainText);
    // A text 41 points wide moves x by 52, just like one 48 wide, so changing digits do not keep
    // resizing the window; only a wider text pushes the controls on.
    x += std::max(g.extent.x, 48.0f) + 4; // the timer's place does not shrink
  }
  // Raised again each frame and before the meters are drawn, which are given this same recorder. A
  // negative level stands for a hidden meter and counts as 0 here.
  if (state.injected_levels) {
    raise_peak(recorder.levels[0], std::max(state.injected_levels->first, 0.0f));
    raise_peak(recorder.levels[1], std::max(state.injected_levels->second, 0.0f));
  }
  for (int i = 0; i < 2; ++i)
    if (state.meters[i].enabled) meter(icons, state, i, x, cy);
  // Said while it happens, not only once the recording is over.
  if (recorder.sound_failed.load() != 0)
    bar_label(d, cy, x, tr("No sound: the sound server is missing or refused"), {FontFamily::SansMedium, 12},
              kAmber, 12);
  if (recorder.too_busy.load())
    bar_label(d, cy, x, tr("The computer is too busy: some pictures are left out"),
              {FontFamily::SansMedium, 12}, kAmber, 12);
  d->AddLine({x + 4.5f, cy - 10}, {x + 4.5f, cy + 10}, to_imu32(kSeparator), 1);
  x += 13;
  if (paused) {
    if (bar_text_button(r, x, cy, icons, 3, tr("Resume"), BarTextStyle::Neutral).clicked)
      recorder.pause = false;
  } else if (bar_icon_button(r, icons, x, cy, 1, kPauseIcon, std::nullopt, tr("Pause"), std::nullopt, palette)
                 .clicked) {
    recorder.pause = true;
  }
  // This only asks the recorder to stop. The bar goes on being drawn until the thread has ended
  // and `poll_recording` gives another action.
  if (bar_icon_button(r, icons, x, cy, 2, kWhite, kRed, tr("Stop and edit"), "Ctrl+Shift+R", palette).clicked)
    stop_session(state, false);
  // The recorder is not told anything yet: it goes on recording while the question is shown.
  if (bar_icon_button(r, icons, x, cy, 4, kSecondary, std::nullopt, tr("Discard"), std::nullopt, palette)
          .clicked)
    state.phase = ConfirmDiscard{};
  return SessionStay{};
}

SessionAction confirm_layout(SessionState& state, ImRect r, IconCache& icons, float& x, float cy) {
  bar_label(painter(), cy, x, discard_question(state.run.recorder->now.load()), {FontFamily::SansMedium, 13},
            kMainText, 12);
  // Drawn before Escape is tested, so that the key cannot skip the button and shift what follows
  // it.
  const bool keep =
      bar_text_button(r, x, cy, icons, kNoIcon, tr("Keep recording"), BarTextStyle::Neutral).clicked;
  if (keep || ImGui::IsKeyPressedMap(ImGuiKey_Escape, false)) state.phase = Running{};
  // Going back to `Running` takes the question away at once, while the recorder finishes and the
  // session waits for its thread.
  if (bar_text_button(r, x, cy, icons, kNoIcon, tr("Discard"), BarTextStyle::Danger).clicked) {
    stop_session(state, true);
    state.phase = Running{};
  }
  return SessionStay{};
}

SessionAction starting_layout(SessionState& state, ImRect r, IconCache& icons, const Palette& palette,
                              float& x, float cy, WindowAsk& ask) {
  ImDrawList* d = painter();
  const ImVec2 c{x + 7, cy};
  d->AddCircle(c, 6, to_imu32({51, 51, 51, 51}), 24, 2);
  const float t = float(ImGui::GetTime());
  ImVec2 arc[13];
  // Twelve steps of 0.13 make an arc of 1.56 radians, about a quarter of the circle. At 5 radians
  // a second it goes round in about 1.26 s.
  for (int k = 0; k < 13; ++k) {
    const float angle = 5 * t + 0.13f * k;
    arc[k] = {c.x + 6 * std::cos(angle), c.y + 6 * std::sin(angle)};
  }
  d->AddPolyline(arc, 13, to_imu32(kWhite), ImDrawFlags_None, 2);
  x += 24;
  bar_label(d, cy, x, tr("Starting…"), {FontFamily::SansMedium, 13}, kStarting, 4);
  if (bar_icon_button(r, icons, x, cy, 38, kStarting, std::nullopt, tr("Cancel"), std::nullopt, palette)
          .clicked)
    stop_session(state, true);
  // The spinner needs a new picture each frame; the smallest request wins, so this overrides the
  // 0.1 s asked for by `session_screen`.
  ask.repaint(0);
  return SessionStay{};
}

SessionAction failure_layout(SessionState& state, const Ended& ended, ImRect r, IconCache& icons,
                             const Palette& palette, float& x, float cy) {
  ImDrawList* d = painter();
  icon_in(icons, 41, {x, cy - 8}, 16, kMainText);
  x += 24;
  const FailureTexts texts = failure_texts(ended);
  bar_label(d, cy, x, texts.headline, {FontFamily::SansMedium, 13}, kMainText, 8);
  bar_label(d, cy, x, texts.detail, {FontFamily::Proportional, 13}, kSecondary, 12);
  SessionAction action = SessionStay{};
  // With nothing saved the button is not called at all, so it takes no room and Close moves up to
  // the texts.
  if (ended.saved && bar_text_button(r, x, cy, icons, kNoIcon, tr("Open"), BarTextStyle::Light).clicked)
    action = SessionOpen{state.run.folder};
  if (bar_icon_button(r, icons, x, cy, 38, kSecondary, std::nullopt, tr("Close"), std::nullopt, palette)
          .clicked)
    action = SessionHome{};
  return action;
}

// The bar's background is a drag area: a drag that starts on it (not on a
// control) moves the window.
void drag_area(ImRect r, WindowAsk& ask) {
  const ImGuiID id = ImGui::GetID("bar-drag");
  ImGui::ItemAdd(r, id, nullptr, ImGuiItemFlags_NoNav);
  bool hovered = false, held = false;
  // Controls submitted earlier in the frame have already claimed the pointer where they lie, so a
  // press is held here only on free background.
  ImGui::ButtonBehavior(r, id, &hovered, &held, ImGuiButtonFlags_NoNavFocus);
  ImGuiStorage* storage = ImGui::GetStateStorage();
  // Remembers across frames that this press has already asked for its drag. Without it each
  // further frame of the same drag would ask again; releasing the button clears it.
  const ImGuiID sent = ImGui::GetID("bar-drag-sent");
  if (!held) {
    storage->SetBool(sent, false);
    return;
  }
  if (ImGui::IsMouseDragging(ImGuiMouseButton_Left, 2) && !storage->GetBool(sent)) {
    storage->SetBool(sent, true);
    ask.start_drag = true;
  }
}

} // namespace

// Rounds the top edge to a whole point: with cy 20 and a text 15 high, 12.5 + 0.5 gives 13. An
// empty text paints nothing but still adds the gap.
void bar_label(ImDrawList* d, float cy, float& x, std::string_view text, FontId font, Rgba color, float gap) {
  const Galley g = layout_text(text, font);
  if (!text.empty()) paint_galley(d, g, {x, std::floor(cy - g.extent.y / 2 + 0.5f)}, color);
  x += g.extent.x + gap;
}

Response bar_icon_button(ImRect region, IconCache& icons, float& x, float cy, uint8_t icon, Rgba icon_color,
                         std::optional<Rgba> fill, std::string_view tooltip_text,
                         std::optional<std::string_view> shortcut, const Palette& palette) {
  ImRect bb({x, cy - 16}, {x + 32, cy + 16});
  x += 36;
  ImGui::PushClipRect(region.Min, region.Max, true);
  // The id comes from the tooltip, so two icon buttons in the bar must not share one text.
  const Response r = sense(bb, ImGui::GetID(("bar" + std::string(tooltip_text)).c_str()));
  ImDrawList* d = painter();
  float side = 16;
  // The ring's stroke is centred 2.75 points outside the button and so covers 2 to 3.5; its corner
  // radius grows alike, 8 + 2.75 = 10.75.
  if (fill) {
    // A 1.5-point ring outside the square grown by 2.
    d->AddRect(bb.Min - ImVec2(2.75f, 2.75f), bb.Max + ImVec2(2.75f, 2.75f), to_imu32({128, 128, 128, 128}),
               10.75f, 0, 1.5f);
    d->AddRectFilled(bb.Min, bb.Max, to_imu32(r.hovered ? hovered_fill(*fill, 0.9f) : *fill), 8);
    side = 14;
  } else if (r.hovered) {
    d->AddRectFilled(bb.Min, bb.Max, to_imu32(kHoverFill), 8);
  }
  const ImVec2 c = bb.GetCenter();
  icon_in(icons, icon, {c.x - side / 2, c.y - side / 2}, side, icon_color);
  focus_ring(r, 8, palette.accent);
  ImGui::PopClipRect();
  return tooltip(r, tooltip_text, shortcut, palette);
}

Response bar_text_button(ImRect region, float& x, float cy, IconCache& icons, uint8_t icon,
                         std::string_view text, BarTextStyle style) {
  const FontFamily family =
      style == BarTextStyle::Neutral ? FontFamily::SansMedium : FontFamily::SansSemibold;
  const Galley g = layout_text(text, {family, 12});
  const bool has_icon = icon != kNoIcon;
  // With an icon: 8 before it, 14 for it, 6 after it and 10 behind the text make 38. Without one,
  // 12 on each side make 24.
  const float width = g.extent.x + (has_icon ? 38 : 24);
  ImRect bb({x, cy - 16}, {x + width, cy + 16});
  ImGui::PushClipRect(region.Min, region.Max, true);
  // The prefix differs from that of the icon buttons, so the two kinds of "Discard" get different
  // ids.
  const Response r = sense(bb, ImGui::GetID(("bar-text" + std::string(text)).c_str()));
  Rgba fill = kHoverFill, ink = kWhite;
  if (style == BarTextStyle::Danger) fill = kDanger;
  if (style == BarTextStyle::Light) fill = kWhite, ink = kLightText;
  ImDrawList* d = painter();
  d->AddRectFilled(bb.Min, bb.Max, to_imu32(r.hovered ? hovered_fill(fill, 0.85f) : fill), 8);
  if (has_icon) icon_in(icons, icon, {x + 8, cy - 7}, 14, ink);
  paint_galley(d, g, {x + (has_icon ? 28 : 12), std::floor(cy - g.extent.y / 2 + 0.5f)}, ink);
  ImGui::PopClipRect();
  x = bb.Max.x + 6;
  return r;
}

// Hands `owned` on with the folder, because a folder that was there before the session must
// survive a failure.
void settle_failed_recording(SessionState& state, std::string message) {
  state.phase = settle_failed_recording(state.run.folder, std::move(message), state.run.owned);
}

SessionAction recorder_bar(SessionState& state, ImRect r, IconCache& icons, const Palette& palette,
                           WindowAsk& ask, std::optional<float> monitor_width) {
  ImDrawList* d = painter();
  d->AddRectFilled(r.Min, r.Max, to_imu32(kBarFill), 13);
  // Inset by half its width, the one-point outline stays inside the window; the radius shrinks
  // with it from 13 to 12.5.
  d->AddRect(r.Min + ImVec2(0.5f, 0.5f), r.Max - ImVec2(0.5f, 0.5f), to_imu32(kBarOutline), 12.5f, 0, 1);
  float x = r.Min.x + 14;
  const float cy = std::floor(r.GetCenter().y);
  const RecorderState& recorder = *state.run.recorder;
  const std::string timer = timer_text(recorder.now.load());
  SessionAction action = SessionStay{};
  if (auto* ended = std::get_if<Ended>(&state.phase)) {
    const Ended copy = *ended; // the layout may change the phase
    action = failure_layout(state, copy, r, icons, palette, x, cy);
  } else if (std::holds_alternative<ConfirmDiscard>(state.phase)) {
    action = confirm_layout(state, r, icons, x, cy);
  } else if (std::holds_alternative<Running>(state.phase)) {
    // A start of 0 means the recorder has not begun. Once it is told to stop, the spinner gives
    // way even if it never began.
    if (recorder.start.load() == 0 && !recorder.stop.load())
      action = starting_layout(state, r, icons, palette, x, cy, ask);
    else
      action = recording_layout(state, r, icons, palette, x, cy, timer);
  }
  drag_area(r, ask);
  // Must follow the layout, since x is only now the right end of the content. The first placement
  // also undoes the full screen that the countdown asked for.
  if (auto placement = place_bar(state.bar_width, x, r.Min.x, monitor_width)) {
    if (placement->first) {
      ask.fullscreen = false;
      ask.decorated = false;
      ask.on_top = true;
    }
    ask.inner_size = ImVec2(placement->width, bar_height);
    ask.outer_position = ImVec2(float(placement->x), float(placement->y));
  }
  return action;
}

} // namespace tavlio::gui
