/*
 * Runs the recording session as a screen. `start_session` prepares the still, the meters and the
 * phase and stores the request; `session_screen` then runs once a frame, counts down, polls the
 * recording and draws the bar. The recording thread is started by `poll_recording`, which is not
 * called during the countdown, so cancelling there ends the session before anything is recorded.
 * Stopping and exiting are passed on to the run inside the state.
 */
#include "gui/session/session.h"

#include "media/frames.h"
#include "gui/home/home.h"
#include "gui/session/recorder_bar.h"
#include "i18n/i18n.h"

#include <chrono>
#include <cmath>
#include <numbers>
#include <system_error>

namespace tavlio::gui {

namespace {

ImVec2 to_vec(Point p) { return {p.x, p.y}; }
Rect to_box(ImRect r) { return {{r.Min.x, r.Min.y}, {r.Max.x, r.Max.y}}; }
ImRect to_rect(Rect b) { return {to_vec(b.min), to_vec(b.max)}; }

constexpr Rgba kWhite{255, 255, 255, 255};

} // namespace

void dim_around(ImDrawList* painter, ImRect outer, ImRect hole) {
  const Rgba dim{dim_colour[0], dim_colour[1], dim_colour[2], dim_colour[3]};
  // A piece can be empty, such as the strip beside a hole that touches the outer edge, and is then
  // left out.
  for (const Rect& b : dim_rects(to_box(outer), to_box(hole)))
    if (b.width() > 0 && b.height() > 0) painter->AddRectFilled(to_vec(b.min), to_vec(b.max), to_imu32(dim));
}

SessionState start_session(RecordRequest request, const Settings& settings, WindowAsk& ask,
                           const MakeCardTexture& make_texture, const GrabStill& grab,
                           const base::Clock& clock) {
  std::error_code ignored;
  std::filesystem::create_directories(library_dir(settings), ignored);
  SessionState state;
  // Only a pointer is kept, so the caller's clock must outlive the session.
  state.clock = &clock;
  const uint32_t seconds = countdown_length(settings.countdown_secs);
  if (settings.countdown) {
    auto still = grab(request.monitor);
    // An empty picture counts as a failed grab, which keeps zero sizes away from the conversion
    // and from `still_area`.
    if (still && still->width > 0 && still->height > 0) {
      state.countdown_still =
          make_texture("countdown", bgra_to_rgba(still->bgra, still->width, still->height));
      if (state.countdown_still && request.area)
        state.still_area = still_area(*request.area, still->width, still->height);
    }
  }
  // Decided by the texture and not by the setting: a failed grab or a failed texture also skips
  // the countdown.
  if (state.countdown_still) {
    ask.fullscreen = true;
    ask.on_top = true;
    state.phase = Countdown{clock.now() + std::chrono::seconds(seconds), seconds};
  } else {
    state.phase = Running{};
  }
  state.meters[0].enabled = request.mic;
  state.meters[1].enabled = request.system_audio;
  // Moved last, because the grab, the area and the meters above still read the request.
  state.run = new_session_run(std::move(request));
  return state;
}

void stop_session(SessionState& state, bool discard) { stop_session(state.run, discard); }

void finish_at_exit(SessionState& state) { finish_at_exit(state.run); }

void paint_countdown(ImDrawList* d, const SessionState& state, ImRect r, double left, uint32_t seconds) {
  if (ImTextureID id = card_texture_id(state.countdown_still.get())) d->AddImage(id, r.Min, r.Max);
  // Without a chosen area the hole is the whole region, and the dial is centred on the window
  // instead of the area.
  const ImRect hole = state.still_area ? to_rect(hole_in(*state.still_area, to_box(r))) : r;
  dim_around(d, r, hole);
  if (state.still_area) {
    // 1.5 points just outside the hole.
    d->AddRect(hole.Min - ImVec2(0.75f, 0.75f), hole.Max + ImVec2(0.75f, 0.75f),
               to_imu32({178, 178, 178, 178}), 0, 0, 1.5f);
  }
  const ImVec2 centre = hole.GetCenter();
  // The dial sits 22 points above the centre to make room for the pill: its lower edge is at 84 -
  // 22 = 62, and the pill starts at 78.
  const ImVec2 c{centre.x, centre.y - 22};
  paint_shadow(d, {centre.x - 84, centre.y - 90}, {centre.x + 84, centre.y + 78}, 84,
               Shadow{{0, 0, 0, 90}, 0, 0, 40, 0});
  d->AddCircleFilled(c, 84, to_imu32({13, 15, 19, 199}), 96);
  d->AddCircle(c, 70, to_imu32({36, 36, 36, 36}), 96, 4);
  const float sweep = 2 * std::numbers::pi_v<float> * countdown_sweep(left, seconds);
  ImVec2 arc[65];
  for (int k = 0; k <= 64; ++k) {
    // Subtracting a quarter turn starts the arc at the top, and it runs clockwise because y points
    // down. Half a sweep therefore ends at the bottom. The 65 points give 64 segments.
    const float angle = k * sweep / 64 - std::numbers::pi_v<float> / 2;
    arc[k] = {c.x + 70 * std::cos(angle), c.y + 70 * std::sin(angle)};
  }
  if (sweep > 0) d->AddPolyline(arc, 65, to_imu32({240, 52, 62, 255}), ImDrawFlags_None, 4);
  const Galley number = layout_text(std::to_string(countdown_number(left)), {FontFamily::SansSemibold, 88});
  paint_galley(d, number,
               {std::floor(c.x - number.extent.x / 2 + 0.5f), std::floor(c.y - number.extent.y / 2 + 0.5f)},
               kWhite);

  // The hint pill: [Esc] Cancel · [Space] Start now.
  const Galley esc = small_label_galley("Esc"), space = small_label_galley("Space");
  const FontId label_font{FontFamily::Proportional, 12};
  const Galley cancel = layout_text(tr("Cancel"), label_font), dot = layout_text("·", label_font),
               start = layout_text(tr("Start now"), label_font);
  // The 52 adds what `cap` and `label` put between texts: 18 for each key cap and 8 for each of
  // the first two labels. The last label's gap is not counted.
  const float w = esc.extent.x + cancel.extent.x + dot.extent.x + space.extent.x + start.extent.x + 52;
  const ImVec2 pill_min{std::floor(centre.x - (w + 24) / 2 + 0.5f), centre.y + 78};
  const ImVec2 pill_max{pill_min.x + w + 24, pill_min.y + 28};
  d->AddRectFilled(pill_min, pill_max, to_imu32({20, 20, 25, 217}), 14);
  const float py = pill_min.y + 14;
  float x = pill_min.x + 12;
  auto top = [&](const Galley& g) { return std::floor(py - g.extent.y / 2 + 0.5f); };
  // `cap` and `label` both move the same x, so the order of the calls below is the order on
  // screen.
  auto cap = [&](const Galley& g) {
    d->AddRectFilled({x, py - 9}, {x + g.extent.x + 10, py + 9}, to_imu32({26, 26, 26, 26}), 5);
    paint_galley(d, g, {x + 5, top(g)}, {201, 205, 213, 255});
    x += g.extent.x + 10 + 8;
  };
  auto label = [&](const Galley& g, Rgba color) {
    paint_galley(d, g, {x, top(g)}, color);
    x += g.extent.x + 8;
  };
  const Rgba label_color{226, 228, 233, 255};
  cap(esc);
  label(cancel, label_color);
  label(dot, {90, 91, 93, 102});
  cap(space);
  label(start, label_color);
}

SessionAction session_screen(SessionState& state, ImRect region, IconCache& icons, const Palette& palette,
                             WindowAsk& ask, std::optional<float> monitor_width) {
  // The countdown and the timer change without any input, so the screen must be drawn again
  // regularly.
  ask.repaint(0.1f);
  if (auto* countdown = std::get_if<Countdown>(&state.phase)) {
    // A stop from elsewhere during the countdown has marked the run as discarded; there is no
    // thread to wait for.
    if (state.run.discarded) return SessionHome{};
    const bool escape = ImGui::IsKeyPressedMap(ImGuiKey_Escape, false);
    const bool space = ImGui::IsKeyPressedMap(ImGuiKey_Space, false);
    if (escape) {
      stop_session(state, true);
      return SessionHome{};
    }
    const double left = std::chrono::duration<double>(countdown->deadline - state.clock->now()).count();
    if (!space && left > 0) {
      paint_countdown(ImGui::GetWindowDrawList(), state, region, left, countdown->seconds);
      return SessionStay{};
    }
    // Replaces the value that `countdown` points to, so the pointer must not be used after this.
    // Control falls through, and the recording is polled in this same frame.
    state.phase = Running{};
  }
  // Polled before drawing, so a finished session draws no further bar, and a failure, which stays,
  // shows its message in this frame.
  SessionAction action = poll_recording(state.run, state.phase);
  if (!std::holds_alternative<SessionStay>(action)) return action;
  return recorder_bar(state, region, icons, palette, ask, monitor_width);
}

SessionState bar_preview_session(float mic_level, float system_level) {
  SessionState state;
  state.phase = Running{};
  // A start other than 0 makes the bar choose the recording layout instead of the spinner.
  state.run.recorder->start = 1;
  state.run.recorder->now = 120'000'000;
  state.injected_levels = std::pair{mic_level, system_level};
  state.meters[0].enabled = mic_level >= 0;
  state.meters[1].enabled = system_level >= 0;
  return state;
}

} // namespace tavlio::gui
