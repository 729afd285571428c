#include "analysis/sensitive_scan.h"

#include "media/frames.h"
#include "text.h" // brennik_core

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <deque>
#include <limits>

namespace tavlio::analysis {

using job_outcome::Failure;

namespace {

// The error of a piece left unread after another's failure: the scan ends
// with that failure, or as stopped.
constexpr const char* kNotRead = "stopped: the program is ending";

job_outcome::Failed stopped_or(std::string line, bool stopped) {
  if (stopped) return job_outcome::Failed{.kind = Failure::Stopped};
  return job_outcome::Failed{std::move(line)};
}

// The warm-up picture: a drawn line that any installed language reads.
base::Result<brennik_core::Image> warm_up_picture() {
  brennik_core::TextSpec warm;
  warm.text = "Sorvel 0123 warm-up";
  warm.size = 28;
  warm.color = {20, 20, 20, 255};
  warm.outline = 0;
  warm.outline_color = {0, 0, 0, 255};
  warm.background = brennik_core::Color{255, 255, 255, 255};
  warm.align = brennik_core::TextAlign::Left;
  return brennik_core::render_text(warm);
}

using ReadOn = std::function<base::Result<std::vector<OcrLine>>(brennik_core::Image, unsigned worker)>;
using Clock = std::chrono::steady_clock;

double seconds_since(Clock::time_point start) {
  return std::chrono::duration<double>(Clock::now() - start).count();
}

// A sample on its way: what it asks to read, and its pieces' lines as they
// come back.
struct Sample {
  int64_t t = 0;
  std::shared_ptr<const PictureSketch> sketch;
  ScreenChange change;
  std::vector<PixelBox> boxes; // of its pieces; none for one whole picture
  std::vector<std::optional<base::Result<std::vector<OcrLine>>>> results;
  size_t missing = 0;
};
struct Piece {
  uint64_t sample = 0; // its number, counted from the first
  size_t index = 0;    // among the sample's pieces
  brennik_core::Image picture;
};
struct Read {
  uint64_t sample = 0;
  size_t index = 0;
  base::Result<std::vector<OcrLine>> lines;
};

// What the scan shares with its readers. Enough pieces queued to keep every
// reader busy; the lines that come back are never refused.
struct Readers {
  explicit Readers(unsigned workers)
      : queued(2 * size_t(workers)), done(std::numeric_limits<size_t>::max() / 2) {}
  base::Channel<Piece> queued;
  base::Channel<Read> done;
  std::atomic<bool> failed{false};
  std::atomic<int64_t> reading_us{0};
};

// The readers on the shared pool, taking the pieces as they come, one engine
// each; after a failure the pieces left are not read.
base::Task<void> start_readers(Readers& readers, const ReadOn& read, unsigned workers) {
  return base::start_task("scan-read", "text reading", [&readers, &read, workers]() {
    // However the readers end, nobody waits on them after.
    struct Closing {
      Readers& readers;
      ~Closing() {
        readers.queued.close_receiver();
        readers.done.close_sender();
      }
    } closing{readers};
    base::parallel_for(
        workers,
        [&](size_t, unsigned worker) {
          while (auto piece = readers.queued.receive()) {
            if (readers.failed.load()) {
              readers.done.send({piece->sample, piece->index, base::fail(kNotRead)});
              continue;
            }
            const auto started = Clock::now();
            auto lines = read(std::move(piece->picture), worker);
            readers.reading_us +=
                std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - started).count();
            if (!lines) readers.failed.store(true);
            readers.done.send({piece->sample, piece->index, std::move(lines)});
          }
        },
        workers);
  });
}

struct Decoded {
  int64_t t = 0;
  base::Result<std::optional<std::vector<uint8_t>>> picture;
  double seconds = 0;
};

// The samples decoded in order on a thread of their own, a few ahead; the
// last one sent is the video's end or its error.
base::Task<void> start_decoder(const ScanPictures& input, base::Channel<Decoded>& decoded) {
  return base::start_task("scan-decode", "decoding", [&input, &decoded](base::TaskControl& control) {
    struct Closing {
      base::Channel<Decoded>& decoded;
      ~Closing() { decoded.close_sender(); }
    } closing{decoded};
    for (int64_t t = 0; t < input.duration && !control.cancelled(); t += kScanSampleStep) {
      const auto started = Clock::now();
      auto at = input.sample(t);
      const bool last = !at || !*at;
      if (!decoded.send({t, std::move(at), seconds_since(started)}) || last) break;
    }
  });
}

// What one sample asks to read, from its pixels alone: the change, and the
// pictures of its pieces (the whole picture when it is read in one piece).
struct Planned {
  Sample sample;
  std::vector<brennik_core::Image> pictures;
};
Planned plan_sample(const std::vector<uint8_t>& bytes, int64_t t, const ScanPictures& input,
                    ScanReading reading, ChangeFinder& finder,
                    std::shared_ptr<const PictureSketch>& last_read) {
  Planned planned;
  Sample& sample = planned.sample;
  sample.t = t;
  sample.sketch = std::make_shared<const PictureSketch>(sketch_picture(bytes, input.width, input.height));
  if (reading == ScanReading::WholePictures) {
    if (!last_read || sketches_differ(*last_read, *sample.sketch)) {
      last_read = sample.sketch;
      sample.change.whole = true;
    }
  } else {
    sample.change = finder.next(bytes, input.width, input.height, *sample.sketch);
  }
  if (sample.change.whole && sample.change.reads.empty()) {
    RgbaImage rgba = bgra_to_rgba(bytes, input.width, input.height);
    planned.pictures.push_back(brennik_core::Image{rgba.width, rgba.height, std::move(rgba.pixels)});
  } else {
    sample.boxes = sample.change.reads;
    for (const PixelBox& box : sample.boxes)
      planned.pictures.push_back(piece_of(bytes, input.width, box));
  }
  sample.results.resize(planned.pictures.size());
  sample.missing = planned.pictures.size();
  return planned;
}

void count_sample(ScanStats& stats, const Planned& planned, double finding) {
  stats.finding += finding;
  for (const brennik_core::Image& picture : planned.pictures) {
    ++stats.pictures;
    stats.pixels += uint64_t(picture.width) * picture.height;
  }
  stats.moved += planned.sample.change.moves.size();
}

// The samples followed in order as their pieces come back: the words on
// screen merged, their hits found and tracked.
class Follower {
public:
  Follower(int64_t duration, JobProgress& progress, const std::function<bool()>& stopped)
      : duration_(duration), progress_(progress), stopped_(stopped), tracker_(duration) {}

  // The sample's number, counted from the first.
  uint64_t add(Sample sample) {
    waiting_.push_back(std::move(sample));
    return next_sample_++;
  }
  void take(Read r) {
    Sample& sample = waiting_[size_t(r.sample - first_waiting_)];
    if (!r.lines && !failure && !stopped_()) failure = r.lines.error().line();
    sample.results[r.index] = std::move(r.lines);
    --sample.missing;
    --outstanding;
  }
  // Follows the samples at the head whose pieces are all back.
  void follow_ready() {
    while (!failure && !waiting_.empty() && waiting_.front().missing == 0) {
      Sample& sample = waiting_.front();
      if (!sample.change.empty() && !read_words(sample)) return;
      progress_.store(float(sample.t) / float(duration_));
      tracker_.follow(hits_, sample.t, ScanView{&words_.lines(), sample.sketch});
      waiting_.pop_front();
      ++first_waiting_;
    }
  }
  size_t waiting() const { return waiting_.size(); }
  std::vector<Redaction> finish() { return tracker_.finish(); }

  std::optional<std::string> failure;
  size_t outstanding = 0; // pieces sent and not back

private:
  // The sample's lines merged into the words on screen; false on a piece
  // that was not read.
  bool read_words(Sample& sample) {
    std::vector<std::vector<OcrLine>> read_lines;
    for (size_t i = 0; i < sample.results.size(); ++i) {
      auto& result = *sample.results[i];
      if (!result) {
        failure = result.error().line();
        return false;
      }
      read_lines.push_back(sample.boxes.empty() ? std::move(*result)
                                                : place_piece(std::move(*result), sample.boxes[i]));
    }
    words_.apply(sample.change, std::move(read_lines));
    hits_ = picture_hits(words_.lines());
    return true;
  }

  int64_t duration_;
  JobProgress& progress_;
  const std::function<bool()>& stopped_;
  ScanTracker tracker_;
  ScreenWords words_;
  std::deque<Sample> waiting_;
  uint64_t first_waiting_ = 0, next_sample_ = 0;
  std::vector<ScanHit> hits_;
};

JobOutcome scan_samples(const ScanPictures& input, JobProgress& progress, const ReadOn& read,
                        unsigned workers, const std::function<bool()>& stopped, const ScanOptions& options) {
  const int64_t duration = input.duration;
  if (duration < 1) return job_outcome::Hidden{};
  // A thread of its own decodes the samples in order; this one finds what
  // each asks to read from its pixels alone and hands the pieces to the
  // readers, which take them as they come, one engine each, and follows the
  // samples in order as their pieces come back. Decoding goes on while the
  // readers read, and no reader waits for another's piece.
  Readers readers(workers);
  // The samples behind an unread piece wait in memory, so they are held to
  // a few per reader.
  const size_t max_waiting = 4 * size_t(workers) + 8;
  auto reading = start_readers(readers, read, workers);
  // Ends the readers before they go, on every way out.
  struct CloseQueue {
    base::Channel<Piece>& queue;
    ~CloseQueue() { queue.close_sender(); }
  } close_queue{readers.queued};
  Follower follower(duration, progress, stopped);
  auto finish_reading = [&]() {
    readers.queued.close_sender();
    while (follower.outstanding > 0) {
      auto r = readers.done.receive();
      if (!r) break;
      follower.take(std::move(*r));
    }
    follower.follow_ready();
    if (auto ended = reading.join(); (!ended || follower.outstanding > 0) && !follower.failure)
      follower.failure = ended ? std::string("text reading stopped") : ended.error().line();
    if (options.stats) options.stats->reading += double(readers.reading_us.load()) / 1e6;
  };

  base::Channel<Decoded> decoded(2);
  auto decoder = start_decoder(input, decoded);
  // Ends the decoding before it goes, on every way out.
  struct StopDecoding {
    base::Channel<Decoded>& decoded;
    ~StopDecoding() { decoded.close_receiver(); }
  } stop_decoding{decoded};

  ChangeFinder finder;
  std::shared_ptr<const PictureSketch> last_read;
  while (!follower.failure) {
    if (stopped()) {
      readers.failed.store(true);
      finish_reading();
      return job_outcome::Failed{.kind = Failure::Stopped};
    }
    auto next = decoded.receive();
    if (!next) break;
    if (options.stats) options.stats->decoding += next->seconds;
    auto& at = next->picture;
    if (!at) {
      readers.failed.store(true);
      finish_reading();
      return job_outcome::Failed{at.error().line()};
    }
    if (!*at) break;
    const auto finding = Clock::now();
    Planned planned = plan_sample(**at, next->t, input, options.reading, finder, last_read);
    if (options.stats) count_sample(*options.stats, planned, seconds_since(finding));
    const uint64_t number = follower.add(std::move(planned.sample));
    for (size_t i = 0; i < planned.pictures.size(); ++i) {
      ++follower.outstanding;
      if (!readers.queued.send({number, i, std::move(planned.pictures[i])})) {
        --follower.outstanding;
        follower.failure = "text reading stopped";
      }
    }
    while (auto r = readers.done.try_receive())
      follower.take(std::move(*r));
    follower.follow_ready();
    while (!follower.failure && follower.waiting() >= max_waiting) {
      auto r = readers.done.receive();
      if (!r) break;
      follower.take(std::move(*r));
      follower.follow_ready();
    }
  }
  // A decoder that ended on an exception is no end of the video.
  decoded.close_receiver();
  if (auto ended = decoder.join(); !ended && !follower.failure) follower.failure = ended.error().line();
  if (follower.failure) readers.failed.store(true);
  finish_reading();
  if (follower.failure) return stopped_or(*follower.failure, stopped());
  return job_outcome::Hidden{follower.finish()};
}

} // namespace

JobOutcome scan_pictures(const ScanPictures& pictures, JobProgress& progress, const Recognizer& recognize,
                         const ScanOptions& options) {
  const ReadOn read = [&](brennik_core::Image picture, unsigned) { return recognize(picture, {}); };
  return scan_samples(
      pictures, progress, read, base::parallel_workers(), [] { return false; }, options);
}

JobOutcome run_sensitive_scan(const Recording& recording, JobProgress& progress, const Recognizer& recognize,
                              const base::TaskControl* control, const ScanOptions& options) {
  const OcrCancel cancel = [control] { return control && control->cancelled(); };
  // One engine per worker for the whole scan: starting one costs far more
  // than a picture, and an engine reads one picture at a time.
  const unsigned workers = base::parallel_workers();
  std::vector<OcrEngine> engines;
  for (unsigned i = 0; i < workers; ++i)
    engines.emplace_back(OcrThreads::One, options.language);
  const ReadOn read = [&](brennik_core::Image picture, unsigned worker) {
    return recognize ? recognize(picture, cancel)
                     : recognize_text(engines[worker], std::move(picture), cancel);
  };
  auto stopped = [&] { return control && control->cancelled(); };

  // The warm-up brings a missing recognition language to light before any
  // video is decoded.
  auto picture = warm_up_picture();
  if (!picture) return job_outcome::Failed{picture.error().line()};
  if (auto lines = read(std::move(*picture), 0); !lines) return stopped_or(lines.error().line(), stopped());

  // The scan decodes every picture of the video, and the player's two
  // decoding threads would keep the readers waiting where there are more
  // cores.
  auto sources = open_video_sources(recording, platform::DecodeTo::Memory,
                                    std::clamp(base::usable_cores(), platform::kDecodeThreads, 6u));
  if (!sources) return job_outcome::Failed{sources.error().line()};
  sources->camera.reset(); // only the screen is read
  FrameSource& screen = sources->screen;
  ScanPictures input{screen.width, screen.height, recording.meta.duration_us,
                     [&](int64_t t) -> base::Result<std::optional<std::vector<uint8_t>>> {
                       auto at = screen.frame_at(t);
                       if (!at) return base::fail(at.error());
                       if (!at->frame) return std::optional<std::vector<uint8_t>>{};
                       return std::optional<std::vector<uint8_t>>{at->frame->bytes};
                     }};
  ScanOptions chosen = options;
  // The test hook describes the whole screen, not a piece of it.
  if (!recognize && std::getenv("SORVEL_QA_OCR")) chosen.reading = ScanReading::WholePictures;
  return scan_samples(input, progress, read, workers, stopped, chosen);
}

} // namespace tavlio::analysis
