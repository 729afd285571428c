// One MP4 file with an H.264 (High profile, 4:2:0, BT.709 16-235) video
// stream and, on request, an AAC-LC 48 kHz stereo 192 kbit/s sound stream,
// written with libavformat, libx264 and FFmpeg's AAC encoder.
//
// Times and durations are 100 ns units from the start of the file, given in
// increasing order. The video stream's time base is one frame (1 / fps):
// each frame's time is rounded to the nearest frame slot, and a frame that
// would land on the slot of the previous one goes to the next slot, so a
// constant-rate writer gives exactly constant frame durations.
#pragma once

#include "error.h"
#include "fileio.h"
#include "platform/media/convert.h"
#include "platform/media/gpu.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <span>

namespace tavlio::platform {

// What the writer is fed: NV12 made by an Nv12Converter on the GPU
// (write_texture), or BGRA bytes it converts itself on the processor
// (write_bgra). Both kinds of write work on either writer; the input only
// chooses whether the writer keeps a processor converter of its own.
enum class VideoInput { Nv12, Bgra };

enum class WithAudio { No, Yes };

// Recordings take a key frame every second, so the editor seeks quickly;
// finished videos leave the interval to x264 (250 frames), which spends
// the bits and the time on the picture instead.
enum class KeyFrames { EverySecond, Sparse };

// A plain MP4 keeps its index at the end, written when the file is
// finished; a fragmented one is readable up to its last whole fragment
// at any moment.
enum class FileLayout { Plain, Fragmented };

namespace encoding {
struct Encoder;
}
class VideoWriter;

// One H.264 encoder (with its threads and buffers) for a series of files
// written one after another, as the segments of a recording: each file opened
// on it starts with a key frame and plays on its own. A copy is a handle to
// the same encoder; it lives while a handle or a file of it does.
class VideoEncoder {
public:
  VideoEncoder();
  ~VideoEncoder();
  VideoEncoder(const VideoEncoder&);
  VideoEncoder& operator=(const VideoEncoder&);

private:
  friend base::Result<VideoEncoder> open_video_encoder(uint32_t, uint32_t, uint32_t, uint32_t, VideoInput);
  friend class VideoWriter;
  friend base::Result<VideoWriter> open_video_writer(base::OutputFile, const VideoEncoder&);
  struct State;
  std::shared_ptr<State> state_;
};

// Bit rate of a recording in bits per second: width x height x fps / 8,
// held between 4,000,000 and 80,000,000.
uint32_t recording_bitrate(uint32_t width, uint32_t height, uint32_t fps);

// libx264's thread count on `cores` usable cores: slice threads (a
// recording's low-delay encoder) or frame threads (a finished video).
unsigned x264_threads(unsigned cores, bool slices);

class VideoWriter {
public:
  VideoWriter();
  ~VideoWriter(); // an unfinished file is closed without its index (unreadable)
  VideoWriter(VideoWriter&&) noexcept;
  VideoWriter& operator=(VideoWriter&&) noexcept;

  // A BGRA texture of the writer's size, converted by `converter` straight
  // into the next frame.
  base::Status write_texture(Nv12Converter& converter, const Texture& bgra, int64_t time, int64_t duration);
  // Packed top-down BGRA bytes (exactly width x 4 x height).
  base::Status write_bgra(std::span<const uint8_t> bgra, int64_t time, int64_t duration);
  // Fills the next frame's planes with `fill` and writes it.
  base::Status write_planes(const std::function<base::Status(const Nv12Planes&)>& fill, int64_t time,
                            int64_t duration);
  // The latest picture again with a new time: a repeated frame. Before any
  // picture it writes nothing and succeeds.
  base::Status write_buffer(int64_t time, int64_t duration);
  // The next frame written (a new picture or a repeat) is a key frame.
  void request_key_frame();
  // Waits until the encoder has taken every frame written so far but the
  // one it may keep waiting, so that the next one written is the next it
  // takes.
  void wait_for_room();
  // Takes the latest picture of `previous` (a writer of the same size) as
  // its own, so that its first repeats show it: the next segment of a
  // recording goes on from the picture the previous one ended with. Nothing
  // is written; without a picture in `previous` nothing changes.
  base::Status continue_from(const VideoWriter& previous);
  // Interleaved 16-bit stereo 48 kHz frames starting at `time` (100 ns). A
  // writer without sound drops them. Gaps are filled with silence; overlaps
  // are appended after what was written.
  base::Status write_audio(std::span<const int16_t> interleaved, int64_t time);
  // Drains the encoders and writes the index; the writer is closed afterwards
  // whatever the result. On a shared encoder, a file that is not the last
  // one open waits until the encoder has given out all of its packets
  // (the first packet of the next file); the last one flushes the encoder.
  base::Status finalize();

  bool has_audio() const;
  uint32_t width() const;
  uint32_t height() const;
  uint32_t fps() const;
  // Frames sent so far (new and repeated).
  uint64_t frames_written() const;

private:
  friend base::Result<VideoWriter> open_video_writer(base::OutputFile, uint32_t, uint32_t, uint32_t, uint32_t,
                                                     VideoInput, WithAudio, KeyFrames);
  friend base::Result<VideoWriter> open_video_writer(base::OutputFile, const VideoEncoder&);
  static base::Result<VideoWriter> open_on(base::OutputFile out, std::shared_ptr<encoding::Encoder> encoder,
                                           FileLayout layout);
  struct State;
  std::unique_ptr<State> state_;
};

// Opens `out` for width x height (even, non-zero) at fps frames per second
// and `bitrate` bits per second. A path is written through a temporary file
// and renamed over when finalized.
base::Result<VideoWriter> open_video_writer(base::OutputFile out, uint32_t width, uint32_t height,
                                            uint32_t fps, uint32_t bitrate, VideoInput input, WithAudio audio,
                                            KeyFrames keys = KeyFrames::EverySecond);

// An encoder for width x height (even, non-zero) at fps and `bitrate`.
base::Result<VideoEncoder> open_video_encoder(uint32_t width, uint32_t height, uint32_t fps, uint32_t bitrate,
                                              VideoInput input);
// Opens `out` as the next file of `encoder`, without
// sound. Files take their frames in turn: once a file has had a frame, the
// files before it take no more, and its frames follow theirs in the encoder.
// These are the segments of a recording: fragmented MP4, with a fragment at
// every key frame, so that a crash leaves all but the last one readable.
base::Result<VideoWriter> open_video_writer(base::OutputFile out, const VideoEncoder& encoder);

} // namespace tavlio::platform
