// The editor's three analysis jobs beside noise removal: captions through
// the speech worker, the face in the camera video ("faces.json"), and the
// sensitive text on the screen (proposed hidden areas). Each body runs on
// the job frame's Task (gui/jobs.h) and gives one JobOutcome; the pieces the
// bodies are made of are here too, so tests can reach them.
#pragma once

#include "gui/jobs.h"
#include "model/items.h"
#include "model/recording.h"

#include "ocr.h"
#include "redact.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavlio::gui {

// ---- Captions ------------------------------------------------------------------

// "tavlio-stt" in the folder of the running program; none when that
// program's path cannot be had.
std::optional<std::filesystem::path> speech_worker_path();

// What the worker's standard error told: progress lines go to the cell, the
// last other line is kept for the error. Lines end at a line feed (a CR
// before it goes too); bytes that are not UTF-8 are read as U+FFFD.
struct WorkerLines {
  std::string last_line;
  std::string pending; // the unfinished line
  void feed(std::string_view bytes, JobProgress& progress);
  void finish(JobProgress& progress); // the last line without a line feed

private:
  void take(JobProgress& progress);
};

// The first microphone track's WAV, or its cleaned copy when `denoise` is
// on and that copy exists; none without a microphone track.
std::optional<std::filesystem::path> captions_input(const Recording& recording, bool denoise);

// Runs the worker on the microphone sound and reads "captions.json", with
// filler words flagged. `worker` is where the worker is looked for.
// `control` is cancelled only when the program ends: the job then stops
// waiting for the worker, which runs on and still writes its file.
JobOutcome run_captions_job(const Recording& recording, bool denoise, JobProgress& progress,
                            const std::optional<std::filesystem::path>& worker = speech_worker_path(),
                            const base::TaskControl* control = nullptr);
// "Listening…", thread "job-captions".
Job start_captions_job(std::shared_ptr<const Recording> recording, bool denoise);

// ---- Face ----------------------------------------------------------------------

inline constexpr int64_t kFaceSampleStep = 200'000;

// Samples the camera video five times a second, keeps the largest face of
// each sample and writes "faces.json" (through a temporary file). `cascade`
// is the detector's model; empty: the system's. A cancelled `control` (the
// program's end) stops the sampling without writing.
JobOutcome run_face_job(const Recording& recording, JobProgress& progress,
                        const std::filesystem::path& cascade = {},
                        const base::TaskControl* control = nullptr);
// "Finding your face…", thread "job-face".
Job start_face_job(std::shared_ptr<const Recording> recording);

// ---- Sensitive text ------------------------------------------------------------

inline constexpr int64_t kScanSampleStep = 500'000;
inline constexpr int64_t kScanMargin = 500'000;

// x0, y0, x1, y1 in screen-video pixels.
struct ScanBox {
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool operator==(const ScanBox&) const = default;
};

struct ScanHit {
  sorvel::SensitiveKind kind = sorvel::SensitiveKind::KeyOrPassword;
  ScanBox box;
};

// A proposed hidden area: the kind's translated label, the time seen plus
// the margin on each side within [0, duration], the box, mosaic.
Redaction redaction_from_hit(sorvel::SensitiveKind kind, const ScanBox& box, int64_t first, int64_t last,
                             int64_t duration);

// The words of a line joined by single spaces, and each word's byte range.
struct LineText {
  std::string text;
  std::vector<std::pair<size_t, size_t>> words; // [start, end)
};
LineText line_text(const sorvel::OcrLine& line);

// The padded box over the part of the line's words that the byte range
// [start, end) of its text covers (characters taken as equally wide); none
// when the range touches no word.
std::optional<ScanBox> span_box(const sorvel::OcrLine& line, const LineText& text, size_t start, size_t end);

// The hits of one recognised picture, line by line, span by span.
std::vector<ScanHit> picture_hits(const std::vector<sorvel::OcrLine>& lines);

// The change test of the scan: 64-bit FNV-1a over every 97th group of four
// bytes.
uint64_t picture_hash(std::span<const uint8_t> bytes);

// Boxes followed from sample to sample: a box stays one track while each
// sample has a hit of its kind overlapping it by more than 0.3 (intersection
// over union), and grows to the union of those hits.
class ScanTracker {
public:
  explicit ScanTracker(int64_t duration) : duration_(duration) {}
  void follow(const std::vector<ScanHit>& hits, int64_t t);
  // Closes the tracks still open; the redactions by start.
  std::vector<Redaction> finish();

private:
  struct Track {
    ScanBox box;
    int64_t first = 0;
    sorvel::SensitiveKind kind = sorvel::SensitiveKind::KeyOrPassword;
    int64_t last = 0;
  };
  int64_t duration_;
  std::vector<Track> open_;
  std::vector<Redaction> results_;
};

// Text recognition of one RGBA picture (the scan's engine by default).
using Recognizer = std::function<base::Result<std::vector<sorvel::OcrLine>>(const brennik_core::Image&)>;

// Warms the recogniser up on a drawn line, then reads every changed
// half-second sample of the screen video.
JobOutcome run_sensitive_scan(const Recording& recording, JobProgress& progress,
                              const Recognizer& recognize = {}, const base::TaskControl* control = nullptr);
// "Reading the screen…", thread "job-scan".
Job start_sensitive_scan(std::shared_ptr<const Recording> recording);

// ---- Long silences ----------------------------------------------------------

// The quiet stretches of at least one second in the first microphone track
// (its cleaned copy when `denoise` is on and it exists), each 0.25 s inside
// its ends and kept when more than 0.5 s is left. No speech: no usable
// microphone track, or its loud parts too quiet to tell.
job_outcome::Silences find_long_silences(const Recording& recording, bool denoise);
// "Finding long silences…", thread "job-silences".
Job start_silences_job(std::shared_ptr<const Recording> recording, bool denoise);

} // namespace tavlio::gui
