/*
 * Turns a recording into captions, face samples or proposed mosaic areas, each as a background job
 * that writes to a shared progress cell and returns one JobOutcome. Captions come from a child
 * process: its standard error passes through WorkerLines, and its output file is moved into the
 * recording folder and read back. The face job samples the camera and writes what it found to
 * disk. The screen scan goes from picture to recognised lines, to sensitive byte ranges, to pixel
 * boxes, which ScanTracker joins over time; it needs its samples in time order, then one call to
 * finish.
 */
#include "gui/analysis_jobs.h"

#include "denoise.h"
#include "fileio.h"
#include "frames.h"
#include "gui/filler.h"
#include "i18n.h"
#include "log.h"
#include "model/captions.h"
#include "model/faces.h"
#include "platform/face.h"
#include "text.h" // brennik_core
#include "utf8.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

// Handed to posix_spawn so that the worker inherits this process's environment; POSIX leaves the
// declaration to the program.
extern char** environ;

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
    // Plain char may be signed: without the cast, byte C3 would be negative and pass the ASCII
    // test below.
    const auto c = static_cast<unsigned char>(bytes[i]);
    // The lead byte gives the length of the sequence. A continuation byte (80 to BF) or a byte
    // from F8 up cannot start one and gives 0.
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
    // Only one byte is given up, so decoding resumes at the very next one. For E2 82 41 the third
    // byte is no continuation: E2 becomes U+FFFD, then the stray 82 does too, and "A" survives.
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
  // Nothing is validated here, so the text must already be well formed and `i` must be inside it.
  // E3 80 80 gives 3, then 3 << 6, then 3 << 12, which is U+3000.
  const auto c = static_cast<unsigned char>(s[i]);
  size_t n = c < 0x80 ? 1 : (c & 0xE0) == 0xC0 ? 2 : (c & 0xF0) == 0xE0 ? 3 : 4;
  // Clipped to what is left, so that a sequence cut off at the end is not read past the view.
  n = std::min(n, s.size() - i);
  char32_t cp = n == 1 ? c : n == 2 ? (c & 0x1F) : n == 3 ? (c & 0x0F) : (c & 0x07);
  for (size_t k = 1; k < n; ++k)
    cp = cp << 6 | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += n;
  return cp;
}

// The result is a view into the argument's bytes and must not outlive them. Text made only of
// spaces gives an empty view.
std::string_view trim_spaces(std::string_view s) {
  size_t begin = 0;
  while (begin < s.size()) {
    size_t next = begin;
    if (!is_space(next_code_point(s, next))) break;
    begin = next;
  }
  // UTF-8 is decoded forwards here too, so the end is found by remembering where the last
  // non-space character stopped. For "  ab c " begin is 2 and kept ends at 6, which leaves "ab c"
  // with its inner space.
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
  // std::from_chars takes no leading plus, so one is dropped first; a second one makes the text
  // invalid.
  if (!s.empty() && s.front() == '+') s.remove_prefix(1);
  if (s.empty() || s.front() == '+') return std::nullopt;
  float value = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  // The whole text has to be used up: "0.5x" stops at the x and gives none, as does a number
  // outside the range of a float.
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
  // The link leads to the running executable whatever the working directory or argv[0] is. Whether
  // the worker really exists beside it is left to run_captions_job to check.
  fs::path self = fs::read_symlink("/proc/self/exe", ec);
  if (ec || self.empty()) return std::nullopt;
  return self.parent_path() / "tavlio-stt";
}

// Chunks may end anywhere, even inside a UTF-8 sequence. Bytes therefore gather in `pending`
// across calls and are decoded only once the line is complete.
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

// Call this once the pipe has ended: an error message written without a final line feed would
// otherwise be lost.
void WorkerLines::finish(JobProgress& progress) {
  if (!pending.empty()) take(progress);
}

void WorkerLines::take(JobProgress& progress) {
  std::string line = lossy_utf8(pending);
  pending.clear();
  // "progress 0.5" stores 0.5 and leaves last_line alone. A line whose number does not parse, such
  // as "progress abc", falls through and is kept as ordinary text.
  if (line.size() >= 9 && starts_with(line, "progress ")) {
    if (auto value = parse_float(trim_spaces(std::string_view(line).substr(9)))) {
      progress.store(*value);
      return;
    }
  }
  last_line = std::move(line);
}

// The first track whose file name starts with "mic" decides the result; later ones are not looked
// at. An error while looking for the cleaned copy counts as its absence, and the raw track's path
// is returned without checking that the file exists.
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

// The worker as a child: standard input and output on /dev/null, standard
// error on a pipe that is read to its end (its lines feed `lines`), then
// waited for. The exit status; a death by signal N gives 128 + N.
base::Result<int> run_worker(const std::vector<std::string>& argv, WorkerLines& lines, JobProgress& progress,
                             const base::TaskControl* control) {
  int pipe_fds[2];
  // With O_CLOEXEC neither original pipe end stays open in the worker after exec. The copy that
  // dup2 places on descriptor 2 does not carry the flag, so standard error stays connected.
  if (pipe2(pipe_fds, O_CLOEXEC) != 0) return base::fail(base::os_error(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
  // The pointers refer to the strings in `argv`, which outlive the spawn call. The list has to end
  // with a null pointer.
  std::vector<char*> args;
  for (const std::string& a : argv)
    args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  // Starts the program at exactly this path, with no search of PATH and no shell, so spaces in
  // file names need no quoting.
  const int spawned = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ);
  // The parent's write end is closed next. While it stayed open, the read loop would never see the
  // end of the pipe.
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  if (spawned != 0) {
    ::close(pipe_fds[0]);
    // posix_spawn returns the error number itself, so errno is not consulted.
    return base::fail(base::os_error(spawned));
  }
  // Read to the end whatever comes: a worker that goes on writing after a
  // bad line must never block on a full pipe.
  char buffer[8192];
  for (;;) {
    if (control && control->cancelled()) {
      // The program is ending: the worker is left to finish on its own.
      ::close(pipe_fds[0]);
      return base::fail(cancelled_text);
    }
    pollfd ready{pipe_fds[0], POLLIN, 0};
    // With a control the wait lasts at most 200 ms, so a cancellation is noticed even while the
    // worker is silent. Without one there is nothing to check and the wait has no limit.
    const int polled = ::poll(&ready, 1, control ? 200 : -1);
    if (polled < 0 && errno != EINTR) break;
    // A timeout or an interrupted wait goes back to the cancellation check without reading.
    if (polled <= 0) continue;
    const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
    if (n < 0 && errno == EINTR) continue;
    // Zero bytes means that no process holds the write end any longer; a read error ends the loop
    // in the same way, and the exit status then decides.
    if (n <= 0) break;
    lines.feed(std::string_view(buffer, size_t(n)), progress);
  }
  ::close(pipe_fds[0]);
  lines.finish(progress);
  int status = 0;
  // Collects the exit status, which also keeps the ended worker from staying behind as a zombie. A
  // signal arriving during the wait only restarts it.
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return base::fail(base::os_error(errno));
  }
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  // A worker killed by signal 9 gives 137. Like the fallback below it is not zero, so the caller
  // takes it as a failure.
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return 1;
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
  // mkdtemp replaces the X characters inside the string itself, so `private_name` holds the real
  // folder name only after this call. The folder is created for its owner alone.
  if (::mkdtemp(private_name.data()) == nullptr)
    return job_outcome::Failed{base::os_error(errno) + ": " + recording.dir.string()};
  const fs::path private_folder = private_name;
  // Removes the private folder when the function returns, early failures included. After a
  // successful rename the captions have already left it. Errors are swallowed because a destructor
  // has nowhere to report them.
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
  // Three kinds of failure are told apart: the worker could not be run or waited for, it ended
  // with a status other than zero, or its file could not be moved. For the second, its own last
  // line is shown if there is one.
  if (!status) return job_outcome::Failed{status.error().line()};
  if (*status != 0)
    return job_outcome::Failed{lines.last_line.empty() ? std::string(tr("Captions could not be made."))
                                                       : lines.last_line};
  // Both names lie under the recording's folder, so the rename can replace an older file in one
  // step; a reader sees the old captions or the new ones, not a mixture.
  if (std::rename(written.c_str(), captions.c_str()) != 0)
    return job_outcome::Failed{base::os_error(errno) + ": " + captions.string()};
  // Reading back comes after the rename, so a file that fails to parse is reported but stays in
  // the recording's folder.
  auto read = read_captions(captions);
  if (!read) return job_outcome::Failed{read.error().line()};
  // The filler marks are set on the captions handed back; the file just read is not rewritten with
  // them.
  for (Caption& caption : *read)
    for (Word& word : caption.words)
      word.filler = is_filler_word(word.text);
  return job_outcome::Captions{std::move(*read)};
}

Job start_captions_job(std::shared_ptr<const Recording> recording, bool denoise) {
  return start_job(
      "job-captions", "Listening…", std::move(recording),
      [denoise](const Recording& recording, JobProgress& progress, const base::TaskControl& control) {
        // The worker is looked for when the job runs, not when it is requested.
        return run_captions_job(recording, denoise, progress, speech_worker_path(), &control);
      });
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

  // With a duration of 0 the loop below does not run, so the division for the progress is never
  // reached and a file without faces is written.
  const int64_t duration = recording.meta.duration_us;
  FaceFile file;
  file.width = camera.width;
  file.height = camera.height;
  for (int64_t t = 0; t < duration; t += kFaceSampleStep) {
    if (control && control->cancelled()) return job_outcome::Failed{cancelled_text};
    progress.store(float(t) / float(duration));
    auto at = camera.frame_at(t);
    if (!at) return job_outcome::Failed{at.error().line()};
    // No picture at this time ends the sampling early, without an error; the faces found so far
    // are still written.
    if (!at->frame) break;
    const uint32_t w = camera.width, h = camera.height;
    // The detector gets a bare pointer and trusts the size it is told, so a picture with fewer
    // than four bytes per pixel is skipped. Widening to size_t first keeps the product from
    // wrapping at 32 bits.
    if (w == 0 || h == 0 || at->frame->bytes.size() < size_t(w) * h * 4) continue;
    auto faces = detect_faces(*detector, at->frame->bytes.data(), w, h);
    if (!faces) return job_outcome::Failed{faces.error().line()};
    // The model's boxes are whole pixels, as the detector finds them.
    std::vector<FaceBox> boxes;
    for (const DetectedFace& f : *faces)
      boxes.push_back(FaceBox{int32_t(f.x), int32_t(f.y), int32_t(f.width), int32_t(f.height)});
    // face_sample may give nothing for a picture, so the count reported at the end is of samples
    // with a face, not of pictures looked at.
    if (auto sample = face_sample(t, w, h, boxes)) file.faces.push_back(*sample);
  }
  // The scene may read the file at any moment: never half of it.
  auto written = base::replace_by_rename(recording.dir / "faces.json", serialize_faces(file));
  if (!written) return job_outcome::Failed{written.error().line()};
  return job_outcome::Faces{file.faces.size()};
}

Job start_face_job(std::shared_ptr<const Recording> recording) {
  return start_job("job-face", "Finding your face…", std::move(recording),
                   [](const Recording& recording, JobProgress& progress, const base::TaskControl& control) {
                     // The empty path selects the system's detector model.
                     return run_face_job(recording, progress, {}, &control);
                   });
}

// ---- Sensitive text ------------------------------------------------------------

Redaction redaction_from_hit(sorvel::SensitiveKind kind, const ScanBox& box, int64_t first, int64_t last,
                             int64_t duration) {
  // A hit seen only at 200,000 µs in a 10 s recording gives 0 to 700,000: the margin before it is
  // cut at the start. The min and max below keep the span in order even if `first` lies beyond the
  // duration.
  const int64_t start = std::max<int64_t>(first - kScanMargin, 0);
  const int64_t end = std::min(last + kScanMargin, duration);
  Redaction r;
  r.span = Span{std::min(start, end), std::max(start, end)};
  r.rect = Rect{box.x0, box.y0, box.x1, box.y1};
  r.kind = RedactionKind::Mosaic;
  r.found = std::string(tr(sorvel::sensitive_kind_label(kind)));
  return r;
}

// The words "AB" and "C" give "AB C" with the ranges [0, 2) and [3, 4). These ranges let span_box
// map a find in the joined text back to words on the picture.
LineText line_text(const sorvel::OcrLine& line) {
  LineText out;
  for (const sorvel::OcrWord& word : line.words) {
    // Tests the word list, not the text, so that an empty first word is still followed by its
    // separator.
    if (!out.words.empty()) out.text.push_back(' ');
    const size_t start = out.text.size();
    out.text += word.text;
    out.words.emplace_back(start, out.text.size());
  }
  return out;
}

// `text` must come from line_text on the same line, because words and ranges are paired by index.
// Take "abcd" at [5, 9), drawn at x 100 with width 40: the range [7, 9) skips two of four
// characters and covers 120 to 140. Several touched words give one box around them all.
std::optional<ScanBox> span_box(const sorvel::OcrLine& line, const LineText& text, size_t s, size_t e) {
  std::optional<ScanBox> box;
  for (size_t i = 0; i < line.words.size() && i < text.words.size(); ++i) {
    const auto [ws, we] = text.words[i];
    // Both ranges are half open, so one that covers nothing but the space between two words
    // touches neither.
    if (!(ws < e && s < we)) continue;
    const sorvel::OcrWord& word = line.words[i];
    const std::string_view bytes = word.text;
    // At least 1, so that a word without characters does not divide by zero.
    const float n = float(std::max<size_t>(characters(bytes), 1));
    // The offsets are in bytes, as the ranges are; they become character counts below, so an
    // accented letter of two bytes takes one share of the width. A range that starts before this
    // word starts at its first byte.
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
  // The padding follows the height of the text: 20 pixels give 3.6 on each side, while 10 would
  // give 1.8 and are raised to 2. It is not clipped to the picture, so a box can reach outside it.
  const float pad = std::max(0.18f * (box->y1 - box->y0), 2.0f);
  return ScanBox{box->x0 - pad, box->y0 - pad, box->x1 + pad, box->y1 + pad};
}

std::vector<ScanHit> picture_hits(const std::vector<sorvel::OcrLine>& lines) {
  std::vector<ScanHit> hits;
  for (const sorvel::OcrLine& line : lines) {
    const LineText text = line_text(line);
    for (const sorvel::SensitiveSpan& span : sorvel::find_sensitive_spans(text.text))
      if (auto box = span_box(line, text, span.start, span.end)) hits.push_back(ScanHit{span.kind, *box});
  }
  return hits;
}

// Groups start 388 bytes apart, which is 97 pixels at four bytes each, so about one pixel in 97 is
// hashed. This keeps the test cheap; a change lying wholly between the sampled pixels does not
// alter the hash.
uint64_t picture_hash(std::span<const uint8_t> bytes) {
  uint64_t hash = 0xcbf29ce484222325ull;
  for (size_t i = 0; i < bytes.size(); i += 97 * 4)
    for (size_t k = i; k < std::min(i + 4, bytes.size()); ++k) {
      hash ^= bytes[k];
      hash *= 0x100000001b3ull;
    }
  return hash;
}

namespace {

float area(const ScanBox& b) { return (b.x1 - b.x0) * (b.y1 - b.y0); }

// Two boxes of 10 by 10 shifted by 5 share 50 of 150, or 0.33, and match; shifted by 6 they share
// 40 of 160, or 0.25, and do not. The lower bound of 1 on the union avoids dividing by zero for
// boxes without area.
bool boxes_match(const ScanBox& a, const ScanBox& b) {
  const float inter = std::max(0.0f, std::min(a.x1, b.x1) - std::max(a.x0, b.x0)) *
                      std::max(0.0f, std::min(a.y1, b.y1) - std::max(a.y0, b.y0));
  const float uni = area(a) + area(b) - inter;
  return inter / std::max(uni, 1.0f) > 0.3f;
}

} // namespace

// Expects one call per sample with rising times, also when there are no hits, since an empty list
// is what closes the tracks. Closing comes first, so a hit that matches no earlier box starts a
// new track instead of reviving an ended one.
void ScanTracker::follow(const std::vector<ScanHit>& hits, int64_t t) {
  std::vector<Track> kept;
  for (Track& track : open_) {
    const bool seen = std::any_of(hits.begin(), hits.end(), [&](const ScanHit& hit) {
      return hit.kind == track.kind && boxes_match(track.box, hit.box);
    });
    if (seen) {
      track.last = t;
      kept.push_back(track);
    } else {
      // `last` is still the time of the latest sample that had a match, so the area ends from
      // there plus the margin, not from the current time.
      results_.push_back(redaction_from_hit(track.kind, track.box, track.first, track.last, duration_));
    }
  }
  open_ = std::move(kept);
  for (const ScanHit& hit : hits) {
    // Tracks opened earlier in this same loop are searched too, so overlapping hits of one kind
    // within a picture join a single track. If several tracks match, the first takes the hit.
    auto match = std::find_if(open_.begin(), open_.end(), [&](const Track& track) {
      return hit.kind == track.kind && boxes_match(track.box, hit.box);
    });
    if (match == open_.end()) {
      open_.push_back(Track{hit.box, t, hit.kind, t});
      continue;
    }
    // A redaction has one fixed rectangle for its whole span, so the box only grows, to cover each
    // place the text was matched.
    match->box = ScanBox{std::min(match->box.x0, hit.box.x0), std::min(match->box.y0, hit.box.y0),
                         std::max(match->box.x1, hit.box.x1), std::max(match->box.y1, hit.box.y1)};
  }
}

// The sort is needed because results are stored in the order the tracks closed, not the order they
// began. Equal starts keep that closing order.
std::vector<Redaction> ScanTracker::finish() {
  for (const Track& track : open_)
    results_.push_back(redaction_from_hit(track.kind, track.box, track.first, track.last, duration_));
  open_.clear();
  std::stable_sort(results_.begin(), results_.end(),
                   [](const Redaction& a, const Redaction& b) { return a.span.start < b.span.start; });
  return std::move(results_);
}

JobOutcome run_sensitive_scan(const Recording& recording, JobProgress& progress,
                              const Recognizer& recognize_with, const base::TaskControl* control) {
  // One engine for the whole scan: starting one costs far more than a picture.
  sorvel::OcrEngine engine;
  Recognizer recognize = recognize_with ? recognize_with : [&engine](const brennik_core::Image& picture) {
    return sorvel::recognize_text(engine, picture);
  };
  // The warm-up brings a missing recognition language to light before any
  // video is decoded.
  brennik_core::TextSpec warm;
  warm.text = "Sorvel 0123 warm-up";
  warm.size = 28;
  warm.color = {20, 20, 20, 255};
  warm.outline = 0;
  warm.outline_color = {0, 0, 0, 255};
  warm.background = brennik_core::Color{255, 255, 255, 255};
  warm.align = brennik_core::TextAlign::Left;
  auto picture = brennik_core::render_text(warm);
  if (!picture) return job_outcome::Failed{picture.error().line()};
  // What is read from the drawn line is thrown away; only a failure matters.
  if (auto lines = recognize(*picture); !lines) return job_outcome::Failed{lines.error().line()};

  auto sources = open_video_sources(recording);
  if (!sources) return job_outcome::Failed{sources.error().line()};
  sources->camera.reset(); // only the screen is read
  FrameSource& screen = sources->screen;
  const int64_t duration = recording.meta.duration_us;
  // Nothing to sample: an empty result, not an error. It comes after the warm-up, so a recogniser
  // that cannot work is still reported.
  if (duration < 1) return job_outcome::Hidden{};

  ScanTracker tracker(duration);
  // Kept outside the loop because an unchanged picture reuses the hits of the last one recognised.
  std::vector<ScanHit> hits;
  uint64_t previous = 0;
  for (int64_t t = 0; t < duration; t += kScanSampleStep) {
    if (control && control->cancelled()) return job_outcome::Failed{cancelled_text};
    progress.store(float(t) / float(duration));
    auto at = screen.frame_at(t);
    if (!at) return job_outcome::Failed{at.error().line()};
    if (!at->frame) break;
    const std::vector<uint8_t>& bytes = at->frame->bytes;
    const uint64_t hash = picture_hash(bytes);
    if (hash != previous) {
      previous = hash;
      // Frames come as BGRA while the recogniser takes RGBA.
      RgbaImage rgba = bgra_to_rgba(bytes, screen.width, screen.height);
      auto lines = recognize(brennik_core::Image{rgba.width, rgba.height, std::move(rgba.pixels)});
      if (!lines) return job_outcome::Failed{lines.error().line()};
      hits = picture_hits(*lines);
    }
    // Also called for unchanged pictures: otherwise `last` would stay at the first sample, and
    // text standing still for 10 s would be covered only around its first appearance.
    tracker.follow(hits, t);
  }
  return job_outcome::Hidden{tracker.finish()};
}

Job start_sensitive_scan(std::shared_ptr<const Recording> recording) {
  return start_job("job-scan", "Reading the screen…", std::move(recording),
                   [](const Recording& recording, JobProgress& progress, const base::TaskControl& control) {
                     // The empty Recognizer selects the scan's own engine.
                     return run_sensitive_scan(recording, progress, {}, &control);
                   });
}

} // namespace tavlio::gui
