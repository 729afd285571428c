#include "gifenc.h"

#include "log.h"

#include <gif_lib.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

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

struct Network {
  int size;
  std::vector<std::array<int, 4>> neurons; // R, G, B, A scaled by 1 << kNetBiasShift
  std::vector<int> bias, freq;
  std::vector<int> radpower;

  explicit Network(int n) : size(n), neurons(size_t(n)), bias(size_t(n), 0), freq(size_t(n), kIntBias / n) {
    for (int i = 0; i < n; ++i) {
      int v = (i << (kNetBiasShift + 8)) / n;
      neurons[size_t(i)] = {v, v, v, v};
    }
    radpower.assign(size_t(std::max(n >> 3, 1)), 0);
  }

  // The winning neuron for a sample, with the frequency bias that lets
  // rarely chosen neurons win now and then.
  int contest(const std::array<int, 4>& x) {
    int bestd = INT_MAX, bestbiasd = INT_MAX, bestpos = 0, bestbiaspos = 0;
    for (int i = 0; i < size; ++i) {
      const auto& n = neurons[size_t(i)];
      int dist =
          std::abs(n[0] - x[0]) + std::abs(n[1] - x[1]) + std::abs(n[2] - x[2]) + std::abs(n[3] - x[3]);
      if (dist < bestd) {
        bestd = dist;
        bestpos = i;
      }
      int biasdist = dist - (bias[size_t(i)] >> (kIntBiasShift - kNetBiasShift));
      if (biasdist < bestbiasd) {
        bestbiasd = biasdist;
        bestbiaspos = i;
      }
      int betafreq = freq[size_t(i)] >> kBetaShift;
      freq[size_t(i)] -= betafreq;
      bias[size_t(i)] += betafreq << kGammaShift;
    }
    freq[size_t(bestpos)] += kBeta;
    bias[size_t(bestpos)] -= kBetaGamma;
    return bestbiaspos;
  }

  void alter_single(int alpha, int i, const std::array<int, 4>& x) {
    auto& n = neurons[size_t(i)];
    for (int c = 0; c < 4; ++c)
      n[size_t(c)] -= (alpha * (n[size_t(c)] - x[size_t(c)])) / kInitAlpha;
  }

  void alter_neighbours(int rad, int i, const std::array<int, 4>& x) {
    int lo = std::max(i - rad, -1), hi = std::min(i + rad, size);
    int j = i + 1, k = i - 1, m = 1;
    auto move = [&](int index, int64_t a) {
      auto& n = neurons[size_t(index)];
      for (int c = 0; c < 4; ++c)
        n[size_t(c)] -= int((a * (n[size_t(c)] - x[size_t(c)])) / kAlphaRadBias);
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
      int v = (net.neurons[size_t(i)][size_t(c)] + (1 << (kNetBiasShift - 1))) >> kNetBiasShift;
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
    size_t i = (key * 2654435761u) & mask_;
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

IndexedFrame quantize_gif_frame(std::span<const uint8_t> rgba, uint32_t width, uint32_t height, uint16_t left,
                                uint16_t top, int sample_factor) {
  IndexedFrame frame;
  frame.left = left;
  frame.top = top;
  frame.width = uint16_t(width);
  frame.height = uint16_t(height);
  const size_t pixels = size_t(width) * height;
  frame.indices.assign(pixels, kGifTransparent);

  // Exact palette while there are at most 255 colours.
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

  std::vector<uint8_t> opaque;
  opaque.reserve(pixels * 4);
  for (size_t k = 0; k < pixels; ++k) {
    const uint8_t* p = rgba.data() + k * 4;
    if (p[3] != 0) opaque.insert(opaque.end(), p, p + 4);
  }
  NeuQuant net = NeuQuant::learn(opaque, 255, sample_factor);
  frame.palette.fill(0);
  frame.colours = net.size();
  for (int i = 0; i < net.size(); ++i)
    std::memcpy(&frame.palette[size_t(i) * 3], net.colour(i).data(), 3);
  // Screens repeat colours a lot: remember the answers.
  ColourTable memo(16);
  for (size_t k = 0; k < pixels; ++k) {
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
  return frame;
}

void paint_gif_canvas(std::vector<uint8_t>& canvas, uint32_t canvas_width, const IndexedFrame& frame) {
  for (uint32_t y = 0; y < frame.height; ++y) {
    const uint8_t* row = frame.indices.data() + size_t(y) * frame.width;
    uint8_t* out = canvas.data() + ((size_t(frame.top) + y) * canvas_width + frame.left) * 4;
    for (uint32_t x = 0; x < frame.width; ++x, out += 4) {
      uint8_t index = row[x];
      if (index == kGifTransparent) continue;
      std::memcpy(out, &frame.palette[size_t(index) * 3], 3);
    }
  }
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

int colour_distance(const uint8_t* a, const uint8_t* b) {
  return std::abs(a[0] - b[0]) + std::abs(a[1] - b[1]) + std::abs(a[2] - b[2]);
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
bool index_with(std::span<const uint8_t> rgba, size_t opaque, const std::array<uint8_t, 768>& palette,
                PaletteSearch& search, const std::vector<uint8_t>& canvas, uint32_t canvas_width,
                IndexedFrame& frame) {
  const size_t far_allowed = opaque / 100;
  const uint64_t budget = uint64_t(kReuseMeanError) * opaque;
  size_t far = 0;
  uint64_t error = 0;
  for (uint32_t y = 0; y < frame.height; ++y) {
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
      if ((d > kFarError || lost) && ++far > far_allowed) return false;
      if (error > budget) return false; // the mean can only end above the limit
      out[x] = index;
    }
  }
  return true;
}

} // namespace

struct GifWriter::State {
  std::filesystem::path path;
  int fd = -1;
  GifFileType* gif = nullptr;
  bool header_written = false;
  std::vector<uint8_t> buffer;
  int write_errno = 0; // the first failed write's error
  uint32_t width = 0, height = 0;
  std::vector<uint8_t> canvas; // RGBA as a viewer shows it
  // The source colour (BGRA as received) each pixel had when it was last
  // written: changes are measured against it, so that a pixel whose palette
  // colour is a little off is not written again in every frame.
  std::vector<uint8_t> sent;
  std::vector<uint8_t> box;
  std::optional<IndexedFrame> pending;
  double delay = 0; // centiseconds owed to the pending frame
  uint64_t written = 0;
  // The global table and the newest local one, the two palettes a frame
  // can use without bringing its own.
  std::array<uint8_t, 768> global_palette{};
  PaletteSearch global_search;
  std::array<uint8_t, 768> local_palette{};
  PaletteSearch local_search;
  bool local_first = false; // the previous frame used the local one
  // Per row: does it hold a pixel shown further than kFarError off its
  // source (as last written)?
  std::vector<uint8_t> far_rows;

  void mark_far_rows(uint32_t top, uint32_t rows) {
    for (uint32_t y = top; y < top + rows; ++y) {
      const uint8_t* in = &sent[size_t(y) * width * 4];
      const uint8_t* shown = &canvas[size_t(y) * width * 4];
      uint8_t far = 0;
      for (uint32_t x = 0; x < width && !far; ++x, in += 4, shown += 4) {
        const uint8_t rgb[3] = {in[2], in[1], in[0]};
        far = colour_distance(rgb, shown) > kFarError;
      }
      far_rows[y] = far;
    }
  }

  ~State() { close(); }

  static int write_bytes(GifFileType* gif, const GifByteType* data, int length) {
    auto* s = static_cast<State*>(gif->UserData);
    if (s->write_errno) return 0;
    for (int i = 0; i < length;) {
      size_t n = std::min(size_t(length - i), kFileBuffer - s->buffer.size());
      s->buffer.insert(s->buffer.end(), data + i, data + i + n);
      i += int(n);
      if (s->buffer.size() == kFileBuffer && !s->drain()) return 0;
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
    if (fd >= 0) {
      ::close(fd);
      fd = -1;
    }
  }

  static ColorMapObject* make_map(const uint8_t* palette, int entries) {
    std::array<GifColorType, 256> colours{};
    for (int i = 0; i < entries; ++i)
      colours[size_t(i)] = {palette[i * 3], palette[i * 3 + 1], palette[i * 3 + 2]};
    return GifMakeMapObject(entries, colours.data());
  }

  // Logical screen, global table and the loop-forever extension.
  base::Status write_header(const uint8_t* palette, int entries) {
    ColorMapObject* global = make_map(palette, entries);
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
    header_written = true;
    return {};
  }

  base::Status flush_pending() {
    if (!pending) return {};
    double d = std::min(std::max(std::round(delay), 2.0), 65535.0);
    delay -= d;
    IndexedFrame& f = *pending;
    // A local table holds only the colours the image uses, in the smallest
    // size that fits them and the transparent index (its last entry): small
    // changes then cost a few bytes of table and shorter LZW codes.
    int entries = 256, transparent_index = kGifTransparent;
    std::array<uint8_t, 768> table;
    if (f.local_palette) {
      std::array<int, 256> remap;
      remap.fill(-1);
      int used = 0;
      for (uint8_t index : f.indices)
        if (index != kGifTransparent && remap[index] < 0) {
          std::memcpy(&table[size_t(used) * 3], &f.palette[size_t(index) * 3], 3);
          remap[index] = used++;
        }
      entries = 2;
      while (entries < used + (f.transparent ? 1 : 0))
        entries *= 2;
      transparent_index = entries - 1;
      std::memset(&table[size_t(used) * 3], 0, size_t(entries - used) * 3);
      remap[kGifTransparent] = transparent_index;
      for (uint8_t& index : f.indices)
        index = uint8_t(remap[index]);
    }
    GraphicsControlBlock gcb{};
    gcb.DisposalMode = DISPOSE_DO_NOT;
    gcb.UserInputFlag = false;
    gcb.DelayTime = int(d);
    gcb.TransparentColor = f.transparent ? transparent_index : NO_TRANSPARENT_COLOR;
    GifByteType extension[4];
    size_t length = EGifGCBToExtension(&gcb, extension);
    if (EGifPutExtension(gif, GRAPHICS_EXT_FUNC_CODE, int(length), extension) == GIF_ERROR)
      return base::fail(error("GIF frame delay"));
    ColorMapObject* map = nullptr;
    if (f.local_palette) {
      map = make_map(table.data(), entries);
      if (!map) return base::fail("GIF palette: out of memory");
    }
    int r = EGifPutImageDesc(gif, f.left, f.top, f.width, f.height, false, map);
    if (map) GifFreeMapObject(map);
    if (r == GIF_ERROR) return base::fail(error("GIF image"));
    if (EGifPutLine(gif, f.indices.data(), int(f.indices.size())) == GIF_ERROR)
      return base::fail(error("GIF image data"));
    ++written;
    pending.reset();
    return {};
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
      if (!index_with(box, opaque, global_palette, global_search, canvas, width, frame)) return false;
      frame.palette = global_palette;
      frame.local_palette = false;
      local_first = false;
      return true;
    };
    auto try_local = [&] {
      if (local_search.empty() || !index_with(box, opaque, local_palette, local_search, canvas, width, frame))
        return false;
      frame.palette = local_palette;
      local_first = true;
      return true;
    };
    // Runs of frames (a zoom, a dimmed picture) tend to fit the palette the
    // frame before them used.
    if (local_first ? try_local() || try_global() : try_global() || try_local()) return frame;
    frame = quantize_gif_frame(box, bw, bh, left, top);
    local_palette = frame.palette;
    local_search.reset(local_palette, frame.colours);
    local_first = true;
    return frame;
  }

  // Pixels whose new colour is no closer to the source (the box picture)
  // than the one already shown become transparent, which leaves long runs
  // for LZW, and the box shrinks to what is left. False when nothing is left
  // to show.
  static bool drop_shown(IndexedFrame& f, std::span<const uint8_t> source, const std::vector<uint8_t>& canvas,
                         uint32_t canvas_width) {
    uint32_t x0 = f.width, y0 = f.height, x1 = 0, y1 = 0;
    for (uint32_t y = 0; y < f.height; ++y) {
      uint8_t* row = f.indices.data() + size_t(y) * f.width;
      const uint8_t* shown = canvas.data() + ((size_t(f.top) + y) * canvas_width + f.left) * 4;
      for (uint32_t x = 0; x < f.width; ++x) {
        uint8_t& index = row[x];
        if (index == kGifTransparent) continue;
        const uint8_t* p = &source[(size_t(y) * f.width + x) * 4];
        if (colour_distance(p, &f.palette[size_t(index) * 3]) >= colour_distance(p, shown + size_t(x) * 4)) {
          index = kGifTransparent;
          continue;
        }
        x0 = std::min(x0, x);
        x1 = std::max(x1, x);
        y0 = std::min(y0, y);
        y1 = y;
      }
    }
    if (x0 > x1) return false;
    const uint32_t w = x1 - x0 + 1, h = y1 - y0 + 1;
    bool transparent = false;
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
    for (uint8_t index : f.indices)
      transparent |= index == kGifTransparent;
    f.transparent = transparent;
    return true;
  }
};

GifWriter::GifWriter() = default;
GifWriter::~GifWriter() = default;
GifWriter::GifWriter(GifWriter&&) noexcept = default;
GifWriter& GifWriter::operator=(GifWriter&&) noexcept = default;

base::Result<GifWriter> GifWriter::create(const std::filesystem::path& path, uint32_t width,
                                          uint32_t height) {
  if (width == 0 || height == 0 || width > 65535 || height > 65535)
    return base::failf("GIF of {}x{}: each side must be 1 to 65535", width, height);
  GifWriter writer;
  writer.state_ = std::make_unique<State>();
  State& s = *writer.state_;
  s.path = path;
  s.width = width;
  s.height = height;
  s.buffer.reserve(kFileBuffer);
  s.fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (s.fd < 0) return base::failf("create {}: {}", path.string(), base::os_error(errno));
  int code = 0;
  s.gif = EGifOpen(&s, &State::write_bytes, &code);
  if (!s.gif) return base::failf("GIF writer: {}", GifErrorString(code));
  EGifSetGifVersion(s.gif, true);
  return writer;
}

base::Status GifWriter::add_frame(std::span<const uint8_t> bgra, uint32_t fps) {
  if (!state_ || !state_->gif) return base::fail("GIF writer is closed");
  State& s = *state_;
  const size_t pixels = size_t(s.width) * s.height;
  if (bgra.size() < pixels * 4)
    return base::failf("frame of {} bytes, {} needed for {}x{}", bgra.size(), pixels * 4, s.width, s.height);
  auto to_rgba = [&](size_t k, uint8_t* out) {
    out[0] = bgra[k * 4 + 2];
    out[1] = bgra[k * 4 + 1];
    out[2] = bgra[k * 4];
    out[3] = 255;
  };

  if (s.canvas.empty()) {
    s.canvas.resize(pixels * 4);
    for (size_t k = 0; k < pixels; ++k)
      to_rgba(k, &s.canvas[k * 4]);
    s.sent.assign(bgra.begin(), bgra.begin() + std::ptrdiff_t(pixels * 4));
    IndexedFrame frame = quantize_gif_frame(s.canvas, s.width, s.height, 0, 0);
    paint_gif_canvas(s.canvas, s.width, frame);
    s.far_rows.assign(s.height, 0);
    s.mark_far_rows(0, s.height);
    s.global_palette = frame.palette;
    s.global_search.reset(s.global_palette, frame.colours);
    frame.local_palette = false;
    TRY_STATUS(s.write_header(s.global_palette.data(), 256));
    TRY_STATUS(s.flush_pending());
    s.pending = std::move(frame);
  } else {
    // `sent` keeps the received BGRA bytes, so unchanged rows without badly
    // shown pixels are found by comparing memory, and only changed pixels
    // are converted. A pixel that moved away from its written colour but
    // whose shown colour is still within the threshold of it needs nothing.
    auto changed = [&](size_t k) {
      const uint8_t* p = &bgra[k * 4];
      const uint8_t rgb[3] = {p[2], p[1], p[0]};
      const int off = colour_distance(rgb, &s.canvas[k * 4]);
      return off > kFarError ||
             (off > kChangeThreshold && colour_distance(p, &s.sent[k * 4]) > kChangeThreshold);
    };
    const size_t stride = size_t(s.width) * 4;
    uint32_t x0 = s.width, y0 = s.height, x1 = 0, y1 = 0;
    for (uint32_t y = 0; y < s.height; ++y) {
      const size_t row = size_t(y) * s.width;
      if (!s.far_rows[y] && std::memcmp(&bgra[row * 4], &s.sent[row * 4], stride) == 0) continue;
      uint32_t first = s.width, last = 0;
      for (uint32_t x = 0; x < s.width; ++x)
        if (changed(row + x)) {
          first = x;
          break;
        }
      if (first == s.width) continue;
      for (uint32_t x = s.width; x-- > first;)
        if (changed(row + x)) {
          last = x;
          break;
        }
      x0 = std::min(x0, first);
      x1 = std::max(x1, last);
      y0 = std::min(y0, y);
      y1 = y;
    }
    if (x0 <= x1 && y0 <= y1) {
      const uint32_t bw = x1 - x0 + 1, bh = y1 - y0 + 1;
      s.box.assign(size_t(bw) * bh * 4, 0);
      size_t opaque = 0;
      for (uint32_t y = 0; y < bh; ++y)
        for (uint32_t x = 0; x < bw; ++x) {
          size_t k = size_t(y0 + y) * s.width + x0 + x;
          if (!changed(k)) continue;
          to_rgba(k, &s.box[(size_t(y) * bw + x) * 4]);
          std::memcpy(&s.sent[k * 4], &bgra[k * 4], 4);
          ++opaque;
        }
      IndexedFrame frame = s.index_box(bw, bh, uint16_t(x0), uint16_t(y0), opaque);
      if (State::drop_shown(frame, s.box, s.canvas, s.width)) {
        paint_gif_canvas(s.canvas, s.width, frame);
        TRY_STATUS(s.flush_pending());
        s.pending = std::move(frame);
      }
      // The whole box: a dropped pixel's source may have moved on from what
      // is shown.
      s.mark_far_rows(y0, bh);
    }
  }
  s.delay += 100.0 / double(std::max(fps, 1u));
  return {};
}

base::Status GifWriter::finish() {
  if (!state_ || !state_->gif) return base::fail("GIF writer is closed");
  State& s = *state_;
  export_log()->debug("GIF: {} frames written", s.written);
  base::Status flushed;
  if (!s.header_written) {
    const uint8_t black[6] = {};
    flushed = s.write_header(black, 2);
  }
  if (flushed) flushed = s.flush_pending();
  // EGifCloseFile writes the trailer through our buffer.
  int code = 0;
  int closed = EGifCloseFile(s.gif, &code);
  s.gif = nullptr;
  base::Status result;
  if (!flushed)
    result = base::fail(std::move(flushed.error()));
  else if (closed == GIF_ERROR)
    result = base::failf("GIF trailer: {}", GifErrorString(code));
  if (s.write_errno == 0) s.drain();
  if (result && s.write_errno)
    result = base::failf("write {}: {}", s.path.string(), base::os_error(s.write_errno));
  if (::close(s.fd) != 0 && result)
    result = base::failf("close {}: {}", s.path.string(), base::os_error(errno));
  s.fd = -1;
  return result;
}

uint64_t GifWriter::written() const { return state_ ? state_->written : 0; }

} // namespace tavlio
