// The clips an edit's trim, splits, cuts and speed ranges make, and the
// edits on them and on the items of the timeline's lanes: the one set of
// changes the editor, the command line and the tests make to an `Edit`.
// None of these records an undo step; the caller does (see model/history.h).
#pragma once

#include "model/edit.h"
#include "model/items.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

namespace tavlio {

// Track numbers of the timeline's lanes, as the item edits name them.
inline constexpr uint8_t kTrackClip = 0, kTrackZoom = 1, kTrackCaption = 2, kTrackHidden = 3, kTrackText = 4,
                         kTrackHighlight = 5;

enum class ClipState : uint8_t { Normal = 0, Cut = 1, Speed = 2 };

struct ClipSegment {
  int64_t start = 0;
  int64_t end = 0;
  ClipState state = ClipState::Normal;
  float speed = 1.0f; // read only for Speed clips
  bool operator==(const ClipSegment&) const = default;
};

// The clips of the last edit asked about, made again only when what
// they are made of changes (trim, splits, cuts, speeds, duration): the
// timeline and the preview's summary want them every frame, and an edit
// of many splits and cuts is costly to cut into clips.
struct ClipSegmentCache {
  std::optional<Span> trim;
  std::vector<int64_t> splits;
  std::vector<Span> cuts;
  std::vector<SpeedRange> speeds;
  int64_t duration = 0;
  bool made = false;
  std::vector<ClipSegment> clips;
};

struct WordRef {
  size_t caption = 0;
  size_t word = 0;
  const Word* ref = nullptr;
};

std::vector<ClipSegment> clip_segments(const Edit& edit, int64_t duration);
// clip_segments through the cache: the same clips, made only when their
// inputs differ from the last call's.
const std::vector<ClipSegment>& cached_clip_segments(ClipSegmentCache& cache, const Edit& edit,
                                                     int64_t duration);
void add_split(Edit& edit, int64_t t);
void join_at_split(Edit& edit, int64_t t, int64_t duration);
// [a, b) ends up in exactly one state; a factor within 0.01 of 1 is normal.
void set_range_state(Edit& edit, int64_t a, int64_t b, ClipState state, float speed = 1.0f);
// Each span split off and cut, in list order.
void cut_ranges(Edit& edit, const std::vector<Span>& spans);
// Every word in time order (equal starts keep caption and word order).
std::vector<WordRef> transcript_words(const std::vector<Caption>& captions);
void set_words_cut(Edit& edit, int64_t a, int64_t b, bool cut, int64_t duration);
// Cuts every filler word not more than half cut already.
void cut_filler_words(Edit& edit, int64_t duration);
// Puts a span a timeline drag made into the edit: the trim (the clip
// track, index -1) or the item of lane `track` at `index`, a zoom becoming
// one made by hand. False when there is no such item.
bool set_item_span(Edit& edit, uint8_t track, int64_t index, Span span);
// Adds a zoom made by hand over `span` at the edit's zoom scale, sorted in
// by start; the index of the first zoom starting where it does.
size_t add_zoom(Edit& edit, Span span);
// The same after taking out the automatic zooms `span` overlaps.
size_t add_zoom_over_automatic(Edit& edit, Span span);

} // namespace tavlio
