/*
 * Tests the scripts that drive the program without a user, from text to steps to input and
 * actions. A script is parsed from an argument or a file; then, frame by frame, take_frame_input()
 * hands over queued input and next_step() says whether to run a step, stay idle or close.
 * perform_step() queues input, sets a wait or returns an action for the caller to carry out, and
 * finish_shot() ends the wait for a picture. The progress is kept in QaScript, so the tests can
 * play the program's part by calling these in order, with no window.
 */
#include "gui/qa/qa.h"

#include "codec.h"
#include "fileio.h"
#include "testenv.h"

// Constants only: nothing of GLFW is linked or started.
#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <gtest/gtest.h>

#include <algorithm>

namespace {

using namespace tavlio::qa;

struct Said {
  std::vector<std::string> lines;
  QaSay hook() {
    // The hook keeps a pointer to this object, so a Said must stay in place and outlive the script
    // that reports to it.
    return [this](const std::string& line) { lines.push_back(line); };
  }
};

QaScript script_of(const char* text, Said& said) {
  return QaScript::from_argument(std::string_view(text), said.hook());
}

TEST(QaScript, StepsFromTheText) {
  struct Case {
    const char* text;
    std::vector<std::string> steps;
  } cases[] = {
      {"", {}},
      {"click:100,200; wait:30; shot:out/a.png", {"click:100,200", "wait:30", "shot:out/a.png"}},
      {"  home \n# settings; quit\n\n ;; theme:dark ;\r\n\tkeys: a b ", {"home", "theme:dark", "keys: a b"}},
      {"#only a comment", {}},
      {"a # not a comment; b", {"a # not a comment", "b"}},
  };
  // Steps end at a semicolon or a line end, lose the space around them and are dropped when empty.
  // A # at the start of a line drops the whole line, so the "quit" after "# settings;" does not
  // run; inside a step it is ordinary text.
  for (const auto& c : cases) {
    Said said;
    auto script = script_of(c.text, said);
    ASSERT_TRUE(script.active()) << c.text;
    EXPECT_EQ(*script.steps, c.steps) << c.text;
    EXPECT_TRUE(said.lines.empty());
  }
  // No argument means no script, unlike an empty text, which gives an active script without steps.
  EXPECT_FALSE(QaScript::from_argument(std::nullopt).active());
}

TEST(QaScript, StepsFromAFile) {
  testenv::TempDir dir;
  ASSERT_TRUE(base::write_file(dir / "s.qa", "# start\nhome\nlang:ko; wait:3\n"));
  // The two bytes after the line end are not valid UTF-8, so this file exists but still has to be
  // refused.
  ASSERT_TRUE(base::write_file(dir / "bad.qa", std::string("home\n\xff\xfe")));
  Said said;
  auto script = QaScript::from_argument("@" + (dir / "s.qa").string(), said.hook());
  EXPECT_EQ(*script.steps, (std::vector<std::string>{"home", "lang:ko", "wait:3"}));

  for (const auto& name : {(dir / "missing.qa").string(), (dir / "bad.qa").string()}) {
    Said failed;
    auto quit = QaScript::from_argument("@" + name, failed.hook());
    // A script that cannot be read becomes a single quit step, so the run ends instead of sitting
    // open with nothing to do. The reason is said once.
    EXPECT_EQ(*quit.steps, std::vector<std::string>{"quit"});
    ASSERT_EQ(failed.lines.size(), 1u);
    EXPECT_TRUE(failed.lines[0].starts_with("qa: cannot read " + name + ": ")) << failed.lines[0];
  }
  Said missing;
  QaScript::from_argument("@" + (dir / "missing.qa").string(), missing.hook());
  EXPECT_EQ(missing.lines[0],
            "qa: cannot read " + (dir / "missing.qa").string() + ": No such file or directory (os error 2)");
}

TEST(QaKeys, NamesAreGlfwKeys) {
  struct Case {
    const char* name;
    std::optional<int> code;
  } cases[] = {
      {"A", GLFW_KEY_A},
      {"z", GLFW_KEY_Z},
      {"Z", GLFW_KEY_Z},
      {"0", GLFW_KEY_0},
      {"Num7", GLFW_KEY_7},
      {"Enter", GLFW_KEY_ENTER},
      {"Escape", GLFW_KEY_ESCAPE},
      {"Tab", GLFW_KEY_TAB},
      {"Space", GLFW_KEY_SPACE},
      {"Backspace", GLFW_KEY_BACKSPACE},
      {"Delete", GLFW_KEY_DELETE},
      {"Insert", GLFW_KEY_INSERT},
      {"Home", GLFW_KEY_HOME},
      {"End", GLFW_KEY_END},
      {"PageUp", GLFW_KEY_PAGE_UP},
      {"PageDown", GLFW_KEY_PAGE_DOWN},
      {"ArrowLeft", GLFW_KEY_LEFT},
      {"ArrowRight", GLFW_KEY_RIGHT},
      {"ArrowUp", GLFW_KEY_UP},
      {"ArrowDown", GLFW_KEY_DOWN},
      {"F1", GLFW_KEY_F1},
      {"F12", GLFW_KEY_F12},
      {"F25", GLFW_KEY_F25},
      {"Minus", GLFW_KEY_MINUS},
      {"Equals", GLFW_KEY_EQUAL},
      {"Comma", GLFW_KEY_COMMA},
      {"Period", GLFW_KEY_PERIOD},
      {"Slash", GLFW_KEY_SLASH},
      {"Backslash", GLFW_KEY_BACKSLASH},
      {"Semicolon", GLFW_KEY_SEMICOLON},
      {"Quote", GLFW_KEY_APOSTROPHE},
      {"Backtick", GLFW_KEY_GRAVE_ACCENT},
      {"OpenBracket", GLFW_KEY_LEFT_BRACKET},
      {"CloseBracket", GLFW_KEY_RIGHT_BRACKET},
      {"F0", std::nullopt},
      {"F26", std::nullopt},
      {"F01", std::nullopt},
      {"enter", std::nullopt},
      {"", std::nullopt},
      {"Banana", std::nullopt},
  };
  // Single letters work in either case, but longer names must match exactly: "enter" is refused.
  // Function keys run from F1 to F25 without leading zeros, and "Num7" gives the digit key's code,
  // not the keypad's.
  for (const auto& c : cases)
    EXPECT_EQ(key_code(c.name), c.code) << c.name;
}

// Runs steps through the schedule from frame 15 on, each frame taking the
// frame's input first, as the program does; gives the frames' input and
// what each step asked for.
struct Run {
  // Frames count from 1, so frames[0] is the input of frame 1.
  std::vector<InputBatch> frames;
  std::vector<QaAction> actions;
  // Stays 0 if the script had not closed when the frames ran out.
  uint32_t closed_at = 0;
};
Run run_script(QaScript& script, uint32_t max_frames = 400) {
  Run run;
  for (uint32_t frame = 1; frame <= max_frames; ++frame) {
    // Input is taken before the step runs, so what a step queues arrives from the next frame on.
    run.frames.push_back(take_frame_input(script));
    auto tick = next_step(script, frame);
    if (std::holds_alternative<QaClose>(tick)) {
      run.closed_at = frame;
      break;
    }
    if (auto* step = std::get_if<QaRun>(&tick)) {
      auto action = perform_step(script, step->step);
      // No picture is ever made here; an empty one is handed in at once so that the script does
      // not stay waiting for it.
      if (std::holds_alternative<action::Shot>(action)) finish_shot(script, "", 0, 0, {});
      // A quit step is kept among the actions before leaving. The close above, when the steps have
      // run out, has no action to keep.
      if (std::holds_alternative<action::Close>(action)) {
        run.closed_at = frame;
        run.actions.push_back(action);
        break;
      }
      run.actions.push_back(action);
    }
  }
  return run;
}

TEST(QaSchedule, EmptyScriptClosesOnTheFifteenthFrame) {
  Said said;
  auto script = script_of("", said);
  // The first fourteen frames pass idle even with nothing to run.
  EXPECT_EQ(run_script(script).closed_at, 15u);
  EXPECT_TRUE(said.lines.empty());
}

// The waits for a state, on a clock that moves a second a frame: "idle"
// while the program is busy, "until" while the named state does not hold
// (it must hold three frames in a row), each giving up after its seconds.
TEST(QaSchedule, IdleAndUntilWaitForTheStateAndGiveUpOnlyAfterTheirSeconds) {
  struct Case {
    std::string script;
    uint32_t busy_until; // the program is busy, and the state does not hold, before this frame
    uint32_t next_at;    // the frame the step after the wait runs
    const char* gave_up; // the message, if it gave up
  };
  const Case cases[] = {
      {"idle:100; quit", 40, 40, nullptr}, // ends when the work does
      {"idle:100; quit", 0, 16, nullptr},  // nothing running: no wait
      {"idle:10; quit", 1000, 25, "qa: still busy; continuing"},
      {"idle; quit", 250, 250, nullptr}, // no number: only a hang's limit
      {"until:ready; quit", 40, 42, nullptr},
      {"until:ready; quit", 0, 18, nullptr},
      {"until:ready,10; quit", 1000, 25, "qa: still not ready; continuing"},
      {"until:ready ; quit", 250, 252, nullptr},
      {"until:nonsense; quit", 0, 16, "qa: unknown state nonsense"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script + " busy until " + std::to_string(c.busy_until));
    Said said;
    auto script = script_of(c.script.c_str(), said);
    // Time moves only when the test moves it, so the timeouts do not depend on the machine's
    // speed.
    base::ManualClock clock;
    script.clock = &clock;
    uint32_t quit_at = 0;
    for (uint32_t frame = 1; frame < 400 && quit_at == 0; ++frame) {
      // One second a frame lets seconds and frames be added. The wait step runs on frame 15, so a
      // limit of ten gives up on frame 25. A state that holds from frame 40 is seen on 40, 41 and
      // 42, and quit runs on 42; "idle" needs a single quiet frame and goes on at 40.
      clock.advance(std::chrono::seconds(1));
      script.busy = frame < c.busy_until;
      // The caller answers whichever state the script names in `until`. No value means the name is
      // unknown, which ends the wait on the next frame with a message instead of using up the
      // limit.
      if (!script.until.empty())
        script.state_holds = script.until == "ready" ? std::optional(frame >= c.busy_until) : std::nullopt;
      auto tick = next_step(script, frame);
      if (auto* step = std::get_if<QaRun>(&tick)) {
        if (step->step == "quit") quit_at = frame;
        perform_step(script, step->step);
      }
    }
    EXPECT_EQ(quit_at, c.next_at);
    // All three messages are counted, so an unexpected one fails as well as a missing or repeated
    // one.
    for (const char* message :
         {"qa: still busy; continuing", "qa: still not ready; continuing", "qa: unknown state nonsense"})
      EXPECT_EQ(std::count(said.lines.begin(), said.lines.end(), message),
                c.gave_up && std::string(c.gave_up) == message ? 1 : 0)
          << message;
  }
}

TEST(QaSchedule, ClickWaitShot) {
  Said said;
  auto script = script_of("click:100,200; wait:30; shot:out/a.png", said);
  std::vector<std::pair<uint32_t, std::string>> ran;
  uint32_t frame = 0;
  std::vector<InputBatch> inputs;
  testenv::TempDir dir;
  while (frame < 200) {
    ++frame;
    inputs.push_back(take_frame_input(script));
    auto tick = next_step(script, frame);
    if (std::holds_alternative<QaClose>(tick)) break;
    if (auto* step = std::get_if<QaRun>(&tick)) {
      ran.emplace_back(frame, step->step);
      auto action = perform_step(script, step->step);
      if (auto* shot = std::get_if<action::Shot>(&action)) {
        EXPECT_EQ(shot->file, "out/a.png");
        EXPECT_EQ(script.picture_wait, 1u);
        // The picture arrives two frames later.
        ++frame;
        EXPECT_TRUE(std::holds_alternative<QaIdle>(next_step(script, frame)));
        // Four by three pixels of four bytes; setting the first and last byte of each makes opaque
        // red.
        std::vector<uint8_t> red(4 * 3 * 4, 0);
        for (size_t i = 0; i < red.size(); i += 4)
          red[i] = red[i + 3] = 255;
        // The test chooses the full path, inside its temporary folder. The "out" folder does not
        // exist yet, so saving has to make it.
        finish_shot(script, (dir / "out/a.png").string(), 4, 3, red);
      }
    }
  }
  ASSERT_EQ(ran.size(), 3u);
  EXPECT_EQ(ran[0], (std::pair<uint32_t, std::string>{15, "click:100,200"}));
  // The click takes the next two frames; the wait starts after them.
  EXPECT_EQ(inputs[15],
            (InputBatch{PointerMoved{100, 200}, PointerButtonEvent{100, 200, PointerButton::Primary, true}}));
  EXPECT_EQ(inputs[16], (InputBatch{PointerButtonEvent{100, 200, PointerButton::Primary, false}}));
  // The release goes out on frame 17, and with the queue empty again the next step can run on that
  // same frame.
  EXPECT_EQ(ran[1].first, 17u);
  // Thirty frames are waited out after frame 17, so the shot runs on frame 48.
  EXPECT_EQ(ran[2].first, 17u + 30 + 1);
  EXPECT_EQ(said.lines, (std::vector<std::string>{"qa: click:100,200", "qa: wait:30", "qa: shot:out/a.png",
                                                  "qa: shot " + (dir / "out/a.png").string()}));
  // Reading the file back shows that a real picture was written and not merely reported.
  auto picture = brennik_core::read_image_file(dir / "out/a.png");
  ASSERT_TRUE(picture) << picture.error().line();
  EXPECT_EQ(picture->width, 4u);
  EXPECT_EQ(picture->rgba[0], 255);
}

TEST(QaSchedule, ScreenshotThatNeverComesIsAbandoned) {
  Said said;
  auto script = script_of("shot:a.png; quit", said);
  uint32_t frame = 15;
  auto tick = next_step(script, frame);
  perform_step(script, std::get<QaRun>(tick).step);
  uint32_t idle = 0;
  // finish_shot() is never called here. The shot runs on frame 15, frames 16 to 255 are idle, and
  // frame 256 gives up and runs the next step.
  while (std::holds_alternative<QaIdle>(next_step(script, ++frame)))
    ++idle;
  EXPECT_EQ(idle, 240u);
  EXPECT_EQ(said.lines[1], "qa: screenshot timed out; continuing");
  // The quit step is never performed in this test, so this line shows that next_step() names a
  // step as it hands it out.
  EXPECT_EQ(said.lines[2], "qa: quit");
}

TEST(QaSchedule, FailedSaveIsReportedAndGoesOn) {
  Said said;
  auto script = script_of("", said);
  // Set by hand, as if a shot were under way; a failed save has to clear it too, or the script
  // would wait for nothing.
  script.picture_wait = 1;
  // The buffer holds one row too few: 360 bytes where 10 by 10 pixels need 400.
  finish_shot(script, "x.png", 10, 10, std::vector<uint8_t>(10 * 9 * 4));
  EXPECT_EQ(script.picture_wait, 0u);
  // The size is right this time, but no picture format goes with the ending.
  finish_shot(script, "x.bmp2", 1, 1, std::vector<uint8_t>(4));
  // The window's own reason, when it has one, is the one said.
  finish_shot(script, "x.png", 0, 0, {}, "reading the window's 4 × 4 pixels failed: GL_OUT_OF_MEMORY");
  ASSERT_EQ(said.lines.size(), 3u);
  EXPECT_TRUE(said.lines[0].starts_with("qa: screenshot failed: ")) << said.lines[0];
  EXPECT_TRUE(said.lines[1].starts_with("qa: screenshot failed: ")) << said.lines[1];
  EXPECT_EQ(said.lines[2],
            "qa: screenshot failed: reading the window's 4 × 4 pixels failed: GL_OUT_OF_MEMORY");
}

TEST(QaInput, BatchesOfEachCommand) {
  // The three flags are shift, alt and cmd, as the cases below show.
  Modifiers cmd_shift{true, false, true};
  // `batches` go out one per frame, so a press and its release fall on different frames; `pending`
  // goes out with the next frame's input.
  struct Case {
    const char* step;
    std::vector<InputBatch> batches;
    InputBatch pending;
  } cases[] = {
      {"key:cmd+shift+Z",
       {{ModifiersChanged{cmd_shift}, KeyEvent{GLFW_KEY_Z, true, cmd_shift}},
        {KeyEvent{GLFW_KEY_Z, false, cmd_shift}, ModifiersChanged{}}},
       {}},
      {"key:shift+alt+shift+Enter",
       {{ModifiersChanged{{true, true, false}}, KeyEvent{GLFW_KEY_ENTER, true, {true, true, false}}},
        {KeyEvent{GLFW_KEY_ENTER, false, {true, true, false}}, ModifiersChanged{}}},
       {}},
      {"key:Escape",
       {{ModifiersChanged{}, KeyEvent{GLFW_KEY_ESCAPE, true, {}}},
        {KeyEvent{GLFW_KEY_ESCAPE, false, {}}, ModifiersChanged{}}},
       {}},
      {"rclick:5,6",
       {{PointerMoved{5, 6}, PointerButtonEvent{5, 6, PointerButton::Secondary, true}},
        {PointerButtonEvent{5, 6, PointerButton::Secondary, false}}},
       {}},
      {"dblclick:1,2",
       {{PointerMoved{1, 2}, PointerButtonEvent{1, 2, PointerButton::Primary, true}},
        {PointerButtonEvent{1, 2, PointerButton::Primary, false}},
        {PointerButtonEvent{1, 2, PointerButton::Primary, true}},
        {PointerButtonEvent{1, 2, PointerButton::Primary, false}}},
       {}},
      {"click:7", // a missing number counts as 0
       {{PointerMoved{7, 0}, PointerButtonEvent{7, 0, PointerButton::Primary, true}},
        {PointerButtonEvent{7, 0, PointerButton::Primary, false}}},
       {}},
      {"scroll:10,20,3", {{PointerMoved{10, 20}, MouseWheel{0, -3}}}, {}},
      {"scroll:10,20", {{PointerMoved{10, 20}, MouseWheel{0, -0.0f}}}, {}},
      {"scroll:10,20,-2,1",
       {{ModifiersChanged{{false, false, true}}, PointerMoved{10, 20}, MouseWheel{0, 2}},
        {ModifiersChanged{}}},
       {}},
      {"move: 3.5 , x, 4", {}, {PointerMoved{3.5f, 4}}},
      {"keys:héllo; world", {}, {TextInput{"héllo; world"}}},
  };
  // Keys are framed by modifier changes even when none is held, and a modifier named twice counts
  // once. Scrolling turns the sign round, 3 becoming -3, and a fourth number of 1 holds cmd for
  // that frame. Text that is no number is skipped, not read as 0: "3.5 , x, 4" gives (3.5, 4). The
  // semicolon in "héllo; world" survives because perform_step() gets a step that is already split.
  for (const auto& c : cases) {
    Said said;
    auto script = script_of("", said);
    EXPECT_TRUE(std::holds_alternative<action::None>(perform_step(script, c.step))) << c.step;
    EXPECT_EQ(std::vector<InputBatch>(script.batches.begin(), script.batches.end()), c.batches) << c.step;
    EXPECT_EQ(script.pending, c.pending) << c.step;
    EXPECT_EQ(script.wait, 0u) << c.step << ": input commands do not pause";
    EXPECT_TRUE(said.lines.empty()) << c.step;
  }
}

TEST(QaInput, DragMovesInEighths) {
  Said said;
  auto script = script_of("", said);
  perform_step(script, "drag:0,0,80,40");
  // One press, eight moves and one release.
  ASSERT_EQ(script.batches.size(), 10u);
  EXPECT_EQ(script.batches[0],
            (InputBatch{PointerMoved{0, 0}, PointerButtonEvent{0, 0, PointerButton::Primary, true}}));
  // The way is cut into eighths: 80 / 8 = 10 across and 40 / 8 = 5 down. The eighth move ends on
  // (80, 40), so the release needs no move of its own.
  for (int k = 1; k <= 8; ++k)
    EXPECT_EQ(script.batches[k], (InputBatch{PointerMoved{10.0f * k, 5.0f * k}})) << k;
  EXPECT_EQ(script.batches[9], (InputBatch{PointerButtonEvent{80, 40, PointerButton::Primary, false}}));
}

TEST(QaInput, FrameInputIsOneBatchThenPending) {
  Said said;
  auto script = script_of("", said);
  perform_step(script, "click:1,1");
  perform_step(script, "keys:x");
  auto first = take_frame_input(script);
  // The click's move and press come first, then the pending text. Pending input does not wait for
  // the queue to empty, so the text arrives before the button is released.
  EXPECT_EQ(first.size(), 3u);
  EXPECT_EQ(first.back(), InputEvent(TextInput{"x"}));
  // The pending text was handed over once and is not repeated with the next batch.
  EXPECT_EQ(take_frame_input(script), (InputBatch{PointerButtonEvent{1, 1, PointerButton::Primary, false}}));
  EXPECT_TRUE(take_frame_input(script).empty());
}

TEST(QaCommands, PausedCommandsAndTheirArguments) {
  using namespace action;
  // Seconds become whole microseconds, cut towards zero: -0.0000019 s is -1.9 and gives -1. Values
  // out of range stop at the ends of int64, and "nan" gives 0. A wait that is not a whole number
  // falls back to 10 frames, tab 12 is held to 8, and a theme other than exactly "dark" is light.
  struct Case {
    const char* step;
    QaAction action;
    uint32_t wait;
  } cases[] = {
      {"quit", Close{}, 0},
      {"quit:now", Close{}, 0},
      {"wait:12", None{}, 12},
      {"wait:1.5", None{}, 10},
      {"wait", None{}, 10},
      {"shot:a/b.png", Shot{"a/b.png"}, 0},
      {"home", Home{}, 6},
      {"export", Export{}, 6},
      {"windows", Windows{}, 6},
      {"settings", Settings{}, 6},
      {"open:/rec/Demo.tavlio", Open{"/rec/Demo.tavlio"}, 6},
      {"seek:1.5", Seek{1'500'000}, 6},
      {"seek:-0.0000019", Seek{-1}, 6},
      {"seek:1e300", Seek{INT64_MAX}, 6},
      {"seek:-inf", Seek{INT64_MIN}, 6},
      {"seek:nan", Seek{0}, 6},
      {"seek:soon", Seek{}, 6},
      {"lang:pt-BR", Lang{"pt-BR"}, 6},
      {"theme:dark", Theme{ThemeChoice::Dark}, 6},
      {"theme:system", Theme{ThemeChoice::Light}, 6},
      {"theme:Dark", Theme{ThemeChoice::Light}, 6},
      {"reveal:/tmp/x y", Reveal{"/tmp/x y"}, 6},
      {"source:area", Source{SourceChoice::Area}, 6},
      {"source:window", Source{SourceChoice::Window}, 6},
      {"source:monitor", Source{SourceChoice::Screen}, 6},
      {"tab:3", Tab{3}, 6},
      {"tab:12", Tab{8}, 6},
      {"tab:-1", Tab{}, 6},
      {"job:captions", Job{JobName::Captions}, 6},
      {"job:fillers", Job{JobName::Fillers}, 6},
      {"job:coffee", Job{}, 6},
      {"bar:0.5,0.25", Bar{0.5f, 0.25f}, 6},
      {"bar:0.7", Bar{0.7f, -1}, 6},
      {"bar", Bar{0, -1}, 6},
      {"open", Open{""}, 6},
      {"clock:hold", Clock{0}, 6},
      {"clock:2.5", Clock{2.5}, 6},
      {"until:editor", None{}, 0},
      {"idle:5", None{}, 0},
  };
  // Actions the program has to carry out pause the script for six frames. Quit, shot, until and
  // idle leave `wait` at 0.
  for (const auto& c : cases) {
    Said said;
    auto script = script_of("", said);
    // Compares just the kind of action. The step is then performed a second time for its values,
    // and as `wait` must still equal the expected number, a wait is set and not added up.
    EXPECT_EQ(perform_step(script, c.step).index(), c.action.index()) << c.step;
    auto got = perform_step(script, c.step);
    EXPECT_EQ(script.wait, c.wait) << c.step;
    EXPECT_TRUE(said.lines.empty()) << c.step << ": " << (said.lines.empty() ? "" : said.lines[0]);
    // The variants are not compared whole; the values are checked kind by kind. If the kinds
    // differed, std::get would throw and the test would fail there.
    if (auto* seek = std::get_if<Seek>(&got)) {
      EXPECT_EQ(seek->micros, std::get<Seek>(c.action).micros) << c.step;
    }
    if (auto* tab = std::get_if<Tab>(&got)) {
      EXPECT_EQ(tab->tab, std::get<Tab>(c.action).tab) << c.step;
    }
    if (auto* job = std::get_if<Job>(&got)) {
      EXPECT_EQ(job->job, std::get<Job>(c.action).job) << c.step;
    }
    if (auto* theme = std::get_if<Theme>(&got)) {
      EXPECT_EQ(theme->theme, std::get<Theme>(c.action).theme) << c.step;
    }
    if (auto* source = std::get_if<Source>(&got)) {
      EXPECT_EQ(source->source, std::get<Source>(c.action).source) << c.step;
    }
    if (auto* clock = std::get_if<Clock>(&got)) {
      EXPECT_EQ(clock->advance_seconds, std::get<Clock>(c.action).advance_seconds) << c.step;
    }
    if (auto* bar = std::get_if<Bar>(&got)) {
      // A missing first number counts as 0 and a missing second one as -1, which keeps "not given"
      // apart from a level of 0.
      EXPECT_EQ(bar->mic, std::get<Bar>(c.action).mic) << c.step;
      EXPECT_EQ(bar->system, std::get<Bar>(c.action).system) << c.step;
    }
    if (auto* text = std::get_if<Open>(&got)) {
      EXPECT_EQ(text->folder, std::get<Open>(c.action).folder);
    }
    if (auto* text = std::get_if<Lang>(&got)) {
      EXPECT_EQ(text->tag, std::get<Lang>(c.action).tag);
    }
    if (auto* text = std::get_if<Reveal>(&got)) {
      EXPECT_EQ(text->path, std::get<Reveal>(c.action).path);
    }
    if (auto* text = std::get_if<Shot>(&got)) {
      EXPECT_EQ(text->file, std::get<Shot>(c.action).file);
    }
  }
}

TEST(QaCommands, UnknownCommandsAndKeysAreReported) {
  struct Case {
    const char* step;
    const char* said;
    uint32_t wait;
  } cases[] = {
      {"dance", "qa: unknown command dance", 6},
      {"home:now", "qa: unknown command home:now", 6},
      {"Quit", "qa: unknown command Quit", 6},
      {"key:cmd+Banana", "qa: unknown key Banana", 0},
      {"key:", "qa: unknown key ", 0},
      {"clock:soon", "qa: unknown command clock:soon", 6},
      {"clock:-1", "qa: unknown command clock:-1", 6},
  };
  // An unknown command still pauses for six frames, an unknown key does not. "home" takes no
  // argument, though "quit:now" is accepted, and names are case-sensitive. A clock step has to be
  // "hold" or a number that is not negative.
  for (const auto& c : cases) {
    Said said;
    auto script = script_of("", said);
    EXPECT_TRUE(std::holds_alternative<action::None>(perform_step(script, c.step))) << c.step;
    EXPECT_EQ(said.lines, std::vector<std::string>{c.said});
    EXPECT_EQ(script.wait, c.wait) << c.step;
    // For "cmd+Banana" the modifier is good but the key is not. Nothing may be queued then, or cmd
    // would be pressed without a key.
    EXPECT_TRUE(script.batches.empty()) << c.step;
  }
}

TEST(QaSchedule, PausedStepsWaitSixFramesAndTheScriptGoesOnAfterUnknownOnes) {
  Said said;
  auto script = script_of("dance; home; quit", said);
  auto run = run_script(script);
  // The step is named before it runs, so "qa: dance" comes ahead of the complaint about it.
  EXPECT_EQ(said.lines,
            (std::vector<std::string>{"qa: dance", "qa: unknown command dance", "qa: home", "qa: quit"}));
  // A six-frame pause puts the next step seven frames later: dance on 15, home on 22, quit on 29.
  EXPECT_EQ(run.closed_at, 15u + 7 + 7);
}

} // namespace
