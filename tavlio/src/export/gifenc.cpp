#include "export/gifenc.h"

#include "log.h"
#include "threads.h"

#include <gif_lib.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <climits>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <fcntl.h>
#include <functional>
#include <mutex>
#include <system_error>
#include <thread>
#include <unistd.h>
#include <variant>

namespace tavlio {

namespace {

// ---- NeuQuant ------------------------------------------------------------------
// Constants of the published network: a learning run of 100 cycles, biases
// and frequencies in fixed point, a neighbourhood radius of an eighth of the
// network shrinking by 1/30 per cycle.
constexpr int kCycles = 100;
constexpr int kPrime1 = 499, kPrime2 = 491, kPrime3 = 487, kPrime4 = 503;
constexpr int kNetBiasShift = 4;
constexpr int kIntBiasShift = 16;
constexpr int kIntBias = 1 << kIntBiasShift;
constexpr int kGammaShift = 10;
constexpr int kBetaShift = 10;
constexpr int kBeta = kIntBias >> kBetaShift;
constexpr int kBetaGamma = kIntBias << (kGammaShift - kBetaShift);
constexpr int kRadiusBiasShift = 6;
constexpr int kRadiusBias = 1 << kRadiusBiasShift;
constexpr int kRadiusDec = 30;
constexpr int kAlphaBiasShift = 10;
constexpr int kInitAlpha = 1 << kAlphaBiasShift;
constexpr int kRadBiasShift = 8;
constexpr int kRadBias = 1 << kRadBiasShift;
constexpr int kAlphaRadBiasShift = kAlphaBiasShift + kRadBiasShift;
constexpr int64_t kAlphaRadBias = int64_t(1) << kAlphaRadBiasShift;

// Loops worth vectorising: at -O2 GCC vectorises only loops it is sure pay
// off, and baseline x86-64 has no AVX2, so these ask for both. The integer
// results are the same on every path.
// Under a sanitizer only the plain loops: the clones' resolver runs before
// the sanitizer's runtime has started.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__) && !defined(__SANITIZE_ADDRESS__) &&     \
    !defined(__SANITIZE_THREAD__)
#define GIF_VECTOR_LOOP __attribute__((optimize("vect-cost-model=dynamic"), target_clones("avx2", "default")))
#else
#define GIF_VECTOR_LOOP
#endif

// Every neuron's distance to a sample, plain and less its bias, with the
// smallest of each, and the frequency and bias decay of the contest.
GIF_VECTOR_LOOP void contest_distances(int n, const int* __restrict r, const int* __restrict g,
                                       const int* __restrict b, const int* __restrict a, int* __restrict bias,
                                       int* __restrict freq, int* __restrict dist, int* __restrict biasdist,
                                       int x0, int x1, int x2, int x3, int* __restrict best_dist,
                                       int* __restrict best_biasdist) {
  int smallest = INT_MAX, smallest_biased = INT_MAX;
  for (int i = 0; i < n; ++i) {
    const int d = std::abs(r[i] - x0) + std::abs(g[i] - x1) + std::abs(b[i] - x2) + std::abs(a[i] - x3);
    const int bd = d - (bias[i] >> (kIntBiasShift - kNetBiasShift));
    dist[i] = d;
    biasdist[i] = bd;
    smallest = std::min(smallest, d);
    smallest_biased = std::min(smallest_biased, bd);
    const int betafreq = freq[i] >> kBetaShift;
    freq[i] -= betafreq;
    bias[i] += betafreq << kGammaShift;
  }
  *best_dist = smallest;
  *best_biasdist = smallest_biased;
}

struct Network {
  int size;
  // R, G, B, A planes of the neurons, scaled by 1 << kNetBiasShift: one
  // plane per channel lets the contest run over several neurons at once.
  std::array<std::vector<int>, 4> planes;
  std::vector<int> bias, freq;
  std::vector<int> radpower;
  std::vector<int> dist, biasdist; // scratch of the contest

  explicit Network(int n)
      : size(n), bias(size_t(n), 0), freq(size_t(n), kIntBias / n), dist(size_t(n)), biasdist(size_t(n)) {
    for (auto& plane : planes)
      plane.resize(size_t(n));
    for (int i = 0; i < n; ++i) {
      int v = (i << (kNetBiasShift + 8)) / n;
      for (auto& plane : planes)
        plane[size_t(i)] = v;
    }
    radpower.assign(size_t(std::max(n >> 3, 1)), 0);
  }

  int neuron(int i, int c) const { return planes[size_t(c)][size_t(i)]; }

  // The winning neuron for a sample, with the frequency bias that lets
  // rarely chosen neurons win now and then.
  int contest(const std::array<int, 4>& x) {
    int bestd = 0, bestbiasd = 0;
    contest_distances(size, planes[0].data(), planes[1].data(), planes[2].data(), planes[3].data(),
                      bias.data(), freq.data(), dist.data(), biasdist.data(), x[0], x[1], x[2], x[3], &bestd,
                      &bestbiasd);
    // The first neuron at each minimum wins, as in a scan keeping the first
    // strictly smaller one.
    const int bestpos = int(std::find(dist.begin(), dist.end(), bestd) - dist.begin());
    const int bestbiaspos = int(std::find(biasdist.begin(), biasdist.end(), bestbiasd) - biasdist.begin());
    freq[size_t(bestpos)] += kBeta;
    bias[size_t(bestpos)] -= kBetaGamma;
    return bestbiaspos;
  }

  void alter_single(int alpha, int i, const std::array<int, 4>& x) {
    for (int c = 0; c < 4; ++c) {
      int& n = planes[size_t(c)][size_t(i)];
      n -= (alpha * (n - x[size_t(c)])) / kInitAlpha;
    }
  }

  void alter_neighbours(int rad, int i, const std::array<int, 4>& x) {
    int lo = std::max(i - rad, -1), hi = std::min(i + rad, size);
    int j = i + 1, k = i - 1, m = 1;
    auto move = [&](int index, int64_t a) {
      for (int c = 0; c < 4; ++c) {
        int& n = planes[size_t(c)][size_t(index)];
        n -= int((a * (n - x[size_t(c)])) / kAlphaRadBias);
      }
    };
    while (j < hi || k > lo) {
      int64_t a = radpower[size_t(m++)];
      if (j < hi) move(j++, a);
      if (k > lo) move(k--, a);
    }
  }

  void set_radpower(int rad, int alpha) {
    for (int i = 0; i < rad; ++i)
      radpower[size_t(i)] =
          int(int64_t(alpha) * (((int64_t(rad) * rad - int64_t(i) * i) * kRadBias) / (int64_t(rad) * rad)));
  }

  void learn(std::span<const uint8_t> rgba, int sample_factor) {
    const int pixels = int(rgba.size() / 4);
    if (pixels == 0) return;
    const int alphadec = 30 + (sample_factor - 1) / 3;
    const int samplepixels = pixels / sample_factor;
    int delta = samplepixels / kCycles;
    if (delta == 0) delta = 1;
    int alpha = kInitAlpha;
    int radius = (size >> 3) * kRadiusBias;
    int rad = radius >> kRadiusBiasShift;
    if (rad <= 1) rad = 0;
    set_radpower(rad, alpha);

    // A step prime to the pixel count visits the picture evenly.
    int step = 1;
    if (pixels < kPrime4)
      step = 1;
    else if (pixels % kPrime1 != 0)
      step = kPrime1;
    else if (pixels % kPrime2 != 0)
      step = kPrime2;
    else if (pixels % kPrime3 != 0)
      step = kPrime3;
    else
      step = kPrime4;

    int pix = 0;
    for (int i = 0; i < samplepixels;) {
      const uint8_t* p = rgba.data() + size_t(pix) * 4;
      std::array<int, 4> x = {p[0] << kNetBiasShift, p[1] << kNetBiasShift, p[2] << kNetBiasShift,
                              p[3] << kNetBiasShift};
      int j = contest(x);
      alter_single(alpha, j, x);
      if (rad) alter_neighbours(rad, j, x);
      pix += step;
      if (pix >= pixels) pix -= pixels;
      ++i;
      if (i % delta == 0) {
        alpha -= alpha / alphadec;
        radius -= radius / kRadiusDec;
        rad = radius >> kRadiusBiasShift;
        if (rad <= 1) rad = 0;
        set_radpower(rad, alpha);
      }
    }
  }
};

} // namespace

NeuQuant NeuQuant::learn(std::span<const uint8_t> rgba, int colours, int sample_factor) {
  colours = std::clamp(colours, 2, 256);
  sample_factor = std::clamp(sample_factor, 1, 30);
  Network net(colours);
  net.learn(rgba, sample_factor);
  NeuQuant q;
  q.map_.resize(size_t(colours));
  for (int i = 0; i < colours; ++i)
    for (int c = 0; c < 4; ++c) {
      int v = (net.neuron(i, c) + (1 << (kNetBiasShift - 1))) >> kNetBiasShift;
      q.map_[size_t(i)][size_t(c)] = uint8_t(std::clamp(v, 0, 255));
    }
  // Sorted by green so that a search can start near the colour and stop once
  // green alone is further than the best match.
  std::stable_sort(q.map_.begin(), q.map_.end(), [](const auto& a, const auto& b) { return a[1] < b[1]; });
  size_t k = 0;
  for (int g = 0; g < 256; ++g) {
    while (k < q.map_.size() && q.map_[k][1] < g)
      ++k;
    q.green_index_[size_t(g)] = int(k);
  }
  return q;
}

uint8_t NeuQuant::nearest(uint8_t r, uint8_t g, uint8_t b, uint8_t a) const {
  const int n = size();
  int bestd = INT_MAX, best = 0;
  int up = green_index_[g], down = up - 1;
  while (up < n || down >= 0) {
    if (up < n) {
      const auto& p = map_[size_t(up)];
      int dist = p[1] - g;
      if (dist >= bestd) {
        up = n;
      } else {
        dist += std::abs(p[0] - r) + std::abs(p[2] - b) + std::abs(p[3] - a);
        if (dist < bestd) {
          bestd = dist;
          best = up;
        }
        ++up;
      }
    }
    if (down >= 0) {
      const auto& p = map_[size_t(down)];
      int dist = g - p[1];
      if (dist >= bestd) {
        down = -1;
      } else {
        dist += std::abs(p[0] - r) + std::abs(p[2] - b) + std::abs(p[3] - a);
        if (dist < bestd) {
          bestd = dist;
          best = down;
        }
        --down;
      }
    }
  }
  return uint8_t(best);
}

// ---- Frames --------------------------------------------------------------------

namespace {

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
uint32_t rgb_key(const uint8_t* p) {
  return 0x8000'0000u | uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16;
}

} // namespace

// ---- LZW -----------------------------------------------------------------------

namespace {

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
    if (const int rest = int(s.bits % 8)) bits.put(s.bytes[whole] & ((1u << rest) - 1), rest);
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

} // namespace

std::vector<uint8_t> encode_gif_lzw(std::span<const uint8_t> indices, int min_code_size, size_t stretch) {
  min_code_size = std::clamp(min_code_size, 2, 8);
  stretch = std::max<size_t>(stretch, 1);
  std::vector<LzwStretch> stretches((indices.size() + stretch - 1) / stretch);
  if (stretches.empty()) stretches.resize(1);
  std::vector<uint8_t> chosen(indices.size());
  LzwEncoder encoder;
  for (size_t k = 0; k < stretches.size(); ++k) {
    const size_t first = k * stretch, n = std::min(stretch, indices.size() - std::min(first, indices.size()));
    struct Exact {
      auto at(size_t) const {
        return [](uint8_t) { return kNoMatch; };
      }
    };
    encoder.encode(indices.data() + first, n, min_code_size, Exact{}, chosen.data() + first, stretches[k]);
  }
  return join_stretches(stretches, min_code_size);
}

// ---- Rows on helper threads ----------------------------------------------------

namespace {

// Runs loops over independent rows in blocks on the shared pool, with at
// most `helpers` threads beside the caller. Without helpers (or for a small
// loop) the caller runs the whole loop as one block.
class RowPool {
public:
  // body(worker, first row, end row): worker (below workers()) picks the
  // scratch of the thread running the block, as memos are not shared.
  using Body = std::function<void(unsigned, uint32_t, uint32_t)>;

  explicit RowPool(unsigned helpers) : cap_(helpers + 1), workers_(base::parallel_workers(cap_)) {}

  unsigned workers() const { return workers_; }

  // Returns once every row is done.
  void run(uint32_t rows, uint32_t row_pixels, const Body& body) {
    if (rows == 0) return;
    const uint32_t block = std::max<uint32_t>(1, kBlockPixels / std::max<uint32_t>(row_pixels, 1));
    if (workers_ == 1 || rows <= block) {
      body(0, 0, rows);
      return;
    }
    base::parallel_for_blocks(
        rows, block,
        [&](size_t first, size_t end, unsigned worker) { body(worker, uint32_t(first), uint32_t(end)); },
        cap_);
  }

private:
  // Waking a helper costs more than a few thousand pixels of work.
  static constexpr uint32_t kBlockPixels = 8192;

  unsigned cap_, workers_;
};

IndexedFrame quantize_rows(std::span<const uint8_t> rgba, uint32_t width, uint32_t height, uint16_t left,
                           uint16_t top, int sample_factor, RowPool& rows) {
  IndexedFrame frame;
  frame.left = left;
  frame.top = top;
  frame.width = uint16_t(width);
  frame.height = uint16_t(height);
  const size_t pixels = size_t(width) * height;
  frame.indices.assign(pixels, kGifTransparent);

  // Exact palette while there are at most 255 colours. Numbered in order of
  // first appearance, so this pass stays in row order.
  ColourTable exact(10);
  int colours = 0;
  bool exact_fits = true;
  for (size_t k = 0; k < pixels; ++k) {
    const uint8_t* p = rgba.data() + k * 4;
    if (p[3] == 0) {
      frame.transparent = true;
      continue;
    }
    if (!exact_fits) continue;
    uint32_t key = rgb_key(p);
    size_t slot = 0;
    if (uint8_t* v = exact.find(key, slot)) {
      frame.indices[k] = *v;
      continue;
    }
    if (colours == 255) {
      exact_fits = false;
      continue;
    }
    exact.insert_at(slot, key, uint8_t(colours));
    std::memcpy(&frame.palette[size_t(colours) * 3], p, 3);
    frame.indices[k] = uint8_t(colours);
    ++colours;
  }
  if (exact_fits) {
    frame.colours = colours;
    return frame;
  }

  std::vector<uint8_t> opaque(pixels * 4);
  size_t kept = 0;
  for (size_t k = 0; k < pixels; ++k) {
    const uint8_t* p = rgba.data() + k * 4;
    if (p[3] == 0) continue;
    std::memcpy(&opaque[kept], p, 4);
    kept += 4;
  }
  opaque.resize(kept);
  NeuQuant net = NeuQuant::learn(opaque, 255, sample_factor);
  frame.palette.fill(0);
  frame.colours = net.size();
  for (int i = 0; i < net.size(); ++i)
    std::memcpy(&frame.palette[size_t(i) * 3], net.colour(i).data(), 3);
  // Screens repeat colours a lot: remember the answers (a memo per worker).
  std::vector<ColourTable> memos;
  memos.reserve(rows.workers());
  for (unsigned i = 0; i < rows.workers(); ++i)
    memos.emplace_back(16);
  rows.run(height, width, [&](unsigned worker, uint32_t first, uint32_t end) {
    ColourTable& memo = memos[worker];
    for (size_t k = size_t(first) * width; k < size_t(end) * width; ++k) {
      const uint8_t* p = rgba.data() + k * 4;
      if (p[3] == 0) {
        frame.indices[k] = kGifTransparent;
        continue;
      }
      uint32_t key = uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
      size_t slot = 0;
      if (uint8_t* v = memo.find(key, slot)) {
        frame.indices[k] = *v;
        continue;
      }
      uint8_t index = net.nearest(p[0], p[1], p[2], p[3]);
      memo.insert_at(slot, key, index);
      frame.indices[k] = index;
    }
  });
  return frame;
}

void paint_rows(std::vector<uint8_t>& canvas, uint32_t canvas_width, const IndexedFrame& frame,
                RowPool& rows) {
  rows.run(frame.height, frame.width, [&](unsigned, uint32_t first, uint32_t end) {
    for (uint32_t y = first; y < end; ++y) {
      const uint8_t* row = frame.indices.data() + size_t(y) * frame.width;
      uint8_t* out = canvas.data() + ((size_t(frame.top) + y) * canvas_width + frame.left) * 4;
      for (uint32_t x = 0; x < frame.width; ++x, out += 4) {
        uint8_t index = row[x];
        if (index == kGifTransparent) continue;
        std::memcpy(out, &frame.palette[size_t(index) * 3], 3);
      }
    }
  });
}

} // namespace

IndexedFrame quantize_gif_frame(std::span<const uint8_t> rgba, uint32_t width, uint32_t height, uint16_t left,
                                uint16_t top, int sample_factor) {
  RowPool here(0);
  return quantize_rows(rgba, width, height, left, top, sample_factor, here);
}

void paint_gif_canvas(std::vector<uint8_t>& canvas, uint32_t canvas_width, const IndexedFrame& frame) {
  RowPool here(0);
  paint_rows(canvas, canvas_width, frame, here);
}

// ---- Writer --------------------------------------------------------------------

namespace {

std::shared_ptr<spdlog::logger> export_log() {
  static auto log = base::logger("tavlio::export");
  return log;
}

// A change smaller than this (sum of the three channel differences) is
// quantization noise, not a new picture.
constexpr int kChangeThreshold = 6;
constexpr size_t kFileBuffer = 8192;
// A palette already in the file is reused for a frame when its colours are
// on average within this of the frame's (the change threshold and a half:
// what the eye sees as the same colour on a screen picture)...
constexpr int kReuseMeanError = 9;
// ...and no more than one pixel in a hundred is further off than this (a
// colour the palette lacks, such as a new red button). A pixel shown this
// far off its source is written again in a later frame, whose palette is
// learnt from such pixels and fits them better.
constexpr int kFarError = 36;
// LZW may show a pixel up to this far off its source when that continues
// a string, and no further than the pixel differs from a neighbour: among
// text and edges such an error hides (in the bench's busy screen, a third
// less data at a structural similarity still above ffmpeg's default
// recipe), while flat areas keep their nearest colour.
constexpr int kLossyError = 24;

int colour_distance(const uint8_t* a, const uint8_t* b) {
  return std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]) + std::abs(a[2] - b[2]);
}

// Does a row hold a pixel shown (`rgba`) further than kFarError off its
// source (`bgra`)? Checked a stretch at a time without branches, which the
// compiler vectorises.
GIF_VECTOR_LOOP bool row_has_far(const uint8_t* __restrict bgra, const uint8_t* __restrict rgba, uint32_t n) {
  constexpr uint32_t kStretch = 64;
  for (uint32_t start = 0; start < n; start += kStretch) {
    const uint32_t end = std::min(n, start + kStretch);
    int worst = 0;
    for (uint32_t x = start; x < end; ++x) {
      const uint8_t* in = bgra + size_t(x) * 4;
      const uint8_t* shown = rgba + size_t(x) * 4;
      const int d = std::abs(in[2] - shown[0]) + std::abs(in[1] - shown[1]) + std::abs(in[0] - shown[2]);
      worst = std::max(worst, d);
    }
    if (worst > kFarError) return true;
  }
  return false;
}

// One row of the changed box: a pixel has changed when it is shown far off
// its new colour, or a little off it while it moved away from its colour as
// last written. Changed pixels get their RGBA colour (alpha 255) in `box`
// and their received bytes in `sent`; the others are transparent (0, 0, 0,
// 0). Without branches, so that the compiler vectorises it. Returns the
// changed pixels.
GIF_VECTOR_LOOP uint32_t build_box_row(const uint8_t* __restrict bgra, const uint8_t* __restrict canvas,
                                       uint8_t* __restrict sent, uint8_t* __restrict box, uint32_t n) {
  static_assert(std::endian::native == std::endian::little, "pixels are read as little-endian words");
  uint32_t changed = 0;
  for (uint32_t x = 0; x < n; ++x) {
    uint32_t p, shown, last;
    std::memcpy(&p, bgra + size_t(x) * 4, 4);
    std::memcpy(&shown, canvas + size_t(x) * 4, 4);
    std::memcpy(&last, sent + size_t(x) * 4, 4);
    const int b = int(p & 255), g = int(p >> 8 & 255), r = int(p >> 16 & 255);
    const int off = std::abs(r - int(shown & 255)) + std::abs(g - int(shown >> 8 & 255)) +
                    std::abs(b - int(shown >> 16 & 255));
    const int moved = std::abs(b - int(last & 255)) + std::abs(g - int(last >> 8 & 255)) +
                      std::abs(r - int(last >> 16 & 255));
    const uint32_t is_changed =
        uint32_t(off > kFarError) | (uint32_t(off > kChangeThreshold) & uint32_t(moved > kChangeThreshold));
    const uint32_t mask = 0u - is_changed;
    const uint32_t rgba = (uint32_t(r) | uint32_t(g) << 8 | uint32_t(b) << 16 | 0xFF000000u) & mask;
    last = (p & mask) | (last & ~mask);
    std::memcpy(box + size_t(x) * 4, &rgba, 4);
    std::memcpy(sent + size_t(x) * 4, &last, 4);
    changed += is_changed;
  }
  return changed;
}

// How far off LZW may show each pixel of a row: errors hide among edges
// and text, not on flat areas, so the tolerance follows the pixel's largest
// difference from its four neighbours (`row` holds pixels -1 to n, `above`
// and `below` 0 to n - 1). Without branches, so that the compiler
// vectorises it.
GIF_VECTOR_LOOP void row_tolerances(const uint8_t* __restrict row, const uint8_t* __restrict above,
                                    const uint8_t* __restrict below, uint8_t* __restrict out, uint32_t n) {
  for (uint32_t x = 0; x < n; ++x) {
    uint32_t p, l, r, a, b;
    std::memcpy(&p, row + size_t(x) * 4, 4);
    std::memcpy(&l, row + size_t(x) * 4 - 4, 4);
    std::memcpy(&r, row + size_t(x) * 4 + 4, 4);
    std::memcpy(&a, above + size_t(x) * 4, 4);
    std::memcpy(&b, below + size_t(x) * 4, 4);
    // Written out: a lambda would not take this function's vector target.
    const int pr = int(p & 255), pg = int(p >> 8 & 255), pb = int(p >> 16 & 255);
    const int dl =
        std::abs(pr - int(l & 255)) + std::abs(pg - int(l >> 8 & 255)) + std::abs(pb - int(l >> 16 & 255));
    const int dr =
        std::abs(pr - int(r & 255)) + std::abs(pg - int(r >> 8 & 255)) + std::abs(pb - int(r >> 16 & 255));
    const int da =
        std::abs(pr - int(a & 255)) + std::abs(pg - int(a >> 8 & 255)) + std::abs(pb - int(a >> 16 & 255));
    const int db =
        std::abs(pr - int(b & 255)) + std::abs(pg - int(b >> 8 & 255)) + std::abs(pb - int(b >> 16 & 255));
    const int d = std::max(std::max(dl, dr), std::max(da, db));
    out[x] = uint8_t(std::min(kLossyError, d));
  }
}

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

// Indexes a box picture (alpha 0 = transparent) with a palette already in
// the file; false when the palette does not show its colours well enough.
// A pixel that changed but would keep the colour already shown (`canvas`
// holds the whole picture) counts as badly shown: the change would be lost.
// Both tallies only grow, so the answer depends on their totals alone, not
// on the order rows are taken in; a worker whose own rows are already over
// a limit stops the others.
bool index_with(std::span<const uint8_t> rgba, size_t opaque, const std::array<uint8_t, 768>& palette,
                std::vector<PaletteSearch>& searches, const std::vector<uint8_t>& canvas,
                uint32_t canvas_width, IndexedFrame& frame, RowPool& rows) {
  const size_t far_allowed = opaque / 100;
  const uint64_t budget = uint64_t(kReuseMeanError) * opaque;
  struct Tally {
    size_t far = 0;
    uint64_t error = 0;
  };
  std::vector<Tally> tallies(rows.workers());
  std::atomic<bool> over{false};
  rows.run(frame.height, frame.width, [&](unsigned worker, uint32_t first, uint32_t end) {
    PaletteSearch& search = searches[worker];
    size_t far = tallies[worker].far;
    uint64_t error = tallies[worker].error;
    for (uint32_t y = first; y < end; ++y) {
      if (over.load(std::memory_order_relaxed)) break;
      const uint8_t* row = rgba.data() + size_t(y) * frame.width * 4;
      const uint8_t* shown = canvas.data() + ((size_t(frame.top) + y) * canvas_width + frame.left) * 4;
      uint8_t* out = frame.indices.data() + size_t(y) * frame.width;
      for (uint32_t x = 0; x < frame.width; ++x) {
        const uint8_t* p = row + size_t(x) * 4;
        if (p[3] == 0) {
          out[x] = kGifTransparent;
          continue;
        }
        uint8_t index = search.nearest(p);
        const uint8_t* colour = &palette[size_t(index) * 3];
        int d = colour_distance(p, colour);
        error += uint64_t(d);
        bool lost = d > kChangeThreshold && std::memcmp(colour, shown + size_t(x) * 4, 3) == 0;
        if (d > kFarError || lost) ++far;
        out[x] = index;
      }
      if (far > far_allowed || error > budget) {
        over.store(true, std::memory_order_relaxed);
        break;
      }
    }
    tallies[worker] = {far, error};
  });
  if (over.load()) return false;
  size_t far = 0;
  uint64_t error = 0;
  for (const Tally& t : tallies) {
    far += t.far;
    error += t.error;
  }
  return far <= far_allowed && error <= budget;
}

// What the file stage is handed: the file's header with its global table,
// or one image with its delay.
struct HeaderJob {
  std::array<uint8_t, 768> palette{};
  int entries = 2;
};
// An image as the file takes it: its rectangle, its table (or the global
// one) and its LZW data as sub-blocks.
struct EncodedImage {
  uint16_t left = 0, top = 0, width = 0, height = 0;
  bool local_palette = false;
  std::array<uint8_t, 768> table{};
  int entries = 256;
  int transparent = -1; // its index, or -1
  int min_code_size = 8;
  std::vector<uint8_t> blocks;
};
struct ImageJob {
  EncodedImage image;
  int delay = 0; // centiseconds
};
using FileJob = std::variant<HeaderJob, ImageJob>;

// Images handed over but not yet in the file: enough to ride out a slow
// write, few enough to keep memory flat.
constexpr size_t kQueuedJobs = 4;
// Pixels of an image whose LZW codes one worker makes from a fresh
// dictionary: a clear code more per stretch costs little beside the
// clears of a full dictionary, every few thousand codes.
constexpr size_t kStretchPixels = size_t(1) << 17;

// giflib's side: the file, its buffer and the GIF blocks.
struct GifFile {
  std::filesystem::path path;
  std::optional<base::OutputFile> out;
  int fd = -1;
  GifFileType* gif = nullptr;
  std::vector<uint8_t> buffer;
  int write_errno = 0; // the first failed write's error
  uint32_t width = 0, height = 0;

  static int write_bytes(GifFileType* gif, const GifByteType* data, int length) {
    auto* f = static_cast<GifFile*>(gif->UserData);
    if (f->write_errno) return 0;
    for (int i = 0; i < length;) {
      size_t n = std::min(size_t(length - i), kFileBuffer - f->buffer.size());
      f->buffer.insert(f->buffer.end(), data + i, data + i + n);
      i += int(n);
      if (f->buffer.size() == kFileBuffer && !f->drain()) return 0;
    }
    return length;
  }

  bool drain() {
    size_t done = 0;
    while (done < buffer.size()) {
      ssize_t n = ::write(fd, buffer.data() + done, buffer.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        write_errno = n < 0 ? errno : EIO;
        buffer.clear();
        return false;
      }
      done += size_t(n);
    }
    buffer.clear();
    return true;
  }

  base::Error error(const char* what) const {
    if (write_errno)
      return base::Error(fmt::format("write {}: {}", path.string(), base::os_error(write_errno)));
    return base::Error(fmt::format("{}: {}", what, gif ? GifErrorString(gif->Error) : "no GIF writer"));
  }

  void close() {
    if (gif) {
      int code = 0;
      EGifCloseFile(gif, &code);
      gif = nullptr;
    }
    // Unfinished: a temporary file is removed, never renamed into place.
    out.reset();
    fd = -1;
  }

  static ColorMapObject* make_map(const uint8_t* palette, int entries) {
    std::array<GifColorType, 256> colours{};
    for (int i = 0; i < entries; ++i)
      colours[size_t(i)] = {palette[size_t(i) * 3], palette[size_t(i) * 3 + 1], palette[size_t(i) * 3 + 2]};
    return GifMakeMapObject(entries, colours.data());
  }

  // Logical screen, global table and the loop-forever extension.
  base::Status write_header(const HeaderJob& job) {
    ColorMapObject* global = make_map(job.palette.data(), job.entries);
    if (!global) return base::fail("GIF palette: out of memory");
    int r = EGifPutScreenDesc(gif, int(width), int(height), 1, 0, global);
    GifFreeMapObject(global);
    if (r == GIF_ERROR) return base::fail(error("GIF header"));
    const char application[] = "NETSCAPE2.0";
    const GifByteType loop_forever[3] = {1, 0, 0};
    if (EGifPutExtensionLeader(gif, APPLICATION_EXT_FUNC_CODE) == GIF_ERROR ||
        EGifPutExtensionBlock(gif, 11, application) == GIF_ERROR ||
        EGifPutExtensionBlock(gif, 3, loop_forever) == GIF_ERROR || EGifPutExtensionTrailer(gif) == GIF_ERROR)
      return base::fail(error("GIF loop extension"));
    return {};
  }

  base::Status write_image(const ImageJob& job) {
    const EncodedImage& f = job.image;
    GraphicsControlBlock gcb{};
    gcb.DisposalMode = DISPOSE_DO_NOT;
    gcb.UserInputFlag = false;
    gcb.DelayTime = job.delay;
    gcb.TransparentColor = f.transparent >= 0 ? f.transparent : NO_TRANSPARENT_COLOR;
    GifByteType extension[4];
    size_t length = EGifGCBToExtension(&gcb, extension);
    if (EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, int(length), extension) == GIF_ERROR)
      return base::fail(error("GIF frame delay"));
    ColorMapObject* map = nullptr;
    if (f.local_palette) {
      map = make_map(f.table.data(), f.entries);
      if (!map) return base::fail("GIF palette: out of memory");
    } else if (gif->Image.ColorMap) {
      // giflib keeps a copy of the last local table and, given none, drops
      // that copy without freeing it.
      GifFreeMapObject(gif->Image.ColorMap);
      gif->Image.ColorMap = nullptr;
    }
    // giflib writes the code size the table implies, which the data was
    // encoded with; the data goes in as it is.
    int r = EGifPutImageDesc(gif, f.left, f.top, f.width, f.height, false, map);
    if (map) GifFreeMapObject(map);
    if (r == GIF_ERROR) return base::fail(error("GIF image"));
    for (size_t at = 0; at < f.blocks.size(); at += size_t(f.blocks[at]) + 1)
      if (EGifPutCodeNext(gif, &f.blocks[at]) == GIF_ERROR) return base::fail(error("GIF image data"));
    if (EGifPutCodeNext(gif, nullptr) == GIF_ERROR) return base::fail(error("GIF image data"));
    return {};
  }

  base::Status write(FileJob& job) {
    if (auto* header = std::get_if<HeaderJob>(&job)) return write_header(*header);
    return write_image(std::get<ImageJob>(job));
  }
};

// Helper threads for the row loops: the compose thread and the decoder
// need cores of their own.
unsigned row_helpers() { return std::min(3u, std::max(base::usable_cores(), 2u) - 1); }

} // namespace

struct GifWriter::State {
  explicit State(GifThreads threads)
      : threaded(threads == GifThreads::Parallel), rows(threaded ? row_helpers() : 0),
        global_search(rows.workers()), local_search(rows.workers()) {
    encoders.resize(rows.workers());
  }

  GifFile file;
  // The file stage: on a thread of its own when parallel, so that LZW and
  // the writes overlap the next frame's work; else run by the caller.
  const bool threaded;
  base::Task<void> file_task;
  bool file_running = false;         // file_task started and not yet joined
  std::atomic<bool> file_ran{false}; // set first thing by its body
  std::mutex file_mutex;
  std::condition_variable file_wake, file_idle;
  std::deque<FileJob> file_jobs;
  bool file_busy = false; // the thread is writing a job it took
  bool file_closing = false;
  std::optional<base::Error> file_failure; // ends the stage; returned from then on
  uint64_t written = 0;                    // images in the file
  bool header_sent = false;
  uint64_t handed = 0; // images given to the file stage

  RowPool rows;
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> canvas; // RGBA as a viewer shows it
  // The source colour (BGRA as received) each pixel had when it was last
  // written: changes are measured against it, so that a pixel whose palette
  // colour is a little off is not written again in every frame.
  std::vector<uint8_t> sent;
  std::vector<uint8_t> box;
  std::optional<EncodedImage> pending;
  std::vector<LzwEncoder> encoders; // one per worker
  std::vector<LzwStretch> stretches;
  std::vector<uint8_t> chosen; // scratch of encode: the symbols LZW wrote
  // Scratch of encode, per pixel of the image: its source (BGRA), what is
  // shown (RGBA) and how far off LZW may show it.
  std::vector<uint32_t> sources, shown;
  std::vector<uint8_t> tolerances;
  double delay = 0; // centiseconds owed to the pending frame
  // The global table and the newest local one, the two palettes a frame
  // can use without bringing its own; a search (with its memo) per worker.
  std::array<uint8_t, 768> global_palette{};
  int global_colours = 0;
  std::vector<PaletteSearch> global_search;
  std::array<uint8_t, 768> local_palette{};
  std::vector<PaletteSearch> local_search;
  bool local_first = false; // the previous frame used the local one
  // Per row: does it hold a pixel shown further than kFarError off its
  // source (as last written)?
  std::vector<uint8_t> far_rows;
  std::vector<uint32_t> changed_from, changed_to; // scratch of add_frame

  ~State() {
    // An abandoned writer drops what is queued: the file is unfinished anyway.
    if (file_running) {
      {
        std::lock_guard lock(file_mutex);
        file_jobs.clear();
        file_closing = true;
      }
      file_wake.notify_all();
      (void)file_task.join();
    }
    file.close();
  }

  void start_file_stage() {
    if (!threaded) return;
    file_task = base::Task<void>("export-gif-file", [this] {
      file_ran = true;
      file_loop();
    });
    file_running = true;
    if (file_task.finished() && !file_ran) {
      // No thread: every submit gives the reason instead of waiting for it.
      auto failed = file_task.join();
      file_running = false;
      std::lock_guard lock(file_mutex);
      file_failure = std::move(failed.error());
    }
  }

  void file_loop() {
    std::unique_lock lock(file_mutex);
    for (;;) {
      file_wake.wait(lock, [&] { return !file_jobs.empty() || file_closing; });
      if (file_jobs.empty()) return;
      FileJob job = std::move(file_jobs.front());
      file_jobs.pop_front();
      file_busy = true;
      lock.unlock();
      file_idle.notify_all(); // room in the queue
      base::Status status;
      try {
        status = file.write(job);
      } catch (const std::exception& e) {
        // Nobody would catch it on this thread: the export gets it as its error.
        status = base::failf("GIF file writer: {}", e.what());
      }
      lock.lock();
      file_busy = false;
      if (!status) {
        file_failure = std::move(status.error());
        file_jobs.clear();
        file_idle.notify_all();
        return;
      }
      if (std::holds_alternative<ImageJob>(job)) ++written;
      file_idle.notify_all();
    }
  }

  base::Status submit(FileJob job) {
    if (!threaded) {
      if (file_failure) return base::fail(*file_failure);
      base::Status status = file.write(job);
      if (!status) {
        file_failure = status.error();
        return status;
      }
      if (std::holds_alternative<ImageJob>(job)) ++written;
      return {};
    }
    std::unique_lock lock(file_mutex);
    file_idle.wait(lock, [&] { return file_jobs.size() < kQueuedJobs || file_failure; });
    if (file_failure) return base::fail(*file_failure);
    file_jobs.push_back(std::move(job));
    lock.unlock();
    file_wake.notify_one();
    return {};
  }

  // The file stage's failure so far, without waiting.
  base::Status file_status() {
    std::lock_guard lock(file_mutex);
    if (file_failure) return base::fail(*file_failure);
    return {};
  }

  // Waits until everything handed over is in the file (or failed to get
  // there) and ends the file thread.
  base::Status stop_file_stage() {
    if (file_running) {
      {
        std::lock_guard lock(file_mutex);
        file_closing = true;
      }
      file_wake.notify_all();
      (void)file_task.join();
      file_running = false;
    }
    return file_status();
  }

  uint64_t images_written() {
    std::unique_lock lock(file_mutex);
    if (file_running) file_idle.wait(lock, [&] { return (file_jobs.empty() && !file_busy) || file_failure; });
    return written;
  }

  void mark_far_row(uint32_t y) {
    far_rows[y] = row_has_far(&sent[size_t(y) * width * 4], &canvas[size_t(y) * width * 4], width);
  }

  // The delay is settled here, in frame order; the image goes to the file
  // stage.
  base::Status flush_pending() {
    if (!pending) return {};
    double d = std::min(std::max(std::round(delay), 2.0), 65535.0);
    delay -= d;
    ImageJob job{std::move(*pending), int(d)};
    pending.reset();
    ++handed;
    return submit(std::move(job));
  }

  static void reset_searches(std::vector<PaletteSearch>& searches, const std::array<uint8_t, 768>& palette,
                             int colours) {
    for (PaletteSearch& search : searches)
      search.reset(palette, colours);
  }

  // Indexes the changed box: with the global table or the newest local one
  // when either fits, else with a palette of its own, which becomes the
  // newest local one.
  IndexedFrame index_box(uint32_t bw, uint32_t bh, uint16_t left, uint16_t top, size_t opaque) {
    IndexedFrame frame;
    frame.left = left;
    frame.top = top;
    frame.width = uint16_t(bw);
    frame.height = uint16_t(bh);
    frame.indices.resize(size_t(bw) * bh);
    frame.transparent = opaque < frame.indices.size();
    auto try_global = [&] {
      if (!index_with(box, opaque, global_palette, global_search, canvas, width, frame, rows)) return false;
      frame.palette = global_palette;
      frame.local_palette = false;
      local_first = false;
      return true;
    };
    auto try_local = [&] {
      if (local_search[0].empty() ||
          !index_with(box, opaque, local_palette, local_search, canvas, width, frame, rows))
        return false;
      frame.palette = local_palette;
      local_first = true;
      return true;
    };
    // Runs of frames (a zoom, a dimmed picture) tend to fit the palette the
    // frame before them used.
    if (local_first ? try_local() || try_global() : try_global() || try_local()) return frame;
    frame = quantize_rows(box, bw, bh, left, top, kGifSampleFactor, rows);
    local_palette = frame.palette;
    reset_searches(local_search, local_palette, frame.colours);
    local_first = true;
    return frame;
  }

  struct Bounds {
    uint32_t x0, y0, x1, y1; // empty while x0 > x1
    void add(uint32_t first, uint32_t last, uint32_t y) {
      x0 = std::min(x0, first);
      x1 = std::max(x1, last);
      y0 = std::min(y0, y);
      y1 = std::max(y1, y);
    }
    void add(const Bounds& b) {
      if (b.x0 <= b.x1) {
        add(b.x0, b.x1, b.y0);
        add(b.x0, b.x1, b.y1);
      }
    }
  };

  // Pixels whose new colour is no closer to the source (the box picture)
  // than the one already shown become transparent, which leaves long runs
  // for LZW, and the box shrinks to what is left. False when nothing is
  // left to show.
  bool show(IndexedFrame& f) {
    std::vector<Bounds> parts(rows.workers(), Bounds{f.width, f.height, 0, 0});
    rows.run(f.height, std::max<uint32_t>(f.width, width / 2),
             [&](unsigned worker, uint32_t first, uint32_t end) {
               Bounds b = parts[worker];
               for (uint32_t y = first; y < end; ++y) {
                 uint8_t* row = f.indices.data() + size_t(y) * f.width;
                 uint8_t* shown = canvas.data() + ((size_t(f.top) + y) * width + f.left) * 4;
                 uint32_t row_first = f.width, row_last = 0;
                 for (uint32_t x = 0; x < f.width; ++x) {
                   uint8_t& index = row[x];
                   if (index == kGifTransparent) continue;
                   const uint8_t* p = &box[(size_t(y) * f.width + x) * 4];
                   const uint8_t* colour = &f.palette[size_t(index) * 3];
                   if (colour_distance(p, colour) >= colour_distance(p, shown + size_t(x) * 4)) {
                     index = kGifTransparent;
                     continue;
                   }
                   row_first = std::min(row_first, x);
                   row_last = x;
                 }
                 if (row_first <= row_last) b.add(row_first, row_last, y);
               }
               parts[worker] = b;
             });
    Bounds all{f.width, f.height, 0, 0};
    for (const Bounds& b : parts)
      all.add(b);
    // Rows left out get their far marks renewed here (those written, once
    // encoded): a dropped pixel's source may have moved on from what is
    // shown.
    rows.run(f.height, width, [&](unsigned, uint32_t first, uint32_t end) {
      for (uint32_t y = first; y < end; ++y)
        if (all.x0 > all.x1 || y < all.y0 || y > all.y1) mark_far_row(f.top + y);
    });
    if (all.x0 > all.x1) return false;
    const uint32_t x0 = all.x0, y0 = all.y0, w = all.x1 - x0 + 1, h = all.y1 - y0 + 1;
    if (w != f.width || h != f.height) {
      std::vector<uint8_t> cropped(size_t(w) * h);
      for (uint32_t y = 0; y < h; ++y)
        std::memcpy(&cropped[size_t(y) * w], &f.indices[size_t(y0 + y) * f.width + x0], w);
      f.indices = std::move(cropped);
      f.left = uint16_t(f.left + x0);
      f.top = uint16_t(f.top + y0);
      f.width = uint16_t(w);
      f.height = uint16_t(h);
    }
    f.transparent = std::memchr(f.indices.data(), kGifTransparent, f.indices.size()) != nullptr;
    return true;
  }

  // Row y of an image's sources, what it shows and its tolerances.
  void set_targets(const IndexedFrame& f, std::span<const uint8_t> bgra, uint32_t y) {
    const uint32_t sy = f.top + y;
    const size_t k = size_t(sy) * width + f.left, i = size_t(y) * f.width;
    std::memcpy(&sources[i], &bgra[k * 4], size_t(f.width) * 4);
    std::memcpy(&shown[i], &canvas[k * 4], size_t(f.width) * 4);
    // Without a row or column beyond, the pixel itself stands in for it.
    const uint8_t* src = &bgra[k * 4];
    const uint8_t* above = sy > 0 ? src - size_t(width) * 4 : src;
    const uint8_t* below = sy + 1 < height ? src + size_t(width) * 4 : src;
    const uint32_t x0 = f.left == 0 ? 1 : 0, x1 = f.left + f.width == width ? f.width - 1 : f.width;
    if (x0 < x1)
      row_tolerances(src + size_t(x0) * 4, above + size_t(x0) * 4, below + size_t(x0) * 4,
                     &tolerances[i + x0], x1 - x0);
    for (uint32_t x : {0u, uint32_t(f.width - 1)}) {
      if (x >= x0 && x < x1) continue;
      const uint8_t* p = src + size_t(x) * 4;
      const uint8_t* left = f.left + x > 0 ? p - 4 : p;
      const uint8_t* right = f.left + x + 1 < width ? p + 4 : p;
      const int d = std::max(
          std::max(colour_distance(p, left), colour_distance(p, right)),
          std::max(colour_distance(p, above + size_t(x) * 4), colour_distance(p, below + size_t(x) * 4)));
      tolerances[i + x] = uint8_t(std::min(kLossyError, d));
    }
  }

  // Settles what a frame shows and encodes it. A local table holds only the
  // colours the image uses, in the smallest size that fits them and the
  // transparent index (its last entry): small changes then cost a few bytes
  // of table and shorter LZW codes. LZW may show a pixel in another colour
  // of the table within kLossyError of its source (or, where it shows one
  // already, leave it transparent), never further off than its own index.
  // What it chose is painted onto the canvas; pixels written anew are
  // remembered in `sent`; the far marks of the image's rows are renewed.
  EncodedImage encode(IndexedFrame& f, std::span<const uint8_t> bgra) {
    EncodedImage image;
    image.left = f.left;
    image.top = f.top;
    image.width = f.width;
    image.height = f.height;
    image.local_palette = f.local_palette;
    int usable = global_colours, transparent = kGifTransparent;
    if (f.local_palette) {
      std::array<int, 256> remap;
      remap.fill(-1);
      int used = 0;
      for (uint8_t index : f.indices)
        if (index != kGifTransparent && remap[index] < 0) {
          std::memcpy(&image.table[size_t(used) * 3], &f.palette[size_t(index) * 3], 3);
          remap[index] = used++;
        }
      int entries = 2;
      while (entries < used + (f.transparent ? 1 : 0))
        entries *= 2;
      image.entries = entries;
      transparent = entries - 1;
      usable = used;
      remap[kGifTransparent] = transparent;
      for (uint8_t& index : f.indices)
        index = uint8_t(remap[index]);
      image.min_code_size = std::max(2, std::countr_zero(unsigned(entries)));
    } else {
      image.table = global_palette;
    }
    if (f.transparent) image.transparent = transparent;
    const uint8_t* table = image.table.data();
    const size_t n = f.indices.size();
    const bool has_transparent = f.transparent;
    chosen.resize(n);
    sources.resize(n);
    shown.resize(n);
    tolerances.resize(n);
    // Each stretch of rows on a worker: its targets, its codes, then what
    // it shows. A stretch reads and paints only its own rows of the canvas.
    const uint32_t stretch_rows = std::max<uint32_t>(1, uint32_t(kStretchPixels / f.width));
    const uint32_t count = (f.height + stretch_rows - 1) / stretch_rows;
    stretches.resize(count);
    rows.run(count, UINT32_MAX, [&](unsigned worker, uint32_t first_stretch, uint32_t end_stretch) {
      for (uint32_t k = first_stretch; k < end_stretch; ++k) {
        const uint32_t y0 = k * stretch_rows, y1 = std::min<uint32_t>(f.height, y0 + stretch_rows);
        const size_t base = size_t(y0) * f.width;
        for (uint32_t y = y0; y < y1; ++y)
          set_targets(f, bgra, y);
        struct Judges {
          const uint32_t* sources;
          const uint32_t* shown;
          const uint8_t* tolerances;
          const uint8_t* indices;
          const uint8_t* table;
          int transparent, usable;
          bool has_transparent;
          static int error(uint32_t bgra, uint32_t rgb) {
            return std::abs(int(bgra >> 16 & 255) - int(rgb & 255)) +
                   std::abs(int(bgra >> 8 & 255) - int(rgb >> 8 & 255)) +
                   std::abs(int(bgra & 255) - int(rgb >> 16 & 255));
          }
          uint32_t colour(int symbol) const {
            const uint8_t* c = &table[size_t(symbol) * 3];
            return uint32_t(c[0]) | uint32_t(c[1]) << 8 | uint32_t(c[2]) << 16;
          }
          auto at(size_t i) const {
            const uint32_t p = sources[i];
            const bool kept = has_transparent && indices[i] == transparent;
            const int own = error(p, kept ? shown[i] : colour(indices[i]));
            const int limit = std::max(own, int(tolerances[i]));
            return [this, p, kept, own, limit](uint8_t symbol) {
              if (symbol == transparent && has_transparent)
                // Only where the pixel is transparent already: a changed
                // pixel left transparent would not be written again.
                return kept ? own : kNoMatch;
              if (symbol >= usable) return kNoMatch;
              const int e = error(p, colour(symbol));
              return e <= limit ? e : kNoMatch;
            };
          }
        };
        const Judges cost{&sources[base], &shown[base], &tolerances[base], &f.indices[base], table,
                          transparent,    usable,       has_transparent};
        encoders[worker].encode(&f.indices[base], size_t(y1 - y0) * f.width, image.min_code_size, cost,
                                &chosen[base], stretches[k]);
        for (uint32_t y = y0; y < y1; ++y) {
          const size_t row = size_t(f.top + y) * width + f.left;
          for (uint32_t x = 0; x < f.width; ++x) {
            const size_t i = size_t(y) * f.width + x;
            const uint8_t symbol = chosen[i];
            if (symbol == transparent && has_transparent) continue;
            std::memcpy(&canvas[(row + x) * 4], &table[size_t(symbol) * 3], 3);
            if (has_transparent && f.indices[i] == transparent)
              std::memcpy(&sent[(row + x) * 4], &bgra[(row + x) * 4], 4);
          }
          mark_far_row(f.top + y);
        }
      }
    });
    image.blocks = join_stretches(stretches, image.min_code_size);
    return image;
  }

  base::Status add_frame(std::span<const uint8_t> bgra, uint32_t fps);
};

GifWriter::GifWriter() = default;
GifWriter::~GifWriter() = default;
GifWriter::GifWriter(GifWriter&&) noexcept = default;
GifWriter& GifWriter::operator=(GifWriter&&) noexcept = default;

base::Result<GifWriter> GifWriter::create(base::OutputFile out, uint32_t width, uint32_t height,
                                          GifThreads threads) {
  if (width == 0 || height == 0 || width > 65535 || height > 65535)
    return base::failf("GIF of {}x{}: each side must be 1 to 65535", width, height);
  GifWriter writer;
  try {
    writer.state_ = std::make_unique<State>(threads);
  } catch (const std::system_error& e) {
    return base::failf("GIF writer threads: {}", e.what());
  }
  State& s = *writer.state_;
  s.width = width;
  s.height = height;
  GifFile& file = s.file;
  file.path = out.name();
  file.width = width;
  file.height = height;
  file.buffer.reserve(kFileBuffer);
  file.out.emplace(std::move(out));
  if (auto opened = file.out->open(); !opened)
    return base::failf("create {}: {}", file.path.string(), opened.error().line());
  file.fd = file.out->fd();
  int code = 0;
  file.gif = EGifOpen(&file, &GifFile::write_bytes, &code);
  if (!file.gif) return base::failf("GIF writer: {}", GifErrorString(code));
  EGifSetGifVersion(file.gif, true);
  try {
    s.start_file_stage();
  } catch (const std::system_error& e) {
    return base::failf("GIF writer thread: {}", e.what());
  }
  return writer;
}

base::Status GifWriter::State::add_frame(std::span<const uint8_t> bgra, uint32_t fps) {
  // A failed write ends the export as soon as it is known.
  TRY_STATUS(file_status());
  const size_t pixels = size_t(width) * height;
  if (bgra.size() < pixels * 4)
    return base::failf("frame of {} bytes, {} needed for {}x{}", bgra.size(), pixels * 4, width, height);
  auto to_rgba = [&](size_t k, uint8_t* out) {
    out[0] = bgra[k * 4 + 2];
    out[1] = bgra[k * 4 + 1];
    out[2] = bgra[k * 4];
    out[3] = 255;
  };

  if (canvas.empty()) {
    canvas.resize(pixels * 4);
    rows.run(height, width, [&](unsigned, uint32_t first, uint32_t end) {
      for (size_t k = size_t(first) * width; k < size_t(end) * width; ++k)
        to_rgba(k, &canvas[k * 4]);
    });
    sent.assign(bgra.begin(), bgra.begin() + std::ptrdiff_t(pixels * 4));
    IndexedFrame frame = quantize_rows(canvas, width, height, 0, 0, kGifSampleFactor, rows);
    far_rows.assign(height, 0);
    global_palette = frame.palette;
    global_colours = frame.colours;
    reset_searches(global_search, global_palette, frame.colours);
    frame.local_palette = false;
    HeaderJob header;
    header.palette = global_palette;
    header.entries = 256;
    header_sent = true;
    TRY_STATUS(submit(std::move(header)));
    TRY_STATUS(flush_pending());
    pending = encode(frame, bgra);
  } else {
    // `sent` keeps the received BGRA bytes, so unchanged rows without badly
    // shown pixels are found by comparing memory, and only changed pixels
    // are converted. A pixel that moved away from its written colour but
    // whose shown colour is still within the threshold of it needs nothing.
    auto changed = [&](size_t k) {
      const uint8_t* p = &bgra[k * 4];
      const uint8_t rgb[3] = {p[2], p[1], p[0]};
      const int off = colour_distance(rgb, &canvas[k * 4]);
      return off > kFarError ||
             (off > kChangeThreshold && colour_distance(p, &sent[k * 4]) > kChangeThreshold);
    };
    const size_t stride = size_t(width) * 4;
    std::vector<Bounds> parts(rows.workers(), Bounds{width, height, 0, 0});
    // Each row's first and last changed pixel (first = width: none); no
    // pixel outside them changed.
    changed_from.resize(height);
    changed_to.resize(height);
    rows.run(height, width, [&](unsigned worker, uint32_t first_row, uint32_t end_row) {
      Bounds b = parts[worker];
      for (uint32_t y = first_row; y < end_row; ++y) {
        changed_from[y] = width;
        const size_t row = size_t(y) * width;
        if (!far_rows[y] && std::memcmp(&bgra[row * 4], &sent[row * 4], stride) == 0) continue;
        uint32_t first = width, last = 0;
        for (uint32_t x = 0; x < width; ++x)
          if (changed(row + x)) {
            first = x;
            break;
          }
        if (first == width) continue;
        for (uint32_t x = width; x-- > first;)
          if (changed(row + x)) {
            last = x;
            break;
          }
        changed_from[y] = first;
        changed_to[y] = last;
        b.add(first, last, y);
      }
      parts[worker] = b;
    });
    Bounds all{width, height, 0, 0};
    for (const Bounds& b : parts)
      all.add(b);
    if (all.x0 <= all.x1) {
      const uint32_t x0 = all.x0, y0 = all.y0, bw = all.x1 - x0 + 1, bh = all.y1 - y0 + 1;
      // Cleared by the workers, row by row, as each fills its rows.
      box.resize(size_t(bw) * bh * 4);
      std::vector<size_t> opaque_parts(rows.workers(), 0);
      rows.run(bh, bw, [&](unsigned worker, uint32_t first, uint32_t end) {
        std::memset(&box[size_t(first) * bw * 4], 0, size_t(end - first) * bw * 4);
        size_t opaque = 0;
        for (uint32_t y = first; y < end; ++y) {
          if (changed_from[y0 + y] == width) continue;
          const uint32_t from = changed_from[y0 + y], to = changed_to[y0 + y];
          const size_t k = size_t(y0 + y) * width + from;
          opaque += build_box_row(&bgra[k * 4], &canvas[k * 4], &sent[k * 4],
                                  &box[(size_t(y) * bw + from - x0) * 4], to - from + 1);
        }
        opaque_parts[worker] += opaque;
      });
      size_t opaque = 0;
      for (size_t n : opaque_parts)
        opaque += n;
      IndexedFrame frame = index_box(bw, bh, uint16_t(x0), uint16_t(y0), opaque);
      if (show(frame)) {
        TRY_STATUS(flush_pending());
        pending = encode(frame, bgra);
      }
    }
  }
  delay += 100.0 / double(std::max(fps, 1u));
  return {};
}

base::Status GifWriter::add_frame(std::span<const uint8_t> bgra, uint32_t fps) {
  if (!state_ || !state_->file.gif) return base::fail("GIF writer is closed");
  return state_->add_frame(bgra, fps);
}

base::Status GifWriter::finish() {
  if (!state_ || !state_->file.gif) return base::fail("GIF writer is closed");
  State& s = *state_;
  export_log()->debug("GIF: {} frames written", s.handed);
  base::Status flushed = s.file_status();
  if (flushed && !s.header_sent) {
    s.header_sent = true;
    flushed = s.submit(HeaderJob{}); // two black entries
  }
  if (flushed) flushed = s.flush_pending();
  base::Status stopped = s.stop_file_stage();
  if (flushed && !stopped) flushed = std::move(stopped);
  GifFile& file = s.file;
  // EGifCloseFile writes the trailer through our buffer.
  int code = 0;
  int closed = EGifCloseFile(file.gif, &code);
  file.gif = nullptr;
  base::Status result;
  if (!flushed)
    result = base::fail(std::move(flushed.error()));
  else if (closed == GIF_ERROR)
    result = base::failf("GIF trailer: {}", GifErrorString(code));
  if (file.write_errno == 0) file.drain();
  if (result && file.write_errno)
    result = base::failf("write {}: {}", file.path.string(), base::os_error(file.write_errno));
  if (result) {
    if (auto finished = file.out->finish(base::Durability::Synced); !finished)
      result = base::failf("close {}: {}", file.path.string(), finished.error().line());
  }
  file.out.reset();
  file.fd = -1;
  return result;
}

uint64_t GifWriter::written() const { return state_ ? state_->images_written() : 0; }

} // namespace tavlio
