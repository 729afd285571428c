// Texture-to-texture copies on the GPU, so that a picture moves between the
// decoder, the compositor and the export's shared ring without a trip
// through memory.
#pragma once

#include "error.h"

#include <cstdint>

namespace tavlio::render {

// Two framebuffers on the calling thread's context; it stays on that thread.
class TextureCopier {
public:
  TextureCopier();
  ~TextureCopier();
  TextureCopier(const TextureCopier&) = delete;
  TextureCopier& operator=(const TextureCopier&) = delete;

  // Copies the width x height corner of texture `from` into texture `to`
  // (GL texture names); a GL error fails with `what` as its context.
  base::Status copy(uint32_t from, uint32_t to, uint32_t width, uint32_t height, const char* what);

private:
  uint32_t framebuffers_[2] = {0, 0};
};

} // namespace tavlio::render
