/*
 * Writes an MP4 file with H.264 video and, if asked, AAC sound through FFmpeg. The caller's thread
 * fills NV12 pictures from a pool and queues references to them, with sound samples copied into
 * the same queue; one worker thread takes the jobs in order, encodes them and writes the packets.
 * The mutex guards the queue, the failure and the finished flag, while the pool and the latest
 * picture belong to the caller's side. The file is ended by flushing the encoders and writing the
 * index, which has to wait until the worker has gone.
 */
#include "platform/encode.h"

#include "log.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <pthread.h>
#include <thread>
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
// Times given to the writer count in units of 100 ns.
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

// FFmpeg's own chatter (x264's start-up lines) stays out of our log.
void quiet_ffmpeg() {
  static std::once_flag once;
  std::call_once(once, [] {
    if (av_log_get_level() == AV_LOG_INFO) av_log_set_level(AV_LOG_ERROR);
  });
}

} // namespace

// One bit for every eight pixels, held between 4 and 80 Mbit/s: 1920 x 1080 at 60 fps gives
// 15,552,000, while 640 x 480 at 30 fps gives 1,152,000 and is raised to 4,000,000. The cast makes
// the whole product 64-bit.
uint32_t recording_bitrate(uint32_t width, uint32_t height, uint32_t fps) {
  const uint64_t raw = uint64_t(width) * height * fps / 8;
  return uint32_t(std::clamp<uint64_t>(raw, 4'000'000, 80'000'000));
}

// Frames are filled on the caller's thread and encoded on the writer's own
// thread ("encode-video"), so that conversion and encoding overlap; at most
// kQueueDepth jobs wait between the two.
constexpr size_t kQueueDepth = 3;
constexpr size_t kFramePool = kQueueDepth + 3;

// Has no destructor, so the reference in video is freed by whoever holds the job last: push() when
// it refuses one, run() after encoding, ~State() for those left in the queue.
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

struct VideoWriter::State {
  uint32_t width = 0, height = 0, fps = 0;
  AVFormatContext* format = nullptr;
  AVCodecContext* video = nullptr;
  AVCodecContext* audio = nullptr;
  AVStream* video_stream = nullptr;
  AVStream* audio_stream = nullptr;
  std::vector<AVFrame*> pool; // picture buffers, reused once nobody else holds them
  AVFrame* last = nullptr;    // the latest picture; sent again for repeats
  int64_t last_pts = -1;
  uint64_t frames_written = 0;
  AVPacket* packet = nullptr;
  std::unique_ptr<Nv12Converter> cpu; // for BGRA bytes
  // sound, on the encoder thread
  AVFrame* audio_frame = nullptr;
  std::vector<float> pending_left, pending_right;
  // Runs ahead of audio_sent by the samples still pending, which are fewer than one encoder block
  // between jobs.
  int64_t audio_next = 0; // position (48 kHz frames) of the next sample given to the writer
  int64_t audio_sent = 0; // position of the next sample given to the encoder
  bool open = false;

  std::thread worker;
  std::mutex lock;
  std::condition_variable changed;
  std::deque<Job> jobs;
  std::optional<base::Error> failure; // the encoder thread's first error
  bool finished = false;              // the encoder thread has ended

  // Also clears up after an opening that stopped halfway, when the worker is not joinable and
  // later parts are null. The worker uses the contexts, the packet and the queue, so the join
  // comes before they are freed.
  ~State() {
    if (worker.joinable()) {
      push(Job::last_one());
      worker.join();
    }
    for (auto& j : jobs)
      av_frame_free(&j.video);
    if (format) {
      if (format->pb) avio_closep(&format->pb);
      avformat_free_context(format);
    }
    avcodec_free_context(&video);
    avcodec_free_context(&audio);
    for (AVFrame*& f : pool)
      av_frame_free(&f);
    av_frame_free(&audio_frame);
    av_packet_free(&packet);
  }

  // ---- caller's side ----

  base::Status push(Job job) {
    std::unique_lock<std::mutex> held(lock);
    // Blocks the caller while kQueueDepth jobs wait, which bounds memory when encoding is slower
    // than the source. A failure or the end also wakes it, and a refused job's picture is freed
    // here since the caller has given it up.
    changed.wait(held, [&] { return jobs.size() < kQueueDepth || finished || failure; });
    if (failure) {
      av_frame_free(&job.video);
      return base::fail(*failure);
    }
    if (finished) {
      av_frame_free(&job.video);
      return base::fail("video file already finished");
    }
    jobs.push_back(std::move(job));
    changed.notify_all();
    return {};
  }

  // The picture returned belongs to the pool. Writable means that nobody else holds a reference to
  // its buffer; last is passed over even then, as write_buffer may send it again.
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
    if (pool.size() < kFramePool) {
      pool.push_back(f);
    } else {
      // Every pooled buffer is still queued: replace the oldest slot that is
      // not the latest picture (its buffer lives on in the queue's reference).
      for (AVFrame*& slot : pool)
        if (slot != last) {
          av_frame_free(&slot);
          slot = f;
          break;
        }
    }
    return f;
  }

  // Gives the latest picture the frame slot nearest to its time, but at least one after the
  // previous, since timestamps must rise. At 30 fps, time 500,000 gives (15,000,000 + 5,000,000) /
  // 10,000,000 = slot 2; times 0 and 100,000 both round to slot 0, so the second gets pts 1.
  base::Status send_video(int64_t time) {
    const int64_t t = std::max<int64_t>(time, 0);
    const int64_t slot = int64_t(((__int128)t * fps + kTicksPerSecond / 2) / kTicksPerSecond);
    const int64_t pts = std::max(slot, last_pts + 1);
    // Each queued reference carries its own pts, as the same picture may be waiting several times.
    AVFrame* ref = av_frame_clone(last);
    if (!ref) return base::fail("out of memory for a video frame");
    ref->pts = pts;
    TRY_STATUS(push(Job::picture(ref)));
    // Moved on only after the push, so a refused picture uses up no slot.
    last_pts = pts;
    ++frames_written;
    return {};
  }

  // ---- encoder thread ----

  void run() {
    pthread_setname_np(pthread_self(), "encode-video");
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
      // After a failure, jobs are still taken and freed but no longer encoded, which keeps making
      // room in the queue.
      if (!failed) r = job.video ? encode_video(job.video) : encode_audio(job.audio, job.audio_time);
      av_frame_free(&job.video);
      if (!r) {
        std::lock_guard<std::mutex> held(lock);
        if (!failure) failure = r.error();
        changed.notify_all();
      }
    }
  }

  // One frame in can give no packet or several, so this reads until the encoder wants more input
  // (EAGAIN) or has ended after a flush (EOF).
  base::Status drain(AVCodecContext* codec, AVStream* stream) {
    for (;;) {
      int r = avcodec_receive_packet(codec, packet);
      if (r == AVERROR(EAGAIN) || r == AVERROR_EOF) return {};
      if (r < 0) return base::fail(av_fail(r, "encode"));
      // The muxer may use another time base than the encoder: pts 3 in units of 1/30 s becomes
      // 1536 in units of 1/15360 s.
      av_packet_rescale_ts(packet, codec->time_base, stream->time_base);
      packet->stream_index = stream->index;
      // Takes over the packet's data and leaves it blank, so the one packet can be used again.
      r = av_interleaved_write_frame(format, packet);
      if (r < 0) return base::fail(av_fail(r, "write MP4 packet"));
    }
  }

  base::Status encode_video(AVFrame* f) {
    int r = avcodec_send_frame(video, f);
    if (r < 0) return base::fail(av_fail(r, "encode video frame"));
    return drain(video, video_stream);
  }

  // Places sound by its time: 5,000,000 is position 24,000 at 48 kHz, and if audio_next is 20,000,
  // then 4,000 frames of silence go in first. Samples that start before audio_next are not cut;
  // they follow directly on what is there.
  base::Status encode_audio(const std::vector<int16_t>& interleaved, int64_t time) {
    const int64_t start = int64_t((__int128)std::max<int64_t>(time, 0) * kAudioRate / kTicksPerSecond);
    if (start > audio_next) TRY_STATUS(push_audio(nullptr, size_t(start - audio_next), true));
    return push_audio(interleaved.data(), interleaved.size() / 2, false);
  }

  base::Status send_audio_frame(int samples) {
    // The encoder may still hold the previous block's buffer; the frame then gets a new one.
    int r = av_frame_make_writable(audio_frame);
    if (r < 0) return base::fail(av_fail(r, "audio frame"));
    audio_frame->nb_samples = samples;
    std::copy_n(pending_left.begin(), samples, reinterpret_cast<float*>(audio_frame->data[0]));
    std::copy_n(pending_right.begin(), samples, reinterpret_cast<float*>(audio_frame->data[1]));
    pending_left.erase(pending_left.begin(), pending_left.begin() + samples);
    pending_right.erase(pending_right.begin(), pending_right.begin() + samples);
    // The time base is 1/48000 s, so the pts is a sample count: blocks of 1024 get 0, 1024, 2048.
    audio_frame->pts = audio_sent;
    audio_sent += samples;
    r = avcodec_send_frame(audio, audio_frame);
    if (r < 0) return base::fail(av_fail(r, "encode sound"));
    return drain(audio, audio_stream);
  }

  // Splits stereo pairs into two float channels, 16384 becoming 0.5 and -32768 becoming -1.0, and
  // sends each block as it fills. With silence set, interleaved is not read and may be null.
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

  // After the encoder thread has ended.
  base::Status flush() {
    if (audio) {
      // Shorter than a block, because push_audio sends full ones at once; only the last frame of
      // the stream may be short.
      if (!pending_left.empty()) TRY_STATUS(send_audio_frame(int(pending_left.size())));
      // A null frame makes the encoder hand out what it holds back. The trailer has to come after
      // these packets, as it writes the index over them.
      int r = avcodec_send_frame(audio, nullptr);
      if (r < 0) return base::fail(av_fail(r, "flush AAC encoder"));
      TRY_STATUS(drain(audio, audio_stream));
    }
    int r = avcodec_send_frame(video, nullptr);
    if (r < 0) return base::fail(av_fail(r, "flush H.264 encoder"));
    TRY_STATUS(drain(video, video_stream));
    r = av_write_trailer(format);
    if (r < 0) return base::fail(av_fail(r, "write MP4 index"));
    r = avio_closep(&format->pb);
    if (r < 0) return base::fail(av_fail(r, "close file"));
    return {};
  }
};

VideoWriter::VideoWriter() = default;
VideoWriter::~VideoWriter() = default;
VideoWriter::VideoWriter(VideoWriter&&) noexcept = default;
VideoWriter& VideoWriter::operator=(VideoWriter&&) noexcept = default;

base::Result<VideoWriter> open_video_writer(const std::filesystem::path& path, uint32_t width,
                                            uint32_t height, uint32_t fps, uint32_t bitrate, VideoInput input,
                                            WithAudio with_audio) {
  quiet_ffmpeg();
  const char* size_context = "open H.264 encoder (no encoder for this size?)";
  // NV12 keeps one colour sample for 2 x 2 pixels, hence the even sides. This is checked before
  // the file is created.
  if (width == 0 || height == 0 || width % 2 || height % 2)
    return base::fail(
        base::Error::format("picture size {}x{}: H.264 4:2:0 needs even, non-zero sizes", width, height)
            .context(size_context));
  if (fps == 0) return base::fail("frame rate 0");

  auto s = std::make_unique<VideoWriter::State>();
  s->width = width;
  s->height = height;
  s->fps = fps;
  const std::string name = path.string();

  int r = avformat_alloc_output_context2(&s->format, nullptr, "mp4", name.c_str());
  if (r < 0 || !s->format) return base::fail(av_fail(r, "MP4 muxer"));
  r = avio_open(&s->format->pb, name.c_str(), AVIO_FLAG_WRITE);
  if (r < 0) return base::fail(av_fail(r, fmt::format("create {}", name)));

  const AVCodec* x264 = avcodec_find_encoder_by_name("libx264");
  if (!x264) return base::fail("FFmpeg has no libx264 encoder");
  s->video = avcodec_alloc_context3(x264);
  AVCodecContext* v = s->video;
  v->width = int(width);
  v->height = int(height);
  v->pix_fmt = AV_PIX_FMT_NV12;
  // One tick is one frame, which lets send_video use slot numbers as pts.
  v->time_base = AVRational{1, int(fps)};
  v->framerate = AVRational{int(fps), 1};
  v->sample_aspect_ratio = AVRational{1, 1};
  v->bit_rate = bitrate;
  // A key frame every second bounds the decoding work of a seek (measured:
  // about half the time per random seek of a two-second interval).
  v->gop_size = int(fps);
  v->color_primaries = AVCOL_PRI_BT709;
  v->color_trc = AVCOL_TRC_BT709;
  v->colorspace = AVCOL_SPC_BT709;
  v->color_range = AVCOL_RANGE_MPEG;
  v->thread_count = 0;
  // MP4 keeps the codec's parameter sets in the file header. The flag must be set before
  // avcodec_open2, which produces them, and the stream's parameters are copied after it.
  if (s->format->oformat->flags & AVFMT_GLOBALHEADER) v->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  // ultrafast would silently drop to Constrained Baseline; veryfast keeps High.
  av_opt_set(v->priv_data, "preset", "veryfast", 0);
  av_opt_set(v->priv_data, "profile", "high", 0);
  r = avcodec_open2(v, x264, nullptr);
  if (r < 0) return base::fail(av_fail(r, size_context));
  s->video_stream = avformat_new_stream(s->format, nullptr);
  if (!s->video_stream) return base::fail("create H.264 stream");
  avcodec_parameters_from_context(s->video_stream->codecpar, v);
  s->video_stream->time_base = v->time_base;
  s->video_stream->avg_frame_rate = AVRational{int(fps), 1};
  s->video_stream->r_frame_rate = AVRational{int(fps), 1};

  if (with_audio == WithAudio::Yes) {
    const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (!aac) return base::fail(base::Error("FFmpeg has no AAC encoder").context("create AAC stream"));
    s->audio = avcodec_alloc_context3(aac);
    AVCodecContext* a = s->audio;
    a->sample_fmt = AV_SAMPLE_FMT_FLTP;
    a->sample_rate = kAudioRate;
    av_channel_layout_default(&a->ch_layout, 2);
    a->bit_rate = kAudioBitrate;
    a->profile = FF_PROFILE_AAC_LOW;
    a->time_base = AVRational{1, kAudioRate};
    if (s->format->oformat->flags & AVFMT_GLOBALHEADER) a->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    r = avcodec_open2(a, aac, nullptr);
    if (r < 0) return base::fail(av_fail(r, "open AAC encoder"));
    s->audio_stream = avformat_new_stream(s->format, nullptr);
    if (!s->audio_stream) return base::fail("create AAC stream");
    avcodec_parameters_from_context(s->audio_stream->codecpar, a);
    s->audio_stream->time_base = a->time_base;
    s->audio_frame = av_frame_alloc();
    s->audio_frame->format = AV_SAMPLE_FMT_FLTP;
    s->audio_frame->sample_rate = kAudioRate;
    av_channel_layout_copy(&s->audio_frame->ch_layout, &a->ch_layout);
    // Room for one block, with the same fallback as push_audio, so the copies in send_audio_frame
    // fit.
    s->audio_frame->nb_samples = a->frame_size > 0 ? a->frame_size : 1024;
    r = av_frame_get_buffer(s->audio_frame, 0);
    if (r < 0) return base::fail(av_fail(r, "audio frame"));
  }

  r = avformat_write_header(s->format, nullptr);
  if (r < 0) return base::fail(av_fail(r, "write MP4 header"));
  // The muxer may change the stream time base while writing the header; the
  // rate the file declares stays the one asked for.
  s->video_stream->avg_frame_rate = AVRational{int(fps), 1};

  s->packet = av_packet_alloc();

  if (input == VideoInput::Bgra)
    s->cpu = std::make_unique<Nv12Converter>(TRY(Nv12Converter::create(width, height, fps, ConvertOn::Cpu)));
  s->open = true;
  // Started once everything it uses exists. It keeps a plain pointer to the State, which stays at
  // its address when ownership moves into the VideoWriter.
  s->worker = std::thread([state = s.get()] { state->run(); });

  if (log()->should_log(spdlog::level::info))
    log()->info("video pipeline: {} → libx264 High {}x{} {} fps {} bit/s{}",
                input == VideoInput::Bgra ? "BGRA → libswscale NV12" : "GL NV12", width, height, fps, bitrate,
                with_audio == WithAudio::Yes ? " + AAC" : "");
  VideoWriter w;
  w.state_ = std::move(s);
  return w;
}

// Runs fill on the caller's thread into a free picture, whose rows may be longer than the width.
// If fill fails, nothing is queued and last is unchanged, so a repeat still sends the earlier
// picture.
base::Status VideoWriter::write_planes(const std::function<base::Status(const Nv12Planes&)>& fill,
                                       int64_t time, int64_t duration) {
  (void)duration; // the next frame's time ends this one
  if (!state_ || !state_->open) return base::fail("video file already finished");
  State& s = *state_;
  AVFrame* f = TRY(s.free_picture());
  Nv12Planes planes{f->data[0], size_t(f->linesize[0]), f->data[1], size_t(f->linesize[1])};
  TRY_STATUS(fill(planes));
  s.last = f;
  return s.send_video(time);
}

base::Status VideoWriter::write_texture(Nv12Converter& converter, const Texture& bgra, int64_t time,
                                        int64_t duration) {
  return write_planes([&](const Nv12Planes& p) { return converter.convert(bgra, p); }, time, duration);
}

base::Status VideoWriter::write_bgra(std::span<const uint8_t> bgra, int64_t time, int64_t duration) {
  if (!state_ || !state_->open) return base::fail("video file already finished");
  State& s = *state_;
  // Opening creates the converter only for BGRA input; other writers get it with their first
  // picture of this kind.
  if (!s.cpu)
    s.cpu =
        std::make_unique<Nv12Converter>(TRY(Nv12Converter::create(s.width, s.height, s.fps, ConvertOn::Cpu)));
  return write_planes([&](const Nv12Planes& p) { return s.cpu->convert(bgra, p); }, time, duration);
}

// Repeats the latest picture at a new time without copying pixels; before the first picture it
// succeeds and writes nothing.
base::Status VideoWriter::write_buffer(int64_t time, int64_t duration) {
  (void)duration;
  if (!state_ || !state_->open) return base::fail("video file already finished");
  if (!state_->last) return {};
  return state_->send_video(time);
}

// Lets write_buffer begin this file with the last picture of another; nothing is queued here. Call
// it before previous is finalized, because finalize() drops the state and this then succeeds
// without taking a picture.
base::Status VideoWriter::continue_from(const VideoWriter& previous) {
  if (!state_ || !state_->open) return base::fail("video file already finished");
  if (!previous.state_ || !previous.state_->last) return {};
  State& s = *state_;
  const State& p = *previous.state_;
  if (p.width != s.width || p.height != s.height)
    return base::failf("picture of {}x{} given to a {}x{} writer", p.width, p.height, s.width, s.height);
  // A reference, not a copy: the buffer is shared until either side writes
  // a new picture (pool buffers are reused only once nobody else holds them).
  AVFrame* ref = av_frame_clone(p.last);
  if (!ref) return base::fail("out of memory for a video frame");
  if (s.pool.size() < kFramePool) {
    s.pool.push_back(ref);
  } else {
    for (AVFrame*& slot : s.pool)
      if (slot != s.last) {
        av_frame_free(&slot);
        slot = ref;
        break;
      }
  }
  s.last = ref;
  return {};
}

// Copies the samples, so the caller's buffer is free again on return. Without a sound track they
// are dropped and the call succeeds.
base::Status VideoWriter::write_audio(std::span<const int16_t> interleaved, int64_t time) {
  if (!state_ || !state_->open) return base::fail("video file already finished");
  State& s = *state_;
  if (!s.audio) return {};
  return s.push(Job::sound(interleaved, time));
}

base::Status VideoWriter::finalize() {
  if (!state_ || !state_->open)
    return base::fail(base::Error("video file already finished").context("Finalize"));
  State& s = *state_;
  s.open = false;
  auto run = [&]() -> base::Status {
    auto pushed = s.push(Job::last_one());
    s.worker.join();
    if (s.failure) return base::fail(*s.failure);
    TRY_STATUS(pushed);
    // With the worker joined, this thread can use the codecs, the packet and the muxer without a
    // lock.
    return s.flush();
  };
  auto result = run();
  // The state goes whether or not the file was completed. The getters below then answer 0 or
  // false, so frames_written() has to be read earlier.
  state_.reset();
  if (!result) return base::fail(std::move(result.error()).context("Finalize"));
  return {};
}

bool VideoWriter::has_audio() const { return state_ && state_->audio; }
uint32_t VideoWriter::width() const { return state_ ? state_->width : 0; }
uint32_t VideoWriter::height() const { return state_ ? state_->height : 0; }
uint32_t VideoWriter::fps() const { return state_ ? state_->fps : 0; }
uint64_t VideoWriter::frames_written() const { return state_ ? state_->frames_written : 0; }

} // namespace tavlio::platform
