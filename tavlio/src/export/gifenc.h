// The animated GIF of an export: a GIF89a file that loops forever, where
// every frame after the first holds only the rectangle that changed (the
// rest of it transparent), and unchanged frames only lengthen the delay of
// the frame before. The first frame's palette is the global table; a later
// frame uses it, or the previous frame's own table, while either shows its
// colours well, and brings a 256-entry table of its own otherwise. giflib
// writes the container; the palettes come from gif_quantize.h, the LZW
// data from our own coder (gif_lzw.h), whose strings may run on through a
// pixel of text or an edge shown a little off its source (never on a flat
// area), and the loops over rows from gif_rows.h.
#pragma once

#include "error.h"
#include "fileio.h"

#include <cstdint>
#include <memory>
#include <span>

namespace tavlio {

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
