/*
 * Turns WAV input into mono floats, either from bytes in memory or from a file read block by block
 * straight to 16 kHz. Both routes hand a read callback to the same chunk walk, turn its fault into
 * an error, and mix frames with the same function. The block route then pushes each mixed block
 * through a resampler that carries partial sums or unused samples over block edges. The resampler
 * must know the total sample count before the first push and be finished after the last.
 */
#include "wav_input.h"
#include "wav.h" // base: the one chunk walk and sample decoding

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavlio_stt {

namespace {


constexpr uint32_t target_rate = 16000;

// The worker's words for what the walk found.
base::Status check_layout(tavlio::WavLayout& layout) {
  switch (layout.fault) {
  case tavlio::WavFault::None:
    return {};
  case tavlio::WavFault::Short:
  case tavlio::WavFault::NotWav:
    return base::fail("not a WAV file");
  case tavlio::WavFault::NoData:
    // Reaching the end without data has two messages, depending on whether a format chunk was met.
    return base::fail(layout.saw_format ? "no data chunk" : "no fmt chunk");
  case tavlio::WavFault::NoFormat:
    return base::fail("no fmt chunk");
  case tavlio::WavFault::ShortFormat:
    return base::fail("fmt chunk too short");
  case tavlio::WavFault::Read:
    // Moves the message out of the layout, which is why the parameter is not const.
    return base::fail(std::move(*layout.error));
  }
  return {};
}

// `count` whole frames to one mono float each: the average of its channels.
void mix_to_mono(const tavlio::WavLayout& layout, const unsigned char* frames, size_t count, float* out) {
  const size_t frame_bytes = size_t(layout.frame_bytes());
  for (size_t f = 0; f < count; ++f) {
    const unsigned char* frame = frames + f * frame_bytes;
    // Starting from -0.0 leaves a single channel's value unchanged to the bit, even when it is
    // -0.0.
    float sum = -0.0f;
    for (uint64_t c = 0; c < layout.channels; ++c)
      sum += tavlio::sample_to_f32(layout.is_float, layout.bytes_per_sample, frame + c * layout.bytes_per_sample);
    out[f] = sum / float(layout.channels);
  }
}

// Owns one descriptor and closes it on every return path. Copying is deleted because two owners
// would close the same number twice; a negative value, from a failed open, is left alone.
class Fd {
public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

private:
  int fd_;
};

// Fills out with exactly n bytes or fails. pread may deliver fewer than asked, so the loop
// continues from what has arrived, and the explicit offset leaves the descriptor's file position
// untouched.
base::Status read_at(int fd, uint64_t offset, size_t n, unsigned char* out) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, out + done, n - done, off_t(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::os_error(errno));
    }
    // Zero means end of file, as when the file shrank after its size was taken; without this exit
    // the loop would never end.
    if (r == 0) return base::fail("the file ended while it was read");
    done += size_t(r);
  }
  return {};
}

} // namespace

base::Result<WavSignal> read_wav(std::string_view bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  // The callback checks no bounds itself: it relies on the walk asking for ranges within the size
  // passed here.
  tavlio::WavLayout layout = tavlio::walk_wav(bytes.size(), [&](uint64_t offset, size_t n, unsigned char* out) {
    std::memcpy(out, data + offset, n);
    return base::Status{};
  });
  TRY_STATUS(check_layout(layout));
  WavSignal out;
  out.sample_rate = layout.rate;
  const size_t frames = size_t(layout.frames());
  out.samples.resize(frames);
  mix_to_mono(layout, data + layout.data_offset, frames, out.samples.data());
  return out;
}

// Picks the conversion and fixes the output length in advance. At 48 kHz, 7 samples use a factor
// of 3 and give (7 + 2) / 3 = 3 outputs, the last from a partial block.
Resampler16k::Resampler16k(uint32_t rate, uint64_t total) : rate_(rate), total_(total) {
  if (rate == target_rate || rate == 0) {
    mode_ = Mode::Copy;
    output_length_ = total;
  } else if (rate % target_rate == 0) {
    mode_ = Mode::Average;
    factor_ = rate / target_rate;
    output_length_ = (total + factor_ - 1) / factor_;
  } else {
    mode_ = Mode::Interpolate;
    // The 128-bit product cannot overflow for any 64-bit total.
    output_length_ = uint64_t((static_cast<unsigned __int128>(total) * target_rate) / rate);
  }
}

// Appends to out whatever the samples so far can settle; the rest waits in the members for the
// next push or for finish.
void Resampler16k::push(std::span<const float> samples, std::vector<float>& out) {
  switch (mode_) {
  case Mode::Copy:
    out.insert(out.end(), samples.begin(), samples.end());
    return;
  case Mode::Average:
    for (float v : samples) {
      // The sum restarts only at a block's first sample, so a block split between two pushes keeps
      // adding up.
      if (summed_ == 0) sum_ = 0;
      sum_ += v;
      if (++summed_ == factor_) {
        out.push_back(sum_ / float(summed_));
        summed_ = 0;
      }
    }
    return;
  case Mode::Interpolate:
    window_.insert(window_.end(), samples.begin(), samples.end());
    interpolate(out);
    return;
  }
}

// Emits outputs while both input neighbours are present, then trims the window. At 24 kHz with 6
// samples in total, a first push of 3 gives outputs at 0 and 1.5; the next, at 3, needs samples 3
// and 4 and waits, and the window is emptied with its start moved to 3.
void Resampler16k::interpolate(std::vector<float>& out) {
  const uint64_t received = window_start_ + window_.size();
  const uint64_t last = total_ == 0 ? 0 : total_ - 1;
  while (next_ < output_length_) {
    // Computed from the output index instead of by adding a step, so rounding does not build up
    // and block sizes cannot change the result.
    const double src = double(next_) * double(rate_) / double(target_rate);
    const uint64_t i0 = std::min(uint64_t(src), last);
    const uint64_t i1 = std::min(i0 + 1, last);
    // Because i1 is clamped to the last sample of the whole signal, the final outputs do not wait
    // for a neighbour that will never come.
    if (i1 >= received) break;
    const float frac = float(src - double(i0));
    out.push_back(frac * window_[i1 - window_start_] + (1.0f - frac) * window_[i0 - window_start_]);
    ++next_;
  }
  // Keep only what later outputs can still reach.
  const double src = double(next_) * double(rate_) / double(target_rate);
  // The next position can lie beyond what has arrived: at 100 kHz after 2 samples it is 6.25, and
  // the cap at received keeps the erase inside the window. The cap at last keeps the final sample
  // for outputs past it.
  const uint64_t keep_from = std::min({uint64_t(src), last, received});
  if (keep_from > window_start_) {
    window_.erase(window_.begin(), window_.begin() + ptrdiff_t(keep_from - window_start_));
    window_start_ = keep_from;
  }
}

void Resampler16k::finish(std::vector<float>& out) {
  if (mode_ == Mode::Average && summed_ > 0) {
    // The partial block is divided by the samples it holds, not by the factor.
    out.push_back(sum_ / float(summed_));
    summed_ = 0;
  }
  if (mode_ == Mode::Interpolate) interpolate(out);
}

std::vector<float> resample_16k(std::vector<float> x, uint32_t rate) {
  if (rate == target_rate || rate == 0) return x;
  Resampler16k resampler(rate, x.size());
  std::vector<float> out;
  out.reserve(size_t(resampler.output_length()));
  resampler.push(x, out);
  resampler.finish(out);
  return out;
}

base::Result<std::vector<float>> read_wav_16k(const std::filesystem::path& path, size_t block_bytes) {
  // Non-blocking, so that a FIFO cannot hang the open.
  const std::string name = path.string();
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY));
  if (fd.get() < 0) return base::fail(base::Error(base::os_error(errno)).context(name));
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return base::fail(base::Error(base::os_error(errno)).context(name));
  // Tested on the open descriptor, so the check and the size below concern the very file that is
  // read.
  if (!S_ISREG(st.st_mode)) return base::fail(base::Error("not a regular file").context(name));
  auto read_file_at = [&](uint64_t offset, size_t n, unsigned char* out) {
    return with_context(read_at(fd.get(), offset, n, out), name);
  };
  tavlio::WavLayout layout = tavlio::walk_wav(uint64_t(st.st_size), read_file_at);
  TRY_STATUS(check_layout(layout));
  // A rate of 0 passes because the resampler then copies. The check comes before the reserve
  // below, since at 1 Hz each input sample would become 16,000 outputs.
  if (layout.rate != 0 && (layout.rate < tavlio::kTrackRateMin || layout.rate > tavlio::kTrackRateMax))
    return base::failf("a sample rate of {} Hz is outside 1,000 to 768,000 Hz", layout.rate);

  const uint64_t frames = layout.frames();
  const size_t frame_bytes = size_t(layout.frame_bytes());
  Resampler16k resampler(layout.rate, frames);
  std::vector<float> out;
  out.reserve(size_t(resampler.output_length()));
  // At least one frame per block, or the loop would not advance when a frame is larger than
  // block_bytes.
  const size_t block_frames = std::max<size_t>(1, block_bytes / frame_bytes);
  std::vector<unsigned char> raw;
  std::vector<float> mono;
  for (uint64_t done = 0; done < frames;) {
    const size_t n = size_t(std::min<uint64_t>(block_frames, frames - done));
    // Both buffers are reused from block to block; resizing also fits them to a shorter last
    // block.
    raw.resize(n * frame_bytes);
    TRY_STATUS(read_file_at(layout.data_offset + done * frame_bytes, raw.size(), raw.data()));
    mono.resize(n);
    mix_to_mono(layout, raw.data(), n, mono.data());
    resampler.push(mono, out);
    done += n;
  }
  resampler.finish(out);
  return out;
}

} // namespace tavlio_stt
