// The time map: pieces made from trim, cuts and speed ranges, and times
// mapped through it in both directions.
#include "model/time_map.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <random>

using namespace tavlio;

namespace {

constexpr float nan_f = std::numeric_limits<float>::quiet_NaN();
constexpr float inf_f = std::numeric_limits<float>::infinity();
// Stands for "no output time" in the tables below, for a source time that was trimmed or cut away.
constexpr std::optional<int64_t> gone = std::nullopt;

// One row of the table: the edit's trim, cuts and speeds, then the expected pieces as source
// start, source end, output start and factor, then sample times in both directions. Either list of
// times may be empty.
struct MapCase {
  const char* what;
  int64_t duration;
  std::optional<Span> trim;
  std::vector<Span> cuts;
  std::vector<SpeedRange> speeds;
  std::vector<TimePiece> pieces;
  int64_t output_duration;
  // source time -> output time (none: trimmed or cut away)
  std::vector<std::pair<int64_t, std::optional<int64_t>>> to_output;
  // output time -> source time
  std::vector<std::pair<int64_t, int64_t>> to_source;
};

// Writes pieces as "(start,end @out_start xspeed)" for failure messages, so that a wrong map can
// be compared with the table by eye.
std::string describe(const std::vector<TimePiece>& pieces) {
  std::string s;
  for (const TimePiece& p : pieces)
    s += "(" + std::to_string(p.start) + "," + std::to_string(p.end) + " @" + std::to_string(p.out_start) +
         " x" + std::to_string(p.speed) + ") ";
  return s;
}

} // namespace

TEST(EditTimeMap, PiecesAndBothDirections) {
  // Spans hold their start but not their end. Each piece's output length is rounded to a whole
  // number, while a time inside a piece is cut down to one. In "the first wins", 25 units at 2.0
  // last 12.5, rounded to 13, and 25 at 4.0 last 6.25, rounded to 6, so the pieces start at 0, 13,
  // 26 and 32 and the total is 57. Source time 74 gives 26 + 24 / 4 = 32, the same output time as
  // 75; going back, 32 belongs to the later piece and gives 75.
  const std::vector<MapCase> cases = {
      {"nothing edited",
       100,
       {},
       {},
       {},
       {{0, 100, 0, 1.0f}},
       100,
       {{0, 0}, {99, 99}, {100, gone}, {-1, gone}},
       {{0, 0}, {99, 99}, {100, 99}, {500, 99}, {-10, -10}}},
      {"empty recording", 0, {}, {}, {}, {}, 0, {{0, gone}}, {{0, 0}, {50, 0}}},
      {"negative duration counts as empty", -5, {}, {}, {}, {}, 0, {{0, gone}}, {{0, 0}}},
      {"trim stored backwards",
       100,
       Span{80, 20},
       {},
       {},
       {{20, 80, 0, 1.0f}},
       60,
       {{19, gone}, {20, 0}, {79, 59}, {80, gone}},
       {{0, 20}, {59, 79}, {60, 79}}},
      {"trim beyond both ends", 100, Span{-5, 150}, {}, {}, {{0, 100, 0, 1.0f}}, 100, {{0, 0}}, {{0, 0}}},
      {"trim past the end",
       100,
       Span{50, 200},
       {},
       {},
       {{50, 100, 0, 1.0f}},
       50,
       {{50, 0}, {100, gone}},
       {{49, 99}}},
      {"trim wholly after the end", 100, Span{120, 130}, {}, {}, {}, 0, {{100, gone}, {120, gone}}, {{0, 0}}},
      {"one cut",
       100,
       {},
       {{30, 50}},
       {},
       {{0, 30, 0, 1.0f}, {50, 100, 30, 1.0f}},
       80,
       {{29, 29}, {30, gone}, {49, gone}, {50, 30}, {99, 79}},
       {{29, 29}, {30, 50}, {79, 99}, {80, 99}}},
      {"overlapping cuts",
       100,
       {},
       {{10, 40}, {30, 60}},
       {},
       {{0, 10, 0, 1.0f}, {60, 100, 10, 1.0f}},
       50,
       {{9, 9}, {10, gone}, {45, gone}, {59, gone}, {60, 10}},
       {{9, 9}, {10, 60}}},
      {"cut after the end", 100, {}, {{100, 120}}, {}, {{0, 100, 0, 1.0f}}, 100, {{99, 99}}, {{99, 99}}},
      {"cut of everything", 100, {}, {{0, 100}}, {}, {}, 0, {{0, gone}, {50, gone}}, {{10, 0}}},
      {"cut reaching outside the trim",
       100,
       Span{20, 80},
       {{0, 30}, {70, 200}},
       {},
       {{30, 70, 0, 1.0f}},
       40,
       {{29, gone}, {30, 0}, {70, gone}},
       {{0, 30}, {39, 69}}},
      {"empty cut splits",
       100,
       {},
       {{50, 50}},
       {},
       {{0, 50, 0, 1.0f}, {50, 100, 50, 1.0f}},
       100,
       {{49, 49}, {50, 50}},
       {{49, 49}, {50, 50}}},
      {"speed range",
       100,
       {},
       {},
       {{{20, 60}, 2.0f}},
       {{0, 20, 0, 1.0f}, {20, 60, 20, 2.0f}, {60, 100, 40, 1.0f}},
       80,
       {{19, 19}, {20, 20}, {30, 25}, {59, 39}, {60, 40}},
       {{20, 20}, {25, 30}, {39, 58}, {41, 61}}},
      {"overlapping speed ranges: the first wins",
       100,
       {},
       {},
       {{{0, 50}, 2.0f}, {{25, 75}, 4.0f}},
       {{0, 25, 0, 2.0f}, {25, 50, 13, 2.0f}, {50, 75, 26, 4.0f}, {75, 100, 32, 1.0f}},
       57,
       {{24, 12}, {25, 13}, {49, 25}, {50, 26}, {74, 32}, {75, 32}},
       {{12, 24}, {13, 25}, {26, 50}, {31, 70}, {32, 75}}},
      {"factor 0 plays at the lowest speed",
       100,
       {},
       {},
       {{{20, 60}, 0.0f}},
       {{0, 20, 0, 1.0f}, {20, 60, 20, 0.1f}, {60, 100, 420, 1.0f}},
       460,
       {{21, 29}, {60, 420}},
       {{29, 20}, {419, 59}, {420, 60}}},
      {"negative and NaN factors too",
       100,
       {},
       {},
       {{{20, 40}, -3.0f}, {{40, 60}, nan_f}},
       {{0, 20, 0, 1.0f}, {20, 40, 20, 0.1f}, {40, 60, 220, 0.1f}, {60, 100, 420, 1.0f}},
       460,
       {},
       {}},
      {"halves round away from zero piece by piece",
       10,
       {},
       {},
       {{{0, 5}, 2.0f}, {{5, 10}, 2.0f}},
       {{0, 5, 0, 2.0f}, {5, 10, 3, 2.0f}},
       6,
       {{4, 2}, {5, 3}, {9, 5}},
       {{2, 4}, {3, 5}, {5, 9}, {6, 9}}},
      {"a piece too short to show",
       1,
       {},
       {},
       {{{0, 1}, 4.0f}},
       {{0, 1, 0, 4.0f}},
       0,
       {{0, 0}},
       {{0, 0}, {3, 0}}},
      {"an empty piece shares its output start with the next",
       10,
       {},
       {},
       {{{0, 1}, 4.0f}},
       {{0, 1, 0, 4.0f}, {1, 10, 0, 1.0f}},
       9,
       {{0, 0}, {1, 0}, {9, 8}},
       {{0, 1}, {8, 9}}},
      {"infinitely fast", 100, {}, {}, {{{0, 100}, inf_f}}, {{0, 100, 0, inf_f}}, 0, {{50, 0}}, {}},
      {"empty speed range splits at 1.0",
       100,
       {},
       {},
       {{{50, 50}, 3.0f}},
       {{0, 50, 0, 1.0f}, {50, 100, 50, 1.0f}},
       100,
       {{50, 50}},
       {{50, 50}}},
      {"backwards speed range splits but holds nothing",
       100,
       {},
       {},
       {{{60, 20}, 3.0f}},
       {{0, 20, 0, 1.0f}, {20, 60, 20, 1.0f}, {60, 100, 60, 1.0f}},
       100,
       {{30, 30}},
       {{30, 30}}},
      {"speed range meeting a cut",
       100,
       {},
       {{40, 60}},
       {{{50, 80}, 2.0f}},
       {{0, 40, 0, 1.0f}, {60, 80, 40, 2.0f}, {80, 100, 50, 1.0f}},
       70,
       {{39, 39}, {50, gone}, {60, 40}, {79, 49}, {80, 50}},
       {{39, 39}, {40, 60}, {49, 78}, {50, 80}, {70, 99}}},
      {"speed range reaching outside the trim",
       100,
       Span{20, 80},
       {},
       {{{0, 50}, 2.0f}},
       {{20, 50, 0, 2.0f}, {50, 80, 15, 1.0f}},
       45,
       {{19, gone}, {20, 0}, {49, 14}, {50, 15}},
       {{0, 20}, {14, 48}, {15, 50}}},
      // A cut stored backwards leaves overlapping pieces; a time then maps
      // through the first piece that holds it.
      {"cut stored backwards",
       100,
       {},
       {{60, 40}},
       {},
       {{0, 60, 0, 1.0f}, {40, 100, 60, 1.0f}},
       120,
       {{39, 39}, {50, 50}, {60, 80}, {99, 119}},
       {{59, 59}, {60, 40}, {119, 99}}},
  };
  for (const MapCase& c : cases) {
    SCOPED_TRACE(c.what);
    Edit e;
    e.trim = c.trim;
    e.cuts = c.cuts;
    e.speeds = c.speeds;
    const TimeMap map = build_time_map(e, c.duration);
    // Pieces are compared exactly, factors included, so a factor raised to the lowest speed has to
    // be 0.1f itself.
    EXPECT_EQ(map.pieces, c.pieces) << describe(map.pieces);
    EXPECT_EQ(map.duration, c.output_duration);
    for (const auto& [source, output] : c.to_output)
      EXPECT_EQ(output_time(map, source), output) << source;
    // Going back always gives a source time, even outside the output: past the end it is the last
    // time kept, before the start it runs on below the first piece (-10 gives -10), and with no
    // pieces it is 0.
    for (const auto& [output, source] : c.to_source)
      EXPECT_EQ(source_time(map, output), source) << output;
  }
}

TEST(EditTimeMap, SplitsAndOtherFieldsDoNotChangeTheMap) {
  Edit plain;
  Edit busy;
  // The splits lie inside the 100 units, so a map that broke pieces at them would have four pieces
  // where the plain one has a single piece.
  busy.splits = {10, 20, 30};
  busy.zooms = {{{0, 50}, 2.0f, std::nullopt, true}};
  busy.padding = 0.5f;
  const TimeMap a = build_time_map(plain, 100);
  const TimeMap b = build_time_map(busy, 100);
  EXPECT_EQ(a.pieces, b.pieces);
  EXPECT_EQ(a.duration, b.duration);
}

TEST(EditTimeMap, SubtractSpan) {
  struct Case {
    std::vector<Span> spans;
    Span cut;
    std::vector<Span> left;
  };
  // A cut that only touches a span leaves it alone. An empty span goes when the cut covers it and
  // stays otherwise. A backwards cut, 60 to 40, keeps everything before 60 and everything from 40
  // on, so the two parts overlap. The last case spans the whole int64_t range, where subtracting
  // start from end would overflow; comparing the bounds does not.
  const Case cases[] = {
      {{{0, 100}}, {30, 50}, {{0, 30}, {50, 100}}},
      {{{0, 10}, {20, 30}}, {5, 25}, {{0, 5}, {25, 30}}},
      {{{0, 10}}, {10, 20}, {{0, 10}}},
      {{{10, 20}}, {0, 10}, {{10, 20}}},
      {{{10, 20}}, {0, 30}, {}},
      {{{5, 5}}, {0, 10}, {}},
      {{{5, 5}}, {20, 30}, {{5, 5}}},
      {{{0, 100}}, {0, 50}, {{50, 100}}},
      {{{0, 100}}, {50, 100}, {{0, 50}}},
      {{{0, 100}}, {60, 40}, {{0, 60}, {40, 100}}},
      {{{std::numeric_limits<int64_t>::min(), std::numeric_limits<int64_t>::max()}},
       {0, 1},
       {{std::numeric_limits<int64_t>::min(), 0}, {1, std::numeric_limits<int64_t>::max()}}},
  };
  for (const Case& c : cases) {
    std::vector<Span> spans = c.spans;
    subtract_span(spans, c.cut);
    EXPECT_EQ(spans, c.left) << c.cut.start << ".." << c.cut.end;
  }
}

// Many cuts and speed ranges: every piece follows the rules a reader relies
// on, and the searching lookups agree with a plain walk over the pieces.
TEST(EditTimeMap, LargeMapsKeepTheirPromisesAndLookupsAgreeWithAWalk) {
  // A fixed seed gives the same numbers on every run, so a failing round can be repeated.
  std::mt19937_64 rng(7);
  const int64_t duration = 3'600'000'000;
  auto time = [&] { return int64_t(rng() % uint64_t(duration)); };
  for (int round = 0; round < 20; ++round) {
    Edit e;
    // The start falls in the first tenth and the end in the last, so this trim is never backwards
    // and always leaves most of the recording.
    e.trim = Span{time() / 10, duration - time() / 10};
    for (int i = 0; i < 200; ++i) {
      const int64_t a = time();
      // Cuts run forwards here, up to 20 s long, and may overlap or reach past the end. No
      // backwards cut means no overlapping pieces, which is why source_ordered can be demanded
      // below.
      e.cuts.push_back({a, a + int64_t(rng() % 20'000'000)});
    }
    for (int i = 0; i < 200; ++i) {
      const int64_t a = time();
      // Factors run from 0.05 to 9.95, so now and then one lies under the lowest speed and has to
      // be raised to 0.1.
      e.speeds.push_back({{a, a + int64_t(rng() % 60'000'000)}, 0.05f + float(rng() % 100) / 10.0f});
    }
    const TimeMap map = build_time_map(e, duration);
    ASSERT_TRUE(map.source_ordered);
    ASSERT_FALSE(map.pieces.empty());
    int64_t total = 0;
    for (size_t i = 0; i < map.pieces.size(); ++i) {
      const TimePiece& p = map.pieces[i];
      ASSERT_LT(p.start, p.end);
      ASSERT_GE(p.speed, 0.1f);
      // Each piece must start exactly where the rounded lengths before it end. Rounding only the
      // grand total would drift away from these starts.
      ASSERT_EQ(p.out_start, total);
      if (i) {
        ASSERT_LE(map.pieces[i - 1].end, p.start);
      }
      for (const Span& cut : e.cuts)
        ASSERT_FALSE(cut.overlaps({p.start, p.end}));
      total += std::llround(double(p.end - p.start) / double(p.speed));
    }
    ASSERT_EQ(map.duration, total);

    for (int i = 0; i < 2000; ++i) {
      const int64_t s = time();
      std::optional<int64_t> walked;
      for (const TimePiece& p : map.pieces)
        if (p.start <= s && s < p.end) {
          // Cut down to a whole number, not rounded like the piece lengths: 5 units into a piece
          // at 2.0 is output 2, not 3.
          walked = p.out_start + int64_t(double(s - p.start) / double(p.speed));
          break;
        }
      ASSERT_EQ(output_time(map, s), walked) << s;

      // Runs from 500 before the output to 499 past its end, so both kinds of outside time are
      // asked for.
      const int64_t t = int64_t(rng() % uint64_t(map.duration + 1000)) - 500;
      const int64_t clamped = std::clamp<int64_t>(t, 0, map.duration - 1);
      const TimePiece* last = nullptr;
      for (const TimePiece& p : map.pieces)
        if (p.out_start <= clamped) last = &p;
      // The clamped time chooses the piece, but the distance is taken from t itself. A negative t
      // therefore lands before the first piece's start, while a late one is held at the last
      // source time of its piece.
      const int64_t expected =
          std::min(last->end - 1, last->start + int64_t(double(last->speed) * double(t - last->out_start)));
      ASSERT_EQ(source_time(map, t), expected) << t;
    }
  }
}

namespace {

// The map as its rules read, one cut at a time over the kept spans and each
// piece's factor searched in list order: what the sorted sweeps must match.
TimeMap map_by_the_rules(const Edit& edit, int64_t duration) {
  const int64_t a = std::clamp<int64_t>(edit.trim ? edit.trim->start : 0, 0, duration);
  const int64_t b = std::clamp<int64_t>(edit.trim ? edit.trim->end : duration, 0, duration);
  // Both ends are clamped first and ordered afterwards: a trim of 80 to 20 becomes 20 to 80, and
  // one wholly past the end becomes empty and gives no piece.
  std::vector<Span> kept{{std::min(a, b), std::max(a, b)}};
  for (const Span& cut : edit.cuts)
    subtract_span(kept, cut);
  TimeMap map;
  for (const Span& span : kept) {
    if (span.end <= span.start) continue;
    std::vector<int64_t> points{span.start, span.end};
    // Both bounds of each range divide the span, even if the range is empty or backwards and sets
    // no factor. Bounds on the span's own ends are left out, as they are points already.
    for (const auto& [range, factor] : edit.speeds)
      for (int64_t p : {range.start, range.end})
        if (span.start < p && p < span.end) points.push_back(p);
    std::sort(points.begin(), points.end());
    // Ranges may share a bound; without this, the repeated point would give an empty piece.
    points.erase(std::unique(points.begin(), points.end()), points.end());
    for (size_t i = 0; i + 1 < points.size(); ++i) {
      // No range starts or ends strictly between two neighbouring points, so one time inside
      // stands for the whole part. Halving the difference also avoids adding two large times.
      const int64_t m = points[i] + (points[i + 1] - points[i]) / 2;
      float speed = 1.0f;
      for (const auto& [range, factor] : edit.speeds)
        if (range.contains(m)) {
          // Written so that NaN, for which every comparison is false, falls to 0.1 along with zero
          // and negative factors.
          speed = factor >= 0.1f ? factor : 0.1f;
          break;
        }
      map.pieces.push_back({points[i], points[i + 1], 0, speed});
    }
  }
  // Output starts are filled in only now, when all pieces are in order, because each depends on
  // the rounded lengths before it.
  for (TimePiece& p : map.pieces) {
    p.out_start = map.duration;
    map.duration += std::llround(double(p.end - p.start) / double(p.speed));
  }
  return map;
}

} // namespace

// Cuts that overlap, touch, repeat, are empty or lie outside the trim, some
// stored backwards, and speed ranges over them: the same pieces as the
// rules give, taking the cuts one at a time.
TEST(EditTimeMap, SortedCutsAndSpeedsGiveThePiecesOfTheRules) {
  std::mt19937_64 rng(11);
  const int64_t duration = 1'000'000;
  // Gives times from 100'000 before the recording to just under 100'000 past its end, so spans
  // also lie partly or wholly outside.
  auto time = [&] { return int64_t(rng() % uint64_t(duration + 200'000)) - 100'000; };
  for (int round = 0; round < 400; ++round) {
    Edit e;
    // Every third round has no trim. In the others the two ends are drawn independently, so about
    // half of the trims are backwards.
    if (round % 3) e.trim = Span{time(), time()};
    const int cuts = int(rng() % 40);
    for (int i = 0; i < cuts; ++i) {
      const int64_t a = time();
      switch (rng() % 6) {
      case 0:
        e.cuts.push_back({a, a}); // empty
        break;
      case 1:
        e.cuts.push_back(e.cuts.empty() ? Span{a, a + 5} : e.cuts.back()); // repeated
        break;
      case 2:
        // Starts where the previous cut ends, but its own end is drawn separately and may come
        // earlier, which makes some of these cuts backwards too.
        e.cuts.push_back({e.cuts.empty() ? a : e.cuts.back().end, a + 30'000}); // touching
        break;
      default:
        e.cuts.push_back({a, a + int64_t(rng() % 80'000)});
      }
    }
    // Makes sure of a backwards cut in many of the rounds, where the kept spans overlap and the
    // order of pieces is hardest to get right.
    if (round % 4 == 0 && !e.cuts.empty()) std::swap(e.cuts.front().start, e.cuts.front().end);
    const int speeds = int(rng() % 12);
    for (int i = 0; i < speeds; ++i) {
      const int64_t a = time();
      // Lengths run from -50'000 to 249'999, so about one range in six is backwards. Factors run
      // from 0.0 to 3.9 in steps of a tenth, so 0.0 has to be raised to the lowest speed.
      e.speeds.push_back({{a, a + int64_t(rng() % 300'000) - 50'000}, float(rng() % 40) / 10.0f});
    }
    const TimeMap map = build_time_map(e, duration);
    const TimeMap expected = map_by_the_rules(e, duration);
    ASSERT_EQ(map.pieces, expected.pieces)
        << "round " << round << ": " << describe(map.pieces) << " against " << describe(expected.pieces);
    ASSERT_EQ(map.duration, expected.duration) << round;
  }
}

// The first span holding each time of a series, against a walk over the
// list: rising times, a time that goes back, empty and backwards spans.
TEST(EditTimeMap, FirstHoldingAgreesWithAWalk) {
  std::mt19937_64 rng(5);
  for (int round = 0; round < 100; ++round) {
    std::vector<Span> spans;
    const int n = int(rng() % 30);
    for (int i = 0; i < n; ++i) {
      const int64_t a = int64_t(rng() % 1000);
      // Lengths run from -20 to 179, so a few spans are empty or backwards and hold no time at
      // all.
      spans.push_back({a, a + int64_t(rng() % 200) - 20});
    }
    // One object answers the whole series, so whatever it keeps from one question to the next is
    // tested as well.
    FirstHolding holding(spans);
    int64_t t = -10;
    for (int q = 0; q < 200; ++q) {
      // About one question in ten jumps anywhere from -50 to 1049, often backwards. The others
      // move on by 0 to 11, where 0 asks for the same time again.
      t = rng() % 10 == 0 ? int64_t(rng() % 1100) - 50 : t + int64_t(rng() % 12);
      std::optional<size_t> walked;
      for (size_t i = 0; i < spans.size(); ++i)
        if (spans[i].contains(t)) {
          walked = i;
          break;
        }
      ASSERT_EQ(holding.at(t), walked) << "round " << round << " at " << t;
    }
  }
}
