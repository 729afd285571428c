// Automatic zooms around bursts of clicks and typing, and refreshing them in
// an edit without touching the zooms placed by hand.
#include "compose/zoom.h"

#include <gtest/gtest.h>

using namespace tavlio;

namespace {

constexpr int64_t s = 1'000'000; // µs per second
constexpr int64_t ms = 1'000;

// The default position is the same for every click, so a burst built without coordinates has no
// spread and a case that uses it tests timing alone.
Event left(int64_t t, int32_t x = 800, int32_t y = 600) { return Event::Down{t, x, y, MouseButton::Left}; }
Event typing(int64_t t) { return Event::Typing{t}; }

std::vector<Span> spans(const std::vector<Zoom>& zooms) {
  std::vector<Span> out;
  for (const Zoom& z : zooms)
    out.push_back(z.span);
  return out;
}

// The 60 s default leaves plenty of room after the last event, so a zoom's end is cut short by the
// recording's end only in tests that pass a shorter duration.
Recording recording(std::vector<Event> events, int64_t duration = 60 * s) {
  Recording r;
  r.meta.width = 1920;
  r.meta.height = 1080;
  r.meta.duration_us = duration;
  r.events = std::move(events);
  return r;
}

// The last field marks the zoom as not automatic, which is what makes a refresh keep it. The fixed
// focus point also sets it apart from the generated zooms, which have none.
Zoom manual(int64_t start, int64_t end, float scale = 1.5f) {
  return {{start, end}, scale, Point{10, 20}, false};
}

} // namespace

TEST(AutoZooms, BurstsOfActivity) {
  struct Case {
    const char* what;
    std::vector<Event> events;
    int64_t duration;
    std::vector<Span> zooms;
  };
  // Joining depends on the gap between padded spans, not between clicks. Clicks at 1 s and 4 s
  // give zooms ending at 2.6 s and starting at 3.55 s, and that 0.95 s gap is bridged; clicks at 1
  // s and 5 s leave 1.95 s and stay two zooms. A burst too wide for one view yields no zoom at
  // all, rather than a weaker one.
  const std::vector<Case> cases = {
      {"no events", {}, 10 * s, {}},
      {"clicks 2.4 s apart make one burst", {left(1 * s), left(3400 * ms)}, 10 * s, {{550 * ms, 5 * s}}},
      {"clicks 2.5 s apart make two bursts, joined",
       {left(1 * s), left(3500 * ms)},
       10 * s,
       {{550 * ms, 5100 * ms}}},
      {"clicks 4 s apart stay apart",
       {left(1 * s), left(5 * s)},
       10 * s,
       {{550 * ms, 2600 * ms}, {4550 * ms, 6600 * ms}}},
      {"a click near the start", {left(200 * ms)}, 10 * s, {{0, 1800 * ms}}},
      {"a click near the end", {left(9500 * ms)}, 10 * s, {{9050 * ms, 10 * s}}},
      {"a short recording", {left(100 * ms)}, 1 * s, {{0, 1 * s}}},
      {"a recording of no length", {left(0)}, 0, {}},
      {"clicks at opposite corners", {left(1 * s, 5, 5), left(1100 * ms, 1900, 1070)}, 10 * s, {}},
      {"right and middle clicks",
       {Event::Down{1 * s, 10, 10, MouseButton::Right}, Event::Down{2 * s, 10, 10, MouseButton::Middle}},
       10 * s,
       {}},
      {"moves, releases, cursors and pauses",
       {Event::Move{1 * s, 1, 1}, Event::Up{2 * s, 1, 1, MouseButton::Left},
        Event::Cursor{3 * s, CursorKind::Text, std::nullopt}, Event::Pause{4 * s}, Event::Resume{4 * s}},
       10 * s,
       {}},
      {"typing before any click", {typing(1 * s), Event::Shortcut{2 * s, "Ctrl+S"}}, 10 * s, {}},
      {"typing extends the click's burst",
       {left(1 * s), typing(3 * s), typing(5 * s), Event::Shortcut{7 * s, "Ctrl+S"}},
       20 * s,
       {{550 * ms, 8600 * ms}}},
      {"typing before the first click counts for nothing",
       {typing(0), left(1 * s)},
       10 * s,
       {{550 * ms, 2600 * ms}}},
      {"a pause in typing ends the burst",
       {left(1 * s), typing(2 * s), typing(10 * s)},
       20 * s,
       {{550 * ms, 3600 * ms}, {9550 * ms, 11600 * ms}}},
      // Keys belong to the latest click: at the far click the second burst
      // stays in one view.
      {"keys at the latest click",
       {left(1 * s, 100, 100), left(10 * s, 1500, 900), Event::Shortcut{11 * s, "Enter"}},
       20 * s,
       {{550 * ms, 2600 * ms}, {9550 * ms, 12600 * ms}}},
      {"a chain of joined bursts",
       {left(1 * s), left(4 * s), left(7 * s), left(10 * s)},
       20 * s,
       {{550 * ms, 11600 * ms}}},
  };
  for (const Case& c : cases) {
    const auto zooms = auto_zooms(c.events, c.duration, 1920, 1080, 2.0f);
    EXPECT_EQ(spans(zooms), c.zooms) << c.what;
    // These hold for every generated zoom: it carries the scale that was asked for, leaves the
    // focus unset, and is flagged automatic so that a later refresh can find and replace it.
    for (const Zoom& z : zooms) {
      EXPECT_EQ(z.scale, 2.0f);
      EXPECT_FALSE(z.focus);
      EXPECT_TRUE(z.automatic);
    }
  }
}

// The limit applies to each axis on its own, against that axis of the picture, so the cases sit
// just inside and just outside it: 440 and 460 pixels around 450 across, 350 and 370 around 0.9 ×
// 800 / 2 = 360 down.
TEST(AutoZooms, TheSpreadAllowedShrinksWithTheScale) {
  // At scale 2 one view spans 0.9 × 1000 / 2 = 450 pixels across.
  auto burst = [](int32_t dx, int32_t dy) {
    return std::vector<Event>{left(1 * s, 0, 0), left(1500 * ms, dx, dy)};
  };
  EXPECT_EQ(auto_zooms(burst(440, 0), 10 * s, 1000, 800, 2.0f).size(), 1u);
  EXPECT_EQ(auto_zooms(burst(460, 0), 10 * s, 1000, 800, 2.0f).size(), 0u);
  EXPECT_EQ(auto_zooms(burst(0, 350), 10 * s, 1000, 800, 2.0f).size(), 1u);
  EXPECT_EQ(auto_zooms(burst(0, 370), 10 * s, 1000, 800, 2.0f).size(), 0u);
  // The same 300 pixel spread fails at scale 4, where a view allows 0.9 × 1000 / 4 = 225, and
  // passes below at scale 1.5, where it allows 600.
  EXPECT_EQ(auto_zooms(burst(300, 0), 10 * s, 1000, 800, 4.0f).size(), 0u);
  const auto wide = auto_zooms(burst(300, 0), 10 * s, 1000, 800, 1.5f);
  ASSERT_EQ(wide.size(), 1u);
  EXPECT_EQ(wide[0].scale, 1.5f);
}

TEST(AutoZooms, RefreshReplacesOnlyTheAutomaticZooms) {
  const Recording rec = recording({left(1 * s), left(10 * s), left(20 * s)});
  Edit e;
  e.zoom_scale = 3.0f;
  // Out of order on purpose; a stale automatic zoom to be dropped.
  e.zooms = {manual(30 * s, 31 * s, 4.0f),
             {{40 * s, 41 * s}, 2.0f, std::nullopt, true},
             manual(10500 * ms, 11 * s),
             manual(30 * s, 32 * s, 5.0f)};
  // The new zooms take their scale from the edit, here 3.0, while the hand-made ones keep their
  // own.
  refresh_auto_zooms(e, rec);
  const std::vector<Zoom> expected = {
      {{550 * ms, 2600 * ms}, 3.0f, std::nullopt, true},
      // The burst at 10 s overlaps the hand-made zoom and is left out.
      manual(10500 * ms, 11 * s),
      {{19550 * ms, 21600 * ms}, 3.0f, std::nullopt, true},
      manual(30 * s, 31 * s, 4.0f), // equal starts keep their order
      manual(30 * s, 32 * s, 5.0f),
  };
  EXPECT_EQ(e.zooms, expected);

  // Running it again gives the same list.
  refresh_auto_zooms(e, rec);
  EXPECT_EQ(e.zooms, expected);

  // Turned off: only the hand-made zooms stay, sorted.
  e.auto_zoom = false;
  refresh_auto_zooms(e, rec);
  EXPECT_EQ(e.zooms, (std::vector<Zoom>{manual(10500 * ms, 11 * s), manual(30 * s, 31 * s, 4.0f),
                                        manual(30 * s, 32 * s, 5.0f)}));
}

// Spans are half-open for this purpose: sharing an end point is not an overlap. The recording's
// length moves the automatic zoom's end across the hand-made zoom's start at 2 s, since the
// unclamped end would be 2.6 s.
TEST(AutoZooms, ZoomsThatOnlyTouchAHandMadeZoomAreKept) {
  // A click at 1 s gives 0.55 s to the recording's end (here 2.05 s or 2.0 s).
  Edit e;
  e.zooms = {manual(2 * s, 3 * s)};
  // Clamped to 2.05 s, the automatic zoom runs 50 ms into the hand-made one, so it is dropped
  // whole instead of being trimmed to fit.
  refresh_auto_zooms(e, recording({left(1 * s)}, 2050 * ms));
  EXPECT_EQ(e.zooms, (std::vector<Zoom>{manual(2 * s, 3 * s)}));

  refresh_auto_zooms(e, recording({left(1 * s)}, 2 * s));
  EXPECT_EQ(spans(e.zooms), (std::vector<Span>{{550 * ms, 2 * s}, {2 * s, 3 * s}}));
}
