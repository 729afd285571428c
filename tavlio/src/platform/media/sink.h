// An MP4 writer for callers holding BGRA bytes (camera, synthetic recording,
// export): the bytes are converted to NV12 on the GPU when a converter can be
// made there, else on the processor. The sink never fails merely because the
// GPU path is unavailable.
#pragma once

#include "error.h"
#include "platform/media/convert.h"
#include "platform/media/encode.h"

#include <filesystem>
#include <optional>
#include <span>

namespace tavlio::platform {

enum class Encoding {
  Auto,      // the GPU unless TAVLIO_CPU is set
  Gpu,       // the GPU, falling back to the processor with a warning
  Processor, // the processor
};

class Sink {
public:
  static base::Result<Sink> create(base::OutputFile out, uint32_t width, uint32_t height, uint32_t fps,
                                   uint32_t bitrate, WithAudio audio, Encoding encoding = Encoding::Auto,
                                   KeyFrames keys = KeyFrames::EverySecond);
  Sink() = default;

  // Packed top-down BGRA bytes, exactly width x 4 x height.
  base::Status write_frame(std::span<const uint8_t> bgra, int64_t time, int64_t duration);
  // Completes the file; everything is released whether or not that succeeds.
  base::Status finish();

  bool has_gpu_converter() const { return converter.has_value(); }

  // Reached into by the export: textures go through `converter` and `video`,
  // sound through `video.write_audio`.
  std::optional<Nv12Converter> converter; // present on the GPU path
  VideoWriter video;
  uint32_t width = 0;
  uint32_t height = 0;
};

} // namespace tavlio::platform
