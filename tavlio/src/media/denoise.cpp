/*
 * Makes the cleaned copy of a microphone track and picks between copy and recording when sound is
 * read. A run reads the recorded track a second at a time, mixes it to mono and sends it frame by
 * frame through the suppressor, then the gate, then to the writer. Suppressor and gate carry state
 * from one frame to the next, so frames must go through in order and a run makes its own pair.
 */
#include "media/denoise.h"

#include "log.h"
#include "wav.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <system_error>
#include <vector>

namespace tavlio {

namespace fs = std::filesystem;

namespace {

using platform::kSuppressorFrame;

constexpr uint32_t kRate = 48000;
constexpr uint32_t kHoldSamples = 12000; // 250 ms

bool is_mic_track(std::string_view file) { return file.size() >= 3 && file.substr(0, 3) == "mic"; }

// Gives the first microphone track, or null without one; the pointer reaches into `recording` and
// lasts only as long as its track list.
const AudioTrack* mic_track(const Recording& recording) {
  for (const AudioTrack& track : recording.meta.audio)
    if (is_mic_track(track.file)) return &track;
  return nullptr;
}

// An error while looking counts as no file, so readers fall back to the recorded track.
bool file_exists(const fs::path& path) {
  std::error_code error;
  fs::file_status status = fs::status(path, error);
  return !error && fs::exists(status);
}

// A track's length in 48 kHz frames.
uint64_t frames_at_48k(const WavFile& wav) {
  // A rate of 0 keeps the frame count, as it cannot be divided by; 44,100 frames at 44.1 kHz
  // become 48,000.
  if (wav.rate == kRate || wav.rate == 0) return wav.frames;
  return wav.frames * kRate / wav.rate;
}

} // namespace

fs::path clean_path(const fs::path& folder, std::string_view track_file) {
  std::string stem = fs::path(std::string(track_file)).stem().string();
  if (stem.empty()) stem = "mic";
  return folder / (stem + "-clean.wav");
}

fs::path track_path(const fs::path& folder, std::string_view track_file, bool denoise) {
  if (denoise && is_mic_track(track_file)) {
    fs::path clean = clean_path(folder, track_file);
    if (file_exists(clean)) return clean;
  }
  return folder / std::string(track_file);
}

bool needs_denoise(const Recording& recording) {
  const AudioTrack* mic = mic_track(recording);
  return mic && !file_exists(clean_path(recording.dir, mic->file));
}

void NoiseGate::run(const float* x, float voice, std::string& out) {
  float sum = 0.0f;
  for (std::size_t j = 0; j < kSuppressorFrame; ++j)
    sum += x[j] * x[j];
  float rms = std::sqrt(sum / float(kSuppressorFrame));
  level = level + (rms - level) * 0.35f;

  // Without a floor yet the first level stands in, but at most 300, so that a recording that
  // starts loud can still open the gate: a first RMS of 4000 gives level 1400, above 3.5 x 300.
  float f = floor == std::numeric_limits<float>::max() ? std::min(level, 300.0f) : floor;
  bool open = voice > 0.9f || (level > 3.5f * f && level > 40.0f);
  // The floor drops to a quieter level at once but rises slowly: 5% of the gap while closed (20
  // towards 40 gives 21), 0.3% a frame while open, so speech hardly lifts it. The minimum of 1
  // lets a floor of 0 grow.
  if (level < f)
    floor = level;
  else if (open)
    floor = std::max(f * 1.003f, 1.0f);
  else
    floor = f + (level - f) * 0.05f;

  for (std::size_t j = 0; j < kSuppressorFrame; ++j) {
    float target = 0.1f;
    if (open) {
      hold = kHoldSamples;
      target = 1.0f;
    } else if (hold > 0) {
      hold -= 1;
      target = hold > 0 ? 1.0f : 0.1f;
    }
    float rate = target > gain ? 1.0f / 240.0f : 1.0f / 5760.0f;
    gain = gain + (target - gain) * rate;
    float s = x[j] * gain;
    int16_t sample = 0;
    // Clamped before the cast, since a float outside the range of int16_t has no defined
    // conversion; NaN leaves the sample 0.
    if (!std::isnan(s)) sample = int16_t(std::clamp(s, -32768.0f, 32767.0f));
    out.push_back(char(uint16_t(sample) & 0xff));
    out.push_back(char(uint16_t(sample) >> 8));
  }
}

base::Result<std::optional<fs::path>> denoise_mic(const Recording& recording,
                                                  const DenoiseProgress& progress) {
  return denoise_mic(recording, progress, [] { return platform::create_noise_suppressor(); });
}

base::Result<std::optional<fs::path>> denoise_mic(const Recording& recording, const DenoiseProgress& progress,
                                                  const SuppressorFactory& make_suppressor) {
  const AudioTrack* mic = mic_track(recording);
  if (!mic) return std::nullopt;

  // Always the recorded track, never an older cleaned copy.
  WavFile wav = TRY(WavFile::open(recording.dir / mic->file));
  // The mixer skips such a track too, so there is nothing to clean.
  if (auto format = check_track_format(wav, mic->file); !format) {
    base::logger("tavlio::denoise")->warn("sound track skipped: {}", format.error().line());
    return std::nullopt;
  }
  const uint64_t total = frames_at_48k(wav);

  const fs::path target = clean_path(recording.dir, mic->file);
  // Mono 16-bit PCM at 48 kHz, through a temporary file renamed over the
  // target at the end.
  std::optional<WavWriter> writer = TRY(WavWriter::create(target, pcm16_format_block(1, kRate), kRate, 2));
  std::unique_ptr<platform::NoiseSuppressor> suppressor = TRY(make_suppressor());

  std::vector<float> chunk;
  float input[kSuppressorFrame];
  float output[kSuppressorFrame];
  std::string bytes;
  bytes.reserve(size_t(kRate) * 2);
  NoiseGate gate;
  bool first_frame = true;

  for (uint64_t done = 0; done < total; done += kRate) {
    const uint64_t n = std::min<uint64_t>(total - done, kRate);
    TRY_STATUS(wav.read_48k(done, n, chunk));
    bytes.clear();
    for (uint64_t frame = 0; frame < n; frame += kSuppressorFrame) {
      for (std::size_t i = 0; i < kSuppressorFrame; ++i) {
        uint64_t k = frame + i;
        // Past the end of the sound the last frame is filled with silence, as the suppressor takes
        // whole frames.
        float value = k < n ? (chunk[2 * k] + chunk[2 * k + 1]) * 0.5f * 32767.0f : 0.0f;
        // One NaN or infinite sample of a float file would poison the
        // suppressor's state and silence the rest of the copy.
        input[i] = std::isnan(value) ? 0.0f : std::clamp(value, -32768.0f, 32767.0f);
      }
      float voice = suppressor->process(input, output);
      // The suppressor's first frame comes out before it has seen any noise.
      if (first_frame) {
        first_frame = false;
        continue;
      }
      gate.run(output, voice, bytes);
    }
    TRY_STATUS(writer->write_frames(std::span(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size())));
    // The fraction counts what is already written: 120,000 frames report 0.4, 0.8 and 1.
    if (!progress(float(done + n) / float(total))) {
      writer.reset(); // its temporary file goes with it
      return std::nullopt;
    }
  }

  // The length goes in as 100 ns units: 48,000 frames give 10,000,000.
  TRY(writer->finish(int64_t(total * 10'000'000 / kRate)));
  return target;
}

} // namespace tavlio
