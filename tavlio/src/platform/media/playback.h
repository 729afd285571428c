// Preview sound: a sample source played on the default output (PulseAudio's
// default sink) from a start frame until its end or until stopped.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <span>

namespace tavlio::platform {

// What playback pulls from: interleaved stereo 32-bit floats at 48 kHz. The
// edited mix is one (`sample_source` in mix.h); any position may follow any
// other.
class SampleSource {
public:
  virtual ~SampleSource() = default;
  // Length of the sound in frames.
  virtual uint64_t total() const = 0;
  // Fills `buffer` (2 values a frame) with the sound from frame `start`.
  virtual void fill(uint64_t start, std::span<float> buffer) = 0;
};

// What the playback thread takes over.
struct PlaybackInput {
  std::unique_ptr<SampleSource> source;    // owned by the thread from now on
  std::shared_ptr<std::atomic<bool>> stop; // set by the editor; only read here
  uint64_t start = 0;                      // first output frame (48 kHz)
};

// Thread body: feeds the device until the end of the source or the stop
// flag, then returns. Errors are logged ("playback: …"), never returned;
// without a sound server the preview simply stays silent.
void play_mix(PlaybackInput input);

} // namespace tavlio::platform
