/*
 * Checks how an edit's trim, splits, cuts and speed ranges become the clips of the timeline, and
 * how joining clips, cutting words and setting a range's state change those lists. The first tests
 * compare literal edits with literal results. The later ones compare two ways to the same answer:
 * clip_segments against a plain walk over random lists, and the cached clips against freshly made
 * ones. Times are whole numbers on the recording's own time line, and a clip's state is the one
 * found at its midpoint.
 */
#include "gui/editor/editor.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <random>

namespace tavlio::gui {
namespace {

using S = ClipState;

// Takes the lists as they come, without sorting or checking, so a case can hold a reversed trim or
// repeated splits. The argument order is trim, splits, cuts, speeds.
Edit with(std::optional<Span> trim, std::vector<int64_t> splits, std::vector<Span> cuts,
          std::vector<SpeedRange> speeds = {}) {
  Edit e;
  e.trim = trim;
  e.splits = std::move(splits);
  e.cuts = std::move(cuts);
  e.speeds = std::move(speeds);
  return e;
}

TEST(EditorClips, ClipsFollowTrimSplitsCutsAndSpeeds) {
  struct Case {
    const char* name;
    Edit edit;
    int64_t duration;
    std::vector<ClipSegment> clips;
  };
  // The state is read at the midpoint of each clip. A cut over 0 to 1'500 misses the midpoint
  // 2'000 of the clip 0 to 4'000, so that clip stays normal although its start is cut. Where the
  // cut covers 0 to 4'000, the midpoint lies in the cut and in the speed range, and the cut wins.
  const std::vector<Case> cases = {
      {"plain", with({}, {}, {}), 10'000, {{0, 10'000, S::Normal, 1}}},
      {"split outside the trim is ignored",
       with(Span{2'000, 8'000}, {1'000, 5'000, 9'000}, {}),
       10'000,
       {{2'000, 5'000, S::Normal, 1}, {5'000, 8'000, S::Normal, 1}}},
      {"splits on bounds and repeated splits make no empty clips",
       with({}, {0, 4'000, 4'000, 10'000}, {}),
       10'000,
       {{0, 4'000, S::Normal, 1}, {4'000, 10'000, S::Normal, 1}}},
      {"a cut wins over a speed range at the midpoint",
       with({}, {4'000}, {{0, 4'000}}, {{{0, 10'000}, 2.0f}}),
       10'000,
       {{0, 4'000, S::Cut, 1}, {4'000, 10'000, S::Speed, 2.0f}}},
      {"the first speed range in list order gives the factor",
       with({}, {}, {}, {{{0, 10'000}, 3.0f}, {{0, 10'000}, 2.0f}}),
       10'000,
       {{0, 10'000, S::Speed, 3.0f}}},
      {"the midpoint decides, not the start",
       with({}, {4'000}, {{0, 1'500}}),
       10'000,
       {{0, 4'000, S::Normal, 1}, {4'000, 10'000, S::Normal, 1}}},
      {"no duration gives no clips", with({}, {}, {}), 0, {}},
      {"a reversed trim still spans its bounds",
       with(Span{8'000, 2'000}, {}, {}),
       10'000,
       {{2'000, 8'000, S::Normal, 1}}},
  };
  for (const Case& c : cases)
    EXPECT_EQ(clip_segments(c.edit, c.duration), c.clips) << c.name;
}

TEST(EditorClips, SplitsStaySortedAndUnique) {
  Edit e;
  add_split(e, 5);
  add_split(e, 2);
  add_split(e, 5);
  add_split(e, 20'000); // beyond the recording: kept, ignored by the clips
  EXPECT_EQ(e.splits, (std::vector<int64_t>{2, 5, 20'000}));
}

// The expected lists show that the range is first taken out of both the cuts and the speeds,
// leaving the parts on either side. Cutting 4 to 6 out of a doubled 0 to 10 leaves 0 to 4 and 6 to
// 10 doubled.
TEST(EditorClips, RangeStatesReplaceWhatWasThere) {
  struct Case {
    const char* name;
    Edit edit;
    int64_t a, b;
    S state;
    float speed;
    std::vector<Span> cuts;
    std::vector<SpeedRange> speeds;
  };
  const std::vector<Case> cases = {
      {"cut joins the sorted cuts", with({}, {}, {{6, 8}}), 1, 3, S::Cut, 1, {{1, 3}, {6, 8}}, {}},
      {"cut over a speed range splits it",
       with({}, {}, {}, {{{0, 10}, 2.0f}}),
       4,
       6,
       S::Cut,
       1,
       {{4, 6}},
       {{{0, 4}, 2.0f}, {{6, 10}, 2.0f}}},
      {"speed within 0.01 of one is normal",
       with({}, {}, {{0, 10}}),
       2,
       5,
       S::Speed,
       1.005f,
       {{0, 2}, {5, 10}},
       {}},
      {"speed is appended unsorted",
       with({}, {}, {}, {{{8, 9}, 2.0f}}),
       1,
       3,
       S::Speed,
       1.5f,
       {},
       {{{8, 9}, 2.0f}, {{1, 3}, 1.5f}}},
      {"bringing back a part of a sped-up range",
       with({}, {}, {}, {{{0, 10}, 2.0f}}),
       3,
       5,
       S::Normal,
       1,
       {},
       {{{0, 3}, 2.0f}, {{5, 10}, 2.0f}}},
  };
  // Each case is copied, because set_range_state changes the edit and the table is const.
  for (Case c : cases) {
    set_range_state(c.edit, c.a, c.b, c.state, c.speed);
    EXPECT_EQ(c.edit.cuts, c.cuts) << c.name;
    EXPECT_EQ(c.edit.speeds, c.speeds) << c.name;
  }
}

TEST(EditorClips, JoiningTakesTheStateBeforeTheSplit) {
  // cut clip | kept clip: the whole range becomes cut.
  Edit e = with({}, {4'000}, {{0, 4'000}});
  // The clip 0 to 4'000 is cut, so its state is spread over the clip after the split as well. The
  // last argument is the recording's duration.
  join_at_split(e, 4'000, 10'000);
  EXPECT_TRUE(e.splits.empty());
  EXPECT_EQ(clip_segments(e, 10'000), (std::vector<ClipSegment>{{0, 10'000, S::Cut, 1}}));

  // kept | sped-up: all kept at normal speed.
  e = with({}, {4'000}, {}, {{{4'000, 10'000}, 2.0f}});
  join_at_split(e, 4'000, 10'000);
  EXPECT_EQ(clip_segments(e, 10'000), (std::vector<ClipSegment>{{0, 10'000, S::Normal, 1}}));

  // At the final bound only that split goes.
  e = with(Span{0, 6'000}, {3'000, 6'000}, {{3'000, 6'000}});
  // The split lies on the trim's end, so no clip starts there to take over a state, and the cut
  // before it stays as it was.
  join_at_split(e, 6'000, 10'000);
  EXPECT_EQ(e.splits, (std::vector<int64_t>{3'000}));
  EXPECT_EQ(e.cuts, (std::vector<Span>{{3'000, 6'000}}));

  // A time that ends no clip changes nothing.
  e = with({}, {4'000}, {});
  join_at_split(e, 4'001, 10'000);
  EXPECT_EQ(e.splits, (std::vector<int64_t>{4'000}));
}

// The words must not be empty and must be in time order, since the span runs from the first word's
// start to the last word's end. The span is read before the words are moved away.
Caption caption(std::vector<Word> words) {
  Caption c;
  c.span = {words.front().span.start, words.back().span.end};
  c.words = std::move(words);
  return c;
}

TEST(EditorClips, TranscriptWordsAreInTimeOrderKeepingTies) {
  std::vector<Caption> captions = {caption({{{500, 600}, "b"}, {{700, 800}, "c"}}),
                                   caption({{{100, 200}, "a"}, {{500, 550}, "b2"}})};
  // "b" and "b2" both start at 500. "b" comes first because its caption does.
  const auto words = transcript_words(captions);
  std::vector<std::string> texts;
  for (const WordRef& w : words)
    texts.push_back(w.ref->text);
  EXPECT_EQ(texts, (std::vector<std::string>{"a", "b", "b2", "c"}));
  // The reference leads back to the source: "b2" is word 1 of caption 1, whatever its place in the
  // sorted list.
  EXPECT_EQ(words[2].caption, 1u);
  EXPECT_EQ(words[2].word, 1u);
}

TEST(EditorClips, WordsCutAndBroughtBack) {
  Edit e;
  e.speeds = {{{0, 10'000}, 2.0f}};
  set_words_cut(e, 2'000, 3'000, true, 10'000);
  EXPECT_EQ(e.cuts, (std::vector<Span>{{2'000, 3'000}}));
  set_words_cut(e, 2'000, 3'000, false, 10'000);
  EXPECT_TRUE(e.cuts.empty());
  // Bringing words back also takes the speed-up off them.
  EXPECT_EQ(e.speeds, (std::vector<SpeedRange>{{{0, 2'000}, 2.0f}, {{3'000, 10'000}, 2.0f}}));
}

// "um" is not cut yet and "uh" is cut for 100 of its 300, so both end up cut whole. "er" is cut
// for 200 of 300 and is left with its shorter cut, so a second run finds all three more than half
// cut.
TEST(EditorClips, FillerWordsCutUnlessMoreThanHalfIsCutAlready) {
  Edit e;
  e.captions = {caption({{{0, 300}, "um", true},
                         {{1'000, 1'300}, "uh", true},
                         {{2'000, 2'300}, "er", true},
                         {{3'000, 3'300}, "word", false}})};
  e.cuts = {{1'000, 1'100}, {2'000, 2'200}}; // "uh" one third cut, "er" two thirds
  cut_filler_words(e, 10'000);
  EXPECT_EQ(e.cuts, (std::vector<Span>{{0, 300}, {1'000, 1'300}, {2'000, 2'200}}));
  const Edit once = e;
  cut_filler_words(e, 10'000);
  EXPECT_EQ(e.cuts, once.cuts) << "a second run cuts nothing more";
}

// Overlapping, backwards and empty cuts and speed ranges, splits on and
// beyond the bounds: the clips are those of a walk over the lists for
// every clip's midpoint.
TEST(EditorClips, SweptStatesAgreeWithAWalkOverTheLists) {
  // The fixed seed gives the same lists on each run, so a failing round can be repeated.
  std::mt19937_64 rng(3);
  // Gives -1'000 to 10'999 around a recording of 10'000, so some times fall outside it. The cast
  // comes before the subtraction, which would wrap around in unsigned numbers.
  auto time = [&] { return int64_t(rng() % 12'000) - 1'000; };
  for (int round = 0; round < 300; ++round) {
    Edit e;
    // The two ends are drawn independently, so the trim can be reversed or empty.
    if (round % 3 == 0) e.trim = Span{time(), time()};
    for (int i = int(rng() % 30); i > 0; --i)
      e.splits.push_back(time());
    for (int i = int(rng() % 12); i > 0; --i) {
      const int64_t a = time();
      // Lengths run from -500 to 2'499, which brings in backwards and empty cuts.
      e.cuts.push_back({a, a + int64_t(rng() % 3'000) - 500});
    }
    for (int i = int(rng() % 12); i > 0; --i) {
      const int64_t a = time();
      // The factor depends on i, so no two ranges of a round share one, and taking the wrong range
      // of two that overlap shows up.
      e.speeds.push_back({{a, a + int64_t(rng() % 4'000) - 500}, 1.5f + float(i)});
    }
    std::vector<ClipSegment> walked;
    const std::vector<ClipSegment> clips = clip_segments(e, 10'000);
    for (const ClipSegment& p : clips) {
      // The sum is made in 128 bits so that it cannot overflow, and the half is rounded down, as
      // 4'000 and 10'001 give 7'000.
      const int64_t m = int64_t((__int128(p.start) + p.end) / 2);
      // The bounds are copied from the clip under test, so this walk checks states and factors.
      // The bounds themselves are covered by the table of literal cases.
      ClipSegment w{p.start, p.end, S::Normal, 1.0f};
      if (std::any_of(e.cuts.begin(), e.cuts.end(), [&](const Span& c) { return c.contains(m); })) {
        w.state = S::Cut;
      } else {
        for (const auto& [span, factor] : e.speeds)
          if (span.contains(m)) {
            w = {p.start, p.end, S::Speed, factor};
            break;
          }
      }
      walked.push_back(w);
    }
    ASSERT_EQ(clips, walked) << round;
  }
}

// The editor's clips are kept between frames: each input they are made of
// changing, however it changes, makes them again.
TEST(EditorClips, KeptClipsFollowEveryChangeOfWhatTheyAreMadeOf) {
  ClipSegmentCache cache;
  Edit e = with({}, {4'000}, {{1'000, 2'000}}, {{{6'000, 9'000}, 2.0f}});
  int64_t duration = 10'000;
  // The changes build on each other, so their order matters: cuts[0] is changed before the cuts
  // are cleared, and the trim is set before its end is moved. Several change a value in place and
  // leave the list's size alone, which a cache comparing sizes would miss.
  const std::vector<std::function<void()>> changes = {
      [&] { e.splits.push_back(5'000); },
      [&] { e.cuts[0] = {1'000, 3'000}; },
      [&] { e.cuts.clear(); },
      [&] { e.speeds[0].second = 3.0f; },
      [&] { e.speeds[0].first.start = 5'000; },
      [&] { e.trim = Span{500, 9'500}; },
      [&] { e.trim->end = 9'000; },
      [&] { duration = 12'000; },
      [&] { e.trim.reset(); },
      [&] { e.splits = {}; },
  };
  // Fills the cache first, so that the first change already meets kept clips.
  EXPECT_EQ(cached_clip_segments(cache, e, duration), clip_segments(e, duration));
  for (size_t i = 0; i < changes.size(); ++i) {
    changes[i]();
    EXPECT_EQ(cached_clip_segments(cache, e, duration), clip_segments(e, duration)) << "change " << i;
  }
  // Fields the clips do not depend on leave them as they are.
  const std::vector<ClipSegment> before = cached_clip_segments(cache, e, duration);
  e.zooms.push_back(Zoom{});
  e.padding = 0.2f;
  EXPECT_EQ(cached_clip_segments(cache, e, duration), before);
}

} // namespace
} // namespace tavlio::gui
