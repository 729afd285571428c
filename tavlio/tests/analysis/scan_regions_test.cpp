// Reading only what changed against reading every changed sample whole: on
// small screens drawn in a code font that a stand-in recogniser reads back
// exactly, both ways must hide the same areas for the same spans.
#include "analysis/sensitive_scan.h"

#include "i18n/i18n.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <gtest/gtest.h>
#include <stdexcept>
#include <thread>
#include <tuple>

namespace tavlio::analysis {
namespace {

using tavlio::analysis::OcrLine;
using tavlio::analysis::OcrWord;

// Each character is a cell of 10 x 14 pixels: a marker stroke in column 1
// over rows 1 to 12, then its seven bits as strokes in columns 3 to 9 over
// rows 3 to 10. A space is a blank cell.
constexpr uint32_t kCellW = 10, kCellH = 14, kLineStep = 18;
constexpr uint8_t kPaper = 235, kInk = 20;

struct Text {
  int x, y;
  std::string text;
};
struct Window {
  int x0, y0, x1, y1;
  uint8_t grey;
};
struct Scene {
  std::vector<Window> windows;
  std::vector<Text> texts;
};

std::vector<uint8_t> draw(const Scene& scene, uint32_t w, uint32_t h) {
  std::vector<uint8_t> bgra(size_t(w) * h * 4, 255);
  auto put = [&](int x, int y, uint8_t grey) {
    if (x < 0 || y < 0 || x >= int(w) || y >= int(h)) return;
    uint8_t* p = &bgra[(size_t(y) * w + size_t(x)) * 4];
    p[0] = p[1] = p[2] = grey;
  };
  for (uint32_t y = 0; y < h; ++y)
    for (uint32_t x = 0; x < w; ++x)
      put(int(x), int(y), 200);
  for (const Window& win : scene.windows)
    for (int y = win.y0; y < win.y1; ++y)
      for (int x = win.x0; x < win.x1; ++x)
        put(x, y, (x == win.x0 || y == win.y0 || x == win.x1 - 1 || y == win.y1 - 1) ? 90 : win.grey);
  for (const Text& t : scene.texts)
    for (size_t i = 0; i < t.text.size(); ++i) {
      const unsigned char c = static_cast<unsigned char>(t.text[i]);
      if (c == ' ') continue;
      const int cx = t.x + int(i * kCellW);
      for (int y = 1; y <= 12; ++y)
        put(cx + 1, t.y + y, kInk);
      for (int bit = 0; bit < 7; ++bit)
        if (c >> bit & 1)
          for (int y = 3; y <= 10; ++y)
            put(cx + 3 + bit, t.y + y, kInk);
    }
  return bgra;
}

// Reads the cells back from an RGBA picture: words at single blank cells,
// lines at wider gaps.
std::vector<OcrLine> read_cells(const brennik_core::Image& picture) {
  const uint32_t w = picture.width, h = picture.height;
  auto ink = [&](uint32_t x, uint32_t y) { return picture.rgba[(size_t(y) * w + x) * 4 + 1] < 60; };
  std::vector<OcrLine> lines;
  for (uint32_t y = 0; y + 12 <= h; ++y) {
    // A marker starts at this row: ink here, none just above, 12 rows tall.
    std::vector<uint32_t> markers;
    for (uint32_t x = 1; x + 9 < w; ++x) {
      bool marker = (y == 0 || !ink(x, y - 1)) && !ink(x - 1, y + 1) && !ink(x + 1, y + 1);
      for (uint32_t k = 0; marker && k < 12; ++k)
        marker = ink(x, y + k);
      if (marker) markers.push_back(x);
    }
    if (markers.empty()) continue;
    OcrLine line;
    std::string word;
    uint32_t word_x = 0, last = 0;
    auto end_word = [&] {
      if (word.empty()) return;
      const uint32_t cells = uint32_t(word.size());
      line.words.push_back(
          OcrWord{word, {float(word_x), float(y - 1), float(cells * kCellW), float(kCellH)}});
      word.clear();
    };
    auto end_line = [&] {
      end_word();
      if (!line.words.empty()) lines.push_back(std::move(line));
      line = {};
    };
    for (uint32_t x : markers) {
      if (!word.empty() && x - last > 2 * kCellW)
        end_line();
      else if (!word.empty() && x - last > kCellW)
        end_word();
      if (word.empty()) word_x = x - 1;
      int c = 0;
      for (int bit = 0; bit < 7; ++bit)
        if (ink(x + 2 + uint32_t(bit), y + 5)) c |= 1 << bit;
      word.push_back(char(c));
      last = x;
    }
    end_line();
  }
  return lines;
}

struct Scanned {
  std::vector<Redaction> hidden;
  ScanStats stats;
};

// With `out_of_order`, some pieces take longer than those sent after them,
// so the readers hand them back in another order than they were sent.
Scanned scan(const std::function<Scene(int64_t t)>& scene, int64_t duration, ScanReading reading,
             bool out_of_order = false) {
  const uint32_t w = 480, h = 270;
  ScanPictures pictures{w, h, duration, [&](int64_t t) -> base::Result<std::optional<std::vector<uint8_t>>> {
                          return std::optional<std::vector<uint8_t>>{draw(scene(t), w, h)};
                        }};
  std::atomic<int> calls = 0;
  Recognizer recognize = [&](const brennik_core::Image& picture,
                             const tavlio::analysis::OcrCancel&) -> base::Result<std::vector<OcrLine>> {
    if (out_of_order && calls++ % 3 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(15));
    return read_cells(picture);
  };
  Scanned out;
  JobProgress progress;
  JobOutcome outcome = scan_pictures(pictures, progress, recognize, ScanOptions{reading, &out.stats});
  EXPECT_TRUE(std::holds_alternative<job_outcome::Hidden>(outcome));
  if (auto* hidden = std::get_if<job_outcome::Hidden>(&outcome)) out.hidden = hidden->redactions;
  std::sort(out.hidden.begin(), out.hidden.end(), [](const Redaction& a, const Redaction& b) {
    return std::tie(a.span.start, a.span.end, a.rect, a.found) <
           std::tie(b.span.start, b.span.end, b.rect, b.found);
  });
  return out;
}

std::vector<Text> filler(int x, int y, int lines, const std::string& tag) {
  std::vector<Text> texts;
  for (int i = 0; i < lines; ++i)
    texts.push_back({x, y + i * int(kLineStep), tag + " line " + std::to_string(i)});
  return texts;
}

TEST(ScanRegions, ReadingWhatChangedHidesWhatReadingWholePicturesHides) {
  set_current_language(Lang::En);
  const std::string key = "api_key = Zr8sLq0cV1nT";
  struct Case {
    const char* name;
    int64_t duration;
    std::function<Scene(int64_t t)> scene;
    bool fewer_pixels; // reading what changed reads less
    int moves;         // moves words instead of reading them (1), or not (0); -1: either
  };
  const std::vector<Case> cases = {
      {"text added below text", 4'000'000,
       [](int64_t t) {
         Scene s{{{10, 10, 300, 250, 245}}, filler(20, 20, 5, "a")};
         if (t >= 1'500'000) s.texts.push_back({20, 20 + 5 * int(kLineStep), "password: hunter22"});
         if (t >= 2'500'000) s.texts.push_back({20, 20 + 6 * int(kLineStep), "mail ann@example.org now"});
         return s;
       },
       true, 0},
      {"a terminal scrolled by a few lines, a card in it, the other window still", 6'000'000,
       [](int64_t t) {
         Scene s{{{10, 10, 300, 200, 245}, {320, 10, 470, 120, 240}}, filler(330, 20, 3, "b")};
         std::vector<std::string> log;
         for (int i = 0; i < 30; ++i)
           log.push_back(i == 12 ? "Card 4111 1111 1111 1111" : "log " + std::to_string(i) + " all fine");
         const int first = int(t / 500'000) < 2 ? 0 : std::min(18, 2 * (int(t / 500'000) - 1));
         for (int i = 0; i < 9 && first + i < 30; ++i)
           s.texts.push_back({20, 20 + i * int(kLineStep), log[size_t(first + i)]});
         return s;
       },
       true, 1},
      {"a window moved with its key, another stays", 4'000'000,
       [&](int64_t t) {
         const int dx = t >= 2'000'000 ? 100 : 0, dy = t >= 2'000'000 ? 40 : 0;
         Scene s{{{10, 10, 200, 80, 245}, {10 + dx, 120 + dy, 250 + dx, 190 + dy, 250}},
                 filler(20, 20, 3, "c")};
         s.texts.push_back({20 + dx, 130 + dy, key});
         s.texts.push_back({20 + dx, 130 + dy + int(kLineStep), "nothing else"});
         return s;
       },
       false, -1},
      {"a secret retyped in place and typed letter by letter", 6'000'000,
       [&](int64_t t) {
         Scene s{{{10, 10, 470, 250, 245}}, filler(20, 20, 6, "d")};
         std::string shown = key;
         if (t >= 2'000'000) shown[12] = 'Q';
         if (t >= 3'000'000) shown = "api_key = Kq4mP2xW9cV7";
         s.texts.push_back({20, 150, shown});
         const std::string typed = "token: Pz7Lq2Wv9Rk3";
         s.texts.push_back({20, 200, typed.substr(0, size_t(std::min<int64_t>(typed.size(), t / 250'000)))});
         return s;
       },
       true, 0},
      {"the whole screen changed", 4'000'000,
       [](int64_t t) {
         if (t < 2'000'000) return Scene{{{10, 10, 470, 260, 245}}, filler(20, 20, 10, "e")};
         Scene s{{{0, 0, 480, 270, 150}}, {}};
         s.texts.push_back({40, 60, "ssh root@10.0.0.12 -p 2222"});
         s.texts.push_back({40, 100, "Card 4111 1111 1111 1111"});
         return s;
       },
       false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const Scanned whole = scan(c.scene, c.duration, ScanReading::WholePictures);
    const Scanned regions = scan(c.scene, c.duration, ScanReading::ChangedRegions);
    EXPECT_FALSE(whole.hidden.empty());
    ASSERT_EQ(regions.hidden.size(), whole.hidden.size());
    for (size_t i = 0; i < whole.hidden.size(); ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(regions.hidden[i].span, whole.hidden[i].span);
      EXPECT_EQ(regions.hidden[i].rect, whole.hidden[i].rect);
      EXPECT_EQ(regions.hidden[i].found, whole.hidden[i].found);
    }
    // Samples are followed in order, whatever order their pieces come back in.
    const Scanned shuffled = scan(c.scene, c.duration, ScanReading::ChangedRegions, true);
    EXPECT_EQ(shuffled.hidden, regions.hidden);
    if (c.fewer_pixels) {
      EXPECT_LT(regions.stats.pixels * 2, whole.stats.pixels);
    }
    if (c.moves >= 0) {
      EXPECT_EQ(regions.stats.moved > 0, c.moves == 1);
    }
  }
}

// A read that fails while others are under way ends the scan with its own
// text, whichever piece it is; so does a decoding that fails.
TEST(ScanRegions, AFailedReadAmongOthersEndsTheScanWithItsText) {
  set_current_language(Lang::En);
  const uint32_t w = 480, h = 270;
  auto scene = [](int64_t t) {
    Scene s{{{10, 10, 470, 260, 245}}, filler(20, 20, 12, "f")};
    s.texts.push_back({20, 240, "tick " + std::to_string(t / 500'000)});
    return s;
  };
  // The scan's failure with reads number `failing` failing (-1: none) and
  // the decoding breaking off at `breaks_at` (-1: never).
  auto failure_of = [&](int failing, int64_t breaks_at) {
    ScanPictures pictures{w, h, 8'000'000,
                          [&](int64_t t) -> base::Result<std::optional<std::vector<uint8_t>>> {
                            if (breaks_at >= 0 && t >= breaks_at) throw std::runtime_error("corrupt picture");
                            return std::optional<std::vector<uint8_t>>{draw(scene(t), w, h)};
                          }};
    std::atomic<int> calls = 0;
    Recognizer recognize = [&](const brennik_core::Image& picture,
                               const tavlio::analysis::OcrCancel&) -> base::Result<std::vector<OcrLine>> {
      if (calls++ == failing) return base::fail(tavlio::analysis::ocr_crash_error());
      return read_cells(picture);
    };
    JobProgress progress;
    const JobOutcome outcome = scan_pictures(pictures, progress, recognize);
    const auto* failed = std::get_if<job_outcome::Failed>(&outcome);
    return failed ? failed->detail : std::string("(no failure)");
  };
  EXPECT_EQ(failure_of(-1, -1), "(no failure)");
  for (int failing : {0, 1, 5, 12}) {
    SCOPED_TRACE(failing);
    EXPECT_EQ(failure_of(failing, -1), "text recognition crashed");
  }
  // Nor does a decoding that breaks off pass for the video's end.
  EXPECT_EQ(failure_of(-1, 2'000'000), "decoding thread panicked");
}

// A tall block of text is shared among the readers in bands cut between
// lines: no line is cut, and every line is read once.
TEST(ScanRegions, TallTextIsReadInBandsCutBetweenLines) {
  const uint32_t w = 480, h = 270;
  struct Case {
    const char* name;
    Scene before, after; // the first sample, and the next (none: the first alone)
    size_t min_reads;
  };
  auto page = [](const std::string& tag, int step) {
    Scene s{{{10, 4, 470, 266, 245}}, {}};
    for (int i = 0; 8 + i * step + int(kCellH) < 266; ++i)
      s.texts.push_back({20, 8 + i * step, tag + " line " + std::to_string(i) + " of the page"});
    return s;
  };
  const std::vector<Case> cases = {
      {"the first sample, whole", page("a", int(kLineStep)), {}, 2},
      {"lines set tight, one blank row apart", page("b", int(kCellH) + 1), {}, 2},
      {"a page of text replaced", page("c", int(kLineStep)), page("d", int(kLineStep)), 2},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ChangeFinder finder;
    const Scene* scene = &c.before;
    std::vector<uint8_t> bgra = draw(c.before, w, h);
    ScreenChange change = finder.next(bgra, w, h, sketch_picture(bgra, w, h));
    EXPECT_TRUE(change.whole);
    if (!c.after.texts.empty()) {
      scene = &c.after;
      bgra = draw(c.after, w, h);
      change = finder.next(bgra, w, h, sketch_picture(bgra, w, h));
      EXPECT_FALSE(change.whole);
    }
    EXPECT_GE(change.reads.size(), c.min_reads);
    for (const PixelBox& b : change.reads)
      EXPECT_LE(b.y1 - b.y0, 2 * 120u) << b.y0;
    // Each line's ink rows in exactly one read, none of them cut.
    for (const Text& t : scene->texts) {
      SCOPED_TRACE(t.text);
      const uint32_t top = uint32_t(t.y) + 1, bottom = uint32_t(t.y) + 13;
      int whole_in = 0;
      for (const PixelBox& b : change.reads) {
        const bool across = b.x0 <= uint32_t(t.x) && b.x1 >= uint32_t(t.x) + uint32_t(t.text.size()) * kCellW;
        const bool overlaps = b.y0 < bottom && top < b.y1;
        if (!across || !overlaps) continue;
        EXPECT_TRUE(b.y0 <= top && bottom <= b.y1) << "cut at " << b.y0 << ".." << b.y1;
        ++whole_in;
      }
      EXPECT_EQ(whole_in, 1);
    }
  }
}

} // namespace
} // namespace tavlio::analysis
