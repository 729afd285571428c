// Recording 1920x1080 at 60 fps under Xvfb: our recorder (as the `record`
// verb runs it, with the computer's sound and the microphone) beside
// ffmpeg's x11grab configured like it (libx264 veryfast, High profile, tune
// zerolatency, a key frame every second, the same average bit rate, NV12
// into the encoder, no cursor drawn into the picture, fragmented MP4 with a
// fragment at each key frame, both sound sources into float WAV files).
// Each runs in a child process so that its CPU time and peak memory are its
// own; the two run in turn, round after round (the reference first in every
// other round), and the summary gives the medians beside the goals.
//
// Two pictures: "busy", a screen of dense scrolling text, a moving editor
// window being typed into and a clicking pointer (bench/busy_screen.h), and
// "blocks", coloured blocks sliding over a plain background. Xvfb, the
// drawing client and the sound server run on cores of their own (the
// source cores), so that both sides record the same pictures rather than
// showing how much each starves the source.
//
// A constant-rate file says nothing about dropped pictures (ffmpeg repeats
// one to fill a slot it missed), so both files are also counted in distinct
// pictures: every picture carries its number in its top rows, read back
// from the decoded frames. Both pictures change faster than 60 times a
// second, so every slot should hold a new one; "lost" is the slots asked
// minus the distinct numbers seen.
//
//   bench_record [SECONDS...] [--rounds N] [--cpus LIST] [--source-cpus LIST]
//                [--picture busy|blocks|both] [--no-sound] [--nice N] [--busy N]
//                [--segment N] [--trace] [--gl] [--hold SECONDS] [--fps N] [--ours PROGRAM]
//
// SECONDS: one or more lengths (default 20 and 60). --cpus 0,1 pins both
// recorders (and the busy loops) to those cores; --source-cpus 6,7 is where
// the source runs (default: the last two cores the bench may use, and the
// recorders get the others unless --cpus names them); --busy N adds N busy
// loops beside the recorders, --nice N runs both recorders at that
// priority (on a shared machine, -5 keeps them from starving alike),
// --hold S only shows the picture for S seconds, to look at by hand,
// --segment N cuts our recording into segments
// of N seconds, --trace prints every RSS sample, --gl adds a run of ours
// with the conversion forced onto GL, --fps N records at N frames a second
// (60 by default), --ours PROGRAM runs our side as PROGRAM's `record` verb
// (an earlier build, for figures before and after a change). --picture
// ffplay records ffplay's moving test picture (testsrc2, 30 a second,
// full screen), counted by the frames that differ; all is the three.
//
// Each side is judged as a user sees its file: distinct pictures kept, the
// longest stretch without a new one (every picture changes all the time),
// how old a kept picture was at its slot (numbered pictures only), the
// processor time per distinct picture and the peak memory.
#include "record/record.h"
#include "fileio.h"
#include "model/meta.h"
#include "numbers.h"
#include "platform/media/encode.h"
#include "testenv.h"

// Xlib's macros last, after every header they would break.
#include "busy_screen.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sched.h>
#include <set>
#include <sstream>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using bench_screen::cpu_list;
using bench_screen::kBarHeight;
using bench_screen::kBits;
using bench_screen::on_cores;
using bench_screen::parse_cpus;
using bench_screen::spawn;

namespace {

constexpr int kWidth = 1920, kHeight = 1080;
int kFps = 60;
int kSeconds = 20;
bool g_sound = true;
std::string g_ours_binary; // --ours: our side as this program's `record` verb

// Pictures drawn so far, in memory shared with the drawing process.
std::atomic<unsigned>* g_drawn = nullptr;

// The still picture: blocks sliding over a plain background, a new
// numbered picture as fast as 120 Hz.
pid_t start_blocks(const cpu_set_t* cpus) {
  pid_t pid = -1;
  Display* d = bench_screen::fork_drawing(cpus, pid);
  if (!d) return pid;
  Window root = DefaultRootWindow(d);
  GC gc = XCreateGC(d, root, 0, nullptr);
  for (unsigned frame = 1;; ++frame) {
    XSetForeground(d, gc, 0x203040);
    XFillRectangle(d, root, gc, 0, kBarHeight, kWidth, kHeight - kBarHeight);
    for (int i = 0; i < 12; ++i) {
      XSetForeground(d, gc, 0x10000ul * ((i * 37 + frame) & 255) + 0xc080);
      XFillRectangle(d, root, gc, int((frame * 7 + i * 160) % kWidth), 100 + i * 80, 200, 70);
    }
    bench_screen::draw_number(d, root, gc, kWidth, frame);
    XSync(d, False);
    g_drawn->store(frame);
    usleep(8'000);
  }
}

// A real client: ffplay showing a moving 1920x1080 test picture at 30
// pictures a second, full screen.
pid_t start_ffplay(const cpu_set_t* cpus) {
  pid_t pid = -1;
  bench_screen::on_cores(cpus, [&] {
    setenv("SDL_VIDEODRIVER", "x11", 1);
    pid = spawn({"ffplay", "-loglevel", "error", "-an", "-fs", "-f", "lavfi", "-i",
                 "testsrc2=size=" + std::to_string(kWidth) + "x" + std::to_string(kHeight) + ":rate=30"});
  });
  return pid;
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

// The picture numbers of a file's frames, read from their top rows.
std::vector<unsigned> picture_numbers(const fs::path& file) {
  std::vector<unsigned> numbers;
  // Passthrough: one number a frame, as `frame_times` lists them; a file
  // whose frames last as long as their picture stood would else be padded
  // out to a constant rate and its numbers paired with the wrong times.
  const std::string cmd = "ffmpeg -v error -i '" + file.string() +
                          "' -fps_mode passthrough -vf crop=" + std::to_string(kWidth) + ":" +
                          std::to_string(kBarHeight - 16) + ":0:8,scale=" + std::to_string(kBits) +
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

// The times (seconds) of a file's frames, in order (no B-frames: decoding
// order is showing order).
std::vector<double> frame_times(const fs::path& file) {
  std::vector<double> times;
  FILE* f = popen(("ffprobe -v error -select_streams v:0 -show_entries packet=pts_time -of csv=p=0 '" +
                   file.string() + "'")
                      .c_str(),
                  "r");
  if (!f) return times;
  double t = 0;
  while (std::fscanf(f, "%lf", &t) == 1)
    times.push_back(t);
  pclose(f);
  std::sort(times.begin(), times.end());
  return times;
}

// For a picture without numbers: whether each frame differs from the one
// before, from the frames shrunk to 64x36 grey.
std::vector<bool> frame_changes(const fs::path& file) {
  std::vector<bool> changes;
  const std::string cmd = "ffmpeg -v error -i '" + file.string() +
                          "' -fps_mode passthrough -vf scale=64:36:flags=area -f rawvideo "
                          "-pix_fmt gray -";
  FILE* f = popen(cmd.c_str(), "r");
  if (!f) return changes;
  std::vector<unsigned char> before, now(64 * 36);
  while (std::fread(now.data(), 1, now.size(), f) == now.size()) {
    double diff = 0;
    for (size_t i = 0; i < now.size() && !before.empty(); ++i)
      diff += std::abs(int(now[i]) - int(before[i]));
    changes.push_back(before.empty() || diff / double(now.size()) > 0.5);
    before = now;
  }
  pclose(f);
  return changes;
}

std::vector<fs::path> segments(const fs::path& folder) {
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
    // Growth over the second half, where the first segments no longer count.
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
  bool sound = false;    // both sound files written
  // ours: new pictures and skipped slots; ffmpeg: repeated and dropped frames
  unsigned long long fresh = 0, skipped = 0, dup = 0, drop = 0;
  double drawn_per_second = 0;          // the source's own rate meanwhile
  double longest_stretch = 0;           // seconds without a new picture
  double age_median = -1, age_p95 = -1; // seconds a kept picture was old at its slot (-1: unknown)
};

// The picture shown by a file's frames: its number (numbered pictures) or
// a new one whenever it changes, at its time on the recording's line.
struct Shown {
  double time;
  unsigned number; // 0: unknown
};

// The longest stretch between new pictures, and how old each picture was
// at its slot: the source draws `rate` numbered pictures a second, so the
// picture due at time t is the freshest one's number plus rate x the time
// since; the age of the freshest picture kept is taken as zero.
void judge_pictures(Run& r, const std::vector<Shown>& shown, double end, double rate, bool numbered) {
  // From the first picture to the file's end: a picture that stands still
  // to the end is a stretch too.
  double last_new = shown.empty() ? 0 : shown.front().time;
  for (const Shown& s : shown) {
    r.longest_stretch = std::max(r.longest_stretch, s.time - last_new);
    last_new = s.time;
  }
  r.longest_stretch = std::max(r.longest_stretch, end - last_new);
  if (!numbered || rate <= 0 || shown.empty()) return;
  std::vector<double> lag;
  for (const Shown& s : shown)
    lag.push_back(s.time - double(s.number) / rate);
  const double freshest = *std::min_element(lag.begin(), lag.end());
  for (double& l : lag)
    l -= freshest;
  std::sort(lag.begin(), lag.end());
  r.age_median = lag[lag.size() / 2];
  r.age_p95 = lag[std::min(lag.size() - 1, lag.size() * 95 / 100)];
}

// Every core this process may use, for the counting afterwards (the
// recorders' cores alone would make it slow).
cpu_set_t g_allowed;

bool g_numbered = true; // the picture carries its number

// `starts`: each file's start on the recording's line (seconds).
void count_files(Run& r, const std::vector<fs::path>& files, const std::vector<double>& starts) {
  cpu_set_t pinned;
  sched_getaffinity(0, sizeof pinned, &pinned);
  sched_setaffinity(0, sizeof g_allowed, &g_allowed);
  std::set<unsigned> seen;
  std::vector<Shown> shown; // new pictures only
  double end = 0;           // the last frame's time
  for (size_t k = 0; k < files.size(); ++k) {
    const auto& f = files[k];
    const std::vector<double> times = frame_times(f);
    r.in_file += times.size();
    const double start = k < starts.size() ? starts[k] : 0;
    if (!times.empty()) end = std::max(end, start + times.back());
    if (g_numbered) {
      const auto numbers = picture_numbers(f);
      for (size_t i = 0; i < numbers.size() && i < times.size(); ++i)
        if (numbers[i] != 0 && seen.insert(numbers[i]).second) // 0: before the first picture
          shown.push_back({start + times[i], numbers[i]});
    } else {
      const auto changes = frame_changes(f);
      for (size_t i = 0; i < changes.size() && i < times.size(); ++i)
        if (changes[i]) shown.push_back({start + times[i], 0});
    }
    std::error_code ec;
    r.mib += double(fs::file_size(f, ec)) / (1 << 20);
  }
  r.distinct = g_numbered ? seen.size() : shown.size();
  std::sort(shown.begin(), shown.end(), [](const Shown& a, const Shown& b) { return a.time < b.time; });
  judge_pictures(r, shown, end, r.drawn_per_second, g_numbered);
  sched_setaffinity(0, sizeof pinned, &pinned);
}

// Waits for a recorder's child, and gives the source's pictures a second
// meanwhile: over the child's whole life (start and finish included, the
// source draws at a steady rate), not over the asked length, which would
// make a slow start look like a faster source and every kept picture older.
Usage wait_drawing(pid_t child, double& drawn_per_second) {
  const unsigned drawn = g_drawn->load();
  const auto began = std::chrono::steady_clock::now();
  Usage u = wait_child(child);
  const double lived = std::chrono::duration<double>(std::chrono::steady_clock::now() - began).count();
  drawn_per_second = lived > 0 ? double(g_drawn->load() - drawn) / lived : 0;
  return u;
}

bool has_sound(const fs::path& mic, const fs::path& system) {
  std::error_code a, b;
  return fs::file_size(mic, a) > 4096 && !a && fs::file_size(system, b) > 4096 && !b;
}

Run run_ours(const fs::path& dir, bool force_gl) {
  fs::path out = dir / "ours.tavlio";
  fs::remove_all(out);
  std::fflush(stdout);
  pid_t child = fork();
  if (child == 0 && !g_ours_binary.empty()) {
    // The `record` verb of a program built elsewhere (an earlier version).
    std::vector<std::string> argv = {
        g_ours_binary, "record",    "--fps", std::to_string(kFps), "--seconds", std::to_string(kSeconds),
        "--out",       out.string()};
    if (!g_sound) argv.insert(argv.end(), {"--no-system", "--no-mic"});
    if (!std::freopen("/dev/null", "w", stdout) || !std::freopen((dir / "ours.log").c_str(), "w", stderr))
      _exit(126);
    std::vector<char*> args;
    for (auto& a : argv)
      args.push_back(a.data());
    args.push_back(nullptr);
    execv(args[0], args.data());
    _exit(127);
  }
  if (child == 0) {
    if (force_gl) setenv("TAVLIO_GPU", "1", 1);
    // As the `record` verb asks by default.
    tavlio::RecordRequest request;
    request.out = out;
    request.fps = kFps;
    request.seconds = kSeconds;
    request.system_audio = g_sound;
    request.mic = g_sound;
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
  r.usage = wait_drawing(child, r.drawn_per_second);
  if (FILE* f = std::fopen((dir / "ours.txt").c_str(), "r")) {
    if (std::fscanf(f, "%llu %llu", &r.fresh, &r.skipped) != 2) r.fresh = 0;
    std::fclose(f);
  }
  fs::remove(dir / "ours.txt");
  if (!g_ours_binary.empty())
    if (auto text = base::read_file(out / "meta.json"))
      if (auto meta = tavlio::parse_meta(*text)) r.fresh = meta->fresh_frames;
  r.sound = has_sound(out / "mic.wav", out / "system.wav");
  std::vector<double> starts;
  if (auto text = base::read_file(out / "meta.json"))
    if (auto meta = tavlio::parse_meta(*text))
      for (const auto& segment : meta->segments)
        starts.push_back(double(segment.start_us) / 1e6);
  count_files(r, segments(out), starts);
  fs::remove_all(out);
  return r;
}

// The last value of `key=` in ffmpeg's -progress output.
unsigned long long progress_value(const fs::path& file, const std::string& key) {
  std::ifstream in(file);
  std::string line;
  unsigned long long v = 0;
  while (std::getline(in, line))
    if (line.rfind(key + "=", 0) == 0)
      v = base::parse_decimal<unsigned long long>(std::string_view(line).substr(key.size() + 1)).value_or(0);
  return v;
}

Run run_ffmpeg(const fs::path& dir, const std::string& display, uint32_t bitrate) {
  const fs::path out = dir / "ffmpeg.mp4", progress = dir / "ffmpeg.progress";
  const fs::path mic = dir / "ffmpeg-mic.wav", system = dir / "ffmpeg-system.wav";
  const std::string gop = std::to_string(kFps), length = std::to_string(kSeconds);
  std::vector<std::string> argv = {"ffmpeg",      "-y",
                                   "-loglevel",   "error",
                                   "-progress",   progress.string(),
                                   "-f",          "x11grab",
                                   "-draw_mouse", "0",
                                   "-framerate",  std::to_string(kFps),
                                   "-video_size", std::to_string(kWidth) + "x" + std::to_string(kHeight),
                                   "-i",          display};
  if (g_sound) // the microphone (the default source) and the computer's sound
    for (const char* source : {"default", "tavlio_sink.monitor"})
      argv.insert(argv.end(), {"-f", "pulse", "-i", source});
  argv.insert(argv.end(), {"-map",
                           "0:v",
                           "-t",
                           length,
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
                           out.string()});
  if (g_sound)
    argv.insert(argv.end(), {"-map", "1:a", "-t", length, "-c:a", "pcm_f32le", mic.string(), "-map", "2:a",
                             "-t", length, "-c:a", "pcm_f32le", system.string()});
  pid_t ff = spawn(argv, false);
  Run r;
  r.usage = wait_drawing(ff, r.drawn_per_second);
  r.dup = progress_value(progress, "dup_frames");
  r.drop = progress_value(progress, "drop_frames");
  r.sound = has_sound(mic, system);
  count_files(r, {out}, {0});
  for (const auto& f : {out, progress, mic, system})
    fs::remove(f);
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

} // namespace

namespace {

struct Options {
  const char* segment = nullptr;
  bool trace = false, gl = false;
  int rounds = 3, busy = 0, hold = 0, nice_level = 0;
  std::string cpus, source_cpus, picture = "both";
  std::vector<int> lengths;
};

// False after printing the usage or what is wrong.
bool parse_options(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--segment" && i + 1 < argc)
      o.segment = argv[++i];
    else if (a == "--rounds" && i + 1 < argc)
      o.rounds = std::max(1, base::parse_decimal<int>(argv[++i]).value_or(0));
    else if (a == "--cpus" && i + 1 < argc)
      o.cpus = argv[++i];
    else if (a == "--source-cpus" && i + 1 < argc)
      o.source_cpus = argv[++i];
    else if (a == "--picture" && i + 1 < argc)
      o.picture = argv[++i];
    else if (a == "--ours" && i + 1 < argc)
      g_ours_binary = argv[++i];
    else if (a == "--fps" && i + 1 < argc)
      kFps = std::clamp(base::parse_decimal<int>(argv[++i]).value_or(60), 1, 120);
    else if (a == "--busy" && i + 1 < argc)
      o.busy = std::max(0, std::atoi(argv[++i]));
    else if (a == "--hold" && i + 1 < argc)
      o.hold = std::max(1, std::atoi(argv[++i]));
    else if (a == "--nice" && i + 1 < argc)
      o.nice_level = std::atoi(argv[++i]);
    else if (a == "--no-sound")
      g_sound = false;
    else if (a == "--trace")
      o.trace = true;
    else if (a == "--gl")
      o.gl = true;
    else if (std::atoi(argv[i]) > 0)
      o.lengths.push_back(std::atoi(argv[i]));
    else {
      std::fprintf(stderr, "usage: bench_record [SECONDS...] [--rounds N] [--cpus LIST] [--source-cpus LIST] "
                           "[--picture busy|blocks|both] [--no-sound] [--nice N] [--busy N] [--segment N] "
                           "[--trace] [--gl] [--hold SECONDS] [--fps N] [--ours PROGRAM]\n");
      return false;
    }
  }
  if (o.lengths.empty()) o.lengths = {20, 60};
  if (o.picture != "busy" && o.picture != "blocks" && o.picture != "both" && o.picture != "ffplay" &&
      o.picture != "all") {
    std::fprintf(stderr, "--picture is busy, blocks, ffplay, both (busy and blocks) or all\n");
    return false;
  }
  return true;
}

struct Cores {
  cpu_set_t source_set, record_set;
  bool pin_source = false;
};

// The cores this process may use; the source takes the last two unless
// told, the recorders the rest unless told. False after saying what failed.
bool pin_recorders(const Options& o, Cores& cores) {
  cpu_set_t& allowed = g_allowed;
  sched_getaffinity(0, sizeof allowed, &allowed);
  int count = 0;
  cpu_set_t& source_set = cores.source_set;
  cpu_set_t& record_set = cores.record_set;
  if (o.source_cpus.empty()) {
    CPU_ZERO(&source_set);
    int taken = 0;
    for (int c = CPU_SETSIZE - 1; c >= 0 && taken < 2; --c)
      if (CPU_ISSET(c, &allowed)) {
        CPU_SET(c, &source_set);
        ++taken;
      }
    if (CPU_COUNT(&allowed) <= 2) CPU_ZERO(&source_set); // nothing left for the recorders
  } else {
    source_set = parse_cpus(o.source_cpus, count);
  }
  if (!o.cpus.empty()) {
    record_set = parse_cpus(o.cpus, count);
  } else {
    record_set = allowed;
    for (int c = 0; c < CPU_SETSIZE; ++c)
      if (CPU_ISSET(c, &source_set)) CPU_CLR(c, &record_set);
  }
  cores.pin_source = CPU_COUNT(&source_set) > 0;
  if (CPU_COUNT(&record_set) == 0 || sched_setaffinity(0, sizeof record_set, &record_set) != 0) {
    std::fprintf(stderr, "cannot pin the recorders to cores %s\n", cpu_list(record_set).c_str());
    return false;
  }
  // Both recorders alike ahead of the machine's other work, when asked.
  if (o.nice_level != 0 && setpriority(PRIO_PROCESS, 0, o.nice_level) != 0) {
    std::fprintf(stderr, "cannot run the recorders at nice %d\n", o.nice_level);
    return false;
  }
  return true;
}

// One run's row of the table.
std::string run_line(const char* who, const Run& r, const std::string& extra) {
  const uint64_t asked = uint64_t(kFps) * kSeconds;
  char text[400];
  char age[32] = "    -";
  if (r.age_median >= 0)
    std::snprintf(age, sizeof age, "%5.0f/%-4.0f", 1000 * r.age_median, 1000 * r.age_p95);
  std::snprintf(text, sizeof text,
                "%-12s %5llu/%-5llu %8llu %7.2f %10s %8.2f %8.1f %9.0f %8.1f %6.0f/s %5s  %s", who,
                (unsigned long long)r.in_file, (unsigned long long)asked, (unsigned long long)r.distinct,
                r.longest_stretch, age, r.usage.cpu / kSeconds,
                r.distinct > 0 ? 1000 * r.usage.cpu / double(r.distinct) : 0.0, r.usage.peak_mib, r.mib,
                r.drawn_per_second,
                !g_sound  ? "-"
                : r.sound ? "yes"
                          : "NONE",
                extra.c_str());
  return std::string(text);
}

struct Sides {
  std::vector<Run> ours, ffmpeg, ours_gl;
  std::vector<std::string> lines;
};

// The rounds of one length, the two sides in turn.
Sides run_rounds(const Options& o, const fs::path& dir, const std::string& display, uint32_t bitrate) {
  Sides sides;
  auto& [ours, ffmpeg, ours_gl, lines] = sides;
  for (int round = 0; round < o.rounds; ++round) {
    // The reference first in every other round, so neither side always
    // meets the machine as the other left it.
    for (int side = 0; side < 2; ++side) {
      if ((side == 0) == (round % 2 == 0)) {
        ours.push_back(run_ours(dir, false));
        const Run& r = ours.back();
        lines.push_back(
            run_line("tavlio", r,
                     "fresh " + std::to_string(r.fresh) + ", skipped slots " + std::to_string(r.skipped)));
        print_rss("tavlio", r.usage, o.trace);
      } else {
        ffmpeg.push_back(run_ffmpeg(dir, display, bitrate));
        const Run& r = ffmpeg.back();
        lines.push_back(
            run_line("ffmpeg", r, "dup " + std::to_string(r.dup) + ", drop " + std::to_string(r.drop)));
        print_rss("ffmpeg", r.usage, o.trace);
      }
    }
    if (o.gl) {
      ours_gl.push_back(run_ours(dir, true));
      const Run& r = ours_gl.back();
      lines.push_back(
          run_line("tavlio GL", r,
                   "fresh " + std::to_string(r.fresh) + ", skipped slots " + std::to_string(r.skipped)));
    }
  }
  return sides;
}

// The block one length prints: its conditions, its rows, the medians and the
// verdict on the goals.
std::string length_report(const Options& o, const Cores& cores, const std::string& name, uint32_t bitrate,
                          const Sides& sides) {
  const auto& ours = sides.ours;
  const auto& ffmpeg = sides.ffmpeg;
  char text[1024];
  std::string block;
  std::snprintf(text, sizeof text,
                "\nrecord %dx%d at %d fps for %d s (%u bit/s), %s picture, sound %s, %d round(s); "
                "recorders on cores %s at nice %d, source on %s at nice -10",
                kWidth, kHeight, kFps, kSeconds, bitrate, name.c_str(), g_sound ? "on" : "off", o.rounds,
                cpu_list(cores.record_set).c_str(), o.nice_level,
                cores.pin_source ? cpu_list(cores.source_set).c_str() : "any");
  block += text;
  if (o.busy > 0) block += ", " + std::to_string(o.busy) + " busy loop(s) beside";
  if (o.segment) block += std::string(", our segments ") + o.segment + " s";
  std::snprintf(text, sizeof text,
                "\nreference: ffmpeg -f x11grab -draw_mouse 0, libx264 veryfast High, tune zerolatency, "
                "-g %d, -b:v %u, NV12 in, fragmented MP4%s\n",
                kFps, bitrate, g_sound ? ", -f pulse microphone and computer sound to float WAV" : "");
  block += text;
  std::snprintf(text, sizeof text, "%-12s %11s %8s %7s %10s %8s %8s %9s %8s %8s %5s\n", "", "frames/asked",
                "distinct", "stretch", "age ms", "CPU s/s", "ms/pic", "peak MiB", "file MiB", "drawn",
                "sound");
  block += text;
  block += "  (stretch: longest seconds without a new picture; age: median/95th percentile of how old a kept "
           "picture was at its slot, beyond the freshest; ms/pic: CPU per distinct picture)\n";
  for (const auto& l : sides.lines)
    block += l + "\n";
  auto cpu = [](const Run& r) { return r.usage.cpu / kSeconds; };
  auto peak = [](const Run& r) { return r.usage.peak_mib; };
  auto distinct = [](const Run& r) { return double(r.distinct); };
  auto stretch = [](const Run& r) { return r.longest_stretch; };
  auto age = [](const Run& r) { return r.age_median; };
  // Both encoders run with the same settings, so the side that keeps
  // more distinct pictures spends more on encoding them: the processor
  // time per picture kept is what each side costs for what it keeps.
  auto per_picture = [](const Run& r) {
    return r.distinct > 0 ? 1000 * r.usage.cpu / double(r.distinct) : 1e9;
  };
  const double our_cpu = median_of(ours, cpu), ff_cpu = median_of(ffmpeg, cpu);
  const double our_peak = median_of(ours, peak), ff_peak = median_of(ffmpeg, peak);
  const double our_distinct = median_of(ours, distinct), ff_distinct = median_of(ffmpeg, distinct);
  const double our_stretch = median_of(ours, stretch), ff_stretch = median_of(ffmpeg, stretch);
  const double our_pic = median_of(ours, per_picture), ff_pic = median_of(ffmpeg, per_picture);
  std::snprintf(
      text, sizeof text,
      "medians: distinct %.0f vs %.0f; longest stretch %.2f vs %.2f s; age %.0f vs %.0f ms; CPU s/s "
      "%.2f vs %.2f; CPU ms per distinct picture %.1f vs %.1f (%.2fx); peak MiB %.0f vs %.0f "
      "(%.2fx)\n",
      our_distinct, ff_distinct, our_stretch, ff_stretch, 1000 * median_of(ours, age),
      1000 * median_of(ffmpeg, age), our_cpu, ff_cpu, our_pic, ff_pic, ff_pic > 0 ? our_pic / ff_pic : 0,
      our_peak, ff_peak, ff_peak > 0 ? our_peak / ff_peak : 0);
  block += text;
  auto mark = [](bool ok) { return ok ? "ok" : "MISSED"; };
  std::snprintf(
      text, sizeof text,
      "verdict: stretch <= 0.5 s %s; distinct >= x11grab's %s; CPU per distinct picture <= 0.8x %s; "
      "peak memory <= 1.0x %s (our skipped slots %.0f, ffmpeg dup %.0f drop %.0f)\n",
      mark(our_stretch <= 0.5), mark(our_distinct >= ff_distinct), mark(our_pic <= 0.8 * ff_pic),
      mark(our_peak <= ff_peak), median_of(ours, [](const Run& r) { return r.skipped; }),
      median_of(ffmpeg, [](const Run& r) { return r.dup; }),
      median_of(ffmpeg, [](const Run& r) { return r.drop; }));
  block += text;
  return block;
}

} // namespace

int main(int argc, char** argv) {
  Options o;
  if (!parse_options(argc, argv, o)) return 2;
  std::vector<int> lengths = o.lengths;
  Cores cores;
  if (!pin_recorders(o, cores)) return 2;
  const cpu_set_t* source = cores.pin_source ? &cores.source_set : nullptr;
  if (o.segment) setenv("TAVLIO_SEGMENT_SECONDS", o.segment, 1);

  fs::path dir = fs::temp_directory_path() / ("bench-record-" + std::to_string(getpid()));
  fs::create_directories(dir);
  std::optional<bench_screen::Source> surroundings(std::in_place);
  if (!surroundings->start(source, dir, g_sound, kWidth, kHeight)) return 1;
  const auto& display = surroundings->display;
  g_drawn = bench_screen::shared_counter();
  std::vector<pid_t> loops;
  for (int i = 0; i < o.busy; ++i)
    loops.push_back(start_busy_loop());
  const uint32_t bitrate = tavlio::platform::recording_bitrate(kWidth, kHeight, kFps);

  std::vector<std::string> report;
  auto out = [&](const std::string& text) {
    std::printf("%s", text.c_str());
    std::fflush(stdout);
    report.push_back(text);
  };
  const std::string& picture = o.picture;
  std::vector<std::string> pictures;
  if (picture == "busy" || picture == "both" || picture == "all") pictures.push_back("busy");
  if (picture == "blocks" || picture == "both" || picture == "all") pictures.push_back("blocks");
  if (picture == "ffplay" || picture == "all") pictures.push_back("ffplay");
  for (const auto& name : pictures) {
    pid_t drawing = -1;
    g_numbered = name != "ffplay";
    if (name == "ffplay") {
      drawing = start_ffplay(source);
      std::this_thread::sleep_for(std::chrono::milliseconds(1500)); // its window up
    } else {
      on_cores(source, [&] {
        drawing = name == "busy" ? bench_screen::start_busy_screen(kWidth, kHeight, g_drawn, source)
                                 : start_blocks(source);
      });
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (o.hold > 0) { // the source alone, to look at by hand
      std::printf("%s picture on DISPLAY=%s for %d s\n", name.c_str(), display->name().c_str(), o.hold);
      std::fflush(stdout);
      std::this_thread::sleep_for(std::chrono::seconds(o.hold));
      lengths.clear();
    }
    for (int length : lengths) {
      kSeconds = length;
      const Sides sides = run_rounds(o, dir, display->name(), bitrate);
      out(length_report(o, cores, name, bitrate, sides));
    }
    kill(drawing, SIGKILL);
    waitpid(drawing, nullptr, 0);
  }

  for (pid_t p : loops)
    kill(p, SIGKILL);
  for (pid_t p : loops)
    waitpid(p, nullptr, 0);
  surroundings.reset();
  fs::remove_all(dir);
  if (report.size() > 1) {
    std::printf("\n==== summary ====");
    for (const auto& r : report)
      std::printf("%s", r.c_str());
  }
  return 0;
}
