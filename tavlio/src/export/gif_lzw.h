// GIF's LZW coder: an image's indices as codes from a dictionary that is
// cleared once full, packed least significant bit first into the file's
// sub-blocks. The writer's coder may let a string run on through a pixel
// that another colour shows well enough; an image's stretches can be
// encoded at once on several threads and joined.
#pragma once

#include <algorithm>
#include <array>
#include <bit>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tavlio {

// GIF LZW data of an image's indices (each below 1 << min_code_size) as
// the file holds it: sub-blocks, each its length byte and up to 255 bytes,
// without the code size before them or the empty block after. Every
// `stretch` pixels begin a fresh dictionary after a clear code, so that
// stretches can be encoded at once on several threads. The writer encodes
// the same way, but lets a string go on through a pixel whose source
// another colour of the table shows well enough.
std::vector<uint8_t> encode_gif_lzw(std::span<const uint8_t> indices, int min_code_size,
                                    size_t stretch = SIZE_MAX);

namespace gif {
// Codes packed least significant bit first, as GIF stores them.
class BitWriter {
public:
  explicit BitWriter(std::vector<uint8_t>& out) : out_(out) {}
  void put(uint32_t code, int width) {
    buffer_ |= uint64_t(code) << held_;
    held_ += width;
    while (held_ >= 8) {
      out_.push_back(uint8_t(buffer_));
      buffer_ >>= 8;
      held_ -= 8;
    }
  }
  // The bits written, and the last byte's unwritten ones.
  uint64_t flush() {
    const uint64_t bits = uint64_t(out_.size()) * 8 + uint64_t(held_);
    if (held_ > 0) out_.push_back(uint8_t(buffer_));
    buffer_ = 0;
    held_ = 0;
    return bits;
  }

private:
  std::vector<uint8_t>& out_;
  uint64_t buffer_ = 0;
  int held_ = 0;
};

// One stretch of an image's pixels as LZW codes from a fresh dictionary,
// without the clear code before them: stretches encoded on several threads
// are joined with a clear code between each two.
struct LzwStretch {
  std::vector<uint8_t> bytes;
  uint64_t bits = 0;
  int end_width = 0; // the code width after the last code
};

// GIF's LZW, its dictionary a tree of strings. Greedy: a string grows while
// the dictionary holds it followed by the next pixel or, failing that,
// followed by another index the pixel accepts (a colour close enough to
// the source, or the transparent index where the pixel shows such a colour
// already), so that noisy screen pictures form long strings. The
// dictionary is cleared once full, as every encoder does. `cost.at(i)`
// judges pixel i: called with a symbol, it gives the error of showing the
// pixel so, or kNoMatch; `chosen` gets the symbols written.
constexpr int kNoMatch = INT_MAX;
// Followers of a string tried for a close colour, the newest first.
constexpr int kLossyWalk = 16;
constexpr int kLzwCodes = 4096;

class LzwEncoder {
public:
  template <typename Cost>
  void encode(const uint8_t* __restrict primary, size_t n, int min_code_size, const Cost& cost,
              uint8_t* __restrict chosen, LzwStretch& out) {
    out.bytes.clear();
    clear_ = 1 << min_code_size;
    eof_ = clear_ + 1;
    reset();
    BitWriter bits(out.bytes);
    if (n == 0) {
      out.bits = bits.flush();
      out.end_width = width_;
      return;
    }
    int cur = primary[0];
    chosen[0] = primary[0];
    for (size_t i = 1; i < n; ++i) {
      const uint8_t want = primary[i];
      int next = find(cur, want);
      if (next < 0) {
        // The newest strings first; a string with many followers (a
        // single pixel's) is searched only so far.
        int best_cost = kNoMatch, walked = 0;
        const auto judge = cost.at(i);
        for (int c = first_child_[cur]; c != 0 && walked < kLossyWalk; c = next_sibling_[c], ++walked) {
          const int e = judge(symbol_[c]);
          if (e < best_cost) {
            best_cost = e;
            next = c;
          }
        }
      }
      if (next >= 0) {
        cur = next;
        chosen[i] = symbol_[next];
        continue;
      }
      put(bits, cur);
      if (next_ >= kLzwCodes - 1) {
        put(bits, clear_);
        reset();
      } else {
        symbol_[next_] = want;
        insert(cur, want, next_);
        first_child_[next_] = 0;
        next_sibling_[next_] = first_child_[cur];
        first_child_[cur] = uint16_t(next_);
        ++next_;
      }
      cur = want;
      chosen[i] = want;
    }
    put(bits, cur);
    out.bits = bits.flush();
    out.end_width = width_;
  }

private:
  // An entry holds its string's key (prefix and pixel, 20 bits) above its
  // code (12 bits, never 0): one word, so the table stays in the cache.
  static uint32_t key(int prefix, uint8_t symbol) { return uint32_t(prefix) << 8 | symbol; }
  static size_t slot(uint32_t k) { return size_t((k >> 12 ^ k) & (kHashSlots - 1)); }
  int find(int prefix, uint8_t symbol) const {
    const uint32_t k = key(prefix, symbol);
    for (size_t h = slot(k);; h = (h + 1) & (kHashSlots - 1)) {
      const uint32_t e = entries_[h];
      if (e == 0) return -1;
      if (e >> 12 == k) return int(e & 0xFFF);
    }
  }
  void insert(int prefix, uint8_t symbol, int code) {
    const uint32_t k = key(prefix, symbol);
    size_t h = slot(k);
    while (entries_[h] != 0)
      h = (h + 1) & (kHashSlots - 1);
    entries_[h] = k << 12 | uint32_t(code);
  }

  void reset() {
    entries_.fill(0);
    std::fill(first_child_.begin(), first_child_.begin() + clear_, uint16_t(0));
    next_ = eof_ + 1;
    width_ = int(std::bit_width(unsigned(clear_))); // the minimum code size and one
  }

  // A code in the current width, which then grows once the dictionary's
  // next code no longer fits, as decoders expect.
  void put(BitWriter& bits, int code) {
    bits.put(uint32_t(code), width_);
    if (next_ >= (1 << width_) && width_ < 12) ++width_;
  }

  // Exact look-ups through a hash of (string, pixel), at most half full;
  // the followers of a string as a list, for the close ones.
  static constexpr int kHashBits = 13;
  static constexpr size_t kHashSlots = size_t(1) << kHashBits;
  std::array<uint32_t, kHashSlots> entries_{};
  std::array<uint16_t, kLzwCodes> first_child_{}, next_sibling_{};
  std::array<uint8_t, kLzwCodes> symbol_{};
  int clear_ = 256, eof_ = 257, next_ = 258, width_ = 9;
};

// An image's LZW data from its stretches: the clear code, the stretches
// with a clear code between each two, the end code, as sub-blocks of at
// most 255 bytes, each after its length.
std::vector<uint8_t> join_stretches(std::span<const LzwStretch> stretches, int min_code_size);

} // namespace gif
} // namespace tavlio
