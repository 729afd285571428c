// The sensitive scan's hits and their tracks: the sensitive spans of the
// recognised lines as boxes, the change test of the pictures, and the boxes
// followed from sample to sample until they become proposed hidden areas.
#pragma once

#include "analysis/ocr.h"
#include "analysis/redact.h"
#include "model/items.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace tavlio::analysis {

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
  SensitiveKind kind = SensitiveKind::KeyOrPassword;
  ScanBox box;
  // The sensitive text without its spaces: followed from sample to sample,
  // never stored.
  std::string text = {};
};

// A proposed hidden area: the kind's translated label, the time seen plus
// the margin on each side within [0, duration], the box, mosaic.
Redaction redaction_from_hit(SensitiveKind kind, const ScanBox& box, int64_t first, int64_t last,
                             int64_t duration);

// The words of a line joined by single spaces, and each word's byte range.
struct LineText {
  std::string text;
  std::vector<std::pair<size_t, size_t>> words; // [start, end)
};
LineText line_text(const OcrLine& line);

// The padded box over the part of the line's words that the byte range
// [start, end) of its text covers (characters taken as equally wide); none
// when the range touches no word.
std::optional<ScanBox> span_box(const OcrLine& line, const LineText& text, size_t start, size_t end);

// The hits of one recognised picture, line by line, span by span.
std::vector<ScanHit> picture_hits(const std::vector<OcrLine>& lines);

// Whether the lines hold, at the box, the text `wanted` with the spaces
// taken out, or one a few edits from it (one in five characters, at least
// one): the same secret read as two words instead of one, or with a letter
// misread, which the rules may no longer call sensitive. The words at the
// box are those at least half inside it; any run of them in one line counts.
bool text_read_at(const std::vector<OcrLine>& lines, const ScanBox& box, std::string_view wanted);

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
  const std::vector<OcrLine>* lines = nullptr;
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
    SensitiveKind kind = SensitiveKind::KeyOrPassword;
    int64_t last = 0;
    std::string text;                          // as last read
    std::shared_ptr<const PictureSketch> read; // the picture it was last read in
  };
  void close(const Track& track);
  int64_t duration_;
  std::vector<Track> open_;
  std::vector<Redaction> results_;
};

} // namespace tavlio::analysis
