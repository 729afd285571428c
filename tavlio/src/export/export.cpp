#include "export/export.h"

#include "compose/edit_loading.h"
#include "compose/scene.h"
#include "export/gifenc.h"
#include "export/mp4_index.h"
#include "fileio.h"
#include "log.h"
#include "media/denoise.h"
#include "media/mix.h"
#include "platform/media/share.h"
#include "platform/media/sink.h"
#include "render/blit.h"
#include "render/processor_renderer.h"
#include "render/renderer.h"
#include "threads.h"

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <new>
#include <system_error>
#include <thread>
#include <variant>

namespace tavlio {

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

std::shared_ptr<spdlog::logger> export_log() {
  static auto log = base::logger("tavlio::export");
  return log;
}

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

using base::Channel;

// ---- Messages between the threads ---------------------------------------------

struct ScreenSame {};
struct ScreenBytes {
  platform::RingBuffer bgra; // source size, packed
};
struct ScreenShared {
  uint64_t slot_count = 0; // j: the picture is in shared source slot j mod 4
};
struct CameraPicture {
  platform::RingBuffer bgra;
  uint32_t width = 0, height = 0;
};
struct SourceFrame {
  std::variant<ScreenSame, ScreenBytes, ScreenShared> screen;
  std::optional<CameraPicture> camera;
};
using FrameMessage = std::variant<SourceFrame, base::Error>;

struct RenderedBytes {
  platform::RingBuffer bgra; // output size, packed
};
struct RenderedShared {
  uint64_t index = 0; // frame i, in shared output slot i mod 4
};
// The same picture as the previous frame: the encoder repeats the picture
// it already converted instead of receiving, converting it again.
struct RenderedRepeat {};
using RenderedFrame = std::variant<RenderedBytes, RenderedShared, RenderedRepeat>;

constexpr size_t kFramesCapacity = 4;
constexpr size_t kRenderedCapacity = 3;
// Picture buffers per ring (8 MB each at 1080p): one being filled and one
// being used. A screen picture is used while it is uploaded (on a device
// that draws on the processor, until the next one comes, as the renderer
// draws from it) and an MP4 frame only while it is converted; a third would
// only hold memory. The GIF writer keeps the last picture beside the new one
// and needs a third. On a device that draws on the processor every core is
// busy drawing or encoding anyway: the frame is drawn straight into the one
// output buffer once the encoder has converted the previous one (about 2 ms
// at 1080p), which only costs the pipeline's slack. Messages without a
// picture still queue up to the channels' depth.
constexpr size_t kSourceBuffers = 2;
constexpr size_t kOutputBuffers = 2;
constexpr size_t kDirectOutputBuffers = 1;
constexpr size_t kGifOutputBuffers = 3;
constexpr size_t kRing = 4; // shared slots per ring

// Shared GL textures and fences of a zero-copy pass; read-only once built.
struct GpuShare {
  std::array<platform::SharedTexture, kRing> source;
  std::array<platform::SharedTexture, kRing> output;
  platform::SharedFence source_ready, source_free, output_ready, output_free;
  uint32_t source_width = 0, source_height = 0;
};

// A fence wait that gives up early once `give_up` is set (the other side of
// the ring has stopped and will never signal), in slices so that a cancel is
// seen at once. True when the value was reached.
base::Result<bool> wait_fence_unless(const platform::SharedFence& fence, uint64_t value,
                                     const std::atomic<bool>& give_up) {
  const auto deadline = Clock::now() + platform::kFenceTimeout;
  for (;;) {
    auto waited = platform::wait_fence(fence, value, std::chrono::milliseconds(50));
    if (waited) return true;
    if (give_up.load()) return false;
    if (Clock::now() >= deadline) return base::fail(std::move(waited.error()));
  }
}

// ---- Feeder ------------------------------------------------------------------

struct FeedJob {
  std::shared_ptr<const Recording> recording;
  // Frame i shows the source at source_time(time_map, export_frame_time(i,
  // fps)), worked out as it comes: a list of them would grow with the length.
  const TimeMap* time_map = nullptr;
  uint32_t fps = 1;
  uint64_t frame_count = 0;
  const std::atomic<bool>* stop = nullptr;
  const GpuShare* share = nullptr; // zero-copy only
  Channel<FrameMessage>* frames = nullptr;
  // Memory path: the buffers screen pictures are decoded into; the compose
  // thread hands each back once uploaded.
  std::shared_ptr<platform::FrameRing> screen_ring;
};

// On two cores or fewer a second decoding thread only competes with the
// compositor and the encoder for them, and holds its own reference pictures
// (about 10 MB at 1080p).
unsigned decode_threads() { return base::usable_cores() > 2 ? platform::kDecodeThreads : 1; }

base::Status feed_frames_inner(const FeedJob& job) {
  const bool zero_copy = job.share != nullptr;
  auto sources = open_video_sources(
      *job.recording, zero_copy ? platform::DecodeTo::Gpu : platform::DecodeTo::Memory, decode_threads());
  if (!sources) return base::fail(std::move(sources.error()));
  std::optional<render::TextureCopier> copier;
  if (zero_copy) {
    TRY_STATUS(platform::make_gpu_current());
    copier.emplace();
  }
  if (!zero_copy) sources->screen.use_ring(job.screen_ring);
  // Camera pictures travel the same way, in a ring of their own size.
  std::shared_ptr<platform::FrameRing> camera_ring;
  if (sources->camera) {
    camera_ring = std::make_shared<platform::FrameRing>(
        size_t(sources->camera->width) * 4 * sources->camera->height, kSourceBuffers);
    sources->camera->use_ring(camera_ring);
  }
  std::optional<uint64_t> screen_serial, camera_serial;
  uint64_t copied = 0;
  for (uint64_t i = 0; i < job.frame_count; ++i) {
    if (job.stop->load()) return {};
    const int64_t s = source_time(*job.time_map, export_frame_time(i, job.fps));
    SourceFrame frame;
    frame.screen = ScreenSame{};
    auto at = TRY(sources->screen.frame_at(s));
    if (at.frame && at.serial != screen_serial) {
      screen_serial = at.serial;
      if (zero_copy) {
        if (!at.frame->texture) return base::fail("the picture is not on the GPU");
        if (copied > 3 && !TRY(wait_fence_unless(job.share->source_free, copied - 3, *job.stop))) return {};
        const auto& slot = job.share->source[copied % kRing];
        TRY_STATUS(copier->copy(at.frame->texture->id(), slot.texture->id(), job.share->source_width,
                                job.share->source_height, "copy into the shared ring"));
        TRY_STATUS(platform::signal_fence(job.share->source_ready, copied + 1));
        frame.screen = ScreenShared{copied};
        ++copied;
      } else {
        frame.screen = ScreenBytes{platform::RingBuffer(job.screen_ring, std::move(at.frame->bytes))};
      }
    }
    if (sources->camera) {
      auto cam = sources->camera->frame_at(s);
      if (!cam) {
        // The bubble keeps the last picture it had; the run goes on.
        camera_left_out(job.recording->meta.webcam->file, cam.error());
        sources->camera.reset();
      } else if (cam->frame && cam->serial != camera_serial) {
        camera_serial = cam->serial;
        if (!cam->frame->bytes.empty())
          frame.camera = CameraPicture{platform::RingBuffer(camera_ring, std::move(cam->frame->bytes)),
                                       sources->camera->width, sources->camera->height};
      }
    }
    if (!job.frames->send(std::move(frame))) return {};
  }
  return {};
}

void feed_frames(const FeedJob& job) {
  try {
    auto result = feed_frames_inner(job);
    if (!result) job.frames->send(std::move(result.error()));
  } catch (...) {
    job.frames->send(base::Error("feeder thread panicked"));
  }
  job.frames->close_sender();
}

// ---- Encoder -----------------------------------------------------------------

constexpr uint64_t kAudioChunk = 24'000;

struct AudioState {
  std::vector<float> scratch = std::vector<float>(kAudioChunk * 2, 0.0f);
  std::vector<int16_t> pcm = std::vector<int16_t>(kAudioChunk * 2, 0);
  uint64_t position = 0; // 48 kHz frames written
};

base::Status write_export_audio(Mixer* mixer, platform::VideoWriter* writer, AudioState& audio,
                                uint64_t target) {
  if (!mixer) return {};
  while (audio.position < target) {
    const uint64_t n = std::min(target - audio.position, kAudioChunk);
    std::span<float> mixed(audio.scratch.data(), size_t(n) * 2);
    mixer->mix(audio.position, mixed);
    std::span<int16_t> pcm(audio.pcm.data(), size_t(n) * 2);
    samples_to_pcm16(mixed, pcm);
    if (writer && writer->has_audio())
      TRY_STATUS_CTX(writer->write_audio(pcm, int64_t(audio.position * 10'000'000 / kMixRate)),
                     "write sound");
    audio.position += n;
  }
  return {};
}

struct EncodeJob {
  Channel<RenderedFrame>* rendered = nullptr;
  // The buffers rendered pictures are read into; a written one goes back.
  std::shared_ptr<platform::FrameRing> output_ring;
  fs::path path; // where the file is written (the temporary name)
  int fd = -1;   // its descriptor; the caller commits the file
  uint32_t width = 0, height = 0, fps = 0;
  float quality = 1;
  bool gif = false;
  int64_t frame_duration = 1;
  // Where pictures in memory become NV12 (a shader pass on a GPU that draws
  // on the processor costs more than our processor conversion).
  platform::Encoding encoding = platform::Encoding::Auto;
  std::optional<Mixer> mixer;
  const GpuShare* share = nullptr;
  // Set by the compose thread for a cancelled or failed run: the file is
  // then left unfinished (and removed by the compose thread).
  const std::atomic<bool>* abandon = nullptr;
  std::atomic<bool>* done = nullptr; // set when the encoder has ended
};

base::Status encode_gif(EncodeJob& job) {
  auto writer = TRY(GifWriter::create(base::OutputFile::borrowed(job.fd, job.path), job.width, job.height));
  // The last picture stays here: a repeat hands it to the writer again, which
  // finds nothing changed and lengthens the shown image's delay.
  platform::RingBuffer last;
  double waiting = 0, adding = 0;
  for (;;) {
    auto received_at = Clock::now();
    auto message = job.rendered->receive();
    waiting += seconds_since(received_at);
    if (!message) break;
    if (job.abandon->load()) return {};
    auto started = Clock::now();
    if (std::holds_alternative<RenderedRepeat>(*message)) {
      if (last.empty()) return base::fail("the first frame cannot repeat a picture");
      TRY_STATUS(writer.add_frame(last.bytes(), job.fps));
      adding += seconds_since(started);
      continue;
    }
    auto* bytes = std::get_if<RenderedBytes>(&*message);
    if (!bytes) return base::fail("a GIF frame is not in memory");
    TRY_STATUS(writer.add_frame(bytes->bgra.bytes(), job.fps));
    adding += seconds_since(started);
    last = std::move(bytes->bgra); // the previous one goes back to the ring
  }
  export_log()->debug("encoder thread: waiting for frames {:.2f} s, {:.2f} s in add_frame()", waiting,
                      adding);
  if (job.abandon->load()) return {};
  return writer.finish();
}

base::Status encode_frames_inner(EncodeJob& job) {
  if (job.gif) return encode_gif(job);
  AudioState audio;
  const uint32_t bitrate = export_bitrate(job.width, job.height, job.fps, job.quality);
  const auto with_audio = job.mixer ? platform::WithAudio::Yes : platform::WithAudio::No;
  auto sink = TRY(platform::Sink::create(
      base::OutputFile::borrowed(job.fd, job.path), job.width, job.height, job.fps, bitrate, with_audio,
      job.share ? platform::Encoding::Gpu : job.encoding, platform::KeyFrames::Sparse));
  Mixer* mixer = job.mixer ? &*job.mixer : nullptr;
  const uint64_t total = mixer ? mixer->total() : 0;
  double writing = 0;
  uint64_t i = 0;
  while (auto message = job.rendered->receive()) {
    if (job.abandon->load()) return {};
    const int64_t time = int64_t(i) * job.frame_duration;
    auto started = Clock::now();
    if (auto* bytes = std::get_if<RenderedBytes>(&*message)) {
      TRY_STATUS(sink.write_frame(bytes->bgra.bytes(), time, job.frame_duration));
      bytes->bgra = {}; // back to the ring at once
    } else if (std::holds_alternative<RenderedRepeat>(*message)) {
      if (i == 0) return base::fail("the first frame cannot repeat a picture");
      TRY_STATUS(sink.video.write_buffer(time, job.frame_duration));
    } else {
      const uint64_t index = std::get<RenderedShared>(*message).index;
      TRY_STATUS(platform::wait_fence(job.share->output_ready, index + 1));
      if (!sink.converter) return base::fail("no GPU converter");
      const auto& slot = job.share->output[index % kRing];
      TRY_STATUS(sink.video.write_texture(*sink.converter, *slot.texture, time, job.frame_duration));
      TRY_STATUS(platform::signal_fence(job.share->output_free, index + 1));
    }
    writing += seconds_since(started);
    TRY_STATUS(
        write_export_audio(mixer, &sink.video, audio, export_audio_target(i, job.frame_duration, total)));
    ++i;
  }
  export_log()->debug("encoder thread: {:.2f} s in frame()", writing);
  if (job.abandon->load()) return {};
  TRY_STATUS(write_export_audio(mixer, &sink.video, audio, total));
  return sink.finish();
}

void encode_frames(EncodeJob& job, base::Status& result) {
  try {
    result = encode_frames_inner(job);
  } catch (...) {
    result = base::fail("encoder thread panicked");
  }
  // Unblocks a compose thread waiting to hand over a frame, for a slot or
  // for a buffer.
  job.done->store(true);
  job.rendered->close_receiver();
  job.output_ring->close();
}

// ---- Pass ----------------------------------------------------------------------

bool env_set(const char* name) { return std::getenv(name) != nullptr; }

base::Result<GpuShare> build_share(uint32_t source_width, uint32_t source_height, uint32_t out_width,
                                   uint32_t out_height) {
  GpuShare share;
  share.source_width = source_width;
  share.source_height = source_height;
  for (auto& t : share.source)
    t = TRY_CTX(platform::create_shared_texture(source_width, source_height), "shared source ring");
  for (auto& t : share.output)
    t = TRY_CTX(platform::create_shared_texture(out_width, out_height), "shared output ring");
  share.source_ready = TRY(platform::create_shared_fence());
  share.source_free = TRY(platform::create_shared_fence());
  share.output_ready = TRY(platform::create_shared_fence());
  share.output_free = TRY(platform::create_shared_fence());
  return share;
}

// ---- Executors -----------------------------------------------------------------

// Where the compose thread hands its frames to the encoder.
struct Handoff {
  Channel<RenderedFrame>& rendered;
  std::shared_ptr<platform::FrameRing> output_ring;
  const std::atomic<bool>& encoder_done; // set when the encoder has ended
  bool encoder_gone = false;
  uint64_t repeated = 0; // frames sent as a repeat of the one before

  void send(RenderedFrame frame) {
    if (!rendered.send(std::move(frame))) encoder_gone = true;
  }
};

// What the compose thread asks of the renderer drawing its frames: the
// frame's pictures in, then frame i drawn and handed to the encoder.
class FrameExecutor {
public:
  virtual ~FrameExecutor() = default;
  // Whether its drawing takes turns on the shared GPU (see GpuTurn).
  virtual bool takes_gpu_turns() const = 0;
  virtual std::pair<uint32_t, uint32_t> source_size() const = 0;
  // Buffers of the output ring for an MP4 (one filled, one used).
  virtual size_t output_buffers() const = 0;
  // A screen picture in memory; the buffer goes back to the feeder's ring
  // once the executor is done with it.
  virtual base::Status take_screen(platform::RingBuffer& bgra) = 0;
  virtual base::Status take_shared_screen(const ScreenShared& shared) = 0;
  virtual base::Status set_camera(const CameraPicture& camera) = 0;
  virtual base::Status draw(uint64_t i, const FramePlan& plan, Handoff& handoff) = 0;
  // Hands over the frames still on their way, after the last draw.
  virtual base::Status finish(Handoff& handoff) = 0;
};

// The GL renderer: its pictures through the shared ring (zero-copy) or read
// back with three readbacks in flight.
class GlExecutor final : public FrameExecutor {
public:
  GlExecutor(render::Renderer& renderer, const GpuShare* share) : renderer_(renderer), share_(share) {
    if (share) copier_.emplace();
  }

  bool takes_gpu_turns() const override { return true; }
  std::pair<uint32_t, uint32_t> source_size() const override { return renderer_.source_size(); }
  size_t output_buffers() const override { return kOutputBuffers; }

  base::Status take_screen(platform::RingBuffer& bgra) override {
    TRY_STATUS_CTX(renderer_.upload_source(bgra.bytes()), "screen picture");
    bgra = {}; // back to the feeder's ring
    return {};
  }

  base::Status take_shared_screen(const ScreenShared& shared) override {
    const uint64_t k = shared.slot_count;
    TRY_STATUS(platform::queue_fence_ops(&queue_, platform::FenceValue{share_->source_ready, k + 1},
                                         platform::FenceValue{share_->source_free, k + 1}));
    renderer_.set_pending_shared_copy(share_->source[k % kRing].texture->id());
    return {};
  }

  base::Status set_camera(const CameraPicture& camera) override {
    return renderer_.set_camera_frame(camera.bgra.bytes(), camera.width, camera.height);
  }

  base::Status draw(uint64_t i, const FramePlan& plan, Handoff& handoff) override {
    if (share_) {
      if (i >= kRing && !TRY(wait_fence_unless(share_->output_free, i - 3, handoff.encoder_done))) {
        handoff.encoder_gone = true;
        return {};
      }
      TRY_STATUS(platform::queue_fence_ops(&queue_, std::nullopt,
                                           platform::FenceValue{share_->output_ready, i + 1}));
    }
    TRY_STATUS(queue_.begin_submission());
    const bool drew = TRY(renderer_.render_changes(plan));
    if (share_) {
      const platform::Texture* out = renderer_.output();
      if (!out) return base::fail("nothing rendered");
      TRY_STATUS(copier_->copy(out->id(), share_->output[i % kRing].texture->id(), out->width(),
                               out->height(), "copy into the shared ring"));
    }
    TRY_STATUS(queue_.end_submission());
    if (share_) {
      handoff.send(RenderedShared{i});
      return {};
    }
    if (!drew && i > 0) {
      readbacks_.push_back(std::nullopt);
      ++handoff.repeated;
    } else {
      readbacks_.push_back(TRY(renderer_.start_readback()));
    }
    if (readbacks_.size() > 1) TRY_STATUS(send_oldest(handoff));
    return {};
  }

  base::Status finish(Handoff& handoff) override {
    while (!handoff.encoder_gone && !readbacks_.empty())
      TRY_STATUS(send_oldest(handoff));
    return {};
  }

private:
  base::Status send_oldest(Handoff& handoff) {
    std::optional<size_t> entry = readbacks_.front();
    readbacks_.pop_front();
    if (!entry) {
      handoff.send(RenderedRepeat{});
      return {};
    }
    auto buffer = handoff.output_ring->take();
    if (!buffer) {
      handoff.encoder_gone = true;
      return {};
    }
    TRY_STATUS(renderer_.finish_readback(*entry, *buffer));
    handoff.send(RenderedBytes{platform::RingBuffer(handoff.output_ring, std::move(*buffer))});
    return {};
  }

  render::Renderer& renderer_;
  const GpuShare* share_;
  platform::GpuQueue queue_;
  std::optional<render::TextureCopier> copier_;
  // Started readbacks in frame order; an empty entry is a repeated picture.
  std::deque<std::optional<size_t>> readbacks_;
};

// The processor renderer: nothing to overlap, each frame drawn straight into
// the buffer the encoder gets, which it may keep us waiting for.
class ProcessorExecutor final : public FrameExecutor {
public:
  explicit ProcessorExecutor(render::ProcessorRenderer& renderer) : renderer_(renderer) {}

  bool takes_gpu_turns() const override { return false; }
  std::pair<uint32_t, uint32_t> source_size() const override { return renderer_.source_size(); }
  size_t output_buffers() const override { return kDirectOutputBuffers; }

  base::Status take_screen(platform::RingBuffer& bgra) override {
    // Drawn from memory: the renderer keeps the buffer until the next
    // picture, and then it goes back to the feeder's ring.
    auto held = std::make_shared<platform::RingBuffer>(std::move(bgra));
    TRY_STATUS_CTX(renderer_.upload_source(held->bytes(), held), "screen picture");
    return {};
  }

  base::Status take_shared_screen(const ScreenShared&) override {
    return base::fail("a shared picture cannot be drawn on the processor");
  }

  base::Status set_camera(const CameraPicture& camera) override {
    return renderer_.set_camera_frame(camera.bgra.bytes(), camera.width, camera.height);
  }

  base::Status draw(uint64_t i, const FramePlan& plan, Handoff& handoff) override {
    auto buffer = handoff.output_ring->take();
    if (!buffer) {
      handoff.encoder_gone = true;
      return {};
    }
    platform::RingBuffer picture(handoff.output_ring, std::move(*buffer));
    const bool drew = TRY(renderer_.render_changes_into(plan, picture.bytes()));
    if (!drew && i > 0) {
      ++handoff.repeated;
      handoff.send(RenderedRepeat{});
    } else {
      handoff.send(RenderedBytes{std::move(picture)});
    }
    return {};
  }

  base::Status finish(Handoff&) override { return {}; }

private:
  render::ProcessorRenderer& renderer_;
};

// ---- Compose thread --------------------------------------------------------------

struct ComposeEnd {
  std::optional<base::Error> failure;
  bool cancelled = false;
};

// The frame's pictures into the executor, then the frame drawn.
base::Status compose_frame(const Scene& scene, uint32_t fps, FrameExecutor& executor, uint64_t i,
                           SourceFrame& frame, Handoff& handoff) {
  if (auto* bytes = std::get_if<ScreenBytes>(&frame.screen)) {
    if (!bytes->bgra.empty()) TRY_STATUS(executor.take_screen(bytes->bgra));
  } else if (auto* shared = std::get_if<ScreenShared>(&frame.screen)) {
    TRY_STATUS(executor.take_shared_screen(*shared));
  }
  if (frame.camera) TRY_STATUS_CTX(executor.set_camera(*frame.camera), "camera picture");
  return executor.draw(i, scene.frame_plan(export_frame_time(i, fps)), handoff);
}

// Receives the n frames' pictures, draws each and hands it on, until the
// last, a failure, a cancel or the encoder's end.
ComposeEnd compose_frames(const Scene& scene, uint32_t fps, FrameExecutor& executor,
                          Channel<FrameMessage>& frames, Handoff& handoff, uint64_t n,
                          const ExportProgress& progress, std::atomic<bool>& stop,
                          Clock::time_point setup_start) {
  ComposeEnd end;
  double waiting = 0, rendering = 0;
  for (uint64_t i = 0; i < n && !handoff.encoder_gone; ++i) {
    auto received_at = Clock::now();
    auto message = frames.receive();
    waiting += seconds_since(received_at);
    if (!message) {
      end.failure = base::Error("the frame feeder ended before the last frame");
      break;
    }
    if (auto* error = std::get_if<base::Error>(&*message)) {
      end.failure = std::move(*error);
      break;
    }
    if (i == 0)
      export_log()->debug("setup: first picture at {} ms", int64_t(seconds_since(setup_start) * 1000));
    auto render_start = Clock::now();
    platform::GpuTurn turn; // one picture's drawing at a time
    if (executor.takes_gpu_turns()) turn = platform::take_gpu_turn();
    base::Status stepped;
    try {
      stepped = compose_frame(scene, fps, executor, i, std::get<SourceFrame>(*message), handoff);
    } catch (const std::bad_alloc& e) {
      // A picture that cannot be had ends the run as any failure does: the
      // threads are stopped and joined by the caller.
      stepped = base::fail(base::Error(e.what()).context("not enough memory"));
    }
    turn.release();
    rendering += seconds_since(render_start);
    if (!stepped) {
      end.failure = std::move(stepped.error());
      break;
    }
    if (handoff.encoder_gone) break;
    if (!progress(float(double(i + 1) / double(n)))) {
      stop = true;
      end.cancelled = true;
      break;
    }
  }
  if (!end.failure && !end.cancelled && !handoff.encoder_gone) {
    if (auto sent = executor.finish(handoff); !sent) end.failure = std::move(sent.error());
  }
  export_log()->debug("compose thread: waiting for pictures {:.2f} s, render+readback {:.2f} s, {} of {} "
                      "frames repeated",
                      waiting, rendering, handoff.repeated, n);
  return end;
}

// The part of a pass where the three threads run; returns the outcome or
// the first error of any of them.
base::Result<ExportOutcome> run_threads(const Scene& scene, FrameExecutor& executor, const GpuShare* share,
                                        uint64_t n, EncodeJob encode_job, const ExportProgress& progress,
                                        Clock::time_point setup_start) {
  const uint32_t fps = encode_job.fps;
  Channel<FrameMessage> frames(kFramesCapacity);
  Channel<RenderedFrame> rendered(kRenderedCapacity);
  const auto [source_width, source_height] = executor.source_size();
  auto screen_ring =
      std::make_shared<platform::FrameRing>(size_t(source_width) * 4 * source_height, kSourceBuffers);
  const size_t output_buffers = encode_job.gif ? kGifOutputBuffers : executor.output_buffers();
  auto output_ring =
      std::make_shared<platform::FrameRing>(size_t(scene.width) * 4 * scene.height, output_buffers);
  std::atomic<bool> stop{false};
  std::atomic<bool> encoder_done{false};

  FeedJob feed_job{scene.recording, &scene.time_map, fps, n, &stop, share, &frames, screen_ring};
  encode_job.rendered = &rendered;
  encode_job.output_ring = output_ring;
  encode_job.share = share;
  encode_job.abandon = &stop;
  encode_job.done = &encoder_done;

  base::Status encoder_result;
  // Set first thing by each body: a task that finished without it never ran
  // (its thread could not start).
  std::atomic<bool> encoder_ran{false}, feeder_ran{false};
  auto never_ran = [](const base::Task<void>& task, const std::atomic<bool>& ran) {
    return task.finished() && !ran.load();
  };
  base::Task<void> encoder("export-encode", [&] {
    encoder_ran = true;
    encode_frames(encode_job, encoder_result);
  });
  const bool encoder_failed = never_ran(encoder, encoder_ran);
  base::Task<void> feeder;
  if (!encoder_failed)
    feeder = base::Task<void>("export-feed", [&] {
      feeder_ran = true;
      feed_frames(feed_job);
    });
  if (encoder_failed || never_ran(feeder, feeder_ran)) {
    stop = true;
    rendered.close_sender();
    frames.close_receiver();
    screen_ring->close();
    base::Status failed = encoder_failed ? encoder.join() : feeder.join();
    return base::fail(std::move(failed.error()).context("start the export threads"));
  }

  Handoff handoff{rendered, output_ring, encoder_done};
  ComposeEnd end = compose_frames(scene, fps, executor, frames, handoff, n, progress, stop, setup_start);
  // A cancelled or failed run must not be finished into a file; the feeder
  // stops either way.
  if (end.failure || end.cancelled || handoff.encoder_gone) stop = true;
  frames.close_receiver();
  screen_ring->close(); // a feeder waiting for a buffer stops
  rendered.close_sender();
  (void)encoder.join();
  (void)feeder.join();
  if (end.failure) return base::fail(std::move(*end.failure));
  if (end.cancelled) return ExportOutcome::Cancelled;
  if (!encoder_result) return base::fail(std::move(encoder_result.error()));
  if (handoff.encoder_gone) return base::fail("the encoder stopped before the last frame");
  return ExportOutcome::Finished;
}

} // namespace

bool keep_going(float) { return true; }

fs::path partial_path(const fs::path& out) {
  // Chosen once a run, so that a signal handler can name it beforehand, and
  // random, so that nothing can be waiting at it.
  static const std::string part = base::random_name_part();
  fs::path p = out;
  p += "." + part + ".part";
  return p;
}

base::Status check_source_size(const Meta& meta) {
  if (meta.width == 0 || meta.height == 0)
    return base::failf("meta.json: the recording's size {}x{} is invalid", meta.width, meta.height);
  return {};
}

uint64_t export_frame_count(int64_t duration_us, uint32_t fps) {
  double frames = std::round(double(duration_us) * double(fps) / 1'000'000.0);
  return uint64_t(std::max(frames, 1.0));
}

int64_t export_frame_time(uint64_t index, uint32_t fps) {
  return int64_t((unsigned __int128)index * 1'000'000 / std::max(fps, 1u));
}

int64_t export_frame_duration(uint32_t fps) { return std::max<int64_t>(10'000'000 / std::max(fps, 1u), 1); }

uint32_t export_bitrate(uint32_t width, uint32_t height, uint32_t fps, float quality) {
  const uint64_t pixels = uint64_t(width) * height * fps / 8;
  const float base = float(std::clamp<uint64_t>(pixels, 4'000'000, 80'000'000));
  const float factor = std::isnan(quality) ? 0.25f : std::clamp(quality, 0.25f, 3.0f);
  return uint32_t(factor * base * 0.6f);
}

uint64_t export_audio_target(uint64_t index, int64_t frame_duration, uint64_t total) {
  unsigned __int128 ahead = (unsigned __int128)index * uint64_t(frame_duration) + 10'000'000;
  unsigned __int128 target = ahead * kMixRate / 10'000'000;
  return target < total ? uint64_t(target) : total;
}

void samples_to_pcm16(std::span<const float> in, std::span<int16_t> out) {
  const size_t n = std::min(in.size(), out.size());
  for (size_t k = 0; k < n; ++k) {
    float v = in[k];
    if (std::isnan(v)) v = 0;
    v = std::clamp(v, -1.0f, 1.0f) * 32767.0f;
    out[k] = int16_t(std::clamp(v, -32768.0f, 32767.0f));
  }
}

namespace {

base::Result<ExportOutcome> run_on_gl(const Scene& scene, bool zero_copy, uint64_t n, EncodeJob job,
                                      const ExportProgress& progress, Clock::time_point setup_start);
base::Result<ExportOutcome> run_on_processor(const Scene& scene, uint64_t n, EncodeJob job,
                                             const ExportProgress& progress, Clock::time_point setup_start);

// One pass on a device made by the caller, so that the choice of path and a
// retry through memory do not make it again; none for the processor's path.
base::Result<ExportOutcome> pass_on_device(std::shared_ptr<const Recording> recording, const Edit& edit,
                                           const ExportOptions& options, const ExportProgress& progress,
                                           ExportPath path, const render::RenderDevice* device) {
  if (!recording) return base::fail("no recording to export");
  if (options.fps == 0) return base::fail("the frame rate must be at least 1");
  TRY_STATUS(check_source_size(recording->meta));
  const bool zero_copy = path == ExportPath::ZeroCopy && !options.gif;
  const uint32_t height = options.gif ? std::min(options.height, kGifMaxHeight) : options.height;
  const uint32_t fps = options.gif ? std::min(options.fps, kGifMaxFps) : options.fps;
  // Refused before anything is decoded or mixed: no renderer draws more (the
  // processor's limit, and the GL drivers' largest texture).
  constexpr uint32_t max_output_side = 16384;
  const auto [out_width, out_height] =
      output_size(edit.aspect, height, recording->meta.width, recording->meta.height);
  if (out_width > max_output_side || out_height > max_output_side)
    return base::failf("output of {}x{} is larger than {} pixels a side", out_width, out_height,
                       max_output_side);
  // Read here, on the export's thread: the scene itself reads no file.
  const Scene scene = Scene::build(recording, edit, height, fps,
                                   recording ? load_scene_faces(*recording, edit) : std::nullopt);
  // One frame of nothing reported as a finished video would hide that the
  // edit leaves nothing (everything cut, a trim past the end).
  if (scene.time_map.duration <= 0) return base::fail("nothing to export: the edited recording is empty");

  const uint64_t n = export_frame_count(scene.time_map.duration, fps);
  const auto setup_start = Clock::now();
  auto since_setup = [&] { return int64_t(seconds_since(setup_start) * 1000); };

  std::optional<Mixer> mixer;
  if (!options.gif) {
    if (scene.edit.denoise && needs_denoise(*recording))
      TRY_CTX(denoise_mic(*recording, keep_going), "noise removal");
    std::vector<int64_t> clicks;
    if (scene.edit.cursor.click_sound)
      for (const Click& click : scene.cursor().clicks)
        clicks.push_back(click.t);
    Mixer mix = Mixer::create(*recording, scene.edit, scene.time_map, clicks);
    if (mix.has_sound()) mixer = std::move(mix);
  }

  // Removing a device node or folder given as the output would be far worse
  // than failing: only files are replaced.
  std::error_code ec;
  auto status = fs::symlink_status(options.out, ec);
  if (fs::exists(status)) {
    if (!fs::is_regular_file(status) && !fs::is_symlink(status))
      return base::failf("{} exists and is not a file", options.out.string());
    if (!fs::remove(options.out, ec) && ec)
      return base::failf("remove {}: {}", options.out.string(), ec.message());
  }
  const fs::path partial = partial_path(options.out);
  base::NewFile file =
      TRY_CTX(base::NewFile::create_through(options.out, partial), "create " + partial.string());
  export_log()->debug("setup: audio mixed at {} ms", since_setup());

  EncodeJob job;
  job.path = partial;
  job.fd = file.fd();
  job.width = scene.width;
  job.height = scene.height;
  job.fps = fps;
  job.quality = options.quality;
  job.gif = options.gif;
  job.frame_duration = export_frame_duration(fps);
  job.mixer = std::move(mixer);

  auto result = device ? run_on_gl(scene, zero_copy, n, std::move(job), progress, setup_start)
                       : run_on_processor(scene, n, std::move(job), progress, setup_start);
  // A player reading from the start needs the index before the media.
  if (result && *result == ExportOutcome::Finished && !options.gif) {
    if (auto moved = move_index_to_front(file.fd()); !moved)
      result = base::fail(
          std::move(moved.error()).context("move the MP4 index to the front of " + partial.string()));
  }
  if (result && *result == ExportOutcome::Finished) {
    if (auto committed = file.commit(base::Durability::Synced); !committed)
      result = base::failf("rename {} to {}: {}", partial.string(), options.out.filename().string(),
                           committed.error().line());
  }
  // Unfinished, the temporary goes with `file`.
  if (!result || *result == ExportOutcome::Cancelled) return result;
  const double took = seconds_since(setup_start);
  export_log()->info("exported {} frames {}x{} in {:.1f} s ({:.1f} fps)", n, scene.width, scene.height, took,
                     double(n) / std::max(took, 0.001));
  return result;
}

// The processor's part of a pass: drawn and converted without a device.
base::Result<ExportOutcome> run_on_processor(const Scene& scene, uint64_t n, EncodeJob job,
                                             const ExportProgress& progress, Clock::time_point setup_start) {
  const Meta& meta = scene.recording->meta;
  auto renderer = TRY(render::ProcessorRenderer::create(meta.width, meta.height, scene.recording->cursors));
  export_log()->debug("setup: renderer at {} ms (on the processor)",
                      int64_t(seconds_since(setup_start) * 1000));
  job.encoding = platform::Encoding::Processor;
  ProcessorExecutor executor(renderer);
  return run_threads(scene, executor, nullptr, n, std::move(job), progress, setup_start);
}

// The GL renderer's part of a pass: its pictures through shared textures or
// memory.
base::Result<ExportOutcome> run_on_gl(const Scene& scene, bool zero_copy, uint64_t n, EncodeJob job,
                                      const ExportProgress& progress, Clock::time_point setup_start) {
  auto since_setup = [&] { return int64_t(seconds_since(setup_start) * 1000); };
  export_log()->debug("setup: GPU device at {} ms", since_setup());
  const auto& recording = scene.recording;
  const uint32_t source_width = recording->meta.width, source_height = recording->meta.height;
  // The renderer's making and ending are drawing too (see GpuTurn); the
  // pictures take turns of their own.
  platform::GpuTurn turn = platform::take_gpu_turn();
  std::optional<GpuShare> share;
  if (zero_copy)
    share = TRY_CTX(build_share(source_width, source_height, scene.width, scene.height), "zero-copy");
  auto renderer = TRY(render::Renderer::create(source_width, source_height, recording->cursors));
  turn.release();
  export_log()->debug("setup: renderer at {} ms ({})", since_setup(),
                      zero_copy ? "zero-copy" : "through memory");

  std::optional<base::Result<ExportOutcome>> result;
  {
    GlExecutor executor(renderer, share ? &*share : nullptr);
    result =
        run_threads(scene, executor, share ? &*share : nullptr, n, std::move(job), progress, setup_start);
  }
  {
    turn = platform::take_gpu_turn();
    render::Renderer ended = std::move(renderer);
    share.reset();
  }
  turn.release();
  return std::move(*result);
}

// Memory that runs out while a frame is drawn or encoded ends the export with
// an error that says so; its partial file goes as the stack unwinds.
template <typename F> base::Result<ExportOutcome> memory_failure_is_an_error(F&& run) {
  try {
    return run();
  } catch (const std::bad_alloc& e) {
    return base::fail(base::Error(e.what()).context("not enough memory"));
  }
}

base::Result<ExportOutcome> export_unguarded(std::shared_ptr<const Recording> recording, const Edit& edit,
                                             const ExportOptions& options, const ExportProgress& progress);

} // namespace

base::Result<ExportOutcome> export_pass(std::shared_ptr<const Recording> recording, const Edit& edit,
                                        const ExportOptions& options, const ExportProgress& progress,
                                        ExportPath path) {
  return memory_failure_is_an_error([&]() -> base::Result<ExportOutcome> {
    if (path == ExportPath::Processor)
      return pass_on_device(recording, edit, options, progress, path, nullptr);
    const render::RenderDevice device = TRY(render::create_render_device());
    return pass_on_device(recording, edit, options, progress, path, &device);
  });
}

base::Result<ExportOutcome> export_recording(std::shared_ptr<const Recording> recording, const Edit& edit,
                                             const ExportOptions& options, const ExportProgress& progress) {
  return memory_failure_is_an_error([&] { return export_unguarded(recording, edit, options, progress); });
}

namespace {

base::Result<ExportOutcome> export_unguarded(std::shared_ptr<const Recording> recording, const Edit& edit,
                                             const ExportOptions& options, const ExportProgress& progress) {
  // Where GL would draw on the processor anyway, our own drawing is faster
  // and leaves the rasterizer's compiler and code unloaded.
  const bool asked = env_set("TAVLIO_CPU");
  auto on_processor = asked ? base::Result<bool>(true) : platform::gpu_draws_on_processor();
  if (!on_processor) return base::failf("no GPU adapter: {}", on_processor.error().line());
  if (*on_processor) {
    export_log()->debug("drawn on the processor{}", asked ? " (TAVLIO_CPU)" : ": so would the GPU be");
    return pass_on_device(recording, edit, options, progress, ExportPath::Processor, nullptr);
  }
  // A missing GPU fails every path alike: say so once, without the zero-copy
  // warning that would send the reader looking in the wrong place.
  const render::RenderDevice device = TRY(render::create_render_device());
  if (options.gif || env_set("TAVLIO_NO_ZERO_COPY"))
    return pass_on_device(recording, edit, options, progress, ExportPath::Memory, &device);
  auto result = pass_on_device(recording, edit, options, progress, ExportPath::ZeroCopy, &device);
  if (result) return result;
  export_log()->warn("zero-copy export failed, copying through memory instead: {}", result.error().line());
  return pass_on_device(recording, edit, options, progress, ExportPath::Memory, &device);
}

} // namespace

} // namespace tavlio
