// The recorder: one recording from the request to the finished folder.
#include "record.h"

#include "log.h"
#include "model/events.h"
#include "model/meta.h"
#include "model/recording.h"
#include "platform/audio.h"
#include "platform/camera.h"
#include "platform/capture.h"
#include "platform/convert.h"
#include "platform/encode.h"
#include "platform/input.h"
#include "record_pipeline.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <future>
#include <limits>
#include <pthread.h>
#include <thread>

namespace tavlio {

using namespace platform;

namespace {

auto log() { return base::logger("tavlio::record"); }

// A thread whose body gives a value; an exception escaping it counts as the
// thread ending abnormally.
template <typename T> class Job {
public:
  Job() = default;
  template <typename F> Job(const char* name, F&& body) : shared_(std::make_shared<Shared>()) {
    thread_ = std::thread([name, shared = shared_, body = std::forward<F>(body)]() mutable {
      pthread_setname_np(pthread_self(), name);
      try {
        shared->value.emplace(body());
      } catch (...) {
        shared->panicked = true;
      }
      shared->done = true;
    });
  }
  Job(Job&&) noexcept = default;
  Job& operator=(Job&&) noexcept = default;
  ~Job() {
    if (thread_.joinable()) thread_.detach(); // only after an abnormal end of the run
  }
  bool started() const { return shared_ != nullptr; }
  bool done() const { return shared_ && shared_->done.load(); }
  // Waits for the thread; none when it ended abnormally.
  std::optional<T> join() {
    if (thread_.joinable()) thread_.join();
    if (!shared_ || shared_->panicked) return std::nullopt;
    return std::move(shared_->value);
  }

private:
  struct Shared {
    std::optional<T> value;
    bool panicked = false;
    std::atomic<bool> done{false};
  };
  std::shared_ptr<Shared> shared_;
  std::thread thread_;
};

// A finished piece on its way to disk; listed in "meta.json" only once its
// file is complete, so a folder cut short never names a piece it cannot play.
struct Finishing {
  Segment segment;
  int64_t end = 0; // media time at which the piece ended
  Job<base::Status> job;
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

int64_t piece_length(const char* text) {
  int64_t value = 60;
  if (text != nullptr) {
    std::string_view s(text);
    bool negative = false;
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
      negative = s[0] == '-';
      s.remove_prefix(1);
    }
    bool ok = !s.empty();
    // Accumulate as a negative number so that the most negative value fits too.
    int64_t acc = 0;
    for (char c : s) {
      if (c < '0' || c > '9') {
        ok = false;
        break;
      }
      int d = c - '0';
      if (acc < (std::numeric_limits<int64_t>::min() + d) / 10) {
        ok = false;
        break;
      }
      acc = acc * 10 - d;
    }
    if (ok && !negative && acc == std::numeric_limits<int64_t>::min()) ok = false;
    if (ok) value = negative ? acc : -acc;
  }
  value = std::max<int64_t>(value, 1);
  // Beyond about 29,000 years a piece never ends; cap instead of overflowing.
  if (value > std::numeric_limits<int64_t>::max() / 10'000'000) return std::numeric_limits<int64_t>::max();
  return value * 10'000'000;
}

std::string segment_file_name(uint64_t n) { return fmt::format("screen-{:03}.mp4", n); }

base::Result<Meta> run_recording(const RecordRequest& request, std::shared_ptr<RecorderState> state) {
  namespace fs = std::filesystem;
  const fs::path& out = request.out;
  std::error_code ec;
  fs::create_directories(out, ec);
  if (ec) return base::fail(base::Error(ec.message()).context(fmt::format("create {}", out.string())));

  auto capture = TRY(ScreenCapture::open(request.monitor, request.area));
  capture->window = request.window;
  TRY_STATUS(capture->reserve_pictures());
  const uint32_t width = capture->width, height = capture->height;
  const uint32_t fps = clamp_fps(request.fps);
  const uint32_t bitrate = recording_bitrate(width, height, fps);

  std::optional<Nv12Converter> converter;
  if (!cpu_only()) {
    // A device that draws on the processor converts a picture with many
    // times the processor time of the processor pass (measured at 1080p on
    // llvmpipe: 32 ms against 1 ms), so it is passed over unless asked for.
    auto device = gpu_description();
    if (device && software_renderer(*device) && std::getenv("TAVLIO_GPU") == nullptr) {
      log()->info("GL renders on the processor ({}): converting on the processor", *device);
    } else {
      auto made = Nv12Converter::create(width, height, fps, ConvertOn::Gpu);
      if (made)
        converter = std::move(*made);
      else
        log()->warn("GPU conversion unavailable, using CPU: {}", made.error().line());
    }
  }
  // One encoder for every piece: opening one per piece kept two or three
  // x264 encoders (hundreds of MB each at 1080p) alive around each change.
  auto encoder =
      open_video_encoder(width, height, fps, bitrate, converter ? VideoInput::Nv12 : VideoInput::Bgra);
  if (!encoder && converter) {
    log()->warn("GPU encoding unavailable, using CPU: {}", encoder.error().line());
    converter.reset();
    encoder = open_video_encoder(width, height, fps, bitrate, VideoInput::Bgra);
  }
  if (!encoder) return base::fail(std::move(encoder).error());
  auto open_segment = [out, encoder = *encoder](uint64_t n) {
    return open_video_writer(out / segment_file_name(n), encoder);
  };
  auto prepare_segment = [&](uint64_t n) {
    return Job<base::Result<VideoWriter>>("rec-open-piece", [=] { return open_segment(n); });
  };

  auto first = open_segment(0);
  if (!first) return base::fail(std::move(first).error());
  VideoWriter writer = std::move(*first);
  log()->info("recording monitor {} at {}x{} {} fps ({})", request.monitor, width, height, fps,
              converter ? "GPU" : "CPU");

  auto waiting = std::chrono::steady_clock::now();
  while (!capture->has_frame) {
    if (std::chrono::steady_clock::now() - waiting >= std::chrono::seconds(3))
      return base::fail("the screen sent no image (is it locked or asleep?)");
    TRY_STATUS(capture->acquire(100));
  }

  state->start = recorder_clock();
  state->end = 0;

  auto audio = spawn_audio_captures(
      AudioRequest{request.out, request.mic_device, request.system_audio, request.mic}, state);
  Job<base::Result<std::optional<WebcamTrack>>> camera;
  if (request.camera)
    camera = Job<base::Result<std::optional<WebcamTrack>>>(
        "rec-camera", [path = out / "webcam.mp4", state, index = *request.camera] {
          return record_camera(path, state, index);
        });
  Job<InputCapture> input("rec-input", [path = out / "events.jsonl", origin = capture->origin, state] {
    return record_input(path, origin, state);
  });

  Meta meta;
  meta.version = 1;
  meta.app = "tavlio 1.1.0";
  meta.width = width;
  meta.height = height;
  meta.fps = fps;
  meta.origin = {capture->x, capture->y};
  for (const auto& a : audio)
    meta.audio.push_back(AudioTrack{a.file, 48000, 2, 0});
  meta.complete = false;
  // At once, so that a recording cut short before its first piece change
  // leaves a document that finds its pieces; the loop's saves report failures.
  if (auto saved = save_meta(out, meta); !saved) log()->warn("meta.json: {}", saved.error().line());

  const int64_t duration = int64_t(frame_duration(fps));
  const bool has_limit = request.seconds.has_value();
  const int64_t limit = has_limit ? time_limit(*request.seconds) : 0;
  const int64_t piece = piece_length(std::getenv("TAVLIO_SEGMENT_SECONDS"));
  auto prepared = prepare_segment(1);
  int64_t t = 0, piece_start = 0;
  uint64_t slots = 0, n = 0;
  const int64_t lag_limit = 2 * duration;
  bool was_paused = false;
  uint64_t held_back = 0; // new pictures written a slot or more late, the pipeline being full
  std::deque<Finishing> finishing;
  std::optional<base::Error> finish_error; // the first piece that failed to complete
  // Up to a second of slots may wait for the encoder; pictures among them
  // are bounded by the capture's pool, repeats cost no copy.
  SlotPipeline pipeline(std::move(writer), std::move(converter), duration, std::max<size_t>(fps, 4));

  // Lists the pieces whose files are complete, in order, and saves "meta.json".
  auto publish_finished = [&](bool wait) -> base::Status {
    bool changed = false;
    while (!finishing.empty() && !finish_error && (wait || finishing.front().job.done())) {
      Finishing f = std::move(finishing.front());
      finishing.pop_front();
      auto result = f.job.join();
      if (!result) {
        finish_error = base::Error("segment thread panicked");
        break;
      }
      if (!*result) {
        finish_error = result->error();
        break;
      }
      meta.segments.push_back(f.segment);
      meta.frames += f.segment.frames;
      meta.duration_us = f.end / 10;
      changed = true;
    }
    if (changed && !wait) return save_meta(out, meta);
    return {};
  };

  // Only the picture is taken here; converting and encoding happen on the
  // pipeline's threads. When every picture of the capture is still on its
  // way, the slot repeats the latest one and the new picture waits for the
  // next slot (`fresh` stays set).
  auto write_slot = [&](int64_t pos) -> base::Status {
    std::shared_ptr<const uint8_t> picture;
    if (capture->fresh) {
      picture = TRY(capture->grab_held());
      if (picture)
        ++meta.fresh_frames;
      else
        ++held_back;
    }
    return pipeline.push(std::move(picture), pos);
  };

  auto change_piece = [&]() -> base::Status {
    auto opened = prepared.join();
    VideoWriter next;
    if (opened && *opened) {
      next = std::move(**opened);
    } else {
      next = TRY(open_segment(n + 1));
    }
    prepared = prepare_segment(n + 2);
    auto handed = TRY(pipeline.change_piece(std::move(next)));
    Finishing f;
    f.segment = Segment{segment_file_name(n), piece_start / 10, slots};
    f.end = t;
    // The piece is complete once the pipeline has written its last slot and
    // the file is finalized; only then is it listed.
    f.job = Job<base::Status>("rec-finish-piece",
                              [piece = std::make_shared<std::future<FinishedPiece>>(std::move(handed))] {
                                FinishedPiece p = piece->get();
                                base::Status closed = with_context(p.writer.finalize(), "Finalize");
                                if (!p.written) return p.written;
                                return closed;
                              });
    finishing.push_back(std::move(f));
    ++n;
    piece_start = t;
    slots = 0;
    return {};
  };

  base::Status loop_status;
  if (!state->stop.load()) {
    for (;;) {
      if (has_limit && limit <= t) break;
      if (auto failed = pipeline.failure()) {
        loop_status = base::fail(*failed);
        break;
      }
      if (auto s = publish_finished(false); !s) {
        loop_status = s;
        break;
      }
      if (state->pause.load()) {
        settle_pause(*state);
        if (auto s = capture->acquire(50); !s) {
          loop_status = s;
          break;
        }
        was_paused = true;
        if (state->stop.load()) break;
        continue;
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
        if (auto s = capture->acquire(wait_ms); !s) {
          loop_status = s;
          break;
        }
        if (state->stop.load()) break;
        continue;
      }
      int64_t pos = t - piece_start;
      if (pos >= piece) {
        if (auto s = change_piece(); !s) {
          loop_status = s;
          break;
        }
        pos = 0;
      }
      if (auto s = write_slot(pos); !s) {
        loop_status = s;
        break;
      }
      t += duration;
      state->now = t;
      ++slots;
      int64_t lag = media_now(*state) - t;
      if (lag > lag_limit) {
        int64_t k = lag / duration;
        log()->debug("dropped {} frame slots", k);
        t += k * duration;
        state->skipped_slots += uint64_t(k);
      }
      if (state->stop.load()) break;
    }
  }
  if (state->skipped_slots.load() > 0 || held_back > 0)
    log()->info("{} frame slots skipped while behind, {} new pictures a slot "
                "or more late",
                state->skipped_slots.load(), held_back);

  // Stopping: the final length first, then the recorder's own stop.
  state->end = t;
  state->end_published = true;
  state->stop = true;

  auto events = input.join();
  if (!events) return base::fail("input thread panicked");

  meta.audio.clear();
  for (auto& a : audio) {
    a.thread.join();
    if (!a.result->has_value()) {
      log()->warn("{}: thread panicked", a.file);
      continue;
    }
    auto& r = **a.result;
    if (!r) {
      log()->warn("{}: {}", a.file, r.error().line());
      continue;
    }
    if (!*r) continue; // no device: the thread said so
    meta.audio.push_back(AudioTrack{a.file, (*r)->rate, (*r)->channels, (*r)->frames});
  }

  if (camera.started()) {
    auto r = camera.join();
    if (!r)
      log()->warn("webcam: thread panicked");
    else if (!*r)
      log()->warn("webcam: {}", r->error().line());
    else
      meta.webcam = **r;
  }

  if (auto unused = prepared.join(); unused && *unused) (void)(*unused)->finalize();
  fs::remove(out / segment_file_name(n + 1), ec);

  FinishedPiece last = pipeline.finish();
  base::Status current = with_context(last.writer.finalize(), "Finalize");
  if (!last.written) current = last.written;
  (void)publish_finished(true);
  if (finish_error) return base::fail(*finish_error);
  if (!current) return base::fail(current.error());
  if (!loop_status) return base::fail(loop_status.error());

  meta.segments.push_back(Segment{segment_file_name(n), piece_start / 10, slots});
  meta.frames += slots;
  meta.duration_us = t / 10;
  meta.complete = true;
  TRY_STATUS(save_events(out, events->events));
  TRY_STATUS(save_cursor_images(out, events->cursors));
  TRY_STATUS(save_meta(out, meta));
  return meta;
}

} // namespace tavlio
