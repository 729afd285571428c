#include "platform/media/encode.h"

#include "fileio.h"
#include "log.h"
#include "platform/media/decode.h"
#include "threads.h"

#include <algorithm>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <malloc.h>
#include <mutex>
#include <optional>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
}

namespace tavlio::platform {
namespace {

constexpr int kAudioRate = 48000;
constexpr int64_t kAudioBitrate = 192000;
constexpr int64_t kTicksPerSecond = 10'000'000;

auto log() {
  static auto l = base::logger("tavlio::platform::encode");
  return l;
}

std::string av_error(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

base::Error av_fail(int code, std::string context) {
  return base::Error(av_error(code)).context(std::move(context));
}

// Whether `bytes` of memory can be had now, allocated as x264 allocates its
// own: x264 says that an allocation failed only on standard error and
// reports a generic error of its own.
bool memory_short(size_t bytes) {
  void* probe = ::memalign(64, bytes);
  if (!probe) return true;
  std::free(probe);
  return false;
}

// An encoder's failure where memory ran out says so first, the library's own
// words after it.
base::Error encoder_fail(int code, std::string context, size_t picture_bytes) {
  base::Error error = av_fail(code, std::move(context));
  if (code == AVERROR(ENOMEM) || (code == AVERROR_EXTERNAL && memory_short(picture_bytes)))
    error.context("not enough memory");
  return error;
}

// FFmpeg's own chatter (x264's start-up lines) stays out of our log.
void quiet_ffmpeg() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (av_log_get_level() == AV_LOG_INFO) av_log_set_level(AV_LOG_ERROR);
  });
}

// The muxer writes through our own descriptor, never by a name it opens
// itself: a name in a shared folder could be a link by then.
int write_to_fd(void* opaque, uint8_t* bytes, int size) {
  const int fd = *static_cast<int*>(opaque);
  int done = 0;
  while (done < size) {
    const ssize_t n = ::write(fd, bytes + done, size_t(size - done));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return AVERROR(errno);
    done += int(n);
  }
  return size;
}

int64_t seek_fd(void* opaque, int64_t offset, int whence) {
  const int fd = *static_cast<int*>(opaque);
  if (whence & AVSEEK_SIZE) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return AVERROR(errno);
    return st.st_size;
  }
  const off_t at = ::lseek(fd, off_t(offset), whence & ~AVSEEK_FORCE);
  return at < 0 ? AVERROR(errno) : int64_t(at);
}

// Flushes and frees a context made by avio_alloc_context (avio_closep
// would take its opaque pointer for a protocol handle). Its write error, if any.
int close_fd_io(AVIOContext** io) {
  if (!*io) return 0;
  avio_flush(*io);
  const int error = (*io)->error;
  av_freep(&(*io)->buffer);
  avio_context_free(io);
  return error;
}

} // namespace

unsigned x264_threads(unsigned cores, bool slices) {
  cores = std::clamp(cores, 1u, 16u);
  // Slice threads split each frame: one a core. Frame threads overlap
  // frames and wait on each other's rows, so half as many again keep the
  // cores busy (x264's own choice, but on the cores we may use, not the
  // machine's: under a 1.5-core quota it started 9).
  return slices ? cores : cores + cores / 2;
}

uint32_t recording_bitrate(uint32_t width, uint32_t height, uint32_t fps) {
  const uint64_t raw = uint64_t(width) * height * fps / 8;
  return uint32_t(std::clamp<uint64_t>(raw, 4'000'000, 80'000'000));
}

// Frames are filled on the caller's thread and encoded on the encoder's own
// thread ("encode-video"), so that conversion and encoding overlap; at most
// kQueueDepth jobs wait between the two. One is enough for a recording: its
// caller fills the next picture while the encoder works on the one before,
// and a deeper queue would only hold older pictures ahead of newer ones.
constexpr size_t kQueueDepth = 1;
constexpr size_t kFramePool = kQueueDepth + 3;
// A finished video's writer is held back by the encoder anyway (x264 copies
// each picture in as it takes it): one job waiting, one being encoded and
// one being filled keep it busy, and each further picture is 3 MB at 1080p.
constexpr size_t kFileQueueDepth = 1;
constexpr size_t kFileFramePool = kFileQueueDepth + 2;

namespace encoding {

// One MP4 file fed by an encoder. Its muxer belongs to the encoder's thread
// until `complete`, then to whoever finalizes the file.
struct Mp4Output {
  base::OutputFile file;
  int fd = -1; // the file's descriptor, for the muxer's callbacks
  AVFormatContext* format = nullptr;
  AVStream* video_stream = nullptr;
  AVStream* audio_stream = nullptr;
  int64_t offset = 0;     // encoder pts of the file's pts 0
  int64_t first_pts = -1; // encoder pts of its first frame; -1 before one
  bool complete = false;  // every packet of it is written
  std::optional<base::Error> failure;
  // A fragmented file's length after the last write that went out whole:
  // it ends with a whole fragment there.
  bool fragmented = false;
  int64_t whole_end = 0;

  explicit Mp4Output(base::OutputFile out) : file(std::move(out)) {}

  // After a write of a fragmented file failed (a full disk), cuts off what
  // it left of the fragment it was writing: a box cut in two can make the
  // whole file unreadable, not just its last fragment.
  void cut_torn_tail() const {
    if (fragmented && fd >= 0) (void)::ftruncate(fd, off_t(whole_end));
  }
  void note_whole_end() {
    if (fragmented && format->pb->error == 0) whole_end = avio_tell(format->pb);
  }
  ~Mp4Output() {
    if (!format) return;
    close_fd_io(&format->pb);
    avformat_free_context(format);
  }
};

struct Job {
  AVFrame* video = nullptr; // a reference to a picture, its pts set
  std::vector<int16_t> audio;
  int64_t audio_time = 0;
  bool end = false;

  static Job picture(AVFrame* f) {
    Job j;
    j.video = f;
    return j;
  }
  static Job sound(std::span<const int16_t> samples, int64_t time) {
    Job j;
    j.audio.assign(samples.begin(), samples.end());
    j.audio_time = time;
    return j;
  }
  static Job last_one() {
    Job j;
    j.end = true;
    return j;
  }
};

// The H.264 (and optional AAC) encoder with its threads and buffers, made
// once and shared by the files written one after another on it.
struct Encoder {
  uint32_t width = 0, height = 0, fps = 0;
  AVCodecContext* video = nullptr;
  AVCodecContext* audio = nullptr;
  std::vector<AVFrame*> pool; // picture buffers, reused once nobody else holds them
  size_t queue_depth = kQueueDepth, pool_size = kFramePool;
  AVFrame* last = nullptr; // the latest picture; sent again for repeats
  AVPacket* packet = nullptr;
  std::unique_ptr<Nv12Converter> cpu; // for BGRA bytes
  // What a failure for want of memory is told by: x264 asks for a few of
  // its pictures at once (two and a half at 1080p), so when that much cannot
  // be had right after its generic error, it ran out.
  size_t picture_bytes() const { return size_t(width) * height * 3 / 2 * 8; }
  // sound, on the encoder thread
  AVFrame* audio_frame = nullptr;
  std::vector<float> pending_left, pending_right;
  int64_t audio_next = 0; // position (48 kHz frames) of the next sample given to the writer
  int64_t audio_sent = 0; // position of the next sample given to the encoder
  std::shared_ptr<Mp4Output> audio_output;

  base::Task<void> worker;
  std::mutex lock;
  std::condition_variable changed;
  std::deque<Job> jobs;
  std::optional<base::Error> failure; // the encoder's first error
  bool finished = false;              // the encoder thread has ended
  bool drained = false;               // flushed: every packet is out
  // Files with frames whose packets may still come, oldest first. A packet
  // goes to the newest one that began at or before its pts; the files before
  // that one are complete (key frames close their group of pictures, so no
  // later packet reaches back).
  std::deque<std::shared_ptr<Mp4Output>> routes;
  const Mp4Output* current = nullptr; // the file now taking frames
  int64_t next_pts = 0;               // above every pts sent so far
  int open_writers = 0;

  ~Encoder() {
    stop_thread();
    for (auto& j : jobs)
      av_frame_free(&j.video);
    avcodec_free_context(&video);
    avcodec_free_context(&audio);
    for (AVFrame*& f : pool)
      av_frame_free(&f);
    av_frame_free(&audio_frame);
    av_packet_free(&packet);
  }

  void stop_thread() {
    if (!worker.started()) return;
    (void)push(Job::last_one());
    (void)worker.join();
    worker = base::Task<void>();
  }

  // ---- callers' side ----

  base::Status push(Job job) {
    std::unique_lock<std::mutex> held(lock);
    changed.wait(held, [&] { return jobs.size() < queue_depth || finished || failure; });
    if (failure && !job.end) {
      av_frame_free(&job.video);
      return base::fail(*failure);
    }
    if (finished) {
      av_frame_free(&job.video);
      if (job.end) return {};
      return base::fail("video file already finished");
    }
    jobs.push_back(std::move(job));
    changed.notify_all();
    return {};
  }

  // Until every job before is taken by the encoder thread (or it ended).
  void wait_for_room() {
    std::unique_lock<std::mutex> held(lock);
    changed.wait(held, [&] { return jobs.size() < queue_depth || finished || failure; });
  }

  base::Result<AVFrame*> free_picture() {
    for (AVFrame* f : pool)
      if (f != last && av_frame_is_writable(f)) return f;
    AVFrame* f = av_frame_alloc();
    f->format = AV_PIX_FMT_NV12;
    f->width = int(width);
    f->height = int(height);
    f->color_primaries = AVCOL_PRI_BT709;
    f->color_trc = AVCOL_TRC_BT709;
    f->colorspace = AVCOL_SPC_BT709;
    f->color_range = AVCOL_RANGE_MPEG;
    int r = av_frame_get_buffer(f, 0);
    if (r < 0) {
      av_frame_free(&f);
      return base::fail(av_fail(r, "video frame"));
    }
    keep_in_pool(f);
    return f;
  }

  void keep_in_pool(AVFrame* f) {
    if (pool.size() < pool_size) {
      pool.push_back(f);
      return;
    }
    // Every pooled buffer is still queued: replace the oldest slot that is
    // not the latest picture (its buffer lives on in the queue's reference).
    for (AVFrame*& slot : pool)
      if (slot != last) {
        av_frame_free(&slot);
        slot = f;
        return;
      }
  }

  // ---- encoder thread (and the flush after it) ----

  void run() {
    for (;;) {
      Job job;
      {
        std::unique_lock<std::mutex> held(lock);
        changed.wait(held, [&] { return !jobs.empty(); });
        job = std::move(jobs.front());
        jobs.pop_front();
        changed.notify_all();
      }
      if (job.end) {
        std::lock_guard<std::mutex> held(lock);
        finished = true;
        changed.notify_all();
        return;
      }
      bool failed;
      {
        std::lock_guard<std::mutex> held(lock);
        failed = failure.has_value();
      }
      base::Status r;
      // A job that throws fails like one that returns an error, so the
      // callers waiting on the queue are released.
      try {
        if (!failed) r = job.video ? encode_video(job.video) : encode_audio(job.audio, job.audio_time);
      } catch (const std::exception& ex) {
        r = base::fail(base::Error(ex.what()).context("encoder thread panicked"));
      }
      av_frame_free(&job.video);
      if (!r) fail(r.error());
    }
  }

  void fail(const base::Error& e) {
    std::lock_guard<std::mutex> held(lock);
    if (!failure) failure = e;
    changed.notify_all();
  }

  // The file a video packet of encoder pts `pts` belongs to; the files
  // before it are complete from now on.
  base::Result<std::shared_ptr<Mp4Output>> route(int64_t pts) {
    std::lock_guard<std::mutex> held(lock);
    size_t i = routes.size();
    while (i > 0 && routes[i - 1]->first_pts > pts)
      --i;
    if (i == 0) return base::fail("a packet of a finished file came out of the encoder");
    auto target = routes[i - 1];
    if (i > 1) {
      for (size_t k = 0; k + 1 < i; ++k)
        routes[k]->complete = true;
      routes.erase(routes.begin(), routes.begin() + long(i - 1));
      changed.notify_all();
    }
    return target;
  }

  base::Status drain(AVCodecContext* codec) {
    for (;;) {
      int r = avcodec_receive_packet(codec, packet);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return {};
      if (r < 0) return base::fail(encoder_fail(r, "encode", picture_bytes()));
      std::shared_ptr<Mp4Output> output;
      AVStream* stream;
      if (codec == video) {
        output = TRY(route(packet->pts));
        packet->pts -= output->offset;
        packet->dts -= output->offset;
        stream = output->video_stream;
      } else {
        output = audio_output;
        stream = output->audio_stream;
      }
      av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
      packet->stream_index = stream->index;
      r = av_interleaved_write_frame(output->format, packet);
      if (r < 0) {
        output->cut_torn_tail();
        return base::fail(av_fail(r, "write MP4 packet"));
      }
      output->note_whole_end();
    }
  }

  base::Status encode_video(AVFrame* f) {
    int r = avcodec_send_frame(video, f);
    if (r < 0) return base::fail(encoder_fail(r, "encode video frame", picture_bytes()));
    return drain(video);
  }

  base::Status encode_audio(const std::vector<int16_t>& interleaved, int64_t time) {
    const int64_t start = int64_t((__int128)std::max<int64_t>(time, 0) * kAudioRate / kTicksPerSecond);
    if (start > audio_next) TRY_STATUS(push_audio(nullptr, size_t(start - audio_next), true));
    return push_audio(interleaved.data(), interleaved.size() / 2, false);
  }

  base::Status send_audio_frame(int samples) {
    int r = av_frame_make_writable(audio_frame);
    if (r < 0) return base::fail(av_fail(r, "audio frame"));
    audio_frame->nb_samples = samples;
    std::copy_n(pending_left.begin(), samples, reinterpret_cast<float*>(audio_frame->data[0]));
    std::copy_n(pending_right.begin(), samples, reinterpret_cast<float*>(audio_frame->data[1]));
    pending_left.erase(pending_left.begin(), pending_left.begin() + samples);
    pending_right.erase(pending_right.begin(), pending_right.begin() + samples);
    audio_frame->pts = audio_sent;
    audio_sent += samples;
    r = avcodec_send_frame(audio, audio_frame);
    if (r < 0) return base::fail(encoder_fail(r, "encode sound", picture_bytes()));
    return drain(audio);
  }

  base::Status push_audio(const int16_t* interleaved, size_t frames, bool silence) {
    const int block = audio->frame_size > 0 ? audio->frame_size : 1024;
    for (size_t i = 0; i < frames; ++i) {
      pending_left.push_back(silence ? 0.0f : interleaved[2 * i] / 32768.0f);
      pending_right.push_back(silence ? 0.0f : interleaved[2 * i + 1] / 32768.0f);
      if (pending_left.size() >= size_t(block)) TRY_STATUS(send_audio_frame(block));
    }
    audio_next += int64_t(frames);
    return {};
  }

  // Ends the thread and drains the encoders into the files still waiting;
  // afterwards every file of this encoder is complete.
  base::Status flush() {
    stop_thread();
    auto run = [&]() -> base::Status {
      {
        std::lock_guard<std::mutex> held(lock);
        if (failure) return base::fail(*failure);
      }
      if (audio) {
        if (!pending_left.empty()) TRY_STATUS(send_audio_frame(int(pending_left.size())));
        int r = avcodec_send_frame(audio, nullptr);
        if (r < 0) return base::fail(av_fail(r, "flush AAC encoder"));
        TRY_STATUS(drain(audio));
      }
      int r = avcodec_send_frame(video, nullptr);
      if (r < 0) return base::fail(encoder_fail(r, "flush H.264 encoder", picture_bytes()));
      return drain(video);
    };
    base::Status result = run();
    if (!result) fail(result.error());
    std::lock_guard<std::mutex> held(lock);
    drained = true;
    for (auto& p : routes)
      p->complete = true;
    routes.clear();
    changed.notify_all();
    return result;
  }
};

base::Result<std::shared_ptr<Encoder>> open_encoder(uint32_t width, uint32_t height, uint32_t fps,
                                                    uint32_t bitrate, VideoInput input, WithAudio with_audio,
                                                    KeyFrames keys, bool low_delay) {
  quiet_ffmpeg();
  const char* size_context = "open H.264 encoder (no encoder for this size?)";
  if (width == 0 || height == 0 || width % 2 || height % 2)
    return base::fail(
        base::Error::format("picture size {}x{}: H.264 4:2:0 needs even, non-zero sizes", width, height)
            .context(size_context));
  if (fps == 0) return base::fail("frame rate 0");

  auto e = std::make_shared<Encoder>();
  e->width = width;
  e->height = height;
  e->fps = fps;
  if (!low_delay) {
    e->queue_depth = kFileQueueDepth;
    e->pool_size = kFileFramePool;
  }
  const AVCodec* x264 = avcodec_find_encoder_by_name("libx264");
  if (!x264) return base::fail("FFmpeg has no libx264 encoder");
  e->video = avcodec_alloc_context3(x264);
  AVCodecContext* v = e->video;
  v->width = int(width);
  v->height = int(height);
  v->pix_fmt = AV_PIX_FMT_NV12;
  v->time_base = AVRational{1, int(fps)};
  v->framerate = AVRational{int(fps), 1};
  v->sample_aspect_ratio = AVRational{1, 1};
  v->bit_rate = bitrate;
  // A key frame every second bounds the decoding work of a seek (measured:
  // about half the time per random seek of a two-second interval).
  v->gop_size = keys == KeyFrames::EverySecond ? int(fps) : 250;
  v->color_primaries = AVCOL_PRI_BT709;
  v->color_trc = AVCOL_TRC_BT709;
  v->colorspace = AVCOL_SPC_BT709;
  v->color_range = AVCOL_RANGE_MPEG;
  v->thread_count = int(x264_threads(base::usable_cores(), low_delay));
  // Every file of the encoder shares one set of headers, given out of band.
  v->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  // ultrafast would silently drop to Constrained Baseline; veryfast keeps High.
  av_opt_set(v->priv_data, "preset", "veryfast", 0);
  av_opt_set(v->priv_data, "profile", "high", 0);
  // A file's first frame is asked for as a key frame: it must be an IDR.
  av_opt_set(v->priv_data, "forced-idr", "1", 0);
  // The segments of a recording: every frame leaves the encoder as soon as it
  // went in (no lookahead, no B-frames, slice threads), so a crash loses at
  // most the fragment being filled, not the ~26 frames x264 would hold back.
  if (low_delay) av_opt_set(v->priv_data, "tune", "zerolatency", 0);
  int r = avcodec_open2(v, x264, nullptr);
  if (r < 0) return base::fail(encoder_fail(r, size_context, e->picture_bytes()));

  if (with_audio == WithAudio::Yes) {
    const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!aac) return base::fail(base::Error("FFmpeg has no AAC encoder").context("create AAC stream"));
    e->audio = avcodec_alloc_context3(aac);
    AVCodecContext* a = e->audio;
    a->sample_fmt = AV_SAMPLE_FMT_FLTP;
    a->sample_rate = kAudioRate;
    av_channel_layout_default(&a->ch_layout, 2);
    a->bit_rate = kAudioBitrate;
    a->profile = FF_PROFILE_AAC_LOW;
    a->time_base = AVRational{1, kAudioRate};
    a->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    r = avcodec_open2(a, aac, nullptr);
    if (r < 0) return base::fail(encoder_fail(r, "open AAC encoder", e->picture_bytes()));
    e->audio_frame = av_frame_alloc();
    e->audio_frame->format = AV_SAMPLE_FMT_FLTP;
    e->audio_frame->sample_rate = kAudioRate;
    av_channel_layout_copy(&e->audio_frame->ch_layout, &a->ch_layout);
    e->audio_frame->nb_samples = a->frame_size > 0 ? a->frame_size : 1024;
    r = av_frame_get_buffer(e->audio_frame, 0);
    if (r < 0) return base::fail(av_fail(r, "audio frame"));
  }
  e->packet = av_packet_alloc();
  if (input == VideoInput::Bgra)
    e->cpu =
        std::make_unique<Nv12Converter>(TRY(Nv12Converter::create(width, height, fps, ConvertOn::Processor)));
  e->worker = base::Task<void>("encode-video", "encoder", [encoder = e.get()] { encoder->run(); });
  if (e->worker.finished()) { // it could not start
    auto started = e->worker.join();
    return base::fail(started ? base::Error("the encoder thread ended at once") : started.error());
  }
  if (log()->should_log(spdlog::level::info))
    log()->info("video pipeline: {} → libx264 High {}x{} {} fps {} bit/s{}",
                input == VideoInput::Bgra ? "BGRA → NV12 on the processor" : "GL NV12", width, height, fps,
                bitrate, with_audio == WithAudio::Yes ? " + AAC" : "");
  return e;
}

} // namespace encoding

using encoding::Encoder;
using encoding::Job;
using encoding::Mp4Output;

struct VideoEncoder::State {
  std::shared_ptr<Encoder> encoder;
};

VideoEncoder::VideoEncoder() = default;
VideoEncoder::~VideoEncoder() = default;
VideoEncoder::VideoEncoder(const VideoEncoder&) = default;
VideoEncoder& VideoEncoder::operator=(const VideoEncoder&) = default;

base::Result<VideoEncoder> open_video_encoder(uint32_t width, uint32_t height, uint32_t fps, uint32_t bitrate,
                                              VideoInput input) {
  VideoEncoder e;
  e.state_ = std::make_shared<VideoEncoder::State>();
  e.state_->encoder = TRY(encoding::open_encoder(width, height, fps, bitrate, input, WithAudio::No,
                                                 KeyFrames::EverySecond, true));
  return e;
}

struct VideoWriter::State {
  std::shared_ptr<Encoder> encoder;
  std::shared_ptr<Mp4Output> output;
  int64_t last_pts = -1; // in the file
  uint64_t frames_written = 0;
  bool open = false;
  bool key_next = false; // the next frame sent is a key frame

  ~State() {
    if (open) release(false);
  }

  // This writer takes no more frames. The last writer of the encoder to let
  // go flushes it (`flush`) or, when it is dropped unfinished, stops it.
  base::Status release(bool flush) {
    open = false;
    bool last;
    {
      std::lock_guard<std::mutex> held(encoder->lock);
      last = --encoder->open_writers == 0;
      if (encoder->current == output.get()) encoder->current = nullptr;
    }
    if (!last) return {};
    if (flush) return encoder->flush();
    encoder->stop_thread();
    std::lock_guard<std::mutex> held(encoder->lock);
    if (!encoder->failure)
      encoder->failure = base::Error("video encoder closed before its file was finished");
    encoder->changed.notify_all();
    return {};
  }

  base::Status send_video(int64_t time) {
    Encoder& e = *encoder;
    const int64_t t = std::max<int64_t>(time, 0);
    const int64_t slot = int64_t(((__int128)t * e.fps + kTicksPerSecond / 2) / kTicksPerSecond);
    const int64_t pts = std::max(slot, last_pts + 1);
    AVFrame* ref = av_frame_clone(e.last);
    if (!ref) return base::fail("out of memory for a video frame");
    if (last_pts < 0) {
      std::lock_guard<std::mutex> held(e.lock);
      if (e.drained) {
        av_frame_free(&ref);
        return base::fail("video file already finished");
      }
      // The file begins past every frame sent before it, with a key frame;
      // the file before it takes no more frames.
      output->offset = e.next_pts;
      output->first_pts = e.next_pts + pts;
      e.routes.push_back(output);
      e.current = output.get();
      ref->pict_type = AV_PICTURE_TYPE_I;
    } else if (e.current != output.get()) {
      av_frame_free(&ref);
      return base::fail("a later file of this encoder already takes frames");
    } else if (key_next) {
      ref->pict_type = AV_PICTURE_TYPE_I;
    }
    key_next = false;
    ref->pts = output->offset + pts;
    TRY_STATUS(e.push(Job::picture(ref)));
    e.next_pts = output->offset + pts + 1;
    last_pts = pts;
    ++frames_written;
    return {};
  }

  // Writes the index of a file whose packets are all out.
  base::Status close_file() {
    int r = av_write_trailer(output->format);
    if (r < 0) {
      output->cut_torn_tail();
      return base::fail(av_fail(r, "write MP4 index"));
    }
    r = close_fd_io(&output->format->pb);
    if (r < 0) {
      output->cut_torn_tail();
      return base::fail(av_fail(r, "close file"));
    }
    return output->file.finish(base::Durability::Synced);
  }
};

VideoWriter::VideoWriter() = default;
VideoWriter::~VideoWriter() = default;
VideoWriter::VideoWriter(VideoWriter&&) noexcept = default;
VideoWriter& VideoWriter::operator=(VideoWriter&&) noexcept = default;

base::Result<VideoWriter> VideoWriter::open_on(base::OutputFile out, std::shared_ptr<Encoder> encoder,
                                               FileLayout layout) {
  auto s = std::make_unique<VideoWriter::State>();
  s->encoder = encoder;
  s->output = std::make_shared<Mp4Output>(std::move(out));
  Mp4Output& p = *s->output;
  const std::string name = p.file.name().string();
  int r = avformat_alloc_output_context2(&p.format, nullptr, "mp4", name.c_str());
  if (r < 0 || !p.format) return base::fail(av_fail(r, "MP4 muxer"));
  TRY_STATUS_CTX(p.file.open(), fmt::format("create {}", name));
  p.fd = p.file.fd();
  constexpr int kIoBuffer = 1 << 16;
  auto* buffer = static_cast<unsigned char*>(av_malloc(kIoBuffer));
  if (!buffer) return base::fail("out of memory for the MP4 writer");
  p.format->pb = avio_alloc_context(buffer, kIoBuffer, 1, &p.fd, nullptr, write_to_fd, seek_fd);
  if (!p.format->pb) {
    av_free(buffer);
    return base::fail("out of memory for the MP4 writer");
  }
  p.format->flags |= AVFMT_FLAG_CUSTOM_IO;
  const uint32_t fps = encoder->fps;
  p.video_stream = avformat_new_stream(p.format, nullptr);
  if (!p.video_stream) return base::fail("create H.264 stream");
  avcodec_parameters_from_context(p.video_stream->codecpar, encoder->video);
  p.video_stream->time_base = encoder->video->time_base;
  p.video_stream->avg_frame_rate = AVRational{int(fps), 1};
  p.video_stream->r_frame_rate = AVRational{int(fps), 1};
  if (encoder->audio) {
    p.audio_stream = avformat_new_stream(p.format, nullptr);
    if (!p.audio_stream) return base::fail("create AAC stream");
    avcodec_parameters_from_context(p.audio_stream->codecpar, encoder->audio);
    p.audio_stream->time_base = encoder->audio->time_base;
  }
  AVDictionary* options = nullptr;
  if (layout == FileLayout::Fragmented) {
    // A fragment at every key frame, each on the disk as soon as it is cut:
    // a crash loses only the fragment being filled. The initial moov holds
    // no samples; it waits for the first fragment so that its edit list can
    // give the frames their times from 0.
    av_dict_set(&options, "movflags", "frag_keyframe+empty_moov+delay_moov+default_base_moof", 0);
    p.format->flush_packets = 1;
    p.fragmented = true;
  }
  r = avformat_write_header(p.format, &options);
  av_dict_free(&options);
  if (r < 0) return base::fail(av_fail(r, "write MP4 header"));
  // The muxer may change the stream time base while writing the header; the
  // rate the file declares stays the one asked for.
  p.video_stream->avg_frame_rate = AVRational{int(fps), 1};
  {
    std::lock_guard<std::mutex> held(encoder->lock);
    if (encoder->drained || encoder->finished) return base::fail("the video encoder has finished");
    ++encoder->open_writers;
  }
  s->open = true;
  VideoWriter w;
  w.state_ = std::move(s);
  return w;
}

base::Result<VideoWriter> open_video_writer(base::OutputFile out, uint32_t width, uint32_t height,
                                            uint32_t fps, uint32_t bitrate, VideoInput input,
                                            WithAudio with_audio, KeyFrames keys) {
  auto encoder = TRY(encoding::open_encoder(width, height, fps, bitrate, input, with_audio, keys, false));
  auto w = TRY(VideoWriter::open_on(std::move(out), encoder, FileLayout::Plain));
  if (encoder->audio) encoder->audio_output = w.state_->output;
  return w;
}

base::Result<VideoWriter> open_video_writer(base::OutputFile out, const VideoEncoder& encoder) {
  if (!encoder.state_) return base::fail("no video encoder");
  return VideoWriter::open_on(std::move(out), encoder.state_->encoder, FileLayout::Fragmented);
}

base::Status VideoWriter::write_planes(const std::function<base::Status(const Nv12Planes&)>& fill,
                                       int64_t time, int64_t duration) {
  (void)duration; // the next frame's time ends this one
  if (!state_ || !state_->open) return base::fail("video file already finished");
  Encoder& e = *state_->encoder;
  AVFrame* f = TRY(e.free_picture());
  Nv12Planes planes{f->data[0], size_t(f->linesize[0]), f->data[1], size_t(f->linesize[1])};
  TRY_STATUS(fill(planes));
  e.last = f;
  return state_->send_video(time);
}

base::Status VideoWriter::write_texture(Nv12Converter& converter, const Texture& bgra, int64_t time,
                                        int64_t duration) {
  return write_planes([&](const Nv12Planes& p) { return converter.convert(bgra, p); }, time, duration);
}

base::Status VideoWriter::write_bgra(std::span<const uint8_t> bgra, int64_t time, int64_t duration) {
  if (!state_ || !state_->open) return base::fail("video file already finished");
  Encoder& e = *state_->encoder;
  if (!e.cpu)
    e.cpu = std::make_unique<Nv12Converter>(
        TRY(Nv12Converter::create(e.width, e.height, e.fps, ConvertOn::Processor)));
  return write_planes([&](const Nv12Planes& p) { return e.cpu->convert(bgra, p); }, time, duration);
}

base::Status VideoWriter::write_buffer(int64_t time, int64_t duration) {
  (void)duration;
  if (!state_ || !state_->open) return base::fail("video file already finished");
  if (!state_->encoder->last) return {};
  return state_->send_video(time);
}

void VideoWriter::request_key_frame() {
  if (state_) state_->key_next = true;
}

void VideoWriter::wait_for_room() {
  if (state_) state_->encoder->wait_for_room();
}

base::Status VideoWriter::continue_from(const VideoWriter& previous) {
  if (!state_ || !state_->open) return base::fail("video file already finished");
  if (!previous.state_ || !previous.state_->encoder->last) return {};
  Encoder& e = *state_->encoder;
  const Encoder& p = *previous.state_->encoder;
  if (&e == &p) return {}; // one encoder: its latest picture is already this file's
  if (p.width != e.width || p.height != e.height)
    return base::failf("picture of {}x{} given to a {}x{} writer", p.width, p.height, e.width, e.height);
  // A reference, not a copy: the buffer is shared until either side writes
  // a new picture (pool buffers are reused only once nobody else holds them).
  AVFrame* ref = av_frame_clone(p.last);
  if (!ref) return base::fail("out of memory for a video frame");
  e.keep_in_pool(ref);
  e.last = ref;
  return {};
}

base::Status VideoWriter::write_audio(std::span<const int16_t> interleaved, int64_t time) {
  if (!state_ || !state_->open) return base::fail("video file already finished");
  Encoder& e = *state_->encoder;
  if (!e.audio) return {};
  return e.push(Job::sound(interleaved, time));
}

base::Status VideoWriter::finalize() {
  if (!state_ || !state_->open)
    return base::fail(base::Error("video file already finished").context("Finalize"));
  State& s = *state_;
  Encoder& e = *s.encoder;
  auto run = [&]() -> base::Status {
    TRY_STATUS(s.release(true));
    {
      // A file with frames is complete once a later file's first packet
      // comes out of the encoder, or once the encoder is flushed.
      std::unique_lock<std::mutex> held(e.lock);
      if (s.output->first_pts >= 0)
        e.changed.wait(held, [&] { return s.output->complete || e.failure.has_value(); });
      if (!s.output->complete && s.output->first_pts >= 0) return base::fail(*e.failure);
    }
    return s.close_file();
  };
  auto result = run();
  state_.reset();
  if (!result) return base::fail(std::move(result.error()).context("Finalize"));
  return {};
}

bool VideoWriter::has_audio() const { return state_ && state_->encoder->audio; }
uint32_t VideoWriter::width() const { return state_ ? state_->encoder->width : 0; }
uint32_t VideoWriter::height() const { return state_ ? state_->encoder->height : 0; }
uint32_t VideoWriter::fps() const { return state_ ? state_->encoder->fps : 0; }
uint64_t VideoWriter::frames_written() const { return state_ ? state_->frames_written : 0; }

} // namespace tavlio::platform
