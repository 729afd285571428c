// Reads one MP4 file's video in order with libavformat/libavcodec and hands
// out pictures as packed top-down BGRA bytes, or as BGRA textures on the
// shared GPU device. Decoding itself runs on the processor (no hardware
// decoder exists here); TAVLIO_CPU only keeps pictures out of textures.
#pragma once

#include "error.h"
#include "platform/media/gpu.h"

#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

struct AVFrame;

namespace tavlio::platform {

// A fixed set of picture buffers of one size, handed from the decoder to the
// compositor and from the compositor to the encoder and back again, so that
// a long run allocates no picture buffer after its first few frames (a fresh
// 8 MB buffer costs its zeroing and its page faults every time). Shared by
// the threads it passes between.
class FrameRing {
public:
  // At most `count` buffers of `frame_bytes`, each made when first needed.
  FrameRing(size_t frame_bytes, size_t count);
  FrameRing(const FrameRing&) = delete;
  FrameRing& operator=(const FrameRing&) = delete;

  // A buffer of frame_bytes holding whatever it held last: a free one, a new
  // one while fewer than `count` exist, else the next one given back. None
  // once the ring is closed.
  std::optional<std::vector<uint8_t>> take();
  // A buffer of the ring, done with. An empty one (its bytes moved on) or
  // one of another size is not the ring's and is dropped.
  void give_back(std::vector<uint8_t> buffer);
  // Wakes every waiting take and refuses the ones after: the other side
  // has stopped and will give nothing back.
  void close();

  size_t frame_bytes() const { return frame_bytes_; }
  // Buffers made so far: never more than `count`.
  uint64_t allocations() const;

private:
  mutable std::mutex lock_;
  std::condition_variable returned_;
  std::vector<std::vector<uint8_t>> free_;
  const size_t frame_bytes_;
  const size_t count_;
  size_t out_ = 0; // made and not given back
  uint64_t allocations_ = 0;
  bool closed_ = false;
};

// One buffer of a ring that goes back to it when dropped.
class RingBuffer {
public:
  RingBuffer() = default;
  RingBuffer(std::shared_ptr<FrameRing> ring, std::vector<uint8_t> bytes)
      : ring_(std::move(ring)), bytes_(std::move(bytes)) {}
  RingBuffer(RingBuffer&&) noexcept = default;
  RingBuffer& operator=(RingBuffer&& other) noexcept {
    if (this != &other) {
      release();
      ring_ = std::move(other.ring_);
      bytes_ = std::move(other.bytes_);
    }
    return *this;
  }
  ~RingBuffer() { release(); }

  std::vector<uint8_t>& bytes() { return bytes_; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  bool empty() const { return bytes_.empty(); }

private:
  void release() {
    if (ring_ && !bytes_.empty()) ring_->give_back(std::move(bytes_));
    bytes_.clear();
  }
  std::shared_ptr<FrameRing> ring_;
  std::vector<uint8_t> bytes_;
};

struct DecodedFrame {
  std::vector<uint8_t> bytes; // top-down BGRA, width x 4 x height; empty on the GPU path
  int64_t time = 0;           // 100 ns from the start of the file
  // GPU path: the picture as a BGRA texture (row 0 the top row). The decoder
  // reuses a texture only once no frame holds it any more.
  std::shared_ptr<const Texture> texture;
  // With Repeats::Mark: the decoded picture is exactly the one handed out
  // before it, and neither bytes nor texture are given.
  bool repeat = false;
  // next_frame(Convert::Later): the decoded picture, not yet turned into
  // bytes or a texture (Decoder::convert does that).
  std::shared_ptr<AVFrame> unconverted;
};

enum class DecodeTo { Memory, Gpu };
// Whether a picture identical to the previous one (a screen that did not
// change) is converted again or only marked as a repeat.
enum class Repeats { Convert, Mark };
// Whether next_frame converts the picture at once, or leaves it to
// Decoder::convert (a reader that skips pictures, as a slower output rate
// does, then pays for the ones it shows only).
enum class Convert { Now, Later };

// Two threads keep well ahead of the compositor and of playback at 1080p60;
// each further one holds reference pictures of its own (about 10 MB at
// 1080p), 70 MB more on eight cores for no gain in speed there.
inline constexpr unsigned kDecodeThreads = 2;

class Decoder {
public:
  // A file without any track (closed before its first picture) opens as an
  // empty video of size 0 x 0.
  // Fails with "open {path}" and the cause for a missing, truncated or
  // unreadable file, and "decode to RGB32" when its video cannot be decoded.
  // `threads`: the decoding threads, kDecodeThreads unless a caller that
  // reads through a whole video wants more.
  static base::Result<Decoder> open(const std::filesystem::path& path, DecodeTo to = DecodeTo::Memory,
                                    Repeats repeats = Repeats::Convert, unsigned threads = kDecodeThreads);
  Decoder();
  ~Decoder();
  Decoder(Decoder&&) noexcept;
  Decoder& operator=(Decoder&&) noexcept;

  // The next picture in presentation order; none at the end of the stream.
  base::Result<std::optional<DecodedFrame>> next_frame(Convert when = Convert::Now);
  // Gives a frame from next_frame(Convert::Later) its bytes or texture;
  // nothing to do for one that has them.
  base::Status convert(DecodedFrame& frame);
  // Moves so that next_frame gives first the last picture whose time is at
  // most `time` (the first picture when all are later), then the ones after
  // it: a backward seek to the key frame before, then decoding forward.
  base::Status seek(int64_t time);
  // A picture buffer the caller is done with, filled again by a later
  // next_frame instead of a new one (a fresh 8 MB buffer costs its zeroing
  // and page faults on every frame).
  void reuse(std::vector<uint8_t> buffer);
  // Memory path: pictures are converted into buffers of `ring` (waiting for
  // one to come back when all are out) and go back to it through reuse.
  // A ring of another picture size is not used.
  void use_ring(std::shared_ptr<FrameRing> ring);

  uint32_t width() const;
  uint32_t height() const;
  bool gpu() const;
  // Frames per second the file declares (0 when unknown).
  double frame_rate() const;

private:
  struct State;
  std::unique_ptr<State> state_;
};

// Where the first audio stream of a media file ends: the largest packet time
// plus its duration, in 100 ns. None when the file has no audio stream; an
// error ("open {path}" and the cause) when it cannot be opened.
base::Result<std::optional<int64_t>> audio_stream_end(const std::filesystem::path& path);

// Sends the media libraries' own messages to the logger
// "tavlio::platform::media" at debug level instead of standard error: their
// failures already come back as error values. Called once by main.
void route_media_library_log();

} // namespace tavlio::platform
