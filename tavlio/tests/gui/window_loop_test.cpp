// The window layer under an application of the test's own: injected input
// as the toolkit's widgets see it, screenshots, and the viewport commands
// as the window manager carries them out.
#include "gui/kit/logic/file_dialog.h"
#include "gui/kit/window.h"
#include "gui/qa/qa.h"
#include "printed_numbers.h"
#include "testenv.h"
#include "threads.h"

#include <epoxy/gl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <imgui.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace tavlio::gui {
namespace {

using namespace std::chrono_literals;

// Runs `frame` every frame (frames keep coming) until it returns false,
// then closes the window.
class TestApp : public WindowApp {
public:
  std::function<bool(TestApp&, Window&, const RawInput&)> frame;
  tavlio::qa::QaScript script;
  std::array<float, 4> clear{0.2f, 0.4f, 0.6f, 1.0f};
  bool* exited = nullptr;
  bool keep_drawing = true; // off: frames only when something asks

  void raw_input_hook(RawInput& input) override {
    input.focused = true;
    input.events = tavlio::qa::take_frame_input(script);
  }
  void update(Window& window, const RawInput& input) override {
    if (keep_drawing) window.request_repaint_after(0ms);
    if (!frame(*this, window, input)) window.send(window_command::Close{});
  }
  std::array<float, 4> clear_color() const override { return clear; }
  void on_exit() override {
    if (exited) *exited = true;
  }
};

base::Status run_test_app(const std::function<bool(TestApp&, Window&, const RawInput&)>& frame,
                          bool* exited = nullptr, WindowOptions options = {}, bool keep_drawing = true) {
  return run_window(options, [&](ImGuiContext*, Window&) {
    auto app = std::make_unique<TestApp>();
    app->frame = frame;
    app->exited = exited;
    app->keep_drawing = keep_drawing;
    return app;
  });
}

struct Seen {
  int button_clicks = 0;
  std::string text;
  int chord_frames = 0; // frames with Ctrl, Shift and Z down together
  bool chord_released = false;
  float wheel = 0;
  std::vector<ImVec2> dragged; // pointer positions while the primary button is held
  bool right_click = false, double_click = false;
};

TEST(WindowLoop, InjectedInputReachesTheWidgetsFrameByFrame) {
  testenv::Display display(640, 480);
  ASSERT_TRUE(display.ok());
  const std::vector<std::string> steps = {"click:70,40",     "click:120,110",   "keys:héllo",
                                          "key:cmd+shift+Z", "scroll:5,5,2",    "drag:0,0,80,40",
                                          "rclick:300,250",  "dblclick:300,250"};
  size_t next = 0;
  int idle = 0;
  Seen seen;
  char text[64] = "";
  bool exited = false;
  auto ran = run_test_app(
      [&](TestApp& app, Window&, const RawInput&) {
        ImGuiIO& io = ImGui::GetIO();
        ImGui::SetNextWindowPos({0, 0});
        ImGui::SetNextWindowSize({640, 480});
        ImGui::Begin("input", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
        ImGui::SetCursorPos({20, 20});
        if (ImGui::Button("Press", {100, 40})) ++seen.button_clicks;
        ImGui::SetCursorPos({20, 100});
        ImGui::SetNextItemWidth(200);
        ImGui::InputText("##text", text, sizeof text);
        ImGui::End();
        const bool chord = io.KeyCtrl && io.KeyShift && ImGui::IsKeyDown('Z');
        if (chord) ++seen.chord_frames;
        if (seen.chord_frames > 0 && !chord && !io.KeyCtrl && !io.KeyShift) seen.chord_released = true;
        seen.wheel += io.MouseWheel;
        if (io.MouseDown[0] && next == 6) seen.dragged.push_back(io.MousePos);
        if (io.MouseClicked[1]) seen.right_click = true;
        if (io.MouseDoubleClicked[0]) seen.double_click = true;
        // The next step once the last one's input is delivered and a few
        // frames have let the widgets answer.
        if (!app.script.batches.empty() || !app.script.pending.empty() || ++idle < 3) return true;
        idle = 0;
        if (next == 3) seen.text = text;
        if (next == steps.size()) return false;
        tavlio::qa::perform_step(app.script, steps[next++]);
        return true;
      },
      &exited);
  ASSERT_TRUE(ran) << ran.error().line();
  EXPECT_TRUE(exited);
  EXPECT_EQ(seen.button_clicks, 1);
  EXPECT_EQ(seen.text, "héllo");
  // Held in one frame, let go in the next.
  EXPECT_EQ(seen.chord_frames, 1);
  EXPECT_TRUE(seen.chord_released);
  EXPECT_FLOAT_EQ(seen.wheel, -2.0f);
  std::vector<ImVec2> expected;
  expected.push_back({0, 0});
  for (int k = 1; k <= 8; ++k)
    expected.push_back({10.0f * k, 5.0f * k});
  ASSERT_EQ(seen.dragged.size(), expected.size());
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_FLOAT_EQ(seen.dragged[i].x, expected[i].x) << i;
    EXPECT_FLOAT_EQ(seen.dragged[i].y, expected[i].y) << i;
  }
  EXPECT_TRUE(seen.right_click);
  EXPECT_TRUE(seen.double_click);
}

// Real X input that reaches the program in one batch (xdotool has finished
// before the next frame polls): a tap, a chord and a double click are each
// seen whole, one change per frame.
TEST(WindowLoop, ATapOrClickMetInOneBatchOfEventsIsStillSeen) {
  testenv::Display display(640, 480);
  ASSERT_TRUE(display.ok());
  testenv::ProcessOptions quick;
  quick.timeout_seconds = testenv::kHangSeconds;
  uint64_t id = 0;
  int stage = 0, quiet = 0, frames = 0;
  int space_pressed = 0, chord_pressed = 0, clicks = 0, double_clicks = 0;
  bool space_released = false, ctrl_released = false;
  // The toolkit's time moves a frame's worth a frame, whatever xdotool and
  // the machine take meanwhile.
  base::ManualClock clock;
  WindowOptions options;
  options.clock = &clock;
  auto ran = run_test_app(
      [&](TestApp&, Window&, const RawInput&) {
        clock.advance(16ms);
        ImGuiIO& io = ImGui::GetIO();
        ImGui::SetNextWindowPos({0, 0});
        ImGui::SetNextWindowSize({640, 480});
        ImGui::Begin("taps", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoMove);
        ImGui::SetCursorPos({50, 50});
        if (ImGui::Button("Click", {100, 100})) ++clicks;
        ImGui::End();
        const int space = ImGui::GetKeyIndex(ImGuiKey_Space);
        if (ImGui::IsKeyPressed(space, false)) ++space_pressed;
        if (space_pressed > 0 && !ImGui::IsKeyDown(space)) space_released = true;
        if (io.KeyCtrl && ImGui::IsKeyPressed('S', false)) ++chord_pressed;
        if (chord_pressed > 0 && !io.KeyCtrl) ctrl_released = true;
        if (ImGui::IsMouseDoubleClicked(0)) ++double_clicks;
        if (++frames > 2000) return false;
        // Each stage's input once the last one's has settled.
        if (++quiet < 5) return true;
        quiet = 0;
        auto tap = [&](std::vector<std::string> args) {
          args.insert(args.begin(), "xdotool");
          testenv::run(args, quick);
          // Every event is at the program's socket before the next poll.
          std::this_thread::sleep_for(150ms);
        };
        switch (stage++) {
        case 0:
          id = testenv::find_window_by_class(kWindowClass);
          if (id == 0) return false;
          testenv::run({"xdotool", "mousemove", "--sync", "--window", std::to_string(id), "100", "100"},
                       quick);
          testenv::run({"xdotool", "windowfocus", "--sync", std::to_string(id)}, quick);
          return true;
        case 1:
          tap({"key", "space"});
          return true;
        case 2:
          tap({"key", "ctrl+s"});
          return true;
        case 3:
          tap({"click", "--repeat", "2", "--delay", "30", "1"});
          return true;
        default:
          return false;
        }
      },
      nullptr, options);
  ASSERT_TRUE(ran) << ran.error().line();
  ASSERT_NE(id, 0u);
  EXPECT_EQ(space_pressed, 1);
  EXPECT_TRUE(space_released);
  EXPECT_EQ(chord_pressed, 1);
  EXPECT_TRUE(ctrl_released);
  EXPECT_EQ(clicks, 2);
  EXPECT_EQ(double_clicks, 1);
  EXPECT_FALSE(ImGui::GetCurrentContext()); // the loop's context is gone
}

TEST(WindowLoop, AScreenshotIsTheFrameBeforeItIsShown) {
  testenv::Display display(640, 480);
  ASSERT_TRUE(display.ok());
  std::optional<ScreenshotEvent> shot;
  int frames = 0;
  WindowOptions options;
  options.size = {320, 200};
  auto ran = run_test_app(
      [&](TestApp&, Window& window, const RawInput& input) {
        ++frames;
        if (!input.screenshots.empty()) {
          shot = input.screenshots.front();
          return false;
        }
        // A white square in the top-left corner.
        ImGui::GetForegroundDrawList()->AddRectFilled({0, 0}, {10, 10}, IM_COL32(255, 255, 255, 255));
        if (frames == 3) window.send(window_command::Screenshot{"picture.png"});
        return frames < 100;
      },
      nullptr, options);
  ASSERT_TRUE(ran) << ran.error().line();
  ASSERT_TRUE(shot);
  EXPECT_EQ(shot->name, "picture.png");
  ASSERT_EQ(shot->width, 320u);
  ASSERT_EQ(shot->height, 200u);
  auto at = [&](uint32_t x, uint32_t y) {
    const uint8_t* p = &shot->rgba[(size_t(y) * shot->width + x) * 4];
    return std::vector<int>{p[0], p[1], p[2]};
  };
  // Top row first, the clear colour around it.
  EXPECT_EQ(at(2, 2), (std::vector<int>{255, 255, 255}));
  EXPECT_EQ(at(300, 190), (std::vector<int>{51, 102, 153}));
}

TEST(WindowLoop, AScreenshotAfterAGlErrorLeftByTheFrameStillHasItsPixels) {
  testenv::Display display(640, 480);
  ASSERT_TRUE(display.ok());
  std::optional<ScreenshotEvent> shot;
  int frames = 0;
  WindowOptions options;
  options.size = {320, 200};
  auto ran = run_test_app(
      [&](TestApp&, Window& window, const RawInput& input) {
        ++frames;
        if (!input.screenshots.empty()) {
          shot = input.screenshots.front();
          return false;
        }
        // Some drawing earlier in the frame leaves an error behind.
        glBindTexture(GL_TEXTURE_2D, 0x7fff0000);
        if (frames == 3) window.send(window_command::Screenshot{"picture.png"});
        return frames < 100;
      },
      nullptr, options);
  ASSERT_TRUE(ran) << ran.error().line();
  ASSERT_TRUE(shot);
  EXPECT_EQ(shot->error, "");
  EXPECT_EQ(shot->width, 320u);
  EXPECT_EQ(shot->rgba.size(), 320u * 200 * 4);
}

TEST(WindowLoop, ADialogsAnswerBringsAFrameOfItsOwn) {
  testenv::Display display(640, 480);
  ASSERT_TRUE(display.ok());
  testenv::SessionBus bus; // no portal on it: zenity asks
  ASSERT_TRUE(bus.ok());
  testenv::TempDir bin;
  testenv::write_fake_program(bin.path(), "zenity", "sleep 0.5; echo /pictures/a.png");
  testenv::ScopedEnv path("PATH", bin.path().string() + ":/usr/bin:/bin");
  tavlio::gui::DialogSlot slot;
  std::optional<tavlio::gui::Paths> answer;
  int frames = 0;
  // The loop sleeps between frames: nothing but the dialog's waker can
  // bring the frame that takes the answer.
  auto ran = run_test_app(
      [&](TestApp&, Window&, const RawInput&) {
        ++frames;
        if (frames == 1) slot = tavlio::gui::pick_image("Images");
        if (answer) return false;
        answer = tavlio::gui::poll_dialog(slot, request_repaint);
        if (answer) request_repaint(); // one more frame closes the window
        return true;
      },
      nullptr, {}, false);
  ASSERT_TRUE(ran) << ran.error().line();
  ASSERT_TRUE(answer);
  EXPECT_EQ(*answer, tavlio::gui::Paths{"/pictures/a.png"});
  EXPECT_EQ(slot, nullptr);
  // The first frames settle, then the answer's: no frames in between.
  EXPECT_LE(frames, 8);
}

// ---- what the window manager made of the commands

std::string prop(uint64_t window, const std::string& name) { return testenv::xprop(window, {name}); }

struct Geometry {
  int x = 0, y = 0, width = 0, height = 0;
};
Geometry geometry(uint64_t window) {
  Geometry g;
  std::istringstream lines(testenv::xwininfo(window));
  for (std::string line; std::getline(lines, line);) {
    auto value = [&](const char* key, int& out) {
      auto at = line.find(key);
      if (at != std::string::npos)
        out = testenv::integer_in<int>(std::string_view(line).substr(at + std::string_view(key).size()), out);
    };
    value("Absolute upper-left X:", g.x);
    value("Absolute upper-left Y:", g.y);
    value("Width:", g.width);
    value("Height:", g.height);
  }
  return g;
}

} // namespace
// In x11_shape.cpp, away from Xlib's macros.
int shape_rectangles(uint64_t window);
bool pointer_grabbed_elsewhere();
long window_pixel(uint64_t window, int x, int y);
namespace {

// Each stage sends its commands, then waits (at most 10 s) for its check;
// the first stage that never passes is named.
testenv::ProcessOptions quick() {
  testenv::ProcessOptions o;
  o.timeout_seconds = 60; // only catches a hang
  return o;
}

struct Stage {
  std::string name;
  std::function<void(Window&)> send;
  std::function<bool(Window&, uint64_t)> done;
};

// Ends the test program when the test takes far longer than it should: a
// window manager still starting on a loaded machine has been seen to keep
// the window's creation waiting for minutes.
class Watchdog {
public:
  // `stop` ends the display (and its window manager) first.
  Watchdog(std::chrono::seconds limit, std::function<void()> stop) {
    thread_ = std::thread([this, limit, stop = std::move(stop)] {
      std::unique_lock held(lock_);
      if (!done_cv_.wait_for(held, limit, [&] { return done_; })) {
        std::fprintf(stderr, "watchdog: the test did not end within %lld s\n", (long long)limit.count());
        stop();
        std::_Exit(1);
      }
    });
  }
  ~Watchdog() {
    {
      std::lock_guard held(lock_);
      done_ = true;
    }
    done_cv_.notify_all();
    thread_.join();
  }

private:
  std::mutex lock_;
  std::condition_variable done_cv_;
  bool done_ = false;
  std::thread thread_;
};

// A wake from another thread, met at the two moments a loop can lose it,
// brings the next frame although the window asked for none for an hour:
// the frame comes from the wake, not from the deadline. A lost wake leaves
// the loop asleep and the watchdog ends the test.
TEST(WindowLoop, AWakeFromAnotherThreadBringsTheNextFrame) {
  testenv::Display display(640, 480);
  ASSERT_TRUE(display.ok());
  Watchdog watchdog(std::chrono::seconds(60), [&] { display.kill(); });
  auto wake_from_a_task = [] {
    base::Task<void> poster("test-wake", [] { base::wake(); });
    (void)poster.join();
  };
  enum class Moment { None, JustBeforeTheWait, DuringAFrame };
  Moment posted = Moment::None;
  int frames = 0, posted_in_frame = 0;
  // Each wake: when it was posted, and how many frames after the last one drawn the loop drew.
  std::vector<std::pair<Moment, int>> woken;
  WindowOptions options;
  // Called after the loop's last look at the flags, before it blocks.
  options.before_wait = [&] {
    if (posted != Moment::None) return;
    posted = Moment::JustBeforeTheWait;
    posted_in_frame = frames;
    wake_from_a_task();
  };
  auto ran = run_test_app(
      [&](TestApp&, Window& window, const RawInput&) {
        ++frames;
        window.request_repaint_after(std::chrono::hours(1));
        if (posted == Moment::None) return true;
        woken.push_back({posted, frames - posted_in_frame});
        if (woken.size() == 10) return false;
        if (posted == Moment::JustBeforeTheWait) {
          // The frame the wake brought wakes the loop again while it draws.
          posted = Moment::DuringAFrame;
          posted_in_frame = frames;
          wake_from_a_task();
        } else {
          posted = Moment::None; // the next one before the wait
        }
        return true;
      },
      nullptr, options, false);
  ASSERT_TRUE(ran) << ran.error().line();
  ASSERT_EQ(woken.size(), 10u);
  for (size_t i = 0; i < woken.size(); ++i) {
    EXPECT_EQ(woken[i].first, i % 2 == 0 ? Moment::JustBeforeTheWait : Moment::DuringAFrame) << i;
    EXPECT_EQ(woken[i].second, 1) << i; // the very next frame
  }
}

// The picture the window shows, read back from the X server: the right way
// up, red where it was drawn red, and after a resize at the new size;
// shown from shared memory (the processor-drawn context here) or swapped.
// One window a test program: the GPU device is the window's.
void expect_the_frame_as_drawn(bool swapped) {
  testenv::Display display(640, 480);
  ASSERT_TRUE(display.ok());
  Watchdog watchdog(std::chrono::seconds(60), [&] { display.kill(); });
  struct Check {
    Size2 size;
    long top_left = -1, bottom_right = -1, middle = -1;
  };
  std::vector<Check> checks = {{{320, 200}}, {{200, 120}}};
  size_t at = 0;
  int steady = 0;
  uint64_t id = 0;
  WindowOptions options;
  options.size = checks[0].size;
  options.swap_frames = swapped;
  auto ran = run_test_app(
      [&](TestApp&, Window& window, const RawInput&) {
        const Size2 size = checks[at].size;
        ImDrawList* draw = ImGui::GetForegroundDrawList();
        draw->AddRectFilled({0, 0}, {10, 10}, IM_COL32(255, 255, 255, 255));
        draw->AddRectFilled({size.width - 10, size.height - 10}, {size.width, size.height},
                            IM_COL32(255, 0, 0, 255));
        const std::optional<Rect2> inner = window.inner_rect();
        if (!inner || inner->width != size.width || inner->height != size.height) {
          steady = 0;
          return true;
        }
        // Two frames of this picture: the server has shown the first.
        if (++steady < 3) return true;
        if (id == 0) id = testenv::find_window_by_class(kWindowClass);
        Check& check = checks[at];
        check.top_left = window_pixel(id, 2, 2);
        check.bottom_right = window_pixel(id, int(size.width) - 3, int(size.height) - 3);
        check.middle = window_pixel(id, int(size.width) / 2, int(size.height) / 2);
        if (++at == checks.size()) return false;
        window.send(window_command::InnerSize{checks[at].size});
        steady = 0;
        return true;
      },
      nullptr, options);
  ASSERT_TRUE(ran) << ran.error().line();
  ASSERT_EQ(at, checks.size());
  for (const Check& check : checks) {
    SCOPED_TRACE(testing::Message() << check.size.width << " x " << check.size.height);
    EXPECT_EQ(check.top_left, 0xffffff);
    EXPECT_EQ(check.bottom_right, 0xff0000);
    EXPECT_EQ(check.middle, 0x336699); // the clear colour
  }
}

TEST(WindowLoop, TheWindowShowsTheFrameAsDrawn) { expect_the_frame_as_drawn(false); }
TEST(WindowLoop, TheSwappedWindowShowsTheFrameAsDrawn) { expect_the_frame_as_drawn(true); }

TEST(WindowLoop, ViewportCommandsReachTheWindowManager) {
  testenv::Display display(2560, 1440, true);
  ASSERT_TRUE(display.ok());
  Watchdog watchdog(std::chrono::seconds(120), [&] { display.kill(); });
  uint64_t id = 0;
  int left = 0, top = 0;
  bool pressed = false;
  Geometry before_drag;
  const std::vector<Stage> stages = {
      {"found", [](Window&) {},
       [&](Window&, uint64_t) {
         id = testenv::find_window_by_class(kWindowClass, 0);
         return id != 0 && prop(id, "_NET_FRAME_EXTENTS").find("=") != std::string::npos;
       }},
      {"always on top, no decorations",
       [](Window& w) {
         w.send(window_command::WindowLevel{window_command::Level::AlwaysOnTop});
         w.send(window_command::Decorations{false});
       },
       [](Window&, uint64_t win) {
         return prop(win, "_NET_WM_STATE").find("_NET_WM_STATE_ABOVE") != std::string::npos &&
                prop(win, "_NET_FRAME_EXTENTS").find("= 0, 0, 0, 0") != std::string::npos;
       }},
      {"full screen on the window's monitor", [](Window& w) { w.send(window_command::FullScreen{true}); },
       [](Window& w, uint64_t win) {
         const Geometry g = geometry(win);
         return prop(win, "_NET_WM_STATE").find("_NET_WM_STATE_FULLSCREEN") != std::string::npos &&
                g.width == 2560 && g.height == 1440 && w.monitor_size() == Size2{2560, 1440};
       }},
      {"restored and centred",
       [](Window& w) {
         restore_main_window(w, {1280, 800});
       },
       [&](Window&, uint64_t win) {
         const std::string state = prop(win, "_NET_WM_STATE");
         if (state.find("FULLSCREEN") != std::string::npos || state.find("ABOVE") != std::string::npos)
           return false;
         // "_NET_FRAME_EXTENTS(CARDINAL) = left, right, top, bottom"
         const std::string extents = prop(win, "_NET_FRAME_EXTENTS");
         const size_t values = extents.find(" = ");
         if (values == std::string::npos) return false;
         std::vector<int> sides;
         std::istringstream list(extents.substr(values + 3));
         for (std::string side; std::getline(list, side, ',');)
           sides.push_back(testenv::integer_in<int>(side, -1));
         if (sides.size() != 4 || sides[0] < 0 || sides[2] < 0) return false;
         left = sides[0];
         top = sides[2];
         if (left == 0 && top == 0) return false; // decorations back
         const Geometry g = geometry(win);
         // The frame's corner at ((2560 - 1280) / 2, (1440 - 800) / 2).
         return g.width == 1280 && g.height == 800 && g.x - left == 640 && g.y - top == 320;
       }},
      {"rounded", [](Window& w) { w.send(window_command::RoundedShape{12}); },
       [](Window&, uint64_t win) { return shape_rectangles(win) > 1; }},
      {"square again", [](Window& w) { w.send(window_command::RoundedShape{0}); },
       [](Window&, uint64_t win) { return shape_rectangles(win) == 1; }},
      // A press in the window hands the move to the window manager.
      {"pressed",
       [&](Window&) {
         before_drag = geometry(id);
         testenv::run({"xdotool", "mousemove", std::to_string(before_drag.x + 200),
                       std::to_string(before_drag.y + 200), "mousedown", "1"},
                      quick());
       },
       [&](Window& w, uint64_t) {
         if (pressed) w.send(window_command::StartDrag{});
         return pressed;
       }},
      {"dragged",
       [&](Window&) {
         // The manager takes the pointer once the request reached it.
         for (int i = 0; i < 150 && !pointer_grabbed_elsewhere(); ++i)
           std::this_thread::sleep_for(20ms);
         testenv::run({"xdotool", "mousemove_relative", "--", "150", "90"}, quick());
         std::this_thread::sleep_for(100ms);
         testenv::run({"xdotool", "mouseup", "1"}, quick());
       },
       [&](Window&, uint64_t win) {
         const Geometry g = geometry(win);
         // The release went to the manager; the button is not left held.
         return g.x == before_drag.x + 150 && g.y == before_drag.y + 90 && !ImGui::GetIO().MouseDown[0];
       }},
  };
  size_t stage = 0;
  std::chrono::steady_clock::time_point stage_end;
  bool sent = false;
  std::string stuck;
  auto ran = run_test_app([&](TestApp&, Window& window, const RawInput&) {
    pressed = pressed || ImGui::IsMouseClicked(0);
    if (stage == stages.size()) return false;
    if (!sent) {
      stages[stage].send(window);
      sent = true;
      stage_end = std::chrono::steady_clock::now() + 10s;
      return true;
    }
    if (stages[stage].done(window, id)) {
      ++stage;
      sent = false;
      return true;
    }
    std::this_thread::sleep_for(20ms);
    if (std::chrono::steady_clock::now() > stage_end) {
      const Geometry g = geometry(id);
      stuck = stages[stage].name + ": " + prop(id, "_NET_WM_STATE") + prop(id, "_NET_FRAME_EXTENTS") +
              std::to_string(g.x) + "," + std::to_string(g.y) + " " + std::to_string(g.width) + "x" +
              std::to_string(g.height);
      return false;
    }
    return true;
  });
  ASSERT_TRUE(ran) << ran.error().line();
  EXPECT_EQ(stuck, "");
  EXPECT_EQ(stage, stages.size());
}

} // namespace
} // namespace tavlio::gui
