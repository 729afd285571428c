#include "platform/capture/audio.h"

#include "log.h"
#include "platform/desktop/desktop.h"
#include "platform/media/sound_client.h"
#include "threads.h"
#include "wav.h"

#include <pulse/pulseaudio.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <mutex>
#include <thread>

namespace tavlio::platform {

namespace {

auto log() { return base::logger("tavlio::platform::audio"); }

using i128 = __int128;
using namespace std::chrono_literals;

// The client library makes its folders under a umask of its own and puts
// the previous one back afterwards; two set-ups at once can leave the whole
// process with 077, and every later file private. Our connections are set
// up one after the other.
std::mutex& setup_lock() {
  static std::mutex lock;
  return lock;
}

// Takes the set-up lock, giving up when `give_up` says so (checked every 10 ms).
template <typename F> std::unique_lock<std::mutex> lock_setup(F&& give_up) {
  std::unique_lock<std::mutex> held(setup_lock(), std::defer_lock);
  while (!held.try_lock()) {
    if (give_up()) return held;
    std::this_thread::sleep_for(10ms);
  }
  return held;
}

// How long a server may take to accept a connection or a stream.
constexpr auto kAnswerTime = 3s;

// A connection to the server for introspection, on a loop of our own that
// never blocks longer than 10 ms at a time.
class PulseQuery {
public:
  PulseQuery() {
    loop_ = pa_mainloop_new();
    context_ = new_sound_context(pa_mainloop_get_api(loop_), "tavlio");
  }
  ~PulseQuery() {
    if (context_ != nullptr) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_ != nullptr) pa_mainloop_free(loop_);
  }
  base::Status connect() {
    auto deadline = std::chrono::steady_clock::now() + kAnswerTime;
    auto held = lock_setup([&] { return std::chrono::steady_clock::now() > deadline; });
    if (!held.owns_lock()) return base::fail("connect to the sound server: it does not answer");
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return base::failf("connect to the sound server: {}", pa_strerror(pa_context_errno(context_)));
    for (;;) {
      pa_context_state_t s = pa_context_get_state(context_);
      if (s == PA_CONTEXT_READY) return {};
      if (!PA_CONTEXT_IS_GOOD(s))
        return base::failf("connect to the sound server: {}", pa_strerror(pa_context_errno(context_)));
      if (std::chrono::steady_clock::now() > deadline)
        return base::fail("connect to the sound server: it does not answer");
      if (!iterate()) return base::fail("connect to the sound server: loop failed");
    }
  }
  // Runs the loop until the operation is done; false when it failed or the
  // server did not answer in time.
  bool wait(pa_operation* op) {
    if (op == nullptr) return false;
    auto deadline = std::chrono::steady_clock::now() + kAnswerTime;
    bool done = true;
    while (pa_operation_get_state(op) == PA_OPERATION_RUNNING) {
      if (std::chrono::steady_clock::now() > deadline || !iterate()) {
        pa_operation_cancel(op);
        done = false;
        break;
      }
    }
    pa_operation_unref(op);
    return done;
  }
  pa_context* context() const { return context_; }

private:
  bool iterate() {
    if (pa_mainloop_prepare(loop_, 10'000) < 0) return false;
    if (pa_mainloop_poll(loop_) < 0) return false;
    return pa_mainloop_dispatch(loop_) >= 0;
  }
  pa_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
};

struct SourceFound {
  bool found = false;
  pa_sample_spec spec{};
};

// One record stream on a threaded loop: the loop's thread talks to the
// server; the capture thread only takes what has arrived, every 10 ms,
// so a server that stops answering can never hold it.
class CaptureStream {
public:
  CaptureStream() = default;
  CaptureStream(const CaptureStream&) = delete;
  CaptureStream& operator=(const CaptureStream&) = delete;
  ~CaptureStream() {
    // The loop's thread ends first; then nothing else touches the objects.
    if (loop_ != nullptr) pa_threaded_mainloop_stop(loop_);
    if (ping_ != nullptr) pa_operation_unref(ping_);
    if (stream_ != nullptr) {
      pa_stream_disconnect(stream_);
      pa_stream_unref(stream_);
    }
    if (context_ != nullptr) {
      pa_context_disconnect(context_);
      pa_context_unref(context_);
    }
    if (loop_ != nullptr) pa_threaded_mainloop_free(loop_);
  }

  // Connects to the server; `stop` is looked at every 10 ms.
  base::Status connect(const std::atomic<bool>& stop) {
    // The other source's set-up, which has a time limit of its own, is not
    // the server being slow to answer this one: its time starts once the lock is held.
    auto held = lock_setup([&] { return stop.load(); });
    if (!held.owns_lock()) return not_answering(stop);
    auto deadline = std::chrono::steady_clock::now() + kAnswerTime;
    auto give_up = [&] { return stop.load() || std::chrono::steady_clock::now() > deadline; };
    loop_ = pa_threaded_mainloop_new();
    if (loop_ == nullptr) return base::fail("sound server loop");
    pa_threaded_mainloop_set_name(loop_, "rec-audio-loop");
    context_ = new_sound_context(pa_threaded_mainloop_get_api(loop_), "tavlio");
    if (context_ == nullptr) return base::fail("sound server context");
    if (pa_context_connect(context_, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
      return base::failf("connect to the sound server: {}", pa_strerror(pa_context_errno(context_)));
    if (pa_threaded_mainloop_start(loop_) < 0) return base::fail("sound server loop");
    for (;;) {
      pa_threaded_mainloop_lock(loop_);
      pa_context_state_t s = pa_context_get_state(context_);
      int error = pa_context_errno(context_);
      pa_threaded_mainloop_unlock(loop_);
      if (s == PA_CONTEXT_READY) return {};
      if (!PA_CONTEXT_IS_GOOD(s)) return base::failf("connect to the sound server: {}", pa_strerror(error));
      if (give_up()) return not_answering(stop);
      std::this_thread::sleep_for(10ms);
    }
  }

  // The sample spec of a source; none when there is no such source.
  base::Result<std::optional<pa_sample_spec>> source_spec(const std::string& device,
                                                          const std::atomic<bool>& stop) {
    SourceFound found;
    pa_threaded_mainloop_lock(loop_);
    pa_operation* op = pa_context_get_source_info_by_name(
        context_, device.c_str(),
        [](pa_context*, const pa_source_info* info, int eol, void* data) {
          if (eol == 0 && info != nullptr) {
            auto* f = static_cast<SourceFound*>(data);
            f->found = true;
            f->spec = info->sample_spec;
          }
        },
        &found);
    pa_threaded_mainloop_unlock(loop_);
    if (op == nullptr) return base::failf("ask for {}: {}", device, pa_strerror(pa_context_errno(context_)));
    auto deadline = std::chrono::steady_clock::now() + kAnswerTime;
    for (;;) {
      pa_threaded_mainloop_lock(loop_);
      pa_operation_state_t s = pa_operation_get_state(op);
      if (s != PA_OPERATION_RUNNING || stop.load() || std::chrono::steady_clock::now() > deadline) {
        if (s == PA_OPERATION_RUNNING) pa_operation_cancel(op);
        pa_operation_unref(op);
        pa_threaded_mainloop_unlock(loop_);
        if (s == PA_OPERATION_RUNNING) return not_answering(stop);
        break;
      }
      pa_threaded_mainloop_unlock(loop_);
      std::this_thread::sleep_for(10ms);
    }
    // The callback ran on the loop's thread, which has let go of `found`.
    if (!found.found) return std::optional<pa_sample_spec>();
    return std::optional<pa_sample_spec>(found.spec);
  }

  // Opens the record stream; PA_ERR_NOENTITY in `missing` when the source
  // went away in between.
  base::Status open(const std::string& device, const pa_sample_spec& spec, const char* name,
                    const std::atomic<bool>& stop, bool& missing) {
    missing = false;
    const uint32_t chunk = uint32_t(pa_usec_to_bytes(10'000, &spec)); // 10 ms, the polling period
    pa_buffer_attr attr{};
    attr.maxlength = uint32_t(-1);
    attr.tlength = uint32_t(-1);
    attr.prebuf = uint32_t(-1);
    attr.minreq = uint32_t(-1);
    attr.fragsize = chunk;
    pa_threaded_mainloop_lock(loop_);
    stream_ = pa_stream_new(context_, name, &spec, nullptr);
    int r = stream_ == nullptr ? -1
                               : pa_stream_connect_record(stream_, device.c_str(), &attr,
                                                          pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY |
                                                                            PA_STREAM_INTERPOLATE_TIMING |
                                                                            PA_STREAM_AUTO_TIMING_UPDATE));
    int error = pa_context_errno(context_);
    pa_threaded_mainloop_unlock(loop_);
    if (r < 0) return base::failf("open {}: {}", device, pa_strerror(error));
    auto deadline = std::chrono::steady_clock::now() + kAnswerTime;
    for (;;) {
      pa_threaded_mainloop_lock(loop_);
      pa_stream_state_t s = pa_stream_get_state(stream_);
      error = pa_context_errno(context_);
      pa_threaded_mainloop_unlock(loop_);
      if (s == PA_STREAM_READY) return {};
      if (!PA_STREAM_IS_GOOD(s)) {
        missing = error == PA_ERR_NOENTITY;
        return base::failf("open {}: {}", device, pa_strerror(error));
      }
      if (stop.load() || std::chrono::steady_clock::now() > deadline) return not_answering(stop);
      std::this_thread::sleep_for(10ms);
    }
  }

  struct Taken {
    bool alive = true;   // the stream and its connection still stand
    std::string why;     // when not alive
    int64_t latency = 0; // 100 ns between the capture of the latest byte and now
  };
  // Appends every byte that has arrived to `into` (holes as zero bytes).
  // Sound may come in long bursts (an idle sink renders seconds at a time),
  // so whether the server still answers is asked separately: a request at
  // most every 200 ms, and one left without a reply for
  // kSoundServerSilence means it has stopped.
  Taken take(std::vector<uint8_t>& into, int64_t now) {
    Taken t;
    pa_threaded_mainloop_lock(loop_);
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context_)) ||
        !PA_STREAM_IS_GOOD(pa_stream_get_state(stream_))) {
      t.alive = false;
      t.why = pa_strerror(pa_context_errno(context_));
      pa_threaded_mainloop_unlock(loop_);
      return t;
    }
    if (ping_ != nullptr && pa_operation_get_state(ping_) != PA_OPERATION_RUNNING) {
      pa_operation_unref(ping_);
      ping_ = nullptr;
    }
    if (ping_ != nullptr && now - ping_sent_ > kSoundServerSilence) {
      t.alive = false;
      t.why = "the sound server stopped answering";
      pa_threaded_mainloop_unlock(loop_);
      return t;
    }
    if (ping_ == nullptr && now - ping_sent_ >= 2'000'000) {
      ping_ = pa_stream_update_timing_info(stream_, nullptr, nullptr);
      ping_sent_ = now;
    }
    while (pa_stream_readable_size(stream_) > 0) {
      const void* data = nullptr;
      size_t n = 0;
      if (pa_stream_peek(stream_, &data, &n) < 0 || n == 0) break;
      if (data == nullptr)
        into.insert(into.end(), n, uint8_t(0));
      else
        into.insert(into.end(), static_cast<const uint8_t*>(data), static_cast<const uint8_t*>(data) + n);
      pa_stream_drop(stream_);
    }
    pa_usec_t usec = 0;
    int negative = 0;
    if (pa_stream_get_latency(stream_, &usec, &negative) == 0 && !negative) t.latency = int64_t(usec) * 10;
    pa_threaded_mainloop_unlock(loop_);
    return t;
  }

private:
  static tl::unexpected<base::Error> not_answering(const std::atomic<bool>& stop) {
    if (stop.load()) return base::fail("stopped before the sound server answered");
    return base::fail("the sound server does not answer");
  }

  pa_threaded_mainloop* loop_ = nullptr;
  pa_context* context_ = nullptr;
  pa_stream* stream_ = nullptr;
  pa_operation* ping_ = nullptr; // the request asking whether the server still answers
  int64_t ping_sent_ = 0;        // recorder clock
};

} // namespace

const char* audio_source_name(AudioSource source) { return source == AudioSource::System ? "System" : "Mic"; }

PacketPlacement place_packet(int64_t media_time, uint64_t written_frames, uint32_t rate, uint64_t block_align,
                             uint64_t packet_bytes) {
  PacketPlacement p;
  if (media_time < 0) {
    i128 frames = i128(-i128(media_time)) * rate / 10'000'000;
    i128 bytes = frames * block_align;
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

base::Result<std::optional<CapturedAudio>> record_audio(const std::filesystem::path& path,
                                                        std::optional<std::string> mic_device,
                                                        std::shared_ptr<RecorderState> state,
                                                        AudioSource source) {
  const char* name = audio_source_name(source);
  // The computer's sound is the monitor of the default sink; a microphone
  // is a source, the default one when none is named (never "" for it).
  std::string device =
      source == AudioSource::System ? "@DEFAULT_MONITOR@" : mic_device.value_or("@DEFAULT_SOURCE@");
  CaptureStream stream;
  TRY_STATUS(stream.connect(state->stop));
  auto source_spec = TRY(stream.source_spec(device, state->stop));
  if (!source_spec) {
    log()->warn("{}: no device ({})", name, pa_strerror(PA_ERR_NOENTITY));
    return std::optional<CapturedAudio>();
  }
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, source_spec->rate, source_spec->channels};
  if (!pa_sample_spec_valid(&spec)) spec = {PA_SAMPLE_FLOAT32LE, 48000, 2};
  const uint32_t rate = spec.rate;
  const uint16_t channels = spec.channels;
  const uint64_t block = uint64_t(channels) * 4;
  bool missing = false;
  if (auto opened = stream.open(device, spec, source == AudioSource::System ? "computer sound" : "microphone",
                                state->stop, missing);
      !opened) {
    if (missing) {
      log()->warn("{}: no device ({})", name, pa_strerror(PA_ERR_NOENTITY));
      return std::optional<CapturedAudio>();
    }
    return base::fail(std::move(opened).error());
  }

  auto format = float_format_block(channels, rate);
  WavWriter writer =
      TRY(WavWriter::create(base::OutputFile(path, base::Creation::Exclusive), format, rate, block));
  std::atomic<uint32_t>& level = state->levels[source == AudioSource::System ? 1 : 0];
  std::vector<uint8_t> taken;
  taken.reserve(size_t(rate / 10) * block);

  base::Status written;
  while (!state->stop.load()) {
    std::this_thread::sleep_for(10ms);
    taken.clear();
    CaptureStream::Taken got = stream.take(taken, recorder_clock(*state));
    const int64_t arrived = recorder_clock(*state);
    if (!got.alive) {
      // The server went away or hangs: keep what was captured; the rest of
      // the track becomes silence when the file is finished.
      log()->warn("{}: capture ended: {}", name, got.why);
      break;
    }
    const uint64_t frames = taken.size() / block;
    if (frames == 0) continue;
    const size_t bytes = size_t(frames * block);
    // The first frame taken was captured its length plus the latency ago.
    const int64_t position = arrived - got.latency - int64_t(i128(frames) * 10'000'000 / rate);

    std::span<const float> samples(reinterpret_cast<const float*>(taken.data()), bytes / 4);
    raise_level(level, peak_of(samples));
    if (state->pause.load()) continue;

    settle_pause(*state);
    int64_t media = position - (state->start.load() + state->paused.load());
    auto place = place_packet(media, writer.frames(), rate, block, bytes);
    if (place.silence_frames > 0) written = writer.write_silence(place.silence_frames);
    if (written)
      written = writer.write_frames(std::span<const uint8_t>(taken.data(), bytes).subspan(place.skip_bytes));
    if (!written) break;
    if (state->stop.load()) break;
  }
  if (!written) {
    (void)writer.finish(wait_for_end(*state));
    return base::fail(written.error());
  }
  // Wait for the stop sequence, then finish against the final length.
  while (!state->stop.load())
    std::this_thread::sleep_for(10ms);
  int64_t end = wait_for_end(*state);
  uint64_t frames = TRY(writer.finish(end));
  return std::optional<CapturedAudio>(CapturedAudio{frames, rate, channels});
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
        if (eol < 0) c->failed = true;
        if (eol != 0 || info == nullptr) return;
        if (info->monitor_of_sink != PA_INVALID_INDEX) return; // a sink's monitor, not a microphone
        c->devices.push_back(
            AudioDevice{info->name ? info->name : "", info->description ? info->description : ""});
      },
      &collected));
  if (!done || collected.failed) return {};
  return collected.devices;
}

std::vector<AudioDevice> list_microphones() {
  return base::run_on_worker_thread([] { return enumerate_microphones(); })
      .value_or(std::vector<AudioDevice>{});
}

} // namespace tavlio::platform
