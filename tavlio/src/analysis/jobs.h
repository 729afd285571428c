// The editor's four analysis jobs beside noise removal: captions through
// the speech worker, the face in the camera video ("faces.json"), the
// sensitive text on the screen (proposed hidden areas) and the long
// silences of the microphone (proposed cuts). Each body runs on a job's
// Task and gives one JobOutcome; the pieces the bodies are made of are here
// too, so tests can reach them.
#pragma once

#include "analysis/outcome.h"
#include "model/items.h"
#include "threads.h"
#include "model/recording.h"

#include "analysis/ocr.h"
#include "analysis/redact.h"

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
// the worker (its whole process group) and waits for it to end.
JobOutcome run_captions_job(const Recording& recording, bool denoise, JobProgress& progress,
                            const std::optional<std::filesystem::path>& worker = speech_worker_path(),
                            const base::TaskControl* control = nullptr);

// ---- Face ----------------------------------------------------------------------

inline constexpr int64_t kFaceSampleStep = 200'000;

// Samples the camera video five times a second, keeps the largest face of
// each sample and writes "faces.json" (through a temporary file). `cascade`
// is the detector's model; empty: the system's. A cancelled `control` (the
// program's end) stops the sampling without writing.
JobOutcome run_face_job(const Recording& recording, JobProgress& progress,
                        const std::filesystem::path& cascade = {},
                        const base::TaskControl* control = nullptr);

// ---- Sensitive text ------------------------------------------------------------

inline constexpr int64_t kScanSampleStep = 500'000;
inline constexpr int64_t kScanMargin = 500'000;
// How long a track stays open without being seen: a misread or two of the
// same secret must not end its hidden area.
inline constexpr int64_t kScanMissLimit = 3'000'000;

// x0, y0, x1, y1 in screen-video pixels.
struct ScanBox {
  float x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  bool operator==(const ScanBox&) const = default;
};

struct ScanHit {
  tavlio::analysis::SensitiveKind kind = tavlio::analysis::SensitiveKind::KeyOrPassword;
  ScanBox box;
  // The sensitive text without its spaces: followed from sample to sample,
  // never stored.
  std::string text = {};
};

// A proposed hidden area: the kind's translated label, the time seen plus
// the margin on each side within [0, duration], the box, mosaic.
Redaction redaction_from_hit(tavlio::analysis::SensitiveKind kind, const ScanBox& box, int64_t first, int64_t last,
                             int64_t duration);

// The words of a line joined by single spaces, and each word's byte range.
struct LineText {
  std::string text;
  std::vector<std::pair<size_t, size_t>> words; // [start, end)
};
LineText line_text(const tavlio::analysis::OcrLine& line);

// The padded box over the part of the line's words that the byte range
// [start, end) of its text covers (characters taken as equally wide); none
// when the range touches no word.
std::optional<ScanBox> span_box(const tavlio::analysis::OcrLine& line, const LineText& text, size_t start, size_t end);

// The hits of one recognised picture, line by line, span by span.
std::vector<ScanHit> picture_hits(const std::vector<tavlio::analysis::OcrLine>& lines);

// Whether the lines hold, at the box, the text `wanted` with the spaces
// taken out, or one a few edits from it (one in five characters, at least
// one): the same secret read as two words instead of one, or with a letter
// misread, which the rules may no longer call sensitive. The words at the
// box are those at least half inside it; any run of them in one line counts.
bool text_read_at(const std::vector<tavlio::analysis::OcrLine>& lines, const ScanBox& box, std::string_view wanted);

// The change test of the scan: the picture's grey levels averaged over
// cells of kSketchCell x kSketchCell pixels. On the encoder's own 1080p
// pictures of a still screen the cells moved by at most 3 levels between
// samples (single pixels by up to 10, at key frames), while one changed digit
// of 20 px text moved a cell by 57 or more; 8-pixel cells already blurred
// that digit to 16.
inline constexpr uint32_t kSketchCell = 4;
inline constexpr int kSketchTolerance = 12;
struct PictureSketch {
  uint32_t width = 0, height = 0; // of the picture
  uint32_t columns = 0, rows = 0;
  std::vector<uint8_t> cells; // row by row
};
// From packed top-down BGRA.
PictureSketch sketch_picture(std::span<const uint8_t> bgra, uint32_t width, uint32_t height);
// Whether some cell differs by more than kSketchTolerance, among all of them
// or only those the box touches; sketches of different pictures sizes differ.
bool sketches_differ(const PictureSketch& a, const PictureSketch& b,
                     const std::optional<ScanBox>& within = {});

// What the tracker sees of a sample beside its hits: the lines they came
// from and the picture's sketch. Either may be missing.
struct ScanView {
  const std::vector<tavlio::analysis::OcrLine>* lines = nullptr;
  std::shared_ptr<const PictureSketch> sketch;
};

// Boxes followed from sample to sample. A track is seen in a sample when a
// hit of its kind overlaps it by more than 0.3 (intersection over union; it
// grows to the union of those hits), when its text is read at its place
// (text_read_at), or when the picture did not change there since it was last
// read. A track not seen stays open for kScanMissLimit, so a misread does not
// end it, and then closes at the last time it was seen.
class ScanTracker {
public:
  explicit ScanTracker(int64_t duration) : duration_(duration) {}
  void follow(const std::vector<ScanHit>& hits, int64_t t, const ScanView& view = {});
  // Closes the tracks still open; the redactions by start.
  std::vector<Redaction> finish();

private:
  struct Track {
    ScanBox box;
    int64_t first = 0;
    tavlio::analysis::SensitiveKind kind = tavlio::analysis::SensitiveKind::KeyOrPassword;
    int64_t last = 0;
    std::string text;                          // as last read
    std::shared_ptr<const PictureSketch> read; // the picture it was last read in
  };
  void close(const Track& track);
  int64_t duration_;
  std::vector<Track> open_;
  std::vector<Redaction> results_;
};

// ---- Reading only what changed ----

// Pixels [x0, x1) x [y0, y1) of the screen video.
struct PixelBox {
  uint32_t x0 = 0, y0 = 0, x1 = 0, y1 = 0;
  uint64_t area() const { return uint64_t(x1 - x0) * (y1 - y0); }
  bool operator==(const PixelBox&) const = default;
};

// What one sample asks of the recogniser, found from its pixels alone: the
// regions to read afresh, and the regions whose text moved up or down by
// `dy` (their earlier words move with it).
struct ScreenChange {
  struct Move {
    PixelBox region; // in the sample: the earlier words here give way
    int32_t dy = 0;  // the words of region rows [y0 - dy, y1 - dy) land here
    uint32_t y0 = 0, y1 = 0;
  };
  bool whole = false; // the sample is read whole, the earlier words all go
  std::vector<Move> moves;
  // The regions to read; when whole, the bands the picture is read in
  // (none: the picture in one piece).
  std::vector<PixelBox> reads;
  bool empty() const { return !whole && moves.empty() && reads.empty(); }
};

// Compares each sample with what the words found so far were read from,
// cell by cell with the change test's tolerance, and takes the sample as
// that reference where it changed. Changed cells become regions grown over
// the ink around them to blank rows and wide blank gaps, so a text line is
// never cut; a region whose rows match the reference shifted up or down is
// moved, and only the rows that scrolled in are read. The first sample is
// read whole. Tall regions, the whole picture too, are read in bands cut at
// rows without ink, for the readers to share.
class ChangeFinder {
public:
  // From packed top-down BGRA and its sketch.
  ScreenChange next(std::span<const uint8_t> bgra, uint32_t width, uint32_t height,
                    const PictureSketch& sketch);

private:
  PictureSketch reference_;
  std::vector<uint8_t> grey_; // the reference's pixels, grey
  bool started_ = false;
};

// The words on screen, merged from the regions read and moved so far.
class ScreenWords {
public:
  // `read` holds the lines of each of the change's reads (of the whole
  // picture when it is whole and has none), in the sample's pixels.
  void apply(const ScreenChange& change, std::vector<std::vector<tavlio::analysis::OcrLine>> read);
  const std::vector<tavlio::analysis::OcrLine>& lines() const { return lines_; }

private:
  std::vector<tavlio::analysis::OcrLine> lines_;
};

// Text recognition of one RGBA picture, stopping when `cancel` says so. The
// scan calls it from several threads at once.
using Recognizer = std::function<base::Result<std::vector<tavlio::analysis::OcrLine>>(const brennik_core::Image&,
                                                                            const tavlio::analysis::OcrCancel& cancel)>;

enum class ScanReading {
  ChangedRegions, // only what changed since the last sample, as a user's scan does
  WholePictures,  // every changed sample whole, for comparison
};
// What the scan handed to the recogniser, the warm-up aside.
struct ScanStats {
  uint64_t pictures = 0, pixels = 0;
  uint64_t moved = 0; // regions moved instead of read
  // Wall seconds: decoding the samples, finding what changed, and the
  // readers' reading added up.
  double decoding = 0, finding = 0, reading = 0;
};
struct ScanOptions {
  ScanReading reading = ScanReading::ChangedRegions;
  ScanStats* stats = nullptr;
};

// The scan of `duration` microseconds of pictures of one size, sampled every
// half second: `sample` gives the packed BGRA picture at a time, or none past
// the video's end.
struct ScanPictures {
  uint32_t width = 0, height = 0;
  int64_t duration = 0;
  std::function<base::Result<std::optional<std::vector<uint8_t>>>(int64_t t)> sample;
};
JobOutcome scan_pictures(const ScanPictures& pictures, JobProgress& progress, const Recognizer& recognize,
                         const ScanOptions& options = {});

// Warms the recogniser up on a drawn line, then reads what changed in every
// half-second sample of the screen video, several pieces at a time on the
// shared pool, each worker with an engine of its own (one thread each). A
// cancelled `control` (the program's end) stops the reading inside the
// engine's call.
JobOutcome run_sensitive_scan(const Recording& recording, JobProgress& progress,
                              const Recognizer& recognize = {}, const base::TaskControl* control = nullptr,
                              const ScanOptions& options = {});

// ---- Long silences ----------------------------------------------------------

// The quiet stretches of at least one second in the first microphone track
// (its cleaned copy when `denoise` is on and it exists), each 0.25 s inside
// its ends and kept when more than 0.5 s is left. No speech: no usable
// microphone track, or its loud parts too quiet to tell.
job_outcome::Silences find_long_silences(const Recording& recording, bool denoise);

} // namespace tavlio::gui
