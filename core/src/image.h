// The picture type shared by the codecs, the image operations and the text
// renderer: straight-alpha RGBA, rows top to bottom with no gaps.
#pragma once

#include <cstdint>
#include <vector>

namespace brennik_core {

struct Image {
  uint32_t width = 0;
  uint32_t height = 0;
  std::vector<uint8_t> rgba; // width * height * 4 bytes, straight alpha
};

} // namespace brennik_core
