/*
 * Turns RGBA pixels into GIF palette indices. quantize_rows first numbers the colours exactly, and
 * a 256th colour sends it on to a learned palette. For that, NeuQuant::learn trains a Network on
 * the opaque pixels, one sample at a time, since each sample moves the neurons the next one meets.
 * The trained neurons become a palette sorted by green, an order nearest() depends on. Only then
 * are the pixels mapped, in bands of rows over the pool.
 */
#include "export/gif_quantize.h"

#include <cstring>

namespace tavlio {

namespace {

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
// What a win costs the neuron's bias: 65,536, which the contest shifts right by 12 to 16. That is
// one 8-bit colour level in the scaled units, so each win makes the neuron look one level further
// away.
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

// Every neuron's distance to a sample, plain and less its bias, with the
// smallest of each, and the frequency and bias decay of the contest.
GIF_VECTOR_LOOP void contest_distances(int n, const int* __restrict r, const int* __restrict g,
                                       const int* __restrict b, const int* __restrict a, int* __restrict bias,
                                       int* __restrict freq, int* __restrict dist, int* __restrict biasdist,
                                       int x0, int x1, int x2, int x3, int* __restrict best_dist,
                                       int* __restrict best_biasdist) {
  // Only the smallest values are kept here, not their positions, which keeps the loop simple
  // enough to run over several neurons at once. contest() finds the positions afterwards in dist
  // and biasdist.
  int smallest = INT_MAX, smallest_biased = INT_MAX;
  for (int i = 0; i < n; ++i) {
    const int d = std::abs(r[i] - x0) + std::abs(g[i] - x1) + std::abs(b[i] - x2) + std::abs(a[i] - x3);
    const int bd = d - (bias[i] >> (kIntBiasShift - kNetBiasShift));
    dist[i] = d;
    biasdist[i] = bd;
    smallest = std::min(smallest, d);
    smallest_biased = std::min(smallest_biased, bd);
    // A frequency below 1,024 shifts to 0 and does not decay. With 255 neurons each starts at 257;
    // twelve wins of 64 bring it to 1,025, and from then on a pass takes 1 from it and gives 1,024
    // back to the bias.
    const int betafreq = freq[i] >> kBetaShift;
    freq[i] -= betafreq;
    bias[i] += betafreq << kGammaShift;
  }
  *best_dist = smallest;
  *best_biasdist = smallest_biased;
}

// A line of neurons, each a colour, trained by learn(). Neighbours in the line are pulled
// together, so an index is a position in the line and must not be reordered during training. The
// planes, bias, freq and both scratch vectors all hold `size` entries.
struct Network {
  int size;
  // R, G, B, A planes of the neurons, scaled by 1 << kNetBiasShift: one
  // plane per channel lets the contest run over several neurons at once.
  std::array<std::vector<int>, 4> planes;
  std::vector<int> bias, freq;
  // Pull of a neighbour by its distance in the line, filled by set_radpower(). It has size / 8
  // entries, the largest radius learn() starts with, and the radius only shrinks.
  std::vector<int> radpower;
  std::vector<int> dist, biasdist; // scratch of the contest

  explicit Network(int n)
      : size(n), bias(size_t(n), 0), freq(size_t(n), kIntBias / n), dist(size_t(n)), biasdist(size_t(n)) {
    for (auto& plane : planes)
      plane.resize(size_t(n));
    for (int i = 0; i < n; ++i) {
      // The neurons start evenly spaced from black upwards, with the same value in all four
      // channels. Of 255 neurons, number 128 starts at 2,056, which is level 128.5.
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
    // The truly nearest neuron pays for the win, even when the bias hands the sample to another
    // one, whose index is returned to be moved.
    freq[size_t(bestpos)] += kBeta;
    bias[size_t(bestpos)] -= kBetaGamma;
    return bestbiaspos;
  }

  // Moves one neuron towards the sample by alpha / 1024 of the gap. At the initial alpha it lands
  // on the sample; at 512 a channel at 2,056 with a sample of 4,080 goes to 3,068.
  void alter_single(int alpha, int i, const std::array<int, 4>& x) {
    for (int c = 0; c < 4; ++c) {
      int& n = planes[size_t(c)][size_t(i)];
      n -= (alpha * (n - x[size_t(c)])) / kInitAlpha;
    }
  }

  void alter_neighbours(int rad, int i, const std::array<int, 4>& x) {
    // Both bounds are exclusive, so at most rad - 1 neurons on each side move and radpower is read
    // from 1 to rad - 1. At the ends of the line one side simply stops earlier.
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

  // The pull falls with the square of the distance. For rad 31 and alpha 1024, distance 1 gets 255
  // x 1024, nearly the whole gap once divided by kAlphaRadBias, and distance 30 gets 16 x 1024, a
  // sixteenth. A rad of 0 skips the loop and so the division by it.
  void set_radpower(int rad, int alpha) {
    for (int i = 0; i < rad; ++i)
      radpower[size_t(i)] =
          int(int64_t(alpha) * (((int64_t(rad) * rad - int64_t(i) * i) * kRadBias) / (int64_t(rad) * rad)));
  }

  void learn(std::span<const uint8_t> rgba, int sample_factor) {
    const int pixels = int(rgba.size() / 4);
    if (pixels == 0) return;
    const int alphadec = 30 + (sample_factor - 1) / 3;
    // With fewer pixels than sample_factor there are no samples, and the neurons keep their
    // starting colours.
    const int samplepixels = pixels / sample_factor;
    int delta = samplepixels / kCycles;
    // Below 100 samples every sample is a cycle of its own; a delta of 0 would divide by zero in
    // the test at the end of the loop.
    if (delta == 0) delta = 1;
    int alpha = kInitAlpha;
    int radius = (size >> 3) * kRadiusBias;
    int rad = radius >> kRadiusBiasShift;
    // A radius of 1 reaches no neighbour, as the bounds in alter_neighbours() are exclusive.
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
      // One subtraction is enough, as the step never exceeds the pixel count: the larger steps are
      // used only from 503 pixels up.
      if (pix >= pixels) pix -= pixels;
      ++i;
      if (i % delta == 0) {
        // For 255 neurons and a sample factor of 1, the first cycle takes alpha from 1,024 to 990
        // and radius from 1,984 to 1,918, so rad goes from 31 to 29. The table must be refilled,
        // since it depends on both.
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
      // Adds half a level before dropping the fixed-point bits, so 2,056 becomes 129.
      int v = (net.neuron(i, c) + (1 << (kNetBiasShift - 1))) >> kNetBiasShift;
      q.map_[size_t(i)][size_t(c)] = uint8_t(std::clamp(v, 0, 255));
    }
  // Sorted by green so that a search can start near the colour and stop once
  // green alone is further than the best match.
  std::stable_sort(q.map_.begin(), q.map_.end(), [](const auto& a, const auto& b) { return a[1] < b[1]; });
  // green_index_[g] becomes the first entry whose green is at least g, or the palette's size when
  // there is none. With greens 10, 40, 40 and 200, g = 40 gives 1 and g = 201 gives 4.
  size_t k = 0;
  for (int g = 0; g < 256; ++g) {
    while (k < q.map_.size() && q.map_[k][1] < g)
      ++k;
    q.green_index_[size_t(g)] = int(k);
  }
  return q;
}

// Finds the entry with the smallest sum of channel differences by walking outwards from the
// colour's green, one step up and one step down in turn. The green difference alone is a lower
// bound and only grows along each walk, so a walk ends once it reaches the best sum. On a tie the
// entry met first stays.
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

namespace gif {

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
    // Past the 255th colour the pass goes on only to find transparent pixels, as the flag must
    // cover the whole picture.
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

  // Transparent pixels are left out of the training, where their colours would pull neurons away
  // from those that show.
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
  // The exact pass has already written 255 colours here.
  frame.palette.fill(0);
  frame.colours = net.size();
  for (int i = 0; i < net.size(); ++i)
    std::memcpy(&frame.palette[size_t(i) * 3], net.colour(i).data(), 3);
  // Screens repeat colours a lot: remember the answers (a memo per worker).
  std::vector<ColourTable> memos;
  memos.reserve(rows.workers());
  for (unsigned i = 0; i < rows.workers(); ++i)
    memos.emplace_back(16);
  // Each worker fills its own memo, and nearest() only reads the palette, so the workers need no
  // lock. Every pixel is written again, which replaces the indices the exact pass left behind.
  rows.run(height, width, [&](unsigned worker, uint32_t first, uint32_t end) {
    ColourTable& memo = memos[worker];
    for (size_t k = size_t(first) * width; k < size_t(end) * width; ++k) {
      const uint8_t* p = rgba.data() + k * 4;
      if (p[3] == 0) {
        frame.indices[k] = kGifTransparent;
        continue;
      }
      // Alpha belongs in the key because nearest() weighs it too: the same RGB with another alpha
      // may get another index.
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

} // namespace gif

IndexedFrame quantize_gif_frame(std::span<const uint8_t> rgba, uint32_t width, uint32_t height, uint16_t left,
                                uint16_t top, int sample_factor) {
  gif::RowPool here(0);
  return gif::quantize_rows(rgba, width, height, left, top, sample_factor, here);
}

} // namespace tavlio
