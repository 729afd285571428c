// The undo history keeps states that share the lists a change left alone,
// and gives every state back whole.
#include "model/edit_ops.h"
#include "model/history.h"

#include "edit_samples.h"

#include <gtest/gtest.h>

using namespace tavlio;

namespace {

// 100,000 cut clips (two splits and a cut each) over an hour, with captions
// and zooms beside them.
Edit cut_clips_edit() {
  constexpr int n = 100'000;
  constexpr int64_t step = 36'000;
  Edit e;
  for (int i = 0; i < n; ++i) {
    const int64_t t = int64_t(i) * step;
    e.splits.push_back(t + step / 3);
    e.splits.push_back(t + 2 * step / 3);
    e.cuts.push_back({t + step / 3, t + 2 * step / 3});
  }
  for (int i = 0; i < 1'000; ++i) {
    Caption c;
    c.span = {int64_t(i) * 3'600'000, int64_t(i + 1) * 3'600'000};
    c.text = "words said " + std::to_string(i);
    c.words = {Word{c.span, c.text}};
    e.captions.push_back(c);
  }
  e.zooms = {Zoom{{0, 1'000'000}, 2.0f, std::nullopt, true}};
  return e;
}

TEST(EditHistory, StepsShareTheListsAChangeLeftAlone) {
  Edit edit = cut_clips_edit();
  EditHistory history;
  const Edit first = edit;
  // Two changes of one clip each: the first cut brought back, then the second.
  history.record(history.before(edit));
  set_range_state(edit, edit.cuts[0].start, edit.cuts[0].end, ClipState::Normal);
  const Edit second = edit;
  history.record(history.before(edit));
  set_range_state(edit, edit.cuts[0].start, edit.cuts[0].end, ClipState::Normal);
  ASSERT_EQ(edit.cuts.size(), 99'998u);

  const auto& steps = history.undo_steps();
  ASSERT_EQ(steps.size(), 2u);
  EXPECT_EQ(steps[0].list(&Edit::captions), steps[1].list(&Edit::captions)) << "captions shared";
  EXPECT_EQ(steps[0].list(&Edit::splits), steps[1].list(&Edit::splits)) << "splits shared";
  EXPECT_EQ(steps[0].list(&Edit::zooms), steps[1].list(&Edit::zooms)) << "zooms shared";
  EXPECT_NE(steps[0].list(&Edit::cuts), steps[1].list(&Edit::cuts)) << "the changed list is its own";
  EXPECT_EQ(steps[1].list(&Edit::cuts)->size(), 99'999u);

  // Back and forth, each state whole again; the redo states share too.
  const Edit third = edit;
  ASSERT_TRUE(history.undo(edit));
  EXPECT_TRUE(edit == second);
  ASSERT_TRUE(history.undo(edit));
  EXPECT_TRUE(edit == first);
  EXPECT_FALSE(history.undo(edit));
  const auto& redo = history.redo_steps();
  ASSERT_EQ(redo.size(), 2u);
  EXPECT_EQ(redo[0].list(&Edit::captions), redo[1].list(&Edit::captions));
  ASSERT_TRUE(history.redo(edit));
  ASSERT_TRUE(history.redo(edit));
  EXPECT_TRUE(edit == third);
  EXPECT_FALSE(history.redo(edit));
}

TEST(EditHistory, StateGivesBackEveryField) {
  const Edit full = edit_samples::full_edit();
  const EditState alone = EditState::of(full);
  EXPECT_TRUE(alone.equals(full));
  EXPECT_TRUE(alone.edit() == full);
  // Near a state of other lists nothing is shared, and the fields still hold.
  const EditState near = EditState::of(Edit{});
  const EditState shared = EditState::of(full, &near);
  EXPECT_TRUE(shared.edit() == full);
  EXPECT_NE(shared.list(&Edit::texts), near.list(&Edit::texts));
  Edit other = full;
  other.padding += 0.5f;
  EXPECT_FALSE(shared.equals(other)) << "a field outside the lists counts";
  other = full;
  other.highlights.clear();
  EXPECT_FALSE(shared.equals(other)) << "a list counts";
}

} // namespace
