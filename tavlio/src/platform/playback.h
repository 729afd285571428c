// Preview sound: the edited mix played on the default output (PulseAudio's
// default sink) from a start frame until its end or until stopped.
#pragma once

#include "mix.h"

#include <atomic>
#include <cstdint>
#include <memory>

namespace tavlio::platform {

// What the playback thread takes over.
struct PlaybackInput {
  Mixer mixer;                             // owned by the thread from now on
  std::shared_ptr<std::atomic<bool>> stop; // set by the editor; only read here
  uint64_t start = 0;                      // first output frame (48 kHz)
};

// Thread body: feeds the device until the end of the mix or the stop flag,
// then returns. Errors are logged ("playback: …"), never returned; without
// a sound server the preview simply stays silent.
void play_mix(PlaybackInput input);

} // namespace tavlio::platform
