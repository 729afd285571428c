// The GIF's colours: a picture's palette, exact while it holds at most 255
// colours and learnt past that by our NeuQuant (the self-organising network
// quantizer) over R, G, B, A; and the nearest entry of a palette, searched
// out from a colour's green, with the answers remembered.
#pragma once

#include "export/gif_rows.h"

#include <algorithm>
#include <array>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <span>
#include <vector>

namespace tavlio {

// The NeuQuant sample factor of the export: the network learns from a tenth
// of the pixels.
inline constexpr int kGifSampleFactor = 10;
// Index of the transparent pixels; never a palette colour.
inline constexpr uint8_t kGifTransparent = 255;

// A colour map learnt from RGBA pixels by the self-organising network.
class NeuQuant {
public:
  // `rgba` holds whole pixels (4 bytes each); `colours` is 2 to 256;
  // `sample_factor` 1 (every pixel) to 30.
  static NeuQuant learn(std::span<const uint8_t> rgba, int colours, int sample_factor);

  int size() const { return int(map_.size()); }
  // Entry k of the colour map as R, G, B, A.
  const std::array<uint8_t, 4>& colour(int k) const { return map_[size_t(k)]; }
  // The entry nearest to a colour (sum of absolute differences of the four
  // channels).
  uint8_t nearest(uint8_t r, uint8_t g, uint8_t b, uint8_t a) const;

private:
  std::vector<std::array<uint8_t, 4>> map_; // ascending green
  std::array<int, 256> green_index_{};      // first entry whose green is at least this
};

// One GIF image: a rectangle of the logical screen with its palette.
struct IndexedFrame {
  uint16_t left = 0, top = 0, width = 0, height = 0;
  std::array<uint8_t, 768> palette{}; // 256 RGB entries, unused ones zero
  int colours = 0;                    // entries in use, at most 255
  std::vector<uint8_t> indices;       // width x height, row-major
  bool transparent = false;           // index 255 marks transparent pixels
  // False when the palette is the file's global table, which the image then
  // uses instead of a local one of its own.
  bool local_palette = true;
};

// Indexes a straight-alpha RGBA picture: pixels with alpha 0 become index
// 255; up to 255 distinct opaque colours keep their exact values in order of
// first appearance, more go through NeuQuant for 255 colours.
IndexedFrame quantize_gif_frame(std::span<const uint8_t> rgba, uint32_t width, uint32_t height, uint16_t left,
                                uint16_t top, int sample_factor = kGifSampleFactor);

namespace gif {

// Open addressing over non-zero 32-bit keys; a full table stops taking keys.
class ColourTable {
public:
  explicit ColourTable(size_t slots_log2)
      : mask_((size_t(1) << slots_log2) - 1), keys_(mask_ + 1, 0), values_(mask_ + 1) {}
  // The value stored for key, or nullptr with `slot` where it would go.
  uint8_t* find(uint32_t key, size_t& slot) {
    size_t i = size_t(key * 2654435761u) & mask_;
    while (keys_[i] != 0) {
      if (keys_[i] == key) return &values_[i];
      i = (i + 1) & mask_;
    }
    slot = i;
    return nullptr;
  }
  bool full() const { return used_ * 4 >= (mask_ + 1) * 3; }
  void clear() {
    std::fill(keys_.begin(), keys_.end(), 0);
    used_ = 0;
  }
  bool insert_at(size_t slot, uint32_t key, uint8_t value) {
    if (full()) return false;
    keys_[slot] = key;
    values_[slot] = value;
    ++used_;
    return true;
  }

private:
  size_t mask_;
  std::vector<uint32_t> keys_;
  std::vector<uint8_t> values_;
  size_t used_ = 0;
};

// Opaque pixels' keys carry a set top bit so no key is zero.
inline uint32_t rgb_key(const uint8_t* p) {
  return 0x8000'0000u | uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
}

// quantize_gif_frame with its loops over rows on `rows`.
IndexedFrame quantize_rows(std::span<const uint8_t> rgba, uint32_t width, uint32_t height, uint16_t left,
                           uint16_t top, int sample_factor, RowPool& rows);

// Nearest entry of a palette of up to 255 colours (sum of absolute
// differences), with the answers remembered across frames.
class PaletteSearch {
public:
  void reset(const std::array<uint8_t, 768>& palette, int colours) {
    entries_.clear();
    for (int i = 0; i < colours; ++i)
      entries_.push_back(
          {palette[size_t(i) * 3], palette[size_t(i) * 3 + 1], palette[size_t(i) * 3 + 2], uint8_t(i)});
    std::stable_sort(entries_.begin(), entries_.end(),
                     [](const Entry& a, const Entry& b) { return a.g < b.g; });
    size_t k = 0;
    for (int g = 0; g < 256; ++g) {
      while (k < entries_.size() && entries_[k].g < g)
        ++k;
      green_index_[size_t(g)] = int(k);
    }
    memo_.clear();
  }
  bool empty() const { return entries_.empty(); }

  uint8_t nearest(const uint8_t* rgb) {
    uint32_t key = rgb_key(rgb);
    size_t slot = 0;
    if (uint8_t* v = memo_.find(key, slot)) return *v;
    uint8_t index = search(rgb[0], rgb[1], rgb[2]);
    if (memo_.full()) {
      memo_.clear();
      memo_.find(key, slot);
    }
    memo_.insert_at(slot, key, index);
    return index;
  }

private:
  struct Entry {
    uint8_t r, g, b, index;
  };

  // Walks out from the colour's green in both directions and stops each way
  // once green alone is further than the best match.
  uint8_t search(int r, int g, int b) const {
    const int n = int(entries_.size());
    int bestd = INT_MAX, best = 0;
    int up = green_index_[size_t(g)], down = up - 1;
    while (up < n || down >= 0) {
      if (up < n) {
        const Entry& e = entries_[size_t(up)];
        int dist = e.g - g;
        if (dist >= bestd) {
          up = n;
        } else {
          dist += std::abs(e.r - r) + std::abs(e.b - b);
          if (dist < bestd) {
            bestd = dist;
            best = e.index;
          }
          ++up;
        }
      }
      if (down >= 0) {
        const Entry& e = entries_[size_t(down)];
        int dist = g - e.g;
        if (dist >= bestd) {
          down = -1;
        } else {
          dist += std::abs(e.r - r) + std::abs(e.b - b);
          if (dist < bestd) {
            bestd = dist;
            best = e.index;
          }
          --down;
        }
      }
    }
    return uint8_t(best);
  }

  std::vector<Entry> entries_;
  std::array<int, 256> green_index_{};
  ColourTable memo_{16};
};

} // namespace gif
} // namespace tavlio
