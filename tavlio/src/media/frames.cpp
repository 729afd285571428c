#include "media/frames.h"

#include "log.h"
#include "model/segments.h"

#include <algorithm>
#include <limits>

namespace tavlio {
namespace {
namespace fs = std::filesystem;
constexpr int64_t kBehind = 10'000;    // 1 ms in 100 ns units
constexpr int64_t kAhead = 20'000'000; // 2 s

// Time in a segment in 100 ns units, held within int64 whatever the times.
int64_t local_time(int64_t t_us, int64_t start_us) {
  const __int128 local = (__int128(t_us) - start_us) * 10;
  return int64_t(std::clamp<__int128>(local, std::numeric_limits<int64_t>::min() / 2,
                                      std::numeric_limits<int64_t>::max() / 2));
}

base::Status check_picture_size(const fs::path& file, uint32_t width, uint32_t height, uint32_t want_width,
                                uint32_t want_height, std::string_view whose) {
  if (width == want_width && height == want_height) return {};
  return base::failf("{}: the pictures are {}x{}, but {} {}x{}", file.filename().string(), width, height, whose,
                     want_width, want_height);
}
} // namespace

base::Result<FrameSource> FrameSource::open(std::vector<VideoSegment> segments, platform::DecodeTo to,
                                            unsigned threads) {
  if (segments.empty()) return base::fail("a video without segments");
  FrameSource s;
  s.decoder = TRY(platform::Decoder::open(segments[0].file, to, platform::Repeats::Mark, threads));
  s.threads = threads;
  s.width = s.decoder->width();
  s.height = s.decoder->height();
  s.segments = std::move(segments);
  s.to = to;
  return s;
}

base::Result<FrameAt> FrameSource::frame_at(int64_t t_us) {
  size_t index = 0;
  for (size_t i = 0; i < segments.size(); ++i)
    if (segments[i].start_us <= t_us) index = i;
  const int64_t local = local_time(t_us, segments[index].start_us);

  bool seek = current ? (local < current->time - kBehind || local - current->time > kAhead) : local > kAhead;
  // Past the last picture of a segment read to its end there is nothing to
  // seek to: a seek would decode the end again for the same picture.
  if (seek && ended && index == segment && current && local >= current->time) seek = false;

  if (!decoder || index != segment) {
    platform::Decoder opened =
        TRY(platform::Decoder::open(segments[index].file, to, platform::Repeats::Mark, threads));
    // Every picture goes into buffers and textures of the first segment's size.
    TRY_STATUS(check_picture_size(segments[index].file, opened.width(), opened.height(), width, height,
                                  "those of the first segment are"));
    if (ring) opened.use_ring(ring);
    drop_current();
    decoder = std::move(opened);
    segment = index;
    current.reset();
    next.reset();
    ended = false;
  }
  if (seek) {
    // The decoder lands on the last picture within 1 ms after `local`.
    TRY_STATUS(decoder->seek(std::max<int64_t>(local, 0) + kBehind));
    ++seeks;
    drop_current();
    current.reset();
    next.reset();
    ended = false;
  }
  // Pictures are converted only once they are the one shown: at a lower
  // output rate or a faster speed most decoded pictures are passed over.
  constexpr auto later = platform::Convert::Later;
  if (!next) next = TRY(decoder->next_frame(later));
  bool changed = false;
  while (next && (!current || next->time <= local + kBehind)) {
    // A repeated picture keeps the current one (and its serial).
    if (next->repeat && current) {
      current->time = next->time;
    } else {
      drop_current();
      current = std::move(next);
      changed = true;
    }
    next = TRY(decoder->next_frame(later));
  }
  if (!next) ended = true;
  if (current && current->unconverted) TRY_STATUS(decoder->convert(*current));
  if (changed) ++serial;
  return FrameAt{serial, current ? &*current : nullptr};
}

void FrameSource::reuse(std::vector<uint8_t> buffer) {
  if (ring)
    ring->give_back(std::move(buffer));
  else if (decoder)
    decoder->reuse(std::move(buffer));
}

void FrameSource::use_ring(std::shared_ptr<platform::FrameRing> r) {
  ring = std::move(r);
  if (decoder) decoder->use_ring(ring);
}

void FrameSource::drop_current() {
  if (current && !current->bytes.empty()) reuse(std::move(current->bytes));
}

base::Result<VideoSources> open_video_sources(const Recording& recording, platform::DecodeTo to,
                                              unsigned screen_threads) {
  std::vector<VideoSegment> segments;
  for (const Segment& s : recording.meta.segments)
    segments.push_back({recording.dir / s.file, s.start_us});
  if (segments.empty()) segments.push_back({recording.dir / "screen.mp4", 0});
  const fs::path first = segments[0].file;
  FrameSource screen = TRY(FrameSource::open(std::move(segments), to, screen_threads));
  // A size of 0 is refused by whoever draws (check_source_size).
  if (recording.meta.width != 0 && recording.meta.height != 0)
    TRY_STATUS(check_picture_size(first, screen.width, screen.height, recording.meta.width,
                                  recording.meta.height, "meta.json gives"));
  // The camera bubble is not worth the recording: without a camera video
  // that reads, the recording goes on without it.
  std::optional<FrameSource> camera;
  if (const auto& webcam = recording.meta.webcam) {
    auto opened = FrameSource::open({{recording.dir / webcam->file, 0}}, platform::DecodeTo::Memory);
    if (opened && (opened->width > kMaxCameraSide || opened->height > kMaxCameraSide))
      opened = base::failf("its pictures of {}x{} are beyond {} a side", opened->width, opened->height,
                           kMaxCameraSide);
    if (opened)
      camera = std::move(*opened);
    else
      camera_left_out(webcam->file, opened.error());
  }
  return VideoSources{std::move(screen), std::move(camera)};
}

void camera_left_out(const std::string& file, const base::Error& error) {
  base::logger("tavlio::frames")->warn("camera video left out: {}: {}", file, error.line());
}

RgbaImage bgra_to_rgba(std::span<const uint8_t> bytes, uint32_t width, uint32_t height) {
  const size_t groups = bytes.size() / 4;
  const unsigned __int128 needed = (unsigned __int128)width * height;
  if (groups < needed) return RgbaImage{1, 1, {0, 0, 0, 0}};
  RgbaImage image{width, height, {}};
  image.pixels.resize(groups * 4);
  for (size_t i = 0; i < groups; ++i) {
    image.pixels[4 * i] = bytes[4 * i + 2];
    image.pixels[4 * i + 1] = bytes[4 * i + 1];
    image.pixels[4 * i + 2] = bytes[4 * i];
    image.pixels[4 * i + 3] = 255;
  }
  return image;
}

} // namespace tavlio
