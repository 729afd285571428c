// Recording 1920x1080 at 60 fps for 20 s under Xvfb with a moving picture:
// our recorder beside ffmpeg's x11grab configured like it (libx264 veryfast,
// High profile, tune zerolatency, a key frame every second, the same average
// bit rate, NV12 into the encoder, no cursor drawn into the picture,
// fragmented MP4 with a fragment at each key frame). Each runs in a child
// process so that its CPU time and peak memory are its own; the two run in
// turn, round after round (the reference first in every other round), and
// the summary gives the medians.
//
// A constant-rate file says nothing about dropped pictures (ffmpeg repeats
// one to fill a slot it missed), so both files are also counted in distinct
// pictures: every picture of the animation carries its number in its top
// rows, read back from the decoded frames. The animation draws faster than
// 60 pictures a second, so every slot should hold a new one; "lost" is the
// slots asked minus the distinct numbers seen.
//
//   bench_record [SECONDS] [--rounds N] [--cpus LIST] [--busy N] [--segment N] [--trace] [--gl]
//
// --cpus 0,1 pins everything (Xvfb, the animation, both recorders, the busy
// loops) to those cores, --busy N adds N busy loops on them, --segment N
// cuts our recording into pieces of N seconds, --trace prints every RSS
// sample, --gl adds a run of ours with the conversion forced onto GL.
#include "record/record.h"
#include "model/meta.h"
#include "platform/media/encode.h"

#include <X11/Xlib.h>
#undef Status

#include <algorithm>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sched.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/mman.h>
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
  std::fflush(stdout);
  pid_t pid = fork();
  if (pid == 0) {
    if (quiet) {
      if (!freopen("/dev/null", "w", stdout) || !freopen("/dev/null", "w", stderr)) _exit(126);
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

// The top kBarHeight rows show the picture's number as a Gray code in
// kBits cells across the screen, white for 1, black for 0: a grab that
// catches the drawing half done reads the number before or after, never a
// third one. Below, blocks move over a plain background.
constexpr int kBits = 16, kBarHeight = 64;

unsigned gray_code(unsigned n) { return n ^ (n >> 1); }

// Pictures drawn so far, in memory shared with the animation's process.
std::atomic<unsigned>* g_drawn = nullptr;

// A child drawing a new numbered picture as fast as 120 Hz.
pid_t start_animation() {
  void* shared =
      mmap(nullptr, sizeof(std::atomic<unsigned>), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  g_drawn = new (shared) std::atomic<unsigned>(0);
  pid_t pid = fork();
  if (pid != 0) return pid;
  Display* d = XOpenDisplay(nullptr);
  if (!d) _exit(1);
  Window root = DefaultRootWindow(d);
  GC gc = XCreateGC(d, root, 0, nullptr);
  const int cell = kWidth / kBits;
  for (unsigned frame = 1;; ++frame) {
    XSetForeground(d, gc, 0x203040);
    XFillRectangle(d, root, gc, 0, kBarHeight, kWidth, kHeight - kBarHeight);
    for (int i = 0; i < 12; ++i) {
      XSetForeground(d, gc, 0x10000ul * ((i * 37 + frame) & 255) + 0xc080);
      XFillRectangle(d, root, gc, int((frame * 7 + i * 160) % kWidth), 100 + i * 80, 200, 70);
    }
    const unsigned code = gray_code(frame & 0xffff);
    for (int b = 0; b < kBits; ++b) {
      XSetForeground(d, gc, (code >> (kBits - 1 - b)) & 1 ? 0xffffff : 0x000000);
      XFillRectangle(d, root, gc, b * cell, 0, cell, kBarHeight);
    }
    XSync(d, False);
    g_drawn->store(frame);
    usleep(8'000);
  }
}

pid_t start_busy_loop() {
  pid_t pid = fork();
  if (pid != 0) return pid;
  volatile uint64_t spins = 0;
  for (;;)
    spins = spins + 1;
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

uint64_t read_count(const std::string& cmd) {
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return 0;
  unsigned long long n = 0;
  if (fscanf(f, "%llu", &n) != 1) n = 0;
  pclose(f);
  return n;
}

uint64_t count_frames(const fs::path& file) {
  return read_count("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
                    "-of csv=p=0 '" +
                    file.string() + "'");
}

// The picture numbers of a file's frames, read from their top rows.
std::vector<unsigned> picture_numbers(const fs::path& file) {
  std::vector<unsigned> numbers;
  const std::string cmd = "ffmpeg -v error -i '" + file.string() + "' -vf crop=" + std::to_string(kWidth) +
                          ":" + std::to_string(kBarHeight - 16) + ":0:8,scale=" + std::to_string(kBits) +
                          ":1:flags=area -f rawvideo -pix_fmt gray -";
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return numbers;
  unsigned char cells[kBits];
  while (std::fread(cells, 1, kBits, f) == kBits) {
    unsigned code = 0;
    for (unsigned char c : cells)
      code = (code << 1) | (c >= 128 ? 1u : 0u);
    unsigned n = 0; // from the Gray code
    for (; code; code >>= 1)
      n ^= code;
    numbers.push_back(n);
  }
  pclose(f);
  return numbers;
}

std::vector<fs::path> pieces(const fs::path& folder) {
  std::vector<fs::path> files;
  for (int i = 0; fs::exists(folder / tavlio::segment_file_name(i)); ++i)
    files.push_back(folder / tavlio::segment_file_name(i));
  return files;
}

void print_rss(const std::string& name, const Usage& u, bool trace) {
  const auto& r = u.rss_mib;
  if (r.empty()) return;
  std::printf("%-12s RSS MiB at 1 s %.0f, middle %.0f, end %.0f", name.c_str(), r.front(), r[r.size() / 2],
              r.back());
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

// One recording of either side, as counted afterwards.
struct Run {
  Usage usage;
  uint64_t in_file = 0;  // frames in the file(s)
  uint64_t distinct = 0; // frames that differ from the one before
  double mib = 0;        // the file(s) on disk
  // ours: new pictures and skipped slots; ffmpeg: repeated and dropped frames
  unsigned long long fresh = 0, skipped = 0, dup = 0, drop = 0;
  double drawn_per_second = 0; // the animation's own rate meanwhile
};

void count_files(Run& r, const std::vector<fs::path>& files) {
  std::set<unsigned> seen;
  for (const auto& f : files) {
    r.in_file += count_frames(f);
    for (unsigned n : picture_numbers(f))
      if (n != 0) seen.insert(n); // 0: before the first picture
    std::error_code ec;
    r.mib += double(fs::file_size(f, ec)) / (1 << 20);
  }
  r.distinct = seen.size();
}

Run run_ours(const fs::path& dir, bool force_gl) {
  fs::path out = dir / "ours.tavlio";
  fs::remove_all(out);
  std::fflush(stdout);
  pid_t child = fork();
  if (child == 0) {
    if (force_gl) setenv("TAVLIO_GPU", "1", 1);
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
    std::fprintf(f, "%llu %llu\n", (unsigned long long)meta->fresh_frames,
                 (unsigned long long)state->skipped_slots.load());
    std::fclose(f);
    _exit(0);
  }
  Run r;
  const unsigned drawn = g_drawn->load();
  r.usage = wait_child(child);
  r.drawn_per_second = double(g_drawn->load() - drawn) / kSeconds;
  if (FILE* f = std::fopen((dir / "ours.txt").c_str(), "r")) {
    if (std::fscanf(f, "%llu %llu", &r.fresh, &r.skipped) != 2) r.fresh = 0;
    std::fclose(f);
  }
  fs::remove(dir / "ours.txt");
  count_files(r, pieces(out));
  fs::remove_all(out);
  return r;
}

// The last value of `key=` in ffmpeg's -progress output.
unsigned long long progress_value(const fs::path& file, const std::string& key) {
  std::ifstream in(file);
  std::string line;
  unsigned long long v = 0;
  while (std::getline(in, line))
    if (line.rfind(key + "=", 0) == 0) v = std::strtoull(line.c_str() + key.size() + 1, nullptr, 10);
  return v;
}

Run run_ffmpeg(const fs::path& dir, const std::string& display, uint32_t bitrate) {
  const fs::path out = dir / "ffmpeg.mp4", progress = dir / "ffmpeg.progress";
  const std::string gop = std::to_string(kFps);
  pid_t ff = spawn({"ffmpeg",
                    "-y",
                    "-loglevel",
                    "error",
                    "-progress",
                    progress.string(),
                    "-f",
                    "x11grab",
                    "-draw_mouse",
                    "0",
                    "-framerate",
                    std::to_string(kFps),
                    "-video_size",
                    std::to_string(kWidth) + "x" + std::to_string(kHeight),
                    "-i",
                    display,
                    "-t",
                    std::to_string(kSeconds),
                    "-vf",
                    "scale=out_color_matrix=bt709:out_range=tv,format=nv12",
                    "-c:v",
                    "libx264",
                    "-preset",
                    "veryfast",
                    "-tune",
                    "zerolatency",
                    "-profile:v",
                    "high",
                    "-g",
                    gop,
                    "-b:v",
                    std::to_string(bitrate),
                    "-color_primaries",
                    "bt709",
                    "-color_trc",
                    "bt709",
                    "-colorspace",
                    "bt709",
                    "-movflags",
                    "frag_keyframe+empty_moov+delay_moov+default_base_moof",
                    out.string()},
                   false);
  Run r;
  const unsigned drawn = g_drawn->load();
  r.usage = wait_child(ff);
  r.drawn_per_second = double(g_drawn->load() - drawn) / kSeconds;
  r.dup = progress_value(progress, "dup_frames");
  r.drop = progress_value(progress, "drop_frames");
  count_files(r, {out});
  fs::remove(out);
  fs::remove(progress);
  return r;
}

double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v.size() % 2 ? v[v.size() / 2] : (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

template <typename F> double median_of(const std::vector<Run>& runs, F&& field) {
  std::vector<double> v;
  for (const auto& r : runs)
    v.push_back(double(field(r)));
  return median(v);
}

bool pin_to(const std::string& list) {
  cpu_set_t set;
  CPU_ZERO(&set);
  std::stringstream in(list);
  std::string item;
  int count = 0;
  while (std::getline(in, item, ','))
    if (!item.empty()) {
      CPU_SET(std::atoi(item.c_str()), &set);
      ++count;
    }
  return count > 0 && sched_setaffinity(0, sizeof set, &set) == 0;
}

} // namespace

int main(int argc, char** argv) {
  const char* segment = nullptr;
  bool trace = false, gl = false;
  int rounds = 3, busy = 0;
  std::string cpus;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--segment" && i + 1 < argc)
      segment = argv[++i];
    else if (a == "--rounds" && i + 1 < argc)
      rounds = std::max(1, std::atoi(argv[++i]));
    else if (a == "--cpus" && i + 1 < argc)
      cpus = argv[++i];
    else if (a == "--busy" && i + 1 < argc)
      busy = std::max(0, std::atoi(argv[++i]));
    else if (a == "--trace")
      trace = true;
    else if (a == "--gl")
      gl = true;
    else if (std::atoi(argv[i]) > 0)
      kSeconds = std::atoi(argv[i]);
    else {
      std::fprintf(stderr,
                   "usage: bench_record [SECONDS] [--rounds N] [--cpus LIST] [--busy N] [--segment N] "
                   "[--trace] [--gl]\n");
      return 2;
    }
  }
  // Before any child starts, so that every one of them inherits the cores.
  if (!cpus.empty() && !pin_to(cpus)) {
    std::fprintf(stderr, "cannot pin to cores %s\n", cpus.c_str());
    return 2;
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
  std::vector<pid_t> loops;
  for (int i = 0; i < busy; ++i)
    loops.push_back(start_busy_loop());
  fs::path dir = fs::temp_directory_path() / ("bench-record-" + std::to_string(getpid()));
  fs::create_directories(dir);
  const uint32_t bitrate = tavlio::platform::recording_bitrate(kWidth, kHeight, kFps);
  const uint64_t asked = uint64_t(kFps) * kSeconds;

  std::vector<Run> ours, ffmpeg, ours_gl;
  std::vector<std::string> lines;
  auto line = [&](const char* name, const Run& r, const std::string& extra) {
    char text[256];
    std::snprintf(text, sizeof text, "%-12s %5llu/%-5llu %8llu %6lld %8.2f %9.0f %8.1f %6.0f/s   %s", name,
                  (unsigned long long)r.in_file, (unsigned long long)asked, (unsigned long long)r.distinct,
                  (long long)asked - (long long)r.distinct, r.usage.cpu / kSeconds, r.usage.peak_mib, r.mib,
                  r.drawn_per_second, extra.c_str());
    return std::string(text);
  };
  for (int round = 0; round < rounds; ++round) {
    // The reference first in every other round, so neither side always
    // meets the machine as the other left it.
    for (int side = 0; side < 2; ++side) {
      if ((side == 0) == (round % 2 == 0)) {
        ours.push_back(run_ours(dir, false));
        const Run& r = ours.back();
        lines.push_back(
            line("tavlio", r,
                 "fresh " + std::to_string(r.fresh) + ", skipped slots " + std::to_string(r.skipped)));
        print_rss("tavlio", r.usage, trace);
      } else {
        ffmpeg.push_back(run_ffmpeg(dir, display, bitrate));
        const Run& r = ffmpeg.back();
        lines.push_back(
            line("ffmpeg", r, "dup " + std::to_string(r.dup) + ", drop " + std::to_string(r.drop)));
        print_rss("ffmpeg", r.usage, trace);
      }
    }
    if (gl) {
      ours_gl.push_back(run_ours(dir, true));
      const Run& r = ours_gl.back();
      lines.push_back(
          line("tavlio GL", r,
               "fresh " + std::to_string(r.fresh) + ", skipped slots " + std::to_string(r.skipped)));
    }
  }

  for (pid_t p : loops)
    kill(p, SIGKILL);
  for (pid_t p : loops)
    waitpid(p, nullptr, 0);
  kill(animation, SIGKILL);
  waitpid(animation, nullptr, 0);
  kill(xvfb, SIGTERM);
  waitpid(xvfb, nullptr, 0);
  fs::remove_all(dir);

  std::printf("record %dx%d at %d fps for %d s (%u bit/s), moving picture under Xvfb, %d round(s)", kWidth,
              kHeight, kFps, kSeconds, bitrate, rounds);
  if (!cpus.empty()) std::printf(", pinned to cores %s", cpus.c_str());
  if (busy > 0) std::printf(", %d busy loop(s) beside", busy);
  if (segment) std::printf(", our pieces %s s", segment);
  std::printf("\nreference: ffmpeg -f x11grab -draw_mouse 0, libx264 veryfast High, tune zerolatency, "
              "-g %d, -b:v %u, NV12 in, fragmented MP4\n",
              kFps, bitrate);
  std::printf("%-12s %11s %8s %6s %8s %9s %8s %8s\n", "", "frames/asked", "distinct", "lost", "CPU s/s",
              "peak MiB", "file MiB", "drawn");
  for (const auto& l : lines)
    std::printf("%s\n", l.c_str());
  auto cpu = [](const Run& r) { return r.usage.cpu / kSeconds; };
  auto peak = [](const Run& r) { return r.usage.peak_mib; };
  auto lost = [&](const Run& r) { return double(asked) - double(r.distinct); };
  const double our_cpu = median_of(ours, cpu), ff_cpu = median_of(ffmpeg, cpu);
  const double our_peak = median_of(ours, peak), ff_peak = median_of(ffmpeg, peak);
  std::printf("medians: CPU s/s %.2f vs %.2f (%.2fx, goal <= 1.0x); peak MiB %.0f vs %.0f (%.2fx, goal <= "
              "1.0x)\n",
              our_cpu, ff_cpu, ff_cpu > 0 ? our_cpu / ff_cpu : 0, our_peak, ff_peak,
              ff_peak > 0 ? our_peak / ff_peak : 0);
  std::printf(
      "medians: lost distinct pictures %.0f vs %.0f; our skipped slots %.0f (goal 0); ffmpeg dup %.0f "
      "drop %.0f\n",
      median_of(ours, lost), median_of(ffmpeg, lost), median_of(ours, [](const Run& r) { return r.skipped; }),
      median_of(ffmpeg, [](const Run& r) { return r.dup; }),
      median_of(ffmpeg, [](const Run& r) { return r.drop; }));
  // Both encoders run with the same settings, so the side that keeps more
  // distinct pictures spends more on encoding them: the processor time per
  // picture kept shows what the rest of each side costs.
  auto per_picture = [](const Run& r) {
    return r.distinct > 0 ? 1000 * r.usage.cpu / double(r.distinct) : 0;
  };
  std::printf("medians: CPU ms per distinct picture %.1f vs %.1f\n", median_of(ours, per_picture),
              median_of(ffmpeg, per_picture));
  return 0;
}
