// What the sensitive scan reads of each sample: the regions that changed
// since the words found so far were read, the regions that only scrolled,
// and the words on screen merged from them.
#pragma once

#include "analysis/ocr.h"
#include "analysis/scan_tracker.h"

#include <cstdint>
#include <span>
#include <vector>

namespace tavlio::analysis {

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
  void apply(const ScreenChange& change, std::vector<std::vector<OcrLine>> read);
  const std::vector<OcrLine>& lines() const { return lines_; }

private:
  std::vector<OcrLine> lines_;
};

// The region as an RGBA piece for the recogniser, its border pixels
// repeated a few times around it.
brennik_core::Image piece_of(std::span<const uint8_t> bgra, uint32_t width, const PixelBox& b);
// The lines read from a piece of region `b`, in the sample's pixels; words
// that the recogniser placed on the repeated border are not the region's.
std::vector<OcrLine> place_piece(std::vector<OcrLine> lines, const PixelBox& b);

} // namespace tavlio::analysis
