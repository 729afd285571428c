// BGRA to NV12 for the H.264 encoder: a GL shader pass on the shared device
// (Y and interleaved UV planes rendered, then read back for the encoder), or
// a fixed-point pass on the processor. Both use the BT.709 matrix with the 16-235
// range that the H.264 stream signals, and give the same picture.
#pragma once

#include "error.h"
#include "platform/media/gpu.h"

#include <cstdint>
#include <memory>
#include <span>
#include <string_view>

namespace tavlio::platform {

// Where an NV12 picture goes: a Y plane of width x height bytes and an
// interleaved UV plane of (width / 2) x (height / 2) byte pairs, each with
// its own row stride.
struct Nv12Planes {
  uint8_t* y = nullptr;
  size_t y_stride = 0;
  uint8_t* uv = nullptr;
  size_t uv_stride = 0;
};

enum class ConvertOn { Gpu, Processor };

// True when TAVLIO_CPU is set (to anything, also empty): convert, encode and
// decode on the processor.
bool processor_only();

// For tests: the processor pass's plain loops, also where AVX2 ones exist.
void use_plain_nv12_loops(bool plain);

class Nv12Converter {
public:
  // A converter for pictures of width x height (both even and non-zero).
  // On the GPU the calling thread gets a context of the shared device; the
  // converter is then used by one thread at a time.
  static base::Result<Nv12Converter> create(uint32_t width, uint32_t height, uint32_t fps, ConvertOn where);
  Nv12Converter();
  ~Nv12Converter();
  Nv12Converter(Nv12Converter&&) noexcept;
  Nv12Converter& operator=(Nv12Converter&&) noexcept;

  // Packed top-down BGRA bytes (exactly width x 4 x height) into `out`. On
  // the GPU they are uploaded into the converter's own texture first.
  base::Status convert(std::span<const uint8_t> bgra, const Nv12Planes& out);
  // A BGRA texture of the converter's size on the shared device (GPU only).
  base::Status convert(const Texture& bgra, const Nv12Planes& out);

  ConvertOn where() const;
  uint32_t width() const;
  uint32_t height() const;

private:
  struct State;
  std::unique_ptr<State> state_;
};

} // namespace tavlio::platform
