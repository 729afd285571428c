/*
 * Drives the recorder bar one headless frame at a time and checks what a frame asks of the window,
 * which action it returns and which flags it leaves on the recorder. Each test takes a preview
 * session, changes the fields it needs and draws it through BarFrames. Button positions are worked
 * out here from measured text and fixed steps, so a change of spacing in the bar has to be
 * repeated in these sums. SessionState carries over from frame to frame, so later clicks in a test
 * depend on the phase and layout that earlier ones left behind.
 */
#include "gui/session/recorder_bar.h"

#include "i18n/i18n.h"
#include "model/meta.h"
#include "testenv.h"
#include "ui.h"

#include <fstream>
#include <gtest/gtest.h>

using namespace tavlio;
using namespace tavlio::gui;
using tavlio::gui::testing::click;
using tavlio::gui::testing::Headless;
namespace fs = std::filesystem;

namespace {

// The same size as the headless window in BarFrames, so window points and bar points agree; kCy is
// half its height.
const ImRect kBar({0, 0}, {400, 44});
constexpr float kCy = 22;

// Draws one bar frame and keeps what it asked of the window.
struct BarFrames {
  Headless h{Lang::En, 400, 44};
  WindowAsk ask;
  SessionAction action = SessionStay{};
  void frame(SessionState& state) {
    // Cleared before each frame, so a value found afterwards was asked for by that very frame and
    // not by an earlier one.
    ask = {};
    h.frame([&] { action = recorder_bar(state, kBar, h.icons(), dark_palette(), ask); });
  }
  // Clicks at x on the bar's middle line; gives the last frame's action.
  SessionAction click_at(SessionState& state, float x) {
    // The callback returns true once the bar answers something other than SessionStay, and that
    // answer is kept here. The member action is left alone, so callers read the return value.
    SessionAction last = SessionStay{};
    click(h, {x, kCy}, [&] {
      ask = {};
      last = recorder_bar(state, kBar, h.icons(), dark_palette(), ask);
      return !std::holds_alternative<SessionStay>(last);
    });
    return last;
  }
};

// Where the recording layout puts its three buttons (their left edges) and
// the bar width, from the layout's steps: the dot and timer take 74 points
// while the timer is short, each meter 30, the separator 13, each icon
// button 36, then the 6-point margin less the last 4-point step.
struct RecordingLayout {
  float pause, stop, discard, width;
};
// With two meters the buttons start at 161, 197 and 233 and the bar is 271 wide; with none they
// start at 101 and the width is 211, as the separator is counted even then.
RecordingLayout recording_layout(int meters) {
  const float first = 14 + 22 + 48 + 4 + 30.0f * meters + 13;
  return {first, first + 36, first + 72, first + 108 - 4 + 6};
}

} // namespace

// The bar asks for its shape only when its width changes, so the second frame with the same state
// must ask for no size, position or fullscreen change.
TEST(RecorderBar, FirstFrameTurnsTheWindowIntoACentredBarAndLaterFramesKeepIt) {
  struct Case {
    float mic, system;
    // A level of -1 leaves that source without a meter, so the three cases give 2, 1 and 0 meters.
    int meters;
  } cases[] = {{0.5f, 0.1f, 2}, {0.5f, -1, 1}, {-1, -1, 0}};
  for (const auto& c : cases) {
    BarFrames bar;
    SessionState state = bar_preview_session(c.mic, c.system);
    bar.frame(state);
    const float width = recording_layout(c.meters).width;
    EXPECT_EQ(bar.ask.fullscreen, std::optional(false)) << c.meters;
    EXPECT_EQ(bar.ask.decorated, std::optional(false));
    EXPECT_EQ(bar.ask.on_top, std::optional(true));
    ASSERT_TRUE(bar.ask.inner_size);
    EXPECT_FLOAT_EQ(bar.ask.inner_size->x, width) << c.meters;
    EXPECT_FLOAT_EQ(bar.ask.inner_size->y, 44);
    ASSERT_TRUE(bar.ask.outer_position);
    // With two meters this is (1920 - 271) / 2 = 824.5, which std::round takes up to 825, so the
    // bar sits on a whole point.
    EXPECT_FLOAT_EQ(bar.ask.outer_position->x, std::round((1920 - width) / 2));
    EXPECT_FLOAT_EQ(bar.ask.outer_position->y, 12);
    bar.frame(state);
    EXPECT_FALSE(bar.ask.inner_size || bar.ask.fullscreen || bar.ask.outer_position) << "unchanged width";
  }
}

// A busy machine and a sound server that is missing or refused are said in
// the bar while recording, after the meters, each widening it by its text;
// the bar shrinks back once the machine keeps up again.
TEST(RecorderBar, SaysATooBusyMachineAndAMissingSoundServerWhileRecording) {
  struct Case {
    bool too_busy;
    // Either sound flag gives the same notice, so the last case shows both notices side by side.
    uint32_t sound_failed;
  } cases[] = {{false, 0}, {true, 0}, {false, RecorderState::kSoundSystem}, {true, RecorderState::kSoundMic}};
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.too_busy << " " << c.sound_failed);
    BarFrames bar;
    SessionState state = bar_preview_session(0.5f, 0.1f);
    state.run.recorder->too_busy = c.too_busy;
    state.run.recorder->sound_failed = c.sound_failed;
    bar.frame(state);
    // Each notice takes its measured text plus a gap of 12, in the font the bar draws it with;
    // another font or size here would give another width.
    const float busy =
        layout_text(tr("The computer is too busy: some pictures are left out"), {FontFamily::SansMedium, 12})
            .extent.x +
        12;
    const float no_sound =
        layout_text(tr("No sound: the sound server is missing or refused"), {FontFamily::SansMedium, 12})
            .extent.x +
        12;
    const float extra = (c.too_busy ? busy : 0) + (c.sound_failed ? no_sound : 0);
    ASSERT_TRUE(bar.ask.inner_size);
    EXPECT_FLOAT_EQ(bar.ask.inner_size->x, recording_layout(2).width + extra);
    // Only the busy notice may go: in the last case the width falls by its share and the sound
    // notice keeps its own.
    if (c.too_busy) {
      state.run.recorder->too_busy = false;
      bar.frame(state);
      ASSERT_TRUE(bar.ask.inner_size) << "the notice goes when the machine keeps up";
      EXPECT_FLOAT_EQ(bar.ask.inner_size->x, recording_layout(2).width + extra - busy);
    }
  }
}

// Walks one session through pause, resume, a discard called off and a discard confirmed, then
// stops a second one. The order matters, because each click aims at the layout the step before has
// left.
TEST(RecorderBar, PauseResumeStopAndDiscardWithItsQuestion) {
  BarFrames bar;
  SessionState state = bar_preview_session(0.5f, 0.1f);
  const RecordingLayout at = recording_layout(2);
  bar.frame(state);
  // A button is 32 points wide within its 36-point step, so 16 past its left edge is its middle.
  bar.click_at(state, at.pause + 16);
  EXPECT_TRUE(state.run.recorder->pause.load());
  // Paused: the mark, "Paused" and the timer, then Resume where Pause was.
  float x = 14 + 20;
  // Pausing puts a word before the timer and so shifts the buttons. The sum is the text and 6, the
  // timer and 6, two meters of 30 and the separator of 13; "0:12" is the time the preview session
  // shows.
  x += layout_text(tr("Paused"), {FontFamily::SansSemibold, 13}).extent.x + 6;
  x += layout_text("0:12", {FontFamily::Proportional, 13}).extent.x + 6 + 60 + 13;
  bar.click_at(state, x + 10);
  EXPECT_FALSE(state.run.recorder->pause.load());

  bar.frame(state); // back to the recording layout's width
  bar.click_at(state, at.discard + 16);
  // The first click on discard only changes the phase; neither stop nor discarded may be set until
  // the question is answered.
  ASSERT_TRUE(std::holds_alternative<ConfirmDiscard>(state.phase));
  EXPECT_FALSE(state.run.recorder->stop.load()) << "the recorder keeps running while asking";
  bar.h.keys({gui::testing::kEscape},
             [&] { recorder_bar(state, kBar, bar.h.icons(), dark_palette(), bar.ask); });
  EXPECT_TRUE(std::holds_alternative<Running>(state.phase)) << "Escape keeps recording";

  bar.frame(state);
  bar.click_at(state, at.discard + 16);
  ASSERT_TRUE(std::holds_alternative<ConfirmDiscard>(state.phase));
  // The question has its own layout: the text after a margin of 14 and a gap of 12, then the
  // button that keeps recording, with 24 of padding and 6 of gap. The discard button begins after
  // both.
  const float question =
      14 + layout_text(discard_question(state.run.recorder->now), {FontFamily::SansMedium, 13}).extent.x + 12;
  const float keep = layout_text(tr("Keep recording"), {FontFamily::SansMedium, 12}).extent.x + 24 + 6;
  bar.click_at(state, question + keep + 10);
  // Confirming sets both flags and puts the phase back to Running, so the session still has to end
  // by way of the recorder's stop.
  EXPECT_TRUE(state.run.discarded);
  EXPECT_TRUE(state.run.recorder->stop.load());
  EXPECT_TRUE(std::holds_alternative<Running>(state.phase));

  SessionState stopped = bar_preview_session(0.5f, 0.1f);
  BarFrames other;
  other.frame(stopped);
  other.click_at(stopped, at.stop + 16);
  EXPECT_TRUE(stopped.run.recorder->stop.load());
  // The click on stop only raised the flag. The answer that ends the session comes from
  // session_screen on a later frame.
  SessionAction after = SessionStay{};
  WindowAsk ask;
  other.h.frame([&] { after = session_screen(stopped, kBar, other.h.icons(), dark_palette(), ask); });
  EXPECT_EQ(after, SessionAction(SessionHome{})) << "nothing was recording: nothing to open";
}

TEST(RecorderBar, MetersFallOffFrameByFrameAndIgnoreSilence) {
  BarFrames bar;
  SessionState state = bar_preview_session(0.0f, -1);
  // Without injected levels, the peak raised below is the only sound the meter gets. The first
  // frame takes it, and each later frame finds nothing and shows 0.6 of the frame before.
  state.injected_levels.reset();
  raise_peak(state.run.recorder->levels[0], 1.0f);
  const float shown[] = {1.0f, 0.6f, 0.36f, 0.216f};
  for (float want : shown) {
    bar.frame(state);
    EXPECT_NEAR(state.meters[0].shown, want, 1e-5);
  }
  EXPECT_TRUE(state.mic_heard);

  SessionState quiet = bar_preview_session(0.001f, -1);
  // One 100 ns tick short of five seconds. The level of 0.001 is the bottom of the meter's scale
  // and also too quiet to count as the microphone being heard.
  quiet.run.recorder->now = 49'999'999;
  bar.frame(quiet);
  EXPECT_FLOAT_EQ(quiet.meters[0].shown, 0) << "-60 dB shows nothing";
  EXPECT_FALSE(quiet.mic_heard);
}

TEST(RecorderBar, StartingShowsASpinnerWhoseCancelDiscards) {
  BarFrames bar;
  SessionState state = bar_preview_session(-1, -1);
  // A start of 0 means the recorder has not begun, which selects the layout with the spinner.
  state.run.recorder->start = 0;
  bar.frame(state);
  EXPECT_EQ(bar.ask.repaint_within, std::optional(0.0f)) << "the spinner keeps turning";
  const float cancel = 14 + 24 + layout_text(tr("Starting…"), {FontFamily::SansMedium, 13}).extent.x + 4;
  EXPECT_FLOAT_EQ(state.bar_width, cancel + 36 - 4 + 6);
  // Cancel sets both flags on the first click; unlike discard while recording, it asks no
  // question.
  bar.click_at(state, cancel + 16);
  EXPECT_TRUE(state.run.discarded);
  EXPECT_TRUE(state.run.recorder->stop.load());
}

// A failed recording is kept only when its meta.json tells of some recorded time. The detail is
// then the saved length, otherwise the first line of the message, or a fixed sentence when the
// message is empty.
TEST(RecorderBar, FailureLayoutsOpenWhatWasKeptOrClose) {
  testenv::TempDir dir;
  struct Case {
    const char* what;
    std::optional<int64_t> duration_us; // meta.json written with it
    std::string message;
    bool saved;
    std::string detail;
  } cases[] = {
      {"kept", 61'500'000, "disk full", true, "1:01 was saved."},
      {"nothing recorded", std::nullopt, "open the folder: Permission denied\nmore", false,
       "open the folder: Permission denied"},
      {"no time recorded", 0, "", false, "The recorder stopped unexpectedly."},
  };
  for (const auto& c : cases) {
    const fs::path folder = dir / c.what;
    SessionState state = bar_preview_session(-1, -1);
    // The run is made before its folder exists, and the folder then counts as this session's own,
    // which is why settling removes it when nothing was saved.
    state.run = new_session_run([&] {
      RecordRequest r;
      r.out = folder;
      return r;
    }());
    fs::create_directories(folder);
    if (c.duration_us) {
      Meta meta;
      meta.duration_us = *c.duration_us;
      // The stream is a temporary, so the file is written out and closed at the end of this
      // statement, before settling reads it.
      std::ofstream(folder / "meta.json") << serialize_meta(meta);
    }
    settle_failed_recording(state, c.message);
    ASSERT_TRUE(std::holds_alternative<Ended>(state.phase)) << c.what;
    const Ended ended = std::get<Ended>(state.phase);
    EXPECT_EQ(ended.saved, c.saved) << c.what;
    EXPECT_EQ(fs::exists(folder), c.saved) << c.what << ": only a kept folder stays (this session made it)";
    const FailureTexts texts = failure_texts(ended);
    EXPECT_EQ(texts.detail, c.detail) << c.what;

    BarFrames bar;
    bar.frame(state);
    // Margin and mark, headline, a gap of 8, detail and a gap of 12. The first button starts here:
    // Open when something was saved, otherwise the one that closes.
    float x = 14 + 24 + layout_text(texts.headline, {FontFamily::SansMedium, 13}).extent.x + 8 +
              layout_text(texts.detail, {FontFamily::Proportional, 13}).extent.x + 12;
    if (c.saved) {
      const float open = layout_text(tr("Open"), {FontFamily::SansSemibold, 12}).extent.x + 24 + 6;
      // Opening only returns an action and leaves the phase as it was, so the same state can be
      // clicked again for the closing button, which has moved right by the width of Open.
      EXPECT_EQ(bar.click_at(state, x + 10), SessionAction(SessionOpen{folder})) << c.what;
      x += open;
    }
    EXPECT_EQ(bar.click_at(state, x + 16), SessionAction(SessionHome{})) << c.what;
  }
}

TEST(RecorderBar, DraggingTheBackgroundMovesTheWindowButNotAControl) {
  struct Case {
    const char* what;
    float x;
    bool drags;
  } cases[] = {{"background", 380, true},
               {"timer", 60, true},
               {"pause button", recording_layout(2).pause + 16, false}};
  for (const auto& c : cases) {
    BarFrames bar;
    SessionState state = bar_preview_session(0.5f, 0.1f);
    int drags = 0;
    // start_drag is a bool, so the sum counts the frames that asked for a drag.
    auto frame = [&](ImVec2 at, bool down) {
      bar.h.mouse(at, down);
      bar.frame(state);
      drags += bar.ask.start_drag;
    };
    // A frame of hovering, the press, four moves with the button held, and the release. The last
    // case lets go at 197, past the pause button's end at 193, so it must not count as a click on
    // it.
    frame({c.x, kCy}, false);
    frame({c.x, kCy}, true);
    for (int k = 1; k <= 4; ++k)
      frame({c.x + 5.0f * k, kCy + 2.0f * k}, true);
    frame({c.x + 20, kCy + 8}, false);
    EXPECT_EQ(drags, c.drags ? 1 : 0) << c.what << ": asked once per press";
    EXPECT_FALSE(state.run.recorder->pause.load()) << c.what;
  }
}
