// Random access by time to the pictures of one video made of segments, each
// starting at a known recording time: the editor's player, thumbnails, jobs,
// the export and the command-line verbs ask for the picture shown at t in any
// order. One decoder stays open; it seeks only for jumps backwards of more
// than 1 ms or forwards of more than 2 s, and reads on otherwise.
#pragma once

#include "error.h"
#include "model/recording.h"
#include "platform/media/decode.h"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace tavlio {

struct VideoSegment {
  std::filesystem::path file;
  int64_t start_us = 0; // recording time of the file's time 0
};

// The answer of FrameSource::frame_at: `frame` points at the source's
// current picture (null when the source has none at all, as for a file
// without frames); `serial` grows whenever the current picture changes.
struct FrameAt {
  uint64_t serial = 0;
  platform::DecodedFrame* frame = nullptr;
};

class FrameSource {
public:
  // Opens the first segment. An empty list fails. Every segment is decoded on
  // `threads` threads.
  static base::Result<FrameSource> open(std::vector<VideoSegment> segments,
                                        platform::DecodeTo to = platform::DecodeTo::Memory,
                                        unsigned threads = platform::kDecodeThreads);

  // The picture shown at t (microseconds of recording time): the last
  // picture of the segment holding t whose time is at most 1 ms after t; before
  // the segment's first picture that first picture, after its last the last.
  // Memory users may move the bytes out of the answer's frame.
  base::Result<FrameAt> frame_at(int64_t t_us);
  // A picture buffer moved out earlier and done with (Decoder::reuse).
  void reuse(std::vector<uint8_t> buffer);
  // Memory path: pictures come in buffers of `ring`, for the segments opened
  // later too; a picture the source drops goes back to it.
  void use_ring(std::shared_ptr<platform::FrameRing> ring);

  std::vector<VideoSegment> segments;
  std::optional<platform::DecodedFrame> current;
  std::optional<platform::DecodedFrame> next; // read ahead, when read already
  size_t segment = 0;                         // the segment the open decoder reads
  bool ended = false;                         // the open decoder has given its last picture
  std::optional<platform::Decoder> decoder;
  platform::DecodeTo to = platform::DecodeTo::Memory;
  unsigned threads = platform::kDecodeThreads;
  uint64_t serial = 0;
  uint32_t width = 0, height = 0; // of the first segment
  uint64_t seeks = 0;             // how many seeks were made (for tests and benchmarks)
  std::shared_ptr<platform::FrameRing> ring;

private:
  // Hands the current picture's buffer back before the picture goes.
  void drop_current();
};

struct VideoSources {
  FrameSource screen;
  std::optional<FrameSource> camera; // always pictures in memory
};

// The screen source over the metadata's segments (the single "screen.mp4" at 0
// when it lists none) and, when the recording has one, the camera source.
// Fails when the first screen segment cannot be opened or its pictures are not
// the size meta.json gives (a later segment of another size fails the frame
// that needs it). A camera video that cannot be opened, or whose pictures
// are beyond the largest camera size, is left out with a warning. The screen
// is decoded on `screen_threads` threads.
base::Result<VideoSources> open_video_sources(const Recording& recording,
                                              platform::DecodeTo to = platform::DecodeTo::Memory,
                                              unsigned screen_threads = platform::kDecodeThreads);

// The warning for a camera video that fails: the recording goes on without
// its bubble.
void camera_left_out(const std::string& file, const base::Error& error);

struct RgbaImage {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> pixels; // straight RGBA, width x 4 per row
};

// BGRA bytes to an opaque RGBA image; fewer bytes than the size needs give a
// 1 x 1 image of one all-zero pixel.
RgbaImage bgra_to_rgba(std::span<const uint8_t> bytes, uint32_t width, uint32_t height);

} // namespace tavlio
