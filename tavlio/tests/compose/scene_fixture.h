// Small recordings and edits made in memory, and a check that a plan holds
// only finite numbers.
#pragma once

#include "compose/scene.h"

#include <cmath>
#include <memory>
#include <string>
#include <vector>

namespace tavlio::scene_test {

// Both in microseconds, the unit of event times, spans and duration_us.
constexpr int64_t ms = 1'000;
constexpr int64_t sec = 1'000'000;

inline Event move(int64_t t, int32_t x, int32_t y) { return Event::Move{t, x, y}; }
inline Event down(int64_t t, int32_t x, int32_t y, MouseButton b = MouseButton::Left) {
  return Event::Down{t, x, y, b};
}
inline Event up(int64_t t, int32_t x, int32_t y, MouseButton b = MouseButton::Left) {
  return Event::Up{t, x, y, b};
}
inline Event shortcut(int64_t t, std::string keys) { return Event::Shortcut{t, std::move(keys)}; }
inline Event shape(int64_t t, CursorKind kind, std::optional<uint32_t> image = {}) {
  return Event::Cursor{t, kind, image};
}

// Has no folder and no camera, and keeps the events in the order given, unsorted. The recording is
// not const, so a test can still set these before it builds a scene.
inline std::shared_ptr<Recording> recording(uint32_t width, uint32_t height, int64_t duration,
                                            std::vector<Event> events = {}) {
  auto r = std::make_shared<Recording>();
  r->meta.width = width;
  r->meta.height = height;
  r->meta.fps = 60;
  r->meta.duration_us = duration;
  r->events = std::move(events);
  return r;
}

inline void add_camera(Recording& r, uint32_t width, uint32_t height) {
  // Metadata only: no video of that name is written.
  r.meta.webcam = WebcamTrack{"webcam.mp4", width, height};
}

// An edit that changes nothing of the picture: no background (the screen
// fills the frame), no zooms, the cursor drawn where it was recorded.
inline Edit bare_edit() {
  // Fields not set here keep Edit's defaults, so a test whose numbers depend on one should set it,
  // as the easing test does with zoom_speed.
  Edit e;
  e.auto_zoom = false;
  e.background.value = Background::None{};
  // Without smoothing, expected cursor positions can be read off the move() calls.
  e.cursor.smooth = 0;
  e.cursor.hide_after = 0;
  return e;
}

inline bool finite(float v) { return std::isfinite(v); }
inline bool finite(Point p) { return finite(p.first) && finite(p.second); }
inline bool finite(const Rect& r) { return finite(r[0]) && finite(r[1]) && finite(r[2]) && finite(r[3]); }

// Every float of the plan, by field; empty when all are finite.
inline std::string non_finite_fields(const FramePlan& p) {
  // Each bad entry adds its name, so two bad texts give "texts, texts". Both NaN and the
  // infinities count as bad. The fields are listed by hand: a float added to FramePlan goes
  // unnoticed until it is checked here.
  std::string bad;
  auto check = [&](bool ok, const char* name) {
    if (!ok) bad += std::string(bad.empty() ? "" : ", ") + name;
  };
  for (const auto& h : p.hidden)
    check(finite(h.rect), "hidden.rect");
  for (const auto& h : p.highlights)
    check(finite(h.rect) && finite(h.fade), "highlights");
  for (const auto& t : p.texts)
    check(finite(t.pos) && finite(t.size) && finite(t.alpha), "texts");
  for (const auto& r : p.ripples)
    check(finite(r.pos) && finite(r.radius) && finite(r.alpha), "ripples");
  // The optional parts are looked at only when present; an absent one is not an error.
  if (p.window) check(finite(p.window->win) && finite(p.window->bar), "window");
  if (p.keys) check(finite(p.keys->alpha), "keys.alpha");
  check(finite(p.caption_look.size), "caption_look.size");
  if (p.cursor)
    check(finite(p.cursor->pos) && finite(p.cursor->size) && finite(p.cursor->alpha) &&
              finite(p.cursor->blur),
          "cursor");
  if (p.camera) check(finite(p.camera->rect) && finite(p.camera->radius) && finite(p.camera->uv), "camera");
  check(finite(p.view), "view");
  check(finite(p.view_prev), "view_prev");
  check(finite(p.screen), "screen");
  check(finite(p.radius), "radius");
  check(finite(p.shadow), "shadow");
  check(finite(p.dim), "dim");
  return bad;
}

} // namespace tavlio::scene_test
