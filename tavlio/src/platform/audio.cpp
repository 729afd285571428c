/*
 * Captures the computer's sound and a microphone through PulseAudio into WAV files, and lists the
 * microphones. Each requested source gets its own thread, which asks the server for the source's
 * sample spec, opens a blocking float stream and writes 10 ms packets until `stop` is set. Times
 * are in 100 ns units: each packet's capture time is turned into a position on the recording's
 * timeline, which decides whether silence goes in before it or bytes are dropped from its front.
 * The threads share one RecorderState, which carries the stop and pause flags, the start and
 * paused times and the level meters.
 */
#include "platform/audio.h"

#include "log.h"
#include "platform/desktop.h"
#include "threads.h"
#include "wav.h"

#include <pulse/pulseaudio.h>
#include <pulse/simple.h>

#include <cmath>
#include <cstring>
#include <pthread.h>

namespace tavlio::platform {

namespace {

auto log() { return base::logger("tavlio::platform::audio"); }

using i128 = __int128;

// A blocking connection to the server for introspection.
class PulseQuery {
public:
  PulseQuery() {
    loop_ = pa_mainloop_new();
    context_ = pa_context_new(pa_mainloop_get_api(loop_), "tavlio");
  }
  // The context goes before the loop because it was built on that loop's API.
  ~PulseQuery() {
    if (context_ != nullptr) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_ != nullptr) pa_mainloop_free(loop_);
  }
  // Must succeed before `context()` is used for a request. Each pass blocks in the loop until
  // something happens, then looks at the state again; NOAUTOSPAWN means a server that is not
  // running is reported as an error rather than started.
  base::Status connect() {
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return base::failf("connect to the sound server: {}", pa_strerror(pa_context_errno(context_)));
    for (;;) {
      pa_context_state_t s = pa_context_get_state(context_);
      if (s == PA_CONTEXT_READY) return {};
      if (!PA_CONTEXT_IS_GOOD(s))
        return base::failf("connect to the sound server: {}", pa_strerror(pa_context_errno(context_)));
      if (pa_mainloop_iterate(loop_, 1, nullptr) < 0)
        return base::fail("connect to the sound server: loop failed");
    }
  }
  // Runs the loop until the operation is done.
  bool wait(pa_operation* op) {
    // Takes over the caller's reference to the operation. True says that the wait is over, not
    // that the server found something; callers learn that from what their callback stored.
    if (op == nullptr) return false;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING)
      if (pa_mainloop_iterate(loop_, 1, nullptr) < 0) break;
    pa_operation_unref(op);
    return true;
  }
  pa_context* context() const { return context_; }

private:
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

struct SourceFound {
  bool found = false;
  pa_sample_spec spec{};
};

} // namespace

const char* audio_source_name(AudioSource source) { return source == AudioSource::System ? "System" : "Mic"; }

// Early packets lose their front: at 48000 Hz with 8-byte frames, a media time of -50'000 (5 ms
// early) skips 240 frames, or 1920 bytes. Late ones get silence in front, but only when the file
// is more than 20 ms (rate / 50) behind, so small timing jitter leaves no gaps. At 10'000'000 (1
// s) 48000 frames are expected: with 47'000 written, 1000 silent frames are added; with 47'040,
// none.
PacketPlacement place_packet(int64_t media_time, uint64_t written_frames, uint32_t rate, uint64_t block_align,
                             uint64_t packet_bytes) {
  PacketPlacement p;
  if (media_time < 0) {
    // Widened before negating and multiplying, so even the lowest int64_t cannot overflow.
    i128 frames = i128(-i128(media_time)) * rate / 10'000'000;
    i128 bytes = frames * block_align;
    // Capped at the packet, so one that lies wholly before the start is skipped entirely and the
    // caller's subspan stays in range.
    p.skip_bytes = uint64_t(std::min<i128>(bytes, i128(packet_bytes)));
    return p;
  }
  uint64_t expected = uint64_t(i128(media_time) * rate / 10'000'000);
  if (written_frames + rate / 50 < expected) p.silence_frames = expected - written_frames;
  return p;
}

float peak_of(std::span<const float> samples) {
  float peak = 0;
  for (float s : samples)
    if (!std::isnan(s)) peak = std::max(peak, std::fabs(s));
  return peak;
}

// The 18-byte WAVE format block, little-endian whatever the host. Stereo at 48000 Hz gives a block
// of 8 bytes and 384'000 bytes per second; the last field says that no extension follows.
std::vector<uint8_t> float_format_block(uint16_t channels, uint32_t rate) {
  std::vector<uint8_t> b(18, 0);
  auto put16 = [&](size_t at, uint16_t v) { b[at] = uint8_t(v), b[at + 1] = uint8_t(v >> 8); };
  auto put32 = [&](size_t at, uint32_t v) {
    for (int i = 0; i < 4; ++i)
      b[at + i] = uint8_t(v >> (8 * i));
  };
  uint16_t block = uint16_t(channels * 4);
  put16(0, 3); // WAVE_FORMAT_IEEE_FLOAT
  put16(2, channels);
  put32(4, rate);
  put32(8, rate * block);
  put16(12, block);
  put16(14, 32);
  put16(16, 0);
  return b;
}

// Three outcomes: the captured track, an empty optional when there is no such device, or an error.
// Blocks until the recording stops, so it needs a thread of its own.
base::Result<std::optional<CapturedAudio>> record_audio(const std::filesystem::path& path,
                                                        std::optional<std::string> mic_device,
                                                        std::shared_ptr<RecorderState> state,
                                                        AudioSource source) {
  // The computer's sound is the monitor of the default sink; a microphone
  // is a source, the default one when none is named (never "" for it).
  std::string device =
      source == AudioSource::System ? "@DEFAULT_MONITOR@" : mic_device.value_or("@DEFAULT_SOURCE@");
  SourceFound found;
  {
    PulseQuery query;
    TRY_STATUS(query.connect());
    // The callback runs inside `wait`, on this thread, so `found` needs no lock. A C callback
    // cannot capture, hence the pointer to it passed as user data.
    query.wait(pa_context_get_source_info_by_name(
        query.context(), device.c_str(),
        [](pa_context*, const pa_source_info* info, int eol, void* data) {
          if (eol == 0 && info != nullptr) {
            auto* f = static_cast<SourceFound*>(data);
            f->found = true;
            f->spec = info->sample_spec;
          }
        },
        &found));
    if (!found.found) {
      log()->warn("{}: no device ({})", audio_source_name(source), pa_strerror(PA_ERR_NOENTITY));
      return std::optional<CapturedAudio>();
    }
  }

  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, found.spec.rate, found.spec.channels};
  // The device's rate and channel count are kept where valid; otherwise the server is asked to
  // convert to 48000 Hz stereo.
  if (!pa_sample_spec_valid(&spec)) spec = {PA_SAMPLE_FLOAT32LE, 48000, 2};
  const uint32_t rate = spec.rate;
  const uint16_t channels = spec.channels;
  const uint64_t block = uint64_t(channels) * 4;
  const uint64_t chunk_frames = rate / 100; // 10 ms, the polling period
  pa_buffer_attr attr{};
  attr.maxlength = uint32_t(-1);
  // Asks for delivery in 10 ms pieces; at 48000 Hz stereo that is 480 frames, or 3840 bytes.
  attr.fragsize = uint32_t(chunk_frames * block);
  int error = 0;
  pa_simple* stream = pa_simple_new(nullptr, "tavlio", PA_STREAM_RECORD, device.c_str(),
                                    source == AudioSource::System ? "computer sound" : "microphone", &spec,
                                    nullptr, &attr, &error);
  if (stream == nullptr) {
    // The source can vanish between the query and this open, which counts as no device, not as a
    // failure.
    if (error == PA_ERR_NOENTITY) {
      log()->warn("{}: no device ({})", audio_source_name(source), pa_strerror(error));
      return std::optional<CapturedAudio>();
    }
    return base::failf("open {}: {}", device, pa_strerror(error));
  }

  auto format = float_format_block(channels, rate);
  auto created = WavWriter::create(path, format, rate, block);
  if (!created) {
    pa_simple_free(stream);
    return base::fail(std::move(created).error());
  }
  WavWriter writer = std::move(*created);
  std::atomic<uint32_t>& level = state->levels[source == AudioSource::System ? 1 : 0];
  std::vector<uint8_t> packet(chunk_frames * block);

  base::Status written;
  while (!state->stop.load()) {
    // Returns only once the whole packet is filled, so `stop` is looked at between packets.
    if (pa_simple_read(stream, packet.data(), packet.size(), &error) < 0) {
      // The server went away: keep what was captured; the rest of the track
      // becomes silence when the file is finished.
      log()->warn("{}: capture ended: {}", audio_source_name(source), pa_strerror(error));
      pa_simple_free(stream);
      // Null marks the stream as freed, so the clean-up after the loop does not free it again.
      stream = nullptr;
      break;
    }
    int64_t arrived = recorder_clock();
    pa_usec_t latency = pa_simple_get_latency(stream, &error);
    // An unknown latency counts as none. The value is in microseconds, hence the factor 10 below.
    if (latency == pa_usec_t(-1)) latency = 0;
    // The packet's first frame was captured its length plus the latency ago.
    int64_t position = arrived - int64_t(latency) * 10 - int64_t(chunk_frames) * 10'000'000 / rate;

    std::span<const float> samples(reinterpret_cast<const float*>(packet.data()), packet.size() / 4);
    raise_level(level, peak_of(samples));
    // Paused packets are still read and metered, which keeps the stream drained and the level
    // live; they just never reach the file.
    if (state->pause.load()) continue;

    settle_pause(*state);
    int64_t media = position - (state->start.load() + state->paused.load());
    auto place = place_packet(media, writer.frames(), rate, block, packet.size());
    if (place.silence_frames > 0) written = writer.write_silence(place.silence_frames);
    // Skipped when writing the silence failed, so that the first error is the one reported.
    if (written) written = writer.write_frames(std::span<const uint8_t>(packet).subspan(place.skip_bytes));
    if (!written) break;
  }
  if (stream != nullptr) pa_simple_free(stream);
  // The file is finished even after a failed write, and the result of that is dropped in favour of
  // the write error.
  if (!written) {
    (void)writer.finish(wait_for_end(*state));
    return base::fail(written.error());
  }
  // Wait for the stop sequence, then finish against the final length.
  while (!state->stop.load())
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  int64_t end = wait_for_end(*state);
  uint64_t frames = TRY(writer.finish(end));
  return std::optional<CapturedAudio>(CapturedAudio{frames, rate, channels});
}

std::vector<AudioThread> spawn_audio_captures(const RecordRequest& request,
                                              std::shared_ptr<RecorderState> state) {
  std::vector<AudioThread> threads;
  auto start = [&](AudioSource source, const char* file) {
    AudioThread t;
    t.file = file;
    // Shared with the thread, so it stays valid while the AudioThread is moved into the list. It
    // holds no value until `record_audio` returns.
    t.result = std::make_shared<std::optional<base::Result<std::optional<CapturedAudio>>>>();
    // Everything is captured by value, so the thread does not depend on `request` outliving this
    // call.
    t.thread = std::thread([path = request.out / file, device = request.mic_device, state, source,
                            result = t.result] {
      pthread_setname_np(pthread_self(), source == AudioSource::System ? "rec-audio-sys" : "rec-audio-mic");
      result->emplace(record_audio(path, device, state, source));
    });
    threads.push_back(std::move(t));
  };
  if (request.system_audio) start(AudioSource::System, "system.wav");
  if (request.mic) start(AudioSource::Mic, "mic.wav");
  return threads;
}

std::vector<AudioDevice> enumerate_microphones() {
  PulseQuery query;
  if (!query.connect()) return {};
  struct Collected {
    std::vector<AudioDevice> devices;
    bool failed = false;
  } collected;
  bool done = query.wait(pa_context_get_source_info_list(
      query.context(),
      [](pa_context*, const pa_source_info* info, int eol, void* data) {
        auto* c = static_cast<Collected*>(data);
        // A negative `eol` reports an error and a positive one the end of the list; only zero
        // brings an entry.
        if (eol < 0) c->failed = true;
        if (eol != 0 || info == nullptr) return;
        if (info->monitor_of_sink != PA_INVALID_INDEX) return; // a sink's monitor, not a microphone
        c->devices.push_back(
            AudioDevice{info->name ? info->name : "", info->description ? info->description : ""});
      },
      &collected));
  // A failed listing gives an empty list, not the part collected so far.
  if (!done || collected.failed) return {};
  return collected.devices;
}

std::vector<AudioDevice> list_microphones() {
  return base::run_on_worker_thread([] { return enumerate_microphones(); })
      .value_or(std::vector<AudioDevice>{});
}

} // namespace tavlio::platform
