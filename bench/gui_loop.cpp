// The frame loop's sleeping and waking, on a private Xvfb display:
// - wake-ups per second of an idle window (goal 0) and of one waiting for
//   an update check (a repaint every 500 ms, goal at most 2);
// - the latency from request_repaint on another thread to the start of the
//   next frame, beside a bare glfwPostEmptyEvent round trip (another thread
//   posts, the main thread's glfwWaitEvents returns) in the same run.
#include "gui/kit/window.h"
#include "testenv.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <thread>
#include <vector>

using namespace tavlio::gui;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

std::atomic<int64_t> g_frame_start{0}; // nanoseconds since the clock's epoch
std::atomic<bool> g_pending_check{false};
std::atomic<bool> g_close{false};

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

class BenchApp : public WindowApp {
public:
  void raw_input_hook(RawInput&) override { g_frame_start.store(now_ns()); }
  void update(Window& window, const RawInput&) override {
    if (g_pending_check.load()) window.request_repaint_after(500ms);
    if (g_close.load()) window.send(window_command::Close{});
  }
  std::array<float, 4> clear_color() const override { return {0, 0, 0, 1}; }
  void on_exit() override {}
};

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

double wakeups_per_second(double seconds) {
  const auto before = loop_counters();
  std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
  return double(loop_counters().wakeups - before.wakeups) / seconds;
}

// Waits until a frame has started after `since` (nanoseconds); its start.
int64_t next_frame_after(int64_t since) {
  while (g_frame_start.load() <= since)
    std::this_thread::yield();
  return g_frame_start.load();
}

std::vector<double> our_latencies(int rounds) {
  std::vector<double> micros;
  for (int i = 0; i < rounds; ++i) {
    std::this_thread::sleep_for(5ms);
    const int64_t t0 = now_ns();
    request_repaint();
    micros.push_back(double(next_frame_after(t0) - t0) / 1000.0);
  }
  return micros;
}

std::vector<double> bare_latencies(int rounds) {
  std::vector<double> micros;
  if (glfwInit() != GLFW_TRUE) return micros;
  glfwWindowHint(GLFW_VISIBLE, GLFW_FALSE);
  glfwWindowHint(GLFW_CLIENT_API, GLFW_NO_API);
  GLFWwindow* window = glfwCreateWindow(64, 64, "bare", nullptr, nullptr);
  std::atomic<int64_t> posted{0};
  std::atomic<bool> stop{false};
  std::thread poster([&] {
    for (int i = 0; i < rounds; ++i) {
      std::this_thread::sleep_for(5ms);
      posted.store(now_ns());
      glfwPostEmptyEvent();
      while (posted.load() != 0)
        std::this_thread::yield();
    }
    stop.store(true);
    glfwPostEmptyEvent();
  });
  while (!stop.load()) {
    glfwWaitEvents();
    const int64_t t0 = posted.load();
    if (t0 == 0) continue;
    micros.push_back(double(now_ns() - t0) / 1000.0);
    posted.store(0);
  }
  poster.join();
  if (window) glfwDestroyWindow(window);
  glfwTerminate();
  return micros;
}

} // namespace

int main() {
  testenv::Display display(1280, 800);
  if (!display.ok()) {
    std::fprintf(stderr, "gui_loop: no Xvfb display\n");
    return 1;
  }
  constexpr int rounds = 300;
  double idle = 0, pending = 0;
  std::vector<double> ours;
  std::thread driver([&] {
    std::this_thread::sleep_for(1s); // the first frames settle
    idle = wakeups_per_second(3);
    g_pending_check.store(true);
    request_repaint();
    std::this_thread::sleep_for(600ms);
    pending = wakeups_per_second(3);
    g_pending_check.store(false);
    std::this_thread::sleep_for(600ms);
    ours = our_latencies(rounds);
    g_close.store(true);
    request_repaint();
  });
  auto ran = run_window(WindowOptions{}, [](ImGuiContext*, Window&) { return std::make_unique<BenchApp>(); });
  driver.join();
  if (!ran) {
    std::fprintf(stderr, "gui_loop: %s\n", ran.error().line().c_str());
    return 1;
  }
  const std::vector<double> bare = bare_latencies(rounds);
  std::printf("idle window:            %6.2f wake-ups/s   (goal 0)\n", idle);
  std::printf("update check pending:   %6.2f wake-ups/s   (goal <= 2)\n", pending);
  std::printf(
      "request_repaint -> frame start: median %7.1f us   bare glfwPostEmptyEvent round trip: median %7.1f us"
      "   (%d rounds each)\n",
      median(ours), median(bare), rounds);
  return 0;
}
