// Sensitive-text scan costs. Rules: find_sensitive_spans over a mix of
// recognised-looking lines (plain text, secrets, cards, e-mails, addresses),
// beside one trivial PCRE2 match per line, the floor any regex-based check
// pays. Recognition: Tesseract on a drawn 1080p screen, the first call (engine
// start-up included) beside later calls on the same engine, with the 2x
// enlargement (1920 x 1080) and without it (2560 x 1440, kept at its size).
#include "ocr.h"
#include "redact.h"
#include "text.h"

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

} // namespace

int main() {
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
  return 0;
}
