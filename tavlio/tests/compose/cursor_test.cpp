#include "compose/cursor.h"

#include "scene_fixture.h"

#include <gtest/gtest.h>

namespace tavlio::scene_test {
namespace {

CursorStyle style(float smooth, float hide_after = 0) {
  CursorStyle s;
  s.smooth = smooth;
  s.hide_after = hide_after;
  return s;
}

TEST(CursorTrack, HasOneSampleBeyondTheEndAndAtLeastTwo) {
  EXPECT_EQ(track_samples(0), 2u);
  EXPECT_EQ(track_samples(-5 * sec), 2u);
  EXPECT_EQ(track_samples(4165), 2u);
  EXPECT_EQ(track_samples(4166), 3u);
  EXPECT_EQ(track_samples(3600 * sec), 864'140u);
  // A damaged length (some thirty years) is held to twelve hours of samples,
  // and the cursor keeps its last place beyond them.
  EXPECT_EQ(track_samples(1'000'000'000'000'000), track_samples(12 * 3600 * sec));
  const std::vector<Event> one = {move(0, 5, 6)};
  const CursorTrack absurd = build_cursor_track(one, style(0), 1'000'000'000'000'000);
  EXPECT_EQ(absurd.sample(900'000'000'000'000).pos, (Point{5, 6}));
  const CursorTrack track = build_cursor_track({}, style(0), 0);
  EXPECT_EQ(track.positions.size(), 2u);
  EXPECT_EQ(track.moved.size(), 2u);
}

// Without smoothing the track is the moves read as a polyline: joined when
// less than 100 ms apart, held and then jumping otherwise.
TEST(CursorTrack, UnsmoothedFollowsThePolylineOfMoves) {
  const std::vector<Event> events = {move(0, 0, 0), move(50'000, 100, 50), move(150'000, 300, 50),
                                     move(249'999, 400, 150)};
  const CursorTrack track = build_cursor_track(events, style(0), 1 * sec);
  struct Case {
    size_t sample;
    float x, y;
    int64_t moved;
  };
  const Case cases[] = {
      {0, 0, 0, 0},
      {6, 49.992f, 24.996f, 0}, // sliding towards the move 50 ms later
      {12, 99.984f, 49.992f, 0},
      {13, 100, 50, 50'000}, // the next move is 100 ms later: hold
      {36, 100, 50, 50'000},
      {37, 304.142f, 54.142f, 150'000}, // jumped, then sliding (99,999 µs apart)
      {60, 399.961f, 149.961f, 150'000},
      {61, 400, 150, 249'999},
      {200, 400, 150, 249'999},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.sample);
    EXPECT_NEAR(track.positions[c.sample].first, c.x, 0.01);
    EXPECT_NEAR(track.positions[c.sample].second, c.y, 0.01);
    EXPECT_EQ(track.moved[c.sample], c.moved);
  }
}

TEST(CursorTrack, BeforeTheFirstMoveTheCursorWaitsAtIt) {
  const CursorTrack track =
      build_cursor_track(std::vector<Event>{move(100 * ms, 200, 300)}, style(1), 1 * sec);
  EXPECT_EQ(track.positions[0], (Point{200, 300}));
  EXPECT_EQ(track.positions[20], (Point{200, 300}));
  EXPECT_EQ(track.moved[20], never_moved);
  EXPECT_EQ(track.moved[30], 100 * ms);

  const CursorTrack none = build_cursor_track({}, style(1, 2), 1 * sec);
  EXPECT_EQ(none.positions.back(), (Point{0, 0}));
  EXPECT_EQ(none.moved.back(), never_moved);
  // Without any move the cursor counts as idle from the start, even when it
  // is never to hide: nothing says where it is.
  EXPECT_EQ(none.sample(0).alpha, 0);
  EXPECT_EQ(build_cursor_track({}, style(1, 0), 1 * sec).sample(0).alpha, 0);
}

// The spring is critically damped: after a jump of D it has covered
// D (1 - (1 + wT) e^(-wT)) at time T, w = 60 - 52 smooth.
TEST(CursorTrack, SmoothedCursorEasesAfterTheRawJump) {
  const std::vector<Event> events = {move(0, 0, 0), move(1 * sec, 100, -50)};
  for (float smooth : {1.0f, 0.5f}) {
    SCOPED_TRACE(smooth);
    const CursorTrack track = build_cursor_track(events, style(smooth), 3 * sec);
    const CursorTrack raw = build_cursor_track(events, style(0), 3 * sec);
    const double omega = 60.0 - 52.0 * smooth;
    const size_t jump = 241; // the first sample at or after 1 s
    EXPECT_EQ(raw.positions[jump], (Point{100, -50}));
    EXPECT_EQ(track.positions[jump - 1], (Point{0, 0}));
    for (size_t after : {1, 10, 24, 60, 120}) {
      const double T = double(after) * 0.004166;
      const double covered = 1 - (1 + omega * T) * std::exp(-omega * T);
      const Point p = track.positions[jump + after - 1];
      EXPECT_NEAR(p.first, 100 * covered, 1.5) << after;
      EXPECT_NEAR(p.second, -50 * covered, 0.75) << after;
      // The smoothed cursor trails the raw one and never overshoots.
      EXPECT_LE(p.first, raw.positions[jump + after - 1].first);
    }
    EXPECT_NEAR(track.positions.back().first, 100, 0.01);
  }
}

TEST(CursorTrack, FadesOutAfterIdleTimeUntilMovedOrClicked) {
  const std::vector<Event> events = {move(0, 10, 10), down(1200 * ms, 10, 10), up(1210 * ms, 10, 10)};
  const CursorTrack track = build_cursor_track(events, style(0, 1.0f), 4 * sec);
  EXPECT_EQ(track.hide_after, 1 * sec);
  struct Case {
    int64_t t;
    float alpha;
  };
  const Case cases[] = {{500 * ms, 1},  {1000 * ms, 1}, {1150 * ms, 0.5f}, {1199 * ms, 0.336f},
                        {1250 * ms, 1}, {2200 * ms, 1}, {2350 * ms, 0.5f}, {2600 * ms, 0}};
  for (const Case& c : cases)
    EXPECT_NEAR(track.sample(c.t).alpha, c.alpha, 0.01) << c.t;

  EXPECT_EQ(build_cursor_track(events, style(0, 0), 4 * sec).hide_after, never_hide);
  EXPECT_EQ(build_cursor_track(events, style(0, -1), 4 * sec).sample(3 * sec).alpha, 1);
}

TEST(CursorTrack, PressShowsWhileHeldAndJustAfterAClick) {
  const std::vector<Event> events = {
      down(1000 * ms, 0, 0),
      down(1200 * ms, 0, 0, MouseButton::Right),
      up(1500 * ms, 0, 0, MouseButton::Right),
      up(2000 * ms, 0, 0),
      down(3000 * ms, 0, 0, MouseButton::Right), // never released: no held interval
      up(4000 * ms, 0, 0, MouseButton::Middle),  // never pressed: ignored
  };
  const CursorTrack track = build_cursor_track(events, style(0), 5 * sec);
  EXPECT_EQ(track.presses,
            (std::vector<std::pair<int64_t, int64_t>>{{1200 * ms, 1500 * ms}, {1000 * ms, 2000 * ms}}));
  EXPECT_EQ(track.clicks.size(), 3u);
  struct Case {
    int64_t t;
    float press;
  };
  const Case cases[] = {{999'999, 1},      {1000 * ms, 0.85f}, {1300 * ms, 0.85f}, {1700 * ms, 0.85f},
                        {1999'999, 0.85f}, {2000 * ms, 1},     {3000 * ms, 0.85f}, {3079'999, 0.85f},
                        {3080 * ms, 1},    {4500 * ms, 1}};
  for (const Case& c : cases)
    EXPECT_EQ(track.sample(c.t).press, c.press) << c.t;
}

TEST(CursorTrack, ShapesChangeAtTheirTimes) {
  const std::vector<Event> events = {move(0, 1, 1), shape(1 * sec, CursorKind::Text),
                                     shape(2 * sec, CursorKind::Other, 3u),
                                     shape(3 * sec, CursorKind::Hidden)};
  const CursorTrack track = build_cursor_track(events, style(0), 4 * sec);
  struct Case {
    int64_t t;
    CursorKind kind;
    std::optional<uint32_t> image;
    float alpha;
  };
  const Case cases[] = {{0, CursorKind::Arrow, {}, 1},
                        {1 * sec, CursorKind::Text, {}, 1},
                        {2 * sec + 1, CursorKind::Other, 3u, 1},
                        {3 * sec, CursorKind::Hidden, {}, 0}};
  for (const Case& c : cases) {
    const CursorSample s = track.sample(c.t);
    EXPECT_EQ(s.kind, c.kind) << c.t;
    EXPECT_EQ(s.image, c.image) << c.t;
    EXPECT_EQ(s.alpha, c.alpha) << c.t;
  }
}

TEST(CursorTrack, SamplesBetweenTrackSamplesAndOutsideTheTrack) {
  const std::vector<Event> events = {move(0, 0, 0), move(99 * ms, 99, 0)};
  const CursorTrack track = build_cursor_track(events, style(0), 1 * sec);
  EXPECT_NEAR(track.sample(2083).pos.first, 2.083f, 1e-3); // halfway between samples 0 and 1
  EXPECT_EQ(track.sample(-5 * sec).pos, (Point{0, 0}));
  EXPECT_EQ(track.sample(50 * sec).pos, (Point{99, 0}));
  EXPECT_EQ(CursorTrack{}.sample(1).pos, (Point{0, 0}));
}

} // namespace
} // namespace tavlio::scene_test
