/*
 * Mixes a recording's tracks and click sounds into stereo blocks at 48 kHz, following the edit's
 * time map. Creating a mixer turns the map into clips and click positions counted in output
 * frames; `mix` then works out a block from its start alone, so blocks may be asked for in any
 * order. Reads go through the mixer's tracks and one scratch buffer, so calls on the same mixer
 * must not overlap. The level values are separate: they follow the tracks' own time, without the
 * map.
 */
#include "media/mix.h"

#include "media/denoise.h"
#include "log.h"
#include "model/saturating.h"
#include "platform/media/playback.h"

#include <algorithm>
#include <cmath>
#include <limits>

namespace tavlio {

namespace {

constexpr float kRampFrames = 240.0f;       // 5 ms fade at every clip edge
constexpr uint64_t kLevelFrames = 480;      // 10 ms per level value
constexpr uint64_t kLevelChunk = 2'880'000; // 60 s per read, so memory stays flat

bool is_normal_speed(float speed) { return std::fabs(speed - 1.0f) <= 0.01f; }

uint64_t length_at_48k(const WavFile& wav) {
  if (wav.rate == kMixRate || wav.rate == 0) return wav.frames;
  return wav.frames * kMixRate / wav.rate;
}

// Samples up to 0.9 pass unchanged; louder ones bend towards 1 and never exceed it, so 1.4 becomes
// about 0.946. The sign is kept.
float soft_clip(float x) {
  // A NaN from a broken float track would go on to the sound server or the
  // encoder; it is silence instead.
  if (std::isnan(x)) return 0.0f;
  float magnitude = std::fabs(x);
  if (magnitude <= 0.9f) return x;
  return std::copysign(0.9f + 0.1f * std::tanh(magnitude - 0.9f), x);
}

} // namespace

uint64_t mix_frames(int64_t microseconds) {
  if (microseconds <= 0) return 0;
  // The product is taken in 128 bits because a long time times the rate can pass 64. The result
  // rounds down: 1,500 µs give 72 frames, 20 µs give 0.
  return uint64_t((unsigned __int128)microseconds * kMixRate / 1'000'000);
}

const std::array<float, kClickFrames>& click_wave() {
  // Worked out on the first call and kept. Two tones of 2.4 and 5.1 kHz fade to about a third
  // within 4 ms, and their sum stays below 0.3.
  static const std::array<float, kClickFrames> wave = [] {
    std::array<float, kClickFrames> w{};
    const float two_pi = 6.2831855f;
    for (std::size_t n = 0; n < kClickFrames; ++n) {
      float t = float(n) / 48000.0f;
      w[n] = ((0.25f * std::sin(t * 5100.0f * two_pi) + 0.6f * std::sin(t * 2400.0f * two_pi)) *
              std::exp(t * -260.0f)) *
             0.35f;
    }
    return w;
  }();
  return wave;
}

std::vector<MixTrack> open_tracks(const Recording& recording, const Edit& edit) {
  std::vector<MixTrack> tracks;
  for (const AudioTrack& track : recording.meta.audio) {
    bool is_mic = track.file.size() >= 3 && track.file.compare(0, 3, "mic") == 0;
    float gain = is_mic ? edit.mic_gain : edit.system_gain;
    if (gain <= 0.0f) continue;
    auto wav = WavFile::open(track_path(recording.dir, track.file, edit.denoise));
    if (!wav) {
      base::logger("tavlio::mix")->warn("{}: {}", track.file, wav.error().line());
      continue;
    }
    if (auto format = check_track_format(*wav, track.file); !format) {
      base::logger("tavlio::mix")->warn("sound track skipped: {}", format.error().line());
      continue;
    }
    tracks.push_back(MixTrack{std::move(*wav), gain});
  }
  return tracks;
}

Mixer Mixer::create(const Recording& recording, const Edit& edit, const TimeMap& time_map,
                    std::span<const int64_t> click_times) {
  return create(open_tracks(recording, edit), time_map, click_times);
}

Mixer Mixer::create(std::vector<MixTrack> tracks, const TimeMap& time_map,
                    std::span<const int64_t> click_times) {
  Mixer mixer;
  mixer.tracks_ = std::move(tracks);
  mixer.total_ = mix_frames(time_map.duration);
  for (const TimePiece& piece : time_map.pieces) {
    // A piece at another speed gets no clip, so its stretch of the output carries clicks only.
    if (!is_normal_speed(piece.speed)) continue;
    uint64_t out = mix_frames(piece.out_start);
    uint64_t length = mix_frames(piece.end - piece.start);
    // The clip is cut to the total here, not only in `mix`, so that its fade-out ends at the cut.
    // With n above 0, `mix` can subtract 1 from the clip's end.
    uint64_t room = out >= mixer.total_ ? 0 : mixer.total_ - out;
    uint64_t n = std::min(length, room);
    if (n > 0) mixer.clips_.push_back(MixClip{mix_frames(piece.start), out, n});
  }
  for (int64_t h : click_times) {
    auto piece = std::find_if(time_map.pieces.begin(), time_map.pieces.end(),
                              [&](const TimePiece& p) { return p.start <= h && h < p.end; });
    if (piece == time_map.pieces.end()) continue; // trimmed or cut away
    // Clicks are kept in pieces of every speed: with a piece from 2 s shown at 1 s and speed 2, a
    // click at 3 s sounds at 1.5 s.
    double output = double(piece->out_start) + double(h - piece->start) / double(piece->speed);
    mixer.clicks_.push_back(mix_frames(saturate(output)));
  }
  // The search in `mix` needs them in order, and the caller's times may come in any.
  std::sort(mixer.clicks_.begin(), mixer.clicks_.end());
  return mixer;
}

void Mixer::mix(uint64_t start, std::span<float> buffer) {
  const uint64_t frames = buffer.size() / 2;
  const uint64_t end = start + frames;
  std::fill(buffer.begin(), buffer.end(), 0.0f);

  for (const MixClip& clip : clips_) {
    // The overlap is in output frames; the read starts as far into the source as `lo` is into the
    // clip. A clip from 96,000 shown at 48,000 is read from 98,000 for a block starting at 50,000.
    uint64_t lo = std::max(start, clip.output);
    uint64_t hi = std::min(clip.output + clip.length, end);
    if (lo >= hi) continue;
    for (MixTrack& track : tracks_) {
      // A failed read leaves this track out of this clip in this block.
      if (!track.wav.read_48k(clip.source + (lo - clip.output), hi - lo, scratch_)) continue;
      const float* in = scratch_.data();
      float* out = buffer.data() + 2 * (lo - start);
      const uint64_t last = clip.output + clip.length - 1;
      for (uint64_t j = lo; j < hi; ++j, in += 2, out += 2) {
        // The distance to the nearer clip edge, not the block's, so a fade runs on across blocks.
        // Edge frames are silent, frame 120 has half the gain, and a clip under 480 frames never
        // reaches full gain.
        uint64_t ramp = std::min(j - clip.output, last - j);
        float g = std::min(float(ramp) / kRampFrames, 1.0f) * track.gain;
        out[0] = in[0] * g + out[0];
        out[1] = in[1] * g + out[1];
      }
    }
  }

  const auto& wave = click_wave();
  // Starts at the first click still sounding at `start`, so one begun in an earlier block goes on
  // where it stopped.
  auto first = std::partition_point(clicks_.begin(), clicks_.end(),
                                    [&](uint64_t c) { return c + kClickFrames <= start; });
  for (auto it = first; it != clicks_.end() && *it < end; ++it) {
    uint64_t c = *it;
    uint64_t from = std::max(c, start), to = std::min(c + kClickFrames, end);
    for (uint64_t f = from; f < to; ++f) {
      float v = wave[f - c];
      buffer[2 * (f - start)] += v;
      buffer[2 * (f - start) + 1] += v;
    }
  }

  for (float& x : buffer)
    x = soft_clip(x);

  // A click near the end would ring past the total; everything from there on is silence.
  if (total_ < end) {
    uint64_t from = total_ > start ? total_ - start : 0;
    std::fill(buffer.begin() + std::ptrdiff_t(2 * from), buffer.end(), 0.0f);
  }
}

std::vector<float> mix_levels(std::vector<MixTrack>& tracks, const std::function<bool()>& keep_going) {
  uint64_t length = 0;
  for (const MixTrack& track : tracks)
    length = std::max(length, length_at_48k(track.wav));
  std::vector<float> levels;
  levels.reserve(length / kLevelFrames + 1);
  std::vector<float> block, read;
  for (uint64_t pos = 0; pos < length; pos += kLevelChunk) {
    // Stopping early gives the levels found so far, not an empty list.
    if (keep_going && !keep_going()) break;
    const uint64_t n = std::min(length - pos, kLevelChunk);
    block.assign(2 * n, 0.0f);
    for (MixTrack& track : tracks) {
      if (!track.wav.read_48k(pos, n, read)) continue;
      for (uint64_t i = 0; i < 2 * n; ++i)
        block[i] += read[i] * track.gain;
    }
    // One RMS over both channels for each 480 frames. A chunk holds exactly 6000 such runs, so
    // only the very last can be short, and it is divided by its own count.
    for (uint64_t run = 0; run < 2 * n; run += 2 * kLevelFrames) {
      uint64_t stop = std::min(run + 2 * kLevelFrames, 2 * n);
      double sum = 0.0;
      for (uint64_t i = run; i < stop; ++i)
        sum += double(block[i]) * block[i];
      levels.push_back(float(std::sqrt(sum / double(stop - run))));
    }
  }
  return levels;
}

namespace {

// Lets the playback side pull blocks from a mixer it owns, tracks included.
class MixerSource final : public platform::SampleSource {
public:
  explicit MixerSource(Mixer mixer) : mixer_(std::move(mixer)) {}
  uint64_t total() const override { return mixer_.total(); }
  void fill(uint64_t start, std::span<float> buffer) override { mixer_.mix(start, buffer); }

private:
  Mixer mixer_;
};

} // namespace

std::unique_ptr<platform::SampleSource> sample_source(Mixer mixer) {
  return std::make_unique<MixerSource>(std::move(mixer));
}

} // namespace tavlio
