#include "wav_input.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace tavlio_stt {

namespace {

uint16_t u16_at(const unsigned char* p) { return uint16_t(p[0] | (p[1] << 8)); }
uint32_t u32_at(const unsigned char* p) {
  return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}

constexpr uint16_t format_float = 3;
constexpr uint16_t format_extensible = 0xFFFE;
constexpr uint32_t target_rate = 16000;

// Where the samples are and how to read them.
struct Layout {
  uint16_t format = 0;
  uint32_t channels = 1;
  uint32_t rate = 0;
  uint16_t bits = 0;
  uint64_t data_offset = 0;
  uint64_t data_length = 0;
  size_t sample_bytes = 1;
  size_t frame_bytes = 1;
};

// The chunk walk over a file of `size` bytes; `read(offset, n, out)` copies
// n bytes that lie inside the file. Only the first 26 bytes of a format chunk
// are ever needed, whatever size it claims.
template <typename Read> base::Result<Layout> walk_chunks(uint64_t size, Read read) {
  unsigned char head[12];
  if (size < 12) return base::fail("not a WAV file");
  TRY_STATUS(read(0, 12, head));
  if (std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "WAVE", 4) != 0)
    return base::fail("not a WAV file");
  if (size < 20) return base::fail("no fmt chunk");

  unsigned char fmt[26] = {};
  bool have_fmt = false;
  uint64_t fmt_length = 0;
  Layout layout;
  uint64_t pos = 12;
  while (true) {
    if (pos > size || size - pos < 8) {
      if (have_fmt) return base::fail("no data chunk");
      return base::fail("no fmt chunk");
    }
    unsigned char header[8];
    TRY_STATUS(read(pos, 8, header));
    const uint64_t chunk_size = u32_at(header + 4);
    const uint64_t body = pos + 8;
    const uint64_t rest = size - body;
    if (std::memcmp(header, "data", 4) == 0) {
      if (!have_fmt) return base::fail("no fmt chunk");
      layout.data_offset = body;
      // Recorders that never finished a file leave 0 in the size field.
      layout.data_length = (chunk_size == 0 || chunk_size > rest) ? rest : chunk_size;
      break;
    }
    if (std::memcmp(header, "fmt ", 4) == 0) {
      have_fmt = true;
      fmt_length = std::min(chunk_size, rest);
      std::memset(fmt, 0, sizeof fmt);
      TRY_STATUS(read(body, size_t(std::min<uint64_t>(fmt_length, sizeof fmt)), fmt));
    }
    pos = std::min(body + chunk_size + (chunk_size & 1), size);
  }
  // The fields below reach byte 16 of the body.
  if (fmt_length < 16) return base::fail("fmt chunk too short");
  layout.format = u16_at(fmt);
  layout.channels = u16_at(fmt + 2);
  if (layout.channels == 0) layout.channels = 1;
  layout.rate = u32_at(fmt + 4);
  layout.bits = u16_at(fmt + 14);
  if (layout.format == format_extensible && fmt_length >= 26) layout.format = u16_at(fmt + 24);
  layout.sample_bytes = std::max<size_t>(1, layout.bits / 8);
  layout.frame_bytes = layout.sample_bytes * layout.channels;
  return layout;
}

// `count` whole frames to one mono float each.
void mix_to_mono(const Layout& layout, const unsigned char* frames, size_t count, float* out) {
  const bool is_float = layout.bits == 32 && layout.format == format_float;
  for (size_t f = 0; f < count; ++f) {
    const unsigned char* frame = frames + f * layout.frame_bytes;
    float sum = -0.0f;
    for (uint32_t c = 0; c < layout.channels; ++c) {
      const unsigned char* s = frame + c * layout.sample_bytes;
      float v;
      if (is_float) {
        std::memcpy(&v, s, 4);
      } else if (layout.bits == 16) {
        v = float(int16_t(u16_at(s))) * (1.0f / 32768.0f);
      } else if (layout.bits == 24) {
        int32_t x = int32_t(uint32_t(s[0]) | (uint32_t(s[1]) << 8) | (uint32_t(s[2]) << 16));
        if (x & 0x800000) x -= 0x1000000;
        v = float(x) * (1.0f / 8388608.0f);
      } else if (layout.bits == 32) {
        v = float(int32_t(u32_at(s))) * (1.0f / 2147483648.0f);
      } else {
        v = float(int(s[0]) - 128) * (1.0f / 128.0f);
      }
      sum += v;
    }
    out[f] = sum / float(layout.channels);
  }
}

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

base::Status read_at(int fd, uint64_t offset, size_t n, unsigned char* out) {
  size_t done = 0;
  while (done < n) {
    ssize_t r = ::pread(fd, out + done, n - done, off_t(offset + done));
    if (r < 0) {
      if (errno == EINTR) continue;
      return base::fail(base::os_error(errno));
    }
    if (r == 0) return base::fail("the file ended while it was read");
    done += size_t(r);
  }
  return {};
}

} // namespace

base::Result<WavSignal> read_wav(std::string_view bytes) {
  const auto* data = reinterpret_cast<const unsigned char*>(bytes.data());
  const Layout layout = TRY(walk_chunks(bytes.size(), [&](uint64_t offset, size_t n, unsigned char* out) {
    std::memcpy(out, data + offset, n);
    return base::Status{};
  }));
  WavSignal out;
  out.sample_rate = layout.rate;
  const size_t frames = size_t(layout.data_length / layout.frame_bytes);
  out.samples.resize(frames);
  mix_to_mono(layout, data + layout.data_offset, frames, out.samples.data());
  return out;
}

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
    output_length_ = uint64_t((static_cast<unsigned __int128>(total) * target_rate) / rate);
  }
}

void Resampler16k::push(std::span<const float> samples, std::vector<float>& out) {
  switch (mode_) {
  case Mode::Copy:
    out.insert(out.end(), samples.begin(), samples.end());
    return;
  case Mode::Average:
    for (float v : samples) {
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

void Resampler16k::interpolate(std::vector<float>& out) {
  const uint64_t received = window_start_ + window_.size();
  const uint64_t last = total_ == 0 ? 0 : total_ - 1;
  while (next_ < output_length_) {
    const double src = double(next_) * double(rate_) / double(target_rate);
    const uint64_t i0 = std::min(uint64_t(src), last);
    const uint64_t i1 = std::min(i0 + 1, last);
    if (i1 >= received) break;
    const float frac = float(src - double(i0));
    out.push_back(frac * window_[i1 - window_start_] + (1.0f - frac) * window_[i0 - window_start_]);
    ++next_;
  }
  // Keep only what later outputs can still reach.
  const double src = double(next_) * double(rate_) / double(target_rate);
  const uint64_t keep_from = std::min({uint64_t(src), last, received});
  if (keep_from > window_start_) {
    window_.erase(window_.begin(), window_.begin() + ptrdiff_t(keep_from - window_start_));
    window_start_ = keep_from;
  }
}

void Resampler16k::finish(std::vector<float>& out) {
  if (mode_ == Mode::Average && summed_ > 0) {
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
  if (!S_ISREG(st.st_mode)) return base::fail(base::Error("not a regular file").context(name));
  auto read_file_at = [&](uint64_t offset, size_t n, unsigned char* out) {
    return with_context(read_at(fd.get(), offset, n, out), name);
  };
  const Layout layout = TRY(walk_chunks(uint64_t(st.st_size), read_file_at));
  if (layout.rate != 0 && (layout.rate < 1000 || layout.rate > 768000))
    return base::failf("a sample rate of {} Hz is outside 1,000 to 768,000 Hz", layout.rate);

  const uint64_t frames = layout.data_length / layout.frame_bytes;
  Resampler16k resampler(layout.rate, frames);
  std::vector<float> out;
  out.reserve(size_t(resampler.output_length()));
  const size_t block_frames = std::max<size_t>(1, block_bytes / layout.frame_bytes);
  std::vector<unsigned char> raw;
  std::vector<float> mono;
  for (uint64_t done = 0; done < frames;) {
    const size_t n = size_t(std::min<uint64_t>(block_frames, frames - done));
    raw.resize(n * layout.frame_bytes);
    TRY_STATUS(read_file_at(layout.data_offset + done * layout.frame_bytes, raw.size(), raw.data()));
    mono.resize(n);
    mix_to_mono(layout, raw.data(), n, mono.data());
    resampler.push(mono, out);
    done += n;
  }
  resampler.finish(out);
  return out;
}

} // namespace tavlio_stt
