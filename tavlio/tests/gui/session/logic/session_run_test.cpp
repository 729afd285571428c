/*
 * Steps a SessionRun the way a frame loop would, with no window. Each test builds one from a
 * RecordRequest, calls poll_recording until it is over, and lets it end through stop_session,
 * finish_at_exit, the time limit or an error. The test owns the SessionPhase and passes it to
 * every poll, so an ending shows either as the returned action or as `Ended` in the phase. The
 * folder and its meta.json are then checked on disk.
 */
#include "gui/session/logic/session_run.h"

#include "model/meta.h"
#include "testenv.h"

#include <chrono>
#include <fstream>
#include <gtest/gtest.h>
#include <sstream>
#include <thread>

using namespace tavlio;
using namespace tavlio::gui;
namespace fs = std::filesystem;

namespace {

RecordRequest silent_request(const fs::path& out) {
  RecordRequest r;
  r.out = out;
  r.fps = 10;
  return r;
}

// Frames until the session leaves `Stay`, or none after 20 s.
std::optional<SessionAction> poll_until_over(SessionRun& run, SessionPhase& phase) {
  for (int i = 0; i < 2000; ++i) {
    auto action = poll_recording(run, phase);
    // Both conditions are needed: a failed recording keeps returning SessionStay and only switches
    // the phase to `Ended`, so the action alone would run into the timeout.
    if (!std::holds_alternative<SessionStay>(action) || std::holds_alternative<Ended>(phase)) return action;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return std::nullopt;
}

// Runs frames until the recorder has recorded some media time.
bool poll_until_recording(SessionRun& run, SessionPhase& phase) {
  for (int i = 0; i < 2000; ++i) {
    // The action is dropped, so a recording that fails before reaching the mark shows up only as
    // `false` after all 2000 rounds.
    poll_recording(run, phase);
    if (run.recorder->now.load() >= 3'000'000) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A missing file and one that does not parse both give nullopt.
std::optional<Meta> meta_of(const fs::path& folder) {
  std::ifstream in(folder / "meta.json");
  if (!in) return std::nullopt;
  std::stringstream text;
  text << in.rdbuf();
  auto meta = parse_meta(text.str());
  if (!meta) return std::nullopt;
  return *meta;
}

} // namespace

TEST(SessionRun, StopOpensDiscardDeletesOnlyWhatTheSessionMade) {
  testenv::Display display(320, 240);
  ASSERT_TRUE(display.ok());
  struct Case {
    const char* what;
    bool discard;
    bool folder_existed;
    SessionAction action; // with the folder filled in below
    bool folder_stays;
  } cases[] = {
      {"stop and edit", false, false, SessionOpen{}, true},
      {"discard", true, false, SessionHome{}, false},
      {"discard into a folder that was there", true, true, SessionHome{}, true},
  };
  for (const auto& c : cases) {
    testenv::TempDir dir;
    const fs::path folder = dir / "rec.tavlio";
    // Must come before new_session_run: `owned` is settled there, by whether the folder already
    // exists.
    if (c.folder_existed) fs::create_directories(folder);
    SessionRun run = new_session_run(silent_request(folder));
    EXPECT_EQ(run.owned, !c.folder_existed) << c.what;
    SessionPhase phase = Running{};
    // The recording has to be under way before the stop. Ahead of the thread's start, stop_session
    // discards even when told not to, as the next test shows.
    ASSERT_TRUE(poll_until_recording(run, phase)) << c.what;
    EXPECT_FALSE(run.request) << c.what; // moved into the thread
    stop_session(run, c.discard);
    auto action = poll_until_over(run, phase);
    ASSERT_TRUE(action) << c.what;
    SessionAction want = c.action;
    // The temporary folder is known only inside the loop, so it is put into a copy of the expected
    // action. SessionHome carries no folder and is left as it is.
    if (auto* open = std::get_if<SessionOpen>(&want)) open->folder = folder;
    EXPECT_EQ(*action, want) << c.what;
    EXPECT_EQ(fs::exists(folder), c.folder_stays) << c.what;
    // A requested stop is reported by the action alone; the phase stays Running.
    EXPECT_TRUE(std::holds_alternative<Running>(phase)) << c.what;
    if (!c.discard) {
      auto meta = meta_of(folder);
      ASSERT_TRUE(meta) << c.what;
      EXPECT_TRUE(meta->complete);
      EXPECT_GT(meta->duration_us, 0);
    }
  }
}

TEST(SessionRun, StoppedBeforeTheThreadStartedRecordsNothing) {
  testenv::TempDir dir;
  SessionRun run = new_session_run(silent_request(dir / "rec.tavlio"));
  stop_session(run, false); // the hotkey during the countdown
  // Set although `false` was passed: nothing has been recorded that could be opened. The request
  // is dropped too, so the next poll has nothing to start and goes home.
  EXPECT_TRUE(run.discarded);
  EXPECT_FALSE(run.request);
  SessionPhase phase = Running{};
  EXPECT_EQ(poll_recording(run, phase), SessionAction(SessionHome{}));
  EXPECT_FALSE(run.thread.started());
  EXPECT_FALSE(fs::exists(dir / "rec.tavlio"));
}

TEST(SessionRun, EndsOnItsOwnAtTheTimeLimitOrWithTheRecordersError) {
  testenv::Display display(320, 240);
  ASSERT_TRUE(display.ok());
  testenv::TempDir dir;
  {
    auto request = silent_request(dir / "limited.tavlio");
    request.seconds = 0.5;
    SessionRun run = new_session_run(request);
    SessionPhase phase = Running{};
    auto action = poll_until_over(run, phase);
    ASSERT_TRUE(action);
    EXPECT_EQ(*action, SessionAction(SessionOpen{dir / "limited.tavlio"}));
    // Nobody called stop_session here; the flag was set on the way to the limit.
    EXPECT_TRUE(run.recorder->stop);
  }
  {
    // The folder cannot be made: a file stands where its parent would be.
    std::ofstream(dir / "a-file") << "x";
    SessionRun run = new_session_run(silent_request(dir / "a-file" / "rec.tavlio"));
    SessionPhase phase = Running{};
    auto action = poll_until_over(run, phase);
    ASSERT_TRUE(action);
    // A failure returns no action of its own; the outcome is in the phase.
    EXPECT_EQ(*action, SessionAction(SessionStay{}));
    auto* ended = std::get_if<Ended>(&phase);
    ASSERT_TRUE(ended);
    EXPECT_FALSE(ended->saved);
    EXPECT_FALSE(ended->message.empty());
    EXPECT_EQ(failure_texts(*ended).detail, failure_detail(ended->message));
    EXPECT_TRUE(fs::is_regular_file(dir / "a-file")); // nothing else deleted
    // Later frames leave the ended phase alone.
    EXPECT_EQ(poll_recording(run, phase), SessionAction(SessionStay{}));
  }
}

TEST(SessionRun, ExitingDuringARecordingFinishesItsFiles) {
  testenv::Display display(320, 240);
  ASSERT_TRUE(display.ok());
  testenv::TempDir dir;
  SessionRun run = new_session_run(silent_request(dir / "rec.tavlio"));
  SessionPhase phase = Running{};
  ASSERT_TRUE(poll_until_recording(run, phase));
  finish_at_exit(run);
  // No poll runs after finish_at_exit, so it has to wait for the thread itself before returning,
  // and meta.json must be complete by then.
  EXPECT_FALSE(run.thread.started());
  auto meta = meta_of(dir / "rec.tavlio");
  ASSERT_TRUE(meta);
  EXPECT_TRUE(meta->complete);
}
