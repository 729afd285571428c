// The frame loop's sleeping and waking, on a private Xvfb display:
// - wake-ups and processor time per second of an idle window (goal 0) and
//   of one waiting for an update check (a repaint every 500 ms, goal at
//   most 2 wake-ups);
// - the latency from request_repaint on another thread to the start of the
//   frame it brings, asked once the loop waits, as a frame starts (the rest
//   of that frame is waited for) and 5 ms after a frame started;
// beside a bare GLFW window configured like ours (an EGL OpenGL 3.3 core
// context, 1280 x 800, swap interval 1) whose loop waits for events, then
// clears and swaps, woken by glfwPostEmptyEvent the same ways; and beside
// our loop with every frame swapped (how it showed them before).
// Each side runs in a process of its own, the sides alternating, blocks of
// [--rounds N] requests a way (100), [--blocks B] times (3).
#include "gui/kit/window.h"
#include "numbers.h"
#include "testenv.h"

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <epoxy/gl.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

using namespace tavlio::gui;
using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

std::atomic<int64_t> g_frame_start{0}; // nanoseconds since the clock's epoch
std::atomic<int64_t> g_waiting{0};     // when the loop last went to wait
std::atomic<bool> g_pending_check{false};
std::atomic<bool> g_close{false};

int64_t now_ns() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now().time_since_epoch()).count();
}

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return double(t.tv_sec) + double(t.tv_nsec) / 1e9;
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

// Waits until a frame has started after `since` (nanoseconds); its start.
int64_t next_frame_after(int64_t since) {
  while (g_frame_start.load() <= since)
    std::this_thread::yield();
  return g_frame_start.load();
}

enum class Ask { Waiting, AtStart, After5ms };
constexpr Ask kWays[] = {Ask::Waiting, Ask::AtStart, Ask::After5ms};
constexpr const char* kWayNames[] = {"waiting", "start", "mid"};

// One request a round, each once the last one's frame started, asked as
// `ask` says: 1 ms after the loop went to wait, at once, or 5 ms later.
// Microseconds from the request to the next frame's start.
std::vector<double> latencies(int rounds, Ask ask, const std::function<void()>& post) {
  std::vector<double> micros;
  int64_t last = g_frame_start.load();
  for (int i = 0; i < rounds; ++i) {
    if (ask == Ask::Waiting) {
      while (g_waiting.load() <= last)
        std::this_thread::yield();
      std::this_thread::sleep_for(1ms);
    } else if (ask == Ask::After5ms) {
      std::this_thread::sleep_for(5ms);
    }
    const int64_t t0 = now_ns();
    post();
    last = next_frame_after(t0);
    micros.push_back(double(last - t0) / 1000.0);
  }
  return micros;
}

void print_list(const char* name, const std::vector<double>& values) {
  std::printf("%s", name);
  for (double v : values)
    std::printf(" %.1f", v);
  std::printf("\n");
}

// Our loop: the idle figures, then both kinds of latency.
int run_ours(int rounds, bool swapped) {
  double idle = 0, idle_cpu = 0, pending = 0, pending_cpu = 0;
  std::vector<double> ways[std::size(kWays)];
  std::thread driver([&] {
    auto per_second = [](double seconds, double& wakeups, double& cpu) {
      const auto before = loop_counters();
      const double cpu_before = cpu_seconds();
      std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
      wakeups = double(loop_counters().wakeups - before.wakeups) / seconds;
      cpu = (cpu_seconds() - cpu_before) * 1000.0 / seconds;
    };
    std::this_thread::sleep_for(2s); // the first frames settle, the shaders are cached
    per_second(3, idle, idle_cpu);
    g_pending_check.store(true);
    request_repaint();
    std::this_thread::sleep_for(600ms);
    per_second(3, pending, pending_cpu);
    g_pending_check.store(false);
    std::this_thread::sleep_for(600ms);
    for (size_t w = 0; w < std::size(kWays); ++w)
      ways[w] = latencies(rounds, kWays[w], request_repaint);
    g_close.store(true);
    request_repaint();
  });
  WindowOptions options;
  options.swap_frames = swapped;
  options.before_wait = [] { g_waiting.store(now_ns()); };
  auto ran = run_window(options, [](ImGuiContext*, Window&) { return std::make_unique<BenchApp>(); });
  driver.join();
  if (!ran) {
    std::fprintf(stderr, "gui_loop: %s\n", ran.error().line().c_str());
    return 1;
  }
  std::printf("idle %.3f %.3f\npending %.3f %.3f\n", idle, idle_cpu, pending, pending_cpu);
  for (size_t w = 0; w < std::size(kWays); ++w)
    print_list(kWayNames[w], ways[w]);
  return 0;
}

// The reference: GLFW alone, with our window's context and size.
int run_bare(int rounds) {
  if (glfwInit() != GLFW_TRUE) return 1;
  glfwWindowHint(GLFW_CLIENT_API, GLFW_OPENGL_API);
  glfwWindowHint(GLFW_CONTEXT_CREATION_API, GLFW_EGL_CONTEXT_API);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
  glfwWindowHint(GLFW_VISIBLE, GLFW_TRUE);
  GLFWwindow* window =
      glfwCreateWindow(int(kStartSize.width), int(kStartSize.height), "bare", nullptr, nullptr);
  if (!window) {
    glfwTerminate();
    return 1;
  }
  glfwMakeContextCurrent(window);
  glfwSwapInterval(1);
  std::vector<double> ways[std::size(kWays)];
  std::thread poster([&] {
    std::this_thread::sleep_for(1s);
    for (size_t w = 0; w < std::size(kWays); ++w)
      ways[w] = latencies(rounds, kWays[w], glfwPostEmptyEvent);
    g_close.store(true);
    glfwPostEmptyEvent();
  });
  while (!g_close.load()) {
    g_waiting.store(now_ns());
    glfwWaitEvents();
    g_frame_start.store(now_ns());
    int w = 0, h = 0;
    glfwGetFramebufferSize(window, &w, &h);
    glViewport(0, 0, w, h);
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glfwSwapBuffers(window);
  }
  poster.join();
  glfwDestroyWindow(window);
  glfwTerminate();
  for (size_t w = 0; w < std::size(kWays); ++w)
    print_list(kWayNames[w], ways[w]);
  return 0;
}

double percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, size_t(p * double(v.size())))];
}

struct Side {
  std::map<std::string, std::vector<double>> ways; // by kWayNames
  std::vector<double> idle, idle_cpu, pending, pending_cpu;
};

bool read_side(const std::string& out, Side& side) {
  std::istringstream lines(out);
  bool any = false;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string key;
    words >> key;
    std::vector<double> values;
    for (double v = 0; words >> v;)
      values.push_back(v);
    for (const char* way : kWayNames)
      if (key == way) side.ways[key].insert(side.ways[key].end(), values.begin(), values.end());
    if (key == "idle" && values.size() == 2) {
      side.idle.push_back(values[0]);
      side.idle_cpu.push_back(values[1]);
    }
    if (key == "pending" && values.size() == 2) {
      side.pending.push_back(values[0]);
      side.pending_cpu.push_back(values[1]);
    }
    any = any || key == "mid";
  }
  return any;
}

} // namespace

int main(int argc, char** argv) {
  int rounds = 100, blocks = 3;
  std::string side;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
      rounds = std::max(1, base::parse_decimal<int>(argv[++i]).value_or(0));
    else if (std::strcmp(argv[i], "--blocks") == 0 && i + 1 < argc)
      blocks = std::max(1, base::parse_decimal<int>(argv[++i]).value_or(0));
    else if (std::strcmp(argv[i], "--side") == 0 && i + 1 < argc)
      side = argv[++i];
    else {
      std::fprintf(stderr, "usage: bench_gui_loop [--rounds N] [--blocks B]\n");
      return 2;
    }
  }
  if (side == "ours") return run_ours(rounds, false);
  if (side == "swapped") return run_ours(rounds, true);
  if (side == "bare") return run_bare(rounds);

  testenv::Display display(1280, 800);
  if (!display.ok()) {
    std::fprintf(stderr, "gui_loop: no Xvfb display\n");
    return 1;
  }
  const std::vector<std::string> names = {"ours", "swapped", "bare"};
  std::map<std::string, Side> sides;
  testenv::ProcessOptions options;
  options.timeout_seconds = 600;
  for (int block = 0; block < blocks; ++block) {
    for (size_t k = 0; k < names.size(); ++k) {
      const std::string& name = names[block % 2 == 0 ? k : names.size() - 1 - k];
      const auto result =
          testenv::run({"/proc/self/exe", "--side", name, "--rounds", std::to_string(rounds)}, options);
      if (result.status != 0 || !read_side(result.out, sides[name])) {
        std::fprintf(stderr, "gui_loop: the %s side failed: %s\n", name.c_str(), result.err.c_str());
        return 1;
      }
    }
  }
  auto median = [](const std::vector<double>& v) { return percentile(v, 0.5); };
  for (const char* name : {"ours", "swapped"}) {
    const Side& s = sides[name];
    std::printf("%-8s idle window:          %6.2f wake-ups/s  %6.2f ms CPU/s   (goal 0)\n", name,
                median(s.idle), median(s.idle_cpu));
    std::printf("%-8s update check pending: %6.2f wake-ups/s  %6.2f ms CPU/s   (goal <= 2)\n", name,
                median(s.pending), median(s.pending_cpu));
  }
  std::printf("request -> frame start, microseconds (%d requests a side and way, %d blocks alternating):\n",
              rounds * blocks, blocks);
  std::printf("%-34s %20s %20s %20s\n", "median / p90", "asked while waiting", "asked at frame start",
              "asked 5 ms into it");
  const std::map<std::string, std::string> labels = {{"ours", "ours (request_repaint)"},
                                                     {"swapped", "ours, every frame swapped"},
                                                     {"bare", "bare GLFW, glfwPostEmptyEvent"}};
  for (const std::string& name : names) {
    const Side& s = sides[name];
    std::printf("%-34s", labels.at(name).c_str());
    for (const char* way : kWayNames) {
      const auto it = s.ways.find(way);
      const std::vector<double> none;
      const std::vector<double>& v = it == s.ways.end() ? none : it->second;
      std::printf(" %9.1f / %8.1f", median(v), percentile(v, 0.9));
    }
    std::printf("\n");
  }
  return 0;
}
