// The recorder: one recording from the request to the finished folder.
#include "record/record.h"

#include "log.h"
#include "model/events.h"
#include "model/meta.h"
#include "model/recording.h"
#include "numbers.h"
#include "platform/capture/audio.h"
#include "platform/capture/camera.h"
#include "platform/capture/capture.h"
#include "platform/capture/input.h"
#include "platform/media/convert.h"
#include "platform/media/encode.h"
#include "record/record_pipeline.h"
#include "threads.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <future>
#include <limits>

namespace tavlio {

using namespace platform;

namespace {

auto log() { return base::logger("tavlio::record"); }

// A finished segment on its way to disk; listed in "meta.json" only once its
// file is complete, so a folder cut short never names a segment it cannot play.
struct Finishing {
  Segment segment;
  int64_t end = 0; // media time at which the segment ended
  base::Task<base::Status> task;
};

struct SoundThread {
  std::string file; // "system.wav" or "mic.wav"
  uint32_t bit = 0; // its RecorderState::sound_failed bit
  base::Task<base::Result<std::optional<CapturedAudio>>> task;
};

} // namespace

uint32_t clamp_fps(uint32_t fps) { return fps == 0 ? 1 : std::min<uint32_t>(fps, 120); }

uint64_t frame_duration(uint32_t fps) { return 10'000'000ull / clamp_fps(fps); }

int64_t time_limit(double seconds) {
  if (std::isnan(seconds)) return 0;
  double v = seconds * 10'000'000.0;
  if (v >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  if (v <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  return int64_t(v);
}

int64_t segment_length(const char* text) {
  int64_t value = 60;
  if (text != nullptr)
    if (auto given = base::parse_decimal<int64_t>(text)) value = *given;
  value = std::max<int64_t>(value, 1);
  // Beyond about 29,000 years a segment never ends; cap instead of overflowing.
  if (value > std::numeric_limits<int64_t>::max() / 10'000'000) return std::numeric_limits<int64_t>::max();
  return value * 10'000'000;
}

std::string segment_file_name(uint64_t n) { return fmt::format("screen-{:03}.mp4", n); }

struct Recorder::Run {
  RecordRequest request;
  std::shared_ptr<RecorderState> state;
  std::filesystem::path out;
  std::unique_ptr<ScreenCapture> capture;
  std::function<base::Result<VideoWriter>(uint64_t)> open_segment;
  std::optional<SlotPipeline> pipeline;

  // Threads, joined by `finish` in this order.
  base::Task<InputCapture> input;
  std::vector<SoundThread> sound;
  base::Task<base::Result<std::optional<WebcamTrack>>> camera;
  base::Task<base::Result<VideoWriter>> prepared; // the next segment, being opened
  std::deque<Finishing> finishing;

  Meta meta;
  int64_t duration = 0, limit = 0, segment_length = 0, lag_limit = 0;
  bool has_limit = false;
  int64_t t = 0, segment_start = 0;
  uint64_t slots = 0, n = 0;
  bool was_paused = false;
  SlotCounts counts{1};
  uint64_t changes_seen = 0;               // the capture's count at the slot before
  std::optional<base::Error> finish_error; // the first segment that failed to complete
  base::Status loop_status;
  bool looping = false, loop_over = false, finished = false;

  base::Task<base::Result<VideoWriter>> prepare_segment(uint64_t n) {
    return base::Task<base::Result<VideoWriter>>("rec-open-seg", "segment",
                                                 [open = open_segment, n] { return open(n); });
  }

  // Lists the segments whose files are complete, in order, and saves "meta.json".
  base::Status publish_finished(bool wait) {
    bool changed = false;
    while (!finishing.empty() && !finish_error && (wait || finishing.front().task.finished())) {
      Finishing f = std::move(finishing.front());
      finishing.pop_front();
      auto result = f.task.join();
      if (!result) {
        finish_error = result.error();
        break;
      }
      meta.segments.push_back(f.segment);
      meta.frames += f.segment.frames;
      meta.duration_us = f.end / 10;
      changed = true;
    }
    if (changed && !wait) return save_meta(out, meta);
    return {};
  }

  // Only the picture is taken here; converting and encoding happen on the
  // pipeline's threads. A new picture is taken only when the encoder will
  // take it next, or at a key slot, whose key frame would cost the same as a
  // repeat; until then the slot repeats the latest one, at no cost,
  // and the change waits (`fresh` stays set) for a later slot, which then
  // grabs the screen as it is by then.
  base::Status write_slot(int64_t t_media, int64_t pos) {
    std::shared_ptr<const uint8_t> picture;
    // The changes that came since the slot before, even while one waits.
    TRY_STATUS(capture->acquire(0));
    const bool changed = capture->changes != changes_seen;
    changes_seen = capture->changes;
    const bool wanted = capture->fresh;
    const bool key = counts.key_slot(pos);
    if (wanted && pipeline->takes_picture(key)) picture = TRY(capture->grab_held());
    if (picture) ++meta.fresh_frames;
    counts.slot(t_media, changed, wanted, picture != nullptr);
    publish_counts();
    return pipeline->push(std::move(picture), pos, key);
  }

  void publish_counts() {
    state->too_busy = counts.busy();
    state->changes_seen = counts.changes();
    state->changes_kept = counts.kept();
    state->busy_seconds = counts.busy_seconds();
    state->longest_wait = counts.longest_wait();
  }

  base::Status change_segment() {
    auto opened = prepared.join();
    VideoWriter next;
    if (opened) {
      next = std::move(*opened);
    } else {
      next = TRY(open_segment(n + 1));
    }
    prepared = prepare_segment(n + 2);
    auto handed = TRY(pipeline->change_segment(std::move(next)));
    Finishing f;
    f.segment = Segment{segment_file_name(n), segment_start / 10, slots};
    f.end = t;
    // The segment is complete once the pipeline has written its last slot and
    // the file is finalized; only then is it listed.
    f.task = base::Task<base::Status>(
        "rec-finish", "segment",
        [segment = std::make_shared<std::future<FinishedSegment>>(std::move(handed))] {
          FinishedSegment p = segment->get();
          base::Status closed = with_context(p.writer.finalize(), "Finalize");
          if (!p.written) return p.written;
          return closed;
        });
    finishing.push_back(std::move(f));
    ++n;
    segment_start = t;
    slots = 0;
    return {};
  }

  bool end_loop(base::Status status = {}) {
    loop_status = std::move(status);
    loop_over = true;
    return false;
  }

  bool step() {
    if (loop_over) return false;
    if (!looping) {
      looping = true;
      if (state->stop.load()) return end_loop();
    }
    if (has_limit && limit <= t) return end_loop();
    // The input thread runs until the stop flag: ended early, it failed, and
    // a recording without its events cannot be finished.
    if (input.finished()) return end_loop();
    if (auto failed = pipeline->failure()) return end_loop(base::fail(*failed));
    if (auto s = publish_finished(false); !s) return end_loop(s);
    if (state->pause.load()) {
      settle_pause(*state);
      if (auto s = capture->acquire(50); !s) return end_loop(s);
      was_paused = true;
      if (state->stop.load()) return end_loop();
      return true;
    }
    if (was_paused) {
      settle_pause(*state);
      // Slots between the resume and the loop noticing it are skipped too.
      int64_t resumed = media_now(*state);
      if (resumed > t) {
        state->skipped_slots += uint64_t((resumed - t) / duration);
        t = resumed;
      }
      was_paused = false;
    }
    int64_t media = media_now(*state);
    if (media < t) {
      uint32_t wait_ms = uint32_t(std::max<int64_t>((t - media + 9'999) / 10'000, 1));
      if (auto s = capture->acquire(wait_ms); !s) return end_loop(s);
      if (state->stop.load()) return end_loop();
      return true;
    }
    int64_t pos = t - segment_start;
    if (pos >= segment_length) {
      if (auto s = change_segment(); !s) return end_loop(s);
      pos = 0;
    }
    if (auto s = write_slot(t, pos); !s) return end_loop(s);
    t += duration;
    ++slots;
    int64_t lag = media_now(*state) - t;
    if (lag > lag_limit) {
      int64_t k = lag / duration;
      // Slots past the asked length are neither recorded nor skipped.
      if (has_limit) {
        const int64_t left = std::max<int64_t>(limit - t, 0);
        k = std::min(k, left / duration + (left % duration != 0));
      }
      log()->debug("dropped {} frame slots", k);
      t += k * duration;
      state->skipped_slots += uint64_t(k);
    }
    state->now = t;
    if (state->stop.load()) return end_loop();
    return true;
  }

  base::Result<Meta> finish() {
    namespace fs = std::filesystem;
    finished = true;
    loop_over = true;
    if (state->skipped_slots.load() > 0 || counts.busy_ever())
      log()->info("{} of {} screen changes kept, {} frame slots skipped while behind, {} s too busy, "
                  "longest wait for a picture {:.2f} s",
                  counts.kept(), counts.changes(), state->skipped_slots.load(), counts.busy_seconds(),
                  double(counts.longest_wait()) / 1e7);

    // Stopping: the final length first, then the recorder's own stop.
    state->end = t;
    state->end_published = true;
    state->stop = true;

    // Every thread is joined and every file completed before any failure is
    // given, so no thread outlives the run and no finished file is lost.
    auto events = input.join();

    meta.audio.clear();
    for (auto& s : sound) {
      auto r = s.task.join();
      if (s.task.panicked())
        log()->warn("{}: thread panicked", s.file);
      else if (!r) {
        if (!(state->sound_failed.load() & s.bit)) // else said when it happened
          log()->warn("{}: {}", s.file, r.error().line());
      } else if (*r) // none: no device, and the thread said so
        meta.audio.push_back(AudioTrack{s.file, (*r)->rate, (*r)->channels, (*r)->frames});
    }

    if (camera.started()) {
      auto r = camera.join();
      if (camera.panicked())
        log()->warn("webcam: thread panicked");
      else if (!r)
        log()->warn("webcam: {}", r.error().line());
      else
        meta.webcam = *r;
    }

    std::error_code ec;
    if (auto unused = prepared.join()) (void)unused->finalize();
    fs::remove(out / segment_file_name(n + 1), ec);

    FinishedSegment last = pipeline->finish();
    base::Status current = with_context(last.writer.finalize(), "Finalize");
    if (!last.written) current = last.written;
    (void)publish_finished(true);
    if (!events) return base::fail(std::move(events).error());
    if (finish_error) return base::fail(*finish_error);
    if (!current) return base::fail(current.error());
    if (!loop_status) return base::fail(loop_status.error());

    meta.segments.push_back(Segment{segment_file_name(n), segment_start / 10, slots});
    meta.frames += slots;
    meta.duration_us = t / 10;
    meta.complete = true;
    TRY_STATUS(save_events(out, events->events));
    TRY_STATUS(save_cursor_images(out, events->cursors));
    TRY_STATUS(save_meta(out, meta));
    return meta;
  }
};

base::Result<Recorder> Recorder::open(const RecordRequest& request, std::shared_ptr<RecorderState> state,
                                      CaptureBodies bodies) {
  namespace fs = std::filesystem;
  auto run = std::make_unique<Run>();
  run->request = request;
  run->state = state;
  run->out = request.out;
  const fs::path& out = run->out;
  std::error_code ec;
  fs::create_directories(out, ec);
  if (ec) return base::fail(base::Error(ec.message()).context(fmt::format("create {}", out.string())));

  run->capture = TRY(ScreenCapture::open(request.monitor, request.area));
  ScreenCapture& capture = *run->capture;
  capture.window = request.window;
  TRY_STATUS(capture.reserve_pictures());
  const uint32_t width = capture.width, height = capture.height;
  const uint32_t fps = clamp_fps(request.fps);
  const uint32_t bitrate = recording_bitrate(width, height, fps);

  std::optional<Nv12Converter> converter;
  if (!processor_only()) {
    // A device that draws on the processor converts a picture with many
    // times the processor time of the processor pass (measured at 1080p on
    // llvmpipe: 32 ms against 1 ms), so it is passed over unless asked for.
    // Without a device node it can only be such a device: it is then not
    // even made, which keeps the shader compiler out of the recorder.
    const bool asked = std::getenv("TAVLIO_GPU") != nullptr;
    std::optional<std::string> software; // why the processor converts
    if (!asked && !gpu_device_node_present()) {
      software = "no GPU device node";
    } else if (auto device = gpu_description(); device && software_renderer(*device)) {
      software = "GL renders on the processor (" + *device + ")";
    }
    if (software && !asked) {
      log()->info("{}: converting on the processor", *software);
    } else {
      auto made = Nv12Converter::create(width, height, fps, ConvertOn::Gpu);
      if (made)
        converter = std::move(*made);
      else
        log()->warn("GPU conversion unavailable, using CPU: {}", made.error().line());
    }
  }
  // One encoder for every segment: opening one per segment kept two or three
  // x264 encoders (hundreds of MB each at 1080p) alive around each change.
  auto encoder =
      open_video_encoder(width, height, fps, bitrate, converter ? VideoInput::Nv12 : VideoInput::Bgra);
  if (!encoder && converter) {
    log()->warn("GPU encoding unavailable, using CPU: {}", encoder.error().line());
    converter.reset();
    encoder = open_video_encoder(width, height, fps, bitrate, VideoInput::Bgra);
  }
  if (!encoder) return base::fail(std::move(encoder).error());
  run->open_segment = [out, encoder = *encoder](uint64_t n) {
    // The recorder's own fresh folder: a segment already there is an error.
    return open_video_writer(base::OutputFile(out / segment_file_name(n), base::Creation::Exclusive),
                             encoder);
  };

  auto first = run->open_segment(0);
  if (!first) return base::fail(std::move(first).error());
  VideoWriter writer = std::move(*first);
  log()->info("recording monitor {} at {}x{} {} fps ({})", request.monitor, width, height, fps,
              converter ? "GPU" : "CPU");

  auto waiting = std::chrono::steady_clock::now();
  while (!capture.has_frame) {
    if (std::chrono::steady_clock::now() - waiting >= std::chrono::seconds(3))
      return base::fail("the screen sent no image (is it locked or asleep?)");
    TRY_STATUS(capture.acquire(100));
  }

  state->start = recorder_clock(*state);
  state->end = 0;

  // The capture threads start only now, so they never see `start` unset.
  // From here on nothing fails: whatever goes wrong is collected by finish.
  auto start_sound = [&](AudioSource source, const char* file, base::ThreadName name) {
    const uint32_t bit = source == AudioSource::Mic ? RecorderState::kSoundMic : RecorderState::kSoundSystem;
    run->sound.push_back(SoundThread{
        file, bit,
        base::Task<base::Result<std::optional<CapturedAudio>>>(
            name, file,
            [body = bodies.audio, path = out / file, device = request.mic_device, state, source, file, bit] {
              auto got = body(path, device, state, source);
              // A source that gave up before the stop is said at once, not
              // only once the recording is over.
              if (!state->stop.load() && !(got && *got)) {
                state->sound_failed |= bit;
                if (!got) log()->warn("{}: no sound: {}", file, got.error().line());
              }
              return got;
            })});
  };
  if (request.system_audio) start_sound(AudioSource::System, "system.wav", "rec-audio-sys");
  if (request.mic) start_sound(AudioSource::Mic, "mic.wav", "rec-audio-mic");
  if (request.camera)
    run->camera = base::Task<base::Result<std::optional<WebcamTrack>>>(
        "rec-camera", "webcam",
        [body = bodies.camera, path = out / "webcam.mp4", state, index = *request.camera] {
          return body(path, state, index);
        });
  run->input =
      base::Task<InputCapture>("rec-input", "input",
                               [body = bodies.input, path = out / "events.jsonl", origin = capture.origin,
                                state] { return body(path, origin, state); });

  Meta& meta = run->meta;
  meta.version = 1;
  meta.app = "tavlio 1.1.0";
  meta.width = width;
  meta.height = height;
  meta.fps = fps;
  meta.origin = {capture.x, capture.y};
  for (const auto& s : run->sound)
    meta.audio.push_back(AudioTrack{s.file, 48000, 2, 0});
  meta.complete = false;
  // At once, so that a recording cut short before its first segment change
  // leaves a document that finds its segments; the loop's saves report failures.
  if (auto saved = save_meta(out, meta); !saved) log()->warn("meta.json: {}", saved.error().line());

  run->duration = int64_t(frame_duration(fps));
  run->has_limit = request.seconds.has_value();
  run->limit = run->has_limit ? time_limit(*request.seconds) : 0;
  run->segment_length = segment_length(std::getenv("TAVLIO_SEGMENT_SECONDS"));
  run->lag_limit = 2 * run->duration;
  run->prepared = run->prepare_segment(1);
  // Written repeats (one a second, at most) hold no picture: up to four
  // seconds of them may wait for an encoder that stalls.
  run->counts = SlotCounts(fps);
  run->pipeline.emplace(std::move(writer), std::move(converter), run->duration, 4 * size_t(fps));
  return Recorder(std::move(run));
}

Recorder::Recorder(std::unique_ptr<Run> run) : run_(std::move(run)) {}
Recorder::Recorder(Recorder&&) noexcept = default;
Recorder& Recorder::operator=(Recorder&& other) noexcept {
  if (this != &other) {
    if (run_ && !run_->finished) (void)run_->finish();
    run_ = std::move(other.run_);
  }
  return *this;
}
Recorder::~Recorder() {
  if (run_ && !run_->finished) (void)run_->finish();
}

bool Recorder::step() { return run_ && run_->step(); }

void Recorder::run() {
  while (step()) {
  }
}

base::Result<Meta> Recorder::finish() {
  if (!run_ || run_->finished) return base::fail("the recording has already finished");
  return run_->finish();
}

base::Result<Meta> run_recording(const RecordRequest& request, std::shared_ptr<RecorderState> state) {
  Recorder recorder = TRY(Recorder::open(request, std::move(state)));
  recorder.run();
  return recorder.finish();
}

} // namespace tavlio
