/*
 * Turns the sensitive spans found in recognised text into timed mosaic boxes over the screen
 * video. For each sample, picture_hits joins the words of a line into text, finds the spans in it
 * and maps their byte ranges back to pixels. ScanTracker::follow then matches those hits against
 * the open tracks, falling back on the text at the track's place and then on the sketches of the
 * picture. Tracks that close, during follow or in finish, become redactions. Samples must come in
 * time order, with finish last, since a track's age is measured from the time it was last seen.
 */
#include "analysis/scan_tracker.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>

namespace tavlio::analysis {

namespace {

// Counts the characters of UTF-8 text (bytes that start a character).
size_t characters(std::string_view s) {
  return size_t(std::count_if(s.begin(), s.end(),
                              [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

} // namespace

Redaction redaction_from_hit(SensitiveKind kind, const ScanBox& box, int64_t first, int64_t last,
                             int64_t duration) {
  // The margin is cut at both ends: with first 200'000, last 1'000'000 and duration 1'200'000 the
  // span is 0 to 1'200'000.
  const int64_t start = std::max<int64_t>(first - kScanMargin, 0);
  const int64_t end = std::min(last + kScanMargin, duration);
  Redaction r;
  r.span = Span{std::min(start, end), std::max(start, end)};
  r.rect = Rect{box.x0, box.y0, box.x1, box.y1};
  r.kind = RedactionKind::Mosaic;
  // The kind's English name: the interface says it in its language.
  r.found = std::string(sensitive_kind_label(kind));
  return r;
}

LineText line_text(const OcrLine& line) {
  LineText out;
  for (const OcrWord& word : line.words) {
    if (!out.words.empty()) out.text.push_back(' ');
    const size_t start = out.text.size();
    out.text += word.text;
    out.words.emplace_back(start, out.text.size());
  }
  return out;
}

// Works by share of characters: for an 8-character word at x 100, 80 wide, bytes 4 to 8 of ASCII
// text give x 140 to 180 before padding.
std::optional<ScanBox> span_box(const OcrLine& line, const LineText& text, size_t s, size_t e) {
  std::optional<ScanBox> box;
  for (size_t i = 0; i < line.words.size() && i < text.words.size(); ++i) {
    const auto [ws, we] = text.words[i];
    // Both ranges are half open, so a range covering only the space between two words touches
    // neither. Passing this test also means e > ws, which keeps the unsigned e - ws below from
    // wrapping.
    if (!(ws < e && s < we)) continue;
    const OcrWord& word = line.words[i];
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
  // The padding follows the height of the box, on all sides: 20 pixels high gives 3.6, and below
  // about 11 pixels the minimum of 2 applies.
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

std::vector<ScanHit> picture_hits(const std::vector<OcrLine>& lines) {
  std::vector<ScanHit> hits;
  for (const OcrLine& line : lines) {
    const LineText text = line_text(line);
    for (const SensitiveSpan& span : find_sensitive_spans(text.text))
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

// Two 100 x 20 boxes shifted sideways by 50 share 1000 of 3000 pixels, 0.33, and match; shifted by
// 60 they share 800 of 3200, 0.25, and do not.
bool boxes_match(const ScanBox& a, const ScanBox& b) {
  const float inter = intersection(a, b);
  const float uni = area(a) + area(b) - inter;
  return inter / std::max(uni, 1.0f) > 0.3f;
}

// Levenshtein distance of two byte strings, giving up (limit + 1) once it
// is certain to exceed `limit`.
size_t edit_distance(std::string_view a, std::string_view b, size_t limit) {
  // The difference in length is a lower bound of the distance, so such pairs need no table.
  if ((a.size() > b.size() ? a.size() - b.size() : b.size() - a.size()) > limit) return limit + 1;
  std::vector<size_t> row(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j)
    row[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // One row serves as the whole table: diagonal keeps the previous row's value up and to the
    // left, which the loop has already overwritten.
    size_t diagonal = row[0];
    row[0] = i;
    size_t best = row[0];
    for (size_t j = 1; j <= b.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({above + 1, row[j - 1] + 1, diagonal + (a[i - 1] == b[j - 1] ? 0 : 1)});
      diagonal = above;
      best = std::min(best, row[j]);
    }
    // The minimum of a row never falls from one row to the next, so the final distance cannot come
    // back under the limit.
    if (best > limit) return limit + 1;
  }
  return row[b.size()];
}

} // namespace

bool text_read_at(const std::vector<OcrLine>& lines, const ScanBox& box, std::string_view wanted) {
  // Without this, the limit of at least 1 would let any single character match an empty text.
  if (wanted.empty()) return false;
  // Counted in bytes: 12 bytes allow 2 edits, 4 bytes allow 1.
  const size_t limit = std::max<size_t>(1, wanted.size() / 5);
  for (const OcrLine& line : lines) {
    const size_t n = line.words.size();
    auto inside = [&](size_t i) {
      const OcrRect& r = line.words[i].rect;
      const ScanBox word{r.x, r.y, r.x + r.w, r.y + r.h};
      return intersection(word, box) >= 0.5f * area(word) && area(word) > 0;
    };
    // Tries each word as the start of a run, which ends at the first word not inside the box.
    for (size_t first = 0; first < n; ++first) {
      std::string joined;
      for (size_t i = first; i < n && inside(i); ++i) {
        joined += without_spaces(line.words[i].text);
        if (edit_distance(joined, wanted, limit) <= limit) return true;
        // More words only make the run longer, so no extension of it can match any more.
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
  // Rounded up, so a width of 10 gives 3 columns, the last only 2 pixels wide.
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
      // Cells at the right and bottom edges may be partial; dividing by their real pixel count
      // keeps them from looking darker.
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
    // Clamped while still signed, because the padding can push a box to negative coordinates,
    // which must not wrap as unsigned.
    auto cell = [](float v, uint32_t cells) {
      return uint32_t(std::clamp<int64_t>(int64_t(std::floor(v / float(kSketchCell))), 0, cells));
    };
    c0 = cell(within->x0, a.columns);
    r0 = cell(within->y0, a.rows);
    // The cell holding the far edge is included: x from 10 to 21 covers columns 2 to 5.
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

// Open tracks are settled first, then the hits extend them or start new ones. A track that a hit
// matches in the second pass already got its last time in the first, which uses the same test
// before any box grows.
void ScanTracker::follow(const std::vector<ScanHit>& hits, int64_t t, const ScanView& view) {
  std::vector<Track> kept;
  for (Track& track : open_) {
    const auto hit = std::find_if(hits.begin(), hits.end(), [&](const ScanHit& hit) {
      return hit.kind == track.kind && boxes_match(track.box, hit.box);
    });
    if (hit != hits.end()) {
      track.last = t;
      // Replaced only when the text was really read. An unchanged picture leaves it alone, so slow
      // drift adds up against the last reading instead of passing step by step.
      track.read = view.sketch;
    } else if (view.lines && text_read_at(*view.lines, track.box, track.text)) {
      track.last = t;
      track.read = view.sketch;
    } else if (track.read && view.sketch && !sketches_differ(*track.read, *view.sketch, track.box)) {
      // Still there: the reader missed it, the picture did not change.
      track.last = t;
    } else if (t - track.last > kScanMissLimit) {
      // Ends at the last sighting, not at t: last seen at 1'000'000, a track survives a miss at
      // 4'000'000 and closes at 4'500'000 with 1'000'000 as its end, before the margin.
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
      // Later hits of this same sample can match the new track too, so overlapping hits of one
      // kind share a track.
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
  // Needed because tracks are stored in the order they close, not the order they start; equal
  // starts keep their closing order.
  std::stable_sort(results_.begin(), results_.end(),
                   [](const Redaction& a, const Redaction& b) { return a.span.start < b.span.start; });
  return std::move(results_);
}

} // namespace tavlio::analysis
