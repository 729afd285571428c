// Recording 1920x1080 at 60 fps for 20 s under Xvfb with a moving picture:
// our recorder (as it chooses, and with GL conversion forced) beside ffmpeg's x11grab at the same size, rate
// and bit rate, each in a child process so its CPU time and peak memory are its own.
#include "record.h"
#include "model/meta.h"
#include "platform/encode.h"

#include <X11/Xlib.h>
#undef Status

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

constexpr int kWidth = 1920, kHeight = 1080, kFps = 60, kSeconds = 20;

pid_t spawn(const std::vector<std::string>& argv, bool quiet = true) {
  pid_t pid = fork();
  if (pid == 0) {
    if (quiet) {
      freopen("/dev/null", "w", stdout);
      freopen("/dev/null", "w", stderr);
    }
    std::vector<char*> args;
    for (auto& a : argv)
      args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    execvp(args[0], args.data());
    _exit(127);
  }
  return pid;
}

std::string start_xvfb(pid_t& pid) {
  int p[2];
  if (pipe(p) != 0) return "";
  pid = spawn({"Xvfb", "-displayfd", std::to_string(p[1]), "-screen", "0",
               std::to_string(kWidth) + "x" + std::to_string(kHeight) + "x24", "-nolisten", "tcp", "-ac"});
  close(p[1]);
  std::string number;
  char c;
  while (read(p[0], &c, 1) == 1 && c != '\n')
    number += c;
  close(p[0]);
  return ":" + number;
}

// A child drawing a moving block over stripes, as fast as 120 Hz.
pid_t start_animation() {
  pid_t pid = fork();
  if (pid != 0) return pid;
  Display* d = XOpenDisplay(nullptr);
  if (!d) _exit(1);
  Window root = DefaultRootWindow(d);
  GC gc = XCreateGC(d, root, 0, nullptr);
  for (int frame = 0;; ++frame) {
    XSetForeground(d, gc, 0x203040);
    XFillRectangle(d, root, gc, 0, 0, kWidth, kHeight);
    for (int i = 0; i < 12; ++i) {
      XSetForeground(d, gc, 0x10000ul * ((i * 37 + frame) & 255) + 0x80);
      XFillRectangle(d, root, gc, ((frame * 7 + i * 160) % kWidth), i * 90, 200, 80);
    }
    XSync(d, False);
    usleep(8'000);
  }
}

struct Usage {
  double cpu = 0;
  double peak_mib = 0;
  int status = 0;
};

Usage wait_child(pid_t pid) {
  int status = 0;
  rusage ru{};
  wait4(pid, &status, 0, &ru);
  Usage u;
  u.cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
  u.peak_mib = ru.ru_maxrss / 1024.0;
  u.status = status;
  return u;
}

uint64_t count_frames(const fs::path& file) {
  std::string cmd =
      "ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames -of "
      "csv=p=0 '" +
      file.string() + "'";
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return 0;
  unsigned long long n = 0;
  if (fscanf(f, "%llu", &n) != 1) n = 0;
  pclose(f);
  return n;
}

} // namespace

int main() {
  pid_t xvfb = -1;
  std::string display = start_xvfb(xvfb);
  if (display == ":") {
    std::fprintf(stderr, "Xvfb did not start\n");
    return 1;
  }
  setenv("DISPLAY", display.c_str(), 1);
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  pid_t animation = start_animation();
  fs::path dir = fs::temp_directory_path() / ("bench-record-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const uint32_t bitrate = tavlio::platform::recording_bitrate(kWidth, kHeight, kFps);
  const uint64_t asked = uint64_t(kFps) * kSeconds;

  // Ours, as it chooses by default, then with the conversion forced onto GL.
  struct Ours {
    const char* name;
    bool force_gpu;
    Usage usage;
    unsigned long long frames = 0, fresh = 0, skipped = 0;
    uint64_t in_file = 0;
  } ours[] = {{"tavlio", false, {}}, {"tavlio GL", true, {}}};
  for (auto& o : ours) {
    fs::path out = dir / (o.force_gpu ? "gl.tavlio" : "ours.tavlio");
    pid_t child = fork();
    if (child == 0) {
      if (o.force_gpu) setenv("TAVLIO_GPU", "1", 1);
      tavlio::RecordRequest request;
      request.out = out;
      request.fps = kFps;
      request.seconds = kSeconds;
      auto state = std::make_shared<tavlio::RecorderState>();
      auto meta = tavlio::run_recording(request, state);
      if (!meta) {
        std::fprintf(stderr, "recording failed: %s\n", meta.error().line().c_str());
        _exit(1);
      }
      FILE* f = std::fopen((dir / "ours.txt").c_str(), "w");
      std::fprintf(f, "%llu %llu %llu\n", (unsigned long long)meta->frames,
                   (unsigned long long)meta->fresh_frames, (unsigned long long)state->skipped_slots.load());
      std::fclose(f);
      _exit(0);
    }
    o.usage = wait_child(child);
    if (FILE* f = std::fopen((dir / "ours.txt").c_str(), "r")) {
      if (std::fscanf(f, "%llu %llu %llu", &o.frames, &o.fresh, &o.skipped) != 3) o.frames = 0;
      std::fclose(f);
    }
    fs::remove(dir / "ours.txt");
    o.in_file = count_frames(out / "screen-000.mp4");
  }

  // ffmpeg x11grab, same size, rate and bit rate, H.264 veryfast.
  pid_t ff = spawn({"ffmpeg",
                    "-y",
                    "-loglevel",
                    "error",
                    "-f",
                    "x11grab",
                    "-framerate",
                    std::to_string(kFps),
                    "-video_size",
                    std::to_string(kWidth) + "x" + std::to_string(kHeight),
                    "-i",
                    display,
                    "-t",
                    std::to_string(kSeconds),
                    "-c:v",
                    "libx264",
                    "-preset",
                    "veryfast",
                    "-b:v",
                    std::to_string(bitrate),
                    "-pix_fmt",
                    "yuv420p",
                    (dir / "ffmpeg.mp4").string()},
                   false);
  Usage ff_usage = wait_child(ff);
  uint64_t ff_frames = count_frames(dir / "ffmpeg.mp4");

  kill(animation, SIGKILL);
  waitpid(animation, nullptr, 0);
  kill(xvfb, SIGTERM);
  waitpid(xvfb, nullptr, 0);

  std::printf("record %dx%d at %d fps for %d s (%u bit/s), moving picture under Xvfb\n", kWidth, kHeight,
              kFps, kSeconds, bitrate);
  std::printf("%-10s %14s %12s %14s %12s\n", "", "frames/asked", "in file", "CPU s per s", "peak MiB");
  for (const auto& o : ours)
    std::printf("%-10s %7llu/%-6llu %12llu %14.2f %12.0f   (fresh %llu, skipped %llu)\n", o.name, o.frames,
                (unsigned long long)asked, (unsigned long long)o.in_file, o.usage.cpu / kSeconds,
                o.usage.peak_mib, o.fresh, o.skipped);
  std::printf("%-10s %7llu/%-6llu %12llu %14.2f %12.0f\n", "ffmpeg", (unsigned long long)ff_frames,
              (unsigned long long)asked, (unsigned long long)ff_frames, ff_usage.cpu / kSeconds,
              ff_usage.peak_mib);
  fs::remove_all(dir);
  return 0;
}
