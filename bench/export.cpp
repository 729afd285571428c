// Exports two 1080p60 recordings with a busy edit to MP4 (1080p60) and GIF
// (720p, 20 fps) beside the ffmpeg program doing the same jobs on the same
// pictures: "recorded", a recording our recorder makes in the bench of a
// busy screen (dense scrolling text, a moving editor window being typed
// into, a clicking pointer, with the computer's sound and the microphone;
// bench/busy_screen.h), and "synthetic", the still synthetic recording.
// Beside them "text", the picture of real use: our recording of the text
// screen (smoothed terminal and editor text on a wallpaper), its edit the
// busy one with a background image, one hidden area over the whole length
// and a highlight for a third of it besides the zooms.
// Each run is a child process, so its peak memory and processor time (all
// threads) are its own; ours is also measured at a quarter of the length to
// show that memory stays flat.
//
// MP4: ffmpeg re-encodes our export, configured like our encoder (libx264,
// preset veryfast, High profile, no tune, key frames at most 250 apart, the
// same average bit rate, NV12 input, automatic threads, AAC sound).
// GIF: ffmpeg makes its GIF of our edit's own picture (exported at 720p and
// 20 fps at the highest bit rate) with its default one-command recipe,
// `split [a][b]; [a] palettegen [p]; [b][p] paletteuse`; both GIFs are
// scored (PSNR, SSIM) against that picture. The two sides alternate order
// from run to run and the rows give the medians, so that a neighbour's
// burst on a shared machine hits both alike; on a shared machine the
// processor-time ratio varies less than the wall clock's.
//
// bench_export [SECONDS] [--gif-only | --mp4-only] [--runs N] [--cpus LIST]
//              [--picture text|recorded|synthetic|both|all[,...]]
// (default 20 seconds, 3 runs, all three pictures; "both" is recorded and
// synthetic; --cpus pins every measured run
// to those cores; the recordings are made once per run of the program, the
// recorded one with its source on the last two cores ahead of other work).
#include "export/export.h"
#include "codec.h" // brennik_core
#include "compose/edit_loading.h"
#include "log.h"
#include "model/edit.h"
#include "record/record.h"
#include "record/synth.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fmt/format.h>
#include <regex>
#include <string>
#include <sys/resource.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

// Xlib's macros last, after every header they would break.
#include "busy_screen.h"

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

// The edit a user makes of a screencast: the busy edit's cuts, speeds,
// zooms, captions and texts, on a background image, with one hidden area
// over the editor's typed line for the whole length instead of the short
// ones, and one highlight over the terminal for a third of it.
Edit real_edit(const Recording& recording, double seconds, const fs::path& wallpaper) {
  Edit edit = busy_edit(recording, seconds);
  const int64_t end = int64_t(seconds * 1e6);
  // Left, top, right, bottom.
  edit.redactions = {Redaction{Span{0, end}, Rect{1180, 610, 1880, 730}, RedactionKind::Mosaic, {}}};
  edit.highlights = {Highlight{Span{end / 3, 2 * end / 3}, Rect{20, 300, 880, 800}}};
  edit.background = Background{Background::Image{wallpaper}};
  return edit;
}

// A photograph-like wallpaper for the edit's background: soft colour fields
// with fine grain, 1920x1080.
base::Status write_wallpaper(const fs::path& path) {
  brennik_core::Image image{1920, 1080, std::vector<uint8_t>(size_t(1920) * 1080 * 4)};
  uint32_t noise = 12345;
  for (uint32_t y = 0; y < image.height; ++y)
    for (uint32_t x = 0; x < image.width; ++x) {
      noise = noise * 1103515245u + 12345u;
      const int grain = int((noise >> 16) & 15) - 8;
      const float fx = float(x) / 1920.0f, fy = float(y) / 1080.0f;
      uint8_t* p = &image.rgba[(size_t(y) * image.width + x) * 4];
      p[0] = uint8_t(std::clamp(int(90 + 120 * fx * (1 - fy) + 30 * std::sin(fy * 9.0f)) + grain, 0, 255));
      p[1] = uint8_t(std::clamp(int(70 + 90 * fy + 40 * std::sin(fx * 7.0f + fy * 3.0f)) + grain, 0, 255));
      p[2] = uint8_t(std::clamp(int(140 + 80 * (1 - fx) * fy) + grain, 0, 255));
      p[3] = 255;
    }
  return brennik_core::write_image_file(path, image);
}

int child_export(const fs::path& folder, const fs::path& out, double seconds, bool gif, bool small_mp4) {
  base::init_logging(); // SPDLOG_LEVEL=debug shows the export's own timings when run by hand
  auto loaded = load_recording(folder);
  if (!loaded) return 2;
  auto recording = std::make_shared<const Recording>(std::move(*loaded));
  const fs::path wallpaper = folder.parent_path() / "wallpaper.png";
  Edit edit = folder.filename() == "text.tavlio" ? real_edit(*recording, seconds, wallpaper)
                                                 : busy_edit(*recording, seconds);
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

// Records `seconds` of the busy screen with our recorder as the `record`
// verb does (sound on), the display, sound server and drawing on `source`.
base::Result<void> record_busy_screen(const fs::path& folder, const fs::path& dir, double seconds,
                                      const cpu_set_t* source, bool text_screen) {
  bench_screen::Source surroundings;
  if (!surroundings.start(source, dir, true, 1920, 1080)) return base::fail("no display or sound server");
  std::atomic<unsigned>* drawn = bench_screen::shared_counter();
  pid_t drawing = -1;
  bench_screen::on_cores(source, [&] {
    drawing = text_screen ? bench_screen::start_text_screen(1920, 1080, drawn, source)
                          : bench_screen::start_busy_screen(1920, 1080, drawn, source);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::fflush(stdout);
  pid_t child = fork();
  if (child == 0) {
    RecordRequest request;
    request.out = folder;
    request.fps = 60;
    request.seconds = seconds;
    request.system_audio = true;
    request.mic = true;
    auto meta = run_recording(request, std::make_shared<RecorderState>());
    if (!meta) fmt::print(stderr, "recording failed: {}\n", meta.error().line());
    _exit(meta ? 0 : 1);
  }
  int status = 0;
  waitpid(child, &status, 0);
  kill(drawing, SIGKILL);
  waitpid(drawing, nullptr, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return base::fail("the recording failed");
  return {};
}

struct Score {
  double psnr = 0, ssim = 0;
};

// PSNR and SSIM (all planes) of `file` against `reference`, both at 20 fps.
Score score(const fs::path& file, const fs::path& reference) {
  auto run = [&](const std::string& filter, const std::string& pattern) {
    const std::string cmd = "ffmpeg -v info -nostats -i '" + file.string() + "' -i '" + reference.string() +
                            "' -lavfi '[0:v]fps=20,format=yuv444p[a];[1:v]fps=20,format=yuv444p[b];[a][b]" +
                            filter + "' -f null - 2>&1";
    FILE* f = popen(cmd.c_str(), "r");
    if (!f) return 0.0;
    std::string text;
    char buffer[4096];
    while (size_t n = std::fread(buffer, 1, sizeof buffer, f))
      text.append(buffer, n);
    pclose(f);
    std::smatch m;
    return std::regex_search(text, m, std::regex(pattern)) ? std::atof(m[1].str().c_str()) : 0.0;
  };
  return {run("psnr", "average:([0-9.]+)"), run("ssim", "All:([0-9.]+)")};
}

struct Options {
  double seconds = 20.0;
  bool gif_only = false, mp4_only = false;
  int runs = 3;
  std::string cpus, picture = "all";
};

// False after printing the usage.
bool parse_options(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--gif-only")
      o.gif_only = true;
    else if (a == "--mp4-only")
      o.mp4_only = true;
    else if (a == "--runs" && i + 1 < argc)
      o.runs = std::max(std::atoi(argv[++i]), 1);
    else if (a == "--cpus" && i + 1 < argc)
      o.cpus = argv[++i];
    else if (a == "--picture" && i + 1 < argc)
      o.picture = argv[++i];
    else if (std::atof(a.c_str()) > 0)
      o.seconds = std::atof(a.c_str());
    else {
      fmt::print(stderr, "usage: bench_export [SECONDS] [--gif-only | --mp4-only] [--runs N] [--cpus LIST] "
                         "[--picture text|recorded|synthetic|both|all[,...]]\n");
      return false;
    }
  }
  return true;
}

// The recordings asked for, by name; 0, or the status to exit with.
int make_pictures(const Options& o, const fs::path& dir,
                  std::vector<std::pair<std::string, fs::path>>& pictures) {
  const double seconds = o.seconds;
  const std::string& picture = o.picture;
  // The recordings first, unpinned; the recorded ones' source on the last
  // two cores this process may use.
  auto wanted = [&](const std::string& name) {
    std::string list = "," + picture + ",";
    return list.find("," + name + ",") != std::string::npos || list.find(",all,") != std::string::npos ||
           (name != "text" && list.find(",both,") != std::string::npos);
  };
  for (const bool text : {true, false}) {
    if (!wanted(text ? "text" : "recorded")) continue;
    cpu_set_t allowed, source;
    sched_getaffinity(0, sizeof allowed, &allowed);
    CPU_ZERO(&source);
    for (int c = CPU_SETSIZE - 1, taken = 0; c >= 0 && taken < 2; --c)
      if (CPU_ISSET(c, &allowed)) {
        CPU_SET(c, &source);
        ++taken;
      }
    const fs::path folder = dir / (text ? "text.tavlio" : "recorded.tavlio");
    fmt::print("recording {:.0f} s of {} at 1080p60 with sound...\n", seconds,
               text ? "the text screen" : "a busy screen");
    std::fflush(stdout);
    if (auto made = record_busy_screen(folder, dir, seconds, &source, text); !made) {
      fmt::print("recording failed: {}\n", made.error().line());
      return 1;
    }
    if (text) {
      if (auto made = write_wallpaper(dir / "wallpaper.png"); !made) {
        fmt::print("wallpaper failed: {}\n", made.error().line());
        return 1;
      }
    }
    pictures.emplace_back(text ? "text (real use)" : "recorded", folder);
  }
  if (wanted("synthetic")) {
    const fs::path folder = dir / "synthetic.tavlio";
    fmt::print("writing a {:.0f} s 1080p60 synthetic recording...\n", seconds);
    std::fflush(stdout);
    if (auto meta = write_synth_recording(folder, seconds); !meta) {
      fmt::print("synth failed: {}\n", meta.error().line());
      return 1;
    }
    pictures.emplace_back("synthetic", folder);
  }
  if (pictures.empty()) {
    fmt::print(stderr, "no picture named in --picture {}\n", picture);
    return 2;
  }
  return 0;
}

void row(const std::string& name, const Run& r) {
  fmt::print("  {:<48} {:>8.2f} s {:>8.2f} s cpu {:>9.1f} MiB peak {:>9.2f} MB file{}\n", name, r.seconds,
             r.cpu_seconds, r.peak_kib / 1024.0, double(r.bytes) / 1e6, r.ok ? "" : "  (FAILED)");
}

// Our run and the reference's in turn, the order swapped every run (ours
// first in the first, as the reference may need its file).
template <typename Ours, typename Theirs>
std::pair<Run, Run> alternate(int runs, Ours&& our_run, Theirs&& their_run) {
  std::vector<Run> a, b;
  for (int r = 0; r < runs; ++r) {
    if (r % 2 == 0) {
      a.push_back(our_run());
      b.push_back(their_run());
    } else {
      b.push_back(their_run());
      a.push_back(our_run());
    }
  }
  return std::pair{median(a), median(b)};
}

// Our export of one recording, in a child process of this program.
struct OurExport {
  fs::path self, folder;
  Run operator()(double length, const std::string& kind, const fs::path& out) const {
    return run_child(
        {self.string(), "--child", folder.string(), out.string(), fmt::format("{}", length), kind}, out);
  }
};

// Our MP4 beside ffmpeg's re-encode of it.
void compare_mp4(const Options& o, const fs::path& dir, const OurExport& ours, const std::string& rate) {
  const double seconds = o.seconds;
  const int runs = o.runs;
  const fs::path ours_mp4 = dir / "ours.mp4", ref_mp4 = dir / "ffmpeg.mp4";
  auto [our_mp4, ffmpeg_mp4] = alternate(
      runs, [&] { return ours(seconds, "mp4", ours_mp4); },
      [&] {
        return run_child({"ffmpeg",   "-y",       "-v",
                          "error",    "-i",       ours_mp4,
                          "-map",     "0:v",      "-map",
                          "0:a",      "-c:v",     "libx264",
                          "-preset",  "veryfast", "-profile:v",
                          "high",     "-g",       "250",
                          "-pix_fmt", "nv12",     "-b:v",
                          rate,       "-threads", "0",
                          "-c:a",     "aac",      "-b:a",
                          "192k",     "-ar",      "48000",
                          "-ac",      "2",        ref_mp4.string()},
                         ref_mp4);
      });
  const Run quarter = ours(seconds / 4, "mp4", dir / "ours-quarter.mp4");
  fmt::print("MP4, 1920x1080 at 60 fps, {} bit/s, AAC 192 kbit/s\n", rate);
  row(fmt::format("ours (busy edit), median of {}", runs), our_mp4);
  row(fmt::format("ffmpeg re-encode of it, median of {}", runs), ffmpeg_mp4);
  row("ours, a quarter of the length", quarter);
  fmt::print("  processor time {:.2f}x (goal <= 1.3x), peak memory {:.2f}x (goal <= 1.2x), time {:.2f}x; "
             "memory full length / quarter {:.2f}x (flat: about 1)\n",
             our_mp4.cpu_seconds / std::max(ffmpeg_mp4.cpu_seconds, 1e-9),
             double(our_mp4.peak_kib) / double(std::max(ffmpeg_mp4.peak_kib, 1L)),
             our_mp4.seconds / std::max(ffmpeg_mp4.seconds, 1e-9),
             double(our_mp4.peak_kib) / double(std::max(quarter.peak_kib, 1L)));
}

// Our GIF beside ffmpeg's of our edit's picture, both scored against it.
void compare_gif(const Options& o, const fs::path& dir, const OurExport& ours) {
  const double seconds = o.seconds;
  const int runs = o.runs;
  // The edit's own picture at the GIF's size and rate, for ffmpeg's GIF
  // and as the source frames both GIFs are scored against.
  const fs::path source = dir / "ours-720.mp4", ours_gif = dir / "ours.gif", ref_gif = dir / "ffmpeg.gif";
  const Run picture_run = ours(seconds, "mp4-720", source);
  auto [our_gif, ffmpeg_gif] = alternate(
      runs, [&] { return ours(seconds, "gif", ours_gif); },
      [&] {
        return run_child({"ffmpeg", "-y", "-v", "error", "-i", source.string(), "-filter_complex",
                          "split [a][b]; [a] palettegen [p]; [b][p] "
                          "paletteuse",
                          ref_gif.string()},
                         ref_gif);
      });
  const Run quarter = ours(seconds / 4, "gif", dir / "ours-quarter.gif");
  const Score our_score = score(ours_gif, source), ffmpeg_score = score(ref_gif, source);
  fmt::print("GIF, 720p at 20 fps, scored against our edit's picture at 720p{}\n",
             picture_run.ok ? "" : " (that picture FAILED)");
  row(fmt::format("ours (busy edit), median of {}", runs), our_gif);
  row(fmt::format("ffmpeg split/palettegen/paletteuse, median of {}", runs), ffmpeg_gif);
  row("ours, a quarter of the length", quarter);
  fmt::print("  ours PSNR {:.2f} dB SSIM {:.4f}; ffmpeg PSNR {:.2f} dB SSIM {:.4f}\n", our_score.psnr,
             our_score.ssim, ffmpeg_score.psnr, ffmpeg_score.ssim);
  fmt::print("  size {:.2f}x (goal <= 0.6x at SSIM at least ffmpeg's: {}), processor time {:.2f}x, time "
             "{:.2f}x; memory full length / quarter {:.2f}x\n",
             double(our_gif.bytes) / double(std::max<uintmax_t>(ffmpeg_gif.bytes, 1)),
             our_score.ssim >= ffmpeg_score.ssim ? "yes" : "no",
             our_gif.cpu_seconds / std::max(ffmpeg_gif.cpu_seconds, 1e-9),
             our_gif.seconds / std::max(ffmpeg_gif.seconds, 1e-9),
             double(our_gif.peak_kib) / double(std::max(quarter.peak_kib, 1L)));
}

} // namespace

int main(int argc, char** argv) {
  if (argc == 6 && std::string(argv[1]) == "--child")
    return child_export(argv[2], argv[3], std::atof(argv[4]), std::string(argv[5]) == "gif",
                        std::string(argv[5]) == "mp4-720");
  Options o;
  if (!parse_options(argc, argv, o)) return 2;
  const std::string& cpus = o.cpus;
  const fs::path self = fs::canonical("/proc/self/exe");
  const fs::path dir = fs::temp_directory_path() / fmt::format("bench-export-{}", getpid());
  fs::create_directories(dir);

  std::vector<std::pair<std::string, fs::path>> pictures;
  if (int status = make_pictures(o, dir, pictures); status != 0) return status;
  if (!cpus.empty()) {
    int count = 0;
    cpu_set_t set = bench_screen::parse_cpus(cpus, count);
    if (count == 0 || sched_setaffinity(0, sizeof set, &set) != 0) {
      fmt::print(stderr, "cannot pin to cores {}\n", cpus);
      return 2;
    }
  }
  const std::string rate = std::to_string(export_bitrate(1920, 1080, 60, 1.0f));
  for (const auto& [name, folder] : pictures) {
    const OurExport ours{self, folder};
    fmt::print("\n==== {} recording, {:.0f} s{} ====\n", name, o.seconds,
               cpus.empty() ? std::string(", all cores") : ", pinned to cores " + cpus);
    if (!o.gif_only) compare_mp4(o, dir, ours, rate);
    if (!o.mp4_only) compare_gif(o, dir, ours);
  }
  std::error_code ec;
  if (!std::getenv("TAVLIO_KEEP_BENCH")) fs::remove_all(dir, ec);
  return 0;
}
