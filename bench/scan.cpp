// Sensitive-text scan costs. Rules: find_sensitive_spans over a mix of
// recognised-looking lines (plain text, secrets, cards, e-mails, addresses),
// beside one trivial PCRE2 match per line, the floor any regex-based check
// pays. Recognition: Tesseract on a drawn 1080p screen, the first call (engine
// start-up included) beside later calls on the same engine, with the 2x
// enlargement (1920 x 1080) and without it (2560 x 1440, kept at its size).
//
// The whole scan of two recordings: the synthetic 1080p60 one (`tavlio
// synth`, typing in one window) and a text-heavy one drawn here (an editor
// typed into, paged and scrolled, a terminal printing three lines a second,
// notes with a password retyped in place, a browser over the editor for
// three seconds, a clock), with ten secrets at known places and times. Each
// is scanned by changed regions (ours) and by whole pictures (the reference,
// as the scan read before) in the same run, the two alternating, quiet and
// beside two busy loops, once on all the cores the program may use and once
// pinned to two of them with taskset (each in a process of its own, as the
// pool is sized once). Printed: wall and processor seconds (the busy loops'
// own left out), pictures and pixels handed to the recogniser, regions moved
// instead of read, areas, for the text-heavy recording the secrets hidden at
// every sample they are on screen against those placed and the areas over
// no secret, and where the time went: decoding, finding changes, reading.
//
// bench_scan [SECONDS] [--runs N] [--scan-only] [--no-whole] [--no-busy]
//            [--text-only | --synth-only] [--pinned-only | --all-cores-only]
//            [--recordings DIR]   (made there once and kept)
// (default 60 s, 1 run; the median of the runs is printed)
#include "analysis/sensitive_scan.h"
#include "i18n/i18n.h"
#include "media/frames.h"
#include "model/meta.h"
#include "platform/media/encode.h"
#include "log.h"
#include "model/recording.h"
#include "analysis/ocr.h"
#include "analysis/redact.h"
#include "numbers.h"
#include "record/synth.h"
#include "text.h"
#include "threads.h"

#include <fmt/format.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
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
  tavlio::analysis::OcrEngine engine;
  const brennik_core::Image picture = screen(width, height);
  auto start = Clock::now();
  auto first = tavlio::analysis::recognize_text(engine, picture);
  const double first_s = seconds_since(start);
  if (!first) {
    std::printf("ocr %ux%u: %s\n", width, height, first.error().line().c_str());
    return;
  }
  const int runs = 3;
  start = Clock::now();
  size_t spans = 0;
  for (int i = 0; i < runs; ++i) {
    auto lines = tavlio::analysis::recognize_text(engine, picture);
    if (!lines) continue;
    spans = 0;
    for (const auto& line : *lines) {
      std::string text;
      for (const auto& w : line.words)
        text += (text.empty() ? "" : " ") + w.text;
      spans += tavlio::analysis::find_sensitive_spans(text).size();
    }
  }
  const double reused_s = seconds_since(start) / runs;
  const auto plan = tavlio::analysis::plan_ocr_input(width, height);
  std::printf(
      "ocr %ux%u (engine sees %ux%u): first call %.0f ms, reused engine %.0f ms, %zu lines, %zu spans\n",
      width, height, plan.width, plan.height, first_s * 1e3, reused_s * 1e3, first->size(), spans);
}

void rule_and_ocr_figures() {
  const std::vector<std::string> input = lines();
  tavlio::analysis::compile_redact_rules();

  auto start = Clock::now();
  size_t spans = 0;
  for (const std::string& line : input)
    spans += tavlio::analysis::find_sensitive_spans(line).size();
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
    tavlio::analysis::find_sensitive_spans(long_line);
  std::printf("10,000-character plain line: %.2f ms each\n", seconds_since(start) * 1e3 / 100);

  ocr_figures(1920, 1080);
  ocr_figures(2560, 1440);
}

// ---- the text-heavy recording -------------------------------------------------

namespace fs = std::filesystem;

constexpr uint32_t kTextW = 1920, kTextH = 1080, kTextFps = 60;
constexpr int kFont = 16, kStep = 20;

// Lines of text drawn in a code font, cached: a screen of text is mostly
// the same lines from frame to frame.
class LineCache {
public:
  LineCache() {
    const brennik_core::Image* one = get("M", 0);
    const brennik_core::Image* forty = get(std::string(40, 'M'), 0);
    advance = one && forty ? float(forty->width - one->width) / 39.0f : 9.6f;
    lead = one ? (float(one->width) - advance) / 2 : 0;
  }
  const brennik_core::Image* get(const std::string& text, uint32_t rgb) {
    if (text.empty()) return nullptr;
    auto key = std::make_pair(text, rgb);
    auto found = cache_.find(key);
    if (found != cache_.end()) return &found->second;
    brennik_core::TextSpec spec;
    spec.text = text;
    spec.family = "DejaVu Sans Mono";
    spec.size = kFont;
    spec.color = {uint8_t(rgb >> 16), uint8_t(rgb >> 8), uint8_t(rgb), 255};
    auto drawn = brennik_core::render_text(spec);
    if (!drawn) return nullptr;
    return &cache_.emplace(key, std::move(*drawn)).first->second;
  }
  float advance = 9.6f, lead = 0; // pixels per character, and before the first

private:
  std::map<std::pair<std::string, uint32_t>, brennik_core::Image> cache_;
};

struct Rect {
  int x0, y0, x1, y1;
};
struct Line {
  int x, y;
  std::string text;
  uint32_t rgb;
};
// A secret on screen: where its characters are.
struct SecretOnScreen {
  int id;
  int x, y;           // of its line
  size_t from, chars; // its characters in the line
};
struct TextScreen {
  std::vector<std::pair<Rect, uint32_t>> fills;
  std::vector<Line> lines;
  std::vector<SecretOnScreen> secrets;
};

struct PlacedSecret {
  const char* where;
  std::string text;
};
// The secrets of the recording, by id.
const std::vector<PlacedSecret>& placed_secrets() {
  static const std::vector<PlacedSecret> all = {
      {"notes, all along", "Zr8sLq0cV1nTq4Xw"},
      {"notes, before it is retyped", "Tr0ub4dor&3x"},
      {"notes, after it is retyped", "Pl4in-S1ght!9"},
      {"editor, typed, then paged away", "sk_live_4eC39HqLyjWDarjtT1zdp7dc"},
      {"editor, typed, then scrolled away", "ghp_R4nd0mT0k3nV4lu3F0rB3nchM4rk1ng00"},
      {"editor, a comment until paged away", "+1 (555) 123-4567"},
      {"terminal, scrolling", "AKIAIOSFODNN7EXAMPLE"},
      {"terminal, scrolling", "eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.c2lnbmF0dXJl"},
      {"terminal, scrolling", "4242 4242 4242 4242"},
      {"browser, for three seconds", "ann.lee@example.org"},
  };
  return all;
}

std::vector<std::string> code_lines() {
  std::vector<std::string> lines;
  const char* shapes[] = {
      "    for (size_t i = 0; i < items.size(); ++i) total += items[i].price * rate;",
      "    if (!response.ok()) return fail(\"request failed: \" + response.status_text());",
      "    const auto started = std::chrono::steady_clock::now();",
      "  // Retry the upload twice before telling the user, with a short pause.",
      "    log->info(\"uploaded {} files in {} ms\", count, elapsed.count());",
      "    std::vector<Order> pending = orders.filter([](auto& o) { return !o.paid; });",
      "  }",
      "  void render(Canvas& canvas, const Theme& theme, float scale) const {",
  };
  lines.push_back("# Billing service configuration and helpers");
  lines.push_back("# contact: +1 (555) 123-4567 (on call)");
  for (int i = 2; i < 200; ++i)
    lines.push_back(i % 9 == 0 ? "" : std::string(shapes[(i * 5) % 8]) + (i % 4 == 0 ? "  // " + std::to_string(i) : ""));
  return lines;
}

std::string log_line(int k) {
  if (k == 45) return "$ export AWS_ACCESS_KEY_ID=AKIAIOSFODNN7EXAMPLE";
  if (k == 90) return "$ curl -H 'Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiIxMjM0In0.c2lnbmF0dXJl'";
  if (k == 135) return "[payments] charged card 4242 4242 4242 4242 for order 1187";
  const char* shapes[] = {"[worker-{}] job {} finished in {} ms, queue depth {}",
                          "[http] GET /api/v2/orders?page={} 200 {} bytes in {} ms",
                          "[db] checkpoint complete: wrote {} buffers ({}.{}%)",
                          "[cache] evicted {} entries, {} kept, hit rate 0.{}"};
  return fmt::format(fmt::runtime(shapes[k % 4]), k % 7, k * 37 % 1000, k * 13 % 97, k % 11);
}

TextScreen text_screen(int64_t t) {
  TextScreen s;
  const double sec = double(t) / 1e6;
  auto fill = [&](Rect r, uint32_t rgb) { s.fills.push_back({r, rgb}); };
  fill({0, 0, int(kTextW), int(kTextH)}, 0x2B2B33);
  // The editor, typed into, paged down at 25 s and scrolled 40 to 45 s.
  static const std::vector<std::string> code = code_lines();
  std::vector<std::string> text = code;
  std::vector<std::pair<size_t, int>> typed_secret; // line, id
  auto typing = [&](size_t at, const std::string& prefix, const std::string& secret, double from, int id) {
    if (sec < from) return;
    const std::string full = prefix + secret;
    const size_t shown = std::min(full.size(), size_t((sec - from) * 8));
    text.insert(text.begin() + std::ptrdiff_t(at), full.substr(0, shown));
    if (shown == full.size()) typed_secret.push_back({at, id});
  };
  typing(30, "export GITHUB_TOKEN=", placed_secrets()[4].text, 28, 4);
  typing(10, "    const char* stripe = \"", placed_secrets()[3].text, 5, 3);
  if (sec >= 5) text[10] += (text[10].size() > 26 ? "\";" : "");
  int top = 0;
  if (sec >= 25) top = 18;
  if (sec >= 40) top = 18 + 3 * std::min(10, int((sec - 40) * 2) + 1);
  const bool browser = sec >= 52 && sec < 55;
  if (!browser) {
    fill({30, 50, 1010, 1050}, 0xF5F5F0);
    fill({30, 50, 1010, 80}, 0xDADAE0);
    s.lines.push_back({40, 55, "billing.cpp — Editor", 0x282832});
    for (int row = 0; row < 47 && top + row < int(text.size()); ++row) {
      const int y = 90 + row * kStep;
      const size_t i = size_t(top + row);
      s.lines.push_back({40, y, fmt::format("{:>4}", i + 1), 0x9090A0});
      s.lines.push_back({100, y, text[i], 0x1E1E28});
      for (auto [at, id] : typed_secret)
        if (at == i) {
          const size_t from = text[i].find(placed_secrets()[size_t(id)].text);
          s.secrets.push_back({id, 100, y, from, placed_secrets()[size_t(id)].text.size()});
        }
      if (i == 1) s.secrets.push_back({5, 100, y, text[i].find("+1"), placed_secrets()[5].text.size()});
    }
  } else {
    fill({30, 50, 1010, 1050}, 0xFFFFFF);
    const char* page[] = {"Team directory", "", "Ann Lee, billing lead", "ann.lee@example.org",
                          "Office hours Tuesday and Thursday", "Room 4.12, second floor"};
    for (int row = 0; row < 6; ++row)
      s.lines.push_back({80, 120 + row * 30, page[row], 0x202020});
    s.secrets.push_back({9, 80, 120 + 3 * 30, 0, placed_secrets()[9].text.size()});
  }
  // The terminal: three lines a second.
  fill({1040, 50, 1880, 840}, 0x101014);
  const int printed = int(sec * 3) + 1;
  for (int row = 0; row < 37; ++row) {
    const int k = std::max(0, printed - 37) + row;
    if (k >= printed) break;
    const int y = 90 + row * kStep;
    const std::string line = log_line(k);
    s.lines.push_back({1050, y, line, 0xD0D0D0});
    const int id = k == 45 ? 6 : k == 90 ? 7 : k == 135 ? 8 : -1;
    if (id >= 0)
      s.secrets.push_back({id, 1050, y, line.find(placed_secrets()[size_t(id)].text),
                           placed_secrets()[size_t(id)].text.size()});
  }
  // The notes: a key all along, a password retyped 35 to 38 s.
  fill({1040, 860, 1880, 1050}, 0xFFFBE6);
  s.lines.push_back({1050, 870, "Notes", 0x5A4A00});
  s.lines.push_back({1050, 900, "api_key: " + placed_secrets()[0].text, 0x202020});
  s.secrets.push_back({0, 1050, 900, 9, placed_secrets()[0].text.size()});
  const std::string& before = placed_secrets()[1].text;
  const std::string& after = placed_secrets()[2].text;
  std::string value = before;
  if (sec >= 35) value = after.substr(0, std::min(after.size(), size_t((sec - 35) * 4.5)));
  s.lines.push_back({1050, 930, "smtp password: " + value, 0x202020});
  if (value == before) s.secrets.push_back({1, 1050, 930, 15, before.size()});
  if (value == after) s.secrets.push_back({2, 1050, 930, 15, after.size()});
  s.lines.push_back({1050, 960, "standup moved to 10:15, bring the release notes", 0x202020});
  // The clock.
  const int second = int(sec);
  s.lines.push_back({1800, 1056, fmt::format("09:{:02}:{:02}", 41 + second / 60, second % 60), 0xE6E6EB});
  return s;
}

std::vector<uint8_t> draw_screen(const TextScreen& s, LineCache& cache) {
  std::vector<uint8_t> bgra(size_t(kTextW) * kTextH * 4, 255);
  for (const auto& [r, rgb] : s.fills)
    for (int y = std::max(0, r.y0); y < std::min(int(kTextH), r.y1); ++y)
      for (int x = std::max(0, r.x0); x < std::min(int(kTextW), r.x1); ++x) {
        uint8_t* p = &bgra[(size_t(y) * kTextW + size_t(x)) * 4];
        p[0] = uint8_t(rgb), p[1] = uint8_t(rgb >> 8), p[2] = uint8_t(rgb >> 16);
      }
  for (const Line& line : s.lines) {
    const brennik_core::Image* drawn = cache.get(line.text, line.rgb);
    if (!drawn) continue;
    for (uint32_t r = 0; r < drawn->height && line.y + int(r) < int(kTextH); ++r)
      for (uint32_t c = 0; c < drawn->width && line.x + int(c) < int(kTextW); ++c) {
        const uint8_t* q = &drawn->rgba[(size_t(r) * drawn->width + c) * 4];
        if (q[3] == 0) continue;
        uint8_t* p = &bgra[(size_t(line.y + int(r)) * kTextW + size_t(line.x) + c) * 4];
        for (int k = 0; k < 3; ++k)
          p[k] = uint8_t((q[2 - k] * q[3] + p[k] * (255 - q[3])) / 255);
      }
  }
  return bgra;
}

base::Status write_text_recording(const fs::path& folder, double seconds) {
  fs::create_directories(folder);
  LineCache cache;
  const uint32_t frames = uint32_t(seconds * kTextFps);
  auto writer = tavlio::platform::open_video_writer(
      folder / "screen.mp4", kTextW, kTextH, kTextFps, tavlio::platform::recording_bitrate(kTextW, kTextH, kTextFps),
      tavlio::platform::VideoInput::Bgra, tavlio::platform::WithAudio::No);
  if (!writer) return base::fail(writer.error());
  const int64_t frame_100ns = 10'000'000 / kTextFps;
  std::vector<uint8_t> picture;
  std::string drawn_of;
  for (uint32_t k = 0; k < frames; ++k) {
    const TextScreen screen = text_screen(int64_t(k) * 1'000'000 / kTextFps);
    std::string key;
    for (const Line& l : screen.lines)
      key += l.text + '\n';
    if (key != drawn_of) {
      picture = draw_screen(screen, cache);
      drawn_of = std::move(key);
    }
    TRY_STATUS(writer->write_bgra(picture, int64_t(k) * frame_100ns, frame_100ns));
  }
  TRY_STATUS(writer->finalize());
  tavlio::Meta meta;
  meta.app = "bench_scan";
  meta.width = kTextW;
  meta.height = kTextH;
  meta.fps = kTextFps;
  meta.frames = meta.fresh_frames = frames;
  meta.duration_us = int64_t(frames) * 1'000'000 / kTextFps;
  return tavlio::save_meta(folder, meta);
}

// Where the secrets are at a sample, in screen pixels.
struct SecretBox {
  int id;
  tavlio::analysis::ScanBox box;
};
std::vector<SecretBox> secret_boxes(int64_t t, const LineCache& cache) {
  std::vector<SecretBox> boxes;
  for (const SecretOnScreen& s : text_screen(t).secrets) {
    const float x0 = float(s.x) + cache.lead + cache.advance * float(s.from);
    boxes.push_back({s.id, {x0, float(s.y) + 2, x0 + cache.advance * float(s.chars), float(s.y + kFont) + 2}});
  }
  return boxes;
}

float overlap(const tavlio::analysis::ScanBox& a, const tavlio::Rect& r) {
  return std::max(0.0f, std::min(a.x1, r[2]) - std::max(a.x0, r[0])) *
         std::max(0.0f, std::min(a.y1, r[3]) - std::max(a.y0, r[1]));
}

// Secrets hidden at every sample they are on screen (most of their box
// under an area whose span holds the sample), and areas over no secret.
struct Recall {
  size_t found = 0, placed = 0, samples_hidden = 0, samples_shown = 0, other_areas = 0;
  std::vector<std::string> missed;
};
Recall recall_of(const std::vector<tavlio::Redaction>& hidden, int64_t duration, const LineCache& cache) {
  Recall out;
  const auto& secrets = placed_secrets();
  std::vector<size_t> shown(secrets.size(), 0), covered(secrets.size(), 0);
  std::vector<bool> on_a_secret(hidden.size(), false);
  for (int64_t t = 0; t < duration; t += tavlio::analysis::kScanSampleStep)
    for (const SecretBox& s : secret_boxes(t, cache)) {
      ++shown[size_t(s.id)];
      const float area = (s.box.x1 - s.box.x0) * (s.box.y1 - s.box.y0);
      bool hit = false;
      for (size_t i = 0; i < hidden.size(); ++i) {
        const tavlio::Redaction& r = hidden[i];
        if (r.span.start > t || r.span.end < t) continue;
        const float o = overlap(s.box, r.rect);
        if (o > 0) on_a_secret[i] = true;
        if (o >= 0.6f * area) hit = true;
      }
      covered[size_t(s.id)] += hit;
    }
  for (size_t id = 0; id < secrets.size(); ++id) {
    out.placed += shown[id] > 0;
    out.found += shown[id] > 0 && covered[id] == shown[id];
    out.samples_shown += shown[id];
    out.samples_hidden += covered[id];
    if (shown[id] > 0 && covered[id] < shown[id])
      out.missed.push_back(fmt::format("{} ({}/{} samples)", secrets[id].where, covered[id], shown[id]));
  }
  out.other_areas = size_t(std::count(on_a_secret.begin(), on_a_secret.end(), false));
  return out;
}

// ---- the whole scan ----------------------------------------------------------

double cpu_seconds() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
         double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// Threads that spin for as long as they live. They run in this process, so
// the scan's processor time leaves theirs out.
class BusyLoops {
public:
  explicit BusyLoops(int n) : clocks_(size_t(n)) {
    for (int i = 0; i < n; ++i)
      threads_.emplace_back([this, i] {
        clockid_t clock{};
        pthread_getcpuclockid(pthread_self(), &clock);
        clocks_[size_t(i)].store(clock);
        ready_.fetch_add(1);
        volatile uint64_t x = 0;
        while (!stop_.load(std::memory_order_relaxed))
          x = x + 1;
      });
    while (ready_.load() < n)
      std::this_thread::yield();
  }
  ~BusyLoops() {
    stop_ = true;
    for (std::thread& t : threads_)
      t.join();
  }
  // The processor seconds the loops have spent so far.
  double cpu_seconds() const {
    double total = 0;
    for (const auto& clock : clocks_) {
      timespec spent{};
      if (clock_gettime(clock.load(), &spent) == 0) total += double(spent.tv_sec) + double(spent.tv_nsec) / 1e9;
    }
    return total;
  }

private:
  std::atomic<bool> stop_{false};
  std::atomic<int> ready_{0};
  std::vector<std::atomic<clockid_t>> clocks_;
  std::vector<std::thread> threads_;
};

struct ScanRun {
  double wall = 0, cpu = 0;
  tavlio::analysis::ScanStats stats;
  std::vector<tavlio::Redaction> hidden;
};

ScanRun scan_once(const tavlio::Recording& recording, tavlio::analysis::ScanReading reading,
                  const BusyLoops* loops) {
  ScanRun run;
  tavlio::analysis::JobProgress progress;
  const double cpu = cpu_seconds(), busy = loops ? loops->cpu_seconds() : 0;
  const auto start = Clock::now();
  tavlio::analysis::JobOutcome outcome =
      tavlio::analysis::run_sensitive_scan(recording, progress, {}, nullptr, {reading, &run.stats});
  run.wall = seconds_since(start);
  run.cpu = cpu_seconds() - cpu - ((loops ? loops->cpu_seconds() : 0) - busy);
  if (auto* hidden = std::get_if<tavlio::analysis::job_outcome::Hidden>(&outcome)) run.hidden = hidden->redactions;
  if (auto* failed = std::get_if<tavlio::analysis::job_outcome::Failed>(&outcome))
    std::printf("scan failed: %s\n", failed->detail.c_str());
  return run;
}

ScanRun median_of(std::vector<ScanRun> runs) {
  std::sort(runs.begin(), runs.end(), [](const ScanRun& a, const ScanRun& b) { return a.wall < b.wall; });
  return runs[runs.size() / 2];
}

struct Choice {
  int runs = 1;
  bool whole = true, busy = true;
};

// Both ways on one recording, the two sides alternating, quiet and then
// beside two busy loops.
void scan_both_ways(const char* name, const tavlio::Recording& recording, const Choice& choice,
                    const LineCache* secrets) {
  using tavlio::analysis::ScanReading;
  const int64_t duration = recording.meta.duration_us;
  std::printf("%s (%.0f s, %lld samples), %u cores usable, %u pool workers, median of %d:\n", name,
              double(duration) / 1e6, (long long)((duration + 499'999) / 500'000), base::usable_cores(),
              base::parallel_workers(), choice.runs);
  auto row = [&](const char* label, const ScanRun& run) {
    std::printf("  %-32s %7.1f s wall %7.1f s cpu %5llu pictures %8.1f Mpx read %3llu moved, %zu areas", label,
                run.wall, run.cpu, (unsigned long long)run.stats.pictures, double(run.stats.pixels) / 1e6,
                (unsigned long long)run.stats.moved, run.hidden.size());
    if (secrets) {
      const Recall r = recall_of(run.hidden, duration, *secrets);
      std::printf(", secrets %zu/%zu (samples %zu/%zu), %zu other areas", r.found, r.placed, r.samples_hidden,
                  r.samples_shown, r.other_areas);
      for (const std::string& m : r.missed)
        std::printf("\n      missed: %s", m.c_str());
    }
    std::printf("\n      decoding %.1f s, finding changes %.1f s, reading %.1f s (the readers' wall seconds added up)\n",
                run.stats.decoding, run.stats.finding, run.stats.reading);
  };
  for (int busy = 0; busy <= (choice.busy ? 1 : 0); ++busy) {
    std::optional<BusyLoops> loops;
    if (busy) loops.emplace(2);
    std::vector<ScanRun> regions, whole;
    for (int r = 0; r < choice.runs; ++r) {
      const BusyLoops* busy_loops = loops ? &*loops : nullptr;
      regions.push_back(scan_once(recording, ScanReading::ChangedRegions, busy_loops));
      if (choice.whole) whole.push_back(scan_once(recording, ScanReading::WholePictures, busy_loops));
    }
    const ScanRun ours = median_of(regions);
    row(busy ? "changed regions, two busy loops" : "changed regions, quiet", ours);
    if (choice.whole) {
      const ScanRun reference = median_of(whole);
      row(busy ? "whole pictures, two busy loops" : "whole pictures, quiet", reference);
      std::printf("  regions / whole: %.2fx wall, %.2fx cpu, %.2fx pixels\n", ours.wall / reference.wall,
                  ours.cpu / reference.cpu, double(ours.stats.pixels) / double(std::max<uint64_t>(1, reference.stats.pixels)));
    }
  }
}

// Counts nothing: the recogniser's log lines would drown the figures.
void quiet_ocr_log() { base::logger("tavlio::ocr")->sinks().clear(); }

int scan_child(const fs::path& dir, const Choice& choice, bool synth, bool text) {
  tavlio::set_current_language(tavlio::Lang::En);
  quiet_ocr_log();
  if (synth) {
    auto recording = tavlio::load_recording(dir / "synth.tavlio");
    if (!recording) {
      std::printf("load: %s\n", recording.error().line().c_str());
      return 1;
    }
    scan_both_ways("synthetic 1080p60 recording (typing in one window)", *recording, choice, nullptr);
  }
  if (text) {
    auto recording = tavlio::load_recording(dir / "text.tavlio");
    if (!recording) {
      std::printf("load: %s\n", recording.error().line().c_str());
      return 1;
    }
    LineCache cache;
    scan_both_ways("text-heavy 1080p60 recording (editor, terminal, notes)", *recording, choice, &cache);
  }
  return 0;
}

// The first two cores this process may use, as taskset writes them.
std::string two_cores() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof set, &set) != 0) return "0,1";
  std::string out;
  for (int cpu = 0, taken = 0; cpu < CPU_SETSIZE && taken < 2; ++cpu)
    if (CPU_ISSET(cpu, &set)) {
      out += (taken++ ? "," : "") + std::to_string(cpu);
    }
  return out;
}

} // namespace

int main(int argc, char** argv) {
  std::setvbuf(stdout, nullptr, _IOLBF, 0); // rows as they come, also into a file
  double seconds = 60;
  Choice choice;
  bool scan_only = false, synth = true, text = true, all_cores = true, pinned = true;
  std::optional<fs::path> child, kept;
  std::vector<std::string> passed;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) {
      choice.runs = std::max(1, std::atoi(argv[++i]));
      passed.insert(passed.end(), {a, argv[i]});
    } else if (a == "--child" && i + 1 < argc) {
      child = argv[++i];
    } else if (a == "--recordings" && i + 1 < argc) {
      kept = fs::absolute(argv[++i]);
    } else if (a == "--scan-only") {
      scan_only = true;
    } else if (a == "--no-whole" || a == "--no-busy" || a == "--text-only" || a == "--synth-only") {
      choice.whole = choice.whole && a != "--no-whole";
      choice.busy = choice.busy && a != "--no-busy";
      synth = synth && a != "--text-only";
      text = text && a != "--synth-only";
      passed.push_back(a);
    } else if (a == "--pinned-only" || a == "--all-cores-only") {
      all_cores = a != "--pinned-only";
      pinned = a != "--all-cores-only";
    } else {
      seconds = std::atof(a.c_str());
    }
  }
  if (child) return scan_child(*child, choice, synth, text);
  if (!scan_only) rule_and_ocr_figures();

  std::error_code ec;
  const fs::path self = fs::read_symlink("/proc/self/exe", ec);
  // Kept recordings are made once and read again by later runs.
  const fs::path dir = kept.value_or(fs::temp_directory_path() / ("bench-scan-" + std::to_string(getpid())));
  if (synth && !fs::exists(dir / "synth.tavlio" / "meta.json"))
    if (auto made = tavlio::write_synth_recording(dir / "synth.tavlio", seconds); !made) {
      std::printf("synth: %s\n", made.error().line().c_str());
      return 1;
    }
  if (text && !fs::exists(dir / "text.tavlio" / "meta.json"))
    if (auto made = write_text_recording(dir / "text.tavlio", seconds); !made) {
      std::printf("text recording: %s\n", made.error().line().c_str());
      return 1;
    }
  // Each configuration in a process of its own: the pool is sized once.
  auto run = [&](bool pin) {
    std::string command = pin ? "taskset -c " + two_cores() + " " : "";
    command += "'" + self.string() + "' --child '" + dir.string() + "'";
    for (const std::string& p : passed)
      command += " " + p;
    std::printf("\n== %s: %s\n", pin ? "pinned to two cores" : "all cores", command.c_str());
    if (std::system(command.c_str()) != 0) std::printf("(the run failed)\n");
  };
  if (all_cores) run(false);
  if (pinned) run(true);
  if (!kept) fs::remove_all(dir, ec);
  return 0;
}
