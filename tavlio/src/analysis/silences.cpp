/*
 * Measures one microphone track's loudness in 10 ms windows, sets a quietness threshold from the
 * track's own loud windows, and turns long runs below it into cuts. A missing or unreadable track,
 * or one too faint overall, returns early with no cuts. The cuts come out in time order and do not
 * overlap, because a single pass over the levels makes them.
 */
#include "analysis/silences.h"

#include "media/denoise.h"
#include "media/mix.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <vector>

namespace tavlio::analysis {

namespace {
// Quiet windows of at least one second become cuts, 0.25 s inside each end,
// when at least 0.5 s is left.
constexpr size_t min_quiet_windows = 100;
constexpr int64_t window_us = 10'000;
constexpr int64_t quiet_margin_us = 250'000;
constexpr int64_t min_silence_cut_us = 499'999;
} // namespace

job_outcome::Silences find_long_silences(const Recording& recording, bool denoise) {
  job_outcome::Silences found;
  const int64_t duration = recording.meta.duration_us;
  const AudioTrack* mic = nullptr;
  for (const AudioTrack& track : recording.meta.audio)
    if (track.file.size() >= 3 && track.file.compare(0, 3, "mic") == 0) {
      mic = &track;
      break;
    }
  if (!mic) return found;
  auto wav = WavFile::open(track_path(recording.dir, mic->file, denoise));
  if (!wav) return found;
  std::vector<MixTrack> tracks;
  tracks.push_back({std::move(*wav), 1.0f});
  const std::vector<float> levels = mix_levels(tracks);
  found.speech = true;
  if (levels.empty()) return found;

  std::vector<float> sorted;
  // A NaN among the values would break the ordering std::sort relies on.
  for (float v : levels)
    if (std::isfinite(v)) sorted.push_back(v);
  std::sort(sorted.begin(), sorted.end());
  const size_t n = sorted.size();
  const float p95 = n == 0 ? 0.0f : sorted[std::min(n - 1, n * 95 / 100)];
  if (!(p95 >= 0.01f)) {
    found.speech = false;
    return found;
  }
  // A p95 of 0.1 gives 0.008; at 0.02 the product is 0.0016 and the floor of 0.004 takes over.
  const float threshold = std::max(0.08f * p95, 0.004f);
  std::optional<size_t> quiet_from;
  for (size_t k = 0; k <= levels.size(); ++k) {
    // One loud window past the end closes a run that lasts to the end.
    const float level = k < levels.size() ? levels[k] : std::numeric_limits<float>::max();
    if (level < threshold) {
      if (!quiet_from) quiet_from = k;
      continue;
    }
    // Windows 200 to 349 quiet, closed at k = 350, span 2.0 to 3.5 s and give a cut of 2.25 to
    // 3.25 s. Exactly 100 windows leave 500,000 µs, which just passes the test below.
    if (quiet_from && k - *quiet_from >= min_quiet_windows) {
      const int64_t a = std::min(int64_t(*quiet_from) * window_us + quiet_margin_us, duration);
      const int64_t b = std::min(int64_t(k) * window_us - quiet_margin_us, duration);
      if (b - a > min_silence_cut_us) found.cuts.push_back({a, b});
    }
    quiet_from.reset();
  }
  return found;
}

} // namespace tavlio::analysis
