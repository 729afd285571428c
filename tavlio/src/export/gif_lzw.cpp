/*
 * Encodes palette indices as GIF image data in two steps. encode_gif_lzw cuts the indices into
 * stretches and runs one encoder over each; join_stretches then shifts the results into a single
 * bit stream and cuts that into blocks. Stretches end at any bit, so their bytes cannot simply be
 * appended.
 */
#include "export/gif_lzw.h"

namespace tavlio {

namespace gif {

std::vector<uint8_t> join_stretches(std::span<const LzwStretch> stretches, int min_code_size) {
  std::vector<uint8_t> codes;
  size_t total = 0;
  for (const LzwStretch& s : stretches)
    total += s.bytes.size() + 2;
  codes.reserve(total + 4);
  BitWriter bits(codes);
  const uint32_t clear = 1u << min_code_size;
  int width = min_code_size + 1;
  bits.put(clear, width);
  for (size_t k = 0; k < stretches.size(); ++k) {
    const LzwStretch& s = stretches[k];
    const size_t whole = size_t(s.bits / 8);
    for (size_t b = 0; b < whole; ++b)
      bits.put(s.bytes[b], 8);
    // put() does not mask its code, so the bits above the rest are cleared here. A stretch of 21
    // bits gives two whole bytes and the low 5 bits of the third.
    if (const int rest = int(s.bits % 8)) bits.put(s.bytes[whole] & ((1u << rest) - 1), rest);
    // The decoder still reads at the stretch's last width, and returns to min_code_size + 1 only
    // after the clear code.
    width = s.end_width;
    if (k + 1 < stretches.size()) bits.put(clear, width);
  }
  bits.put(clear + 1, width);
  bits.flush();
  std::vector<uint8_t> blocks;
  blocks.reserve(codes.size() + codes.size() / 255 + 1);
  for (size_t at = 0; at < codes.size(); at += 255) {
    const size_t n = std::min<size_t>(255, codes.size() - at);
    blocks.push_back(uint8_t(n));
    blocks.insert(blocks.end(), codes.begin() + std::ptrdiff_t(at), codes.begin() + std::ptrdiff_t(at + n));
  }
  return blocks;
}

} // namespace gif

std::vector<uint8_t> encode_gif_lzw(std::span<const uint8_t> indices, int min_code_size, size_t stretch) {
  min_code_size = std::clamp(min_code_size, 2, 8);
  stretch = std::max<size_t>(stretch, 1);
  std::vector<gif::LzwStretch> stretches((indices.size() + stretch - 1) / stretch);
  // Covers no pixels, and also the default SIZE_MAX: for 5 pixels the sum above wraps to 3 and the
  // division gives 0.
  if (stretches.empty()) stretches.resize(1);
  std::vector<uint8_t> chosen(indices.size());
  gif::LzwEncoder encoder;
  for (size_t k = 0; k < stretches.size(); ++k) {
    const size_t first = k * stretch, n = std::min(stretch, indices.size() - std::min(first, indices.size()));
    struct Exact {
      auto at(size_t) const {
        return [](uint8_t) { return gif::kNoMatch; };
      }
    };
    encoder.encode(indices.data() + first, n, min_code_size, Exact{}, chosen.data() + first, stretches[k]);
  }
  return gif::join_stretches(stretches, min_code_size);
}

} // namespace tavlio
