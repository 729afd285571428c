// The library's costs, each beside its reference from the same run:
// scanning and sorting 500 recordings beside a bare readdir + stat of the
// same folder; one frame of the home screen with those 500 cards on this
// machine's GL (a private Xvfb, Mesa's software rasteriser) beside the same
// frame with an empty library; and making one 360-wide picture of a 1080p
// recording beside the ffmpeg program taking the frame at 2 s and scaling
// it to 360 wide.
// Usage: bench_library [recordings]
#include "gui/home/logic/library.h"
#include "gui/home/home.h"
#include "gui/kit/style.h"

#include "fileio.h"
#include "numbers.h"
#include "record/synth.h"
#include "testenv.h"

#include <epoxy/gl.h>

#include <GLFW/glfw3.h>
#include <backends/imgui_impl_glfw.h>
#include <backends/imgui_impl_opengl3.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <dirent.h>
#include <filesystem>
#include <fmt/format.h>
#include <sys/stat.h>
#include <vector>

using namespace tavlio;
using namespace tavlio::gui;
namespace fs = std::filesystem;

namespace {

double since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The best of `runs` timings of `work`, in milliseconds.
template <typename F> double best_ms(int runs, F&& work) {
  double best = 1e30;
  for (int i = 0; i < runs; ++i) {
    auto start = std::chrono::steady_clock::now();
    work();
    best = std::min(best, since(start) * 1000);
  }
  return best;
}

// What any listing must do: read the folder and stat each recording's
// "meta.json" (the time the sort needs).
size_t bare_listing(const fs::path& folder) {
  size_t found = 0;
  DIR* dir = ::opendir(folder.c_str());
  if (!dir) return 0;
  while (const dirent* e = ::readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    struct stat st {};
    if (::stat((folder / e->d_name / "meta.json").c_str(), &st) == 0) ++found;
  }
  ::closedir(dir);
  return found;
}

// Frames of the home screen over `library` in a 1280 x 800 window: the
// mean time of one whole frame (layout, painting, GL drawing, glFinish) in
// milliseconds, after the pictures and fonts have settled.
struct FrameTimes {
  double whole_ms = -1, build_ms = -1; // the frame, and its part before GL
};
FrameTimes home_frame_ms(const fs::path& library, int frames) {
  GLFWwindow* window = glfwCreateWindow(1280, 800, "bench", nullptr, nullptr);
  if (!window) return {};
  glfwMakeContextCurrent(window);
  glfwSwapInterval(0);
  ImGuiContext* context = ImGui::CreateContext();
  ImGui::GetIO().IniFilename = nullptr;
  ImGui_ImplGlfw_InitForOpenGL(window, false);
  ImGui_ImplOpenGL3_Init("#version 330");
  FrameTimes result;
  double building = 0;
  {
    tavlio::gui::IconCache icons;
    Settings settings;
    settings.library = library;
    settings.lang = Lang::En;
    settings.theme = Theme::Dark;
    const Palette& palette = apply_style(context, settings, false);
    HomeState home;
    auto [req_tx, req_rx] = make_queue<fs::path>();
    auto [res_tx, res_rx] = make_queue<ThumbnailResult>();
    home.thumbnails = ThumbnailCache(std::move(req_tx), std::move(res_rx), gl_card_texture);
    home.devices = [] { return DeviceLists{}; };
    refresh_home(home, settings);
    RgbaImage picture{360, 202, std::vector<uint8_t>(360 * 202 * 4, 128)};
    std::optional<std::string> whats_new;
    auto frame = [&] {
      while (auto path = req_rx.try_receive())
        res_tx.send(ThumbnailResult{*path, picture});
      if (refresh_fonts()) {
        ImGui_ImplOpenGL3_DestroyFontsTexture();
        ImGui_ImplOpenGL3_CreateFontsTexture();
      }
      const auto built = std::chrono::steady_clock::now();
      ImGui_ImplOpenGL3_NewFrame();
      ImGui_ImplGlfw_NewFrame();
      ImGui::GetIO().DisplaySize = {1280, 800};
      ImGui::GetIO().MousePos = {700, 250};
      ImGui::NewFrame();
      ImGui::SetNextWindowPos({0, 0});
      ImGui::SetNextWindowSize({1280, 800});
      ImGui::PushStyleVar(ImGuiStyleVar_WindowPadding, ImVec2(0, 0));
      ImGui::Begin("app", nullptr, ImGuiWindowFlags_NoDecoration | ImGuiWindowFlags_NoBackground);
      ImGui::PopStyleVar();
      home_screen(settings, home, palette, icons, whats_new);
      ImGui::End();
      ImGui::Render();
      building += since(built);
      glViewport(0, 0, 1280, 800);
      glClear(GL_COLOR_BUFFER_BIT);
      ImGui_ImplOpenGL3_RenderDrawData(ImGui::GetDrawData());
      glFinish();
      glfwSwapBuffers(window);
    };
    for (int i = 0; i < 10; ++i)
      frame();
    building = 0;
    const auto start = std::chrono::steady_clock::now();
    for (int i = 0; i < frames; ++i)
      frame();
    result.whole_ms = since(start) * 1000 / frames;
    result.build_ms = building * 1000 / frames;
  }
  ImGui_ImplOpenGL3_Shutdown();
  ImGui_ImplGlfw_Shutdown();
  forget_fonts(context);
  ImGui::DestroyContext(context);
  glfwDestroyWindow(window);
  return result;
}

} // namespace

int main(int argc, char** argv) {
  const int count = argc > 1 ? base::parse_decimal<int>(argv[1]).value_or(0) : 500;
  const fs::path dir = fs::temp_directory_path() / "tavlio-bench-library";
  fs::remove_all(dir);
  const fs::path library = dir / "library";

  // Recordings as the recorder leaves them: a folder with its documents
  // (the media files are not opened by the scan).
  fs::create_directories(library);
  Meta meta;
  meta.app = "tavlio 1.1.0";
  meta.width = 1920;
  meta.height = 1080;
  meta.fps = 60;
  meta.duration_us = 42'000'000;
  meta.frames = 2520;
  meta.fresh_frames = 1200;
  meta.audio = {{"system.wav", 48000, 2, 2'016'000}, {"mic.wav", 48000, 1, 2'016'000}};
  for (int i = 0; i < count; ++i) {
    const fs::path folder = library / fmt::format("Recording 2026-03-{:02} 09.{:02}.{:02}.tavlio", 1 + i % 28,
                                                  (i / 60) % 60, i % 60);
    fs::create_directories(folder);
    meta.duration_us = 1'000'000 + i * 37'000;
    if (!base::write_file(folder / "meta.json", serialize_meta(meta)))
      return fmt::print(stderr, "write failed\n"), 1;
  }

  size_t listed = 0, bare = 0;
  const double scan_ms = best_ms(20, [&] {
    auto entries = scan_library(library);
    sort_recordings(entries, uint8_t(LibrarySort::Name));
    listed = entries.size();
  });
  const double bare_ms = best_ms(20, [&] { bare = bare_listing(library); });
  const std::string meta_json = serialize_meta(meta);
  const double parse_ms = best_ms(20, [&] {
    for (int i = 0; i < count; ++i)
      if (!parse_meta(meta_json)) fmt::print(stderr, "parse failed\n");
  });
  auto listed_once = scan_library(library);
  const double sort_ms = best_ms(20, [&] {
    auto copy = listed_once;
    sort_recordings(copy, uint8_t(LibrarySort::Name));
  });
  fmt::print("scan + sort of {} recordings: {:.2f} ms ({} listed)\n", count, scan_ms, listed);
  fmt::print("  bare readdir + stat:       {:.2f} ms ({} found)   ratio {:.2f}x (goal < 3x and < 100 ms)\n",
             bare_ms, bare, scan_ms / std::max(bare_ms, 1e-9));
  fmt::print("  of which: parsing {} meta.json in memory {:.2f} ms, sorting by name {:.2f} ms\n", count,
             parse_ms, sort_ms);

  // The home screen's frame with every card, beside an empty library.
  {
    testenv::Display display(1280, 800);
    if (!display.ok() || !glfwInit()) return fmt::print(stderr, "no display\n"), 1;
    glfwWindowHint(GLFW_CONTEXT_CREATION_API, GLFW_EGL_CONTEXT_API);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MAJOR, 3);
    glfwWindowHint(GLFW_CONTEXT_VERSION_MINOR, 3);
    glfwWindowHint(GLFW_OPENGL_PROFILE, GLFW_OPENGL_CORE_PROFILE);
    fs::create_directories(dir / "empty");
    const FrameTimes full = home_frame_ms(library, 60);
    const FrameTimes empty = home_frame_ms(dir / "empty", 60);
    glfwTerminate();
    fmt::print("home frame with {} cards: {:.2f} ms (goal < 16 ms), of which {:.2f} ms before GL\n", count,
               full.whole_ms, full.build_ms);
    fmt::print(
        "  the same frame with an empty library: {:.2f} ms, of which {:.2f} ms before GL   ratio {:.2f}x\n",
        empty.whole_ms, empty.build_ms, full.whole_ms / std::max(empty.whole_ms, 1e-9));
  }

  // One picture of a 1080p recording, with the frame at 2 s.
  const fs::path folder = dir / "Synth.tavlio";
  fmt::print("writing a 7 s synthetic recording...\n");
  if (auto written = write_synth_recording(folder, 7.0); !written)
    return fmt::print(stderr, "{}\n", written.error().line()), 1;
  uint32_t w = 0, h = 0;
  const double ours_ms = best_ms(5, [&] {
    fs::remove(folder / "thumb.jpg");
    auto image = load_thumbnail(folder);
    if (image) w = image->width, h = image->height;
  });
  const double reused_ms = best_ms(5, [&] { load_thumbnail(folder); });
  const std::string command =
      fmt::format("ffmpeg -v error -y -ss 2 -i '{}' -frames:v 1 -vf scale=360:-1 '{}'",
                  (folder / "screen.mp4").string(), (dir / "ffmpeg.jpg").string());
  const double ffmpeg_ms = best_ms(5, [&] {
    if (std::system(command.c_str()) != 0) fmt::print(stderr, "ffmpeg failed\n");
  });
  fmt::print("one thumbnail made from the video ({}x{}): {:.1f} ms\n", w, h, ours_ms);
  fmt::print("  ffmpeg -ss 2 -frames:v 1 -vf scale=360:-1:  {:.1f} ms   ratio {:.2f}x\n", ffmpeg_ms,
             ours_ms / std::max(ffmpeg_ms, 1e-9));
  fmt::print("  the stored thumb.jpg read back:          {:.2f} ms\n", reused_ms);
  fs::remove_all(dir);
  return 0;
}
