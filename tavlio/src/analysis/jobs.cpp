#include "analysis/jobs.h"

#include "media/denoise.h"
#include "fileio.h"
#include "media/frames.h"
#include "analysis/filler.h"
#include "i18n/i18n.h"
#include "log.h"
#include "media/mix.h"
#include "model/captions.h"
#include "model/faces.h"
#include "platform/media/face.h"
#include "platform/desktop/process.h"
#include "text.h" // brennik_core
#include "utf8.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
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
    return job_outcome::Failed{std::string(tr("Captions need the speech module, which is not installed."))};
  const std::optional<fs::path> wav = captions_input(recording, denoise);
  if (!wav) return job_outcome::Failed{std::string(tr("This recording has no microphone sound."))};
  const fs::path captions = recording.dir / captions_file_name;
  // The worker follows a link at its output on purpose; here it writes into
  // a folder of our own, and its file is then renamed over "captions.json",
  // so a link planted at that name is replaced, never written through.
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
    if (lines.last_line.empty()) return job_outcome::Failed{std::string(tr("Captions could not be made."))};
    // The worker's model download: its address and what went wrong follow.
    if (starts_with(lines.last_line, "download ")) {
      // The worker's own words for the log; the user reads what they mean.
      base::logger("tavlio::gui::jobs")->warn("speech worker: {}", lines.last_line);
      std::string_view why = std::string_view(lines.last_line).substr(std::string_view("download ").size());
      if (starts_with(why, "of ")) why.remove_prefix(3); // "download of … stopped early"
      return job_outcome::Failed{
          trf("The speech model is downloaded once, on first use, and could not be fetched: {}", why), true};
    }
    return job_outcome::Failed{lines.last_line};
  }
  if (std::rename(written.c_str(), captions.c_str()) != 0)
    return job_outcome::Failed{base::os_error(errno) + ": " + captions.string()};
  auto read = read_captions(captions);
  if (!read) return job_outcome::Failed{read.error().line()};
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
    return job_outcome::Failed{
        std::string(tr("This recording has no camera video. Turn the camera on before recording."))};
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
  // The scene may read the file at any moment: never half of it.
  auto written = base::replace_by_rename(recording.dir / "faces.json", serialize_faces(file));
  if (!written) return job_outcome::Failed{written.error().line()};
  return job_outcome::Faces{file.faces.size()};
}

// ---- Sensitive text ------------------------------------------------------------

Redaction redaction_from_hit(sorvel::SensitiveKind kind, const ScanBox& box, int64_t first, int64_t last,
                             int64_t duration) {
  const int64_t start = std::max<int64_t>(first - kScanMargin, 0);
  const int64_t end = std::min(last + kScanMargin, duration);
  Redaction r;
  r.span = Span{std::min(start, end), std::max(start, end)};
  r.rect = Rect{box.x0, box.y0, box.x1, box.y1};
  r.kind = RedactionKind::Mosaic;
  r.found = std::string(tr(sorvel::sensitive_kind_label(kind)));
  return r;
}

LineText line_text(const sorvel::OcrLine& line) {
  LineText out;
  for (const sorvel::OcrWord& word : line.words) {
    if (!out.words.empty()) out.text.push_back(' ');
    const size_t start = out.text.size();
    out.text += word.text;
    out.words.emplace_back(start, out.text.size());
  }
  return out;
}

std::optional<ScanBox> span_box(const sorvel::OcrLine& line, const LineText& text, size_t s, size_t e) {
  std::optional<ScanBox> box;
  for (size_t i = 0; i < line.words.size() && i < text.words.size(); ++i) {
    const auto [ws, we] = text.words[i];
    if (!(ws < e && s < we)) continue;
    const sorvel::OcrWord& word = line.words[i];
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

std::vector<ScanHit> picture_hits(const std::vector<sorvel::OcrLine>& lines) {
  std::vector<ScanHit> hits;
  for (const sorvel::OcrLine& line : lines) {
    const LineText text = line_text(line);
    for (const sorvel::SensitiveSpan& span : sorvel::find_sensitive_spans(text.text))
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

bool text_read_at(const std::vector<sorvel::OcrLine>& lines, const ScanBox& box, std::string_view wanted) {
  if (wanted.empty()) return false;
  const size_t limit = std::max<size_t>(1, wanted.size() / 5);
  for (const sorvel::OcrLine& line : lines) {
    const size_t n = line.words.size();
    auto inside = [&](size_t i) {
      const sorvel::OcrRect& r = line.words[i].rect;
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

JobOutcome run_sensitive_scan(const Recording& recording, JobProgress& progress, const Recognizer& recognize,
                              const base::TaskControl* control) {
  const sorvel::OcrCancel cancel = [control] { return control && control->cancelled(); };
  // One engine per worker for the whole scan: starting one costs far more
  // than a picture, and an engine reads one picture at a time.
  const unsigned workers = base::parallel_workers();
  std::vector<sorvel::OcrEngine> engines(workers);
  auto read = [&](brennik_core::Image picture, unsigned worker) {
    return recognize ? recognize(picture, cancel)
                     : sorvel::recognize_text(engines[worker], std::move(picture), cancel);
  };
  auto stopped = [&] { return control && control->cancelled(); };

  // The warm-up brings a missing recognition language to light before any
  // video is decoded.
  auto picture = warm_up_picture();
  if (!picture) return job_outcome::Failed{picture.error().line()};
  if (auto lines = read(std::move(*picture), 0); !lines)
    return job_outcome::Failed{stopped() ? cancelled_text : lines.error().line()};

  auto sources = open_video_sources(recording);
  if (!sources) return job_outcome::Failed{sources.error().line()};
  sources->camera.reset(); // only the screen is read
  FrameSource& screen = sources->screen;
  const int64_t duration = recording.meta.duration_us;
  if (duration < 1) return job_outcome::Hidden{};

  // Samples are decoded in order and gathered until the batch holds twice
  // as many pictures to read as there are workers (enough to keep them all
  // busy while some pictures take longer), then read at once and followed
  // in order.
  struct Sample {
    int64_t t = 0;
    std::shared_ptr<const PictureSketch> sketch;
    std::optional<size_t> read; // its picture's place in the batch; none: unchanged
  };
  ScanTracker tracker(duration);
  std::vector<Sample> batch;
  std::vector<brennik_core::Image> pictures;
  std::shared_ptr<const PictureSketch> last_read;
  std::vector<sorvel::OcrLine> lines;
  std::vector<ScanHit> hits;
  auto follow_batch = [&]() -> std::optional<std::string> {
    std::vector<base::Result<std::vector<sorvel::OcrLine>>> results(pictures.size());
    base::parallel_for(
        pictures.size(),
        [&](size_t i, unsigned worker) { results[i] = read(std::move(pictures[i]), worker); }, workers);
    pictures.clear();
    if (stopped()) return cancelled_text;
    for (const Sample& sample : batch) {
      if (sample.read) {
        auto& result = results[*sample.read];
        if (!result) return result.error().line();
        lines = std::move(*result);
        hits = picture_hits(lines);
      }
      progress.store(float(sample.t) / float(duration));
      tracker.follow(hits, sample.t, ScanView{&lines, sample.sketch});
    }
    batch.clear();
    return std::nullopt;
  };

  for (int64_t t = 0; t < duration; t += kScanSampleStep) {
    if (stopped()) return job_outcome::Failed{cancelled_text};
    auto at = screen.frame_at(t);
    if (!at) return job_outcome::Failed{at.error().line()};
    if (!at->frame) break;
    const std::vector<uint8_t>& bytes = at->frame->bytes;
    Sample sample{t,
                  std::make_shared<const PictureSketch>(sketch_picture(bytes, screen.width, screen.height)),
                  std::nullopt};
    if (!last_read || sketches_differ(*last_read, *sample.sketch)) {
      last_read = sample.sketch;
      sample.read = pictures.size();
      RgbaImage rgba = bgra_to_rgba(bytes, screen.width, screen.height);
      pictures.push_back(brennik_core::Image{rgba.width, rgba.height, std::move(rgba.pixels)});
    }
    batch.push_back(std::move(sample));
    if (pictures.size() >= 2 * size_t(workers))
      if (auto failed = follow_batch()) return job_outcome::Failed{*failed};
  }
  if (auto failed = follow_batch()) return job_outcome::Failed{*failed};
  return job_outcome::Hidden{tracker.finish()};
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
