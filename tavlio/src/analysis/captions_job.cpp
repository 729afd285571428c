#include "analysis/captions_job.h"

#include "analysis/filler.h"
#include "fileio.h"
#include "log.h"
#include "media/denoise.h"
#include "model/captions.h"
#include "platform/desktop/process.h"
#include "utf8.h"

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <functional>
#include <unistd.h>

namespace tavlio::analysis {

using job_outcome::Failure;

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

} // namespace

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

// The worker in a process group of its own: standard input and output on
// /dev/null, standard error read to its end as it comes (its lines feed
// `lines`, and a worker that goes on writing after a bad line never blocks
// on a full pipe), then waited for. The exit status; a death by signal N
// gives 128 + N; none when a cancelled `control` stopped the worker's whole
// group.
base::Result<std::optional<int>> run_worker(const std::vector<std::string>& argv, WorkerLines& lines,
                                            JobProgress& progress, const base::TaskControl* control) {
  platform::ProcessOptions options;
  options.output = platform::ChildOutput::Discard;
  auto child = platform::Child::start(argv, options, platform::ChildGroup::Own);
  if (!child) return base::fail(std::move(child.error()));
  std::function<bool()> cancelled;
  if (control) cancelled = [control] { return control->cancelled(); };
  const platform::ProcessResult result =
      child->finish(cancelled, [&](std::string_view bytes) { lines.feed(bytes, progress); });
  if (control && control->cancelled()) return std::optional<int>{};
  lines.finish(progress);
  return std::optional<int>{result.status};
}

} // namespace

JobOutcome run_captions_job(const Recording& recording, bool denoise, JobProgress& progress,
                            const std::optional<fs::path>& worker, const base::TaskControl* control) {
  std::error_code ec;
  if (!worker || !fs::exists(*worker, ec)) return job_outcome::Failed{.kind = Failure::NoSpeechModule};
  const std::optional<fs::path> wav = captions_input(recording, denoise);
  if (!wav) return job_outcome::Failed{.kind = Failure::NoMicrophone};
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
  if (!*status) return job_outcome::Failed{.kind = Failure::Stopped};
  if (**status != 0) {
    if (lines.last_line.empty()) return job_outcome::Failed{.kind = Failure::CaptionsNotMade};
    // The worker's model download: its address and what went wrong follow.
    if (starts_with(lines.last_line, "download ")) {
      // The worker's own words for the log; the user reads what they mean.
      base::logger("tavlio::gui::jobs")->warn("speech worker: {}", lines.last_line);
      std::string_view why = std::string_view(lines.last_line).substr(std::string_view("download ").size());
      if (starts_with(why, "of ")) why.remove_prefix(3); // "download of … stopped early"
      // The worker ends the line with the folder its model files go into.
      constexpr std::string_view kFolderHint =
          " · without a connection, copy config.json, tokenizer.json and model.safetensors into ";
      const size_t hint = why.rfind(kFolderHint);
      job_outcome::Failed failed{std::string(why.substr(0, hint)), Failure::ModelDownload};
      if (hint != std::string_view::npos)
        failed.model_folder = std::string(why.substr(hint + kFolderHint.size()));
      failed.try_again = true;
      return failed;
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

} // namespace tavlio::analysis
