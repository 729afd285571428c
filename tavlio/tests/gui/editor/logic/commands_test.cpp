/*
 * Drives the editor's commands without a window: undo and redo, shortcuts, selection, playback,
 * saved looks and the outcomes of jobs. The tests act through change, apply_action,
 * apply_editor_keys and apply_job_outcome, then read the editor's fields, its history and its
 * revision. Writing to ed().edit directly sets up a starting state and leaves no undo step, so the
 * step counts cover just the commands under test. Time comes from a clock that the tests move by
 * hand, and playback needs a scene with a time map, which give_scene supplies after the edit is
 * set.
 */
#include "fixture.h"

#include "model/time_map.h"
#include "testenv.h"

#include <fstream>
#include <gtest/gtest.h>
#include <thread>

namespace tavlio::gui {
namespace {

using namespace std::chrono_literals;
using testing::change;
using testing::ManualClock;
using testing::memory_editor;
using testing::redo_step;
using testing::undo_step;

// Ten seconds in microseconds, the unit of the playhead and the spans here. The last place the
// playhead can take is one less.
constexpr int64_t ten_s = 10'000'000;
namespace fs = std::filesystem;

// GoogleTest makes a new fixture for each test, so history and revision start afresh. The clock is
// declared before the editor because members are initialised in that order and the editor is made
// with the clock.
struct EditorTest : ::testing::Test {
  std::shared_ptr<ManualClock> clock = std::make_shared<ManualClock>();
  std::unique_ptr<Editor> editor = memory_editor(ten_s, clock);
  Editor& ed() { return *editor; }
  // Gesture 0 means that the change belongs to no gesture and becomes an undo step of its own.
  void set_padding(float v, uint64_t gesture = 0) {
    change(
        ed(), [&](Edit& e) { e.padding = v; }, gesture);
  }
};

TEST_F(EditorTest, UndoKeepsTwoHundredStepsAndRedoIsEmptiedByANewChange) {
  for (int i = 1; i <= 201; ++i)
    set_padding(float(i));
  // Each step holds the state before its change. The 201 changes would leave the starting state
  // and paddings 1 to 200, so the starting state is dropped and 1 is the oldest. The revision
  // counts on regardless, from 1 to 202.
  EXPECT_EQ(ed().history.undo_steps().size(), 200u);
  EXPECT_EQ(ed().history.undo_steps().front().edit().padding, 1.0f) << "the state before change 1 went";
  EXPECT_EQ(ed().revision, 202u);

  ASSERT_TRUE(undo_step(ed()));
  ASSERT_TRUE(undo_step(ed()));
  EXPECT_EQ(ed().edit.padding, 199.0f);
  EXPECT_EQ(ed().history.redo_steps().size(), 2u);
  ASSERT_TRUE(redo_step(ed()));
  EXPECT_EQ(ed().edit.padding, 200.0f);

  set_padding(0.5f);
  EXPECT_TRUE(ed().history.redo_steps().empty());
  EXPECT_FALSE(redo_step(ed()));

  // Two undos, one redo and the new change leave 200 - 2 + 1 + 1 = 200 steps, so no further state
  // was dropped and the walk back ends at padding 1.
  while (undo_step(ed())) {
  }
  EXPECT_EQ(ed().edit.padding, 1.0f) << "the oldest state kept";
}

TEST_F(EditorTest, UndoAndRedoClearTheSelectionAndCountAsChanges) {
  set_padding(0.2f);
  ed().selection = Selection::of(SelectionKind::Zoom, 0);
  // Cleared here, and the clock moved, so that the frame request and the change time seen below
  // can come from the undo alone.
  ed().needs_frame = false;
  clock->advance(3s);
  undo_step(ed());
  EXPECT_EQ(ed().selection, Selection::none());
  // The revision was 1 at the start and 2 after the change. Undoing raises it and does not go back
  // to the earlier number.
  EXPECT_EQ(ed().revision, 3u);
  EXPECT_EQ(ed().changed_at, clock->now);
  EXPECT_TRUE(ed().needs_frame);
  EXPECT_EQ(ed().edit.padding, Edit{}.padding);
}

TEST_F(EditorTest, ADragIsOneUndoStep) {
  const float start = ed().edit.padding;
  // Changes that carry the same gesture number share one undo step, yet each raises the revision:
  // ten of them take it from 1 to 11.
  const uint64_t drag = new_gesture(ed());
  for (int i = 0; i < 10; ++i)
    set_padding(0.1f + 0.01f * float(i), drag);
  EXPECT_EQ(ed().history.undo_steps().size(), 1u);
  EXPECT_EQ(ed().revision, 11u);
  // A change of no gesture, or of another, is a step of its own.
  set_padding(0.9f);
  EXPECT_EQ(ed().history.undo_steps().size(), 2u);
  set_padding(0.8f, new_gesture(ed()));
  EXPECT_EQ(ed().history.undo_steps().size(), 3u);
  // Going back from 0.8 gives 0.9, then the drag's last value, 0.1 + 9 * 0.01 = 0.19, and then the
  // padding from before the whole drag.
  undo_step(ed());
  EXPECT_FLOAT_EQ(ed().edit.padding, 0.9f);
  undo_step(ed());
  EXPECT_FLOAT_EQ(ed().edit.padding, 0.19f);
  undo_step(ed());
  EXPECT_EQ(ed().edit.padding, start);
}

// Builds one frame's key input from pointers to the fields of EditorKeys: each named key is set to
// 1 and the others keep their default. Modifiers do not set the undo, redo or export fields, so a
// chord has to name these itself.
EditorKeys keys(std::initializer_list<int EditorKeys::*> pressed, bool ctrl = false, bool shift = false) {
  EditorKeys k;
  for (auto field : pressed)
    k.*field = 1;
  k.ctrl = ctrl;
  k.shift = shift;
  return k;
}

TEST_F(EditorTest, SAndZInOneFrameAreOneUndoStep) {
  ed().playhead = 1'000'000;
  // Both keys arrive in one call, so the split and the zoom share a step and a single undo takes
  // back both.
  apply_editor_keys(ed(), keys({&EditorKeys::s, &EditorKeys::z}));
  EXPECT_EQ(ed().edit.splits, (std::vector<int64_t>{1'000'000}));
  ASSERT_EQ(ed().edit.zooms.size(), 1u);
  EXPECT_EQ(ed().history.undo_steps().size(), 1u);
  undo_step(ed());
  EXPECT_TRUE(ed().edit.splits.empty());
  EXPECT_TRUE(ed().edit.zooms.empty());
}

TEST_F(EditorTest, ShortcutTable) {
  struct Case {
    const char* name;
    int64_t from;
    EditorKeys keys;
    int64_t playhead;
  };
  // A plain arrow moves by 16'666 microseconds and one with Shift by a full second. The results
  // are held between 0 and ten_s - 1, so Shift+Left from 300'000 gives 0 and not -700'000.
  const std::vector<Case> cases = {
      {"Right", 1'000'000, keys({&EditorKeys::right}), 1'016'666},
      {"Left", 1'000'000, keys({&EditorKeys::left}), 983'334},
      {"Shift+Right", 1'000'000, keys({&EditorKeys::right}, false, true), 2'000'000},
      {"Left wins over Right", 1'000'000, keys({&EditorKeys::left, &EditorKeys::right}), 983'334},
      {"Right at the last microsecond stays", ten_s - 1, keys({&EditorKeys::right}), ten_s - 1},
      {"Shift+Left before 1 s stops at 0", 300'000, keys({&EditorKeys::left}, false, true), 0},
      {"Home", 5'000'000, keys({&EditorKeys::home}), 0},
      {"End", 5'000'000, keys({&EditorKeys::end}), ten_s - 1},
  };
  for (const Case& c : cases) {
    // Each case sets its own starting place, so the cases do not depend on their order.
    ed().playhead = c.from;
    apply_editor_keys(ed(), c.keys);
    EXPECT_EQ(ed().playhead, c.playhead) << c.name;
  }
  EXPECT_TRUE(ed().history.undo_steps().empty()) << "moving the playhead changes no edit";
}

TEST_F(EditorTest, CtrlKeysUndoRedoAndExportWithoutEditing) {
  ed().playhead = 2'000'000;
  apply_editor_keys(ed(), keys({&EditorKeys::z}));
  ASSERT_EQ(ed().edit.zooms.size(), 1u);
  // The letter's own field is set next to the undo field, so this also shows that Ctrl keeps Z
  // from adding a zoom.
  EditorKeys undo = keys({&EditorKeys::z, &EditorKeys::undo}, true);
  apply_editor_keys(ed(), undo);
  EXPECT_TRUE(ed().edit.zooms.empty()) << "Ctrl+Z undoes and adds no zoom";
  EditorKeys shifted_undo = keys({&EditorKeys::z, &EditorKeys::redo}, true, true);
  apply_editor_keys(ed(), shifted_undo);
  EXPECT_EQ(ed().edit.zooms.size(), 1u) << "Ctrl+Shift+Z redoes";
  // Export is handed to the caller as the return value; the key starts nothing in the editor that
  // this test could see.
  EXPECT_EQ(apply_editor_keys(ed(), keys({&EditorKeys::export_}, true)), EditorExit::Export);
  EXPECT_EQ(apply_editor_keys(ed(), keys({&EditorKeys::s}, true)), EditorExit::Stay);
  EXPECT_TRUE(ed().edit.splits.empty()) << "Ctrl+S is no split";
}

TEST_F(EditorTest, DeleteIsLeftToTheTranscriptWhileWordsAreSelected) {
  ed().edit.zooms = {Zoom{{0, 100}, 2, std::nullopt, false}};
  ed().selection = Selection::of(SelectionKind::Zoom, 0);
  ed().tab = InspectorTab::Transcript;
  // A word range on the transcript tab takes Delete for itself, so the selected zoom must survive.
  // Below, clearing the word range is enough to give the key back to the zoom, although the tab
  // stays the same.
  ed().word_selection = std::make_pair(size_t(0), size_t(1));
  apply_editor_keys(ed(), keys({&EditorKeys::del}));
  EXPECT_EQ(ed().edit.zooms.size(), 1u);
  ed().word_selection.reset();
  apply_editor_keys(ed(), keys({&EditorKeys::del}));
  EXPECT_TRUE(ed().edit.zooms.empty());
  EXPECT_EQ(ed().selection, Selection::none());
}

TEST_F(EditorTest, EscapeEndsThePickAndTheSelection) {
  ed().pick = PickMode::hide_area();
  ed().selection = Selection::of(SelectionKind::Clip, 0);
  apply_editor_keys(ed(), keys({&EditorKeys::escape}));
  EXPECT_EQ(ed().pick.kind, PickKind::None);
  EXPECT_EQ(ed().selection, Selection::none());
}

TEST_F(EditorTest, DeletingAClipTwiceCutsItAndBringsItBack) {
  // The split makes clip 0 from 0 to 4 s and clip 1 from 4 s to the end. Deleting clip 1 marks its
  // span as cut and does not remove the clip, so its index stays valid, the selection holds and a
  // second delete can bring it back.
  ed().edit.splits = {4'000'000};
  ed().selection = Selection::of(SelectionKind::Clip, 1);
  apply_action(ed(), {EditorAction::DeleteSelected{}});
  EXPECT_EQ(ed().edit.cuts, (std::vector<Span>{{4'000'000, ten_s}}));
  apply_action(ed(), {EditorAction::DeleteSelected{}});
  EXPECT_TRUE(ed().edit.cuts.empty());
  EXPECT_EQ(ed().selection, Selection::of(SelectionKind::Clip, 1));
  EXPECT_EQ(ed().history.undo_steps().size(), 2u);
  // A clip that is not there clears the selection.
  ed().selection = Selection::of(SelectionKind::Clip, 7);
  apply_action(ed(), {EditorAction::DeleteSelected{}});
  EXPECT_EQ(ed().selection, Selection::none());
}

TEST_F(EditorTest, DeletingAnItemOutOfRangeChangesNothing) {
  ed().edit.texts.resize(2);
  ed().edit.texts[1].text = "second";
  // Index 5 is past the two texts. Unlike a missing clip, a missing item leaves the selection as
  // it was.
  ed().selection = Selection::of(SelectionKind::Text, 5);
  apply_action(ed(), {EditorAction::DeleteSelected{}});
  EXPECT_EQ(ed().edit.texts.size(), 2u);
  EXPECT_EQ(ed().selection, Selection::of(SelectionKind::Text, 5));
  ed().selection = Selection::of(SelectionKind::Text, 0);
  apply_action(ed(), {EditorAction::DeleteSelected{}});
  ASSERT_EQ(ed().edit.texts.size(), 1u);
  EXPECT_EQ(ed().edit.texts[0].text, "second");
}

TEST_F(EditorTest, AZoomAtThePlayheadReplacesOverlappingAutomaticZoomsOnly) {
  ed().edit.zooms = {Zoom{{8'000'000, 9'500'000}, 2, std::nullopt, true},
                     Zoom{{9'200'000, 9'800'000}, 3, std::nullopt, false},
                     Zoom{{1'000'000, 2'000'000}, 2, std::nullopt, true}};
  ed().edit.zoom_scale = 1.5f;
  // At 9 s the new zoom would run past the end and is cut to 9 to 10 s. The automatic zoom from 8
  // to 9.5 s overlaps it and goes, while the one from 1 to 2 s does not touch it and stays. The
  // new zoom lands at index 1, in order of start time, and becomes the selection.
  ed().playhead = ten_s - 1'000'000;
  apply_action(ed(), {EditorAction::AddZoomAtPlayhead{}});
  const auto& z = ed().edit.zooms;
  ASSERT_EQ(z.size(), 3u);
  EXPECT_EQ(z[0].span, (Span{1'000'000, 2'000'000}));
  EXPECT_EQ(z[1].span, (Span{9'000'000, ten_s})) << "1 s long: cut short at the end";
  EXPECT_EQ(z[1].scale, 1.5f);
  EXPECT_FALSE(z[1].automatic);
  EXPECT_FALSE(z[1].focus);
  EXPECT_EQ(z[2].scale, 3.0f) << "the hand-made zoom stays";
  EXPECT_EQ(ed().selection, Selection::of(SelectionKind::Zoom, 1));
}

// A scene-less time map is enough for the playback rules; the editor only
// reads the scene's time pieces.
void give_scene(Editor& editor) {
  Scene scene;
  scene.edit = editor.edit;
  // The map is built from the edit as it stands at this call, so a test must set its cuts and
  // speeds first.
  scene.time_map = build_time_map(editor.edit, editor.duration());
  editor.scene = std::move(scene);
}

TEST_F(EditorTest, PlayingNearTheEndStartsFromTheFirstKeptPiece) {
  // With the first 2 s cut, the output is 8 s long and source time 9.98 s is output time 7.98 s.
  // Playing from there goes back to output 0, which is source time 2 s.
  ed().edit.cuts = {{0, 2'000'000}};
  give_scene(ed());
  ed().playhead = ten_s - 20'000; // within the last 50 ms of the output
  toggle_play(ed());
  ASSERT_TRUE(ed().playing());
  EXPECT_EQ(ed().playhead, 2'000'000);
  EXPECT_EQ(ed().play_from, 0);
  EXPECT_EQ(*ed().play_started, clock->now);
  toggle_play(ed());
  EXPECT_FALSE(ed().playing());
  EXPECT_EQ(ed().playhead, 2'000'000) << "stopping keeps the playhead";

  ed().playhead = 5'000'000;
  toggle_play(ed());
  EXPECT_EQ(ed().playhead, 5'000'000);
  // play_from is output time: source 5 s less the 2 s cut before it.
  EXPECT_EQ(ed().play_from, 3'000'000);
}

TEST_F(EditorTest, PlaybackFollowsTheClockAndStopsOnTheLastKeptMicrosecond) {
  ed().edit.cuts = {{8'000'000, ten_s}};
  ed().edit.speeds = {{{2'000'000, 4'000'000}, 2.0f}};
  give_scene(ed());
  ed().playhead = 1'000'000;
  toggle_play(ed());
  clock->advance(1500ms); // output 2.5 s: 0.5 s into the doubled piece
  advance_playback(ed(), clock->now);
  // The output reaches source 2 s at normal speed, and its next 0.5 s covers 1 s of the source at
  // double speed, which gives 3 s.
  EXPECT_EQ(ed().playhead, 3'000'000);
  // The output lasts 2 + 1 + 4 = 7 s, so this step runs past its end. The playhead stops one
  // microsecond before the cut, still inside the kept part.
  clock->advance(10s);
  advance_playback(ed(), clock->now);
  EXPECT_FALSE(ed().playing());
  EXPECT_EQ(ed().playhead, 8'000'000 - 1);
}

TEST(EditorTime, SourceAndOutputTimesOverPieces) {
  Edit e;
  e.cuts = {{2'000, 4'000}};
  e.speeds = {{{6'000, 8'000}, 2.0f}};
  // The pieces are 0 to 2'000 at output 0, 4'000 to 6'000 at 2'000, 6'000 to 8'000 at 4'000 in
  // half the time, and 8'000 to 10'000 at 5'000. The output is 7'000 long.
  const TimeMap map = build_time_map(e, 10'000);
  struct Case {
    int64_t output, source;
  };
  for (const Case c : std::vector<Case>{{0, 0},
                                        {1'999, 1'999},
                                        {2'000, 4'000},
                                        {4'000, 6'000},
                                        {4'500, 7'000},
                                        {5'000, 8'000},
                                        {6'999, 9'999}})
    EXPECT_EQ(source_at_output(map, c.output), c.source) << c.output;
  EXPECT_EQ(preview_output_time(map, 3'000), 2'000) << "a cut time gives the next piece's start";
  EXPECT_EQ(preview_output_time(map, 7'000), 4'500);
  EXPECT_EQ(preview_output_time(map, 10'000), map.duration - 1);
  // A map without pieces gives 0, whatever output time is asked for.
  EXPECT_EQ(source_at_output(TimeMap{}, 123), 0);
}

TEST_F(EditorTest, SeekClampsIntoTheRecording) {
  ed().needs_frame = false;
  seek_to(ed(), -5);
  EXPECT_EQ(ed().playhead, 0);
  EXPECT_TRUE(ed().needs_frame);
  seek_to(ed(), ten_s * 3);
  EXPECT_EQ(ed().playhead, ten_s - 1);
  // A recording of no length has no last microsecond, so the limit must be 0 here and not -1.
  auto empty = memory_editor(0, clock);
  seek_to(*empty, 100);
  EXPECT_EQ(empty->playhead, 0);
}

TEST_F(EditorTest, AimZoomNeedsASelectedZoomAndSeeksToItsMiddle) {
  ed().edit.zooms = {Zoom{{2'000'000, 4'000'000}, 2, std::nullopt, true}};
  // No zoom is selected yet, so the action must leave the pick mode alone.
  apply_action(ed(), {EditorAction::AimZoom{}});
  EXPECT_EQ(ed().pick.kind, PickKind::None);
  ed().selection = Selection::of(SelectionKind::Zoom, 0);
  apply_action(ed(), {EditorAction::AimZoom{}});
  EXPECT_EQ(ed().pick.kind, PickKind::AimZoom);
  // The middle of 2 s and 4 s. Starting to aim moves the playhead and sets the mode, and it leaves
  // the edit and its history untouched.
  EXPECT_EQ(ed().playhead, 3'000'000);
  EXPECT_TRUE(ed().history.undo_steps().empty());
}

TEST_F(EditorTest, JoinWithNextJoinsTheSelectedClip) {
  ed().edit.splits = {3'000'000, 6'000'000};
  ed().edit.cuts = {{3'000'000, 6'000'000}};
  ed().selection = Selection::of(SelectionKind::Clip, 0);
  // The clips are 0 to 3 s kept, 3 to 6 s cut and 6 s to the end kept. Joining clip 0 removes the
  // split at its end and gives the cut clip the state of clip 0, while the split at 6 s stays.
  apply_action(ed(), {EditorAction::JoinWithNext{}});
  EXPECT_EQ(ed().edit.splits, (std::vector<int64_t>{6'000'000}));
  EXPECT_TRUE(ed().edit.cuts.empty()) << "the kept clip before the split wins";
  EXPECT_EQ(ed().history.undo_steps().size(), 1u);
}

TEST(EditorLooks, UniqueNamesFillTheFirstGap) {
  std::vector<Preset> presets = {{"Look 1", {}}, {"Look 3", {}}};
  EXPECT_EQ(unique_look_name(presets, "Look"), "Look 2");
  // The number is added even when no name is taken yet.
  EXPECT_EQ(unique_look_name({}, "Look"), "Look 1");
}

TEST(EditorLooks, SavingALookTrimsItsNameAndReplacesThatPreset) {
  testenv::TempDir config;
  auto clock = std::make_shared<ManualClock>();
  auto editor = memory_editor(ten_s, clock);
  editor->config_folder = config.path();
  editor->presets.list = {{"Mine", {}}};
  editor->edit.padding = 0.2f;
  // The spaces and the tab are stripped before names are compared, so this matches the existing
  // "Mine" and no second preset appears.
  apply_action(*editor, {EditorAction::SaveLook{"  Mine \t"}});
  ASSERT_EQ(editor->presets.list.size(), 1u);
  EXPECT_EQ(editor->presets.list[0].look.padding, 0.2f);
  ASSERT_TRUE(editor->status);
  EXPECT_EQ(editor->status->message.said(), "Saved preset “Mine”");
  // Reading the folder again shows that the presets were written out and not just changed in
  // memory.
  EXPECT_EQ(load_presets(config.path()), editor->presets);

  apply_action(*editor, {EditorAction::SetDefaultLook{"Mine"}});
  EXPECT_EQ(load_presets(config.path()).default_name, "Mine");
  apply_action(*editor, {EditorAction::DeleteLook{"Mine"}});
  // The deleted look was also the default, so equality with an empty Presets shows that the
  // default name went with it.
  EXPECT_EQ(load_presets(config.path()), Presets{});
  EXPECT_TRUE(editor->history.undo_steps().empty()) << "looks are not part of the edit's history";
}

TEST(EditorLooks, AConfigurationFolderThatCannotBeWrittenIsShownNotCalledSaved) {
  testenv::TempDir dir;
  // A plain file where the folder would go: no folder can be made under it,
  // whoever runs the test.
  { std::ofstream(dir / "blocked") << "x"; }
  auto clock = std::make_shared<ManualClock>();
  auto editor = memory_editor(ten_s, clock);
  editor->config_folder = dir / "blocked" / "config";
  testenv::LogCapture log("tavlio::gui::editor");
  struct Case {
    EditorAction action;
    const char* status;
  };
  // These are the beginnings of the messages; the reason that follows is checked just for being
  // there.
  const Case cases[] = {
      {{EditorAction::SaveLook{" Mine "}}, "The look “Mine” could not be saved: "},
      {{EditorAction::SetDefaultLook{"Mine"}}, "The looks could not be saved: "},
      {{EditorAction::DeleteLook{"Mine"}}, "The looks could not be saved: "},
  };
  for (const Case& c : cases) {
    // Cleared so that a message left by the case before cannot pass for this one.
    editor->status.reset();
    apply_action(*editor, c.action);
    ASSERT_TRUE(editor->status) << c.status;
    // rfind with position 0 can match only at the start, so a result of 0 means that the message
    // begins with the expected text.
    EXPECT_EQ(editor->status->message.said().rfind(c.status, 0), 0u) << editor->status->message.said();
    EXPECT_GT(editor->status->message.said().size(), std::string_view(c.status).size())
        << "the reason follows";
    EXPECT_TRUE(editor->status->failure);
  }
  // One logged line for each of the three failed actions, counted before the save that succeeds.
  EXPECT_EQ(log.lines().size(), 3u) << log.text();
  EXPECT_FALSE(fs::exists(dir / "blocked" / "config"));
  EXPECT_TRUE(editor->history.undo_steps().empty());

  // A folder that can be written again: saved, and said so.
  editor->config_folder = dir / "config";
  apply_action(*editor, {EditorAction::SaveLook{"Mine"}});
  ASSERT_TRUE(editor->status);
  EXPECT_EQ(editor->status->message.said(), "Saved preset “Mine”");
  EXPECT_FALSE(editor->status->failure);
  EXPECT_EQ(load_presets(dir / "config").list.size(), 1u);
}

TEST(EditorLooks, ApplyingALookIsOneUndoStep) {
  auto clock = std::make_shared<ManualClock>();
  auto editor = memory_editor(ten_s, clock);
  Look look;
  look.padding = 0.3f;
  look.aspect = Aspect::Square;
  editor->presets.list = {{"Square", look}};
  // An unknown name changes nothing and leaves no undo step.
  apply_action(*editor, {EditorAction::ApplyLook{"Nope"}});
  EXPECT_TRUE(editor->history.undo_steps().empty());
  apply_action(*editor, {EditorAction::ApplyLook{"Square"}});
  EXPECT_EQ(editor->edit.aspect, Aspect::Square);
  EXPECT_EQ(editor->history.undo_steps().size(), 1u);
}

TEST_F(EditorTest, PickActionsSetTheMode) {
  apply_action(ed(), {EditorAction::HideArea{}});
  EXPECT_EQ(ed().pick.kind, PickKind::HideArea);
  EXPECT_FALSE(ed().pick.drag_start);
  apply_action(ed(), {EditorAction::PlaceText{3}});
  EXPECT_EQ(ed().pick.kind, PickKind::PlaceText);
  EXPECT_EQ(ed().pick.index, 3u);
  apply_action(ed(), {EditorAction::Seek{2'500'000}});
  EXPECT_EQ(ed().playhead, 2'500'000);
}

} // namespace
} // namespace tavlio::gui

namespace tavlio::gui {
namespace {

TEST_F(EditorTest, JobOutcomesChangeTheEditAsOneStep) {
  Redaction by_hand;
  by_hand.rect = {1, 2, 3, 4};
  Redaction found_before;
  found_before.found = "E-mail";
  // A redaction with its found text left at the default counts as drawn by hand. The earlier
  // finding is put first, so the new order below shows both that it was replaced and that the
  // hand-drawn area was kept.
  ed().edit.redactions = {found_before, by_hand};
  ed().edit.show_captions = false;
  ed().edit.captions.resize(3);
  ed().edit.cam.follow_face = true;

  apply_job_outcome(ed(), job_outcome::Captions{});
  EXPECT_TRUE(ed().edit.captions.empty());
  EXPECT_TRUE(ed().edit.show_captions) << "no speech still turns the captions on";
  EXPECT_EQ(ed().status->message.said(), "No speech found in the microphone sound.");

  Redaction phone;
  phone.found = "Phone";
  apply_job_outcome(ed(), job_outcome::Hidden{{phone, phone}});
  ASSERT_EQ(ed().edit.redactions.size(), 3u);
  EXPECT_EQ(ed().edit.redactions[0], by_hand) << "areas drawn by hand stay first";
  EXPECT_EQ(ed().edit.redactions[1].found, "Phone");
  EXPECT_EQ(ed().status->message.said(), "Hid 2 places");

  // Sets up the state after an earlier search that found faces, with a scene in place, so the next
  // outcome has something to clear and something it must keep.
  ed().faces_ready = true;
  ed().scene.emplace();
  apply_job_outcome(ed(), job_outcome::Faces{0, std::nullopt});
  EXPECT_FALSE(ed().faces_ready);
  EXPECT_FALSE(ed().edit.cam.follow_face);
  EXPECT_TRUE(ed().scene) << "the scene takes the faces handed back; nothing is read again";
  EXPECT_FALSE(ed().faces);
  EXPECT_EQ(ed().status->message.said(), "No face found in the camera video.");

  ed().status.reset();
  apply_job_outcome(ed(), job_outcome::Faces{12, FaceFile{640, 480, {{0, 0.5f, 0.5f, 0.2f}}}});
  EXPECT_TRUE(ed().faces_ready);
  ASSERT_TRUE(ed().faces);
  EXPECT_EQ(ed().faces->width, 640u);
  EXPECT_FALSE(ed().status) << "found faces need no message";

  apply_job_outcome(ed(), job_outcome::Failed{"Das Mikrofon fehlt."});
  EXPECT_EQ(ed().status->message.said(), "Das Mikrofon fehlt.");
  // A failure looks like one, and stays on the job's card.
  EXPECT_TRUE(ed().status->failure);
  EXPECT_EQ(ed().job_failure->said(), "Das Mikrofon fehlt.");
  // Found faces and the failure add no step, since neither changes the edit itself.
  EXPECT_EQ(ed().history.undo_steps().size(), 3u) << "captions, hidden areas, face following";
}

// A job's status and its failure card keep what they say, not how it read:
// made while the interface spoke English, they read in German after a
// switch, the failure's reason in the language too.
TEST_F(EditorTest, StatusAndFailureFollowALanguageSwitch) {
  Redaction phone;
  phone.found = "Phone number";
  apply_job_outcome(ed(), job_outcome::Hidden{{phone, phone}});
  EXPECT_EQ(ed().status->message.said(), "Hid 2 places");
  set_current_language(Lang::De);
  EXPECT_EQ(ed().status->message.said(), "2 Stellen ausgeblendet");
  // The language is set outside the editor and outlives it, so the test puts English back for the
  // checks and tests that follow.
  set_current_language(Lang::En);

  // The sentence after the prefix is one the interface can translate. The prefix "open mic.wav: "
  // has to come through unchanged.
  apply_job_outcome(ed(), job_outcome::Failed{"open mic.wav: Captions could not be made."});
  ASSERT_TRUE(ed().job_failure);
  EXPECT_EQ(ed().job_failure->said(), "open mic.wav: Captions could not be made.");
  set_current_language(Lang::De);
  EXPECT_EQ(ed().job_failure->said(), "open mic.wav: Untertitel konnten nicht erstellt werden.");
  EXPECT_EQ(ed().status->message.said(), ed().job_failure->said());
  set_current_language(Lang::En);
}

TEST_F(EditorTest, NoiseRemovalRunsAsAJobAndOnlyOneAtATime) {
  testenv::TempDir dir;
  // The change is made on a copy of the recording, which then replaces the editor's own.
  auto recording = std::make_shared<Recording>(*ed().recording);
  recording->dir = dir.path(); // no microphone: nothing to clean
  ed().recording = recording;
  apply_action(ed(), {EditorAction::RemoveNoise{}});
  ASSERT_TRUE(ed().job);
  Job* first = ed().job.get();
  // A second request while a job is there is dropped: the same Job object must still be in place.
  apply_action(ed(), {EditorAction::RemoveNoise{}});
  EXPECT_EQ(ed().job.get(), first);
  // The outcome reaches the editor through poll_job, which returns true once it has been taken in.
  // The wait is limited to about 500 * 10 ms = 5 s, so a stuck job fails the test and does not
  // hang it.
  for (int i = 0; i < 500 && !poll_job(ed()); ++i)
    std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(ed().job);
  ASSERT_TRUE(ed().status);
  EXPECT_EQ(ed().status->message.said(), "Noise removed");

  apply_action(ed(), {EditorAction::RemoveNoise{}});
  // Cancelling removes the job at once, without a poll, so the poll after it finds nothing to take
  // in.
  apply_action(ed(), {EditorAction::CancelJob{}});
  EXPECT_FALSE(ed().job);
  EXPECT_FALSE(poll_job(ed()));
}

} // namespace
} // namespace tavlio::gui
