/*
 * Picks the GPU or the processor path once, in Sink::create, and afterwards routes each BGRA frame
 * by whether a converter is present.
 */
#include "platform/media/sink.h"

#include "log.h"

namespace tavlio::platform {

base::Result<Sink> Sink::create(base::OutputFile out, uint32_t width, uint32_t height, uint32_t fps,
                                uint32_t bitrate, WithAudio audio, Encoding encoding, KeyFrames keys) {
  static auto log = base::logger("tavlio::platform::sink");
  Sink sink;
  sink.width = width;
  sink.height = height;
  const bool gpu = encoding == Encoding::Gpu || (encoding == Encoding::Auto && !processor_only());
  if (gpu) {
    // The converter is tried before out is moved: if it fails, the file is still in hand for the
    // processor path below. Once open_video_writer has been given out there is nothing left to
    // fall back with, so its error is returned.
    auto converter = Nv12Converter::create(width, height, fps, ConvertOn::Gpu);
    if (converter) {
      auto writer =
          open_video_writer(std::move(out), width, height, fps, bitrate, VideoInput::Nv12, audio, keys);
      if (!writer) return base::fail(std::move(writer.error()));
      sink.converter = std::move(*converter);
      sink.video = std::move(*writer);
      return sink;
    }
    log->warn("GPU encoding unavailable, using CPU: {}", converter.error().line());
  }
  sink.video =
      TRY(open_video_writer(std::move(out), width, height, fps, bitrate, VideoInput::Bgra, audio, keys));
  return sink;
}

base::Status Sink::write_frame(std::span<const uint8_t> bgra, int64_t time, int64_t duration) {
  // Widened before multiplying, as a 32-bit product could wrap; 1920x1080 needs 8,294,400 bytes.
  // Only a shorter buffer is refused.
  const size_t bytes = size_t(width) * 4 * height;
  if (bgra.size() < bytes)
    return base::failf("frame of {} bytes, {} needed for {}x{}", bgra.size(), bytes, width, height);
  if (converter)
    return video.write_planes([&](const Nv12Planes& p) { return converter->convert(bgra, p); }, time,
                              duration);
  return video.write_bgra(bgra, time, duration);
}

base::Status Sink::finish() {
  auto result = video.finalize();
  converter.reset();
  return result;
}

} // namespace tavlio::platform
