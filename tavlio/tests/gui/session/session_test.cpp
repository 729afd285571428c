/*
 * Drives a recording session through frames drawn without a window of its own and checks how it
 * moves between its phases. start_session takes the request, the settings and a function that
 * grabs the still, and leaves a SessionState in a Countdown or past it. session_screen is then
 * called once a frame on that state and answers SessionStay or SessionHome, while stop_session
 * marks the state and a later frame reports the result. The recorder works on a thread, so tests
 * that let it run keep drawing frames until the answer changes or a hang limit passes.
 */
#include "gui/session/session.h"

#include "testenv.h"
#include "ui.h"

#include <fstream>
#include <gtest/gtest.h>
#include <thread>

using namespace tavlio;
using namespace tavlio::gui;
using tavlio::gui::testing::Headless;
namespace fs = std::filesystem;

namespace {

// One flat value fills the four bytes of every pixel, since the tests look at sizes and phases,
// not at the picture. The default 400 x 300 is the size the area in the first test is divided by.
base::Result<platform::Picture> still_of(uint32_t, uint32_t width = 400, uint32_t height = 300) {
  platform::Picture p;
  p.width = width;
  p.height = height;
  p.bgra.assign(size_t(width) * height * 4, 80);
  return p;
}
base::Result<platform::Picture> no_still(uint32_t) { return base::fail("no picture within 2 s"); }

// The microphone is the one source switched on here, which is why the first test expects meters[0]
// enabled and meters[1] not.
RecordRequest request_into(const fs::path& out) {
  RecordRequest r;
  r.out = out;
  r.fps = 10;
  r.mic = true;
  return r;
}

// Countdown stays at its default, and the tests that assert a Countdown phase rely on that default
// being on.
Settings library_settings(const fs::path& library) {
  Settings s;
  s.library = library;
  return s;
}

} // namespace

TEST(SessionStart, CountdownOnlyOverAStill) {
  testenv::TempDir dir;
  struct Case {
    const char* what;
    bool countdown;
    bool still;
    bool counts_down;
  } cases[] = {
      {"countdown over the still", true, true, true},
      {"grab failed: recording at once", true, false, false},
      {"countdown off", false, true, false},
  };
  for (const auto& c : cases) {
    Settings settings = library_settings(dir / "library");
    settings.countdown = c.countdown;
    // More than a countdown may last: the session is expected to cut 25 down to 10.
    settings.countdown_secs = 25;
    WindowAsk ask;
    RecordRequest request = request_into(dir / "library" / "rec.tavlio");
    // Left, top, width and height in the still's pixels. Over 400 x 300 that is 100/400 = 0.25 and
    // 75/300 = 0.25 for one corner, (100 + 200)/400 = 0.75 and (75 + 150)/300 = 0.75 for the
    // other.
    request.area = Area{100, 75, 200, 150};
    SessionState s =
        start_session(request, settings, ask, memory_card_texture,
                      c.still ? GrabStill([](uint32_t m) { return still_of(m); }) : GrabStill(no_still));
    EXPECT_TRUE(fs::is_directory(dir / "library")) << c.what;
    EXPECT_FALSE(fs::exists(request.out)) << c.what << ": the recorder makes the recording folder";
    EXPECT_EQ(std::holds_alternative<Countdown>(s.phase), c.counts_down) << c.what;
    // The window is asked to go full screen and on top just for a countdown; without one both stay
    // unset, so the caller has nothing to carry out.
    EXPECT_EQ(ask.fullscreen.has_value(), c.counts_down) << c.what;
    EXPECT_EQ(ask.on_top.has_value(), c.counts_down) << c.what;
    if (auto* countdown = std::get_if<Countdown>(&s.phase)) {
      EXPECT_EQ(countdown->seconds, 10u);
      ASSERT_TRUE(s.still_area);
      EXPECT_EQ(*s.still_area, (Rect{{0.25f, 0.25f}, {0.75f, 0.75f}}));
    }
    EXPECT_TRUE(s.meters[0].enabled);
    EXPECT_FALSE(s.meters[1].enabled);
    EXPECT_TRUE(s.run.owned) << c.what;
  }
}

// Space starts a real recording, hence the X display. In the last case both keys go down in the
// same frame, so the outcome rests on which one the screen gives precedence, not on their order in
// the list.
TEST(SessionScreen, EscapeCancelsSpaceStartsAndEscapeWinsOverSpace) {
  testenv::Display display(320, 240);
  ASSERT_TRUE(display.ok());
  testenv::TempDir dir;
  struct Case {
    const char* what;
    std::vector<gui::testing::Key> keys;
    bool started;
  } cases[] = {
      {"Escape", {gui::testing::kEscape}, false},
      {"Space", {gui::testing::kSpace}, true},
      {"both", {gui::testing::kEscape, gui::testing::kSpace}, false},
  };
  for (const auto& c : cases) {
    Headless h(Lang::En, 320, 240);
    WindowAsk ask;
    // The countdown does not run out meanwhile, however slow the frames.
    base::ManualClock clock;
    SessionState s = start_session(
        request_into(dir / c.what), library_settings(dir.path()), ask, memory_card_texture,
        [](uint32_t m) { return still_of(m); }, clock);
    ASSERT_TRUE(std::holds_alternative<Countdown>(s.phase));
    const ImRect region({0, 0}, {320, 240});
    SessionAction action = SessionStay{};
    h.frame([&] { action = session_screen(s, region, h.icons(), dark_palette(), ask); });
    EXPECT_EQ(action, SessionAction(SessionStay{})) << c.what;
    // With no input coming, this request is what keeps the countdown's picture moving: a new frame
    // within 0.1 s.
    EXPECT_EQ(ask.repaint_within, std::optional(0.1f));
    bool home = false;
    gui::testing::press(h, c.keys, [&] {
      action = session_screen(s, region, h.icons(), dark_palette(), ask);
      // press draws two frames, keys down and keys up. SessionHome may come in the first and be
      // overwritten by the second, so it is remembered here.
      home = home || std::holds_alternative<SessionHome>(action);
    });
    EXPECT_EQ(s.run.thread.started(), c.started) << c.what;
    EXPECT_EQ(home, !c.started) << c.what;
    if (c.started) {
      EXPECT_TRUE(std::holds_alternative<Running>(s.phase));
      stop_session(s, true);
      const auto hang =
          std::chrono::steady_clock::now() + std::chrono::duration<double>(testenv::kHangSeconds);
      // Discarding finishes on the recorder's thread, and the answer comes from session_screen, so
      // the wait has to go on drawing. The time limit turns a hang into a failed expectation.
      while (std::holds_alternative<SessionStay>(action) && std::chrono::steady_clock::now() < hang) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        h.frame([&] { action = session_screen(s, region, h.icons(), dark_palette(), ask); });
      }
      EXPECT_EQ(action, SessionAction(SessionHome{})) << "discarded";
      EXPECT_FALSE(fs::exists(dir / c.what)) << "a discarded recording is deleted";
    } else {
      EXPECT_TRUE(s.run.discarded);
      EXPECT_FALSE(s.run.request) << "nothing will be recorded";
    }
  }
}

// The countdown ends by its clock alone: the recording starts on the first
// frame at or past the deadline, never before.
TEST(SessionScreen, TheCountdownStartsTheRecordingAtItsDeadline) {
  testenv::Display display(320, 240);
  ASSERT_TRUE(display.ok());
  testenv::TempDir dir;
  Headless h(Lang::En, 320, 240);
  WindowAsk ask;
  base::ManualClock clock;
  Settings settings = library_settings(dir.path());
  settings.countdown_secs = 3;
  SessionState s = start_session(
      request_into(dir / "rec.tavlio"), settings, ask, memory_card_texture,
      [](uint32_t m) { return still_of(m); }, clock);
  ASSERT_TRUE(std::holds_alternative<Countdown>(s.phase));
  const ImRect region({0, 0}, {320, 240});
  SessionAction action = SessionStay{};
  auto frame = [&] { h.frame([&] { action = session_screen(s, region, h.icons(), dark_palette(), ask); }); };
  // The steps add up to 0, 1500 and 2999 ms of a 3000 ms countdown, so the last round stands 1 ms
  // short; the advance after the loop lands exactly on the deadline.
  for (auto step :
       {std::chrono::milliseconds(0), std::chrono::milliseconds(1500), std::chrono::milliseconds(1499)}) {
    clock.advance(step);
    frame();
    EXPECT_TRUE(std::holds_alternative<Countdown>(s.phase)) << "1 ms before the deadline";
    EXPECT_FALSE(s.run.thread.started());
  }
  clock.advance(std::chrono::milliseconds(1));
  frame();
  EXPECT_TRUE(std::holds_alternative<Running>(s.phase));
  EXPECT_TRUE(s.run.thread.started());
  stop_session(s, true);
  const auto hang = std::chrono::steady_clock::now() + std::chrono::duration<double>(testenv::kHangSeconds);
  while (std::holds_alternative<SessionStay>(action) && std::chrono::steady_clock::now() < hang) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    frame();
  }
  EXPECT_EQ(action, SessionAction(SessionHome{})) << "discarded";
}

TEST(SessionScreen, HotkeyDuringTheCountdownRecordsNothing) {
  testenv::TempDir dir;
  Headless h(Lang::En, 320, 240);
  WindowAsk ask;
  SessionState s = start_session(request_into(dir / "rec.tavlio"), library_settings(dir.path()), ask,
                                 memory_card_texture, [](uint32_t m) { return still_of(m); });
  // False asks to keep the recording, yet none has begun, so the next frame goes home with no
  // thread started and no folder made.
  stop_session(s, false); // what the frame loop does on the hotkey
  SessionAction action = SessionStay{};
  h.frame([&] { action = session_screen(s, {{0, 0}, {320, 240}}, h.icons(), dark_palette(), ask); });
  EXPECT_EQ(action, SessionAction(SessionHome{}));
  EXPECT_FALSE(s.run.thread.started());
  EXPECT_FALSE(fs::exists(dir / "rec.tavlio"));
}

TEST(SessionScreen, AnUnwritableFolderEndsInTheFailureLayoutKeepingNothing) {
  testenv::Display display(320, 240);
  ASSERT_TRUE(display.ok());
  testenv::TempDir dir;
  // A file where a parent folder should be: the recorder cannot make it.
  std::ofstream(dir / "blocked") << "x";
  Headless h(Lang::En, 320, 240);
  WindowAsk ask;
  Settings settings = library_settings(dir.path());
  // Without a countdown the recorder is reached at once, and no still or texture function needs to
  // be passed.
  settings.countdown = false;
  SessionState s = start_session(request_into(dir / "blocked" / "rec.tavlio"), settings, ask);
  SessionAction action = SessionStay{};
  // The failure arrives from the recorder's thread. A thousand rounds of 10 ms give it at least 10
  // s before the assertion below fails.
  for (int i = 0; i < 1000 && !std::holds_alternative<Ended>(s.phase); ++i) {
    h.frame([&] { action = session_screen(s, {{0, 0}, {320, 44}}, h.icons(), dark_palette(), ask); });
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Has to stop the test here, as std::get on another phase would throw.
  ASSERT_TRUE(std::holds_alternative<Ended>(s.phase));
  const Ended& ended = std::get<Ended>(s.phase);
  EXPECT_FALSE(ended.saved);
  EXPECT_FALSE(ended.message.empty());
  EXPECT_EQ(ended.message.find('\n'), std::string::npos) << "one line: " << ended.message;
  EXPECT_EQ(failure_texts(ended).detail, failure_detail(ended.message));
  EXPECT_TRUE(fs::is_regular_file(dir / "blocked")) << "nothing else was touched";
  EXPECT_EQ(action, SessionAction(SessionStay{})) << "the bar shows the failure until closed";
}
