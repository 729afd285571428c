// Clips derived from the edit's trim, splits, cuts and speed ranges, and
// the edits on them and on the lanes' items.
#include "model/edit_ops.h"

#include "model/time_map.h"

#include <algorithm>
#include <cmath>

namespace tavlio {

namespace {

// A factor this close to 1 plays at normal speed.
constexpr float normal_speed_tolerance = 0.01f;

// The item span a lane's track and index name; none for the clip track.
Span* span_at(Edit& edit, uint8_t track, int64_t index) {
  if (index < 0) return nullptr;
  const size_t i = size_t(index);
  switch (track) {
  case kTrackZoom:
    return i < edit.zooms.size() ? &edit.zooms[i].span : nullptr;
  case kTrackCaption:
    return i < edit.captions.size() ? &edit.captions[i].span : nullptr;
  case kTrackHidden:
    return i < edit.redactions.size() ? &edit.redactions[i].span : nullptr;
  case kTrackText:
    return i < edit.texts.size() ? &edit.texts[i].span : nullptr;
  case kTrackHighlight:
    return i < edit.highlights.size() ? &edit.highlights[i].span : nullptr;
  default:
    return nullptr;
  }
}

} // namespace

// Trim ends (or 0 and the duration) and the splits strictly between them become boundaries, and
// each neighbouring pair is a clip whose state is looked up at its midpoint. With duration 10, a
// split at 4 and a cut [4, 10), the clips are [0, 4), normal at 2, and [4, 10), cut at 7. Cuts and
// speed ranges add no boundaries themselves, which is why cut_ranges and set_words_cut add splits
// first.
std::vector<ClipSegment> clip_segments(const Edit& edit, int64_t duration) {
  int64_t first = std::min<int64_t>(duration, 0);
  int64_t last = std::max<int64_t>(duration, 0);
  if (edit.trim) {
    first = edit.trim->start;
    last = edit.trim->end;
  }
  std::vector<int64_t> points{first, last};
  for (int64_t split : edit.splits)
    if (first < split && split < last) points.push_back(split);
  std::sort(points.begin(), points.end());
  // Equal ends collapse into one point here, so an empty trim or a zero duration gives no clips.
  points.erase(std::unique(points.begin(), points.end()), points.end());

  // The midpoints rise, so each list is swept once rather than searched
  // for every clip.
  FirstHolding cuts(edit.cuts);
  std::vector<Span> speed_spans;
  speed_spans.reserve(edit.speeds.size());
  for (const auto& [span, factor] : edit.speeds)
    speed_spans.push_back(span);
  FirstHolding speeds(std::move(speed_spans));
  std::vector<ClipSegment> clips;
  clips.reserve(points.size());
  for (size_t i = 0; i + 1 < points.size(); ++i) {
    const int64_t t = points[i];
    const int64_t u = points[i + 1];
    // Wide, so that bounds read from a file cannot overflow the sum.
    const auto m = int64_t((__int128(t) + u) / 2);
    ClipSegment clip{t, u, ClipState::Normal, 1.0f};
    // Cuts are asked first, so a clip that lies in both a cut and a speed range is cut.
    if (cuts.at(m)) {
      clip.state = ClipState::Cut;
    } else if (auto speed = speeds.at(m)) {
      clip.state = ClipState::Speed;
      clip.speed = edit.speeds[*speed].second;
    }
    clips.push_back(clip);
  }
  return clips;
}

// The reference is to the cache's own list, so a later call with other inputs changes it under
// whoever still holds it.
const std::vector<ClipSegment>& cached_clip_segments(ClipSegmentCache& cache, const Edit& edit,
                                                     int64_t duration) {
  // Compared by value, so no way of changing the edit can leave stale clips.
  if (cache.made && cache.duration == duration && cache.trim == edit.trim && cache.splits == edit.splits &&
      cache.cuts == edit.cuts && cache.speeds == edit.speeds)
    return cache.clips;
  cache.clips = clip_segments(edit, duration);
  cache.trim = edit.trim;
  cache.splits = edit.splits;
  cache.cuts = edit.cuts;
  cache.speeds = edit.speeds;
  cache.duration = duration;
  cache.made = true;
  return cache.clips;
}

// Keeps the splits sorted and adds no duplicate; a time already in the list changes nothing.
void add_split(Edit& edit, int64_t t) {
  if (std::find(edit.splits.begin(), edit.splits.end(), t) != edit.splits.end()) return;
  edit.splits.push_back(t);
  std::sort(edit.splits.begin(), edit.splits.end());
}

// Takes the range out of the cuts and of every speed range before adding the new state, so old and
// new never overlap. Cutting [4, 6) out of a speed range [0, 10) at 2.0 leaves [0, 4) and [6, 10)
// at 2.0 and one new cut [4, 6).
void set_range_state(Edit& edit, int64_t a, int64_t b, ClipState state, float speed) {
  const Span range{a, b};
  subtract_span(edit.cuts, range);
  std::vector<SpeedRange> speeds;
  for (const auto& [span, factor] : edit.speeds) {
    std::vector<Span> parts{span};
    subtract_span(parts, range);
    for (const Span& part : parts)
      speeds.push_back({part, factor});
  }
  edit.speeds = std::move(speeds);

  switch (state) {
  case ClipState::Cut:
    edit.cuts.push_back(range);
    std::stable_sort(edit.cuts.begin(), edit.cuts.end(),
                     [](const Span& x, const Span& y) { return x.start < y.start; });
    break;
  case ClipState::Speed:
    // A factor of 1.005 is within the tolerance and adds nothing, so the range stays normal after
    // the subtraction above. A NaN fails the comparison and ends up normal too.
    if (std::fabs(speed - 1.0f) > normal_speed_tolerance) edit.speeds.push_back({range, speed});
    break;
  case ClipState::Normal:
    break;
  }
}

// Removes the split and gives the clip after it the state and speed of the clip before. Joining
// [0, 4) at 2.0 with a cut [4, 10) makes all of [0, 10) play at 2.0. Nothing happens when no clip
// ends at `t`.
void join_at_split(Edit& edit, int64_t t, int64_t duration) {
  const std::vector<ClipSegment> clips = clip_segments(edit, duration);
  auto found = std::find_if(clips.begin(), clips.end(), [&](const ClipSegment& p) { return p.end == t; });
  if (found == clips.end()) return;
  // The clips were made before this, so they still show both sides of the split.
  std::erase(edit.splits, t);
  if (found + 1 == clips.end()) return;
  const ClipSegment first = *found;
  const int64_t next_end = (found + 1)->end;
  set_range_state(edit, std::min(first.start, next_end), std::max(first.start, next_end), first.state,
                  first.speed);
}

void cut_ranges(Edit& edit, const std::vector<Span>& spans) {
  for (const Span& cut : spans) {
    add_split(edit, cut.start);
    add_split(edit, cut.end);
    set_range_state(edit, cut.start, cut.end, ClipState::Cut);
  }
}

// The references point into `captions`, so the result is good only while that list and its words
// stay in place.
std::vector<WordRef> transcript_words(const std::vector<Caption>& captions) {
  std::vector<WordRef> words;
  for (size_t c = 0; c < captions.size(); ++c)
    for (size_t w = 0; w < captions[c].words.size(); ++w)
      words.push_back({c, w, &captions[c].words[w]});
  std::stable_sort(words.begin(), words.end(),
                   [](const WordRef& x, const WordRef& y) { return x.ref->span.start < y.ref->span.start; });
  return words;
}

// Splits at both ends make clip boundaries there, so the clips inside [a, b] can be set without
// touching their neighbours. Clips stop at the trim, so words outside it gain no cut. Going back
// to normal also drops any speed range over those clips.
void set_words_cut(Edit& edit, int64_t a, int64_t b, bool cut, int64_t duration) {
  add_split(edit, a);
  add_split(edit, b);
  // The loop runs over a list made once before the first change, so altering the edit inside it is
  // fine.
  for (const ClipSegment& clip : clip_segments(edit, duration))
    if (clip.start >= a && clip.end <= b)
      set_range_state(edit, clip.start, clip.end, cut ? ClipState::Cut : ClipState::Normal);
}

void cut_filler_words(Edit& edit, int64_t duration) {
  // Measured against the cuts as they were, so words cut earlier in this
  // call do not change which later ones are chosen.
  const std::vector<Span> cuts = edit.cuts;
  std::vector<Span> chosen;
  for (const WordRef& word : transcript_words(edit.captions)) {
    if (!word.ref->filler) continue;
    const int64_t e = word.ref->span.start;
    const int64_t f = word.ref->span.end;
    int64_t covered = 0;
    for (const Span& c : cuts)
      if (c.start < f && e < c.end) covered += std::min(f, c.end) - std::max(e, c.start);
    // Chosen when at most half is covered: a word 300 long with 150 covered passes (300 >= 300),
    // with 151 it does not (300 < 302).
    if (std::max<int64_t>(f - e, 1) >= 2 * covered) chosen.push_back({e, f});
  }
  // The word list points into the captions, which set_words_cut leaves
  // alone; the spans are copied anyway so nothing dangles.
  for (const Span& span : chosen)
    set_words_cut(edit, span.start, span.end, true, duration);
}

bool set_item_span(Edit& edit, uint8_t track, int64_t index, Span span) {
  if (track == kTrackClip) {
    if (index != -1) return false;
    edit.trim = span;
    return true;
  }
  // Points into one of the edit's lists, so nothing may resize that list before the span is
  // written.
  Span* held = span_at(edit, track, index);
  if (!held) return false;
  *held = span;
  // From here on add_zoom_over_automatic leaves this zoom alone, since it removes only automatic
  // ones.
  if (track == kTrackZoom) edit.zooms[size_t(index)].automatic = false;
  return true;
}

size_t add_zoom(Edit& edit, Span span) {
  Zoom zoom;
  zoom.span = span;
  zoom.scale = edit.zoom_scale;
  zoom.focus = std::nullopt;
  zoom.automatic = false;
  edit.zooms.push_back(zoom);
  // The sort may move the new zoom away from the end, so its index is searched for afterwards.
  std::stable_sort(edit.zooms.begin(), edit.zooms.end(),
                   [](const Zoom& a, const Zoom& b) { return a.span.start < b.span.start; });
  for (size_t i = 0; i < edit.zooms.size(); ++i)
    if (edit.zooms[i].span.start == span.start) return i;
  return 0;
}

size_t add_zoom_over_automatic(Edit& edit, Span span) {
  // Zooms made by hand stay even where they overlap the new one.
  std::erase_if(edit.zooms, [&](const Zoom& z) { return z.automatic && z.span.overlaps(span); });
  return add_zoom(edit, span);
}

} // namespace tavlio
