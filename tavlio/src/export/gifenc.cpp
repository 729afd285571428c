#include "export/gifenc.h"

#include "export/gif_lzw.h"
#include "export/gif_quantize.h"
#include "export/gif_rows.h"
#include "log.h"
#include "threads.h"

#include <gif_lib.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <mutex>
#include <system_error>
#include <unistd.h>
#include <variant>

namespace tavlio {

using namespace gif;

namespace {

std::shared_ptr<spdlog::logger> export_log() {
  static auto log = base::logger("tavlio::export");
  return log;
}

constexpr size_t kFileBuffer = 8192;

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
