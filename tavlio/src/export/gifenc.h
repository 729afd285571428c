// The animated GIF of an export: a GIF89a file that loops forever, where
// every frame after the first holds only the rectangle that changed (the
// rest of it transparent), and unchanged frames only lengthen the delay of
// the frame before. The first frame's palette is the global table; a later
// frame uses it, or the previous frame's own table, while either shows its
// colours well, and brings a 256-entry table of its own otherwise. giflib writes the
// container; the LZW data is our own, whose strings may run on through a
// pixel of text or an edge shown a little off its source (never on a flat
// area). Palettes of more than 255 colours come from our NeuQuant (the
// self-organising network quantizer) over R, G, B, A.
#pragma once

#include "error.h"
#include "fileio.h"

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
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

// Paints a frame's opaque pixels onto an RGBA canvas of `canvas_width`
// pixels per row with their palette colours; alpha bytes stay.
void paint_gif_canvas(std::vector<uint8_t>& canvas, uint32_t canvas_width, const IndexedFrame& frame);

// GIF LZW data of an image's indices (each below 1 << min_code_size) as
// the file holds it: sub-blocks, each its length byte and up to 255 bytes,
// without the code size before them or the empty block after. Every
// `stretch` pixels begin a fresh dictionary after a clear code, so that
// stretches can be encoded at once on several threads. The writer encodes
// the same way, but lets a string go on through a pixel whose source
// another colour of the table shows well enough.
std::vector<uint8_t> encode_gif_lzw(std::span<const uint8_t> indices, int min_code_size,
                                    size_t stretch = SIZE_MAX);

// How a writer spreads its work. Parallel: the file writing (LZW and the
// writes) runs on a thread of its own behind a short queue, and the loops
// over rows on a few helper threads. Sequential: all of it on the caller's
// thread. Both write the same bytes.
enum class GifThreads { Parallel, Sequential };

class GifWriter {
public:
  // Creates the file (a path through a temporary file renamed over it by
  // `finish`). The header, the global table (the first
  // frame's palette) and the loop-forever extension follow with the first
  // frame, or at `finish` with a two-colour table when there is none.
  static base::Result<GifWriter> create(base::OutputFile out, uint32_t width, uint32_t height,
                                        GifThreads threads = GifThreads::Parallel);
  GifWriter();
  ~GifWriter(); // an unfinished writer drops what is queued and removes its temporary file
  GifWriter(GifWriter&&) noexcept;
  GifWriter& operator=(GifWriter&&) noexcept;

  // One output picture, packed top-down BGRA of the writer's size, shown for
  // 1 / fps seconds. A write error may surface one or more frames after the
  // frame whose image failed, and at the latest from `finish`.
  base::Status add_frame(std::span<const uint8_t> bgra, uint32_t fps);
  // Writes the pending frame and the trailer and closes the file.
  base::Status finish();

  // Images written to the file so far (the newest changed frame waits for
  // its delay and is not counted until then); waits for the images already
  // handed to the file thread.
  uint64_t written() const;

private:
  struct State;
  std::unique_ptr<State> state_;
};

} // namespace tavlio
