#include "path_data.h"

#include <gtest/gtest.h>

namespace brennik_core {
namespace {

using V = PathVerb;

TEST(PathData, ReadsWhatTheIconTextsUse) {
  struct Case {
    const char* data;
    std::vector<V> verbs;
    std::vector<Point> points; // checked when not empty
  };
  const Case cases[] = {
      // Numbers that touch: ".5.5" is two numbers, a sign starts a new one.
      {"M1 1l.5.5-1-1", {V::Move, V::Line, V::Line}, {{1, 1}, {1.5f, 1.5f}, {0.5f, 0.5f}}},
      // A command repeats for further argument groups.
      {"M0 0l1 0 0 1 1 1", {V::Move, V::Line, V::Line, V::Line}, {{0, 0}, {1, 0}, {1, 1}, {2, 2}}},
      {"M0 0c1 0 1 1 2 1 1 0 1 1 2 1", {V::Move, V::Cubic, V::Cubic}, {}},
      // A move straight after a move only moves the start.
      {"M0 0M5 5L6 6", {V::Move, V::Line}, {{5, 5}, {6, 6}}},
      // After a close the pen is back at the contour's start.
      {"M2 2h4v4zl1 0",
       {V::Move, V::Line, V::Line, V::Close, V::Move, V::Line},
       {{2, 2}, {6, 2}, {6, 6}, {2, 2}, {3, 2}}},
      // A close after a close is not repeated.
      {"M0 0h1v1zz", {V::Move, V::Line, V::Line, V::Close}, {}},
      // Shorthand curves mirror the previous control point.
      {"M0 0Q1 1 2 0T4 0", {V::Move, V::Quad, V::Quad}, {{0, 0}, {1, 1}, {2, 0}, {3, -1}, {4, 0}}},
      {"M0 0C0 1 1 1 1 0S2 -1 2 0",
       {V::Move, V::Cubic, V::Cubic},
       {{0, 0}, {0, 1}, {1, 1}, {1, 0}, {1, -1}, {2, -1}, {2, 0}}},
      // Two half circles in one arc command (icon 0's shape) are two arcs.
      {"M10 4.5a5.5 5.5 0 1 0 0 11a5.5 5.5 0 1 0 0 -11z",
       {V::Move, V::Cubic, V::Cubic, V::Cubic, V::Cubic, V::Close},
       {}},
  };
  for (const Case& c : cases) {
    auto path = read_path_data(c.data);
    ASSERT_TRUE(path) << c.data << ": " << path.error().line();
    EXPECT_EQ(path->verbs, c.verbs) << c.data;
    if (c.points.empty()) continue;
    ASSERT_EQ(path->points.size(), c.points.size()) << c.data;
    for (size_t i = 0; i < c.points.size(); ++i) {
      EXPECT_NEAR(path->points[i].x, c.points[i].x, 1e-5) << c.data << " point " << i;
      EXPECT_NEAR(path->points[i].y, c.points[i].y, 1e-5) << c.data << " point " << i;
    }
  }
}

TEST(PathData, ArcsBecomeQuarterCubicsOnTheCircle) {
  // A full circle of radius 7 round (10, 10) as two arcs: every end point on
  // the circle, the box the circle's own.
  auto path = read_path_data("M10 3a7 7 0 1 0 0 14a7 7 0 1 0 0 -14z");
  ASSERT_TRUE(path);
  EXPECT_NEAR(path->bounds.left, 3, 0.01);
  EXPECT_NEAR(path->bounds.right, 17, 0.01);
  size_t p = 1;
  for (V verb : path->verbs) {
    if (verb != V::Cubic) continue;
    const Point end = path->points[p + 2];
    EXPECT_NEAR(std::hypot(end.x - 10, end.y - 10), 7, 1e-3);
    p += 3;
  }
  // An arc with a zero radius is a line; an arc to its own start is nothing.
  auto flat = read_path_data("M0 0a0 5 0 0 1 4 4");
  ASSERT_TRUE(flat);
  EXPECT_EQ(flat->verbs, (std::vector<V>{V::Move, V::Line}));
  EXPECT_FALSE(read_path_data("M1 1a3 3 0 0 1 0 0"));
}

TEST(PathData, MalformedDataFailsWithoutAPath) {
  for (const char* data : {"", "   ", "10 10", "L1 1", "M1", "M1 1 L", "M0 0a1 1 0 2 1 3 3", "M0 0z 1 1",
                           "M0 0X1 1", "M1 1", "M0 0l1e99999 0", "M0 0h-"}) {
    auto path = read_path_data(data);
    EXPECT_FALSE(path) << "'" << data << "'";
  }
}

} // namespace
} // namespace brennik_core

namespace brennik_core {
namespace {

TEST(StrokePath, ASegmentOfNoLengthDrawsItsRoundCaps) {
  // "h.01" at a small scale rounds to no length at all in FreeType's units.
  for (const char* data :
       {"M5 5h.001", "M5 5L5 5", "M5 5c0 0 0 0 0 0", "M5 5q0 0 0 0", "M5 5c0 0 0 0 .001 0"}) {
    auto path = read_path_data(data);
    ASSERT_TRUE(path) << data;
    Canvas canvas = make_canvas(10, 10);
    stroke_path(canvas, *path, {255, 255, 255, 255}, {4, LineCap::Round, LineJoin::Round, 4});
    EXPECT_GT(canvas.data[(5 * 10 + 5) * 4 + 3], 200) << data;
    EXPECT_EQ(canvas.data[(9 * 10 + 5) * 4 + 3], 0) << data;
  }
}

} // namespace
} // namespace brennik_core
