// Sensitive-text scan costs. Rules: find_sensitive_spans over a mix of
// recognised-looking lines (plain text, secrets, cards, e-mails, addresses),
// beside one trivial PCRE2 match per line, the floor any regex-based check
// pays. Recognition: Tesseract on a drawn 1080p screen, the first call (engine
// start-up included) beside later calls on the same engine, with the 2x
// enlargement (1920 x 1080) and without it (2560 x 1440, kept at its size).
//
// The whole scan of a synthetic 1080p60 recording (`tavlio synth`), ours
// (one single-threaded engine per pool worker, the tolerant change test)
// beside the earlier way on the same recording in the same run: one engine
// with the library's default OpenMP threads, one picture at a time, an exact
// hash of every 97th pixel as the change test. Both quiet and beside two
// busy loops; wall and processor seconds, and how many pictures were read.
//
// bench_scan [SECONDS] [--runs N] [--scan-only]   (default 60 s, 1 run; the
// median of the runs is printed)
#include "media/frames.h"
#include "analysis/jobs.h"
#include "i18n/i18n.h"
#include "log.h"
#include "model/recording.h"
#include "analysis/ocr.h"
#include "analysis/redact.h"
#include "record/synth.h"
#include "text.h"

#include <spdlog/sinks/base_sink.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <thread>

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

using Clock = std::chrono::steady_clock;

namespace {

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

std::vector<std::string> lines() {
  const std::vector<std::string> shapes = {
      "File Edit View Selection Go Run Terminal Help",
      "const total = items.reduce((sum, item) => sum + item.price, 0);",
      "password: correct-horse-battery",
      "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.abcdefghij",
      "Card number 4111 1111 1111 1111 exp 12/29",
      "Contact: john. doe @ example. com or +1 (555) 123-4567",
      "ssh deploy@10.0.0.12 -p 2222",
      "export AWS_ACCESS_KEY_ID=AKIAIOSFODNN7EXAMPLE",
      "NqVwYS81VP7Hb1DX8pPd5khxE3pyIgKpaUnArl63 is the session",
      "Meeting notes for Tuesday: review the timeline, captions and export",
  };
  std::vector<std::string> out;
  for (int i = 0; i < 20000; ++i)
    out.push_back(shapes[i % shapes.size()]);
  return out;
}

brennik_core::Image screen(uint32_t width, uint32_t height) {
  brennik_core::Image picture{width, height, std::vector<uint8_t>(size_t(width) * height * 4, 245)};
  const char* texts[] = {"Card 4111 1111 1111 1111", "Mail john.doe@example.com", "password: hunter22",
                         "Server 192.168.1.10 is up", "Nothing else to see here"};
  uint32_t y = 60;
  for (const char* t : texts) {
    brennik_core::TextSpec spec;
    spec.text = t;
    spec.size = 22;
    spec.color = {20, 20, 20, 255};
    auto drawn = brennik_core::render_text(spec);
    if (!drawn) continue;
    for (uint32_t r = 0; r < drawn->height; ++r)
      for (uint32_t c = 0; c < drawn->width; ++c) {
        const uint8_t* s = &drawn->rgba[(size_t(r) * drawn->width + c) * 4];
        uint8_t* d = &picture.rgba[((size_t(y) + r) * width + 100 + c) * 4];
        for (int k = 0; k < 3; ++k)
          d[k] = static_cast<uint8_t>((s[k] * s[3] + d[k] * (255 - s[3])) / 255);
      }
    y += 160;
  }
  return picture;
}

void ocr_figures(uint32_t width, uint32_t height) {
  sorvel::OcrEngine engine;
  const brennik_core::Image picture = screen(width, height);
  auto start = Clock::now();
  auto first = sorvel::recognize_text(engine, picture);
  const double first_s = seconds_since(start);
  if (!first) {
    std::printf("ocr %ux%u: %s\n", width, height, first.error().line().c_str());
    return;
  }
  const int runs = 3;
  start = Clock::now();
  size_t spans = 0;
  for (int i = 0; i < runs; ++i) {
    auto lines = sorvel::recognize_text(engine, picture);
    if (!lines) continue;
    spans = 0;
    for (const auto& line : *lines) {
      std::string text;
      for (const auto& w : line.words)
        text += (text.empty() ? "" : " ") + w.text;
      spans += sorvel::find_sensitive_spans(text).size();
    }
  }
  const double reused_s = seconds_since(start) / runs;
  const auto plan = sorvel::plan_ocr_input(width, height);
  std::printf(
      "ocr %ux%u (engine sees %ux%u): first call %.0f ms, reused engine %.0f ms, %zu lines, %zu spans\n",
      width, height, plan.width, plan.height, first_s * 1e3, reused_s * 1e3, first->size(), spans);
}

void rule_and_ocr_figures() {
  const std::vector<std::string> input = lines();
  sorvel::compile_redact_rules();

  auto start = Clock::now();
  size_t spans = 0;
  for (const std::string& line : input)
    spans += sorvel::find_sensitive_spans(line).size();
  const double ours = seconds_since(start);

  int error = 0;
  PCRE2_SIZE offset = 0;
  pcre2_code* trivial = pcre2_compile(reinterpret_cast<PCRE2_SPTR>("\\d"), PCRE2_ZERO_TERMINATED,
                                      PCRE2_UTF | PCRE2_UCP, &error, &offset, nullptr);
  pcre2_jit_compile(trivial, PCRE2_JIT_COMPLETE);
  pcre2_match_data* data = pcre2_match_data_create_from_pattern(trivial, nullptr);
  start = Clock::now();
  size_t hits = 0;
  for (const std::string& line : input)
    hits += pcre2_match(trivial, reinterpret_cast<PCRE2_SPTR>(line.data()), line.size(), 0, 0, data,
                        nullptr) >= 0;
  const double reference = seconds_since(start);
  pcre2_match_data_free(data);
  pcre2_code_free(trivial);

  std::printf("find_sensitive_spans: %.0f lines/s (%zu spans in %zu lines)\n", input.size() / ours, spans,
              input.size());
  std::printf("one trivial PCRE2 match: %.0f lines/s (%zu hits)\n", input.size() / reference, hits);

  std::string long_line(10000, 'x');
  start = Clock::now();
  for (int i = 0; i < 100; ++i)
    sorvel::find_sensitive_spans(long_line);
  std::printf("10,000-character plain line: %.2f ms each\n", seconds_since(start) * 1e3 / 100);

  ocr_figures(1920, 1080);
  ocr_figures(2560, 1440);
}

// ---- the whole scan ----------------------------------------------------------

namespace fs = std::filesystem;

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Counts the engine calls: each logs one "ocr:" entry.
class CountingSink final : public spdlog::sinks::base_sink<std::mutex> {
public:
  std::atomic<int> count{0};

protected:
  void sink_it_(const spdlog::details::log_msg&) override { ++count; }
  void flush_() override {}
};

// Two threads that spin for as long as they live.
class BusyLoops {
public:
  explicit BusyLoops(int n) {
    for (int i = 0; i < n; ++i)
      threads_.emplace_back([this] {
        volatile uint64_t x = 0;
        while (!stop_.load(std::memory_order_relaxed))
          x = x + 1;
      });
  }
  ~BusyLoops() {
    stop_ = true;
    for (std::thread& t : threads_)
      t.join();
  }

private:
  std::atomic<bool> stop_{false};
  std::vector<std::thread> threads_;
};

struct ScanRun {
  double wall = 0, cpu = 0;
  int reads = 0;
  size_t found = 0;
};

// The earlier scan: one engine with the library's threads, every sample whose
// sparse hash changed read in turn.
size_t earlier_scan(const tavlio::Recording& recording) {
  sorvel::OcrEngine engine(sorvel::OcrThreads::Library);
  brennik_core::TextSpec spec;
  spec.text = "Sorvel 0123 warm-up";
  spec.size = 28;
  spec.color = {20, 20, 20, 255};
  spec.background = brennik_core::Color{255, 255, 255, 255};
  if (auto warm = brennik_core::render_text(spec)) (void)sorvel::recognize_text(engine, *warm);
  auto sources = tavlio::open_video_sources(recording);
  if (!sources) return 0;
  tavlio::FrameSource& screen = sources->screen;
  const int64_t duration = recording.meta.duration_us;
  tavlio::gui::ScanTracker tracker(duration);
  std::vector<tavlio::gui::ScanHit> hits;
  uint64_t previous = 0;
  for (int64_t t = 0; t < duration; t += tavlio::gui::kScanSampleStep) {
    auto at = screen.frame_at(t);
    if (!at || !at->frame) break;
    const std::vector<uint8_t>& bytes = at->frame->bytes;
    uint64_t hash = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < bytes.size(); i += 97 * 4)
      for (size_t k = i; k < std::min(i + 4, bytes.size()); ++k)
        hash = (hash ^ bytes[k]) * 0x100000001b3ull;
    if (hash != previous) {
      previous = hash;
      tavlio::RgbaImage rgba = tavlio::bgra_to_rgba(bytes, screen.width, screen.height);
      auto lines = sorvel::recognize_text(
          engine, brennik_core::Image{rgba.width, rgba.height, std::move(rgba.pixels)});
      if (!lines) return 0;
      hits = tavlio::gui::picture_hits(*lines);
    }
    tracker.follow(hits, t);
  }
  return tracker.finish().size();
}

size_t our_scan(const tavlio::Recording& recording) {
  tavlio::gui::JobProgress progress;
  tavlio::gui::JobOutcome outcome = tavlio::gui::run_sensitive_scan(recording, progress);
  if (auto* hidden = std::get_if<tavlio::gui::job_outcome::Hidden>(&outcome))
    return hidden->redactions.size();
  if (auto* failed = std::get_if<tavlio::gui::job_outcome::Failed>(&outcome))
    std::printf("scan failed: %s\n", failed->message.c_str());
  return 0;
}

template <typename F> ScanRun measure(CountingSink& reads, int runs, F&& scan) {
  std::vector<ScanRun> all;
  for (int r = 0; r < runs; ++r) {
    reads.count = 0;
    ScanRun run;
    const double cpu = cpu_seconds();
    const auto start = Clock::now();
    run.found = scan();
    run.wall = seconds_since(start);
    run.cpu = cpu_seconds() - cpu;
    run.reads = reads.count;
    all.push_back(run);
  }
  std::sort(all.begin(), all.end(), [](const ScanRun& a, const ScanRun& b) { return a.wall < b.wall; });
  return all[all.size() / 2];
}

void scan_figures(double seconds, int runs) {
  tavlio::set_current_language(tavlio::Lang::En);
  const fs::path dir = fs::temp_directory_path() / ("bench-scan-" + std::to_string(getpid()));
  const fs::path folder = dir / "synth.tavlio";
  auto made = tavlio::write_synth_recording(folder, seconds);
  if (!made) {
    std::printf("synth: %s\n", made.error().line().c_str());
    return;
  }
  auto recording = tavlio::load_recording(folder);
  if (!recording) {
    std::printf("load: %s\n", recording.error().line().c_str());
    return;
  }
  auto counter = std::make_shared<CountingSink>();
  auto log = base::logger("tavlio::ocr");
  log->sinks().clear();
  log->sinks().push_back(counter);

  const unsigned cores = std::thread::hardware_concurrency();
  std::printf("scan of a %.0f s synthetic 1080p60 recording (%u cores, median of %d run(s), samples %lld):\n",
              seconds, cores, runs, (long long)((recording->meta.duration_us + 499'999) / 500'000));
  auto row = [](const char* name, const ScanRun& run) {
    std::printf("  %-44s %7.1f s wall %7.1f s cpu %4d pictures read, %zu areas\n", name, run.wall, run.cpu,
                run.reads, run.found);
  };
  const ScanRun ours = measure(*counter, runs, [&] { return our_scan(*recording); });
  row("ours, quiet", ours);
  const ScanRun earlier = measure(*counter, runs, [&] { return earlier_scan(*recording); });
  row("earlier (library threads, one at a time), quiet", earlier);
  ScanRun ours_busy, earlier_busy;
  {
    BusyLoops busy(2);
    ours_busy = measure(*counter, runs, [&] { return our_scan(*recording); });
    row("ours, beside two busy loops", ours_busy);
    earlier_busy = measure(*counter, runs, [&] { return earlier_scan(*recording); });
    row("earlier, beside two busy loops", earlier_busy);
  }
  std::printf("  ours / earlier: %.2fx quiet, %.2fx busy; ours busy / quiet: %.2fx (earlier %.2fx)\n",
              ours.wall / earlier.wall, ours_busy.wall / earlier_busy.wall, ours_busy.wall / ours.wall,
              earlier_busy.wall / earlier.wall);
  std::error_code ec;
  fs::remove_all(dir, ec);
}

} // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0); // rows as they come, also into a file
  double seconds = 60;
  int runs = 1;
  bool scan_only = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc)
      runs = std::max(1, std::atoi(argv[++i]));
    else if (a == "--scan-only")
      scan_only = true;
    else
      seconds = std::atof(a.c_str());
  }
  if (!scan_only) rule_and_ocr_figures();
  scan_figures(seconds, runs);
  return 0;
}
