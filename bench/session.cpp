// The recording session's costs, under a private Xvfb with openbox:
//
// - a window picker refresh with 20 windows (listing, one still of the
//   monitor, 20 cut and scaled pictures) beside its floor, one still alone;
//   goal under 300 ms;
// - with --recording and a built `tavlio`: CPU seconds per recorded second
//   and skipped slots of a 1080p60 recording with the recorder bar shown
//   (the windowed program, software GL, repainting every 100 ms) beside the
//   `record` verb alone; goal under 5 % more CPU and no skipped slots.
//
//   bench_session [--recording SECONDS]
#include "gui/session/window_picker.h"
#include "model/meta.h"
#include "platform/capture/capture.h"
#include "testenv.h"

#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/keysym.h>
#undef Status
#undef None

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace tavlio;

namespace {

using Clock = std::chrono::steady_clock;

pid_t spawn(const std::vector<std::string>& argv, const std::string& log = "/dev/null") {
  std::fflush(stdout); // or the child writes our buffered lines again
  pid_t pid = fork();
  if (pid == 0) {
    if (!freopen(log.c_str(), "w", stdout) || !freopen(log.c_str(), "a", stderr)) _exit(126);
    std::vector<char*> args;
    for (auto& a : argv)
      args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

void bench_picker() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) {
    std::printf("picker: no display\n");
    return;
  }
  std::vector<Window> windows;
  for (int i = 0; i < 20; ++i) {
    Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 40 + (i % 5) * 370, 40 + (i / 5) * 250, 340, 220,
                                   0, 0, 0x204060 + 0x0a0a00 * unsigned(i));
    const std::string title = "Bench window " + std::to_string(i);
    XStoreName(d, w, title.c_str());
    XMapWindow(d, w);
    windows.push_back(w);
  }
  XSync(d, False);
  gui::HomeState home;
  for (int i = 0; i < 100 && home.windows.size() < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    gui::list_windows(home);
  }
  std::vector<double> refresh, still;
  for (int run = 0; run < 7; ++run) {
    auto t0 = Clock::now();
    gui::refresh_window_picker(home);
    refresh.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    t0 = Clock::now();
    auto picture = platform::grab_still(0);
    still.push_back(std::chrono::duration<double, std::milli>(Clock::now() - t0).count());
    if (!picture) std::printf("still failed: %s\n", picture.error().line().c_str());
  }
  size_t pictures = 0;
  for (const auto& p : *home.window_picker)
    pictures += p != nullptr;
  std::printf("picker refresh, %zu windows (%zu pictures): %.1f ms median (goal < 300 ms); "
              "one monitor still alone: %.1f ms\n",
              home.windows.size(), pictures, median(refresh), median(still));
  for (Window w : windows)
    XDestroyWindow(d, w);
  XCloseDisplay(d);
}

struct Usage {
  double cpu = 0, wall = 0;
};

Usage wait_usage(pid_t pid, Clock::time_point start) {
  rusage ru{};
  int status = 0;
  wait4(pid, &status, 0, &ru);
  Usage u;
  u.wall = std::chrono::duration<double>(Clock::now() - start).count();
  u.cpu = double(ru.ru_utime.tv_sec) + ru.ru_utime.tv_usec / 1e6 + double(ru.ru_stime.tv_sec) +
          ru.ru_stime.tv_usec / 1e6;
  return u;
}

std::optional<Meta> meta_of(const fs::path& folder) {
  std::ifstream in(folder / "meta.json");
  std::stringstream text;
  text << in.rdbuf();
  auto meta = parse_meta(text.str());
  if (!meta) return std::nullopt;
  return *meta;
}

// The seconds a recording holds and the slots it skipped, from its log.
// `measured`: the seconds the CPU time was taken over, when not the whole
// recording.
void report(const char* what, Usage u, const fs::path& folder, const fs::path& log, double measured = 0) {
  auto meta = meta_of(folder);
  const double recorded = meta ? double(meta->duration_us) / 1e6 : 0;
  const double seconds = measured > 0 ? measured : recorded;
  std::ifstream in(log);
  std::string line, skipped = "no slots skipped";
  while (std::getline(in, line))
    if (line.find("frame slots skipped") != std::string::npos) skipped = line.substr(line.rfind("] ") + 2);
  std::printf("%-30s %6.2f s recorded, %6.2f CPU s over %6.2f s, %.3f CPU s per recorded s; %s\n", what,
              recorded, u.cpu, seconds, seconds > 0 ? u.cpu / seconds : 0.0, skipped.c_str());
}

// CPU seconds of a running process so far (user + system), from /proc.
double cpu_seconds(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t close = text.rfind(')');
  if (close == std::string::npos) return 0;
  std::istringstream fields(text.substr(close + 2));
  std::string field;
  double ticks = 0;
  for (int i = 3; fields >> field; ++i)
    if (i == 14 || i == 15) ticks += std::stod(field);
  return ticks / double(sysconf(_SC_CLK_TCK));
}

// Whether another client holds the Ctrl+Shift+R grab on the root window:
// our own grab of it is then refused.
int g_grab_error = 0;
int note_grab_error(::Display*, XErrorEvent* e) {
  g_grab_error = e->error_code;
  return 0;
}

bool hotkey_grabbed() {
  ::Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  auto previous = XSetErrorHandler(note_grab_error);
  g_grab_error = 0;
  const int key = XKeysymToKeycode(d, XK_r);
  XGrabKey(d, key, ControlMask | ShiftMask, DefaultRootWindow(d), False, GrabModeAsync, GrabModeAsync);
  XSync(d, False);
  const bool held = g_grab_error == BadAccess;
  if (!held) XUngrabKey(d, key, ControlMask | ShiftMask, DefaultRootWindow(d));
  XSync(d, False);
  XSetErrorHandler(previous);
  XCloseDisplay(d);
  return held;
}

// The recording folder in the library once its "meta.json" is written.
fs::path recording_in(const fs::path& library) {
  std::error_code ec;
  if (!fs::exists(library, ec)) return {};
  for (const auto& e : fs::directory_iterator(library, ec))
    if (fs::exists(e.path() / "meta.json", ec)) return e.path();
  return {};
}

// Polls `ready` until it holds; a limit of a minute only catches a hang, or
// the program having ended.
// A program that ended on its own is reaped here.
template <typename F> bool wait_for(const char* what, pid_t program, F&& ready) {
  const auto limit = Clock::now() + std::chrono::seconds(60);
  while (!ready()) {
    if (waitpid(program, nullptr, WNOHANG) == program) {
      std::printf("the program ended while waiting for %s\n", what);
      return false;
    }
    if (Clock::now() > limit) {
      std::printf("gave up waiting for %s\n", what);
      kill(program, SIGKILL);
      waitpid(program, nullptr, 0);
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return true;
}

void bench_recording(int seconds, const fs::path& tavlio, const fs::path& dir) {
  // The verb alone, as a whole.
  auto t0 = Clock::now();
  pid_t verb = spawn({tavlio.string(), "record", "--seconds", std::to_string(seconds), "--fps", "60", "--out",
                      (dir / "verb.tavlio").string()},
                     (dir / "verb.log").string());
  report("record verb", wait_usage(verb, t0), dir / "verb.tavlio", dir / "verb.log");

  // The windowed program as a user runs it (no test script, which would
  // repaint without pause): the global hotkey starts a recording without
  // countdown, the bar shows for the length, the hotkey stops it. Only the
  // CPU time between the two presses counts.
  fs::create_directories(dir / "config");
  std::ofstream(dir / "config" / "settings.json")
      << R"({"countdown": false, "fps": 60, "mic": false, "system_audio": false, "hotkey": true, "library": ")" +
             (dir / "library").string() + "\"}";
  setenv("TAVLIO_CONFIG_DIR", (dir / "config").c_str(), 1);
  setenv("TAVLIO_LIBRARY", (dir / "library").c_str(), 1);
  pid_t gui = spawn({tavlio.string()}, (dir / "gui.log").string());
  // The hotkey is pressed once the program holds its grab, and the figures
  // start once the recording has made its folder, however long the start-up
  // takes on a busy machine.
  if (!wait_for("the program to grab the hotkey", gui, hotkey_grabbed)) return;
  if (std::system("xdotool key ctrl+shift+r") != 0) std::printf("xdotool failed\n");
  fs::path recorded;
  if (!wait_for("the recording to start", gui, [&] {
        recorded = recording_in(dir / "library");
        return !recorded.empty();
      }))
    return;
  const double before = cpu_seconds(gui);
  const auto started = Clock::now();
  std::this_thread::sleep_for(std::chrono::seconds(seconds));
  const double during = cpu_seconds(gui) - before;
  const double watched = std::chrono::duration<double>(Clock::now() - started).count();
  if (std::system("xdotool key ctrl+shift+r") != 0) std::printf("xdotool failed\n");
  const bool completed = wait_for("the recording to be finished", gui, [&] {
    auto meta = meta_of(recorded);
    return meta && meta->complete;
  });
  if (!completed) return;
  kill(gui, SIGTERM);
  Usage u = wait_usage(gui, Clock::now());
  u.cpu = during;
  // Per second of the span the CPU time was measured over; the recording
  // itself is a little longer (its start before the folder showed, and the
  // stop).
  report("windowed program with the bar", u, recorded, dir / "gui.log", watched);
}

} // namespace

int main(int argc, char** argv) {
  int recording = 0;
  for (int i = 1; i < argc; ++i)
    if (std::strcmp(argv[i], "--recording") == 0 && i + 1 < argc) recording = std::atoi(argv[++i]);
  // A private display with a window manager, as the picker and the bar
  // meet them on a desktop.
  testenv::Display display(1920, 1080, true);
  if (!display.ok()) {
    std::printf("Xvfb did not start\n");
    return 1;
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(500)); // the window manager settles
  bench_picker();
  if (recording > 0) {
    const fs::path dir = fs::temp_directory_path() / ("bench-session-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const fs::path tavlio = fs::path(argv[0]).parent_path().parent_path() / "tavlio" / "tavlio";
    bench_recording(recording, tavlio, dir);
    fs::remove_all(dir);
  }
}
