// Exports a synthetic 1080p60 recording with a busy edit to MP4 (1080p60)
// and GIF (720p, 20 fps) beside the ffmpeg program doing the same jobs on the
// same pieces: libx264 at the same size, rate, preset, profile and bit rate
// with AAC sound, and the two-pass palettegen/paletteuse GIF. Each run is a
// child process, so its peak memory and processor time (all threads) are its
// own; ours is measured at two lengths to show that memory stays flat. On a
// shared machine the processor-time ratio varies less than the wall clock's.
//
// bench_export [SECONDS] [--gif-only | --mp4-only] [--runs N]   (default 60
// seconds and 3 runs; the recording is made once per run of the program).
// ffmpeg also re-encodes our MP4 and makes its GIF of our busy picture: the
// same pictures for both. That re-encode is configured like our encoder
// (libx264, preset veryfast, High profile, no tune, key frames at most 250
// apart, the same average bit rate, NV12 input, automatic threads) and runs
// alternately with our export N times; the rows give the medians, so that a
// neighbour's burst on a shared machine hits both sides alike.
#include "export/export.h"
#include "compose/edit_loading.h"
#include "log.h"
#include "model/edit.h"
#include "record/synth.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace tavlio;

namespace {

struct Run {
  double seconds = 0;
  double cpu_seconds = 0; // user and system time of all its threads
  long peak_kib = 0;
  uintmax_t bytes = 0;
  bool ok = false;
};

Run run_child(const std::vector<std::string>& argv, const fs::path& out) {
  std::vector<char*> args;
  for (const auto& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  auto start = std::chrono::steady_clock::now();
  pid_t pid = fork();
  if (pid == 0) {
    int null = ::open("/dev/null", O_WRONLY);
    dup2(null, 2);
    execvp(args[0], args.data());
    _exit(127);
  }
  int status = 0;
  rusage usage{};
  wait4(pid, &status, 0, &usage);
  Run run;
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.peak_kib = usage.ru_maxrss;
  run.cpu_seconds = double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
                    double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
  run.ok = WIFEXITED(status) && WEXITSTATUS(status) == 0;
  std::error_code ec;
  run.bytes = out.empty() ? 0 : fs::file_size(out, ec);
  return run;
}

// A busy edit over `seconds` of recording: trimmed to it, a cut, two speed
// ranges, zooms, captions, texts, hidden areas, highlights, click sounds.
Edit busy_edit(const Recording& recording, double seconds) {
  Edit edit = load_edit(recording);
  const int64_t end = int64_t(seconds * 1e6);
  edit.trim = Span{0, end};
  edit.cuts.push_back(Span{end / 10, end / 10 + 500'000});
  edit.speeds.push_back({Span{end / 4, end / 4 + 2'000'000}, 2.0f});
  edit.speeds.push_back({Span{end / 2, end / 2 + 1'000'000}, 0.5f});
  for (int64_t t = 0; t + 2'000'000 < end; t += 4'000'000) {
    edit.zooms.push_back(Zoom{Span{t + 1'000'000, t + 3'000'000}, 1.8f, std::nullopt, false});
    edit.captions.push_back(Caption{Span{t, t + 2'000'000}, "Typing the key into the settings file", {}});
    edit.redactions.push_back(
        Redaction{Span{t, t + 3'000'000}, Rect{400, 300, 900, 360}, RedactionKind::Mosaic, {}});
    edit.highlights.push_back(Highlight{Span{t + 2'000'000, t + 3'500'000}, Rect{200, 200, 1000, 700}});
    TextItem text;
    text.span = Span{t, t + 1'500'000};
    text.text = "Step " + std::to_string(t / 4'000'000 + 1);
    edit.texts.push_back(text);
  }
  edit.cursor.click_sound = true;
  edit.frame = WindowFrame::MacDark;
  return edit;
}

// The recorded screen alone, as the ffmpeg GIF gets it: no zoom, frame,
// padding, shadow, cursor or keys.
Edit plain_edit(double seconds) {
  Edit edit;
  edit.trim = Span{0, int64_t(seconds * 1e6)};
  edit.auto_zoom = false;
  edit.motion_blur = 0;
  edit.padding = 0;
  edit.radius = 0;
  edit.shadow = 0;
  edit.cursor.show = false;
  edit.show_keys = false;
  return edit;
}

int child_export(const fs::path& folder, const fs::path& out, double seconds, bool gif, bool plain,
                 bool small_mp4) {
  base::init_logging(); // SPDLOG_LEVEL=debug shows the export's own timings when run by hand
  auto loaded = load_recording(folder);
  if (!loaded) return 2;
  auto recording = std::make_shared<const Recording>(std::move(*loaded));
  Edit edit = plain ? plain_edit(seconds) : busy_edit(*recording, seconds);
  ExportOptions options{out, gif ? 720u : 1080u, gif ? 20u : 60u, 1.0f, gif};
  // The busy edit's own picture at the GIF's size and rate, at the highest
  // bit rate, for ffmpeg to make its GIF of the same frames.
  if (small_mp4) options = ExportOptions{out, 720u, 20u, 3.0f, false};
  auto result = export_recording(recording, edit, options, keep_going);
  if (!result) {
    fmt::print(stdout, "export failed: {}\n", result.error().line());
    return 1;
  }
  return 0;
}

// The median of each figure over runs (each figure on its own).
Run median(std::vector<Run> runs) {
  Run m;
  if (runs.empty()) return m;
  auto mid = [&](auto field) {
    std::vector<double> v;
    for (const Run& r : runs)
      v.push_back(double(field(r)));
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  m.seconds = mid([](const Run& r) { return r.seconds; });
  m.cpu_seconds = mid([](const Run& r) { return r.cpu_seconds; });
  m.peak_kib = long(mid([](const Run& r) { return r.peak_kib; }));
  m.bytes = uintmax_t(mid([](const Run& r) { return r.bytes; }));
  m.ok = std::all_of(runs.begin(), runs.end(), [](const Run& r) { return r.ok; });
  return m;
}

} // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--child")
    return child_export(argv[2], argv[3], std::atof(argv[4]),
                        std::string(argv[5]) != "mp4" && std::string(argv[5]) != "mp4-720",
                        std::string(argv[5]) == "plaingif", std::string(argv[5]) == "mp4-720");
  double seconds = 60.0;
  bool gif_only = false, mp4_only = false;
  int runs = 3;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--gif-only")
      gif_only = true;
    else if (a == "--mp4-only")
      mp4_only = true;
    else if (a == "--runs" && i + 1 < argc)
      runs = std::max(std::atoi(argv[++i]), 1);
    else
      seconds = std::atof(a.c_str());
  }
  const fs::path self = fs::canonical("/proc/self/exe");
  const fs::path dir = fs::temp_directory_path() / fmt::format("bench-export-{}", getpid());
  const fs::path folder = dir / "bench.tavlio";
  fs::create_directories(dir);
  fmt::print("writing a {:.0f} s 1080p60 synthetic recording...\n", seconds);
  std::fflush(stdout);
  auto meta = write_synth_recording(folder, seconds);
  if (!meta) {
    fmt::print("synth failed: {}\n", meta.error().line());
    return 1;
  }
  const std::string screen = (folder / "screen.mp4").string();
  const std::string mic = (folder / "mic.wav").string();
  const std::string rate = std::to_string(export_bitrate(1920, 1080, 60, 1.0f));

  auto ours = [&](double length, bool gif) {
    fs::path out = dir / (gif ? "ours.gif" : "ours.mp4");
    return run_child({self.string(), "--child", folder.string(), out.string(), fmt::format("{}", length),
                      gif ? "gif" : "mp4"},
                     out);
  };
  const fs::path ref_mp4 = dir / "ffmpeg.mp4";
  Run ffmpeg_mp4, our_mp4, our_mp4_short, ffmpeg_busy_mp4;
  // libx264 re-encoding of `video` with the sound of `audio`, set up as our
  // export's encoder is (platform/encode.cpp: no tune, GOP 250, ABR).
  auto ffmpeg_encode = [&](const std::string& video, const std::string& audio, const fs::path& out) {
    return run_child({"ffmpeg",  "-y",       "-v",         "error",     "-i",   video,  "-i",
                      audio,     "-map",     "0:v",        "-map",      "1:a",  "-c:v", "libx264",
                      "-preset", "veryfast", "-profile:v", "high",      "-g",   "250",  "-pix_fmt",
                      "nv12",    "-b:v",     rate,         "-threads",  "0",    "-s",   "1920x1080",
                      "-r",      "60",       "-c:a",       "aac",       "-b:a", "192k", "-ar",
                      "48000",   "-ac",      "2",          out.string()},
                     out);
  };
  if (!gif_only) {
    ffmpeg_mp4 = ffmpeg_encode(screen, mic, ref_mp4);
    // Encoding our busy picture costs more than encoding the near-still
    // recorded screen: the re-encode of our own export is the fair
    // reference. Ours first (its file is the reference's input), then the
    // two in turn.
    const fs::path ours_mp4 = dir / "ours.mp4";
    std::vector<Run> our_runs, ffmpeg_runs;
    for (int r = 0; r < runs; ++r) {
      our_runs.push_back(ours(seconds, false));
      ffmpeg_runs.push_back(ffmpeg_encode(ours_mp4.string(), ours_mp4.string(), dir / "ffmpeg-busy.mp4"));
    }
    our_mp4 = median(our_runs);
    ffmpeg_busy_mp4 = median(ffmpeg_runs);
    our_mp4_short = ours(seconds / 4, false);
  }

  auto ffmpeg_gif_of = [&](const std::string& input, const fs::path& out) {
    const fs::path palette = dir / "palette.png";
    Run pass1 = run_child({"ffmpeg", "-y", "-v", "error", "-i", input, "-vf",
                           "fps=20,scale=-2:720:flags=lanczos,palettegen=stats_mode=diff", palette.string()},
                          palette);
    Run pass2 = run_child({"ffmpeg", "-y", "-v", "error", "-i", input, "-i", palette.string(), "-lavfi",
                           "fps=20,scale=-2:720:flags=lanczos[x];[x][1:v]paletteuse=diff_mode=rectangle",
                           out.string()},
                          out);
    return Run{pass1.seconds + pass2.seconds, pass1.cpu_seconds + pass2.cpu_seconds,
               std::max(pass1.peak_kib, pass2.peak_kib), pass2.bytes, pass1.ok && pass2.ok};
  };
  Run ffmpeg_gif, busy_picture, ffmpeg_busy_gif, our_gif, our_plain_gif, our_gif_short;
  if (!mp4_only) {
    ffmpeg_gif = ffmpeg_gif_of(screen, dir / "ffmpeg.gif");
    const fs::path busy_720 = dir / "ours-720.mp4";
    busy_picture = run_child(
        {self.string(), "--child", folder.string(), busy_720.string(), fmt::format("{}", seconds), "mp4-720"},
        busy_720);
    ffmpeg_busy_gif = ffmpeg_gif_of(busy_720.string(), dir / "ffmpeg-busy.gif");
    our_gif = ours(seconds, true);
    const fs::path plain_gif = dir / "ours-plain.gif";
    our_plain_gif = run_child({self.string(), "--child", folder.string(), plain_gif.string(),
                               fmt::format("{}", seconds), "plaingif"},
                              plain_gif);
    our_gif_short = ours(seconds / 4, true);
  }

  auto row = [](const char* name, const Run& r) {
    fmt::print("  {:<38} {:>8.2f} s {:>8.2f} s cpu {:>9.1f} MiB peak {:>9.2f} MB file{}\n", name, r.seconds,
               r.cpu_seconds, r.peak_kib / 1024.0, double(r.bytes) / 1e6, r.ok ? "" : "  (FAILED)");
  };
  if (!gif_only) {
    fmt::print("\nMP4, 1920x1080 at 60 fps, {} bit/s, AAC 192 kbit/s ({:.0f} s recording)\n", rate, seconds);
    row(fmt::format("ours (busy edit), median of {}", runs).c_str(), our_mp4);
    row(fmt::format("ffmpeg re-encode of it, median of {}", runs).c_str(), ffmpeg_busy_mp4);
    row("ffmpeg re-encode of the recorded screen", ffmpeg_mp4);
    row("ours, a quarter of the length", our_mp4_short);
    fmt::print("  against re-encoding the same busy picture: processor time {:.2f}x (goal <= 1.6x), "
               "peak memory {:.2f}x (goal <= 1.2x), time {:.2f}x\n",
               our_mp4.cpu_seconds / ffmpeg_busy_mp4.cpu_seconds,
               double(our_mp4.peak_kib) / double(std::max(ffmpeg_busy_mp4.peak_kib, 1L)),
               our_mp4.seconds / ffmpeg_busy_mp4.seconds);
    fmt::print("  against re-encoding the recorded screen: time {:.2f}x, processor time {:.2f}x\n",
               our_mp4.seconds / ffmpeg_mp4.seconds, our_mp4.cpu_seconds / ffmpeg_mp4.cpu_seconds);
  }
  if (mp4_only) {
    fmt::print("\npeak memory, full length / quarter: MP4 {:.2f}x\n",
               double(our_mp4.peak_kib) / double(std::max(our_mp4_short.peak_kib, 1L)));
    std::error_code ec;
    if (!std::getenv("TAVLIO_KEEP_BENCH")) fs::remove_all(dir, ec);
    return 0;
  }
  fmt::print("\nGIF, 720p at 20 fps\n");
  row("ours (busy edit)", our_gif);
  row("ffmpeg palettegen + paletteuse", ffmpeg_gif);
  row("ours, a quarter of the length", our_gif_short);
  row("ours, plain edit (ffmpeg's picture)", our_plain_gif);
  row("ffmpeg GIF of our busy edit's picture", ffmpeg_busy_gif);
  fmt::print("  time ratio ours / ffmpeg: {:.2f}x, size ratio: {:.2f}x (goal: smaller, no slower)\n",
             our_gif.seconds / ffmpeg_gif.seconds,
             double(our_gif.bytes) / double(std::max<uintmax_t>(ffmpeg_gif.bytes, 1)));
  fmt::print("  plain edit, the same picture as ffmpeg's: time {:.2f}x, size {:.2f}x\n",
             our_plain_gif.seconds / ffmpeg_gif.seconds,
             double(our_plain_gif.bytes) / double(std::max<uintmax_t>(ffmpeg_gif.bytes, 1)));
  fmt::print("  busy edit, the same picture for both: size {:.2f}x{}\n",
             double(our_gif.bytes) / double(std::max<uintmax_t>(ffmpeg_busy_gif.bytes, 1)),
             busy_picture.ok ? "" : " (our 720p MP4 of the edit FAILED)");
  if (!gif_only)
    fmt::print("\npeak memory, full length / quarter: MP4 {:.2f}x\n",
               double(our_mp4.peak_kib) / double(std::max(our_mp4_short.peak_kib, 1L)));
  fmt::print("peak memory, full length / quarter: GIF {:.2f}x (flat: about 1)\n",
             double(our_gif.peak_kib) / double(std::max(our_gif_short.peak_kib, 1L)));
  std::error_code ec;
  if (!std::getenv("TAVLIO_KEEP_BENCH")) fs::remove_all(dir, ec);
  return 0;
}
