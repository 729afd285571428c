#include "analysis/scan_regions.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <optional>

namespace tavlio::analysis {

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

bool centre_in(const OcrWord& word, const PixelBox& b) {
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

void ScreenWords::apply(const ScreenChange& change, std::vector<std::vector<OcrLine>> read) {
  if (change.whole && read.size() <= 1) {
    lines_ = read.empty() ? std::vector<OcrLine>{} : std::move(read[0]);
    return;
  }
  if (change.whole) lines_.clear(); // read in blocks
  auto read_again = [&](const OcrWord& word) {
    return std::any_of(change.reads.begin(), change.reads.end(),
                       [&](const PixelBox& b) { return centre_in(word, b); });
  };
  // The words that scrolled, from where they were before anything changed;
  // those that land where a piece is read afresh give way to it.
  std::vector<OcrLine> merged;
  for (const ScreenChange::Move& move : change.moves) {
    const PixelBox from{move.region.x0, uint32_t(int64_t(move.y0) - move.dy), move.region.x1,
                        uint32_t(int64_t(move.y1) - move.dy)};
    for (const OcrLine& line : lines_) {
      OcrLine moved;
      for (const OcrWord& word : line.words)
        if (centre_in(word, from)) {
          OcrWord there = word;
          there.rect.y += float(move.dy);
          if (!read_again(there)) moved.words.push_back(std::move(there));
        }
      if (!moved.words.empty()) merged.push_back(std::move(moved));
    }
  }
  auto replaced = [&](const OcrWord& word) {
    return std::any_of(change.moves.begin(), change.moves.end(),
                       [&](const ScreenChange::Move& m) { return centre_in(word, m.region); }) ||
           read_again(word);
  };
  for (OcrLine& line : lines_) {
    std::erase_if(line.words, replaced);
    if (!line.words.empty()) merged.push_back(std::move(line));
  }
  for (std::vector<OcrLine>& lines : read)
    for (OcrLine& line : lines)
      if (!line.words.empty()) merged.push_back(std::move(line));
  std::stable_sort(merged.begin(), merged.end(), [](const OcrLine& a, const OcrLine& b) {
    const OcrRect &p = a.words.front().rect, &q = b.words.front().rect;
    return p.y != q.y ? p.y < q.y : p.x < q.x;
  });
  lines_ = std::move(merged);
}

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
std::vector<OcrLine> place_piece(std::vector<OcrLine> lines, const PixelBox& b) {
  std::vector<OcrLine> placed;
  for (OcrLine& line : lines) {
    OcrLine kept;
    for (OcrWord& word : line.words) {
      word.rect.x += float(b.x0) - float(kPiecePad);
      word.rect.y += float(b.y0) - float(kPiecePad);
      if (centre_in(word, b)) kept.words.push_back(std::move(word));
    }
    if (!kept.words.empty()) placed.push_back(std::move(kept));
  }
  return placed;
}

} // namespace tavlio::analysis
