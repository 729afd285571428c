/*
 * Decodes the video stream of a media file into BGRA pictures, in byte buffers or GPU textures,
 * and also measures where an audio stream ends. Decoder::open sets up FFmpeg; next_frame then
 * takes a picture from the held queue or from decode, and hand_out marks it as a repeat, keeps it
 * unconverted for a later convert, or has fill convert it. Seeking decodes forward from an earlier
 * point and leaves the pictures around the wanted time in the held queue. Buffers come back
 * through reuse, into a small list or into a FrameRing, whose take blocks until a buffer is free
 * or the ring is closed.
 */
#include "platform/media/decode.h"

#include "fileio.h"
#include "log.h"
#include "model/segments.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/pixdesc.h>
#include <libswscale/swscale.h>
}

namespace tavlio::platform {
namespace {

// Times handed to callers count units of 100 ns. A timestamp of 45000 in a 1/90000 time base
// becomes 5,000,000, half a second.
constexpr AVRational kTicks = {1, 10'000'000};
constexpr size_t kTexturePool = 4;

std::string av_error(int code) {
  char text[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, text, sizeof text);
  return text;
}

struct FrameDeleter {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

// A file read by FFmpeg through a descriptor of ours, seen only up to
// `limit` bytes.
struct LimitedInput {
  int fd = -1;
  int64_t limit = 0;
  int64_t at = 0;
  AVIOContext* io = nullptr;

  LimitedInput() = default;
  // FFmpeg holds this object's address as the opaque pointer of its callbacks, so it must not be
  // copied; moving the unique_ptr that owns it leaves the address unchanged.
  LimitedInput(const LimitedInput&) = delete;
  LimitedInput& operator=(const LimitedInput&) = delete;
  ~LimitedInput() {
    if (io) {
      // FFmpeg may have replaced the buffer it was given, so the one to free is the one io holds
      // now; avio_context_free does not free it.
      av_freep(&io->buffer);
      avio_context_free(&io);
    }
    if (fd >= 0) ::close(fd);
  }

  static int read(void* opaque, uint8_t* bytes, int size) {
    auto* in = static_cast<LimitedInput*>(opaque);
    // Nothing is left when at has reached the limit, or has passed it, which seek allows; both
    // count as the end of the file.
    const int64_t want = std::min<int64_t>(size, in->limit - in->at);
    if (want <= 0) return AVERROR_EOF;
    for (;;) {
      // pread takes its position from at, so the descriptor's own file offset plays no part. Fewer
      // bytes than asked for is a valid answer to FFmpeg.
      const ssize_t n = ::pread(in->fd, bytes, size_t(want), off_t(in->at));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return AVERROR(errno);
      if (n == 0) return AVERROR_EOF;
      in->at += n;
      return int(n);
    }
  }
  static int64_t seek(void* opaque, int64_t offset, int whence) {
    auto* in = static_cast<LimitedInput*>(opaque);
    // With AVSEEK_SIZE FFmpeg asks for the size and the position must not move. Answering with
    // limit hides the cut-off box from it.
    if (whence & AVSEEK_SIZE) return in->limit;
    const int from = whence & ~AVSEEK_FORCE;
    const int64_t to = from == SEEK_SET ? offset : from == SEEK_CUR ? in->at + offset : in->limit + offset;
    if (from != SEEK_SET && from != SEEK_CUR && from != SEEK_END) return AVERROR(EINVAL);
    if (to < 0) return AVERROR(EINVAL);
    in->at = to;
    return to;
  }
};

// Opens a media file for FFmpeg to read. An MP4 file cut off inside a box
// by a crash or a full disk, which FFmpeg refuses as a whole, is opened as
// far as its whole boxes reach: its frames up to there can be read.
int open_format(const std::string& name, AVFormatContext** format, std::unique_ptr<LimitedInput>& input) {
  const int r = avformat_open_input(format, name.c_str(), nullptr, nullptr);
  // The first error is kept in r and returned by the later exits too, so the caller sees why the
  // file itself did not open, not why the second attempt failed.
  if (r >= 0) return r;
  auto in = std::make_unique<LimitedInput>();
  in->fd = ::open(name.c_str(), O_RDONLY | O_CLOEXEC);
  struct stat st {};
  if (in->fd < 0 || ::fstat(in->fd, &st) != 0) return r;
  in->limit = int64_t(whole_boxes_end(in->fd, uint64_t(st.st_size)));
  // A limit equal to the file size means that no box is cut off, so the failure has another cause
  // and a second attempt would not help. With whole boxes up to byte 800 of 1000, reading goes on
  // with a limit of 800.
  if (in->limit <= 0 || in->limit >= int64_t(st.st_size)) return r;
  constexpr int kBuffer = 1 << 16;
  auto* buffer = static_cast<unsigned char*>(av_malloc(kBuffer));
  if (!buffer) return r;
  in->io =
      avio_alloc_context(buffer, kBuffer, 0, in.get(), &LimitedInput::read, nullptr, &LimitedInput::seek);
  if (!in->io) {
    av_free(buffer);
    return r;
  }
  *format = avformat_alloc_context();
  if (!*format) return r;
  (*format)->pb = in->io;
  (*format)->flags |= AVFMT_FLAG_CUSTOM_IO;
  // On failure avformat_open_input frees the context and sets *format to null, so only in, which
  // frees itself, is left. The custom I/O flag keeps FFmpeg from closing pb, which in still owns.
  if (avformat_open_input(format, name.c_str(), nullptr, nullptr) < 0) return r;
  static auto log = base::logger("tavlio::platform::decode");
  log->warn("{} ends inside an MP4 box (cut off while it was written); read as far as its whole boxes reach",
            name);
  input = std::move(in);
  return 0;
}

} // namespace

FrameRing::FrameRing(size_t frame_bytes, size_t count)
    : frame_bytes_(frame_bytes), count_(std::max<size_t>(count, 1)) {}

// Lends a buffer, waiting while count_ are out and none is free. A returned buffer is preferred to
// a new one, and its old contents are not cleared. After close the result is empty, also for
// callers already waiting.
std::optional<std::vector<uint8_t>> FrameRing::take() {
  std::unique_lock held(lock_);
  returned_.wait(held, [&] { return closed_ || !free_.empty() || out_ < count_; });
  if (closed_) return std::nullopt;
  ++out_;
  if (!free_.empty()) {
    std::vector<uint8_t> buffer = std::move(free_.back());
    free_.pop_back();
    return buffer;
  }
  ++allocations_;
  // Allocating and zeroing a whole picture is slow, so it happens outside the lock. out_ already
  // counts this buffer, so no other caller can exceed count_ meanwhile.
  held.unlock();
  return std::vector<uint8_t>(frame_bytes_);
}

// A buffer of another size is dropped without touching out_. This matters for repeats, whose byte
// vector is empty and was never lent. After close a returned buffer is freed, not kept.
void FrameRing::give_back(std::vector<uint8_t> buffer) {
  if (buffer.size() != frame_bytes_) return;
  std::lock_guard held(lock_);
  if (out_ > 0) --out_;
  if (!closed_) free_.push_back(std::move(buffer));
  returned_.notify_one();
}

void FrameRing::close() {
  std::lock_guard held(lock_);
  closed_ = true;
  free_.clear();
  // All waiters must wake, since no later give_back is certain to come; each then sees closed_ and
  // returns empty.
  returned_.notify_all();
}

uint64_t FrameRing::allocations() const {
  std::lock_guard held(lock_);
  return allocations_;
}

struct Decoder::State {
  std::unique_ptr<LimitedInput> input; // when the file is read only in part
  AVFormatContext* format = nullptr;
  AVCodecContext* codec = nullptr;
  AVPacket* packet = nullptr;
  SwsContext* sws = nullptr;
  int stream = -1;
  uint32_t width = 0, height = 0;
  bool gpu = false;
  bool input_done = false;   // every packet sent, the decoder drained
  std::deque<FramePtr> held; // decoded pictures not yet handed out (at most two)
  std::vector<std::shared_ptr<Texture>> textures;
  std::vector<std::vector<uint8_t>> spares; // buffers given back by the caller
  std::shared_ptr<FrameRing> ring;          // instead of spares, when given
  std::vector<uint8_t> staging;             // GPU path: the picture on its way to a texture
  bool mark_repeats = false;
  FramePtr previous; // the last picture handed out, to find repeats

  // Same size, format and bytes of every plane row.
  static bool same_picture(const AVFrame* a, const AVFrame* b) {
    if (a->width != b->width || a->height != b->height || a->format != b->format) return false;
    const AVPixFmtDescriptor* desc = av_pix_fmt_desc_get(AVPixelFormat(a->format));
    if (!desc || (desc->flags & (AV_PIX_FMT_FLAG_HWACCEL | AV_PIX_FMT_FLAG_BITSTREAM))) return false;
    const int planes = av_pix_fmt_count_planes(AVPixelFormat(a->format));
    for (int p = 0; p < planes; ++p) {
      const bool chroma = p == 1 || p == 2;
      // Chroma rows round up: 1079 picture rows with a vertical shift of 1 have 540. The
      // comparison covers only the visible bytes of a row, because the padding up to linesize may
      // differ between equal pictures.
      const int rows = chroma ? AV_CEIL_RSHIFT(a->height, desc->log2_chroma_h) : a->height;
      const int bytes = av_image_get_linesize(AVPixelFormat(a->format), a->width, p);
      if (bytes <= 0 || !a->data[p] || !b->data[p]) return false;
      for (int y = 0; y < rows; ++y)
        if (std::memcmp(a->data[p] + ptrdiff_t(y) * a->linesize[p],
                        b->data[p] + ptrdiff_t(y) * b->linesize[p], size_t(bytes)) != 0)
          return false;
    }
    return true;
  }

  // These calls accept null, so a State that open gave up on halfway is released the same way.
  // input is a member and goes after this body, when format no longer reads through it.
  ~State() {
    sws_freeContext(sws);
    av_packet_free(&packet);
    avcodec_free_context(&codec);
    avformat_close_input(&format);
  }

  int64_t time_of(const AVFrame* f) const {
    // Falls back from FFmpeg's best guess to the plain pts, and to 0 when the picture carries no
    // time at all.
    int64_t ts = f->best_effort_timestamp;
    if (ts == AV_NOPTS_VALUE) ts = f->pts;
    if (ts == AV_NOPTS_VALUE) return 0;
    return av_rescale_q(ts, format->streams[stream]->time_base, kTicks);
  }

  // The next decoded picture, or none at the end of the stream.
  base::Result<FramePtr> decode() {
    FramePtr frame(av_frame_alloc());
    for (;;) {
      // Asks for a picture first and feeds another packet only on EAGAIN, since one packet may
      // yield no picture or several.
      int r = avcodec_receive_frame(codec, frame.get());
      if (r == 0) return frame;
      if (r == AVERROR_EOF) return FramePtr();
      if (r != AVERROR(EAGAIN)) return base::fail(fmt::format("decode: {}", av_error(r)));
      if (input_done) return FramePtr();
      r = av_read_frame(format, packet);
      if (r == AVERROR_EOF) {
        input_done = true;
        // A null packet starts draining: pictures still inside the decoder, such as those held
        // back by frame threads, come out of the next receive calls before AVERROR_EOF.
        avcodec_send_packet(codec, nullptr);
        continue;
      }
      if (r < 0) {
        // A file cut short ends its stream where the data stops.
        input_done = true;
        avcodec_send_packet(codec, nullptr);
        continue;
      }
      // A packet cut short where the file stops (a full disk, a crash) is
      // no picture: decoding it would fail the whole read.
      if (packet->stream_index == stream && !(packet->flags & AV_PKT_FLAG_CORRUPT)) {
        r = avcodec_send_packet(codec, packet);
        // Damaged packets are skipped; the decoder resumes at the next good one.
        if (r < 0 && r != AVERROR(EAGAIN) && r != AVERROR_INVALIDDATA) {
          av_packet_unref(packet);
          return base::fail(fmt::format("decode: {}", av_error(r)));
        }
      }
      av_packet_unref(packet);
    }
  }

  base::Status to_bgra(const AVFrame* f, uint8_t* out) {
    if (uint32_t(f->width) != width || uint32_t(f->height) != height)
      return base::failf("picture size changed from {}x{} to {}x{}", width, height, f->width, f->height);
    // The cached context is kept while the parameters stay the same and is replaced otherwise, so
    // the result always has to be stored back in sws.
    sws = sws_getCachedContext(sws, f->width, f->height, AVPixelFormat(f->format), int(width), int(height),
                               AV_PIX_FMT_BGRA, SWS_BILINEAR, nullptr, nullptr, nullptr);
    if (!sws) return base::fail("decode to RGB32");
    // An untagged video is judged by its height: 720 rows or more count as BT.709, fewer as
    // BT.601.
    int space = f->colorspace == AVCOL_SPC_UNSPECIFIED ? (height >= 720 ? SWS_CS_ITU709 : SWS_CS_ITU601)
                                                       : int(f->colorspace);
    const int* coefficients = sws_getCoefficients(space);
    // The source is limited range unless tagged as JPEG, and the output is full range. The last
    // three arguments are neutral brightness, contrast and saturation, where 1 << 16 stands for
    // 1.0.
    sws_setColorspaceDetails(sws, coefficients, f->color_range == AVCOL_RANGE_JPEG ? 1 : 0, coefficients, 1,
                             0, 1 << 16, 1 << 16);
    uint8_t* dst[4] = {out, nullptr, nullptr, nullptr};
    int dst_stride[4] = {int(width * 4), 0, 0, 0};
    sws_scale(sws, f->data, f->linesize, 0, f->height, dst, dst_stride);
    return {};
  }

  base::Result<DecodedFrame> hand_out(const AVFrame* f, Convert when) {
    DecodedFrame d;
    d.time = time_of(f);
    // A repeat carries only its time and the flag, no bytes, texture or unconverted picture, so
    // the caller keeps using the one before. For pictures A, A, B the second is a repeat and the
    // third is not. The clone adds a reference and copies no pixels.
    if (mark_repeats) {
      if (previous && same_picture(previous.get(), f)) {
        d.repeat = true;
        return d;
      }
      previous.reset(av_frame_clone(f));
    }
    if (when == Convert::Later) {
      AVFrame* clone = av_frame_clone(f);
      if (!clone) return base::fail("out of memory for a decoded picture");
      d.unconverted = std::shared_ptr<AVFrame>(clone, [](AVFrame* p) { av_frame_free(&p); });
      return d;
    }
    TRY_STATUS(fill(d, f));
    return d;
  }

  base::Status fill(DecodedFrame& d, const AVFrame* f) {
    if (!gpu) {
      if (ring) {
        // Blocks while the caller holds all of the ring's buffers, so they have to be given back
        // from elsewhere or before the next call.
        auto buffer = ring->take();
        if (!buffer) return base::fail("the picture buffers were closed");
        d.bytes = std::move(*buffer);
      } else if (!spares.empty()) {
        d.bytes = std::move(spares.back());
        spares.pop_back();
      }
      d.bytes.resize(size_t(width) * 4 * height);
      TRY_STATUS(to_bgra(f, d.bytes.data()));
      return {};
    }
    staging.resize(size_t(width) * 4 * height);
    TRY_STATUS(to_bgra(f, staging.data()));
    std::shared_ptr<Texture> texture;
    // A use count of 1 means that only the pool holds the texture, so overwriting it changes no
    // picture still in use. When all are taken a new one is made, and beyond kTexturePool it is
    // not kept but freed with its last user.
    for (auto& t : textures)
      if (t.use_count() == 1) {
        texture = t;
        break;
      }
    if (!texture) {
      texture = std::make_shared<Texture>(TRY(create_texture(TextureFormat::Bgra8, width, height)));
      if (textures.size() < kTexturePool) textures.push_back(texture);
    }
    TRY_STATUS(upload_texture(*texture, staging));
    d.texture = texture;
    return {};
  }
};

Decoder::Decoder() = default;
Decoder::~Decoder() = default;
Decoder::Decoder(Decoder&&) noexcept = default;
Decoder& Decoder::operator=(Decoder&&) noexcept = default;

base::Result<Decoder> Decoder::open(const std::filesystem::path& path, DecodeTo to, Repeats repeats,
                                    unsigned threads) {
  const std::string name = path.string();
  const std::string context = fmt::format("open {}", name);
  auto s = std::make_unique<State>();
  s->mark_repeats = repeats == Repeats::Mark;
  // FFmpeg would wait on a FIFO or read a device forever.
  TRY_STATUS_CTX(base::check_regular_file(path), context);
  int r = open_format(name, &s->format, s->input);
  if (r < 0) return base::fail(base::Error(av_error(r)).context(context));
  r = avformat_find_stream_info(s->format, nullptr);
  if (r < 0) return base::fail(base::Error(av_error(r)).context(context));
  if (s->format->nb_streams == 0) {
    // A segment closed before its first picture keeps no track at all: it is
    // an empty video, not a broken one.
    s->gpu = to == DecodeTo::Gpu;
    // stream stays -1 and codec and packet stay null, which is why next_frame, seek and frame_rate
    // test stream first.
    Decoder d;
    d.state_ = std::move(s);
    return d;
  }
  const AVCodec* codec = nullptr;
  s->stream = av_find_best_stream(s->format, AVMEDIA_TYPE_VIDEO, -1, -1, &codec, 0);
  if (s->stream < 0 || !codec) return base::fail(base::Error("no video stream").context(context));
  AVStream* st = s->format->streams[s->stream];
  s->codec = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(s->codec, st->codecpar);
  // FFmpeg reads a count of 0 as leave to choose the number of threads itself, so 0 is raised to
  // 1.
  s->codec->thread_count = int(std::max(threads, 1u));
  s->codec->thread_type = FF_THREAD_FRAME | FF_THREAD_SLICE;
  r = avcodec_open2(s->codec, codec, nullptr);
  if (r < 0) return base::fail(base::Error(av_error(r)).context("decode to RGB32"));
  if (s->codec->width <= 0 || s->codec->height <= 0)
    return base::fail(base::Error("the video has no picture size").context("decode to RGB32"));
  s->width = uint32_t(s->codec->width);
  s->height = uint32_t(s->codec->height);
  s->gpu = to == DecodeTo::Gpu;
  if (s->gpu) TRY_STATUS_CTX(make_gpu_current(), "decode to GPU textures");
  s->packet = av_packet_alloc();
  Decoder d;
  d.state_ = std::move(s);
  return d;
}

base::Result<std::optional<DecodedFrame>> Decoder::next_frame(Convert when) {
  State& s = *state_;
  if (s.stream < 0) return std::optional<DecodedFrame>();
  FramePtr f;
  // Pictures left by seek come before newly decoded ones, which keeps them in time order.
  if (!s.held.empty()) {
    f = std::move(s.held.front());
    s.held.pop_front();
  } else {
    f = TRY(s.decode());
  }
  if (!f) return std::optional<DecodedFrame>();
  return std::optional<DecodedFrame>(TRY(s.hand_out(f.get(), when)));
}

base::Status Decoder::convert(DecodedFrame& frame) {
  if (!frame.unconverted) return {};
  // Moving the picture out makes a second call do nothing and releases it on return, also when
  // fill fails. fill uses the decoder's scaler and staging buffer without a lock, so one
  // conversion may run at a time.
  auto picture = std::move(frame.unconverted);
  return state_->fill(frame, picture.get());
}

// Afterwards next_frame starts with the last picture at or before time. With pictures at 0, 40 and
// 80 ms, a seek to 50 ms holds those at 40 and 80. Before the first picture only that one is held,
// and past the end only the last.
base::Status Decoder::seek(int64_t time) {
  State& s = *state_;
  if (s.stream < 0) return {};
  AVStream* st = s.format->streams[s.stream];
  const int64_t target = av_rescale_q(std::max<int64_t>(time, 0), kTicks, st->time_base);
  int r = av_seek_frame(s.format, s.stream, target, AVSEEK_FLAG_BACKWARD);
  if (r < 0) return base::fail(fmt::format("seek: {}", av_error(r)));
  // Flushing also ends the drained state, so decoding works again after the end was reached.
  // Clearing s.previous keeps the first picture after a seek from being marked as a repeat of one
  // from elsewhere.
  avcodec_flush_buffers(s.codec);
  s.previous.reset();
  s.input_done = false;
  s.held.clear();
  // Decode forward, keeping only the latest picture at or before the time.
  FramePtr previous;
  for (;;) {
    FramePtr f = TRY(s.decode());
    if (!f) break;
    if (s.time_of(f.get()) <= time) {
      previous = std::move(f);
      continue;
    }
    if (previous) s.held.push_back(std::move(previous));
    s.held.push_back(std::move(f));
    return {};
  }
  if (previous) s.held.push_back(std::move(previous));
  return {};
}

void Decoder::reuse(std::vector<uint8_t> buffer) {
  State& s = *state_;
  if (s.ring) {
    s.ring->give_back(std::move(buffer));
    return;
  }
  // The capacity check ensures that the resize in fill does not allocate, and the limit of four
  // bounds the memory kept.
  if (s.gpu || s.spares.size() >= 4 || buffer.capacity() < size_t(s.width) * 4 * s.height) return;
  s.spares.push_back(std::move(buffer));
}

void Decoder::use_ring(std::shared_ptr<FrameRing> ring) {
  State& s = *state_;
  // A ring for another picture size is refused silently, and the decoder goes on with its spare
  // buffers. A null ring also returns to those.
  if (ring && ring->frame_bytes() != size_t(s.width) * 4 * s.height) ring.reset();
  s.ring = std::move(ring);
}

uint32_t Decoder::width() const { return state_->width; }
uint32_t Decoder::height() const { return state_->height; }
bool Decoder::gpu() const { return state_->gpu; }
double Decoder::frame_rate() const {
  if (state_->stream < 0) return 0.0;
  AVRational r = state_->format->streams[state_->stream]->avg_frame_rate;
  // A zero denominator means that the rate is unknown, reported as 0.0.
  return r.den ? av_q2d(r) : 0.0;
}

base::Result<std::optional<int64_t>> audio_stream_end(const std::filesystem::path& path) {
  const std::string name = path.string();
  const std::string context = fmt::format("open {}", name);
  AVFormatContext* format = nullptr;
  TRY_STATUS_CTX(base::check_regular_file(path), context);
  std::unique_ptr<LimitedInput> input;
  int r = open_format(name, &format, input);
  if (r < 0) return base::fail(base::Error(av_error(r)).context(context));
  // Declared after input so that it is destroyed first: the format may read through input until it
  // is closed.
  std::unique_ptr<AVFormatContext, void (*)(AVFormatContext*)> owner(
      format, [](AVFormatContext* f) { avformat_close_input(&f); });
  r = avformat_find_stream_info(format, nullptr);
  if (r < 0) return base::fail(base::Error(av_error(r)).context(context));
  int stream = -1;
  for (unsigned i = 0; i < format->nb_streams; ++i)
    if (format->streams[i]->codecpar->codec_type == AVMEDIA_TYPE_AUDIO) {
      stream = int(i);
      break;
    }
  if (stream < 0) return std::optional<int64_t>();
  const AVRational base = format->streams[stream]->time_base;
  AVPacket* packet = av_packet_alloc();
  int64_t end = 0;
  // A read error ends the stream where the readable data stops, as decoding does.
  while (av_read_frame(format, packet) >= 0) {
    // Takes the latest end over all packets and decodes none. A packet at 47104 lasting 1024 in a
    // 1/48000 time base ends at 48128, which is 10,026,667 ticks. Packets without a pts are passed
    // over, and with no timed packet the end stays 0.
    if (packet->stream_index == stream && packet->pts != AV_NOPTS_VALUE)
      end = std::max(end, av_rescale_q(packet->pts + packet->duration, base, kTicks));
    av_packet_unref(packet);
  }
  av_packet_free(&packet);
  return std::optional<int64_t>(end);
}

// Sets FFmpeg's callback for the whole process. Its levels grow with detail, so the first test
// drops debug and trace output; the rest is logged at debug level whatever its severity.
void route_media_library_log() {
  av_log_set_callback([](void* object, int level, const char* format, va_list args) {
    if (level > AV_LOG_VERBOSE) return;
    static auto log = base::logger("tavlio::platform::media");
    if (!log->should_log(spdlog::level::debug)) return;
    // Messages may arrive in pieces; the library keeps the prefix state per caller.
    thread_local int print_prefix = 1;
    char line[1024];
    av_log_format_line2(object, level, format, args, line, sizeof line, &print_prefix);
    std::string_view text(line);
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r'))
      text.remove_suffix(1);
    // The text is passed as an argument, so braces in it are not read as a format.
    if (!text.empty()) log->debug("{}", text);
  });
}

} // namespace tavlio::platform
