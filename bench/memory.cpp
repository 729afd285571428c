// Memory at rest on a private 1920x1080 Xvfb, each side in a process of its
// own, run in turn round after round (medians):
// - a bare GLFW + Dear ImGui window (EGL, GL 3.3 core, the OpenGL3 backend)
//   with the interface's fonts installed the way the program does, drawing
//   a panel of text and then waiting for events;
// - the windowed program's home screen at idle (empty library); goal at most
//   1.5x the bare window;
// - the editor on a 1080p60 recording made by the `record` verb; goal at
//   most 350 MB.
// The figure is the resident memory once it has stayed within 1 MiB for two
// seconds.
//
//   bench_memory [--rounds N] [--seconds S]
#include "gui/kit/style.h"
#include "i18n/i18n.h"
#include "testenv.h"

#include <epoxy/gl.h>

#define GLFW_INCLUDE_NONE
#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>
#include <imgui.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace tavlio;
using Clock = std::chrono::steady_clock;

namespace {

double resident_mib(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atof(line.c_str() + 6) / 1024.0;
  return 0;
}

// The resident memory once it has settled: eight samples 250 ms apart
// within 1 MiB of each other (at most a minute); 0 when the process ended.
double settled_mib(pid_t pid) {
  std::vector<double> recent;
  const auto limit = Clock::now() + std::chrono::seconds(60);
  while (Clock::now() < limit) {
    if (waitpid(pid, nullptr, WNOHANG) == pid) return 0;
    recent.push_back(resident_mib(pid));
    if (recent.size() > 8) recent.erase(recent.begin());
    if (recent.size() == 8 &&
        *std::max_element(recent.begin(), recent.end()) - *std::min_element(recent.begin(), recent.end()) <
            1.0)
      return recent.back();
    std::this_thread::sleep_for(std::chrono::milliseconds(250));
  }
  return recent.empty() ? 0 : recent.back();
}

void stop(pid_t pid) {
  kill(pid, SIGTERM);
  const auto limit = Clock::now() + std::chrono::seconds(20);
  while (waitpid(pid, nullptr, WNOHANG) != pid) {
    if (Clock::now() > limit) {
      kill(pid, SIGKILL);
      waitpid(pid, nullptr, 0);
      return;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

pid_t spawn(const std::vector<std::string>& argv) {
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(126);
    std::vector<char*> args;
    for (auto& a : argv)
      args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

volatile sig_atomic_t g_quit = 0;

// The child's body: the bare window, until SIGTERM.
[[noreturn]] void bare_window() {
  std::signal(SIGTERM, [](int) { g_quit = 1; });
  if (glfwInit() != GLFW_TRUE) _exit(1);
  glfwWindowHint(GLFW_CLIENT_API, GLFW_OPENGL_API);
  glfwWindowHint(GLFW_CONTEXT_CREATION_API, GLFW_EGL_CONTEXT_API);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
  glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
  glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
  glfwWindowHint(GLFW_OPENGL_FORWARD_COMPAT, GLFW_TRUE);
  GLFWwindow* window = glfwCreateWindow(1280, 800, "bare", nullptr, nullptr);
  if (!window) _exit(1);
  glfwMakeContextCurrent(window);
  ImGuiContext* context = ImGui::CreateContext();
  ImGui::GetIO().IniFilename = nullptr;
  gui::install_fonts(context, Lang::En, true);
  gui::refresh_fonts();
  ImGui_ImplGlfw_InitForOpenGL(window, true);
  ImGui_ImplOpenGL3_Init("#version 330");
  for (int frame = 0; !g_quit; ++frame) {
    if (frame < 5)
      glfwPollEvents();
    else
      glfwWaitEventsTimeout(0.5);
    ImGui_ImplOpenGL3_NewFrame();
    ImGui_ImplGlfw_NewFrame();
    ImGui::NewFrame();
    ImGui::SetNextWindowPos({0, 0});
    ImGui::SetNextWindowSize({1280, 800});
    ImGui::Begin("home", nullptr, ImGuiWindowFlags_NoDecoration);
    for (int i = 0; i < 30; ++i)
      ImGui::Text("Recordings %d", i);
    ImGui::Button("Start recording");
    ImGui::End();
    ImGui::Render();
    glViewport(0, 0, 1280, 800);
    glClearColor(1, 1, 1, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
    glfwSwapBuffers(window);
  }
  _exit(0);
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

} // namespace

int main(int argc, char** argv) {
  int rounds = 3, seconds = 10;
  for (int i = 1; i < argc; ++i) {
    if (std::strcmp(argv[i], "--rounds") == 0 && i + 1 < argc)
      rounds = std::max(1, std::atoi(argv[++i]));
    else if (std::strcmp(argv[i], "--seconds") == 0 && i + 1 < argc)
      seconds = std::max(1, std::atoi(argv[++i]));
    else {
      std::fprintf(stderr, "usage: bench_memory [--rounds N] [--seconds S]\n");
      return 2;
    }
  }
  testenv::Display display(1920, 1080);
  if (!display.ok()) {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  const fs::path tavlio = fs::path(argv[0]).parent_path().parent_path() / "tavlio" / "tavlio";
  const fs::path dir = fs::temp_directory_path() / ("bench-memory-" + std::to_string(getpid()));
  fs::create_directories(dir / "config");
  fs::create_directories(dir / "library");
  std::ofstream(dir / "config" / "settings.json")
      << R"({"mic": false, "system_audio": false, "library": ")" + (dir / "library").string() + "\"}";
  setenv("TAVLIO_CONFIG_DIR", (dir / "config").c_str(), 1);
  setenv("TAVLIO_LIBRARY", (dir / "library").c_str(), 1);

  // The recording the editor opens, outside the library so that the home
  // screen stays empty.
  const fs::path recording = dir / "recording.tavlio";
  pid_t recorder = spawn({tavlio.string(), "record", "--seconds", std::to_string(seconds), "--fps", "60",
                          "--out", recording.string()});
  int status = 0;
  waitpid(recorder, &status, 0);
  if (!fs::exists(recording / "meta.json")) {
    std::fprintf(stderr, "the record verb made no recording\n");
    return 1;
  }

  std::vector<double> bare, home, editor;
  for (int round = 0; round < rounds; ++round) {
    std::fflush(stdout);
    pid_t child = fork();
    if (child == 0) bare_window();
    bare.push_back(settled_mib(child));
    stop(child);

    child = spawn({tavlio.string()});
    home.push_back(settled_mib(child));
    stop(child);

    child = spawn({tavlio.string(), recording.string()});
    editor.push_back(settled_mib(child));
    stop(child);
    std::printf("round %d: bare window %.0f MiB, home screen %.0f MiB, editor %.0f MiB\n", round + 1,
                bare.back(), home.back(), editor.back());
  }
  fs::remove_all(dir);
  const double b = median(bare), h = median(home), e = median(editor);
  std::printf("resident memory at rest, medians of %d rounds, 1920x1080 Xvfb, software GL:\n", rounds);
  std::printf("  bare GLFW + Dear ImGui window, same fonts: %6.0f MiB\n", b);
  std::printf(
      "  home screen, idle, empty library:          %6.0f MiB  (%.2fx the bare window, goal <= 1.5x)\n", h,
      b > 0 ? h / b : 0);
  std::printf("  editor, %2d s 1080p60 recording:            %6.0f MiB  (%.0f MB, goal <= 350 MB)\n", seconds,
              e, e * 1.048576);
  return 0;
}
