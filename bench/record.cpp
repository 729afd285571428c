// Recording 1920x1080 at 60 fps for 20 s under Xvfb with a moving picture:
// our recorder (as it chooses, and with GL conversion forced) beside ffmpeg's x11grab at the same size, rate
// and bit rate, each in a child process so its CPU time and peak memory are its own. The resident
// memory of each child is sampled every second, so that growth over a recording shows.
//
//   bench_record [SECONDS] [--segment N] [--trace] [--no-gl]
//
// --segment N cuts our recording into pieces of N seconds, --trace prints every RSS sample,
// --no-gl skips the run with GL conversion forced.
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

constexpr int kWidth = 1920, kHeight = 1080, kFps = 60;
int kSeconds = 20;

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
  std::vector<double> rss_mib; // one sample a second
};

double resident_mib(pid_t pid) {
  FILE* f = std::fopen(("/proc/" + std::to_string(pid) + "/status").c_str(), "r");
  if (!f) return 0;
  char line[256];
  double kib = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmRSS: %lf kB", &kib) == 1) break;
  std::fclose(f);
  return kib / 1024.0;
}

Usage wait_child(pid_t pid) {
  int status = 0;
  rusage ru{};
  Usage u;
  auto next = std::chrono::steady_clock::now() + std::chrono::seconds(1);
  for (;;) {
    pid_t done = wait4(pid, &status, WNOHANG, &ru);
    if (done == pid || done < 0) break;
    if (std::chrono::steady_clock::now() >= next) {
      u.rss_mib.push_back(resident_mib(pid));
      next += std::chrono::seconds(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  u.cpu = ru.ru_utime.tv_sec + ru.ru_utime.tv_usec / 1e6 + ru.ru_stime.tv_sec + ru.ru_stime.tv_usec / 1e6;
  u.peak_mib = ru.ru_maxrss / 1024.0;
  u.status = status;
  return u;
}

uint64_t count_frames(const fs::path& file);

// Frames of every piece of a recording folder.
uint64_t count_piece_frames(const fs::path& folder) {
  uint64_t n = 0;
  for (int i = 0; fs::exists(folder / tavlio::segment_file_name(i)); ++i)
    n += count_frames(folder / tavlio::segment_file_name(i));
  return n;
}

void print_rss(const char* name, const Usage& u, bool trace) {
  const auto& r = u.rss_mib;
  if (r.empty()) return;
  std::printf("%-10s RSS MiB at 1 s %.0f, middle %.0f, end %.0f", name, r.front(), r[r.size() / 2], r.back());
  if (r.size() >= 10) {
    // Growth over the second half, where the first pieces no longer count.
    std::printf(" (second half: %+.1f MiB)", r.back() - r[r.size() / 2]);
  }
  std::printf("\n");
  if (trace) {
    std::printf("  trace:");
    for (double v : r)
      std::printf(" %.0f", v);
    std::printf("\n");
  }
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

int main(int argc, char** argv) {
  const char* segment = nullptr;
  bool trace = false, no_gl = false;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--segment" && i + 1 < argc)
      segment = argv[++i];
    else if (a == "--trace")
      trace = true;
    else if (a == "--no-gl")
      no_gl = true;
    else if (std::atoi(argv[i]) > 0)
      kSeconds = std::atoi(argv[i]);
    else {
      std::fprintf(stderr, "usage: bench_record [SECONDS] [--segment N] [--trace] [--no-gl]\n");
      return 2;
    }
  }
  if (segment) setenv("TAVLIO_SEGMENT_SECONDS", segment, 1);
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
    double mib = 0; // the pieces on disk
  } ours[] = {{"tavlio", false, {}}, {"tavlio GL", true, {}}};
  for (auto& o : ours) {
    if (o.force_gpu && no_gl) continue;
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
    o.in_file = count_piece_frames(out);
    for (int i = 0; fs::exists(out / tavlio::segment_file_name(i)); ++i)
      o.mib += double(fs::file_size(out / tavlio::segment_file_name(i))) / (1 << 20);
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
  std::error_code ec;
  const double ff_mib = double(fs::file_size(dir / "ffmpeg.mp4", ec)) / (1 << 20);

  kill(animation, SIGKILL);
  waitpid(animation, nullptr, 0);
  kill(xvfb, SIGTERM);
  waitpid(xvfb, nullptr, 0);

  std::printf("record %dx%d at %d fps for %d s (%u bit/s), moving picture under Xvfb", kWidth, kHeight, kFps,
              kSeconds, bitrate);
  if (segment) std::printf(", our pieces %s s", segment);
  std::printf("\n");
  std::printf("%-10s %14s %12s %14s %12s %10s\n", "", "frames/asked", "in file", "CPU s per s", "peak MiB",
              "file MiB");
  for (const auto& o : ours)
    if (!(o.force_gpu && no_gl))
      std::printf("%-10s %7llu/%-6llu %12llu %14.2f %12.0f %10.1f   (fresh %llu, skipped %llu)\n", o.name,
                  o.frames, (unsigned long long)asked, (unsigned long long)o.in_file, o.usage.cpu / kSeconds,
                  o.usage.peak_mib, o.mib, o.fresh, o.skipped);
  std::printf("%-10s %7llu/%-6llu %12llu %14.2f %12.0f %10.1f\n", "ffmpeg", (unsigned long long)ff_frames,
              (unsigned long long)asked, (unsigned long long)ff_frames, ff_usage.cpu / kSeconds,
              ff_usage.peak_mib, ff_mib);
  for (const auto& o : ours)
    if (!(o.force_gpu && no_gl)) print_rss(o.name, o.usage, trace);
  print_rss("ffmpeg", ff_usage, trace);
  fs::remove_all(dir);
  return 0;
}
