/*
 * Reads the text of a picture with Tesseract and gives it back as lines of words, each with a box
 * in the pixels of the picture passed in. recognize_text is the way in: it answers from an
 * environment variable when that is set, and otherwise runs run_ocr_worker on a task of its own
 * and waits for it. The worker starts the engine on first use, resamples the picture to a size
 * that suits recognition, runs the engine and divides the boxes by the scale again. The started
 * engine stays in the OcrEngine between calls, and is thrown away when the task panics. Nothing
 * here locks an OcrEngine, so one engine serves one call at a time.
 */
#include "analysis/ocr.h"
#include "utf8.h"

#include "log.h"
#include "threads.h"

#include <omp.h>
#include <tesseract/baseapi.h>
#include <tesseract/ocrclass.h>
#include <tesseract/resultiterator.h>

#include <algorithm>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>

namespace tavlio::analysis {

struct OcrEngineState {
  // Null until start_engine has succeeded in full, so a start that failed is tried again at the
  // next call.
  std::unique_ptr<tesseract::TessBaseAPI> api;
};

OcrEngine::OcrEngine(OcrThreads threads, Lang language) : threads(threads), language(language) {}
// The destructor and the moves are defined here, where OcrEngineState is a complete type.
OcrEngine::~OcrEngine() = default;
OcrEngine::OcrEngine(OcrEngine&&) noexcept = default;
OcrEngine& OcrEngine::operator=(OcrEngine&&) noexcept = default;

base::Error ocr_crash_error() { return base::Error("text recognition crashed"); }

base::Error no_ocr_language_error() { return base::Error("No text recognition language is installed."); }

base::Error ocr_cancelled_error() { return base::Error("text recognition stopped"); }

namespace {

// Pictures up to this many pixels are doubled: small screen text reads far
// better at twice its size.
constexpr uint64_t enlarge_budget = 2'500'000;

// ---- the test hook ---------------------------------------------------------

// Decodes valid UTF-8; std::nullopt when the text is not.
std::optional<std::vector<char32_t>> code_points(std::string_view s) {
  std::vector<char32_t> out;
  for (size_t i = 0; i < s.size();) {
    auto c = static_cast<unsigned char>(s[i]);
    // The lead byte gives the length of the sequence; 0 marks a byte that cannot start one, such
    // as a stray continuation byte.
    size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    if (n == 0 || i + n > s.size()) return std::nullopt;
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; k < n; ++k) {
      auto d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return std::nullopt;
      cp = (cp << 6) | (d & 0x3F);
    }
    // The smallest code point for each length, indexed by n. A longer form than needed is refused:
    // C0 80 decodes to 0, which is below 0x80. Surrogates and values past 0x10FFFF are refused
    // too.
    static constexpr char32_t min[] = {0, 0, 0x80, 0x800, 0x10000};
    if (cp < min[n] || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
    out.push_back(cp);
    i += n;
  }
  return out;
}

// Unicode White_Space.
bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view s) {
  // ASCII and Latin-1 white space covers what a number can be padded with;
  // a wider space leaves the piece unreadable, as it should.
  auto space = [](char c) { return c == ' ' || (c >= 0x09 && c <= 0x0D); };
  while (!s.empty() && space(s.front()))
    s.remove_prefix(1);
  while (!s.empty() && space(s.back()))
    s.remove_suffix(1);
  return s;
}

std::optional<float> parse_float(std::string_view s) {
  // from_chars reads a minus sign but no plus, so one plus is taken off first; a second one makes
  // the piece unreadable.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  float value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
  // The number must fill the whole piece: "12px" gives none.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

std::string utf8(const std::vector<char32_t>& cps, size_t from, size_t to) {
  std::string out;
  for (size_t i = from; i < to; ++i) {
    base::append_utf8(out, cps[i]);
  }
  return out;
}

// Reads "x,y,w,h=text" and shares the width among the words by their character counts, with one
// more unit for the space after each. For "10,20,70,30=ab cde" there are 3 + 4 = 7 units of 10
// pixels: "ab" starts at 10 and is 20 wide, "cde" starts at 40 and is 30 wide. Only the first '='
// divides, so the text may hold more of them. A box without text gives a line without words.
std::optional<OcrLine> qa_line(std::string_view spec) {
  size_t eq = spec.find('=');
  if (eq == std::string_view::npos) return std::nullopt;
  std::vector<float> numbers;
  std::string_view box = spec.substr(0, eq);
  for (size_t start = 0;;) {
    size_t comma = box.find(',', start);
    std::string_view piece =
        box.substr(start, comma == std::string_view::npos ? box.size() - start : comma - start);
    // A piece that is no number is passed over; the spec stands or falls by whether exactly four
    // numbers remain.
    if (auto v = parse_float(trim_white_space(piece))) numbers.push_back(*v);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  if (numbers.size() != 4) return std::nullopt;
  const float x = numbers[0], y = numbers[1], w = numbers[2], h = numbers[3];

  // The whole value was checked as UTF-8 already.
  std::vector<char32_t> text = code_points(spec.substr(eq + 1)).value_or(std::vector<char32_t>{});
  std::vector<std::pair<size_t, size_t>> words;
  for (size_t i = 0; i < text.size();) {
    while (i < text.size() && is_white_space(text[i]))
      ++i;
    size_t start = i;
    while (i < text.size() && !is_white_space(text[i]))
      ++i;
    if (i > start) words.emplace_back(start, i);
  }
  size_t units = 0;
  for (auto [a, b] : words)
    units += (b - a) + 1;
  // The floor of 1 keeps a text without words from dividing by zero.
  const float unit = w / static_cast<float>(std::max<size_t>(units, 1));
  OcrLine line;
  size_t before = 0;
  for (auto [a, b] : words) {
    const float chars = static_cast<float>(b - a);
    line.words.push_back(
        OcrWord{utf8(text, a, b), {x + unit * static_cast<float>(before), y, unit * chars, h}});
    before += (b - a) + 1;
  }
  return line;
}

// ---- resampling ------------------------------------------------------------

float catmull_rom(float x) {
  // The weight is 1 at the centre, 0 at distances 1 and 2, and slightly negative between those two
  // (-0.0625 at 1.5). Sums can therefore leave the range of a byte, which to_byte clamps.
  x = std::fabs(x);
  if (x < 1) return (1.5f * x - 2.5f) * x * x + 1;
  if (x < 2) return ((-0.5f * x + 2.5f) * x - 4) * x + 2;
  return 0;
}

float triangle(float x) {
  x = std::fabs(x);
  return x < 1 ? 1 - x : 0;
}

// For each output position along one axis: the first input index and the
// normalised weights of the inputs from there.
struct Taps {
  std::vector<uint32_t> first;
  std::vector<std::vector<float>> weights;
};

// Both lengths must be at least 1; resize_image turns empty pictures away before it calls this.
// Example for a shrink from 4 to 2 with the triangle: ratio and support are 2 and the first output
// is centred at 1, so it takes inputs 0 to 2 with weights 0.75, 0.75 and 0.25, which normalise to
// 3/7, 3/7 and 1/7.
Taps make_taps(uint32_t in, uint32_t out, ResizeFilter filter) {
  const float support_unit = filter == ResizeFilter::CatmullRom ? 2.0f : 1.0f;
  const float ratio = static_cast<float>(in) / static_cast<float>(out);
  const float widen = std::max(ratio, 1.0f); // a shrink averages over every input pixel
  const float support = support_unit * widen;
  Taps taps;
  taps.first.resize(out);
  taps.weights.resize(out);
  for (uint32_t o = 0; o < out; ++o) {
    const float centre = (static_cast<float>(o) + 0.5f) * ratio;
    auto left = static_cast<int64_t>(std::floor(centre - support));
    auto right = static_cast<int64_t>(std::ceil(centre + support));
    // Taps beyond the picture are dropped, and at least one input is kept for each output.
    left = std::clamp<int64_t>(left, 0, in - 1);
    right = std::clamp<int64_t>(right, left + 1, in);
    std::vector<float>& w = taps.weights[o];
    float sum = 0;
    for (int64_t i = left; i < right; ++i) {
      const float d = (static_cast<float>(i) + 0.5f - centre) / widen;
      const float k = filter == ResizeFilter::CatmullRom ? catmull_rom(d) : triangle(d);
      w.push_back(k);
      sum += k;
    }
    // Dividing by the sum makes up for the taps lost at the borders, which would otherwise come
    // out darker.
    if (sum != 0)
      for (float& k : w)
        k /= sum;
    taps.first[o] = static_cast<uint32_t>(left);
  }
  return taps;
}

uint8_t to_byte(float v) { return static_cast<uint8_t>(std::clamp(std::lround(v), 0L, 255L)); }

// ---- the engine ------------------------------------------------------------

std::filesystem::path tessdata_dir() {
  // Tesseract 5 reads TESSDATA_PREFIX as the tessdata folder itself.
  if (const char* prefix = std::getenv("TESSDATA_PREFIX"); prefix && *prefix) return prefix;
  return "/usr/share/tesseract-ocr/5/tessdata";
}

std::string tesseract_language(tavlio::Lang lang) {
  switch (lang) {
  case tavlio::Lang::En:
    return "eng";
  case tavlio::Lang::Ko:
    return "kor";
  case tavlio::Lang::Ja:
    return "jpn";
  case tavlio::Lang::ZhHans:
    return "chi_sim";
  case tavlio::Lang::ZhHant:
    return "chi_tra";
  case tavlio::Lang::De:
    return "deu";
  case tavlio::Lang::Es:
    return "spa";
  case tavlio::Lang::Fr:
    return "fra";
  case tavlio::Lang::It:
    return "ita";
  case tavlio::Lang::Pt:
    return "por";
  }
  return "eng";
}

// Hands the engine to `state` only as the last step, so a failure leaves no half-started engine
// behind.
base::Status start_engine(OcrEngineState& state, Lang language) {
  std::vector<std::string> languages = ocr_languages(language);
  if (languages.empty()) return base::fail(no_ocr_language_error());
  std::string joined;
  // The interface language leads: Korean with both data files present gives "kor+eng".
  for (const std::string& l : languages)
    joined += (joined.empty() ? "" : "+") + l;
  auto api = std::make_unique<tesseract::TessBaseAPI>();
  const std::string dir = tessdata_dir().string();
  {
    // Starting an engine writes the library's global settings (the debug
    // file among them): engines that start in parallel take turns, and the
    // global one is set once.
    static std::mutex starting;
    static bool quiet = false;
    std::lock_guard lock(starting);
    if (api->Init(dir.c_str(), joined.c_str(), tesseract::OEM_LSTM_ONLY) != 0) {
      api->End();
      return base::fail(no_ocr_language_error());
    }
    if (!quiet) api->SetVariable("debug_file", "/dev/null");
    quiet = true;
  }
  // The automatic layout: sparse-text mode misses light text on dark.
  api->SetPageSegMode(tesseract::PSM_AUTO);
  state.api = std::move(api);
  return {};
}

// The engine's parallel loops ask for fixed team sizes, which
// omp_set_num_threads does not limit, and OMP_THREAD_LIMIT is read once when
// the runtime loads, before main runs. The limit of active levels belongs to
// the calling thread's data environment: at 0 every parallel region started
// on this thread runs on it alone, while other OpenMP users of the process,
// on their own threads, keep their teams. The call goes to the runtime the
// engine links (GCC's libgomp, linked here by name).
void keep_engine_on_this_thread() { omp_set_max_active_levels(0); }

// Hands the caller's question to the engine, and remembers that it said stop.
struct CancelCheck {
  const OcrCancel* cancel = nullptr;
  bool stopped = false;
  static bool ask(void* self, int) {
    auto* check = static_cast<CancelCheck*>(self);
    // Once the caller has said stop, the answer stays stop and the caller is not asked again. The
    // engine gets this function only when `cancel` holds something to call.
    if (!check->stopped && (*check->cancel)()) check->stopped = true;
    return check->stopped;
  }
};

// Rust's Debug form of a duration: "812.3456ms", "1.5s", "950µs".
std::string duration_text(std::chrono::nanoseconds elapsed) {
  const int64_t ns = elapsed.count();
  auto form = [](int64_t value, int64_t unit, const char* suffix) {
    std::string text = std::to_string(value / unit);
    int64_t rest = value % unit;
    if (rest != 0) {
      // Adding the unit keeps the leading zeros of the fraction: 1'050'000 ns leaves a rest of
      // 50'000, which becomes "1050000", then "050000" and at last "05", for "1.05ms".
      std::string digits = std::to_string(rest + unit).substr(1);
      while (!digits.empty() && digits.back() == '0')
        digits.pop_back();
      text += "." + digits;
    }
    return text + suffix;
  };
  if (ns >= 1'000'000'000) return form(ns, 1'000'000'000, "s");
  if (ns >= 1'000'000) return form(ns, 1'000'000, "ms");
  if (ns >= 1'000) return form(ns, 1'000, "µs");
  return std::to_string(ns) + "ns";
}

} // namespace

std::vector<OcrLine> qa_ocr_lines(std::string_view value) {
  // One bad byte anywhere empties the whole value, so the result has no lines. After this check,
  // qa_line can cut at '=' and '|' without splitting a character, as both are ASCII.
  if (!code_points(value)) value = {};
  std::vector<OcrLine> lines;
  for (size_t start = 0;;) {
    size_t bar = value.find('|', start);
    std::string_view spec =
        value.substr(start, bar == std::string_view::npos ? value.size() - start : bar - start);
    if (auto line = qa_line(spec)) lines.push_back(std::move(*line));
    if (bar == std::string_view::npos) break;
    start = bar + 1;
  }
  return lines;
}

// The interface language, then English, each only when its data file is there. An empty result
// makes start_engine fail.
std::vector<std::string> ocr_languages(Lang interface_language) {
  std::vector<std::string> wanted{tesseract_language(interface_language)};
  if (wanted[0] != "eng") wanted.push_back("eng");
  std::vector<std::string> found;
  const std::filesystem::path dir = tessdata_dir();
  for (const std::string& lang : wanted) {
    // With the error code, a folder that cannot be looked into counts as a missing file instead of
    // throwing.
    std::error_code ec;
    if (std::filesystem::is_regular_file(dir / (lang + ".traineddata"), ec)) found.push_back(lang);
  }
  return found;
}

// Doubles small pictures, shrinks those with a side over `max_side`, and leaves the rest alone.
// 1920x1080 has 2'073'600 pixels and is doubled if `max_side` is at least 3840; 2560x1440 has
// 3'686'400, over the budget, and is not. The scale is output over input, which the caller needs
// to bring boxes back.
OcrInputSize plan_ocr_input(uint32_t width, uint32_t height, uint32_t max_side) {
  OcrInputSize size{width, height, 1.0f};
  const uint64_t w = width, h = height;
  if (2 * w <= max_side && 2 * h <= max_side && w * h <= enlarge_budget) {
    return OcrInputSize{width * 2, height * 2, 2.0f};
  }
  if (w > max_side || h > max_side) {
    const float f = static_cast<float>(max_side) / static_cast<float>(std::max(w, h));
    // The factor may round the short side of a very long picture down to nothing, so each side
    // keeps at least one pixel.
    size.width = std::max<uint32_t>(1, static_cast<uint32_t>(static_cast<float>(w) * f));
    size.height = std::max<uint32_t>(1, static_cast<uint32_t>(static_cast<float>(h) * f));
    size.scale = f;
  }
  return size;
}

// Resamples in two passes, first across and then down, with weights worked out once per column and
// once per row. If either picture has no area, the result is all zeros in the size asked for.
brennik_core::Image resize_image(const brennik_core::Image& picture, uint32_t width, uint32_t height,
                                 ResizeFilter filter) {
  brennik_core::Image out{width, height, {}};
  if (width == 0 || height == 0 || picture.width == 0 || picture.height == 0) {
    out.rgba.assign(size_t(width) * height * 4, 0);
    return out;
  }
  const Taps across = make_taps(picture.width, width, filter);
  const Taps down = make_taps(picture.height, height, filter);
  // Each block of output rows resamples across only the input rows it needs,
  // into floats of its own, then down: a few rows at a time instead of the
  // whole widened picture (66 MB for 1080p doubled).
  out.rgba.resize(size_t(width) * height * 4);
  const size_t row_floats = size_t(width) * 4;
  base::parallel_for_blocks(height, 64, [&](size_t first, size_t end, unsigned) {
    // The first input row never decreases from one output row to the next, so the block's first
    // row gives the top. When doubling, output rows 0 to 63 need only input rows 0 to 33.
    size_t top = down.first[first], bottom = top;
    for (size_t y = first; y < end; ++y)
      bottom = std::max(bottom, down.first[y] + down.weights[y].size());
    // The values between the passes stay floats, so rounding and clamping happen once, at the end.
    std::vector<float> middle((bottom - top) * row_floats);
    for (size_t in_y = top; in_y < bottom; ++in_y) {
      const uint8_t* row = picture.rgba.data() + in_y * picture.width * 4;
      float* dst = middle.data() + (in_y - top) * row_floats;
      for (uint32_t x = 0; x < width; ++x) {
        float acc[4] = {0, 0, 0, 0};
        const std::vector<float>& w = across.weights[x];
        const uint8_t* src = row + size_t(across.first[x]) * 4;
        for (size_t k = 0; k < w.size(); ++k)
          for (int c = 0; c < 4; ++c)
            acc[c] += w[k] * src[k * 4 + c];
        for (int c = 0; c < 4; ++c)
          dst[x * 4 + c] = acc[c];
      }
    }
    for (size_t y = first; y < end; ++y) {
      const std::vector<float>& w = down.weights[y];
      const size_t from = down.first[y] - top;
      // A block writes its own output rows and no others, so the blocks need no lock.
      uint8_t* dst = out.rgba.data() + y * row_floats;
      for (size_t i = 0; i < row_floats; ++i) {
        float acc = 0;
        for (size_t k = 0; k < w.size(); ++k)
          acc += w[k] * middle[(from + k) * row_floats + i];
        dst[i] = to_byte(acc);
      }
    }
  });
  return out;
}

base::Result<std::vector<OcrLine>> run_ocr_worker(OcrEngine& engine, brennik_core::Image picture,
                                                  const OcrCancel& cancel) {
  // This has to run on the thread that calls Recognize, as the limit holds for the calling thread.
  if (engine.threads == OcrThreads::One) keep_engine_on_this_thread();
  // Asked before the engine starts, so a call that is already cancelled does not load the language
  // data.
  if (cancel && cancel()) return base::fail(ocr_cancelled_error());
  if (!engine.state) engine.state = std::make_unique<OcrEngineState>();
  if (!engine.state->api) TRY_STATUS(start_engine(*engine.state, engine.language));
  tesseract::TessBaseAPI& api = *engine.state->api;

  const OcrInputSize size = plan_ocr_input(picture.width, picture.height);
  brennik_core::Image input;
  // The comparison is exact on purpose: plan_ocr_input sets 2.0f as a literal when it doubles, and
  // its other scales are at most 1.
  if (size.scale == 2.0f)
    input = resize_image(picture, size.width, size.height, ResizeFilter::CatmullRom);
  else if (size.width != picture.width || size.height != picture.height)
    input = resize_image(picture, size.width, size.height, ResizeFilter::Triangle);
  else
    input = std::move(picture);
  if (input.width == 0 || input.height == 0) return std::vector<OcrLine>{};
  // Opaque, as the engine reads colour only; transparent pixels keep their colour.
  for (size_t i = 3; i < input.rgba.size(); i += 4)
    input.rgba[i] = 255;

  api.SetImage(input.rgba.data(), static_cast<int>(input.width), static_cast<int>(input.height), 4,
               static_cast<int>(input.width * 4));
  // Screen text is about 96 dpi before enlarging.
  api.SetSourceResolution(static_cast<int>(std::lround(96 * size.scale)));
  tesseract::ETEXT_DESC monitor;
  // The monitor keeps a pointer to this, so it must outlive the Recognize call.
  CancelCheck check{&cancel};
  if (cancel) {
    monitor.cancel = &CancelCheck::ask;
    monitor.cancel_this = &check;
  }
  const int recognised = api.Recognize(&monitor);
  // Looked at before the engine's return code, so a stop asked for by the caller is reported as
  // cancelled whatever that code says.
  if (check.stopped) {
    // Clear drops the picture and its results but keeps the loaded languages, so the engine is
    // ready for the next call.
    api.Clear();
    return base::fail(ocr_cancelled_error());
  }
  if (recognised != 0) {
    api.Clear();
    return base::fail("text recognition failed");
  }

  std::vector<OcrLine> lines;
  std::unique_ptr<tesseract::ResultIterator> it(api.GetIterator());
  if (it && !it->Empty(tesseract::RIL_WORD)) {
    OcrLine line;
    do {
      // A new text line closes the one before it. This comes before the word is checked, so a line
      // whose first word is skipped below still ends the previous line.
      if (it->IsAtBeginningOf(tesseract::RIL_TEXTLINE) && !line.words.empty()) {
        lines.push_back(std::move(line));
        line = {};
      }
      std::unique_ptr<char[]> text(it->GetUTF8Text(tesseract::RIL_WORD));
      int left = 0, top = 0, right = 0, bottom = 0;
      // In a do-while loop, continue goes to the condition, so the iterator still moves on to the
      // next word.
      if (!text || text[0] == 0 || !it->BoundingBox(tesseract::RIL_WORD, &left, &top, &right, &bottom))
        continue;
      // Back to the caller's pixels: a word from 200 to 260 in a doubled picture starts at 100 and
      // is 30 wide.
      line.words.push_back(OcrWord{
          text.get(),
          {static_cast<float>(left) / size.scale, static_cast<float>(top) / size.scale,
           static_cast<float>(right - left) / size.scale, static_cast<float>(bottom - top) / size.scale}});
    } while (it->Next(tesseract::RIL_WORD));
    if (!line.words.empty()) lines.push_back(std::move(line));
  }
  // The iterator points into the engine's results, so it goes before Clear frees them.
  it.reset();
  api.Clear();
  return lines;
}

base::Result<std::vector<OcrLine>> recognize_text(OcrEngine& engine, brennik_core::Image picture,
                                                  const OcrCancel& cancel) {
  // Being set is enough, even to an empty value: neither the engine nor `cancel` is then used.
  if (const char* hook = std::getenv("SORVEL_QA_OCR")) return qa_ocr_lines(hook);

  const auto started = std::chrono::steady_clock::now();
  // The task borrows the arguments by reference, which holds because join below waits for it
  // before this function returns.
  auto task = base::start_task("ocr", "text recognition", [&engine, &cancel, &picture]() {
    return run_ocr_worker(engine, std::move(picture), cancel);
  });
  auto result = task.join();
  if (task.panicked()) {
    // Whatever the engine was doing is suspect: the next call starts a new one.
    engine.state.reset();
    return base::fail(ocr_crash_error());
  }
  // Also logged when the result is an error or a cancellation; the time includes starting the
  // engine if this call had to.
  base::logger("tavlio::ocr")->info("ocr: {}", duration_text(std::chrono::steady_clock::now() - started));
  return result;
}

} // namespace tavlio::analysis
