// The windowed program driven by test scripts on a private display: the
// steps' echoes and messages, screenshots, the theme on screen, the
// settings written at start and exit, and what it does without a display.
#include "codec.h"
#include "fileio.h"
#include "gui/kit/style.h"
#include "json.h"
#include "testenv.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using testing::ElementsAreArray;

struct ScriptCase {
  std::string script;
  std::vector<std::string> lines; // every "qa: " line, in order
};

TEST(QaScript, EchoesEachStepWithItsMessagesAndCloses) {
  testenv::QaEnv env;
  ASSERT_TRUE(env.ok());
  const fs::path missing = env.work() / "no-such-script.txt";
  const ScriptCase cases[] = {
      // Empty: the window closes once the steps would start.
      {"", {}},
      {"@" + missing.string(),
       {"qa: cannot read " + missing.string() + ": No such file or directory (os error 2)", "qa: quit"}},
      // A "#" line goes whole, with the ";" pieces after it.
      {"# shot:never.png; quit\nwait:2 ;; bogus:1\nkey:cmd+shift+Nope",
       {"qa: wait:2", "qa: bogus:1", "qa: unknown command bogus:1", "qa: key:cmd+shift+Nope",
        "qa: unknown key Nope"}},
      {"key:cmd+shift+Z; keys:héllo; move:3,4; scroll:5,5,2; rclick:1,1; dblclick:2,2; drag:0,0,80,40",
       {"qa: key:cmd+shift+Z", "qa: keys:héllo", "qa: move:3,4", "qa: scroll:5,5,2", "qa: rclick:1,1",
        "qa: dblclick:2,2", "qa: drag:0,0,80,40"}},
      // Screens that are not part of this build say so and the script goes on.
      // A folder that does not open leaves the home screen with its notice.
      {"export; open:/x.tavlio; quit; shot:never.png",
       {"qa: export", "qa: export needs an open recording", "qa: open:/x.tavlio", "qa: quit"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    const testenv::QaRun run = env.run(c.script);
    EXPECT_FALSE(run.timed_out);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_THAT(run.lines, ElementsAreArray(c.lines)) << run.err;
  }
  EXPECT_FALSE(fs::exists(env.work() / "never.png"));
}

// The colour at one pixel of a picture file.
std::array<int, 4> pixel(const fs::path& file, uint32_t x, uint32_t y) {
  auto image = brennik_core::read_image_file(file);
  if (!image || x >= image->width || y >= image->height) return {-1, -1, -1, -1};
  const uint8_t* p = &image->rgba[(size_t(y) * image->width + x) * 4];
  return {p[0], p[1], p[2], p[3]};
}

std::array<int, 4> opaque(tavlio::gui::Rgba c) { return {c.r, c.g, c.b, 255}; }

TEST(QaScript, ShotsShowTheWindowInTheChosenTheme) {
  testenv::QaEnv env;
  ASSERT_TRUE(env.ok());
  // The click takes two frames, the wait 30, then the shot's folder is made.
  const testenv::QaRun run = env.run(
      "click:100,200; wait:30; shot:out/a.png; theme:dark; shot:dark.png; theme:system; shot:light.jpg");
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_THAT(run.lines, ElementsAreArray(std::vector<std::string>{
                             "qa: click:100,200", "qa: wait:30", "qa: shot:out/a.png", "qa: shot out/a.png",
                             "qa: theme:dark", "qa: shot:dark.png", "qa: shot dark.png", "qa: theme:system",
                             "qa: shot:light.jpg", "qa: shot light.jpg"}));
  ASSERT_EQ(run.shots.size(), 3u);
  auto first = brennik_core::read_image_file(run.shots[0]);
  ASSERT_TRUE(first) << first.error().line();
  EXPECT_EQ(first->width, 1280u);
  EXPECT_EQ(first->height, 800u);
  // The desktop says nothing of its scheme here, so the start is light;
  // "system" is not "dark", so it gives the light theme again.
  const auto light = opaque(tavlio::gui::light_palette().page_fill);
  const auto dark = opaque(tavlio::gui::dark_palette().page_fill);
  EXPECT_EQ(pixel(run.shots[0], 1200, 700), light);
  EXPECT_EQ(pixel(run.shots[1], 1200, 700), dark);
  // JPEG: close, not exact.
  const auto jpeg = pixel(run.shots[2], 1200, 700);
  for (int c = 0; c < 3; ++c)
    EXPECT_NEAR(jpeg[size_t(c)], light[size_t(c)], 3);
  // The theme the script left is saved at exit.
  auto saved = base::read_file(env.config_dir() / "settings.json");
  ASSERT_TRUE(saved);
  EXPECT_NE(saved->find("\"theme\": \"Light\""), std::string::npos) << *saved;
}

TEST(QaScript, AFailedShotIsReportedAndTheScriptGoesOn) {
  testenv::QaEnv env;
  ASSERT_TRUE(env.ok());
  fs::create_directories(env.work() / "taken.png"); // a folder where the file should go
  const testenv::QaRun run = env.run("shot:picture.gif; shot:taken.png; wait:1");
  ASSERT_EQ(run.status, 0) << run.err;
  ASSERT_EQ(run.lines.size(), 5u) << run.err;
  EXPECT_EQ(run.lines[1], "qa: screenshot failed: the image format of \"picture.gif\" is not known");
  EXPECT_THAT(run.lines[3], testing::StartsWith("qa: screenshot failed: "));
  EXPECT_EQ(run.lines[4], "qa: wait:1");
}

std::string settings_text(const testenv::QaEnv& env) {
  return base::read_file(env.config_dir() / "settings.json").value_or("");
}

TEST(QaStart, SettingsAreWrittenBackAndTheUpdateStateFollowsTheRules) {
  struct Case {
    std::string name;
    std::optional<std::string> stored; // settings.json before the start
    std::optional<std::string> qa_latest;
    std::string seen, latest; // JSON values after the run
  };
  const std::string old = R"({"theme": "Dark", "update": {"seen": "1.0.9", "checked": 5, "latest": null}})";
  const Case cases[] = {
      // A script without TAVLIO_QA_LATEST leaves the update state as read.
      {"fresh", std::nullopt, std::nullopt, "null", "null"},
      {"damaged", std::string("{\"theme\": "), std::nullopt, "null", "null"},
      {"script", old, std::nullopt, "\"1.0.9\"", "null"},
      // With it the start is a normal one: seen becomes this version and the
      // day-old check runs, answered by the variable.
      {"latest", old, "9.9.9", "\"1.1.0\"", "\"9.9.9\""},
      {"unreadable latest", old, "abc", "\"1.1.0\"", "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    testenv::QaEnv env;
    ASSERT_TRUE(env.ok());
    if (c.stored) {
      ASSERT_TRUE(base::write_file(env.config_dir() / "settings.json", *c.stored));
    }
    if (c.qa_latest) env.env["TAVLIO_QA_LATEST"] = *c.qa_latest;
    // The answer arrives within a few frames; the idle wait lets it in.
    const testenv::QaRun run = env.run("idle");
    ASSERT_EQ(run.status, 0) << run.err;
    auto parsed = base::json::parse(settings_text(env));
    ASSERT_TRUE(parsed) << settings_text(env);
    const std::string text = settings_text(env);
    EXPECT_NE(text.find("\"seen\": " + c.seen), std::string::npos) << text;
    EXPECT_NE(text.find("\"latest\": " + c.latest), std::string::npos) << text;
    // Damaged or missing: the defaults, written back whole.
    if (!c.stored || c.name == "damaged") {
      EXPECT_NE(text.find("\"theme\": \"System\""), std::string::npos);
    }
    if (c.name == "latest") {
      EXPECT_EQ(text.find("\"checked\": 5,"), std::string::npos) << text;
    }
  }
}

TEST(QaStart, AConfigurationFolderThatCannotBeWrittenDoesNotStopTheWindow) {
  testenv::QaEnv env;
  ASSERT_TRUE(env.ok());
  const fs::path blocker = env.work() / "not-a-folder";
  ASSERT_TRUE(base::write_file(blocker, "x"));
  env.env["TAVLIO_CONFIG_DIR"] = (blocker / "Tavlio").string();
  const testenv::QaRun run = env.run("theme:dark; shot:dark.png");
  EXPECT_EQ(run.status, 0) << run.err;
  EXPECT_TRUE(run.said("qa: shot dark.png")) << run.err;
  EXPECT_FALSE(fs::exists(blocker / "Tavlio"));
}

TEST(QaStart, WithoutADisplayTheWindowedProgramFailsAtOnce) {
  testenv::TempDir dir;
  testenv::ProcessOptions options;
  options.timeout_seconds = 30;
  options.env = {{"TAVLIO_CONFIG_DIR", (dir / "config").string()},
                 {"TAVLIO_LIBRARY", (dir / "lib").string()}};
  options.env["DISPLAY"] = std::nullopt;
  auto none = testenv::run({testenv::program("tavlio").string(), "--qa", "quit"}, options);
  EXPECT_EQ(none.status, 1);
  EXPECT_EQ(none.err, "Error: cannot open the window: no X display (DISPLAY is not set)\n");
  // A display nobody answers on.
  options.env["DISPLAY"] = ":29999";
  auto gone = testenv::run({testenv::program("tavlio").string(), "--qa", "quit"}, options);
  EXPECT_EQ(gone.status, 1);
  EXPECT_THAT(gone.err, testing::HasSubstr("Error: cannot open the window: "));
  EXPECT_THAT(gone.err, testing::Not(testing::HasSubstr("[testenv: killed after timeout]")));
}

TEST(QaStart, WithoutAnOpenGLDriverTheWindowedProgramSaysSo) {
  testenv::QaEnv env;
  ASSERT_TRUE(env.ok());
  // No EGL vendor for the GL dispatcher to load.
  env.env["__EGL_VENDOR_LIBRARY_FILENAMES"] = (env.work() / "none.json").string();
  const testenv::QaRun run = env.run("quit");
  EXPECT_FALSE(run.timed_out);
  EXPECT_EQ(run.status, 1);
  EXPECT_THAT(run.err, testing::HasSubstr("Error: cannot create the OpenGL 3.3 window: EGL: "));
  EXPECT_TRUE(run.lines.empty());
}

} // namespace
