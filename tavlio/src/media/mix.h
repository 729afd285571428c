// The edited sound of a recording: its tracks with the edit's gains, laid
// out on the edited timeline (normal-speed pieces only, each faded in and
// out over 5 ms), click sounds, and a soft knee above 0.9 instead of
// clipping. Interleaved stereo 32-bit floats at 48 kHz.
#pragma once

#include "model/edit.h"
#include "model/recording.h"
#include "model/time_map.h"
#include "wav.h"

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <vector>

namespace tavlio {

namespace platform {
class SampleSource;
}

// Sample rate of every mix.
inline constexpr uint32_t kMixRate = 48000;
// Frames of the click sound (25 ms).
inline constexpr std::size_t kClickFrames = 1200;

// Microseconds to 48 kHz frames: floor(max(t, 0) x 48,000 / 1,000,000).
uint64_t mix_frames(int64_t microseconds);

// One opened track with its gain from the edit.
struct MixTrack {
  WavFile wav;
  float gain = 1.0f;
};

// The recording's tracks in their listed order, each with the edit's gain
// ("mic_gain" for files starting with "mic", else "system_gain"); tracks
// with a gain of 0 or less are not opened, and tracks that fail to open are
// left out with a warning. Reads the cleaned microphone copy when the edit's
// "denoise" is on and the copy exists.
std::vector<MixTrack> open_tracks(const Recording& recording, const Edit& edit);

// A normal-speed piece of the timeline in 48 kHz frames.
struct MixClip {
  uint64_t source = 0; // first source frame
  uint64_t output = 0; // first output frame
  uint64_t length = 0;
  bool operator==(const MixClip&) const = default;
};

// The click sound added at every mouse click.
const std::array<float, kClickFrames>& click_wave();

// Owned by one thread at a time (moved into playback or the export's
// encoder); a changed edit needs a new mixer.
class Mixer {
public:
  // `click_times` are source microseconds (the recording's clicks when the
  // edit's cursor style has "click_sound", else none). Cannot fail.
  static Mixer create(const Recording& recording, const Edit& edit, const TimeMap& time_map,
                      std::span<const int64_t> click_times);
  // The same over tracks the caller opened.
  static Mixer create(std::vector<MixTrack> tracks, const TimeMap& time_map,
                      std::span<const int64_t> click_times);

  // Fills `buffer` (interleaved left/right, even length) with the sound from
  // output frame `start`. Any position may follow any other.
  void mix(uint64_t start, std::span<float> buffer);

  // Length of the edited sound in 48 kHz frames.
  uint64_t total() const { return total_; }
  // Whether there is anything to hear: tracks or clicks.
  bool has_sound() const { return !tracks_.empty() || !clicks_.empty(); }
  const std::vector<MixClip>& clips() const { return clips_; }
  const std::vector<uint64_t>& clicks() const { return clicks_; }
  std::size_t track_count() const { return tracks_.size(); }

private:
  std::vector<MixTrack> tracks_;
  std::vector<MixClip> clips_;
  std::vector<uint64_t> clicks_;
  uint64_t total_ = 0;
  std::vector<float> scratch_;
};

// The mixer as the preview playback's sample source, which owns it from now
// on.
std::unique_ptr<platform::SampleSource> sample_source(Mixer mixer);

// One RMS level per 10 ms (480 frames at 48 kHz) of source time over the
// longest track, with the tracks' gains; no timeline and no soft clip.
// `tracks` must not be empty. `keep_going`, asked before each block of
// reading, stops it early (what was computed so far is returned).
std::vector<float> mix_levels(std::vector<MixTrack>& tracks, const std::function<bool()>& keep_going = {});

} // namespace tavlio
