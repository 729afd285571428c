/*
 * Plays a sample source through PulseAudio by pushing from the calling thread: the main loop
 * advances only when this thread iterates it. play_mix connects through open_output, then feed
 * alternates between handling server events, filling the room the stream reports and a short
 * sleep. Failures come back as a status to play_mix, which logs them. One Output holds the
 * connection across both steps and tears it down when play_mix returns.
 */
#include "platform/media/playback.h"

#include "error.h"
#include "log.h"
#include "platform/media/sound_client.h"

#include <algorithm>
#include <chrono>
#include <pulse/pulseaudio.h>
#include <thread>

namespace tavlio::platform {

namespace {

constexpr uint32_t kFrameBytes = 8;       // stereo 32-bit float
constexpr uint32_t kBufferBytes = 38'400; // 100 ms at 48 kHz
constexpr auto kFeedInterval = std::chrono::milliseconds(10);

base::Error pulse_error(pa_context* context) { return base::Error(pa_strerror(pa_context_errno(context))); }

// The Pulse objects of one playback, released in reverse order.
struct Output {
  pa_mainloop* loop = nullptr;
  pa_context* context = nullptr;
  pa_stream* stream = nullptr;

  // Each pointer may still be null, as open_output can fail at several steps. The stream goes
  // before its context and the context before the loop, since each depends on the one after it.
  ~Output() {
    if (stream) {
      pa_stream_disconnect(stream);
      pa_stream_unref(stream);
    }
    if (context) {
      pa_context_disconnect(context);
      pa_context_unref(context);
    }
    if (loop) pa_mainloop_free(loop);
  }

  // Handles whatever the server sent without waiting.
  base::Status poll() {
    while (pa_mainloop_iterate(loop, 0, nullptr) > 0) {
    }
    if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) return base::fail(pulse_error(context));
    if (stream && !PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) return base::fail(pulse_error(context));
    return {};
  }

  // Blocks on server events until `ready` says yes or the connection fails.
  template <typename Ready> base::Status wait(Ready ready) {
    // Readiness is tested before blocking, so no event is awaited for a state already reached.
    // While the context itself is connecting, the stream is still null and its check is skipped.
    while (!ready()) {
      if (pa_mainloop_iterate(loop, 1, nullptr) < 0) return base::fail(pulse_error(context));
      if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context))) return base::fail(pulse_error(context));
      if (stream && !PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) return base::fail(pulse_error(context));
    }
    return {};
  }
};

base::Status open_output(Output& output) {
  output.loop = pa_mainloop_new();
  if (!output.loop) return base::fail("cannot create the sound main loop");
  output.context = new_sound_context(pa_mainloop_get_api(output.loop), "Tavlio");
  if (!output.context) return base::fail("cannot create the sound context");
  // With autospawn off, a missing server ends in an error here or in the wait below instead of a
  // server being launched.
  if (pa_context_connect(output.context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0)
    return base::fail(pulse_error(output.context));
  TRY_STATUS(output.wait([&] { return pa_context_get_state(output.context) == PA_CONTEXT_READY; }));

  // 48 kHz stereo float, as the sources make it; the server converts to the
  // sink's own format.
  pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, 48000, 2};
  output.stream = pa_stream_new(output.context, "Preview", &spec, nullptr);
  if (!output.stream) return base::fail(pulse_error(output.context));
  pa_buffer_attr attr{};
  attr.maxlength = uint32_t(-1);
  // 4,800 frames of 8 bytes. The fields set to -1 are left to the server, among them prebuf, the
  // fill level at which playback starts.
  attr.tlength = kBufferBytes;
  attr.prebuf = uint32_t(-1);
  attr.minreq = uint32_t(-1);
  attr.fragsize = uint32_t(-1);
  // The default sink (nullptr, never "").
  auto connected = [&]() -> base::Status {
    if (pa_stream_connect_playback(output.stream, nullptr, &attr, PA_STREAM_NOFLAGS, nullptr, nullptr) < 0)
      return base::fail(pulse_error(output.context));
    return output.wait([&] { return pa_stream_get_state(output.stream) == PA_STREAM_READY; });
  }();
  if (!connected) return base::fail(std::move(connected.error()).context("audio output"));
  return {};
}

base::Status feed(Output& output, SampleSource& source, const std::atomic<bool>& stop, uint64_t start) {
  const uint64_t end = source.total();
  uint64_t position = start;
  if (position >= end || stop.load()) return {};
  while (true) {
    TRY_STATUS(output.poll());
    size_t writable = pa_stream_writable_size(output.stream);
    if (writable == size_t(-1)) return base::fail(pulse_error(output.context));
    uint64_t free_frames = writable / kFrameBytes;
    if (free_frames > 0) {
      // With 38,400 writable bytes there is room for 4,800 frames; if the source has 1,000 left, n
      // is 1,000. The subtraction cannot wrap, because the loop returns once position reaches end.
      uint64_t n = std::min(end - position, free_frames);
      while (n > 0) {
        // The source writes straight into the server's buffer.
        void* data = nullptr;
        // Goes in as the size wanted and comes back as the size granted. A smaller grant is filled
        // first, then the inner loop asks again for the rest.
        size_t bytes = n * kFrameBytes;
        if (pa_stream_begin_write(output.stream, &data, &bytes) < 0 || !data)
          return base::fail(pulse_error(output.context));
        uint64_t frames = std::min<uint64_t>(bytes / kFrameBytes, n);
        // A grant too small for one frame is handed back, and the next pass tries again after the
        // sleep.
        if (frames == 0) {
          pa_stream_cancel_write(output.stream);
          break;
        }
        source.fill(position, std::span(static_cast<float*>(data), 2 * frames));
        if (pa_stream_write(output.stream, data, frames * kFrameBytes, nullptr, 0, PA_SEEK_RELATIVE) < 0)
          return base::fail(pulse_error(output.context));
        position += frames;
        n -= frames;
      }
      // A sound shorter than the buffer never reaches the start threshold.
      if (position >= end)
        if (pa_operation* started = pa_stream_trigger(output.stream, nullptr, nullptr))
          pa_operation_unref(started);
    }
    std::this_thread::sleep_for(kFeedInterval);
    // Checked once a pass, so a stop takes effect after the current fill and the sleep.
    if (stop.load() || position >= end) return {};
  }
}

} // namespace

void play_mix(PlaybackInput input) {
  // feed dereferences the flag, so a missing one is replaced by a flag nobody else holds, and the
  // sound runs to its end.
  if (!input.stop) input.stop = std::make_shared<std::atomic<bool>>(false);
  Output output;
  auto played = [&]() -> base::Status {
    if (!input.source) return {};
    TRY_STATUS(open_output(output));
    return feed(output, *input.source, *input.stop, input.start);
  }();
  if (!played) base::logger("tavlio::platform::playback")->warn("playback: {}", played.error().line());
  // Leaving drops the stream at once: what is still queued (up to 100 ms) is
  // not waited for.
}

} // namespace tavlio::platform
