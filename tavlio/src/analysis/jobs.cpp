#include "analysis/jobs.h"

#include "analysis/filler.h"
#include "fileio.h"
#include "i18n/i18n.h"
#include "log.h"
#include "media/denoise.h"
#include "media/frames.h"
#include "media/mix.h"
#include "model/captions.h"
#include "model/faces.h"
#include "platform/desktop/process.h"
#include "platform/media/face.h"
#include "text.h" // brennik_core
#include "utf8.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fcntl.h>
#include <limits>
#include <unistd.h>

namespace tavlio::gui {

namespace fs = std::filesystem;

namespace {

bool starts_with(std::string_view text, std::string_view prefix) {
  return text.size() >= prefix.size() && text.substr(0, prefix.size()) == prefix;
}

// The UTF-8 text with every byte that is not part of a valid sequence
// replaced by U+FFFD.
std::string lossy_utf8(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (size_t i = 0; i < bytes.size();) {
    const auto c = static_cast<unsigned char>(bytes[i]);
    size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : (c & 0xF8) == 0xF0 ? 4 : 0;
    bool ok = n != 0 && i + n <= bytes.size();
    char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
    for (size_t k = 1; ok && k < n; ++k) {
      const auto d = static_cast<unsigned char>(bytes[i + k]);
      if ((d & 0xC0) != 0x80) ok = false;
      cp = cp << 6 | (d & 0x3F);
    }
    // Overlong forms, surrogates and values past U+10FFFF are not UTF-8.
    if (ok && ((n == 2 && cp < 0x80) || (n == 3 && cp < 0x800) || (n == 4 && cp < 0x10000) ||
               (cp >= 0xD800 && cp <= 0xDFFF) || cp > 0x10FFFF))
      ok = false;
    if (!ok) {
      base::append_utf8(out, 0xFFFD);
      ++i;
      continue;
    }
    out.append(bytes.substr(i, n));
    i += n;
  }
  return out;
}

// Unicode White_Space.
bool is_space(char32_t c) {
  return (c >= 9 && c <= 13) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

// Decodes one code point of valid UTF-8 at `i`, moving past it.
char32_t next_code_point(std::string_view s, size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
  n = std::min(n, s.size() - i);
  char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < n; ++k)
    cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += n;
  return cp;
}

std::string_view trim_spaces(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t next = begin;
    if (!is_space(next_code_point(s, next))) break;
    begin = next;
  }
  size_t end = begin, kept = begin;
  while (end < s.size()) {
    const bool space = is_space(next_code_point(s, end));
    if (!space) kept = end;
  }
  return s.substr(begin, kept - begin);
}

// A float in the usual decimal syntax (sign, digits, point, exponent, inf,
// NaN), the whole text; the C library's strtof would follow the locale.
std::optional<float> parse_float(std::string_view s) {
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  float value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return value;
}

// Counts the characters of UTF-8 text (bytes that start a character).
size_t characters(std::string_view s) {
  return size_t(std::count_if(s.begin(), s.end(),
                              [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

} // namespace

// ---- Captions ------------------------------------------------------------------

std::optional<fs::path> speech_worker_path() {
  std::error_code ec;
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec || self.empty()) return std::nullopt;
  return self.parent_path() / "tavlio-stt";
}

void WorkerLines::feed(std::string_view bytes, JobProgress& progress) {
  for (char c : bytes) {
    if (c != '\n') {
      pending.push_back(c);
      continue;
    }
    if (!pending.empty() && pending.back() == '\r') pending.pop_back();
    take(progress);
  }
}

void WorkerLines::finish(JobProgress& progress) {
  if (!pending.empty()) take(progress);
}

void WorkerLines::take(JobProgress& progress) {
  std::string line = lossy_utf8(pending);
  pending.clear();
  if (line.size() >= 9 && starts_with(line, "progress ")) {
    if (auto value = parse_float(trim_spaces(std::string_view(line).substr(9)))) {
      progress.store(*value);
      return;
    }
  }
  last_line = std::move(line);
}

std::optional<fs::path> captions_input(const Recording& recording, bool denoise) {
  for (const AudioTrack& track : recording.meta.audio) {
    if (!starts_with(track.file, "mic")) continue;
    std::error_code ec;
    const fs::path clean = clean_path(recording.dir, track.file);
    if (denoise && fs::exists(clean, ec)) return clean;
    return recording.dir / track.file;
  }
  return std::nullopt;
}

namespace {

constexpr const char* cancelled_text = "stopped: the program is ending";

// The worker in a process group of its own: standard input and output on
// /dev/null, standard error read to its end as it comes (its lines feed
// `lines`, and a worker that goes on writing after a bad line never blocks
// on a full pipe), then waited for. The exit status; a death by signal N
// gives 128 + N. A cancelled `control` stops the worker's whole group.
base::Result<int> run_worker(const std::vector<std::string>& argv, WorkerLines& lines, JobProgress& progress,
                             const base::TaskControl* control) {
  platform::ProcessOptions options;
  options.output = platform::ChildOutput::Discard;
  auto child = platform::Child::start(argv, options, platform::ChildGroup::Own);
  if (!child) return base::fail(std::move(child.error()));
  std::function<bool()> cancelled;
  if (control) cancelled = [control] { return control->cancelled(); };
  const platform::ProcessResult result =
      child->finish(cancelled, [&](std::string_view bytes) { lines.feed(bytes, progress); });
  if (control && control->cancelled()) return base::fail(cancelled_text);
  lines.finish(progress);
  return result.status;
}

} // namespace

JobOutcome run_captions_job(const Recording& recording, bool denoise, JobProgress& progress,
                            const std::optional<fs::path>& worker, const base::TaskControl* control) {
  std::error_code ec;
  if (!worker || !fs::exists(*worker, ec))
    return job_outcome::Failed{"Captions need the speech module, which is not installed."};
  const std::optional<fs::path> wav = captions_input(recording, denoise);
  if (!wav) return job_outcome::Failed{"This recording has no microphone sound."};
  const fs::path captions = recording.dir / captions_file_name;
  // The worker follows a link at its output on purpose; here it writes into
  // a folder of our own, and what it wrote replaces "captions.json" through
  // a temporary beside it, so a link planted at that name is replaced, never
  // written through, and a file that does not read leaves the former one.
  std::string private_name = (recording.dir / ".captions.XXXXXX").string();
  if (::mkdtemp(private_name.data()) == nullptr)
    return job_outcome::Failed{base::os_error(errno) + ": " + recording.dir.string()};
  const fs::path private_folder = private_name;
  struct RemoveFolder {
    fs::path path;
    ~RemoveFolder() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } remove_private{private_folder};
  const fs::path written = private_folder / captions_file_name;
  WorkerLines lines;
  auto status = run_worker({worker->string(), wav->string(), "--out", written.string(), "--lang", "auto"},
                           lines, progress, control);
  if (!status) return job_outcome::Failed{status.error().line()};
  if (*status != 0) {
    if (lines.last_line.empty()) return job_outcome::Failed{"Captions could not be made."};
    // The worker's model download: its address and what went wrong follow.
    if (starts_with(lines.last_line, "download ")) {
      // The worker's own words for the log; the user reads what they mean.
      base::logger("tavlio::gui::jobs")->warn("speech worker: {}", lines.last_line);
      std::string_view why = std::string_view(lines.last_line).substr(std::string_view("download ").size());
      if (starts_with(why, "of ")) why.remove_prefix(3); // "download of … stopped early"
      // The worker ends the line with the folder its model files go into;
      // both sentences are kept in English and said in the language when shown.
      constexpr std::string_view kFolderHint =
          " · without a connection, copy config.json, tokenizer.json and model.safetensors into ";
      const size_t hint = why.rfind(kFolderHint);
      std::string text = "The speech model is downloaded once, on first use, and could not be fetched: " +
                         std::string(why.substr(0, hint));
      if (hint != std::string_view::npos)
        text += " · To use model files you already have, copy config.json, tokenizer.json and "
                "model.safetensors into " +
                std::string(why.substr(hint + kFolderHint.size()));
      return job_outcome::Failed{std::move(text), true};
    }
    return job_outcome::Failed{lines.last_line};
  }
  auto bytes = base::read_regular_file(written);
  if (!bytes) return job_outcome::Failed{bytes.error().context(captions_file_name).line()};
  auto read = parse_captions(*bytes);
  if (!read) return job_outcome::Failed{read.error().line()};
  if (auto replaced = base::replace_by_rename(captions, *bytes); !replaced)
    return job_outcome::Failed{replaced.error().context(captions.string()).line()};
  for (Caption& caption : *read)
    for (Word& word : caption.words)
      word.filler = is_filler_word(word.text);
  return job_outcome::Captions{std::move(*read)};
}

// ---- Face ----------------------------------------------------------------------

JobOutcome run_face_job(const Recording& recording, JobProgress& progress, const fs::path& cascade,
                        const base::TaskControl* control) {
  auto sources = open_video_sources(recording);
  if (!sources) return job_outcome::Failed{sources.error().line()};
  if (!sources->camera)
    return job_outcome::Failed{"This recording has no camera video. Turn the camera on before recording."};
  FrameSource camera = std::move(*sources->camera);
  sources->screen = FrameSource{}; // only the camera is read
  auto detector = cascade.empty() ? open_face_detector() : open_face_detector(cascade);
  if (!detector) return job_outcome::Failed{detector.error().line()};

  const int64_t duration = recording.meta.duration_us;
  FaceFile file;
  file.width = camera.width;
  file.height = camera.height;
  for (int64_t t = 0; t < duration; t += kFaceSampleStep) {
    if (control && control->cancelled()) return job_outcome::Failed{cancelled_text};
    progress.store(float(t) / float(duration));
    auto at = camera.frame_at(t);
    if (!at) return job_outcome::Failed{at.error().line()};
    if (!at->frame) break;
    const uint32_t w = camera.width, h = camera.height;
    if (w == 0 || h == 0 || at->frame->bytes.size() < size_t(w) * h * 4) continue;
    auto faces = detect_faces(*detector, at->frame->bytes.data(), w, h);
    if (!faces) return job_outcome::Failed{faces.error().line()};
    // The model's boxes are whole pixels, as the detector finds them.
    std::vector<FaceBox> boxes;
    for (const DetectedFace& f : *faces)
      boxes.push_back(FaceBox{int32_t(f.x), int32_t(f.y), int32_t(f.width), int32_t(f.height)});
    if (auto sample = face_sample(t, w, h, boxes)) file.faces.push_back(*sample);
  }
  // Another program may read the file at any moment: never half of it.
  auto written = base::replace_by_rename(recording.dir / "faces.json", serialize_faces(file));
  if (!written) return job_outcome::Failed{written.error().line()};
  const uint64_t count = file.faces.size();
  // Handed back as written, so the editor never reads the file again.
  return job_outcome::Faces{count, std::move(file)};
}

// ---- Sensitive text ------------------------------------------------------------

Redaction redaction_from_hit(tavlio::analysis::SensitiveKind kind, const ScanBox& box, int64_t first,
                             int64_t last, int64_t duration) {
  const int64_t start = std::max<int64_t>(first - kScanMargin, 0);
  const int64_t end = std::min(last + kScanMargin, duration);
  Redaction r;
  r.span = Span{std::min(start, end), std::max(start, end)};
  r.rect = Rect{box.x0, box.y0, box.x1, box.y1};
  r.kind = RedactionKind::Mosaic;
  // The kind's English name: the interface says it in its language.
  r.found = std::string(tavlio::analysis::sensitive_kind_label(kind));
  return r;
}

LineText line_text(const tavlio::analysis::OcrLine& line) {
  LineText out;
  for (const tavlio::analysis::OcrWord& word : line.words) {
    if (!out.words.empty()) out.text.push_back(' ');
    const size_t start = out.text.size();
    out.text += word.text;
    out.words.emplace_back(start, out.text.size());
  }
  return out;
}

std::optional<ScanBox> span_box(const tavlio::analysis::OcrLine& line, const LineText& text, size_t s,
                                size_t e) {
  std::optional<ScanBox> box;
  for (size_t i = 0; i < line.words.size() && i < text.words.size(); ++i) {
    const auto [ws, we] = text.words[i];
    if (!(ws < e && s < we)) continue;
    const tavlio::analysis::OcrWord& word = line.words[i];
    const std::string_view bytes = word.text;
    const float n = float(std::max<size_t>(characters(bytes), 1));
    const size_t before = std::min(s > ws ? s - ws : 0, bytes.size());
    const size_t upto = std::min(e - ws, bytes.size());
    const float b = float(characters(bytes.substr(0, before)));
    const float c = float(characters(bytes.substr(0, upto)));
    const float left = word.rect.x + word.rect.w * b / n;
    const float right = left + word.rect.w * (c - b) / n;
    const float top = word.rect.y, bottom = word.rect.y + word.rect.h;
    if (!box) {
      box = ScanBox{left, top, right, bottom};
    } else {
      box->x0 = std::min(box->x0, left);
      box->y0 = std::min(box->y0, top);
      box->x1 = std::max(box->x1, right);
      box->y1 = std::max(box->y1, bottom);
    }
  }
  if (!box) return std::nullopt;
  const float pad = std::max(0.18f * (box->y1 - box->y0), 2.0f);
  return ScanBox{box->x0 - pad, box->y0 - pad, box->x1 + pad, box->y1 + pad};
}

namespace {

std::string without_spaces(std::string_view text) {
  std::string out;
  for (char c : text)
    if (c != ' ') out.push_back(c);
  return out;
}

} // namespace

std::vector<ScanHit> picture_hits(const std::vector<tavlio::analysis::OcrLine>& lines) {
  std::vector<ScanHit> hits;
  for (const tavlio::analysis::OcrLine& line : lines) {
    const LineText text = line_text(line);
    for (const tavlio::analysis::SensitiveSpan& span : tavlio::analysis::find_sensitive_spans(text.text))
      if (auto box = span_box(line, text, span.start, span.end))
        hits.push_back(
            ScanHit{span.kind, *box,
                    without_spaces(std::string_view(text.text).substr(span.start, span.end - span.start))});
  }
  return hits;
}

namespace {

float area(const ScanBox& b) { return (b.x1 - b.x0) * (b.y1 - b.y0); }

float intersection(const ScanBox& a, const ScanBox& b) {
  return std::max(0.0f, std::min(a.x1, b.x1) - std::max(a.x0, b.x0)) *
         std::max(0.0f, std::min(a.y1, b.y1) - std::max(a.y0, b.y0));
}

bool boxes_match(const ScanBox& a, const ScanBox& b) {
  const float inter = intersection(a, b);
  const float uni = area(a) + area(b) - inter;
  return inter / std::max(uni, 1.0f) > 0.3f;
}

// Levenshtein distance of two byte strings, giving up (limit + 1) once it
// is certain to exceed `limit`.
size_t edit_distance(std::string_view a, std::string_view b, size_t limit) {
  if ((a.size() > b.size() ? a.size() - b.size() : b.size() - a.size()) > limit) return limit + 1;
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j)
    row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    size_t best = row[0];
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
      best = std::min(best, row[j]);
    }
    if (best > limit) return limit + 1;
  }
  return row[b.size()];
}

} // namespace

bool text_read_at(const std::vector<tavlio::analysis::OcrLine>& lines, const ScanBox& box,
                  std::string_view wanted) {
  if (wanted.empty()) return false;
  const size_t limit = std::max<size_t>(1, wanted.size() / 5);
  for (const tavlio::analysis::OcrLine& line : lines) {
    const size_t n = line.words.size();
    auto inside = [&](size_t i) {
      const tavlio::analysis::OcrRect& r = line.words[i].rect;
      const ScanBox word{r.x, r.y, r.x + r.w, r.y + r.h};
      return intersection(word, box) >= 0.5f * area(word) && area(word) > 0;
    };
    for (size_t first = 0; first < n; ++first) {
      std::string joined;
      for (size_t i = first; i < n && inside(i); ++i) {
        joined += without_spaces(line.words[i].text);
        if (edit_distance(joined, wanted, limit) <= limit) return true;
        if (joined.size() > wanted.size() + limit) break;
      }
    }
  }
  return false;
}

PictureSketch sketch_picture(std::span<const uint8_t> bgra, uint32_t width, uint32_t height) {
  PictureSketch sketch;
  sketch.width = width;
  sketch.height = height;
  sketch.columns = (width + kSketchCell - 1) / kSketchCell;
  sketch.rows = (height + kSketchCell - 1) / kSketchCell;
  if (bgra.size() < size_t(width) * height * 4) {
    sketch.columns = sketch.rows = 0;
    return sketch;
  }
  std::vector<uint32_t> sums(size_t(sketch.columns) * sketch.rows, 0);
  for (uint32_t y = 0; y < height; ++y) {
    const uint8_t* p = bgra.data() + size_t(y) * width * 4;
    uint32_t* row = sums.data() + size_t(y / kSketchCell) * sketch.columns;
    for (uint32_t x = 0; x < width; ++x, p += 4)
      row[x / kSketchCell] += uint32_t(p[0]) + 2u * p[1] + p[2]; // grey x 4
  }
  sketch.cells.resize(sums.size());
  for (uint32_t r = 0; r < sketch.rows; ++r)
    for (uint32_t c = 0; c < sketch.columns; ++c) {
      const uint32_t w = std::min(kSketchCell, width - c * kSketchCell);
      const uint32_t h = std::min(kSketchCell, height - r * kSketchCell);
      sketch.cells[size_t(r) * sketch.columns + c] =
          uint8_t(sums[size_t(r) * sketch.columns + c] / (4 * w * h));
    }
  return sketch;
}

bool sketches_differ(const PictureSketch& a, const PictureSketch& b, const std::optional<ScanBox>& within) {
  if (a.width != b.width || a.height != b.height || a.cells.size() != b.cells.size()) return true;
  uint32_t c0 = 0, r0 = 0, c1 = a.columns, r1 = a.rows;
  if (within) {
    auto cell = [](float v, uint32_t cells) {
      return uint32_t(std::clamp<int64_t>(int64_t(std::floor(v / float(kSketchCell))), 0, cells));
    };
    c0 = cell(within->x0, a.columns);
    r0 = cell(within->y0, a.rows);
    c1 = std::min(a.columns, cell(within->x1, a.columns) + 1);
    r1 = std::min(a.rows, cell(within->y1, a.rows) + 1);
  }
  for (uint32_t r = r0; r < r1; ++r)
    for (uint32_t c = c0; c < c1; ++c) {
      const size_t i = size_t(r) * a.columns + c;
      if (std::abs(int(a.cells[i]) - int(b.cells[i])) > kSketchTolerance) return true;
    }
  return false;
}

void ScanTracker::close(const Track& track) {
  results_.push_back(redaction_from_hit(track.kind, track.box, track.first, track.last, duration_));
}

void ScanTracker::follow(const std::vector<ScanHit>& hits, int64_t t, const ScanView& view) {
  std::vector<Track> kept;
  for (Track& track : open_) {
    const auto hit = std::find_if(hits.begin(), hits.end(), [&](const ScanHit& hit) {
      return hit.kind == track.kind && boxes_match(track.box, hit.box);
    });
    if (hit != hits.end()) {
      track.last = t;
      track.read = view.sketch;
    } else if (view.lines && text_read_at(*view.lines, track.box, track.text)) {
      track.last = t;
      track.read = view.sketch;
    } else if (track.read && view.sketch && !sketches_differ(*track.read, *view.sketch, track.box)) {
      // Still there: the reader missed it, the picture did not change.
      track.last = t;
    } else if (t - track.last > kScanMissLimit) {
      close(track);
      continue;
    }
    kept.push_back(std::move(track));
  }
  open_ = std::move(kept);
  for (const ScanHit& hit : hits) {
    auto match = std::find_if(open_.begin(), open_.end(), [&](const Track& track) {
      return hit.kind == track.kind && boxes_match(track.box, hit.box);
    });
    if (match == open_.end()) {
      open_.push_back(Track{hit.box, t, hit.kind, t, hit.text, view.sketch});
      continue;
    }
    match->box = ScanBox{std::min(match->box.x0, hit.box.x0), std::min(match->box.y0, hit.box.y0),
                         std::max(match->box.x1, hit.box.x1), std::max(match->box.y1, hit.box.y1)};
    if (!hit.text.empty()) match->text = hit.text;
  }
}

std::vector<Redaction> ScanTracker::finish() {
  for (const Track& track : open_)
    close(track);
  open_.clear();
  std::stable_sort(results_.begin(), results_.end(),
                   [](const Redaction& a, const Redaction& b) { return a.span.start < b.span.start; });
  return std::move(results_);
}

namespace {

// The warm-up picture: a drawn line that any installed language reads.
base::Result<brennik_core::Image> warm_up_picture() {
  brennik_core::TextSpec warm;
  warm.text = "Sorvel 0123 warm-up";
  warm.size = 28;
  warm.color = {20, 20, 20, 255};
  warm.outline = 0;
  warm.outline_color = {0, 0, 0, 255};
  warm.background = brennik_core::Color{255, 255, 255, 255};
  warm.align = brennik_core::TextAlign::Left;
  return brennik_core::render_text(warm);
}

} // namespace

// ---- Reading only what changed ----

namespace {

// A step between neighbouring pixels larger than this is the edge of ink:
// compression noise moves neighbours apart by up to about 20 levels, screen
// text by 60 and more.
constexpr int kInkEdge = 28;
// Columns without ink that end a region sideways: four line heights, at
// least this many pixels, so the words of one line (aligned columns of a
// listing too) stay together.
constexpr uint32_t kMinGapColumns = 32;
constexpr uint32_t kMaxLineHeight = 48;
// Regions at least this tall are tried for a scroll, each with this many of
// the likeliest moves.
constexpr uint32_t kMinMoveRows = 24;
constexpr size_t kShiftTries = 32;
// Pieces are at most about this many rows tall.
constexpr uint32_t kBandRows = 200;
// Pixels of the region's own border around a piece handed to the recogniser,
// which misreads text that touches the picture's edge.
constexpr uint32_t kPiecePad = 8;

struct Grey {
  const uint8_t* pixels;
  uint32_t width, height;
  int at(uint32_t x, uint32_t y) const { return pixels[size_t(y) * width + x]; }
};

std::vector<uint8_t> grey_of(std::span<const uint8_t> bgra, uint32_t width, uint32_t height) {
  std::vector<uint8_t> grey(size_t(width) * height);
  for (size_t i = 0; i < grey.size(); ++i)
    grey[i] = uint8_t((uint32_t(bgra[i * 4]) + 2u * bgra[i * 4 + 1] + bgra[i * 4 + 2]) / 4);
  return grey;
}

// Edges longer than this are a window's border or a rule, not ink.
constexpr uint32_t kLongEdge = 64;

// The pixels of a picture that are ink: steps to the neighbour on the left
// or above, unless that step runs on along the line for kLongEdge pixels.
struct Ink {
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> mask;
  bool at(uint32_t x, uint32_t y) const { return mask[size_t(y) * width + x] != 0; }
};

// Along each of `lines` lines of `length` pixels: the runs of steps shorter
// than kLongEdge, marked.
template <typename Step, typename Mark>
void mark_short_runs(uint32_t lines, uint32_t length, const Step& step, const Mark& mark) {
  for (uint32_t line = 1; line < lines; ++line) {
    uint32_t start = 0;
    for (uint32_t i = 0; i <= length; ++i) {
      if (i < length && step(line, i)) continue;
      if (i > start && i - start < kLongEdge)
        for (uint32_t k = start; k < i; ++k)
          mark(line, k);
      start = i + 1;
    }
  }
}

Ink ink_of(const Grey& g) {
  Ink ink{g.width, g.height, std::vector<uint8_t>(size_t(g.width) * g.height, 0)};
  // Steps across (x - 1 to x) that run down fewer than kLongEdge rows, and
  // steps down that run across fewer than that.
  mark_short_runs(
      g.width, g.height,
      [&](uint32_t x, uint32_t y) { return std::abs(g.at(x, y) - g.at(x - 1, y)) > kInkEdge; },
      [&](uint32_t x, uint32_t y) { ink.mask[size_t(y) * g.width + x] = 1; });
  mark_short_runs(
      g.height, g.width,
      [&](uint32_t y, uint32_t x) { return std::abs(g.at(x, y) - g.at(x, y - 1)) > kInkEdge; },
      [&](uint32_t y, uint32_t x) { ink.mask[size_t(y) * g.width + x] = 1; });
  return ink;
}

bool row_blank(const Ink& g, uint32_t y, uint32_t x0, uint32_t x1) {
  const uint8_t* row = g.mask.data() + size_t(y) * g.width;
  return std::find(row + x0, row + x1, uint8_t(1)) == row + x1;
}

bool column_blank(const Ink& g, uint32_t x, uint32_t y0, uint32_t y1) {
  for (uint32_t y = y0; y < y1; ++y)
    if (g.at(x, y)) return false;
  return true;
}

// The tallest run of rows with ink: about one text line's height.
uint32_t line_height(const Ink& g, const PixelBox& b) {
  uint32_t tallest = 0, run = 0;
  for (uint32_t y = b.y0; y < b.y1 && tallest < kMaxLineHeight; ++y) {
    run = row_blank(g, y, b.x0, b.x1) ? 0 : run + 1;
    tallest = std::max(tallest, run);
  }
  return std::min(tallest, kMaxLineHeight);
}

// The box grown over the ink that touches it, up and down to rows without
// ink and sideways to wide gaps.
PixelBox grow_to_lines(const Ink& g, PixelBox b) {
  for (int round = 0; round < 32; ++round) {
    const PixelBox before = b;
    while (b.y0 > 0 && !row_blank(g, b.y0 - 1, b.x0, b.x1))
      --b.y0;
    while (b.y1 < g.height && !row_blank(g, b.y1, b.x0, b.x1))
      ++b.y1;
    const uint32_t gap = std::max(kMinGapColumns, 4 * line_height(g, b));
    for (uint32_t x = b.x0, run = 0; x > 0 && run < gap;) {
      --x;
      if (column_blank(g, x, b.y0, b.y1))
        ++run;
      else
        run = 0, b.x0 = x;
    }
    for (uint32_t x = b.x1, run = 0; x < g.width && run < gap; ++x) {
      if (column_blank(g, x, b.y0, b.y1))
        ++run;
      else
        run = 0, b.x1 = x + 1;
    }
    if (b == before) break;
  }
  return b;
}

// Overlapping, or lines of one block: a line's gap apart.
constexpr uint32_t kLineGap = 8;
bool touch(const PixelBox& a, const PixelBox& b) {
  return a.x0 <= b.x1 && b.x0 <= a.x1 && a.y0 <= b.y1 + kLineGap && b.y0 <= a.y1 + kLineGap;
}

PixelBox unite(const PixelBox& a, const PixelBox& b) {
  return {std::min(a.x0, b.x0), std::min(a.y0, b.y0), std::max(a.x1, b.x1), std::max(a.y1, b.y1)};
}

bool inside(const PixelBox& a, const PixelBox& b) {
  return a.x0 >= b.x0 && a.x1 <= b.x1 && a.y0 >= b.y0 && a.y1 <= b.y1;
}

// The boxes grown (a seed inside one grown already adds nothing), those that
// touch united and grown again, and each given a blank pixel of margin where
// there is one.
std::vector<PixelBox> grow_and_unite(const Ink& g, const std::vector<PixelBox>& seeds) {
  std::vector<PixelBox> boxes;
  for (const PixelBox& seed : seeds)
    if (std::none_of(boxes.begin(), boxes.end(), [&](const PixelBox& b) { return inside(seed, b); }))
      boxes.push_back(grow_to_lines(g, seed));
  for (bool united = true; united;) {
    united = false;
    for (size_t i = 0; i < boxes.size(); ++i)
      for (size_t j = i + 1; j < boxes.size();)
        if (touch(boxes[i], boxes[j])) {
          boxes[i] = grow_to_lines(g, unite(boxes[i], boxes[j]));
          boxes.erase(boxes.begin() + std::ptrdiff_t(j));
          united = true;
        } else {
          ++j;
        }
  }
  for (PixelBox& b : boxes) {
    b.x0 -= b.x0 > 0;
    b.y0 -= b.y0 > 0;
    b.x1 += b.x1 < g.width;
    b.y1 += b.y1 < g.height;
  }
  return boxes;
}

// The bounding boxes, in pixels, of the groups of marked cells; cells up to
// two apart across and four apart down (the lines of a block) are one group.
std::vector<PixelBox> cell_groups(const std::vector<uint8_t>& marked, uint32_t columns, uint32_t rows,
                                  uint32_t width, uint32_t height) {
  std::vector<PixelBox> groups;
  std::vector<uint8_t> seen(marked.size(), 0);
  std::vector<uint32_t> stack;
  for (uint32_t start = 0; start < marked.size(); ++start) {
    if (!marked[start] || seen[start]) continue;
    uint32_t c0 = start % columns, c1 = c0, r0 = start / columns, r1 = r0;
    seen[start] = 1;
    stack.push_back(start);
    while (!stack.empty()) {
      const uint32_t i = stack.back();
      stack.pop_back();
      const uint32_t c = i % columns, r = i / columns;
      c0 = std::min(c0, c), c1 = std::max(c1, c), r0 = std::min(r0, r), r1 = std::max(r1, r);
      for (uint32_t rr = r > 4 ? r - 4 : 0; rr <= std::min(rows - 1, r + 4); ++rr)
        for (uint32_t cc = c > 2 ? c - 2 : 0; cc <= std::min(columns - 1, c + 2); ++cc) {
          const uint32_t j = rr * columns + cc;
          if (marked[j] && !seen[j]) {
            seen[j] = 1;
            stack.push_back(j);
          }
        }
    }
    groups.push_back(PixelBox{c0 * kSketchCell, r0 * kSketchCell, std::min(width, (c1 + 1) * kSketchCell),
                              std::min(height, (r1 + 1) * kSketchCell)});
  }
  return groups;
}

struct Shift {
  int32_t dy = 0;
  uint32_t y0 = 0, y1 = 0;         // the region's rows that came from rows y - dy
  std::vector<PixelBox> different; // blocks of those rows that did not
};

// Whether the region's rows are the reference's, moved up or down: the rows'
// grey sums point at the likely moves, and a move holds when, block by
// block, the region matches the reference's blocks it came from as closely
// as the change test asks (a few blocks that do not are read afresh).
std::optional<Shift> find_shift(const Grey& now, const Grey& before, const PixelBox& r) {
  const uint32_t rows = r.y1 - r.y0, width = r.x1 - r.x0;
  if (rows < kMinMoveRows || width == 0) return std::nullopt;
  auto row_sums = [&](const Grey& g, uint32_t y0, uint32_t y1) {
    std::vector<int64_t> sums(y1 - y0, 0);
    for (uint32_t y = y0; y < y1; ++y)
      for (uint32_t x = r.x0; x < r.x1; ++x)
        sums[y - y0] += g.at(x, y);
    return sums;
  };
  const std::vector<int64_t> mine = row_sums(now, r.y0, r.y1);
  const uint32_t from0 = r.y0 > rows ? r.y0 - rows : 0, from1 = std::min(now.height, r.y1 + rows);
  const std::vector<int64_t> theirs = row_sums(before, from0, from1);
  struct Candidate {
    double cost;
    int32_t dy;
  };
  std::vector<Candidate> candidates;
  for (int32_t dy = -int32_t(rows) + 1; dy < int32_t(rows); ++dy) {
    if (dy == 0) continue;
    // Rows y whose source y - dy lies in the reference's rows read above.
    const int64_t y0 = std::max<int64_t>(r.y0, int64_t(from0) + dy);
    const int64_t y1 = std::min<int64_t>(r.y1, int64_t(from1) + dy);
    if (y1 - y0 < int64_t(rows) / 2) continue;
    int64_t diff = 0;
    for (int64_t y = y0; y < y1; ++y)
      diff += std::abs(mine[size_t(y - r.y0)] - theirs[size_t(y - dy - from0)]);
    candidates.push_back({double(diff) / double((y1 - y0) * width), dy});
  }
  std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
    return a.cost != b.cost ? a.cost < b.cost : std::abs(a.dy) < std::abs(b.dy);
  });
  // Sums of kSketchCell columns in each row, so a block's mean costs a few
  // additions whatever the move tried.
  const uint32_t cells = (width + kSketchCell - 1) / kSketchCell;
  auto cell_sums = [&](const Grey& g, uint32_t y0, uint32_t y1) {
    std::vector<uint32_t> sums(size_t(y1 - y0) * cells, 0);
    for (uint32_t y = y0; y < y1; ++y)
      for (uint32_t x = r.x0; x < r.x1; ++x)
        sums[size_t(y - y0) * cells + (x - r.x0) / kSketchCell] += uint32_t(g.at(x, y));
    return sums;
  };
  const std::vector<uint32_t> mine_cells = cell_sums(now, r.y0, r.y1);
  const std::vector<uint32_t> their_cells = cell_sums(before, from0, from1);
  // Text repeats itself (a log's lines, a listing's indents), so moves a few
  // lines off the true one can sum up alike: many are tried block by block.
  std::optional<Shift> best;
  for (size_t k = 0; k < std::min<size_t>(kShiftTries, candidates.size()); ++k) {
    const int32_t dy = candidates[k].dy;
    Shift shift{dy,
                uint32_t(std::max<int64_t>(r.y0, int64_t(from0) + dy)),
                uint32_t(std::min<int64_t>(r.y1, int64_t(from1) + dy)),
                {}};
    uint64_t blocks = 0;
    const size_t allowed = best ? best->different.size() : std::numeric_limits<size_t>::max();
    for (uint32_t y = shift.y0; y < shift.y1 && shift.different.size() <= allowed; y += kSketchCell) {
      const uint32_t y_end = std::min(y + kSketchCell, shift.y1);
      for (uint32_t c = 0; c < cells; ++c, ++blocks) {
        uint32_t a = 0, b = 0;
        for (uint32_t yy = y; yy < y_end; ++yy) {
          a += mine_cells[size_t(yy - r.y0) * cells + c];
          b += their_cells[size_t(int64_t(yy) - dy - from0) * cells + c];
        }
        const uint32_t x = r.x0 + c * kSketchCell, n = (std::min(x + kSketchCell, r.x1) - x) * (y_end - y);
        if (std::abs(int(a / n) - int(b / n)) > kSketchTolerance)
          shift.different.push_back({x, y, std::min(x + kSketchCell, r.x1), y_end});
      }
    }
    if (shift.different.size() > allowed) continue;
    if (shift.different.size() * 4 <= blocks && (!best || shift.different.size() < best->different.size()))
      best = std::move(shift);
  }
  return best;
}

bool centre_in(const tavlio::analysis::OcrWord& word, const PixelBox& b) {
  const float x = word.rect.x + word.rect.w / 2, y = word.rect.y + word.rect.h / 2;
  return x >= float(b.x0) && x < float(b.x1) && y >= float(b.y0) && y < float(b.y1);
}

// Boxes taller than kBandRows cut at rows without ink, so the readers share
// a tall block of text; a cut row ends one band and starts the next, and no
// line is cut.
std::vector<PixelBox> split_tall(const Ink& ink, const std::vector<PixelBox>& boxes) {
  std::vector<PixelBox> out;
  for (const PixelBox& b : boxes) {
    uint32_t start = b.y0;
    while (b.y1 - start > kBandRows) {
      // The last blank row in the band's second half, else the first after it.
      uint32_t cut = 0;
      for (uint32_t y = start + kBandRows; y > start + kBandRows / 2 && cut == 0; --y)
        if (row_blank(ink, y, b.x0, b.x1)) cut = y;
      for (uint32_t y = start + kBandRows + 1; y + 1 < b.y1 && cut == 0; ++y)
        if (row_blank(ink, y, b.x0, b.x1)) cut = y;
      if (cut == 0) break;
      out.push_back({b.x0, start, b.x1, cut + 1});
      start = cut;
    }
    out.push_back({b.x0, start, b.x1, b.y1});
  }
  return out;
}

} // namespace

ScreenChange ChangeFinder::next(std::span<const uint8_t> bgra, uint32_t width, uint32_t height,
                                const PictureSketch& sketch) {
  ScreenChange change;
  if (bgra.size() < size_t(width) * height * 4) {
    change.whole = true;
    started_ = false;
    return change;
  }
  std::vector<uint8_t> grey = grey_of(bgra, width, height);
  if (!started_ || reference_.width != width || reference_.height != height ||
      reference_.cells.size() != sketch.cells.size()) {
    // All of the picture is read, in bands that the readers share.
    change.whole = true;
    change.reads = split_tall(ink_of(Grey{grey.data(), width, height}), {PixelBox{0, 0, width, height}});
    if (change.reads.size() == 1) change.reads.clear(); // in one piece, as it is
    reference_ = sketch;
    grey_ = std::move(grey);
    started_ = true;
    return change;
  }
  std::vector<uint8_t> changed(sketch.cells.size(), 0);
  bool any = false;
  for (size_t i = 0; i < changed.size(); ++i)
    if (std::abs(int(sketch.cells[i]) - int(reference_.cells[i])) > kSketchTolerance)
      changed[i] = 1, any = true;
  if (!any) return change;

  const Grey now{grey.data(), width, height}, before{grey_.data(), width, height};
  const Ink ink = ink_of(now);
  const std::vector<PixelBox> regions =
      grow_and_unite(ink, cell_groups(changed, sketch.columns, sketch.rows, width, height));
  // Even when most of the screen changed only the changed regions are read:
  // the rest keeps its words, and a scroll beside a terminal can change most
  // of the screen and leave only a few lines to read.
  std::vector<PixelBox> taken; // where the reference becomes this sample
  {
    std::vector<PixelBox> seeds;
    for (const PixelBox& r : regions) {
      taken.push_back(r);
      auto shift = find_shift(now, before, r);
      if (!shift) {
        seeds.push_back(r);
        continue;
      }
      change.moves.push_back({r, shift->dy, shift->y0, shift->y1});
      if (shift->y0 > r.y0) seeds.push_back({r.x0, r.y0, r.x1, shift->y0});
      if (shift->y1 < r.y1) seeds.push_back({r.x0, shift->y1, r.x1, r.y1});
      seeds.insert(seeds.end(), shift->different.begin(), shift->different.end());
    }
    // The pieces left to read, gathered on the cell grid first: a scroll
    // leaves many small blocks that differ, and each grown alone costs.
    std::vector<uint8_t> left(sketch.cells.size(), 0);
    for (const PixelBox& seed : seeds)
      for (uint32_t r = seed.y0 / kSketchCell; r * kSketchCell < seed.y1; ++r)
        for (uint32_t c = seed.x0 / kSketchCell; c * kSketchCell < seed.x1; ++c)
          left[size_t(r) * sketch.columns + c] = 1;
    change.reads = grow_and_unite(ink, cell_groups(left, sketch.columns, sketch.rows, width, height));
    taken.insert(taken.end(), change.reads.begin(), change.reads.end());
    change.reads = split_tall(ink, change.reads);
  }
  // The reference takes the sample where it was read or moved: the cells
  // inside those boxes, and every changed cell (all inside one of them).
  for (const PixelBox& b : taken) {
    for (uint32_t y = b.y0; y < b.y1; ++y)
      std::copy_n(grey.begin() + std::ptrdiff_t(size_t(y) * width + b.x0), b.x1 - b.x0,
                  grey_.begin() + std::ptrdiff_t(size_t(y) * width + b.x0));
    for (uint32_t r = (b.y0 + kSketchCell - 1) / kSketchCell; (r + 1) * kSketchCell <= b.y1; ++r)
      for (uint32_t c = (b.x0 + kSketchCell - 1) / kSketchCell; (c + 1) * kSketchCell <= b.x1; ++c)
        changed[size_t(r) * sketch.columns + c] = 1;
  }
  for (size_t i = 0; i < changed.size(); ++i)
    if (changed[i]) reference_.cells[i] = sketch.cells[i];
  return change;
}

void ScreenWords::apply(const ScreenChange& change,
                        std::vector<std::vector<tavlio::analysis::OcrLine>> read) {
  if (change.whole && read.size() <= 1) {
    lines_ = read.empty() ? std::vector<tavlio::analysis::OcrLine>{} : std::move(read[0]);
    return;
  }
  if (change.whole) lines_.clear(); // read in blocks
  auto read_again = [&](const tavlio::analysis::OcrWord& word) {
    return std::any_of(change.reads.begin(), change.reads.end(),
                       [&](const PixelBox& b) { return centre_in(word, b); });
  };
  // The words that scrolled, from where they were before anything changed;
  // those that land where a piece is read afresh give way to it.
  std::vector<tavlio::analysis::OcrLine> merged;
  for (const ScreenChange::Move& move : change.moves) {
    const PixelBox from{move.region.x0, uint32_t(int64_t(move.y0) - move.dy), move.region.x1,
                        uint32_t(int64_t(move.y1) - move.dy)};
    for (const tavlio::analysis::OcrLine& line : lines_) {
      tavlio::analysis::OcrLine moved;
      for (const tavlio::analysis::OcrWord& word : line.words)
        if (centre_in(word, from)) {
          tavlio::analysis::OcrWord there = word;
          there.rect.y += float(move.dy);
          if (!read_again(there)) moved.words.push_back(std::move(there));
        }
      if (!moved.words.empty()) merged.push_back(std::move(moved));
    }
  }
  auto replaced = [&](const tavlio::analysis::OcrWord& word) {
    return std::any_of(change.moves.begin(), change.moves.end(),
                       [&](const ScreenChange::Move& m) { return centre_in(word, m.region); }) ||
           read_again(word);
  };
  for (tavlio::analysis::OcrLine& line : lines_) {
    std::erase_if(line.words, replaced);
    if (!line.words.empty()) merged.push_back(std::move(line));
  }
  for (std::vector<tavlio::analysis::OcrLine>& lines : read)
    for (tavlio::analysis::OcrLine& line : lines)
      if (!line.words.empty()) merged.push_back(std::move(line));
  std::stable_sort(merged.begin(), merged.end(),
                   [](const tavlio::analysis::OcrLine& a, const tavlio::analysis::OcrLine& b) {
                     const tavlio::analysis::OcrRect &p = a.words.front().rect, &q = b.words.front().rect;
                     return p.y != q.y ? p.y < q.y : p.x < q.x;
                   });
  lines_ = std::move(merged);
}

namespace {

// The region as RGBA, its border pixels repeated kPiecePad times around it.
brennik_core::Image piece_of(std::span<const uint8_t> bgra, uint32_t width, const PixelBox& b) {
  const uint32_t w = b.x1 - b.x0 + 2 * kPiecePad, h = b.y1 - b.y0 + 2 * kPiecePad;
  brennik_core::Image piece{w, h, std::vector<uint8_t>(size_t(w) * h * 4)};
  for (uint32_t y = 0; y < h; ++y) {
    const uint32_t sy = std::clamp(b.y0 + y, b.y0 + kPiecePad, b.y1 + kPiecePad - 1) - kPiecePad;
    for (uint32_t x = 0; x < w; ++x) {
      const uint32_t sx = std::clamp(b.x0 + x, b.x0 + kPiecePad, b.x1 + kPiecePad - 1) - kPiecePad;
      const uint8_t* p = &bgra[(size_t(sy) * width + sx) * 4];
      uint8_t* q = &piece.rgba[(size_t(y) * w + x) * 4];
      q[0] = p[2], q[1] = p[1], q[2] = p[0], q[3] = p[3];
    }
  }
  return piece;
}

// The lines of a piece in the sample's pixels; words that the recogniser
// placed on the repeated border are not the region's.
std::vector<tavlio::analysis::OcrLine> place_piece(std::vector<tavlio::analysis::OcrLine> lines,
                                                   const PixelBox& b) {
  std::vector<tavlio::analysis::OcrLine> placed;
  for (tavlio::analysis::OcrLine& line : lines) {
    tavlio::analysis::OcrLine kept;
    for (tavlio::analysis::OcrWord& word : line.words) {
      word.rect.x += float(b.x0) - float(kPiecePad);
      word.rect.y += float(b.y0) - float(kPiecePad);
      if (centre_in(word, b)) kept.words.push_back(std::move(word));
    }
    if (!kept.words.empty()) placed.push_back(std::move(kept));
  }
  return placed;
}

using ReadOn =
    std::function<base::Result<std::vector<tavlio::analysis::OcrLine>>(brennik_core::Image, unsigned worker)>;

JobOutcome scan_samples(const ScanPictures& input, JobProgress& progress, const ReadOn& read,
                        unsigned workers, const std::function<bool()>& stopped, const ScanOptions& options) {
  const int64_t duration = input.duration;
  if (duration < 1) return job_outcome::Hidden{};
  // A thread of its own decodes the samples in order; this one finds what
  // each asks to read from its pixels alone and hands the pieces to the
  // readers, which take them as they come, one engine each, and follows the
  // samples in order as their pieces come back. Decoding goes on while the
  // readers read, and no reader waits for another's piece.
  struct Sample {
    int64_t t = 0;
    std::shared_ptr<const PictureSketch> sketch;
    ScreenChange change;
    std::vector<PixelBox> boxes; // of its pieces; none for one whole picture
    std::vector<std::optional<base::Result<std::vector<tavlio::analysis::OcrLine>>>> results;
    size_t missing = 0;
  };
  struct Piece {
    uint64_t sample = 0; // its number, counted from the first
    size_t index = 0;    // among the sample's pieces
    brennik_core::Image picture;
  };
  struct Read {
    uint64_t sample = 0;
    size_t index = 0;
    base::Result<std::vector<tavlio::analysis::OcrLine>> lines;
  };
  // Enough queued to keep every reader busy; the samples behind an unread
  // piece wait in memory, so they are held to a few per reader too.
  base::Channel<Piece> queued(2 * size_t(workers));
  base::Channel<Read> done(std::numeric_limits<size_t>::max() / 2);
  const size_t max_waiting = 4 * size_t(workers) + 8;
  std::atomic<bool> failed{false};
  std::atomic<int64_t> reading_us{0};
  using Clock = std::chrono::steady_clock;
  auto seconds_since = [](Clock::time_point start) {
    return std::chrono::duration<double>(Clock::now() - start).count();
  };
  auto readers = base::start_task("scan-read", "text reading", [&]() {
    // However the readers end, nobody waits on them after.
    struct Closing {
      base::Channel<Piece>& queued;
      base::Channel<Read>& done;
      ~Closing() {
        queued.close_receiver();
        done.close_sender();
      }
    } closing{queued, done};
    base::parallel_for(
        workers,
        [&](size_t, unsigned worker) {
          while (auto piece = queued.receive()) {
            if (failed.load()) {
              done.send({piece->sample, piece->index, base::fail(cancelled_text)});
              continue;
            }
            const auto started = Clock::now();
            auto lines = read(std::move(piece->picture), worker);
            reading_us +=
                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started).count();
            if (!lines) failed.store(true);
            done.send({piece->sample, piece->index, std::move(lines)});
          }
        },
        workers);
  });
  // Ends the readers before they go, on every way out.
  struct CloseQueue {
    base::Channel<Piece>& queue;
    ~CloseQueue() { queue.close_sender(); }
  } close_queue{queued};

  ScanTracker tracker(duration);
  ChangeFinder finder;
  ScreenWords words;
  std::deque<Sample> waiting;
  uint64_t first_waiting = 0, next_sample = 0;
  size_t outstanding = 0; // pieces sent and not back
  std::shared_ptr<const PictureSketch> last_read;
  std::vector<ScanHit> hits;
  std::optional<std::string> failure;
  auto take = [&](Read r) {
    Sample& sample = waiting[size_t(r.sample - first_waiting)];
    if (!r.lines && !failure && !stopped()) failure = r.lines.error().line();
    sample.results[r.index] = std::move(r.lines);
    --sample.missing;
    --outstanding;
  };
  // Follows the samples at the head whose pieces are all back.
  auto follow_ready = [&]() {
    while (!failure && !waiting.empty() && waiting.front().missing == 0) {
      Sample& sample = waiting.front();
      if (!sample.change.empty()) {
        std::vector<std::vector<tavlio::analysis::OcrLine>> read_lines;
        for (size_t i = 0; i < sample.results.size(); ++i) {
          auto& result = *sample.results[i];
          if (!result) {
            failure = result.error().line();
            return;
          }
          read_lines.push_back(sample.boxes.empty() ? std::move(*result)
                                                    : place_piece(std::move(*result), sample.boxes[i]));
        }
        words.apply(sample.change, std::move(read_lines));
        hits = picture_hits(words.lines());
      }
      progress.store(float(sample.t) / float(duration));
      tracker.follow(hits, sample.t, ScanView{&words.lines(), sample.sketch});
      waiting.pop_front();
      ++first_waiting;
    }
  };
  auto finish_reading = [&]() {
    queued.close_sender();
    while (outstanding > 0) {
      auto r = done.receive();
      if (!r) break;
      take(std::move(*r));
    }
    follow_ready();
    if (auto ended = readers.join(); (!ended || outstanding > 0) && !failure)
      failure = ended ? std::string("text reading stopped") : ended.error().line();
    if (options.stats) options.stats->reading += double(reading_us.load()) / 1e6;
  };

  // The samples are decoded on a thread of their own, a few ahead.
  struct Decoded {
    int64_t t = 0;
    base::Result<std::optional<std::vector<uint8_t>>> picture;
    double seconds = 0;
  };
  base::Channel<Decoded> decoded(2);
  auto decoder = base::start_task("scan-decode", "decoding", [&](base::TaskControl& control) {
    struct Closing {
      base::Channel<Decoded>& decoded;
      ~Closing() { decoded.close_sender(); }
    } closing{decoded};
    for (int64_t t = 0; t < duration && !control.cancelled(); t += kScanSampleStep) {
      const auto started = Clock::now();
      auto at = input.sample(t);
      const bool last = !at || !*at;
      if (!decoded.send({t, std::move(at), seconds_since(started)}) || last) break;
    }
  });
  // Ends the decoding before it goes, on every way out.
  struct StopDecoding {
    base::Channel<Decoded>& decoded;
    ~StopDecoding() { decoded.close_receiver(); }
  } stop_decoding{decoded};

  while (!failure) {
    if (stopped()) {
      failed.store(true);
      finish_reading();
      return job_outcome::Failed{cancelled_text};
    }
    auto next = decoded.receive();
    if (!next) break;
    const int64_t t = next->t;
    if (options.stats) options.stats->decoding += next->seconds;
    auto& at = next->picture;
    if (!at) {
      failed.store(true);
      finish_reading();
      return job_outcome::Failed{at.error().line()};
    }
    if (!*at) break;
    const std::vector<uint8_t>& bytes = **at;
    const auto finding = Clock::now();
    Sample sample;
    sample.t = t;
    sample.sketch = std::make_shared<const PictureSketch>(sketch_picture(bytes, input.width, input.height));
    if (options.reading == ScanReading::WholePictures) {
      if (!last_read || sketches_differ(*last_read, *sample.sketch)) {
        last_read = sample.sketch;
        sample.change.whole = true;
      }
    } else {
      sample.change = finder.next(bytes, input.width, input.height, *sample.sketch);
    }
    std::vector<brennik_core::Image> pictures;
    if (sample.change.whole && sample.change.reads.empty()) {
      RgbaImage rgba = bgra_to_rgba(bytes, input.width, input.height);
      pictures.push_back(brennik_core::Image{rgba.width, rgba.height, std::move(rgba.pixels)});
    } else {
      sample.boxes = sample.change.reads;
      for (const PixelBox& box : sample.boxes)
        pictures.push_back(piece_of(bytes, input.width, box));
    }
    if (options.stats) {
      options.stats->finding += seconds_since(finding);
      for (const brennik_core::Image& picture : pictures) {
        ++options.stats->pictures;
        options.stats->pixels += uint64_t(picture.width) * picture.height;
      }
      options.stats->moved += sample.change.moves.size();
    }
    sample.results.resize(pictures.size());
    sample.missing = pictures.size();
    waiting.push_back(std::move(sample));
    const uint64_t number = next_sample++;
    for (size_t i = 0; i < pictures.size(); ++i) {
      ++outstanding;
      if (!queued.send({number, i, std::move(pictures[i])})) {
        --outstanding;
        failure = "text reading stopped";
      }
    }
    while (auto r = done.try_receive())
      take(std::move(*r));
    follow_ready();
    while (!failure && waiting.size() >= max_waiting) {
      auto r = done.receive();
      if (!r) break;
      take(std::move(*r));
      follow_ready();
    }
  }
  // A decoder that ended on an exception is no end of the video.
  decoded.close_receiver();
  if (auto ended = decoder.join(); !ended && !failure) failure = ended.error().line();
  if (failure) failed.store(true);
  finish_reading();
  if (failure) return job_outcome::Failed{stopped() ? cancelled_text : *failure};
  return job_outcome::Hidden{tracker.finish()};
}

} // namespace

JobOutcome scan_pictures(const ScanPictures& pictures, JobProgress& progress, const Recognizer& recognize,
                         const ScanOptions& options) {
  const ReadOn read = [&](brennik_core::Image picture, unsigned) { return recognize(picture, {}); };
  return scan_samples(
      pictures, progress, read, base::parallel_workers(), [] { return false; }, options);
}

JobOutcome run_sensitive_scan(const Recording& recording, JobProgress& progress, const Recognizer& recognize,
                              const base::TaskControl* control, const ScanOptions& options) {
  const tavlio::analysis::OcrCancel cancel = [control] { return control && control->cancelled(); };
  // One engine per worker for the whole scan: starting one costs far more
  // than a picture, and an engine reads one picture at a time.
  const unsigned workers = base::parallel_workers();
  std::vector<tavlio::analysis::OcrEngine> engines(workers);
  const ReadOn read = [&](brennik_core::Image picture, unsigned worker) {
    return recognize ? recognize(picture, cancel)
                     : tavlio::analysis::recognize_text(engines[worker], std::move(picture), cancel);
  };
  auto stopped = [&] { return control && control->cancelled(); };

  // The warm-up brings a missing recognition language to light before any
  // video is decoded.
  auto picture = warm_up_picture();
  if (!picture) return job_outcome::Failed{picture.error().line()};
  if (auto lines = read(std::move(*picture), 0); !lines)
    return job_outcome::Failed{stopped() ? cancelled_text : lines.error().line()};

  // The scan decodes every picture of the video, and the player's two
  // decoding threads would keep the readers waiting where there are more
  // cores.
  auto sources = open_video_sources(recording, platform::DecodeTo::Memory,
                                    std::clamp(base::usable_cores(), platform::kDecodeThreads, 6u));
  if (!sources) return job_outcome::Failed{sources.error().line()};
  sources->camera.reset(); // only the screen is read
  FrameSource& screen = sources->screen;
  ScanPictures input{screen.width, screen.height, recording.meta.duration_us,
                     [&](int64_t t) -> base::Result<std::optional<std::vector<uint8_t>>> {
                       auto at = screen.frame_at(t);
                       if (!at) return base::fail(at.error());
                       if (!at->frame) return std::optional<std::vector<uint8_t>>{};
                       return std::optional<std::vector<uint8_t>>{at->frame->bytes};
                     }};
  ScanOptions chosen = options;
  // The test hook describes the whole screen, not a piece of it.
  if (!recognize && std::getenv("SORVEL_QA_OCR")) chosen.reading = ScanReading::WholePictures;
  return scan_samples(input, progress, read, workers, stopped, chosen);
}

// ---- Long silences ----------------------------------------------------------

namespace {
// Quiet windows of at least one second become cuts, 0.25 s inside each end,
// when at least 0.5 s is left.
constexpr size_t min_quiet_windows = 100;
constexpr int64_t window_us = 10'000;
constexpr int64_t quiet_margin_us = 250'000;
constexpr int64_t min_silence_cut_us = 499'999;
} // namespace

job_outcome::Silences find_long_silences(const Recording& recording, bool denoise) {
  job_outcome::Silences found;
  const int64_t duration = recording.meta.duration_us;
  const AudioTrack* mic = nullptr;
  for (const AudioTrack& track : recording.meta.audio)
    if (track.file.size() >= 3 && track.file.compare(0, 3, "mic") == 0) {
      mic = &track;
      break;
    }
  if (!mic) return found;
  auto wav = WavFile::open(track_path(recording.dir, mic->file, denoise));
  if (!wav) return found;
  std::vector<MixTrack> tracks;
  tracks.push_back({std::move(*wav), 1.0f});
  const std::vector<float> levels = mix_levels(tracks);
  found.speech = true;
  if (levels.empty()) return found;

  std::vector<float> sorted;
  for (float v : levels)
    if (std::isfinite(v)) sorted.push_back(v);
  std::sort(sorted.begin(), sorted.end());
  const size_t n = sorted.size();
  const float p95 = n == 0 ? 0.0f : sorted[std::min(n - 1, n * 95 / 100)];
  if (!(p95 >= 0.01f)) {
    found.speech = false;
    return found;
  }
  const float threshold = std::max(0.08f * p95, 0.004f);
  std::optional<size_t> quiet_from;
  for (size_t k = 0; k <= levels.size(); ++k) {
    // One loud window past the end closes a run that lasts to the end.
    const float level = k < levels.size() ? levels[k] : std::numeric_limits<float>::max();
    if (level < threshold) {
      if (!quiet_from) quiet_from = k;
      continue;
    }
    if (quiet_from && k - *quiet_from >= min_quiet_windows) {
      const int64_t a = std::min(int64_t(*quiet_from) * window_us + quiet_margin_us, duration);
      const int64_t b = std::min(int64_t(k) * window_us - quiet_margin_us, duration);
      if (b - a > min_silence_cut_us) found.cuts.push_back({a, b});
    }
    quiet_from.reset();
  }
  return found;
}

} // namespace tavlio::gui
