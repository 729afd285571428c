// The computer's sound and a microphone during a recording, through the
// PulseAudio client API: each source on a thread of its own, written as the
// device delivers it into a WAV file placed on the recording's media clock.
#pragma once

#include "error.h"
#include "platform/capture/recorder_state.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace tavlio::platform {

enum class AudioSource { System, Mic };
// "System" or "Mic".
const char* audio_source_name(AudioSource source);

struct CapturedAudio {
  uint64_t frames = 0;
  uint32_t rate = 0;
  uint16_t channels = 0;
};

// One microphone: `id` is the Pulse source name (what the settings store and
// RecordRequest::mic_device carries), `name` its description.
struct AudioDevice {
  std::string id;
  std::string name;
};

// Where a packet goes in the file (all in frames of the file except
// `skip_bytes`): a packet that began before media time 0 loses its part
// before 0; one that comes more than 20 ms after the frames written so far
// is preceded by silence; an early one is written at once.
struct PacketPlacement {
  uint64_t skip_bytes = 0;
  uint64_t silence_frames = 0;
};
PacketPlacement place_packet(int64_t media_time, uint64_t written_frames, uint32_t rate, uint64_t block_align,
                             uint64_t packet_bytes);

// The largest magnitude of 32-bit float samples, NaNs passed over.
float peak_of(std::span<const float> samples);

// The WAVEFORMATEX of 32-bit float samples (18 bytes, no extension).
std::vector<uint8_t> float_format_block(uint16_t channels, uint32_t rate);

// A server that leaves a request unanswered this long has stopped: its
// track ends there (and is padded with silence to the recording's length).
constexpr int64_t kSoundServerSilence = 15'000'000; // 100 ns units

// The thread body: an error, nothing (no such device: a warning is logged),
// or the finished file's frames, rate and channels. It looks at the stop
// flag at least every 10 ms, whatever the server does.
base::Result<std::optional<CapturedAudio>> record_audio(const std::filesystem::path& path,
                                                        std::optional<std::string> mic_device,
                                                        std::shared_ptr<RecorderState> state,
                                                        AudioSource source);

// The microphones (Pulse sources that are not monitors of a sink), in the
// server's order; empty when anything fails.
std::vector<AudioDevice> enumerate_microphones();
// enumerate_microphones on a worker thread of its own.
std::vector<AudioDevice> list_microphones();

} // namespace tavlio::platform
