// The windowed program while a task of it never ends, and when a thread it
// asks for cannot start. A preloaded stand-in makes an open of one file never
// return (as on a file system that stopped answering), every thread start
// fail, or a large allocation of the loading thread: the window goes on
// answering, Cancel gives the wait up at once, the home screen lists the
// other recordings, and a signal or the close ends the program with what is
// the user's saved.
#include "fileio.h"
#include "record/synth.h"
#include "testenv.h"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>

namespace tavlio::gui {
namespace {

namespace fs = std::filesystem;

struct StuckTasks : ::testing::Test {
  static void SetUpTestSuite() {
    made = std::make_unique<testenv::TempDir>();
    ASSERT_TRUE(write_synth_recording(made->path() / "demo.tavlio", 2.0));
  }
  static void TearDownTestSuite() { made.reset(); }
  static fs::path copy_as(const fs::path& library, const std::string& name) {
    fs::copy(made->path() / "demo.tavlio", library / name, fs::copy_options::recursive);
    return library / name;
  }
  // The program with the stand-in loaded ahead of everything.
  static void preload(testenv::QaEnv& env) {
    env.env["LD_PRELOAD"] = (testenv::binary_dir() / "libtavlio_stuck_calls.so").string();
    const char* asan = std::getenv("ASAN_OPTIONS");
    env.env["ASAN_OPTIONS"] = std::string(asan ? asan : "") + ":verify_asan_link_order=0";
  }
  static inline std::unique_ptr<testenv::TempDir> made;
};

constexpr const char* kAbandoned = "ending it with its threads still running";

TEST_F(StuckTasks, SigtermEndsTheProgramWhileARecordingsLoadNeverReturns) {
  testenv::QaEnv env;
  ASSERT_TRUE(env.ok());
  const fs::path stuck = copy_as(env.library_dir(), "Stuck.tavlio");
  preload(env);
  env.env["TAVLIO_STUCK_OPEN"] = "Stuck.tavlio/events.jsonl";

  // The editor opening the folder named on the command line, and the home
  // screen under it, whose card of that folder cannot get its picture.
  testenv::QaProcess app =
      env.start("until:drew-while-opening; shot:loading.png; wait:1000000", {stuck.string()});
  ASSERT_TRUE(app.wait_for_output("qa: shot ")) << app.err_so_far();
  fs::remove(env.config_dir() / "settings.json");
  app.signal(SIGTERM);
  const testenv::QaRun run = app.wait(60);
  EXPECT_FALSE(run.timed_out) << "SIGTERM did not end the program";
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_NE(run.err.find(kAbandoned), std::string::npos) << run.err;
  EXPECT_NE(run.err.find("editor-open"), std::string::npos) << run.err;
  // The settings were saved before the threads were given up on.
  EXPECT_TRUE(fs::exists(env.config_dir() / "settings.json"));
}

TEST_F(StuckTasks, CancelReturnsAtOnceTheHomeListsTheRestAndQuitEnds) {
  testenv::QaEnv env;
  ASSERT_TRUE(env.ok());
  copy_as(env.library_dir(), "One.tavlio");
  copy_as(env.library_dir(), "Two.tavlio");
  // Its document cannot be read at all: it is not listed while it hangs.
  copy_as(env.library_dir(), "Unlisted.tavlio");
  // Listed, but its load and its picture hang.
  const fs::path slow = copy_as(env.library_dir(), "Slow.tavlio");
  preload(env);
  env.env["TAVLIO_STUCK_OPEN"] = "Unlisted.tavlio/meta.json|Slow.tavlio/events.jsonl";

  const testenv::QaRun run =
      env.run("until:cards=3,120; until:home,120; shot:home.png; open:" + slow.string() +
                  "; until:drew-while-opening; key:Escape; until:home,120; shot:cancelled.png; quit",
              {}, 120);
  EXPECT_FALSE(run.timed_out) << "quit did not end the program";
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(run.said("qa: still not cards=3; continuing")) << run.err;
  EXPECT_FALSE(run.said("qa: still not home; continuing")) << run.err;
  EXPECT_EQ(run.shots.size(), 2u) << run.err;
  EXPECT_NE(run.err.find(kAbandoned), std::string::npos) << run.err;
}

TEST_F(StuckTasks, AThreadThatCannotStartIsAnErrorOnTheScreenThatAskedForIt) {
  testenv::QaEnv env;
  ASSERT_TRUE(env.ok());
  const fs::path folder = copy_as(env.library_dir(), "Demo.tavlio");
  preload(env);
  // From the first picture on, no thread can be started.
  env.env["TAVLIO_NO_THREADS_AFTER"] = (env.work() / "before.png").string();

  const testenv::QaRun run =
      env.run("until:home,120; shot:before.png; open:" + folder.string() + "; wait:30; shot:after.png; quit",
              {}, 120);
  EXPECT_FALSE(run.timed_out) << run.err;
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(run.shots.size(), 2u) << run.err;
  EXPECT_NE(run.err.find("open recording thread could not start: Resource temporarily unavailable"),
            std::string::npos)
      << run.err;
}

TEST_F(StuckTasks, MemoryThatRunsOutWhileARecordingLoadsIsAnErrorOnTheHomeScreen) {
  testenv::QaEnv env;
  ASSERT_TRUE(env.ok());
  const fs::path folder = copy_as(env.library_dir(), "Demo.tavlio");
  // An event log of 2 MiB, read whole on the loading thread, where no
  // allocation above 1 MiB succeeds.
  ASSERT_TRUE(base::write_file(folder / "events.jsonl", R"({"e":"shortcut","t":100000,"keys":"Ctrl+)" +
                                                            std::string(2 << 20, 'K') + "\"}\n"));
  preload(env);
  env.env["TAVLIO_FAIL_NEW_ON"] = "editor-open:1048576";

  const testenv::QaRun run = env.run(
      "until:home,120; open:" + folder.string() + "; wait:30; until:home,120; shot:after.png; quit", {}, 120);
  EXPECT_FALSE(run.timed_out) << run.err;
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_FALSE(run.said("qa: still not home; continuing")) << run.err;
  EXPECT_NE(run.err.find("open " + folder.string() + ": not enough memory"), std::string::npos) << run.err;
}

} // namespace
} // namespace tavlio::gui
