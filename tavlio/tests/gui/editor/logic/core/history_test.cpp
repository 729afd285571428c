// The editor's command core without a window: every change goes through
// apply_action, undo and redo are actions too, and stepping back and forth
// gives the documents back byte for byte.
#include "gui/editor/logic/editor_core.h"

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

namespace tavlio::gui {
namespace {

using namespace std::chrono_literals;
// Spans, the playhead and the recording's length are in microseconds: 20 * sec is 20 s and
// 5'500'000 is 5.5 s.
constexpr int64_t sec = 1'000'000;

// The clock lambda holds a pointer to this object, so a Core has to stay where it was made; a copy
// would go on reading the first one's `now`. That time stands still in these tests, so no step
// here depends on time passing.
struct Core {
  Instant now = Instant{} + 1h;
  EditorCore core;
  Core() {
    auto recording = std::make_shared<Recording>();
    recording->meta.width = 1280;
    recording->meta.height = 720;
    recording->meta.duration_us = 20 * sec;
    core.recording = recording;
    core.clock = [this] { return now; };
    core.changed_at = now;
    // Something of every list, so a command has something to work on.
    core.edit.zooms = {Zoom{{2 * sec, 4 * sec}, 2.0f, std::nullopt, true},
                       Zoom{{9 * sec, 11 * sec}, 1.5f, std::nullopt, false}};
    // Of the three words just "um" has its flag set, which gives CutFillerWords the stretch from
    // 5.5 s to 6 s.
    Caption caption;
    caption.span = {5 * sec, 7 * sec};
    caption.text = "so um yes";
    caption.words = {Word{{5 * sec, 5'500'000}, "so"}, Word{{5'500'000, 6 * sec}, "um", true},
                     Word{{6 * sec, 7 * sec}, "yes"}};
    core.edit.captions = {caption};
    core.edit.texts = {TextItem{}};
    core.edit.texts[0].span = {1 * sec, 3 * sec};
  }
  // A document that can't be written fails the expectation and gives an empty string. gtest's
  // ASSERT macros don't compile in a function that returns a value.
  std::string document() const {
    auto text = edit_document(core.edit);
    EXPECT_TRUE(text) << text.error().line();
    return text ? *text : std::string();
  }
};

template <typename A> EditorAction action(A a, uint64_t gesture = 0) {
  return EditorAction{std::move(a), gesture};
}

EditorAction change(std::function<void(Edit&)> f, uint64_t gesture = 0) {
  return EditorAction{EditorAction::ChangeEdit{std::move(f)}, gesture};
}

// One user gesture: the actions it sends, all of one step.
using Gesture = std::vector<EditorAction>;

// `gestures` is a function so that a case can first set the playhead, selection or splits on the
// core. It runs before the first document is taken, so this setup belongs to the starting state
// and takes no undo step.
struct Case {
  const char* what;
  std::function<std::vector<Gesture>(EditorCore&)> gestures;
};

// documents[k] is the text after k gestures and documents[0] the start, so undoing step k must
// give documents[k - 1] and redoing it documents[k].
TEST(EditorCoreHistory, UndoAndRedoActionsGiveEveryDocumentBackByteForByte) {
  using A = EditorAction;
  const std::vector<Case> cases = {
      {"a slider dragged through five values",
       [](EditorCore&) {
         // Five actions of gesture 7 make one step and the radius change another. The lambdas copy
         // `i` because they run after the loop has ended.
         Gesture drag;
         for (int i = 1; i <= 5; ++i)
           drag.push_back(change([i](Edit& e) { e.padding = 0.1f * float(i); }, 7));
         return std::vector<Gesture>{drag, {change([](Edit& e) { e.radius = 3; })}};
       }},
      {"two splits and a cut between them, then the cut brought back",
       [](EditorCore&) {
         return std::vector<Gesture>{{action(A::AddSplit{3 * sec})},
                                     {action(A::AddSplit{8 * sec})},
                                     {action(A::SetRangeState{3 * sec, 8 * sec, ClipState::Cut})},
                                     {action(A::SetRangeState{3 * sec, 8 * sec, ClipState::Normal})}};
       }},
      {"a zoom at the playhead over an automatic one, then deleted",
       [](EditorCore& core) {
         // 3 s lies inside the first zoom, 2 s to 4 s. The case selects nothing itself, so the
         // delete relies on the selection that adding the zoom leaves.
         core.playhead = 3 * sec;
         return std::vector<Gesture>{{action(A::AddZoomAtPlayhead{})}, {action(A::DeleteSelected{})}};
       }},
      {"an item and the trim moved on the timeline, a zoom added by double-click",
       [](EditorCore&) {
         return std::vector<Gesture>{{action(A::SetItemSpan{kTrackZoom, 1, {10 * sec, 12 * sec}}, 3),
                                      action(A::SetItemSpan{kTrackZoom, 1, {10'500'000, 12'500'000}}, 3)},
                                     {action(A::SetItemSpan{kTrackClip, -1, {1 * sec, 19 * sec}})},
                                     {action(A::AddZoom{{14 * sec, 16 * sec}})}};
       }},
      {"a clip cut by Delete and joined with the next",
       [](EditorCore& core) {
         // The clips are 0 to 4 s, 4 to 12 s and 12 to 20 s, so index 1 is the middle one. Joining
         // needs a selected clip as well, so the selection has to outlive the delete.
         core.edit.splits = {4 * sec, 12 * sec};
         core.selection = Selection::of(SelectionKind::Clip, 1);
         return std::vector<Gesture>{{action(A::DeleteSelected{})}, {action(A::JoinWithNext{})}};
       }},
      {"the keys of one frame: split, zoom and delete as one step",
       [](EditorCore& core) {
         core.playhead = 15 * sec;
         core.selection = Selection::of(SelectionKind::Text, 0);
         return std::vector<Gesture>{{action(A::DeleteSelected{}, 9), action(A::AddSplit{15 * sec}, 9),
                                      action(A::AddZoomAtPlayhead{}, 9)}};
       }},
      {"filler words cut, and a job's captions put in",
       [](EditorCore&) {
         std::vector<Caption> captions(1);
         captions[0].span = {sec, 2 * sec};
         captions[0].text = "hello";
         captions[0].words = {Word{{sec, 2 * sec}, "hello"}};
         return std::vector<Gesture>{{action(A::CutFillerWords{})},
                                     {action(A::FinishJob{job_outcome::Captions{std::move(captions)}})}};
       }},
  };
  for (const Case& c : cases) {
    Core f;
    const std::vector<Gesture> gestures = c.gestures(f.core);
    std::vector<std::string> documents{f.document()};
    for (const Gesture& g : gestures) {
      for (const EditorAction& a : g)
        apply_action(f.core, a);
      documents.push_back(f.document());
      // A gesture without effect would make the undo checks below pass for nothing. Only
      // neighbours are compared, so a later gesture may return to an earlier document.
      EXPECT_NE(documents.back(), documents[documents.size() - 2])
          << c.what << ": the gesture changed nothing";
    }
    // Fatal, because the loops below take exactly one undo and one redo per gesture.
    ASSERT_EQ(f.core.history.undo_steps().size(), gestures.size()) << c.what << ": one step per gesture";
    const uint64_t revision = f.core.revision;
    for (size_t k = gestures.size(); k > 0; --k) {
      apply_action(f.core, {EditorAction::Undo{}});
      EXPECT_EQ(f.document(), documents[k - 1]) << c.what << ": undo to " << k - 1;
      EXPECT_EQ(f.core.selection, Selection::none()) << c.what;
    }
    apply_action(f.core, {EditorAction::Undo{}});
    EXPECT_EQ(f.document(), documents.front()) << c.what << ": nothing left to undo";
    for (size_t k = 1; k <= gestures.size(); ++k) {
      apply_action(f.core, {EditorAction::Redo{}});
      EXPECT_EQ(f.document(), documents[k]) << c.what << ": redo to " << k;
    }
    EXPECT_TRUE(f.core.history.redo_steps().empty()) << c.what;
    // n undos and n redos add 2n, so 4 for two gestures; the extra undo on the empty list must add
    // nothing.
    EXPECT_EQ(f.core.revision, revision + 2 * gestures.size()) << c.what << ": every step counts as a change";
  }
}

// The first two changes share gesture 4 and are one step. After the undo the same number must not
// join anything older, so the third change can be undone alone.
TEST(EditorCoreHistory, AnUndoDuringADragClosesItsStep) {
  Core f;
  const std::string before = f.document();
  apply_action(f.core, change([](Edit& e) { e.padding = 0.1f; }, 4));
  apply_action(f.core, change([](Edit& e) { e.padding = 0.2f; }, 4));
  apply_action(f.core, {EditorAction::Undo{}});
  EXPECT_EQ(f.document(), before);
  // The same drag goes on: its next change is a step of its own.
  apply_action(f.core, change([](Edit& e) { e.padding = 0.3f; }, 4));
  EXPECT_TRUE(f.core.history.redo_steps().empty()) << "a change after an undo empties the redo list";
  apply_action(f.core, {EditorAction::Undo{}});
  EXPECT_EQ(f.document(), before);
  EXPECT_EQ(f.core.history.undo_steps().size(), 0u);
}

TEST(EditorCoreHistory, CommandsThatChangeNothingRecordNoStep) {
  Core f;
  const uint64_t revision = f.core.revision;
  apply_action(f.core, {EditorAction::DeleteSelected{}}); // nothing selected
  apply_action(f.core, {EditorAction::JoinWithNext{}});   // no clip selected
  // Index 5 is out of range, as there is one text item.
  apply_action(f.core, {EditorAction::SetItemSpan{kTrackText, 5, {0, sec}}});
  apply_action(f.core, {EditorAction::Redo{}});
  // A seek moves the playhead, which is not part of the edit, so it makes neither a step nor a
  // revision.
  apply_action(f.core, {EditorAction::Seek{4 * sec}});
  EXPECT_TRUE(f.core.history.undo_steps().empty());
  EXPECT_EQ(f.core.revision, revision);
  EXPECT_EQ(f.core.playhead, 4 * sec);
}

TEST(EditorCoreHistory, TheHistoryKeepsTwoHundredSteps) {
  Core f;
  for (int i = 1; i <= 201; ++i)
    apply_action(f.core, change([i](Edit& e) { e.padding = float(i); }));
  EXPECT_EQ(f.core.history.undo_steps().size(), undo_limit);
  // A step holds the edit from before its change: the first holds the starting padding, the second
  // 1.0. The 201st change pushes the first out, so undo can't get back further than 1.0.
  EXPECT_EQ(f.core.history.undo_steps().front().edit().padding, 1.0f) << "the state before change 1 went";
  while (!f.core.history.undo_steps().empty())
    apply_action(f.core, {EditorAction::Undo{}});
  EXPECT_EQ(f.core.edit.padding, 1.0f);
  EXPECT_EQ(f.core.history.redo_steps().size(), undo_limit);
}

} // namespace
} // namespace tavlio::gui
