// The window keeps drawing while what it waits for runs elsewhere: the
// home lists with the sound server stopped, and a long recording's events
// being read. The states waited for hold once a frame has been drawn while
// the work was under way, which a wait back on the frame thread never
// gives.
#include "fileio.h"
#include "model/events.h"
#include "model/meta.h"
#include "record/synth.h"
#include "testenv.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

namespace tavlio::gui {
namespace {

namespace fs = std::filesystem;

TEST(WindowWaits, ReturningHomeDrawsWhileTheSoundServerIsStopped) {
  testenv::Sound sound; // before the display: the program inherits its server
  ASSERT_TRUE(sound.ok());
  testenv::QaEnv env;
  ASSERT_TRUE(env.ok());
  const fs::path folder = env.library_dir() / "demo.tavlio";
  ASSERT_TRUE(write_synth_recording(folder, 2.0));

  // Stopped from the start: every listing of the microphones waits for it.
  sound.freeze();
  testenv::QaProcess program =
      env.start("until:editor; home; until:drew-while-listing; wait:1; until:home; quit", {folder.string()});
  const bool drew = program.wait_for_output("qa: wait:1");
  sound.resume();
  const testenv::QaRun run = program.wait();
  ASSERT_TRUE(drew) << run.err;
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(run.said("qa: still not drew-while-listing; continuing")) << run.err;
  EXPECT_FALSE(run.said("qa: still not home; continuing")) << run.err;
}

TEST(WindowWaits, OpeningALongRecordingDrawsWhileItsEventsLoad) {
  testenv::QaEnv env;
  ASSERT_TRUE(env.ok());
  const fs::path folder = env.library_dir() / "long.tavlio";
  ASSERT_TRUE(write_synth_recording(folder, 2.0));
  // An hour of pointer moves, one every 2 ms: 1.8 million lines to read.
  constexpr int64_t hour = 3'600'000'000;
  auto meta = parse_meta(*base::read_regular_file(folder / "meta.json"));
  ASSERT_TRUE(meta);
  meta->duration_us = hour;
  std::vector<Event> events;
  events.reserve(size_t(hour / 2'000));
  for (int64_t t = 0; t < hour; t += 2'000)
    events.push_back(event::Move{t, int32_t(100 + (t / 2'000) % 1000), int32_t(100 + (t / 7'000) % 600)});
  ASSERT_TRUE(save_meta(folder, *meta));
  ASSERT_TRUE(save_events(folder, events));

  const testenv::QaRun run = env.run("until:home; open:" + folder.string() +
                                     "; until:drew-while-opening; until:editor; shot:opened.png");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(run.said("qa: still not drew-while-opening; continuing")) << run.err;
  EXPECT_FALSE(run.said("qa: still not editor; continuing")) << run.err;
  EXPECT_EQ(run.shots.size(), 1u) << run.err;
}

} // namespace
} // namespace tavlio::gui
