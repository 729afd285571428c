// The running window as other X clients see it (its class, title, icon,
// size limits), the global hotkey pressed from outside, SIGTERM, the
// automatic update check through curl, and revealing a folder.
#include "fileio.h"
#include "record/synth.h"
#include "testenv.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <string>
#include <thread>

namespace {

namespace fs = std::filesystem;
using testing::HasSubstr;

// The script's long wait keeps the program open while other clients look at it. Its echo in the
// output is what the test waits for before it searches for the window, so a slow start is not
// taken for a missing window.
TEST(WindowState, OtherClientsSeeTheTavlioWindowAndSigtermClosesItLikeItsButton) {
  testenv::QaEnv env;
  ASSERT_TRUE(env.ok());
  // Written before the start, so that the program has this theme loaded when the file is removed
  // below. The theme found at the end can then only come from what the program kept in memory.
  ASSERT_TRUE(base::write_file(env.config_dir() / "settings.json", R"({"theme": "Dark"})"));
  testenv::QaProcess app = env.start("wait:100000");
  ASSERT_TRUE(app.wait_for_output("qa: wait:100000")) << app.err_so_far();
  const uint64_t window = testenv::find_window_by_class("tavlio");
  ASSERT_NE(window, 0u);

  // One xprop dump serves the text properties and the size hint. The icon is asked for apart, with
  // "-len 16", because its pixels would otherwise make up most of the answer.
  const std::string props = testenv::xprop(window);
  // The desktop entry's file name is the class that ties the two together.
  EXPECT_THAT(props, HasSubstr("WM_CLASS(STRING) = \"tavlio\", \"tavlio\""));
  EXPECT_THAT(props, HasSubstr("_NET_WM_NAME(UTF8_STRING) = \"Tavlio\""));
  EXPECT_THAT(props, HasSubstr("program specified minimum size: 120 by 44"));
  // The drawn icon: 256 x 256, then its pixels.
  EXPECT_THAT(testenv::xprop(window, {"-len", "16", "-f", "_NET_WM_ICON", "32c", "_NET_WM_ICON"}),
              HasSubstr("_NET_WM_ICON(CARDINAL) = 256, 256"));
  // The hint above names only the smallest size allowed. The size the window has on the screen
  // comes from xwininfo.
  const std::string info = testenv::xwininfo(window);
  EXPECT_THAT(info, HasSubstr("Width: 1280"));
  EXPECT_THAT(info, HasSubstr("Height: 800"));

  // A change since the start is saved by the exit path: the script's theme
  // is not applied, so the stored one comes back unchanged but rewritten.
  fs::remove(env.config_dir() / "settings.json");
  app.signal(SIGTERM);
  const testenv::QaRun run = app.wait();
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.status, 0) << run.err;
  // Read after wait() has seen the program end, so the check cannot run ahead of the save.
  auto saved = base::read_file(env.config_dir() / "settings.json");
  ASSERT_TRUE(saved) << "settings.json was not saved at the exit";
  EXPECT_THAT(*saved, HasSubstr("\"theme\": \"Dark\""));
}

// Every signal that ends a program from outside (kill, Ctrl+C, a closed
// terminal, Ctrl+\ ) takes the window's exit path: the edit and the
// settings are saved and the program ends with status 0.
TEST(WindowState, EveryEndingSignalSavesTheEditAndTheSettings) {
  // The recording is made once and copied into each round's own library, so the edit.json that one
  // signal leaves behind is not found by the next round.
  testenv::TempDir made;
  ASSERT_TRUE(tavlio::write_synth_recording(made / "demo.tavlio", 3.0));
  for (int signal_number : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) {
    SCOPED_TRACE(strsignal(signal_number));
    testenv::QaEnv env;
    ASSERT_TRUE(env.ok());
    const fs::path folder = env.library_dir() / "demo.tavlio";
    fs::copy(made / "demo.tavlio", folder, fs::copy_options::recursive);
    ASSERT_TRUE(base::write_file(env.config_dir() / "settings.json", R"({"theme": "Dark"})"));
    // A split at 1 s: a change of the edit.
    testenv::QaProcess app = env.start("wait:30; seek:1.0; wait:5; key:S; wait:100000", {folder.string()});
    // This text matches the script's last step, not the shorter waits before it, so the seek and
    // the S key have had their turn when the signal goes out.
    ASSERT_TRUE(app.wait_for_output("qa: wait:100000")) << app.err_so_far();
    // With the old file gone, a settings.json found afterwards must have been written after this
    // point.
    fs::remove(env.config_dir() / "settings.json");
    app.signal(signal_number);
    const testenv::QaRun run = app.wait(60);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 0) << run.err;
    auto settings = base::read_file(env.config_dir() / "settings.json");
    ASSERT_TRUE(settings) << "settings.json was not saved at the exit\n" << run.err;
    EXPECT_THAT(*settings, HasSubstr("\"theme\": \"Dark\""));
    auto edit = base::read_file(folder / "edit.json");
    ASSERT_TRUE(edit) << "edit.json was not saved\n" << run.err;
    // Both checks are needed. The first is also met by an empty list, as "splits": [] begins with
    // the same characters, and the second rules that list out.
    EXPECT_THAT(*edit, HasSubstr("\"splits\": ["));
    EXPECT_THAT(*edit, testing::Not(HasSubstr("\"splits\": []")));
  }
}

TEST(WindowState, CtrlShiftRFromAnotherProgramReachesTheLoopOncePerPress) {
  testenv::QaEnv env;
  ASSERT_TRUE(env.ok());
  // The press shows only as a debug line in the log. The level goes into the environment before
  // the start, since a running process does not see later changes.
  env.env["SPDLOG_LEVEL"] = "tavlio::gui=debug";
  testenv::QaProcess app = env.start("wait:100000");
  ASSERT_TRUE(app.wait_for_output("qa: wait:100000")) << app.err_so_far();
  // Typed through XTEST, as a keyboard would.
  auto pressed = testenv::run({"xdotool", "key", "ctrl+shift+r"});
  ASSERT_EQ(pressed.status, 0) << pressed.err;
  // Waits for the first report before ending the program, as a signal sent right after the key
  // press could overtake it.
  EXPECT_TRUE(app.wait_for_output("global hotkey pressed")) << app.err_so_far();
  app.signal(SIGTERM);
  const testenv::QaRun run = app.wait();
  // Counted over the whole output once the program has ended, so a second report that came late is
  // counted too.
  size_t presses = 0;
  for (size_t at = run.err.find("global hotkey pressed"); at != std::string::npos;
       at = run.err.find("global hotkey pressed", at + 1))
    ++presses;
  EXPECT_EQ(presses, 1u) << run.err;
}

TEST(WindowState, WithTheHotkeySwitchedOffNoKeyIsGrabbed) {
  testenv::QaEnv env;
  ASSERT_TRUE(env.ok());
  ASSERT_TRUE(base::write_file(env.config_dir() / "settings.json", R"({"hotkey": false})"));
  // The debug level matters here as well: without it the log line would be missing whether or not
  // the hotkey fired, and the last check would prove nothing.
  env.env["SPDLOG_LEVEL"] = "tavlio::gui=debug";
  testenv::QaProcess app = env.start("wait:100000");
  ASSERT_TRUE(app.wait_for_output("qa: wait:100000")) << app.err_so_far();
  // Another client can take the combination: nobody holds it.
  auto grab = testenv::run({"xdotool", "key", "ctrl+shift+r"});
  ASSERT_EQ(grab.status, 0);
  // A line that must not appear cannot be waited for, so a press gets a fixed time to arrive and
  // be logged.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  app.signal(SIGTERM);
  const testenv::QaRun run = app.wait();
  EXPECT_THAT(run.err, testing::Not(HasSubstr("global hotkey pressed")));
}

TEST(WindowState, TheDailyCheckAsksCurlAndKeepsItsAnswer) {
  testenv::QaEnv env;
  ASSERT_TRUE(env.ok());
  testenv::write_fake_program(env.bin(), "curl", R"(printf '{"version": "1.4.2", "notes": "x"}\n')");
  // "latest" starts as null, so "1.4.2" can only come from the answer. The old "checked" value is
  // looked for again at the end, to show that it was replaced.
  ASSERT_TRUE(base::write_file(env.config_dir() / "settings.json",
                               R"({"update": {"seen": "1.1.0", "checked": 86401, "latest": null}})"));
  // No script: a script would skip the check.
  testenv::QaProcess app = env.start_args({});
  const fs::path settings = env.config_dir() / "settings.json";
  bool answered = false;
  // Looks up to 200 times at 50 ms, ten seconds in all, and stops at the first hit. A file that
  // cannot be read counts as no answer yet.
  for (int i = 0; i < 200 && !answered; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    answered = base::read_file(settings).value_or("").find("\"latest\": \"1.4.2\"") != std::string::npos;
  }
  EXPECT_TRUE(answered) << base::read_file(settings).value_or("") << app.err_so_far();
  const auto calls = testenv::fake_program_calls(env.bin(), "curl");
  // The sizes are asserted, not expected, because the lines below index into the lists.
  ASSERT_EQ(calls.size(), 1u);
  ASSERT_EQ(calls[0].size(), 4u);
  EXPECT_EQ(calls[0][0], "-fsSL");
  EXPECT_EQ(calls[0][1], "--max-time");
  EXPECT_EQ(calls[0][2], "15");
  EXPECT_EQ(calls[0][3], "https://tavlio.app/tavlio/download/Tavlio-latest.json");
  app.signal(SIGTERM);
  const testenv::QaRun run = app.wait();
  EXPECT_EQ(run.status, 0) << run.err;
  // The time of the answer replaced the old one.
  EXPECT_EQ(base::read_file(settings).value_or("").find("\"checked\": 86401"), std::string::npos);
}

TEST(WindowState, AFailingCurlLeavesTheStateForTheNextStart) {
  testenv::QaEnv env;
  ASSERT_TRUE(env.ok());
  // 22 is the status curl ends with on an HTTP error under -f, the flag the program passes.
  // Nothing is printed, so there is no answer to read.
  testenv::write_fake_program(env.bin(), "curl", "exit 22");
  const std::string stored = R"({"update": {"seen": "1.1.0", "checked": 3, "latest": "1.0.0"}})";
  ASSERT_TRUE(base::write_file(env.config_dir() / "settings.json", stored));
  testenv::QaProcess app = env.start_args({});
  for (int i = 0; i < 200 && testenv::fake_program_calls(env.bin(), "curl").empty(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_EQ(testenv::fake_program_calls(env.bin(), "curl").size(), 1u);
  // The recorded call shows only that curl was started. The program still has to notice its end,
  // and stopping it sooner would leave the failure unhandled and untested.
  std::this_thread::sleep_for(std::chrono::milliseconds(700)); // a poll of the loop
  app.signal(SIGTERM);
  const testenv::QaRun run = app.wait();
  EXPECT_EQ(run.status, 0) << run.err;
  const std::string text = base::read_file(env.config_dir() / "settings.json").value_or("");
  // The comma belongs to the match: without it a new time that begins with 3 would pass as well.
  EXPECT_THAT(text, HasSubstr("\"checked\": 3,"));
  EXPECT_THAT(text, HasSubstr("\"latest\": \"1.0.0\""));
}

TEST(WindowState, RevealOpensAFolderWithTheDesktopsOpener) {
  testenv::QaEnv env;
  ASSERT_TRUE(env.ok());
  testenv::write_fake_program(env.bin(), "xdg-open");
  const fs::path folder = env.library_dir() / "Demo.tavlio";
  fs::create_directories(folder);
  const testenv::QaRun run = env.run("reveal:" + folder.string() + "; wait:30");
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<std::vector<std::string>> calls;
  // The opener may write its record after the program itself has ended, so the calls are polled
  // for up to five seconds.
  for (int i = 0; i < 100 && calls.empty(); ++i) {
    calls = testenv::fake_program_calls(env.bin(), "xdg-open");
    if (calls.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  ASSERT_EQ(calls.size(), 1u);
  // Compares the whole argument list, so an extra option or a path split in two would fail.
  EXPECT_EQ(calls[0], std::vector<std::string>{folder.string()});
}

} // namespace

namespace {

TEST(WindowState, RevealOfAFileAsksTheFileManagerThenOpensItsFolder) {
  testenv::QaEnv env;
  ASSERT_TRUE(env.ok());
  testenv::write_fake_program(env.bin(), "xdg-open");
  const fs::path file = env.library_dir() / "Demo.mp4";
  ASSERT_TRUE(base::write_file(file, "video"));
  const fs::path log = env.work() / "bus.txt";
  // The monitor prints only messages sent while it is connected, so it has to run before the
  // program asks. The filter keeps other traffic of the session bus out of the log.
  testenv::Background monitor({"dbus-monitor", "--session", "interface='org.freedesktop.FileManager1'"}, log);
  std::this_thread::sleep_for(std::chrono::milliseconds(300)); // the monitor is listening
  const testenv::QaRun run = env.run("reveal:" + file.string() + "; wait:30");
  ASSERT_EQ(run.status, 0) << run.err;
  std::vector<std::vector<std::string>> calls;
  for (int i = 0; i < 100 && calls.empty(); ++i) {
    calls = testenv::fake_program_calls(env.bin(), "xdg-open");
    if (calls.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  // Stopped before its log is read, so that nothing is still being added to the file.
  monitor.stop();
  const std::string seen = base::read_file(log).value_or("");
  // These two show that the file manager was asked first, with the file itself as a URI. The
  // opener's call below gets the folder, as a plain path.
  EXPECT_THAT(seen, HasSubstr("member=ShowItems"));
  EXPECT_THAT(seen, HasSubstr("file://" + file.string()));
  // Nobody on this bus shows files: the folder opens instead.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0], std::vector<std::string>{env.library_dir().string()});
}

} // namespace
